// The line-aware split of a long text (split="lines").
//
// Rules, on code points, for a str longer than one piece (kLimit):
// - Each piece ends at the last "\n" that leaves the piece within its room,
//   else at the last whitespace (str.isspace) there, else at the room's end
//   (a hard cut). The "\n" or whitespace broken at is dropped; a "\r" just
//   before a "\n" broken at is dropped with it (CRLF is one newline). A hard
//   cut drops nothing.
// - A piece starts at the start of the line holding its first non-whitespace
//   code point: blank lines (whitespace-only lines) there are dropped, the
//   indentation of that line is kept, unless the indentation alone would
//   leave no room for its text, in which case it is dropped too. Once only
//   whitespace is left, no further piece is made, so a text that is all
//   whitespace gives no piece at all and none is ever empty or whitespace-only.
// - A fence line is a line that begins with "```" (at its first column;
//   "~~~" fences are not recognised, as Discord renders none). The first
//   opens a code block, the next closes it, and so on: blocks do not nest,
//   and a block left open at the end of the text stays so. When a block is
//   open at a break, "\n```" closes it at the end of that piece and its
//   opening line (less a final "\r") plus "\n" reopens it at the start of
//   the next, so the language tag carries over; an opening line so long that
//   the two markers would take more than half a piece is reopened as a bare
//   "```" instead.
// - The room of a piece is kLimit less its reopening marker; when a block is
//   open at the break found with that room, the break is searched again in
//   a room 4 code points smaller, to make space for the closing marker. So no
//   piece, markers included, exceeds kLimit.

#include "split.hpp"

#include "text.hpp"

namespace gg {

namespace {

constexpr Py_ssize_t kLimit = 2000;
constexpr Py_ssize_t kClose = 4;  // "\n```"

struct Text {
    int kind;
    const void* data;
    Py_ssize_t n;

