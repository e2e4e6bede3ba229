// Message translation: on_message turns a Discord message addressed to the bot
// into a ChatMessage for the host; send_message delivers a ChatResponse.
//
// Both run once per message, so they avoid per-call allocation of constants:
// every name and text comes from the constants table, the ChatMessage call
// uses a prebuilt kwnames tuple, and exact str values take the str type's own
// C routines where the result is the same as the method call's.

#include "guildgate.hpp"

#include <cstring>

namespace gg {

namespace {

// ---------------------------------------------------------------------------
// Text helpers

// str.strip() with no argument.
Ref strip_whitespace(PyObject* s)
{
    const Py_ssize_t length = PyUnicode_GET_LENGTH(s);
    const int kind = PyUnicode_KIND(s);
    const void* data = PyUnicode_DATA(s);
    Py_ssize_t start = 0;
    while (start < length && Py_UNICODE_ISSPACE(PyUnicode_READ(kind, data, start))) {
        ++start;
    }
    Py_ssize_t end = length;
    while (end > start && Py_UNICODE_ISSPACE(PyUnicode_READ(kind, data, end - 1))) {
        --end;
    }
    return Ref::steal(PyUnicode_Substring(s, start, end));
}

Ref strip(PyObject* text)
{
    return PyUnicode_CheckExact(text) ? strip_whitespace(text) : call_method(text, K.strip);
}

// text.replace(old, "").strip()
Ref remove_and_strip(PyObject* text, PyObject* old)
{
    Ref replaced;
    if (PyUnicode_CheckExact(text)) {
        replaced = Ref::steal(PyUnicode_Replace(text, old, K.empty, -1));
    }
    else {
        PyObject* args[] = {text, old, K.empty};
        replaced = Ref::steal(
            PyObject_VectorcallMethod(K.replace, args, 3 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    }
    return replaced ? strip(replaced.get()) : Ref();
}

// text.startswith("!")
Ref starts_with_bang(PyObject* text)
{
    if (!PyUnicode_CheckExact(text)) {
        return call_method(text, K.startswith, K.bang);
    }
    const Py_ssize_t match = PyUnicode_Tailmatch(text, K.bang, 0, PY_SSIZE_T_MAX, -1);
    return match < 0 ? Ref() : Ref::borrow(match ? Py_True : Py_False);
}

// text[start:stop] (stop PY_SSIZE_T_MAX: to the end); a stop past the end
// takes the rest.
Ref slice(PyObject* text, Py_ssize_t start, Py_ssize_t stop)
{
    if (PyUnicode_CheckExact(text)) {
        return Ref::steal(PyUnicode_Substring(text, start, stop));
    }
    Ref lower = Ref::steal(PyLong_FromSsize_t(start));
    Ref upper = Ref::steal(stop == PY_SSIZE_T_MAX ? Py_NewRef(Py_None) : PyLong_FromSsize_t(stop));
    Ref range = Ref::steal(lower && upper ? PySlice_New(lower.get(), upper.get(), nullptr) : nullptr);
    return Ref::steal(range ? PyObject_GetItem(text, range.get()) : nullptr);
}

// The decimal digits of an exact int that fits 64 bits. Discord's ids are such
// ints; writing their digits directly is much cheaper than the general
// conversion and gives the same text as str() and format(id, "").
struct Digits {
    char buffer[24];
    const char* start;
    Py_ssize_t size;
};

bool exact_int_digits(PyObject* value, Digits& digits)
{
    if (!PyLong_CheckExact(value)) {
        return false;
    }
    int overflow;
    const long long v = PyLong_AsLongLongAndOverflow(value, &overflow);
    if (overflow != 0) {
        return false;
    }
    unsigned long long magnitude = v < 0 ? 0ULL - static_cast<unsigned long long>(v)
                                         : static_cast<unsigned long long>(v);
    char* const end = digits.buffer + sizeof digits.buffer;
    char* p = end;
    do {
        *--p = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    if (v < 0) {
        *--p = '-';
    }
    digits.start = p;
    digits.size = end - p;
    return true;
}

// prefix + digits + suffix as a new ASCII string.
Ref ascii_text(const char* prefix, Py_ssize_t prefix_size, const Digits& digits, const char* suffix,
               Py_ssize_t suffix_size)
{
    PyObject* text = PyUnicode_New(prefix_size + digits.size + suffix_size, 127);
    if (text != nullptr) {
        Py_UCS1* data = PyUnicode_1BYTE_DATA(text);
        std::memcpy(data, prefix, static_cast<size_t>(prefix_size));
        std::memcpy(data + prefix_size, digits.start, static_cast<size_t>(digits.size));
        std::memcpy(data + prefix_size + digits.size, suffix, static_cast<size_t>(suffix_size));
    }
    return Ref::steal(text);
}

// str(value)
Ref str_of(PyObject* value)
{
    Digits digits;
    if (exact_int_digits(value, digits)) {
        return ascii_text("", 0, digits, "", 0);
    }
    return Ref::steal(PyObject_Str(value));
}

// One of the bot's mention strings, "<@" + id + ">" or "<@!" + id + ">", the id
// rendered as format(id, "").
template <size_t N>
Ref mention_of(const char (&open)[N], PyObject* id)
{
    Digits digits;
    if (exact_int_digits(id, digits)) {
        return ascii_text(open, N - 1, digits, ">", 1);
    }
    PyUnicodeWriter* writer = PyUnicodeWriter_Create(N + 20);
    if (writer == nullptr) {
        return {};
    }
    bool ok = PyUnicodeWriter_WriteASCII(writer, open, N - 1) == 0;
    if (ok && (PyLong_CheckExact(id) || PyUnicode_CheckExact(id))) {
        // For these two, str() and format(x, "") agree.
        ok = PyUnicodeWriter_WriteStr(writer, id) == 0;
    }
    else if (ok) {
        Ref text = Ref::steal(PyObject_Format(id, K.empty));
        ok = text && PyUnicodeWriter_WriteStr(writer, text.get()) == 0;
    }
    if (!ok || PyUnicodeWriter_WriteChar(writer, '>') < 0) {
        PyUnicodeWriter_Discard(writer);
        return {};
    }
    return Ref::steal(PyUnicodeWriter_Finish(writer));
}

// The sites on the inbound path that read discord.py's objects.
struct Sites {
    AttrCache author, channel, content, guild, reference;
    AttrCache author_id, channel_id, guild_id, message_id, bot_id, display_name;
} sites;

// str(obj.first.second)
Ref str_of_path(PyObject* obj, PyObject* first, AttrCache& first_site, PyObject* second,
                AttrCache& second_site)
{
    Ref outer = read_attr(obj, first, first_site);
    Ref inner = outer ? read_attr(outer.get(), second, second_site) : Ref();
    return inner ? str_of(inner.get()) : Ref();
}

// self._client.user, `self` read from the handler's scope.
Ref bot_user(Coroutine* co)
{
    Ref self = captured_self(co);
    Ref client = self ? getattr(self.get(), K._client) : Ref();
    return client ? getattr(client.get(), K.user) : Ref();
}

// ---------------------------------------------------------------------------
// on_message

enum OnMessageSlot : int {
    kMessage,
    kText,
    kChatMessage,
    kIsMentioned,
    kHasPrefix,
    kOnMessageSlots
};
enum OnMessagePoint : int { kAwaitHandler = 1 };

// Steps 1 to 3: is the message for the bot? -1 on failure.
int addressed_to_bot(Coroutine* co, bool& is_dm)
{
    PyObject* message = co->slots[kMessage];
    PyObject* globals = co->func->globals;

    co->line = 63;
    Ref author = read_attr(message, K.author, sites.author);
    Ref user = author ? bot_user(co) : Ref();
    Ref same = Ref::steal(user ? PyObject_RichCompare(author.get(), user.get(), Py_EQ) : nullptr);
    const int own = same ? truth(same.get()) : -1;
    if (own != 0) {
        return own < 0 ? -1 : 0;
    }

    co->line = 67;
    Ref channel = read_attr(message, K.channel, sites.channel);
    Ref discord = channel ? load_global(globals, K.discord) : Ref();
    Ref dm_channel = discord ? read_module_attr(discord.get(), K.DMChannel) : Ref();
    const int dm = dm_channel ? is_instance(channel.get(), dm_channel.get()) : -1;
    if (dm < 0) {
        return -1;
    }
    is_dm = dm != 0;

    co->line = 68;
    user = bot_user(co);
    co->slots[kIsMentioned] = user ? call_method(user.get(), K.mentioned_in, message).release() : nullptr;
    if (co->slots[kIsMentioned] == nullptr) {
        return -1;
    }

    co->line = 69;
    Ref content = read_attr(message, K.content, sites.content);
    co->slots[kHasPrefix] = content ? starts_with_bang(content.get()).release() : nullptr;
    if (co->slots[kHasPrefix] == nullptr) {
        return -1;
    }

    co->line = 71;
    if (is_dm) {
        return 1;
    }
    const int mentioned = truth(co->slots[kIsMentioned]);
    if (mentioned != 0) {
        return mentioned;
    }
    return truth(co->slots[kHasPrefix]);
}

// Step 4: the text without the bot's mentions and the prefix. False on failure.
bool clean_text(Coroutine* co)
{
    PyObject*& text = co->slots[kText];

    co->line = 75;
    text = read_attr(co->slots[kMessage], K.content, sites.content).release();
    if (text == nullptr) {
        return false;
    }

    co->line = 76;
    Ref user = bot_user(co);
    Ref id = user ? read_attr(user.get(), K.id, sites.bot_id) : Ref();
    Ref mention = id ? mention_of("<@", id.get()) : Ref();
    Ref cleaned = mention ? remove_and_strip(text, mention.get()) : Ref();
    if (!cleaned) {
        return false;
    }
    Py_SETREF(text, cleaned.release());

    co->line = 77;
    user = bot_user(co);
    id = user ? read_attr(user.get(), K.id, sites.bot_id) : Ref();
    mention = id ? mention_of("<@!", id.get()) : Ref();
    cleaned = mention ? remove_and_strip(text, mention.get()) : Ref();
    if (!cleaned) {
        return false;
    }
    Py_SETREF(text, cleaned.release());

    co->line = 78;
    Ref prefixed = starts_with_bang(text);
    const int has_bang = prefixed ? truth(prefixed.get()) : -1;
    if (has_bang <= 0) {
        return has_bang == 0;
    }

    co->line = 79;
    Ref rest = slice(text, 1, PY_SSIZE_T_MAX);
    cleaned = rest ? strip(rest.get()) : Ref();
    if (!cleaned) {
        return false;
    }
    Py_SETREF(text, cleaned.release());
    return true;
}

// Step 5 line by line: the value of `reply_to`.
Ref reply_to_of(PyObject* message)
{
    Ref reference = read_attr(message, K.reference, sites.reference);
    const int is_reply = reference ? truth(reference.get()) : -1;
    if (is_reply <= 0) {
        return is_reply == 0 ? Ref::borrow(K.empty) : Ref();
    }
    return str_of_path(message, K.reference, sites.reference, K.message_id, sites.message_id);
}

// The two entries of `raw_data`; `line` follows the statement being run.
Ref raw_data_of(Coroutine* co, PyObject* message)
{
    co->line = 93;
    Ref raw = Ref::steal(PyDict_New());
    Ref guild = raw ? read_attr(message, K.guild, sites.guild) : Ref();
    const int in_guild = guild ? truth(guild.get()) : -1;
    if (in_guild < 0) {
        return {};
    }
    Ref guild_id = in_guild ? str_of_path(message, K.guild, sites.guild, K.id, sites.guild_id)
                            : Ref::borrow(K.empty);
    if (!guild_id || PyDict_SetItem(raw.get(), K.guild_id, guild_id.get()) < 0) {
        return {};
    }
    co->line = 94;
    Ref channel_id = str_of_path(message, K.channel, sites.channel, K.id, sites.channel_id);
    if (!channel_id) {
        return {};
    }
    co->line = 93;
    if (PyDict_SetItem(raw.get(), K.channel_id, channel_id.get()) < 0) {
        return {};
    }
    return raw;
}

// Step 5: ChatMessage(platform=..., ..., raw_data=...), the keywords in order.
Ref build_record(Coroutine* co, bool is_dm)
{
    PyObject* message = co->slots[kMessage];
    enum { kPlatformArg = 1, kChatIdArg, kUserIdArg, kUsernameArg, kTextArg, kIsGroupArg, kReplyToArg,
           kRawDataArg, kStack };
    Ref values[kStack];  // values[0] stays empty: room for PY_VECTORCALL_ARGUMENTS_OFFSET

    co->line = 84;
    Ref chat_message_type = load_global(co->func->globals, K.ChatMessage);
    if (!chat_message_type) {
        return {};
    }
    co->line = 85;
    Ref self = captured_self(co);
    if (!self || !(values[kPlatformArg] = getattr(self.get(), K.platform_name))) {
        return {};
    }
    co->line = 86;
    if (!(values[kChatIdArg] = str_of_path(message, K.channel, sites.channel, K.id, sites.channel_id))) {
        return {};
    }
    co->line = 87;
    if (!(values[kUserIdArg] = str_of_path(message, K.author, sites.author, K.id, sites.author_id))) {
        return {};
    }
    co->line = 88;
    Ref author = read_attr(message, K.author, sites.author);
    if (!author || !(values[kUsernameArg] = read_attr(author.get(), K.display_name, sites.display_name))) {
        return {};
    }
    values[kTextArg] = Ref::borrow(co->slots[kText]);
    co->line = 90;
    values[kIsGroupArg] = Ref::borrow(is_dm ? Py_False : Py_True);
    co->line = 91;
    if (!(values[kReplyToArg] = reply_to_of(message))) {
        return {};
    }
    if (!(values[kRawDataArg] = raw_data_of(co, message))) {
        return {};
    }

    co->line = 84;
    PyObject* stack[kStack];
    for (int i = 0; i < kStack; ++i) {
        stack[i] = values[i].get();
    }
    return Ref::steal(PyObject_Vectorcall(chat_message_type.get(), stack + 1,
                                          0 | PY_VECTORCALL_ARGUMENTS_OFFSET, K.kw_chat_message));
}

Outcome handle_message(Coroutine* co, PyObject** result)
{
    bool is_dm = false;
    const int addressed = addressed_to_bot(co, is_dm);
    if (addressed <= 0) {
        return addressed == 0 ? return_value(Py_None, result) : Outcome::Error;
    }
    if (!clean_text(co)) {
        return Outcome::Error;
    }

    co->line = 81;
    const int has_text = truth(co->slots[kText]);
    if (has_text <= 0) {
        return has_text == 0 ? return_value(Py_None, result) : Outcome::Error;
    }

    co->slots[kChatMessage] = build_record(co, is_dm).release();
    if (co->slots[kChatMessage] == nullptr) {
        return Outcome::Error;
    }

    co->line = 97;
    Ref self = captured_self(co);
    if (!self ||
        !await_on(co, call_method(self.get(), K._handle_message, co->slots[kChatMessage]),
                  kAwaitHandler)) {
        return Outcome::Error;
    }
    return Outcome::Await;
}

Outcome on_message_body(Coroutine* co, PyObject* sent, PyObject** result)
{
    if (co->state == kNotStarted) {
        return handle_message(co, result);
    }
    return sent != nullptr ? return_value(Py_None, result) : Outcome::Error;
}

// ---------------------------------------------------------------------------
// send_message

enum SendSlot : int { kSelf, kResponse, kChannel, kSendText, kChunks, kChunk, kError, kSendSlots };
enum SendPoint : int { kAwaitPiece = 1, kAwaitWhole = 2 };

constexpr Py_ssize_t kPieceLength = 2000;

// except Exception as e: log it and answer False.
Outcome send_failed(Coroutine* co, PyObject** result)
{
    if (!PyErr_ExceptionMatches(PyExc_Exception)) {
        return Outcome::Error;
    }
    note_traceback(co);
    PyObject* e = PyErr_GetRaisedException();
    co->slots[kError] = e;
    HandledException handling(e);

    co->line = 145;
    Ref logger = getattr(co->slots[kSelf], K.logger);
    if (!logger || !log_with_value(logger.get(), K.error, K.send_failed, e)) {
        return Outcome::Error;
    }
    Py_CLEAR(co->slots[kError]);
    return return_value(Py_False, result);
}

// Step 1 to 3: -1 on failure, 0 when there is nothing to send to.
int ready_to_send(PyObject* self, PyObject* response)
{
    Ref client = getattr(self, K._client);
    int ok = client ? truth(client.get()) : -1;
    if (ok <= 0) {
        return ok;
    }
    client = getattr(self, K._client);
    Ref ready = client ? call_method(client.get(), K.is_ready) : Ref();
    ok = ready ? truth(ready.get()) : -1;
    if (ok <= 0) {
        return ok;
    }
    Ref chat_id = getattr(response, K.chat_id);
    return chat_id ? truth(chat_id.get()) : -1;
}

// self._client.<lookup>(int(response.chat_id))
Ref look_up(PyObject* self, PyObject* response, PyObject* lookup)
{
    Ref client = getattr(self, K._client);
    Ref chat_id = client ? getattr(response, K.chat_id) : Ref();
    if (!chat_id) {
        return {};
    }
    Ref id = PyLong_CheckExact(chat_id.get()) ? std::move(chat_id)
                                              : Ref::steal(PyNumber_Long(chat_id.get()));
    return id ? call_method(client.get(), lookup, id.get()) : Ref();
}

// "Cannot find channel/user: " + format(response.chat_id, "")
bool log_not_found(PyObject* self, PyObject* response)
{
    Ref logger = getattr(self, K.logger);
    Ref chat_id = logger ? getattr(response, K.chat_id) : Ref();
    return chat_id && log_with_value(logger.get(), K.error, K.not_found, chat_id.get());
}

// The pieces of a text longer than one message, all made before the first is sent.
Ref split_text(PyObject* text, Py_ssize_t length)
{
    Ref pieces = Ref::steal(PyList_New((length + kPieceLength - 1) / kPieceLength));
    if (!pieces) {
        return {};
    }
    for (Py_ssize_t i = 0, k = 0; i < length; i += kPieceLength, ++k) {
        PyObject* piece = slice(text, i, i + kPieceLength).release();
        if (piece == nullptr) {
            return {};
        }
        PyList_SET_ITEM(pieces.get(), k, piece);
    }
    return pieces;
}

Outcome send_next_piece(Coroutine* co, PyObject** result)
{
    co->line = 132;
    PyObject* pieces = co->slots[kChunks];
    if (co->position >= PyList_GET_SIZE(pieces)) {
        return return_value(Py_True, result);
    }
    Py_XSETREF(co->slots[kChunk], Py_NewRef(PyList_GET_ITEM(pieces, co->position)));
    ++co->position;

    co->line = 134;
    if (!await_on(co, call_method(co->slots[kChannel], K.send, co->slots[kChunk]), kAwaitPiece)) {
        return send_failed(co, result);
    }
    return Outcome::Await;
}

Outcome begin_send(Coroutine* co, PyObject** result)
{
    PyObject* self = co->slots[kSelf];
    PyObject* response = co->slots[kResponse];

    co->line = 115;
    const int ready = ready_to_send(self, response);
    if (ready <= 0) {
        return ready == 0 ? return_value(Py_False, result) : Outcome::Error;
    }

    co->line = 119;
    co->slots[kChannel] = look_up(self, response, K.get_channel).release();
    if (co->slots[kChannel] == nullptr) {
        return send_failed(co, result);
    }
    co->line = 120;
    int found = truth(co->slots[kChannel]);
    if (found == 0) {
        co->line = 121;
        Ref user = look_up(self, response, K.get_user);
        if (!user) {
            return send_failed(co, result);
        }
        Py_SETREF(co->slots[kChannel], user.release());
        co->line = 123;
        found = truth(co->slots[kChannel]);
        if (found == 0) {
            co->line = 124;
            return log_not_found(self, response) ? return_value(Py_False, result)
                                                 : send_failed(co, result);
        }
    }
    if (found < 0) {
        return send_failed(co, result);
    }

    co->line = 128;
    co->slots[kSendText] = getattr(response, K.text).release();
    if (co->slots[kSendText] == nullptr) {
        return send_failed(co, result);
    }
    PyObject* text = co->slots[kSendText];

    co->line = 129;
    Py_ssize_t length = PyObject_Size(text);
    if (length < 0) {
        return send_failed(co, result);
    }
    if (length > kPieceLength) {
        co->line = 131;
        length = PyObject_Size(text);
        co->slots[kChunks] = length < 0 ? nullptr : split_text(text, length).release();
        if (co->slots[kChunks] == nullptr) {
            return send_failed(co, result);
        }
        co->position = 0;
        return send_next_piece(co, result);
    }

    co->line = 139;
    if (!await_on(co, call_method(co->slots[kChannel], K.send, text), kAwaitWhole)) {
        return send_failed(co, result);
    }
    return Outcome::Await;
}

Outcome send_message_body(Coroutine* co, PyObject* sent, PyObject** result)
{
    switch (co->state) {
    case kNotStarted:
        return begin_send(co, result);
    case kAwaitPiece:
        return sent != nullptr ? send_next_piece(co, result) : send_failed(co, result);
    default:  // kAwaitWhole
        return sent != nullptr ? return_value(Py_True, result) : send_failed(co, result);
    }
}

}  // namespace

const FunctionSpec on_message_spec = {
    .id = FunctionId::OnMessage,
    .c_name = "on_message",
    .name = &Constants::on_message,
    .qualname = &Constants::qual_on_message,
    .doc = nullptr,
    .body_site = Site::OnMessage,
    .call_site = Site::OnMessageCall,
    .first_line = 60,
    .argcount = 1,
    .params = {&Constants::message, nullptr},
    .var_keywords = false,
    .nested = true,
    .varnames = {"message", "is_dm", "is_mentioned", "has_prefix", "text", "chat_message"},
    .nslots = kOnMessageSlots,
    .body = on_message_body,
    .init = nullptr,
};

const FunctionSpec send_message_spec = {
    .id = FunctionId::SendMessage,
    .c_name = "send_message",
    .name = &Constants::send_message,
    .qualname = &Constants::qual_send_message,
    .doc = &Constants::doc_send_message,
    .body_site = Site::SendMessage,
    .call_site = Site::SendMessageCall,
    .first_line = 113,
    .argcount = 2,
    .params = {&Constants::self, &Constants::response},
    .var_keywords = false,
    .nested = false,
    .varnames = {"self", "response", "channel", "text", "chunks", "chunk", "e", "i"},
    .nslots = kSendSlots,
    .body = send_message_body,
    .init = nullptr,
};

}  // namespace gg
