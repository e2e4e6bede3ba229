// A thread per conversation (threads=True): an addressed message in a guild
// text channel opens a public thread on itself, where the conversation goes
// on; in a thread the bot opened, every message addresses the bot.
#pragma once

#include "body.hpp"

namespace gg {

// With threads_in_use: 1 when the adapter was given threads=True and the
// message came in a thread the bot opened (a discord.Thread whose owner_id
// is the id of `bot_user`), 0 otherwise, -1 on failure.
int in_bots_thread(Coroutine* co, PyObject* message, PyObject* bot_user);

// With threads_in_use, for an addressed guild message whose cleaned text is
// `text`: message.create_thread(name=..., auto_archive_duration=...), to be
// awaited, when the adapter was given threads=True, the message came in a
// discord.TextChannel (not a thread, not a DM) and that channel has not
// refused the bot a thread (403) before. Empty with no error set when no
// thread is to be opened; empty with an error set on failure.
Ref thread_opening(Coroutine* co, PyObject* message, PyObject* text);

// The opening ended: `opened` is what create_thread returned, or NULL with
// its exception raised. True with `thread` set to the new thread, or left
// empty when the opening raised an Exception (Discord's refusal, or a
// request that failed on its way: logged once per channel, and the message
// goes on as in the channel); false with anything else raised.
bool thread_opened(Coroutine* co, PyObject* message, PyObject* opened, PyObject*& thread);

// With threads_in_use and threads=True: raw_data["channel_id"] the id of the
// thread (`thread`, the one opened for the message, or NULL for the
// message's own channel) and raw_data["parent_id"] its channel's, when the
// chat is a thread; `raw` left alone otherwise. False on failure.
bool add_thread_raw_data(Coroutine* co, PyObject* message, PyObject* thread, PyObject* raw);

// At stop(): the refusals remembered are forgotten, so that a bot given the
// permission meanwhile asks again. False with an exception set on failure.
bool threads_drop(PyObject* self);

}  // namespace gg
