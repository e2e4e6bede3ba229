// The constructor of GuildGate.
#pragma once

#include "descriptions.hpp"

namespace gg {

extern const FunctionSpec init_spec;

// Gives the class made by the class statement a call of its own, which
// goes from its keyword names straight to the instance and the constructor,
// where that changes nothing the class's callers can see (see
// constructor.cpp); the class keeps the interpreter's call otherwise.
bool install_class_call(PyObject* cls);

// Takes the builtin `super`, which the constructor calls, once.
bool prepare_constructor();

}  // namespace gg
