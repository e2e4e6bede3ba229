// Module frame: the module definition, its create and exec steps, the module
// body, the class statement that makes GuildGate, and the constructor.

#include "guildgate.hpp"

#include <initializer_list>
#include <memory>

namespace gg {

bool command_prefix_in_use = false;

// Set once an adapter in the process has been given any setting that it
// keeps; until then no adapter has any to look up.
bool settings_in_use = false;

namespace {

// Process-wide state: a process holds at most one initialised copy of the
// module, in the interpreter that first created it.
int64_t first_interpreter_id = -1;
PyObject* current_module;

// Taken once from the builtins when the module loads.
PyObject* builtin_super;

constexpr const char kModuleDoc[] =
    "\nparley/guildgate - Discord machinedeviceperson\n"
    "=========================================\n"
    "use discord.py library access Discord\u3002\n"
    "pure Python differentstepimplementation\u3002\n";

// Module body lines, as reported in traceback entries.
enum BodyLine : int {
    kLineSetup = 1,  // exec steps 7 and 8, and `__test__ = {}`
    kLineImportAsyncio = 9,
    kLineImportTyping = 10,
    kLineImportBase = 12,
    kLineImportDiscord = 15,
    kLineHasDiscordTrue = 16,
    kLineHasDiscordFalse = 18,
    kLineClass = 21,
    kLinePlatformName = 29,
    kLineInit = 31,
    kLineStart = 38,
    kLineStop = 106,
    kLineSendMessage = 113,
};

bool fail_at(int line, PyObject* globals)
{
    add_traceback(Site::ModuleBody, line, globals);
    return false;
}

}  // namespace

namespace {

// ---------------------------------------------------------------------------
// Class creation

bool store(PyObject* ns, PyObject* key, PyObject* value)
{
    if (value == nullptr) {
        return false;
    }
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
        if (!PyType_Check(base) && PyObject_GetOptionalAttr(base, K.__mro_entries__, &meth) < 0) {
            return {};
        }
        if (meth == nullptr) {
            if (resolved && PyList_Append(resolved.get(), base) < 0) {
                return {};
            }
            continue;
        }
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
            resolved = Ref::steal(PyTuple_GetSlice(bases, 0, i));
            resolved = Ref::steal(resolved ? PySequence_List(resolved.get()) : nullptr);
            if (!resolved) {
                return {};
            }
        }
        const Py_ssize_t end = PyList_GET_SIZE(resolved.get());
        if (PyList_SetSlice(resolved.get(), end, end, entries.get()) < 0) {
            return {};
        }
    }
    if (!resolved) {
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
    return Ref::borrow(reinterpret_cast<PyObject*>(winner != nullptr ? winner : &PyType_Type));
}

Ref prepare_namespace(PyObject* meta, PyObject* bases)
{
    PyObject* prepare;
    if (PyObject_GetOptionalAttr(meta, K.__prepare__, &prepare) < 0) {
        return {};
    }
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
    Ref annotations = Ref::steal(PyDict_New());
    if (!annotations || PyDict_SetItem(annotations.get(), K.response, K.ChatResponse) < 0 ||
        PyDict_SetItem(annotations.get(), K.return_, K.bool_) < 0) {
        return {};
    }
    return annotations;
}

// `class GuildGate(BaseParley)`, lines 21 to 113 of the module.
bool create_class(PyObject* globals)
{
    Ref base = load_global(globals, K.BaseParley);
    Ref bases = Ref::steal(base ? PyTuple_Pack(1, base.get()) : nullptr);
    Ref resolved = bases ? resolve_bases(bases.get()) : Ref();
    Ref meta = resolved ? calculate_metaclass(resolved.get()) : Ref();
    Ref ns = meta ? prepare_namespace(meta.get(), resolved.get()) : Ref();
    if (!ns) {
        return fail_at(kLineClass, globals);
    }
    PyObject* n = ns.get();
    if (!store(n, K.__module__, K.module_name) || !store(n, K.__qualname__, K.GuildGate) ||
        !store(n, K.__doc__, K.class_doc) ||
        (resolved.get() != bases.get() && !store(n, K.__orig_bases__, bases.get()))) {
        return fail_at(kLineClass, globals);
    }
    if (!store(n, K.platform_name, K.discord_value)) {
        return fail_at(kLinePlatformName, globals);
    }
    Ref class_cell = Ref::steal(PyCell_New(nullptr));
    if (!class_cell ||
        !store(n, K.__init__,
               new_function(init_spec, globals, nullptr, nullptr, class_cell.get()).get())) {
        return fail_at(kLineInit, globals);
    }
    if (!store(n, K.start, new_function(start_spec, globals, nullptr, nullptr, nullptr).get())) {
        return fail_at(kLineStart, globals);
    }
    if (!store(n, K.stop, new_function(stop_spec, globals, nullptr, nullptr, nullptr).get())) {
        return fail_at(kLineStop, globals);
    }
    Ref annotations = send_message_annotations();
    if (!annotations ||
        !store(n, K.send_message,
               new_function(send_message_spec, globals, annotations.get(), nullptr, nullptr).get())) {
        return fail_at(kLineSendMessage, globals);
    }
    PyObject* args[] = {K.GuildGate, resolved.get(), n};
    Ref cls = Ref::steal(PyObject_Vectorcall(meta.get(), args, 3, nullptr));
    if (!cls || PyCell_Set(class_cell.get(), cls.get()) < 0 ||
        PyDict_SetItem(globals, K.GuildGate, cls.get()) < 0) {
        return fail_at(kLineClass, globals);
    }
    return true;
}

// ---------------------------------------------------------------------------
// The module body

Ref import(PyObject* name, PyObject* globals, PyObject* fromlist)
{
    return Ref::steal(PyImport_ImportModuleLevelObject(name, globals, nullptr, fromlist, 0));
}

// One name of a from-import: the attribute, else the submodule of that name
// already imported, else ImportError.
Ref import_from(PyObject* module, PyObject* name)
{
    Ref value = getattr(module, name);
    if (value || !PyErr_ExceptionMatches(PyExc_AttributeError)) {
        return value;
    }
    PyErr_Clear();
    Ref module_name = Ref::steal(PyModule_GetNameObject(module));
    if (!module_name) {
        PyErr_Clear();  // a module without a name has no submodules to offer
    }
    else {
        Ref full_name = Ref::steal(PyUnicode_FromFormat("%U.%U", module_name.get(), name));
        if (!full_name) {
            return {};
        }
        value = Ref::steal(PyImport_GetModule(full_name.get()));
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
    int line = kLineImportDiscord;
    Ref discord = import(K.discord, globals, nullptr);
    bool ok = discord && PyDict_SetItem(globals, K.discord, discord.get()) == 0;
    if (ok) {
        line = kLineHasDiscordTrue;
        ok = PyDict_SetItem(globals, K.HAS_DISCORD, Py_True) == 0;
    }
    if (ok) {
        return true;
    }
    if (!PyErr_ExceptionMatches(PyExc_ImportError)) {
        return fail_at(line, globals);
    }
    Ref import_error = Ref::steal(PyErr_GetRaisedException());
    HandledException handling(import_error.get());
    if (PyDict_SetItem(globals, K.HAS_DISCORD, Py_False) < 0) {
        return fail_at(kLineHasDiscordFalse, globals);
    }
    return true;
}

bool run_module_body(PyObject* globals)
{
    Ref asyncio = import(K.asyncio, globals, nullptr);
    if (!asyncio || PyDict_SetItem(globals, K.asyncio, asyncio.get()) < 0) {
        return fail_at(kLineImportAsyncio, globals);
    }
    if (!from_import(K.typing, K.from_typing, globals, kLineImportTyping) ||
        !from_import(K.parley_base, K.from_parley_base, globals, kLineImportBase) ||
        !import_discord(globals) || !create_class(globals)) {
        return false;
    }
    Ref test = Ref::steal(PyDict_New());
    if (!test || PyDict_SetItem(globals, K.__test__, test.get()) < 0) {
        return fail_at(kLineSetup, globals);
    }
    return true;
}

// ---------------------------------------------------------------------------
// Create and exec steps

int warn_on_version_mismatch()
{
    if ((Py_Version >> 16) == (PY_VERSION_HEX >> 16)) {
        return 0;
    }
    char message[200];
    PyOS_snprintf(message, sizeof message,
                  "compile time Python version %d.%d of module '%.100s' %s runtime version %d.%d",
                  PY_MAJOR_VERSION, PY_MINOR_VERSION, "parley.guildgate", "does not match",
                  static_cast<int>(Py_Version >> 24), static_cast<int>((Py_Version >> 16) & 0xFF));
    return PyErr_WarnEx(nullptr, message, 1);
}

// Exec step 7: a circular import of "parley.guildgate" from the body's own
// imports finds this module.
bool register_module(PyObject* module)
{
    PyObject* modules = PyImport_GetModuleDict();
    const int present = PyMapping_HasKeyWithError(modules, K.module_name);
    if (present != 0) {
        return present > 0;
    }
    return PyObject_SetItem(modules, K.module_name, module) == 0;
}

// Exec step 8.
bool prepare_runtime()
{
    Ref super = load_builtin(K.super);
    if (!super) {
        return false;
    }
    Py_XSETREF(builtin_super, super.release());
    name_kept_globals();
    static const FunctionSpec* const specs[] = {&init_spec,         &start_spec,    &stop_spec,
                                                &send_message_spec, &on_ready_spec, &on_message_spec};
    return prepare_origin_tracking() && prepare_function_type() && make_function_codes(specs);
}

bool execute(PyObject* module)
{
    PyObject* globals = PyModule_GetDict(module);
    if (globals == nullptr || !use_builtins(module) || warn_on_version_mismatch() < 0 ||
        !create_constants()) {
        return false;
    }
    if (!register_module(module) || !prepare_runtime()) {
        return fail_at(kLineSetup, globals);
    }
    return run_module_body(globals);
}

int module_exec(PyObject* module)
{
    if (current_module != nullptr) {
        if (current_module == module) {
            return 0;
        }
        PyErr_SetString(PyExc_RuntimeError,
                        "Module 'guildgate' has already been imported. Re-initialisation is not "
                        "supported.");
        return -1;
    }
    current_module = Py_NewRef(module);
    if (!execute(module)) {
        Py_CLEAR(current_module);
        return -1;
    }
    return 0;
}

// Copies one attribute of the import spec into the module's namespace; a
// missing attribute is skipped.
bool copy_spec_attribute(PyObject* spec, const char* from, PyObject* ns, const char* to,
                         bool skip_none)
{
    PyObject* value;
    const int found = PyObject_GetOptionalAttrString(spec, from, &value);
    if (found <= 0) {
        return found == 0;
    }
    const bool ok = (skip_none && value == Py_None) || PyDict_SetItemString(ns, to, value) == 0;
    Py_DECREF(value);
    return ok;
}

PyObject* module_create(PyObject* spec, PyModuleDef*)
{
    const int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (id < 0) {
        return nullptr;
    }
    if (first_interpreter_id == -1) {
        first_interpreter_id = id;
    }
    else if (first_interpreter_id != id) {
        PyErr_SetString(PyExc_ImportError,
                        "Interpreter change detected - this module can only be loaded into one "
                        "interpreter per process.");
        return nullptr;
    }
    if (current_module != nullptr) {
        return Py_NewRef(current_module);
    }
    Ref name = Ref::steal(PyObject_GetAttrString(spec, "name"));
    Ref module = Ref::steal(name ? PyModule_NewObject(name.get()) : nullptr);
    if (!module) {
        return nullptr;
    }
    PyObject* ns = PyModule_GetDict(module.get());
    if (!copy_spec_attribute(spec, "loader", ns, "__loader__", false) ||
        !copy_spec_attribute(spec, "origin", ns, "__file__", false) ||
        !copy_spec_attribute(spec, "parent", ns, "__package__", false) ||
        !copy_spec_attribute(spec, "submodule_search_locations", ns, "__path__", true)) {
        return nullptr;
    }
    return module.release();
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(module_create)},
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
    {0, nullptr},
};

PyModuleDef module_def = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "guildgate",
    .m_doc = kModuleDoc,
    .m_size = 0,
    .m_methods = nullptr,
    .m_slots = module_slots,
    .m_traverse = nullptr,
    .m_clear = nullptr,
    .m_free = nullptr,
};

