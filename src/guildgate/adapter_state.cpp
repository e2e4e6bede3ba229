// The per-adapter native state (adapter_state.hpp says why it is a table).
//
// The table is open addressing with linear probing over pointers to states
// allocated one by one (PyMem), so that a state stays where it is while the
// table grows; removal shifts the entries that follow back into the gap.
// An entry is removed by its weak reference's callback, which the
// interpreter runs while the adapter is being freed, before its memory can
// hold another object.

#include "adapter_state.hpp"

#include <cstring>

namespace gg {

PyObject* last_adapter;
AdapterState* last_state;

namespace {

struct StateTable {
    AdapterState** entries = nullptr;
    size_t mask = 0;  // capacity - 1; the capacity is a power of two
    size_t used = 0;
};

StateTable table;

size_t slot_of(PyObject* adapter)
{
    const auto where = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(adapter)) >> 4;
    return static_cast<size_t>(where * 0x9E3779B97F4A7C15ULL) & table.mask;
}

// Doubles the table (or makes it); false with MemoryError set.
bool grow()
{
    const size_t capacity = table.entries == nullptr ? 8 : (table.mask + 1) * 2;
    auto* entries = static_cast<AdapterState**>(PyMem_Calloc(capacity, sizeof(AdapterState*)));
    if (entries == nullptr) {
        PyErr_NoMemory();
        return false;
    }
    AdapterState** old = table.entries;
    const size_t old_capacity = old == nullptr ? 0 : table.mask + 1;
    table.entries = entries;
    table.mask = capacity - 1;
    for (size_t i = 0; i < old_capacity; ++i) {
        if (old[i] != nullptr) {
            size_t at = slot_of(old[i]->adapter);
            while (entries[at] != nullptr) {
                at = (at + 1) & table.mask;
            }
            entries[at] = old[i];
        }
    }
    PyMem_Free(old);
    return true;
}

// Removes the entry at `at`, shifting the ones after it back into the gap.
void remove_at(size_t at)
{
    table.entries[at] = nullptr;
    --table.used;
    size_t gap = at;
    for (size_t next = (at + 1) & table.mask; table.entries[next] != nullptr;
         next = (next + 1) & table.mask) {
        const size_t home = slot_of(table.entries[next]->adapter);
        // Moves back when its home is not in (gap, next], cyclically.
        const bool stays = gap <= next ? (gap < home && home <= next) : (gap < home || home <= next);
        if (!stays) {
            table.entries[gap] = table.entries[next];
            table.entries[next] = nullptr;
            gap = next;
        }
    }
}

// The weak reference's callback: `key` is the adapter's address as an int.
PyObject* forget(PyObject* key, PyObject*)
{
    auto* adapter = static_cast<PyObject*>(PyLong_AsVoidPtr(key));
    if (adapter == nullptr && PyErr_Occurred()) {
        return nullptr;
    }
    if (table.entries == nullptr) {
        Py_RETURN_NONE;
    }
    for (size_t at = slot_of(adapter); table.entries[at] != nullptr; at = (at + 1) & table.mask) {
        AdapterState* state = table.entries[at];
        if (state->adapter != adapter) {
            continue;
        }
        remove_at(at);
        if (last_adapter == adapter) {
            last_adapter = nullptr;
            last_state = nullptr;
        }
        // The interpreter holds the weak reference while its callback runs.
        Py_XDECREF(state->waiters);
        Py_DECREF(state->weakref);
        PyMem_Free(state);
        break;
    }
    Py_RETURN_NONE;
}

PyMethodDef forget_def = {"forget", forget, METH_O, nullptr};

}  // namespace

AdapterState* find_state(PyObject* adapter)
{
    if (adapter == nullptr) {
        return nullptr;
    }
    for (size_t at = slot_of(adapter); table.entries != nullptr && table.entries[at] != nullptr;
         at = (at + 1) & table.mask) {
        AdapterState* state = table.entries[at];
        if (state->adapter == adapter) {
            last_adapter = adapter;
            last_state = state;
            return state;
        }
    }
    // An adapter without a state is remembered too (an adapter given a
    // client by hand, say): state_made and forget keep the pair true.
    last_adapter = adapter;
    last_state = nullptr;
    return nullptr;
}

AdapterState* state_made(PyObject* adapter)
{
    if (AdapterState* found = state_of(adapter)) {
        return found;
    }
    if (!PyType_SUPPORTS_WEAKREFS(Py_TYPE(adapter))) {
        return nullptr;
    }
    if ((table.used + 1) * 2 > table.mask + 1 && !grow()) {
        return nullptr;
    }
    Ref key = Ref::steal(PyLong_FromVoidPtr(adapter));
    Ref callback = Ref::steal(key ? PyCFunction_New(&forget_def, key.get()) : nullptr);
    PyObject* weakref = callback ? PyWeakref_NewRef(adapter, callback.get()) : nullptr;
    if (weakref == nullptr) {
        return nullptr;
    }
    auto* state = static_cast<AdapterState*>(PyMem_Calloc(1, sizeof(AdapterState)));
    if (state == nullptr) {
        Py_DECREF(weakref);
        PyErr_NoMemory();
        return nullptr;
    }
    state->adapter = adapter;
    state->weakref = weakref;
    size_t at = slot_of(adapter);
    while (table.entries[at] != nullptr) {
        at = (at + 1) & table.mask;
    }
    table.entries[at] = state;
    ++table.used;
    last_adapter = adapter;
    last_state = state;
    return state;
}

void state_reset(PyObject* adapter)
{
    if (AdapterState* state = state_of(adapter)) {
        std::memset(state->counts, 0, sizeof state->counts);
    }
}

}  // namespace gg
