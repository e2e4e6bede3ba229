// Module frame: the module definition, its create and exec steps, the module
// body, the class statement that makes GuildGate, and the constructor.

#include "guildgate.hpp"

#include <initializer_list>
#include <memory>

namespace gg {

Constants K;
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
PyObject* builtins_dict;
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

// ---------------------------------------------------------------------------
// Constants and globals

bool create_constants()
{
    if (K.ready) {
        return true;
    }
#define GG_MAKE_IDENTIFIER(name)                                                                   \
    if (K.name == nullptr && (K.name = PyUnicode_InternFromString(#name)) == nullptr) {            \
        return false;                                                                              \
    }
#define GG_MAKE_KEYWORD(name, text)                                                                \
    if (K.name == nullptr && (K.name = PyUnicode_InternFromString(text)) == nullptr) {             \
        return false;                                                                              \
    }
#define GG_MAKE_TEXT(name, text)                                                                   \
    if (K.name == nullptr && (K.name = PyUnicode_FromString(text)) == nullptr) {                   \
        return false;                                                                              \
    }
    GG_IDENTIFIERS(GG_MAKE_IDENTIFIER)
    GG_SETTING_IDENTIFIERS(GG_MAKE_IDENTIFIER)
    GG_DELIVERY_IDENTIFIERS(GG_MAKE_IDENTIFIER)
    GG_STARTUP_IDENTIFIERS(GG_MAKE_IDENTIFIER)
    GG_KEYWORD_IDENTIFIERS(GG_MAKE_KEYWORD)
    GG_TEXTS(GG_MAKE_TEXT)
#undef GG_MAKE_IDENTIFIER
#undef GG_MAKE_KEYWORD
#undef GG_MAKE_TEXT
    auto make = [](PyObject*& field, PyObject* value) {
        if (field == nullptr) {
            field = value;
        }
        else {
            Py_XDECREF(value);
        }
        return field != nullptr;
    };
    K.ready = make(K.empty_tuple, PyTuple_New(0)) &&
              make(K.from_typing, PyTuple_Pack(2, K.Optional, K.List)) &&
              make(K.from_parley_base, PyTuple_Pack(3, K.BaseParley, K.ChatMessage, K.ChatResponse)) &&
              make(K.kw_client, PyTuple_Pack(2, K.intents, K.allowed_mentions)) &&
              make(K.kw_mentions, PyTuple_Pack(4, K.everyone, K.users, K.roles, K.replied_user)) &&
              make(K.kw_activity, PyTuple_Pack(1, K.activity)) &&
              make(K.kw_type_name, PyTuple_Pack(2, K.type, K.name)) &&
              make(K.kw_chat_message, PyTuple_Pack(8, K.platform, K.chat_id, K.user_id, K.username,
                                                   K.text, K.is_group, K.reply_to, K.raw_data));
    return K.ready;
}

namespace {

// A builtin, or NameError.
Ref load_builtin(PyObject* name)
{
    PyObject* value;
    if (PyDict_GetItemRef(builtins_dict, name, &value) == 0) {
        PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    }
    return Ref::steal(value);
}

// ---------------------------------------------------------------------------
// Kept answers: module globals and module attributes

// The watcher that forgets kept answers; -1 before the first answer is kept,
// -2 when the interpreter had no watcher left (then nothing is kept).
int answers_watcher = -1;

// Answers for attributes of modules (discord.DMChannel, discord.Client ...),
// keyed on the module's dict rather than the module: a module can be freed
// while its dict lives on (its functions hold it as their globals), and a new
// module made at the same address must not inherit the old answers. A dict
// that an answer names cannot be freed unnoticed, since it is watched.
struct ModuleAnswer {
    PyObject* dict;    // the module's dict, watched; NULL: none kept
    PyObject* name;
    PyObject* value;   // borrowed from the module's dict
};

constexpr int kKeptModuleAttributes = 8;
ModuleAnswer module_answers[kKeptModuleAttributes];
int next_module_answer;

// Called before a watched dict changes, is cleared or goes away: every answer
// that the dict gave, or that it could now shadow (a global found among the
// builtins), may be about to stop holding, and is forgotten.
// Counts the changes reported, so that a lookup can tell whether a watched
// dict changed while it ran.
unsigned long reported_changes;

int forget_answers(PyDict_WatchEvent, PyObject* dict, PyObject*, PyObject*)
{
    ++reported_changes;
    for (GlobalAnswer& answer : global_answers) {
        if (answer.globals == dict || dict == builtins_dict) {
            answer.globals = nullptr;
        }
    }
    for (ModuleAnswer& answer : module_answers) {
        if (answer.dict == dict) {
            answer.dict = nullptr;
        }
    }
    return 0;
}

// Whether changes of `dict` are reported to forget_answers. Watching is only
// a speed-up: when it cannot be had, nothing is kept and every read looks up.
bool watch(PyObject* dict)
{
    if (answers_watcher == -1) {
        answers_watcher = PyDict_AddWatcher(forget_answers);
        if (answers_watcher < 0) {
            PyErr_Clear();
            answers_watcher = -2;
        }
    }
    if (answers_watcher < 0) {
        return false;
    }
    if (PyDict_Watch(answers_watcher, dict) < 0) {
        PyErr_Clear();
        return false;
    }
    return true;
}

// The entry that keeps answers for `name`, or NULL when none does.
GlobalAnswer* answer_for(PyObject* name)
{
    for (GlobalAnswer& answer : global_answers) {
        if (answer.name == name) {
            return &answer;
        }
    }
    return nullptr;
}

void keep_module_attr(PyObject* dict, PyObject* name, PyObject* value)
{
    if (!watch(dict)) {
        return;
    }
    ModuleAnswer& answer = module_answers[next_module_answer];
    next_module_answer = (next_module_answer + 1) % kKeptModuleAttributes;
    answer = {dict, name, value};
}

}  // namespace

GlobalAnswer global_answers[kKeptGlobals];

// Both dicts are watched before the lookup: it can run Python code (the
// __eq__ of a key whose hash meets the name's), which may rebind the name in
// either of them, and an answer is kept only when no change came meanwhile.
Ref load_global_uncached(PyObject* globals, PyObject* name)
{
    GlobalAnswer* answer = answer_for(name);
    const bool watched = answer != nullptr && watch(globals) && watch(builtins_dict);
    const unsigned long changes = reported_changes;
    PyObject* value;
    int found = PyDict_GetItemRef(globals, name, &value);
    if (found == 0) {
        found = PyDict_GetItemRef(builtins_dict, name, &value);
        if (found == 0) {
            PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
        }
    }
    if (found > 0 && watched && changes == reported_changes) {
        answer->globals = globals;
        answer->value = value;
    }
    return Ref::steal(value);
}

Ref read_module_attr(PyObject* module, PyObject* name)
{
    if (!PyModule_CheckExact(module)) {
        return getattr(module, name);
    }
    PyObject* dict = PyModule_GetDict(module);
    for (const ModuleAnswer& answer : module_answers) {
        if (answer.dict == dict && answer.name == name) {
            return Ref::borrow(answer.value);
        }
    }
    PyObject* value = nullptr;
    const int found = PyDict_GetItemRef(dict, name, &value);
    if (found == 0) {
        return getattr(module, name);
    }
    if (found > 0) {
        keep_module_attr(dict, name, value);
    }
    return Ref::steal(value);
}

namespace {

// The occurrences of `form` in `text` replaced by a placeholder; `text`
// itself when it has none.
Ref hide_form(Ref text, PyObject* form)
{
    const int contains = PyUnicode_Contains(text.get(), form);
    if (contains <= 0) {
        return contains < 0 ? Ref() : std::move(text);
    }
    return Ref::steal(PyUnicode_Replace(text.get(), form, K.token_hidden, -1));
}

// The secret (a str) replaced in `text`, both as it is configured and as
// stripped. A secret that is all whitespace hides nothing: it cannot have
// reached an error text as a token.
Ref hide_secret(Ref text, PyObject* secret)
{
    if (!text || secret == nullptr || !PyUnicode_Check(secret)) {
        return text;
    }
    // discord.py strips the token it is given, so an error text may quote
    // the token in that form.
    Ref bare = strip_whitespace(secret);
    if (!bare) {
        return {};
    }
    if (PyUnicode_GET_LENGTH(bare.get()) == 0) {
        return text;
    }
    text = hide_form(std::move(text), secret);
    if (text && PyUnicode_GET_LENGTH(bare.get()) != PyUnicode_GET_LENGTH(secret)) {
        text = hide_form(std::move(text), bare.get());
    }
    return text;
}

}  // namespace

bool read_secret(PyObject* self, Ref& secret)
{
    PyObject* token = nullptr;
    if (PyObject_GetOptionalAttr(self, K.token, &token) < 0) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) {
            return false;
        }
        PyErr_Clear();
    }
    secret = Ref::steal(token);
    return true;
}

bool log_with_value(PyObject* logger, PyObject* method, PyObject* prefix, PyObject* value,
                    PyObject* secret)
{
    Ref text = hide_secret(Ref::steal(PyObject_Format(value, K.empty)), secret);
    Ref message = Ref::steal(text ? PyUnicode_Concat(prefix, text.get()) : nullptr);
    return message && call_method(logger, method, message.get());
}

// ---------------------------------------------------------------------------
// Attribute locations

namespace {

// The entry of the first class along the MRO that defines `name`, which
// decides, as a new reference; empty when no class defines it. False when a
// class dict cannot be read.
bool find_in_mro(PyTypeObject* type, PyObject* name, Ref& found)
{
    // Held: a lookup can run Python code (the __eq__ of a key whose hash
    // meets the name's), which may give the type new bases and so a new MRO,
    // freeing the one being walked.
    Ref mro = Ref::borrow(type->tp_mro);
    if (!mro) {
        return false;
    }
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro.get()); ++i) {
        Ref dict = Ref::steal(PyType_GetDict(reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro.get(), i))));
        PyObject* entry = nullptr;
        if (!dict || PyDict_GetItemRef(dict.get(), name, &entry) < 0) {
            PyErr_Clear();
            return false;
        }
        if (entry != nullptr) {
            found = Ref::steal(entry);
            return true;
        }
    }
    return true;
}

