// The typing indicator while the host works. discord.py's Typing context
// posts the typing route as it is entered and again every few seconds from
// a task of its own until it is left. Entering it waits for Discord's
// answer (retries after a 429 or a 5xx included), so it is entered in a
// task of its own, started eagerly (its post is under way before the handler
// is called), and the handler never waits for it. The indicator is left as
// soon as the handler is done, or as soon as send_message has sent the first
// piece of a reply to the chat: Discord clears the indicator when the bot's
// message arrives, and a context left open would show it again a few
// seconds later. One left while it is still being entered is given up: its
// entering task is cancelled, so that no typing post (a retry after a 429,
// say) goes out after the reply. stop() gives up the ones still being
// entered in the same way, before the client's session closes under them.
//
// The indicator is the channel's, not the message's: the messages of one
// chat handled at the same time share one, left when the last of them is
// done, or by one reply to the chat, as a Discord user sees the bot stop
// typing once its answer arrives. Per adapter, a dict under `_typing_open`,
// chat -> the holder of its open indicator. A chat is named by the id a
// reply's chat_id resolves to in send_message: the message's channel id, and
// in a DM also its author's id (the user a reply to the DM may be addressed
// to). A holder is a list [context, table, chat, alias, entering task,
// messages sharing it, adapter, context to leave once entered]: its context
// becomes None once left, so whichever of the reply and the handlers' end
// comes first leaves it and the others do nothing. Showing typing is a
// courtesy: a failure (a channel where the bot may not type) is logged once
// for the indicator and never stops a message or its reply.

#include "typing_indicator.hpp"

#include "attributes.hpp"
#include "code.hpp"
#include "constants.hpp"
#include "globals.hpp"
#include "inbound_extras.hpp"
#include "lines.hpp"
#include "log_lines.hpp"
#include "settings.hpp"

#include <utility>

