// The outbound path: send_message delivers a ChatResponse to its target.

#include "send_message.hpp"

#include "adapter_state.hpp"
#include "attributes.hpp"
#include "body.hpp"
#include "code.hpp"
#include "constants.hpp"
#include "files_out.hpp"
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

enum SendSlot : int {
    // The code object's locals.
    kSelf, kResponse, kChannel, kSendText, kChunks, kChunk, kError,
    // Kept across awaits besides them: the target id, the turn (Py_True while
    // held, the queued future while waiting), and Py_True while the target
    // is a partial messageable whose first piece has not gone out; with
    // reply_references, the id of the message to quote and the
    // discord.MessageReference the first piece carries, until it is sent
    // (kReplyId is Py_None when the reply completes a slash invocation, which
    // quotes nothing: an interaction's answer carries no message reference).
    kTarget, kTurn, kPartial, kReplyId, kReference,
    // With files (files_out.hpp): their entries, the last piece's batch until
    // it is sent; Py_True while the target is a slash invocation (its send
    // takes the entries too); with long_replies="file", the pieces the reply
    // goes out in should Discord refuse the file; the discord.File objects
    // of the message being sent, closed once its send ended.
    kFiles, kBatch, kInvocation, kAsFile, kOpened, kSendSlots
};
enum SendPoint : int {
    kAwaitPiece = 1, kAwaitWhole = 2, kAwaitTurn = 3, kAwaitUser = 4, kAwaitDm = 5,
    kAwaitFiles = 6
};

// Where the methods that every send calls live for the types they last saw
// (each call place keeps its own answer, as the attribute reads do).
MethodAnswer send_answer;

// Where the adapter keeps its logger and client, and a response its text
// and chat id, for the types the reads below last saw.
struct SendReads {
    AttrAnswers logger, client, text, chat_id;
} send_reads;

// The interaction the reply answers, whose token a line keeps out: empty
// when it answers none. False on failure.
bool answered_interaction(Coroutine* co, Ref& interaction)
{
    if (co->slots[kInvocation] != nullptr) [[unlikely]] {
        interaction = slash_target_interaction(co->slots[kChannel]);
        return interaction || !PyErr_Occurred();
    }
    return true;
}

// except Exception as e: log it and answer False.
Outcome send_failed(Coroutine* co, PyObject** result)
{
    if (co->slots[kOpened] != nullptr) [[unlikely]] {
        // A send that raised as it was called (discord.py closes a message's
        // files only once its request was made) leaves them open: they are
        // closed here, the failure kept (a failed close raised, chained to it).
        (void)close_opened(co->slots[kOpened]);
    }
    Caught e(co);
    if (!e) {
        return Outcome::Error;
    }
    co->slots[kError] = Py_NewRef(e.get());
    co->line = SendMessageLine::kLogSendFailed;
    // An answer to an invocation: its token is kept out too.
    Ref interaction;
    if (!answered_interaction(co, interaction)) {
        return Outcome::Error;
    }
    if (!log_for_hiding(co->slots[kSelf], K.error, K.send_failed, e.get(), interaction.get()) ||
        !slash_answer_failed(co->slots[kSelf], co->slots[kChannel], interaction.get())) {
        return Outcome::Error;
    }
    count(co->slots[kSelf], kSendFailures);
    Py_CLEAR(co->slots[kError]);
    return return_value(Py_False, result);
}

// Whatever way the call ends, a turn it holds goes to the next sender, and a
// place it has in the queue is given up (passing the turn on if it had
// reached it already). The exception being raised, if any, is kept: there is
// one only when the call `failed` (a call that returns has none).
void leave_turn(Coroutine* co, bool failed)
{
    PyObject* turn = co->slots[kTurn];
    if (turn == nullptr) {
        return;
    }
    co->slots[kTurn] = nullptr;
    end_turn(co->slots[kSelf], co->slots[kTarget], turn, co->func->globals, failed);
}

// "Cannot find channel/user: " + format(response.chat_id, "")
bool log_not_found(PyObject* self, PyObject* response)
{
    Ref logger = read_attr(self, K.logger, send_reads.logger);
    Ref chat_id = logger ? read_attr(response, K.chat_id, send_reads.chat_id) : Ref();
    return chat_id && log_to(logger.get(), self, K.error, K.not_found, chat_id.get());
}

