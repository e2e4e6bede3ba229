// A slash invocation of the adapter's command: acknowledged at once with a
// deferred ("is thinking...") response, handed to the host as a ChatMessage,
// and completed by the host's reply: the first piece replaces the "thinking"
// message, later pieces follow up. An invocation that expired (Discord
// allows 15 minutes) or that Discord no longer knows gets the reply in its
// channel as an ordinary message instead. An invocation of the adapter's
// message command (context_menu) on a message takes the same way, its text
// the message's (context_menu.cpp). Invocations of other commands are left
// alone. The interaction's token is never rendered: lines name the
// interaction by its id only.
//
// With slash_private=True an invocation whose option `private` is True is
// private: deferred as ephemeral, its original response and followups
// ephemeral, and, once the invocation can no longer carry it (expired,
// unknown to Discord, its client closed), its reply goes to its user's DM,
// never to the channel.

#include "slash_invoke.hpp"

#include "adapter_state.hpp"
#include "attributes.hpp"
#include "audience.hpp"
#include "body.hpp"
#include "chat_message.hpp"
#include "code.hpp"
#include "constants.hpp"
#include "context_menu.hpp"
#include "discord_errors.hpp"
#include "files_out.hpp"
#include "function.hpp"
#include "globals.hpp"
#include "lines.hpp"
#include "log_lines.hpp"
#include "pending.hpp"
#include "settings.hpp"
#include "text.hpp"