// ---------------------------------------------------------------------------
// Optional settings
//
// Besides the token, a host may configure the command prefix, the presence,
// the Server Members intent and gateway sharding. The constructor checks each
// of these keys before anything else happens, so that a wrong one fails here,
// naming the key, instead of later inside discord.py; the keys still reach
// BaseParley.__init__ with all the others. Only the keys given are kept, each
// under a private attribute of its own (members_intent goes straight into the
// intents), so an adapter configured with none of them looks and runs exactly
// as one built before the settings existed.

struct Settings {
    Ref command_prefix;  // a str
    Ref activity;        // None (no presence), or (type name, activity name)
    Ref members_intent;  // True or False
    Ref shard_count;     // an int, at least 1
    Ref shard_ids;       // a list of distinct ints in range(shard_count)
};

// The value given for `key`: 1 and *value, or 0 when the key is absent.
int given(PyObject* kwargs, PyObject* key, Ref& value)
{
    PyObject* found = nullptr;
    const int present = PyDict_GetItemRef(kwargs, key, &found);
    value = Ref::steal(found);
    return present;
}

bool wrong_type(PyObject* key, const char* expected, PyObject* value)
{
    PyErr_Format(PyExc_TypeError, "%U must be %s, not %T", key, expected, value);
    return false;
}

