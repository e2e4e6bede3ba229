// The opt-in extras of the inbound path (ignore_bots, attachments,
// reply_references, reply_context). on_message calls in here only once an adapter in the
// process was given one of them, so that in a process given none the
// inbound path reads and calls nothing for them. Each setting is looked up
// afresh on the adapter for every message: the host may change or remove it
// at any time.

#include "inbound_extras.hpp"

#include "attributes.hpp"
#include "constants.hpp"
#include "globals.hpp"
#include "lines.hpp"
#include "settings.hpp"
#include "text.hpp"

#include <iterator>
#include <utility>

namespace gg {

namespace {

struct ExtraReads {
    AttrAnswers author, webhook_id, attachments, message_id, reference;
    AttrAnswers attachment[4];  // an attachment's url, filename, content_type, size
} reads;

// {"url", "filename", "content_type", "size"} of one attachment, each value
// as discord.py gives it.
Ref attachment_entry(PyObject* attachment)
{
    Ref entry = Ref::steal(PyDict_New());
    if (!entry) {
        return {};
    }
    PyObject* const names[] = {K.url, K.filename, K.content_type, K.size};
    for (size_t i = 0; i < std::size(names); ++i) {
        Ref value = read_attr(attachment, names[i], reads.attachment[i]);
        if (!value || PyDict_SetItem(entry.get(), names[i], value.get()) < 0) {
            return {};
        }
    }
    return entry;
}

// A new list with one entry per attachment of the message, in order.
Ref attachment_list(PyObject* message)
{
    Ref attachments = read_attr(message, K.attachments, reads.attachments);
    Ref items = attachments ? Ref::steal(PyObject_GetIter(attachments.get())) : Ref();
    Ref list = items ? Ref::steal(PyList_New(0)) : Ref();
    if (!list) {
        return {};
    }
    while (Ref attachment = Ref::steal(PyIter_Next(items.get()))) {
        Ref entry = attachment_entry(attachment.get());
        if (!entry || PyList_Append(list.get(), entry.get()) < 0) {
            return {};
        }
    }
    if (PyErr_Occurred()) {
        return {};
    }
    return list;
}

// raw_data["reply_to_text"], ["reply_to_user_id"] and ["reply_to_bot"] of
// the message `quoted`. False on failure.
bool add_quoted(Coroutine* co, PyObject* quoted, PyObject* raw)
{
    Ref text = getattr(quoted, K.content);
    Ref author = text ? getattr(quoted, K.author) : Ref();
    Ref id = author ? getattr(author.get(), K.id) : Ref();
    Ref id_text = id ? str_of(id.get()) : Ref();
    Ref self = id_text ? captured_self(co) : Ref();
    Ref client = self ? getattr(self.get(), K._client) : Ref();
    Ref user = client ? getattr(client.get(), K.user) : Ref();
    const int own = user ? PyObject_RichCompareBool(author.get(), user.get(), Py_EQ) : -1;
    return own >= 0 && PyDict_SetItem(raw, K.reply_to_text, text.get()) == 0 &&
           PyDict_SetItem(raw, K.reply_to_user_id, id_text.get()) == 0 &&
           PyDict_SetItem(raw, K.reply_to_bot, own ? Py_True : Py_False) == 0;
}

}  // namespace

int is_discord(Coroutine* co, PyObject* obj, PyObject* name)
{
    Ref discord = load_global(co->func->globals, K.discord);
    Ref type = discord ? read_module_attr(discord.get(), name) : Ref();
    return type ? is_instance(obj, type.get()) : -1;
}

int resolved_reply(PyObject* message, Ref& quoted)
{
    Ref reference = read_attr(message, K.reference, reads.reference);
    if (!reference || reference.get() == Py_None) {
        return reference ? 0 : -1;
    }
    quoted = getattr(reference.get(), K.resolved);
    if (quoted && quoted.get() == Py_None) {
        quoted = getattr(reference.get(), K.cached_message);
    }
    if (!quoted) {
        return -1;
    }
    return quoted.get() != Py_None;
}

int setting_on(Coroutine* co, Setting s)
{
    Ref self = captured_self(co);
    if (!self) {
        return -1;
    }
    Ref kept = adapter_setting(self.get(), s);
    if (!kept) {
        return setting_failed(kept) ? -1 : 0;
    }
    return truth(kept.get());
}

int ignored_as_bot(Coroutine* co, PyObject* message)
{
    co->line = OnMessageLine::kBotAuthor;
    const int on = setting_on(co, setting("ignore_bots"));
    if (on <= 0) {
        return on;
    }
    Ref author = read_attr(message, K.author, reads.author);
    Ref bot = author ? getattr(author.get(), K.bot) : Ref();
    const int is_bot = bot ? truth(bot.get()) : -1;
    if (is_bot != 0) {
        return is_bot;
    }
    // A webhook's messages carry its id; their author is no account of the
    // guild, and may not be marked as a bot.
    co->line = OnMessageLine::kWebhook;
    Ref webhook = read_attr(message, K.webhook_id, reads.webhook_id);
    if (!webhook) {
        return -1;
    }
    return webhook.get() != Py_None ? 1 : 0;
}

int kept_for_attachments(Coroutine* co, PyObject* message)
{
    co->line = OnMessageLine::kKeepForAttachments;
    const int on = setting_on(co, setting("attachments"));
    if (on <= 0) {
        return on;
    }
    Ref attachments = read_attr(message, K.attachments, reads.attachments);
    return attachments ? truth(attachments.get()) : -1;
}

bool add_extra_raw_data(Coroutine* co, PyObject* message, PyObject* raw)
{
    co->line = OnMessageLine::kRawMessageId;
    int on = setting_on(co, setting("reply_references"));
    if (on != 0) {
        if (on < 0) {
            return false;
        }
        Ref id = read_attr(message, K.id, reads.message_id);
        Ref text;
        if (id) {
            text = PyUnicode_CheckExact(id.get()) ? std::move(id) : Ref::steal(PyObject_Str(id.get()));
        }
        if (!text || PyDict_SetItem(raw, K.message_id, text.get()) < 0) {
            return false;
        }
    }
    co->line = OnMessageLine::kRawAttachments;
    on = setting_on(co, setting("attachments"));
    if (on != 0) {
        Ref list = on > 0 ? attachment_list(message) : Ref();
        if (!list || PyDict_SetItem(raw, K.attachments, list.get()) < 0) {
            return false;
        }
    }
    co->line = OnMessageLine::kRawReplyContext;
    on = setting_on(co, setting("reply_context"));
    if (on <= 0) {
        return on == 0;
    }
    Ref quoted;
    int resolved = resolved_reply(message, quoted);
    resolved = resolved > 0 ? is_discord(co, quoted.get(), K.Message) : resolved;
    return resolved <= 0 ? resolved == 0 : add_quoted(co, quoted.get(), raw);
}

}  // namespace gg
