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

struct Coroutine;

extern const FunctionSpec init_spec, start_spec, stop_spec, send_message_spec,
    on_ready_spec, on_message_spec;

struct Function {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    const FunctionSpec* spec;
    PyObject* name;
    PyObject* qualname;
    PyObject* doc;
    PyObject* annotations;  // dict, or NULL until first asked for
    PyObject* globals;      // the module namespace
    PyObject* closure;      // cell holding the enclosing start's `self`, or NULL
    PyObject* class_cell;   // cell holding GuildGate (the constructor), or NULL
};

struct Coroutine {
    PyObject_VAR_HEAD
    Function* func;
    PyObject* name;
    PyObject* qualname;
    PyObject* origin;       // cr_origin, or NULL when origins are not tracked
    PyObject* awaiting;     // the iterator the body is suspended on
    Py_ssize_t position;    // the body's loop position, where it has a loop
    // The weak references, in the object itself: a managed list would take a
    // two-word pre-header, and this one can be tested for being empty.
    PyObject* weakrefs;
    // Small numbers, packed into one word: one coroutine is held per message
    // whose handler is still running.
    int16_t state;          // kNotStarted, kFinished, or a body's resume point
    int16_t line;           // line of the statement the body is at
    bool running;
    bool finalized;         // tp_finalize has run (the collector's mark, too)
    PyObject* slots[1];     // the body's locals (nslots of them)
};

inline constexpr int kNotStarted = 0;
inline constexpr int kFinished = -1;

// Exec step 8: the two types and the six code identities.
bool prepare_functions();

// A new function object of `spec`. `closure` (a cell) is for nested handlers,
// `class_cell` for the constructor.
Ref new_function(const FunctionSpec& spec, PyObject* globals,
                 PyObject* annotations, PyObject* closure, PyObject* class_cell);

// Gets the iterator that `await awaitable` would drive and keeps it in the
// coroutine; the body then returns Outcome::Await and is resumed at `resume_at`.
// False with an exception set when the object cannot be awaited.
bool await_on(Coroutine* co, Ref awaitable, int resume_at);

// `self` as a start call and its handlers read it at each use: the current
// content of the cell they share (anyone can rebind it through a handler's
// __closure__), as a new reference, or NULL with NameError once it is empty.
PyObject* unbound_self_error();

inline Ref cell_self(PyObject* cell)
{
    PyObject* self = cell != nullptr ? PyCell_GET(cell) : nullptr;
    return self != nullptr ? Ref::borrow(self) : Ref::steal(unbound_self_error());
}

// The enclosing start call's `self`, for a nested handler's coroutine.
inline Ref captured_self(Coroutine* co)
{
    return cell_self(co->func->closure);
}

// For a body that handles an exception: records the entry the failing line
// adds, so that the handled exception carries the same traceback as a
// propagated one would.
void note_traceback(Coroutine* co);

}  // namespace gg
