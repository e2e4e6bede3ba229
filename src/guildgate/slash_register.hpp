// Registering the adapter's slash command when the bot is ready.
#pragma once

#include "descriptions.hpp"
#include "ref.hpp"

namespace gg {

// The coroutine function that registers the command (nested in start, like
// on_ready, whose cell holding `self` it shares).
extern const FunctionSpec slash_register_spec;

// With slash_command or context_menu set: a registration coroutine for on_ready to await, as
// a new reference in *coro (empty when the setting is not given), reading
// `self` from `self_cell`. False on failure.
bool slash_registration(PyObject* self_cell, PyObject* globals, Ref& coro);

}  // namespace gg
