// The Discord client a start creates, and the clients closed on purpose.
#pragma once

#include "ref.hpp"

namespace gg {

// The client for a start of the adapter that the cell `self_cell` holds:
// discord.AutoShardedClient when it was given shard_count, else
// discord.Client, each with the adapter's intents and mention rules.
Ref create_client(PyObject* self_cell, PyObject* globals);

// Notes `client`, about to be closed by stop() or a later start(), so that
// its own start's failure is not reported; false with an exception set.
bool note_closed_on_purpose(PyObject* client);

// 1 when `client` was noted as closed on purpose, 0 when not, -1 on failure.
int was_closed_on_purpose(PyObject* client);

}  // namespace gg
