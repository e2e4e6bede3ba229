// Coroutine support: the function and coroutine objects behind the module's
// six functions, awaiting, and traceback entries.
//
// Coroutine bodies are explicit state machines rather than C++20 coroutines.
// A body is a plain function that runs from its current resume point to the
// next await, return or failure; every Python reference it holds across an
// await lives in the coroutine object's slots, where tp_traverse sees it, and
// the resume point is a small integer. The bodies here have one or two awaits
// each, so a switch over the resume point stays short and easy to follow, and
// nothing about a suspended call is hidden in a compiler-made frame.
//
// The coroutine object drives the awaited iterator exactly as the
// interpreter's `await` does: values are passed through both ways, throw() and
// close() are forwarded, GeneratorExit closes the awaited object, and the
// StopIteration value resumes the body.

#include "guildgate.hpp"

#include <cstddef>
#include <iterator>

namespace gg {

namespace {

PyTypeObject* function_type;
PyTypeObject* coroutine_type;

}  // namespace

void note_traceback(Coroutine* co)
{
    add_traceback(co->func->spec->body_site, co->line, co->func->globals);
}

namespace {

// asyncio's marker for coroutine functions, fetched on first use.
PyObject* coroutine_marker;

// ---------------------------------------------------------------------------
// Argument binding. The texts follow the constructor's, which the module
// documents: "%.200s() takes %.8s %zd positional argument%.1s (%zd given)".

bool argcount_error(const FunctionSpec& spec, Py_ssize_t given)
{
    PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
                 spec.c_name, "exactly", static_cast<Py_ssize_t>(spec.argcount),
                 spec.argcount == 1 ? "" : "s", given);
    return false;
}

bool keyword_error(const FunctionSpec& spec, const char* what, PyObject* key)
{
    PyErr_Format(PyExc_TypeError, "%s() got %s keyword argument '%U'", spec.c_name, what, key);
    return false;
}

// Index of the parameter called `key`, or -1.
int find_param(const FunctionSpec& spec, PyObject* key)
{
    for (int i = 0; i < spec.argcount; ++i) {
        if (key == K.*spec.params[i]) {
            return i;
        }
    }
    for (int i = 0; i < spec.argcount; ++i) {
        if (PyUnicode_Compare(key, K.*spec.params[i]) == 0) {
            return i;
        }
    }
    return -1;
}

bool check_keyword_name(const FunctionSpec& spec, PyObject* key)
{
    if (PyUnicode_Check(key)) {
        return true;
    }
    PyErr_Format(PyExc_TypeError, "%s() keywords must be strings", spec.c_name);
    return false;
}

// Binds positional-or-keyword parameters into `bound` (borrowed references).
bool bind_arguments(const FunctionSpec& spec, PyObject* const* args, Py_ssize_t nargs,
                    PyObject* kwnames, PyObject** bound)
{
    if (nargs > spec.argcount) {
        return argcount_error(spec, nargs);
    }
    // Over the fixed bound, so that the copy stays a few moves, not a call.
    for (Py_ssize_t i = 0; i < kMaxParams; ++i) {
        if (i < nargs) {
            bound[i] = args[i];
        }
    }
    const Py_ssize_t nkw = kwnames != nullptr ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, k);
        if (!check_keyword_name(spec, key)) {
            return false;
        }
        const int i = find_param(spec, key);
        if (i < 0) {
            return keyword_error(spec, "an unexpected", key);
        }
        if (bound[i] != nullptr) {
            return keyword_error(spec, "multiple values for", key);
        }
        bound[i] = args[nargs + k];
    }
    for (int i = 0; i < spec.argcount; ++i) {
        if (bound[i] == nullptr) {
            return argcount_error(spec, i);
        }
    }
    return true;
}

// The constructor takes its instance and collects every other keyword,
// in the order given, into a new dict.
PyObject* call_constructor(Function* f, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames)
{
    const FunctionSpec& spec = *f->spec;
    auto fail = [&]() -> PyObject* {
        add_traceback(spec.call_site, spec.first_line, f->globals);
        return nullptr;
    };
    if (nargs > 1) {
        argcount_error(spec, nargs);
        return fail();
    }
    PyObject* self = nargs == 1 ? args[0] : nullptr;
    Ref kwargs = Ref::steal(PyDict_New());
    if (!kwargs) {
        return fail();
    }
    const Py_ssize_t nkw = kwnames != nullptr ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, k);
        if (!check_keyword_name(spec, key)) {
            return fail();
        }
        if (key == K.self || PyUnicode_Compare(key, K.self) == 0) {
            if (self != nullptr) {
                keyword_error(spec, "multiple values for", key);
                return fail();
            }
            self = args[nargs + k];
            continue;
        }
        if (PyDict_SetItem(kwargs.get(), key, args[nargs + k]) < 0) {
            return fail();
        }
    }
    if (self == nullptr) {
        argcount_error(spec, 0);
        return fail();
    }
    return spec.init(reinterpret_cast<PyObject*>(f), self, kwargs.get());
}

// ---------------------------------------------------------------------------
// Coroutine origins
//
// Native coroutines record where they were created (cr_origin) while
// sys.get_coroutine_origin_tracking_depth() is above zero, as asyncio's debug
// mode sets it. The depth is asked for at every creation, so the sys function
// is called through its C entry point when it is the builtin it usually is:
// with tracking off that costs a few nanoseconds.

PyObject* depth_getter;          // sys.get_coroutine_origin_tracking_depth
PyCFunction depth_getter_entry;  // its METH_NOARGS entry point, when it has one
PyObject* depth_getter_self;     // and the module it is bound to (borrowed)
PyObject* untracked;             // the int 0

