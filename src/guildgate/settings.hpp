// The optional settings of the constructor, one row each: its key, the
// private attribute the adapter keeps it under, its kind with the kind's
// bounds, the setting it needs and the in-use flags it sets. Checking,
// keeping, the in-use flags and reading back are loops over the rows
// (settings.cpp); a new setting of an existing kind is a row here and the
// code that acts on it.
#pragma once

#include "ref.hpp"

#include <cstddef>
#include <iterator>
#include <limits>
#include <string_view>

namespace gg {

// What a setting's value must be, and what the adapter keeps of it. Every
// kind first checks the value's type (TypeError "<key> must be <what>, not
// <type>"), then its bounds (ValueError "<key> <problem>"), then the setting
// it needs, except `ids` and `id_set`, whose ids are checked after the
// setting they need; a row's own check runs last.
enum class Kind : unsigned char {
    flag,      // True or False; kept as given
    text,      // a str of `min` to `max` characters (no upper bound with max 0),
               // of `shape`; kept as given
    count,     // an int, not a bool, of at least `min`, or None where `none`
               // says what None stands for; kept as an exact int, or None
    number,    // an int or a float, not a bool, not nan, from `low` to `high`;
               // kept as an exact int or float
    ids,       // an int, or a list or tuple of distinct ints, each within `id_bound`;
               // kept as a list of its own, which later changes to the host's
               // list do not reach
    id_set,    // the same, kept as a frozenset: a list each message is checked
               // against, in one set look-up
    choice,    // a str equal to one of `words`; kept as the interned word
    instance,  // an instance of discord.`type`; kept as given
    presence,  // the presence: the key (activity_type: one of `words`, a
               // discord.ActivityType or None) and `also` (activity_name, a
               // non-empty str); kept as (type name, name), or None for none
};

// What a text's characters must be.
enum class Shape : unsigned char {
    any,
    // Neither its first nor its last character is whitespace: the command
    // prefix is tested on the raw content and removed from the stripped text,
    // and blanks at either end would make the two disagree.
    no_blank_ends,
    // Lower-case letters, digits, '-' and '_': a chat-input command's name.
    command_name,
};

// Where each id must lie.
enum class IdBound : unsigned char {
    positive,      // above 0
    below_needed,  // in range(the setting it needs)
};

// The in-use flags below, as bits of a row.
enum Use : unsigned {
    kUseCommandPrefix = 1 << 0,  // command_prefix_in_use
    kUseSend = 1 << 1,           // send_settings_in_use
    kUseInbound = 1 << 2,        // inbound_settings_in_use
    kUseTyping = 1 << 3,         // typing_in_use
    kUseClient = 1 << 4,         // client_settings_in_use; the setting goes to
                                 // discord.py's client under its own key
    kUseEveryone = 1 << 5,       // everyone_addresses_in_use
    kUseAddress = 1 << 6,        // address_settings_in_use
    kUseListen = 1 << 7,         // listen_rules_in_use
    kUsePrivate = 1 << 8,        // slash_private_in_use
    kUseThreads = 1 << 9,        // threads_in_use
    kUseLongReplies = 1 << 10,    // long_replies_in_use
};

class Settings;

// A check that no kind expresses: a conflict with a setting read before it, a
// stray key beside this one. Runs once the value passed its kind's checks;
// false with the error set.
using Check = bool (*)(PyObject* key, PyObject* value, PyObject* kwargs, const Settings& before);

// The checks of settings.cpp that no kind expresses.
bool shard_id_not_given(PyObject* key, PyObject* value, PyObject* kwargs, const Settings& before);
bool chunking_needs_members(PyObject* key, PyObject* value, PyObject* kwargs,
                            const Settings& before);
bool joined_needs_members(PyObject* key, PyObject* value, PyObject* kwargs,
                          const Settings& before);
bool installs_need_global(PyObject* key, PyObject* value, PyObject* kwargs,
                          const Settings& before);
bool archive_minutes_taken(PyObject* key, PyObject* value, PyObject* kwargs,
                           const Settings& before);

struct SettingRow {
    const char* key;             // the constructor's keyword
    const char* kept = nullptr;  // the private attribute it is kept under; none: not kept
    Kind kind;
    long long min = 0;  // text: the least length; count: the least value
    long long max = 0;  // text: the greatest length, 0 for none
    double low = -std::numeric_limits<double>::infinity();  // number: the least value
    double high = std::numeric_limits<double>::infinity();  // number: the greatest
    Shape shape = Shape::any;                 // text
    IdBound id_bound = IdBound::positive;     // ids
    const char* words[5] = {};                // choice, presence: the words taken
    const char* type = nullptr;               // instance: the name of discord's type
    const char* none = nullptr;               // count: what None stands for, where taken
    const char* also = nullptr;               // presence: the second key it reads
    const char* needs = nullptr;              // the key of a setting before this row
                                              // that must be given with this one
    const char* needs_word = nullptr;         // ... and be this word (a choice's)
    Check check = nullptr;
    unsigned uses = 0;          // the in-use flags it sets when given
    unsigned uses_if_true = 0;  // ... and when given as True
    const char* problem = nullptr;   // the bounds' error text where not the kind's own
};

// Every setting, in the order they are checked (a row may need one before it)
// and kept. Each error text names the key and never quotes the value:
// whatever was passed by mistake (the token, say) stays out of the message.
inline constexpr SettingRow setting_rows[] = {
    {.key = "command_prefix", .kept = "_command_prefix", .kind = Kind::text, .min = 1,
     .shape = Shape::no_blank_ends, .uses = kUseCommandPrefix},
    {.key = "activity_type", .kept = "_activity", .kind = Kind::presence,
     .words = {"playing", "listening", "watching", "competing"}, .also = "activity_name"},
    // Goes into the intents (constructor.cpp).
    {.key = "members_intent", .kind = Kind::flag},
    // A sharded bot is given its shards by discord.py's shard_id; this adapter
    // takes shard_ids, and would otherwise run every shard in every process.
    {.key = "shard_count", .kept = "_shard_count", .kind = Kind::count, .min = 1,
     .check = shard_id_not_given},
    {.key = "shard_ids", .kept = "_shard_ids", .kind = Kind::ids,
     .id_bound = IdBound::below_needed, .needs = "shard_count"},
    // Kept as given, so that every client the adapter creates gets the host's
    // own object, as a client constructed by the host would.
    {.key = "allowed_mentions", .kept = "_allowed_mentions", .kind = Kind::instance,
     .type = "AllowedMentions"},
    {.key = "ignore_bots", .kept = "_ignore_bots", .kind = Kind::flag, .uses = kUseInbound},
    {.key = "attachments", .kept = "_attachments", .kind = Kind::flag, .uses = kUseInbound},
    {.key = "reply_references", .kept = "_reply_references", .kind = Kind::flag,
     .uses = kUseSend | kUseInbound},
    {.key = "typing", .kept = "_typing", .kind = Kind::flag, .uses = kUseInbound,
     .uses_if_true = kUseTyping},
    // "chars": the positional split; "lines": split.cpp.
    {.key = "split", .kept = "_split", .kind = Kind::choice, .words = {"chars", "lines"},
     .uses = kUseSend},
    // The least seconds between two writes of a message that stream_message grows.
    {.key = "stream_interval", .kept = "_stream_interval", .kind = Kind::number, .low = 0.2,
     .high = 60, .problem = "must be between 0.2 and 60 seconds"},
    // Goes into the intents, and is kept too, for start's line.
    {.key = "message_content_intent", .kept = "_message_content_intent", .kind = Kind::flag},
    // A name Discord takes for a chat-input command.
    {.key = "slash_command", .kept = "_slash_command", .kind = Kind::text, .min = 1, .max = 32,
     .shape = Shape::command_name},
    {.key = "slash_description", .kept = "_slash_description", .kind = Kind::text, .min = 1,
     .max = 100, .needs = "slash_command"},
    {.key = "slash_guild_ids", .kept = "_slash_guild_ids", .kind = Kind::ids,
     .needs = "slash_command"},
    // discord.py's caches, under discord.py's own names, for the client.
    // discord.py takes a max_messages of 0 or less as its default of 1,000,
    // the opposite of what a bot owner writing 0 means: refused, pointing at None.
    {.key = "max_messages", .kept = "_max_messages", .kind = Kind::count, .min = 1,
     .none = "no message cache", .uses = kUseClient},
    {.key = "chunk_guilds_at_startup", .kept = "_chunk_guilds_at_startup", .kind = Kind::flag,
     .check = chunking_needs_members, .uses = kUseClient},
    // Kept as given, as discord.py's client keeps the one it gets.
    {.key = "member_cache_flags", .kept = "_member_cache_flags", .kind = Kind::instance,
     .type = "MemberCacheFlags", .check = joined_needs_members, .uses = kUseClient},
    // The seconds discord.py's client waits after the gateway's READY for the
    // guilds it lists before it calls on_ready (2 by default).
    {.key = "guild_ready_timeout", .kept = "_guild_ready_timeout", .kind = Kind::number,
     .low = 0, .uses = kUseClient},
    // Who the bot answers and where it listens (audience.cpp).
    {.key = "everyone_addresses", .kept = "_everyone_addresses", .kind = Kind::flag,
     .uses = kUseEveryone},
    {.key = "role_mention_addresses", .kept = "_role_mention_addresses", .kind = Kind::flag,
     .uses = kUseAddress},
    {.key = "reply_addresses", .kept = "_reply_addresses", .kind = Kind::flag,
     .uses = kUseAddress},
    {.key = "free_response_channel_ids", .kept = "_free_response_channel_ids",
     .kind = Kind::id_set, .uses = kUseAddress},
    {.key = "allowed_guild_ids", .kept = "_allowed_guild_ids", .kind = Kind::id_set,
     .uses = kUseListen},
    {.key = "allowed_channel_ids", .kept = "_allowed_channel_ids", .kind = Kind::id_set,
     .uses = kUseListen},
    {.key = "allowed_user_ids", .kept = "_allowed_user_ids", .kind = Kind::id_set,
     .uses = kUseListen},
    {.key = "allowed_role_ids", .kept = "_allowed_role_ids", .kind = Kind::id_set,
     .uses = kUseListen},
    // "allow" (the default); "deny": DMs are ignored; "only": guild messages are.
    {.key = "direct_messages", .kept = "_direct_messages", .kind = Kind::choice,
     .words = {"allow", "deny", "only"}, .uses = kUseListen},
    // True: /ask takes an optional option `private`, whose answer only its
    // user sees (slash_register.cpp, slash_invoke.cpp).
    {.key = "slash_private", .kept = "_slash_private", .kind = Kind::flag,
     .needs = "slash_command", .uses_if_true = kUsePrivate},
    // The name of a message context-menu command (context_menu.cpp): Discord
    // takes 1 to 32 characters, spaces and capitals included.
    {.key = "context_menu", .kept = "_context_menu", .kind = Kind::text, .min = 1, .max = 32,
     .shape = Shape::no_blank_ends},
    // Where the commands can be installed and used (slash_register.cpp):
    // "guild" registers them as without it; "user" and "both" add the user
    // install, and DMs and group DMs wherever the user is.
    {.key = "slash_installs", .kept = "_slash_installs", .kind = Kind::choice,
     .words = {"guild", "user", "both"}, .needs = "slash_command", .check = installs_need_global},
    // A thread per conversation (threads.cpp): opened on an addressed guild
    // text-channel message, archived after thread_archive_minutes of quiet,
    // one of the four durations Discord takes.
    {.key = "threads", .kept = "_threads", .kind = Kind::flag, .uses = kUseThreads},
    {.key = "thread_archive_minutes", .kept = "_thread_archive_minutes", .kind = Kind::count,
     .min = 60, .check = archive_minutes_taken,
     .problem = "must be 60, 1440, 4320 or 10080"},
    // What a reply quotes, in raw_data (inbound_extras.cpp).
    {.key = "reply_context", .kept = "_reply_context", .kind = Kind::flag, .uses = kUseInbound},
    // "split" (the default): a long reply goes out in pieces; "file": one
    // message of its first piece with the whole text as reply.md (files_out.cpp).
    {.key = "long_replies", .kept = "_long_replies", .kind = Kind::choice,
     .words = {"split", "file"}, .uses = kUseLongReplies},
    // The code points above which long_replies="file" sends a file (4000 by default).
    {.key = "file_over", .kept = "_file_over", .kind = Kind::count, .min = 2000,
     .needs = "long_replies", .needs_word = "file"},
};

inline constexpr std::size_t setting_count = std::size(setting_rows);

// A setting, by its row.
struct Setting {
    unsigned char index;
};

void not_a_setting_key();  // never defined: a call of it is no constant expression

// The setting of `key`; a key that no row has does not compile.
consteval Setting setting(std::string_view key)
{
    for (std::size_t i = 0; i < setting_count; ++i) {
        if (key == setting_rows[i].key) {
            return Setting{static_cast<unsigned char>(i)};
        }
    }
    not_a_setting_key();
    return {};
}

// The settings given to one constructor call, each checked; read by the
// constructor, then kept on the adapter.
class Settings {
public:
    Settings() = default;
    ~Settings()
    {
        if (given_) {
            for (PyObject* value : values_) {
                Py_XDECREF(value);
            }
        }
    }
    Settings(const Settings&) = delete;
    Settings& operator=(const Settings&) = delete;