// A member descriptor describes the layout of the type that made it; one
// copied onto an unrelated class is not a slot of this object.
bool is_object_slot(PyTypeObject* type, PyObject* descr, Py_ssize_t& offset)
{
    if (!Py_IS_TYPE(descr, &PyMemberDescr_Type) || !PyType_IsSubtype(type, PyDescr_TYPE(descr))) {
        return false;
    }
    const PyMemberDef* member = reinterpret_cast<PyMemberDescrObject*>(descr)->d_member;
    if (member->type != Py_T_OBJECT_EX || (member->flags & Py_AUDIT_READ) || member->offset <= 0) {
        return false;
    }
    offset = member->offset;
    return true;
}

// object's own __class__ descriptor, whose value is the object's type.
bool is_object_class_descriptor(PyObject* descr)
{
    static PyObject* object_class;  // borrowed: object's dict lives as long as the process
    if (object_class == nullptr) {
        Ref dict = Ref::steal(PyType_GetDict(&PyBaseObject_Type));
        object_class = dict ? PyDict_GetItemWithError(dict.get(), K.__class__) : nullptr;
        if (object_class == nullptr) {
            PyErr_Clear();
            return false;
        }
    }
    return descr == object_class;
}

// Where a property keeps its getter: the offset of property's own `fget`
// member, found once; 0 when it is not a plain object member.
Py_ssize_t property_getter_offset()
{
    static Py_ssize_t offset = -1;
    if (offset < 0) {
        offset = 0;
        Ref descr;
        if (find_in_mro(&PyProperty_Type, K.fget, descr) && descr &&
            Py_IS_TYPE(descr.get(), &PyMemberDescr_Type)) {
            const PyMemberDef* member = reinterpret_cast<PyMemberDescrObject*>(descr.get())->d_member;
            // T_OBJECT of structmember.h (an object, NULL read as None), or
            // Py_T_OBJECT_EX.
            constexpr int kLegacyObjectMember = 6;
            if ((member->type == kLegacyObjectMember || member->type == Py_T_OBJECT_EX) &&
                member->offset > 0) {
                offset = member->offset;
            }
        }
    }
    return offset;
}

