"""parley.guildgate written as plain Python, for the benchmark to compare with.

Every statement reads and calls what the extension's does, in the same order:
module globals (`discord`, `HAS_DISCORD`, `ChatMessage`) are looked up at each
use, attributes are read afresh at each use, nothing is kept between
statements. The benchmark points the global `discord` at its stand-ins, as
it does for the extension. tests/test_bench_reference.py traces both on every
measured path and asserts the same reads, writes, calls and log lines.

Only the measured paths and what they need are rendered in full. Left out,
as no measured path reaches them: the hint line after a start failure
(close code 4014, a refused gateway), closing the client of a cancelled
start, the process-wide note of clients closed on purpose (stop and a
replacing start with an open client), and a turn handed to a sender waiting
on another event loop (the module uses that loop's call_soon_threadsafe;
here the waiter is resolved directly). Of the optional settings only those of
the measured paths are checked and kept (command_prefix, the presence,
members_intent, the shards, allowed_mentions, ignore_bots, attachments,
reply_references, typing, split, the listening rules: allowed_guild_ids,
allowed_channel_ids, allowed_user_ids, allowed_role_ids, direct_messages;
their values checked only for their kind). The module's process-wide flags
are tested where the module tests them, on every path; where a flag turns on
work no measured path asks for (the slash command), the rendering raises
NotImplementedError instead of doing it. Also rendered: the addressing rules
(everyone_addresses, role_mention_addresses, reply_addresses,
free_response_channel_ids), and threads with thread_archive_minutes. Of the
typing indicator's failures only the line of a failing entry or exit is
rendered (a holder changed by Python code is not looked for).
"""

import asyncio
import functools
from typing import Optional, List

from parley.base import BaseParley, ChatMessage, ChatResponse

try:
    import discord
    HAS_DISCORD = True
except ImportError:
    HAS_DISCORD = False

# Whether some adapter was given a command prefix (on_message looks for one
# only then), and the turns of the targets being sent to: (adapter, id) ->
# None while one sender holds the turn and nobody waits, else the futures
# of the senders queued behind it.
_prefix_in_use = False
_settings_in_use = False
_send_settings_in_use = False  # reply_references or split given to some adapter
_inbound_settings_in_use = False  # ignore_bots, attachments, reply_references or typing
_typing_in_use = False  # typing=True given to some adapter
# Set by settings this rendering leaves out (see above): never set here, but
# tested where the module tests them.
_slash_in_use = False
_everyone_addresses_in_use = False
_address_settings_in_use = False
_listen_rules_in_use = False
_threads_in_use = False  # threads given to some adapter

# Response types by whether they have files, as the module keeps them.
_files_declared: dict = {}


def _declares_files(kind):
    """Whether a response type has files, kept for the next response of it
    (sending them is not rendered: no measured path carries any)."""
    declared = _files_declared[kind] = (
        hasattr(kind, "files") or "files" in getattr(kind, "__dataclass_fields__", ()))
    return declared


_turns = {}
_NO_PRESENCE = object()  # activity_type=None, kept as None
_MISSING = object()  # an attribute an object does not have


def _hide(text, secret):
    """The token replaced in a text that goes into a log line."""
    if not isinstance(secret, str) or not secret.strip():
        return text
    if secret in text:
        text = text.replace(secret, "<token hidden>")
    bare = secret.strip()
    if bare != secret and bare in text:
        text = text.replace(bare, "<token hidden>")
    return text


def _end_wait(wake):
    """The timer's callback: ends the stream's wait unless it has ended."""
    if not wake.done():
        wake.set_result(None)


def _wake(state, read=-1):
    """Wakes the stream waiting on state[1]; with `read`, only once that
    many characters of chunks have come (state[5]), when it asks for some."""
    wake = state[1]
    if wake is None:
        return
    if read >= 0 and state[5] is not None and read < state[5]:
        return
    state[1] = None
    if not wake.done():
        wake.set_result(None)


async def _read(state):
    """The reader of a stream's chunks: state is [pending chunks, the
    stream's wake future or None, done, failure or None, the async
    iterator, the characters that end the stream's wait or None]."""
    read = 0
    try:
        async for chunk in state[4]:
            if not isinstance(chunk, str):
                raise TypeError(f"stream chunks must be str, not {type(chunk).__name__}")
            read += len(chunk)
            state[0].append(chunk)
            _wake(state, read)
    except Exception as e:
        state[3] = e
    state[2] = True
    _wake(state)


# --- split="lines": the module's rules (src/guildgate/split.cpp), on str methods ---

def _fence_after(text, is_open, opener, start, stop):
    """The code block's state at `stop` from (is_open, opener) at `start`:
    each line that begins with "```" wholly before `stop` toggles it. The
    search goes from backtick to backtick, as the module's does (a search
    for "\n```" costs more here: it is no memchr)."""
    i = text.find("`", start, stop - 2)
    while i >= 0:
        if (i == 0 or text[i - 1] == "\n") and text.startswith("```", i):
            is_open = not is_open
            opener = i
            i += 3
        else:
            i += 1
        i = text.find("`", i, stop - 2)
    return is_open, opener


def _break(text, pos, first, room):
    """(end, next) of a piece at `pos` within `room`: the last newline, else
    the last whitespace, else a hard cut."""
    last = pos + room
    k = text.rfind("\n", first + 1, last + 1)
    if k >= 0:
        return (k - 1 if text[k - 1] == "\r" and k - 1 > first else k), k + 1
    k = last
    while k > first:
        if text[k].isspace():
            return k, k + 1
        k -= 1
    return last, last


