// The typing indicator while the host's handler runs (the typing setting):
// discord.py's channel.typing() context, entered before the handler is
// called and left when it returns or fails.
#pragma once

#include "body.hpp"

namespace gg {

// With typing on: message.channel.typing() into `typing`, and in `enter`
// its __aenter__() for the body to await. 1 then; 0 with the setting off, or
// when the context could not be made (an Exception, logged); -1 on failure.
int start_typing(Coroutine* co, PyObject* message, PyObject*& typing, Ref& enter);

// After the awaited __aenter__() failed: an Exception is logged and cleared
// (true); anything else stays raised (false).
bool typing_not_shown(Coroutine* co);

// Leaves the context in `typing` (and empties it) by running its
// __aexit__(None, None, None) to its end; discord.py's cancels the repeating
// task and awaits nothing. The exception being raised, if any, stays raised;
// an Exception from leaving is logged. False on a failure to report.
bool stop_typing(Coroutine* co, PyObject*& typing);

}  // namespace gg
