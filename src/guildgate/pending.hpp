// The slash invocations waiting for the host's reply, per adapter; a private
// one kept past stop() without its interaction.
#pragma once

#include "ref.hpp"

namespace gg {

// Keeps `interaction` as the newest pending invocation of chat `chat`
// (a str), and of `alias` too when it is not NULL (in a DM, the invoker's
// user id names the same chat as the DM channel's id). Drops the expired
// ones first, so that invocations the host never answers do not pile up. A
// private one (`is_private`) is never dropped: neither on expiry nor at stop.
bool pending_add(PyObject* self, PyObject* chat, PyObject* alias, PyObject* interaction,
                 bool is_private = false);

// The pending invocation a response completes, removed from the table:
// the one its reply_to names, else the oldest of its chat. 1 with
// *interaction set (and *is_private, when it is a private one), 0 when none
// is pending, -1 on failure. The caller checks whether it has expired.
int pending_take(PyObject* self, PyObject* response, Ref& interaction, bool& is_private);

// Drops every pending invocation of `self` but the private ones: at stop(),
// whose client closes their sessions. A reply to their chats then goes out
// as an ordinary message through the next client (to its user's DM, for a
// private one, which is kept without its interaction: pending_kept).
bool pending_drop(PyObject* self);

// A private invocation whose answer failed (nothing Discord took as its
// answer, or not all of it) is pending again, as the oldest of its chat: it
// stays pending until it is answered, so that a retry of the answer is
// private too instead of going to the channel as an ordinary message.
// Its client closed meanwhile, it is kept as stop() keeps one (pending_kept).
// False on failure (its client unreadable included).
bool pending_restore(PyObject* self, PyObject* interaction);

// Whether the client `interaction` came through is closed (stop() closed
// it): 1, 0, or -1 on failure. An interaction without a client counts as
// open; a kept invocation (pending_kept) as closed.
int invocation_closed(PyObject* interaction);

// A private invocation kept without its interaction (which holds its
// client, its state and their caches): its id, channel_id, guild_id, a user
// of its user's id alone and is_expired(), what its answer in its user's DM
// reads; no token. `interaction` itself when it is one already. NULL on
// failure.
Ref pending_kept(PyObject* interaction);

}  // namespace gg
