// The typing indicator while the host's handler runs (the typing setting):
// discord.py's channel.typing() context, started as the handler is called
// (without waiting for Discord's answer) and shared by the messages of its
// chat being handled; left when the last of them is done, or as soon as the
// first piece of a reply to the chat has gone out.
#pragma once

#include "body.hpp"

namespace gg {

// With typing on: the indicator of the message's chat into `typing` (its
// holder), started without waiting for Discord's answer, or shared with the
// messages of that chat being handled. 1 then; 0 with the setting off, or
// when it could not be started (an Exception, logged); -1 on failure.
// `is_dm`: the message came in a DM. `where`: the channel the conversation
// goes on in, where not the message's own (a thread opened for it).
int start_typing(Coroutine* co, PyObject* message, bool is_dm, PyObject*& typing,
                 PyObject* where = nullptr);

// Empties `typing`; the last message sharing its indicator leaves it by
// running its context's __aexit__(None, None, None) to its end, unless a
// reply has left it already; discord.py's cancels the repeating task and
// awaits nothing. One still being entered is given up instead: its
// entering task is cancelled, so that its post is not made or retried. The
// exception being raised, if any, stays raised; an Exception from leaving is
// logged. False on a failure to report, which is raised with the one being
// raised before as its context.
bool stop_typing(Coroutine* co, PyObject*& typing);

// After the first piece of a reply (or its whole text) went out to `target`
// (the id send_message resolved the reply's chat_id to, or NULL): leaves
// the indicator of `self` open for that chat, as stop_typing does, at the
// body's line `line`. False on a failure to report.
bool reply_ends_typing(Coroutine* co, PyObject* self, PyObject* target, int line);

// At stop(): the adapter's open indicators are no longer listed, so that the
// next client's messages show typing of their own (the closed client's
// repeats end with its session). The ones still being entered are given up,
// as stop_typing does, before the client's session closes under their posts;
// each other is still left by its messages, or by nothing more once none
// holds it. A failure to give one up is logged; false with anything else
// raised. `globals`: the module namespace whose `asyncio` is asked for the
// task running now.
bool typing_drop(PyObject* self, PyObject* globals);

}  // namespace gg
