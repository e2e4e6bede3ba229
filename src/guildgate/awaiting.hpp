// The coroutine type's send, throw and close, which run the body and drive
// the object it awaits as the interpreter's `await` does.
#pragma once

#include "body.hpp"

namespace gg {

PySendResult coroutine_am_send(PyObject* self, PyObject* value, PyObject** out);
PyObject* coroutine_send(PyObject* self, PyObject* value);
PyObject* coroutine_throw(PyObject* self, PyObject* const* args, Py_ssize_t nargs);
PyObject* coroutine_close(PyObject* self, PyObject*);
PyObject* coroutine_iternext(PyObject* self);

// close(): GeneratorExit raised where the body is suspended, the awaited
// object closed first. None, or NULL with the exception set.
PyObject* close_coroutine(Coroutine* co);

}  // namespace gg