bool prepare_origin_tracking()
{
    if (depth_getter != nullptr) {
        return true;
    }
    PyObject* getter = PySys_GetObject("get_coroutine_origin_tracking_depth");
    if (getter == nullptr) {
        return !PyErr_Occurred();  // no such function: origins stay untracked
    }
    untracked = PyLong_FromLong(0);
    if (untracked == nullptr) {
        return false;
    }
    depth_getter = Py_NewRef(getter);
    if (PyCFunction_Check(getter) && PyCFunction_GetFlags(getter) == METH_NOARGS) {
        depth_getter_entry = PyCFunction_GetFunction(getter);
        depth_getter_self = PyCFunction_GetSelf(getter);
    }
    return true;
}

// The tracking depth, or -1 with an exception set.
int origin_tracking_depth()
{
    if (depth_getter == nullptr) {
        return 0;
    }
    PyObject* depth = depth_getter_entry != nullptr
                          ? depth_getter_entry(depth_getter_self, nullptr)
                          : PyObject_CallNoArgs(depth_getter);
    if (depth == nullptr) {
        return -1;
    }
    if (depth == untracked) {  // the interpreter's one small int 0: tracking is off
        Py_DECREF(depth);
        return 0;
    }
    const int value = PyLong_AsInt(depth);
    Py_DECREF(depth);
    return value;
}

// ((filename, lineno, function name), ...) of the calling Python frames,
// innermost first, at most `depth` of them.
Ref coroutine_origin(int depth)
{
    Ref entries = Ref::steal(PyList_New(0));
    if (!entries) {
        return {};
    }
    Ref frame = Ref::borrow(reinterpret_cast<PyObject*>(PyEval_GetFrame()));
    for (int i = 0; i < depth && frame; ++i) {
        PyFrameObject* f = reinterpret_cast<PyFrameObject*>(frame.get());
        Ref code = Ref::steal(reinterpret_cast<PyObject*>(PyFrame_GetCode(f)));
        Ref filename = Ref::steal(PyObject_GetAttrString(code.get(), "co_filename"));
        Ref name = Ref::steal(filename ? PyObject_GetAttrString(code.get(), "co_name") : nullptr);
        Ref entry = Ref::steal(name ? Py_BuildValue("(OiO)", filename.get(),
                                                    PyFrame_GetLineNumber(f), name.get())
                                    : nullptr);
        if (!entry || PyList_Append(entries.get(), entry.get()) < 0) {
            return {};
        }
        frame = Ref::steal(reinterpret_cast<PyObject*>(PyFrame_GetBack(f)));
    }
    return Ref::steal(PyList_AsTuple(entries.get()));
}

// ---------------------------------------------------------------------------
// Coroutine objects

// Coroutine objects that finished and were freed, kept for reuse: one comes
// and goes with every call of the module's coroutine functions, and taking a
// kept one skips the allocator. One list per number of slots (every function
// of one spec has the same), each short, so little memory stays reserved.
// The objects are untracked and hold no references, not even to their type;
// reuse initialises them as the allocator's objects are.
constexpr Py_ssize_t kMaxKeptSlots = 16;
constexpr int kKeptPerSize = 16;

struct KeptCoroutines {
    Coroutine* items[kKeptPerSize];
    int count;
};

KeptCoroutines kept_coroutines[kMaxKeptSlots + 1];

extern PyType_Spec coroutine_spec;

Coroutine* allocate_coroutine(Py_ssize_t nslots)
{
    if (nslots <= kMaxKeptSlots && kept_coroutines[nslots].count > 0) {
        KeptCoroutines& kept = kept_coroutines[nslots];
        Coroutine* co = kept.items[--kept.count];
        PyObject_InitVar(reinterpret_cast<PyVarObject*>(co), coroutine_type, nslots);
        return co;
    }
    // The type is made with the first coroutine, which spares the import.
    if (coroutine_type == nullptr &&
        (coroutine_type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&coroutine_spec))) == nullptr) {
        return nullptr;
    }
    return PyObject_GC_NewVar(Coroutine, coroutine_type, nslots);
}

// Keeps a dead coroutine's memory for reuse (true), or leaves it to be freed.
// One that was finalised is not kept: the collector marks in the object's
// header that it finalised it, and a reused object would never be finalised
// again. Every finalisation runs coroutine_finalize, which notes it in the
// object too.
bool keep_coroutine(Coroutine* co)
{
    const Py_ssize_t nslots = Py_SIZE(co);
    if (nslots > kMaxKeptSlots || kept_coroutines[nslots].count >= kKeptPerSize || co->finalized) {
        return false;
    }
    KeptCoroutines& kept = kept_coroutines[nslots];
    kept.items[kept.count++] = co;
    return true;
}

Ref new_coroutine(Function* f, PyObject* const* bound)
{
    const FunctionSpec& spec = *f->spec;
    const int depth = origin_tracking_depth();
    Ref origin = depth > 0 ? coroutine_origin(depth) : Ref();
    if (depth < 0 || (depth > 0 && !origin)) {
        return {};
    }
    Coroutine* co = allocate_coroutine(spec.nslots);
    if (co == nullptr) {
        return {};
    }
    co->func = reinterpret_cast<Function*>(Py_NewRef(f));
    co->name = Py_NewRef(f->name);
    co->qualname = Py_NewRef(f->qualname);
    co->origin = origin.release();
    co->awaiting = nullptr;
    co->position = 0;
    co->state = kNotStarted;
    co->line = spec.first_line;
    co->running = false;
    co->finalized = false;
    co->weakrefs = nullptr;
    for (int i = 0; i < spec.nslots; ++i) {
        co->slots[i] = i < spec.argcount ? Py_NewRef(bound[i]) : nullptr;
    }
    PyObject_GC_Track(co);
    return Ref::steal(reinterpret_cast<PyObject*>(co));
}

Coroutine* as_coroutine(PyObject* o)
{
    return reinterpret_cast<Coroutine*>(o);
}

void release_locals(Coroutine* co)
{
    Py_CLEAR(co->awaiting);
    const Py_ssize_t nslots = Py_SIZE(co);
    for (Py_ssize_t i = 0; i < nslots; ++i) {
        Py_CLEAR(co->slots[i]);
    }
}

