// The module body, run by the exec step in the module's namespace.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace gg {

// Runs the body's statements in order; a failure adds the traceback entry of
// its line and returns false.
bool run_module_body(PyObject* globals);

// Adds the traceback entry of a failure in the module's own setup before the
// body (its first line); returns false.
bool setup_failed(PyObject* globals);

}  // namespace gg