// Where `name` lives for objects of `type`; a location that never matches
// when the type cannot be keyed.
AttrLocation locate_attribute(PyTypeObject* type, PyObject* name)
{
    AttrLocation where;
    if (!PyUnstable_Type_AssignVersionTag(type)) {
        return where;
    }
    where.type = type;
    where.version = type->tp_version_tag;
    Ref descr;
    // Only the generic lookup is sure to go by the class's entry.
    if (type->tp_getattro != PyObject_GenericGetAttr || !find_in_mro(type, name, descr) || !descr) {
        return where;
    }
    if (is_object_slot(type, descr.get(), where.offset)) {
        where.kind = AttrLocation::Kind::Slot;
    }
    else if (Py_IS_TYPE(descr.get(), &PyProperty_Type) && property_getter_offset() > 0) {
        where.kind = AttrLocation::Kind::Property;
        where.property = descr.get();  // the class's dict holds it while the tag stands
    }
    else if (name == K.__class__ && is_object_class_descriptor(descr.get())) {
        where.kind = AttrLocation::Kind::OwnType;
    }
    return where;
}

void remember(AttrCache& cache, AttrLocation where)
{
    cache.entries[1] = cache.entries[0];
    cache.entries[0] = where;
}

// Whether objects of the type can have an instance dict.
bool has_instance_dict(PyTypeObject* type)
{
    return PyType_HasFeature(type, Py_TPFLAGS_MANAGED_DICT) || type->tp_dictoffset != 0;
}

