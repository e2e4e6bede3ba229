// The opt-in extras of the inbound path: ignoring bot and webhook authors,
// letting an attachment-only message through, and the raw_data entries for
// the message's own id, its attachments and what a reply quotes.
#pragma once

#include "body.hpp"
#include "settings.hpp"

namespace gg {

// 1 when the adapter was given the setting `s` and its value is true, 0 when
// it was not given or is false, -1 on failure.
int setting_on(Coroutine* co, Setting s);

// With ignore_bots on: 1 when the message's author is a bot account or the
// message came through a webhook, 0 otherwise (or with the setting off), -1
// on failure. Sets the line of each test.
int ignored_as_bot(Coroutine* co, PyObject* message);

// With attachments on: 1 when a message whose text is empty after cleaning
// has attachments, 0 otherwise (or with the setting off), -1 on failure.
int kept_for_attachments(Coroutine* co, PyObject* message);

// 1 when `obj` is a discord.<name>, as the module's globals have discord
// now (a reply's discord.Message, not a deleted message's stand-in; a
// channel's discord.Thread), 0, -1.
int is_discord(Coroutine* co, PyObject* obj, PyObject* name);

// The message `message` replies to, as discord.py resolved it: the one the
// gateway included (reference.resolved), else the one in its message cache
// (reference.cached_message); never a request. 1 with `quoted` (a
// discord.Message, or a deleted message's stand-in), 0 for no reply or
// nothing resolved, -1 on failure.
int resolved_reply(PyObject* message, Ref& quoted);

// Adds "message_id" (with reply_references on), "attachments" (with
// attachments on) and, for a reply whose quoted message discord.py resolved,
// "reply_to_text", "reply_to_user_id" and "reply_to_bot" (with reply_context
// on) to `raw`, in that order. False on failure.
bool add_extra_raw_data(Coroutine* co, PyObject* message, PyObject* raw);

}  // namespace gg
