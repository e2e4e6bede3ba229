// Streaming an answer: stream_message delivers response.text followed by
// every str that `chunks` yields, as messages that grow while it is written.
//
// The chunks are read by a task of their own (`read`, below) into a list
// the body shares with it, so that they keep arriving while a write is in
// flight or Discord's rate limit holds one back: each write carries the
// newest text, and stale edits never queue up. The body does one write at a
// time. Each message is written (posted, then edited) at most once every
// stream_interval seconds of the loop's clock, the last write included. The
// whole text so far is cut as send_message cuts it (split="chars" or
// "lines"): every piece but the last is final, its message's next write is
// that piece, and the next message is posted at once, not held back by the
// previous one's interval. At the end every message holds the piece a
// plain send of the whole text would have sent.
//
// The target is found as send_message finds it, and its turn is held for
// the whole stream. A pending slash invocation gets the stream in its
// original response and later pieces as followups; once Discord no longer
// knows it, the rest goes to its channel. A private invocation's are
// ephemeral, and its fallback is its user's DM. A message deleted while it grows
// (an edit answered NotFound) is replaced by a new one, after one line.

#include "stream_message.hpp"

#include "adapter_state.hpp"
#include "attributes.hpp"
#include "body.hpp"
#include "code.hpp"
#include "constants.hpp"
#include "discord_errors.hpp"
#include "files_out.hpp"
#include "function.hpp"
#include "globals.hpp"
#include "lines.hpp"
#include "log_lines.hpp"
#include "outbound.hpp"
#include "settings.hpp"
#include "slash_invoke.hpp"
#include "split.hpp"
#include "text.hpp"
#include "turns.hpp"
#include "typing_indicator.hpp"

