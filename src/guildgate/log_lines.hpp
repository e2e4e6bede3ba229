// Log lines: fixed texts, and lines that carry a value with the adapter's
// token kept out of them.
#pragma once

#include "ref.hpp"

namespace gg {

// self.logger.<method>(text). False with the exception set when it fails,
// or when `text` is NULL (its making failed: nothing is read then).
bool log_text(PyObject* self, PyObject* method, PyObject* text);

// logger.<method>(prefix + format(value, "")), with `secret` (a str, or NULL)
// replaced by a placeholder wherever the rendered value quotes it.
bool log_with_value(PyObject* logger, PyObject* method, PyObject* prefix, PyObject* value,
                    PyObject* secret = nullptr);

// The adapter's token (self.token), to be kept out of a log line. `secret`
// stays empty when there is none or reading it fails with an Exception (then
// there is nothing to hide); false, with the exception set, for a failure
// outside the Exception family.
bool read_secret(PyObject* self, Ref& secret);

// logger.<method>(prefix + format(value, "")), the token of the adapter
// `self` read then and kept out of the line.
inline bool log_to(PyObject* logger, PyObject* self, PyObject* method, PyObject* prefix,
                   PyObject* value)
{
    Ref token;
    return read_secret(self, token) && log_with_value(logger, method, prefix, value, token.get());
}

// The same to self.logger, read first: the line a failure caught in a body
// (Caught) is logged with, `value` being the exception.
bool log_for(PyObject* self, PyObject* method, PyObject* prefix, PyObject* value);

// The same, with the token of `holder` (an interaction; NULL: none) kept out
// too: a failure of a post through its webhook, whose address carries it.
bool log_for_hiding(PyObject* self, PyObject* method, PyObject* prefix, PyObject* value,
                    PyObject* holder);

}  // namespace gg
