// Shared declarations of the parley.guildgate extension.
//
//   module.cpp       module definition, create and exec steps, module body,
//                    class creation and the constructor
//   coroutine.cpp    the function and coroutine types, awaiting, tracebacks
//   lifecycle.cpp    start, on_ready, stop
//   translation.cpp  on_message, send_message
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <frameobject.h>

#include <cstdint>
#include <utility>

namespace gg {

// ---------------------------------------------------------------------------
// References

// An owned (strong) reference. Borrowed references are plain PyObject*, so a
// signature shows at a glance which side owns what.
class Ref {
public:
    Ref() noexcept = default;
    Ref(Ref&& other) noexcept : p_(other.release()) {}
    Ref& operator=(Ref&& other) noexcept
    {
        Ref old(std::move(*this));
        p_ = other.release();
        return *this;
    }
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    ~Ref() { Py_XDECREF(p_); }

    // Takes over a new reference (possibly NULL, when the call that made it failed).
    static Ref steal(PyObject* o) noexcept { return Ref(o); }
    // Adds a reference to a borrowed object.
    static Ref borrow(PyObject* o) noexcept
    {
        Py_XINCREF(o);
        return Ref(o);
    }

    PyObject* get() const noexcept { return p_; }
    PyObject* release() noexcept { return std::exchange(p_, nullptr); }
    explicit operator bool() const noexcept { return p_ != nullptr; }

private:
    explicit Ref(PyObject* o) noexcept : p_(o) {}
    PyObject* p_ = nullptr;
};

// ---------------------------------------------------------------------------
// Constants
//
// Every identifier and text the module uses, created once by the exec step and
// kept for the life of the process (the module exists once per process, so the
// table is process-wide rather than per-module state).

// Identifiers, interned; the C name is the text.
#define GG_IDENTIFIERS(X)                                                      \
    X(asyncio) X(typing) X(Optional) X(List) X(BaseParley) X(ChatMessage)      \
    X(ChatResponse) X(discord) X(HAS_DISCORD) X(GuildGate) X(__test__)         \
    X(__module__) X(__qualname__) X(__doc__) X(__orig_bases__)                 \
    X(__mro_entries__) X(__prepare__) X(__init__) X(name) X(super) X(self)     \
    X(platform_name) X(start) X(stop) X(send_message) X(on_ready)              \
    X(on_message) X(_client) X(_intents) X(_running) X(Intents)                \
    X(message_content) X(members) X(token) X(logger) X(error) X(info)          \
    X(Client) X(intents) X(event) X(message) X(response) X(user) X(Activity)   \
    X(ActivityType) X(listening) X(type) X(change_presence) X(activity)        \
    X(close) X(author) X(channel) X(DMChannel) X(mentioned_in)                 \
    X(content) X(startswith) X(replace) X(strip) X(id) X(platform) X(chat_id)  \
    X(user_id) X(username) X(display_name) X(text) X(is_group) X(reply_to)     \
    X(raw_data) X(reference) X(message_id) X(guild) X(guild_id) X(channel_id)  \
    X(_handle_message) X(is_ready) X(get_channel) X(get_user) X(send)          \
    X(cr_await) X(_is_coroutine) X(warnings) X(_warn_unawaited_coroutine)        \
    X(__class__) X(fget) X(obj)

// Identifiers of the optional settings (module.cpp reads them), interned.
#define GG_SETTING_IDENTIFIERS(X)                                              \
    X(command_prefix) X(activity_type) X(activity_name) X(members_intent)      \
    X(shard_count) X(shard_ids) X(shard_id) X(_command_prefix) X(_activity)    \
    X(_shard_count) X(_shard_ids) X(AutoShardedClient) X(playing) X(watching)  \
    X(competing) X(allowed_mentions) X(_allowed_mentions) X(AllowedMentions)    \
    X(everyone) X(users) X(roles) X(replied_user)
// Identifiers of the delivery paths: reaching an id that no cache knows, the
// per-target turns, and closing a client that is still open.
#define GG_DELIVERY_IDENTIFIERS(X)                                             \
    X(get_partial_messageable) X(fetch_user) X(NotFound) X(code)               \
    X(get_running_loop) X(create_future) X(set_result) X(done) X(is_closed)    \
    X(_get_running_loop) X(get_loop) X(call_soon_threadsafe)

// Identifiers of start-up's edges: cancellation, clients closed on purpose,
// and the failures whose second line says what to do.
#define GG_STARTUP_IDENTIFIERS(X)                                              \
    X(CancelledError) X(shield) X(weakref) X(WeakSet) X(add) X(ws)             \
    X(presences) X(PrivilegedIntentsRequired) X(aiohttp) X(ClientError)

// Identifiers whose text is a C++ keyword, interned: C name and text.
#define GG_KEYWORD_IDENTIFIERS(X) X(default_, "default") X(throw_, "throw")

// Texts, not interned: C name and text.
#define GG_TEXTS(X)                                                            \
    X(module_name, "parley.guildgate")                                         \
    X(parley_base, "parley.base")                                              \
    X(asyncio_coroutines, "asyncio.coroutines")                                \
    X(empty, "")                                                               \
    X(return_, "return")                                                       \
    X(bool_, "bool")                                                           \
    X(class_doc, "\n    Discord Bot adapter\u3002\n\n    configuration "       \
                 "requirements:\n      - token: Bot token (Obtained from "     \
                 "Discord Developer portal)\n    ")                            \
    X(qual_init, "GuildGate.__init__")                                         \
    X(qual_start, "GuildGate.start")                                           \
    X(qual_stop, "GuildGate.stop")                                             \
    X(qual_send_message, "GuildGate.send_message")                             \
    X(qual_on_ready, "GuildGate.start.<locals>.on_ready")                      \
    X(qual_on_message, "GuildGate.start.<locals>.on_message")                  \
    X(doc_init, "GuildGate.__init__(self, **kwargs)")                          \
    X(doc_start, "GuildGate.start(self)\n\nstart Discord Bot")                 \
    X(doc_stop, "GuildGate.stop(self)\n\nstop Discord Bot")                    \
    X(doc_send_message, "GuildGate.send_message(self, response: "              \
                        "ChatResponse) -> bool\n\nsend message to Discord")    \
    X(discord_Message, "discord.Message")                                      \
    X(discord_value, "discord")                                                \
    X(crewMind, "crewMind")                                                    \
    X(bang, "!")                                                               \
    X(no_discord, "Please install discord.py: pip install discord.py")        \
    X(no_token, "Discord Bot token not yet configured")                        \
    X(start_failed, "Discord Bot start failed: ")                              \
    X(logged_in, "Discord Bot logged in: ")                                    \
    X(stopped, "Discord Bot stopped")                                          \
    X(not_found, "Cannot find channel/user: ")                                 \
    X(send_failed, "send message failed: ")                                    \
    X(token_hidden, "<token hidden>")                                          \
    X(intents_refused, "Discord refused the privileged intents asked for: ")   \
    X(intent_members, "members (Server Members Intent)")                       \
    X(intent_presences, "presences (Presence Intent)")                         \
    X(intent_message_content, "message_content (Message Content Intent)")      \
    X(intent_none, "none")                                                     \
    X(list_separator, ", ")                                                    \
    X(intents_enable, ". Enable them for the bot under Privileged Gateway "    \
                      "Intents in the Discord Developer Portal")               \
    X(intents_without_members, ", or pass members_intent=False to start "      \
                               "without members")                              \
    X(full_stop, ".")                                                          \
    X(gateway_failed, "Discord accepted the token, but the connection to its " \
                      "gateway failed: ")                                      \
    X(gateway_not_token, ". The gateway failed, not the token: check that "    \
                         "this machine can reach Discord's gateway (firewall, "\
                         "proxy) and whether Discord reports an outage.")

struct Constants {
#define GG_FIELD(name, ...) PyObject* name;
    GG_IDENTIFIERS(GG_FIELD)
    GG_SETTING_IDENTIFIERS(GG_FIELD)
    GG_DELIVERY_IDENTIFIERS(GG_FIELD)
    GG_STARTUP_IDENTIFIERS(GG_FIELD)
    GG_KEYWORD_IDENTIFIERS(GG_FIELD)
    GG_TEXTS(GG_FIELD)
#undef GG_FIELD
    PyObject* empty_tuple;
    PyObject* from_typing;      // ("Optional", "List")
    PyObject* from_parley_base; // ("BaseParley", "ChatMessage", "ChatResponse")
    PyObject* kw_client;        // ("intents", "allowed_mentions")
    PyObject* kw_mentions;      // ("everyone", "users", "roles", "replied_user")
    PyObject* kw_activity;      // ("activity",)
    PyObject* kw_type_name;     // ("type", "name")
    PyObject* kw_chat_message;  // the eight ChatMessage keywords, in order
    bool ready;
};

extern Constants K;

// Exec step 6: creates the table above. Idempotent: a later import attempt
// after a failed one keeps the table it already has.
bool create_constants();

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
// Module globals
//
// A global is looked up as the module's code does: the module namespace
// first, then the builtins; NameError when neither has it. For the globals
// that the per-message paths read, the answer of the last lookup is kept
// until either dict changes: a dict watcher on both forgets every kept answer
// before a change takes effect, so a kept answer is always the one a lookup
// would give now. The value is borrowed from the dict that holds it, which
// keeps it alive for as long as the answer stands.
struct GlobalAnswer {
    PyObject* name;     // interned; set by the exec step
    PyObject* globals;  // the namespace the answer holds for; NULL: none kept
    PyObject* value;    // borrowed from that namespace or the builtins
};

inline constexpr int kKeptGlobals = 3;  // discord, HAS_DISCORD, ChatMessage
extern GlobalAnswer global_answers[kKeptGlobals];

Ref load_global_uncached(PyObject* globals, PyObject* name);

inline Ref load_global(PyObject* globals, PyObject* name)
{
    for (const GlobalAnswer& answer : global_answers) {
        if (answer.name == name) {
            if (answer.globals == globals) {
                return Ref::borrow(answer.value);
            }
            break;
        }
    }
    return load_global_uncached(globals, name);
}

// The truth value, with the three singletons and exact str decided without a
// call.
inline int truth(PyObject* o)
{
    if (o == Py_True) {
        return 1;
    }
    if (o == Py_False || o == Py_None) {
        return 0;
    }
    if (PyUnicode_CheckExact(o)) {
        return PyUnicode_GET_LENGTH(o) != 0;
    }
    return PyObject_IsTrue(o);
}

// `s` (a str) without leading and trailing whitespace, as str.strip() with no
// argument trims it.
Ref strip_whitespace(PyObject* s);

// logger.<method>(prefix + format(value, "")): every log line that carries a
// value. A `secret` (a str) found in the rendered value, as given or with its
// surrounding whitespace stripped, is replaced by a placeholder, so that it
// never reaches a log line.
bool log_with_value(PyObject* logger, PyObject* method, PyObject* prefix, PyObject* value,
                    PyObject* secret = nullptr);

// The adapter's token (self.token), to be kept out of a log line. `secret`
// stays empty when there is none or reading it fails with an Exception (then
// there is nothing to hide); false, with the exception set, for a failure
// outside the Exception family.
bool read_secret(PyObject* self, Ref& secret);

// ---------------------------------------------------------------------------
// Attribute reads
//
// discord.py keeps the state of messages, users, members, channels and guilds
// in __slots__. PyObject_GetAttr looks such an attribute up along the type's
// MRO on every read; a cache at the reading site remembers, per type, where
// the attribute lives, as the interpreter's own specialised loads do:
//   - Slot: a __slots__ member at a fixed offset of the object;
//   - OwnType: `__class__` as object defines it, which is the type itself;
//   - General: anything else (properties, methods, instance-dict values),
//     which takes PyObject_GetAttr.
// A location is keyed on the type and its version tag, which the interpreter
// renews whenever the type or one of its bases is changed, so a location never
// outlives what it describes; and every read still fetches the current value.
//
// Instance-dict values stay on the general path: most objects keep them in
// place (Py_TPFLAGS_INLINE_VALUES), and the one public way to their dict makes
// a dict, after which the interpreter's own specialised loads of that object
// take slower paths for the rest of its life.
//
// A plain `property` (discord.py's Client.user, Member.display_name) decides
// over the instance dict, so where the class's entry is one, the read is its
// getter called with the object, as the interpreter's own property loads do.
// The property is borrowed from the class's dict, which holds it while the
// tag stands; its getter is read from it at every use (property.__init__ can
// change it).
struct AttrLocation {
    enum class Kind : uint8_t { General, Slot, OwnType, Property };
    PyTypeObject* type = nullptr;
    unsigned int version = 0;
    Kind kind = Kind::General;
    Py_ssize_t offset = 0;  // of the slot
    PyObject* property = nullptr;
};

inline bool located(const AttrLocation& where, PyTypeObject* type)
{
    return where.type == type && where.version == type->tp_version_tag;
}

inline Ref getattr(PyObject* o, PyObject* name)
{
    return Ref::steal(PyObject_GetAttr(o, name));
}

// Method calls. For an object that has no instance dict (discord.py's
// channels and users keep their state in __slots__), nothing can shadow what
// its class defines, so when the class's entry is a method (a function, or
// another method descriptor), `o.name(args)` is that entry called with `o`
// first, as the interpreter's own method loads do. A process-wide table
// remembers that entry per type and name, keyed on the version tag; it is
// borrowed from the class's dict, which holds it as long as the tag stands.
// Everything else takes PyObject_VectorcallMethod.
struct MethodLocation {
    PyTypeObject* type = nullptr;
    unsigned int version = 0;
    PyObject* name = nullptr;
    PyObject* function = nullptr;  // NULL: the general path
};

inline constexpr size_t kMethodTableSize = 64;
extern MethodLocation method_table[kMethodTableSize];

// callable(*args). A Python function is entered through its own vectorcall
// entry, as the interpreter's calls enter it; what PyObject_Vectorcall adds
// on top is a check of results that only a misbehaving C callable gets wrong.
inline PyObject* call_vector(PyObject* callable, PyObject* const* args, size_t nargsf)
{
    if (PyFunction_Check(callable)) {
        return PyVectorcall_Function(callable)(callable, args, nargsf, nullptr);
    }
    return PyObject_Vectorcall(callable, args, nargsf, nullptr);
}

// The call when `where` holds no location for the object's type and `name`:
// looks the method up, calls it, and records where it lives in `where`.
Ref call_method_located(PyObject* name, PyObject* const* args, size_t nargs, MethodLocation& where);

// args[0] is the object, then the arguments.
inline Ref call_method_vector(PyObject* name, PyObject* const* args, size_t nargs)
{
    PyTypeObject* type = Py_TYPE(args[0]);
    uint64_t h = (reinterpret_cast<uintptr_t>(type) >> 4) + reinterpret_cast<uintptr_t>(name);
    MethodLocation& where = method_table[(h * 0x9E3779B97F4A7C15ULL) >> 58];
    if (where.type != type || where.name != name || where.version != type->tp_version_tag) {
        return call_method_located(name, args, nargs, where);
    }
    if (where.function != nullptr) {
        return Ref::steal(call_vector(where.function, args, nargs));
    }
    return Ref::steal(
        PyObject_VectorcallMethod(name, args, nargs | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

inline Ref call_method(PyObject* self, PyObject* name)
{
    PyObject* args[] = {self};
    return call_method_vector(name, args, 1);
}

inline Ref call_method(PyObject* self, PyObject* name, PyObject* arg)
{
    PyObject* args[] = {self, arg};
    return call_method_vector(name, args, 2);
}

// A read site: remembers the locations of the last two types it saw (members
// and users, DMs and text channels).
struct AttrCache {
    AttrLocation entries[2];
};

Ref read_attr_uncached(PyObject* obj, PyObject* name, AttrCache& cache);

// obj.name where the class's entry for it is the plain property `property`.
Ref read_property(PyObject* obj, PyObject* name, PyObject* property);

inline Ref read_attr(PyObject* obj, PyObject* name, AttrCache& cache)
{
    PyTypeObject* type = Py_TYPE(obj);
    for (const AttrLocation& where : cache.entries) {
        if (!located(where, type)) {
            continue;
        }
        switch (where.kind) {
        case AttrLocation::Kind::Slot: {
            PyObject* value =
                *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(obj) + where.offset);
            // An empty slot raises AttributeError, which the general path words.
            return value != nullptr ? Ref::borrow(value) : getattr(obj, name);
        }
        case AttrLocation::Kind::OwnType:
            return Ref::borrow(reinterpret_cast<PyObject*>(type));
        case AttrLocation::Kind::Property:
            return read_property(obj, name, where.property);
        case AttrLocation::Kind::General:
            return getattr(obj, name);
        }
    }
    return read_attr_uncached(obj, name, cache);
}

// isinstance(inst, cls), as PyObject_IsInstance answers it; -1 on failure.
int is_instance(PyObject* inst, PyObject* cls);

// An attribute of what is usually a module (discord.Client and the like): an
// exact module's own names live in its dict, and the module type defines none
// of them; anything else takes the general path. The answer for a module's
// dict is kept until that dict changes, as for the module globals.
Ref read_module_attr(PyObject* module, PyObject* name);

// ---------------------------------------------------------------------------
// Traceback entries

// The function names under which the module reports failures.
enum class Site : uint8_t {
    ModuleBody,       // "init parley.guildgate"
    Init,             // "parley.guildgate.GuildGate.__init__"
    Start,            // "start"
    StartCall,        // "parley.guildgate.GuildGate.start"
    OnReady,          // "on_ready"
    OnReadyCall,      // "parley.guildgate.GuildGate.start.on_ready"
    OnMessage,        // "on_message"
    OnMessageCall,    // "parley.guildgate.GuildGate.start.on_message"
    Stop,             // "stop"
    StopCall,         // "parley.guildgate.GuildGate.stop"
    SendMessage,      // "send_message"
    SendMessageCall,  // "parley.guildgate.GuildGate.send_message"
    Count
};

// Adds one entry (file "parley/guildgate", `line`, the site's function name)
// to the traceback of the exception being raised.
void add_traceback(Site site, int line, PyObject* globals);

// A code object for (site, line), made once and cached; borrowed.
PyObject* site_code(Site site, int line);

// ---------------------------------------------------------------------------
// Functions and coroutines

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

// The constructor's body, after argument binding.
using InitBody = PyObject* (*)(PyObject* func, PyObject* self, PyObject* kwargs);

inline constexpr int kMaxParams = 2;

enum class FunctionId : uint8_t { Init, Start, Stop, SendMessage, OnReady, OnMessage, Count };

// The fixed identity of one of the module's functions.
struct FunctionSpec {
    FunctionId id;
    const char* c_name;                // in argument errors: "start"
    PyObject* Constants::*name;
    PyObject* Constants::*qualname;
    PyObject* Constants::*doc;         // nullptr: no docstring
    Site body_site;                    // failures of the body
    Site call_site;                    // failures of argument binding
    int first_line;
    int argcount;                      // positional-or-keyword parameters
    PyObject* Constants::*params[kMaxParams];
    bool var_keywords;                 // collects **kwargs (the constructor)
    bool nested;                       // reads `self` from the enclosing start
    const char* varnames[8];           // the code object's locals, in order
    int nslots;                        // coroutine slots kept across awaits
    Body body;                         // coroutine functions
    InitBody init;                     // the constructor
};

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

// While alive, makes `exc` the exception being handled (sys.exception()), so
// that a failure inside the handler gets it as its __context__, as inside an
// `except` clause. Afterwards the caller's state is as it was.
//
// The handled exception lives in the topmost exception level, which may
// belong to a coroutine awaiting this one; the public API reads the nearest
// level that holds an exception and writes the topmost one. To put back what
// the topmost level held, the constructor empties it and reads again: when
// the same exception still shows, it came from a level below and the topmost
// one was empty, so that is what is restored; otherwise the topmost level
// held it. The one state this cannot tell apart is a topmost level holding
// the very exception object a level below holds too: it is restored as
// empty. The exception seen right after is the same; but should the
// coroutine that owns the topmost level later be resumed where no level
// below holds that exception, it no longer sees it as handled. That takes
// one exception object handled at once by an awaiting coroutine and by the
// code that drives it; the C API has no public way to give this code a
// level of its own.
class HandledException {
public:
    explicit HandledException(PyObject* exc) : outer_(Ref::steal(PyErr_GetHandledException()))
    {
        if (outer_) {
            PyErr_SetHandledException(nullptr);
            topmost_held_it_ = Ref::steal(PyErr_GetHandledException()).get() != outer_.get();
        }
        PyErr_SetHandledException(exc);
    }
    ~HandledException() { PyErr_SetHandledException(topmost_held_it_ ? outer_.get() : nullptr); }
    HandledException(const HandledException&) = delete;
    HandledException& operator=(const HandledException&) = delete;

private:
    Ref outer_;  // what sys.exception() gave before
    bool topmost_held_it_ = false;
};

}  // namespace gg
