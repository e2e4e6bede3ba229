// Code objects (function identities, reported lines), traceback entries, the handled exception.

#include "code.hpp"

#include "constants.hpp"

#include <frameobject.h>

#include <iterator>

namespace gg {

namespace {

// ---------------------------------------------------------------------------
// Traceback entries

constexpr const char* kFileName = "parley/guildgate";

constexpr const char* kSiteNames[] = {
#define GG_SITE_NAME(name, text) text,
    GG_SITES(GG_SITE_NAME)
#undef GG_SITE_NAME
};
static_assert(std::size(kSiteNames) == static_cast<size_t>(Site::Count));

// Code objects by (site, line), in an open-addressed table. They live as long
// as the process, like the module; only failure paths and cr_frame ask for
// them. The module's functions have about a hundred statements in all, so the
// table never fills beyond half.
struct SiteCode {
    Site site;
    int line;
    PyObject* code;  // NULL: a free entry
};

constexpr size_t kSiteCodeEntries = 256;  // a power of two
SiteCode site_codes[kSiteCodeEntries];

size_t site_hash(Site site, int line)
{
    return (static_cast<size_t>(site) * 157u + static_cast<size_t>(line)) & (kSiteCodeEntries - 1);
}

}  // namespace

PyObject* site_code(Site site, int line)
{
    size_t i = site_hash(site, line);
    for (size_t probes = 0; probes < kSiteCodeEntries; ++probes) {
        SiteCode& entry = site_codes[i];
        if (entry.code == nullptr) {
            PyObject* code = reinterpret_cast<PyObject*>(
                PyCode_NewEmpty(kFileName, kSiteNames[static_cast<size_t>(site)], line));
            if (code != nullptr) {
                entry = SiteCode{site, line, code};
            }
            return code;
        }
        if (entry.site == site && entry.line == line) {
            return entry.code;
        }
        i = (i + 1) & (kSiteCodeEntries - 1);
    }
    PyErr_SetString(PyExc_SystemError, "parley.guildgate: traceback site table is full");
    return nullptr;
}

void add_traceback(Site site, int line, PyObject* globals)
{
    if (globals == nullptr) {
        return;  // a function already cleared by the garbage collector
    }
    // The frame is made with the exception put aside; if that fails, the
    // original exception still propagates, only without this entry.
    PyObject* exc = PyErr_GetRaisedException();
    PyObject* code = site_code(site, line);
    PyFrameObject* frame = nullptr;
    if (code != nullptr) {
        frame = PyFrame_New(PyThreadState_Get(), reinterpret_cast<PyCodeObject*>(code),
                            globals, nullptr);
    }
    if (frame == nullptr) {
        PyErr_Clear();
        PyErr_SetRaisedException(exc);
        return;
    }
    PyErr_SetRaisedException(exc);
    PyTraceBack_Here(frame);
    Py_DECREF(frame);
}

namespace {

// ---------------------------------------------------------------------------
// Code identities: real code objects that carry name, file, first line,
// parameters, locals and flags, so that inspect, asyncio and typing treat
// the functions as they treat Python ones. They are never executed.

// What every code identity shares, taken from one empty code object: its
// bytecode (which raises if it is ever run), constants, names, tables, stack
// size and file name.
struct CodeTemplate {
    Ref code, consts, names, linetable, exceptiontable, filename;
    int stacksize = 0;

