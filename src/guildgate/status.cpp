// status() and wait_until_ready().
//
// status() reads the client the adapter holds (whether it is ready, its
// latency, its guilds) and the counters kept per adapter (adapter_state.hpp),
// into a dict made for the caller. wait_until_ready() returns once on_ready
// has run; a waiter is a future of the running loop, kept with the adapter's
// state until on_ready resolves it or the last running start() ends and
// fails it.

#include "status.hpp"

#include "adapter_state.hpp"
#include "attributes.hpp"
#include "body.hpp"
#include "code.hpp"
#include "constants.hpp"
#include "globals.hpp"
#include "lines.hpp"
#include "settings.hpp"

#include <cmath>
#include <utility>

namespace gg {

namespace {

// The adapter's client, or None when it has none (never started, or a
// constructor that never ran).
Ref client_of(PyObject* self)
{
    PyObject* client = nullptr;
    if (PyObject_GetOptionalAttr(self, K._client, &client) < 0) {
        return {};
    }
    return client != nullptr ? Ref::steal(client) : Ref::borrow(Py_None);
}

// Whether `client` (None for none) is connected and ready: 1, 0, -1 on failure.
// A closed client is not, whatever is_ready() says: discord.py's sharded
// client leaves its ready flag set when it closes.
int client_ready(PyObject* client)
{
    const int has = client == Py_None ? 0 : truth(client);
    if (has <= 0) {
        return has;
    }
    Ref ready = call_method(client, K.is_ready);
    const int is_ready = ready ? truth(ready.get()) : -1;
    if (is_ready <= 0) {
        return is_ready;
    }
    Ref closed = call_method(client, K.is_closed);
    const int is_closed = closed ? truth(closed.get()) : -1;
    return is_closed < 0 ? -1 : !is_closed;
}

// A latency as discord.py gives it, in seconds: None for the nan or inf it
// says while it has measured none.
Ref seconds(PyObject* latency)
{
    const double value = PyFloat_AsDouble(latency);
    if (value == -1.0 && PyErr_Occurred()) {
        return {};
    }
    return std::isfinite(value) ? Ref::steal(PyFloat_FromDouble(value)) : Ref::borrow(Py_None);
}

// A sharded bot's latencies: {shard id: seconds or None} for the shards it
// runs (shard_ids, else every shard of shard_count), each filled from the
// client's latencies once it has them.
Ref shard_latencies(PyObject* self, PyObject* client, PyObject* shard_count)
{
    Ref shard_ids = adapter_setting(self, setting("shard_ids"));
    if (setting_failed(shard_ids)) {
        return {};
    }
    Ref ids = shard_ids ? std::move(shard_ids)
                        : Ref::steal(PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyRange_Type),
                                                         shard_count));
    Ref latencies = Ref::steal(ids ? PyDict_New() : nullptr);
    Ref iterator = Ref::steal(latencies ? PyObject_GetIter(ids.get()) : nullptr);
    if (!iterator) {
        return {};
    }
    while (PyObject* id = PyIter_Next(iterator.get())) {
        const int set = PyDict_SetItem(latencies.get(), id, Py_None);
        Py_DECREF(id);
        if (set < 0) {
            return {};
        }
    }
    if (PyErr_Occurred()) {
        return {};
    }
    if (client == Py_None) {
        return latencies;
    }
    Ref measured = getattr(client, K.latencies);
    Ref pairs = Ref::steal(measured ? PySequence_Fast(measured.get(), "latencies must be a sequence")
                                    : nullptr);
    if (!pairs) {
        return {};
    }
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(pairs.get()); ++i) {
        // `shard_id, latency = pair`: any iterable of two, held as a tuple
        // (which no Python code changes) while its items are used; the
        // pair itself is held while it is iterated.
        Ref item = Ref::borrow(PySequence_Fast_GET_ITEM(pairs.get(), i));
        Ref pair = Ref::steal(PySequence_Tuple(item.get()));
        if (!pair) {
            return {};
        }
        const Py_ssize_t n = PyTuple_GET_SIZE(pair.get());
        if (n != 2) {
            if (n > 2) {
                PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 2)");
            }
            else {
                PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %zd)",
                             n);
            }
            return {};
        }
        PyObject* id = PyTuple_GET_ITEM(pair.get(), 0);
        Ref value = seconds(PyTuple_GET_ITEM(pair.get(), 1));
        if (!value || PyDict_SetItem(latencies.get(), id, value.get()) < 0) {
            return {};
        }
    }
    return latencies;
}

constexpr PyObject* Constants::* count_keys[kCounts] = {
    &Constants::messages_seen, &Constants::messages_to_host, &Constants::replies_sent,
    &Constants::pieces_sent,   &Constants::send_failures,    &Constants::invocations,
    &Constants::invocations_expired,
};

