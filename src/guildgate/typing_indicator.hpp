// The typing indicator while the host's handler runs (the typing setting):
// discord.py's channel.typing() context, entered before the handler is
// called and left when it returns or fails, or as soon as the first piece of
// a reply to the message's chat has gone out.
#pragma once

#include "body.hpp"

namespace gg {

// With typing on: message.channel.typing() into `typing` (held with the ids
// of its chat), and in `enter` its __aenter__() for the body to await. 1
// then; 0 with the setting off, or when the context could not be made (an
// Exception, logged); -1 on failure. `is_dm`: the message came in a DM.
int start_typing(Coroutine* co, PyObject* message, bool is_dm, PyObject*& typing, Ref& enter);

// After the awaited __aenter__() failed: an Exception is logged and cleared
// (true); anything else stays raised (false).
bool typing_not_shown(Coroutine* co);

// After the awaited __aenter__() finished: the context in `typing` is open
// for its chat, for a reply to end it. An Exception is logged and cleared
// (the context is then left only as the handler ends); false when anything
// else is raised.
bool typing_shown(Coroutine* co, PyObject* typing);

// Leaves the context in `typing` (and empties it) by running its
// __aexit__(None, None, None) to its end, unless a reply has left it
// already; discord.py's cancels the repeating task and awaits nothing. The
// exception being raised, if any, stays raised; an Exception from leaving is
// logged. False on a failure to report, which is raised with the one being
// raised before as its context.
bool stop_typing(Coroutine* co, PyObject*& typing);

// After the first piece of a reply (or its whole text) went out to `target`
// (the id send_message resolved the reply's chat_id to, or NULL): leaves
// every context of `self` open for that chat, as stop_typing does, at the
// body's line `line`. False on a failure to report.
bool reply_ends_typing(Coroutine* co, PyObject* self, PyObject* target, int line);

}  // namespace gg
