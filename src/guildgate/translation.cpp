// Message translation: on_message turns a Discord message addressed to the bot
// into a ChatMessage for the host; send_message delivers a ChatResponse.
//
// Both run once per message, so they avoid per-call allocation of constants:
// every name and text comes from the constants table, the ChatMessage call
// uses a prebuilt kwnames tuple, and exact str values take the str type's own
// C routines where the result is the same as the method call's.

#include "guildgate.hpp"

#include <array>
#include <cstring>

namespace gg {

namespace {

// The sites on the inbound path that read discord.py's objects.
struct Sites {
    AttrAnswers author, channel, content, guild, reference;
    AttrAnswers author_id, channel_id, guild_id, message_id, bot_id, display_name, bot_user;
} sites;

// str(obj.first.second)
Ref str_of_path(PyObject* obj, PyObject* first, AttrAnswers& first_site, PyObject* second,
                AttrAnswers& second_site)
{
    Ref outer = read_attr(obj, first, first_site);
    Ref inner = outer ? read_attr(outer.get(), second, second_site) : Ref();
    return inner ? str_of(inner.get()) : Ref();
}

// The command prefix: the one the adapter was configured with, else "!".
Ref command_prefix(Coroutine* co)
{
    if (!command_prefix_in_use) {
        return Ref::borrow(K.bang);
    }
    Ref self = captured_self(co);
    PyObject* configured = nullptr;
    const int found = self ? adapter_setting(self.get(), K._command_prefix, &configured) : -1;
    if (found <= 0) {
        return found == 0 ? Ref::borrow(K.bang) : Ref();
    }
    Ref prefix = Ref::steal(configured);
    if (!PyUnicode_Check(prefix.get())) {
        PyErr_SetString(PyExc_TypeError, "_command_prefix must be a str");
        return {};
    }
    return prefix;
}

// self._client.user, `self` read from the handler's scope.
[[gnu::always_inline]] inline Ref bot_user(Coroutine* co)
{
    Ref self = captured_self(co);
    Ref client = self ? getattr(self.get(), K._client) : Ref();
    return client ? read_attr(client.get(), K.user, sites.bot_user) : Ref();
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

// Steps 1 to 3: is the message for the bot? -1 on failure. Sets `prefix` to
// the command prefix once it is needed.
int addressed_to_bot(Coroutine* co, bool& is_dm, Ref& prefix)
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
    prefix = content ? command_prefix(co) : Ref();
    co->slots[kHasPrefix] = prefix ? starts_with(content.get(), prefix.get()).release() : nullptr;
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
bool clean_text(Coroutine* co, PyObject* prefix)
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
    Ref prefixed = starts_with(text, prefix);
    const int has_prefix = prefixed ? truth(prefixed.get()) : -1;
    if (has_prefix <= 0) {
        return has_prefix == 0;
    }

    co->line = 79;
    Ref rest = slice(text, PyUnicode_GET_LENGTH(prefix), PY_SSIZE_T_MAX);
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
    Ref prefix;
    const int addressed = addressed_to_bot(co, is_dm, prefix);
    if (addressed <= 0) {
        return addressed == 0 ? return_value(Py_None, result) : Outcome::Error;
    }
    if (!clean_text(co, prefix.get())) {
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
// Turns: one response at a time per target
//
// A long response goes out as several messages. Two responses to one target
// that overlapped would interleave their pieces, so each delivery holds the
// turn of its (adapter, target id) from before its first piece until after
// its last. A free turn is taken with one insert into a hash table and given
// back with one removal: an uncontended send makes no Python-level call. A
// sender that finds the turn taken queues a future of the running loop and
// awaits it; turns are handed on in arrival order, and a response to another
// target never waits. The table is process-wide, like the constants; keying
// it by the adapter keeps two bots (and so two event loops) apart.
//
// The table is open addressing with linear probing, in memory from PyMem: a
// table that cannot grow fails the send with MemoryError. Removal shifts the
// entries that follow back into the gap, so no entry is ever a tombstone.
// Entries move when the table changes, so no pointer into it is kept across
// anything that can run Python code. The table is never freed: once made, a
// free turn is taken without allocating.

struct Turn {
    PyObject* adapter;    // owned; NULL for a free entry
    PyObject* id;         // owned: an exact int, the target id as converted for the lookup
    Py_hash_t hash;       // of the pair
    PyObject* waiters;    // owned list of the queued senders' futures, first come first,
                          // made when the first one queues
    PyObject* handed_to;  // owned: the future the last hand-over resolved, until its
                          // sender takes the turn up
};

struct TurnTable {
    Turn* entries = nullptr;
    size_t mask = 0;  // capacity - 1; the capacity is a power of two
    size_t used = 0;
};

TurnTable turns;

Py_hash_t turn_hash(PyObject* adapter, PyObject* id)
{
    // An exact int's hash is computed in C and cannot fail.
    const auto id_hash = static_cast<uint64_t>(PyObject_Hash(id));
    const auto where = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(adapter));
    return static_cast<Py_hash_t>(id_hash ^ (where * 0x9E3779B97F4A7C15ULL));
}

// Two exact ints: equal without running Python code.
bool same_target(const Turn& turn, PyObject* adapter, PyObject* id, Py_hash_t hash)
{
    return turn.adapter == adapter && turn.hash == hash &&
           (turn.id == id || PyObject_RichCompareBool(turn.id, id, Py_EQ) == 1);
}

// The entry of the turn, or NULL when nobody holds it.
Turn* find_turn(PyObject* adapter, PyObject* id)
{
    if (turns.entries == nullptr) {
        return nullptr;
    }
    const Py_hash_t hash = turn_hash(adapter, id);
    for (size_t i = static_cast<size_t>(hash) & turns.mask;; i = (i + 1) & turns.mask) {
        Turn& turn = turns.entries[i];
        if (turn.adapter == nullptr) {
            return nullptr;
        }
        if (same_target(turn, adapter, id, hash)) {
            return &turn;
        }
    }
}

// Moves the entries into a table of `capacity` (a power of two); false with
// MemoryError set when there is no memory for it.
bool resize_turns(size_t capacity)
{
    auto* entries = static_cast<Turn*>(PyMem_Calloc(capacity, sizeof(Turn)));
    if (entries == nullptr) {
        PyErr_NoMemory();
        return false;
    }
    const size_t mask = capacity - 1;
    for (size_t j = 0; turns.entries != nullptr && j <= turns.mask; ++j) {
        const Turn& turn = turns.entries[j];
        if (turn.adapter != nullptr) {
            size_t i = static_cast<size_t>(turn.hash) & mask;
            while (entries[i].adapter != nullptr) {
                i = (i + 1) & mask;
            }
            entries[i] = turn;
        }
    }
    PyMem_Free(turns.entries);
    turns.entries = entries;
    turns.mask = mask;
    return true;
}

// A new entry for a turn nobody holds; it takes references to its key. NULL
// with MemoryError set when the table cannot grow.
Turn* open_turn(PyObject* adapter, PyObject* id, PyObject* handed_to)
{
    constexpr size_t kFirstCapacity = 8;
    const size_t capacity = turns.entries != nullptr ? turns.mask + 1 : 0;
    if (2 * (turns.used + 1) > capacity && !resize_turns(capacity != 0 ? 2 * capacity : kFirstCapacity)) {
        return nullptr;
    }
    const Py_hash_t hash = turn_hash(adapter, id);
    size_t i = static_cast<size_t>(hash) & turns.mask;
    while (turns.entries[i].adapter != nullptr) {
        i = (i + 1) & turns.mask;
    }
    turns.entries[i] = Turn{Py_NewRef(adapter), Py_NewRef(id), hash, nullptr, handed_to};
    ++turns.used;
    return &turns.entries[i];
}

// Takes the entry out of the table and gives its references to `removed`,
// to be dropped once the table is consistent again.
void remove_turn(Turn* turn, Turn& removed)
{
    removed = *turn;
    size_t gap = static_cast<size_t>(turn - turns.entries);
    // Each entry that follows, up to the next free one, moves into the gap
    // unless its home lies cyclically after the gap (then it is where a
    // lookup starting at its home still finds it).
    for (size_t i = (gap + 1) & turns.mask; turns.entries[i].adapter != nullptr; i = (i + 1) & turns.mask) {
        const size_t home = static_cast<size_t>(turns.entries[i].hash) & turns.mask;
        if (((i - home) & turns.mask) >= ((i - gap) & turns.mask)) {
            turns.entries[gap] = turns.entries[i];
            gap = i;
        }
    }
    turns.entries[gap] = Turn{};
    --turns.used;  // the table stays: the next send takes a turn without allocating
}

void drop_turn(Turn& removed)
{
    Py_XDECREF(removed.handed_to);
    Py_XDECREF(removed.waiters);
    Py_DECREF(removed.id);
    Py_DECREF(removed.adapter);
}

// asyncio.get_running_loop().create_future()
Ref new_waiter(PyObject* globals)
{
    Ref asyncio = load_global(globals, K.asyncio);
    Ref get_loop = asyncio ? getattr(asyncio.get(), K.get_running_loop) : Ref();
    Ref loop = Ref::steal(get_loop ? PyObject_CallNoArgs(get_loop.get()) : nullptr);
    return loop ? call_method(loop.get(), K.create_future) : Ref();
}

// Takes the turn when it is free (1), or queues `waiter`, a new future that
// is resolved when the turn comes (0); -1 on failure.
int take_turn(PyObject* adapter, PyObject* id, PyObject* globals, Ref& waiter)
{
    if (find_turn(adapter, id) == nullptr) {
        return open_turn(adapter, id, nullptr) != nullptr ? 1 : -1;
    }
    waiter = new_waiter(globals);
    if (!waiter) {
        return -1;
    }
    // Python code ran while the future was made: the turn may be free by now.
    Turn* turn = find_turn(adapter, id);
    if (turn == nullptr) {
        waiter = Ref();
        return open_turn(adapter, id, nullptr) != nullptr ? 1 : -1;
    }
    // Making the queue and appending to it run no Python code, so the entry
    // stays where it is.
    if (turn->waiters == nullptr && (turn->waiters = PyList_New(0)) == nullptr) {
        return -1;
    }
    return PyList_Append(turn->waiters, waiter.get()) == 0 ? 0 : -1;
}

// A queued sender leaves the queue, because its future was resolved or
// because it ends (cancelled, closed, collected) while it waits. True when
// the turn had been handed to it: it then holds the turn. The sender's own
// reference keeps `waiter` alive throughout.
bool leave_queue(PyObject* adapter, PyObject* id, PyObject* waiter)
{
    Turn* turn = find_turn(adapter, id);
    if (turn == nullptr) {
        return false;
    }
    if (turn->handed_to == waiter) {
        Py_CLEAR(turn->handed_to);
        return true;
    }
    PyObject* waiters = turn->waiters;
    for (Py_ssize_t i = 0; waiters != nullptr && i < PyList_GET_SIZE(waiters); ++i) {
        if (PyList_GET_ITEM(waiters, i) == waiter) {
            if (PyList_SetSlice(waiters, i, i + 1, nullptr) < 0) {
                PyErr_WriteUnraisable(waiter);
            }
            break;
        }
    }
    return false;
}

// future.set_result(None) unless the future is done already (its sender was
// cancelled). True when the future now carries the turn.
bool wake(PyObject* waiter)
{
    Ref done = call_method(waiter, K.done);
    const int finished = done ? truth(done.get()) : -1;
    if (finished == 0 && call_method(waiter, K.set_result, Py_None)) {
        return true;
    }
    if (finished != 1) {
        PyErr_WriteUnraisable(waiter);
    }
    return false;
}

// The first queued future, taken out of the queue; empty when none waits.
Ref next_waiter(Turn* turn)
{
    PyObject* waiters = turn->waiters;
    if (waiters == nullptr || PyList_GET_SIZE(waiters) == 0) {
        return {};
    }
    Ref next = Ref::borrow(PyList_GET_ITEM(waiters, 0));
    if (PyList_SetSlice(waiters, 0, 1, nullptr) < 0) {
        PyErr_WriteUnraisable(next.get());
    }
    return next;
}

// Hands the turn to the first sender still waiting, or frees it.
void pass_turn(PyObject* adapter, PyObject* id)
{
    for (;;) {
        Turn* turn = find_turn(adapter, id);
        if (turn == nullptr) {
            return;
        }
        Ref next = next_waiter(turn);
        if (!next) {
            Turn removed;
            remove_turn(turn, removed);
            drop_turn(removed);
            return;
        }
        if (wake(next.get())) {
            // Python code ran: look the entry up again. Should the turn have
            // been freed and no memory be left to take it up again, the
            // woken sender finds it free and queues afresh.
            turn = find_turn(adapter, id);
            if (turn != nullptr) {
                Py_XSETREF(turn->handed_to, next.release());
            }
            else if (open_turn(adapter, id, next.get()) != nullptr) {
                next.release();
            }
            else {
                PyErr_WriteUnraisable(nullptr);
            }
            return;
        }
    }
}

// ---------------------------------------------------------------------------
// send_message

enum SendSlot : int {
    // The code object's locals.
    kSelf, kResponse, kChannel, kSendText, kChunks, kChunk, kError,
    // Kept across awaits besides them: the target id, the turn (Py_True while
    // held, the queued future while waiting), and Py_True while the target
    // is a partial messageable whose first piece has not gone out.
    kTarget, kTurn, kPartial, kSendSlots
};
enum SendPoint : int { kAwaitPiece = 1, kAwaitWhole = 2, kAwaitTurn = 3, kAwaitUser = 4 };

constexpr Py_ssize_t kPieceLength = 2000;

// Discord's error codes for an id that names no channel and no user.
constexpr long kUnknownChannel = 10003;
constexpr long kUnknownUser = 10013;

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
    Ref token;
    if (!logger || !read_secret(co->slots[kSelf], token) ||
        !log_with_value(logger.get(), K.error, K.send_failed, e, token.get())) {
        return Outcome::Error;
    }
    Py_CLEAR(co->slots[kError]);
    return return_value(Py_False, result);
}

// Whatever way the call ends, a turn it holds goes to the next sender, and a
// place it has in the queue is given up (passing the turn on if it had
// reached it already). The exception being raised, if any, is kept.
void leave_turn(Coroutine* co)
{
    PyObject* turn = co->slots[kTurn];
    if (turn == nullptr) {
        return;
    }
    co->slots[kTurn] = nullptr;
    PyObject* exc = PyErr_GetRaisedException();
    PyObject* self = co->slots[kSelf];
    PyObject* id = co->slots[kTarget];
    if (turn == Py_True || leave_queue(self, id, turn)) {
        pass_turn(self, id);
    }
    Py_DECREF(turn);
    PyErr_SetRaisedException(exc);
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

// self._client.<lookup>(int(response.chat_id)); `id` receives the integer.
Ref look_up(PyObject* self, PyObject* response, PyObject* lookup, Ref& id)
{
    Ref client = getattr(self, K._client);
    Ref chat_id = client ? getattr(response, K.chat_id) : Ref();
    if (!chat_id) {
        return {};
    }
    id = PyLong_CheckExact(chat_id.get()) ? std::move(chat_id)
                                          : Ref::steal(PyNumber_Long(chat_id.get()));
    return id ? call_method(client.get(), lookup, id.get()) : Ref();
}

// "Cannot find channel/user: " + format(response.chat_id, "")
bool log_not_found(PyObject* self, PyObject* response)
{
    Ref logger = getattr(self, K.logger);
    Ref chat_id = logger ? getattr(response, K.chat_id) : Ref();
    Ref token;
    return chat_id && read_secret(self, token) &&
           log_with_value(logger.get(), K.error, K.not_found, chat_id.get(), token.get());
}

// isinstance(exc, discord.NotFound) and exc.code == code; -1 on failure.
int is_not_found(Coroutine* co, PyObject* exc, long code)
{
    Ref discord = load_global(co->func->globals, K.discord);
    Ref not_found = discord ? read_module_attr(discord.get(), K.NotFound) : Ref();
    const int matches = not_found ? PyObject_IsInstance(exc, not_found.get()) : -1;
    if (matches <= 0) {
        return matches;
    }
    PyObject* given;
    const int has_code = PyObject_GetOptionalAttr(exc, K.code, &given);
    if (has_code <= 0) {
        return has_code;
    }
    Ref expected = Ref::steal(PyLong_FromLong(code));
    const int same = expected ? PyObject_RichCompareBool(given, expected.get(), Py_EQ) : -1;
    Py_DECREF(given);
    return same;
}

// Takes the exception being raised when it is discord's NotFound with `code`
// (1); leaves it, or a failure of the test chained to it, raised otherwise.
int take_not_found(Coroutine* co, long code)
{
    if (!PyErr_ExceptionMatches(PyExc_Exception)) {
        return 0;
    }
    PyObject* exc = PyErr_GetRaisedException();
    const int line = co->line;
    co->line = 136;
    const int found = is_not_found(co, exc, code);
    if (found < 0) {
        PyObject* failure = PyErr_GetRaisedException();
        PyException_SetContext(failure, exc);
        PyErr_SetRaisedException(failure);
        return -1;
    }
    co->line = line;
    if (found == 0) {
        PyErr_SetRaisedException(exc);
        return 0;
    }
    Py_DECREF(exc);
    return 1;
}

// The pieces of a text longer than one message, all made before the first is sent.
Ref split_text(PyObject* text, Py_ssize_t length)
{
    // Written so that nothing overflows for a length near PY_SSIZE_T_MAX (a
    // text object's __len__ may claim one): such a text fails cleanly, in the
    // allocation or the slicing.
    const Py_ssize_t count = length / kPieceLength + (length % kPieceLength != 0);
    Ref pieces = Ref::steal(PyList_New(count));
    if (!pieces) {
        return {};
    }
    for (Py_ssize_t k = 0; k < count; ++k) {
        const Py_ssize_t i = k * kPieceLength;
        const Py_ssize_t stop = i <= PY_SSIZE_T_MAX - kPieceLength ? i + kPieceLength : PY_SSIZE_T_MAX;
        PyObject* piece = slice(text, i, stop).release();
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

Outcome send_whole(Coroutine* co, PyObject** result)
{
    co->line = 139;
    if (!await_on(co, call_method(co->slots[kChannel], K.send, co->slots[kSendText]), kAwaitWhole)) {
        return send_failed(co, result);
    }
    return Outcome::Await;
}

// Steps 7 to 10, holding the target's turn.
Outcome deliver(Coroutine* co, PyObject** result)
{
    co->line = 128;
    co->slots[kSendText] = getattr(co->slots[kResponse], K.text).release();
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
    return send_whole(co, result);
}

// Waits for the target's turn when another response to it is going out.
Outcome wait_for_turn(Coroutine* co, PyObject** result)
{
    co->line = 126;
    Ref waiter;
    const int taken = take_turn(co->slots[kSelf], co->slots[kTarget], co->func->globals, waiter);
    if (taken < 0) {
        return send_failed(co, result);
    }
    if (taken > 0) {
        Py_XSETREF(co->slots[kTurn], Py_NewRef(Py_True));
        return deliver(co, result);
    }
    Py_XSETREF(co->slots[kTurn], Py_NewRef(waiter.get()));
    if (!await_on(co, std::move(waiter), kAwaitTurn)) {
        return send_failed(co, result);
    }
    return Outcome::Await;
}

Outcome turn_came(Coroutine* co, PyObject** result)
{
    PyObject* waiter = co->slots[kTurn];
    co->slots[kTurn] = nullptr;
    const bool holds = leave_queue(co->slots[kSelf], co->slots[kTarget], waiter);
    Py_DECREF(waiter);
    if (!holds) {
        // Resolved by something other than a hand-over: queue again.
        return wait_for_turn(co, result);
    }
    co->slots[kTurn] = Py_NewRef(Py_True);
    return deliver(co, result);
}

// self._client.get_partial_messageable(id): a target for an id that neither
// cache knows, which costs no request until its first piece goes out.
Ref partial_messageable(PyObject* self, PyObject* id)
{
    Ref client = getattr(self, K._client);
    return client ? call_method(client.get(), K.get_partial_messageable, id) : Ref();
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

    Ref id;
    co->line = 119;
    co->slots[kChannel] = look_up(self, response, K.get_channel, id).release();
    if (co->slots[kChannel] == nullptr) {
        return send_failed(co, result);
    }
    co->line = 120;
    int found = truth(co->slots[kChannel]);
    if (found == 0) {
        co->line = 121;
        Ref user = look_up(self, response, K.get_user, id);
        if (!user) {
            return send_failed(co, result);
        }
        Py_SETREF(co->slots[kChannel], user.release());
        co->line = 123;
        found = truth(co->slots[kChannel]);
        if (found == 0) {
            // Neither cache knows the id: a DM channel (discord.py keeps none
            // for incoming messages), a user no longer cached, or nothing
            // Discord knows. Sending tells which.
            co->line = 125;
            Ref partial = partial_messageable(self, id.get());
            if (!partial) {
                return send_failed(co, result);
            }
            Py_SETREF(co->slots[kChannel], partial.release());
            co->slots[kPartial] = Py_NewRef(Py_True);
            found = 1;
        }
    }
    if (found < 0) {
        return send_failed(co, result);
    }
    co->slots[kTarget] = id.release();
    return wait_for_turn(co, result);
}

// The id is no channel: ask Discord for a user of that id.
Outcome fetch_user(Coroutine* co, PyObject** result)
{
    co->line = 137;
    Ref client = getattr(co->slots[kSelf], K._client);
    if (!client ||
        !await_on(co, call_method(client.get(), K.fetch_user, co->slots[kTarget]), kAwaitUser)) {
        return send_failed(co, result);
    }
    return Outcome::Await;
}

// A piece, or the whole text, went out.
Outcome piece_sent(Coroutine* co, PyObject** result)
{
    Py_CLEAR(co->slots[kPartial]);
    return co->state == kAwaitPiece ? send_next_piece(co, result) : return_value(Py_True, result);
}

// A send failed. When the first piece to a partial messageable came back as
// Unknown Channel, the id may name a user; nothing has been delivered yet.
Outcome piece_failed(Coroutine* co, PyObject** result)
{
    if (co->slots[kPartial] == nullptr) {
        return send_failed(co, result);
    }
    Py_CLEAR(co->slots[kPartial]);
    const int unknown = take_not_found(co, kUnknownChannel);
    return unknown > 0 ? fetch_user(co, result) : send_failed(co, result);
}

// The user was fetched: the pieces go to the user from the first one on
// (user.send opens the DM channel).
Outcome user_fetched(Coroutine* co, PyObject* user, PyObject** result)
{
    Py_SETREF(co->slots[kChannel], Py_NewRef(user));
    if (co->slots[kChunks] == nullptr) {
        return send_whole(co, result);
    }
    co->position = 0;
    return send_next_piece(co, result);
}

// Discord knows the id as neither channel nor user.
Outcome user_not_fetched(Coroutine* co, PyObject** result)
{
    const int unknown = take_not_found(co, kUnknownUser);
    if (unknown <= 0) {
        return send_failed(co, result);
    }
    co->line = 124;
    return log_not_found(co->slots[kSelf], co->slots[kResponse]) ? return_value(Py_False, result)
                                                                 : send_failed(co, result);
}

Outcome advance_send(Coroutine* co, PyObject* sent, PyObject** result)
{
    switch (co->state) {
    case kNotStarted:
        return begin_send(co, result);
    case kAwaitTurn:
        return sent != nullptr ? turn_came(co, result) : send_failed(co, result);
    case kAwaitUser:
        return sent != nullptr ? user_fetched(co, sent, result) : user_not_fetched(co, result);
    default:  // kAwaitPiece, kAwaitWhole
        return sent != nullptr ? piece_sent(co, result) : piece_failed(co, result);
    }
}

Outcome send_message_body(Coroutine* co, PyObject* sent, PyObject** result)
{
    const Outcome outcome = advance_send(co, sent, result);
    if (outcome != Outcome::Await) {
        leave_turn(co);
    }
    return outcome;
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
