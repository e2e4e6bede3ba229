// Who the bot answers: a mention through @everyone or @here alone is not for
// it; its managed role's mention, a reply to it and a free-response channel
// address it when asked; and the lists of where and for whom it listens.
#pragma once

#include "body.hpp"

namespace gg {

// A guild message that mentioned_in() found mentioning the bot: 1 when the
// mention is the bot's own (or everyone_addresses=True keeps the old rule),
// 0 when its only tie to the bot is @everyone or @here, -1 on failure.
// Reads message.mention_everyone, and message.mentions only when it is set.
int mention_is_the_bots(Coroutine* co, PyObject* message, PyObject* bot_user);

// With address_settings_in_use: 1 when a message that no mention or prefix
// addressed is addressed by the bot's role's mention, a reply to the bot or
// a free-response channel, 0 otherwise, -1 on failure.
// Reads nothing of the adapter or the message for a setting not given.
int addressed_otherwise(Coroutine* co, PyObject* message);

// With address_settings_in_use: the text without the bot's role's mentions
// (role_mention_addresses=True in a guild with the bot's managed role), or
// `text` itself; NULL on failure.
Ref without_role_mention(Coroutine* co, PyObject* message, PyObject* text);

// The same at the caller's own line: `message` is anything with a `guild`
// (a message, or an interaction whose target is one).
Ref without_bots_role_mention(Coroutine* co, PyObject* message, PyObject* text);

// With listen_rules_in_use: 1 when every given list and direct_messages
// admit the message, 0 when one refuses it, -1 on failure.
int message_admitted(Coroutine* co, PyObject* message, bool is_dm);

// The same for a slash invocation, before its text is read.
int invocation_admitted(Coroutine* co, PyObject* self, PyObject* interaction);

}  // namespace gg
