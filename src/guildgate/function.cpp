// The function objects: argument binding, and the type with the attributes inspect and asyncio read.

#include "function.hpp"

#include "body.hpp"
#include "code.hpp"
#include "constants.hpp"
#include "coroutine.hpp"

#include <type_traits>

namespace gg {

namespace {

// Implements the callable objects that stand for the module's functions, each pairing a fixed
// FunctionSpec with its own references to name, globals, closure and the like. A call enters at
// function_vectorcall, which hands a spec with an init body to call_constructor and turns the
// others into coroutines, going through bind_arguments only when the plain positional form does
// not fit. Binding failures get a traceback entry for the spec's call site before NULL is
// returned. The attribute getters read the same object fields and fill two of them lazily: the
// annotations dict, per object, and asyncio's marker, shared by the module. prepare_function_type
// has to succeed before new_function, which allocates from function_type.
PyTypeObject* function_type;

// asyncio's marker for coroutine functions, fetched on first use.
PyObject* coroutine_marker;

// ---------------------------------------------------------------------------
// Argument binding. The texts follow the constructor's, which the module
// documents: "%.200s() takes %.8s %zd positional argument%.1s (%zd given)".

bool argcount_error(const FunctionSpec& spec, Py_ssize_t given)
{
    // With c_name "start", argcount 1 and given 3, this reads "start() takes exactly 1 positional
    // argument (3 given)".
    PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
                 spec.c_name, "exactly", static_cast<Py_ssize_t>(spec.argcount),
                 spec.argcount == 1 ? "" : "s", given);
    // Always false, so that bind_arguments can raise and leave in one return statement.
    return false;
}

bool keyword_error(const FunctionSpec& spec, const char* what, PyObject* key)
{
    // %U needs a str object, so callers run check_keyword_name on the key first.
    PyErr_Format(PyExc_TypeError, "%s() got %s keyword argument '%U'", spec.c_name, what, key);
    return false;
}

// Index of the parameter called `key`, or -1.
int find_param(const FunctionSpec& spec, PyObject* key)
{
    // Identity first: a key that is the very object held in K is found without comparing
    // characters.
    for (int i = 0; i < spec.argcount; ++i) {
        if (key == K.*spec.params[i]) {
            return i;
        }
    }
    // An equal name can still be a different object, for instance one built at run time and passed
    // through **.
    for (int i = 0; i < spec.argcount; ++i) {
        if (PyUnicode_Compare(key, K.*spec.params[i]) == 0) {
            return i;
        }
    }
    // No exception is set here; the caller words the error.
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
    // Surplus arguments must be refused before the copy below, which stops at kMaxParams and would
    // drop them silently.
    if (nargs > spec.argcount) {
        return argcount_error(spec, nargs);
    }
    // Over the fixed bound, so that the copy stays a few moves, not a call.
    for (Py_ssize_t i = 0; i < kMaxParams; ++i) {
        // Slots from nargs on keep the NULL that the caller put there, which is how the later
        // steps recognise a parameter not yet given.
        if (i < nargs) {
            bound[i] = args[i];
        }
    }
    // A call without keywords passes NULL for kwnames, not necessarily an empty tuple.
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
        // The slot may have been filled by position or by an earlier keyword; both count as a
        // duplicate.
        if (bound[i] != nullptr) {
            return keyword_error(spec, "multiple values for", key);
        }
        // Keyword values follow the positional ones in args: with nargs 1, the first keyword's
        // value is args[1].
        bound[i] = args[nargs + k];
    }
    // The count reported is the index of the first empty slot. With argcount 2 and only the second
    // parameter given, by keyword, i is 0 and the text says "(0 given)".
    for (int i = 0; i < spec.argcount; ++i) {
        if (bound[i] == nullptr) {
            return argcount_error(spec, i);
        }
    }
    return true;
}

// Whether a constructor call's keywords are only the spec's passed_keys, each
// at most once. The names are compared by identity: a call written in Python
// names them by the interned str the module's names are too; any other
// object (an equal str made at run time) takes the dict's way.
bool passes_on(const FunctionSpec& spec, PyObject* kwnames)
{
    const Py_ssize_t n = kwnames != nullptr ? PyTuple_GET_SIZE(kwnames) : 0;
    static_assert(std::extent_v<decltype(FunctionSpec::passed_keys)> == 2);
    if (n > 2) {
        return false;
    }
    PyObject* first = spec.passed_keys[0] != nullptr ? K.*spec.passed_keys[0] : nullptr;
    PyObject* second = spec.passed_keys[1] != nullptr ? K.*spec.passed_keys[1] : nullptr;
    PyObject* seen = nullptr;
    for (Py_ssize_t k = 0; k < n; ++k) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, k);
        if (key == seen || (key != first && key != second)) {
            return false;
        }
        seen = key;
    }
    return true;
}

