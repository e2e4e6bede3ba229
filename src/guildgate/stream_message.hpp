// Streaming an answer: GuildGate.stream_message, and the reader of its chunks.
#pragma once

#include "descriptions.hpp"

namespace gg {

extern const FunctionSpec stream_message_spec;
extern const FunctionSpec stream_read_spec;

}  // namespace gg
