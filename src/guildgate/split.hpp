// The line-aware split of a long text (split="lines"); its rules are at the
// top of split.cpp.
#pragma once

#include "ref.hpp"

namespace gg {

// The pieces of the str `text` (longer than one piece), a new list of str,
// each non-empty, not only whitespace, and at most 2000 code points long.
Ref split_lines(PyObject* text);

// Where a split resumes: the start of a piece, and the line that opened the
// code block still open there (-1: none).
struct LinesFrom {
    Py_ssize_t pos = 0;
    Py_ssize_t opener = -1;
};

// The pieces of `text` from the piece that starts at `from` on; the start of
// each of the first `capacity` of them into `starts`, their number into
// `recorded`. A piece with a piece after it depends only on the text within
// one piece's length of its start, so a longer text that begins with `text`
// has the same pieces up to there, and its split may resume at the start of
// any of them (the last one's included: the pieces before fix where it starts).
Ref split_lines_from(PyObject* text, LinesFrom from, LinesFrom* starts, Py_ssize_t capacity,
                     Py_ssize_t& recorded);

}  // namespace gg