// Where the instances of the types is_instance meets take __class__ from.
AttrCache class_sites;

// is_instance's last answers for an instance's type and a plain class. The
// answer stands while neither type changes: a type's MRO, and where its
// instances take __class__ from, change only with its version tag, and a
// class made anew at a freed one's address has a tag of its own.
struct InstanceAnswer {
    PyTypeObject* type = nullptr;
    unsigned int version = 0;
    PyTypeObject* cls = nullptr;
    unsigned int cls_version = 0;
    int answer = 0;
};

InstanceAnswer instance_answers[2];

void remember_instance_answer(PyTypeObject* type, PyTypeObject* cls, int answer)
{
    if (!PyUnstable_Type_AssignVersionTag(type) || !PyUnstable_Type_AssignVersionTag(cls)) {
        return;
    }
    instance_answers[1] = instance_answers[0];
    instance_answers[0] = {type, type->tp_version_tag, cls, cls->tp_version_tag, answer};
}

}  // namespace

// For a class whose metaclass is exactly type (so no __instancecheck__), the
// interpreter tests the instance's type, and when that fails, the class that
// `inst.__class__` names. Where the instance's type takes __class__ from
// object, that is the type again, and the first test is the whole answer.
int is_instance(PyObject* inst, PyObject* cls)
{
    if (!PyType_CheckExact(cls)) {
        return PyObject_IsInstance(inst, cls);
    }
    PyTypeObject* type = Py_TYPE(inst);
    auto* cls_type = reinterpret_cast<PyTypeObject*>(cls);
    for (const InstanceAnswer& answer : instance_answers) {
        if (answer.type == type && answer.version == type->tp_version_tag && answer.cls == cls_type &&
            answer.cls_version == cls_type->tp_version_tag) {
            return answer.answer;
        }
    }
    if (PyType_IsSubtype(type, cls_type)) {
        remember_instance_answer(type, cls_type, 1);
        return 1;
    }
    const AttrLocation* where = nullptr;
    for (const AttrLocation& entry : class_sites.entries) {
        if (located(entry, type)) {
            where = &entry;
            break;
        }
    }
    if (where == nullptr) {
        remember(class_sites, locate_attribute(type, K.__class__));
        where = &class_sites.entries[0];
    }
    if (located(*where, type) && where->kind == AttrLocation::Kind::OwnType) {
        remember_instance_answer(type, cls_type, 0);
        return 0;
    }
    return PyObject_IsInstance(inst, cls);
}

MethodLocation method_table[kMethodTableSize];

namespace {

// The class's entry for `name` when `o.name(args)` is that entry called with
// `o` first, as a new reference; empty for the general path. The location
// goes into `where` last, and only when the type did not change during the
// lookup: the lookup can run Python code, which may change the type or make
// calls of its own through the same table entry. The entry returned is owned
// because such a change can free the class that held it.
Ref locate_method(PyTypeObject* type, PyObject* name, MethodLocation& where)
{
    if (!PyUnstable_Type_AssignVersionTag(type)) {
        where = MethodLocation{};
        return {};
    }
    const unsigned int version = type->tp_version_tag;
    Ref entry;
    Ref function;
    if (type->tp_getattro == PyObject_GenericGetAttr && !has_instance_dict(type) &&
        find_in_mro(type, name, entry) && entry &&
        PyType_HasFeature(Py_TYPE(entry.get()), Py_TPFLAGS_METHOD_DESCRIPTOR)) {
        function = std::move(entry);
    }
    if (type->tp_version_tag == version) {
        // The class's dict holds the function as long as the tag stands.
        where = {type, version, name, function.get()};
    }
    else {
        where = MethodLocation{};
    }
    return function;
}

}  // namespace

