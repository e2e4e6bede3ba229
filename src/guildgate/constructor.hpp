// The constructor of GuildGate.
#pragma once

#include "descriptions.hpp"

namespace gg {

extern const FunctionSpec init_spec;

// Takes the builtin `super`, which the constructor calls, once.
bool prepare_constructor();

}  // namespace gg
