// The constructor: GuildGate.__init__, its settings checked first.

#include "constructor.hpp"

#include "attributes.hpp"
#include "body.hpp"
#include "code.hpp"
#include "adapter_state.hpp"
#include "constants.hpp"
#include "function.hpp"
#include "globals.hpp"
#include "lines.hpp"
#include "settings.hpp"

namespace gg {

namespace {

// Taken once from the builtins when the module loads.
PyObject* builtin_super;

// callable(**kwargs), or callable(self, **kwargs) where `self` is given. The
// keywords go as a vectorcall's names and values, in the dict's order: the
// callee gets a fresh dict of them where it takes **kwargs, as it would from
// a copy, without the copy being built first.
Ref call_with_keywords(PyObject* callable, const Keywords& keywords, PyObject* self = nullptr)
{
    if (keywords.dict == nullptr) {
        // As the call gave them: the values follow the instance, args[0],
        // which is `self` where one goes in front.
        return self != nullptr
                   ? Ref::steal(PyObject_Vectorcall(callable, keywords.args, 1, keywords.kwnames))
                   : Ref::steal(PyObject_Vectorcall(callable, keywords.args + 1, 0, keywords.kwnames));
    }
    PyObject* kwargs = keywords.dict;
    const Py_ssize_t n = PyDict_GET_SIZE(kwargs);
    if (n == 0) {
        return Ref::steal(self != nullptr ? PyObject_CallOneArg(callable, self)
                                          : PyObject_CallNoArgs(callable));
    }
    ArgStack args(n);
    if (!args) {
        return {};
    }
    PyObject** stack = args.data();  // stack[0]: `self`, or the free entry
    Ref names = Ref::steal(PyTuple_New(n));
    if (!names) {
        return {};
    }
    // The values are borrowed from the dict, which no Python code can change
    // before the call: building the tuple runs none.
    Py_ssize_t pos = 0, i = 0;
    PyObject *key, *value;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
        PyTuple_SET_ITEM(names.get(), i, Py_NewRef(key));
        stack[1 + i] = value;
        ++i;
    }
    // `kwargs` is the constructor's own dict, which no Python code sees: it
    // holds the values for as long as the call runs.
    if (self != nullptr) {
        stack[0] = self;
        return Ref::steal(PyObject_Vectorcall(callable, stack, 1, names.get()));
    }
    return Ref::steal(PyObject_Vectorcall(callable, stack + 1, 0 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                          names.get()));
}

// super(cls, self).__init__(**kwargs), as the interpreter makes
// `super().__init__(...)` without a super object: the first class after `cls`
// in the MRO of self's type whose own dict holds __init__, that value bound
// to self by its __get__ and called. A plain function is called with self as
// its first argument, which is what the bound method it would make does. The
// lookup is made afresh at every call (a class's __init__ may be replaced at
// any time). Where super's own checks would take another way (a class given
// as self, a `__class__` that answers for the instance, an MRO without an
// __init__), `found` is false and nothing was called.
Ref call_base_init(PyObject* cls, PyObject* self, const Keywords& kwargs, bool& found)
{
    found = false;
    PyTypeObject* type = Py_TYPE(self);
    if (!PyType_Check(cls) || PyType_Check(self) ||
        !PyType_IsSubtype(type, reinterpret_cast<PyTypeObject*>(cls))) {
        return {};
    }
    // Held: a lookup of a key can run Python code, which may give the type a
    // new MRO.
    Ref mro = Ref::borrow(type->tp_mro);
    if (!mro) {
        return {};
    }
    const Py_ssize_t n = PyTuple_GET_SIZE(mro.get());
    Py_ssize_t i = 0;
    while (i + 1 < n && PyTuple_GET_ITEM(mro.get(), i) != cls) {
        ++i;
    }
    Ref init;
    for (++i; i < n; ++i) {
        Ref dict = Ref::steal(PyType_GetDict(
            reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro.get(), i))));
        PyObject* value = nullptr;
        const int got = dict ? PyDict_GetItemRef(dict.get(), K.__init__, &value) : 0;
        if (got < 0) {
            found = true;  // the error is super's too
            return {};
        }
        if (got > 0) {
            init = Ref::steal(value);
            break;
        }
    }
    if (!init) {
        return {};
    }
    found = true;
    if (PyFunction_Check(init.get())) {
        return call_with_keywords(init.get(), kwargs, self);
    }
    descrgetfunc get = Py_TYPE(init.get())->tp_descr_get;
    if (get != nullptr) {
        init = Ref::steal(get(init.get(), self, reinterpret_cast<PyObject*>(type)));
        if (!init) {
            return {};
        }
    }
    return call_with_keywords(init.get(), kwargs);
}