PyObject* status_body(PyObject* func, PyObject* self)
{
    Function* f = reinterpret_cast<Function*>(func);
    int line = StatusLine::kReady;
    auto fail = [&]() -> PyObject* {
        add_traceback(Site::Status, line, f->globals);
        return nullptr;
    };
    Ref health = Ref::steal(PyDict_New());
    Ref client = health ? client_of(self) : Ref();
    const int ready = client ? client_ready(client.get()) : -1;
    if (ready < 0 || PyDict_SetItem(health.get(), K.ready_, ready ? Py_True : Py_False) < 0) {
        return fail();
    }

    line = StatusLine::kLatency;
    client = client_of(self);
    Ref shard_count = client ? adapter_setting(self, setting("shard_count")) : Ref();
    if (!client || setting_failed(shard_count)) {
        return fail();
    }
    Ref latency;
    if (shard_count) {
        latency = shard_latencies(self, client.get(), shard_count.get());
    }
    else if (client.get() == Py_None) {
        latency = Ref::borrow(Py_None);
    }
    else {
        Ref measured = getattr(client.get(), K.latency);
        latency = measured ? seconds(measured.get()) : Ref();
    }
    if (!latency || PyDict_SetItem(health.get(), K.latency, latency.get()) < 0) {
        return fail();
    }

    line = StatusLine::kGuilds;
    client = client_of(self);
    Ref guilds = client && client.get() != Py_None ? getattr(client.get(), K.guilds) : Ref();
    const Py_ssize_t joined = !client ? -1 : client.get() == Py_None ? 0
                              : guilds ? PyObject_Size(guilds.get()) : -1;
    Ref number = Ref::steal(joined >= 0 ? PyLong_FromSsize_t(joined) : nullptr);
    if (!number || PyDict_SetItem(health.get(), K.guilds, number.get()) < 0) {
        return fail();
    }

    line = StatusLine::kCounters;
    const AdapterState* state = state_of(self);
    for (int i = 0; i < kCounts; ++i) {
        Ref value = Ref::steal(PyLong_FromUnsignedLongLong(state != nullptr ? state->counts[i] : 0));
        if (!value || PyDict_SetItem(health.get(), K.*count_keys[i], value.get()) < 0) {
            return fail();
        }
    }
    return health.release();
}

// ---------------------------------------------------------------------------
// wait_until_ready

enum WaitSlot : int { kWaitSelf, kWaiter, kWaitSlots };
enum WaitPoint : int { kAwaitYield = 1, kAwaitReady = 2 };

// Drops the waiters that are done already (cancelled). done() runs Python
// code, which may change the list meanwhile: the entries are asked from a
// copy, and one that is done is removed by identity from the list as it is
// then.
bool prune_waiters(AdapterState* state)
{
    if (state->waiters == nullptr) {
        return true;
    }
    Ref asked = Ref::steal(PyList_GetSlice(state->waiters, 0, PY_SSIZE_T_MAX));
    if (!asked) {
        return false;
    }
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(asked.get()); ++i) {
        PyObject* waiter = PyList_GET_ITEM(asked.get(), i);
        Ref done = call_method(waiter, K.done);
        const int finished = done ? truth(done.get()) : -1;
        if (finished < 0) {
            return false;
        }
        PyObject* now = state->waiters;
        for (Py_ssize_t j = 0; finished > 0 && now != nullptr && j < PyList_GET_SIZE(now); ++j) {
            if (PyList_GET_ITEM(now, j) == waiter) {
                if (PySequence_DelItem(now, j) < 0) {
                    return false;
                }
                break;
            }
        }
    }
    return true;
}

Outcome check_ready(Coroutine* co, PyObject** result)
{
    PyObject* self = co->slots[kWaitSelf];
    co->line = WaitUntilReadyLine::kIfReady;
    Ref client = client_of(self);
    const int ready = client ? client_ready(client.get()) : -1;
    if (ready != 0) {
        return ready > 0 ? return_value(Py_None, result) : Outcome::Error;
    }

    co->line = WaitUntilReadyLine::kIfStarted;
    AdapterState* state = state_of(self);
    if (state != nullptr && state->starts > 0) {
        co->line = WaitUntilReadyLine::kWait;
        Ref asyncio = load_global(co->func->globals, K.asyncio);
        Ref loop = asyncio ? call_method(asyncio.get(), K.get_running_loop) : Ref();
        Ref waiter = loop ? call_method(loop.get(), K.create_future) : Ref();
        if (!waiter) {
            return Outcome::Error;
        }
        // The state stays where it is while its adapter lives, and the
        // coroutine holds the adapter; the Python code that ran may have
        // ended the start() calls, and so may the pruning's.
        if (state->starts == 0) {
            return check_ready(co, result);
        }
        if (!prune_waiters(state)) {
            return Outcome::Error;
        }
        // Nothing runs Python code from here to the await: the start()
        // calls counted now are the ones whose end will wake the waiter.
        if (state->starts == 0) {
            return check_ready(co, result);
        }
        if (state->waiters == nullptr && (state->waiters = PyList_New(0)) == nullptr) {
            return Outcome::Error;
        }
        if (PyList_Append(state->waiters, waiter.get()) < 0) {
            return Outcome::Error;
        }
        return await_on(co, std::move(waiter), kAwaitReady) ? Outcome::Await : Outcome::Error;
    }
    // A start() made a task just before this call has not run its first
    // step yet: the loop runs it before this resumes.
    if (co->position == 0) {
        co->position = 1;
        co->line = WaitUntilReadyLine::kYield;
        Ref asyncio = load_global(co->func->globals, K.asyncio);
        Ref pause = asyncio ? call_method(asyncio.get(), K.sleep, K.zero) : Ref();
        return await_on(co, std::move(pause), kAwaitYield) ? Outcome::Await : Outcome::Error;
    }
    co->line = WaitUntilReadyLine::kRaise;
    PyErr_SetObject(PyExc_RuntimeError,
                    state != nullptr && state->started ? K.start_ended : K.not_started);
    return Outcome::Error;
}

