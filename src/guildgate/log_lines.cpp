// Log lines that carry a value, with the adapter's token kept out of them.
//
// The value is rendered as format(value, ""), and the token, as configured or
// as discord.py strips it, is replaced by a placeholder wherever the rendered
// text quotes it, so that it never reaches a log line.

#include "log_lines.hpp"

#include "attributes.hpp"
#include "constants.hpp"
#include "text.hpp"

namespace gg {

namespace {

// The occurrences of `form` in `text` replaced by a placeholder; `text`
// itself when it has none.
Ref hide_form(Ref text, PyObject* form)
{
    const int contains = PyUnicode_Contains(text.get(), form);
    if (contains <= 0) {
        return contains < 0 ? Ref() : std::move(text);
    }
    return Ref::steal(PyUnicode_Replace(text.get(), form, K.token_hidden, -1));
}

// The secret (a str) replaced in `text`, both as it is configured and as
// stripped. A secret that is all whitespace hides nothing: it cannot have
// reached an error text as a token.
Ref hide_secret(Ref text, PyObject* secret)
{
    if (!text || secret == nullptr || !PyUnicode_Check(secret)) {
        return text;
    }
    // discord.py strips the token it is given, so an error text may quote
    // the token in that form.
    Ref bare = str_strip(secret);
    if (!bare) {
        return {};
    }
    if (PyUnicode_GET_LENGTH(bare.get()) == 0) {
        return text;
    }
    text = hide_form(std::move(text), secret);
    if (text && PyUnicode_GET_LENGTH(bare.get()) != PyUnicode_GET_LENGTH(secret)) {
        text = hide_form(std::move(text), bare.get());
    }
    return text;
}

}  // namespace

bool read_secret(PyObject* self, Ref& secret)
{
    PyObject* token = nullptr;
    if (PyObject_GetOptionalAttr(self, K.token, &token) < 0) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) {
            return false;
        }
        PyErr_Clear();
    }
    secret = Ref::steal(token);
    return true;
}

bool log_with_value(PyObject* logger, PyObject* method, PyObject* prefix, PyObject* value,
                    PyObject* secret)
{
    Ref text = hide_secret(Ref::steal(PyObject_Format(value, K.empty)), secret);
    Ref message = Ref::steal(text ? PyUnicode_Concat(prefix, text.get()) : nullptr);
    return message && call_method(logger, method, message.get());
}

bool log_text(PyObject* self, PyObject* method, PyObject* text)
{
    Ref logger = text != nullptr ? getattr(self, K.logger) : Ref();
    return logger && call_method(logger.get(), method, text);
}

bool log_for(PyObject* self, PyObject* method, PyObject* prefix, PyObject* value)
{
    Ref logger = getattr(self, K.logger);
    return logger && log_to(logger.get(), self, method, prefix, value);
}

bool log_for_hiding(PyObject* self, PyObject* method, PyObject* prefix, PyObject* value,
                    PyObject* holder)
{
    if (holder == nullptr) {
        return log_for(self, method, prefix, value);
    }
    Ref secret;
    if (!read_secret(holder, secret)) {
        return false;
    }
    // The text without the holder's token, then without the bot's.
    Ref text = hide_secret(Ref::steal(PyObject_Format(value, K.empty)), secret.get());
    return text && log_for(self, method, prefix, text.get());
}

}  // namespace gg
