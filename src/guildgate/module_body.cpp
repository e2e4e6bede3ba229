// The module body: its imports, HAS_DISCORD, and the class statement that makes GuildGate.

#include "module_body.hpp"

#include "attributes.hpp"
#include "code.hpp"
#include "constants.hpp"
#include "constructor.hpp"
#include "function.hpp"
#include "globals.hpp"
#include "lines.hpp"
#include "lifecycle.hpp"
#include "send_message.hpp"
#include "status.hpp"
#include "stream_message.hpp"

namespace gg {

namespace {

// Must be called with an exception already set: it adds a traceback entry for the module body and
// leaves the exception in place. `line` is a line of the Python module, not of this source. The
// result is always false, so a failed step can end with `return fail_at(...)`.
bool fail_at(int line, PyObject* globals)
{
    add_traceback(Site::ModuleBody, line, globals);
    return false;
}

// ---------------------------------------------------------------------------
// Class creation

bool store(PyObject* ns, PyObject* key, PyObject* value)
{
    // A null value means its making failed with the exception set, so callers can pass
    // `new_function(...).get()` unchecked. The temporary Ref lives until the whole call expression
    // ends, long enough for the namespace to take its own reference.
    if (value == nullptr) {
        return false;
    }
    // A metaclass's __prepare__ may return a dict subclass or another mapping. PyDict_SetItem
    // would bypass an overridden __setitem__, so it is used for exact dicts only.
    return (PyDict_CheckExact(ns) ? PyDict_SetItem(ns, key, value) : PyObject_SetItem(ns, key, value)) == 0;
}

// The bases as a class statement resolves them through __mro_entries__; the
// written tuple itself when nothing was replaced.
Ref resolve_bases(PyObject* bases)
{
    Ref resolved;  // a list, made at the first replacement
    const Py_ssize_t n = PyTuple_GET_SIZE(bases);
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* base = PyTuple_GET_ITEM(bases, i);
        PyObject* meth = nullptr;
        // A base that is a class is taken as it stands, without a lookup: `meth` stays null and
        // the base goes through the branch below.
        if (!PyType_Check(base) && PyObject_GetOptionalAttr(base, K.__mro_entries__, &meth) < 0) {
            return {};
        }
        if (meth == nullptr) {
            // Before the first replacement nothing is copied; the slice taken at that point picks
            // up the bases passed over so far.
            if (resolved && PyList_Append(resolved.get(), base) < 0) {
                return {};
            }
            continue;
        }
        // The hook receives the whole tuple as written, not the partly resolved list.
        Ref entries = Ref::steal(PyObject_CallOneArg(meth, bases));
        Py_DECREF(meth);
        if (!entries) {
            return {};
        }
        if (!PyTuple_Check(entries.get())) {
            PyErr_SetString(PyExc_TypeError, "__mro_entries__ must return a tuple");
            return {};
        }
        if (!resolved) {
            // For bases (A, x, B) where x's hook returns (C, D), the list starts at i = 1 as [A],
            // becomes [A, C, D], and gains B at i = 2, giving (A, C, D, B).
            resolved = Ref::steal(PyTuple_GetSlice(bases, 0, i));
            resolved = Ref::steal(resolved ? PySequence_List(resolved.get()) : nullptr);
            if (!resolved) {
                return {};
            }
        }
        const Py_ssize_t end = PyList_GET_SIZE(resolved.get());
        // Inserts all the entries at the end; an empty tuple simply drops the base.
        if (PyList_SetSlice(resolved.get(), end, end, entries.get()) < 0) {
            return {};
        }
    }
    if (!resolved) {
        // This must be the same object, not a copy: create_class compares the pointers to decide
        // whether __orig_bases__ is stored.
        return Ref::borrow(bases);
    }
    return Ref::steal(PyList_AsTuple(resolved.get()));
}

// The most derived metaclass of the bases.
Ref calculate_metaclass(PyObject* bases)
{
    PyTypeObject* winner = nullptr;
    const Py_ssize_t n = PyTuple_GET_SIZE(bases);
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyTypeObject* candidate = Py_TYPE(PyTuple_GET_ITEM(bases, i));
        // With metaclasses type then ABCMeta, ABCMeta replaces type. In the reverse order it
        // stays, since it is already a subtype of type. Two metaclasses with neither derived from
        // the other are a conflict.
        if (winner == nullptr || PyType_IsSubtype(candidate, winner)) {
            winner = candidate;
        }
        else if (!PyType_IsSubtype(winner, candidate)) {
            PyErr_SetString(PyExc_TypeError,
                            "metaclass conflict: the metaclass of a derived class must be a "
                            "(non-strict) subclass of the metaclasses of all its bases");
            return {};
        }
    }
    // `winner` is null only for an empty tuple, which results when the hooks replace every base
    // with nothing.
    return Ref::borrow(reinterpret_cast<PyObject*>(winner != nullptr ? winner : &PyType_Type));
}