def _reopening(text, opener):
    """The opening line of the block (less a final "\r") and a newline, or a
    bare fence where that would take more than half a piece."""
    end = text.find("\n", opener)
    if end < 0:
        end = len(text)
    if end > opener and text[end - 1] == "\r":
        end -= 1
    if end - opener + 1 + 4 > 1000:
        end = opener + 3
    return text[opener:end] + "\n"


def _split_lines(text):
    pieces = []
    n = len(text)
    is_open = False
    opener = pos = 0
    while True:
        first = pos
        while first < n and text[first].isspace():
            first += 1
        if first == n:
            break
        i = text.rfind("\n", pos, first)
        if i >= 0:
            pos = i + 1
        marker = None
        room = 2000
        if is_open:
            marker = _reopening(text, opener)
            room -= len(marker)
        if first - pos >= room - 4:
            pos = first
        if n - pos <= room:
            pieces.append(text[pos:] if marker is None else marker + text[pos:])
            break
        end, after = _break(text, pos, first, room)
        closes, last_opener = _fence_after(text, is_open, opener, pos, end)
        if closes:
            end, after = _break(text, pos, first, room - 4)
            closes, last_opener = _fence_after(text, is_open, opener, pos, end)
        piece = text[pos:end]
        if marker is not None:
            piece = marker + piece
        if closes:
            piece += "\n```"
        pieces.append(piece)
        is_open, opener = closes, last_opener
        pos = after
    return pieces


# --- typing=True: the chat's typing indicator while the host's handler runs -------
# A holder is [context, table, chat, alias, entering task (True while being
# made, None once done), messages sharing it, adapter, context to leave once
# entered], listed in the adapter's `_typing_open` under the chat's ids.

def _typing_failed(self, e):
    logger = self.logger
    token = getattr(self, "token", None)
    logger.error("Cannot show typing: " + _hide(format(e, ""), token))


def _entered(held):
    """1 entered (or nothing to wait for), 0 failed or cancelled, 2 still being entered."""
    task = held[4]
    if task is None:
        return 1
    if task is True or not task.done():
        return 2
    if task.cancelled():
        return 0
    return 1 if task.exception() is None else 0


def _exit_context(context):
    """context.__aexit__(None, None, None), run to its end."""
    iterator = context.__aexit__(None, None, None).__await__()
    try:
        next(iterator)
    except StopIteration:
        return
    iterator.close()


def _unlist(held):
    table = held[1]
    held[1] = None
    if not isinstance(table, dict):
        return
    chat, alias = held[2], held[3]
    if table.get(chat) is held:
        del table[chat]
    if alias is not None and table.get(alias) is held:
        del table[alias]


def _global_limit_waited(context):
    """Whether the client `context` posts through waits out a global rate
    limit (its `_global_over` cleared): a post cancelled then would hold
    every later request."""
    at = context
    for name in ("messageable", "_state", "http", "_global_over", "is_set"):
        at = getattr(at, name, _MISSING)
        if at is _MISSING:
            return False
    return not at()


def _abandon_entering(held):
    """Cancels the entering of `held`, left while still being entered, so
    that no typing post goes out after the reply; not the task running now,
    one still being made, or one waiting out a global rate limit: its done
    callback leaves those once entered."""
    task, context = held[4], held[7]
    if task is None or task is True or context is None:
        return
    if asyncio.current_task(task.get_loop()) is task:
        return
    if _global_limit_waited(context):
        return
    task.cancel()


def _leave(self, held):
    """Leaves the indicator of `held` unless it was left; one still being
    entered is given up."""
    if held[0] is None:
        return
    context = held[0]
    held[0] = None
    try:
        state = _entered(held)
        if state == 2:
            held[7] = context
            _abandon_entering(held)
        elif state == 1:
            _exit_context(context)
    except Exception as e:
        _typing_failed(self, e)
    _unlist(held)


def _typing_entered(held, task):
    """The entering task's done callback."""
    if held[4] is not task:
        return
    owner = held[6]
    state = _entered(held)
    held[4] = None
    later = held[7]
    held[7] = None
    if state == 1:
        if later is not None:
            try:
                _exit_context(later)
            except Exception as e:
                _typing_failed(owner, e)
        return
    if held[0] is not None:
        held[0] = None
        _unlist(held)
    if task.cancelled():
        return
    exception = task.exception()
    if isinstance(exception, Exception):
        _typing_failed(owner, exception)


def _start_typing(self, message, is_dm, where=None):
    """The holder of the chat's indicator: the open one, shared, or a new
    one whose entering runs in a task started eagerly; None when typing is
    off or cannot be shown. `where`: the channel the conversation goes on
    in, where not the message's own (a thread opened for it)."""
    if not self.__dict__.get("_typing"):
        return None
    try:
        channel = message.channel if where is None else where
        chat = channel.id
        alias = message.author.id if is_dm else None
        table = self.__dict__.get("_typing_open")
        if table is not None and not isinstance(table, dict):
            raise TypeError("_typing_open must be a dict")
        if table is None:
            table = {}
            self._typing_open = table
        held = table.get(chat)
        if held is not None and held[0] is not None:
            held[5] = held[5] + 1
            return held
        context = channel.typing()
    except Exception as e:
        _typing_failed(self, e)
        return None
    held = [context, table, chat, alias, True, 1, self, None]
    table[chat] = held
    if alias is not None:
        table[alias] = held
    try:
        task = asyncio.Task(context.__aenter__(), eager_start=True)
        callback = functools.partial(_typing_entered, held)
        held[4] = task
        task.add_done_callback(callback)
    except Exception as e:
        held[0] = held[4] = None
        _unlist(held)
        _typing_failed(self, e)
        return None
    if held[7] is not None:
        # Left by code the entering's first step ran: given up now.
        try:
            _abandon_entering(held)
        except Exception as e:
            _typing_failed(self, e)
    return held


