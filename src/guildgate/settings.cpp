// The optional settings of the constructor: one checker per kind, and the
// loops over the rows (settings.hpp) that check, keep and read them back.
//
// Besides the token, a host may configure the keys of the configuration table
// (docs/configuration.md). The constructor checks each given key before
// anything else happens, so that a wrong one fails here, naming the key,
// instead of later inside discord.py; every key still reaches BaseParley.__init__. Only
// the keys given are kept, each under a private attribute of its own (the
// intents' switches go into the intents; message_content_intent is kept too,
// for start's line). An adapter given none keeps nothing and never looks for
// a setting, but for a default chosen for safety: without allowed_mentions,
// start's clients ping users only (clients.cpp).

#include "settings.hpp"

#include "attributes.hpp"
#include "constants.hpp"
#include "globals.hpp"

#include <cmath>
#include <type_traits>
#include <utility>

namespace gg {

bool command_prefix_in_use = false;
bool send_settings_in_use = false;
bool long_replies_in_use = false;
bool inbound_settings_in_use = false;
bool typing_in_use = false;
bool client_settings_in_use = false;
bool everyone_addresses_in_use = false;
bool address_settings_in_use = false;
bool listen_rules_in_use = false;
bool slash_private_in_use = false;
bool threads_in_use = false;
bool settings_in_use = false;

namespace {

// The row each row needs, found in the rows before it; its own index where
// it needs none. (A plain array: the module links no C++ runtime, which a
// checked std::array would call into.)
struct NeededRows {
    unsigned char of[setting_count];
};
constexpr NeededRows needed_rows = [] {
    NeededRows needed{};
    for (std::size_t i = 0; i < setting_count; ++i) {
        needed.of[i] = static_cast<unsigned char>(i);
        for (std::size_t j = 0; setting_rows[i].needs != nullptr && j < i; ++j) {
            if (std::string_view(setting_rows[i].needs) == setting_rows[j].key) {
                needed.of[i] = static_cast<unsigned char>(j);
            }
        }
    }
    return needed;
}();

// The rows can be checked in their order: each setting a row needs comes
// before it, and where it must be a word, it is a choice with that word; a
// bound by the setting needed has one.
consteval bool rows_are_in_order()
{
    for (std::size_t i = 0; i < setting_count; ++i) {
        const SettingRow& row = setting_rows[i];
        if (row.needs == nullptr) {
            if (row.needs_word != nullptr || row.id_bound == IdBound::below_needed) {
                return false;
            }
            continue;
        }
        if (needed_rows.of[i] == i) {
            return false;
        }
        if (row.needs_word != nullptr) {
            const SettingRow& other = setting_rows[needed_rows.of[i]];
            bool taken = false;
            for (const char* word : other.words) {
                taken = taken || (word != nullptr && std::string_view(word) == row.needs_word);
            }
            if (other.kind != Kind::choice || !taken) {
                return false;
            }
        }
    }
    return true;
}
static_assert(setting_count <= 255, "a Setting holds its row's index in a byte");
static_assert(rows_are_in_order());

// What each bit of a row's uses sets, in the order of the bits.
bool* const use_flags[] = {&command_prefix_in_use, &send_settings_in_use, &inbound_settings_in_use,
                           &typing_in_use, &client_settings_in_use,
                           &everyone_addresses_in_use, &address_settings_in_use,
                           &listen_rules_in_use, &slash_private_in_use, &threads_in_use,
                           &long_replies_in_use};

constexpr std::size_t kMaxWords = std::extent_v<decltype(SettingRow::words)>;

// A row's names, interned: made by the first check of settings that a key
// may name (so that an import pays nothing for them) and kept for the
// process, as the constants are.
struct RowNames {
    PyObject* key;
    PyObject* kept;
    PyObject* also;
    PyObject* type;
    PyObject* needs_word;
    PyObject* words[kMaxWords];
};
RowNames names[setting_count];

// The rows' keys (and second keys) as a frozenset, made once all the names are.
PyObject* setting_keys;

bool intern(PyObject*& name, const char* text)
{
    if (text == nullptr || name != nullptr) {
        return true;
    }
    name = PyUnicode_InternFromString(text);
    return name != nullptr;
}

// Makes the names, and the set of the keys once all of them are made; a
// later call after a failed one keeps what was made.
bool make_names()
{
    Ref keys = Ref::steal(PyFrozenSet_New(nullptr));
    if (!keys) {
        return false;
    }
    for (std::size_t i = 0; i < setting_count; ++i) {
        const SettingRow& row = setting_rows[i];
        RowNames& made = names[i];
        if (!intern(made.key, row.key) || !intern(made.kept, row.kept) ||
            !intern(made.also, row.also) || !intern(made.type, row.type) ||
            !intern(made.needs_word, row.needs_word)) {
            return false;
        }
        for (std::size_t w = 0; w < kMaxWords; ++w) {
            if (!intern(made.words[w], row.words[w])) {
                return false;
            }
        }
        if (PySet_Add(keys.get(), made.key) < 0 ||
            (made.also != nullptr && PySet_Add(keys.get(), made.also) < 0)) {
            return false;
        }
    }
    setting_keys = keys.release();
    return true;
}

// Whether any key of `kwargs` may name a setting: one set look-up per key
// given (an exact str hashes and compares without running any code), where
// checking every row is a dict look-up per row, and the usual adapter is
// given only its token and logger. 1 when it may, 0, -1 on failure.
int names_a_setting(PyObject* kwargs)
{
    if (setting_keys == nullptr && !make_names()) {
        return -1;
    }
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
        // A str subclass may hash and compare in Python code of its own: with
        // such a key every row is looked up in the dict itself.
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

// What a checker is given: the row, its names, the value given for its key
// (and for its second key, where it has one: NULL where not given), and the
// settings checked before it.
struct Given {
    std::size_t index;
    const SettingRow& row;
    const RowNames& names;
    PyObject* value;
    PyObject* also;
    PyObject* globals;
    const Settings& before;
};

// What the value of each kind must be, as the TypeError says it.
bool wrong_type(const Given& given, PyObject* value)
{
    const SettingRow& row = given.row;
    if (row.kind == Kind::instance) {
        PyErr_Format(PyExc_TypeError, "%U must be a discord.%s, not %T", given.names.key, row.type,
                     value);
        return false;
    }
    const char* expected = "a str";
    switch (row.kind) {
    case Kind::flag:
        expected = "a bool";
        break;
    case Kind::count:
        expected = row.none != nullptr ? "an int or None" : "an int";
        break;
    case Kind::number:
        expected = "an int or a float";
        break;
    case Kind::ids:
    case Kind::id_set:
        expected = "an int or a list of ints";
        break;
    default:
        break;
    }
    PyErr_Format(PyExc_TypeError, "%U must be %s, not %T", given.names.key, expected, value);
    return false;
}

bool bad_value(PyObject* key, const char* problem)
{
    PyErr_Format(PyExc_ValueError, "%U %s", key, problem);
    return false;
}

// A value outside its row's bounds: the row's own text, or the one made here
// from the bounds (`made`, a format taking the bounds).
template <typename... Bounds>
bool out_of_bounds(const Given& given, const char* made, Bounds... bounds)
{
    if (given.row.problem != nullptr) {
        return bad_value(given.names.key, given.row.problem);
    }
    Ref problem = Ref::steal(PyUnicode_FromFormat(made, bounds...));
    if (!problem) {
        return false;
    }
    PyErr_Format(PyExc_ValueError, "%U %U", given.names.key, problem.get());
    return false;
}

// The value checked for the setting that the row needs (borrowed).
PyObject* needed_value(const Given& given)
{
    return given.before[Setting{needed_rows.of[given.index]}];
}

// The setting the row needs, given (and, where the row says, as its word);
// false with the ValueError otherwise.
bool needs_met(const Given& given)
{
    const SettingRow& row = given.row;
    if (row.needs == nullptr) {
        return true;
    }
    PyObject* value = needed_value(given);
    if (row.needs_word == nullptr) {
        if (value == nullptr) {
            PyErr_Format(PyExc_ValueError, "%U needs %s", given.names.key, row.needs);
            return false;
        }
        return true;
    }
    // A choice is kept as its interned word.
    if (value != given.names.needs_word) {
        PyErr_Format(PyExc_ValueError, "%U needs %s='%s'", given.names.key, row.needs,
                     row.needs_word);
        return false;
    }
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

Ref check_flag(const Given& given)
{
    if (!PyBool_Check(given.value)) {
        wrong_type(given, given.value);
        return {};
    }
    return needs_met(given) ? Ref::borrow(given.value) : Ref();
}

// Whether every character of `text` fits `shape`.
bool fits_shape(PyObject* text, Shape shape)
{
    const Py_ssize_t length = PyUnicode_GET_LENGTH(text);
    const int kind = PyUnicode_KIND(text);
    const void* data = PyUnicode_DATA(text);
    switch (shape) {
    case Shape::any:
        return true;
    case Shape::no_blank_ends:
        return length == 0 || (!Py_UNICODE_ISSPACE(PyUnicode_READ(kind, data, 0)) &&
                               !Py_UNICODE_ISSPACE(PyUnicode_READ(kind, data, length - 1)));
    case Shape::command_name:
        for (Py_ssize_t i = 0; i < length; ++i) {
            const Py_UCS4 c = PyUnicode_READ(kind, data, i);
            const bool allowed = c == '-' || c == '_' || Py_UNICODE_ISDIGIT(c) ||
                                 (Py_UNICODE_ISALPHA(c) && Py_UNICODE_TOLOWER(c) == c);
            if (!allowed) {
                return false;
            }
        }
        return true;
    }
    return true;
}

Ref check_text(const Given& given)
{
    const SettingRow& row = given.row;
    PyObject* text = given.value;
    if (!PyUnicode_Check(text)) {
        wrong_type(given, text);
        return {};
    }
    const Py_ssize_t length = PyUnicode_GET_LENGTH(text);
    if (length < row.min || (row.max != 0 && length > row.max)) {
        if (row.max != 0) {
            out_of_bounds(given, "must be %lld to %lld characters long", row.min, row.max);
        }
        else if (row.min == 1) {
            out_of_bounds(given, "must not be empty");
        }
        else {
            out_of_bounds(given, "must be at least %lld characters long", row.min);
        }
        return {};
    }
    if (!fits_shape(text, row.shape)) {
        bad_value(given.names.key, row.shape == Shape::no_blank_ends
                                       ? "must not begin or end with whitespace"
                                       : "must hold only lower-case letters, digits, '-' and '_'");
        return {};
    }
    return needs_met(given) ? Ref::borrow(text) : Ref();
}

Ref check_count(const Given& given)
{
    const SettingRow& row = given.row;
    if (row.none != nullptr && given.value == Py_None) {
        return needs_met(given) ? Ref::borrow(Py_None) : Ref();
    }
    Ref count = exact_int_of(given.value);
    if (!count) {
        if (!PyErr_Occurred()) {
            wrong_type(given, given.value);
        }
        return {};
    }
    int overflow;
    const long long n = PyLong_AsLongLongAndOverflow(count.get(), &overflow);
    if (overflow < 0 || (overflow == 0 && n < row.min)) {
        if (!(n == -1 && PyErr_Occurred())) {
            if (row.none != nullptr) {
                out_of_bounds(given, "must be at least %lld, or None for %s", row.min, row.none);
            }
            else {
                out_of_bounds(given, "must be at least %lld", row.min);
            }
        }
        return {};
    }
    return needs_met(given) ? std::move(count) : Ref();
}

// A bound of a number as the shortest text that reads back as it ("0.2", "60").
Ref bound_text(double bound)
{
    char* text = PyOS_double_to_string(bound, 'r', 0, 0, nullptr);
    if (text == nullptr) {
        return {};
    }
    Ref made = Ref::steal(PyUnicode_FromString(text));
    PyMem_Free(text);
    return made;
}

Ref check_number(const Given& given)
{
    const SettingRow& row = given.row;
    PyObject* value = given.value;
    double x;
    if (PyFloat_Check(value)) {
        x = PyFloat_AS_DOUBLE(value);
    }
    else if (PyLong_Check(value) && !PyBool_Check(value)) {
        // An int too large for a double lies beyond every finite bound.
        x = PyLong_AsDouble(value);
        if (x == -1.0 && PyErr_Occurred()) {
            if (!PyErr_ExceptionMatches(PyExc_OverflowError)) {
                return {};
            }
            PyErr_Clear();
            const int negative = PyLong_IsNegative(value);
            if (negative < 0) {
                return {};
            }
            x = negative ? -HUGE_VAL : HUGE_VAL;
        }
    }
    else {
        wrong_type(given, value);
        return {};
    }
    if (std::isnan(x)) {
        out_of_bounds(given, "must not be nan");
        return {};
    }
    if (!(x >= row.low && x <= row.high)) {
        const bool has_low = std::isfinite(row.low), has_high = std::isfinite(row.high);
        Ref low = has_low ? bound_text(row.low) : Ref::borrow(Py_None);
        Ref high = has_high ? bound_text(row.high) : Ref::borrow(Py_None);
        if (!low || !high) {
            return {};
        }
        if (has_low && has_high) {
            out_of_bounds(given, "must be %U to %U", low.get(), high.get());
        }
        else if (has_low) {
            out_of_bounds(given, "must be at least %U", low.get());
        }
        else if (has_high) {
            out_of_bounds(given, "must be at most %U", high.get());
        }
        return {};
    }
    if (!needs_met(given)) {
        return {};
    }
    // A subclass's arithmetic and comparisons are Python code of the host's;
    // discord.py gets the plain number.
    if (PyFloat_CheckExact(value) || PyLong_CheckExact(value)) {
        return Ref::borrow(value);
    }
    return PyFloat_Check(value) ? Ref::steal(PyFloat_FromDouble(x)) : exact_int_of(value);
}

// 1 when `id` lies within the row's bound, 0 when not, -1 on failure.
int id_fits(const Given& given, PyObject* id)
{
    if (given.row.id_bound == IdBound::positive) {
        return PyObject_RichCompareBool(id, K.zero, Py_GT);
    }
    const int low = PyObject_RichCompareBool(id, K.zero, Py_GE);
    if (low <= 0) {
        return low;
    }
    return PyObject_RichCompareBool(id, needed_value(given), Py_LT);
}

bool id_misfit(const Given& given)
{
    if (given.row.id_bound == IdBound::positive) {
        return out_of_bounds(given, "must hold positive ids");
    }
    return out_of_bounds(given, "must lie in range(%s)", given.row.needs);
}

Ref check_ids(const Given& given)
{
    PyObject* value = given.value;
    const bool sequence = PyList_Check(value) || PyTuple_Check(value);
    if (!sequence && (!PyLong_Check(value) || PyBool_Check(value))) {
        wrong_type(given, value);
        return {};
    }
    if (!needs_met(given)) {
        return {};
    }
    Ref items = Ref::steal(sequence ? PySequence_Tuple(value) : PyTuple_Pack(1, value));
    Ref seen = Ref::steal(items ? PySet_New(nullptr) : nullptr);
    Ref ids = Ref::steal(seen ? PyList_New(0) : nullptr);
    if (!ids) {
        return {};
    }
    const Py_ssize_t n = PyTuple_GET_SIZE(items.get());
    if (n == 0) {
        bad_value(given.names.key, "must not be empty");
        return {};
    }
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* item = PyTuple_GET_ITEM(items.get(), i);
        Ref id = exact_int_of(item);
        if (!id) {
            if (!PyErr_Occurred()) {
                wrong_type(given, item);
            }
            return {};
        }
        const int fits = id_fits(given, id.get());
        if (fits <= 0) {
            if (fits == 0) {
                id_misfit(given);
            }
            return {};
        }
        const int repeated = PySet_Contains(seen.get(), id.get());
        if (repeated != 0) {
            if (repeated > 0) {
                bad_value(given.names.key, "must not repeat an id");
            }
            return {};
        }
        if (PySet_Add(seen.get(), id.get()) < 0 || PyList_Append(ids.get(), id.get()) < 0) {
            return {};
        }
    }
    return ids;
}

// The row's word equal to `text` (a str): 1 with *word, 0 when none is, -1 on failure.
int word_of(const Given& given, PyObject* text, PyObject** word)
{
    for (PyObject* known : given.names.words) {
        if (known == nullptr) {
            break;
        }
        const int same = PyUnicode_Compare(text, known);
        if (same == 0) {
            *word = known;
            return 1;
        }
        if (same == -1 && PyErr_Occurred()) {
            return -1;
        }
    }
    return 0;
}

// "must be 'a' or 'b'", "must be 'a', 'b' or 'c'", ...
bool not_a_word(const Given& given)
{
    if (given.row.problem != nullptr) {
        return bad_value(given.names.key, given.row.problem);
    }
    std::size_t count = 0;
    while (count < kMaxWords && given.names.words[count] != nullptr) {
        ++count;
    }
    Ref problem = Ref::steal(PyUnicode_FromString("must be "));
    for (std::size_t w = 0; problem && w < count; ++w) {
        const char* before = w == 0 ? "" : w + 1 == count ? " or " : ", ";
        problem = Ref::steal(PyUnicode_FromFormat("%U%s'%U'", problem.get(), before,
                                                  given.names.words[w]));
    }
    if (!problem) {
        return false;
    }
    PyErr_Format(PyExc_ValueError, "%U %U", given.names.key, problem.get());
    return false;
}

Ref check_choice(const Given& given)
{
    if (!PyUnicode_Check(given.value)) {
        wrong_type(given, given.value);
        return {};
    }
    PyObject* word = nullptr;
    const int known = word_of(given, given.value, &word);
    if (known <= 0) {
        if (known == 0) {
            not_a_word(given);
        }
        return {};
    }
    return needs_met(given) ? Ref::borrow(word) : Ref();
}

Ref check_instance(const Given& given)
{
    Ref discord = load_global(given.globals, K.discord);
    Ref type = discord ? getattr(discord.get(), given.names.type) : Ref();
    const int is_one = type ? PyObject_IsInstance(given.value, type.get()) : -1;
    if (is_one <= 0) {
        if (is_one == 0) {
            wrong_type(given, given.value);
        }
        return {};
    }
    return needs_met(given) ? Ref::borrow(given.value) : Ref();
}

// activity_type: a name such as "watching", a discord.ActivityType, or None
// for no presence. Gives the type's interned name, None, or NULL on failure.
Ref presence_type(const Given& given, PyObject* value)
{
    PyObject* key = given.names.key;
    if (value == Py_None) {
        return Ref::borrow(Py_None);
    }
    Ref name;
    if (PyUnicode_Check(value)) {
        name = Ref::borrow(value);
    }
    else {
        Ref discord = load_global(given.globals, K.discord);
        Ref kinds = discord ? getattr(discord.get(), K.ActivityType) : Ref();
        const int is_kind = kinds ? PyObject_IsInstance(value, kinds.get()) : -1;
        if (is_kind <= 0) {
            if (is_kind == 0) {
                PyErr_Format(PyExc_TypeError,
                             "%U must be a str, a discord.ActivityType or None, not %T", key, value);
            }
            return {};
        }
        name = getattr(value, K.name);
        if (!name) {
            return {};
        }
    }
    // An enum member's name may be anything: a word only when it is a str.
    PyObject* word = nullptr;
    const int known = PyUnicode_Check(name.get()) ? word_of(given, name.get(), &word) : 0;
    if (known == 0) {
        bad_value(key, "must be one of 'playing', 'listening', 'watching', 'competing'");
    }
    return known > 0 ? Ref::borrow(word) : Ref();
}

Ref check_presence(const Given& given)
{
    PyObject* name = given.also;
    Ref type_name = given.value != nullptr ? presence_type(given, given.value)
                                           : Ref::borrow(K.listening);
    if (!type_name) {
        return {};
    }
    if (name != nullptr) {
        PyObject* key = given.names.also;
        if (!PyUnicode_Check(name)) {
            PyErr_Format(PyExc_TypeError, "%U must be a str, not %T", key, name);
            return {};
        }
        if (PyUnicode_GET_LENGTH(name) == 0) {
            bad_value(key, "must not be empty");
            return {};
        }
        if (type_name.get() == Py_None) {
            bad_value(key, "cannot be given with activity_type=None, which sets no presence");
            return {};
        }
    }
    if (type_name.get() == Py_None) {
        return type_name;
    }
    return Ref::steal(PyTuple_Pack(2, type_name.get(), name != nullptr ? name : K.crewMind));
}

Ref check_value(const Given& given)
{
    switch (given.row.kind) {
    case Kind::flag:
        return check_flag(given);
    case Kind::text:
        return check_text(given);
    case Kind::count:
        return check_count(given);
    case Kind::number:
        return check_number(given);
    case Kind::ids:
        return check_ids(given);
    case Kind::id_set: {
        Ref ids = check_ids(given);
        return ids ? Ref::steal(PyFrozenSet_New(ids.get())) : Ref();
    }
    case Kind::choice:
        return check_choice(given);
    case Kind::instance:
        return check_instance(given);
    case Kind::presence:
        return check_presence(given);
    }
    return {};
}

// discord.py refuses to chunk guilds, or to cache the members who joined,
// without the members intent; the adapter asks for that intent unless
// members_intent=False, so the conflict is known here, before any client.
bool members_intent_off(const Settings& before)
{
    return before[setting("members_intent")] == Py_False;
}

}  // namespace

bool shard_id_not_given(PyObject*, PyObject*, PyObject* kwargs, const Settings&)
{
    PyObject* stray = nullptr;
    const int has_shard_id = PyDict_GetItemRef(kwargs, K.shard_id, &stray);
    Py_XDECREF(stray);
    if (has_shard_id != 0) {
        return has_shard_id < 0 ? false
                                : bad_value(K.shard_id, "is not read: give shard_ids with shard_count");
    }
    return true;
}

bool chunking_needs_members(PyObject* key, PyObject* value, PyObject*, const Settings& before)
{
    if (value == Py_True && members_intent_off(before)) {
        return bad_value(key, "needs the members intent: it cannot be True with members_intent=False");
    }
    return true;
}

bool joined_needs_members(PyObject* key, PyObject* value, PyObject*, const Settings& before)
{
    if (!members_intent_off(before)) {
        return true;
    }
    Ref joined = getattr(value, K.joined);
    const int caches_joined = joined ? PyObject_IsTrue(joined.get()) : -1;
    if (caches_joined != 0) {
        return caches_joined > 0 ? bad_value(key, "caches the members who joined, which needs the "
                                                  "members intent: not with members_intent=False")
                                 : false;
    }
    return true;
}

// Discord takes install contexts for global commands only.
bool installs_need_global(PyObject* key, PyObject* value, PyObject*, const Settings& before)
{
    if (before[setting("slash_guild_ids")] != nullptr &&
        PyUnicode_CompareWithASCIIString(value, "guild") != 0) {
        return bad_value(key, "\"user\" and \"both\" register global commands, as Discord takes "
                              "user installs for those only: not with slash_guild_ids");
    }
    return true;
}

bool archive_minutes_taken(PyObject* key, PyObject* value, PyObject*, const Settings& before)
{
    // A thread's quiet minutes only mean something with threads on.
    if (before[setting("threads")] != Py_True) {
        return bad_value(key, "needs threads=True");
    }
    int overflow = 0;
    const long long minutes = PyLong_AsLongLongAndOverflow(value, &overflow);
    if (minutes == -1 && overflow == 0 && PyErr_Occurred()) {
        return false;
    }
    const bool taken = overflow == 0 && (minutes == 60 || minutes == 1440 || minutes == 4320 ||
                                         minutes == 10080);
    return taken || bad_value(key, setting_rows[setting("thread_archive_minutes").index].problem);
}

bool check_settings(PyObject* kwargs, PyObject* globals, Settings& settings)
{
    const int any = names_a_setting(kwargs);
    if (any <= 0) {
        return any == 0;
    }
    for (std::size_t i = 0; i < setting_count; ++i) {
        const SettingRow& row = setting_rows[i];
        const RowNames& row_names = names[i];
        PyObject* found = nullptr;
        if (PyDict_GetItemRef(kwargs, row_names.key, &found) < 0) {
            return false;
        }
        Ref value = Ref::steal(found);
        Ref also;
        if (row_names.also != nullptr) {
            if (PyDict_GetItemRef(kwargs, row_names.also, &found) < 0) {
                return false;
            }
            also = Ref::steal(found);
        }
        if (!value && !also) {
            continue;
        }
        const Given given{i, row, row_names, value.get(), also.get(), globals, settings};
        Ref checked = check_value(given);
        if (!checked || (row.check != nullptr &&
                         !row.check(row_names.key, checked.get(), kwargs, settings))) {
            return false;
        }
        settings.values_[i] = checked.release();
        settings.given_ = true;
    }
    return true;
}

bool keep_settings(PyObject* self, const Settings& settings)
{
    // The usual adapter is given none: nothing to keep.
    if (!settings.given_) {
        return true;
    }
    bool kept = false;
    unsigned uses = 0;
    for (std::size_t i = 0; i < setting_count; ++i) {
        PyObject* value = settings.values_[i];
        if (value == nullptr || names[i].kept == nullptr) {
            continue;
        }
        if (PyObject_SetAttr(self, names[i].kept, value) < 0) {
            return false;
        }
        kept = true;
        uses |= setting_rows[i].uses | (value == Py_True ? setting_rows[i].uses_if_true : 0);
    }
    for (std::size_t bit = 0; bit < std::size(use_flags); ++bit) {
        *use_flags[bit] = *use_flags[bit] || (uses & (1u << bit)) != 0;
    }
    settings_in_use = settings_in_use || kept;
    return true;
}

Ref kept_setting(PyObject* self, Setting s)
{
    // The names are made: the adapter kept a setting after they were.
    return own_attribute(self, names[s.index].kept);
}

Ref kept_client_settings(PyObject* self)
{
    // Each is read before any is added, in the rows' order.
    Ref values[setting_count];
    bool any = false;
    for (std::size_t i = 0; i < setting_count; ++i) {
        if ((setting_rows[i].uses & kUseClient) != 0) {
            values[i] = kept_setting(self, Setting{static_cast<unsigned char>(i)});
            if (!values[i] && PyErr_Occurred()) {
                return {};
            }
            any = any || values[i];
        }
    }
    Ref options = Ref::steal(any ? PyDict_New() : nullptr);
    if (!options) {
        return {};
    }
    for (std::size_t i = 0; i < setting_count; ++i) {
        if (values[i] && PyDict_SetItem(options.get(), names[i].key, values[i].get()) < 0) {
            return {};
        }
    }
    return options;
}

}  // namespace gg
