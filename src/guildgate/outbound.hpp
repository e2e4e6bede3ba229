// What every delivery to a chat needs, for send_message and stream_message:
// the bot ready, the target looked up, the pieces of a long text, and the
// reference a reply quotes with (Discord's NotFound is discord_errors.hpp's).
#pragma once

#include "attributes.hpp"
#include "body.hpp"
#include "discord_errors.hpp"

namespace gg {

// The longest piece Discord takes in one message, in code points.
constexpr Py_ssize_t kPieceLength = 2000;

// The bot is started and ready, and the response names a chat: 1; 0 when
// there is nothing to send to; -1 on failure.
int ready_to_send(PyObject* self, PyObject* response);

// self._client.<lookup>(int(response.chat_id)), the call place's answer kept
// in `answer`; `id` receives the integer.
Ref look_up(PyObject* self, PyObject* response, PyObject* lookup, MethodAnswer& answer, Ref& id);

// self._client.get_partial_messageable(id): a target for an id that neither
// cache knows, which costs no request until its first piece goes out.
Ref partial_messageable(PyObject* self, PyObject* id);

// The lines find_target stores in its caller's `line` as it goes: the
// caller's own, from its line table.
struct TargetLines {
    int16_t get_channel, if_channel, get_user, if_user, partial;
};

// Where `response` goes: self._client.get_channel(id), else get_user(id),
// else a partial messageable of the id, with `partial` set (neither cache
// knows it: a DM channel, which discord.py keeps none of for incoming
// messages, a user no longer cached, or nothing Discord knows; sending
// tells which). `id` receives the integer, as look_up's. Empty on failure.
Ref find_target(int16_t& line, const TargetLines& lines, PyObject* self, PyObject* response,
                Ref& id, bool& partial);


// The pieces of a text longer than one message, cut every kPieceLength
// positions (split="chars").
Ref split_text(PyObject* text, Py_ssize_t length);

// 1 when the adapter was given split="lines", 0 when not, -1 on failure.
int splits_by_lines(PyObject* self);

// With reply_references=True, a response's non-empty reply_to (a response
// without one is read as having ""): its message id goes to *reply_id. One
// that is no decimal id gets one log line (at the body's line `bad_line`),
// and the reply goes out unquoted. The body is at `line` while reading it.
bool read_reply_to(Coroutine* co, PyObject* self, PyObject* response, PyObject** reply_id,
                   int line, int bad_line);

// discord.MessageReference(message_id=reply_id, channel_id=where.id,
// fail_if_not_exists=False): a quoted message deleted meanwhile leaves a
// plain message, not a failed send.
Ref make_reference(PyObject* globals, PyObject* reply_id, PyObject* where);

}  // namespace gg