Outcome wait_body(Coroutine* co, PyObject* sent, PyObject** result)
{
    switch (co->state) {
    case kNotStarted:
        co->position = 0;
        return check_ready(co, result);
    case kAwaitYield:
        return sent != nullptr ? check_ready(co, result) : Outcome::Error;
    default:  // kAwaitReady
        return sent != nullptr ? return_value(Py_None, result) : Outcome::Error;
    }
}

// Resolves every waiter not done yet: with None, or with a new RuntimeError
// of `text`. A waiter that fails to be asked or resolved leaves the others
// to be resolved all the same (they leave the list here, and nothing else
// would wake them); the first failure is raised after them, any later one
// is reported as unraisable.
bool resolve_waiters(AdapterState* state, PyObject* text)
{
    Ref waiters = Ref::steal(std::exchange(state->waiters, nullptr));
    if (!waiters) {
        return true;
    }
    Ref failure;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(waiters.get()); ++i) {
        PyObject* waiter = PyList_GET_ITEM(waiters.get(), i);
        Ref done = call_method(waiter, K.done);
        const int finished = done ? truth(done.get()) : -1;
        if (finished > 0) {
            continue;
        }
        Ref error;
        Ref resolved;
        if (finished == 0) {
            error = Ref::steal(text != nullptr ? PyObject_CallOneArg(PyExc_RuntimeError, text)
                                               : Py_NewRef(Py_None));
            resolved = !error ? Ref()
                       : text != nullptr ? call_method(waiter, K.set_exception, error.get())
                                         : call_method(waiter, K.set_result, Py_None);
        }
        if (resolved) {
            continue;
        }
        if (!failure) {
            failure = Ref::steal(PyErr_GetRaisedException());
        }
        else {
            PyErr_WriteUnraisable(waiter);
        }
    }
    if (failure) {
        PyErr_SetRaisedException(failure.release());
        return false;
    }
    return true;
}

}  // namespace

bool note_start_began(PyObject* adapter)
{
    AdapterState* state = state_made(adapter);
    if (state == nullptr) {
        return !PyErr_Occurred();
    }
    ++state->starts;
    state->started = true;
    return true;
}

void note_start_ended(PyObject* adapter)
{
    AdapterState* state = state_of(adapter);
    if (state == nullptr || state->starts == 0) {
        return;
    }
    if (--state->starts > 0 || state->waiters == nullptr) {
        return;
    }
    PyObject* raised = PyErr_GetRaisedException();
    if (!resolve_waiters(state, K.start_ended)) {
        PyErr_WriteUnraisable(adapter);
    }
    PyErr_SetRaisedException(raised);
}

bool wake_ready_waiters(PyObject* adapter)
{
    AdapterState* state = state_of(adapter);
    return state == nullptr || state->waiters == nullptr || resolve_waiters(state, nullptr);
}

const FunctionSpec status_spec = {
    .id = FunctionId::Status,
    .c_name = "status",
    .name = &Constants::status,
    .qualname = &Constants::qual_status,
    .doc = &Constants::doc_status,
    .body_site = Site::Status,
    .call_site = Site::Status,
    .first_line = StatusLine::kDef,
    .argcount = 1,
    .params = {&Constants::self},
    .varnames = {"self"},
    .plain = status_body,
};

const FunctionSpec wait_until_ready_spec = {
    .id = FunctionId::WaitUntilReady,
    .c_name = "wait_until_ready",
    .name = &Constants::wait_until_ready,
    .qualname = &Constants::qual_wait_until_ready,
    .doc = &Constants::doc_wait_until_ready,
    .body_site = Site::WaitUntilReady,
    .call_site = Site::WaitUntilReadyCall,
    .first_line = WaitUntilReadyLine::kDef,
    .argcount = 1,
    .params = {&Constants::self},
    .varnames = {"self"},
    .nslots = kWaitSlots,
    .body = wait_body,
};

}  // namespace gg
