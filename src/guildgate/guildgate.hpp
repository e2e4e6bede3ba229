// Shared declarations of the parley.guildgate extension.
//
//   module.cpp       module definition, create and exec steps, module body,
//                    class creation and the constructor
//   coroutine.cpp    the function and coroutine types, awaiting, tracebacks
//   lifecycle.cpp    start, on_ready, stop
//   translation.cpp  on_message, send_message
#pragma once

#include "attributes.hpp"
#include "code.hpp"
#include "coroutine.hpp"
#include "function.hpp"
#include "constants.hpp"
#include "descriptions.hpp"
#include "globals.hpp"
#include "log_lines.hpp"
#include "ref.hpp"
#include "text.hpp"

#include <frameobject.h>

#include <cstdint>

namespace gg {

// A setting the constructor stored on the adapter under `name` (one of the
// private names above), looked up in the instance's own dict: no attribute
// read, so an adapter built without the setting runs exactly as one built
// before settings existed. 1 with *value a new reference, 0 when the setting
// was not given, -1 on failure.
int adapter_setting(PyObject* self, PyObject* name, PyObject** value);

// Set once an adapter in the process has been given a command prefix. Until
// then on_message, which runs for every message, need not look for one.
extern bool command_prefix_in_use;

// ---------------------------------------------------------------------------
// Functions and coroutines

extern const FunctionSpec init_spec, start_spec, stop_spec, send_message_spec,
    on_ready_spec, on_message_spec;

}  // namespace gg
