// The interned names and the texts of the module, made once per process.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace gg {

// The names the module looks up, calls or passes, and the texts of its log
// lines, docstrings and defaults, created once when the module is first
// executed and kept for the life of the process (the module exists once per
// process, so the table is process-wide rather than per-module state). Not
// here: the settings' keys, private attributes and words, which their rows
// spell (settings.hpp), and a text used at one place only (an error's
// message, the slash command's words and lines, the split's fences), which
// is written there.

// Identifiers, interned; the C name is the identifier's own spelling.
#define GG_IDENTIFIERS(X)                                                      \
    X(asyncio) X(typing) X(Optional) X(List) X(BaseParley) X(ChatMessage)      \
    X(ChatResponse) X(discord) X(HAS_DISCORD) X(GuildGate) X(__test__)         \
    X(__module__) X(__qualname__) X(__doc__) X(__orig_bases__)                 \
    X(__mro_entries__) X(__prepare__) X(__init__) X(name) X(super) X(self)     \
    X(platform_name) X(start) X(stop) X(send_message) X(on_ready)              \
    X(on_message) X(_client) X(_intents) X(_running) X(Intents)                \
    X(message_content) X(members) X(token) X(logger) X(error) X(info)          \
    X(Client) X(intents) X(event) X(message) X(response) X(user) X(Activity)   \
    X(ActivityType) X(listening) X(type) X(change_presence) X(activity)        \
    X(close) X(author) X(channel) X(DMChannel) X(mentioned_in)                 \
    X(content) X(startswith) X(replace) X(strip) X(id) X(platform) X(chat_id)  \
    X(user_id) X(username) X(display_name) X(text) X(is_group) X(reply_to)     \
    X(raw_data) X(reference) X(message_id) X(guild) X(guild_id) X(channel_id)  \
    X(_handle_message) X(is_ready) X(get_channel) X(get_user) X(send)          \
    X(cr_await) X(_is_coroutine) X(warnings) X(_warn_unawaited_coroutine)        \
    X(__class__) X(fget) X(obj)

// Identifiers of what the settings reach, interned: the sharded client, the
// mention rules, the line split, a quoted reply and the DM fallback, the
// members intent.
#define GG_SETTING_IDENTIFIERS(X)                                              \
    X(shard_count) X(shard_ids) X(shard_id) X(AutoShardedClient)               \
    X(allowed_mentions) X(AllowedMentions) X(everyone) X(users) X(roles)       \
    X(replied_user) X(lines) X(MessageReference) X(fail_if_not_exists)         \
    X(dm_channel) X(create_dm) X(joined)
// Identifiers of the opt-in inbound extras: bot and webhook authors, the
// message's own id, its attachments.
#define GG_INBOUND_IDENTIFIERS(X)                                              \
    X(attachments) X(bot) X(webhook_id) X(url) X(filename) X(content_type)     \
    X(size) X(__aenter__) X(__aexit__) X(_typing_open) X(Task) X(eager_start)  \
    X(add_done_callback) X(cancelled) X(exception) X(cancel) X(current_task)   \
    X(messageable) X(_state) X(_global_over) X(is_set)
// Identifiers of who the bot answers: @everyone, its managed role, replies
// to it, threads and their parents, the words of direct_messages it tests.
#define GG_AUDIENCE_IDENTIFIERS(X)                                             \
    X(mention_everyone) X(mentions) X(self_role) X(role_mentions) X(resolved)  \
    X(cached_message) X(Thread) X(parent_id) X(deny) X(only)
// Identifiers of the delivery paths: reaching an id that no cache knows, the
// per-target turns, closing a client that is still open, and a response's files.
#define GG_DELIVERY_IDENTIFIERS(X)                                             \
    X(get_partial_messageable) X(fetch_user) X(NotFound) X(code)               \
    X(get_running_loop) X(create_future) X(set_result) X(done) X(is_closed)    \
    X(_get_running_loop) X(get_loop) X(call_soon_threadsafe) X(files)

// Identifiers of start-up's edges: cancellation, clients closed on purpose,
// and the failures whose second line says what to do.
#define GG_STARTUP_IDENTIFIERS(X)                                              \
    X(CancelledError) X(shield) X(weakref) X(WeakSet) X(add) X(ws)             \
    X(presences) X(PrivilegedIntentsRequired) X(aiohttp) X(ClientError)

// Identifiers of the slash command: registering it, its invocations.
#define GG_SLASH_IDENTIFIERS(X)                                                \
    X(get_global_commands) X(get_guild_commands) X(upsert_global_command)      \
    X(upsert_guild_command) X(application_id) X(http) X(register_slash_command) \
    X(InteractionType) X(application_command) X(data) X(options) X(value)      \
    X(interaction_id) X(defer) X(thinking) X(ephemeral) X(followup)            \
    X(edit_original_response) X(is_expired) X(types) X(SimpleNamespace)        \
    X(interaction) X(on_interaction) X(_slash_pending) X(client)