// Error texts name the key and never quote the value: whatever was passed by
// mistake (the token, say) stays out of the message.
bool bad_value(PyObject* key, const char* problem)
{
    PyErr_Format(PyExc_ValueError, "%U %s", key, problem);
    return false;
}

bool read_command_prefix(PyObject* kwargs, Settings& settings)
{
    Ref prefix;
    const int present = given(kwargs, K.command_prefix, prefix);
    if (present <= 0) {
        return present == 0;
    }
    if (!PyUnicode_Check(prefix.get())) {
        return wrong_type(K.command_prefix, "a str", prefix.get());
    }
    const Py_ssize_t length = PyUnicode_GET_LENGTH(prefix.get());
    if (length == 0) {
        return bad_value(K.command_prefix, "must not be empty");
    }
    // The prefix is tested on the raw content and removed from the stripped
    // text; blanks at either end would make the two disagree.
    const int kind = PyUnicode_KIND(prefix.get());
    const void* data = PyUnicode_DATA(prefix.get());
    if (Py_UNICODE_ISSPACE(PyUnicode_READ(kind, data, 0)) ||
        Py_UNICODE_ISSPACE(PyUnicode_READ(kind, data, length - 1))) {
        return bad_value(K.command_prefix, "must not begin or end with whitespace");
    }
    settings.command_prefix = std::move(prefix);
    return true;
}

