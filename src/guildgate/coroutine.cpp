// The coroutine object: creation, origins, finalisation, garbage collection and attributes.
//
// Coroutine bodies are explicit state machines rather than C++20 coroutines.
// A body is a plain function that runs from its current resume point to the
// next await, return or failure; every Python reference it holds across an
// await lives in the coroutine object's slots, where tp_traverse sees it, and
// the resume point is a small integer. Each body names its resume points in
// an enum beside it (from one in stop to five in send_message), so a switch
// over the resume point stays short and easy to follow, and nothing about a
// suspended call is hidden in a compiler-made frame.

#include "coroutine.hpp"

#include "awaiting.hpp"
#include "body.hpp"
#include "code.hpp"
#include "constants.hpp"

#include <frameobject.h>

namespace gg {

namespace {

PyTypeObject* coroutine_type;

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
// innermost first, at most `depth` of them. Out of the creation's way: only
// asyncio's debug mode tracks origins.
[[gnu::cold, gnu::noinline]] Ref coroutine_origin(int depth)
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
// reuse initialises them as the allocator's objects are. Their slots are all
// empty already (only a coroutine that released its locals is kept), so a new
// coroutine fills in its arguments only; a fresh object's slots are emptied
// when it is allocated.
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
    Coroutine* co = PyObject_GC_NewVar(Coroutine, coroutine_type, nslots);
    if (co != nullptr) {
        for (Py_ssize_t i = 0; i < nslots; ++i) {
            co->slots[i] = nullptr;
        }
    }
    return co;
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

// `await` refuses a coroutine suspended in an await of its own. One that is
// running is handed back, as the interpreter hands back a native one, so
// that driving it raises "coroutine already executing".
PyObject* coroutine_await(PyObject* self)
{
    const Coroutine* co = as_coroutine(self);
    if (co->awaiting != nullptr && !co->running) {
        PyErr_SetString(PyExc_RuntimeError, "coroutine is being awaited already");
        return nullptr;
    }
    return Py_NewRef(self);
}

// The pickler refuses a native coroutine and its __await__ iterator at every
// protocol with this TypeError. Without a __reduce__ of their own, ours would
// be reduced by copyreg at protocols 0 and 1, as instances of a heap type
// are, and fail only later, with PicklingError, on the type's name.
PyObject* refuse_pickling(PyObject* self, PyObject*)
{
    PyErr_Format(PyExc_TypeError, "cannot pickle '%.200s' object", Py_TYPE(self)->tp_name);
    return nullptr;
}

// ---------------------------------------------------------------------------
// The iterator that __await__ returns
//
// A native coroutine's __await__ makes a new coroutine_wrapper at every call,
// whatever state the coroutine is in, and next(), send(), throw() and close()
// on the wrapper act on the coroutine itself, with its checks and texts. The
// interpreter's `await` reaches our coroutines through the type's am_await
// instead (coroutine_await above), which refuses one suspended in an await and
// otherwise hands back the coroutine itself, with nothing to allocate. So
// __await__ is a method of its own (METH_COEXIST puts it in the type's dict in
// place of am_await's wrapper), and am_await stays as it is.
//
// As on the native wrapper there is no tp_clear: the one reference the
// wrapper holds is to the coroutine, so every cycle through a wrapper passes
// through a coroutine, whose tp_clear breaks it, and the reference is never
// NULL while the wrapper lives.

struct AwaitIterator {
    PyObject_HEAD
    PyObject* coroutine;
};

PyTypeObject* await_iterator_type;

extern PyType_Spec await_iterator_spec;

PyObject* awaited_coroutine(PyObject* self)
{
    return reinterpret_cast<AwaitIterator*>(self)->coroutine;
}

PyObject* await_iterator_iternext(PyObject* self)
{
    return coroutine_iternext(awaited_coroutine(self));
}

PyObject* await_iterator_send(PyObject* self, PyObject* value)
{
    return coroutine_send(awaited_coroutine(self), value);
}

PyObject* await_iterator_throw(PyObject* self, PyObject* const* args, Py_ssize_t nargs)
{
    return coroutine_throw(awaited_coroutine(self), args, nargs);
}

PyObject* await_iterator_close(PyObject* self, PyObject*)
{
    return coroutine_close(awaited_coroutine(self), nullptr);
}

int await_iterator_traverse(PyObject* self, visitproc visit, void* arg)
{
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(awaited_coroutine(self));
    return 0;
}

void await_iterator_dealloc(PyObject* self)
{
    PyTypeObject* tp = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    Py_CLEAR(reinterpret_cast<AwaitIterator*>(self)->coroutine);
    tp->tp_free(self);
    Py_DECREF(tp);
}

PyMethodDef await_iterator_methods[] = {
    {"send", await_iterator_send, METH_O,
     PyDoc_STR("send(arg) -> send 'arg' into coroutine,\nreturn next iterated value or raise StopIteration.")},
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(await_iterator_throw)), METH_FASTCALL,
     PyDoc_STR("throw(value)\nthrow(type[,value[,traceback]])\n\n"
               "Raise exception in coroutine, return next iterated value or raise\nStopIteration.\n"
               "the (type, val, tb) signature is deprecated, \nand may be removed in a future version of Python.")},
    {"close", await_iterator_close, METH_NOARGS, PyDoc_STR("close() -> raise GeneratorExit inside coroutine.")},
    {"__reduce__", refuse_pickling, METH_NOARGS, PyDoc_STR("Helper for pickle.")},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot await_iterator_slots[] = {
    {Py_tp_doc, const_cast<char*>("A wrapper object implementing __await__ for coroutines.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(await_iterator_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(await_iterator_traverse)},
    {Py_tp_iter, reinterpret_cast<void*>(PyObject_SelfIter)},
    {Py_tp_iternext, reinterpret_cast<void*>(await_iterator_iternext)},
    {Py_tp_methods, await_iterator_methods},
    {0, nullptr},
};

PyType_Spec await_iterator_spec = {
    .name = "parley.guildgate.coroutine_wrapper",
    .basicsize = sizeof(AwaitIterator),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE |
             Py_TPFLAGS_DISALLOW_INSTANTIATION,
    .slots = await_iterator_slots,
};

// coroutine.__await__(): a new wrapper; the type is made with the first one.
PyObject* coroutine_await_method(PyObject* self, PyObject*)
{
    if (await_iterator_type == nullptr &&
        (await_iterator_type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&await_iterator_spec))) ==
            nullptr) {
        return nullptr;
    }
    AwaitIterator* it = PyObject_GC_New(AwaitIterator, await_iterator_type);
    if (it == nullptr) {
        return nullptr;
    }
    it->coroutine = Py_NewRef(self);
    PyObject_GC_Track(it);
    return reinterpret_cast<PyObject*>(it);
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

PyObject*& text_field(PyObject* self, void* closure)
{
    const TextField* field = static_cast<const TextField*>(closure);
    return *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(self) + field->offset);
}

constexpr TextField coroutine_name{offsetof(Coroutine, name), "__name__"};
constexpr TextField coroutine_qualname{offsetof(Coroutine, qualname), "__qualname__"};

PyMethodDef coroutine_methods[] = {
    {"send", coroutine_send, METH_O,
     PyDoc_STR("send(arg) -> send 'arg' into coroutine,\nreturn next iterated value or raise StopIteration.")},
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(coroutine_throw)), METH_FASTCALL,
     PyDoc_STR("throw(value)\nthrow(type[,value[,traceback]])\n\n"
               "Raise exception in coroutine, return next iterated value or raise\nStopIteration.\n"
               "the (type, val, tb) signature is deprecated, \nand may be removed in a future version of Python.")},
    {"close", coroutine_close, METH_NOARGS, PyDoc_STR("close() -> raise GeneratorExit inside coroutine.")},
    {"__await__", coroutine_await_method, METH_NOARGS | METH_COEXIST,
     PyDoc_STR("Return an iterator to be used in await expression.")},
    {"__reduce__", refuse_pickling, METH_NOARGS, PyDoc_STR("Helper for pickle.")},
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

}  // namespace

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

// The function type's call ends in this one as a tail call, the parameters
// passed in registers, so the failure is reported here as binding's is there.
PyObject* new_coroutine(Function* f, PyObject* first, PyObject* second, PyObject* third)
{
    const FunctionSpec& spec = *f->spec;
    const int depth = origin_tracking_depth();
    Ref origin = depth > 0 ? coroutine_origin(depth) : Ref();
    Coroutine* co = depth < 0 || (depth > 0 && !origin) ? nullptr : allocate_coroutine(spec.nslots);
    if (co == nullptr) {
        add_traceback(spec.call_site, spec.first_line, f->globals);
        return nullptr;
    }
    PyObject* const bound[] = {first, second, third};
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
    for (int i = 0; i < spec.argcount; ++i) {
        co->slots[i] = Py_NewRef(bound[i]);
    }
    PyObject_GC_Track(co);
    return reinterpret_cast<PyObject*>(co);
}

PyObject* get_none(PyObject*, void*)
{
    Py_RETURN_NONE;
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

}  // namespace gg
