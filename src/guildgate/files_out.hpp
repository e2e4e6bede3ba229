// Files that go out with a reply: the files a response carries, and a long
// reply's whole text as reply.md (long_replies="file").
//
// A response's files are read into a list of entries, one per file, in
// order: (name, path) for a path, (name, bytes) for a pair, None for an item
// that is neither or a file that could not be read (each logged once, by its
// file name). A message's discord.File objects are made from its entries
// just before it is sent, since discord.py closes them once the request is
// done: a send retried (the DM fallback, an expired invocation's channel)
// opens its files afresh.
#pragma once

#include "attributes.hpp"
#include "constants.hpp"
#include "ref.hpp"

namespace gg {

// The most files Discord takes with one message.
inline constexpr Py_ssize_t kFilesPerMessage = 10;

// When the response's type declares `files` (a class attribute, a property
// or slot, or a dataclass field), response.files read: 1 with `entries` the
// new list of entries of a non-empty one; 0 when the type declares none or
// the response carries none; -1 on failure. A value that is no list or
// tuple, and each item that is neither a path nor a (name, bytes) pair, gets
// one log line and an entry None.
int read_declared_files(PyObject* self, PyObject* response, Ref& entries);

// Whether instances of a type have `files` by the type's own description,
// kept for the last type asked about while its version tag stands.
struct FilesDeclared {
    PyTypeObject* type = nullptr;
    unsigned int version = 0;
    bool files = false;
};
extern FilesDeclared files_declared;

// Where a response keeps its files, for the types the reads last saw.
extern AttrAnswers response_files;

// The rest of read_files once response.files was read as `value` (a new
// reference, NULL when the read failed): its entries, or the failure.
int files_read(PyObject* self, PyObject* value, Ref& entries);

// Inline for the usual response: a type already asked about, whose files
// are none or an empty list.
inline int read_files(PyObject* self, PyObject* response, Ref& entries)
{
    PyTypeObject* type = Py_TYPE(response);
    if (files_declared.type != type || files_declared.version != type->tp_version_tag)
        [[unlikely]] {
        return read_declared_files(self, response, entries);
    }
    if (!files_declared.files) {
        return 0;
    }
    PyObject* value = read_attr(response, K.files, response_files).release();
    if (value != nullptr && PyList_CheckExact(value) && PyList_GET_SIZE(value) == 0) {
        Py_DECREF(value);
        return 0;
    }
    return files_read(self, value, entries);
}

// 1 when `self` was given long_replies="file" and `length` is above its
// file_over; 0 when not; -1 on failure.
int reply_goes_as_file(PyObject* self, Py_ssize_t length);

// [("reply.md", text in UTF-8)] + the entries of `files` (NULL: none).
Ref with_reply_file(PyObject* text, PyObject* files);

// The entries of `files` without the first (reply.md): a new list, or an
// empty Ref with no error set when none is left.
Ref without_reply_file(PyObject* files);

// entries[start:start + kFilesPerMessage], a new list.
Ref files_batch(PyObject* entries, Py_ssize_t start);

// A discord.File for each entry of `batch` (None entries skipped), opened
// now; an entry whose file cannot be read is logged by its name and becomes
// None in `batch`. A new list; NULL on failure.
Ref open_files(PyObject* self, PyObject* globals, PyObject* batch);

// The files of `batch` opened for a message of files only (open_files): 1
// with `opened` the new list when one at least could be read; 0 when none
// could (each logged, and None in `batch`), so that nothing is posted
// (Discord refuses a message with neither text nor files); -1 on failure.
// With `reopened` (the send opens them itself: a slash invocation's reply
// target), the files are closed again and `opened` is left empty.
int open_files_only(PyObject* self, PyObject* globals, PyObject* batch, bool reopened,
                    Ref& opened);

// The discord.File objects of a message whose send ended, closed (their
// close() again where discord.py closed them already: a send that failed
// before its request, as a user's whose DM could not be opened, leaves them
// open) and `opened` cleared. The exception being raised, if any, is kept;
// false with the failure of a close raised (chained to it) otherwise.
bool close_opened(PyObject*& opened);

// The None entries of `batch` (the batch starting at `start`) made None in
// `entries` too, so that a retried send does not log them again.
void note_left_out(PyObject* entries, Py_ssize_t start, PyObject* batch);

// Whether some entry of `entries` is None: a file was left out.
bool any_left_out(PyObject* entries);

// The answer of a call whose text and files went (borrowed): True, or False
// when a file was left out, which was logged, so that the call counts as a
// send failure of `self`.
PyObject* files_answer(PyObject* self, PyObject* entries);

// `exc` is Discord refusing an upload (discord.HTTPException with status 403
// or 413, or Discord's code 40005, request entity too large): 1 or 0; -1 on
// failure.
int upload_refused(PyObject* globals, PyObject* exc);

// The line logged when a reply sent as a file was refused and goes out in
// pieces instead, the refusal being `exc`; the token of `holder` (the
// interaction the reply answers; NULL: none) kept out of it too.
bool log_file_refused(PyObject* self, PyObject* exc, PyObject* holder);

}  // namespace gg
