// The per-target turns of send_message: one response at a time per (adapter,
// target id), handed on in arrival order.
#pragma once

#include "ref.hpp"

namespace gg {

// Takes the turn when it is free (1), or queues `waiter`, a new future that
// is resolved when the turn comes (0); -1 on failure.
int take_turn(PyObject* adapter, PyObject* id, PyObject* globals, Ref& waiter);

// A queued sender leaves the queue, because its future was resolved or
// because it ends (cancelled, closed, collected) while it waits. True when the turn had been handed to it:
// it then holds the turn.
bool leave_queue(PyObject* adapter, PyObject* id, PyObject* waiter);

// Hands the turn to the first sender still waiting, or frees it. A waiter
// of another event loop is woken on its own loop; `globals` names asyncio.
void pass_turn(PyObject* adapter, PyObject* id, PyObject* globals);

}  // namespace gg