namespace gg {

namespace {

enum StreamSlot : int {
    // The code object's locals.
    kSelf, kResponse, kChunks, kChannel, kText, kChunk, kError, kPiece,
    // Kept across awaits besides them: the target id, the turn (Py_True
    // while held, the queued future while waiting), the reply reference of
    // the first message, the pending slash invocation the stream answers
    // (until it falls back to its channel), the running loop, the interval
    // (a float), with split="lines" where its cut resumes (a tuple: a
    // piece's index, its start, and the opener of the block open there or
    // -1), the list shared with the reader, the reader's task, the
    // messages, the index being written, and Py_True once the first write
    // went out.
    kTarget, kTurn, kReplyId, kReference, kInteraction, kLoop, kInterval, kLines, kShared,
    kReader, kMessages, kWriting, kWritten,
    // The length of response.text, and the timer that ends a wait for a
    // message's next write.
    kBase, kTimer,
    // Py_True while the target is a partial messageable whose first post
    // has not gone out (the id may name a user instead).
    kPartial,
    // Py_True while the stream answers a private invocation: through it,
    // ephemeral, or in its user's DM (kChannel is then that DM's target).
    kPrivate,
    // The response's files (files_out.hpp), which go out once the text has,
    // and the batch being sent.
    kFiles, kBatch, kStreamSlots
};
enum StreamPoint : int {
    kAwaitTurn = 1, kAwaitDm = 2, kAwaitWrite = 3, kAwaitWake = 4, kAwaitUser = 5,
    kAwaitFiles = 6
};

// The list the body and the reader share.
enum SharedItem : Py_ssize_t {
    kSharedPending,   // the chunks read and not yet taken, a list of str
    kSharedWake,      // the future the body waits on while idle, or None
    kSharedDone,      // True once the chunks have ended (or failed)
    kSharedFailure,   // the Exception that ended them, or None
    kSharedIterator,  // the async iterator
    // While the body waits for a message's next write: how many characters
    // of chunks (counted from the first) make a new message, whose post
    // ends the wait at once; None: any chunk ends it.
    kSharedWakeAt,
    kSharedItems
};

// A message of the stream: [handle, shown, time]. The handle is what its
// post gave back (None while it is to be posted, False for a piece of
// whitespace alone, which Discord refuses and nobody sees); shown is the
// text it holds, time the loop's time of its last write.
enum MessageItem : Py_ssize_t { kHandle, kShown, kTime, kMessageItems };


constexpr double kDefaultInterval = 1.0;

// The reader's task is cancelled when the stream ends before the chunks do.
// The exception being raised, if any, is kept.
void stop_reader(Coroutine* co)
{
    PyObject* exc = PyErr_GetRaisedException();
    PyObject* timer = co->slots[kTimer];
    co->slots[kTimer] = nullptr;
    if (timer != nullptr) {
        if (!call_method(timer, K.cancel)) {
            PyErr_WriteUnraisable(timer);
        }
        Py_DECREF(timer);
    }
    PyObject* shared = co->slots[kShared];
    if (shared != nullptr && PyList_Check(shared) && PyList_GET_SIZE(shared) == kSharedItems) {
        PyObject* none = Py_None;
        PyList_SetItem(shared, kSharedWake, Py_NewRef(none));
    }
    PyObject* reader = co->slots[kReader];
    co->slots[kReader] = nullptr;
    if (reader == nullptr) {
        if (exc != nullptr) {
            PyErr_SetRaisedException(exc);
        }
        return;
    }
    Ref done = call_method(reader, K.done);
    const int finished = done ? PyObject_IsTrue(done.get()) : -1;
    Ref cancelled = finished == 0 ? call_method(reader, K.cancel) : Ref();
    if (finished < 0 || (finished == 0 && !cancelled)) {
        PyErr_WriteUnraisable(reader);
    }
    Py_DECREF(reader);
    if (exc != nullptr) {
        PyErr_SetRaisedException(exc);
    }
}

// The interaction the stream answers, through it or through its reply
// target; empty when it answers none. False on failure.
bool answered_interaction(Coroutine* co, Ref& interaction)
{
    interaction = Ref::borrow(co->slots[kInteraction]);
    if (!interaction && co->slots[kPrivate] != nullptr) [[unlikely]] {
        interaction = slash_target_interaction(co->slots[kChannel]);
        return interaction || !PyErr_Occurred();
    }
    return true;
}

// The line of a failed stream, `failure` its exception. A stream that
// answers an invocation (through it, or in its user's DM through its reply
// target) keeps the interaction's token out of it too, and a private one is
// pending again, so that a retry of its answer is private too.
bool log_stream_failed(Coroutine* co, PyObject* failure)
{
    Ref interaction;
    if (!answered_interaction(co, interaction)) {
        return false;
    }
    return log_for_hiding(co->slots[kSelf], K.error, K.stream_failed, failure,
                          interaction.get()) &&
           (co->slots[kPrivate] == nullptr ||
            slash_answer_failed(co->slots[kSelf], nullptr, interaction.get()));
}

// except Exception as e: log it and answer False.
Outcome stream_failed(Coroutine* co, PyObject** result)
{
    // The reader stops first, the exception kept raised meanwhile.
    stop_reader(co);
    Caught e(co);
    if (!e) {
        return Outcome::Error;
    }
    co->slots[kError] = Py_NewRef(e.get());
    co->line = StreamMessageLine::kLogStreamFailed;
    if (!log_stream_failed(co, e.get())) {
        return Outcome::Error;
    }
    count(co->slots[kSelf], kSendFailures);
    Py_CLEAR(co->slots[kError]);
    return return_value(Py_False, result);
}

// As send_message leaves its turn: to the next sender, or out of the queue.
void leave_turn(Coroutine* co, bool failed)
{
    PyObject* turn = co->slots[kTurn];
    if (turn == nullptr) {
        return;
    }
    co->slots[kTurn] = nullptr;
    end_turn(co->slots[kSelf], co->slots[kTarget], turn, co->func->globals, failed);
}

// The shared list, checked: its items are read with the types given them.
PyObject* shared_of(PyObject* shared)
{
    if (shared == nullptr || !PyList_Check(shared) || PyList_GET_SIZE(shared) != kSharedItems ||
        !PyList_Check(PyList_GET_ITEM(shared, kSharedPending))) {
        PyErr_SetString(PyExc_TypeError, "a stream's shared state must be its list");
        return nullptr;
    }
    return shared;
}

// Ends the wait of a future (the body's, for chunks or a write's time)
// unless it has ended already: the timer's callback.
PyObject* end_wait(PyObject*, PyObject* wake)
{
    Ref done = call_method(wake, K.done);
    const int finished = done ? PyObject_IsTrue(done.get()) : -1;
    if (finished != 0) {
        return finished > 0 ? Py_NewRef(Py_None) : nullptr;
    }
    return call_method(wake, K.set_result, Py_None).release();
}

PyMethodDef end_wait_def = {"end_wait", end_wait, METH_O, nullptr};

// The callable of end_wait, made once.
PyObject* end_wait_function()
{
    static PyObject* function = nullptr;
    if (function == nullptr) {
        function = PyCFunction_New(&end_wait_def, nullptr);
    }
    return function;
}

// Wakes the body when it waits for chunks; with `read` (the characters of
// chunks read so far), only when they reach the count it waits for.
bool wake_body(PyObject* shared, Py_ssize_t read = -1)
{
    Ref wake = Ref::borrow(PyList_GET_ITEM(shared, kSharedWake));
    if (wake.get() == Py_None) {
        return true;
    }
    PyObject* wake_at = PyList_GET_ITEM(shared, kSharedWakeAt);
    if (read >= 0 && wake_at != Py_None) {
        const Py_ssize_t needed = PyLong_Check(wake_at) ? PyLong_AsSsize_t(wake_at) : 0;
        if (needed < 0 && PyErr_Occurred()) {
            return false;
        }
        if (read < needed) {
            return true;
        }
    }
    if (PyList_SetItem(shared, kSharedWake, Py_NewRef(Py_None)) < 0) {
        return false;
    }
    Ref done = call_method(wake.get(), K.done);
    const int finished = done ? PyObject_IsTrue(done.get()) : -1;
    if (finished != 0) {
        return finished > 0;
    }
    return static_cast<bool>(call_method(wake.get(), K.set_result, Py_None));
}

// The chunks have ended; `failure` (or NULL) is why, when they failed.
bool chunks_ended(PyObject* shared, PyObject* failure)
{
    if (PyList_SetItem(shared, kSharedDone, Py_NewRef(Py_True)) < 0 ||
        (failure != nullptr && PyList_SetItem(shared, kSharedFailure, Py_NewRef(failure)) < 0)) {
        return false;
    }
    return wake_body(shared);
}

// TypeError for a chunk that is no str.
void chunk_not_str(PyObject* chunk)
{
    PyErr_Format(PyExc_TypeError, "stream chunks must be str, not %T", chunk);
}

// ---------------------------------------------------------------------------
// The reader: `async for chunk in chunks`, each one into the shared list.

enum ReadSlot : int { kReadChunk, kReadSlots };
enum ReadPoint : int { kAwaitChunk = 1 };

Ref reader_shared(Coroutine* co)
{
    Ref shared = captured_self(co);
    return shared && shared_of(shared.get()) != nullptr ? std::move(shared) : Ref();
}

// The next chunk is awaited; `shared` is the list, when the caller has it
// (checked again: the wake before ran Python code).
Outcome read_next(Coroutine* co, Ref shared = {})
{
    co->line = StreamReadLine::kRead;
    if (!shared) {
        shared = reader_shared(co);
    }
    else if (shared_of(shared.get()) == nullptr) {
        return Outcome::Error;
    }
    if (!shared) {
        return Outcome::Error;
    }
    Ref iterator = Ref::borrow(PyList_GET_ITEM(shared.get(), kSharedIterator));
    PyTypeObject* type = Py_TYPE(iterator.get());
    Ref next = type->tp_as_async != nullptr && type->tp_as_async->am_anext != nullptr
                   ? Ref::steal(type->tp_as_async->am_anext(iterator.get()))
                   : call_method(iterator.get(), K.__anext__);
    return await_on(co, std::move(next), kAwaitChunk) ? Outcome::Await : Outcome::Error;
}

// The chunks ended or failed: the body is told, and the reader ends.
Outcome read_ended(Coroutine* co, PyObject** result)
{
    PyObject* failure = nullptr;
    if (PyErr_ExceptionMatches(PyExc_StopAsyncIteration)) {
        PyErr_Clear();
    }
    else if (PyErr_ExceptionMatches(PyExc_Exception)) {
        note_traceback(co);
        failure = PyErr_GetRaisedException();
    }
    else {
        return Outcome::Error;
    }
    Ref held = Ref::steal(failure);
    Ref shared = reader_shared(co);
    if (!shared || !chunks_ended(shared.get(), held.get())) {
        return Outcome::Error;
    }
    return return_value(Py_None, result);
}

Outcome read_chunk(Coroutine* co, PyObject* chunk, PyObject** result)
{
    co->line = StreamReadLine::kChunk;
    if (!PyUnicode_Check(chunk)) {
        chunk_not_str(chunk);
        return read_ended(co, result);
    }
    Ref shared = reader_shared(co);
    co->position += PyUnicode_GET_LENGTH(chunk);
    if (!shared || PyList_Append(PyList_GET_ITEM(shared.get(), kSharedPending), chunk) < 0 ||
        !wake_body(shared.get(), co->position)) {
        return Outcome::Error;
    }
    return read_next(co, std::move(shared));
}

Outcome read_body(Coroutine* co, PyObject* sent, PyObject** result)
{
    if (co->state == kNotStarted) {
        return read_next(co);
    }
    return sent != nullptr ? read_chunk(co, sent, result) : read_ended(co, result);
}

// ---------------------------------------------------------------------------
// The body

// A new list [None, None, False, None, iterator].
Ref new_shared(PyObject* iterator)
{
    Ref pending = Ref::steal(PyList_New(0));
    Ref shared = Ref::steal(pending ? PyList_New(kSharedItems) : nullptr);
    if (!shared) {
        return {};
    }
    PyList_SET_ITEM(shared.get(), kSharedPending, pending.release());
    PyList_SET_ITEM(shared.get(), kSharedWake, Py_NewRef(Py_None));
    PyList_SET_ITEM(shared.get(), kSharedDone, Py_NewRef(Py_False));
    PyList_SET_ITEM(shared.get(), kSharedFailure, Py_NewRef(Py_None));
    PyList_SET_ITEM(shared.get(), kSharedIterator, Py_NewRef(iterator));
    PyList_SET_ITEM(shared.get(), kSharedWakeAt, Py_NewRef(Py_None));
    return shared;
}

// A plain iterable is read at once, up to its end or its failure.
bool drain(Coroutine* co, PyObject* iterator)
{
    PyObject* shared = co->slots[kShared];
    PyObject* pending = PyList_GET_ITEM(shared, kSharedPending);
    for (;;) {
        Ref chunk = Ref::steal(PyIter_Next(iterator));
        if (!chunk) {
            break;
        }
        if (!PyUnicode_Check(chunk.get())) {
            chunk_not_str(chunk.get());
            break;
        }
        if (PyList_Append(pending, chunk.get()) < 0) {
            return false;
        }
    }
    if (!PyErr_Occurred()) {
        return chunks_ended(shared, nullptr);
    }
    if (!PyErr_ExceptionMatches(PyExc_Exception)) {
        return false;
    }
    note_traceback(co);
    Ref failure = Ref::steal(PyErr_GetRaisedException());
    return chunks_ended(shared, failure.get());
}

// The chunks start arriving: an async iterable is read by a task of its
// own, a plain one at once.
bool start_reading(Coroutine* co)
{
    co->line = StreamMessageLine::kChunks;
    PyObject* chunks = co->slots[kChunks];
    PyTypeObject* type = Py_TYPE(chunks);
    PyObject* aiter = nullptr;
    const int is_async = type->tp_as_async != nullptr && type->tp_as_async->am_aiter != nullptr
                             ? 1
                             : PyObject_GetOptionalAttr(chunks, K.__aiter__, &aiter);
    Py_XDECREF(aiter);
    if (is_async < 0) {
        return false;
    }
    Ref asyncio = load_global(co->func->globals, K.asyncio);
    Ref loop = asyncio ? call_method(asyncio.get(), K.get_running_loop) : Ref();
    if (!loop) {
        return false;
    }
    co->slots[kLoop] = loop.release();
    if (is_async == 0) {
        Ref iterator = Ref::steal(PyObject_GetIter(chunks));
        co->slots[kShared] = iterator ? new_shared(iterator.get()).release() : nullptr;
        return co->slots[kShared] != nullptr && drain(co, iterator.get());
    }
    Ref iterator = type->tp_as_async != nullptr && type->tp_as_async->am_aiter != nullptr
                       ? Ref::steal(type->tp_as_async->am_aiter(chunks))
                       : call_method(chunks, K.__aiter__);
    co->slots[kShared] = iterator ? new_shared(iterator.get()).release() : nullptr;
    if (co->slots[kShared] == nullptr) {
        return false;
    }
    Ref cell = Ref::steal(PyCell_New(co->slots[kShared]));
    Ref read = cell ? new_function(stream_read_spec, co->func->globals, nullptr, cell.get(), nullptr)
                     : Ref();
    Ref coroutine = read ? Ref::steal(PyObject_CallNoArgs(read.get())) : Ref();
    co->slots[kReader] =
        coroutine ? call_method(co->slots[kLoop], K.create_task, coroutine.get()).release() : nullptr;
    return co->slots[kReader] != nullptr;
}

// Whether `text` holds anything but whitespace: Discord refuses a message
// of whitespace alone.
bool visible(PyObject* text)
{
    const Py_ssize_t n = PyUnicode_GET_LENGTH(text);
    const int kind = PyUnicode_KIND(text);
    const void* data = PyUnicode_DATA(text);
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (!Py_UNICODE_ISSPACE(PyUnicode_READ(kind, data, i))) {
            return true;
        }
    }
    return false;
}

// The text so far takes the chunks read meanwhile.
bool take_chunks(Coroutine* co, PyObject* shared)
{
    PyObject* pending = PyList_GET_ITEM(shared, kSharedPending);
    if (PyList_GET_SIZE(pending) == 0) {
        return true;
    }
    // One chunk, the usual case between two steps, is added as it is.
    Ref taken = PyList_GET_SIZE(pending) == 1 ? Ref::borrow(PyList_GET_ITEM(pending, 0))
                                              : Ref::steal(PyUnicode_Join(K.empty, pending));
    Ref text = taken ? Ref::steal(PyUnicode_Concat(co->slots[kText], taken.get())) : Ref();
    if (!text || PyList_SetSlice(pending, 0, PyList_GET_SIZE(pending), nullptr) < 0) {
        return false;
    }
    Py_SETREF(co->slots[kText], text.release());
    return true;
}

// The starts of pieces a step keeps, for its cut to resume from: a few, as
// a message's final piece is written one at a time.
constexpr Py_ssize_t kStarts = 8;

// The index of the piece the cut of split="lines" resumes at.
Py_ssize_t lines_from_index(Coroutine* co)
{
    return PyLong_AsSsize_t(PyTuple_GET_ITEM(co->slots[kLines], 0));
}

// The pieces a plain send of the text so far would send (with split="lines",
// those from where its cut resumes, their starts into `starts`): a list, or
// the text itself while it fits in one message.
struct Pieces {
    Ref list;
    Ref whole;  // the text kept, when it is the one piece

