// Driving a coroutine: its body, and the object it awaits, as the interpreter's `await` does.
//
// The body runs from its resume point; values are passed through both ways,
// throw() and close() are forwarded, GeneratorExit closes the awaited object,
// and the StopIteration value resumes the body.

#include "awaiting.hpp"

#include "attributes.hpp"
#include "body.hpp"
#include "constants.hpp"

namespace gg {

namespace {

// ---------------------------------------------------------------------------
// Running the body

void finish(Coroutine* co)
{
    co->state = kFinished;
    release_locals(co);
}

// A body that fails adds its traceback entry (unless it raises again what it
// caught and noted); a StopIteration escaping it becomes RuntimeError, as it
// would leaving a native coroutine.
void report_failure(Coroutine* co, Outcome outcome)
{
    if (outcome != Outcome::Reraise) {
        note_traceback(co);
    }
    if (!PyErr_ExceptionMatches(PyExc_StopIteration)) {
        return;
    }
    PyObject* cause = PyErr_GetRaisedException();
    PyErr_SetString(PyExc_RuntimeError, "coroutine raised StopIteration");
    PyObject* exc = PyErr_GetRaisedException();
    PyException_SetCause(exc, Py_NewRef(cause));
    PyException_SetContext(exc, cause);
    PyErr_SetRaisedException(exc);
}

// Runs the body from its resume point, and drives each object it awaits,
// until something is yielded to our awaiter, the body returns, or it fails.
// `sent` is the value for the body, held by whoever passes it until advance
// returns; NULL means: raise the exception that is set at the point where the
// body is suspended.
PySendResult advance(Coroutine* co, PyObject* sent, PyObject** out)
{
    const FunctionSpec& spec = *co->func->spec;
    Ref received;  // what an awaited object returned, held while the body takes it
    for (;;) {
        PyObject* result = nullptr;
        Outcome outcome = Outcome::Error;
        if (sent != nullptr || co->state != kNotStarted) {
            outcome = spec.body(co, sent, &result);
        }
        sent = nullptr;
        received = Ref();
        if (outcome == Outcome::Await) {
            const PySendResult r = PyIter_Send(co->awaiting, Py_None, out);
            if (r == PYGEN_NEXT) {
                return r;
            }
            Py_CLEAR(co->awaiting);
            if (r == PYGEN_RETURN) {
                received = Ref::steal(*out);
                sent = received.get();
            }
            continue;
        }
        if (outcome == Outcome::Return) {
            finish(co);
            *out = result;
            return PYGEN_RETURN;
        }
        report_failure(co, outcome);
        finish(co);
        *out = nullptr;
        return PYGEN_ERROR;
    }
}

// Marks the coroutine as executing while its body, or the object it awaits,
// runs. Every entry point refuses an executing coroutine, and the garbage
// collector leaves its slots alone, so a body never sees its locals released
// under it.
class Executing {
public:
    explicit Executing(Coroutine* co) : co_(co) { co->running = true; }
    ~Executing() { co_->running = false; }
    Executing(const Executing&) = delete;
    Executing& operator=(const Executing&) = delete;

private:
    Coroutine* co_;
};

// Every entry point (send_into, throw_into, close_coroutine) holds a
// reference of its own for as long as it runs: a caller that drives the
// coroutine through a borrowed pointer (PyIter_Send) may see the last other
// reference dropped from inside, and the entry point still uses the object
// after the body or the awaited object has given control back. (send()
// and next() need none: their caller holds the coroutine for the whole
// call, as the interpreter's `await` holds what it awaits, which it drives
// through next().)
Ref keep_alive(Coroutine* co)
{
    return Ref::borrow(reinterpret_cast<PyObject*>(co));
}

PySendResult advance_running(Coroutine* co, PyObject* sent, PyObject** out)
{
    Executing executing(co);
    return advance(co, sent, out);
}

// The same with a value the caller hands over (held until the body is done with it).
PySendResult advance_running(Coroutine* co, Ref sent, PyObject** out)
{
    return advance_running(co, sent.get(), out);
}

// Sends `value` into the awaited object while the coroutine counts as executing.
PySendResult send_awaited(Coroutine* co, PyObject* value, PyObject** out)
{
    Executing executing(co);
    Ref awaited = Ref::borrow(co->awaiting);
    return PyIter_Send(awaited.get(), value, out);
}

bool check_not_running(Coroutine* co)
{
    if (!co->running) {
        return true;
    }
    PyErr_SetString(PyExc_ValueError, "coroutine already executing");
    return false;
}

// send_into for a caller that holds a reference to the coroutine throughout
// (a call of its send method or of next(): the bound method, the calling
// frame or the awaiting frame holds the coroutine until the call returns).
PySendResult send_into_held(Coroutine* co, PyObject* value, PyObject** out)
{
    *out = nullptr;
    if (!check_not_running(co)) {
        return PYGEN_ERROR;
    }
    if (co->state == kFinished) {
        PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
        return PYGEN_ERROR;
    }
    if (co->state == kNotStarted && value != Py_None) {
        PyErr_SetString(PyExc_TypeError, "can't send non-None value to a just-started coroutine");
        return PYGEN_ERROR;
    }
    if (co->awaiting == nullptr) {
        return advance_running(co, value, out);
    }
    const PySendResult r = send_awaited(co, value, out);
    if (r == PYGEN_NEXT) {
        return r;
    }
    Py_CLEAR(co->awaiting);
    return advance_running(co, r == PYGEN_RETURN ? Ref::steal(*out) : Ref(), out);
}

PySendResult send_into(Coroutine* co, PyObject* value, PyObject** out)
{
    const Ref alive = keep_alive(co);
    return send_into_held(co, value, out);
}

// Closes the awaited object, as the interpreter does before GeneratorExit
// reaches the awaiting frame. Returns -1 with an exception set when close()
// itself fails.
int close_awaited(PyObject* awaited)
{
    PyObject* meth;
    if (PyObject_GetOptionalAttr(awaited, K.close, &meth) < 0) {
        PyErr_WriteUnraisable(awaited);
    }
    if (meth == nullptr) {
        return 0;
    }
    Ref result = Ref::steal(PyObject_CallNoArgs(meth));
    Py_DECREF(meth);
    return result ? 0 : -1;
}

// The value a StopIteration carries, taking the exception; false when the
// exception set is something else (it stays set).
bool take_stop_iteration_value(Ref& value)
{
    if (!PyErr_ExceptionMatches(PyExc_StopIteration)) {
        return false;
    }
    PyObject* exc = PyErr_GetRaisedException();
    value = Ref::borrow(reinterpret_cast<PyStopIterationObject*>(exc)->value);
    Py_DECREF(exc);
    return true;
}

// The exception that throw(typ, val, tb) raises, built as the interpreter
// builds it.
Ref thrown_exception(PyObject* typ, PyObject* val, PyObject* tb)
{
    if (tb == Py_None) {
        tb = nullptr;
    }
    else if (tb != nullptr && !PyTraceBack_Check(tb)) {
        PyErr_SetString(PyExc_TypeError, "throw() third argument must be a traceback object");
        return {};
    }
    Ref exc;
    if (PyExceptionClass_Check(typ)) {
        if (val != nullptr && PyObject_TypeCheck(val, reinterpret_cast<PyTypeObject*>(typ))) {
            exc = Ref::borrow(val);
        }
        else if (val == nullptr || val == Py_None) {
            exc = Ref::steal(PyObject_CallNoArgs(typ));
        }
        else if (PyTuple_Check(val)) {
            exc = Ref::steal(PyObject_Call(typ, val, nullptr));
        }
        else {
            exc = Ref::steal(PyObject_CallOneArg(typ, val));
        }
        if (!exc) {
            return {};
        }
        if (!PyExceptionInstance_Check(exc.get())) {
            PyErr_Format(PyExc_TypeError,
                         "calling %R should have returned an instance of BaseException, not %s",
                         typ, Py_TYPE(exc.get())->tp_name);
            return {};
        }
    }
    else if (PyExceptionInstance_Check(typ)) {
        if (val != nullptr && val != Py_None) {
            PyErr_SetString(PyExc_TypeError, "instance exception may not have a separate value");
            return {};
        }
        exc = Ref::borrow(typ);
    }
    else {
        PyErr_Format(PyExc_TypeError,
                     "exceptions must be classes or instances deriving from BaseException, not %s",
                     Py_TYPE(typ)->tp_name);
        return {};
    }
    if (tb != nullptr && PyException_SetTraceback(exc.get(), tb) < 0) {
        return {};
    }
    return exc;
}

// Closes the awaited object while the coroutine counts as executing.
int close_awaited_executing(Coroutine* co)
{
    Executing executing(co);
    Ref awaited = Ref::borrow(co->awaiting);
    return close_awaited(awaited.get());
}

// Hands throw(args) to the awaited object while the coroutine counts as
// executing. 1: the awaited object's throw ran (`yielded` is what it yielded,
// empty with its exception set); 0: it has no throw(); -1: looking it up failed.
int throw_awaited(Coroutine* co, PyObject* const* args, Py_ssize_t nargs, Ref& yielded)
{
    Executing executing(co);
    Ref awaited = Ref::borrow(co->awaiting);
    if (PyGen_CheckExact(awaited.get()) || PyCoro_CheckExact(awaited.get())) {
        // A native generator or coroutine gets the exception itself, which
        // keeps the deprecated three-argument form out of the call.
        Ref exc = thrown_exception(args[0], nargs > 1 ? args[1] : nullptr,
                                   nargs > 2 ? args[2] : nullptr);
        if (exc) {
            yielded = call_method(awaited.get(), K.throw_, exc.get());
        }
        return 1;
    }
    PyObject* meth;
    const int found = PyObject_GetOptionalAttr(awaited.get(), K.throw_, &meth);
    if (found <= 0) {
        return found;
    }
    yielded = Ref::steal(PyObject_Vectorcall(meth, args, nargs, nullptr));
    Py_DECREF(meth);
    return 1;
}

PySendResult throw_into(Coroutine* co, PyObject* const* args, Py_ssize_t nargs,
                        bool close_on_genexit, PyObject** out)
{
    const Ref alive = keep_alive(co);
    *out = nullptr;
    PyObject* typ = args[0];
    PyObject* val = nargs > 1 ? args[1] : nullptr;
    PyObject* tb = nargs > 2 ? args[2] : nullptr;
    if (!check_not_running(co)) {
        return PYGEN_ERROR;
    }
    if (co->awaiting != nullptr) {
        if (close_on_genexit && PyErr_GivenExceptionMatches(typ, PyExc_GeneratorExit)) {
            const int err = close_awaited_executing(co);
            Py_CLEAR(co->awaiting);
            if (err < 0) {
                return advance_running(co, Ref(), out);
            }
        }
        else {
            Ref yielded;
            const int thrown = throw_awaited(co, args, nargs, yielded);
            if (thrown < 0) {
                // The lookup's own failure goes to our caller; the
                // coroutine stays suspended, as the interpreter leaves it.
                return PYGEN_ERROR;
            }
            if (thrown == 0) {
                Py_CLEAR(co->awaiting);
                goto throw_here;
            }
            if (yielded) {
                *out = yielded.release();
                return PYGEN_NEXT;
            }
            Py_CLEAR(co->awaiting);
            Ref value;
            if (take_stop_iteration_value(value)) {
                return advance_running(co, std::move(value), out);
            }
            return advance_running(co, Ref(), out);
        }
    }
throw_here:
    Ref exc = thrown_exception(typ, val, tb);
    if (!exc) {
        return PYGEN_ERROR;
    }
    if (co->state == kFinished) {
        PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
        return PYGEN_ERROR;
    }
    PyErr_SetRaisedException(exc.release());
    return advance_running(co, Ref(), out);
}

PyObject* set_stop_iteration(PyObject* value)
{
    if (value == Py_None) {
        Py_DECREF(value);
        PyErr_SetNone(PyExc_StopIteration);
        return nullptr;
    }
    PyObject* exc = PyObject_CallOneArg(PyExc_StopIteration, value);
    Py_DECREF(value);
    if (exc != nullptr) {
        PyErr_SetRaisedException(exc);
    }
    return nullptr;
}

// What send(), throw() and next() give their Python caller: the value
// yielded, or StopIteration carrying the value returned.
PyObject* python_result(PySendResult r, PyObject* out)
{
    switch (r) {
    case PYGEN_NEXT:
        return out;
    case PYGEN_RETURN:
        return set_stop_iteration(out);
    default:
        return nullptr;
    }
}

// ---------------------------------------------------------------------------
// What `await` drives

// A generator made by a @types.coroutine function. PyGen_GetCode gives a
// new reference.
bool is_iterable_coroutine(PyObject* o)
{
    if (!PyGen_CheckExact(o)) {
        return false;
    }
    PyCodeObject* code = PyGen_GetCode(reinterpret_cast<PyGenObject*>(o));
    const bool iterable = (code->co_flags & CO_ITERABLE_COROUTINE) != 0;
    Py_DECREF(code);
    return iterable;
}

// The coroutine type's cr_await descriptor, looked up once: the type is
// immutable, so reading through the descriptor gives what the attribute
// lookup gives, without searching the type for it on every await. When it is
// the getset descriptor it always is, its getter is called as the
// descriptor's __get__ calls it for an instance of the type.
PyObject* coroutine_await_descriptor;
getter coroutine_await_getter;
void* coroutine_await_closure;

// coro.cr_await of an exact native coroutine.
Ref native_cr_await(PyObject* coro)
{
    if (coroutine_await_getter != nullptr) {
        return Ref::steal(coroutine_await_getter(coro, coroutine_await_closure));
    }
    if (coroutine_await_descriptor == nullptr) {
        Ref found = getattr(reinterpret_cast<PyObject*>(&PyCoro_Type), K.cr_await);
        if (!found) {
            return {};
        }
        if (Py_TYPE(found.get())->tp_descr_get == nullptr) {
            return getattr(coro, K.cr_await);
        }
        coroutine_await_descriptor = found.release();
        if (Py_IS_TYPE(coroutine_await_descriptor, &PyGetSetDescr_Type)) {
            PyGetSetDef* def = reinterpret_cast<PyGetSetDescrObject*>(coroutine_await_descriptor)->d_getset;
            coroutine_await_getter = def->get;
            coroutine_await_closure = def->closure;
        }
    }
    PyObject* descr = coroutine_await_descriptor;
    return Ref::steal(Py_TYPE(descr)->tp_descr_get(descr, coro,
                                                   reinterpret_cast<PyObject*>(&PyCoro_Type)));
}

// The iterator that `await o` drives, with the interpreter's checks and texts.
Ref awaitable_iterator(Ref o)
{
    PyObject* obj = o.get();
    if (PyCoro_CheckExact(obj)) {
        Ref awaited = native_cr_await(obj);
        if (!awaited) {
            return {};
        }
        if (awaited.get() != Py_None) {
            PyErr_SetString(PyExc_RuntimeError, "coroutine is being awaited already");
            return {};
        }
        return o;
    }
    if (is_iterable_coroutine(obj)) {
        return o;
    }
    PyAsyncMethods* am = Py_TYPE(obj)->tp_as_async;
    if (am == nullptr || am->am_await == nullptr) {
        PyErr_Format(PyExc_TypeError, "'%.100s' object can't be awaited", Py_TYPE(obj)->tp_name);
        return {};
    }
    Ref iter = Ref::steal(am->am_await(obj));
    if (!iter) {
        return {};
    }
    if (PyCoro_CheckExact(iter.get()) || is_iterable_coroutine(iter.get())) {
        PyErr_SetString(PyExc_TypeError, "__await__() returned a coroutine");
        return {};
    }
    if (!PyIter_Check(iter.get())) {
        PyErr_Format(PyExc_TypeError, "__await__() returned non-iterator of type '%.100s'",
                     Py_TYPE(iter.get())->tp_name);
        return {};
    }
    return iter;
}

}  // namespace

PyObject* coroutine_send(PyObject* self, PyObject* value)
{
    PyObject* out;
    const PySendResult r = send_into_held(as_coroutine(self), value, &out);
    return python_result(r, out);
}

PyObject* coroutine_throw(PyObject* self, PyObject* const* args, Py_ssize_t nargs)
{
    if (nargs < 1 || nargs > 3) {
        PyErr_Format(PyExc_TypeError, nargs < 1 ? "throw expected at least 1 argument, got %zd"
                                                : "throw expected at most 3 arguments, got %zd",
                     nargs);
        return nullptr;
    }
    if (nargs > 1 &&
        PyErr_WarnEx(PyExc_DeprecationWarning,
                     "the (type, exc, tb) signature of throw() is deprecated, "
                     "use the single-arg signature instead.",
                     1) < 0) {
        return nullptr;
    }
    PyObject* out;
    const PySendResult r = throw_into(as_coroutine(self), args, nargs, true, &out);
    return python_result(r, out);
}

PyObject* close_coroutine(Coroutine* co)
{
    const Ref alive = keep_alive(co);
    // First: a body that is running has not changed its state yet in its
    // first step, and must not lose its slots under it.
    if (!check_not_running(co)) {
        return nullptr;
    }
    if (co->state == kNotStarted) {
        finish(co);
        Py_RETURN_NONE;
    }
    if (co->state == kFinished) {
        Py_RETURN_NONE;
    }
    int err = 0;
    if (co->awaiting != nullptr) {
        err = close_awaited_executing(co);
        Py_CLEAR(co->awaiting);
    }
    if (err == 0) {
        PyErr_SetNone(PyExc_GeneratorExit);
    }
    PyObject* out;
    switch (advance_running(co, Ref(), &out)) {
    case PYGEN_NEXT:
        Py_DECREF(out);
        PyErr_SetString(PyExc_RuntimeError, "coroutine ignored GeneratorExit");
        return nullptr;
    case PYGEN_RETURN:
        return out;
    default:
        // (A StopIteration has become RuntimeError on its way out of the body.)
        if (PyErr_ExceptionMatches(PyExc_GeneratorExit)) {
            PyErr_Clear();
            Py_RETURN_NONE;
        }
        return nullptr;
    }
}

PyObject* coroutine_close(PyObject* self, PyObject*)
{
    return close_coroutine(as_coroutine(self));
}

PySendResult coroutine_am_send(PyObject* self, PyObject* value, PyObject** out)
{
    return send_into(as_coroutine(self), value, out);
}

PyObject* coroutine_iternext(PyObject* self)
{
    PyObject* out;
    const PySendResult r = send_into_held(as_coroutine(self), Py_None, &out);
    return python_result(r, out);
}

bool await_on(Coroutine* co, Ref awaitable, int resume_at)
{
    if (!awaitable) {
        return false;
    }
    Ref iter = awaitable_iterator(std::move(awaitable));
    if (!iter) {
        return false;
    }
    co->awaiting = iter.release();
    co->state = resume_at;
    return true;
}

}  // namespace gg