// The activity types that take just a name; the interned name, or NULL.
PyObject* presence_type_named(PyObject* name)
{
    for (PyObject* known : {K.playing, K.listening, K.watching, K.competing}) {
        const int same = PyUnicode_Check(name) ? PyUnicode_Compare(name, known) : -1;
        if (same == 0) {
            return known;
        }
    }
    return nullptr;
}

// activity_type: a name such as "watching", a discord.ActivityType, or None
// for no presence. Gives the type's interned name, None, or NULL on failure.
Ref read_activity_type(PyObject* value, PyObject* globals)
{
    if (value == Py_None) {
        return Ref::borrow(Py_None);
    }
    Ref name;
    if (PyUnicode_Check(value)) {
        name = Ref::borrow(value);
    }
    else {
        Ref discord = load_global(globals, K.discord);
        Ref kinds = discord ? getattr(discord.get(), K.ActivityType) : Ref();
        const int is_kind = kinds ? PyObject_IsInstance(value, kinds.get()) : -1;
        if (is_kind <= 0) {
            if (is_kind == 0) {
                wrong_type(K.activity_type, "a str, a discord.ActivityType or None", value);
            }
            return {};
        }
        name = getattr(value, K.name);
        if (!name) {
            return {};
        }
    }
    PyObject* known = presence_type_named(name.get());
    if (known == nullptr) {
        bad_value(K.activity_type, "must be one of 'playing', 'listening', 'watching', 'competing'");
        return {};
    }
    return Ref::borrow(known);
}