namespace gg {

namespace {

struct TypingReads {
    AttrAnswers channel, author, channel_id, author_id;
} reads;

// The entries of a holder.
enum HeldEntry : Py_ssize_t {
    kHeldContext, kHeldTable, kHeldChat, kHeldAlias, kHeldEntering, kHeldMembers, kHeldAdapter,
    kHeldLeaveLater, kHeldEntries
};

// logger.error("Cannot show typing: <e>") for the adapter `owner` (NULL:
// the failure to read it is raised).
bool log_failure_of(PyObject* owner, PyObject* e)
{
    return owner != nullptr && log_for(owner, K.error, K.typing_failed, e);
}

// Logs the Exception being raised, as "Cannot show typing: <exception>",
// and clears it; leaves anything else raised (false). `self` is the
// adapter, or NULL for the one the handler's cell holds; `co` is NULL
// outside a body (a task's done callback).
bool log_typing_failure(Coroutine* co, PyObject* self)
{
    Caught e(co);
    if (!e) {
        return false;
    }
    Ref owner = self != nullptr ? Ref::borrow(self) : captured_self(co);
    return log_failure_of(owner.get(), e.get());
}

// Runs an awaitable that is expected to finish without suspending; one that
// does suspend is closed. False with an exception set when it fails.
bool run_to_end(PyObject* awaitable)
{
    PyTypeObject* type = Py_TYPE(awaitable);
    unaryfunc get_iterator = type->tp_as_async != nullptr ? type->tp_as_async->am_await : nullptr;
    if (get_iterator == nullptr) {
        PyErr_Format(PyExc_TypeError, "'%T' object can't be awaited", awaitable);
        return false;
    }
    Ref iterator = Ref::steal(get_iterator(awaitable));
    if (!iterator) {
        return false;
    }
    PyObject* out = nullptr;
    const PySendResult r = PyIter_Send(iterator.get(), Py_None, &out);
    Ref result = Ref::steal(out);
    if (r == PYGEN_ERROR) {
        return false;
    }
    if (r == PYGEN_NEXT) {
        Ref closed = call_method(iterator.get(), K.close);
        return static_cast<bool>(closed);
    }
    return true;
}

// A holder as made here: anything else (Python code can reach the objects
// through the collector) counts as left.
bool is_holder(PyObject* held)
{
    return PyList_CheckExact(held) && PyList_GET_SIZE(held) == kHeldEntries;
}

bool is_open(PyObject* held)
{
    return is_holder(held) && PyList_GET_ITEM(held, kHeldContext) != Py_None;
}

// Removes table[chat] when it is `held`.
bool remove_from_chat(PyObject* table, PyObject* chat, PyObject* held)
{
    PyObject* found = nullptr;
    if (chat == Py_None || PyDict_GetItemRef(table, chat, &found) <= 0) {
        return !PyErr_Occurred();
    }
    Ref listed = Ref::steal(found);
    return listed.get() != held || PyDict_DelItem(table, chat) == 0;
}

// Takes `held` out of its adapter's table, wherever it is listed.
bool unlist(PyObject* held)
{
    Ref table = Ref::steal(PyList_GET_ITEM(held, kHeldTable));
    PyList_SET_ITEM(held, kHeldTable, Py_NewRef(Py_None));
    if (!PyDict_Check(table.get())) {
        return true;
    }
    Ref chat = Ref::borrow(PyList_GET_ITEM(held, kHeldChat));
    Ref alias = Ref::borrow(PyList_GET_ITEM(held, kHeldAlias));
    const bool from_chat = remove_from_chat(table.get(), chat.get(), held);
    return remove_from_chat(table.get(), alias.get(), held) && from_chat;
}

// How far the entering of `held` got: 1 entered (or nothing to wait for),
// 0 failed or cancelled, 2 still being entered (Py_True while its task is
// being made and runs its first step), -1 on failure.
int entered(PyObject* held)
{
    Ref task = Ref::borrow(PyList_GET_ITEM(held, kHeldEntering));
    if (task.get() == Py_None) {
        return 1;
    }
    if (task.get() == Py_True) {
        return 2;
    }
    Ref done = call_method(task.get(), K.done);
    const int finished = done ? PyObject_IsTrue(done.get()) : -1;
    if (finished <= 0) {
        return finished < 0 ? -1 : 2;
    }
    Ref cancelled = call_method(task.get(), K.cancelled);
    const int gone = cancelled ? PyObject_IsTrue(cancelled.get()) : -1;
    if (gone != 0) {
        return gone < 0 ? -1 : 0;
    }
    Ref exception = call_method(task.get(), K.exception);
    return exception ? exception.get() == Py_None : -1;
}

// context.__aexit__(None, None, None) run to its end; false with the
// exception set when it fails.
bool exit_context(PyObject* context)
{
    PyObject* args[] = {context, Py_None, Py_None, Py_None};
    Ref exit = call_method_vector(K.__aexit__, args, 4);
    return exit && run_to_end(exit.get());
}

// discord.py's HTTP client waits out a global rate limit with the event
// `_global_over` of its client cleared, and only the request that sleeps
// sets it again: a post cancelled in that sleep would keep every later
// request of the bot waiting for good. 1 while that event of the client
// `context` posts through is cleared; 0 when it is set, or when the context
// has none (not discord.py's, or before its login); -1 on failure.
int global_limit_waited(PyObject* context)
{
    PyObject* const path[] = {K.messageable, K._state, K.http, K._global_over, K.is_set};
    Ref at = Ref::borrow(context);
    for (PyObject* name : path) {
        PyObject* next = nullptr;
        const int found = PyObject_GetOptionalAttr(at.get(), name, &next);
        if (found <= 0) {
            return found;
        }
        at = Ref::steal(next);
    }
    Ref answer = Ref::steal(PyObject_CallNoArgs(at.get()));
    const int is_set = answer ? PyObject_IsTrue(answer.get()) : -1;
    return is_set < 0 ? -1 : is_set == 0;
}

// Gives up the entering of `held`, left (its context to leave later) while
// it is still being entered: its task is cancelled, so that no typing post
// goes out, or is retried, after the reply or the handler's end. Cancelled
// while it waits, the task takes the cancellation at the await it waits at;
// discord.py's Typing starts its repeating task only once the post is
// answered, with no await after it, so a cancelled entering has started none.
// Not cancelled, and left once entered by its done callback instead: a task
// still being made (new_indicator gives it up once made), the task whose
// step runs now (Python code it ran left the indicator; cancelled, it could
// still enter in this step and end as cancelled with the repeats started),
// and a post waiting out a global rate limit (above). `globals`: the module
// namespace whose `asyncio` is asked for the task running now. False with an
// exception set on failure.
bool abandon_entering(PyObject* held, PyObject* globals)
{
    if (!is_holder(held)) {
        return true;
    }
    Ref task = Ref::borrow(PyList_GET_ITEM(held, kHeldEntering));
    Ref context = Ref::borrow(PyList_GET_ITEM(held, kHeldLeaveLater));
    if (task.get() == Py_None || task.get() == Py_True || context.get() == Py_None) {
        return true;
    }
    Ref loop = call_method(task.get(), K.get_loop);
    Ref asyncio = loop ? load_global(globals, K.asyncio) : Ref();
    Ref current_task = asyncio ? read_module_attr(asyncio.get(), K.current_task) : Ref();
    Ref running = current_task ? Ref::steal(PyObject_CallOneArg(current_task.get(), loop.get()))
                               : Ref();
    if (!running) {
        return false;
    }
    if (running.get() == task.get()) {
        return true;
    }
    const int waited = global_limit_waited(context.get());
    if (waited != 0) {
        return waited > 0;
    }
    Ref cancelled = call_method(task.get(), K.cancel);
    return static_cast<bool>(cancelled);
}

// Leaves the indicator of `held`, unless it was left already: it is marked
// left before __aexit__ runs, so that Python code run from there (a reply
// sent, say) finds nothing more to leave in it, and unlisted after. One
// still being entered is given up (abandon_entering). Keeps the exception
// being raised, as stop_typing says.
bool leave(Coroutine* co, PyObject* self, PyObject* held, int line)
{
    if (!is_open(held)) {
        return true;
    }
    const int was_at = co->line;
    co->line = static_cast<int16_t>(line);
    Ref raised = Ref::steal(PyErr_GetRaisedException());
    Ref context = Ref::steal(PyList_GET_ITEM(held, kHeldContext));
    PyList_SET_ITEM(held, kHeldContext, Py_NewRef(Py_None));
    const int state = entered(held);
    bool reported = true;
    if (state == 2) {
        // Given up; or else the entering task's done callback leaves it.
        if (PyList_SetItem(held, kHeldLeaveLater, context.release()) < 0 ||
            !abandon_entering(held, co->func->globals)) {
            reported = log_typing_failure(co, self);
        }
    } else if (state < 0 || (state == 1 && !exit_context(context.get()))) {
        reported = log_typing_failure(co, self);
    }
    if (reported && is_holder(held) && !unlist(held)) {
        reported = log_typing_failure(co, self);
    }
    co->line = static_cast<int16_t>(was_at);
    // Both failed: as when the exit of an `async with` fails, the exit's
    // failure goes on (it is no Exception: a cancellation, say), with the one
    // that was being raised as its context.
    return clean_up_ended(std::move(raised), reported);
}

// The entering task of a holder is done (its done callback, the holder
// bound as `self`): a failure is logged and the indicator counts as left, so
// that the chat's next message tries again; one left meanwhile is left now
// (one given up, cancelled, has nothing to leave and logs nothing).
PyObject* typing_entered(PyObject* held, PyObject* task)
{
    if (!is_holder(held) || PyList_GET_ITEM(held, kHeldEntering) != task) {
        Py_RETURN_NONE;
    }
    Ref owner = Ref::borrow(PyList_GET_ITEM(held, kHeldAdapter));
    const int state = entered(held);
    if (state < 0) {
        return nullptr;
    }
    if (PyList_SetItem(held, kHeldEntering, Py_NewRef(Py_None)) < 0) {
        return nullptr;
    }
    Ref later = Ref::borrow(PyList_GET_ITEM(held, kHeldLeaveLater));
    if (PyList_SetItem(held, kHeldLeaveLater, Py_NewRef(Py_None)) < 0) {
        return nullptr;
    }
    if (state == 1) {
        if (later.get() != Py_None && !exit_context(later.get()) &&
            !log_typing_failure(nullptr, owner.get())) {
            return nullptr;
        }
        Py_RETURN_NONE;
    }
    // Failed or cancelled: nothing to leave.
    if (is_open(held)) {
        PyList_SetItem(held, kHeldContext, Py_NewRef(Py_None));
        if (is_holder(held) && !unlist(held) && !log_typing_failure(nullptr, owner.get())) {
            return nullptr;
        }
    }
    Ref cancelled = call_method(task, K.cancelled);
    const int gone = cancelled ? PyObject_IsTrue(cancelled.get()) : -1;
    if (gone != 0) {
        return gone < 0 ? nullptr : Py_NewRef(Py_None);
    }
    Ref exception = call_method(task, K.exception);
    if (!exception) {
        return nullptr;
    }
    // Anything but an Exception has ended the loop's run already.
    if (PyObject_TypeCheck(exception.get(), reinterpret_cast<PyTypeObject*>(PyExc_Exception)) &&
        !log_failure_of(owner.get(), exception.get())) {
        return nullptr;
    }
    Py_RETURN_NONE;
}

PyMethodDef typing_entered_def = {"typing_entered", typing_entered, METH_O, nullptr};

// asyncio.Task(enter, eager_start=True), `asyncio` the global of the module
// namespace `globals`: the typing post goes out at once, and the entering
// goes on without the caller.
Ref eager_task(PyObject* globals, PyObject* enter)
{
    PyTypeObject* type = Py_TYPE(enter);
    if (type->tp_as_async == nullptr || type->tp_as_async->am_await == nullptr) {
        PyErr_Format(PyExc_TypeError, "'%T' object can't be awaited", enter);
        return {};
    }
    Ref asyncio = load_global(globals, K.asyncio);
    Ref task_type = asyncio ? read_module_attr(asyncio.get(), K.Task) : Ref();
    if (!task_type) {
        return {};
    }
    PyObject* args[] = {enter, Py_True};
    return Ref::steal(PyObject_Vectorcall(task_type.get(), args, 1, K.kw_eager_start));
}

// Starts a new indicator for `chat` (and `alias`) of `self`, listed in
// `table` before its entering starts (which runs Python code). Its holder
// to `held`; false on a failure to report.
bool new_indicator(Coroutine* co, PyObject* self, PyObject* table, PyObject* channel,
                   Ref chat, Ref alias, Ref& held)
{
    Ref context = call_method(channel, K.typing);
    held = Ref::steal(context ? PyList_New(kHeldEntries) : nullptr);
    if (!held) {
        return log_typing_failure(co, nullptr);
    }
    PyObject* h = held.get();
    PyList_SET_ITEM(h, kHeldContext, Py_NewRef(context.get()));
    PyList_SET_ITEM(h, kHeldTable, Py_NewRef(table));
    PyList_SET_ITEM(h, kHeldChat, chat.release());
    PyList_SET_ITEM(h, kHeldAlias, alias.release());
    // Being entered from here: Python code the entering's eager first step
    // runs (a reply to the chat) gives it up once its task is made (below),
    // never leaving its context before it is entered.
    PyList_SET_ITEM(h, kHeldEntering, Py_NewRef(Py_True));
    PyList_SET_ITEM(h, kHeldMembers, PyLong_FromLong(1));
    PyList_SET_ITEM(h, kHeldAdapter, Py_NewRef(self));
    PyList_SET_ITEM(h, kHeldLeaveLater, Py_NewRef(Py_None));
    const bool listed = PyList_GET_ITEM(h, kHeldMembers) != nullptr &&
                        PyDict_SetItem(table, PyList_GET_ITEM(h, kHeldChat), h) == 0 &&
                        (PyList_GET_ITEM(h, kHeldAlias) == Py_None ||
                         PyDict_SetItem(table, PyList_GET_ITEM(h, kHeldAlias), h) == 0);
    Ref enter = listed ? call_method(context.get(), K.__aenter__) : Ref();
    Ref task = enter ? eager_task(co->func->globals, enter.get()) : Ref();
    Ref callback = Ref::steal(task ? PyCFunction_New(&typing_entered_def, h) : nullptr);
    if (callback && is_holder(h)) {
        PyList_SetItem(h, kHeldEntering, Py_NewRef(task.get()));
    }
    Ref added = callback ? call_method(task.get(), K.add_done_callback, callback.get()) : Ref();
    if (!added) {
        // Nothing shown: the indicator counts as left, a task that runs on
        // without its callback is stopped, and a coroutine never run closed.
        Ref failure = Ref::steal(PyErr_GetRaisedException());
        Ref cleaned = task ? call_method(task.get(), K.cancel)
                           : (enter && PyCoro_CheckExact(enter.get()) ? call_method(enter.get(), K.close)
                                                                    : Ref::borrow(Py_None));
        if (!cleaned) {
            PyErr_Clear();
        }
        if (is_holder(h)) {
            PyList_SetItem(h, kHeldContext, Py_NewRef(Py_None));
            PyList_SetItem(h, kHeldEntering, Py_NewRef(Py_None));
            if (!unlist(h)) {
                PyErr_Clear();
            }
        }
        PyErr_SetRaisedException(failure.release());
        held = Ref();
        return log_typing_failure(co, nullptr);
    }
    // Left by Python code the entering's first step ran: given up now.
    if (is_holder(h) && PyList_GET_ITEM(h, kHeldLeaveLater) != Py_None &&
        !abandon_entering(h, co->func->globals)) {
        return log_typing_failure(co, nullptr);
    }
    return true;
}

// The number of messages sharing `held`, changed by `by`.
Ref count_of(PyObject* held, long by)
{
    const long now = PyLong_AsLong(PyList_GET_ITEM(held, kHeldMembers));
    return now == -1 && PyErr_Occurred() ? Ref() : Ref::steal(PyLong_FromLong(now + by));
}

// After a failed read: an Exception is logged (true), anything else stays
// raised (false); true when nothing failed.
bool report_if_failed(Coroutine* co, PyObject* self, int line)
{
    if (!PyErr_Occurred()) {
        return true;
    }
    const int was_at = co->line;
    co->line = static_cast<int16_t>(line);
    const bool reported = log_typing_failure(co, self);
    co->line = static_cast<int16_t>(was_at);
    return reported;
}

}  // namespace

int start_typing(Coroutine* co, PyObject* message, bool is_dm, PyObject*& typing,
                 PyObject* where)
{
    co->line = OnMessageLine::kTypingStart;
    const int on = setting_on(co, setting("typing"));
    if (on <= 0) {
        return on;
    }
    Ref channel = where != nullptr ? Ref::borrow(where) : read_attr(message, K.channel, reads.channel);
    Ref chat = channel ? read_attr(channel.get(), K.id, reads.channel_id) : Ref();
    Ref alias;
    if (chat && is_dm) {
        Ref author = read_attr(message, K.author, reads.author);
        alias = author ? read_attr(author.get(), K.id, reads.author_id) : Ref();
    } else if (chat) {
        alias = Ref::borrow(Py_None);
    }
    Ref self = alias ? captured_self(co) : Ref();
    Ref table = self ? own_table(self.get(), K._typing_open, true) : Ref();
    if (!table) {
        return log_typing_failure(co, nullptr) ? 0 : -1;
    }
    // A message of a chat whose indicator is open shares it.
    PyObject* found = nullptr;
    if (PyDict_GetItemRef(table.get(), chat.get(), &found) < 0) {
        return log_typing_failure(co, nullptr) ? 0 : -1;
    }
    Ref held = Ref::steal(found);
    if (held && is_open(held.get())) {
        Ref members = count_of(held.get(), 1);
        if (!members || !is_holder(held.get()) ||
            PyList_SetItem(held.get(), kHeldMembers, members.release()) < 0) {
            return log_typing_failure(co, nullptr) ? 0 : -1;
        }
        typing = held.release();
        return 1;
    }
    if (!new_indicator(co, self.get(), table.get(), channel.get(), std::move(chat), std::move(alias),
                       held)) {
        return -1;
    }
    typing = held.release();
    return typing != nullptr;
}

bool stop_typing(Coroutine* co, PyObject*& typing)
{
    Ref held = Ref::steal(std::exchange(typing, nullptr));
    if (!is_open(held.get())) {
        return true;
    }
    // The last of the messages sharing it leaves it.
    Ref raised = Ref::steal(PyErr_GetRaisedException());
    Ref members = count_of(held.get(), -1);
    const int left = members ? PyObject_Not(members.get()) : -1;
    if (left < 0 || !is_holder(held.get()) ||
        PyList_SetItem(held.get(), kHeldMembers, members.release()) < 0) {
        const int was_at = co->line;
        co->line = OnMessageLine::kTypingStop;
        const bool reported = log_typing_failure(co, nullptr);
        co->line = static_cast<int16_t>(was_at);
        if (!reported) {
            return false;
        }
    }
    if (raised) {
        PyErr_SetRaisedException(raised.release());
    }
    return left == 0 || leave(co, nullptr, held.get(), OnMessageLine::kTypingStop);
}

bool typing_drop(PyObject* self, PyObject* globals)
{
    Ref table = own_attribute(self, K._typing_open);
    if (!table) {
        return !PyErr_Occurred();
    }
    if (!PyDict_Check(table.get())) {
        return true;
    }
    Ref listed = Ref::steal(PyDict_Values(table.get()));
    if (!listed) {
        return false;
    }
    PyDict_Clear(table.get());
    // The ones still being entered are given up: the client's session closes
    // next, and would end their posts as failures to report.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(listed.get()); ++i) {
        Ref held = Ref::borrow(PyList_GET_ITEM(listed.get(), i));
        if (!is_open(held.get())) {
            continue;  // left, or given up above (a DM's is listed twice)
        }
        const int state = entered(held.get());
        if (state == 2 && is_open(held.get())) {
            Ref context = Ref::steal(PyList_GET_ITEM(held.get(), kHeldContext));
            PyList_SET_ITEM(held.get(), kHeldContext, Py_NewRef(Py_None));
            if (PyList_SetItem(held.get(), kHeldLeaveLater, context.release()) == 0 &&
                abandon_entering(held.get(), globals)) {
                continue;
            }
        } else if (state >= 0) {
            continue;
        }
        if (!log_typing_failure(nullptr, self)) {
            return false;
        }
    }
    return true;
}

bool reply_ends_typing(Coroutine* co, PyObject* self, PyObject* target, int line)
{
    if (target == nullptr) {
        return true;
    }
    Ref table = own_attribute(self, K._typing_open);
    if (!table) {
        return report_if_failed(co, self, line);
    }
    PyObject* found = nullptr;
    if (!PyDict_Check(table.get()) || PyDict_GetItemRef(table.get(), target, &found) <= 0) {
        return report_if_failed(co, self, line);
    }
    Ref held = Ref::steal(found);
    return leave(co, self, held.get(), line);
}

}  // namespace gg
