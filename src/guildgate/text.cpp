// str operations: finding a code point, strip, replace, startswith, slices,
// and ids and mentions from an int's digits.

#include "text.hpp"

#include "attributes.hpp"
#include "constants.hpp"

#include <array>
#include <cstring>

namespace gg {

namespace {

// Narrows the half-open range [start, end) in place. Text that is all whitespace is used up by the
// first loop, so the second doesn't run and the range ends empty; "  a " goes from 0, 4 to 2, 3.
template <typename Char>
void trim_whitespace(const Char* data, Py_ssize_t& start, Py_ssize_t& end)
{
    while (start < end && Py_UNICODE_ISSPACE(data[start])) {
        ++start;
    }
    while (end > start && Py_UNICODE_ISSPACE(data[end - 1])) {
        --end;
    }
}

template <typename Char>
Py_ssize_t find_in(const Char* data, Py_ssize_t start, Py_ssize_t stop, Py_UCS4 ch)
{
    for (Py_ssize_t i = start; i < stop; ++i) {
        if (static_cast<Py_UCS4>(data[i]) == ch) {
            return i;
        }
    }
    return -1;
}

template <typename Char>
Py_ssize_t rfind_in(const Char* data, Py_ssize_t start, Py_ssize_t stop, Py_UCS4 ch)
{
    for (Py_ssize_t i = stop; i > start;) {
        --i;
        if (static_cast<Py_UCS4>(data[i]) == ch) {
            return i;
        }
    }
    return -1;
}

// Whether the str `text` begins with the str `prefix`.
bool str_starts_with(PyObject* text, PyObject* prefix)
{
    const Py_ssize_t size = PyUnicode_GET_LENGTH(prefix);
    // This check bounds every read below, including the one at index 0 for a one-character prefix.
    // An empty prefix passes it and matches any text, as in str.startswith.
    if (size > PyUnicode_GET_LENGTH(text)) {
        return false;
    }
    const int kind = PyUnicode_KIND(text);
    const void* data = PyUnicode_DATA(text);
    const int prefix_kind = PyUnicode_KIND(prefix);
    const void* prefix_data = PyUnicode_DATA(prefix);
    if (size == 1) {  // the usual prefix: one character
        return PyUnicode_READ(kind, data, 0) == PyUnicode_READ(prefix_kind, prefix_data, 0);
    }
    // The kind is the number of bytes per code point, so size times kind is the prefix's length in
    // bytes. Only equal kinds can be compared as raw memory.
    if (kind == prefix_kind) {
        return std::memcmp(data, prefix_data, static_cast<size_t>(size) * static_cast<size_t>(kind)) == 0;
    }
    // A str is stored as wide as its widest character needs, so an ASCII prefix and a text with an
    // emoji differ in kind and are compared by code point.
    for (Py_ssize_t i = 0; i < size; ++i) {
        if (PyUnicode_READ(kind, data, i) != PyUnicode_READ(prefix_kind, prefix_data, i)) {
            return false;
        }
    }
    return true;
}

// The decimal digits of an exact int that fits 64 bits. Discord's ids are such
// ints; writing their digits directly is much cheaper than the general
// conversion and gives the same text as str() and format(id, "").
struct Digits {
    // The longest text, "-9223372036854775808", takes 20 characters, and no terminator is written.
    // `start` points into this buffer, so a copied Digits would still point into the original.
    char buffer[24];
    const char* start;
    Py_ssize_t size;
};

// "00" to "99", back to back.
constexpr std::array<char, 200> kDigitPairs = [] {
    std::array<char, 200> pairs{};
    for (int i = 0; i < 100; ++i) {
        // The pair for i starts at index 2 * i: "47" lies at 94 and 95.
        pairs[2 * i] = static_cast<char>('0' + i / 10);
        pairs[2 * i + 1] = static_cast<char>('0' + i % 10);
    }
    return pairs;
}();

bool digits_of(PyObject* value, Digits& digits)
{
    if (!PyLong_CheckExact(value)) {
        return false;
    }
    long long v;
    auto* number = reinterpret_cast<PyLongObject*>(value);
    if (PyUnstable_Long_IsCompact(number)) {
        v = PyUnstable_Long_CompactValue(number);  // one digit's worth: no conversion needed
    }
    else {
        int overflow;
        v = PyLong_AsLongLongAndOverflow(value, &overflow);
        if (overflow != 0) {
            return false;
        }
    }
    unsigned long long magnitude = v < 0 ? 0ULL - static_cast<unsigned long long>(v)
                                         : static_cast<unsigned long long>(v);
    char* const end = digits.buffer + sizeof digits.buffer;
    char* p = end;
    // Two digits a step: a snowflake id has 17 to 20.
    while (magnitude >= 100) {
        p -= 2;
        std::memcpy(p, kDigitPairs.data() + 2 * (magnitude % 100), 2);
        magnitude /= 100;
    }
    if (magnitude >= 10) {
        p -= 2;
        std::memcpy(p, kDigitPairs.data() + 2 * magnitude, 2);
    }
    else {
        *--p = static_cast<char>('0' + magnitude);
    }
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
    // The maximum character 127 gives one byte per character. Digits hold at least one character,
    // so this is never the shared empty str and may be written to.
    PyObject* text = PyUnicode_New(prefix_size + digits.size + suffix_size, 127);
    if (text != nullptr) {
        Py_UCS1* data = PyUnicode_1BYTE_DATA(text);
        std::memcpy(data, prefix, static_cast<size_t>(prefix_size));
        std::memcpy(data + prefix_size, digits.start, static_cast<size_t>(digits.size));
        std::memcpy(data + prefix_size + digits.size, suffix, static_cast<size_t>(suffix_size));
    }
    return Ref::steal(text);
}

}  // namespace

// str(value)
Ref str_of(PyObject* value)
{
    Digits digits;
    if (digits_of(value, digits)) {
        return ascii_text("", 0, digits, "", 0);
    }
    return Ref::steal(PyObject_Str(value));
}

namespace {

// One of the bot's mention strings, "<@" + id + ">" or "<@!" + id + ">", the id
// rendered as format(id, "").
template <size_t N>
Ref mention_of(const char (&open)[N], PyObject* id)
{
    Digits digits;
    if (digits_of(id, digits)) {
        // N counts the literal's terminating null, so N - 1 characters are copied: 2 for "<@".
        return ascii_text(open, N - 1, digits, ">", 1);
    }
    // The opening and ">" take N characters together, which leaves 20 for the id; the size is a
    // starting allocation and the writer grows past it.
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
        // Subclasses of int and str come here too, because they may define their own __format__.
        Ref text = Ref::steal(PyObject_Format(id, K.empty));
        ok = text && PyUnicodeWriter_WriteStr(writer, text.get()) == 0;
    }
    if (!ok || PyUnicodeWriter_WriteChar(writer, '>') < 0) {
        // The writer must be given up exactly once: discarded here, or consumed by Finish below.
        PyUnicodeWriter_Discard(writer);
        return {};
    }
    return Ref::steal(PyUnicodeWriter_Finish(writer));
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
        // The count of 3 includes `text` as the receiver. The offset flag lets the call overwrite
        // args[0] for a while, which the local array allows.
        replaced = Ref::steal(
            PyObject_VectorcallMethod(K.replace, args, 3 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    }
    return replaced ? strip(replaced.get()) : Ref();
}

}  // namespace

Py_ssize_t find_char(int kind, const void* data, Py_ssize_t start, Py_ssize_t stop, Py_UCS4 ch)
{
    if (start >= stop) {
        return -1;
    }
    switch (kind) {
    case PyUnicode_1BYTE_KIND: {
        if (ch > 0xff) {
            return -1;
        }
        const auto* chars = static_cast<const Py_UCS1*>(data);
        const void* hit =
            std::memchr(chars + start, static_cast<int>(ch), static_cast<size_t>(stop - start));
        return hit != nullptr ? static_cast<const Py_UCS1*>(hit) - chars : -1;
    }
    case PyUnicode_2BYTE_KIND:
        return ch > 0xffff ? -1 : find_in(static_cast<const Py_UCS2*>(data), start, stop, ch);
    default:
        return find_in(static_cast<const Py_UCS4*>(data), start, stop, ch);
    }
}

Py_ssize_t rfind_char(int kind, const void* data, Py_ssize_t start, Py_ssize_t stop, Py_UCS4 ch)
{
    if (start >= stop) {
        return -1;
    }
    switch (kind) {
    case PyUnicode_1BYTE_KIND: {
        if (ch > 0xff) {
            return -1;
        }
        const auto* chars = static_cast<const Py_UCS1*>(data);
        // memrchr: glibc's, as CPython's own str.rfind uses it.
        const void* hit =
            memrchr(chars + start, static_cast<int>(ch), static_cast<size_t>(stop - start));
        return hit != nullptr ? static_cast<const Py_UCS1*>(hit) - chars : -1;
    }
    case PyUnicode_2BYTE_KIND:
        return ch > 0xffff ? -1 : rfind_in(static_cast<const Py_UCS2*>(data), start, stop, ch);
    default:
        return rfind_in(static_cast<const Py_UCS4*>(data), start, stop, ch);
    }
}

// `s` must be a str, since its length and data are read unchecked. A subclass is accepted, but its
// own strip() is not called.
Ref str_strip(PyObject* s)
{
    const Py_ssize_t length = PyUnicode_GET_LENGTH(s);
    Py_ssize_t start = 0;
    Py_ssize_t end = length;
    switch (PyUnicode_KIND(s)) {
    case PyUnicode_1BYTE_KIND:
        trim_whitespace(PyUnicode_1BYTE_DATA(s), start, end);
        break;
    case PyUnicode_2BYTE_KIND:
        trim_whitespace(PyUnicode_2BYTE_DATA(s), start, end);
        break;
    default:
        trim_whitespace(PyUnicode_4BYTE_DATA(s), start, end);
        break;
    }
    // An untouched subclass instance goes on to the substring call, which makes an exact str of
    // it.
    if (start == 0 && end == length && PyUnicode_CheckExact(s)) {
        return Ref::borrow(s);  // as str.strip() returns an exact str it leaves whole
    }
    return Ref::steal(PyUnicode_Substring(s, start, end));
}

Ref strip(PyObject* text)
{
    // A subclass may override strip(), so only an exact str takes the direct route.
    return PyUnicode_CheckExact(text) ? str_strip(text) : call_method(text, K.strip);
}

Ref starts_with(PyObject* text, PyObject* prefix)
{
    if (!PyUnicode_CheckExact(text)) {
        // The method's own result is passed on as it is, not necessarily a bool, so callers test
        // its truth.
        return call_method(text, K.startswith, prefix);
    }
    return Ref::borrow(str_starts_with(text, prefix) ? Py_True : Py_False);
}

Ref slice(PyObject* text, Py_ssize_t start, Py_ssize_t stop)
{
    if (PyUnicode_CheckExact(text)) {
        // A stop past the end is cut to the length, but a negative index raises IndexError instead
        // of counting from the end, so both bounds must be non-negative.
        return Ref::steal(PyUnicode_Substring(text, start, stop));
    }
    Ref lower = Ref::steal(PyLong_FromSsize_t(start));
    Ref upper = Ref::steal(stop == PY_SSIZE_T_MAX ? Py_NewRef(Py_None) : PyLong_FromSsize_t(stop));
    // If either bound could not be made, null is carried through to the return with the exception
    // still set.
    Ref range = Ref::steal(lower && upper ? PySlice_New(lower.get(), upper.get(), nullptr) : nullptr);
    return Ref::steal(range ? PyObject_GetItem(text, range.get()) : nullptr);
}

Ref int_of(PyObject* value)
{
    if (PyLong_CheckExact(value)) {
        return Ref::borrow(value);
    }
    // 19 digits stay below 2**64; a chat id is a snowflake of at most 20.
    constexpr Py_ssize_t kMaxDigits = 19;
    // Zero stands for any value that can't be read here, and also for an empty str, for which
    // int() raises ValueError.
    const Py_ssize_t n = PyUnicode_CheckExact(value) && PyUnicode_KIND(value) == PyUnicode_1BYTE_KIND
                             ? PyUnicode_GET_LENGTH(value)
                             : 0;
    if (n == 0 || n > kMaxDigits) {
        return Ref::steal(PyNumber_Long(value));
    }
    const Py_UCS1* digits = PyUnicode_1BYTE_DATA(value);
    unsigned long long number = 0;
    for (Py_ssize_t i = 0; i < n; ++i) {
        // Characters below '0' wrap to a large unsigned number, so one comparison rejects both
        // sides. Text such as "-5", " 5" or "1_000" then goes to int(), which accepts it.
        const unsigned digit = digits[i] - static_cast<unsigned>('0');
        if (digit > 9) {
            return Ref::steal(PyNumber_Long(value));
        }
        // "042" goes 0, 4, 42.
        number = number * 10 + digit;
    }
    return Ref::steal(PyLong_FromUnsignedLongLong(number));
}

Ref str_of_path(PyObject* obj, PyObject* first, AttrAnswers& first_answers, PyObject* second,
                AttrAnswers& second_answers, Ref* value, PyObject* earlier, PyObject* earlier_str)
{
    Ref outer = read_attr(obj, first, first_answers);
    Ref inner = outer ? read_attr(outer.get(), second, second_answers) : Ref();
    if (!inner) {
        return {};
    }
    // `earlier` is held by the caller, so an object at its address is it.
    Ref text = inner.get() == earlier && earlier_str != nullptr && PyLong_CheckExact(earlier)
                   ? Ref::borrow(earlier_str)
                   : str_of(inner.get());
    if (value != nullptr && text) {
        *value = std::move(inner);
    }
    return text;
}

namespace {

// Whether the str holds "<@", with which both mention strings begin.
bool holds_mention_opening(PyObject* text)
{
    const int kind = PyUnicode_KIND(text);
    const void* data = PyUnicode_DATA(text);
    const Py_ssize_t n = PyUnicode_GET_LENGTH(text);
    for (Py_ssize_t i = find_char(kind, data, 0, n - 1, '<'); i >= 0;
         i = find_char(kind, data, i + 1, n - 1, '<')) {
        if (PyUnicode_READ(kind, data, i + 1) == '@') {
            return true;
        }
    }
    return false;
}

}  // namespace

template <size_t N>
Ref remove_mention_and_strip(PyObject* text, const char (&open)[N], PyObject* id)
{
    static_assert(N >= 3);  // open[1] is a character of the opening
    // An exact str without "<@" holds no mention: its replace gives the str
    // itself back, so the mention string is not made (an exact int's digits
    // are all it takes, and writing them runs no one's code).
    if (PyUnicode_CheckExact(text) && PyLong_CheckExact(id) && open[0] == '<' && open[1] == '@' &&
        !holds_mention_opening(text)) {
        return str_strip(text);
    }
    Ref mention = mention_of(open, id);
    return mention ? remove_and_strip(text, mention.get()) : Ref();
}

// The template's body is visible only in this source file, so callers elsewhere link to these two
// instantiations. The lengths 3 and 4 include the terminating null; an opening of another length
// needs its own line here.
template Ref remove_mention_and_strip(PyObject* text, const char (&open)[3], PyObject* id);
template Ref remove_mention_and_strip(PyObject* text, const char (&open)[4], PyObject* id);

}  // namespace gg
