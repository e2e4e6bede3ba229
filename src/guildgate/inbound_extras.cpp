// The opt-in extras of the inbound path (ignore_bots, attachments,
// reply_references). on_message calls in here only once an adapter in the
// process was given one of them, so that in a process given none the
// inbound path reads and calls nothing for them. Each setting is looked up
// afresh on the adapter for every message: the host may change or remove it
// at any time.

#include "inbound_extras.hpp"

#include "attributes.hpp"
#include "constants.hpp"
#include "lines.hpp"
#include "settings.hpp"

#include <initializer_list>
#include <utility>

namespace gg {

namespace {

struct ExtraReads {
    AttrAnswers author, webhook_id, attachments, message_id;
} reads;

// {"url", "filename", "content_type", "size"} of one attachment, each value
// as discord.py gives it.
Ref attachment_entry(PyObject* attachment)
{
    Ref entry = Ref::steal(PyDict_New());
    if (!entry) {
        return {};
    }
    for (PyObject* name : {K.url, K.filename, K.content_type, K.size}) {
        Ref value = getattr(attachment, name);
        if (!value || PyDict_SetItem(entry.get(), name, value.get()) < 0) {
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

}  // namespace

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
    if (on <= 0) {
        return on == 0;
    }
    Ref list = attachment_list(message);
    return list && PyDict_SetItem(raw, K.attachments, list.get()) == 0;
}

}  // namespace gg
