// The typing indicator while the host works. discord.py's Typing context
// posts the typing route as it is entered and again every few seconds from
// a task of its own until it is left; on_message enters it just before it
// calls the host's handler and leaves it as soon as the handler is done.
// Showing typing is a courtesy: a failure (a channel where the bot may not
// type) is logged once for the message and never stops it.

#include "typing_indicator.hpp"

#include "attributes.hpp"
#include "constants.hpp"
#include "inbound_extras.hpp"
#include "log_lines.hpp"

namespace gg {

namespace {

struct TypingReads {
    AttrAnswers channel;
} reads;

enum TypingLine : int {
    kTypingStartLine = 105,
    kTypingStopLine = 106,
};

// Logs the Exception being raised, as "Cannot show typing: <exception>",
// and clears it; leaves anything else raised (false).
bool log_typing_failure(Coroutine* co)
{
    if (!PyErr_ExceptionMatches(PyExc_Exception)) {
        return false;
    }
    note_traceback(co);
    Ref e = Ref::steal(PyErr_GetRaisedException());
    HandledException handling(e.get());
    Ref self = captured_self(co);
    Ref logger = self ? getattr(self.get(), K.logger) : Ref();
    Ref token;
    return logger && read_secret(self.get(), token) &&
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

}  // namespace

int start_typing(Coroutine* co, PyObject* message, PyObject*& typing, Ref& enter)
{
    co->line = kTypingStartLine;
    const int on = setting_on(co, K._typing);
    if (on <= 0) {
        return on;
    }
    Ref channel = read_attr(message, K.channel, reads.channel);
    Ref context = channel ? call_method(channel.get(), K.typing) : Ref();
    enter = context ? call_method(context.get(), K.__aenter__) : Ref();
    if (!enter) {
        return log_typing_failure(co) ? 0 : -1;
    }
    typing = context.release();
    return 1;
}

bool typing_not_shown(Coroutine* co)
{
    co->line = kTypingStartLine;
    return log_typing_failure(co);
}

bool stop_typing(Coroutine* co, PyObject*& typing)
{
    const int line = co->line;
    co->line = kTypingStopLine;
    Ref context = Ref::steal(typing);
    typing = nullptr;
    Ref raised = Ref::steal(PyErr_GetRaisedException());
    PyObject* args[] = {context.get(), Py_None, Py_None, Py_None};
    Ref exit = call_method_vector(K.__aexit__, args, 4);
    bool reported = true;
    if (!exit || !run_to_end(exit.get())) {
        reported = log_typing_failure(co);
    }
    co->line = line;
    if (!reported) {
        if (raised) {
            // Both failed: the handler's exception goes on, with this one
            // as its context.
            Ref later = Ref::steal(PyErr_GetRaisedException());
            PyException_SetContext(raised.get(), later.release());
            PyErr_SetRaisedException(raised.release());
        }
        return false;
    }
    if (raised) {
        PyErr_SetRaisedException(raised.release());
    }
    return true;
}

}  // namespace gg
