// The inbound path: start's on_message handler.
#pragma once

#include "descriptions.hpp"

namespace gg {

extern const FunctionSpec on_message_spec;

}  // namespace gg
