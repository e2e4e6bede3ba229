// What the module keeps natively per adapter: the counters that status()
// reports, the start() calls running and the wait_until_ready() waiters.
//
// The adapter is an instance of a Python class (a host may subclass it), so
// it has no C struct of its own to hold them. They live in a process-wide
// table keyed by the adapter's address; a weak reference to the adapter,
// whose callback removes the entry, keeps a later object at the same address
// from finding it. A counter costs a message path one compare with the
// adapter it counted last and an increment: no attribute read, no dict.
#pragma once

#include "ref.hpp"

#include <cstdint>

namespace gg {

// The counters, in the order status() lists them.
enum Count : unsigned char {
    kMessagesSeen,        // messages discord.py gave on_message, the bot's own included
    kMessagesToHost,      // of those, the ones handed to the host as a ChatMessage
    kRepliesSent,         // send_message and stream_message calls that returned True
    kPiecesSent,          // Discord messages posted by them (an edit is none)
    kSendFailures,        // calls of either that logged a failure and returned False
    kInvocations,         // slash invocations handed to the host
    kInvocationsExpired,  // replies whose invocation had expired, sent to its channel
    kCounts
};

struct AdapterState {
    PyObject* adapter;   // borrowed: the key; the entry goes before the adapter does
    PyObject* weakref;   // owned: the weak reference whose callback removes the entry
    uint64_t counts[kCounts];
    Py_ssize_t starts;   // the adapter's start() calls that are running
    bool started;        // a start() call has run
    PyObject* waiters;   // owned list of wait_until_ready()'s futures, or NULL
};

// The adapter the last look-up asked for, and its state (NULL: it has none);
// most processes run one bot. Every change of the table for that adapter
// changes the pair too.
extern PyObject* last_adapter;
extern AdapterState* last_state;

AdapterState* find_state(PyObject* adapter);

// The state of `adapter`, or NULL when it has none (it never started). No
// Python code runs and no error is set.
inline AdapterState* state_of(PyObject* adapter)
{
    return adapter == last_adapter ? last_state : find_state(adapter);
}

// One more of `what` for `adapter` (NULL: nothing), where it has a state.
inline void count(PyObject* adapter, Count what)
{
    if (AdapterState* state = state_of(adapter)) {
        ++state->counts[what];
    }
}

// The state of `adapter`, made when it has none. NULL with an error set on
// failure, NULL with none when the object takes no weak reference (no state
// then: nothing is counted for it).
AdapterState* state_made(PyObject* adapter);

// The counters of `adapter` set back to zero, where it has a state: a
// constructor run again on it starts them afresh.
void state_reset(PyObject* adapter);

}  // namespace gg
