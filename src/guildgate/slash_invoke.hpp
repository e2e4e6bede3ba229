// A slash invocation: on_interaction hands it to the host as a ChatMessage,
// and the host's reply completes it.
#pragma once

#include "descriptions.hpp"
#include "ref.hpp"

namespace gg {

extern const FunctionSpec on_interaction_spec;
extern const FunctionSpec slash_piece_spec;

// Set once an invocation has been kept pending in this process; until then
// send_message need not look for one.
extern bool slash_in_use;

// How the reply to an invocation is seen: by everyone in its channel; by
// its user alone, as the interaction's ephemeral answer; or by its user
// alone in a DM, the private invocation being unable to carry it.
enum class Privacy : unsigned char { none, ephemeral, direct_message };

// For send_message: when `response` completes a pending invocation that has
// not expired, 1 with *target an object whose send(piece) replaces the
// "thinking" message and then follows up, and *id the channel id (for the
// channel's turn). An expired one is logged and gives 0, as does no pending
// one: the reply goes out as an ordinary message. -1 on failure.
int slash_reply_target(PyObject* self, PyObject* response, PyObject* globals, Ref& target, Ref& id);

// For stream_message: the pending invocation `response` completes, as
// slash_reply_target finds it: 1 with *interaction, *id (its channel id) and
// *privacy when it has not expired; an expired one is logged and gives 0, as
// does none pending; -1 on failure. A private one gives 1 however old, with
// Privacy::direct_message (logged) once its interaction cannot carry the reply.
int slash_take_invocation(PyObject* self, PyObject* response, Ref& interaction, Ref& id,
                          Privacy& privacy);

// Discord no longer knows `interaction`: logs so (one line, naming it by its
// id) and gives the partial messageable of its channel, where the reply goes
// instead. NULL on failure.
Ref slash_fallback_channel(PyObject* adapter, PyObject* interaction);

// The target of a private reply that goes to the invoker's DM: send(piece)
// opens the DM through the adapter's client the first time, posts there and
// gives the message. With `unknown`, first logs that Discord no longer knows
// `interaction` (one line, naming it by its id). NULL on failure.
Ref slash_private_target(PyObject* adapter, PyObject* interaction, PyObject* globals, bool unknown);

// The interaction whose answer `target` (a reply's target from
// slash_reply_target or slash_private_target; NULL: none) posts, for its
// token to be kept out of a failure's line. Empty with no error set when
// `target` is none of those, with one set on failure.
Ref slash_target_interaction(PyObject* target);

// The answer of `interaction` (NULL: none) failed: a private invocation
// (`target`, a reply's target, says whether it is one; NULL: it is, as a
// stream of a private invocation tells) is pending again (pending_restore),
// so that a retry of its answer is private too. False on failure.
bool slash_answer_failed(PyObject* self, PyObject* target, PyObject* interaction);

}  // namespace gg
