// The inbound path: on_message turns a message addressed to the bot into a ChatMessage.
//
// It runs once per message, so it avoids per-call allocation of constants:
// every name and text comes from the constants table, the ChatMessage call
// uses a prebuilt kwnames tuple, and exact str values take the str type's own
// C routines where the result is the same as the method call's.

#include "on_message.hpp"

#include "adapter_state.hpp"
#include "attributes.hpp"
#include "audience.hpp"
#include "body.hpp"
#include "chat_message.hpp"
#include "constants.hpp"
#include "globals.hpp"
#include "inbound_extras.hpp"
#include "lines.hpp"
#include "settings.hpp"
#include "text.hpp"
#include "threads.hpp"
#include "typing_indicator.hpp"

#include <utility>

namespace gg {

namespace {

// The answers of the places on the inbound path that read discord.py's objects.
struct InboundReads {
    AttrAnswers author, channel, content, guild, reference;
    AttrAnswers author_id, channel_id, guild_id, message_id, bot_id, display_name, bot_user;
    AttrAnswers client, platform_name;  // the adapter's
} reads;

// The command prefix: the one the adapter was configured with, else "!".
Ref command_prefix(Coroutine* co)
{
    if (!command_prefix_in_use) {
        return Ref::borrow(K.bang);
    }
    Ref self = captured_self(co);
    return self ? command_prefix_of(self.get()) : Ref();
}

// a == b, and its truth: -1 on failure. Objects whose types both compare
// as object does (no __eq__ anywhere) are equal when they are one object,
// which is the answer the comparison's fallback gives without a call.
int equals(PyObject* a, PyObject* b)
{
    const richcmpfunc compare = PyBaseObject_Type.tp_richcompare;
    if (Py_TYPE(a)->tp_richcompare == compare && Py_TYPE(b)->tp_richcompare == compare) {
        return a == b;
    }
    Ref same = Ref::steal(PyObject_RichCompare(a, b, Py_EQ));
    return same ? truth(same.get()) : -1;
}

// self._client.user, `self` read from the handler's cell.
[[gnu::always_inline]] inline Ref bot_user(Coroutine* co)
{
    Ref self = captured_self(co);
    Ref client = self ? read_attr(self.get(), K._client, reads.client) : Ref();
    return client ? read_attr(client.get(), K.user, reads.bot_user) : Ref();
}

enum OnMessageSlot : int {
    kMessage,
    kText,
    kChatMessage,
    kIsMentioned,
    kHasPrefix,
    kTyping,  // the channel's typing context while the handler runs, with typing on (its holder)
    kOnMessageSlots,
    // With threads on, the thread opened for the message (or NULL), in the
    // slot of has_prefix, which is done with once the message is addressed:
    // the coroutine object is no larger for it.
    kThread = kHasPrefix,
};
enum OnMessagePoint : int { kAwaitHandler = 1, kAwaitThread = 2 };

// Whether the message is for the bot: not its own (nor, with ignore_bots,
// another bot's), and in a DM, mentioning it or starting with the command
// prefix. -1 on failure. Sets `prefix` to the command prefix once it is
// needed.
int addressed_to_bot(Coroutine* co, bool& is_dm, Ref& prefix)
{
    PyObject* message = co->slots[kMessage];
    PyObject* globals = co->func->globals;

    if (inbound_settings_in_use) [[unlikely]] {
        const int bot = ignored_as_bot(co, message);
        if (bot != 0) {
            return bot < 0 ? -1 : 0;
        }
    }

    co->line = OnMessageLine::kOwnMessage;
    Ref author = read_attr(message, K.author, reads.author);
    Ref user = author ? bot_user(co) : Ref();
    const int own = user ? equals(author.get(), user.get()) : -1;
    if (own != 0) {
        return own < 0 ? -1 : 0;
    }

    co->line = OnMessageLine::kIsDm;
    Ref channel = read_attr(message, K.channel, reads.channel);
    Ref discord = channel ? load_global(globals, K.discord) : Ref();
    Ref dm_channel = discord ? read_module_attr(discord.get(), K.DMChannel) : Ref();
    const int dm = dm_channel ? is_instance(channel.get(), dm_channel.get()) : -1;
    if (dm < 0) {
        return -1;
    }
    is_dm = dm != 0;
    if (listen_rules_in_use) [[unlikely]] {
        const int admitted = message_admitted(co, message, is_dm);
        if (admitted <= 0) {
            return admitted;
        }
    }

    co->line = OnMessageLine::kIsMentioned;
    user = bot_user(co);
    co->slots[kIsMentioned] = user ? call_method(user.get(), K.mentioned_in, message).release() : nullptr;
    if (co->slots[kIsMentioned] == nullptr) {
        return -1;
    }

    co->line = OnMessageLine::kHasPrefix;
    Ref content = read_attr(message, K.content, reads.content);
    prefix = content ? command_prefix(co) : Ref();
    co->slots[kHasPrefix] = prefix ? starts_with(content.get(), prefix.get()).release() : nullptr;
    if (co->slots[kHasPrefix] == nullptr) {
        return -1;
    }

    co->line = OnMessageLine::kIfAddressed;
    if (is_dm) {
        return 1;
    }
    int mentioned = truth(co->slots[kIsMentioned]);
    if (mentioned > 0) {
        // mentioned_in() is true for @everyone and @here too.
        user = bot_user(co);
        mentioned = user ? mention_is_the_bots(co, message, user.get()) : -1;
        if (mentioned >= 0) {
            co->line = OnMessageLine::kIfAddressed;
        }
    }
    if (mentioned != 0) {
        return mentioned;
    }
    const int prefixed = truth(co->slots[kHasPrefix]);
    if (prefixed != 0 || !(address_settings_in_use || threads_in_use)) [[likely]] {
        return prefixed;
    }
    if (threads_in_use) {
        user = bot_user(co);
        const int in_thread = user ? in_bots_thread(co, message, user.get()) : -1;
        if (in_thread != 0 || !address_settings_in_use) {
            return in_thread;
        }
    }
    return addressed_otherwise(co, message);
}

// The text without the bot's mentions and the prefix. False on failure.
bool clean_text(Coroutine* co, PyObject* prefix)
{
    PyObject*& text = co->slots[kText];

    co->line = OnMessageLine::kText;
    text = read_attr(co->slots[kMessage], K.content, reads.content).release();
    if (text == nullptr) {
        return false;
    }

    co->line = OnMessageLine::kRemoveMention;
    Ref user = bot_user(co);
    Ref id = user ? read_attr(user.get(), K.id, reads.bot_id) : Ref();
    Ref cleaned = id ? remove_mention_and_strip(text, "<@", id.get()) : Ref();
    if (!cleaned) {
        return false;
    }
    Py_SETREF(text, cleaned.release());

    co->line = OnMessageLine::kRemoveNickMention;
    user = bot_user(co);
    id = user ? read_attr(user.get(), K.id, reads.bot_id) : Ref();
    cleaned = id ? remove_mention_and_strip(text, "<@!", id.get()) : Ref();
    if (!cleaned) {
        return false;
    }
    Py_SETREF(text, cleaned.release());
    if (address_settings_in_use) [[unlikely]] {
        cleaned = without_role_mention(co, co->slots[kMessage], text);
        if (!cleaned) {
            return false;
        }
        Py_SETREF(text, cleaned.release());
    }

    co->line = OnMessageLine::kIfPrefixed;
    Ref prefixed = starts_with(text, prefix);
    const int has_prefix = prefixed ? truth(prefixed.get()) : -1;
    if (has_prefix <= 0) {
        return has_prefix == 0;
    }

    co->line = OnMessageLine::kRemovePrefix;
    Ref rest = slice(text, PyUnicode_GET_LENGTH(prefix), PY_SSIZE_T_MAX);
    cleaned = rest ? strip(rest.get()) : Ref();
    if (!cleaned) {
        return false;
    }
    Py_SETREF(text, cleaned.release());
    return true;
}

// The value of `reply_to`: the id of the message this one replies to, as a
// str; "" for none.
Ref reply_to_of(PyObject* message)
{
    Ref reference = read_attr(message, K.reference, reads.reference);
    const int is_reply = reference ? truth(reference.get()) : -1;
    if (is_reply <= 0) {
        return is_reply == 0 ? Ref::borrow(K.empty) : Ref();
    }
    return str_of_path(message, K.reference, reads.reference, K.message_id, reads.message_id);
}

// The two entries of `raw_data` (and, with threads or the inbound extras,
// theirs); the body's line follows the entry being made. `kThreads`: an
// adapter in the process was given threads (the path without them tests
// nothing for them). `chat_channel_id` and `chat_id`: the int chat_id was
// made of and that str, which the channel's id read again may give back.
template <bool kThreads>
Ref raw_data_of(Coroutine* co, PyObject* message, PyObject* chat_channel_id, PyObject* chat_id)
{
    co->line = OnMessageLine::kRawData;
    Ref raw = Ref::steal(PyDict_New());
    Ref guild = raw ? read_attr(message, K.guild, reads.guild) : Ref();
    const int in_guild = guild ? truth(guild.get()) : -1;
    if (in_guild < 0) {
        return {};
    }
    Ref guild_id = in_guild ? str_of_path(message, K.guild, reads.guild, K.id, reads.guild_id)
                            : Ref::borrow(K.empty);
    if (!guild_id || PyDict_SetItem(raw.get(), K.guild_id, guild_id.get()) < 0) {
        return {};
    }
    co->line = OnMessageLine::kRawChannelId;
    Ref channel_id = str_of_path(message, K.channel, reads.channel, K.id, reads.channel_id, nullptr,
                                 chat_channel_id, chat_id);
    if (!channel_id) {
        return {};
    }
    co->line = OnMessageLine::kRawData;
    if (PyDict_SetItem(raw.get(), K.channel_id, channel_id.get()) < 0) {
        return {};
    }
    if constexpr (kThreads) {
        if (!add_thread_raw_data(co, message, co->slots[kThread], raw.get())) {
            return {};
        }
    }
    if (inbound_settings_in_use && !add_extra_raw_data(co, message, raw.get())) [[unlikely]] {
        return {};
    }
    return raw;
}

// The ChatMessage of the message, its values read in the keywords' order.
template <bool kThreads>
Ref build_record(Coroutine* co, bool is_dm)
{
    PyObject* message = co->slots[kMessage];
    namespace A = chat_message_arg;
    Ref values[A::kCount];

    co->line = OnMessageLine::kChatMessage;
    Ref chat_message_type = load_global(co->func->globals, K.ChatMessage);
    if (!chat_message_type) {
        return {};
    }
    co->line = OnMessageLine::kPlatform;
    Ref self = captured_self(co);
    if (!self ||
        !(values[A::kPlatform] = read_attr(self.get(), K.platform_name, reads.platform_name))) {
        return {};
    }
    co->line = OnMessageLine::kChatId;
    Ref channel_id;  // the int chat_id is the str of; raw_data's channel_id is read again
    if (kThreads && co->slots[kThread] != nullptr) {
        // The conversation goes on in the thread opened for it.
        Ref id = getattr(co->slots[kThread], K.id);
        values[A::kChatId] = id ? str_of(id.get()) : Ref();
    } else {
        values[A::kChatId] =
            str_of_path(message, K.channel, reads.channel, K.id, reads.channel_id, &channel_id);
    }
    if (!values[A::kChatId]) {
        return {};
    }
    co->line = OnMessageLine::kUserId;
    if (!(values[A::kUserId] = str_of_path(message, K.author, reads.author, K.id, reads.author_id))) {
        return {};
    }
    co->line = OnMessageLine::kUsername;
    Ref author = read_attr(message, K.author, reads.author);
    if (!author || !(values[A::kUsername] = read_attr(author.get(), K.display_name, reads.display_name))) {
        return {};
    }
    values[A::kText] = Ref::borrow(co->slots[kText]);
    co->line = OnMessageLine::kIsGroup;
    values[A::kIsGroup] = Ref::borrow(is_dm ? Py_False : Py_True);
    co->line = OnMessageLine::kReplyTo;
    if (!(values[A::kReplyTo] = reply_to_of(message))) {
        return {};
    }
    if (!(values[A::kRawData] = raw_data_of<kThreads>(co, message, channel_id.get(),
                                                      values[A::kChatId].get()))) {
        return {};
    }

    co->line = OnMessageLine::kChatMessage;
    return make_chat_message(chat_message_type.get(), values);
}

// await self._handle_message(chat_message): the host's handler.
[[gnu::always_inline]] inline Outcome call_handler(Coroutine* co)
{
    co->line = OnMessageLine::kHandleMessage;
    Ref self = captured_self(co);
    if (self) {
        count(self.get(), kMessagesToHost);
    }
    if (!self ||
        !await_on(co, call_method(self.get(), K._handle_message, co->slots[kChatMessage]),
                  kAwaitHandler)) {
        return Outcome::Error;
    }
    return Outcome::Await;
}

// The ChatMessage made and the host's handler called, the typing indicator
// shown meanwhile with typing on (in the thread opened for the message, if any).
template <bool kThreads>
[[gnu::always_inline]] inline Outcome deliver(Coroutine* co, bool is_dm)
{
    co->slots[kChatMessage] = build_record<kThreads>(co, is_dm).release();
    if (co->slots[kChatMessage] == nullptr) {
        return Outcome::Error;
    }

    if (inbound_settings_in_use) [[unlikely]] {
        // The typing indicator is started, not waited for: the handler is
        // called at once.
        const int typing = start_typing(co, co->slots[kMessage], is_dm, co->slots[kTyping],
                                        kThreads ? co->slots[kThread] : nullptr);
        if (typing < 0) {
            return Outcome::Error;
        }
        // A handler that cannot even be called leaves no typing behind.
        const Outcome called = call_handler(co);
        if (called == Outcome::Error && co->slots[kTyping] != nullptr &&
            !stop_typing(co, co->slots[kTyping])) {
            return Outcome::Error;
        }
        return called;
    }
    return call_handler(co);
}

Outcome handle_message(Coroutine* co, PyObject** result)
{
    count(PyCell_GET(co->func->closure), kMessagesSeen);
    bool is_dm = false;
    Ref prefix;
    const int addressed = addressed_to_bot(co, is_dm, prefix);
    if (addressed <= 0) {
        return addressed == 0 ? return_value(Py_None, result) : Outcome::Error;
    }
    if (!clean_text(co, prefix.get())) {
        return Outcome::Error;
    }

    co->line = OnMessageLine::kIfText;
    int has_text = truth(co->slots[kText]);
    if (has_text == 0 && inbound_settings_in_use) [[unlikely]] {
        // With attachments on, a picture without words still reaches the host.
        has_text = kept_for_attachments(co, co->slots[kMessage]);
    }
    if (has_text <= 0) {
        return has_text == 0 ? return_value(Py_None, result) : Outcome::Error;
    }

    if (threads_in_use) [[unlikely]] {
        Py_CLEAR(co->slots[kThread]);
        if (!is_dm) {
            // The thread is opened before the host hears of the message:
            // its chat is the thread.
            Ref opening = thread_opening(co, co->slots[kMessage], co->slots[kText]);
            if (opening) {
                return await_on(co, std::move(opening), kAwaitThread) ? Outcome::Await
                                                                      : Outcome::Error;
            }
            if (PyErr_Occurred()) {
                return Outcome::Error;
            }
        }
        return deliver<true>(co, is_dm);
    }
    return deliver<false>(co, is_dm);
}

Outcome on_message_body(Coroutine* co, PyObject* sent, PyObject** result)
{
    if (co->state == kNotStarted) {
        return handle_message(co, result);
    }
    if (co->state == kAwaitThread) [[unlikely]] {
        // Only a guild message opens a thread.
        return thread_opened(co, co->slots[kMessage], sent, co->slots[kThread])
                   ? deliver<true>(co, false)
                   : Outcome::Error;
    }
    if (co->slots[kTyping] != nullptr && !stop_typing(co, co->slots[kTyping])) {
        return Outcome::Error;
    }
    return sent != nullptr ? return_value(Py_None, result) : Outcome::Error;
}

}  // namespace

Ref command_prefix_of(PyObject* self)
{
    Ref prefix = adapter_setting(self, setting("command_prefix"));
    if (!prefix) {
        return setting_failed(prefix) ? Ref() : Ref::borrow(K.bang);
    }
    if (!PyUnicode_Check(prefix.get())) {
        PyErr_SetString(PyExc_TypeError, "_command_prefix must be a str");
        return {};
    }
    return prefix;
}

const FunctionSpec on_message_spec = {
    .id = FunctionId::OnMessage,
    .c_name = "on_message",
    .name = &Constants::on_message,
    .qualname = &Constants::qual_on_message,
    .body_site = Site::OnMessage,
    .call_site = Site::OnMessageCall,
    .first_line = OnMessageLine::kDef,
    .argcount = 1,
    .params = {&Constants::message},
    .nested = true,
    .message_annotation = true,
    .varnames = {"message", "is_dm", "is_mentioned", "has_prefix", "text", "chat_message"},
    .nslots = kOnMessageSlots,
    .body = on_message_body,
};

}  // namespace gg
