// The optional settings of the constructor: their checks, keeping and reads.
//
// Besides the token, a host may configure the keys listed in the README's
// configuration table. The constructor checks each given key before anything
// else happens, so that a wrong one fails here, naming the key, instead of
// later inside discord.py; every key still reaches BaseParley.__init__. Only
// the keys given are kept, each under a private attribute of its own (the
// intents' switches go into the intents; message_content_intent is kept too,
// for start's line), so an adapter given none runs as one built before the
// settings existed, but for a default changed for safety: without
// allowed_mentions, start's clients ping users only (clients.cpp).

#include "settings.hpp"

#include "attributes.hpp"
#include "constants.hpp"
#include "globals.hpp"

#include <initializer_list>
#include <utility>

namespace gg {

bool command_prefix_in_use = false;
bool send_settings_in_use = false;
bool inbound_settings_in_use = false;
bool typing_in_use = false;
bool cache_settings_in_use = false;
bool everyone_addresses_in_use = false;
bool address_settings_in_use = false;
bool listen_rules_in_use = false;

namespace {

// Set once an adapter in the process has been given any setting that it
// keeps; until then no adapter has any to look up.
bool settings_in_use = false;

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

bool read_command_prefix(PyObject* kwargs, PyObject*, Settings& settings)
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

// A key whose value must be a bool, into `kept`.
bool read_flag(PyObject* kwargs, PyObject* key, Ref& kept)
{
    Ref value;
    const int present = given(kwargs, key, value);
    if (present <= 0) {
        return present == 0;
    }
    if (!PyBool_Check(value.get())) {
        return wrong_type(key, "a bool", value.get());
    }
    kept = std::move(value);
    return true;
}

// An int that is not a bool, as an exact int; NULL (no error set) otherwise.
Ref exact_int_of(PyObject* value)
{
    if (!PyLong_Check(value) || PyBool_Check(value)) {
        return {};
    }
    return Ref::steal(PyNumber_Index(value));
}

bool read_shard_count(PyObject* kwargs, PyObject*, Settings& settings)
{
    Ref value;
    const int present = given(kwargs, K.shard_count, value);
    if (present <= 0) {
        return present == 0;
    }
    Ref count = exact_int_of(value.get());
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

// How the ids of a setting are checked: the error when the setting they need
// is not given, whether one id fits (1, 0, -1 on failure), and the error
// when one does not.
struct IdRule {
    const char* needs;
    int (*fits)(PyObject* id, const Settings& settings);
    const char* misfit;
};

// The ids given for `key`, once `needed` is given: one int or a list or tuple
// of them, each fitting `rule` and none repeated. Kept in `kept` as a list of
// its own, so that later changes to the host's list do not reach the adapter.
bool read_ids(PyObject* kwargs, PyObject* key, bool needed, const IdRule& rule,
              const Settings& settings, Ref& kept)
{
    Ref value;
    const int present = given(kwargs, key, value);
    if (present <= 0) {
        return present == 0;
    }
    const bool sequence = PyList_Check(value.get()) || PyTuple_Check(value.get());
    if (!sequence && (!PyLong_Check(value.get()) || PyBool_Check(value.get()))) {
        return wrong_type(key, "an int or a list of ints", value.get());
    }
    if (!needed) {
        return bad_value(key, rule.needs);
    }
    Ref items = Ref::steal(sequence ? PySequence_Tuple(value.get()) : PyTuple_Pack(1, value.get()));
    Ref seen = Ref::steal(items ? PySet_New(nullptr) : nullptr);
    Ref ids = Ref::steal(seen ? PyList_New(0) : nullptr);
    if (!ids) {
        return false;
    }
    const Py_ssize_t n = PyTuple_GET_SIZE(items.get());
    if (n == 0) {
        return bad_value(key, "must not be empty");
    }
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* item = PyTuple_GET_ITEM(items.get(), i);
        Ref id = exact_int_of(item);
        if (!id) {
            return PyErr_Occurred() ? false : wrong_type(key, "an int or a list of ints", item);
        }
        const int fits = rule.fits(id.get(), settings);
        if (fits <= 0) {
            return fits == 0 ? bad_value(key, rule.misfit) : false;
        }
        const int repeated = PySet_Contains(seen.get(), id.get());
        if (repeated != 0) {
            return repeated > 0 ? bad_value(key, "must not repeat an id") : false;
        }
        if (PySet_Add(seen.get(), id.get()) < 0 || PyList_Append(ids.get(), id.get()) < 0) {
            return false;
        }
    }
    kept = std::move(ids);
    return true;
}

// shard_ids: ids in range(shard_count).
bool read_shard_ids(PyObject* kwargs, PyObject*, Settings& settings)
{
    const IdRule in_range = {"needs shard_count", [](PyObject* id, const Settings& before) {
        const int low = PyObject_RichCompareBool(id, K.zero, Py_GE);
        return low > 0 ? PyObject_RichCompareBool(id, before.shard_count.get(), Py_LT) : low;
    }, "must lie in range(shard_count)"};
    return read_ids(kwargs, K.shard_ids, static_cast<bool>(settings.shard_count), in_range,
                    settings, settings.shard_ids);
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

// split: "chars" (the positional split) or "lines" (split.cpp); kept as the
// interned name.
bool read_split(PyObject* kwargs, PyObject*, Settings& settings)
{
    Ref value;
    const int present = given(kwargs, K.split, value);
    if (present <= 0) {
        return present == 0;
    }
    if (!PyUnicode_Check(value.get())) {
        return wrong_type(K.split, "a str", value.get());
    }
    for (PyObject* known : {K.chars, K.lines}) {
        const int same = PyUnicode_Compare(value.get(), known);
        if (same == 0) {
            settings.split = Ref::borrow(known);
            return true;
        }
        if (same == -1 && PyErr_Occurred()) {
            return false;
        }
    }
    return bad_value(K.split, "must be 'chars' or 'lines'");
}

// slash_command: a name Discord takes for a chat-input command: 1 to 32
// characters, each a lower-case letter, a digit, '-' or '_'.
bool read_slash_command(PyObject* kwargs, PyObject*, Settings& settings)
{
    Ref name;
    const int present = given(kwargs, K.slash_command, name);
    if (present <= 0) {
        return present == 0;
    }
    if (!PyUnicode_Check(name.get())) {
        return wrong_type(K.slash_command, "a str", name.get());
    }
    const Py_ssize_t length = PyUnicode_GET_LENGTH(name.get());
    if (length < 1 || length > 32) {
        return bad_value(K.slash_command, "must be 1 to 32 characters long");
    }
    const int kind = PyUnicode_KIND(name.get());
    const void* data = PyUnicode_DATA(name.get());
    for (Py_ssize_t i = 0; i < length; ++i) {
        const Py_UCS4 c = PyUnicode_READ(kind, data, i);
        const bool allowed = c == '-' || c == '_' || Py_UNICODE_ISDIGIT(c) ||
                             (Py_UNICODE_ISALPHA(c) && Py_UNICODE_TOLOWER(c) == c);
        if (!allowed) {
            return bad_value(K.slash_command,
                             "must hold only lower-case letters, digits, '-' and '_'");
        }
    }
    settings.slash_command = std::move(name);
    return true;
}

bool read_slash_description(PyObject* kwargs, PyObject*, Settings& settings)
{
    Ref text;
    const int present = given(kwargs, K.slash_description, text);
    if (present <= 0) {
        return present == 0;
    }
    if (!PyUnicode_Check(text.get())) {
        return wrong_type(K.slash_description, "a str", text.get());
    }
    const Py_ssize_t length = PyUnicode_GET_LENGTH(text.get());
    if (length < 1 || length > 100) {
        return bad_value(K.slash_description, "must be 1 to 100 characters long");
    }
    if (!settings.slash_command) {
        return bad_value(K.slash_description, "needs slash_command");
    }
    settings.slash_description = std::move(text);
    return true;
}

// slash_guild_ids: one guild id or a list of them, each a positive int.
bool read_slash_guild_ids(PyObject* kwargs, PyObject*, Settings& settings)
{
    const IdRule positive = {"needs slash_command", [](PyObject* id, const Settings&) {
        return PyObject_RichCompareBool(id, K.zero, Py_GT);
    }, "must hold positive ids"};
    return read_ids(kwargs, K.slash_guild_ids, static_cast<bool>(settings.slash_command), positive,
                    settings, settings.slash_guild_ids);
}

// max_messages: how many messages discord.py keeps per client, or None for
// none. discord.py takes 0 or less as its default of 1,000, which is the
// opposite of what a bot owner writing 0 means: refused, pointing at None.
bool read_max_messages(PyObject* kwargs, PyObject*, Settings& settings)
{
    Ref value;
    const int present = given(kwargs, K.max_messages, value);
    if (present <= 0) {
        return present == 0;
    }
    if (value.get() == Py_None) {
        settings.max_messages = std::move(value);
        return true;
    }
    Ref count = exact_int_of(value.get());
    if (!count) {
        return PyErr_Occurred() ? false : wrong_type(K.max_messages, "an int or None", value.get());
    }
    int overflow;
    const long long n = PyLong_AsLongLongAndOverflow(count.get(), &overflow);
    if (overflow < 0 || (overflow == 0 && n < 1)) {
        return n == -1 && PyErr_Occurred()
                   ? false
                   : bad_value(K.max_messages, "must be at least 1, or None for no message cache");
    }
    settings.max_messages = std::move(count);
    return true;
}

// discord.py refuses to chunk guilds, or to cache the members who joined,
// without the members intent; the adapter asks for that intent unless
// members_intent=False, so the conflict is known here, before any client.
bool members_intent_off(const Settings& settings)
{
    return settings.members_intent && settings.members_intent.get() == Py_False;
}

bool read_chunk_guilds(PyObject* kwargs, PyObject*, Settings& settings)
{
    Ref value;
    const int present = given(kwargs, K.chunk_guilds_at_startup, value);
    if (present <= 0) {
        return present == 0;
    }
    if (!PyBool_Check(value.get())) {
        return wrong_type(K.chunk_guilds_at_startup, "a bool", value.get());
    }
    if (value.get() == Py_True && members_intent_off(settings)) {
        return bad_value(K.chunk_guilds_at_startup,
                         "needs the members intent: it cannot be True with members_intent=False");
    }
    settings.chunk_guilds_at_startup = std::move(value);
    return true;
}

// member_cache_flags: any discord.MemberCacheFlags, kept as given, as
// discord.py's client keeps the one it gets.
bool read_member_cache_flags(PyObject* kwargs, PyObject* globals, Settings& settings)
{
    Ref value;
    const int present = given(kwargs, K.member_cache_flags, value);
    if (present <= 0) {
        return present == 0;
    }
    Ref discord = load_global(globals, K.discord);
    Ref flags_type = discord ? getattr(discord.get(), K.MemberCacheFlags) : Ref();
    const int is_flags = flags_type ? PyObject_IsInstance(value.get(), flags_type.get()) : -1;
    if (is_flags <= 0) {
        return is_flags == 0
                   ? wrong_type(K.member_cache_flags, "a discord.MemberCacheFlags", value.get())
                   : false;
    }
    if (members_intent_off(settings)) {
        Ref joined = getattr(value.get(), K.joined);
        const int caches_joined = joined ? PyObject_IsTrue(joined.get()) : -1;
        if (caches_joined != 0) {
            return caches_joined > 0
                       ? bad_value(K.member_cache_flags,
                                   "caches the members who joined, which needs the members "
                                   "intent: not with members_intent=False")
                       : false;
        }
    }
    settings.member_cache_flags = std::move(value);
    return true;
}

// --- who the bot answers and where it listens --------------------------------

// An id list of the audience settings: one positive int or a list of
// distinct ones, kept as a frozenset, so that each message's check is one
// set look-up and later changes to the host's list do not reach the adapter.
bool read_id_set(PyObject* kwargs, PyObject* key, Settings& settings, Ref& kept)
{
    const IdRule positive = {"", [](PyObject* id, const Settings&) {
        return PyObject_RichCompareBool(id, K.zero, Py_GT);
    }, "must hold positive ids"};
    Ref ids;
    if (!read_ids(kwargs, key, true, positive, settings, ids)) {
        return false;
    }
    if (ids) {
        kept = Ref::steal(PyFrozenSet_New(ids.get()));
        return static_cast<bool>(kept);
    }
    return true;
}

// The reader of an id list of the audience settings.
template <PyObject* Constants::*key, Ref Settings::*kept>
bool id_set(PyObject* kwargs, PyObject*, Settings& settings)
{
    return read_id_set(kwargs, K.*key, settings, settings.*kept);
}

// direct_messages: "allow" (the default), "deny" (DMs are ignored) or
// "only" (guild messages are ignored); kept as the interned name.
bool read_direct_messages(PyObject* kwargs, PyObject*, Settings& settings)
{
    Ref value;
    const int present = given(kwargs, K.direct_messages, value);
    if (present <= 0) {
        return present == 0;
    }
    if (!PyUnicode_Check(value.get())) {
        return wrong_type(K.direct_messages, "a str", value.get());
    }
    for (PyObject* known : {K.allow, K.deny, K.only}) {
        const int same = PyUnicode_Compare(value.get(), known);
        if (same == 0) {
            settings.direct_messages = Ref::borrow(known);
            return true;
        }
        if (same == -1 && PyErr_Occurred()) {
            return false;
        }
    }
    return bad_value(K.direct_messages, "must be 'allow', 'deny' or 'only'");
}

// A setting's key and its reader, which checks the value given and keeps it,
// false with an exception set when it is wrong. A reader may need a setting
// read before it (shard_ids needs shard_count), so the table is in the order
// they are read; a key that the reader before it reads as well has none.
using Reader = bool (*)(PyObject* kwargs, PyObject* globals, Settings& settings);
struct Setting {
    PyObject* Constants::*key;
    Reader read;
};

// The reader of a key whose value must be a bool.
template <PyObject* Constants::*key, Ref Settings::*kept>
constexpr Setting flag()
{
    return {key, [](PyObject* kwargs, PyObject*, Settings& settings) {
                return read_flag(kwargs, K.*key, settings.*kept);
            }};
}

// Every key read_settings reads first (shard_id is read only next to
// shard_count), and the one table for both names_a_setting and read_settings.
constexpr Setting settings_table[] = {
    {&Constants::command_prefix, read_command_prefix},
    {&Constants::activity_type, read_presence},
    {&Constants::activity_name, nullptr},
    flag<&Constants::members_intent, &Settings::members_intent>(),
    {&Constants::shard_count, read_shard_count},
    {&Constants::shard_ids, read_shard_ids},
    {&Constants::allowed_mentions, read_allowed_mentions},
    flag<&Constants::ignore_bots, &Settings::ignore_bots>(),
    flag<&Constants::attachments, &Settings::attachments>(),
    flag<&Constants::reply_references, &Settings::reply_references>(),
    flag<&Constants::typing, &Settings::typing>(),
    {&Constants::split, read_split},
    flag<&Constants::message_content_intent, &Settings::message_content_intent>(),
    {&Constants::slash_command, read_slash_command},
    {&Constants::slash_description, read_slash_description},
    {&Constants::slash_guild_ids, read_slash_guild_ids},
    {&Constants::max_messages, read_max_messages},
    {&Constants::chunk_guilds_at_startup, read_chunk_guilds},
    {&Constants::member_cache_flags, read_member_cache_flags},
    flag<&Constants::everyone_addresses, &Settings::everyone_addresses>(),
    flag<&Constants::role_mention_addresses, &Settings::role_mention_addresses>(),
    flag<&Constants::reply_addresses, &Settings::reply_addresses>(),
    {&Constants::free_response_channel_ids,
     id_set<&Constants::free_response_channel_ids, &Settings::free_response_channel_ids>},
    {&Constants::allowed_guild_ids, id_set<&Constants::allowed_guild_ids, &Settings::allowed_guild_ids>},
    {&Constants::allowed_channel_ids,
     id_set<&Constants::allowed_channel_ids, &Settings::allowed_channel_ids>},
    {&Constants::allowed_user_ids, id_set<&Constants::allowed_user_ids, &Settings::allowed_user_ids>},
    {&Constants::allowed_role_ids, id_set<&Constants::allowed_role_ids, &Settings::allowed_role_ids>},
    {&Constants::direct_messages, read_direct_messages},
};

// The table's keys as a frozenset, made on first use and kept for the process.
PyObject* setting_keys;

// Whether any key of `kwargs` may name a setting: one set look-up per key
// given (an exact str hashes and compares without running any code), where
// reading every setting is a dict look-up per setting, and the usual adapter
// is given only its token and logger. 1 when it may, 0, -1 on failure.
int names_a_setting(PyObject* kwargs)
{
    if (setting_keys == nullptr) {
        Ref keys = Ref::steal(PyFrozenSet_New(nullptr));
        for (const Setting& setting : settings_table) {
            if (!keys || PySet_Add(keys.get(), K.*setting.key) < 0) {
                return -1;
            }
        }
        setting_keys = keys.release();
    }
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
        // A str subclass may hash and compare in Python code of its own: for
        // such a key every setting is read as it always was.
        if (!PyUnicode_CheckExact(key)) {
            return 1;
        }
        const int found = PySet_Contains(setting_keys, key);
        if (found != 0) {
            return found;
        }
    }
    return 0;
}

}  // namespace

bool read_settings(PyObject* kwargs, PyObject* globals, Settings& settings)
{
    const int any = names_a_setting(kwargs);
    if (any <= 0) {
        return any == 0;
    }
    for (const Setting& setting : settings_table) {
        if (setting.read != nullptr && !setting.read(kwargs, globals, settings)) {
            return false;
        }
    }
    return true;
}

bool store_settings(PyObject* self, const Settings& settings)
{
    // The usual adapter is given none: nothing to keep.
    if (!settings.command_prefix && !settings.activity && !settings.shard_count &&
        !settings.shard_ids && !settings.allowed_mentions && !settings.ignore_bots &&
        !settings.attachments && !settings.reply_references && !settings.typing &&
        !settings.split && !settings.message_content_intent &&
        !settings.slash_command && !settings.max_messages &&
        !settings.chunk_guilds_at_startup && !settings.member_cache_flags &&
        !settings.everyone_addresses && !settings.role_mention_addresses &&
        !settings.reply_addresses && !settings.free_response_channel_ids &&
        !settings.allowed_guild_ids && !settings.allowed_channel_ids &&
        !settings.allowed_user_ids && !settings.allowed_role_ids && !settings.direct_messages) {
        return true;
    }
    const std::pair<PyObject*, PyObject*> kept[] = {
        {K._command_prefix, settings.command_prefix.get()},
        {K._activity, settings.activity.get()},
        {K._shard_count, settings.shard_count.get()},
        {K._shard_ids, settings.shard_ids.get()},
        {K._allowed_mentions, settings.allowed_mentions.get()},
        {K._ignore_bots, settings.ignore_bots.get()},
        {K._attachments, settings.attachments.get()},
        {K._reply_references, settings.reply_references.get()},
        {K._typing, settings.typing.get()},
        {K._split, settings.split.get()},
        {K._message_content_intent, settings.message_content_intent.get()},
        {K._slash_command, settings.slash_command.get()},
        {K._slash_description, settings.slash_description.get()},
        {K._slash_guild_ids, settings.slash_guild_ids.get()},
        {K._max_messages, settings.max_messages.get()},
        {K._chunk_guilds_at_startup, settings.chunk_guilds_at_startup.get()},
        {K._member_cache_flags, settings.member_cache_flags.get()},
        {K._everyone_addresses, settings.everyone_addresses.get()},
        {K._role_mention_addresses, settings.role_mention_addresses.get()},
        {K._reply_addresses, settings.reply_addresses.get()},
        {K._free_response_channel_ids, settings.free_response_channel_ids.get()},
        {K._allowed_guild_ids, settings.allowed_guild_ids.get()},
        {K._allowed_channel_ids, settings.allowed_channel_ids.get()},
        {K._allowed_user_ids, settings.allowed_user_ids.get()},
        {K._allowed_role_ids, settings.allowed_role_ids.get()},
        {K._direct_messages, settings.direct_messages.get()},
    };
    for (const auto& [name, value] : kept) {
        if (value != nullptr && PyObject_SetAttr(self, name, value) < 0) {
            return false;
        }
    }
    command_prefix_in_use = command_prefix_in_use || settings.command_prefix;
    send_settings_in_use = send_settings_in_use || settings.reply_references || settings.split;
    inbound_settings_in_use = inbound_settings_in_use || settings.ignore_bots ||
                              settings.attachments || settings.reply_references || settings.typing;
    typing_in_use = typing_in_use || settings.typing.get() == Py_True;
    cache_settings_in_use = cache_settings_in_use || settings.max_messages ||
                            settings.chunk_guilds_at_startup || settings.member_cache_flags;
    everyone_addresses_in_use = everyone_addresses_in_use || settings.everyone_addresses;
    address_settings_in_use = address_settings_in_use || settings.role_mention_addresses ||
                              settings.reply_addresses || settings.free_response_channel_ids;
    listen_rules_in_use = listen_rules_in_use || settings.allowed_guild_ids ||
                          settings.allowed_channel_ids || settings.allowed_user_ids ||
                          settings.allowed_role_ids || settings.direct_messages;
    for (const auto& [name, value] : kept) {
        settings_in_use = settings_in_use || value != nullptr;
    }
    return true;
}

// Looked up in the instance's own dict: no attribute read, so an adapter built
// without the setting runs exactly as one built before settings existed.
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

}  // namespace gg
