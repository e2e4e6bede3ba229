// The constructor: GuildGate.__init__, its settings checked first.

#include "constructor.hpp"

#include "attributes.hpp"
#include "body.hpp"
#include "code.hpp"
#include "constants.hpp"
#include "globals.hpp"
#include "settings.hpp"

#include <memory>

namespace gg {

namespace {

// Taken once from the builtins when the module loads.
PyObject* builtin_super;

// The lines of the constructor's steps; its first line, which argument
// binding and the settings report, is init_spec's.
enum InitLine : int {
    kLineSuperInit = 32,
    kLineClient = 33,
    kLineIntents = 34,
    kLineMessageContent = 35,
    kLineMembers = 36,
};

// callable(**kwargs). The keywords go as a vectorcall's names and values, in
// the dict's order: the callee gets a fresh dict of them where it takes
// **kwargs, as it would from a copy, without the copy being built first.
Ref call_with_keywords(PyObject* callable, PyObject* kwargs)
{
    const Py_ssize_t n = PyDict_GET_SIZE(kwargs);
    if (n == 0) {
        return Ref::steal(PyObject_CallNoArgs(callable));
    }
    constexpr Py_ssize_t kOnStack = 8;
    PyObject* small[kOnStack + 1];
    struct Free {
        void operator()(PyObject** p) const noexcept { PyMem_Free(p); }
    };
    std::unique_ptr<PyObject*[], Free> large;
    PyObject** stack = small;
    if (n > kOnStack) {
        large.reset(PyMem_New(PyObject*, static_cast<size_t>(n) + 1));
        if (!large) {
            PyErr_NoMemory();
            return {};
        }
        stack = large.get();
    }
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
    return Ref::steal(PyObject_Vectorcall(callable, stack + 1, 0 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                          names.get()));
}

PyObject* init_body(PyObject* func, PyObject* self, PyObject* kwargs)
{
    Function* f = reinterpret_cast<Function*>(func);
    int line = init_spec.first_line;
    auto fail = [&]() -> PyObject* {
        add_traceback(Site::Init, line, f->globals);
        return nullptr;
    };

    // The optional keys are checked like the arguments themselves: a wrong
    // one fails before the base initialiser runs.
    Settings settings;
    if (!read_settings(kwargs, f->globals, settings)) {
        return fail();
    }

    line = kLineSuperInit;

    // super().__init__(**kwargs), starting from GuildGate whatever the
    // instance's class.
    PyObject* cls = f->class_cell != nullptr ? PyCell_GET(f->class_cell) : nullptr;
    if (cls == nullptr) {
        PyErr_SetString(PyExc_RuntimeError, "super(): empty __class__ cell");
        return fail();
    }
    PyObject* super_args[] = {cls, self};
    Ref super = Ref::steal(PyObject_Vectorcall(builtin_super, super_args, 2, nullptr));
    Ref base_init = super ? getattr(super.get(), K.__init__) : Ref();
    Ref ignored = base_init ? call_with_keywords(base_init.get(), kwargs) : Ref();
    if (!ignored) {
        return fail();
    }

    line = kLineClient;
    if (PyObject_SetAttr(self, K._client, Py_None) < 0 || !store_settings(self, settings)) {
        return fail();
    }

    line = kLineIntents;
    Ref discord = load_global(f->globals, K.discord);
    Ref intents_type = discord ? read_module_attr(discord.get(), K.Intents) : Ref();
    Ref intents = intents_type ? call_method(intents_type.get(), K.default_) : Ref();
    if (!intents || PyObject_SetAttr(self, K._intents, intents.get()) < 0) {
        return fail();
    }

    line = kLineMessageContent;
    intents = getattr(self, K._intents);
    // Message Content is privileged; a bot that is not granted it runs on
    // mentions and direct messages, whose text Discord still sends.
    PyObject* content = settings.message_content_intent ? settings.message_content_intent.get()
                                                        : Py_True;
    if (!intents || PyObject_SetAttr(intents.get(), K.message_content, content) < 0) {
        return fail();
    }

    line = kLineMembers;
    intents = getattr(self, K._intents);
    PyObject* members = settings.members_intent ? settings.members_intent.get() : Py_True;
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
    .first_line = 31,
    .argcount = 1,
    .params = {&Constants::self},
    .var_keywords = true,
    .varnames = {"self", "kwargs"},
    .init = init_body,
};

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