def _stop_typing(self, held):
    """The handler is done: the last of the messages sharing the indicator leaves it."""
    if held[0] is None:
        return
    held[5] = members = held[5] - 1
    if not members:
        _leave(self, held)


def _reply_ends_typing(self, target):
    """The first piece of a reply went out: the chat's indicator is left."""
    table = self.__dict__.get("_typing_open")
    if not isinstance(table, dict):
        return
    held = table.get(target)
    if held is not None:
        _leave(self, held)


# --- the addressing rules: a message neither mentioning the bot nor prefixed --------

def _bots_role_id(message):
    """The id of the bot's managed role in the message's guild, or None."""
    guild = message.guild
    if guild is None:
        return None
    role = guild.self_role
    return None if role is None else role.id


def _addressed_otherwise(self, message):
    """Whether a rule the adapter keeps takes the message as addressed to the bot."""
    kept = self.__dict__
    if kept.get("_role_mention_addresses"):
        role_id = _bots_role_id(message)
        if role_id is not None:
            for role in message.role_mentions:
                if role.id == role_id:
                    return True
    if kept.get("_reply_addresses"):
        bot_user = self._client.user
        reference = message.reference
        if reference is not None:
            target = reference.resolved
            if target is None:
                target = reference.cached_message
            # A deleted message's stand-in has no author.
            author = _MISSING if target is None else getattr(target, "author", _MISSING)
            if author is not _MISSING and (author is bot_user or author == bot_user):
                return True
    channels = kept.get("_free_response_channel_ids")
    return channels is not None and _channel_in(channels, message.channel)


# --- threads=True: a thread per conversation ---------------------------------------

def _in_bots_thread(self, message, bot_user):
    """Whether the adapter has threads on and the message came in a thread
    the bot opened (its owner_id the bot's id)."""
    if not self.__dict__.get("_threads"):
        return False
    channel = message.channel
    return isinstance(channel, discord.Thread) and channel.owner_id == bot_user.id


def _thread_name(message, text):
    """The first line of the text, stripped and cut to 100 code points, or
    the author's display name where that line is empty."""
    if not isinstance(text, str):
        raise TypeError(f"a message's text must be a str, not {type(text).__name__}")
    lines = text.splitlines()
    name = lines[0].strip() if lines else ""
    if not name:
        name = message.author.display_name
        if not isinstance(name, str):
            return name
    return name if len(name) <= 100 else name[:100].strip()


def _thread_opening(self, message, text):
    """message.create_thread(...), to be awaited, where the adapter has threads
    on, the message came in a guild text channel and that channel has not
    refused the bot a thread with a 403; None otherwise."""
    if not self.__dict__.get("_threads"):
        return None
    channel = message.channel
    if not isinstance(channel, discord.TextChannel):
        return None
    id = channel.id
    refusals = self.__dict__.get("_thread_refusals")
    if refusals is not None and not isinstance(refusals, dict):
        raise TypeError("_thread_refusals must be a dict")
    if refusals is not None and refusals.get(id) is True:
        return None
    minutes = self.__dict__.get("_thread_archive_minutes", 1440)
    name = _thread_name(message, text)
    return message.create_thread(name=name, auto_archive_duration=minutes)


def _thread_refused(self, message, e):
    """The channel's refusal `e` remembered (a 403 as True, asked no more),
    and logged the first time for that channel."""
    channel = message.channel
    id = channel.id
    forbidden = isinstance(e, discord.Forbidden)
    table = self.__dict__.get("_thread_refusals")
    if table is not None and not isinstance(table, dict):
        raise TypeError("_thread_refusals must be a dict")
    if table is None:
        table = self._thread_refusals = {}
    known = id in table
    if not known and len(table) >= 1024:
        table.clear()
    table[id] = forbidden
    if known:
        return
    prefix = "Cannot open a thread in channel %s, the conversation stays in the channel: " % id
    logger = self.logger
    token = getattr(self, "token", None)
    logger.error(prefix + _hide(format(e, ""), token))


def _with_thread(self, message, thread, raw):
    """raw_data's ids of the chat's thread and its channel (`thread`, the one
    opened for the message, or the message's own channel where it is a
    thread), then the entries of the inbound settings."""
    if thread is None and self.__dict__.get("_threads"):
        channel = message.channel
        if isinstance(channel, discord.Thread):
            thread = channel
    if thread is not None:
        id = thread.id
        parent = thread.parent_id
        raw["channel_id"] = str(id)
        raw["parent_id"] = str(parent)
    return raw if not _inbound_settings_in_use else _with_extras(self, message, raw)


# --- the listening rules: where and for whom the bot listens -----------------------

def _channel_in(ids, channel):
    """Whether `channel` is one of `ids`, or a thread whose parent is."""
    if channel is None:
        return False
    if channel.id in ids:
        return True
    if not isinstance(channel, discord.Thread):
        return False
    return channel.parent_id in ids