void finish(Coroutine* co)
{
    co->state = kFinished;
    release_locals(co);
}

// A body that fails adds its traceback entry; a StopIteration escaping it
// becomes RuntimeError, as it would leaving a native coroutine.
void report_failure(Coroutine* co)
{
    note_traceback(co);
    if (!PyErr_ExceptionMatches(PyExc_StopIteration)) {
        return;
    }
    PyObject* cause = PyErr_GetRaisedException();
    PyErr_SetString(PyExc_RuntimeError, "coroutine raised StopIteration");
    PyObject* exc = PyErr_GetRaisedException();
    PyException_SetCause(exc, Py_NewRef(cause));
    PyException_SetContext(exc, cause);
    PyErr_SetRaisedException(exc);
}

// Runs the body from its resume point, and drives each object it awaits,
// until something is yielded to our awaiter, the body returns, or it fails.
// `sent` is the value for the body; empty means: raise the exception that is
// set at the point where the body is suspended.
PySendResult advance(Coroutine* co, Ref sent, PyObject** out)
{
    const FunctionSpec& spec = *co->func->spec;
    for (;;) {
        PyObject* result = nullptr;
        Outcome outcome = Outcome::Error;
        if (sent || co->state != kNotStarted) {
            outcome = spec.body(co, sent.get(), &result);
        }
        sent = Ref();
        if (outcome == Outcome::Await) {
            const PySendResult r = PyIter_Send(co->awaiting, Py_None, out);
            if (r == PYGEN_NEXT) {
                return r;
            }
            Py_CLEAR(co->awaiting);
            if (r == PYGEN_RETURN) {
                sent = Ref::steal(*out);
            }
            continue;
        }
        if (outcome == Outcome::Return) {
            finish(co);
            *out = result;
            return PYGEN_RETURN;
        }
        report_failure(co);
        finish(co);
        *out = nullptr;
        return PYGEN_ERROR;
    }
}

// Marks the coroutine as executing while its body, or the object it awaits,
// runs. Every entry point refuses an executing coroutine, and the garbage
// collector leaves its slots alone, so a body never sees its locals released
// under it.
class Executing {
public:
    explicit Executing(Coroutine* co) : co_(co) { co->running = true; }
    ~Executing() { co_->running = false; }
    Executing(const Executing&) = delete;
    Executing& operator=(const Executing&) = delete;

private:
    Coroutine* co_;
};

// Every entry point (send_into, throw_into, close_coroutine) holds a
// reference of its own for as long as it runs: a caller that drives the
// coroutine through a borrowed pointer (PyIter_Send) may see the last other
// reference dropped from inside, and the entry point still uses the object
// after the body or the awaited object has given control back.
Ref keep_alive(Coroutine* co)
{
    return Ref::borrow(reinterpret_cast<PyObject*>(co));
}

PySendResult advance_running(Coroutine* co, Ref sent, PyObject** out)
{
    Executing executing(co);
    return advance(co, std::move(sent), out);
}

// Sends `value` into the awaited object while the coroutine counts as executing.
PySendResult send_awaited(Coroutine* co, PyObject* value, PyObject** out)
{
    Executing executing(co);
    Ref awaited = Ref::borrow(co->awaiting);
    return PyIter_Send(awaited.get(), value, out);
}

bool check_not_running(Coroutine* co)
{
    if (!co->running) {
        return true;
    }
    PyErr_SetString(PyExc_ValueError, "coroutine already executing");
    return false;
}

PySendResult send_into(Coroutine* co, PyObject* value, PyObject** out)
{
    const Ref alive = keep_alive(co);
    *out = nullptr;
    if (!check_not_running(co)) {
        return PYGEN_ERROR;
    }
    if (co->state == kFinished) {
        PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
        return PYGEN_ERROR;
    }
    if (co->state == kNotStarted && value != Py_None) {
        PyErr_SetString(PyExc_TypeError, "can't send non-None value to a just-started coroutine");
        return PYGEN_ERROR;
    }
    if (co->awaiting == nullptr) {
        return advance_running(co, Ref::borrow(value), out);
    }
    const PySendResult r = send_awaited(co, value, out);
    if (r == PYGEN_NEXT) {
        return r;
    }
    Py_CLEAR(co->awaiting);
    return advance_running(co, r == PYGEN_RETURN ? Ref::steal(*out) : Ref(), out);
}

// Closes the awaited object, as the interpreter does before GeneratorExit
// reaches the awaiting frame. Returns -1 with an exception set when close()
// itself fails.
int close_awaited(PyObject* awaited)
{
    PyObject* meth;
    if (PyObject_GetOptionalAttr(awaited, K.close, &meth) < 0) {
        PyErr_WriteUnraisable(awaited);
    }
    if (meth == nullptr) {
        return 0;
    }
    Ref result = Ref::steal(PyObject_CallNoArgs(meth));
    Py_DECREF(meth);
    return result ? 0 : -1;
}

// The value a StopIteration carries, taking the exception; false when the
// exception set is something else (it stays set).
bool take_stop_iteration_value(Ref& value)
{
    if (!PyErr_ExceptionMatches(PyExc_StopIteration)) {
        return false;
    }
    PyObject* exc = PyErr_GetRaisedException();
    value = Ref::borrow(reinterpret_cast<PyStopIterationObject*>(exc)->value);
    Py_DECREF(exc);
    return true;
}