    explicit operator bool() const { return whole || list; }
    Py_ssize_t size() const { return whole ? 1 : PyList_GET_SIZE(list.get()); }
    PyObject* at(Py_ssize_t i) const { return whole ? whole.get() : PyList_GET_ITEM(list.get(), i); }
};

Pieces pieces_of(Coroutine* co, LinesFrom* starts, Py_ssize_t& recorded)
{
    PyObject* text = co->slots[kText];
    const Py_ssize_t length = PyUnicode_GET_LENGTH(text);
    recorded = 0;
    Pieces pieces;
    if (length <= kPieceLength) {
        pieces.whole = Ref::borrow(text);
        return pieces;
    }
    PyObject* from = co->slots[kLines];
    if (from == nullptr) {
        pieces.list = split_text(text, length);
        return pieces;
    }
    const LinesFrom at{PyLong_AsSsize_t(PyTuple_GET_ITEM(from, 1)),
                       PyLong_AsSsize_t(PyTuple_GET_ITEM(from, 2))};
    pieces.list = split_lines_from(text, at, starts, kStarts, recorded);
    return pieces;
}

// With split="lines", the cut resumes from here on at the first message not
// yet final (or the last start kept before it): the pieces before it hold
// their final text.
bool settle_lines(Coroutine* co, Py_ssize_t offset, const LinesFrom* starts, Py_ssize_t recorded)
{
    const Py_ssize_t k = co->position - offset < recorded ? co->position - offset : recorded - 1;
    if (k <= 0) {
        return true;
    }
    PyObject* from = Py_BuildValue("(nnn)", offset + k, starts[k].pos, starts[k].opener);
    if (from == nullptr) {
        return false;
    }
    Py_SETREF(co->slots[kLines], from);
    return true;
}

double seconds_of(PyObject* value)
{
    return PyFloat_Check(value) ? PyFloat_AS_DOUBLE(value) : PyFloat_AsDouble(value);
}

Ref new_message(PyObject* time)
{
    Ref message = Ref::steal(PyList_New(kMessageItems));
    if (message) {
        PyList_SET_ITEM(message.get(), kHandle, Py_NewRef(Py_None));
        PyList_SET_ITEM(message.get(), kShown, Py_NewRef(Py_None));
        PyList_SET_ITEM(message.get(), kTime, Py_NewRef(time));
    }
    return message;
}

// The message list, checked: each one a list of its three items.
PyObject* message_at(PyObject* messages, Py_ssize_t i)
{
    PyObject* message = PyList_GET_ITEM(messages, i);
    if (!PyList_Check(message) || PyList_GET_SIZE(message) != kMessageItems) {
        PyErr_SetString(PyExc_TypeError, "a streamed message's record must be its list");
        return nullptr;
    }
    return message;
}

Outcome step(Coroutine* co, PyObject** result);

// Writes `piece` to message `index`: its post when it has none, else its edit.
Outcome write(Coroutine* co, Py_ssize_t index, PyObject* piece, PyObject* now, PyObject** result)
{
    PyObject* messages = co->slots[kMessages];
    if (index == PyList_GET_SIZE(messages)) {
        Ref message = new_message(now);
        if (!message || PyList_Append(messages, message.get()) < 0) {
            return stream_failed(co, result);
        }
    }
    PyObject* message = message_at(messages, index);
    if (message == nullptr || PyList_SetItem(message, kTime, Py_NewRef(now)) < 0) {
        return stream_failed(co, result);
    }
    Py_XSETREF(co->slots[kPiece], Py_NewRef(piece));
    Py_XSETREF(co->slots[kWriting], PyLong_FromSsize_t(index));
    if (co->slots[kWriting] == nullptr) {
        return stream_failed(co, result);
    }
    Ref handle = Ref::borrow(PyList_GET_ITEM(message, kHandle));
    const bool post = handle.get() == Py_None;
    co->line = post ? StreamMessageLine::kPost : StreamMessageLine::kEdit;
    Ref awaitable;
    PyObject* interaction = co->slots[kInteraction];
    if (interaction != nullptr && (index == 0 && post)) {
        // The first piece replaces the "thinking" message; it is edited
        // through the interaction, as every edit of the original response.
        PyObject* args[] = {interaction, piece};
        awaitable = Ref::steal(PyObject_VectorcallMethod(
            K.edit_original_response, args, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, K.kw_content));
    }
    else if (interaction != nullptr && post) {
        Ref followup = getattr(interaction, K.followup);
        const bool is_private = co->slots[kPrivate] != nullptr;
        PyObject* args[] = {followup.get(), piece, Py_True, Py_True};
        awaitable = followup ? Ref::steal(PyObject_VectorcallMethod(
                                   K.send, args, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                   is_private ? K.kw_wait_private : K.kw_wait))
                             : Ref();
    }
    else if (post && co->slots[kPrivate] != nullptr) {
        // A private invocation's user's DM, through its reply target:
        // send(content, files), the stream's files going out after its text.
        PyObject* args[] = {co->slots[kChannel], piece, Py_None};
        awaitable = Ref::steal(
            PyObject_VectorcallMethod(K.send, args, 3 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    }
    else if (post) {
        PyObject* reference = co->slots[kReference];
        PyObject* args[] = {co->slots[kChannel], piece, reference};
        awaitable = Ref::steal(PyObject_VectorcallMethod(
            K.send, args, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET,
            reference != nullptr ? K.kw_reference : nullptr));
    }
    else {
        PyObject* args[] = {handle.get(), piece};
        awaitable = Ref::steal(PyObject_VectorcallMethod(
            K.edit, args, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, K.kw_content));
    }
    if (!await_on(co, std::move(awaitable), kAwaitWrite)) {
        return stream_failed(co, result);
    }
    return Outcome::Await;
}

// The files from entry co->position on, ten a message of files only, to
// where the stream's messages went: the invocation's followups, or the
// channel.
[[gnu::noinline]] Outcome send_files(Coroutine* co, PyObject** result)
{
    PyObject* interaction = co->slots[kInteraction];
    const bool through_target = interaction == nullptr && co->slots[kPrivate] != nullptr;
    Ref opened;
    for (;; co->position += kFilesPerMessage) {
        PyObject* files = co->slots[kFiles];
        if (co->position >= PyList_GET_SIZE(files)) {
            return return_value(files_answer(co->slots[kSelf], files), result);
        }
        co->line = StreamMessageLine::kFiles;
        Py_XSETREF(co->slots[kBatch], files_batch(files, co->position).release());
        if (co->slots[kBatch] == nullptr) {
            return stream_failed(co, result);
        }
        // A batch none of whose files could be read is not posted (Discord
        // refuses a message with neither text nor files).
        const int any = open_files_only(co->slots[kSelf], co->func->globals, co->slots[kBatch],
                                        through_target, opened);
        if (any != 0) {
            if (any < 0) {
                return stream_failed(co, result);
            }
            break;
        }
        note_left_out(co->slots[kFiles], co->position, co->slots[kBatch]);
        Py_CLEAR(co->slots[kBatch]);
    }
    if (through_target) {
        // A private invocation's user's DM, through its reply target, which
        // opens the batch's files again itself: send(None, entries).
        PyObject* args[] = {co->slots[kChannel], Py_None, co->slots[kBatch]};
        Ref awaitable = Ref::steal(
            PyObject_VectorcallMethod(K.send, args, 3 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
        if (!await_on(co, std::move(awaitable), kAwaitFiles)) {
            return stream_failed(co, result);
        }
        return Outcome::Await;
    }
    Ref target = interaction != nullptr ? getattr(interaction, K.followup)
                                        : Ref::borrow(co->slots[kChannel]);
    // A private invocation's followups are ephemeral, as its text's were.
    const bool ephemeral = interaction != nullptr && co->slots[kPrivate] != nullptr;
    PyObject* names = ephemeral ? K.kw_files_ephemeral : K.kw_files;
    PyObject* args[] = {target.get(), opened.get(), Py_True};
    Ref awaitable = Ref::steal(
        target ? PyObject_VectorcallMethod(K.send, args, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, names)
               : nullptr);
    if (await_on(co, std::move(awaitable), kAwaitFiles)) {
        return Outcome::Await;
    }
    // The send raised as it was called, before any request (discord.py
    // closes a message's files only once it was made): closed here, the
    // failure kept (a failed close raised, chained to it).
    PyObject* files = opened.release();
    (void)close_opened(files);
    return stream_failed(co, result);
}

// A message of files went out: the next, or the answer.
Outcome files_sent(Coroutine* co, PyObject** result)
{
    count(co->slots[kSelf], kPiecesSent);
    note_left_out(co->slots[kFiles], co->position, co->slots[kBatch]);
    Py_CLEAR(co->slots[kBatch]);
    co->position += kFilesPerMessage;
    return send_files(co, result);
}

// The stream is over: True when the whole text went out (and its files).
Outcome finish(Coroutine* co, PyObject* shared, PyObject** result)
{
    PyObject* failure = PyList_GET_ITEM(shared, kSharedFailure);
    if (failure != Py_None) {
        Ref held = Ref::borrow(failure);
        co->slots[kError] = Py_NewRef(failure);
        HandledException handling(failure);
        co->line = StreamMessageLine::kLogStreamFailed;
        if (!log_stream_failed(co, held.get())) {
            return Outcome::Error;
        }
        count(co->slots[kSelf], kSendFailures);
        Py_CLEAR(co->slots[kError]);
        return return_value(Py_False, result);
    }
    if (co->slots[kFiles] != nullptr && co->slots[kWritten] != nullptr) [[unlikely]] {
        stop_reader(co);
        co->position = 0;
        return send_files(co, result);
    }
    if (co->slots[kWritten] == nullptr && co->slots[kPrivate] != nullptr) [[unlikely]] {
        // Nothing to stream: a private invocation is pending again, as one
        // whose answer failed, so that the host's next try is private too.
        Ref interaction;
        if (!answered_interaction(co, interaction) ||
            !slash_answer_failed(co->slots[kSelf], nullptr, interaction.get())) {
            return Outcome::Error;
        }
    }
    return return_value(co->slots[kWritten] != nullptr ? Py_True : Py_False, result);
}

// With split="chars", the text of `count` more messages that hold their
// final piece is let go: a long stream keeps, and cuts at each step, only
// the text of the messages still written.
bool drop_final(Coroutine* co, Py_ssize_t count)
{
    const Py_ssize_t cut = count * kPieceLength;
    Ref rest = slice(co->slots[kText], cut, PY_SSIZE_T_MAX);
    const Py_ssize_t base = rest ? PyLong_AsSsize_t(co->slots[kBase]) : -1;
    Ref kept = base == -1 && PyErr_Occurred() ? Ref() : Ref::steal(PyLong_FromSsize_t(base - cut));
    if (!kept) {
        return false;
    }
    Py_SETREF(co->slots[kText], rest.release());
    Py_SETREF(co->slots[kBase], kept.release());
    return true;
}

// Waits for chunks, and with `due_at` (not negative) until that time of
// the loop's clock, when a message's next write is due; chunks that make a
// new message end that wait at once.
Outcome wait(Coroutine* co, PyObject* shared, Py_ssize_t n, Py_ssize_t last, double due_at,
             PyObject** result)
{
    co->line = StreamMessageLine::kWake;
    Ref wake_at = Ref::borrow(Py_None);
    if (due_at >= 0.0) {
        co->line = StreamMessageLine::kSleep;
        // The characters of chunks that may start a new message: every
        // piece but the last is full, and the last one is cut once it
        // outgrows a message (split="lines" closes a code block there
        // with a few characters of its own).
        const Py_ssize_t length = PyUnicode_GET_LENGTH(co->slots[kText]);
        const Py_ssize_t room = length <= kPieceLength || co->slots[kLines] == nullptr
                                    ? kPieceLength * (n > 0 ? n : 1) - length
                                    : kPieceLength - last - 16;
        // kBase: the length of response.text, less the text let go.
        const Py_ssize_t base = PyLong_AsSsize_t(co->slots[kBase]);
        if (base == -1 && PyErr_Occurred()) {
            return stream_failed(co, result);
        }
        wake_at = Ref::steal(PyLong_FromSsize_t(length - base + (room > 1 ? room : 1)));
        if (!wake_at) {
            return stream_failed(co, result);
        }
    }
    Ref wake = call_method(co->slots[kLoop], K.create_future);
    if (!wake || PyList_SetItem(shared, kSharedWakeAt, wake_at.release()) < 0 ||
        PyList_SetItem(shared, kSharedWake, Py_NewRef(wake.get())) < 0) {
        return stream_failed(co, result);
    }
    if (due_at >= 0.0) {
        Ref when = Ref::steal(PyFloat_FromDouble(due_at));
        PyObject* end = end_wait_function();
        PyObject* args[] = {co->slots[kLoop], when.get(), end, wake.get()};
        co->slots[kTimer] = when && end != nullptr
                                ? PyObject_VectorcallMethod(K.call_at, args,
                                                            4 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr)
                                : nullptr;
        if (co->slots[kTimer] == nullptr) {
            return stream_failed(co, result);
        }
    }
    return await_on(co, std::move(wake), kAwaitWake) ? Outcome::Await : stream_failed(co, result);
}

// What to do next: post the next message, edit the one whose turn to be
// written comes first (waiting for it when it is not yet due), wait for
// chunks, or end. Messages before co->position hold their final piece.
Outcome step(Coroutine* co, PyObject** result)
{
    co->line = StreamMessageLine::kStep;
    Ref shared = Ref::borrow(shared_of(co->slots[kShared]));
    if (!shared || !take_chunks(co, shared.get())) {
        return stream_failed(co, result);
    }
    const bool done = PyList_GET_ITEM(shared.get(), kSharedDone) == Py_True;
    LinesFrom starts[kStarts];
    Py_ssize_t recorded = 0;
    const Pieces pieces = pieces_of(co, starts, recorded);
    if (!pieces) {
        return stream_failed(co, result);
    }
    // The loop's clock, read once a decision needs it: a message written or
    // recorded, or a write's time compared with it.
    Ref now;
    auto clock = [&]() -> bool {
        if (!now) {
            now = call_method(co->slots[kLoop], K.time);
        }
        return static_cast<bool>(now);
    };
    const double interval = seconds_of(co->slots[kInterval]);
    PyObject* messages = co->slots[kMessages];
    // With split="chars" the text kept starts with the first message not
    // yet final (see drop_final): its pieces are those of the messages
    // from there on; with split="lines", those from where its cut resumed.
    const Py_ssize_t first = co->position;
    const Py_ssize_t offset = co->slots[kLines] != nullptr ? lines_from_index(co) : first;
    const Py_ssize_t n = offset + pieces.size();
    Py_ssize_t write_index = -1;
    Py_ssize_t due_index = -1;
    double due_at = 0.0;
    for (Py_ssize_t i = first; i < n; ++i) {
        PyObject* piece = pieces.at(i - offset);
        const bool final = i < n - 1 || done;
        if (i >= PyList_GET_SIZE(messages)) {
            if (visible(piece)) {
                write_index = i;
                break;
            }
            if (!final) {
                break;
            }
            // Whitespace alone, which Discord refuses: nothing to post.
            Ref message = clock() ? new_message(now.get()) : Ref();
            if (!message || PyList_SetItem(message.get(), kHandle, Py_NewRef(Py_False)) < 0 ||
                PyList_SetItem(message.get(), kShown, Py_NewRef(piece)) < 0 ||
                PyList_Append(messages, message.get()) < 0) {
                return stream_failed(co, result);
            }
            co->position += i == co->position;
            continue;
        }
        PyObject* message = message_at(messages, i);
        if (message == nullptr) {
            return stream_failed(co, result);
        }
        PyObject* handle = PyList_GET_ITEM(message, kHandle);
        if (handle == Py_None) {
            // Its message was deleted: a new one takes its place at once.
            write_index = i;
            break;
        }
        const int same = handle == Py_False ? 1
                                            : PyObject_RichCompareBool(PyList_GET_ITEM(message, kShown),
                                                                       piece, Py_EQ);
        if (same < 0) {
            return stream_failed(co, result);
        }
        if (same == 0) {
            const double last = seconds_of(PyList_GET_ITEM(message, kTime));
            if (last == -1.0 && PyErr_Occurred()) {
                return stream_failed(co, result);
            }
            if (due_index < 0 || last + interval < due_at) {
                due_index = i;
                due_at = last + interval;
            }
        }
        else if (final && i == co->position) {
            ++co->position;
        }
    }
    if (write_index < 0 && due_index >= 0) {
        const double at = clock() ? seconds_of(now.get()) : -1.0;
        if (at == -1.0 && PyErr_Occurred()) {
            return stream_failed(co, result);
        }
        if (due_at <= at) {
            write_index = due_index;
        }
    }
    if (co->slots[kLines] == nullptr && offset != co->position &&
        !drop_final(co, co->position - offset)) {
        return stream_failed(co, result);
    }
    if (co->slots[kLines] != nullptr && offset != co->position &&
        !settle_lines(co, offset, starts, recorded)) {
        return stream_failed(co, result);
    }
    if (write_index >= 0) {
        if (!clock()) {
            return stream_failed(co, result);
        }
        return write(co, write_index, pieces.at(write_index - offset), now.get(), result);
    }
    if (due_index >= 0 || !done) {
        // The pieces of the text kept, and the length of the last.
        const Py_ssize_t count = pieces.size();
        const Py_ssize_t last = count > 0 ? PyUnicode_GET_LENGTH(pieces.at(count - 1)) : 0;
        return wait(co, shared.get(), n - co->position, last, due_index >= 0 ? due_at : -1.0,
                    result);
    }
    return finish(co, shared.get(), result);
}

// A write went out.
Outcome written(Coroutine* co, PyObject* sent, PyObject** result)
{
    const Py_ssize_t index = PyLong_AsSsize_t(co->slots[kWriting]);
    PyObject* messages = co->slots[kMessages];
    if (index < 0 || index >= PyList_GET_SIZE(messages)) {
        if (!PyErr_Occurred()) {
            PyErr_SetString(PyExc_RuntimeError, "a stream's messages changed under it");
        }
        return stream_failed(co, result);
    }
    PyObject* message = message_at(messages, index);
    if (message != nullptr && PyList_GET_ITEM(message, kHandle) == Py_None) {
        count(co->slots[kSelf], kPiecesSent);
    }
    if (message == nullptr ||
        (PyList_GET_ITEM(message, kHandle) == Py_None &&
         PyList_SetItem(message, kHandle, Py_NewRef(sent != Py_None ? sent : Py_True)) < 0) ||
        PyList_SetItem(message, kShown, Py_NewRef(co->slots[kPiece])) < 0) {
        return stream_failed(co, result);
    }
    Py_CLEAR(co->slots[kPartial]);
    if (co->slots[kWritten] == nullptr) {
        co->slots[kWritten] = Py_NewRef(Py_True);
        Py_CLEAR(co->slots[kReference]);
        Py_CLEAR(co->slots[kReplyId]);
        if (typing_in_use &&
            !reply_ends_typing(co, co->slots[kSelf], co->slots[kTarget], StreamMessageLine::kEndTyping)) [[unlikely]] {
            stop_reader(co);
            return Outcome::Error;
        }
    }
    return step(co, result);
}

// A write failed. Answered NotFound, a slash invocation Discord no longer
// knows falls back to its channel, and a message deleted while it streams
// is posted anew; anything else ends the stream.
Outcome write_failed(Coroutine* co, PyObject** result)
{
    if (!PyErr_ExceptionMatches(PyExc_Exception)) {
        return stream_failed(co, result);
    }
    Ref exc = Ref::steal(PyErr_GetRaisedException());
    if (co->slots[kPartial] != nullptr) {
        // The first post to an id no cache knew, refused as Unknown
        // Channel: the id may name a user.
        Py_CLEAR(co->slots[kPartial]);
        co->line = StreamMessageLine::kFetchUser;
        const int unknown = is_not_found(co->func->globals, exc.get(), kUnknownChannel);
        if (unknown < 0) {
            chain_raised(exc.get());
            return stream_failed(co, result);
        }
        if (unknown > 0) {
            Ref client = getattr(co->slots[kSelf], K._client);
            Ref fetch = client ? call_method(client.get(), K.fetch_user, co->slots[kTarget]) : Ref();
            return await_on(co, std::move(fetch), kAwaitUser) ? Outcome::Await
                                                              : stream_failed(co, result);
        }
    }
    co->line = StreamMessageLine::kReplaced;
    const int missing = is_not_found(co->func->globals, exc.get(), kAnyCode);
    const Py_ssize_t index = missing > 0 ? PyLong_AsSsize_t(co->slots[kWriting]) : 0;
    if (missing < 0 || index < 0) {
        chain_raised(exc.get());
        return stream_failed(co, result);
    }
    PyObject* message = missing > 0 && index < PyList_GET_SIZE(co->slots[kMessages])
                            ? message_at(co->slots[kMessages], index)
                            : nullptr;
    if (message == nullptr) {
        if (!PyErr_Occurred()) {
            PyErr_SetRaisedException(exc.release());
        }
        return stream_failed(co, result);
    }
    Ref handle = Ref::borrow(PyList_GET_ITEM(message, kHandle));
    if (co->slots[kInteraction] != nullptr) {
        Ref interaction = Ref::steal(co->slots[kInteraction]);
        co->slots[kInteraction] = nullptr;
        Ref channel = co->slots[kPrivate] != nullptr
                          ? slash_private_target(co->slots[kSelf], interaction.get(),
                                                 co->func->globals, true)
                          : slash_fallback_channel(co->slots[kSelf], interaction.get());
        if (!channel) {
            return stream_failed(co, result);
        }
        Py_XSETREF(co->slots[kChannel], channel.release());
        // Every message not yet final goes to the channel from now on.
        PyObject* messages = co->slots[kMessages];
        for (Py_ssize_t i = co->position; i < PyList_GET_SIZE(messages); ++i) {
            PyObject* later = message_at(messages, i);
            if (later == nullptr) {
                return stream_failed(co, result);
            }
            if (PyList_GET_ITEM(later, kHandle) != Py_False &&
                PyList_SetItem(later, kHandle, Py_NewRef(Py_None)) < 0) {
                return stream_failed(co, result);
            }
        }
    }
    else if (handle.get() != Py_None) {
        Ref id = getattr(handle.get(), K.id);
        if (!id || !log_for(co->slots[kSelf], K.info, K.stream_replaced, id.get())) {
            return stream_failed(co, result);
        }
    }
    else {
        // A post refused as NotFound: the channel is gone.
        PyErr_SetRaisedException(exc.release());
        return stream_failed(co, result);
    }
    // The message list ran by Python code meanwhile: checked again.
    message = index < PyList_GET_SIZE(co->slots[kMessages]) ? message_at(co->slots[kMessages], index)
                                                             : nullptr;
    if (message == nullptr || PyList_SetItem(message, kHandle, Py_NewRef(Py_None)) < 0) {
        if (!PyErr_Occurred()) {
            PyErr_SetString(PyExc_RuntimeError, "a stream's messages changed under it");
        }
        return stream_failed(co, result);
    }
    return step(co, result);
}

// The id names a user: the stream goes to the user (discord.py opens the
// DM channel), unquoted, from its first message on.
Outcome user_fetched(Coroutine* co, PyObject* user, PyObject** result)
{
    Py_SETREF(co->slots[kChannel], Py_NewRef(user));
    Py_CLEAR(co->slots[kReference]);
    return step(co, result);
}

// Discord knows the id as neither channel nor user: one line, and False.
Outcome user_not_fetched(Coroutine* co, PyObject** result)
{
    if (!PyErr_ExceptionMatches(PyExc_Exception)) {
        return stream_failed(co, result);
    }
    Ref exc = Ref::steal(PyErr_GetRaisedException());
    const int unknown = is_not_found(co->func->globals, exc.get(), kUnknownUser);
    if (unknown <= 0) {
        if (unknown < 0) {
            chain_raised(exc.get());
        }
        else {
            PyErr_SetRaisedException(exc.release());
        }
        return stream_failed(co, result);
    }
    co->line = StreamMessageLine::kLogNotFound;
    PyObject* self = co->slots[kSelf];
    Ref logger = getattr(self, K.logger);
    Ref chat_id = logger ? getattr(co->slots[kResponse], K.chat_id) : Ref();
    if (!chat_id || !log_to(logger.get(), self, K.error, K.not_found, chat_id.get())) {
        return stream_failed(co, result);
    }
    count(self, kSendFailures);
    return return_value(Py_False, result);
}

// With a reference to quote: it names the channel the first message goes
// to; for a user, the DM channel, opened first when discord.py has none.
Outcome start_streaming(Coroutine* co, PyObject** result)
{
    if (co->slots[kReplyId] != nullptr && co->slots[kReference] == nullptr &&
        co->slots[kInteraction] == nullptr && co->slots[kPrivate] == nullptr) {
        co->line = StreamMessageLine::kMessageReference;
        PyObject* dm;
        const int is_user = PyObject_GetOptionalAttr(co->slots[kChannel], K.dm_channel, &dm);
        if (is_user < 0) {
            return stream_failed(co, result);
        }
        Ref where = is_user > 0 ? Ref::steal(dm) : Ref::borrow(co->slots[kChannel]);
        if (where.get() == Py_None) {
            return await_on(co, call_method(co->slots[kChannel], K.create_dm), kAwaitDm)
                       ? Outcome::Await
                       : stream_failed(co, result);
        }
        co->slots[kReference] = make_reference(co->func->globals, co->slots[kReplyId], where.get()).release();
        if (co->slots[kReference] == nullptr) {
            return stream_failed(co, result);
        }
    }
    co->slots[kMessages] = PyList_New(0);
    if (co->slots[kMessages] == nullptr || !start_reading(co)) {
        return stream_failed(co, result);
    }
    return step(co, result);
}

Outcome dm_opened(Coroutine* co, PyObject* dm, PyObject** result)
{
    co->line = StreamMessageLine::kMessageReference;
    co->slots[kReference] = make_reference(co->func->globals, co->slots[kReplyId], dm).release();
    return co->slots[kReference] != nullptr ? start_streaming(co, result) : stream_failed(co, result);
}

// Holding the target's turn: the text, the settings, the first write.
Outcome deliver(Coroutine* co, PyObject** result)
{
    co->line = StreamMessageLine::kText;
    PyObject* self = co->slots[kSelf];
    Ref text = getattr_str(co->slots[kResponse], K.text);
    if (!text) {
        return stream_failed(co, result);
    }
    if (!PyUnicode_Check(text.get())) {
        PyErr_Format(PyExc_TypeError, "response.text must be a str, not %T", text.get());
        return stream_failed(co, result);
    }
    co->slots[kText] = text.release();
    co->slots[kBase] = PyLong_FromSsize_t(PyUnicode_GET_LENGTH(co->slots[kText]));
    if (co->slots[kBase] == nullptr) {
        return stream_failed(co, result);
    }
    if (send_settings_in_use) {
        const int lines = splits_by_lines(self);
        if (lines < 0 ||
            !read_reply_to(co, self, co->slots[kResponse], &co->slots[kReplyId], StreamMessageLine::kReplyTo,
                           StreamMessageLine::kLogBadReplyTo)) {
            return stream_failed(co, result);
        }
        co->slots[kLines] = lines > 0 ? Py_BuildValue("(nnn)", Py_ssize_t{0}, Py_ssize_t{0},
                                                      Py_ssize_t{-1})
                                      : nullptr;
        if (lines > 0 && co->slots[kLines] == nullptr) {
            return stream_failed(co, result);
        }
    }
    Ref interval = adapter_setting(self, setting("stream_interval"));
    if (!interval && setting_failed(interval)) {
        return stream_failed(co, result);
    }
    co->slots[kInterval] = interval ? interval.release() : PyFloat_FromDouble(kDefaultInterval);
    if (co->slots[kInterval] == nullptr) {
        return stream_failed(co, result);
    }
    co->line = StreamMessageLine::kFiles;
    Ref files;
    if (read_files(self, co->slots[kResponse], files) < 0) {
        return stream_failed(co, result);
    }
    co->slots[kFiles] = files.release();
    return start_streaming(co, result);
}

Outcome wait_for_turn(Coroutine* co, PyObject** result)
{
    co->line = StreamMessageLine::kTakeTurn;
    Ref waiter;
    const int taken = queue_for_turn(co->slots[kSelf], co->slots[kTarget], co->func->globals,
                                     co->slots[kTurn], waiter);
    if (taken < 0) {
        return stream_failed(co, result);
    }
    if (taken > 0) {
        return deliver(co, result);
    }
    return await_on(co, std::move(waiter), kAwaitTurn) ? Outcome::Await : stream_failed(co, result);
}

Outcome turn_came(Coroutine* co, PyObject** result)
{
    return reach_turn(co->slots[kSelf], co->slots[kTarget], co->slots[kTurn])
               ? deliver(co, result)
               : wait_for_turn(co, result);
}

Outcome begin_stream(Coroutine* co, PyObject** result)
{
    PyObject* self = co->slots[kSelf];
    PyObject* response = co->slots[kResponse];

    co->line = StreamMessageLine::kIfReady;
    const int ready = ready_to_send(self, response);
    if (ready <= 0) {
        return ready == 0 ? return_value(Py_False, result) : Outcome::Error;
    }
    Ref id;
    if (slash_in_use) {
        co->line = StreamMessageLine::kSlashReplyTarget;
        Ref interaction;
        Privacy privacy;
        const int pending = slash_take_invocation(self, response, interaction, id, privacy);
        if (pending < 0) {
            return stream_failed(co, result);
        }
        if (pending > 0) {
            if (privacy != Privacy::none) [[unlikely]] {
                co->slots[kPrivate] = Py_NewRef(Py_True);
            }
            if (privacy == Privacy::direct_message) [[unlikely]] {
                co->slots[kChannel] =
                    slash_private_target(self, interaction.get(), co->func->globals, false).release();
                if (co->slots[kChannel] == nullptr) {
                    return stream_failed(co, result);
                }
            }
            else {
                co->slots[kInteraction] = interaction.release();
            }
            co->slots[kTarget] = id.release();
            return wait_for_turn(co, result);
        }
    }
    // The truth tests run at the look-ups' own lines.
    static constexpr TargetLines lines = {
        StreamMessageLine::kGetChannel, StreamMessageLine::kGetChannel, StreamMessageLine::kGetUser,
        StreamMessageLine::kGetUser, StreamMessageLine::kPartialMessageable};
    bool partial = false;
    co->slots[kChannel] = find_target(co->line, lines, self, response, id, partial).release();
    if (co->slots[kChannel] == nullptr) {
        return stream_failed(co, result);
    }
    if (partial) {
        co->slots[kPartial] = Py_NewRef(Py_True);
    }
    co->slots[kTarget] = id.release();
    return wait_for_turn(co, result);
}

Outcome advance_stream(Coroutine* co, PyObject* sent, PyObject** result)
{
    if (co->state == kAwaitWake) {
        PyObject* exc = sent == nullptr ? PyErr_GetRaisedException() : nullptr;
        bool ok = true;
        PyObject* timer = co->slots[kTimer];
        co->slots[kTimer] = nullptr;
        if (timer != nullptr) {
            ok = static_cast<bool>(call_method(timer, K.cancel));
            Py_DECREF(timer);
        }
        PyObject* shared = co->slots[kShared];
        if (ok && shared != nullptr && PyList_Check(shared) && PyList_GET_SIZE(shared) == kSharedItems) {
            ok = PyList_SetItem(shared, kSharedWake, Py_NewRef(Py_None)) == 0;
        }
        if (exc != nullptr) {
            if (!ok) {
                PyErr_Clear();
            }
            PyErr_SetRaisedException(exc);
            return stream_failed(co, result);
        }
        return ok ? step(co, result) : stream_failed(co, result);
    }
    switch (co->state) {
    case kNotStarted:
        return begin_stream(co, result);
    case kAwaitTurn:
        return sent != nullptr ? turn_came(co, result) : stream_failed(co, result);
    case kAwaitDm:
        return sent != nullptr ? dm_opened(co, sent, result) : stream_failed(co, result);
    case kAwaitUser:
        return sent != nullptr ? user_fetched(co, sent, result) : user_not_fetched(co, result);
    case kAwaitFiles:
        return sent != nullptr ? files_sent(co, result) : stream_failed(co, result);
    default:  // kAwaitWrite
        return sent != nullptr ? written(co, sent, result) : write_failed(co, result);
    }
}

// A private answer that ended raising (cancelled, or its failure not
// logged) before its first write went out puts its invocation back as a
// logged failure does, the exception kept raised. Once one went out, it is
// answered: put back, it would take the chat's next response too.
[[gnu::noinline]] void answer_cut_short(Coroutine* co)
{
    if (co->slots[kWritten] != nullptr) {
        return;
    }
    Ref raised = Ref::steal(PyErr_GetRaisedException());
    Ref interaction;
    const bool ok = answered_interaction(co, interaction) &&
                    slash_answer_failed(co->slots[kSelf], nullptr, interaction.get());
    clean_up_ended(std::move(raised), ok);
}

Outcome stream_message_body(Coroutine* co, PyObject* sent, PyObject** result)
{
    const Outcome outcome = advance_stream(co, sent, result);
    if (outcome != Outcome::Await) {
        if (outcome == Outcome::Error && co->slots[kPrivate] != nullptr) [[unlikely]] {
            answer_cut_short(co);
        }
        if (outcome == Outcome::Return && *result == Py_True) {
            count(co->slots[kSelf], kRepliesSent);
        }
        stop_reader(co);
        leave_turn(co, outcome != Outcome::Return);
    }
    return outcome;
}

}  // namespace

const FunctionSpec stream_message_spec = {
    .id = FunctionId::StreamMessage,
    .c_name = "stream_message",
    .name = &Constants::stream_message,
    .qualname = &Constants::qual_stream_message,
    .doc = &Constants::doc_stream_message,
    .body_site = Site::StreamMessage,
    .call_site = Site::StreamMessageCall,
    .first_line = StreamMessageLine::kDef,
    .argcount = 3,
    .params = {&Constants::self, &Constants::response, &Constants::chunks},
    .varnames = {"self", "response", "chunks", "channel", "text", "chunk", "e", "piece"},
    .nslots = kStreamSlots,
    .body = stream_message_body,
};

const FunctionSpec stream_read_spec = {
    .id = FunctionId::StreamRead,
    .c_name = "read",
    .name = &Constants::read,
    .qualname = &Constants::qual_stream_read,
    .body_site = Site::StreamRead,
    .call_site = Site::StreamReadCall,
    .first_line = StreamReadLine::kDef,
    .nested = true,
    .varnames = {"chunk"},
    .nslots = kReadSlots,
    .body = read_body,
};

}  // namespace gg
