// status() and wait_until_ready(): the bot's health and its readiness, for a
// service manager or a host's own start-up.
#pragma once

#include "descriptions.hpp"
#include "ref.hpp"

namespace gg {

extern const FunctionSpec status_spec;
extern const FunctionSpec wait_until_ready_spec;

// A start() call of `adapter` has begun: its state is made (see
// adapter_state.hpp) and the call counted as running. False on failure.
bool note_start_began(PyObject* adapter);

// That call has ended, whichever way: once no start() of the adapter runs,
// the waiters still waiting get RuntimeError. The exception being raised,
// if any, stays raised; a failure here is reported as unraisable.
void note_start_ended(PyObject* adapter);

// The bot came online (on_ready): every waiter returns. False on failure.
bool wake_ready_waiters(PyObject* adapter);

}  // namespace gg
