// The optional settings of the constructor (command prefix, presence, members
// and message content intents, sharding, mentions, the slash command,
// discord.py's caches): checked, kept on the adapter, read back.
#pragma once

#include "ref.hpp"

namespace gg {

// The settings given, each checked; empty where the key was not given.
struct Settings {
    Ref command_prefix;  // a str
    Ref activity;        // None (no presence), or (type name, activity name)
    Ref members_intent;  // True or False
    Ref shard_count;     // an int, at least 1
    Ref shard_ids;       // a list of distinct ints in range(shard_count)
    Ref allowed_mentions;  // a discord.AllowedMentions, as the host gave it
    Ref ignore_bots;       // True or False
    Ref attachments;       // True or False
    Ref reply_references;  // True or False
    Ref typing;            // True or False
    Ref split;             // "chars" or "lines"
    Ref message_content_intent;  // True or False
    Ref slash_command;      // a chat-input command name
    Ref slash_description;  // a str of 1 to 100 characters; needs slash_command
    Ref slash_guild_ids;    // a list of distinct positive ints; needs slash_command
    // discord.py's caches, under discord.py's own names, for the client:
    Ref max_messages;             // None (no message cache) or an int, at least 1
    Ref chunk_guilds_at_startup;  // True or False
    Ref member_cache_flags;       // a discord.MemberCacheFlags, as the host gave it
    // Who the bot answers and where it listens (audience.cpp); each id list
    // a frozenset of distinct positive ints:
    Ref everyone_addresses;         // True or False
    Ref role_mention_addresses;     // True or False
    Ref reply_addresses;            // True or False
    Ref free_response_channel_ids;  // channel ids (a thread's parent among them)
    Ref allowed_guild_ids;
    Ref allowed_channel_ids;
    Ref allowed_user_ids;
    Ref allowed_role_ids;
    Ref direct_messages;            // "allow", "deny" or "only", interned
};

// Checks every optional key of `kwargs`, in a fixed order; the first wrong
// one raises, naming the key.
bool read_settings(PyObject* kwargs, PyObject* globals, Settings& settings);

// Keeps the settings given, each under its private attribute of `self`.
bool store_settings(PyObject* self, const Settings& settings);

// The setting stored on the adapter under `name` (a private name): 1 with
// *value a new reference, 0 when it was not given, -1 on failure.
int adapter_setting(PyObject* self, PyObject* name, PyObject** value);

// Set once an adapter in the process has been given a command prefix. Until
// then on_message, which runs for every message, need not look for one.
extern bool command_prefix_in_use;

// Set once an adapter in the process has been given reply_references or
// split. Until then send_message need not look for either.
extern bool send_settings_in_use;
// Set once an adapter in the process has been given ignore_bots, attachments,
// reply_references or typing. Until then on_message need not look for any of them.
extern bool inbound_settings_in_use;
// Set once an adapter in the process has been given typing=True. Until then
// send_message need not look for typing indicators its reply ends.
extern bool typing_in_use;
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
// Set once an adapter in the process has been given a setting of
// discord.py's caches. Until then start need not look for them.
extern bool cache_settings_in_use;

}  // namespace gg
