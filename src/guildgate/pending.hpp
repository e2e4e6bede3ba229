// The slash invocations waiting for the host's reply, per adapter.
#pragma once

#include "ref.hpp"

namespace gg {

// Keeps `interaction` as the newest pending invocation of chat `chat`
// (a str), and of `alias` too when it is not NULL (in a DM, the invoker's
// user id names the same chat as the DM channel's id). Drops the expired
// ones first, so that invocations the host never answers do not pile up.
bool pending_add(PyObject* self, PyObject* chat, PyObject* alias, PyObject* interaction);

// The pending invocation a response completes, removed from the table:
// the one its reply_to names, else the oldest of its chat. 1 with
// *interaction set, 0 when none is pending, -1 on failure. The caller
// checks whether it has expired.
int pending_take(PyObject* self, PyObject* response, Ref& interaction);

// Drops every pending invocation of `self`: at stop(), whose client closes
// their sessions. A reply to their chats then goes out as an ordinary
// message through the next client.
bool pending_drop(PyObject* self);

}  // namespace gg