// The constructor takes its instance and collects every other keyword,
// in the order given, into a new dict. Kept apart, so that the coroutine
// functions' calls need none of its registers.
[[gnu::noinline]] PyObject* call_constructor(Function* f, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames)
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
    if (nargs == 1 && passes_on(spec, kwnames)) {
        return spec.init(reinterpret_cast<PyObject*>(f), args[0], Keywords{nullptr, args, kwnames});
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
    return spec.init(reinterpret_cast<PyObject*>(f), self, Keywords{kwargs.get(), nullptr, nullptr});
}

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
    if (spec.plain == nullptr && kwnames == nullptr && nargs == spec.argcount) {
        // The usual call of a coroutine function: every parameter given by
        // position, nothing to bind.
        static_assert(kMaxParams == 3);
        return new_coroutine(f, nargs > 0 ? args[0] : nullptr, nargs > 1 ? args[1] : nullptr,
                             nargs > 2 ? args[2] : nullptr);
    }
    PyObject* bound[kMaxParams] = {};
    if (!bind_arguments(spec, args, nargs, kwnames, bound)) {
        add_traceback(spec.call_site, spec.first_line, f->globals);
        return nullptr;
    }
    if (spec.plain != nullptr) {
        return spec.plain(callable, bound[0]);
    }
    static_assert(kMaxParams == 3);
    return new_coroutine(f, bound[0], bound[1], bound[2]);
}

PyObject* function_descr_get(PyObject* self, PyObject* obj, PyObject*)
{
    // Looked up on the class there is no instance to bind, and the plain function is returned.
    if (obj == nullptr || obj == Py_None) {
        return Py_NewRef(self);
    }
    // The bound method puts obj in front of the arguments, so a method called with one argument
    // arrives in function_vectorcall with nargs 2.
    return PyMethod_New(self, obj);
}

PyObject* function_repr(PyObject* self)
{
    // Uses the current qualname, so an assigned __qualname__ shows up here.
    return PyUnicode_FromFormat("<function %S at %p>", as_function(self)->qualname, self);
}

int function_traverse(PyObject* self, visitproc visit, void* arg)
{
    Function* f = as_function(self);
    // Instances of a heap type own a reference to their type, which the collector has to be told
    // about.
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(f->name);
    Py_VISIT(f->qualname);
    Py_VISIT(f->doc);
    Py_VISIT(f->annotations);
    Py_VISIT(f->globals);
    Py_VISIT(f->closure);
    Py_VISIT(f->class_cell);
    // The attribute dict is managed by the interpreter and is no field of Function, so it needs
    // its own visit.
    return PyObject_VisitManagedDict(self, visit, arg);
}

// Every field but the names, which the collector's clear and the dealloc
// each treat their own way.
void release_fields(PyObject* self)
{
    Function* f = as_function(self);
    Py_CLEAR(f->doc);
    Py_CLEAR(f->annotations);
    Py_CLEAR(f->globals);
    Py_CLEAR(f->closure);
    Py_CLEAR(f->class_cell);
    PyObject_ClearManagedDict(self);
}

// Name and qualified name stay strings, as the interpreter keeps a
// function's: a str subclass may close a cycle through them.
int function_clear(PyObject* self)
{
    Function* f = as_function(self);
    Py_SETREF(f->name, Py_NewRef(K.empty));
    Py_SETREF(f->qualname, Py_NewRef(K.empty));
    release_fields(self);
    return 0;
}

// Freed function objects kept for the next ones to be made: every start
// makes its handlers afresh and drops those of the start before it (and
// every stream makes its reader). A kept one is untracked, its fields and
// its managed dict and weak reference list empty; it is made anew with
// PyObject_Init, as the type's allocation would have left it, less the
// allocation and the collector's count of it (neither of which its freeing
// took back).
constexpr int kKeptFunctions = 8;
Function* kept_functions[kKeptFunctions];
int kept_function_count = 0;

bool keep_function(PyTypeObject* tp, Function* f)
{
    if (tp != function_type || kept_function_count >= kKeptFunctions) {
        return false;
    }
    kept_functions[kept_function_count++] = f;
    return true;
}

void function_dealloc(PyObject* self)
{
    PyTypeObject* tp = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    PyObject_ClearWeakRefs(self);
    // What function_clear releases, without the empty names it leaves behind
    // for an object that lives on.
    Function* f = as_function(self);
    Py_CLEAR(f->name);
    Py_CLEAR(f->qualname);
    release_fields(self);
    if (!keep_function(tp, f)) {
        tp->tp_free(self);
    }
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
    // Deleting the attribute arrives as a NULL value and stores None.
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
        Ref made = Ref::steal(PyDict_New());
        if (!made || (f->annotations_pending &&
                      PyDict_SetItem(made.get(), K.message, K.discord_Message) < 0)) {
            return nullptr;
        }
        // (Made by no Python code: nothing can have set it meanwhile.)
        f->annotations = made.release();
    }
    f->annotations_pending = false;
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
    as_function(self)->annotations_pending = false;
    return 0;
}

