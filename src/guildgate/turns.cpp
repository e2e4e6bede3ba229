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
// it by the adapter keeps two bots apart.
//
// One adapter may be used from several event loops, each in a thread of its
// own, so a queue can hold futures of different loops. A future is resolved
// on its own loop only: asyncio's futures are not thread-safe, and a loop
// asleep in another thread would not notice a result set from here. The turn
// goes to a waiter of another loop than the one running in the releasing
// thread through that loop's call_soon_threadsafe, as a small callable (a
// Handover) that resolves the future when its loop runs it. From the
// hand-over until its sender takes it up, the turn is reserved for the future
// (`handed_to`); whoever learns first that the sender cannot take it up (its
// future is done, its loop closed before running the Handover, the Handover
// dropped unrun by the loop's close) passes it on, so a turn is never left
// with nobody to give it back. The GIL may pass to another thread at any call
// into Python, so, as for re-entry, no entry found before such a call is
// trusted after it.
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
#include <utility>

namespace gg {

namespace {

struct Turn {
    PyObject* adapter;    // owned; NULL for a free entry
    PyObject* id;         // owned: an exact int, the target id as converted for the lookup
    Py_hash_t hash;       // of the pair
    PyObject* waiters;    // owned list of the queued senders' futures, first come first,
                          // made when the first one queues
    PyObject* handed_to;  // owned: the future the turn is reserved for, from the
                          // hand-over until its sender takes the turn up
};

struct TurnTable {
    Turn* entries = nullptr;
    size_t mask = 0;  // capacity - 1; the capacity is a power of two
    size_t used = 0;
};

TurnTable turns;

Py_hash_t turn_hash(PyObject* adapter, PyObject* id)
{
    // An exact int of a machine word's size hashes by its value (equal ints
    // are both compact or both not); any other id by its hash, as it did.
    auto* number = reinterpret_cast<PyLongObject*>(id);
    const auto id_hash = PyLong_CheckExact(id) && PyUnstable_Long_IsCompact(number)
                             ? static_cast<uint64_t>(PyUnstable_Long_CompactValue(number))
                             : static_cast<uint64_t>(PyObject_Hash(id));
    const auto where = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(adapter));
    return static_cast<Py_hash_t>(id_hash ^ (where * 0x9E3779B97F4A7C15ULL));
}

// Two exact ints: equal without running Python code.
bool same_target(const Turn& turn, PyObject* adapter, PyObject* id, Py_hash_t hash)
{
    return turn.adapter == adapter && turn.hash == hash &&
           (turn.id == id || PyObject_RichCompareBool(turn.id, id, Py_EQ) == 1);
}

// The entry of the turn whose pair hashes to `hash`, or NULL when nobody holds it.
Turn* find_turn(PyObject* adapter, PyObject* id, Py_hash_t hash)
{
    if (turns.entries == nullptr) {
        return nullptr;
    }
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

// The entry of the turn, or NULL when nobody holds it.
Turn* find_turn(PyObject* adapter, PyObject* id)
{
    return turns.entries != nullptr ? find_turn(adapter, id, turn_hash(adapter, id)) : nullptr;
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

// A new entry for a turn nobody holds, its pair hashing to `hash`; it takes
// references to its key. NULL with MemoryError set when the table cannot grow.
Turn* open_turn(PyObject* adapter, PyObject* id, Py_hash_t hash)
{
    constexpr size_t kFirstCapacity = 8;
    const size_t capacity = turns.entries != nullptr ? turns.mask + 1 : 0;
    if (2 * (turns.used + 1) > capacity && !resize_turns(capacity != 0 ? 2 * capacity : kFirstCapacity)) {
        return nullptr;
    }
    size_t i = static_cast<size_t>(hash) & turns.mask;
    while (turns.entries[i].adapter != nullptr) {
        i = (i + 1) & turns.mask;
    }
    turns.entries[i] = Turn{Py_NewRef(adapter), Py_NewRef(id), hash, nullptr, nullptr};
    ++turns.used;
    return &turns.entries[i];
}

// Takes the entry out of the table and gives its references to `removed`,
// to be dropped once the table is consistent again.
[[gnu::always_inline]] inline void remove_turn(Turn* turn, Turn& removed)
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

[[gnu::always_inline]] inline void drop_turn(Turn& removed)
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


// Takes the turn back from `waiter`, whose sender cannot take it up, when it
// is still reserved for it, and passes it on. The caller holds `waiter`.
void reclaim_turn(PyObject* adapter, PyObject* id, PyObject* waiter, PyObject* globals)
{
    Turn* turn = find_turn(adapter, id);
    if (turn != nullptr && turn->handed_to == waiter) {
        Py_CLEAR(turn->handed_to);
        pass_turn(adapter, id, globals);
    }
}

// The hand-over to a waiter of another loop, queued on that loop.
struct Handover {
    PyObject_HEAD
    PyObject* adapter;  // owned, with `id` the key of the turn
    PyObject* id;
    PyObject* waiter;   // owned: the future the turn is reserved for
    PyObject* globals;  // owned: the module namespace (the asyncio it names)
    bool spent;         // it ran, or the turn no longer depends on it
};

PyTypeObject* handover_type = nullptr;

Handover* as_handover(PyObject* o)
{
    return reinterpret_cast<Handover*>(o);
}

// Run by the waiter's loop: resolves the future, or passes the turn on when
// the future is done already (its sender was cancelled meanwhile).
PyObject* handover_call(PyObject* self, PyObject*, PyObject*)
{
    Handover* h = as_handover(self);
    if (h->spent) {
        Py_RETURN_NONE;
    }
    h->spent = true;
    // Taken out of the object: once run, it holds nothing.
    Ref adapter = Ref::steal(std::exchange(h->adapter, nullptr));
    Ref id = Ref::steal(std::exchange(h->id, nullptr));
    Ref waiter = Ref::steal(std::exchange(h->waiter, nullptr));
    Ref globals = Ref::steal(std::exchange(h->globals, nullptr));
    // A turn no longer reserved for the future needs nothing: its sender
    // took it up (the future was resolved otherwise) or left and passed it on.
    Turn* turn = find_turn(adapter.get(), id.get());
    if (turn != nullptr && turn->handed_to == waiter.get() && !wake(waiter.get())) {
        reclaim_turn(adapter.get(), id.get(), waiter.get(), globals.get());
    }
    Py_RETURN_NONE;
}

// Dropped without having run: its loop closed with it still queued.
void handover_finalize(PyObject* self)
{
    Handover* h = as_handover(self);
    if (h->spent || h->adapter == nullptr) {
        return;
    }
    h->spent = true;
    PyObject* exc = PyErr_GetRaisedException();
    Ref adapter = Ref::borrow(h->adapter);
    Ref id = Ref::borrow(h->id);
    Ref waiter = Ref::borrow(h->waiter);
    Ref globals = Ref::borrow(h->globals);
    reclaim_turn(adapter.get(), id.get(), waiter.get(), globals.get());
    PyErr_SetRaisedException(exc);
}

int handover_traverse(PyObject* self, visitproc visit, void* arg)
{
    Handover* h = as_handover(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(h->adapter);
    Py_VISIT(h->id);
    Py_VISIT(h->waiter);
    Py_VISIT(h->globals);
    return 0;
}

int handover_clear(PyObject* self)
{
    Handover* h = as_handover(self);
    Py_CLEAR(h->adapter);
    Py_CLEAR(h->id);
    Py_CLEAR(h->waiter);
    Py_CLEAR(h->globals);
    return 0;
}

void handover_dealloc(PyObject* self)
{
    PyTypeObject* tp = Py_TYPE(self);
    if (!as_handover(self)->spent && PyObject_CallFinalizerFromDealloc(self) < 0) {
        return;  // resurrected
    }
    PyObject_GC_UnTrack(self);
    handover_clear(self);
    tp->tp_free(self);
    Py_DECREF(tp);
}

PyType_Slot handover_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(handover_dealloc)},
    {Py_tp_call, reinterpret_cast<void*>(handover_call)},
    {Py_tp_traverse, reinterpret_cast<void*>(handover_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(handover_clear)},
    {Py_tp_finalize, reinterpret_cast<void*>(handover_finalize)},
    {0, nullptr},
};

PyType_Spec handover_spec = {
    .name = "parley.guildgate.turn_handover",
    .basicsize = static_cast<int>(sizeof(Handover)),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE |
             Py_TPFLAGS_DISALLOW_INSTANTIATION,
    .slots = handover_slots,
};

Ref new_handover(PyObject* adapter, PyObject* id, PyObject* waiter, PyObject* globals)
{
    // The type is made with the first hand-over across loops.
    if (handover_type == nullptr &&
        (handover_type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&handover_spec))) == nullptr) {
        return {};
    }
    Handover* h = PyObject_GC_New(Handover, handover_type);
    if (h == nullptr) {
        return {};
    }
    h->adapter = Py_NewRef(adapter);
    h->id = Py_NewRef(id);
    h->waiter = Py_NewRef(waiter);
    h->globals = Py_NewRef(globals);
    h->spent = false;
    PyObject_GC_Track(h);
    return Ref::steal(reinterpret_cast<PyObject*>(h));
}

// Queues the hand-over on `loop`, the waiter's: true when it is on its way,
// false when that loop will never run it (it is closed) or it could not be
// queued.
bool hand_over_across(PyObject* adapter, PyObject* id, PyObject* waiter, PyObject* loop,
                      PyObject* globals)
{
    Ref handover = new_handover(adapter, id, waiter, globals);
    if (!handover) {
        PyErr_WriteUnraisable(waiter);
        return false;
    }
    Ref handle = call_method(loop, K.call_soon_threadsafe, handover.get());
    PyObject* failure = handle ? nullptr : PyErr_GetRaisedException();
    // The loop may have been closed in its thread meanwhile, before the
    // Handover was queued or after: either way it will never run it.
    Ref answer = call_method(loop, K.is_closed);
    const int closed = answer ? truth(answer.get()) : -1;
    if (closed < 0) {
        PyErr_WriteUnraisable(loop);
    }
    if (failure == nullptr && closed != 1) {
        return true;
    }
    as_handover(handover.get())->spent = true;
    if (failure != nullptr && closed != 1) {
        PyErr_SetRaisedException(failure);
        PyErr_WriteUnraisable(waiter);
    }
    else {
        Py_XDECREF(failure);  // a closed loop refuses: its sender is gone with it
    }
    return false;
}

// Gives the turn, reserved for `waiter`, to its sender: resolves the future
// at once when it belongs to the loop running in this thread, and queues
// the hand-over on the future's loop otherwise. True when the turn is
// delivered or on its way, false when the sender cannot take it up.
bool hand_over(PyObject* adapter, PyObject* id, PyObject* waiter, PyObject* globals)
{
    Ref loop = call_method(waiter, K.get_loop);
    Ref asyncio = loop ? load_global(globals, K.asyncio) : Ref();
    Ref get_running = asyncio ? getattr(asyncio.get(), K._get_running_loop) : Ref();
    Ref running = Ref::steal(get_running ? PyObject_CallNoArgs(get_running.get()) : nullptr);
    if (!running) {
        // Which loop is whose cannot be told: resolve the future here.
        PyErr_WriteUnraisable(waiter);
        return wake(waiter);
    }
    if (running.get() == loop.get()) {
        return wake(waiter);
    }
    return hand_over_across(adapter, id, waiter, loop.get(), globals);
}

// Frees a turn nobody waits for. Inline, like remove_turn and drop_turn: it
// is most of an uncontended release (pass_turn).
[[gnu::always_inline]] inline void free_turn(Turn* turn)
{
    Turn removed;
    remove_turn(turn, removed);
    drop_turn(removed);
}

// Hands the turn on to the first sender still waiting, or frees it once
// none is. Kept out of line: an uncontended send never comes here.
[[gnu::noinline]] void hand_on(PyObject* adapter, PyObject* id, PyObject* globals)
{
    for (;;) {
        Turn* turn = find_turn(adapter, id);
        if (turn == nullptr) {
            return;
        }
        Ref next = next_waiter(turn);
        if (!next) {
            free_turn(turn);
            return;
        }
        // Reserved for `next` before any Python code runs: should its sender
        // end meanwhile, in this thread or another, it finds the turn its own
        // and passes it on.
        Py_XSETREF(turn->handed_to, Py_NewRef(next.get()));
        if (hand_over(adapter, id, next.get(), globals)) {
            return;
        }
        // Python code ran: look the entry up again. When the turn is no
        // longer reserved for `next`, someone passed it on already.
        turn = find_turn(adapter, id);
        if (turn == nullptr || turn->handed_to != next.get()) {
            return;
        }
        Py_CLEAR(turn->handed_to);
    }
}

}  // namespace

int take_turn(PyObject* adapter, PyObject* id, PyObject* globals, Ref& waiter)
{
    // The pair's hash, computed once: the uncontended take is one probe
    // that finds nothing and one insert.
    const Py_hash_t hash = turn_hash(adapter, id);
    if (find_turn(adapter, id, hash) == nullptr) {
        return open_turn(adapter, id, hash) != nullptr ? 1 : -1;
    }
    waiter = new_waiter(globals);
    if (!waiter) {
        return -1;
    }
    // Python code ran while the future was made: the turn may be free by now.
    Turn* turn = find_turn(adapter, id, hash);
    if (turn == nullptr) {
        waiter = Ref();
        return open_turn(adapter, id, hash) != nullptr ? 1 : -1;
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

// The whole of an uncontended release is the free_turn below.
void pass_turn(PyObject* adapter, PyObject* id, PyObject* globals)
{
    Turn* turn = find_turn(adapter, id);
    if (turn == nullptr) {
        return;
    }
    if (turn->waiters != nullptr && PyList_GET_SIZE(turn->waiters) != 0) {
        hand_on(adapter, id, globals);
        return;
    }
    free_turn(turn);
}

}  // namespace gg
