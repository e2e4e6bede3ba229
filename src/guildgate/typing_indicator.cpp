// The typing indicator while the host works. discord.py's Typing context
// posts the typing route as it is entered and again every few seconds from
// a task of its own until it is left; on_message enters it just before it
// calls the host's handler and leaves it as soon as the handler is done, or
// as soon as send_message has sent the first piece of a reply to the chat:
// Discord clears the indicator when the bot's message arrives, and a context
// left open would show it again a few seconds later.
//
// The contexts open for a reply to end: per adapter, a dict under
// `_typing_open`, chat -> list of holders. A chat is named by the id a
// reply's chat_id resolves to in send_message: the message's channel id, and
// in a DM also its author's id (the user a reply to the DM may be addressed
// to). The indicator is the channel's, not the message's: one reply to the
// chat ends every context open there, as a Discord user sees the bot stop
// typing once its answer arrives. A holder is a list [context, table, chat,
// alias]: its context becomes None once left, so whichever of the reply and
// the handler's end comes first runs __aexit__ and the other does nothing.
// Showing typing is a courtesy: a failure (a channel where the bot may not
// type) is logged once for the message and never stops it or its reply.

#include "typing_indicator.hpp"

#include "attributes.hpp"
#include "constants.hpp"
#include "inbound_extras.hpp"
#include "log_lines.hpp"
#include "settings.hpp"

#include <utility>

