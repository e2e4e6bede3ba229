// The message command (context_menu="..."): an invocation on a message is
// taken as /ask's are (slash_invoke.cpp defers, hands over and completes
// it), its text the target message's content.
#pragma once

#include "body.hpp"

namespace gg {

// The target of a message command's invocation, read from the invocation's
// data as Discord sends it (data["target_id"], the message under
// data["resolved"]["messages"]): its id as a str in `target_id`, and in
// `text` its content cleaned as an inbound message's is (the bot's mentions
// removed, and with role_mention_addresses its role's, then the command
// prefix it starts with; stripped), "" where it has none. The body's line is
// the target's. False on failure.
bool menu_target(Coroutine* co, PyObject* self, PyObject* interaction, Ref& text, Ref& target_id);

}  // namespace gg
