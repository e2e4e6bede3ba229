// str operations of the per-message paths: what the str methods give, on an
// exact str's own data where the result is the same as the method call's.
#pragma once

#include "ref.hpp"

#include <string_view>

namespace gg {

// The str `s` without leading and trailing whitespace, as str.strip() with no
// argument trims it.
Ref str_strip(PyObject* s);

// text.strip()
Ref strip(PyObject* text);

// text.replace(old, "").strip()
Ref remove_and_strip(PyObject* text, PyObject* old);

// text.startswith(prefix), the prefix a str.
Ref starts_with(PyObject* text, PyObject* prefix);

// text[start:stop] (stop PY_SSIZE_T_MAX: to the end); a stop past the end
// takes the rest.
Ref slice(PyObject* text, Py_ssize_t start, Py_ssize_t stop);

// str(value)
Ref str_of(PyObject* value);

// open + format(id, "") + ">": one of the bot's mention strings.
Ref mention_of(std::string_view open, PyObject* id);

}  // namespace gg
