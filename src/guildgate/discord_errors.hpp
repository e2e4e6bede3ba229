// Discord's errors as discord.py raises them: the one test for its NotFound,
// for send_message (an id no channel or user has) and a slash reply (an
// invocation Discord no longer knows).
#pragma once

#include "constants.hpp"
#include "globals.hpp"
#include "ref.hpp"

namespace gg {

// Discord's error codes for an id that names no channel and no user.
inline constexpr long kUnknownChannel = 10003;
inline constexpr long kUnknownUser = 10013;
// For is_not_found: NotFound with whatever code.
inline constexpr long kAnyCode = 0;

// isinstance(exc, discord.NotFound), and exc.code == code unless `code` is
// kAnyCode: 1 or 0, or -1 on failure (with `discord` read from `globals`).
// Never inlined: it is on failure paths, and the bodies that reach it stay
// smaller without it.
[[gnu::noinline]] inline int is_not_found(PyObject* globals, PyObject* exc, long code)
{
    Ref discord = load_global(globals, K.discord);
    Ref not_found = discord ? read_module_attr(discord.get(), K.NotFound) : Ref();
    const int matches = not_found ? PyObject_IsInstance(exc, not_found.get()) : -1;
    if (matches <= 0 || code == kAnyCode) {
        return matches;
    }
    PyObject* given;
    const int has_code = PyObject_GetOptionalAttr(exc, K.code, &given);
    if (has_code <= 0) {
        return has_code;
    }
    Ref held = Ref::steal(given);
    if (PyLong_CheckExact(given)) {
        // An exact int equals another by its value alone (no code of anyone's runs).
        int overflow = 0;
        const long value = PyLong_AsLongAndOverflow(given, &overflow);
        return overflow == 0 && value == code;
    }
    Ref expected = Ref::steal(PyLong_FromLong(code));
    return expected ? PyObject_RichCompareBool(given, expected.get(), Py_EQ) : -1;
}

}  // namespace gg
