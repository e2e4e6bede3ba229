// Log lines that carry a value, with the adapter's token kept out of them.
#pragma once

#include "ref.hpp"

namespace gg {

// logger.<method>(prefix + format(value, "")), with `secret` (a str, or NULL)
// replaced by a placeholder wherever the rendered value quotes it.
bool log_with_value(PyObject* logger, PyObject* method, PyObject* prefix, PyObject* value,
                    PyObject* secret = nullptr);

// The adapter's token (self.token), to be kept out of a log line. `secret`
// stays empty when there is none or reading it fails with an Exception (then
// there is nothing to hide); false, with the exception set, for a failure
// outside the Exception family.
bool read_secret(PyObject* self, Ref& secret);

}  // namespace gg