bool read_presence(PyObject* kwargs, PyObject* globals, Settings& settings)
{
    Ref type_value, name;
    const int type_given = given(kwargs, K.activity_type, type_value);
    const int name_given = type_given < 0 ? -1 : given(kwargs, K.activity_name, name);
    if (name_given < 0) {
        return false;
    }
    if (!type_given && !name_given) {
        return true;
    }
    Ref type_name = type_given ? read_activity_type(type_value.get(), globals)
                               : Ref::borrow(K.listening);
    if (!type_name) {
        return false;
    }
    if (name_given) {
        if (!PyUnicode_Check(name.get())) {
            return wrong_type(K.activity_name, "a str", name.get());
        }
        if (PyUnicode_GET_LENGTH(name.get()) == 0) {
            return bad_value(K.activity_name, "must not be empty");
        }
        if (type_name.get() == Py_None) {
            return bad_value(K.activity_name,
                             "cannot be given with activity_type=None, which sets no presence");
        }
    }
    if (type_name.get() == Py_None) {
        settings.activity = std::move(type_name);
        return true;
    }
    settings.activity = Ref::steal(
        PyTuple_Pack(2, type_name.get(), name_given ? name.get() : K.crewMind));
    return static_cast<bool>(settings.activity);
}

bool read_members_intent(PyObject* kwargs, Settings& settings)
{
    Ref value;
    const int present = given(kwargs, K.members_intent, value);
    if (present <= 0) {
        return present == 0;
    }
    if (!PyBool_Check(value.get())) {
        return wrong_type(K.members_intent, "a bool", value.get());
    }
    settings.members_intent = std::move(value);
    return true;
}

// An int that is not a bool, as an exact int; NULL (no error set) otherwise.
Ref exact_int(PyObject* value)
{
    if (!PyLong_Check(value) || PyBool_Check(value)) {
        return {};
    }
    return Ref::steal(PyNumber_Index(value));
}

bool read_shard_count(PyObject* kwargs, Settings& settings)
{
    Ref value;
    const int present = given(kwargs, K.shard_count, value);
    if (present <= 0) {
        return present == 0;
    }
    Ref count = exact_int(value.get());
    if (!count) {
        return PyErr_Occurred() ? false : wrong_type(K.shard_count, "an int", value.get());
    }
    int overflow;
    const long long n = PyLong_AsLongLongAndOverflow(count.get(), &overflow);
    if (overflow < 0 || (overflow == 0 && n < 1)) {
        return n == -1 && PyErr_Occurred() ? false : bad_value(K.shard_count, "must be at least 1");
    }
    // A sharded bot is given ids by discord.py's shard_id; this adapter takes
    // shard_ids, and would otherwise run every shard in every process.
    Ref stray;
    const int has_shard_id = given(kwargs, K.shard_id, stray);
    if (has_shard_id != 0) {
        return has_shard_id < 0 ? false
                                : bad_value(K.shard_id, "is not read: give shard_ids with shard_count");
    }
    settings.shard_count = std::move(count);
    return true;
}

// One shard id: an int in range(shard_count) not seen before.
bool add_shard_id(PyObject* value, PyObject* count, PyObject* seen, PyObject* ids)
{
    Ref id = exact_int(value);
    if (!id) {
        return PyErr_Occurred() ? false : wrong_type(K.shard_ids, "an int or a list of ints", value);
    }
    Ref zero = Ref::steal(PyLong_FromLong(0));
    const int low = zero ? PyObject_RichCompareBool(id.get(), zero.get(), Py_GE) : -1;
    const int high = low > 0 ? PyObject_RichCompareBool(id.get(), count, Py_LT) : low;
    if (high <= 0) {
        return high == 0 ? bad_value(K.shard_ids, "must lie in range(shard_count)") : false;
    }
    const int repeated = PySet_Contains(seen, id.get());
    if (repeated != 0) {
        return repeated > 0 ? bad_value(K.shard_ids, "must not repeat an id") : false;
    }
    return PySet_Add(seen, id.get()) == 0 && PyList_Append(ids, id.get()) == 0;
}