    // The value checked for `s` (borrowed), or NULL where it was not given.
    PyObject* operator[](Setting s) const noexcept { return values_[s.index]; }

private:
    friend bool check_settings(PyObject* kwargs, PyObject* globals, Settings& settings);
    friend bool keep_settings(PyObject* self, const Settings& settings);

    PyObject* values_[setting_count] = {};
    bool given_ = false;  // some value was checked
};

// Checks every optional key of `kwargs`, row by row; the first wrong one
// raises, naming the key.
bool check_settings(PyObject* kwargs, PyObject* globals, Settings& settings);

// Keeps the settings given, each under its private attribute of `self`, and
// sets the in-use flags of those given.
bool keep_settings(PyObject* self, const Settings& settings);

// Set once an adapter in the process has kept a setting. Until then no
// adapter has any to look up, and looking in an instance's dict would make
// one for an adapter that keeps its attributes in place, slowing every later
// read of them.
extern bool settings_in_use;

// The two reads below, past their test of the flags.
Ref kept_setting(PyObject* self, Setting s);
Ref kept_client_settings(PyObject* self);

// The setting `s` kept on `self`, read from the instance's own dict (no
// attribute read, so that a host's attribute or property of that name is
// never run). A new reference; empty with no error set when the adapter was
// not given it, or when no adapter in the process kept any setting; empty
// with an error set on failure (setting_failed tells which).
inline Ref adapter_setting(PyObject* self, Setting s)
{
    return settings_in_use ? kept_setting(self, s) : Ref();
}

// Set once an adapter in the process has been given a setting that goes to
// discord.py's client. Until then start need not look for one.
extern bool client_settings_in_use;

// The settings kept on `self` that discord.py's client takes under their own
// keys (the rows with kUseClient), as a dict of key to value in the rows'
// order. A new reference; empty with no error set when none was given;
// empty with an error set on failure (setting_failed tells which).
inline Ref client_settings(PyObject* self)
{
    return client_settings_in_use ? kept_client_settings(self) : Ref();
}

// Whether an empty answer of adapter_setting or client_settings is a
// failure: the error is asked for only once an adapter kept a setting, since
// until then neither looks anywhere. It speaks for the answer alone: a caller
// that may pass an empty `self` tests that first.
inline bool setting_failed(const Ref& answer)
{
    return !answer && settings_in_use && PyErr_Occurred() != nullptr;
}

// Set once an adapter in the process has been given a command prefix. Until
// then on_message, which runs for every message, need not look for one.
extern bool command_prefix_in_use;

// Set once an adapter in the process has been given reply_references or
// split. Until then send_message need not look for either.
extern bool send_settings_in_use;
// Set once an adapter in the process has been given ignore_bots, attachments,
// reply_references or typing. Until then on_message need not look for any of them.
extern bool inbound_settings_in_use;
// Set once an adapter in the process has been given everyone_addresses.
// Until then a mention through @everyone alone is never for the bot.
extern bool everyone_addresses_in_use;
// Set once an adapter in the process has been given role_mention_addresses,
// reply_addresses or free_response_channel_ids. Until then a message is
// addressed by DM, mention or prefix only.
extern bool address_settings_in_use;
// Set once an adapter in the process has been given one of the allowed_*
// lists or direct_messages. Until then every message and invocation is heard.
extern bool listen_rules_in_use;
// Set once an adapter in the process has been given threads. Until then
// on_message never looks for a thread to open or one the bot opened.
extern bool threads_in_use;
// Set once an adapter in the process has been given long_replies. Until then
// send_message need not look for it.
extern bool long_replies_in_use;
// Set once an adapter in the process has been given typing=True. Until then
// send_message need not look for typing indicators its reply ends.
extern bool typing_in_use;
// Set once an adapter in the process has been given slash_private=True.
// Until then no invocation is private, and its option is never looked for.
extern bool slash_private_in_use;

}  // namespace gg
