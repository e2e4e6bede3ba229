// The fixed descriptions of the module's functions: FunctionSpec, the names
// under which failures are reported (Site), and what a coroutine body gives
// back (Outcome).
#pragma once

#include "constants.hpp"

#include <cstdint>

namespace gg {

// The function names under which the module reports failures, each beside
// its text: X(enumerator, function name).
#define GG_SITES(X)                                                            \
    X(ModuleBody, "init parley.guildgate")                                     \
    X(Init, "parley.guildgate.GuildGate.__init__")                             \
    X(Start, "start")                                                          \
    X(StartCall, "parley.guildgate.GuildGate.start")                           \
    X(OnReady, "on_ready")                                                     \
    X(OnReadyCall, "parley.guildgate.GuildGate.start.on_ready")                \
    X(OnMessage, "on_message")                                                 \
    X(OnMessageCall, "parley.guildgate.GuildGate.start.on_message")            \
    X(Stop, "stop")                                                            \
    X(StopCall, "parley.guildgate.GuildGate.stop")                             \
    X(SendMessage, "send_message")                                             \
    X(SendMessageCall, "parley.guildgate.GuildGate.send_message")             \
    X(SlashRegister, "register_slash_command")                                 \
    X(SlashRegisterCall, "parley.guildgate.GuildGate.start.register_slash_command") \
    X(OnInteraction, "on_interaction")                                         \
    X(OnInteractionCall, "parley.guildgate.GuildGate.start.on_interaction")    \
    X(SlashPiece, "send")                                                      \
    X(SlashPieceCall, "parley.guildgate.GuildGate.send_message.send")       \
    X(StreamMessage, "stream_message")                                         \
    X(StreamMessageCall, "parley.guildgate.GuildGate.stream_message")         \
    X(StreamRead, "read")                                                      \
    X(StreamReadCall, "parley.guildgate.GuildGate.stream_message.read")      \
    X(Status, "parley.guildgate.GuildGate.status")                             \
    X(WaitUntilReady, "wait_until_ready")                                      \
    X(WaitUntilReadyCall, "parley.guildgate.GuildGate.wait_until_ready")

enum class Site : uint8_t {
#define GG_SITE_ENUMERATOR(name, text) name,
    GG_SITES(GG_SITE_ENUMERATOR)
#undef GG_SITE_ENUMERATOR
    Count
};

struct Coroutine;

// What a coroutine body did when it gave control back.
enum class Outcome : uint8_t {
    Await,   // suspended on the iterator stored by await_on()
    Return,  // finished; *result holds the value
    Error,   // finished with the exception set
    // Finished with the exception set, which already carries this body's
    // entry: one the body caught, noted and now raises again, as a bare
    // `raise` in an except clause does, without a second entry.
    Reraise,
};

// A coroutine body. `sent` is what the awaited object produced (on the first
// run: None), or NULL with the exception set when the await raised.
using Body = Outcome (*)(Coroutine* co, PyObject* sent, PyObject** result);

// A body's return: `value` is what the coroutine returns.
inline Outcome return_value(PyObject* value, PyObject** result)
{
    *result = Py_NewRef(value);
    return Outcome::Return;
}

// The keywords of a constructor call: collected into `dict`, or, where the
// call gave only keywords the constructor passes on unread (FunctionSpec's
// passed_keys), as they came: the values after the instance in `args`
// (args[0] is the instance), named by `kwnames` (NULL: none), `dict` NULL.
struct Keywords {
    PyObject* dict;
    PyObject* const* args;
    PyObject* kwnames;
};

// The constructor's body, after argument binding.
using InitBody = PyObject* (*)(PyObject* func, PyObject* self, const Keywords& kwargs);

// A plain (not coroutine) method's body, after argument binding: its result.
using PlainBody = PyObject* (*)(PyObject* func, PyObject* self);

inline constexpr int kMaxParams = 3;

enum class FunctionId : uint8_t { Init, Start, Stop, SendMessage, OnReady, OnMessage, SlashRegister,
                                  OnInteraction, SlashPiece, StreamMessage, StreamRead,
                                  Status, WaitUntilReady, Count };

// The fixed identity of one of the module's functions. A member with a default
// is stated only where the function differs from it.
struct FunctionSpec {
    FunctionId id;
    const char* c_name;                          // in argument errors: "start"
    PyObject* Constants::*name;
    PyObject* Constants::*qualname;
    PyObject* Constants::*doc = nullptr;         // nullptr: no docstring
    Site body_site;                              // failures of the body
    Site call_site;                              // failures of argument binding
    int first_line;
    int argcount = 0;                            // positional-or-keyword parameters
    PyObject* Constants::*params[kMaxParams] = {};
    bool var_keywords = false;                   // collects **kwargs (the constructor)
    bool nested = false;                         // reads `self` from the enclosing start
    // Annotated `message: "discord.Message"` (on_message): the dict is made
    // at the first read of __annotations__, not with every function made.
    bool message_annotation = false;
    const char* varnames[8] = {};                // the code object's locals, in order
    int nslots = 0;                              // coroutine slots kept across awaits
    Body body = nullptr;                         // coroutine functions
    InitBody init = nullptr;                     // the constructor
    PlainBody plain = nullptr;                   // a plain method of `self` alone
    // Keywords the constructor hands to its base without looking at them: a
    // call with the instance by position and no keyword but these (each at
    // most once) reaches the body without a dict of them.
    PyObject* Constants::*passed_keys[2] = {};
};

}  // namespace gg