PyObject* init_body(PyObject* func, PyObject* self, const Keywords& kwargs)
{
    Function* f = reinterpret_cast<Function*>(func);
    int line = init_spec.first_line;
    auto fail = [&]() -> PyObject* {
        add_traceback(Site::Init, line, f->globals);
        return nullptr;
    };

    // The optional keys are checked like the arguments themselves: a wrong
    // one fails before the base initialiser runs.
    // (Keywords passed on as they came name no setting.)
    Settings settings;
    if (kwargs.dict != nullptr && !check_settings(kwargs.dict, f->globals, settings)) {
        return fail();
    }

    line = InitLine::kSuperInit;

    // super().__init__(**kwargs), starting from GuildGate whatever the
    // instance's class.
    PyObject* cls = f->class_cell != nullptr ? PyCell_GET(f->class_cell) : nullptr;
    if (cls == nullptr) {
        PyErr_SetString(PyExc_RuntimeError, "super(): empty __class__ cell");
        return fail();
    }
    bool found = false;
    Ref ignored = call_base_init(cls, self, kwargs, found);
    if (!found) {
        // super's own way: its checks, its errors, its fallback.
        PyObject* super_args[] = {cls, self};
        Ref super = Ref::steal(PyObject_Vectorcall(builtin_super, super_args, 2, nullptr));
        Ref base_init = super ? getattr(super.get(), K.__init__) : Ref();
        ignored = base_init ? call_with_keywords(base_init.get(), kwargs) : Ref();
    }
    if (!ignored) {
        return fail();
    }

    line = InitLine::kClient;
    if (PyObject_SetAttr(self, K._client, Py_None) < 0 || !keep_settings(self, settings)) {
        return fail();
    }
    state_reset(self);

    line = InitLine::kIntents;
    Ref discord = load_global(f->globals, K.discord);
    Ref intents_type = discord ? read_module_attr(discord.get(), K.Intents) : Ref();
    Ref intents = intents_type ? call_method(intents_type.get(), K.default_) : Ref();
    if (!intents || PyObject_SetAttr(self, K._intents, intents.get()) < 0) {
        return fail();
    }

    line = InitLine::kMessageContent;
    intents = getattr(self, K._intents);
    // Message Content is privileged; a bot that is not granted it runs on
    // mentions and direct messages, whose text Discord still sends.
    PyObject* content = settings[setting("message_content_intent")];
    content = content != nullptr ? content : Py_True;
    if (!intents || PyObject_SetAttr(intents.get(), K.message_content, content) < 0) {
        return fail();
    }

    line = InitLine::kMembers;
    intents = getattr(self, K._intents);
    PyObject* members = settings[setting("members_intent")];
    members = members != nullptr ? members : Py_True;
    if (!intents || PyObject_SetAttr(intents.get(), K.members, members) < 0) {
        return fail();
    }
    Py_RETURN_NONE;
}

}  // namespace

const FunctionSpec init_spec = {
    .id = FunctionId::Init,
    .c_name = "__init__",
    .name = &Constants::__init__,
    .qualname = &Constants::qual_init,
    .doc = &Constants::doc_init,
    .body_site = Site::Init,
    .call_site = Site::Init,
    .first_line = InitLine::kDef,
    .argcount = 1,
    .params = {&Constants::self},
    .var_keywords = true,
    .varnames = {"self", "kwargs"},
    .init = init_body,
    .passed_keys = {&Constants::token, &Constants::logger},
};

