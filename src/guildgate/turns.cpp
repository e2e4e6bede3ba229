// The per-target turns of send_message: one response at a time per target.
//
// A long response goes out as several messages. Two responses to one target
// that overlapped would interleave their pieces, so each delivery holds the
// turn of its (adapter, target id) from before its first piece until after
// its last. A free turn is taken with one insert into a hash table and given
// back with one removal: an uncontended send makes no Python-level call. A
// sender that finds the turn taken queues a future of the running loop and
// awaits it; turns are handed on in arrival order, and a response to another
// target never waits. The table is process-wide, like the constants; keying
// it by the adapter keeps two bots (and so two event loops) apart.
//
// The table is open addressing with linear probing, in memory from PyMem: a
// table that cannot grow fails the send with MemoryError. Removal shifts the
// entries that follow back into the gap, so no entry is ever a tombstone.
// Entries move when the table changes, so no pointer into it is kept across
// anything that can run Python code. The table is never freed: once made, a
// free turn is taken without allocating.

#include "turns.hpp"

#include "attributes.hpp"
#include "constants.hpp"
#include "globals.hpp"

#include <cstdint>

namespace gg {

namespace {

struct Turn {
    PyObject* adapter;    // owned; NULL for a free entry
    PyObject* id;         // owned: an exact int, the target id as converted for the lookup
    Py_hash_t hash;       // of the pair
    PyObject* waiters;    // owned list of the queued senders' futures, first come first,
                          // made when the first one queues
    PyObject* handed_to;  // owned: the future the last hand-over resolved, until its
                          // sender takes the turn up
};

struct TurnTable {
    Turn* entries = nullptr;
    size_t mask = 0;  // capacity - 1; the capacity is a power of two
    size_t used = 0;
};

TurnTable turns;

Py_hash_t turn_hash(PyObject* adapter, PyObject* id)
{
    // An exact int's hash is computed in C and cannot fail.
    const auto id_hash = static_cast<uint64_t>(PyObject_Hash(id));
    const auto where = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(adapter));
    return static_cast<Py_hash_t>(id_hash ^ (where * 0x9E3779B97F4A7C15ULL));
}

// Two exact ints: equal without running Python code.
bool same_target(const Turn& turn, PyObject* adapter, PyObject* id, Py_hash_t hash)
{
    return turn.adapter == adapter && turn.hash == hash &&
           (turn.id == id || PyObject_RichCompareBool(turn.id, id, Py_EQ) == 1);
}

// The entry of the turn, or NULL when nobody holds it.
Turn* find_turn(PyObject* adapter, PyObject* id)
{
    if (turns.entries == nullptr) {
        return nullptr;
    }
    const Py_hash_t hash = turn_hash(adapter, id);
    for (size_t i = static_cast<size_t>(hash) & turns.mask;; i = (i + 1) & turns.mask) {
        Turn& turn = turns.entries[i];
        if (turn.adapter == nullptr) {
            return nullptr;
        }
        if (same_target(turn, adapter, id, hash)) {
            return &turn;
        }
    }
}

// Moves the entries into a table of `capacity` (a power of two); false with
// MemoryError set when there is no memory for it.
bool resize_turns(size_t capacity)
{
    auto* entries = static_cast<Turn*>(PyMem_Calloc(capacity, sizeof(Turn)));
    if (entries == nullptr) {
        PyErr_NoMemory();
        return false;
    }
    const size_t mask = capacity - 1;
    for (size_t j = 0; turns.entries != nullptr && j <= turns.mask; ++j) {
        const Turn& turn = turns.entries[j];
        if (turn.adapter != nullptr) {
            size_t i = static_cast<size_t>(turn.hash) & mask;
            while (entries[i].adapter != nullptr) {
                i = (i + 1) & mask;
            }
            entries[i] = turn;
        }
    }
    PyMem_Free(turns.entries);
    turns.entries = entries;
    turns.mask = mask;
    return true;
}

// A new entry for a turn nobody holds; it takes references to its key. NULL
// with MemoryError set when the table cannot grow.
Turn* open_turn(PyObject* adapter, PyObject* id, PyObject* handed_to)
{
    constexpr size_t kFirstCapacity = 8;
    const size_t capacity = turns.entries != nullptr ? turns.mask + 1 : 0;
    if (2 * (turns.used + 1) > capacity && !resize_turns(capacity != 0 ? 2 * capacity : kFirstCapacity)) {
        return nullptr;
    }
    const Py_hash_t hash = turn_hash(adapter, id);
    size_t i = static_cast<size_t>(hash) & turns.mask;
    while (turns.entries[i].adapter != nullptr) {
        i = (i + 1) & turns.mask;
    }
    turns.entries[i] = Turn{Py_NewRef(adapter), Py_NewRef(id), hash, nullptr, handed_to};
    ++turns.used;
    return &turns.entries[i];
}

// Takes the entry out of the table and gives its references to `removed`,
// to be dropped once the table is consistent again.
void remove_turn(Turn* turn, Turn& removed)
{
    removed = *turn;
    size_t gap = static_cast<size_t>(turn - turns.entries);
    // Each entry that follows, up to the next free one, moves into the gap
    // unless its home lies cyclically after the gap (then it is where a
    // lookup starting at its home still finds it).
    for (size_t i = (gap + 1) & turns.mask; turns.entries[i].adapter != nullptr; i = (i + 1) & turns.mask) {
        const size_t home = static_cast<size_t>(turns.entries[i].hash) & turns.mask;
        if (((i - home) & turns.mask) >= ((i - gap) & turns.mask)) {
            turns.entries[gap] = turns.entries[i];
            gap = i;
        }
    }
    turns.entries[gap] = Turn{};
    --turns.used;  // the table stays: the next send takes a turn without allocating
}

void drop_turn(Turn& removed)
{
    Py_XDECREF(removed.handed_to);
    Py_XDECREF(removed.waiters);
    Py_DECREF(removed.id);
    Py_DECREF(removed.adapter);
}

// asyncio.get_running_loop().create_future()
Ref new_waiter(PyObject* globals)
{
    Ref asyncio = load_global(globals, K.asyncio);
    Ref get_loop = asyncio ? getattr(asyncio.get(), K.get_running_loop) : Ref();
    Ref loop = Ref::steal(get_loop ? PyObject_CallNoArgs(get_loop.get()) : nullptr);
    return loop ? call_method(loop.get(), K.create_future) : Ref();
}

// future.set_result(None) unless the future is done already (its sender was
// cancelled). True when the future now carries the turn.
bool wake(PyObject* waiter)
{
    Ref done = call_method(waiter, K.done);
    const int finished = done ? truth(done.get()) : -1;
    if (finished == 0 && call_method(waiter, K.set_result, Py_None)) {
        return true;
    }
    if (finished != 1) {
        PyErr_WriteUnraisable(waiter);
    }
    return false;
}

// The first queued future, taken out of the queue; empty when none waits.
Ref next_waiter(Turn* turn)
{
    PyObject* waiters = turn->waiters;
    if (waiters == nullptr || PyList_GET_SIZE(waiters) == 0) {
        return {};
    }
    Ref next = Ref::borrow(PyList_GET_ITEM(waiters, 0));
    if (PyList_SetSlice(waiters, 0, 1, nullptr) < 0) {
        PyErr_WriteUnraisable(next.get());
    }
    return next;
}

}  // namespace

