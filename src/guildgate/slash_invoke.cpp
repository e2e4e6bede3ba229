// A slash invocation of the adapter's command: acknowledged at once with a
// deferred ("is thinking...") response, handed to the host as a ChatMessage,
// and completed by the host's reply: the first piece replaces the "thinking"
// message, later pieces follow up. An invocation that expired (Discord
// allows 15 minutes) or that Discord no longer knows gets the reply in its
// channel as an ordinary message instead. Invocations of other commands are
// left alone. The interaction's token is never rendered: lines name the
// interaction by its id only.

#include "slash_invoke.hpp"

#include "attributes.hpp"
#include "audience.hpp"
#include "body.hpp"
#include "constants.hpp"
#include "function.hpp"
#include "globals.hpp"
#include "log_lines.hpp"
#include "code.hpp"
#include "pending.hpp"
#include "settings.hpp"
#include "text.hpp"

namespace gg {

bool slash_in_use = false;

namespace {

enum InvokeSlot : int { kInteraction, kText, kRecord, kInvokeSlots };
enum InvokePoint : int { kAwaitDefer = 1, kAwaitRefusal = 2, kAwaitHost = 3 };

// self.name(*args, **{keyword: value})
Ref call_with_keyword(PyObject* self, PyObject* name, PyObject* keyword, PyObject* value,
                      PyObject* positional = nullptr)
{
    Ref names = Ref::steal(PyTuple_Pack(1, keyword));
    if (!names) {
        return {};
    }
    // The positional arguments (self included), then the keyword's value.
    PyObject* args[] = {self, positional, value};
    size_t positionals = 2;
    if (positional == nullptr) {
        args[1] = value;
        positionals = 1;
    }
    return Ref::steal(PyObject_VectorcallMethod(name, args, positionals, names.get()));
}

Ref str_attr(PyObject* o, PyObject* name)
{
    Ref value = getattr(o, name);
    return Ref::steal(value ? PyObject_Str(value.get()) : nullptr);
}

bool log_text(PyObject* self, PyObject* method, PyObject* text)
{
    Ref logger = text ? getattr(self, K.logger) : Ref();
    return logger && call_method(logger.get(), method, text);
}

// 1 when `interaction` invokes our chat-input command `name`, 0 when it is
// anything else, -1 on failure.
int is_ours(PyObject* interaction, PyObject* name, PyObject* globals)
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
    return invoked ? PyObject_RichCompareBool(invoked.get(), name, Py_EQ) : 0;
}

// The value of the option `text`, stripped; "" when it is missing.
Ref option_text(PyObject* interaction)
{
    Ref data = getattr(interaction, K.data);
    PyObject* found = nullptr;
    if (!data || PyDict_GetItemRef(data.get(), K.options, &found) < 0) {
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
            const int is_text = name ? PyObject_RichCompareBool(name.get(), K.text, Py_EQ) : 0;
            if (is_text < 0 || (is_text > 0 && PyDict_GetItemRef(option.get(), K.value, &value) < 0)) {
                return {};
            }
            Ref text = Ref::steal(value);
            if (text && PyUnicode_Check(text.get())) {
                return str_strip(text.get());
            }
        }
    }
    return Ref::borrow(K.empty);
}

// ChatMessage(platform=..., chat_id=..., ..., raw_data=...); `is_dm` set.
Ref build_record(Coroutine* co, PyObject* self, bool& is_dm)
{
    PyObject* interaction = co->slots[kInteraction];
    Ref record_type = load_global(co->func->globals, K.ChatMessage);
    Ref platform = record_type ? getattr(self, K.platform_name) : Ref();
    Ref chat = platform ? str_attr(interaction, K.channel_id) : Ref();
    Ref user = chat ? getattr(interaction, K.user) : Ref();
    Ref user_id = user ? str_attr(user.get(), K.id) : Ref();
    Ref username = user_id ? getattr(user.get(), K.display_name) : Ref();
    Ref guild = username ? getattr(interaction, K.guild_id) : Ref();
    Ref interaction_id = guild ? str_attr(interaction, K.id) : Ref();
    if (!interaction_id) {
        return {};
    }
    is_dm = guild.get() == Py_None;
    Ref guild_id = is_dm ? Ref::borrow(K.empty) : Ref::steal(PyObject_Str(guild.get()));
    Ref raw = Ref::steal(guild_id ? PyDict_New() : nullptr);
    if (!raw || PyDict_SetItem(raw.get(), K.guild_id, guild_id.get()) < 0 ||
        PyDict_SetItem(raw.get(), K.channel_id, chat.get()) < 0 ||
        PyDict_SetItem(raw.get(), K.interaction_id, interaction_id.get()) < 0) {
        return {};
    }
    PyObject* stack[] = {nullptr, platform.get(), chat.get(), user_id.get(), username.get(),
                         co->slots[kText], is_dm ? Py_False : Py_True, K.empty, raw.get()};
    return Ref::steal(PyObject_Vectorcall(record_type.get(), stack + 1,
                                          0 | PY_VECTORCALL_ARGUMENTS_OFFSET, K.kw_chat_message));
}