// ---------------------------------------------------------------------------
// The class's own call
//
// `GuildGate(**kwargs)` goes, through the interpreter, from the keywords to
// a dict (the type's call takes a tuple and a dict), into type_call, which
// makes the instance with object.__new__ and runs the type's generic tp_init:
// a lookup of __init__, and a call of it that turns the dict back into
// keyword names, which the constructor turns into its own new dict. The
// class's vectorcall does the same two steps straight from the keyword
// names: object.__new__, then the constructor with the instance in front of
// the arguments. It does so only while the class's version tag is the one
// it had when its __new__ and __init__ were seen to be object's and this
// constructor: any assignment to the class or to a base changes the tag,
// and from then on the class is called the interpreter's way again.

namespace {

unsigned int class_version;  // the class's version tag when its call was checked; 0: none
PyObject* class_init;        // the constructor that the class's __init__ is at that tag

PyObject* class_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf,
                           PyObject* kwnames)
{
    PyTypeObject* type = reinterpret_cast<PyTypeObject*>(callable);
    if (type->tp_version_tag != class_version || class_version == 0) {
        // Changed since it was checked: the interpreter's own call from now on.
        type->tp_vectorcall = nullptr;
        return PyObject_Vectorcall(callable, args, nargsf, kwnames);
    }
    // The interpreter enters a recursion level for a call through tp_call.
    if (Py_EnterRecursiveCall(" while calling a Python object")) {
        return nullptr;
    }
    // object.__new__ takes the arguments only to refuse them, and does not
    // when the class has an __init__ of its own, as this one has.
    Ref self = Ref::steal(type->tp_new(type, K.empty_tuple, nullptr));
    Ref result;
    if (self) {
        const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
        const Py_ssize_t total = nargs + (kwnames != nullptr ? PyTuple_GET_SIZE(kwnames) : 0);
        if (nargsf & PY_VECTORCALL_ARGUMENTS_OFFSET) {
            // The entry before the arguments is the callee's to use for the call.
            PyObject** stack = const_cast<PyObject**>(args) - 1;
            PyObject* saved = stack[0];
            stack[0] = self.get();
            result = Ref::steal(PyObject_Vectorcall(class_init, stack, nargs + 1, kwnames));
            stack[0] = saved;
        }
        else {
            ArgStack own(total);
            if (own) {
                PyObject** stack = own.data();
                stack[0] = self.get();
                for (Py_ssize_t i = 0; i < total; ++i) {
                    stack[1 + i] = args[i];
                }
                result = Ref::steal(PyObject_Vectorcall(class_init, stack, nargs + 1, kwnames));
            }
        }
    }
    Py_LeaveRecursiveCall();
    if (!result) {
        return nullptr;
    }
    if (result.get() != Py_None) {
        PyErr_Format(PyExc_TypeError, "__init__() should return None, not '%.200s'",
                     Py_TYPE(result.get())->tp_name);
        return nullptr;
    }
    return self.release();
}

}  // namespace

bool install_class_call(PyObject* cls)
{
    // Only a class of the plain metaclass, whose call cannot be replaced,
    // made by object.__new__, not abstract, with this constructor as its own
    // __init__; otherwise it keeps the interpreter's call.
    if (!PyType_Check(cls) || Py_TYPE(cls) != &PyType_Type) {
        return true;
    }
    PyTypeObject* type = reinterpret_cast<PyTypeObject*>(cls);
    if (type->tp_new != PyBaseObject_Type.tp_new || type->tp_init == nullptr ||
        PyType_HasFeature(type, Py_TPFLAGS_IS_ABSTRACT) || type->tp_vectorcall != nullptr ||
        !PyUnstable_Type_AssignVersionTag(type)) {
        return true;
    }
    Ref dict = Ref::steal(PyType_GetDict(type));
    PyObject* init = nullptr;
    const int found = dict ? PyDict_GetItemRef(dict.get(), K.__init__, &init) : -1;
    Ref own = Ref::steal(init);
    if (found < 0) {
        return false;
    }
    if (found == 0 || !is_function_of(own.get(), init_spec)) {
        return true;
    }
    Py_XSETREF(class_init, own.release());
    class_version = type->tp_version_tag;
    type->tp_vectorcall = class_vectorcall;
    return true;
}

bool prepare_constructor()
{
    Ref super = load_builtin(K.super);
    if (!super) {
        return false;
    }
    Py_XSETREF(builtin_super, super.release());
    return true;
}

}  // namespace gg
