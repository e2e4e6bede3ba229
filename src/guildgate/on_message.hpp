// The inbound path: start's on_message handler.
#pragma once

#include "descriptions.hpp"
#include "ref.hpp"

namespace gg {

extern const FunctionSpec on_message_spec;

// The command prefix removed from a message's text: the one `self` was
// configured with, else "!". NULL on failure.
Ref command_prefix_of(PyObject* self);

}  // namespace gg