namespace gg {

namespace {

struct TypingReads {
    AttrAnswers channel, author, channel_id, author_id;
} reads;

enum TypingLine : int {
    kTypingStartLine = 105,
    kTypingStopLine = 106,
};

// The entries of a holder.
enum HeldEntry : Py_ssize_t { kHeldContext, kHeldTable, kHeldChat, kHeldAlias, kHeldEntries };

// Logs the Exception being raised, as "Cannot show typing: <exception>",
// and clears it; leaves anything else raised (false). `self` is the
// adapter, or NULL for the one the handler's scope holds.
bool log_typing_failure(Coroutine* co, PyObject* self)
{
    if (!PyErr_ExceptionMatches(PyExc_Exception)) {
        return false;
    }
    note_traceback(co);
    Ref e = Ref::steal(PyErr_GetRaisedException());
    HandledException handling(e.get());
    Ref owner = self != nullptr ? Ref::borrow(self) : captured_self(co);
    Ref logger = owner ? getattr(owner.get(), K.logger) : Ref();
    Ref token;
    return logger && read_secret(owner.get(), token) &&
           log_with_value(logger.get(), K.error, K.typing_failed, e.get(), token.get());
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

// The adapter's table of open contexts, made on first use.
Ref open_table(PyObject* self)
{
    Ref table = own_attribute(self, K._typing_open);
    if (!table && PyErr_Occurred()) {
        return {};
    }
    if (table && !PyDict_Check(table.get())) {
        PyErr_SetString(PyExc_TypeError, "_typing_open must be a dict");
        return {};
    }
    if (!table) {
        table = Ref::steal(PyDict_New());
        if (!table || PyObject_SetAttr(self, K._typing_open, table.get()) < 0) {
            return {};
        }
    }
    return table;
}

// Adds `held` to the list of `chat` in `table`.
bool add_to_chat(PyObject* table, PyObject* chat, PyObject* held)
{
    PyObject* found = nullptr;
    if (PyDict_GetItemRef(table, chat, &found) < 0) {
        return false;
    }
    Ref list = Ref::steal(found);
    if (!list || !PyList_Check(list.get())) {
        list = Ref::steal(PyList_New(0));
        if (!list || PyDict_SetItem(table, chat, list.get()) < 0) {
            return false;
        }
    }
    return PyList_Append(list.get(), held) == 0;
}

// Removes `held` from the list of `chat` in `table`, if it is there, and
// the list once it is empty.
bool remove_from_chat(PyObject* table, PyObject* chat, PyObject* held)
{
    PyObject* found = nullptr;
    if (chat == Py_None || PyDict_GetItemRef(table, chat, &found) <= 0) {
        return !PyErr_Occurred();
    }
    Ref list = Ref::steal(found);
    if (!PyList_Check(list.get())) {
        return true;
    }
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list.get()); ++i) {
        if (PyList_GET_ITEM(list.get(), i) == held) {
            if (PySequence_DelItem(list.get(), i) < 0) {
                return false;
            }
            break;
        }
    }
    return PyList_GET_SIZE(list.get()) != 0 || PyDict_DelItem(table, chat) == 0;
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

// Leaves the context of `held`, unless it was left already: it is marked
// left before __aexit__ runs, so that Python code run from there (a reply
// sent, say) finds nothing more to leave in it, and unlisted after. Keeps
// the exception being raised, as stop_typing says.
bool leave(Coroutine* co, PyObject* self, PyObject* held, int line)
{
    if (!is_holder(held) || PyList_GET_ITEM(held, kHeldContext) == Py_None) {
        return true;
    }
    const int was_at = co->line;
    co->line = static_cast<int16_t>(line);
    Ref raised = Ref::steal(PyErr_GetRaisedException());
    Ref context = Ref::steal(PyList_GET_ITEM(held, kHeldContext));
    PyList_SET_ITEM(held, kHeldContext, Py_NewRef(Py_None));
    PyObject* args[] = {context.get(), Py_None, Py_None, Py_None};
    Ref exit = call_method_vector(K.__aexit__, args, 4);
    bool reported = true;
    if (!exit || !run_to_end(exit.get())) {
        reported = log_typing_failure(co, self);
    }
    if (reported && is_holder(held) && !unlist(held)) {
        reported = log_typing_failure(co, self);
    }
    co->line = static_cast<int16_t>(was_at);
    if (!reported) {
        // Both failed: as when the exit of an `async with` fails, the exit's
        // failure goes on (it is no Exception: a cancellation, say), with the
        // one that was being raised as its context.
        PyObject* later = PyErr_GetRaisedException();
        if (raised && later != raised.get()) {
            PyException_SetContext(later, raised.release());
        }
        PyErr_SetRaisedException(later);
        return false;
    }
    if (raised) {
        PyErr_SetRaisedException(raised.release());
    }
    return true;
}

// The open contexts of `target`'s chat in `self`'s table, as a list of its
// own (leaving one runs Python code); empty when there are none.
bool open_for(PyObject* self, PyObject* target, Ref& open)
{
    Ref table = own_attribute(self, K._typing_open);
    if (!table) {
        return !PyErr_Occurred();
    }
    PyObject* found = nullptr;
    if (!PyDict_Check(table.get()) || PyDict_GetItemRef(table.get(), target, &found) <= 0) {
        return !PyErr_Occurred();
    }
    Ref list = Ref::steal(found);
    if (PyList_Check(list.get())) {
        open = Ref::steal(PyList_GetSlice(list.get(), 0, PY_SSIZE_T_MAX));
        return static_cast<bool>(open);
    }
    return true;
}

}  // namespace

int start_typing(Coroutine* co, PyObject* message, bool is_dm, PyObject*& typing, Ref& enter)
{
    co->line = kTypingStartLine;
    const int on = setting_on(co, setting("typing"));
    if (on <= 0) {
        return on;
    }
    Ref channel = read_attr(message, K.channel, reads.channel);
    Ref chat = channel ? read_attr(channel.get(), K.id, reads.channel_id) : Ref();
    Ref alias;
    if (chat && is_dm) {
        Ref author = read_attr(message, K.author, reads.author);
        alias = author ? read_attr(author.get(), K.id, reads.author_id) : Ref();
    } else if (chat) {
        alias = Ref::borrow(Py_None);
    }
    Ref context = alias ? call_method(channel.get(), K.typing) : Ref();
    Ref held = Ref::steal(context ? PyList_New(kHeldEntries) : nullptr);
    if (held) {
        PyList_SET_ITEM(held.get(), kHeldContext, Py_NewRef(context.get()));
        PyList_SET_ITEM(held.get(), kHeldTable, Py_NewRef(Py_None));
        PyList_SET_ITEM(held.get(), kHeldChat, chat.release());
        PyList_SET_ITEM(held.get(), kHeldAlias, alias.release());
        enter = call_method(context.get(), K.__aenter__);
    }
    if (!enter) {
        return log_typing_failure(co, nullptr) ? 0 : -1;
    }
    typing = held.release();
    return 1;
}

bool typing_not_shown(Coroutine* co)
{
    co->line = kTypingStartLine;
    return log_typing_failure(co, nullptr);
}

bool typing_shown(Coroutine* co, PyObject* typing)
{
    co->line = kTypingStartLine;
    if (!is_holder(typing)) {
        return true;
    }
    Ref self = captured_self(co);
    Ref table = self ? open_table(self.get()) : Ref();
    if (table && PyList_SetItem(typing, kHeldTable, Py_NewRef(table.get())) == 0 &&
        add_to_chat(table.get(), PyList_GET_ITEM(typing, kHeldChat), typing)) {
        PyObject* alias = PyList_GET_ITEM(typing, kHeldAlias);
        if (alias == Py_None || add_to_chat(table.get(), alias, typing)) {
            return true;
        }
    }
    // Listed under one of its ids, or none: the handler's end unlists it.
    return log_typing_failure(co, nullptr);
}

bool stop_typing(Coroutine* co, PyObject*& typing)
{
    Ref held = Ref::steal(std::exchange(typing, nullptr));
    return leave(co, nullptr, held.get(), kTypingStopLine);
}

bool reply_ends_typing(Coroutine* co, PyObject* self, PyObject* target, int line)
{
    if (target == nullptr) {
        return true;
    }
    Ref open;
    if (!open_for(self, target, open)) {
        const int was_at = co->line;
        co->line = static_cast<int16_t>(line);
        const bool reported = log_typing_failure(co, self);
        co->line = static_cast<int16_t>(was_at);
        return reported;
    }
    for (Py_ssize_t i = 0; open && i < PyList_GET_SIZE(open.get()); ++i) {
        if (!leave(co, self, PyList_GET_ITEM(open.get(), i), line)) {
            return false;
        }
    }
    return true;
}

}  // namespace gg
