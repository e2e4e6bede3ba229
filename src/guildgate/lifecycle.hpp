// The connection's lifecycle: GuildGate.start with its on_ready handler, and
// GuildGate.stop.
#pragma once

#include "descriptions.hpp"

namespace gg {

extern const FunctionSpec start_spec, on_ready_spec, stop_spec;

}  // namespace gg