// Takes the exception being raised when it is discord's NotFound with `code`
// (1); leaves it, or a failure of the test chained to it, raised otherwise.
[[gnu::always_inline]] inline int take_not_found(Coroutine* co, long code)
{
    if (!PyErr_ExceptionMatches(PyExc_Exception)) {
        return 0;
    }
    PyObject* exc = PyErr_GetRaisedException();
    const int line = co->line;
    co->line = SendMessageLine::kIfNotFound;
    const int found = is_not_found(co->func->globals, exc, code);
    if (found < 0) {
        chain_raised(exc);
        Py_DECREF(exc);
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

// The send of the message that carries the batch of files from entry
// `start` on, after `piece` (NULL: files only): to a slash invocation,
// send(piece, batch); to a channel, channel.send(piece, files=[...]) with
// the reference while one waits. A batch of files only none of whose files
// could be read is not posted: empty, no error set and `none_left` true.
[[gnu::noinline]] Ref send_files_call(Coroutine* co, PyObject* piece, Py_ssize_t start,
                                      bool& none_left)
{
    none_left = false;
    Ref batch = files_batch(co->slots[kFiles], start);
    if (!batch) {
        return {};
    }
    Py_XSETREF(co->slots[kBatch], Py_NewRef(batch.get()));
    const int16_t line = co->line;
    const bool invocation = co->slots[kInvocation] != nullptr;
    Ref files;
    if (piece == nullptr || !invocation) {
        co->line = SendMessageLine::kOpenFiles;
        int any;
        if (piece == nullptr) {
            // A message of files only is posted only when one of its files
            // could be read (a slash invocation's send opens them again).
            any = open_files_only(co->slots[kSelf], co->func->globals, batch.get(), invocation,
                                  files);
        }
        else {
            files = open_files(co->slots[kSelf], co->func->globals, batch.get());
            any = files ? 1 : -1;
        }
        if (any <= 0) {
            none_left = any == 0;
            return {};
        }
        co->line = line;
    }
    if (invocation) {
        PyObject* args[] = {co->slots[kChannel], piece != nullptr ? piece : Py_None, batch.get()};
        return Ref::steal(
            PyObject_VectorcallMethod(K.send, args, 3 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    }
    PyObject* reference = co->slots[kReference];
    PyObject* names = reference != nullptr ? K.kw_files_reference : K.kw_files;
    Py_XSETREF(co->slots[kOpened], Py_NewRef(files.get()));
    PyObject* args[4] = {co->slots[kChannel]};
    size_t n = 1;
    if (piece != nullptr) {
        args[n++] = piece;
    }
    args[n] = files.get();
    args[n + 1] = reference;
    return Ref::steal(PyObject_VectorcallMethod(K.send, args, n | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                                names));
}

// The send of a piece when the response has files or the target is a slash
// invocation: the last piece carries the first of the files; a slash
// invocation's send takes the entries (None: no files).
[[gnu::noinline]] Ref send_call_with_files(Coroutine* co, PyObject* piece, bool last)
{
    if (co->slots[kFiles] != nullptr && last) {
        bool none_left;
        return send_files_call(co, piece, 0, none_left);
    }
    if (co->slots[kInvocation] == nullptr) {
        PyObject* reference = co->slots[kReference];
        PyObject* args[] = {co->slots[kChannel], piece, reference};
        return Ref::steal(PyObject_VectorcallMethod(
            K.send, args, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET,
            reference != nullptr ? K.kw_reference : nullptr));
    }
    PyObject* args[] = {co->slots[kChannel], piece, Py_None};
    return Ref::steal(
        PyObject_VectorcallMethod(K.send, args, 3 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// channel.send(piece), or channel.send(piece, reference=...) while a
// reference waits for the first piece.
[[gnu::always_inline]] inline Ref send_call(Coroutine* co, PyObject* piece, bool last)
{
    if ((reinterpret_cast<uintptr_t>(co->slots[kFiles]) |
         reinterpret_cast<uintptr_t>(co->slots[kInvocation])) != 0) [[unlikely]] {
        return send_call_with_files(co, piece, last);
    }
    PyObject* reference = co->slots[kReference];
    if (reference == nullptr) {
        return call_method_by(send_answer, co->slots[kChannel], K.send, piece);
    }
    PyObject* args[] = {co->slots[kChannel], piece, reference};
    return Ref::steal(PyObject_VectorcallMethod(K.send, args, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                                K.kw_reference));
}

// The files past the last piece's go out in messages of files only, a
// batch each (none for a batch whose files were all left out); then the
// answer: False when a file was left out.
[[gnu::noinline]] Outcome send_more_files(Coroutine* co, PyObject** result)
{
    co->position = co->state == kAwaitFiles ? co->position + kFilesPerMessage : kFilesPerMessage;
    Ref call;
    for (;; co->position += kFilesPerMessage) {
        if (co->position >= PyList_GET_SIZE(co->slots[kFiles])) {
            break;
        }
        co->line = SendMessageLine::kSendFiles;
        bool none_left;
        call = send_files_call(co, nullptr, co->position, none_left);
        if (!none_left) {
            break;
        }
        note_left_out(co->slots[kFiles], co->position, co->slots[kBatch]);
        Py_CLEAR(co->slots[kBatch]);
    }
    if (co->position >= PyList_GET_SIZE(co->slots[kFiles])) {
        return return_value(files_answer(co->slots[kSelf], co->slots[kFiles]), result);
    }
    if (!await_on(co, std::move(call), kAwaitFiles)) {
        return send_failed(co, result);
    }
    return Outcome::Await;
}

// The last piece went out.
inline Outcome sent_all(Coroutine* co, PyObject** result)
{
    if (co->slots[kFiles] != nullptr) [[unlikely]] {
        return send_more_files(co, result);
    }
    return return_value(Py_True, result);
}

Outcome send_next_piece(Coroutine* co, PyObject** result)
{
    co->line = SendMessageLine::kForChunk;
    PyObject* pieces = co->slots[kChunks];
    if (co->position >= PyList_GET_SIZE(pieces)) {
        return sent_all(co, result);
    }
    Py_XSETREF(co->slots[kChunk], Py_NewRef(PyList_GET_ITEM(pieces, co->position)));
    ++co->position;

    co->line = SendMessageLine::kSendChunk;
    if (!await_on(co, send_call(co, co->slots[kChunk], co->position == PyList_GET_SIZE(pieces)),
                  kAwaitPiece)) {
        return send_failed(co, result);
    }
    return Outcome::Await;
}

Outcome send_whole(Coroutine* co, PyObject** result)
{
    co->line = SendMessageLine::kSendWhole;
    if (!await_on(co, send_call(co, co->slots[kSendText], true), kAwaitWhole)) {
        return send_failed(co, result);
    }
    return Outcome::Await;
}

// The reference the first piece carries.
bool make_reference(Coroutine* co, PyObject* where)
{
    co->line = SendMessageLine::kMessageReference;
    co->slots[kReference] = gg::make_reference(co->func->globals, co->slots[kReplyId], where).release();
    return co->slots[kReference] != nullptr;
}

Outcome send_pieces(Coroutine* co, PyObject** result)
{
    if (co->slots[kChunks] == nullptr) {
        return send_whole(co, result);
    }
    co->position = 0;
    return send_next_piece(co, result);
}

// The pieces go out, the first carrying the reference when one is asked for.
// The reference names the channel the message goes to: for a user, the DM
// channel, opened first when discord.py has none yet.
Outcome start_sending(Coroutine* co, PyObject** result)
{
    if (co->slots[kReplyId] != nullptr && co->slots[kReplyId] != Py_None &&
        co->slots[kReference] == nullptr) {
        co->line = SendMessageLine::kMessageReference;
        PyObject* dm;
        const int is_user = PyObject_GetOptionalAttr(co->slots[kChannel], K.dm_channel, &dm);
        if (is_user < 0) {
            return send_failed(co, result);
        }
        Ref where = is_user > 0 ? Ref::steal(dm) : Ref::borrow(co->slots[kChannel]);
        if (where.get() == Py_None) {
            if (!await_on(co, call_method(co->slots[kChannel], K.create_dm), kAwaitDm)) {
                return send_failed(co, result);
            }
            return Outcome::Await;
        }
        if (!make_reference(co, where.get())) {
            return send_failed(co, result);
        }
    }
    return send_pieces(co, result);
}

Outcome dm_opened(Coroutine* co, PyObject* dm, PyObject** result)
{
    return make_reference(co, dm) ? send_pieces(co, result) : send_failed(co, result);
}

// With long_replies="file", a text above file_over goes out as its first
// piece with the whole text as reply.md, its pieces kept for a refusal.
[[gnu::noinline]] Outcome as_file_or_pieces(Coroutine* co, PyObject** result)
{
    PyObject* text = co->slots[kSendText];
    co->line = SendMessageLine::kReplyAsFile;
    const int as_file = PyUnicode_Check(text)
                            ? reply_goes_as_file(co->slots[kSelf], PyUnicode_GET_LENGTH(text))
                            : 0;
    if (as_file <= 0) {
        return as_file < 0 ? send_failed(co, result) : start_sending(co, result);
    }
    Ref files = with_reply_file(text, co->slots[kFiles]);
    Ref first = Ref::steal(files ? PyList_GetSlice(co->slots[kChunks], 0, 1) : nullptr);
    if (!first) {
        return send_failed(co, result);
    }
    Py_XSETREF(co->slots[kFiles], files.release());
    co->slots[kAsFile] = co->slots[kChunks];
    co->slots[kChunks] = first.release();
    return start_sending(co, result);
}

// Discord refused the reply as a file: one line, and the reply goes out in
// its pieces, with the response's own files.
[[gnu::noinline]] Outcome file_refused(Coroutine* co, PyObject* error, PyObject** result)
{
    co->line = SendMessageLine::kLogFileRefused;
    Ref interaction;
    if (!answered_interaction(co, interaction) ||
        !log_file_refused(co->slots[kSelf], error, interaction.get())) {
        return send_failed(co, result);
    }
    Ref rest = without_reply_file(co->slots[kFiles]);
    if (!rest && PyErr_Occurred()) {
        return send_failed(co, result);
    }
    Py_XSETREF(co->slots[kFiles], rest.release());
    Py_XSETREF(co->slots[kChunks], co->slots[kAsFile]);
    co->slots[kAsFile] = nullptr;
    return send_pieces(co, result);
}

// The text read and, when longer than one message, split; then sent,
// holding the target's turn.
Outcome deliver(Coroutine* co, PyObject** result)
{
    co->line = SendMessageLine::kText;
    co->slots[kSendText] = read_attr(co->slots[kResponse], K.text, send_reads.text).release();
    if (co->slots[kSendText] == nullptr) {
        return send_failed(co, result);
    }
    PyObject* text = co->slots[kSendText];

    co->line = SendMessageLine::kIfLong;
    Py_ssize_t length = PyUnicode_CheckExact(text) ? PyUnicode_GET_LENGTH(text) : PyObject_Size(text);
    if (length < 0 || (send_settings_in_use && co->slots[kReplyId] == nullptr &&
                       !read_reply_to(co, co->slots[kSelf], co->slots[kResponse],
                                      &co->slots[kReplyId],
                                      SendMessageLine::kReplyTo, SendMessageLine::kLogBadReplyTo))) {
        return send_failed(co, result);
    }
    co->line = SendMessageLine::kFiles;
    Ref files;
    if (read_files(co->slots[kSelf], co->slots[kResponse], files) < 0) {
        return send_failed(co, result);
    }
    co->slots[kFiles] = files.release();
    co->line = SendMessageLine::kIfLong;
    if (length > kPieceLength) {
        // A text that is no str keeps the positional split.
        const int lines = send_settings_in_use ? splits_by_lines(co->slots[kSelf]) : 0;
        if (lines < 0 || (lines > 0 && PyUnicode_Check(text))) {
            co->line = SendMessageLine::kSplitLines;
            co->slots[kChunks] = lines < 0 ? nullptr : split_lines(text).release();
            if (co->slots[kChunks] == nullptr) {
                return send_failed(co, result);
            }
            return long_replies_in_use ? as_file_or_pieces(co, result) : start_sending(co, result);
        }
        co->line = SendMessageLine::kChunks;
        length = PyObject_Size(text);
        co->slots[kChunks] = length < 0 ? nullptr : split_text(text, length).release();
        if (co->slots[kChunks] == nullptr) {
            return send_failed(co, result);
        }
        if (long_replies_in_use) [[unlikely]] {
            return as_file_or_pieces(co, result);
        }
    }
    return start_sending(co, result);
}

// Waits for the target's turn when another response to it is going out.
Outcome wait_for_turn(Coroutine* co, PyObject** result)
{
    co->line = SendMessageLine::kTakeTurn;
    Ref waiter;
    const int taken = queue_for_turn(co->slots[kSelf], co->slots[kTarget], co->func->globals,
                                     co->slots[kTurn], waiter);
    if (taken < 0) {
        return send_failed(co, result);
    }
    if (taken > 0) {
        return deliver(co, result);
    }
    if (!await_on(co, std::move(waiter), kAwaitTurn)) {
        return send_failed(co, result);
    }
    return Outcome::Await;
}

Outcome turn_came(Coroutine* co, PyObject** result)
{
    // Resolved by something other than a hand-over: queue again.
    return reach_turn(co->slots[kSelf], co->slots[kTarget], co->slots[kTurn])
               ? deliver(co, result)
               : wait_for_turn(co, result);
}

Outcome begin_send(Coroutine* co, PyObject** result)
{
    PyObject* self = co->slots[kSelf];
    PyObject* response = co->slots[kResponse];

    co->line = SendMessageLine::kIfReady;
    const int ready = ready_to_send(self, response);
    if (ready <= 0) {
        return ready == 0 ? return_value(Py_False, result) : Outcome::Error;
    }

    Ref id;
    // A reply that completes a pending slash invocation goes to it, under
    // its channel's turn.
    Ref invocation;
    const int to_invocation =
        slash_in_use ? (co->line = SendMessageLine::kSlashReplyTarget, slash_reply_target(self, response, co->func->globals, invocation, id))
                     : 0;
    if (to_invocation != 0) {
        if (to_invocation < 0) {
            return send_failed(co, result);
        }
        co->slots[kChannel] = invocation.release();
        co->slots[kTarget] = id.release();
        co->slots[kReplyId] = Py_NewRef(Py_None);
        co->slots[kInvocation] = Py_NewRef(Py_True);
        return wait_for_turn(co, result);
    }
    static constexpr TargetLines lines = {SendMessageLine::kGetChannel, SendMessageLine::kIfChannel,
                                          SendMessageLine::kGetUser, SendMessageLine::kIfUser,
                                          SendMessageLine::kPartialMessageable};
    bool partial = false;
    co->slots[kChannel] = find_target(co->line, lines, self, response, id, partial).release();
    if (co->slots[kChannel] == nullptr) {
        return send_failed(co, result);
    }
    if (partial) {
        co->slots[kPartial] = Py_NewRef(Py_True);
    }
    co->slots[kTarget] = id.release();
    return wait_for_turn(co, result);
}

// The id is no channel: ask Discord for a user of that id.
Outcome fetch_user(Coroutine* co, PyObject** result)
{
    co->line = SendMessageLine::kFetchUser;
    Ref client = read_attr(co->slots[kSelf], K._client, send_reads.client);
    if (!client ||
        !await_on(co, call_method(client.get(), K.fetch_user, co->slots[kTarget]), kAwaitUser)) {
        return send_failed(co, result);
    }
    return Outcome::Await;
}

// A message with files was sent, or failed: its files are closed, and the
// ones it left out noted, so that a retry does not try them again. False
// when a close failed.
bool files_went(Coroutine* co)
{
    if (!close_opened(co->slots[kOpened])) {
        return false;
    }
    PyObject* batch = co->slots[kBatch];
    if (batch != nullptr) {
        note_left_out(co->slots[kFiles], co->state == kAwaitFiles ? co->position : 0, batch);
        Py_CLEAR(co->slots[kBatch]);
    }
    return true;
}

// The failure being raised, taken and held in `error` when it is Discord
// refusing the reply's file (1); left raised otherwise (0), or a failure of
// the test chained to it (-1).
int take_refusal(Coroutine* co, Ref& error)
{
    if (!PyErr_ExceptionMatches(PyExc_Exception)) {
        return 0;
    }
    error = Ref::steal(PyErr_GetRaisedException());
    const int refused = upload_refused(co->func->globals, error.get());
    if (refused > 0) {
        return 1;
    }
    if (refused < 0) {
        chain_raised(error.get());
    }
    else {
        PyErr_SetRaisedException(error.release());
    }
    return refused;
}

// A piece, or the whole text, went out. The first one ends the typing
// indicators open for the target's chat.
Outcome piece_sent(Coroutine* co, PyObject** result)
{
    count(co->slots[kSelf], kPiecesSent);
    if (co->slots[kFiles] != nullptr) [[unlikely]] {
        if (!files_went(co)) {
            return send_failed(co, result);
        }
        Py_CLEAR(co->slots[kAsFile]);
    }
    Py_CLEAR(co->slots[kPartial]);
    Py_CLEAR(co->slots[kReference]);
    Py_CLEAR(co->slots[kReplyId]);
    if (typing_in_use && (co->state == kAwaitWhole || co->position == 1) &&
        !reply_ends_typing(co, co->slots[kSelf], co->slots[kTarget], SendMessageLine::kEndTyping)) [[unlikely]] {
        return Outcome::Error;
    }
    return co->state == kAwaitPiece ? send_next_piece(co, result) : sent_all(co, result);
}

// A send failed. When the first piece to a partial messageable came back as
// Unknown Channel, the id may name a user; nothing has been delivered yet.
Outcome piece_failed(Coroutine* co, PyObject** result)
{
    if (co->slots[kFiles] != nullptr) [[unlikely]] {
        if (!files_went(co)) {
            return send_failed(co, result);
        }
        if (co->slots[kAsFile] != nullptr) {
            Ref error;
            const int refused = take_refusal(co, error);
            if (refused != 0) {
                return refused > 0 ? file_refused(co, error.get(), result) : send_failed(co, result);
            }
        }
    }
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
    Py_CLEAR(co->slots[kReference]);
    return start_sending(co, result);
}

// Discord knows the id as neither channel nor user.
Outcome user_not_fetched(Coroutine* co, PyObject** result)
{
    const int unknown = take_not_found(co, kUnknownUser);
    if (unknown <= 0) {
        return send_failed(co, result);
    }
    co->line = SendMessageLine::kLogNotFound;
    if (!log_not_found(co->slots[kSelf], co->slots[kResponse])) {
        return send_failed(co, result);
    }
    count(co->slots[kSelf], kSendFailures);
    return return_value(Py_False, result);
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
    case kAwaitDm:
        return sent != nullptr ? dm_opened(co, sent, result) : send_failed(co, result);
    default:  // kAwaitPiece, kAwaitWhole, kAwaitFiles
        return sent != nullptr ? piece_sent(co, result) : piece_failed(co, result);
    }
}

// An answer to an invocation that ended raising (cancelled, or its failure
// not logged) before any of its pieces went out puts a private invocation
// back as a logged failure does, the exception kept raised. Once one went
// out (kReplyId, Py_None for an invocation, is let go with the first), it is
// answered: put back, it would take the chat's next response too.
[[gnu::noinline]] void answer_cut_short(Coroutine* co)
{
    if (co->slots[kReplyId] == nullptr) {
        return;
    }
    Ref raised = Ref::steal(PyErr_GetRaisedException());
    Ref interaction;
    const bool ok = answered_interaction(co, interaction) &&
                    slash_answer_failed(co->slots[kSelf], co->slots[kChannel], interaction.get());
    clean_up_ended(std::move(raised), ok);
}

Outcome send_message_body(Coroutine* co, PyObject* sent, PyObject** result)
{
    const Outcome outcome = advance_send(co, sent, result);
    if (outcome != Outcome::Await) {
        if (outcome == Outcome::Error && co->slots[kInvocation] != nullptr) [[unlikely]] {
            answer_cut_short(co);
        }
        if (outcome == Outcome::Return && *result == Py_True) {
            count(co->slots[kSelf], kRepliesSent);
        }
        leave_turn(co, outcome != Outcome::Return);
    }
    return outcome;
}

}  // namespace

const FunctionSpec send_message_spec = {
    .id = FunctionId::SendMessage,
    .c_name = "send_message",
    .name = &Constants::send_message,
    .qualname = &Constants::qual_send_message,
    .doc = &Constants::doc_send_message,
    .body_site = Site::SendMessage,
    .call_site = Site::SendMessageCall,
    .first_line = SendMessageLine::kDef,
    .argcount = 2,
    .params = {&Constants::self, &Constants::response},
    .varnames = {"self", "response", "channel", "text", "chunks", "chunk", "e", "i"},
    .nslots = kSendSlots,
    .body = send_message_body,
};

}  // namespace gg