    Py_UCS4 at(Py_ssize_t i) const { return PyUnicode_READ(kind, data, i); }
    bool space(Py_ssize_t i) const { return Py_UNICODE_ISSPACE(at(i)); }
    bool fence_at(Py_ssize_t i) const
    {
        return i + 3 <= n && (i == 0 || at(i - 1) == '\n') && at(i) == '`' && at(i + 1) == '`' &&
               at(i + 2) == '`';
    }
    // The first and the last `ch` in [start, stop), or -1: a search of the
    // str's own storage, each code point looked at once.
    Py_ssize_t find(Py_UCS4 ch, Py_ssize_t start, Py_ssize_t stop) const
    {
        return find_char(kind, data, start, stop, ch);
    }
    Py_ssize_t rfind(Py_UCS4 ch, Py_ssize_t start, Py_ssize_t stop) const
    {
        return rfind_char(kind, data, start, stop, ch);
    }
    Py_ssize_t line_end(Py_ssize_t i) const
    {
        const Py_ssize_t end = find('\n', i, n);
        return end < 0 ? n : end;
    }
};

// The block state at `stop`, from the state `open` (opened by the line at
// `opener`) at `start`: fence lines whose "```" lies wholly before `stop`
// toggle it (a hard cut through the marker leaves no fence on either side).
struct Fence {
    bool open = false;
    Py_ssize_t opener = 0;
};

// Only a backtick can begin a fence: the scan goes from one to the next
// (a fence's "```" ends at or before `stop`, so it begins before stop - 2).
Fence fence_at(const Text& t, Fence state, Py_ssize_t start, Py_ssize_t stop)
{
    for (Py_ssize_t i = t.find('`', start, stop - 2); i >= 0; i = t.find('`', i, stop - 2)) {
        if (t.fence_at(i)) {
            state.open = !state.open;
            state.opener = i;
            i += 3;  // the next fence begins after a newline, past this marker
        } else {
            ++i;
        }
    }
    return state;
}

struct Break {
    Py_ssize_t end;   // the piece is [pos, end)
    Py_ssize_t next;  // where the next piece's search starts
};

// The break of a piece starting at `pos` whose first non-whitespace code
// point is at `first` (first - pos < room), within `room` code points.
Break find_break(const Text& t, Py_ssize_t pos, Py_ssize_t first, Py_ssize_t room)
{
    const Py_ssize_t last = pos + room;  // a break code point may sit here
    const Py_ssize_t nl = t.rfind('\n', first + 1, last + 1);
    if (nl >= 0) {
        const Py_ssize_t end = t.at(nl - 1) == '\r' && nl - 1 > first ? nl - 1 : nl;
        return {end, nl + 1};
    }
    for (Py_ssize_t k = last; k > first; --k) {
        if (t.space(k)) {
            return {k, k + 1};
        }
    }
    return {last, last};
}

// marker + text[start:stop] + closer, each part optional.
Ref make_piece(PyObject* text, PyObject* marker, Py_ssize_t start, Py_ssize_t stop, bool close)
{
    Ref piece = Ref::steal(PyUnicode_Substring(text, start, stop));
    if (piece && marker != nullptr) {
        piece = Ref::steal(PyUnicode_Concat(marker, piece.get()));
    }
    if (piece && close) {
        Ref closer = Ref::steal(PyUnicode_FromString("\n```"));
        piece = closer ? Ref::steal(PyUnicode_Concat(piece.get(), closer.get())) : Ref();
    }
    return piece;
}

// The marker that reopens the block opened by the line at `opener`.
Ref reopening(PyObject* text, const Text& t, Py_ssize_t opener)
{
    Py_ssize_t end = t.line_end(opener);
    if (end > opener && t.at(end - 1) == '\r') {
        --end;
    }
    if (end - opener + 1 + kClose > kLimit / 2) {
        end = opener + 3;
    }
    Ref line = Ref::steal(PyUnicode_Substring(text, opener, end));
    Ref newline = line ? Ref::steal(PyUnicode_FromString("\n")) : Ref();
    return newline ? Ref::steal(PyUnicode_Concat(line.get(), newline.get())) : Ref();
}

}  // namespace

Ref split_lines(PyObject* text)
{
    Py_ssize_t recorded = 0;
    return split_lines_from(text, LinesFrom{}, nullptr, 0, recorded);
}

Ref split_lines_from(PyObject* text, LinesFrom from, LinesFrom* starts, Py_ssize_t capacity,
                     Py_ssize_t& recorded)
{
    const Text t{static_cast<int>(PyUnicode_KIND(text)), PyUnicode_DATA(text),
                 PyUnicode_GET_LENGTH(text)};
    Ref pieces = Ref::steal(PyList_New(0));
    Fence fence{from.opener >= 0, from.opener >= 0 ? from.opener : 0};
    Py_ssize_t pos = from.pos;
    recorded = 0;
    while (pieces) {
        if (recorded < capacity) {
            starts[recorded] = LinesFrom{pos, fence.open ? fence.opener : -1};
        }
        Py_ssize_t first = pos;
        while (first < t.n && t.space(first)) {
            ++first;
        }
        if (first == t.n) {
            break;
        }
        const Py_ssize_t line_start = t.rfind('\n', pos, first);
        if (line_start >= 0) {
            pos = line_start + 1;
        }
        Ref marker;
        if (fence.open) {
            marker = reopening(text, t, fence.opener);
            if (!marker) {
                return {};
            }
        }
        const Py_ssize_t room = kLimit - (marker ? PyUnicode_GET_LENGTH(marker.get()) : 0);
        if (first - pos >= room - kClose) {
            pos = first;
        }
        if (t.n - pos <= room) {
            Ref piece = make_piece(text, marker.get(), pos, t.n, false);
            if (!piece || PyList_Append(pieces.get(), piece.get()) < 0) {
                return {};
            }
            recorded += recorded < capacity;
            break;
        }
        Break cut = find_break(t, pos, first, room);
        Fence after = fence_at(t, fence, pos, cut.end);
        if (after.open) {
            cut = find_break(t, pos, first, room - kClose);
            after = fence_at(t, fence, pos, cut.end);
        }
        Ref piece = make_piece(text, marker.get(), pos, cut.end, after.open);
        if (!piece || PyList_Append(pieces.get(), piece.get()) < 0) {
            return {};
        }
        recorded += recorded < capacity;
        fence = after;
        pos = cut.next;
    }
    return pieces;
}

}  // namespace gg