int take_turn(PyObject* adapter, PyObject* id, PyObject* globals, Ref& waiter)
{
    if (find_turn(adapter, id) == nullptr) {
        return open_turn(adapter, id, nullptr) != nullptr ? 1 : -1;
    }
    waiter = new_waiter(globals);
    if (!waiter) {
        return -1;
    }
    // Python code ran while the future was made: the turn may be free by now.
    Turn* turn = find_turn(adapter, id);
    if (turn == nullptr) {
        waiter = Ref();
        return open_turn(adapter, id, nullptr) != nullptr ? 1 : -1;
    }
    // Making the queue and appending to it run no Python code, so the entry
    // stays where it is.
    if (turn->waiters == nullptr && (turn->waiters = PyList_New(0)) == nullptr) {
        return -1;
    }
    return PyList_Append(turn->waiters, waiter.get()) == 0 ? 0 : -1;
}

// The sender's own reference keeps `waiter` alive throughout.
bool leave_queue(PyObject* adapter, PyObject* id, PyObject* waiter)
{
    Turn* turn = find_turn(adapter, id);
    if (turn == nullptr) {
        return false;
    }
    if (turn->handed_to == waiter) {
        Py_CLEAR(turn->handed_to);
        return true;
    }
    PyObject* waiters = turn->waiters;
    for (Py_ssize_t i = 0; waiters != nullptr && i < PyList_GET_SIZE(waiters); ++i) {
        if (PyList_GET_ITEM(waiters, i) == waiter) {
            if (PyList_SetSlice(waiters, i, i + 1, nullptr) < 0) {
                PyErr_WriteUnraisable(waiter);
            }
            break;
        }
    }
    return false;
}

void pass_turn(PyObject* adapter, PyObject* id)
{
    for (;;) {
        Turn* turn = find_turn(adapter, id);
        if (turn == nullptr) {
            return;
        }
        Ref next = next_waiter(turn);
        if (!next) {
            Turn removed;
            remove_turn(turn, removed);
            drop_turn(removed);
            return;
        }
        if (wake(next.get())) {
            // Python code ran: look the entry up again. Should the turn have
            // been freed and no memory be left to take it up again, the
            // woken sender finds it free and queues afresh.
            turn = find_turn(adapter, id);
            if (turn != nullptr) {
                Py_XSETREF(turn->handed_to, next.release());
            }
            else if (open_turn(adapter, id, next.get()) != nullptr) {
                next.release();
            }
            else {
                PyErr_WriteUnraisable(nullptr);
            }
            return;
        }
    }
}

}  // namespace gg
