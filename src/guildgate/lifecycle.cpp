// The connection's lifecycle: start, its on_ready handler, and stop.
//
// start opens the connection and registers the two handlers, on_ready
// announces the bot and sets its presence, stop closes the connection.

#include "lifecycle.hpp"

#include "attributes.hpp"
#include "body.hpp"
#include "clients.hpp"
#include "code.hpp"
#include "constants.hpp"
#include "function.hpp"
#include "globals.hpp"
#include "lines.hpp"
#include "log_lines.hpp"
#include "on_message.hpp"
#include "pending.hpp"
#include "settings.hpp"
#include "slash_invoke.hpp"
#include "slash_register.hpp"
#include "start_hints.hpp"
#include "status.hpp"
#include "threads.hpp"
#include "typing_indicator.hpp"

namespace gg {

namespace {

// ---------------------------------------------------------------------------
// start

enum StartSlot : int {
    // The code object's locals.
    kStartSelf, kStartOnReady, kStartOnMessage, kStartError,
    // Kept besides them: the token handed to the client (to keep it out of
    // the failure line), the client this call created (closed again when its
    // start fails or is cancelled, whatever `_client` holds by then), and the
    // cancellation held while that client closes; the adapter the call was
    // made on, whose running start() calls count it until it ends.
    kStartToken, kStartClient, kStartCancelled, kStartAdapter, kStartSlots
};
enum StartPoint : int {
    kAwaitClientStart = 1, kAwaitEarlierClose = 2, kAwaitFailedClose = 3, kAwaitCancelClose = 4
};

Outcome start_cancelled(Coroutine* co);
Outcome cancel_close_failed(Coroutine* co);
Outcome cancel_closed(Coroutine* co);

// except Exception as e: log it, mark the adapter stopped, return None.
// A client closed on purpose (see above) ended as asked: its start returns
// None with no line and leaves `_running` to whoever closed it.
Outcome start_failed(Coroutine* co, PyObject** result)
{
    Caught e(co);
    if (!e) {
        return start_cancelled(co);
    }
    co->line = StartLine::kExcept;
    co->slots[kStartError] = Py_NewRef(e.get());

    PyObject* own_client = co->slots[kStartClient];
    const int on_purpose = own_client != nullptr ? was_closed_on_purpose(own_client) : 0;
    if (on_purpose != 0) {
        if (on_purpose < 0) {
            return Outcome::Error;
        }
        Py_CLEAR(co->slots[kStartError]);
        return return_value(Py_None, result);
    }

    co->line = StartLine::kLogStartFailed;
    Ref self = cell_self(co->slots[kStartSelf]);
    Ref logger = self ? getattr(self.get(), K.logger) : Ref();
    // The token is a secret: should the error text quote it, the line shows
    // a placeholder instead. So in the line after it, which may quote the
    // connection error.
    if (!logger ||
        !log_with_value(logger.get(), K.error, K.start_failed, e.get(), co->slots[kStartToken])) {
        return Outcome::Error;
    }
    Ref hint;
    if (!start_failure_hint(co->slots[kStartClient], co->func->globals, e.get(), hint) ||
        (hint && !log_with_value(logger.get(), K.error, K.empty, hint.get(), co->slots[kStartToken]))) {
        return Outcome::Error;
    }

    co->line = StartLine::kMarkStopped;
    self = cell_self(co->slots[kStartSelf]);
    if (!self || PyObject_SetAttr(self.get(), K._running, Py_False) < 0) {
        return Outcome::Error;
    }
    Py_CLEAR(co->slots[kStartError]);

    // A client whose start failed still holds its HTTP session and
    // connector; closing it releases them.
    co->line = StartLine::kCloseOwnClient;
    PyObject* client = co->slots[kStartClient];
    if (client == nullptr) {
        return return_value(Py_None, result);
    }
    return await_on(co, call_method(client, K.close), kAwaitFailedClose) ? Outcome::Await
                                                                         : Outcome::Error;
}

// The cancellation of the task awaiting start (asyncio.CancelledError) while
// the client this start created runs: the client is closed before the
// cancellation goes on, so that no connection outlives the start that
// opened it. A client closed already (by stop(), say) is left to that close.
// The close is shielded: a second cancellation ends the wait for it at
// once, and the close goes on. Anything else outside Exception propagates
// as it came, with no close.
Outcome start_cancelled(Coroutine* co)
{
    PyObject* client = co->slots[kStartClient];
    if (client == nullptr) {
        return Outcome::Error;
    }
    Ref exc = Ref::steal(PyErr_GetRaisedException());
    Ref cancelled_type = Ref::steal(PyImport_ImportModuleAttr(K.asyncio, K.CancelledError));
    if (!cancelled_type || !PyErr_GivenExceptionMatches(exc.get(), cancelled_type.get())) {
        // Without asyncio no cancellation can be told; the exception goes on as it came.
        PyErr_Clear();
        PyErr_SetRaisedException(exc.release());
        return Outcome::Error;
    }
    // The entry it gets passing through this line, as an except clause sees it.
    PyErr_SetRaisedException(exc.release());
    note_traceback(co);
    PyObject* cancelled = co->slots[kStartCancelled] = PyErr_GetRaisedException();

    co->line = StartLine::kCloseOwnClient;
    HandledException handling(cancelled);
    Ref closed = call_method(client, K.is_closed);
    const int closed_already = closed ? truth(closed.get()) : -1;
    if (closed_already != 0) {
        return closed_already > 0 ? cancel_closed(co) : cancel_close_failed(co);
    }
    Ref shield = Ref::steal(PyImport_ImportModuleAttr(K.asyncio, K.shield));
    Ref closing = shield ? call_method(client, K.close) : Ref();
    Ref shielded = Ref::steal(closing ? PyObject_CallOneArg(shield.get(), closing.get()) : nullptr);
    if (await_on(co, std::move(shielded), kAwaitCancelClose)) {
        return Outcome::Await;
    }
    return cancel_close_failed(co);
}

// The close of a cancelled start's client (or the look at whether it is
// closed) raised. An Exception cannot take the cancellation's place, so it is reported through the unraisable hook
// (with its entry and the cancellation as its context) and the cancellation
// goes on. A further cancellation, or anything else outside Exception, goes
// on instead, with the first cancellation as its context.
Outcome cancel_close_failed(Coroutine* co)
{
    chain_raised(co->slots[kStartCancelled]);
    if (!PyErr_ExceptionMatches(PyExc_Exception)) {
        return Outcome::Error;
    }
    note_traceback(co);
    PyErr_FormatUnraisable("Exception ignored while closing the client of cancelled %R", co);
    PyErr_SetRaisedException(std::exchange(co->slots[kStartCancelled], nullptr));
    return Outcome::Reraise;
}

// The close is done: the cancellation goes on, with the entry it has.
Outcome cancel_closed(Coroutine* co)
{
    PyErr_SetRaisedException(std::exchange(co->slots[kStartCancelled], nullptr));
    return Outcome::Reraise;
}

// self._client.event(handler), the handler made after the client is read;
// returns what `event` gave back. (on_message's annotation is made when its
// __annotations__ is first read: on_message_spec.)
Ref register_handler(PyObject* self_cell, const FunctionSpec& spec, PyObject* globals)
{
    Ref self = cell_self(self_cell);
    Ref client = self ? getattr(self.get(), K._client) : Ref();
    if (!client) {
        return {};
    }
    Ref handler = new_function(spec, globals, nullptr, self_cell, nullptr);
    return handler ? call_method(client.get(), K.event, handler.get()) : Ref();
}

Outcome close_earlier_client(Coroutine* co, PyObject** result);
Outcome connect(Coroutine* co, PyObject** result);

// With message_content_intent=False, one line saying what the bot can no
// longer read: guild messages arrive without their text unless they mention
// the bot, so prefix commands reach it only in direct messages.
bool note_without_message_content(PyObject* self_cell)
{
    Ref self = cell_self(self_cell);
    if (!self) {
        return false;
    }
    Ref wanted = adapter_setting(self.get(), setting("message_content_intent"));
    if (wanted.get() != Py_False) {
        return !setting_failed(wanted);
    }
    return log_text(self.get(), K.info, K.no_message_content);
}

// What a start needs before it connects: discord.py imported and a token
// configured; without either, one error line and None.
Outcome start_connect(Coroutine* co, PyObject** result)
{
    PyObject* globals = co->func->globals;
    // `self` lives in a cell that both handlers share, so that they read the
    // adapter through this call's variable each time they run.
    PyObject* self_cell = PyCell_New(co->slots[kStartSelf]);
    if (self_cell == nullptr) {
        return Outcome::Error;
    }
    Py_SETREF(co->slots[kStartSelf], self_cell);

    co->line = StartLine::kIfDiscord;
    Ref has_discord = load_global(globals, K.HAS_DISCORD);
    const int present = has_discord ? truth(has_discord.get()) : -1;
    if (present <= 0) {
        if (present < 0) {
            return Outcome::Error;
        }
        co->line = StartLine::kLogNoDiscord;
        Ref self = cell_self(self_cell);
        return self && log_text(self.get(), K.error, K.no_discord) ? return_value(Py_None, result)
                                                                   : Outcome::Error;
    }

    co->line = StartLine::kIfToken;
    Ref self = cell_self(self_cell);
    Ref token = self ? getattr(self.get(), K.token) : Ref();
    const int configured = token ? truth(token.get()) : -1;
    if (configured <= 0) {
        if (configured < 0) {
            return Outcome::Error;
        }
        co->line = StartLine::kLogNoToken;
        self = cell_self(self_cell);
        return self && log_text(self.get(), K.error, K.no_token) ? return_value(Py_None, result)
                                                                 : Outcome::Error;
    }

    return close_earlier_client(co, result);
}

// A second start while the first client is still open: close that client
// first, which ends the earlier start, so that one connection remains.
Outcome close_earlier_client(Coroutine* co, PyObject** result)
{
    PyObject* self_cell = co->slots[kStartSelf];
    co->line = StartLine::kIfEarlierClient;
    Ref self = cell_self(self_cell);
    Ref client = self ? getattr(self.get(), K._client) : Ref();
    int still_open = client ? truth(client.get()) : -1;
    if (still_open > 0) {
        self = cell_self(self_cell);
        client = self ? getattr(self.get(), K._client) : Ref();
        Ref closed = client ? call_method(client.get(), K.is_closed) : Ref();
        const int is_closed = closed ? truth(closed.get()) : -1;
        still_open = is_closed < 0 ? -1 : !is_closed;
    }
    if (still_open <= 0) {
        return still_open < 0 ? Outcome::Error : connect(co, result);
    }

    // Marked running before the close is awaited, so that a stop() made
    // meanwhile, which clears the mark, is seen once the close is done.
    co->line = StartLine::kCloseEarlierClient;
    self = cell_self(self_cell);
    if (!self || PyObject_SetAttr(self.get(), K._running, Py_True) < 0) {
        return Outcome::Error;
    }
    self = cell_self(self_cell);
    client = self ? getattr(self.get(), K._client) : Ref();
    if (!client || !note_closed_on_purpose(client.get()) ||
        !await_on(co, call_method(client.get(), K.close), kAwaitEarlierClose)) {
        return Outcome::Error;
    }
    return Outcome::Await;
}

// The earlier client is closed. A stop() made while it closed asked for no
// connection at all: this start then ends as one that found nothing to do,
// instead of opening a connection that nothing would close.
Outcome connect_unless_stopped(Coroutine* co, PyObject** result)
{
    co->line = StartLine::kCloseEarlierClient;
    Ref self = cell_self(co->slots[kStartSelf]);
    Ref running = self ? getattr(self.get(), K._running) : Ref();
    const int still_running = running ? truth(running.get()) : -1;
    if (still_running <= 0) {
        return still_running == 0 ? return_value(Py_None, result) : Outcome::Error;
    }
    return connect(co, result);
}

// The client made and kept in `_client`, the handlers registered on it, the
// adapter marked running, and the client started with the token. Nothing is
// awaited between creating the client and its start, so both handlers are
// registered before it connects.
Outcome connect(Coroutine* co, PyObject** result)
{
    PyObject* globals = co->func->globals;
    PyObject* self_cell = co->slots[kStartSelf];
    co->line = StartLine::kCreateClient;
    if (!note_without_message_content(self_cell)) {
        return Outcome::Error;
    }
    Ref client = create_client(self_cell, globals);
    co->slots[kStartClient] = Py_XNewRef(client.get());
    Ref self = client ? cell_self(self_cell) : Ref();
    if (!self || PyObject_SetAttr(self.get(), K._client, client.get()) < 0) {
        return Outcome::Error;
    }

    co->line = StartLine::kDefOnReady;
    co->slots[kStartOnReady] = register_handler(self_cell, on_ready_spec, globals).release();
    if (co->slots[kStartOnReady] == nullptr) {
        return Outcome::Error;
    }

    co->line = StartLine::kDefOnMessage;
    co->slots[kStartOnMessage] = register_handler(self_cell, on_message_spec, globals).release();
    if (co->slots[kStartOnMessage] == nullptr) {
        return Outcome::Error;
    }

    // With slash_command or context_menu set, their invocations too
    // (discord.py calls on_interaction for every interaction; the handler
    // keeps only its own).
    self = cell_self(self_cell);
    if (!self) {
        return Outcome::Error;
    }
    Ref slash = adapter_setting(self.get(), setting("slash_command"));
    if (!slash && !setting_failed(slash)) {
        slash = adapter_setting(self.get(), setting("context_menu"));
    }
    if (slash ? !register_handler(self_cell, on_interaction_spec, globals)
              : setting_failed(slash)) {
        return Outcome::Error;
    }

    co->line = StartLine::kMarkRunning;
    self = cell_self(self_cell);
    if (!self || PyObject_SetAttr(self.get(), K._running, Py_True) < 0) {
        return Outcome::Error;
    }

    // try: await self._client.start(self.token)
    co->line = StartLine::kClientStart;
    self = cell_self(self_cell);
    client = self ? getattr(self.get(), K._client) : Ref();
    Ref token = client ? getattr(self.get(), K.token) : Ref();
    if (!token) {
        return start_failed(co, result);
    }
    co->slots[kStartToken] = Py_NewRef(token.get());
    if (!await_on(co, call_method(client.get(), K.start, token.get()), kAwaitClientStart)) {
        return start_failed(co, result);
    }
    return Outcome::Await;
}

Outcome advance_start(Coroutine* co, PyObject* sent, PyObject** result)
{
    switch (co->state) {
    case kNotStarted:
        return start_connect(co, result);
    case kAwaitEarlierClose:
        return sent != nullptr ? connect_unless_stopped(co, result) : Outcome::Error;
    case kAwaitFailedClose:
        return sent != nullptr ? return_value(Py_None, result) : Outcome::Error;
    case kAwaitCancelClose:
        return sent != nullptr ? cancel_closed(co) : cancel_close_failed(co);
    default:  // kAwaitClientStart: the client's start has finished, the connection is over.
        return sent != nullptr ? return_value(Py_None, result) : start_failed(co, result);
    }
}

// A running start() is counted from its first step to its end, whichever
// way it ends, so that wait_until_ready() knows whether to wait.
Outcome start_body(Coroutine* co, PyObject* sent, PyObject** result)
{
    if (co->state == kNotStarted) {
        co->slots[kStartAdapter] = Py_NewRef(co->slots[kStartSelf]);
        if (!note_start_began(co->slots[kStartAdapter])) {
            Py_CLEAR(co->slots[kStartAdapter]);
            return Outcome::Error;
        }
    }
    const Outcome outcome = advance_start(co, sent, result);
    if (outcome != Outcome::Await && co->slots[kStartAdapter] != nullptr) {
        note_start_ended(co->slots[kStartAdapter]);
        Py_CLEAR(co->slots[kStartAdapter]);
    }
    return outcome;
}

// ---------------------------------------------------------------------------
// on_ready

enum OnReadyPoint : int { kAwaitPresence = 1, kAwaitRegistration = 2 };

// With slash_command or context_menu set, the last step of on_ready: the
// commands' registration, which logs its own failures.
Outcome register_if_asked(Coroutine* co, PyObject** result)
{
    Ref registration;
    if (!slash_registration(co->func->closure, co->func->globals, registration)) {
        return Outcome::Error;
    }
    if (!registration) {
        return return_value(Py_None, result);
    }
    return await_on(co, std::move(registration), kAwaitRegistration) ? Outcome::Await
                                                                     : Outcome::Error;
}

Outcome announce_ready(Coroutine* co, PyObject** result)
{
    PyObject* globals = co->func->globals;
    co->line = OnReadyLine::kLogLoggedIn;
    Ref self = captured_self(co);
    Ref logger = self ? getattr(self.get(), K.logger) : Ref();
    Ref client = logger ? getattr(self.get(), K._client) : Ref();
    Ref user = client ? getattr(client.get(), K.user) : Ref();
    if (!user || !log_to(logger.get(), self.get(), K.info, K.logged_in, user.get()) ||
        !wake_ready_waiters(self.get())) {
        return Outcome::Error;
    }

    co->line = OnReadyLine::kChangePresence;
    self = captured_self(co);
    // The presence the adapter was configured with: (type name, name), None
    // for none at all, or listening to "crewMind" when it was not configured.
    if (!self) {
        return Outcome::Error;
    }
    Ref presence = adapter_setting(self.get(), setting("activity_type"));
    if (setting_failed(presence)) {
        return Outcome::Error;
    }
    if (presence.get() == Py_None) {
        return register_if_asked(co, result);
    }
    if (presence && (!PyTuple_Check(presence.get()) || PyTuple_GET_SIZE(presence.get()) != 2)) {
        PyErr_SetString(PyExc_TypeError, "_activity must be None or a (type name, name) pair");
        return Outcome::Error;
    }
    PyObject* type_name = presence ? PyTuple_GET_ITEM(presence.get(), 0) : K.listening;
    PyObject* activity_name = presence ? PyTuple_GET_ITEM(presence.get(), 1) : K.crewMind;
    client = getattr(self.get(), K._client);
    if (!client) {
        return Outcome::Error;
    }

    co->line = OnReadyLine::kActivity;
    Ref discord = load_global(globals, K.discord);
    Ref activity_type = discord ? read_module_attr(discord.get(), K.Activity) : Ref();
    if (!activity_type) {
        return Outcome::Error;
    }

    co->line = OnReadyLine::kActivityType;
    discord = load_global(globals, K.discord);
    Ref kinds = discord ? read_module_attr(discord.get(), K.ActivityType) : Ref();
    Ref kind = kinds ? getattr(kinds.get(), type_name) : Ref();
    if (!kind) {
        return Outcome::Error;
    }

    co->line = OnReadyLine::kActivity;
    PyObject* activity_args[] = {nullptr, kind.get(), activity_name};
    Ref activity = Ref::steal(PyObject_Vectorcall(activity_type.get(), activity_args + 1,
                                                  0 | PY_VECTORCALL_ARGUMENTS_OFFSET, K.kw_type_name));
    if (!activity) {
        return Outcome::Error;
    }

    co->line = OnReadyLine::kChangePresence;
    PyObject* presence_args[] = {client.get(), activity.get()};
    Ref awaitable = Ref::steal(PyObject_VectorcallMethod(
        K.change_presence, presence_args, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, K.kw_activity));
    return await_on(co, std::move(awaitable), kAwaitPresence) ? Outcome::Await : Outcome::Error;
}

Outcome on_ready_body(Coroutine* co, PyObject* sent, PyObject** result)
{
    if (co->state == kNotStarted) {
        return announce_ready(co, result);
    }
    if (sent == nullptr) {
        return Outcome::Error;
    }
    return co->state == kAwaitPresence ? register_if_asked(co, result)
                                       : return_value(Py_None, result);
}

// ---------------------------------------------------------------------------
// stop

enum StopSlot : int { kStopSelf, kStopSlots };
enum StopPoint : int { kAwaitClose = 1 };

Outcome log_stopped(Coroutine* co, PyObject** result)
{
    co->line = StopLine::kLogStopped;
    return log_text(co->slots[kStopSelf], K.info, K.stopped) ? return_value(Py_None, result) : Outcome::Error;
}

Outcome begin_stop(Coroutine* co, PyObject** result)
{
    PyObject* self = co->slots[kStopSelf];
    co->line = StopLine::kMarkStopped;
    if (PyObject_SetAttr(self, K._running, Py_False) < 0 || (slash_in_use && !pending_drop(self)) ||
        (typing_in_use && !typing_drop(self, co->func->globals)) || (threads_in_use && !threads_drop(self))) {
        return Outcome::Error;
    }

    co->line = StopLine::kIfClient;
    Ref client = getattr(self, K._client);
    const int has_client = client ? truth(client.get()) : -1;
    if (has_client < 0) {
        return Outcome::Error;
    }
    if (has_client == 0) {
        return log_stopped(co, result);
    }

    co->line = StopLine::kClose;
    client = getattr(self, K._client);
    if (!client || !note_closed_on_purpose(client.get()) ||
        !await_on(co, call_method(client.get(), K.close), kAwaitClose)) {
        return Outcome::Error;
    }
    return Outcome::Await;
}

Outcome stop_body(Coroutine* co, PyObject* sent, PyObject** result)
{
    if (co->state == kNotStarted) {
        return begin_stop(co, result);
    }
    return sent != nullptr ? log_stopped(co, result) : Outcome::Error;
}

}  // namespace

const FunctionSpec start_spec = {
    .id = FunctionId::Start,
    .c_name = "start",
    .name = &Constants::start,
    .qualname = &Constants::qual_start,
    .doc = &Constants::doc_start,
    .body_site = Site::Start,
    .call_site = Site::StartCall,
    .first_line = StartLine::kDef,
    .argcount = 1,
    .params = {&Constants::self},
    .varnames = {"self", "on_ready", "on_message", "e"},
    .nslots = kStartSlots,
    .body = start_body,
};

const FunctionSpec on_ready_spec = {
    .id = FunctionId::OnReady,
    .c_name = "on_ready",
    .name = &Constants::on_ready,
    .qualname = &Constants::qual_on_ready,
    .body_site = Site::OnReady,
    .call_site = Site::OnReadyCall,
    .first_line = OnReadyLine::kDef,
    .nested = true,
    .body = on_ready_body,
};

const FunctionSpec stop_spec = {
    .id = FunctionId::Stop,
    .c_name = "stop",
    .name = &Constants::stop,
    .qualname = &Constants::qual_stop,
    .doc = &Constants::doc_stop,
    .body_site = Site::Stop,
    .call_site = Site::StopCall,
    .first_line = StopLine::kDef,
    .argcount = 1,
    .params = {&Constants::self},
    .varnames = {"self"},
    .nslots = kStopSlots,
    .body = stop_body,
};

}  // namespace gg
