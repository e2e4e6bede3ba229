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

// take_turn for a delivery that keeps its turn in `turn` (a slot of its
// own): on 1 the slot holds Py_True, on 0 the queued `waiter`, which the
// delivery awaits. -1 on failure, the slot unchanged.
inline int queue_for_turn(PyObject* adapter, PyObject* id, PyObject* globals, PyObject*& turn,
                          Ref& waiter)
{
    const int taken = take_turn(adapter, id, globals, waiter);
    if (taken >= 0) {
        Py_XSETREF(turn, Py_NewRef(taken > 0 ? Py_True : waiter.get()));
    }
    return taken;
}

// The future a delivery queued in `turn` is done: true when the turn was
// handed to it (the slot then holds Py_True), false when it was resolved
// otherwise and the delivery must queue again (the slot emptied).
inline bool reach_turn(PyObject* adapter, PyObject* id, PyObject*& turn)
{
    PyObject* waiter = turn;
    turn = nullptr;
    const bool holds = leave_queue(adapter, id, waiter);
    Py_DECREF(waiter);
    if (holds) {
        turn = Py_NewRef(Py_True);
    }
    return holds;
}

// A delivery ends, whichever way: the turn it holds (`turn` is Py_True) goes
// to the next sender, and a place it has in the queue (`turn` is its queued
// future) is given up, passing the turn on if it had reached it already.
// Takes the reference to `turn`. The exception being raised, if any, is
// kept: there is one only when the delivery `failed`.
// Inline: it runs at the end of every send.
inline void end_turn(PyObject* adapter, PyObject* id, PyObject* turn, PyObject* globals,
                     bool failed)
{
    PyObject* exc = failed ? PyErr_GetRaisedException() : nullptr;
    if (turn == Py_True || leave_queue(adapter, id, turn)) {
        pass_turn(adapter, id, globals);
    }
    Py_DECREF(turn);
    if (exc != nullptr) {
        PyErr_SetRaisedException(exc);
    }
}

}  // namespace gg