Outcome begin_invocation(Coroutine* co, PyObject** result)
{
    co->line = 141;
    Ref self = captured_self(co);
    if (!self) {
        return Outcome::Error;
    }
    Ref name = adapter_setting(self.get(), setting("slash_command"));
    if (setting_failed(name)) {
        return Outcome::Error;
    }
    PyObject* interaction = co->slots[kInteraction];
    const int ours = name ? is_ours(interaction, name.get(), co->func->globals) : 0;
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
            Ref awaitable = line ? call_with_keyword(response.get(), K.send_message, K.ephemeral,
                                                     Py_True, line.get())
                                 : Ref();
            return await_on(co, std::move(awaitable), kAwaitRefusal) ? Outcome::Await
                                                                      : Outcome::Error;
        }
    }
    co->line = 142;
    co->slots[kText] = option_text(interaction).release();
    const int has_text = co->slots[kText] ? PyObject_IsTrue(co->slots[kText]) : -1;
    if (has_text < 0) {
        return Outcome::Error;
    }
    Ref response = getattr(interaction, K.response);
    if (!response) {
        return Outcome::Error;
    }
    if (has_text == 0) {
        // Nothing to ask: a short line only the invoker sees; the host is not called.
        co->line = 143;
        // The setting is read afresh, and only its equality was asked so far.
        if (!PyUnicode_Check(name.get())) {
            PyErr_SetString(PyExc_TypeError, "_slash_command must be a str");
            return Outcome::Error;
        }
        Ref line = Ref::steal(PyUnicode_FromFormat("/%U needs some text.", name.get()));
        Ref awaitable = line ? call_with_keyword(response.get(), K.send_message, K.ephemeral,
                                                 Py_True, line.get())
                             : Ref();
        return await_on(co, std::move(awaitable), kAwaitRefusal) ? Outcome::Await : Outcome::Error;
    }
    // Acknowledged at once: Discord allows 3 s for the first response.
    co->line = 144;
    Ref awaitable = call_with_keyword(response.get(), K.defer, K.thinking, Py_True);
    return await_on(co, std::move(awaitable), kAwaitDefer) ? Outcome::Await : Outcome::Error;
}

// Whether the client the interaction came through is closed (stop() closed
// it while the deferral was under way); 1, 0, or -1 on failure. An
// interaction without a client counts as open.
int client_closed(PyObject* interaction)
{
    PyObject* found = nullptr;
    const int has = PyObject_GetOptionalAttr(interaction, K.client, &found);
    if (has <= 0) {
        return has;
    }
    Ref client = Ref::steal(found);
    Ref closed = call_method(client.get(), K.is_closed);
    return closed ? PyObject_IsTrue(closed.get()) : -1;
}

