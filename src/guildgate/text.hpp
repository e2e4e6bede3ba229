// str operations of the per-message paths: what the str methods give, on an
// exact str's own data where the result is the same as the method call's.
#pragma once

#include "attributes.hpp"
#include "ref.hpp"

#include <cstddef>

namespace gg {

// The str `s` without leading and trailing whitespace, as str.strip() with no
// argument trims it.
Ref str_strip(PyObject* s);

// The index of the first (find_char) or last (rfind_char) code point `ch`
// in [start, stop) of a str's own data of `kind`, as str.find and str.rfind
// find one: each code point looked at once, by memchr and memrchr for a
// one-byte kind; -1 where there is none. 0 <= start and stop <= the length.
Py_ssize_t find_char(int kind, const void* data, Py_ssize_t start, Py_ssize_t stop, Py_UCS4 ch);
Py_ssize_t rfind_char(int kind, const void* data, Py_ssize_t start, Py_ssize_t stop, Py_UCS4 ch);

// text.strip()
Ref strip(PyObject* text);

// text.startswith(prefix), the prefix a str.
Ref starts_with(PyObject* text, PyObject* prefix);

// text[start:stop] (stop PY_SSIZE_T_MAX: to the end); a stop past the end
// takes the rest.
Ref slice(PyObject* text, Py_ssize_t start, Py_ssize_t stop);

// int(value): an exact int as it is, and an exact str of at most 19 ASCII
// digits read here, as int() reads it (base 10, leading zeros allowed);
// anything else through int()'s own conversion.
Ref int_of(PyObject* value);

// str(value); an exact int that fits 64 bits (a Discord id) written by its
// digits here, the same text as str() gives.
Ref str_of(PyObject* value);

// str(obj.first.second), each attribute read by its kept answers. With
// `value`, the value read is kept there too. With `earlier` (a value kept
// so) and `earlier_str` (the str made of it), a read that gives the same
// exact int again gives that str again: str() of an int is its digits.
Ref str_of_path(PyObject* obj, PyObject* first, AttrAnswers& first_answers, PyObject* second,
                AttrAnswers& second_answers, Ref* value = nullptr, PyObject* earlier = nullptr,
                PyObject* earlier_str = nullptr);

// text.replace(open + format(id, "") + ">", "").strip(): the text without
// one of the bot's mention strings. text.cpp makes it for the two openings
// there are, "<@" and "<@!", each with its length known where it is written.
template <size_t N>
Ref remove_mention_and_strip(PyObject* text, const char (&open)[N], PyObject* id);

}  // namespace gg
