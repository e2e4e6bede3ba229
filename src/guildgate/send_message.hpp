// The outbound path: GuildGate.send_message.
#pragma once

#include "descriptions.hpp"

namespace gg {

extern const FunctionSpec send_message_spec;

}  // namespace gg