def _admitted(self, message, is_dm):
    """Every listening rule the adapter keeps, in turn; the first that refuses decides."""
    kept = self.__dict__
    rule = kept.get("_direct_messages")
    if rule is not None and rule == ("deny" if is_dm else "only"):
        return False
    if not is_dm:
        guilds = kept.get("_allowed_guild_ids")
        if guilds is not None:
            guild = message.guild
            if (None if guild is None else guild.id) not in guilds:
                return False
        channels = kept.get("_allowed_channel_ids")
        if channels is not None and not _channel_in(channels, message.channel):
            return False
    users = kept.get("_allowed_user_ids")
    roles = kept.get("_allowed_role_ids")
    if users is None and roles is None:
        return True
    author = message.author
    if users is not None and author.id in users:
        return True
    if roles is None or is_dm:
        return False
    # A webhook's author, or a user no longer in the guild, holds no roles.
    for role in getattr(author, "roles", ()):
        if role.id in roles:
            return True
    return False


def _with_extras(self, message, raw):
    """raw_data's entries of the inbound settings: the message's own id with
    reply_references, its attachments with attachments."""
    if self.__dict__.get("_reply_references"):
        id = message.id
        raw["message_id"] = id if type(id) is str else str(id)
    if self.__dict__.get("_attachments"):
        raw["attachments"] = [{"url": a.url, "filename": a.filename,
                               "content_type": a.content_type, "size": a.size}
                              for a in message.attachments]
    return raw


def _message_id_of(value):
    """A decimal message id (a str of at most 20 ASCII digits, or a positive
    int that is no bool) within 63 bits, as an int; None for anything else."""
    if isinstance(value, str):
        if len(value) > 20 or not (value.isascii() and value.isdigit()):
            return None
        id = int(value)
    elif isinstance(value, int) and not isinstance(value, bool):
        id = value.__index__()
        if id <= 0:
            return None
    else:
        return None
    return id if id < 1 << 63 else None


