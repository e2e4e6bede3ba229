// What every delivery to a chat needs: the bot ready, the target looked up,
// the pieces of a long text, the reply reference, Discord's NotFound.

#include "outbound.hpp"

#include "constants.hpp"
#include "globals.hpp"
#include "log_lines.hpp"
#include "settings.hpp"
#include "text.hpp"

namespace gg {

namespace {

MethodAnswer is_ready_answer;

// Where the adapter keeps its client, and a response its chat id, for the
// types the reads below last saw.
AttrAnswers adapter_client, response_chat_id, response_reply_to;

// A str of ASCII digits (at most 20) or a positive int that is no bool, as
// an int; NULL, with no error set, for anything else.
Ref decimal_id_of(PyObject* value)
{
    if (PyUnicode_Check(value)) {
        const Py_ssize_t n = PyUnicode_GET_LENGTH(value);
        const int kind = PyUnicode_KIND(value);
        const void* data = PyUnicode_DATA(value);
        unsigned long long number = 0;
        for (Py_ssize_t i = 0; i < n; ++i) {
            const Py_UCS4 c = PyUnicode_READ(kind, data, i);
            if (c < '0' || c > '9') {
                return {};
            }
            number = number * 10 + (c - '0');  // kept only for 19 digits, which stay below 2**64
        }
        if (n == 0 || n > 20) {
            return {};
        }
        // Up to 19 digits the number read here is int()'s; 20 take its own conversion.
        return Ref::steal(n <= 19 ? PyLong_FromUnsignedLongLong(number)
                                  : PyLong_FromUnicodeObject(value, 10));
    }
    if (!PyLong_Check(value) || PyBool_Check(value)) {
        return {};
    }
    Ref id = Ref::steal(PyNumber_Index(value));
    const int positive = id ? PyLong_IsPositive(id.get()) : -1;
    return positive > 0 ? std::move(id) : Ref();
}

// Whether the int `id` fits in 63 bits, as Discord's ids do; -1 on failure.
int fits_an_id(PyObject* id)
{
    int overflow = 0;
    const long long value = PyLong_AsLongLongAndOverflow(id, &overflow);
    if (value == -1 && overflow == 0 && PyErr_Occurred()) {
        return -1;
    }
    return overflow == 0 && value >= 0;
}

// A decimal message id: a str of ASCII digits (at most 20) or a positive int
// that is no bool, within 63 bits, as an int (0 for a str of zeros, read as
// the int 0 is: no reply_to); NULL, with no error set, for anything else.
Ref message_id_of(PyObject* value)
{
    Ref id = decimal_id_of(value);
    const int fits = id ? fits_an_id(id.get()) : 0;
    return fits > 0 ? std::move(id) : Ref();
}

}  // namespace

int ready_to_send(PyObject* self, PyObject* response)
{
    Ref client = read_attr(self, K._client, adapter_client);
    int ok = client ? truth(client.get()) : -1;
    if (ok <= 0) {
        return ok;
    }
    client = read_attr(self, K._client, adapter_client);
    Ref ready = client ? call_method_by(is_ready_answer, client.get(), K.is_ready) : Ref();
    ok = ready ? truth(ready.get()) : -1;
    if (ok <= 0) {
        return ok;
    }
    Ref chat_id = read_attr(response, K.chat_id, response_chat_id);
    return chat_id ? truth(chat_id.get()) : -1;
}

Ref look_up(PyObject* self, PyObject* response, PyObject* lookup, MethodAnswer& answer, Ref& id)
{
    Ref client = read_attr(self, K._client, adapter_client);
    Ref chat_id = client ? read_attr(response, K.chat_id, response_chat_id) : Ref();
    if (!chat_id) {
        return {};
    }
    id = int_of(chat_id.get());
    return id ? call_method_by(answer, client.get(), lookup, id.get()) : Ref();
}

Ref partial_messageable(PyObject* self, PyObject* id)
{
    Ref client = read_attr(self, K._client, adapter_client);
    return client ? call_method(client.get(), K.get_partial_messageable, id) : Ref();
}

namespace {

MethodAnswer get_channel_answer;
MethodAnswer get_user_answer;

}  // namespace

Ref find_target(int16_t& line, const TargetLines& lines, PyObject* self, PyObject* response,
                Ref& id, bool& partial)
{
    line = lines.get_channel;
    Ref target = look_up(self, response, K.get_channel, get_channel_answer, id);
    if (!target) {
        return {};
    }
    line = lines.if_channel;
    int found = truth(target.get());
    if (found == 0) {
        line = lines.get_user;
        target = look_up(self, response, K.get_user, get_user_answer, id);
        if (!target) {
            return {};
        }
        line = lines.if_user;
        found = truth(target.get());
        if (found == 0) {
            line = lines.partial;
            target = partial_messageable(self, id.get());
            partial = static_cast<bool>(target);
            return target;
        }
    }
    if (found < 0) {
        return {};
    }
    return target;
}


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

int splits_by_lines(PyObject* self)
{
    Ref split = adapter_setting(self, setting("split"));
    if (!split) {
        return setting_failed(split) ? -1 : 0;
    }
    return split.get() == K.lines;
}

bool read_reply_to(Coroutine* co, PyObject* self, PyObject* response, PyObject** reply_id,
                   int line, int bad_line)
{
    Ref on = adapter_setting(self, setting("reply_references"));
    if (on.get() != Py_True) {
        return !setting_failed(on);
    }
    co->line = static_cast<int16_t>(line);
    PyObject* found;
    const int has = read_optional_attr(response, K.reply_to, response_reply_to, &found);
    if (has <= 0) {
        return has == 0;
    }
    Ref value = Ref::steal(found);
    const int wanted = truth(value.get());
    if (wanted <= 0) {
        return wanted == 0;
    }
    Ref id = message_id_of(value.get());
    if (id || PyErr_Occurred()) {
        const int zero = id ? PyObject_Not(id.get()) : -1;
        if (zero != 0) {
            return zero > 0;
        }
        *reply_id = id.release();
        return true;
    }
    co->line = static_cast<int16_t>(bad_line);
    return log_for(self, K.error, K.bad_reply_to, value.get());
}

namespace {

// Where the channel's id lives for the types make_reference last saw.
AttrAnswers reference_channel_id;

}  // namespace

Ref make_reference(PyObject* globals, PyObject* reply_id, PyObject* where)
{
    Ref channel_id = read_attr(where, K.id, reference_channel_id);
    Ref discord = channel_id ? load_global(globals, K.discord) : Ref();
    Ref type = discord ? read_module_attr(discord.get(), K.MessageReference) : Ref();
    if (!type) {
        return {};
    }
    PyObject* args[] = {reply_id, channel_id.get(), Py_False};
    return Ref::steal(PyObject_Vectorcall(type.get(), args, 0, K.kw_message_reference));
}

}  // namespace gg