// Identifiers of the message command: its target in the invocation's data.
#define GG_MENU_IDENTIFIERS(X)                                                 \
    X(target_id) X(messages) X(target_message_id)

// Identifiers of streaming an answer: the chunks, the writes and the waits
// between them.
#define GG_STREAM_IDENTIFIERS(X)                                               \
    X(stream_message) X(chunks) X(time) X(create_task) X(edit) X(wait)          \
    X(__aiter__) X(__anext__) X(read) X(call_at)

// Identifiers of conversations: the thread opened for one, the threads the
// bot opened, the refusals remembered, what a reply quotes.
#define GG_CONVERSATION_IDENTIFIERS(X)                                         \
    X(threads) X(create_thread) X(auto_archive_duration) X(owner_id)           \
    X(TextChannel) X(HTTPException) X(Forbidden) X(_thread_refusals)           \
    X(reply_to_text) X(reply_to_user_id) X(reply_to_bot) X(Message)

// Identifiers of status() and wait_until_ready(): the health dict's keys and
// what its values are read from.
#define GG_STATUS_IDENTIFIERS(X)                                               \
    X(status) X(wait_until_ready) X(latency) X(latencies) X(guilds)   \
    X(messages_seen) X(messages_to_host) X(replies_sent) X(pieces_sent)        \
    X(send_failures) X(invocations) X(invocations_expired) X(set_exception)    \
    X(sleep)

// Identifiers spelt as a C++ keyword (or as a member of the table), interned:
// C name and spelling.
#define GG_KEYWORD_IDENTIFIERS(X) X(default_, "default") X(throw_, "throw") X(private_, "private") \
    X(ready_, "ready")

// Texts (docstrings, qualified names, log lines and their parts, the default
// prefix and presence), not interned: C name and text.
#define GG_TEXTS(X)                                                            \
    X(module_name, "parley.guildgate")                                         \
    X(parley_base, "parley.base")                                              \
    X(asyncio_coroutines, "asyncio.coroutines")                                \
    X(empty, "")                                                               \
    X(return_, "return")                                                       \
    X(bool_, "bool")                                                           \
    X(class_doc, "\n    Discord Bot adapter\u3002\n\n    configuration "       \
                 "requirements:\n      - token: Bot token (Obtained from "     \
                 "Discord Developer portal)\n    ")                            \
    X(qual_init, "GuildGate.__init__")                                         \
    X(qual_start, "GuildGate.start")                                           \
    X(qual_stop, "GuildGate.stop")                                             \
    X(qual_send_message, "GuildGate.send_message")                             \
    X(qual_on_ready, "GuildGate.start.<locals>.on_ready")                      \
    X(qual_on_message, "GuildGate.start.<locals>.on_message")                  \
    X(qual_on_interaction, "GuildGate.start.<locals>.on_interaction")          \
    X(qual_slash_send, "GuildGate.send_message.<locals>.send")                 \
    X(qual_stream_message, "GuildGate.stream_message")                         \
    X(qual_stream_read, "GuildGate.stream_message.<locals>.read")              \
    X(qual_status, "GuildGate.status")                                         \
    X(qual_wait_until_ready, "GuildGate.wait_until_ready")                     \
    X(doc_status, "GuildGate.status(self) -> dict\n\nthe bot's health: "      \
                  "whether it is online, its latency, its guilds and what "    \
                  "it has handled since it was made")                          \
    X(doc_wait_until_ready, "GuildGate.wait_until_ready(self)\n\nwait "       \
                            "until the bot is online")                         \
    X(not_started, "wait_until_ready: start() was never called")               \
    X(start_ended, "wait_until_ready: start() ended before the bot came "      \
                   "online")                                                   \
    X(qual_register_slash_command,                                             \
      "GuildGate.start.<locals>.register_slash_command")                       \
    X(doc_init, "GuildGate.__init__(self, **kwargs)")                          \
    X(doc_start, "GuildGate.start(self)\n\nstart Discord Bot")                 \
    X(doc_stop, "GuildGate.stop(self)\n\nstop Discord Bot")                    \
    X(doc_send_message, "GuildGate.send_message(self, response: "              \
                        "ChatResponse) -> bool\n\nsend message to Discord")    \
    X(doc_stream_message, "GuildGate.stream_message(self, response: "          \
                          "ChatResponse, chunks: AsyncIterable[str] | "      \
                          "Iterable[str]) -> bool\n\nsend an answer to "   \
                          "Discord while it is written, as one message "     \
                          "that grows")                                       \
    X(chunks_annotation, "AsyncIterable[str] | Iterable[str]")                 \
    X(discord_Message, "discord.Message")                                      \
    X(discord_value, "discord")                                                \
    X(crewMind, "crewMind")                                                    \
    X(bang, "!")                                                               \
    X(no_discord, "Please install discord.py: pip install discord.py")        \
    X(no_token, "Discord Bot token not yet configured")                        \
    X(start_failed, "Discord Bot start failed: ")                              \
    X(logged_in, "Discord Bot logged in: ")                                    \
    X(stopped, "Discord Bot stopped")                                          \
    X(not_found, "Cannot find channel/user: ")                                 \
    X(send_failed, "send message failed: ")                                    \
    X(bad_reply_to, "reply_to is not a Discord message id, the reply goes "    \
                    "out without quoting: ")                                   \
    X(stream_failed, "stream message failed: ")                               \
    X(stream_replaced, "A streamed message was deleted; a new message takes "  \
                       "its place: ")                                          \
    X(typing_failed, "Cannot show typing: ")                                   \
    X(thread_refused, "Cannot open a thread in channel %s, the conversation "  \
                      "stays in the channel: ")                                \
    X(token_hidden, "<token hidden>")                                          \
    X(slash_registered, "registered")                                          \
    X(slash_unchanged, "already registered")                                   \
    X(no_message_content, "Discord Bot runs without the Message Content "      \
                          "intent: prefix commands work only in direct "       \
                          "messages; mentions and direct messages are "        \
                          "answered as before")                                \
    X(intents_refused, "Discord refused the privileged intents asked for: ")   \
    X(intent_members, "members (Server Members Intent)")                       \
    X(intent_presences, "presences (Presence Intent)")                         \
    X(intent_message_content, "message_content (Message Content Intent)")      \
    X(intent_none, "none")                                                     \
    X(list_separator, ", ")                                                    \
    X(intents_enable, ". Enable them for the bot under Privileged Gateway "    \
                      "Intents in the Discord Developer Portal")               \
    X(intents_without_members, ", or pass members_intent=False to start "      \
                               "without members")                              \
    X(full_stop, ".")                                                          \
    X(gateway_failed, "Discord accepted the token, but the connection to its " \
                      "gateway failed: ")                                      \
    X(gateway_not_token, ". The gateway failed, not the token: check that "    \
                         "this machine can reach Discord's gateway (firewall, "\
                         "proxy) and whether Discord reports an outage.")