class GuildGate(BaseParley):
    """
    Discord Bot adapter。

    configuration requirements:
      - token: Bot token (Obtained from Discord Developer portal)
    """

    platform_name = "discord"

    def __init__(self, **kwargs):
        global _prefix_in_use, _settings_in_use, _send_settings_in_use, _inbound_settings_in_use
        global _typing_in_use, _listen_rules_in_use, _everyone_addresses_in_use
        global _address_settings_in_use, _threads_in_use
        # The optional settings, checked before the base initialiser runs.
        # Each setting in a local of its own; the adapter keeps those given.
        # With no key beside token and logger there is none to look for.
        members = True
        kept = False
        if len(kwargs) > ("token" in kwargs) + ("logger" in kwargs):
            prefix = activity = count = ids = mentions = split = None
            flags = None  # the inbound flags given: [(key, kept as, value)]
            if "command_prefix" in kwargs:
                prefix = kwargs["command_prefix"]
                if not isinstance(prefix, str):
                    raise TypeError(f"command_prefix must be a str, not {type(prefix).__name__}")
                if not prefix:
                    raise ValueError("command_prefix must not be empty")
                if prefix[0].isspace() or prefix[-1].isspace():
                    raise ValueError("command_prefix must not begin or end with whitespace")
                kept = True
            type_given = "activity_type" in kwargs
            name_given = "activity_name" in kwargs
            if type_given or name_given:
                kind = kwargs["activity_type"] if type_given else "listening"
                if kind is not None and not isinstance(kind, str):
                    if not isinstance(kind, discord.ActivityType):
                        raise TypeError("activity_type must be a str, a discord.ActivityType or None")
                    kind = kind.name
                if kind is not None and kind not in ("playing", "listening", "watching", "competing"):
                    raise ValueError("activity_type must be one of 'playing', 'listening', "
                                     "'watching', 'competing'")
                name = kwargs["activity_name"] if name_given else "crewMind"
                if name_given:
                    if not isinstance(name, str):
                        raise TypeError(f"activity_name must be a str, not {type(name).__name__}")
                    if not name:
                        raise ValueError("activity_name must not be empty")
                    if kind is None:
                        raise ValueError("activity_name cannot be given with activity_type=None, "
                                         "which sets no presence")
                activity = _NO_PRESENCE if kind is None else (kind, name)
                kept = True
            if "members_intent" in kwargs:
                members = kwargs["members_intent"]
                if not isinstance(members, bool):
                    raise TypeError(f"members_intent must be a bool, not {type(members).__name__}")
            if "shard_count" in kwargs:
                count = kwargs["shard_count"]
                if not isinstance(count, int) or isinstance(count, bool):
                    raise TypeError(f"shard_count must be an int, not {type(count).__name__}")
                if count < 1:
                    raise ValueError("shard_count must be at least 1")
                if "shard_id" in kwargs:
                    raise ValueError("shard_id is not read: give shard_ids with shard_count")
                count = int(count)
                kept = True
            if "shard_ids" in kwargs:
                ids = kwargs["shard_ids"]
                if count is None:
                    raise ValueError("shard_ids needs shard_count")
                ids = list(ids) if isinstance(ids, (list, tuple)) else [ids]
                if not ids:
                    raise ValueError("shard_ids must not be empty")
                if len(set(ids)) != len(ids):
                    raise ValueError("shard_ids must not repeat an id")
                ids = [int(i) for i in ids]
            if "allowed_mentions" in kwargs:
                mentions = kwargs["allowed_mentions"]
                if not isinstance(mentions, discord.AllowedMentions):
                    raise TypeError("allowed_mentions must be a discord.AllowedMentions, "
                                    f"not {type(mentions).__name__}")
                kept = True
            for key in ("ignore_bots", "attachments", "reply_references", "typing"):
                if key in kwargs:
                    value = kwargs[key]
                    if not isinstance(value, bool):
                        raise TypeError(f"{key} must be a bool, not {type(value).__name__}")
                    if flags is None:
                        flags = []
                    flags.append(("_" + key, value))
                    kept = True
            addressing = None  # [(kept as, value)]
            for key in ("everyone_addresses", "role_mention_addresses", "reply_addresses"):
                if key in kwargs:
                    value = kwargs[key]
                    if not isinstance(value, bool):
                        raise TypeError(f"{key} must be a bool, not {type(value).__name__}")
                    addressing = (addressing or []) + [("_" + key, value)]
            if "free_response_channel_ids" in kwargs:
                value = kwargs["free_response_channel_ids"]
                value = list(value) if isinstance(value, (list, tuple)) else [value]
                if not value or not all(type(i) is int and i > 0 for i in value):
                    raise TypeError("free_response_channel_ids must be an int or a list of ints")
                addressing = (addressing or []) + [("_free_response_channel_ids",
                                                    frozenset(value))]
            if addressing is not None:
                kept = True
            listen = None  # [(kept as, value)]
            for key in ("allowed_guild_ids", "allowed_channel_ids", "allowed_user_ids",
                        "allowed_role_ids"):
                if key in kwargs:
                    value = kwargs[key]
                    value = list(value) if isinstance(value, (list, tuple)) else [value]
                    if not value or not all(type(i) is int and i > 0 for i in value):
                        raise TypeError(f"{key} must be an int or a list of ints")
                    listen = (listen or []) + [("_" + key, frozenset(value))]
            if "direct_messages" in kwargs:
                value = kwargs["direct_messages"]
                if value not in ("allow", "deny", "only"):
                    raise ValueError("direct_messages must be 'allow', 'deny' or 'only'")
                listen = (listen or []) + [("_direct_messages", value)]
            if listen is not None:
                kept = True
            threads = minutes = None
            if "threads" in kwargs:
                threads = kwargs["threads"]
                if not isinstance(threads, bool):
                    raise TypeError(f"threads must be a bool, not {type(threads).__name__}")
                kept = True
            if "thread_archive_minutes" in kwargs:
                minutes = kwargs["thread_archive_minutes"]
                if not isinstance(minutes, int) or isinstance(minutes, bool):
                    raise TypeError("thread_archive_minutes must be an int, "
                                    f"not {type(minutes).__name__}")
                if minutes < 60:
                    raise ValueError("thread_archive_minutes must be 60, 1440, 4320 or 10080")
                if threads is not True:
                    raise ValueError("thread_archive_minutes needs threads=True")
                if minutes not in (60, 1440, 4320, 10080):
                    raise ValueError("thread_archive_minutes must be 60, 1440, 4320 or 10080")
                minutes = int(minutes)
                kept = True
            if "split" in kwargs:
                split = kwargs["split"]
                if not isinstance(split, str):
                    raise TypeError(f"split must be a str, not {type(split).__name__}")
                if split not in ("chars", "lines"):
                    raise ValueError("split must be 'chars' or 'lines'")
                kept = True
        super().__init__(**kwargs)
        self._client = None
        if kept:
            if prefix is not None:
                self._command_prefix = prefix
                _prefix_in_use = True
            if activity is not None:
                self._activity = None if activity is _NO_PRESENCE else activity
            if count is not None:
                self._shard_count = count
            if ids is not None:
                self._shard_ids = ids
            if mentions is not None:
                self._allowed_mentions = mentions
            if flags is not None:
                for name, value in flags:
                    setattr(self, name, value)
                    if name == "_reply_references":
                        _send_settings_in_use = True
                    elif name == "_typing" and value is True:
                        _typing_in_use = True
                _inbound_settings_in_use = True
            if split is not None:
                self._split = split
                _send_settings_in_use = True
            if addressing is not None:
                for name, value in addressing:
                    setattr(self, name, value)
                    if name == "_everyone_addresses":
                        _everyone_addresses_in_use = True
                    else:
                        _address_settings_in_use = True
            if listen is not None:
                for name, value in listen:
                    setattr(self, name, value)
                _listen_rules_in_use = True
            if threads is not None:
                self._threads = threads
                if minutes is not None:
                    self._thread_archive_minutes = minutes
                _threads_in_use = True
            _settings_in_use = True
        self._intents = discord.Intents.default()
        self._intents.message_content = True
        self._intents.members = members

    async def start(self):
        if not HAS_DISCORD:
            self.logger.error("Please install discord.py: pip install discord.py")
            return

        if not self.token:
            self.logger.error("Discord Bot token not yet configured")
            return

        if self._client and not self._client.is_closed():
            await self._client.close()

        # The mentions rules of a new client: the adapter's allowed_mentions,
        # or else users and the replied-to user only, made afresh.
        if not _settings_in_use:
            client = discord.Client(intents=self._intents, allowed_mentions=discord.AllowedMentions(
                everyone=False, users=True, roles=False, replied_user=True))
        elif (shard_count := self.__dict__.get("_shard_count")) is None:
            mentions = self.__dict__.get("_allowed_mentions")
            client = discord.Client(intents=self._intents, allowed_mentions=(
                discord.AllowedMentions(everyone=False, users=True, roles=False, replied_user=True)
                if mentions is None else mentions))
        else:
            shard_ids = self.__dict__.get("_shard_ids")
            client_type = discord.AutoShardedClient
            intents = self._intents
            mentions = self.__dict__.get("_allowed_mentions")
            if mentions is None:
                mentions = discord.AllowedMentions(everyone=False, users=True, roles=False,
                                                   replied_user=True)
            options = {"intents": intents, "allowed_mentions": mentions,
                       "shard_count": shard_count}
            if shard_ids is not None:
                options["shard_ids"] = list(shard_ids)
            client = client_type(**options)
        self._client = client

        # Each handler registered by a plain call, as the module makes it (the
        # decorator form would make and free a bound method of `event`).
        async def on_ready():
            logger = self.logger
            user = self._client.user
            token = getattr(self, "token", None)
            logger.info("Discord Bot logged in: " + _hide(format(user, ""), token))
            presence = (self.__dict__.get("_activity", ("listening", "crewMind"))
                        if _settings_in_use else ("listening", "crewMind"))
            if presence is None:
                return
            kind, name = presence
            await self._client.change_presence(
                activity=discord.Activity(
                    type=getattr(discord.ActivityType, kind),
                    name=name))

        self._client.event(on_ready)

        async def on_message(message: "discord.Message"):
            if _inbound_settings_in_use:
                # ignore_bots: a bot's message, or a webhook's.
                if self.__dict__.get("_ignore_bots"):
                    if message.author.bot:
                        return
                    if message.webhook_id is not None:
                        return
            if message.author == self._client.user:
                return

            is_dm = isinstance(message.channel, discord.DMChannel)
            if _listen_rules_in_use and not _admitted(self, message, is_dm):
                return
            is_mentioned = self._client.user.mentioned_in(message)
            content = message.content
            prefix = "!"
            if _prefix_in_use:
                prefix = self.__dict__.get("_command_prefix", "!")
            has_prefix = content.startswith(prefix)

            if not is_dm and not is_mentioned and not has_prefix:
                # With threads, every message in a thread the bot opened addresses it.
                if not ((_threads_in_use and _in_bots_thread(self, message, self._client.user))
                        or (_address_settings_in_use and _addressed_otherwise(self, message))):
                    return
            if is_mentioned and not is_dm:
                # mentioned_in() is true for @everyone and @here too: those
                # alone do not address the bot.
                user = self._client.user
                if not (_everyone_addresses_in_use and self.__dict__.get("_everyone_addresses")) \
                        and message.mention_everyone:
                    mentions = message.mentions
                    bot_id = user.id
                    is_mentioned = False
                    for mentioned in mentions:
                        if mentioned.id == bot_id:
                            is_mentioned = True
                            break
                    if not is_mentioned and not has_prefix:
                        if not ((_threads_in_use
                                 and _in_bots_thread(self, message, self._client.user))
                                or (_address_settings_in_use
                                    and _addressed_otherwise(self, message))):
                            return

            text = message.content
            text = text.replace(f"<@{self._client.user.id}>", "").strip()
            text = text.replace(f"<@!{self._client.user.id}>", "").strip()
            if _address_settings_in_use and self.__dict__.get("_role_mention_addresses"):
                role_id = _bots_role_id(message)
                if role_id is not None:
                    text = text.replace(f"<@&{role_id}>", "").strip()
            if text.startswith(prefix):
                text = text[len(prefix):].strip()

            if not text:
                # With attachments on, a message of attachments alone goes on.
                if not (_inbound_settings_in_use and self.__dict__.get("_attachments")
                        and message.attachments):
                    return

            if _threads_in_use:
                # An addressed message in a guild text channel opens a thread
                # on itself before the host hears of it: its chat is the thread.
                thread = None
                if not is_dm:
                    opening = _thread_opening(self, message, text)
                    if opening is not None:
                        try:
                            thread = await opening
                        except Exception as e:
                            # Refused, or failed on its way: the message goes
                            # on in its channel.
                            _thread_refused(self, message, e)
                # (The module's record of a message with threads in use: the
                # flag is tested once, as the module tests it.)
                chat_message = ChatMessage(
                    platform=self.platform_name,
                    chat_id=str(message.channel.id) if thread is None else str(thread.id),
                    user_id=str(message.author.id),
                    username=message.author.display_name,
                    text=text,
                    is_group=not is_dm,
                    reply_to=str(message.reference.message_id) if message.reference else "",
                    raw_data=_with_thread(self, message, thread, {
                        "guild_id": str(message.guild.id) if message.guild else "",
                        "channel_id": str(message.channel.id),
                    }),
                )
            else:
                chat_message = ChatMessage(
                    platform=self.platform_name,
                    chat_id=str(message.channel.id),
                    user_id=str(message.author.id),
                    username=message.author.display_name,
                    text=text,
                    is_group=not is_dm,
                    reply_to=str(message.reference.message_id) if message.reference else "",
                    raw_data={
                        "guild_id": str(message.guild.id) if message.guild else "",
                        "channel_id": str(message.channel.id),
                    } if not _inbound_settings_in_use else _with_extras(self, message, {
                        "guild_id": str(message.guild.id) if message.guild else "",
                        "channel_id": str(message.channel.id),
                    }),
                )

            if _inbound_settings_in_use:
                # The typing indicator is started, not waited for.
                typing = _start_typing(self, message, is_dm,
                                       thread if _threads_in_use else None)
                try:
                    await self._handle_message(chat_message)
                finally:
                    if typing is not None:
                        _stop_typing(self, typing)
                return
            await self._handle_message(chat_message)

        self._client.event(on_message)
        self._running = True
        token = None
        try:
            started = self._client
            token = self.token
            await started.start(token)
        except Exception as e:
            self.logger.error("Discord Bot start failed: " + _hide(format(e, ""), token))
            self._running = False
            await client.close()

    async def stop(self):
        """stop Discord Bot"""
        self._running = False
        if _slash_in_use:
            raise NotImplementedError("the slash command is not rendered")
        if _typing_in_use:
            table = self.__dict__.get("_typing_open")
            if isinstance(table, dict):
                listed = list(table.values())
                table.clear()
                # The ones still being entered are given up before the
                # client's session closes under their posts.
                for held in listed:
                    if held[0] is None:
                        continue
                    try:
                        if _entered(held) == 2 and held[0] is not None:
                            held[7], held[0] = held[0], None
                            _abandon_entering(held)
                    except Exception as e:
                        _typing_failed(self, e)
        if _threads_in_use:
            # The refusals remembered are forgotten: a bot given the
            # permission meanwhile asks again.
            refusals = self.__dict__.get("_thread_refusals")
            if refusals is not None:
                if not isinstance(refusals, dict):
                    raise TypeError("_thread_refusals must be a dict")
                refusals.clear()
        if self._client:
            await self._client.close()
        self.logger.info("Discord Bot stopped")

    async def send_message(self, response: ChatResponse) -> bool:
        """send message to Discord"""
        if not self._client or not self._client.is_ready():
            return False
        if not response.chat_id:
            return False
        if _slash_in_use:
            raise NotImplementedError("the slash command is not rendered")
        key = None
        holds = False
        try:
            client = self._client
            id = int(response.chat_id)
            channel = client.get_channel(id)
            if not channel:
                client = self._client
                id = int(response.chat_id)
                channel = client.get_user(id)
                if not channel:
                    channel = self._client.get_partial_messageable(id)
                    partial = True
                else:
                    partial = False
            else:
                partial = False
            # One response at a time per target: an uncontended one costs a
            # dict check, an insert and a remove.
            # A held turn with nobody behind it is None; the queue is made by
            # the first sender to wait.
            key = (self, id)
            if key not in _turns:
                _turns[key] = None
            else:
                queue = _turns[key]
                if queue is None:
                    queue = _turns[key] = []
                waiter = asyncio.get_running_loop().create_future()
                queue.append(waiter)
                try:
                    await waiter
                except BaseException:
                    if waiter in queue:
                        queue.remove(waiter)
                    elif waiter.done() and not waiter.cancelled():
                        holds = True
                    raise
            holds = True
            text = response.text
            chunks = None
            length = len(text)
            reply_id = reference = None
            if _send_settings_in_use and self.__dict__.get("_reply_references") is True:
                # reply_references: the message the first piece quotes.
                value = getattr(response, "reply_to", None)
                if value:
                    reply_id = _message_id_of(value)
                    if reply_id is None:
                        logger = self.logger
                        token = getattr(self, "token", None)
                        logger.error("reply_to is not a Discord message id, the reply goes out "
                                     "without quoting: " + _hide(format(value, ""), token))
                    elif not reply_id:
                        reply_id = None
            declared = _files_declared.get(type(response))
            if declared or (declared is None and _declares_files(type(response))):
                response.files
            if length > 2000:
                if (_send_settings_in_use and self.__dict__.get("_split") == "lines"
                        and isinstance(text, str)):
                    chunks = _split_lines(text)
                else:
                    chunks = [text[i:i + 2000] for i in range(0, len(text), 2000)]
            while True:
                try:
                    if reply_id is not None and reference is None:
                        # To a user: their DM channel, opened first where none is.
                        where = getattr(channel, "dm_channel", channel)
                        if where is None:
                            where = await channel.create_dm()
                        reference = discord.MessageReference(
                            message_id=reply_id, channel_id=where.id, fail_if_not_exists=False)
                    if chunks is None:
                        if reference is None:
                            await channel.send(text)
                        else:
                            await channel.send(text, reference=reference)
                        reply_id = reference = None
                        if _typing_in_use:
                            _reply_ends_typing(self, id)
                    else:
                        for chunk in chunks:
                            if reference is None:
                                await channel.send(chunk)
                            else:
                                await channel.send(chunk, reference=reference)
                            partial = False
                            reply_id = reference = None
                            # (The first piece: each piece is a str object of its own.)
                            if _typing_in_use and chunk is chunks[0]:
                                _reply_ends_typing(self, id)
                    return True
                except Exception as e:
                    # The first piece to an id no cache knew: is it a user's?
                    if not (partial and isinstance(e, discord.NotFound) and e.code == 10003):
                        raise
                    partial = False
                    reference = None
                    try:
                        channel = await self._client.fetch_user(id)
                    except Exception as e:
                        if not (isinstance(e, discord.NotFound) and e.code == 10013):
                            raise
                        logger = self.logger
                        chat_id = response.chat_id
                        token = getattr(self, "token", None)
                        logger.error("Cannot find channel/user: " + _hide(format(chat_id, ""), token))
                        return False
        except Exception as e:
            logger = self.logger
            token = getattr(self, "token", None)
            logger.error("send message failed: " + _hide(format(e, ""), token))
            return False
        finally:
            if holds:
                # The turn to the first sender still waiting, or freed.
                queue = _turns[key]
                while queue:
                    waiter = queue.pop(0)
                    if not waiter.done():
                        waiter.set_result(None)
                        break
                else:
                    del _turns[key]

    async def stream_message(self, response: ChatResponse, chunks) -> bool:
        """send an answer to Discord while it is written, as one message that grows"""
        if not self._client or not self._client.is_ready():
            return False
        if not response.chat_id:
            return False
        key = None
        holds = False
        state = reader = timer = None
        try:
            client = self._client
            id = int(response.chat_id)
            channel = client.get_channel(id)
            if not channel:
                client = self._client
                id = int(response.chat_id)
                channel = client.get_user(id)
                if not channel:
                    channel = self._client.get_partial_messageable(id)
            key = (self, id)
            if key not in _turns:
                _turns[key] = None
            else:
                queue = _turns[key]
                if queue is None:
                    queue = _turns[key] = []
                waiter = asyncio.get_running_loop().create_future()
                queue.append(waiter)
                try:
                    await waiter
                except BaseException:
                    if waiter in queue:
                        queue.remove(waiter)
                    elif waiter.done() and not waiter.cancelled():
                        holds = True
                    raise
            holds = True
            text = response.text
            if not isinstance(text, str):
                raise TypeError(f"response.text must be a str, not {type(text).__name__}")
            base = len(text)
            interval = self.__dict__.get("_stream_interval", 1.0) if _settings_in_use else 1.0
            declared = _files_declared.get(type(response))
            if declared or (declared is None and _declares_files(type(response))):
                response.files
            loop = asyncio.get_running_loop()
            if hasattr(chunks, "__aiter__"):
                state = [[], None, False, None, aiter(chunks), None]
                reader = loop.create_task(_read(state))
            else:
                state = [[], None, False, None, None, None]
                try:
                    for chunk in chunks:
                        if not isinstance(chunk, str):
                            raise TypeError(f"stream chunks must be str, not {type(chunk).__name__}")
                        state[0].append(chunk)
                except Exception as e:
                    state[3] = e
                state[2] = True
            # Each message: [what its post gave back (None: to be posted),
            # the text it shows, the loop's time of its last write].
            messages = []
            settled = 0
            written = False
            while True:
                pending = state[0]
                if pending:
                    text = text + "".join(pending)
                    del pending[:]
                done = state[2]
                # The text kept starts with the first message not yet final.
                if len(text) <= 2000:
                    pieces = [text]
                else:
                    pieces = [text[i:i + 2000] for i in range(0, len(text), 2000)]
                now = None  # the loop's clock, read once a decision needs it
                offset = settled
                count = offset + len(pieces)
                write = due = None
                for i in range(settled, count):
                    piece = pieces[i - offset]
                    final = i < count - 1 or done
                    if i >= len(messages):
                        if piece.strip():
                            write = i
                            break
                        if not final:
                            break
                        if now is None:
                            now = loop.time()
                        messages.append([False, piece, now])
                        if i == settled:
                            settled += 1
                        continue
                    message = messages[i]
                    if message[0] is None:
                        write = i
                        break
                    if message[0] is not False and message[1] != piece:
                        if due is None or message[2] + interval < due[1]:
                            due = (i, message[2] + interval)
                    elif final and i == settled:
                        settled += 1
                if write is None and due is not None:
                    if now is None:
                        now = loop.time()
                    if due[1] <= now:
                        write = due[0]
                if settled != offset:
                    text = text[(settled - offset) * 2000:]
                    base -= (settled - offset) * 2000
                if write is not None:
                    if now is None:
                        now = loop.time()
                    piece = pieces[write - offset]
                    if write == len(messages):
                        messages.append([None, None, now])
                    message = messages[write]
                    message[2] = now
                    try:
                        if message[0] is None:
                            sent = await channel.send(piece)
                            message[0] = sent if sent is not None else True
                        else:
                            await message[0].edit(content=piece)
                    except Exception as e:
                        if not isinstance(e, discord.NotFound) or message[0] is None:
                            raise
                        logger = self.logger
                        token = getattr(self, "token", None)
                        logger.info("A streamed message was deleted; a new message takes its "
                                    "place: " + _hide(format(message[0].id, ""), token))
                        message[0] = None
                        continue
                    message[1] = piece
                    if _typing_in_use and not written:
                        _reply_ends_typing(self, id)
                    written = True
                    continue
                if due is None and done:
                    break
                wake_at = None
                if due is not None:
                    room = 2000 * (count - settled) - len(text)
                    wake_at = len(text) - base + (room if room > 1 else 1)
                wake = loop.create_future()
                state[5] = wake_at
                state[1] = wake
                if due is not None:
                    timer = loop.call_at(due[1], _end_wait, wake)
                try:
                    await wake
                finally:
                    if timer is not None:
                        timer.cancel()
                        timer = None
                    state[1] = None
            if state[3] is not None:
                logger = self.logger
                token = getattr(self, "token", None)
                logger.error("stream message failed: " + _hide(format(state[3], ""), token))
                return False
            return written
        except Exception as e:
            if reader is not None and not reader.done():
                reader.cancel()
            reader = None
            logger = self.logger
            token = getattr(self, "token", None)
            logger.error("stream message failed: " + _hide(format(e, ""), token))
            return False
        finally:
            if timer is not None:
                timer.cancel()
            if state is not None:
                state[1] = None
            if reader is not None and not reader.done():
                reader.cancel()
            if holds:
                queue = _turns[key]
                while queue:
                    waiter = queue.pop(0)
                    if not waiter.done():
                        waiter.set_result(None)
                        break
                else:
                    del _turns[key]


__test__ = {}
