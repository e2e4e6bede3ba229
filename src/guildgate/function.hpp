// The function objects of the module: GuildGate's methods and start's two
// handlers.
#pragma once

#include "descriptions.hpp"
#include "ref.hpp"

namespace gg {

// A new function object of `spec`. `closure` (a cell) is for nested handlers,
// `class_cell` for the constructor.
Ref new_function(const FunctionSpec& spec, PyObject* globals,
                 PyObject* annotations, PyObject* closure, PyObject* class_cell);

// Whether `o` is a function object of `spec`.
bool is_function_of(PyObject* o, const FunctionSpec& spec);

// Makes the function type, once.
bool prepare_function_type();

}  // namespace gg