    bool fill()
    {
        Ref empty = Ref::steal(reinterpret_cast<PyObject*>(PyCode_NewEmpty(kFileName, "", 0)));
        if (!empty) {
            return false;
        }
        auto field = [&](const char* name) { return Ref::steal(PyObject_GetAttrString(empty.get(), name)); };
        code = Ref::steal(PyCode_GetCode(reinterpret_cast<PyCodeObject*>(empty.get())));
        consts = field("co_consts");
        names = field("co_names");
        linetable = field("co_linetable");
        exceptiontable = field("co_exceptiontable");
        filename = field("co_filename");
        Ref depth = field("co_stacksize");
        stacksize = depth ? PyLong_AsInt(depth.get()) : -1;
        return code && consts && names && linetable && exceptiontable && filename &&
               !(stacksize == -1 && PyErr_Occurred());
    }
};

Ref make_code(const FunctionSpec& spec, const CodeTemplate& base)
{
    int nlocals = 0;
    while (nlocals < static_cast<int>(std::size(spec.varnames)) && spec.varnames[nlocals] != nullptr) {
        ++nlocals;
    }
    Ref varnames = Ref::steal(PyTuple_New(nlocals));
    if (!varnames) {
        return {};
    }
    for (int i = 0; i < nlocals; ++i) {
        PyObject* name = PyUnicode_InternFromString(spec.varnames[i]);
        if (name == nullptr) {
            return {};
        }
        PyTuple_SET_ITEM(varnames.get(), i, name);
    }
    int flags = CO_OPTIMIZED | CO_NEWLOCALS;
    flags |= spec.body != nullptr ? CO_COROUTINE : 0;
    flags |= spec.var_keywords ? CO_VARKEYWORDS : 0;
    flags |= spec.nested ? CO_NESTED : 0;
    Ref freevars = Ref::steal(spec.nested ? PyTuple_Pack(1, K.self) : Py_NewRef(K.empty_tuple));
    Ref name = Ref::steal(PyUnicode_InternFromString(spec.c_name));
    if (!freevars || !name) {
        return {};
    }
    return Ref::steal(reinterpret_cast<PyObject*>(PyUnstable_Code_NewWithPosOnlyArgs(
        spec.argcount, 0, 0, nlocals, base.stacksize, flags, base.code.get(), base.consts.get(),
        base.names.get(), varnames.get(), freevars.get(), K.empty_tuple, base.filename.get(),
        name.get(), K.*spec.qualname, spec.first_line, base.linetable.get(),
        base.exceptiontable.get())));
}

PyObject* function_codes[static_cast<size_t>(FunctionId::Count)];

}  // namespace

PyObject* code_of(const FunctionSpec& spec)
{
    return function_codes[static_cast<size_t>(spec.id)];
}

bool make_function_codes(std::span<const FunctionSpec* const> specs)
{
    CodeTemplate base;
    for (const FunctionSpec* spec : specs) {
        PyObject*& code = function_codes[static_cast<size_t>(spec->id)];
        if (code == nullptr) {
            if (!base.code && !base.fill()) {
                return false;
            }
            code = make_code(*spec, base).release();
            if (code == nullptr) {
                return false;
            }
        }
    }
    return true;
}

// ---------------------------------------------------------------------------
// The handled exception, and the context of one raised while handling another
//
// The handled exception lives in the topmost exception level, which may
// belong to a coroutine awaiting this one; the public API reads the nearest
// level that holds an exception and writes the topmost one. To put back what
// the topmost level held, the constructor empties it and reads again: when
// the same exception still shows, it came from a level below and the topmost
// one was empty, so that is what is restored; otherwise the topmost level
// held it. The one state this cannot tell apart is a topmost level holding
// the very exception object a level below holds too: it is restored as
// empty. The exception seen right after is the same; but should the
// coroutine that owns the topmost level later be resumed where no level
// below holds that exception, it no longer sees it as handled. That takes
// one exception object handled at once by an awaiting coroutine and by the
// code that drives it; the C API has no public way to give this code a
// level of its own.

void chain_raised(PyObject* context)
{
    PyObject* exc = PyErr_GetRaisedException();
    if (exc != nullptr && exc != context) {
        Ref current = Ref::steal(PyException_GetContext(exc));
        if (!current) {
            PyException_SetContext(exc, Py_NewRef(context));
        }
    }
    PyErr_SetRaisedException(exc);
}

bool clean_up_ended(Ref raised, bool ok)
{
    if (!ok) {
        if (raised) {
            chain_raised(raised.get());
        }
        return false;
    }
    if (raised) {
        PyErr_SetRaisedException(raised.release());
    }
    return true;
}

HandledException::HandledException(PyObject* exc) : outer_(Ref::steal(PyErr_GetHandledException()))
{
    if (outer_) {
        PyErr_SetHandledException(nullptr);
        topmost_held_it_ = Ref::steal(PyErr_GetHandledException()).get() != outer_.get();
    }
    PyErr_SetHandledException(exc);
}

HandledException::~HandledException()
{
    PyErr_SetHandledException(topmost_held_it_ ? outer_.get() : nullptr);
}

}  // namespace gg