Ref prepare_namespace(PyObject* meta, PyObject* bases)
{
    PyObject* prepare;
    if (PyObject_GetOptionalAttr(meta, K.__prepare__, &prepare) < 0) {
        return {};
    }
    // type itself has a __prepare__, so a plain dict is made only when `meta` offers none, as can
    // happen when a base is not a class.
    if (prepare == nullptr) {
        return Ref::steal(PyDict_New());
    }
    PyObject* args[] = {K.GuildGate, bases};
    Ref ns = Ref::steal(PyObject_Vectorcall(prepare, args, 2, nullptr));
    Py_DECREF(prepare);
    return ns;
}

Ref send_message_annotations()
{
    // The values are constants from K, so building the annotations looks up no global. Insertion
    // order is kept: parameters first, then the return.
    Ref annotations = Ref::steal(PyDict_New());
    if (!annotations || PyDict_SetItem(annotations.get(), K.response, K.ChatResponse) < 0 ||
        PyDict_SetItem(annotations.get(), K.return_, K.bool_) < 0) {
        return {};
    }
    return annotations;
}

Ref stream_message_annotations()
{
    Ref annotations = Ref::steal(PyDict_New());
    if (!annotations || PyDict_SetItem(annotations.get(), K.response, K.ChatResponse) < 0 ||
        PyDict_SetItem(annotations.get(), K.chunks, K.chunks_annotation) < 0 ||
        PyDict_SetItem(annotations.get(), K.return_, K.bool_) < 0) {
        return {};
    }
    return annotations;
}

// `class GuildGate(BaseParley)`, lines 21 to 113 of the module.
bool create_class(PyObject* globals)
{
    // Each step runs only if the one before it gave a result, so the single check of `ns` covers
    // the chain and the first exception is the one reported.
    Ref base = load_global(globals, K.BaseParley);
    Ref bases = Ref::steal(base ? PyTuple_Pack(1, base.get()) : nullptr);
    Ref resolved = bases ? resolve_bases(bases.get()) : Ref();
    Ref meta = resolved ? calculate_metaclass(resolved.get()) : Ref();
    Ref ns = meta ? prepare_namespace(meta.get(), resolved.get()) : Ref();
    if (!ns) {
        return fail_at(ModuleBodyLine::kClass, globals);
    }
    PyObject* n = ns.get();
    if (!store(n, K.__module__, K.module_name) || !store(n, K.__qualname__, K.GuildGate) ||
        !store(n, K.__doc__, K.class_doc) ||
        (resolved.get() != bases.get() && !store(n, K.__orig_bases__, bases.get()))) {
        return fail_at(ModuleBodyLine::kClass, globals);
    }
    if (!store(n, K.platform_name, K.discord_value)) {
        return fail_at(ModuleBodyLine::kPlatformName, globals);
    }
    // The cell starts empty because the class does not exist yet. __init__ alone closes over it,
    // and it is filled once the metaclass has returned; until then, including during any
    // __init_subclass__, it has no value.
    Ref class_cell = Ref::steal(PyCell_New(nullptr));
    if (!class_cell ||
        !store(n, K.__init__,
               new_function(init_spec, globals, nullptr, nullptr, class_cell.get()).get())) {
        return fail_at(init_spec.first_line, globals);
    }
    if (!store(n, K.start, new_function(start_spec, globals, nullptr, nullptr, nullptr).get())) {
        return fail_at(start_spec.first_line, globals);
    }
    if (!store(n, K.stop, new_function(stop_spec, globals, nullptr, nullptr, nullptr).get())) {
        return fail_at(stop_spec.first_line, globals);
    }
    Ref annotations = send_message_annotations();
    if (!annotations ||
        !store(n, K.send_message,
               new_function(send_message_spec, globals, annotations.get(), nullptr, nullptr).get())) {
        return fail_at(send_message_spec.first_line, globals);
    }
    annotations = stream_message_annotations();
    if (!annotations ||
        !store(n, K.stream_message,
               new_function(stream_message_spec, globals, annotations.get(), nullptr, nullptr).get())) {
        return fail_at(stream_message_spec.first_line, globals);
    }
    if (!store(n, K.status, new_function(status_spec, globals, nullptr, nullptr, nullptr).get())) {
        return fail_at(status_spec.first_line, globals);
    }
    if (!store(n, K.wait_until_ready,
               new_function(wait_until_ready_spec, globals, nullptr, nullptr, nullptr).get())) {
        return fail_at(wait_until_ready_spec.first_line, globals);
    }
    // The namespace must be complete here: type copies it into the new class, so a later store
    // into `n` would not reach the class.
    PyObject* args[] = {K.GuildGate, resolved.get(), n};
    Ref cls = Ref::steal(PyObject_Vectorcall(meta.get(), args, 3, nullptr));
    // The global name is bound last, so module code finds GuildGate only after its cell is filled
    // and its call is installed.
    if (!cls || PyCell_Set(class_cell.get(), cls.get()) < 0 || !install_class_call(cls.get()) ||
        PyDict_SetItem(globals, K.GuildGate, cls.get()) < 0) {
        return fail_at(ModuleBodyLine::kClass, globals);
    }
    return true;
}

