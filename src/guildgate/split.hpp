// The line-aware split of a long text (split="lines"); its rules are at the
// top of split.cpp.
#pragma once

#include "ref.hpp"

namespace gg {

// The pieces of the str `text` (longer than one piece), a new list of str,
// each non-empty, not only whitespace, and at most 2000 code points long.
Ref split_lines(PyObject* text);

}  // namespace gg