namespace gg {

// Two coroutine bodies, written as state machines, and the function that joins them.
// on_interaction_body matches an interaction against the adapter's _slash_command setting, defers
// it, builds a ChatMessage, puts the interaction among the pending ones and awaits the host's
// _handle_message. When the host replies, slash_reply_target takes the interaction out again and
// returns an object whose send runs slash_piece_body. The pieces of one reply share a four-item
// list through a closure cell, so a fallback to the channel chosen for the first piece holds for
// the later ones. The interaction has to be pending, and slash_in_use set, before the host is
// called, since the reply may come during that call.
bool slash_in_use = false;

namespace {

// kPrivate, with slash_private=True: Py_True for a private invocation, else
// Py_False. kTarget: the target message's id (a str), for an invocation of
// the message command; empty for /ask's.
enum InvokeSlot : int { kInteraction, kText, kRecord, kPrivate, kTarget, kInvokeSlots };
// Passed to await_on and found again in co->state on resumption, which is how on_interaction_body
// knows which await has ended.
enum InvokePoint : int { kAwaitDefer = 1, kAwaitRefusal = 2, kAwaitHost = 3 };

// self.name(*args, **{keyword: value})
Ref call_with_keyword(PyObject* self, PyObject* name, PyObject* keyword, PyObject* value,
                      PyObject* positional = nullptr)
{
    // A vectorcall takes keyword names as a tuple and their values after the positional arguments,
    // so one name here pairs with one trailing value.
    Ref names = Ref::steal(PyTuple_Pack(1, keyword));
    if (!names) {
        return {};
    }
    // The positional arguments (self included), then the keyword's value.
    PyObject* args[] = {self, positional, value};
    // The count covers self but not the keyword's value. With a positional argument the call reads
    // {self, positional, value} and the count is 2; without one the value moves up to index 1 and
    // the count is 1.
    size_t positionals = 2;
    if (positional == nullptr) {
        args[1] = value;
        positionals = 1;
    }
    return Ref::steal(PyObject_VectorcallMethod(name, args, positionals, names.get()));
}

// Turns an attribute such as an integer id into text, so 42 becomes "42". Empty with the exception
// set when either the lookup or str() fails.
Ref str_attr(PyObject* o, PyObject* name)
{
    Ref value = getattr(o, name);
    return Ref::steal(value ? PyObject_Str(value.get()) : nullptr);
}

// The application command types the adapter registers.
constexpr long kChatInputCommand = 1;
constexpr long kMessageCommand = 3;

// 1 when `interaction` invokes our command `name` of type `command_type`
// (a missing type is Discord's default, chat input), 0 when it is anything
// else, -1 on failure.
int is_ours(PyObject* interaction, PyObject* name, PyObject* globals, long command_type)
{
    Ref discord = load_global(globals, K.discord);
    Ref kinds = discord ? getattr(discord.get(), K.InteractionType) : Ref();
    Ref command = kinds ? getattr(kinds.get(), K.application_command) : Ref();
    Ref kind = command ? getattr(interaction, K.type) : Ref();
    int same = kind ? PyObject_RichCompareBool(kind.get(), command.get(), Py_EQ) : -1;
    if (same <= 0) {
        return same;
    }
    Ref data = getattr(interaction, K.data);
    if (!data || !PyDict_Check(data.get())) {
        return data ? 0 : -1;
    }
    PyObject* found = nullptr;
    if (PyDict_GetItemRef(data.get(), K.name, &found) < 0) {
        return -1;
    }
    Ref invoked = Ref::steal(found);
    const int named = invoked ? PyObject_RichCompareBool(invoked.get(), name, Py_EQ) : 0;
    if (named <= 0) {
        return named;
    }
    // A chat-input and a message command may share a name.
    if (PyDict_GetItemRef(data.get(), K.type, &found) < 0) {
        return -1;
    }
    Ref kind_of = Ref::steal(found);
    if (!kind_of) {
        return command_type == kChatInputCommand;
    }
    Ref want = Ref::steal(PyLong_FromLong(command_type));
    return want ? PyObject_RichCompareBool(kind_of.get(), want.get(), Py_EQ) : -1;
}

// The value of the first option named `wanted` that `takes` accepts (a new
// reference), or empty: with no error set when there is none, with one set
// on failure.
Ref option_value(PyObject* interaction, PyObject* wanted, bool (*takes)(PyObject*))
{
    // Read again since is_ours tested it: code run meanwhile may have rebound
    // it to what is no dict, which has no options.
    Ref data = getattr(interaction, K.data);
    PyObject* found = nullptr;
    if (!data || !PyDict_Check(data.get()) ||
        PyDict_GetItemRef(data.get(), K.options, &found) < 0) {
        return {};
    }
    Ref options = Ref::steal(found);
    if (options && PyList_Check(options.get())) {
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(options.get()); ++i) {
            Ref option = Ref::borrow(PyList_GET_ITEM(options.get(), i));
            PyObject* named = nullptr;
            PyObject* value = nullptr;
            if (!PyDict_Check(option.get())) {
                continue;
            }
            if (PyDict_GetItemRef(option.get(), K.name, &named) < 0) {
                return {};
            }
            Ref name = Ref::steal(named);
            const int is_it = name ? PyObject_RichCompareBool(name.get(), wanted, Py_EQ) : 0;
            if (is_it < 0 || (is_it > 0 && PyDict_GetItemRef(option.get(), K.value, &value) < 0)) {
                return {};
            }
            Ref held = Ref::steal(value);
            if (held && takes(held.get())) {
                return held;
            }
        }
    }
    return {};
}

bool is_str(PyObject* value)
{
    return PyUnicode_Check(value);
}

bool is_true(PyObject* value)
{
    return value == Py_True;
}

// The value of the option `text`, stripped; "" when it is missing.
Ref option_text(PyObject* interaction)
{
    Ref text = option_value(interaction, K.text, is_str);
    if (text) {
        return str_strip(text.get());
    }
    return PyErr_Occurred() ? Ref() : Ref::borrow(K.empty);
}

// With slash_private=True given to `self`: Py_True when the invocation's
// option `private` is True, else Py_False. Empty with no error set without
// it, and with an error set on failure.
Ref option_private(PyObject* self, PyObject* interaction)
{
    Ref on = adapter_setting(self, setting("slash_private"));
    if (on.get() != Py_True) {
        return {};
    }
    Ref value = option_value(interaction, K.private_, is_true);
    if (!value && PyErr_Occurred()) {
        return {};
    }
    return Ref::borrow(value ? Py_True : Py_False);
}

// The invocation's ChatMessage (its reply_to is ""); `is_dm` set.
Ref build_record(Coroutine* co, PyObject* self, bool& is_dm)
{
    namespace A = chat_message_arg;
    Ref values[A::kCount];
    PyObject* interaction = co->slots[kInteraction];
    Ref record_type = load_global(co->func->globals, K.ChatMessage);
    values[A::kPlatform] = record_type ? getattr(self, K.platform_name) : Ref();
    values[A::kChatId] = values[A::kPlatform] ? str_attr(interaction, K.channel_id) : Ref();
    Ref user = values[A::kChatId] ? getattr(interaction, K.user) : Ref();
    values[A::kUserId] = user ? str_attr(user.get(), K.id) : Ref();
    values[A::kUsername] = values[A::kUserId] ? getattr(user.get(), K.display_name) : Ref();
    Ref guild = values[A::kUsername] ? getattr(interaction, K.guild_id) : Ref();
    Ref interaction_id = guild ? str_attr(interaction, K.id) : Ref();
    if (!interaction_id) {
        return {};
    }
    is_dm = guild.get() == Py_None;
    Ref guild_id = is_dm ? Ref::borrow(K.empty) : Ref::steal(PyObject_Str(guild.get()));
    Ref raw = Ref::steal(guild_id ? PyDict_New() : nullptr);
    if (!raw || PyDict_SetItem(raw.get(), K.guild_id, guild_id.get()) < 0 ||
        PyDict_SetItem(raw.get(), K.channel_id, values[A::kChatId].get()) < 0 ||
        PyDict_SetItem(raw.get(), K.interaction_id, interaction_id.get()) < 0 ||
        (co->slots[kPrivate] != nullptr &&
         PyDict_SetItem(raw.get(), K.private_, co->slots[kPrivate]) < 0)) {
        return {};
    }
    if (co->slots[kTarget] != nullptr &&
        PyDict_SetItem(raw.get(), K.target_message_id, co->slots[kTarget]) < 0) {
        return {};
    }
    values[A::kText] = Ref::borrow(co->slots[kText]);
    values[A::kIsGroup] = Ref::borrow(is_dm ? Py_False : Py_True);
    values[A::kReplyTo] = Ref::borrow(K.empty);
    values[A::kRawData] = std::move(raw);
    return make_chat_message(record_type.get(), values);
}

// await response.send_message(line, ephemeral=True): a short line only the
// invoker sees, for an invocation the host is not called for.
Outcome refuse(Coroutine* co, PyObject* response, Ref line)
{
    Ref awaitable = line && response ? call_with_keyword(response, K.send_message, K.ephemeral,
                                                         Py_True, line.get())
                                     : Ref();
    return await_on(co, std::move(awaitable), kAwaitRefusal) ? Outcome::Await : Outcome::Error;
}

Outcome begin_invocation(Coroutine* co, PyObject** result)
{
    co->line = OnInteractionLine::kIfOurs;
    Ref self = captured_self(co);
    if (!self) {
        return Outcome::Error;
    }
    Ref name = adapter_setting(self.get(), setting("slash_command"));
    if (setting_failed(name)) {
        return Outcome::Error;
    }
    PyObject* interaction = co->slots[kInteraction];
    int ours = name ? is_ours(interaction, name.get(), co->func->globals, kChatInputCommand) : 0;
    // Else the message command, with context_menu set (with or without /ask).
    Ref menu;
    if (ours == 0) {
        co->line = OnInteractionLine::kIfMenu;
        menu = adapter_setting(self.get(), setting("context_menu"));
        if (setting_failed(menu)) {
            return Outcome::Error;
        }
        ours = menu ? is_ours(interaction, menu.get(), co->func->globals, kMessageCommand) : 0;
        if (ours < 0) {
            return Outcome::Error;  // at the test for the message command
        }
        co->line = OnInteractionLine::kIfOurs;
    }
    if (ours <= 0) {
        return ours == 0 ? return_value(Py_None, result) : Outcome::Error;
    }
    if (listen_rules_in_use) [[unlikely]] {
        // Refused where or for whom the bot does not listen: a short line
        // only the invoker sees; the host is not called.
        const int admitted = invocation_admitted(co, self.get(), interaction);
        if (admitted <= 0) {
            Ref response = admitted == 0 ? getattr(interaction, K.response) : Ref();
            Ref line = response ? Ref::steal(PyUnicode_FromString("This bot does not answer here."))
                                : Ref();
            return refuse(co, response.get(), std::move(line));
        }
    }
    if (menu) {
        Ref text, target;
        if (!menu_target(co, self.get(), interaction, text, target)) {
            return Outcome::Error;
        }
        co->slots[kText] = text.release();
        co->slots[kTarget] = target.release();
    }
    else {
        co->line = OnInteractionLine::kOptionText;
        co->slots[kText] = option_text(interaction).release();
    }
    const int has_text = co->slots[kText] ? PyObject_IsTrue(co->slots[kText]) : -1;
    if (has_text < 0) {
        return Outcome::Error;
    }
    if (slash_private_in_use) [[unlikely]] {
        co->line = OnInteractionLine::kOptionPrivate;
        co->slots[kPrivate] = option_private(self.get(), interaction).release();
        if (co->slots[kPrivate] == nullptr && PyErr_Occurred()) {
            return Outcome::Error;
        }
    }
    Ref response = getattr(interaction, K.response);
    if (!response) {
        return Outcome::Error;
    }
    if (has_text == 0 && menu) {
        // A message without text (a picture, an embed): the same kind of line.
        co->line = OnInteractionLine::kRefuseEmptyTarget;
        return refuse(co, response.get(),
                      Ref::steal(PyUnicode_FromString("That message has no text to ask about.")));
    }
    if (has_text == 0) {
        // Nothing to ask: a short line only the invoker sees; the host is not called.
        co->line = OnInteractionLine::kRefuseEmpty;
        // The setting is read afresh, and only its equality was asked so far.
        if (!PyUnicode_Check(name.get())) {
            PyErr_SetString(PyExc_TypeError, "_slash_command must be a str");
            return Outcome::Error;
        }
        return refuse(co, response.get(),
                      Ref::steal(PyUnicode_FromFormat("/%U needs some text.", name.get())));
    }
    // Acknowledged at once: Discord allows 3 s for the first response. A
    // private one as ephemeral: its answer then is too.
    co->line = OnInteractionLine::kDefer;
    Ref awaitable;
    if (co->slots[kPrivate] == Py_True) {
        PyObject* args[] = {response.get(), Py_True, Py_True};
        awaitable = Ref::steal(PyObject_VectorcallMethod(
            K.defer, args, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, K.kw_defer_private));
    }
    else {
        awaitable = call_with_keyword(response.get(), K.defer, K.thinking, Py_True);
    }
    return await_on(co, std::move(awaitable), kAwaitDefer) ? Outcome::Await : Outcome::Error;
}

Outcome hand_to_host(Coroutine* co)
{
    co->line = OnInteractionLine::kChatMessage;
    Ref self = captured_self(co);
    bool is_dm = false;
    co->slots[kRecord] = self ? build_record(co, self.get(), is_dm).release() : nullptr;
    if (co->slots[kRecord] == nullptr) {
        return Outcome::Error;
    }
    co->line = OnInteractionLine::kPending;
    Ref chat = getattr(co->slots[kRecord], K.chat_id);
    Ref user = is_dm && chat ? getattr(co->slots[kRecord], K.user_id) : Ref();
    if (!chat || (is_dm && !user)) {
        return Outcome::Error;
    }
    // stop() dropped the pending invocations of the client it closed: one
    // whose deferral ended after that is not kept either, and its reply goes
    // to the channel through the next client. A private one is kept, as
    // stop() keeps them (without its interaction): its reply goes to its
    // user's DM.
    const bool is_private = co->slots[kPrivate] == Py_True;
    const int closed = invocation_closed(co->slots[kInteraction]);
    Ref kept = closed > 0 && is_private ? pending_kept(co->slots[kInteraction])
                                        : Ref::borrow(co->slots[kInteraction]);
    if (closed < 0 || !kept ||
        ((closed == 0 || is_private) &&
         !pending_add(self.get(), chat.get(), user.get(), kept.get(), is_private))) {
        return Outcome::Error;
    }
    slash_in_use = true;
    co->line = OnInteractionLine::kHandleMessage;
    self = captured_self(co);
    if (self) {
        count(self.get(), kInvocations);
    }
    if (!self || !await_on(co, call_method(self.get(), K._handle_message, co->slots[kRecord]),
                           kAwaitHost)) {
        return Outcome::Error;
    }
    return Outcome::Await;
}

// The deferral failed (a 5xx, a dropped connection, an invocation Discord
// no longer knows): one line, and the host still gets the invocation. Its
// reply then goes to the channel should Discord not know it (the expiry
// fallback). Anything but an Exception (a cancellation) goes on as it is.
Outcome defer_failed(Coroutine* co)
{
    Caught error(co);
    if (!error) {
        return Outcome::Error;
    }
    co->line = OnInteractionLine::kDefer;
    Ref self = captured_self(co);
    Ref id = self ? getattr(co->slots[kInteraction], K.id) : Ref();
    Ref prefix = Ref::steal(id ? PyUnicode_FromFormat("Slash command invocation %S could not be "
                                                      "deferred: ",
                                                      id.get())
                               : nullptr);
    // The interaction's token is kept out of the line as the bot's is (an
    // error's text may quote the address it was posted to).
    if (!prefix || !log_for_hiding(self.get(), K.error, prefix.get(), error.get(),
                                   co->slots[kInteraction])) {
        return Outcome::Error;
    }
    return hand_to_host(co);
}

Outcome on_interaction_body(Coroutine* co, PyObject* sent, PyObject** result)
{
    if (co->state == kNotStarted) {
        return begin_invocation(co, result);
    }
    if (sent == nullptr) {
        return co->state == kAwaitDefer ? defer_failed(co) : Outcome::Error;
    }
    return co->state == kAwaitDefer ? hand_to_host(co) : return_value(Py_None, result);
}

// ---------------------------------------------------------------------------
// The reply's target: send(piece) for send_message's pieces, a nested
// function whose cell holds the reply's state.

// Why a private invocation cannot carry its reply.
enum class Gone : unsigned char { expired, unknown, closed };

// One line: the private reply of `interaction` goes to its user's DM, and why.
bool log_private_fallback(PyObject* adapter, PyObject* interaction, Gone why)
{
    Ref id = getattr(interaction, K.id);
    const char* reason = why == Gone::expired   ? "expired (Discord allows 15 minutes)"
                         : why == Gone::unknown ? "is unknown to Discord (expired)"
                                                : "outlived its client (stopped)";
    Ref line = Ref::steal(id ? PyUnicode_FromFormat("Slash command invocation %S %s; the private "
                                                    "reply goes to its user's DM",
                                                    id.get(), reason)
                             : nullptr);
    return log_text(adapter, K.info, line.get());
}

// The state of one reply to a pending invocation.
struct ReplyState {
    PyObject_HEAD
    PyObject* interaction;
    PyObject* adapter;
    PyObject* channel;  // the channel fallen back to, or NULL while the invocation takes the reply
    bool started;       // the first piece has gone out (replacing the "thinking" message)
    bool is_private;    // a private invocation: followups ephemeral, no fallback to its channel
    bool to_dm;         // the reply goes to the invoker's DM, opened by the first piece
};

PyTypeObject* reply_state_type;  // made with the first reply; kept for the process

int reply_state_traverse(PyObject* self, visitproc visit, void* arg)
{
    ReplyState* state = reinterpret_cast<ReplyState*>(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(state->interaction);
    Py_VISIT(state->adapter);
    Py_VISIT(state->channel);
    return 0;
}

int reply_state_clear(PyObject* self)
{
    ReplyState* state = reinterpret_cast<ReplyState*>(self);
    Py_CLEAR(state->interaction);
    Py_CLEAR(state->adapter);
    Py_CLEAR(state->channel);
    return 0;
}

void reply_state_dealloc(PyObject* self)
{
    PyTypeObject* tp = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    reply_state_clear(self);
    tp->tp_free(self);
    Py_DECREF(tp);
}

PyType_Slot reply_state_slots[] = {
    {Py_tp_doc, const_cast<char*>("The state of a reply to a slash command invocation.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(reply_state_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(reply_state_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(reply_state_clear)},
    {0, nullptr},
};

PyType_Spec reply_state_spec = {
    .name = "parley.guildgate.slash_reply_state",
    .basicsize = sizeof(ReplyState),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE |
             Py_TPFLAGS_DISALLOW_INSTANTIATION,
    .slots = reply_state_slots,
};

Ref new_reply_state(PyObject* interaction, PyObject* adapter, Privacy privacy)
{
    if (reply_state_type == nullptr &&
        (reply_state_type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&reply_state_spec))) ==
            nullptr) {
        return {};
    }
    ReplyState* state = PyObject_GC_New(ReplyState, reply_state_type);
    if (state == nullptr) {
        return {};
    }
    state->interaction = Py_NewRef(interaction);
    state->adapter = Py_NewRef(adapter);
    state->channel = nullptr;
    state->started = false;
    state->is_private = privacy != Privacy::none;
    state->to_dm = privacy == Privacy::direct_message;
    PyObject_GC_Track(state);
    return Ref::steal(reinterpret_cast<PyObject*>(state));
}

// The piece (None: files only) and the entries of the files it carries
// (files_out.hpp; None: none).
enum PieceSlot : int { kPiece, kPieceFiles, kPieceSlots };
enum PiecePoint : int { kAwaitFirst = 1, kAwaitFollowup = 2, kAwaitChannel = 3, kAwaitOpen = 4 };

// The state in the target's cell, checked: Python code can rebind the cell
// (and the collector can have cleared a state it found in a cycle).
Ref reply_state(Coroutine* co)
{
    Ref state = captured_self(co);
    if (state && (!Py_IS_TYPE(state.get(), reply_state_type) ||
                  reinterpret_cast<ReplyState*>(state.get())->interaction == nullptr ||
                  reinterpret_cast<ReplyState*>(state.get())->adapter == nullptr)) {
        PyErr_SetString(PyExc_TypeError, "a slash reply target's cell must hold its state");
        return {};
    }
    return state;
}

ReplyState* as_reply_state(const Ref& state)
{
    return reinterpret_cast<ReplyState*>(state.get());
}

// target.<name>(piece, <files_keyword>=[discord.File...]) for a piece with
// files, the files opened now; without the piece when it is None, and with
// ephemeral=True for a private reply's followup.
Ref send_with_files(Coroutine* co, ReplyState* state, PyObject* target, PyObject* name,
                    PyObject* files_keyword, bool ephemeral = false)
{
    const int16_t line = co->line;
    co->line = SlashPieceLine::kOpenFiles;
    Ref adapter = Ref::borrow(state->adapter);
    Ref files = open_files(adapter.get(), co->func->globals, co->slots[kPieceFiles]);
    if (!files) {
        return {};
    }
    co->line = line;
    PyObject* piece = co->slots[kPiece];
    const bool text = piece != Py_None;
    PyObject* args[4] = {target};
    PyObject* keys[3];
    Py_ssize_t given = 0;
    if (text) {
        keys[given] = K.content;
        args[++given] = piece;
    }
    keys[given] = files_keyword;
    args[++given] = files.get();
    if (ephemeral) {
        keys[given] = K.ephemeral;
        args[++given] = Py_True;
    }
    Ref names = Ref::steal(PyTuple_New(given));
    if (!names) {
        return {};
    }
    for (Py_ssize_t i = 0; i < given; ++i) {
        PyTuple_SET_ITEM(names.get(), i, Py_NewRef(keys[i]));
    }
    return Ref::steal(PyObject_VectorcallMethod(name, args, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                                names.get()));
}

bool has_files(Coroutine* co)
{
    return co->slots[kPieceFiles] != Py_None;
}

Outcome to_channel(Coroutine* co, ReplyState* state)
{
    co->line = SlashPieceLine::kToChannel;
    Ref held = Ref::borrow(state->channel);
    Ref awaitable = has_files(co) ? send_with_files(co, state, held.get(), K.send, K.files)
                                  : call_method(held.get(), K.send, co->slots[kPiece]);
    return await_on(co, std::move(awaitable), kAwaitChannel) ? Outcome::Await : Outcome::Error;
}

// A private reply the invocation cannot carry: the invoker's DM is opened
// through the adapter's client (the interaction's own may be closed).
Outcome open_dm(Coroutine* co, ReplyState* state)
{
    co->line = SlashPieceLine::kOpenDm;
    Ref interaction = Ref::borrow(state->interaction);
    Ref adapter = Ref::borrow(state->adapter);
    Ref client = getattr(adapter.get(), K._client);
    Ref user = client ? getattr(interaction.get(), K.user) : Ref();
    Ref awaitable = user ? call_method(client.get(), K.create_dm, user.get()) : Ref();
    return await_on(co, std::move(awaitable), kAwaitOpen) ? Outcome::Await : Outcome::Error;
}

Outcome dm_opened(Coroutine* co, PyObject* dm)
{
    Ref held = reply_state(co);
    if (!held) {
        return Outcome::Error;
    }
    ReplyState* state = as_reply_state(held);
    Py_XSETREF(state->channel, Py_NewRef(dm));
    return to_channel(co, state);
}

Outcome send_piece(Coroutine* co, PyObject** result)
{
    (void)result;
    Ref held = reply_state(co);
    if (!held) {
        return Outcome::Error;
    }
    ReplyState* state = as_reply_state(held);
    Ref interaction = Ref::borrow(state->interaction);
    if (state->channel != nullptr) {
        return to_channel(co, state);
    }
    if (state->to_dm) {
        return open_dm(co, state);
    }
    if (!state->started) {
        // The first piece replaces the "thinking" message.
        co->line = SlashPieceLine::kEditOriginal;
        state->started = true;
        Ref awaitable = has_files(co) ? send_with_files(co, state, interaction.get(),
                                                        K.edit_original_response, K.attachments)
                                      : call_with_keyword(interaction.get(), K.edit_original_response,
                                                          K.content, co->slots[kPiece]);
        return await_on(co, std::move(awaitable), kAwaitFirst) ? Outcome::Await : Outcome::Error;
    }
    co->line = SlashPieceLine::kFollowup;
    Ref followup = getattr(interaction.get(), K.followup);
    Ref awaitable = !followup     ? Ref()
                    : has_files(co) ? send_with_files(co, state, followup.get(), K.send, K.files,
                                                      state->is_private)
                    : state->is_private ? call_with_keyword(followup.get(), K.send, K.ephemeral,
                                                             Py_True, co->slots[kPiece])
                                        : call_method(followup.get(), K.send, co->slots[kPiece]);
    return await_on(co, std::move(awaitable), kAwaitFollowup) ? Outcome::Await : Outcome::Error;
}

// The first piece failed. When Discord no longer knows the interaction
// (discord.NotFound: Unknown Webhook or Unknown Interaction), this piece and
// the rest go to the channel as ordinary messages (a private reply: to the
// invoker's DM), after one line.
Outcome first_failed(Coroutine* co)
{
    // Only an Exception is tested; anything else (a cancellation) goes on as
    // it is, as send_message's own test for NotFound leaves it.
    if (!PyErr_ExceptionMatches(PyExc_Exception)) {
        return Outcome::Error;
    }
    // The failure is taken out before discord.NotFound is looked up; a
    // failure of the test is raised with it as its context.
    Ref error = Ref::steal(PyErr_GetRaisedException());
    const int unknown = is_not_found(co->func->globals, error.get(), kAnyCode);
    if (unknown <= 0) {
        if (unknown < 0) {
            chain_raised(error.get());
        } else {
            // The "thinking" message stays to be replaced: a reply that
            // Discord refused as a file comes again in pieces.
            Ref held = reply_state(co);
            if (held) {
                as_reply_state(held)->started = false;
            }
            else {
                PyErr_Clear();  // the failure of the send is the one raised
            }
            PyErr_SetRaisedException(error.release());
        }
        return Outcome::Error;
    }
    Ref held = reply_state(co);
    if (!held) {
        return Outcome::Error;
    }
    Ref interaction = Ref::borrow(as_reply_state(held)->interaction);
    Ref adapter = Ref::borrow(as_reply_state(held)->adapter);
    if (as_reply_state(held)->is_private) {
        if (!log_private_fallback(adapter.get(), interaction.get(), Gone::unknown)) {
            return Outcome::Error;
        }
        held = reply_state(co);
        if (!held) {
            return Outcome::Error;
        }
        as_reply_state(held)->to_dm = true;
        return open_dm(co, as_reply_state(held));
    }
    Ref channel = slash_fallback_channel(adapter.get(), interaction.get());
    if (!channel) {
        return Outcome::Error;
    }
    // The log line ran Python code: the cell is read again.
    held = reply_state(co);
    if (!held) {
        return Outcome::Error;
    }
    ReplyState* state = as_reply_state(held);
    Py_XSETREF(state->channel, channel.release());
    return to_channel(co, state);
}

Outcome slash_piece_body(Coroutine* co, PyObject* sent, PyObject** result)
{
    if (co->state == kNotStarted) {
        return send_piece(co, result);
    }
    if (sent == nullptr) {
        return co->state == kAwaitFirst ? first_failed(co) : Outcome::Error;
    }
    return co->state == kAwaitOpen ? dm_opened(co, sent) : return_value(sent, result);
}

}  // namespace

Ref slash_fallback_channel(PyObject* adapter, PyObject* interaction)
{
    Ref id = getattr(interaction, K.id);
    Ref line = Ref::steal(id ? PyUnicode_FromFormat(
                                   "Slash command invocation %S is unknown to Discord (expired); "
                                   "the reply goes to its channel as a message",
                                   id.get())
                             : nullptr);
    Ref client = line ? getattr(adapter, K._client) : Ref();
    Ref channel_id = client ? getattr(interaction, K.channel_id) : Ref();
    Ref channel = channel_id ? call_method(client.get(), K.get_partial_messageable, channel_id.get())
                             : Ref();
    if (!channel || !log_text(adapter, K.info, line.get())) {
        return {};
    }
    count(adapter, kInvocationsExpired);
    return channel;
}

namespace {

// A private invocation taken out for a reply that failed before the reply
// had it (its expiry unreadable, its line refused by the logger) is pending
// again, as one whose answer failed is: the host's retry is private too.
// The failure stays raised; -1.
[[gnu::noinline]] int put_back(PyObject* self, PyObject* interaction)
{
    Ref raised = Ref::steal(PyErr_GetRaisedException());
    clean_up_ended(std::move(raised), pending_restore(self, interaction));
    return -1;
}

// Kept past its expiry and across stop(): its DM when the interaction can
// no longer carry the reply. `expired` is is_expired()'s answer, -1 when
// it failed.
int take_private(PyObject* self, PyObject* interaction, int expired, Ref& id, Privacy& privacy)
{
    const int closed = expired != 0 ? expired : invocation_closed(interaction);
    if (closed < 0) {
        return -1;
    }
    privacy = closed > 0 ? Privacy::direct_message : Privacy::ephemeral;
    if (closed > 0 && !log_private_fallback(self, interaction,
                                            expired > 0 ? Gone::expired : Gone::closed)) {
        return -1;
    }
    id = getattr(interaction, K.channel_id);
    return id ? 1 : -1;
}

}  // namespace

int slash_take_invocation(PyObject* self, PyObject* response, Ref& interaction, Ref& id,
                          Privacy& privacy)
{
    privacy = Privacy::none;
    if (!slash_in_use) {
        return 0;
    }
    bool is_private = false;
    const int taken = pending_take(self, response, interaction, is_private);
    if (taken <= 0) {
        return taken;
    }
    Ref old = call_method(interaction.get(), K.is_expired);
    const int expired = old ? PyObject_IsTrue(old.get()) : -1;
    if (is_private) [[unlikely]] {
        return take_private(self, interaction.get(), expired, id, privacy) > 0
                   ? 1
                   : put_back(self, interaction.get());
    }
    if (expired != 0) {
        if (expired < 0) {
            return -1;
        }
        Ref iid = getattr(interaction.get(), K.id);
        Ref line = Ref::steal(iid ? PyUnicode_FromFormat(
                                        "Slash command invocation %S expired (Discord allows 15 "
                                        "minutes); the reply goes to its channel as a message",
                                        iid.get())
                                  : nullptr);
        if (!log_text(self, K.info, line.get())) {
            return -1;
        }
        count(self, kInvocationsExpired);
        return 0;
    }
    id = getattr(interaction.get(), K.channel_id);
    return id ? 1 : -1;
}

namespace {

// A reply's target: a namespace whose send(piece) is a nested function
// whose cell holds `state`.
Ref reply_target(const Ref& state, PyObject* globals)
{
    Ref cell = Ref::steal(state ? PyCell_New(state.get()) : nullptr);
    Ref send = cell ? new_function(slash_piece_spec, globals, nullptr, cell.get(), nullptr) : Ref();
    Ref namespace_type = Ref::steal(send ? PyImport_ImportModuleAttr(K.types, K.SimpleNamespace)
                                         : nullptr);
    Ref kwargs = Ref::steal(namespace_type ? PyDict_New() : nullptr);
    if (!kwargs || PyDict_SetItem(kwargs.get(), K.send, send.get()) < 0) {
        return {};
    }
    return Ref::steal(PyObject_Call(namespace_type.get(), K.empty_tuple, kwargs.get()));
}

}  // namespace

int slash_reply_target(PyObject* self, PyObject* response, PyObject* globals, Ref& target, Ref& id)
{
    Ref interaction;
    Privacy privacy;
    const int taken = slash_take_invocation(self, response, interaction, id, privacy);
    if (taken <= 0) {
        return taken;
    }
    target = id ? reply_target(new_reply_state(interaction.get(), self, privacy), globals) : Ref();
    return target ? 1 : -1;
}

Ref slash_private_target(PyObject* adapter, PyObject* interaction, PyObject* globals, bool unknown)
{
    if (unknown && !log_private_fallback(adapter, interaction, Gone::unknown)) {
        return {};
    }
    return reply_target(new_reply_state(interaction, adapter, Privacy::direct_message), globals);
}

namespace {

// The state of the reply whose target is `target`, held; empty with no
// error set when `target` is no reply's target, with one set on failure.
Ref target_state(PyObject* target)
{
    PyObject* found = nullptr;
    if (target == nullptr || PyObject_GetOptionalAttr(target, K.send, &found) <= 0) {
        return {};
    }
    Ref send = Ref::steal(found);
    if (!is_function_of(send.get(), slash_piece_spec)) {
        return {};
    }
    PyObject* cell = reinterpret_cast<Function*>(send.get())->closure;
    PyObject* state = cell != nullptr && PyCell_Check(cell) ? PyCell_GET(cell) : nullptr;
    if (state == nullptr || !Py_IS_TYPE(state, reply_state_type) ||
        reinterpret_cast<ReplyState*>(state)->interaction == nullptr) {
        return {};
    }
    return Ref::borrow(state);
}

}  // namespace

Ref slash_target_interaction(PyObject* target)
{
    Ref state = target_state(target);
    return state ? Ref::borrow(as_reply_state(state)->interaction) : Ref();
}

bool slash_answer_failed(PyObject* self, PyObject* target, PyObject* interaction)
{
    if (interaction == nullptr) {
        return true;
    }
    if (target != nullptr) {
        Ref state = target_state(target);
        if (!state || !as_reply_state(state)->is_private) {
            return !PyErr_Occurred();
        }
    }
    return pending_restore(self, interaction);
}

const FunctionSpec on_interaction_spec = {
    .id = FunctionId::OnInteraction,
    .c_name = "on_interaction",
    .name = &Constants::on_interaction,
    .qualname = &Constants::qual_on_interaction,
    .body_site = Site::OnInteraction,
    .call_site = Site::OnInteractionCall,
    .first_line = OnInteractionLine::kDef,
    .argcount = 1,
    .params = {&Constants::interaction},
    .nested = true,
    .varnames = {"interaction", "text", "chat_message", "target_message_id"},
    .nslots = kInvokeSlots,
    .body = on_interaction_body,
};

const FunctionSpec slash_piece_spec = {
    .id = FunctionId::SlashPiece,
    .c_name = "send",
    .name = &Constants::send,
    .qualname = &Constants::qual_slash_send,
    .body_site = Site::SlashPiece,
    .call_site = Site::SlashPieceCall,
    .first_line = SlashPieceLine::kDef,
    .argcount = 2,
    .params = {&Constants::content, &Constants::files},
    .nested = true,
    .varnames = {"content", "files"},
    .nslots = kPieceSlots,
    .body = slash_piece_body,
};

}  // namespace gg