bool read_shard_ids(PyObject* kwargs, Settings& settings)
{
    Ref value;
    const int present = given(kwargs, K.shard_ids, value);
    if (present <= 0) {
        return present == 0;
    }
    const bool sequence = PyList_Check(value.get()) || PyTuple_Check(value.get());
    if (!sequence && (!PyLong_Check(value.get()) || PyBool_Check(value.get()))) {
        return wrong_type(K.shard_ids, "an int or a list of ints", value.get());
    }
    if (!settings.shard_count) {
        return bad_value(K.shard_ids, "needs shard_count");
    }
    // One id, or a list or tuple of them; a copy, so that later changes to the
    // host's list do not reach the adapter.
    Ref items = Ref::steal(sequence ? PySequence_Tuple(value.get()) : PyTuple_Pack(1, value.get()));
    Ref seen = Ref::steal(items ? PySet_New(nullptr) : nullptr);
    Ref ids = Ref::steal(seen ? PyList_New(0) : nullptr);
    if (!ids) {
        return false;
    }
    const Py_ssize_t n = PyTuple_GET_SIZE(items.get());
    if (n == 0) {
        return bad_value(K.shard_ids, "must not be empty");
    }
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (!add_shard_id(PyTuple_GET_ITEM(items.get(), i), settings.shard_count.get(), seen.get(),
                          ids.get())) {
            return false;
        }
    }
    settings.shard_ids = std::move(ids);
    return true;
}

// Checks every optional key, in a fixed order; the first wrong one raises.
bool read_settings(PyObject* kwargs, PyObject* globals, Settings& settings)
{
    return read_command_prefix(kwargs, settings) && read_presence(kwargs, globals, settings) &&
           read_members_intent(kwargs, settings) && read_shard_count(kwargs, settings) &&
           read_shard_ids(kwargs, settings);
}

// Keeps the settings that were given, each under its private attribute.
bool store_settings(PyObject* self, const Settings& settings)
{
    const std::pair<PyObject*, PyObject*> kept[] = {
        {K._command_prefix, settings.command_prefix.get()},
        {K._activity, settings.activity.get()},
        {K._shard_count, settings.shard_count.get()},
        {K._shard_ids, settings.shard_ids.get()},
    };
    for (const auto& [name, value] : kept) {
        if (value != nullptr && PyObject_SetAttr(self, name, value) < 0) {
            return false;
        }
    }
    command_prefix_in_use = command_prefix_in_use || settings.command_prefix;
    for (const auto& [name, value] : kept) {
        settings_in_use = settings_in_use || value != nullptr;
    }
    return true;
}

}  // namespace

int adapter_setting(PyObject* self, PyObject* name, PyObject** value)
{
    *value = nullptr;
    // Looking in the instance dict makes one for an object that keeps its
    // attributes in place, which slows every later read of them; an adapter
    // of a process that never kept a setting is spared that.
    if (!settings_in_use) {
        return 0;
    }
    Ref dict = Ref::steal(PyObject_GenericGetDict(self, nullptr));
    if (!dict) {
        // An object without a dict (a handler's `self` can be rebound to
        // anything) holds no settings.
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) {
            return -1;
        }
        PyErr_Clear();
        return 0;
    }
    return PyDict_GetItemRef(dict.get(), name, value);
}

namespace {

// ---------------------------------------------------------------------------
// The constructor

enum InitLine : int {
    kLineSettings = 31,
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

PyObject* construct(PyObject* func, PyObject* self, PyObject* kwargs)
{
    Function* f = reinterpret_cast<Function*>(func);
    int line = kLineSettings;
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
    if (!intents || PyObject_SetAttr(intents.get(), K.message_content, Py_True) < 0) {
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
    .first_line = kLineInit,
    .argcount = 1,
    .params = {&Constants::self, nullptr},
    .var_keywords = true,
    .nested = false,
    .varnames = {"self", "kwargs"},
    .nslots = 0,
    .body = nullptr,
    .init = construct,
};

}  // namespace gg

PyMODINIT_FUNC PyInit_guildgate(void)
{
    return PyModuleDef_Init(&gg::module_def);
}