Outcome hand_to_host(Coroutine* co)
{
    co->line = 145;
    Ref self = captured_self(co);
    bool is_dm = false;
    co->slots[kRecord] = self ? build_record(co, self.get(), is_dm).release() : nullptr;
    if (co->slots[kRecord] == nullptr) {
        return Outcome::Error;
    }
    co->line = 146;
    Ref chat = getattr(co->slots[kRecord], K.chat_id);
    Ref user = is_dm && chat ? getattr(co->slots[kRecord], K.user_id) : Ref();
    if (!chat || (is_dm && !user)) {
        return Outcome::Error;
    }
    // stop() dropped the pending invocations of the client it closed: one
    // whose deferral ended after that is not kept either, and its reply goes
    // to the channel through the next client.
    const int closed = client_closed(co->slots[kInteraction]);
    if (closed < 0 ||
        (closed == 0 && !pending_add(self.get(), chat.get(), user.get(), co->slots[kInteraction]))) {
        return Outcome::Error;
    }
    slash_in_use = true;
    co->line = 147;
    self = captured_self(co);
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
    if (!PyErr_ExceptionMatches(PyExc_Exception)) {
        return Outcome::Error;
    }
    note_traceback(co);
    Ref error = Ref::steal(PyErr_GetRaisedException());
    HandledException handling(error.get());
    co->line = 144;
    Ref self = captured_self(co);
    Ref id = self ? getattr(co->slots[kInteraction], K.id) : Ref();
    Ref prefix = Ref::steal(id ? PyUnicode_FromFormat("Slash command invocation %S could not be "
                                                      "deferred: ",
                                                      id.get())
                               : nullptr);
    // The interaction's token is kept out of the line as the bot's is (an
    // error's text may quote the address it was posted to).
    Ref text = Ref::steal(prefix ? PyObject_Format(error.get(), K.empty) : nullptr);
    Ref interaction_token;
    if (!text || !read_secret(co->slots[kInteraction], interaction_token)) {
        return Outcome::Error;
    }
    if (interaction_token && PyUnicode_Check(interaction_token.get()) &&
        PyUnicode_GET_LENGTH(interaction_token.get()) > 0) {
        text = Ref::steal(PyUnicode_Replace(text.get(), interaction_token.get(), K.token_hidden, -1));
    }
    Ref logger = text ? getattr(self.get(), K.logger) : Ref();
    Ref token;
    if (!logger || !read_secret(self.get(), token) ||
        !log_with_value(logger.get(), K.error, prefix.get(), text.get(), token.get())) {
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
// The reply's target: send(piece) for send_message's pieces. Its scope holds
// [interaction, whether the first piece went out, the channel fallen back
// to or None, the adapter].

enum PieceSlot : int { kPiece, kPieceSlots };
enum PiecePoint : int { kAwaitFirst = 1, kAwaitFollowup = 2, kAwaitChannel = 3 };
enum TargetItem : Py_ssize_t { kTargetInteraction, kTargetStarted, kTargetChannel, kTargetAdapter };

Outcome to_channel(Coroutine* co, PyObject* state)
{
    co->line = 153;
    PyObject* channel = PyList_GET_ITEM(state, kTargetChannel);
    Ref held = Ref::borrow(channel);
    return await_on(co, call_method(held.get(), K.send, co->slots[kPiece]), kAwaitChannel)
               ? Outcome::Await
               : Outcome::Error;
}

// The scope's state list, checked.
Ref target_state(Coroutine* co)
{
    Ref state = captured_self(co);
    if (state && (!PyList_Check(state.get()) || PyList_GET_SIZE(state.get()) != 4)) {
        PyErr_SetString(PyExc_TypeError, "a slash reply target's scope must be its state list");
        return {};
    }
    return state;
}

Outcome send_piece(Coroutine* co, PyObject** result)
{
    (void)result;
    Ref state = target_state(co);
    if (!state) {
        return Outcome::Error;
    }
    Ref interaction = Ref::borrow(PyList_GET_ITEM(state.get(), kTargetInteraction));
    if (PyList_GET_ITEM(state.get(), kTargetChannel) != Py_None) {
        return to_channel(co, state.get());
    }
    if (PyList_GET_ITEM(state.get(), kTargetStarted) == Py_False) {
        // The first piece replaces the "thinking" message.
        co->line = 151;
        if (PyList_SetItem(state.get(), kTargetStarted, Py_NewRef(Py_True)) < 0) {
            return Outcome::Error;
        }
        Ref awaitable = call_with_keyword(interaction.get(), K.edit_original_response, K.content,
                                          co->slots[kPiece]);
        return await_on(co, std::move(awaitable), kAwaitFirst) ? Outcome::Await : Outcome::Error;
    }
    co->line = 152;
    Ref followup = getattr(interaction.get(), K.followup);
    Ref awaitable = followup ? call_method(followup.get(), K.send, co->slots[kPiece]) : Ref();
    return await_on(co, std::move(awaitable), kAwaitFollowup) ? Outcome::Await : Outcome::Error;
}

// The first piece failed. When Discord no longer knows the interaction
// (discord.NotFound: Unknown Webhook or Unknown Interaction), this piece and
// the rest go to the channel as ordinary messages, after one line.
Outcome first_failed(Coroutine* co)
{
    // Only an Exception is tested; anything else (a cancellation) goes on as
    // it is, as send_message's own test for NotFound leaves it.
    if (!PyErr_ExceptionMatches(PyExc_Exception)) {
        return Outcome::Error;
    }
    // The failure is taken out before discord.NotFound is looked up; a
    // failure of the lookup is raised with it as its context.
    Ref error = Ref::steal(PyErr_GetRaisedException());
    Ref discord = load_global(co->func->globals, K.discord);
    Ref not_found = discord ? getattr(discord.get(), K.NotFound) : Ref();
    if (!not_found) {
        PyObject* failure = PyErr_GetRaisedException();
        PyException_SetContext(failure, error.release());
        PyErr_SetRaisedException(failure);
        return Outcome::Error;
    }
    if (!PyErr_GivenExceptionMatches(error.get(), not_found.get())) {
        PyErr_SetRaisedException(error.release());
        return Outcome::Error;
    }
    Ref state = target_state(co);
    if (!state) {
        return Outcome::Error;
    }
    Ref held = Ref::borrow(PyList_GET_ITEM(state.get(), kTargetInteraction));
    PyObject* interaction = held.get();
    Ref adapter = Ref::borrow(PyList_GET_ITEM(state.get(), kTargetAdapter));
    Ref channel = slash_fallback_channel(adapter.get(), interaction);
    if (!channel) {
        return Outcome::Error;
    }
    // The log line ran Python code: the state is checked again.
    state = target_state(co);
    if (!state || PyList_SetItem(state.get(), kTargetChannel, channel.release()) < 0) {
        return Outcome::Error;
    }
    return to_channel(co, state.get());
}

Outcome slash_piece_body(Coroutine* co, PyObject* sent, PyObject** result)
{
    if (co->state == kNotStarted) {
        return send_piece(co, result);
    }
    if (sent == nullptr) {
        return co->state == kAwaitFirst ? first_failed(co) : Outcome::Error;
    }
    return return_value(sent, result);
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
    return channel;
}

int slash_take_invocation(PyObject* self, PyObject* response, Ref& interaction, Ref& id)
{
    if (!slash_in_use) {
        return 0;
    }
    const int taken = pending_take(self, response, interaction);
    if (taken <= 0) {
        return taken;
    }
    Ref old = call_method(interaction.get(), K.is_expired);
    const int expired = old ? PyObject_IsTrue(old.get()) : -1;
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
        return log_text(self, K.info, line.get()) ? 0 : -1;
    }
    id = getattr(interaction.get(), K.channel_id);
    return id ? 1 : -1;
}

int slash_reply_target(PyObject* self, PyObject* response, PyObject* globals, Ref& target, Ref& id)
{
    Ref interaction;
    const int taken = slash_take_invocation(self, response, interaction, id);
    if (taken <= 0) {
        return taken;
    }
    Ref state = Ref::steal(id ? PyList_New(4) : nullptr);
    if (!state) {
        return -1;
    }
    PyList_SET_ITEM(state.get(), kTargetInteraction, Py_NewRef(interaction.get()));
    PyList_SET_ITEM(state.get(), kTargetStarted, Py_NewRef(Py_False));
    PyList_SET_ITEM(state.get(), kTargetChannel, Py_NewRef(Py_None));
    PyList_SET_ITEM(state.get(), kTargetAdapter, Py_NewRef(self));
    Ref scope = Ref::steal(PyCell_New(state.get()));
    Ref send = scope ? new_function(slash_piece_spec, globals, nullptr, scope.get(), nullptr) : Ref();
    Ref namespace_type = Ref::steal(send ? PyImport_ImportModuleAttr(K.types, K.SimpleNamespace)
                                         : nullptr);
    Ref kwargs = Ref::steal(namespace_type ? PyDict_New() : nullptr);
    if (!kwargs || PyDict_SetItem(kwargs.get(), K.send, send.get()) < 0) {
        return -1;
    }
    target = Ref::steal(PyObject_Call(namespace_type.get(), K.empty_tuple, kwargs.get()));
    return target ? 1 : -1;
}

const FunctionSpec on_interaction_spec = {
    .id = FunctionId::OnInteraction,
    .c_name = "on_interaction",
    .name = &Constants::on_interaction,
    .qualname = &Constants::qual_on_interaction,
    .body_site = Site::OnInteraction,
    .call_site = Site::OnInteractionCall,
    .first_line = 140,
    .argcount = 1,
    .params = {&Constants::interaction},
    .nested = true,
    .varnames = {"interaction", "text", "chat_message"},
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
    .first_line = 150,
    .argcount = 1,
    .params = {&Constants::content},
    .nested = true,
    .varnames = {"content"},
    .nslots = kPieceSlots,
    .body = slash_piece_body,
};

}  // namespace gg