Ref call_method_located(PyObject* name, PyObject* const* args, size_t nargs, MethodLocation& where)
{
    Ref function = locate_method(Py_TYPE(args[0]), name, where);
    if (function) {
        return Ref::steal(call_vector(function.get(), args, nargs));
    }
    return Ref::steal(
        PyObject_VectorcallMethod(name, args, nargs | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

namespace {

// What the attribute lookup adds to an AttributeError raised inside it: the
// name and the object, unless the error has them already.
void note_attribute_error(PyObject* obj, PyObject* name)
{
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) {
        return;
    }
    PyObject* exc = PyErr_GetRaisedException();
    if (PyErr_GivenExceptionMatches(exc, PyExc_AttributeError)) {
        const auto* error = reinterpret_cast<PyAttributeErrorObject*>(exc);
        if (error->name == nullptr && error->obj == nullptr &&
            (PyObject_SetAttr(exc, K.name, name) < 0 || PyObject_SetAttr(exc, K.obj, obj) < 0)) {
            Py_DECREF(exc);
            return;
        }
    }
    PyErr_SetRaisedException(exc);
}

}  // namespace

Ref read_property(PyObject* obj, PyObject* name, PyObject* property)
{
    PyObject* fget = *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(property) +
                                                   property_getter_offset());
    if (fget == nullptr || fget == Py_None) {
        return getattr(obj, name);  // no getter: the general path words the error
    }
    // The getter may re-initialise the property, dropping the class's
    // reference to itself.
    Ref getter = Ref::borrow(fget);
    PyObject* args[] = {nullptr, obj};
    Ref value = Ref::steal(call_vector(getter.get(), args + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET));
    if (!value) {
        note_attribute_error(obj, name);
    }
    return value;
}

Ref read_attr_uncached(PyObject* obj, PyObject* name, AttrCache& cache)
{
    Ref value = getattr(obj, name);
    if (value) {
        remember(cache, locate_attribute(Py_TYPE(obj), name));
    }
    return value;
}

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
    global_answers[0].name = K.discord;
    global_answers[1].name = K.HAS_DISCORD;
    global_answers[2].name = K.ChatMessage;
    return prepare_functions();
}

bool use_builtins(PyObject* module)
{
    Ref builtins = Ref::steal(PyImport_AddModuleRef("builtins"));
    if (!builtins || PyObject_SetAttrString(module, "__builtins__", builtins.get()) < 0) {
        return false;
    }
    if (builtins_dict == nullptr) {
        builtins_dict = Py_NewRef(PyModule_GetDict(builtins.get()));
    }
    return true;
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
// the Server Members intent, gateway sharding and the mentions its messages
// may make. The constructor checks each of these keys before anything else
// happens, so that a wrong one fails here, naming the key, instead of later
// inside discord.py; the keys still reach BaseParley.__init__ with all the
// others. Only the keys given are kept, each under a private attribute of its
// own (members_intent goes straight into the intents), so an adapter
// configured with none of them looks and runs exactly as one built before the
// settings existed, but for one default changed for safety: without
// allowed_mentions, start gives each client rules that let its messages ping
// users and no one else (see allowed_mentions_for in lifecycle.cpp).

struct Settings {
    Ref command_prefix;  // a str
    Ref activity;        // None (no presence), or (type name, activity name)
    Ref members_intent;  // True or False
    Ref shard_count;     // an int, at least 1
    Ref shard_ids;       // a list of distinct ints in range(shard_count)
    Ref allowed_mentions;  // a discord.AllowedMentions, as the host gave it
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

// allowed_mentions: any discord.AllowedMentions (discord.py's client takes
// nothing else); kept as given, so that every client the adapter creates
// gets the host's own object, as a client constructed by the host would.
bool read_allowed_mentions(PyObject* kwargs, PyObject* globals, Settings& settings)
{
    Ref value;
    const int present = given(kwargs, K.allowed_mentions, value);
    if (present <= 0) {
        return present == 0;
    }
    Ref discord = load_global(globals, K.discord);
    Ref rules = discord ? getattr(discord.get(), K.AllowedMentions) : Ref();
    const int is_rules = rules ? PyObject_IsInstance(value.get(), rules.get()) : -1;
    if (is_rules <= 0) {
        return is_rules == 0 ? wrong_type(K.allowed_mentions, "a discord.AllowedMentions", value.get())
                             : false;
    }
    settings.allowed_mentions = std::move(value);
    return true;
}

// Checks every optional key, in a fixed order; the first wrong one raises.
bool read_settings(PyObject* kwargs, PyObject* globals, Settings& settings)
{
    return read_command_prefix(kwargs, settings) && read_presence(kwargs, globals, settings) &&
           read_members_intent(kwargs, settings) && read_shard_count(kwargs, settings) &&
           read_shard_ids(kwargs, settings) && read_allowed_mentions(kwargs, globals, settings);
}

// Keeps the settings that were given, each under its private attribute.
bool store_settings(PyObject* self, const Settings& settings)
{
    const std::pair<PyObject*, PyObject*> kept[] = {
        {K._command_prefix, settings.command_prefix.get()},
        {K._activity, settings.activity.get()},
        {K._shard_count, settings.shard_count.get()},
        {K._shard_ids, settings.shard_ids.get()},
        {K._allowed_mentions, settings.allowed_mentions.get()},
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