// The exception that throw(typ, val, tb) raises, built as the interpreter
// builds it.
Ref thrown_exception(PyObject* typ, PyObject* val, PyObject* tb)
{
    if (tb == Py_None) {
        tb = nullptr;
    }
    else if (tb != nullptr && !PyTraceBack_Check(tb)) {
        PyErr_SetString(PyExc_TypeError, "throw() third argument must be a traceback object");
        return {};
    }
    Ref exc;
    if (PyExceptionClass_Check(typ)) {
        if (val != nullptr && PyObject_TypeCheck(val, reinterpret_cast<PyTypeObject*>(typ))) {
            exc = Ref::borrow(val);
        }
        else if (val == nullptr || val == Py_None) {
            exc = Ref::steal(PyObject_CallNoArgs(typ));
        }
        else if (PyTuple_Check(val)) {
            exc = Ref::steal(PyObject_Call(typ, val, nullptr));
        }
        else {
            exc = Ref::steal(PyObject_CallOneArg(typ, val));
        }
        if (!exc) {
            return {};
        }
        if (!PyExceptionInstance_Check(exc.get())) {
            PyErr_Format(PyExc_TypeError,
                         "calling %R should have returned an instance of BaseException, not %s",
                         typ, Py_TYPE(exc.get())->tp_name);
            return {};
        }
    }
    else if (PyExceptionInstance_Check(typ)) {
        if (val != nullptr && val != Py_None) {
            PyErr_SetString(PyExc_TypeError, "instance exception may not have a separate value");
            return {};
        }
        exc = Ref::borrow(typ);
    }
    else {
        PyErr_Format(PyExc_TypeError,
                     "exceptions must be classes or instances deriving from BaseException, not %s",
                     Py_TYPE(typ)->tp_name);
        return {};
    }
    if (tb != nullptr && PyException_SetTraceback(exc.get(), tb) < 0) {
        return {};
    }
    return exc;
}

// Closes the awaited object while the coroutine counts as executing.
int close_awaited_executing(Coroutine* co)
{
    Executing executing(co);
    Ref awaited = Ref::borrow(co->awaiting);
    return close_awaited(awaited.get());
}

// Hands throw(args) to the awaited object while the coroutine counts as
// executing. 1: the awaited object's throw ran (`yielded` is what it yielded,
// empty with its exception set); 0: it has no throw(); -1: looking it up failed.
int throw_awaited(Coroutine* co, PyObject* const* args, Py_ssize_t nargs, Ref& yielded)
{
    Executing executing(co);
    Ref awaited = Ref::borrow(co->awaiting);
    if (PyGen_CheckExact(awaited.get()) || PyCoro_CheckExact(awaited.get())) {
        // A native generator or coroutine gets the exception itself, which
        // keeps the deprecated three-argument form out of the call.
        Ref exc = thrown_exception(args[0], nargs > 1 ? args[1] : nullptr,
                                   nargs > 2 ? args[2] : nullptr);
        if (exc) {
            yielded = call_method(awaited.get(), K.throw_, exc.get());
        }
        return 1;
    }
    PyObject* meth;
    const int found = PyObject_GetOptionalAttr(awaited.get(), K.throw_, &meth);
    if (found <= 0) {
        return found;
    }
    yielded = Ref::steal(PyObject_Vectorcall(meth, args, nargs, nullptr));
    Py_DECREF(meth);
    return 1;
}

PySendResult throw_into(Coroutine* co, PyObject* const* args, Py_ssize_t nargs,
                        bool close_on_genexit, PyObject** out)
{
    const Ref alive = keep_alive(co);
    *out = nullptr;
    PyObject* typ = args[0];
    PyObject* val = nargs > 1 ? args[1] : nullptr;
    PyObject* tb = nargs > 2 ? args[2] : nullptr;
    if (!check_not_running(co)) {
        return PYGEN_ERROR;
    }
    if (co->awaiting != nullptr) {
        if (close_on_genexit && PyErr_GivenExceptionMatches(typ, PyExc_GeneratorExit)) {
            const int err = close_awaited_executing(co);
            Py_CLEAR(co->awaiting);
            if (err < 0) {
                return advance_running(co, Ref(), out);
            }
        }
        else {
            Ref yielded;
            const int thrown = throw_awaited(co, args, nargs, yielded);
            if (thrown < 0) {
                // The lookup's own failure goes to our caller; the
                // coroutine stays suspended, as the interpreter leaves it.
                return PYGEN_ERROR;
            }
            if (thrown == 0) {
                Py_CLEAR(co->awaiting);
                goto throw_here;
            }
            if (yielded) {
                *out = yielded.release();
                return PYGEN_NEXT;
            }
            Py_CLEAR(co->awaiting);
            Ref value;
            if (take_stop_iteration_value(value)) {
                return advance_running(co, std::move(value), out);
            }
            return advance_running(co, Ref(), out);
        }
    }
throw_here:
    Ref exc = thrown_exception(typ, val, tb);
    if (!exc) {
        return PYGEN_ERROR;
    }
    if (co->state == kFinished) {
        PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
        return PYGEN_ERROR;
    }
    PyErr_SetRaisedException(exc.release());
    return advance_running(co, Ref(), out);
}

PyObject* set_stop_iteration(PyObject* value)
{
    if (value == Py_None) {
        Py_DECREF(value);
        PyErr_SetNone(PyExc_StopIteration);
        return nullptr;
    }
    PyObject* exc = PyObject_CallOneArg(PyExc_StopIteration, value);
    Py_DECREF(value);
    if (exc != nullptr) {
        PyErr_SetRaisedException(exc);
    }
    return nullptr;
}

// What send(), throw() and next() give their Python caller: the value
// yielded, or StopIteration carrying the value returned.
PyObject* python_result(PySendResult r, PyObject* out)
{
    switch (r) {
    case PYGEN_NEXT:
        return out;
    case PYGEN_RETURN:
        return set_stop_iteration(out);
    default:
        return nullptr;
    }
}

PyObject* coroutine_send(PyObject* self, PyObject* value)
{
    PyObject* out;
    const PySendResult r = send_into(as_coroutine(self), value, &out);
    return python_result(r, out);
}

PyObject* coroutine_throw(PyObject* self, PyObject* const* args, Py_ssize_t nargs)
{
    if (nargs < 1 || nargs > 3) {
        PyErr_Format(PyExc_TypeError, nargs < 1 ? "throw expected at least 1 argument, got %zd"
                                                : "throw expected at most 3 arguments, got %zd",
                     nargs);
        return nullptr;
    }
    if (nargs > 1 &&
        PyErr_WarnEx(PyExc_DeprecationWarning,
                     "the (type, exc, tb) signature of throw() is deprecated, "
                     "use the single-arg signature instead.",
                     1) < 0) {
        return nullptr;
    }
    PyObject* out;
    const PySendResult r = throw_into(as_coroutine(self), args, nargs, true, &out);
    return python_result(r, out);
}