PyObject* get_function_globals(PyObject* self, void*)
{
    PyObject* globals = as_function(self)->globals;
    // new_function always stores a globals object, so NULL is met only after function_clear.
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
    // The field holds the bare cell, while Python's __closure__ is a tuple of cells; a new tuple
    // is built on each read.
    return PyTuple_Pack(1, closure);
}

PyObject* get_empty_tuple(PyObject*, void*)
{
    return Py_NewRef(K.empty_tuple);
}

PyObject* get_is_coroutine(PyObject* self, void*)
{
    // AttributeError makes the constructor look as if it had no such attribute, so getattr with a
    // default and hasattr report it as an ordinary function.
    if (as_function(self)->spec->body == nullptr) {
        PyErr_Format(PyExc_AttributeError, "'%.100s' object has no attribute '_is_coroutine'",
                     Py_TYPE(self)->tp_name);
        return nullptr;
    }
    // Kept for later reads by all functions. A failed import or lookup leaves it NULL, and the
    // next read tries again.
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

// The getset table stores the addresses of these two, so they must live as long as the type does.
constexpr TextField function_name{offsetof(Function, name), "__name__"};
constexpr TextField function_qualname{offsetof(Function, qualname), "__qualname__"};

// An entry whose setter is nullptr is read-only from Python.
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

// Python functions pickle by reference: the pickler writes the module that
// `__module__` names and the function's current `__qualname__`, and loading
// looks that path up again. A __reduce__ that returns the qualified name asks
// the pickler for exactly that (as the interpreter's builtin functions do),
// with its checks and texts: a local function ("<locals>" in the name) or a
// path that does not lead back to this object fails as a Python function's
// does. copy.copy and copy.deepcopy give the function itself for such a name.
PyObject* function_reduce(PyObject* self, PyObject*)
{
    return Py_NewRef(as_function(self)->qualname);
}

PyMethodDef function_methods[] = {
    {"__reduce__", function_reduce, METH_NOARGS, PyDoc_STR("Helper for pickle.")},
    {nullptr, nullptr, 0, nullptr},
};

// The type machinery reads this member to learn where each object keeps its vectorcall pointer,
// which Py_TPFLAGS_HAVE_VECTORCALL relies on.
PyMemberDef function_members[] = {
    {"__vectorcalloffset__", Py_T_PYSSIZET, offsetof(Function, vectorcall), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// tp_call goes through PyVectorcall_Call, so both calling protocols end in function_vectorcall and
// bind alike.
PyType_Slot function_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(function_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(function_repr)},
    {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
    {Py_tp_traverse, reinterpret_cast<void*>(function_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(function_clear)},
    {Py_tp_descr_get, reinterpret_cast<void*>(function_descr_get)},
    {Py_tp_methods, function_methods},
    {Py_tp_getset, function_getset},
    {Py_tp_members, function_members},
    {0, nullptr},
};

// METHOD_DESCRIPTOR lets the interpreter call with the instance as first argument instead of
// making a bound method, which is valid only while function_descr_get binds in that plain way. The
// managed dict needs the traverse and clear slots to handle it.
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

}  // namespace

bool is_function_of(PyObject* o, const FunctionSpec& spec)
{
    // Before the type exists the answer is simply false. Specs are compared by address, so a copy
    // of a spec would not match.
    return function_type != nullptr && Py_TYPE(o) == function_type &&
           as_function(o)->spec == &spec;
}

Ref new_function(const FunctionSpec& spec, PyObject* globals, PyObject* annotations,
                 PyObject* closure, PyObject* class_cell)
{
    Function* f;
    if (kept_function_count > 0) {
        f = kept_functions[--kept_function_count];
        PyObject_Init(reinterpret_cast<PyObject*>(f), function_type);
    }
    else if ((f = PyObject_GC_New(Function, function_type)) == nullptr) {
        return {};
    }
    f->vectorcall = function_vectorcall;
    f->spec = &spec;
    f->name = Py_NewRef(K.*spec.name);
    f->qualname = Py_NewRef(K.*spec.qualname);
    f->doc = Py_NewRef(spec.doc != nullptr ? K.*spec.doc : Py_None);
    f->annotations = Py_XNewRef(annotations);
    f->annotations_pending = annotations == nullptr && spec.message_annotation;
    f->globals = Py_NewRef(globals);
    f->closure = Py_XNewRef(closure);
    f->class_cell = Py_XNewRef(class_cell);
    PyObject_GC_Track(f);
    return Ref::steal(reinterpret_cast<PyObject*>(f));
}

bool prepare_function_type()
{
    // Later calls find the type and succeed at once; after a failure the pointer is still NULL, so
    // a new call tries again.
    if (function_type == nullptr) {
        function_type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&function_type_spec));
        if (function_type == nullptr) {
            return false;
        }
    }
    return true;
}

}  // namespace gg
