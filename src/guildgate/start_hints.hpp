// The line a failed start adds after its own, for failures a bot owner can act on.
#pragma once

#include "ref.hpp"

namespace gg {

// The hint for the failure `e` of `client`'s start: which privileged intents
// Discord refused and what to do, or that the gateway, not the token, failed.
// Empty for any other failure; false with an exception set when looking fails.
bool start_failure_hint(PyObject* client, PyObject* globals, PyObject* e, Ref& hint);

}  // namespace gg