PyObject* close_coroutine(Coroutine* co)
{
    const Ref alive = keep_alive(co);
    // First: a body that is running has not changed its state yet in its
    // first step, and must not lose its slots under it.
    if (!check_not_running(co)) {
        return nullptr;
    }
    if (co->state == kNotStarted) {
        finish(co);
        Py_RETURN_NONE;
    }
    if (co->state == kFinished) {
        Py_RETURN_NONE;
    }
    int err = 0;
    if (co->awaiting != nullptr) {
        err = close_awaited_executing(co);
        Py_CLEAR(co->awaiting);
    }
    if (err == 0) {
        PyErr_SetNone(PyExc_GeneratorExit);
    }
    PyObject* out;
    switch (advance_running(co, Ref(), &out)) {
    case PYGEN_NEXT:
        Py_DECREF(out);
        PyErr_SetString(PyExc_RuntimeError, "coroutine ignored GeneratorExit");
        return nullptr;
    case PYGEN_RETURN:
        return out;
    default:
        // (A StopIteration has become RuntimeError on its way out of the body.)
        if (PyErr_ExceptionMatches(PyExc_GeneratorExit)) {
            PyErr_Clear();
            Py_RETURN_NONE;
        }
        return nullptr;
    }
}

PyObject* coroutine_close(PyObject* self, PyObject*)
{
    return close_coroutine(as_coroutine(self));
}

PySendResult coroutine_am_send(PyObject* self, PyObject* value, PyObject** out)
{
    return send_into(as_coroutine(self), value, out);
}

PyObject* coroutine_iternext(PyObject* self)
{
    PyObject* out;
    const PySendResult r = send_into(as_coroutine(self), Py_None, &out);
    return python_result(r, out);
}

PyObject* coroutine_await(PyObject* self)
{
    if (as_coroutine(self)->awaiting != nullptr) {
        PyErr_SetString(PyExc_RuntimeError, "coroutine is being awaited already");
        return nullptr;
    }
    return Py_NewRef(self);
}

// The interpreter's own never-awaited warning (warnings._warn_unawaited_coroutine),
// so that text, stack level and tracemalloc's allocation traceback match a
// native coroutine's; as the interpreter does, it is taken only from a
// warnings module already loaded. Failures are reported through the
// unraisable hook with the interpreter's text; a RuntimeWarning turned into an
// error counts as warned.
constexpr const char* kFinalizingFailed = "Exception ignored while finalizing coroutine %R";

void warn_never_awaited(Coroutine* co)
{
    PyObject* self = reinterpret_cast<PyObject*>(co);
    bool warned = false;
    Ref warnings = Ref::steal(PyImport_GetModule(K.warnings));
    PyObject* warn = nullptr;
    if (warnings && PyObject_GetOptionalAttr(warnings.get(), K._warn_unawaited_coroutine, &warn) > 0) {
        Ref result = Ref::steal(PyObject_CallOneArg(warn, self));
        Py_DECREF(warn);
        warned = result || PyErr_ExceptionMatches(PyExc_RuntimeWarning);
    }
    if (PyErr_Occurred()) {
        PyErr_FormatUnraisable(kFinalizingFailed, self);
    }
    if (!warned && PyErr_WarnFormat(PyExc_RuntimeWarning, 1, "coroutine '%S' was never awaited",
                                    co->qualname) < 0) {
        PyErr_FormatUnraisable(kFinalizingFailed, self);
    }
}

// A coroutine dropped before it ran warns as a native one does; one dropped
// while suspended is closed, so the object it awaits is closed too.
void coroutine_finalize(PyObject* self)
{
    Coroutine* co = as_coroutine(self);
    co->finalized = true;
    if (co->state == kFinished) {
        return;
    }
    PyObject* exc = PyErr_GetRaisedException();
    if (co->state == kNotStarted) {
        warn_never_awaited(co);
    }
    else {
        PyObject* result = close_coroutine(co);
        if (result == nullptr) {
            PyErr_FormatUnraisable("Exception ignored while closing generator %R", self);
        }
        Py_XDECREF(result);
    }
    PyErr_SetRaisedException(exc);
}

