// Code objects of the module's functions and of its reported lines, the
// traceback entries made from them, and the handled-exception state.
#pragma once

#include "descriptions.hpp"
#include "ref.hpp"

#include <span>

namespace gg {

// Adds one entry (file "parley/guildgate", `line`, the site's function name)
// to the traceback of the exception being raised.
void add_traceback(Site site, int line, PyObject* globals);

// A code object for (site, line), made once and kept; borrowed.
PyObject* site_code(Site site, int line);

// Makes the code identity of each function (name, file, first line,
// parameters, locals, flags), once.
bool make_function_codes(std::span<const FunctionSpec* const> specs);

// The code identity of the function; borrowed.
PyObject* code_of(const FunctionSpec& spec);

// The exception being raised gets `context` as its __context__, as one
// raised inside `except ... as context:` does, unless it carries a context
// already or is `context` itself.
void chain_raised(PyObject* context);

// The end of a clean-up run with `raised` (the exception taken out before
// it, or empty) set aside: `ok` puts it back and gives true; a failed
// clean-up's exception goes on with `raised` as its context, and gives false.
bool clean_up_ended(Ref raised, bool ok);

// While alive, makes `exc` the exception being handled (sys.exception()), as
// inside an `except` clause; afterwards the caller's state is as it was.
class HandledException {
public:
    explicit HandledException(PyObject* exc);
    ~HandledException();
    HandledException(const HandledException&) = delete;
    HandledException& operator=(const HandledException&) = delete;

private:
    Ref outer_;  // what sys.exception() gave before
    bool topmost_held_it_ = false;
};

}  // namespace gg