// ---------------------------------------------------------------------------
// The module body

Ref import(PyObject* name, PyObject* globals, PyObject* fromlist)
{
    // Level 0 makes the import absolute. With a null `fromlist` a dotted name "a.b" yields the top
    // package a; with a non-empty one it yields a.b itself.
    return Ref::steal(PyImport_ImportModuleLevelObject(name, globals, nullptr, fromlist, 0));
}

// One name of a from-import: the attribute, else the submodule of that name
// already imported, else ImportError.
Ref import_from(PyObject* module, PyObject* name)
{
    Ref value = getattr(module, name);
    // Only AttributeError leads to the fallback; another failure of the lookup is passed on
    // unchanged.
    if (value || !PyErr_ExceptionMatches(PyExc_AttributeError)) {
        return value;
    }
    PyErr_Clear();
    Ref module_name = Ref::steal(PyModule_GetNameObject(module));
    if (!module_name) {
        PyErr_Clear();  // a module without a name has no submodules to offer
    }
    else {
        // For module "pkg" and name "sub" this looks for "pkg.sub" in sys.modules, where a
        // submodule in a circular import can be present before it is an attribute of its package.
        Ref full_name = Ref::steal(PyUnicode_FromFormat("%U.%U", module_name.get(), name));
        if (!full_name) {
            return {};
        }
        value = Ref::steal(PyImport_GetModule(full_name.get()));
        // PyImport_GetModule returns null both for an absent module, with no exception, and for a
        // failure, so the error indicator tells them apart.
        if (value || PyErr_Occurred()) {
            return value;
        }
    }
    PyErr_Format(PyExc_ImportError, "cannot import name %S", name);
    return {};
}

bool from_import(PyObject* module_name, PyObject* fromlist, PyObject* globals, int line)
{
    Ref module = import(module_name, globals, fromlist);
    if (!module) {
        return fail_at(line, globals);
    }
    // Names are bound one by one, so those before a failing name stay in the globals.
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(fromlist); ++i) {
        PyObject* name = PyTuple_GET_ITEM(fromlist, i);
        Ref value = import_from(module.get(), name);
        if (!value || PyDict_SetItem(globals, name, value.get()) < 0) {
            return fail_at(line, globals);
        }
    }
    return true;
}

// try: import discord; HAS_DISCORD = True
// except ImportError: HAS_DISCORD = False
bool import_discord(PyObject* globals)
{
    // `line` follows the statement being run, so the traceback of an exception that is not caught
    // names the right one.
    int line = ModuleBodyLine::kImportDiscord;
    Ref discord = import(K.discord, globals, nullptr);
    bool ok = discord && PyDict_SetItem(globals, K.discord, discord.get()) == 0;
    if (ok) {
        line = ModuleBodyLine::kHasDiscordTrue;
        ok = PyDict_SetItem(globals, K.HAS_DISCORD, Py_True) == 0;
    }
    if (ok) {
        return true;
    }
    // Subclasses such as ModuleNotFoundError match too. Any other exception ends the module body.
    if (!PyErr_ExceptionMatches(PyExc_ImportError)) {
        return fail_at(line, globals);
    }
    // Taking the exception clears the error indicator before the dict is written. `import_error`
    // is declared before `handling`, and so outlives it.
    Ref import_error = Ref::steal(PyErr_GetRaisedException());
    HandledException handling(import_error.get());
    if (PyDict_SetItem(globals, K.HAS_DISCORD, Py_False) < 0) {
        return fail_at(ModuleBodyLine::kHasDiscordFalse, globals);
    }
    return true;
}

}  // namespace

bool run_module_body(PyObject* globals)
{
    Ref asyncio = import(K.asyncio, globals, nullptr);
    if (!asyncio || PyDict_SetItem(globals, K.asyncio, asyncio.get()) < 0) {
        return fail_at(ModuleBodyLine::kImportAsyncio, globals);
    }
    // These helpers add their own traceback entry on failure, so none is added here. The class
    // comes last because its base is looked up in the globals.
    if (!from_import(K.typing, K.from_typing, globals, ModuleBodyLine::kImportTyping) ||
        !from_import(K.parley_base, K.from_parley_base, globals, ModuleBodyLine::kImportBase) ||
        !import_discord(globals) || !create_class(globals)) {
        return false;
    }
    Ref test = Ref::steal(PyDict_New());
    if (!test || PyDict_SetItem(globals, K.__test__, test.get()) < 0) {
        return fail_at(ModuleBodyLine::kSetup, globals);
    }
    return true;
}

// For a failure before the body has started; the exception must already be set.
bool setup_failed(PyObject* globals)
{
    return fail_at(ModuleBodyLine::kSetup, globals);
}

}  // namespace gg