int coroutine_traverse(PyObject* self, visitproc visit, void* arg)
{
    Coroutine* co = as_coroutine(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(co->func);
    Py_VISIT(co->name);
    Py_VISIT(co->qualname);
    Py_VISIT(co->origin);
    Py_VISIT(co->awaiting);
    for (Py_ssize_t i = 0; i < Py_SIZE(co); ++i) {
        Py_VISIT(co->slots[i]);
    }
    return 0;
}

// The names stay strings (a str subclass may close a cycle through them).
int coroutine_clear(PyObject* self)
{
    Coroutine* co = as_coroutine(self);
    if (co->running) {
        return 0;  // the body's locals stay until it gives control back
    }
    co->state = kFinished;
    release_locals(co);
    Py_CLEAR(co->origin);
    Py_SETREF(co->name, Py_NewRef(K.empty));
    Py_SETREF(co->qualname, Py_NewRef(K.empty));
    return 0;
}

void coroutine_dealloc(PyObject* self)
{
    PyTypeObject* tp = Py_TYPE(self);
    Coroutine* co = as_coroutine(self);
    PyObject_GC_UnTrack(self);
    if (co->weakrefs != nullptr) {
        PyObject_ClearWeakRefs(self);
    }
    // Only an unfinished coroutine has anything to do on finalisation (the
    // never-awaited warning, or closing what it awaits) and locals to let go;
    // a finished one, the common case, released them as it finished.
    if (co->state != kFinished) {
        PyObject_GC_Track(self);
        if (PyObject_CallFinalizerFromDealloc(self) < 0) {
            return;  // resurrected
        }
        PyObject_GC_UnTrack(self);
        // The finaliser hands the coroutine to Python code (the never-awaited
        // warning), which may have made new weak references to it.
        if (co->weakrefs != nullptr) {
            PyObject_ClearWeakRefs(self);
        }
        release_locals(co);
    }
    Py_CLEAR(co->origin);
    Py_CLEAR(co->func);
    Py_CLEAR(co->name);
    Py_CLEAR(co->qualname);
    if (!keep_coroutine(co)) {
        tp->tp_free(self);
    }
    Py_DECREF(tp);
}

PyObject* coroutine_repr(PyObject* self)
{
    return PyUnicode_FromFormat("<coroutine object %S at %p>", as_coroutine(self)->qualname, self);
}

// -- attributes

PyObject* get_cr_running(PyObject* self, void*)
{
    return PyBool_FromLong(as_coroutine(self)->running);
}

PyObject* get_cr_suspended(PyObject* self, void*)
{
    Coroutine* co = as_coroutine(self);
    return PyBool_FromLong(co->state > 0 && !co->running);
}

PyObject* get_cr_await(PyObject* self, void*)
{
    PyObject* awaiting = as_coroutine(self)->awaiting;
    return Py_NewRef(awaiting != nullptr ? awaiting : Py_None);
}

PyObject* get_cr_origin(PyObject* self, void*)
{
    PyObject* origin = as_coroutine(self)->origin;
    return Py_NewRef(origin != nullptr ? origin : Py_None);
}

PyObject* get_cr_code(PyObject* self, void*)
{
    return Py_NewRef(code_of(*as_coroutine(self)->func->spec));
}

// A frame for the statement the coroutine is at, so that asyncio's reprs and
// debug output show "running at parley/guildgate:LINE".
PyObject* get_cr_frame(PyObject* self, void*)
{
    Coroutine* co = as_coroutine(self);
    if (co->state == kFinished || co->func->globals == nullptr) {
        Py_RETURN_NONE;
    }
    PyObject* code = site_code(co->func->spec->body_site, co->line);
    if (code == nullptr) {
        return nullptr;
    }
    return reinterpret_cast<PyObject*>(PyFrame_New(
        PyThreadState_Get(), reinterpret_cast<PyCodeObject*>(code), co->func->globals, nullptr));
}

PyObject* get_none(PyObject*, void*)
{
    Py_RETURN_NONE;
}

// __name__ and __qualname__ of both types: a string field, which the getset
// entry's closure locates.
struct TextField {
    size_t offset;
    const char* name;
};

constexpr TextField coroutine_name{offsetof(Coroutine, name), "__name__"};
constexpr TextField coroutine_qualname{offsetof(Coroutine, qualname), "__qualname__"};
constexpr TextField function_name{offsetof(Function, name), "__name__"};
constexpr TextField function_qualname{offsetof(Function, qualname), "__qualname__"};

void* closure_of(const TextField& field)
{
    return const_cast<TextField*>(&field);
}

PyObject*& text_field(PyObject* self, void* closure)
{
    const TextField* field = static_cast<const TextField*>(closure);
    return *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(self) + field->offset);
}

PyObject* get_text(PyObject* self, void* closure)
{
    return Py_NewRef(text_field(self, closure));
}

int set_text(PyObject* self, PyObject* value, void* closure)
{
    if (value == nullptr || !PyUnicode_Check(value)) {
        PyErr_Format(PyExc_TypeError, "%s must be set to a string object",
                     static_cast<const TextField*>(closure)->name);
        return -1;
    }
    Py_SETREF(text_field(self, closure), Py_NewRef(value));
    return 0;
}