struct Constants {
#define GG_FIELD(name, ...) PyObject* name;
    GG_IDENTIFIERS(GG_FIELD)
    GG_SETTING_IDENTIFIERS(GG_FIELD)
    GG_INBOUND_IDENTIFIERS(GG_FIELD)
    GG_AUDIENCE_IDENTIFIERS(GG_FIELD)
    GG_DELIVERY_IDENTIFIERS(GG_FIELD)
    GG_STARTUP_IDENTIFIERS(GG_FIELD)
    GG_SLASH_IDENTIFIERS(GG_FIELD)
    GG_STREAM_IDENTIFIERS(GG_FIELD)
    GG_MENU_IDENTIFIERS(GG_FIELD)
    GG_STATUS_IDENTIFIERS(GG_FIELD)
    GG_CONVERSATION_IDENTIFIERS(GG_FIELD)
    GG_KEYWORD_IDENTIFIERS(GG_FIELD)
    GG_TEXTS(GG_FIELD)
#undef GG_FIELD
    PyObject* empty_tuple;
    PyObject* zero;             // 0
    PyObject* from_typing;      // ("Optional", "List")
    PyObject* from_parley_base; // ("BaseParley", "ChatMessage", "ChatResponse")
    PyObject* kw_client;        // ("intents", "allowed_mentions")
    PyObject* kw_mentions;      // ("everyone", "users", "roles", "replied_user")
    PyObject* kw_activity;      // ("activity",)
    PyObject* kw_reference;     // ("reference",)
    PyObject* kw_message_reference;  // ("message_id", "channel_id", "fail_if_not_exists")
    PyObject* kw_content;       // ("content",)
    PyObject* kw_wait;          // ("wait",)
    PyObject* kw_defer_private; // ("thinking", "ephemeral")
    PyObject* kw_wait_private;  // ("wait", "ephemeral")
    PyObject* kw_type_name;     // ("type", "name")
    PyObject* kw_chat_message;  // the eight ChatMessage keywords, in order
    PyObject* kw_create_thread; // ("name", "auto_archive_duration")
    PyObject* kw_eager_start;   // ("eager_start",)
    PyObject* kw_files;         // ("files",)
    PyObject* kw_files_reference;  // ("files", "reference")
    PyObject* kw_files_ephemeral;  // ("files", "ephemeral")
    PyObject* archive_minutes;  // 1440, a thread's quiet minutes unless configured
    bool ready;
};

// Declared here and defined once in constants.cpp, so all files that include this header share one
// table. Read it only after create_constants has returned true: CacheOptions, for example, copies
// three of its pointers whenever one is constructed, and an object built during static
// initialization would copy NULLs.
extern Constants K;

// Creates the table above. Idempotent: a later import attempt after a failed
// one keeps what the table already has.
bool create_constants();

}  // namespace gg
