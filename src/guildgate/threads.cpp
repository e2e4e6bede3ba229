// A thread per conversation (threads=True). on_message calls in here only
// once an adapter in the process was given threads, and each setting is
// looked up afresh on the adapter for every message, as the inbound
// extras' are.
//
// The threads the bot opened are known by discord.py's Thread.owner_id, the
// id of the user who made the thread: the bot's own in a thread it opened.
// That needs no memory of the adapter's, so it holds after a restart, and
// after a thread was opened on another shard or in another process of the
// same bot.
//
// A channel that refuses the bot a thread (discord.Forbidden, a 403: the bot
// may not create public threads there) is remembered, so that its later
// messages neither ask again (each refused request counts toward Discord's
// limit on invalid requests) nor log again; another HTTP error, or a
// request that failed on its way, is logged once for its channel and asked
// again with the next message. Per adapter,
// a dict under `_thread_refusals`: channel id -> True (a 403) or False. It
// holds at most kMostRefusals channels, is emptied when one more comes, and
// is forgotten at stop().

#include "threads.hpp"

#include "attributes.hpp"
#include "constants.hpp"
#include "inbound_extras.hpp"
#include "lines.hpp"
#include "log_lines.hpp"
#include "settings.hpp"
#include "text.hpp"

namespace gg {

namespace {

constexpr Py_ssize_t kMostRefusals = 1024;
// Discord's longest thread name, in characters.
constexpr Py_ssize_t kThreadNameLength = 100;
// The code points below 0x80 that break a line as str.splitlines() breaks
// lines (\n, \v, \f, \r and the three separators 0x1c to 0x1e), as bits.
constexpr unsigned kAsciiBreaks =
    1u << 0x0a | 1u << 0x0b | 1u << 0x0c | 1u << 0x0d | 1u << 0x1c | 1u << 0x1d | 1u << 0x1e;

// The answers of the places here that read discord.py's objects, which
// every message with threads on reads.
struct ThreadReads {
    AttrAnswers channel, channel_id, owner_id, bot_id, create_thread, thread_id, parent_id;
} reads;

// 1 when the channel of id `channel_id` refused the bot a thread with a 403
// before, 0, -1.
int refused_before(PyObject* self, PyObject* channel_id)
{
    Ref table = own_table(self, K._thread_refusals, false);
    if (!table) {
        return PyErr_Occurred() ? -1 : 0;
    }
    PyObject* found = nullptr;
    const int listed = PyDict_GetItemRef(table.get(), channel_id, &found);
    Ref forbidden = Ref::steal(found);
    return listed <= 0 ? listed : forbidden.get() == Py_True;
}

// The index of the first line break in data[0:length] (as str.splitlines()
// breaks lines), or `length`: an ASCII code point tested by its bit, the
// others by the Unicode database.
template <typename Char>
Py_ssize_t first_break(const Char* data, Py_ssize_t length)
{
    for (Py_ssize_t i = 0; i < length; ++i) {
        const Py_UCS4 ch = data[i];
        if (ch < 0x80 ? ch <= 0x1e && (kAsciiBreaks >> ch & 1u) != 0 : Py_UNICODE_ISLINEBREAK(ch)) {
            return i;
        }
    }
    return length;
}

// The index of the first line break of `text`, or its length.
Py_ssize_t first_line_end(PyObject* text)
{
    const Py_ssize_t length = PyUnicode_GET_LENGTH(text);
    switch (PyUnicode_KIND(text)) {
    case PyUnicode_1BYTE_KIND:
        return first_break(PyUnicode_1BYTE_DATA(text), length);
    case PyUnicode_2BYTE_KIND:
        return first_break(PyUnicode_2BYTE_DATA(text), length);
    default:
        return first_break(PyUnicode_4BYTE_DATA(text), length);
    }
}

// The thread's name: the first line of `text`, cut to Discord's longest
// name, or the author's display name when that line is empty.
Ref thread_name(PyObject* message, PyObject* text)
{
    if (!PyUnicode_Check(text)) {
        PyErr_Format(PyExc_TypeError, "a message's text must be a str, not %T", text);
        return {};
    }
    Ref line = slice(text, 0, first_line_end(text));
    Ref name = line ? strip(line.get()) : Ref();
    const int empty = name ? PyObject_Not(name.get()) : -1;
    if (empty != 0) {
        if (empty < 0) {
            return {};
        }
        Ref author = getattr(message, K.author);
        name = author ? getattr(author.get(), K.display_name) : Ref();
        if (!name) {
            return {};
        }
        if (!PyUnicode_Check(name.get())) {
            return name;
        }
    }
    if (PyUnicode_GET_LENGTH(name.get()) <= kThreadNameLength) {
        return name;
    }
    Ref cut = slice(name.get(), 0, kThreadNameLength);
    return cut ? strip(cut.get()) : Ref();
}

// Logs the refusal `e` of the message's channel once, and remembers it.
// False on failure.
bool note_refusal(Coroutine* co, PyObject* self, PyObject* message, PyObject* e)
{
    Ref channel = read_attr(message, K.channel, reads.channel);
    Ref id = channel ? read_attr(channel.get(), K.id, reads.channel_id) : Ref();
    const int forbidden = id ? is_discord(co, e, K.Forbidden) : -1;
    Ref table = forbidden >= 0 ? own_table(self, K._thread_refusals, true) : Ref();
    if (!table) {
        return false;
    }
    const int known = PyDict_Contains(table.get(), id.get());
    if (known < 0) {
        return false;
    }
    if (!known && PyDict_GET_SIZE(table.get()) >= kMostRefusals) {
        PyDict_Clear(table.get());
    }
    if (PyDict_SetItem(table.get(), id.get(), forbidden ? Py_True : Py_False) < 0) {
        return false;
    }
    if (known) {
        return true;
    }
    Ref prefix = Ref::steal(PyUnicode_Format(K.thread_refused, id.get()));
    return prefix && log_for(self, K.error, prefix.get(), e);
}

}  // namespace

int in_bots_thread(Coroutine* co, PyObject* message, PyObject* bot_user)
{
    co->line = OnMessageLine::kInBotsThread;
    const int on = setting_on(co, setting("threads"));
    if (on <= 0) {
        return on;
    }
    Ref channel = read_attr(message, K.channel, reads.channel);
    const int thread = channel ? is_discord(co, channel.get(), K.Thread) : -1;
    if (thread <= 0) {
        return thread;
    }
    Ref owner = read_attr(channel.get(), K.owner_id, reads.owner_id);
    Ref bot_id = owner ? read_attr(bot_user, K.id, reads.bot_id) : Ref();
    return bot_id ? PyObject_RichCompareBool(owner.get(), bot_id.get(), Py_EQ) : -1;
}

Ref thread_opening(Coroutine* co, PyObject* message, PyObject* text)
{
    co->line = OnMessageLine::kOpenThread;
    const int on = setting_on(co, setting("threads"));
    if (on <= 0) {
        return {};
    }
    Ref channel = read_attr(message, K.channel, reads.channel);
    const int text_channel = channel ? is_discord(co, channel.get(), K.TextChannel) : -1;
    if (text_channel <= 0) {
        return {};
    }
    Ref self = captured_self(co);
    Ref id = self ? read_attr(channel.get(), K.id, reads.channel_id) : Ref();
    const int refused = id ? refused_before(self.get(), id.get()) : -1;
    if (refused != 0) {
        return {};
    }
    Ref minutes = adapter_setting(self.get(), setting("thread_archive_minutes"));
    if (!minutes) {
        if (setting_failed(minutes)) {
            return {};
        }
        minutes = Ref::borrow(K.archive_minutes);
    }
    Ref name = thread_name(message, text);
    Ref create = name ? read_attr(message, K.create_thread, reads.create_thread) : Ref();
    if (!create) {
        return {};
    }
    PyObject* args[] = {name.get(), minutes.get()};
    return Ref::steal(PyObject_Vectorcall(create.get(), args, 0, K.kw_create_thread));
}

bool thread_opened(Coroutine* co, PyObject* message, PyObject* opened, PyObject*& thread)
{
    co->line = OnMessageLine::kOpenThread;
    if (opened != nullptr) {
        thread = Py_NewRef(opened);
        return true;
    }
    // Discord's refusal (an HTTP error), or a request that failed on its way
    // (a dropped connection, a timeout): either way the message goes on in
    // its channel, so that it is not lost. A cancellation goes on as it is.
    if (!PyErr_ExceptionMatches(PyExc_Exception)) {
        return false;
    }
    // Caught at the await's line, as `except Exception as e:` catches it;
    // what the refusal's handling runs is at its own line.
    Caught e(co);
    co->line = OnMessageLine::kThreadRefused;
    Ref self = captured_self(co);
    return self && note_refusal(co, self.get(), message, e.get());
}

bool add_thread_raw_data(Coroutine* co, PyObject* message, PyObject* thread, PyObject* raw)
{
    co->line = OnMessageLine::kRawParentId;
    Ref channel;
    if (thread == nullptr) {
        const int on = setting_on(co, setting("threads"));
        if (on <= 0) {
            return on == 0;
        }
        channel = read_attr(message, K.channel, reads.channel);
        const int in_thread = channel ? is_discord(co, channel.get(), K.Thread) : -1;
        if (in_thread <= 0) {
            return in_thread == 0;
        }
    } else {
        channel = Ref::borrow(thread);
    }
    Ref id = read_attr(channel.get(), K.id, reads.thread_id);
    Ref parent = id ? read_attr(channel.get(), K.parent_id, reads.parent_id) : Ref();
    Ref id_text = parent ? str_of(id.get()) : Ref();
    Ref parent_text = id_text ? str_of(parent.get()) : Ref();
    return parent_text && PyDict_SetItem(raw, K.channel_id, id_text.get()) == 0 &&
           PyDict_SetItem(raw, K.parent_id, parent_text.get()) == 0;
}

bool threads_drop(PyObject* self)
{
    Ref table = own_table(self, K._thread_refusals, false);
    if (!table) {
        return !PyErr_Occurred();
    }
    PyDict_Clear(table.get());
    return true;
}

}  // namespace gg