PyMethodDef coroutine_methods[] = {
    {"send", coroutine_send, METH_O,
     PyDoc_STR("send(arg) -> send 'arg' into coroutine,\nreturn next iterated value or raise StopIteration.")},
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(coroutine_throw)), METH_FASTCALL,
     PyDoc_STR("throw(value)\nthrow(type[,value[,traceback]])\n\n"
               "Raise exception in coroutine, return next iterated value or raise StopIteration.")},
    {"close", coroutine_close, METH_NOARGS, PyDoc_STR("close() -> raise GeneratorExit inside coroutine.")},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef coroutine_getset[] = {
    {"__name__", get_text, set_text, nullptr, closure_of(coroutine_name)},
    {"__qualname__", get_text, set_text, nullptr, closure_of(coroutine_qualname)},
    {"cr_running", get_cr_running, nullptr, nullptr, nullptr},
    {"cr_suspended", get_cr_suspended, nullptr, nullptr, nullptr},
    {"cr_await", get_cr_await, nullptr, PyDoc_STR("object being awaited on, or None"), nullptr},
    {"cr_frame", get_cr_frame, nullptr, nullptr, nullptr},
    {"cr_code", get_cr_code, nullptr, nullptr, nullptr},
    {"cr_origin", get_cr_origin, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMemberDef coroutine_members[] = {
    {"__weaklistoffset__", Py_T_PYSSIZET, offsetof(Coroutine, weakrefs), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot coroutine_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(coroutine_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(coroutine_repr)},
    {Py_tp_traverse, reinterpret_cast<void*>(coroutine_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(coroutine_clear)},
    {Py_tp_finalize, reinterpret_cast<void*>(coroutine_finalize)},
    {Py_tp_iternext, reinterpret_cast<void*>(coroutine_iternext)},
    {Py_tp_methods, coroutine_methods},
    {Py_tp_getset, coroutine_getset},
    {Py_tp_members, coroutine_members},
    {Py_am_await, reinterpret_cast<void*>(coroutine_await)},
    {Py_am_send, reinterpret_cast<void*>(coroutine_am_send)},
    {0, nullptr},
};

PyType_Spec coroutine_spec = {
    .name = "parley.guildgate.coroutine",
    .basicsize = static_cast<int>(offsetof(Coroutine, slots)),
    .itemsize = static_cast<int>(sizeof(PyObject*)),
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE |
             Py_TPFLAGS_DISALLOW_INSTANTIATION,
    .slots = coroutine_slots,
};

// ---------------------------------------------------------------------------
// Function objects

Function* as_function(PyObject* o)
{
    return reinterpret_cast<Function*>(o);
}

PyObject* function_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf,
                              PyObject* kwnames)
{
    Function* f = as_function(callable);
    const FunctionSpec& spec = *f->spec;
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    if (spec.init != nullptr) {
        return call_constructor(f, args, nargs, kwnames);
    }
    PyObject* bound[kMaxParams] = {};
    Ref co;
    if (bind_arguments(spec, args, nargs, kwnames, bound)) {
        co = new_coroutine(f, bound);
    }
    if (!co) {
        add_traceback(spec.call_site, spec.first_line, f->globals);
    }
    return co.release();
}

PyObject* function_descr_get(PyObject* self, PyObject* obj, PyObject*)
{
    if (obj == nullptr || obj == Py_None) {
        return Py_NewRef(self);
    }
    return PyMethod_New(self, obj);
}

PyObject* function_repr(PyObject* self)
{
    return PyUnicode_FromFormat("<function %S at %p>", as_function(self)->qualname, self);
}

int function_traverse(PyObject* self, visitproc visit, void* arg)
{
    Function* f = as_function(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(f->name);
    Py_VISIT(f->qualname);
    Py_VISIT(f->doc);
    Py_VISIT(f->annotations);
    Py_VISIT(f->globals);
    Py_VISIT(f->closure);
    Py_VISIT(f->class_cell);
    return PyObject_VisitManagedDict(self, visit, arg);
}

// Name and qualified name stay strings, as the interpreter keeps a
// function's: a str subclass may close a cycle through them.
int function_clear(PyObject* self)
{
    Function* f = as_function(self);
    Py_SETREF(f->name, Py_NewRef(K.empty));
    Py_SETREF(f->qualname, Py_NewRef(K.empty));
    Py_CLEAR(f->doc);
    Py_CLEAR(f->annotations);
    Py_CLEAR(f->globals);
    Py_CLEAR(f->closure);
    Py_CLEAR(f->class_cell);
    PyObject_ClearManagedDict(self);
    return 0;
}

void function_dealloc(PyObject* self)
{
    PyTypeObject* tp = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    PyObject_ClearWeakRefs(self);
    function_clear(self);
    Py_CLEAR(as_function(self)->name);
    Py_CLEAR(as_function(self)->qualname);
    tp->tp_free(self);
    Py_DECREF(tp);
}

// -- attributes

PyObject* get_function_doc(PyObject* self, void*)
{
    PyObject* doc = as_function(self)->doc;
    return Py_NewRef(doc != nullptr ? doc : Py_None);
}

int set_function_doc(PyObject* self, PyObject* value, void*)
{
    Py_XSETREF(as_function(self)->doc, Py_NewRef(value != nullptr ? value : Py_None));
    return 0;
}

PyObject* get_function_module(PyObject*, void*)
{
    return Py_NewRef(K.module_name);
}

PyObject* get_function_annotations(PyObject* self, void*)
{
    Function* f = as_function(self);
    if (f->annotations == nullptr) {
        f->annotations = PyDict_New();
        if (f->annotations == nullptr) {
            return nullptr;
        }
    }
    return Py_NewRef(f->annotations);
}

int set_function_annotations(PyObject* self, PyObject* value, void*)
{
    if (value == Py_None) {
        value = nullptr;
    }
    if (value != nullptr && !PyDict_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__annotations__ must be set to a dict object");
        return -1;
    }
    Py_XSETREF(as_function(self)->annotations, Py_XNewRef(value));
    return 0;
}

PyObject* get_function_globals(PyObject* self, void*)
{
    PyObject* globals = as_function(self)->globals;
    return Py_NewRef(globals != nullptr ? globals : Py_None);
}

PyObject* get_function_code(PyObject* self, void*)
{
    return Py_NewRef(code_of(*as_function(self)->spec));
}

PyObject* get_function_closure(PyObject* self, void*)
{
    PyObject* closure = as_function(self)->closure;
    if (closure == nullptr) {
        Py_RETURN_NONE;
    }
    return PyTuple_Pack(1, closure);
}

PyObject* get_empty_tuple(PyObject*, void*)
{
    return Py_NewRef(K.empty_tuple);
}

PyObject* get_is_coroutine(PyObject* self, void*)
{
    if (as_function(self)->spec->body == nullptr) {
        PyErr_Format(PyExc_AttributeError, "'%.100s' object has no attribute '_is_coroutine'",
                     Py_TYPE(self)->tp_name);
        return nullptr;
    }
    if (coroutine_marker == nullptr) {
        Ref coroutines = Ref::steal(PyImport_Import(K.asyncio_coroutines));
        if (!coroutines) {
            return nullptr;
        }
        coroutine_marker = PyObject_GetAttr(coroutines.get(), K._is_coroutine);
        if (coroutine_marker == nullptr) {
            return nullptr;
        }
    }
    return Py_NewRef(coroutine_marker);
}

PyGetSetDef function_getset[] = {
    {"__name__", get_text, set_text, nullptr, closure_of(function_name)},
    {"__qualname__", get_text, set_text, nullptr, closure_of(function_qualname)},
    {"__doc__", get_function_doc, set_function_doc, nullptr, nullptr},
    {"__module__", get_function_module, nullptr, nullptr, nullptr},
    {"__annotations__", get_function_annotations, set_function_annotations, nullptr, nullptr},
    {"__annotate__", get_none, nullptr, nullptr, nullptr},
    {"__type_params__", get_empty_tuple, nullptr, nullptr, nullptr},
    {"__globals__", get_function_globals, nullptr, nullptr, nullptr},
    {"__code__", get_function_code, nullptr, nullptr, nullptr},
    {"__defaults__", get_none, nullptr, nullptr, nullptr},
    {"__kwdefaults__", get_none, nullptr, nullptr, nullptr},
    {"__closure__", get_function_closure, nullptr, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {"_is_coroutine", get_is_coroutine, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMemberDef function_members[] = {
    {"__vectorcalloffset__", Py_T_PYSSIZET, offsetof(Function, vectorcall), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot function_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(function_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(function_repr)},
    {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
    {Py_tp_traverse, reinterpret_cast<void*>(function_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(function_clear)},
    {Py_tp_descr_get, reinterpret_cast<void*>(function_descr_get)},
    {Py_tp_getset, function_getset},
    {Py_tp_members, function_members},
    {0, nullptr},
};

PyType_Spec function_type_spec = {
    .name = "parley.guildgate.function",
    .basicsize = sizeof(Function),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
             Py_TPFLAGS_METHOD_DESCRIPTOR | Py_TPFLAGS_MANAGED_DICT |
             Py_TPFLAGS_MANAGED_WEAKREF | Py_TPFLAGS_IMMUTABLETYPE |
             Py_TPFLAGS_DISALLOW_INSTANTIATION,
    .slots = function_slots,
};

// ---------------------------------------------------------------------------
// Awaiting

// A generator made by a @types.coroutine function. PyGen_GetCode gives a
// new reference.
bool is_iterable_coroutine(PyObject* o)
{
    if (!PyGen_CheckExact(o)) {
        return false;
    }
    PyCodeObject* code = PyGen_GetCode(reinterpret_cast<PyGenObject*>(o));
    const bool iterable = (code->co_flags & CO_ITERABLE_COROUTINE) != 0;
    Py_DECREF(code);
    return iterable;
}

// The coroutine type's cr_await descriptor, looked up once: the type is
// immutable, so reading through the descriptor gives what the attribute
// lookup gives, without searching the type for it on every await.
PyObject* coroutine_await_descriptor;

// coro.cr_await of an exact native coroutine.
Ref native_cr_await(PyObject* coro)
{
    if (coroutine_await_descriptor == nullptr) {
        Ref found = getattr(reinterpret_cast<PyObject*>(&PyCoro_Type), K.cr_await);
        if (!found) {
            return {};
        }
        if (Py_TYPE(found.get())->tp_descr_get == nullptr) {
            return getattr(coro, K.cr_await);
        }
        coroutine_await_descriptor = found.release();
    }
    PyObject* descr = coroutine_await_descriptor;
    return Ref::steal(Py_TYPE(descr)->tp_descr_get(descr, coro,
                                                   reinterpret_cast<PyObject*>(&PyCoro_Type)));
}

// The iterator that `await o` drives, with the interpreter's checks and texts.
Ref awaitable_iterator(Ref o)
{
    PyObject* obj = o.get();
    if (PyCoro_CheckExact(obj)) {
        Ref awaited = native_cr_await(obj);
        if (!awaited) {
            return {};
        }
        if (awaited.get() != Py_None) {
            PyErr_SetString(PyExc_RuntimeError, "coroutine is being awaited already");
            return {};
        }
        return o;
    }
    if (is_iterable_coroutine(obj)) {
        return o;
    }
    PyAsyncMethods* am = Py_TYPE(obj)->tp_as_async;
    if (am == nullptr || am->am_await == nullptr) {
        PyErr_Format(PyExc_TypeError, "'%.100s' object can't be awaited", Py_TYPE(obj)->tp_name);
        return {};
    }
    Ref iter = Ref::steal(am->am_await(obj));
    if (!iter) {
        return {};
    }
    if (PyCoro_CheckExact(iter.get()) || is_iterable_coroutine(iter.get())) {
        PyErr_SetString(PyExc_TypeError, "__await__() returned a coroutine");
        return {};
    }
    if (!PyIter_Check(iter.get())) {
        PyErr_Format(PyExc_TypeError, "__await__() returned non-iterator of type '%.100s'",
                     Py_TYPE(iter.get())->tp_name);
        return {};
    }
    return iter;
}

}  // namespace

PyObject* unbound_self_error()
{
    PyErr_Format(PyExc_NameError,
                 "cannot access free variable '%s' where it is not associated with a value in "
                 "enclosing scope",
                 "self");
    return nullptr;
}

bool await_on(Coroutine* co, Ref awaitable, int resume_at)
{
    if (!awaitable) {
        return false;
    }
    Ref iter = awaitable_iterator(std::move(awaitable));
    if (!iter) {
        return false;
    }
    co->awaiting = iter.release();
    co->state = resume_at;
    return true;
}

Ref new_function(const FunctionSpec& spec, PyObject* globals, PyObject* annotations,
                 PyObject* closure, PyObject* class_cell)
{
    Function* f = PyObject_GC_New(Function, function_type);
    if (f == nullptr) {
        return {};
    }
    f->vectorcall = function_vectorcall;
    f->spec = &spec;
    f->name = Py_NewRef(K.*spec.name);
    f->qualname = Py_NewRef(K.*spec.qualname);
    f->doc = Py_NewRef(spec.doc != nullptr ? K.*spec.doc : Py_None);
    f->annotations = Py_XNewRef(annotations);
    f->globals = Py_NewRef(globals);
    f->closure = Py_XNewRef(closure);
    f->class_cell = Py_XNewRef(class_cell);
    PyObject_GC_Track(f);
    return Ref::steal(reinterpret_cast<PyObject*>(f));
}

bool prepare_functions()
{
    if (!prepare_origin_tracking()) {
        return false;
    }
    if (function_type == nullptr) {
        function_type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&function_type_spec));
        if (function_type == nullptr) {
            return false;
        }
    }
    static const FunctionSpec* const specs[] = {&init_spec,         &start_spec,    &stop_spec,
                                                &send_message_spec, &on_ready_spec, &on_message_spec};
    return make_function_codes(specs);
}

}  // namespace gg
