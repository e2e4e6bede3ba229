"""The measured paths: one call each of the extension, of the same behaviour
in plain Python (python_reference.py), and of what both share.

`fake_paths()` runs both implementations on the quiet stand-ins of
tests/fakes.py, which keep no record and whose awaits complete at once;
`settings_paths()` runs the paths of adapters given an optional setting
(split="lines"): making such an adapter turns on process-wide flags in both
implementations that every later path then reads, so the benchmark measures
these after all the others; `real_paths()` captures real discord.py objects (a Client,
its ClientUser, Messages with Member authors) from a connection to the
loopback stand-in in tools/, closes it, and runs on_message on them.

Each path is a `Path(name, native, python, shared)` of three callables that
do one call. `shared` does only what both implementations must do anyway:
drive one coroutine from Python, call the stand-ins' methods that the path
calls (is_ready, get_channel, send, mentioned_in, event, ...), and, where
the path hands a message to the host, build the host's record and run its
_handle_message. It makes those calls from Python code, the cheapest way
there is, with everything it needs already in local variables.
"""

import asyncio
import collections
import os
import sys
import threading
import types
from dataclasses import dataclass
from typing import Callable

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests"))  # fakes.py

import fakes  # noqa: E402
import parley.guildgate as gg  # noqa: E402
import python_reference as ref  # noqa: E402
from fakes import drive  # noqa: E402
from parley.base import BaseParley, ChatMessage, ChatResponse  # noqa: E402

IMPLEMENTATIONS = (gg, ref)


@dataclass
class Path:
    name: str
    native: Callable[[], object]
    python: Callable[[], object]
    shared: Callable[[], object]
    # Whether `shared` drives a coroutine of its own: the cost of one (see
    # coroutine_probe) is then given back to it, as each side's coroutine is
    # that side's own work.
    coroutine: bool = True


async def _empty():
    pass


async def _awaits_one(e=_empty):
    await e()


async def _awaits_none(e=_empty):
    pass


def coroutine_probe():
    """Two driven coroutines, one of which awaits an empty coroutine: the
    difference is what one Python coroutine object costs, made, run to its
    end and freed (the StopIteration that ends the driving is the harness's,
    paid by every path alike, and not in it)."""
    return (lambda: drive(_awaits_one())), (lambda: drive(_awaits_none()))


# The module global `discord` of both implementations on every path: the
# quiet stand-ins of tests/fakes.py (awaits complete at once, nothing is
# kept); real_paths() puts discord.py's DMChannel into it, which the
# stand-ins' channels are no more instances of than of the stand-in one.
DISCORD = fakes.quiet_discord()


def sink():
    """A host handler that keeps only the last record."""
    return collections.deque(maxlen=1).append


def message_handler(impl, adapter, discord, client):
    """The on_message handler that `impl`'s start() makes for `adapter`, with
    `client` as the adapter's client afterwards."""
    impl.discord = fakes.quiet_discord()
    drive(adapter.start())
    handler = adapter._client.on_message
    impl.discord = discord
    adapter._client = client
    return handler


# --- paths on the stand-ins ----------------------------------------------------------

def record_of(message, text):
    """The keywords of the record a handled message makes (precomputed)."""
    return dict(platform="discord", chat_id=str(message.channel.id),
                user_id=str(message.author.id), username=message.author.display_name,
                text=text, is_group=True,
                reply_to=str(message.reference.message_id) if message.reference else "",
                raw_data={"guild_id": str(message.guild.id) if message.guild else "",
                          "channel_id": str(message.channel.id)})


def on_message_paths(label, adapters, handlers, bot, ignored, addressed, text):
    native_om, python_om = handlers
    fields = record_of(addressed, text)
    handle = BaseParley._handle_message
    adapter = adapters[0]

    async def shared_ignored(u=bot, m=ignored):
        u.mentioned_in(m)

    async def shared_addressed(u=bot, m=addressed, C=ChatMessage, h=handle, a=adapter,
                               f=fields):
        u.mentioned_in(m)
        await h(a, C(platform=f["platform"], chat_id=f["chat_id"], user_id=f["user_id"],
                     username=f["username"], text=f["text"], is_group=True,
                     reply_to=f["reply_to"], raw_data=f["raw_data"]))

    return [
        Path(f"on_message, ignored{label}", lambda: drive(native_om(ignored)),
             lambda: drive(python_om(ignored)), lambda: drive(shared_ignored())),
        Path(f"on_message, addressed{label}", lambda: drive(native_om(addressed)),
             lambda: drive(python_om(addressed)), lambda: drive(shared_addressed())),
    ]


def fake_paths():
    discord = DISCORD
    logger = fakes.QuietLogger()
    bot = fakes.QuietUser(1000000000000000001, "parley-bot")
    alice = fakes.QuietUser(2000, "Alice")
    channel = fakes.QuietChannel(3000)
    client = fakes.QuietClient(bot, channel)

    adapters, handlers, idle, starters = [], [], [], []
    for impl in IMPLEMENTATIONS:
        impl.discord = discord  # both read the global at each use
        adapter = impl.GuildGate(token="t", logger=logger)
        adapter.set_message_handler(sink())
        handlers.append(message_handler(impl, adapter, discord, client))
        adapters.append(adapter)
        idle.append(impl.GuildGate(token="t", logger=logger))  # _client stays None
        starters.append(impl.GuildGate(token="t", logger=logger))

    guild = fakes.QuietGuild(4000)
    ignored = fakes.QuietMessage("just chatting", author=alice, channel=channel, guild=guild)
    addressed = fakes.QuietMessage("!status please", author=alice, channel=channel, guild=guild,
                                   reference=fakes.QuietReference(99))
    paths = on_message_paths("", adapters, handlers, bot, ignored, addressed, "status please")

    def send_path(name, response, shared):
        native, python = adapters
        return Path(name, lambda: drive(native.send_message(response)),
                    lambda: drive(python.send_message(response)), lambda: drive(shared()))

    async def shared_short(c=client, ch=channel, t="pong"):
        c.is_ready()
        c.get_channel(3000)
        await ch.send(t)

    pieces = ["x" * 2000, "x" * 2000, "x" * 500]

    async def shared_long(c=client, ch=channel, p=pieces):
        c.is_ready()
        c.get_channel(3000)
        await ch.send(p[0])
        await ch.send(p[1])
        await ch.send(p[2])

    async def shared_unknown(c=client, lg=logger, t="Cannot find channel/user: 12345"):
        c.is_ready()
        c.get_channel(12345)
        c.get_user(12345)
        p = c.get_partial_messageable(12345)
        try:
            await p.send("?")
        except fakes.NotFound:
            pass
        try:
            await c.fetch_user(12345)
        except fakes.NotFound:
            pass
        lg.error(t)

    paths += [
        send_path("send_message, short text", ChatResponse(chat_id="3000", text="pong"),
                  shared_short),
        send_path("send_message, 4500 characters", ChatResponse(chat_id="3000", text="x" * 4500),
                  shared_long),
        send_path("send_message, unknown id", ChatResponse(chat_id="12345", text="?"),
                  shared_unknown),
    ]

    async def shared_stop(lg=logger, t="Discord Bot stopped"):
        lg.info(t)

    class Plain(BaseParley):
        pass

    def shared_construct(P=Plain, lg=logger, d=fakes.Intents.default):
        P(token="t", logger=lg)
        d()

    def handler():
        pass

    async def shared_start(C=fakes.QuietStartClient, i=fakes.Intents(), h=handler, t="t",
                           earlier=fakes.QuietStartClient(intents=None),
                           A=fakes.AllowedMentions):
        earlier.is_closed()  # the client of the previous start
        m = A(everyone=False, users=True, roles=False, replied_user=True)
        c = C(intents=i, allowed_mentions=m)
        c.event(h)
        c.event(h)
        await c.start(t)

    paths += [
        Path("stop, no client", lambda: drive(idle[0].stop()), lambda: drive(idle[1].stop()),
             lambda: drive(shared_stop())),
        Path("GuildGate()", lambda: gg.GuildGate(token="t", logger=logger),
             lambda: ref.GuildGate(token="t", logger=logger), shared_construct, False),
        Path("start()", lambda: drive(starters[0].start()), lambda: drive(starters[1].start()),
             lambda: drive(shared_start())),
    ]
    return paths


# --- paths of adapters given a setting (measured after every other path) ----------

PROSE = "The change below keeps every reading of the table as it was.\n"
CODE = "for row in table:\n    total += row.price * row.count\n"
# 4,500 characters: prose, a code block across both breaks, prose.
LINES_TEXT = PROSE * 12 + "```py\n" + CODE * 60 + "```\n" + PROSE * 9 + "Done: every test passes now.\n"
assert len(LINES_TEXT) == 4500


def settings_paths():
    """The paths of adapters given split="lines". Making them sets both
    implementations' process-wide flags for the send settings, which the
    other paths would read from then on."""
    discord = DISCORD
    logger = fakes.QuietLogger()
    channel = fakes.QuietChannel(3000)
    client = fakes.QuietClient(fakes.QuietUser(1000000000000000001, "parley-bot"), channel)
    adapters = []
    for impl in IMPLEMENTATIONS:
        impl.discord = discord
        adapter = impl.GuildGate(token="t", logger=logger, split="lines")
        adapter._client = client
        adapters.append(adapter)
    native, python = adapters
    response = ChatResponse(chat_id="3000", text=LINES_TEXT)
    pieces = ref._split_lines(LINES_TEXT)
    assert len(pieces) == 3 and pieces[1].startswith("```py\n") and pieces[0].endswith("\n```")

    async def shared_lines(c=client, ch=channel, p=pieces):
        c.is_ready()
        c.get_channel(3000)
        await ch.send(p[0])
        await ch.send(p[1])
        await ch.send(p[2])

    return [
        Path('send_message, split="lines"', lambda: drive(native.send_message(response)),
             lambda: drive(python.send_message(response)), lambda: drive(shared_lines())),
    ]


# --- paths of adapters given settings: the addressed message they share -------------

def addressed_by(settings, channel, message=None, check=True, attachments=None):
    """Both implementations' on_message, each for an adapter given
    `settings`, the addressed message ("!status please" from alice in
    `channel`, guild 4000, a reply to 99, unless `message` is given), and
    the shared rendering of its record handed to the host. With `check`,
    both handlers are run once and must hand the host the record the shared
    rendering makes (a path that runs on an event loop checks that itself)."""
    discord = DISCORD
    logger = fakes.QuietLogger()
    bot = fakes.QuietUser(1000000000000000001, "parley-bot")
    alice = fakes.QuietUser(2000, "Alice")
    client = fakes.QuietClient(bot, channel)
    if message is None:
        message = fakes.QuietMessage("!status please", author=alice, channel=channel,
                                     guild=fakes.QuietGuild(4000),
                                     reference=fakes.QuietReference(99))
    else:
        message = message(alice)
    adapters, handlers, records = [], [], []
    for impl in IMPLEMENTATIONS:
        impl.discord = discord
        adapter = impl.GuildGate(token="t", logger=logger, **settings)
        records.append(collections.deque(maxlen=1))
        adapter.set_message_handler(records[-1].append)
        handlers.append(message_handler(impl, adapter, discord, client))
        adapters.append(adapter)
    fields = record_of(message, "status please")
    if attachments is not None:
        fields["raw_data"]["attachments"] = [
            {"url": a.url, "filename": a.filename, "content_type": a.content_type, "size": a.size}
            for a in attachments]
    handle = BaseParley._handle_message

    async def shared(u=bot, m=message, C=ChatMessage, h=handle, a=adapters[0], f=fields):
        u.mentioned_in(m)
        await h(a, C(platform=f["platform"], chat_id=f["chat_id"], user_id=f["user_id"],
                     username=f["username"], text=f["text"], is_group=True,
                     reply_to=f["reply_to"], raw_data=f["raw_data"]))

    if check:
        for handler in handlers:
            drive(handler(message))
        assert vars(records[0][0]) == vars(records[1][0]) == fields, (records, fields)
    return types.SimpleNamespace(message=message, handlers=handlers, records=records,
                                 fields=fields, shared=shared, bot=bot, client=client,
                                 logger=logger, adapter=adapters[0], handle=handle)


# --- paths of adapters given inbound and reply settings (measured after those) -------

class _QuietAttachment:
    __slots__ = ("url", "filename", "content_type", "size")

    def __init__(self, filename, content_type, size):
        self.url = "https://cdn.example.invalid/attachments/" + filename
        self.filename, self.content_type, self.size = filename, content_type, size


class _QuietMessageWithExtras(fakes.QuietMessage):
    """A message as discord.py gives it with the attributes the inbound
    settings read: its own id, its attachments, its webhook id."""

    __slots__ = ("id", "attachments", "webhook_id")

    def __init__(self, content, *, attachments, **kwargs):
        super().__init__(content, **kwargs)
        self.id, self.attachments, self.webhook_id = 5000, attachments, None


class _QuietReplyChannel(fakes.QuietChannel):
    """A channel whose send takes a message reference too."""

    __slots__ = ()

    async def send(self, content, **options):
        pass


def extra_settings_paths():
    """The paths of adapters given attachments=True (on_message) and
    reply_references=True (send_message with a reply_to). Making them turns
    on the inbound and send flags of both implementations: measured after
    settings_paths(), whose row is measured before these flags are on."""
    DISCORD.MessageReference = fakes.MessageReference
    channel = _QuietReplyChannel(3000)
    attachments = [_QuietAttachment("chart.png", "image/png", 48213),
                   _QuietAttachment("notes.txt", "text/plain", 912)]
    on = addressed_by({"attachments": True}, channel, lambda alice: _QuietMessageWithExtras(
        "!status please", author=alice, channel=channel, guild=fakes.QuietGuild(4000),
        reference=fakes.QuietReference(99), attachments=attachments), attachments=attachments)
    native_om, python_om = on.handlers
    message = on.message

    replying = []
    for impl in IMPLEMENTATIONS:
        adapter = impl.GuildGate(token="t", logger=on.logger, reply_references=True)
        adapter._client = on.client
        replying.append(adapter)
    response = ChatResponse(chat_id="3000", text="pong", reply_to="99")

    async def shared_reply(c=on.client, ch=channel, t="pong", R=fakes.MessageReference):
        c.is_ready()
        c.get_channel(3000)
        r = R(message_id=99, channel_id=3000, fail_if_not_exists=False)
        await ch.send(t, reference=r)

    native_reply, python_reply = replying
    return [
        Path("on_message, addressed, attachments=True", lambda: drive(native_om(message)),
             lambda: drive(python_om(message)), lambda: drive(on.shared())),
        Path("send_message, reply_to", lambda: drive(native_reply.send_message(response)),
             lambda: drive(python_reply.send_message(response)), lambda: drive(shared_reply())),
    ]


# --- typing=True (measured last: every later send would test its flag) ---------------

class _QuietTyping:
    """discord.py's typing context, its post and its end done at once."""

    __slots__ = ()

    async def __aenter__(self):
        pass

    async def __aexit__(self, *exc_info):
        pass


class _QuietTypingChannel(fakes.QuietChannel):
    __slots__ = ()

    def typing(self):
        return _QuietTyping()


class _Pending:
    """An await that suspends once: the typing post still under way."""

    __slots__ = ()

    def __await__(self):
        yield


class _QuietTypingUnderWay(_QuietTyping):
    """A typing context whose entering is still under way as the handler ends."""

    __slots__ = ()

    async def __aenter__(self, pending=_Pending()):
        await pending


class _QuietTypingUnderWayChannel(fakes.QuietChannel):
    __slots__ = ()

    def typing(self):
        return _QuietTypingUnderWay()


def typing_paths():
    """on_message of an addressed message by an adapter given typing=True:
    the chat's indicator entered in a task started eagerly while the host's
    handler runs, and left after it. Each call runs with its event loop set
    as running (asyncio.Task needs one), and then runs the callbacks the loop
    was handed (the entering task's done callback) as the loop's next round
    would; the shared rendering makes the same calls with a callback that
    does nothing. The loop counts as running in this thread, as in its
    run_forever (its thread id set): asyncio.Task starts a task eagerly only
    on a loop whose is_running() is true, and schedules it otherwise.

    The second path's post is still under way when the handler ends (its
    __aenter__ suspends once): the entering is given up, its task cancelled,
    and the loop's next round runs the cancelled step and the done callback.
    Its shared rendering cancels the task where the first one leaves the
    context."""
    loop = asyncio.new_event_loop()
    loop._thread_id = threading.get_ident()
    _LOOPS.append(loop)
    ready = loop._ready
    set_running = asyncio.events._set_running_loop

    def on_loop(run):
        def step():
            set_running(loop)
            try:
                drive(run())
                while ready:
                    ready.popleft()._run()
            finally:
                set_running(None)
        return step

    def done(task):
        pass

    def row(name, channel, under_way):
        on = addressed_by({"typing": True}, channel, check=False)
        fields = on.fields

        async def shared_typing(u=on.bot, m=on.message, C=ChatMessage, h=on.handle,
                                a=on.adapter, f=fields, ch=channel, Task=asyncio.Task, cb=done):
            u.mentioned_in(m)
            record = C(platform=f["platform"], chat_id=f["chat_id"], user_id=f["user_id"],
                       username=f["username"], text=f["text"], is_group=True,
                       reply_to=f["reply_to"], raw_data=f["raw_data"])
            context = ch.typing()
            task = Task(context.__aenter__(), eager_start=True)
            task.add_done_callback(cb)
            await h(a, record)
            if under_way:
                task.cancel()
            else:
                await context.__aexit__(None, None, None)

        native_om, python_om = on.handlers
        message = on.message
        for handler in on.handlers:
            on_loop(lambda handler=handler: handler(message))()
        assert vars(on.records[0][0]) == vars(on.records[1][0]) == fields, (on.records, fields)
        # Entered by the eager first step of its task, or still being entered
        # after it, as the path says.
        set_running(loop)
        try:
            entering = asyncio.Task(channel.typing().__aenter__(), eager_start=True)
            assert entering.done() != under_way, entering
            entering.cancel()
            while ready:
                ready.popleft()._run()
        finally:
            set_running(None)
        return Path(name, on_loop(lambda: native_om(message)), on_loop(lambda: python_om(message)),
                    on_loop(shared_typing))

    return [
        row("on_message, addressed, typing=True", _QuietTypingChannel(3000), False),
        row("on_message, addressed, typing=True, entering under way",
            _QuietTypingUnderWayChannel(3000), True),
    ]


# --- the listening rules (measured last: every later message would meet them) ------

def listen_paths():
    """on_message of an addressed message by an adapter given allow-lists of
    guilds, channels and users, which the message passes."""
    DISCORD.Thread = fakes.Thread
    on = addressed_by({"allowed_guild_ids": 4000, "allowed_channel_ids": [3000, 3001],
                       "allowed_user_ids": [2000]}, fakes.QuietChannel(3000))
    native_om, python_om = on.handlers
    message = on.message
    return [
        Path("on_message, addressed, allow-lists", lambda: drive(native_om(message)),
             lambda: drive(python_om(message)), lambda: drive(on.shared())),
    ]


def addressing_paths():
    """on_message of a message that neither mentions the bot nor starts with
    the prefix, by an adapter given the three addressing rules: the bot's
    role is not mentioned (its guild has none), the message replies to
    nothing, and its channel is a free-response channel."""
    channel = fakes.QuietChannel(3000)
    on = addressed_by({"role_mention_addresses": True, "reply_addresses": True,
                       "free_response_channel_ids": [3000]}, channel,
                      lambda alice: _QuietUnprefixed("status please", author=alice,
                                                     channel=channel,
                                                     guild=_QuietGuildWithRole(4000)))
    native_om, python_om = on.handlers
    message = on.message
    return [
        Path("on_message, free-response channel, addressing rules",
             lambda: drive(native_om(message)), lambda: drive(python_om(message)),
             lambda: drive(on.shared())),
    ]


class _QuietGuildWithRole(fakes.QuietGuild):
    """A guild as discord.py gives it, with the bot's managed role (none here)."""

    __slots__ = ("self_role",)

    def __init__(self, id):
        self.id, self.self_role = id, None


class _QuietUnprefixed(fakes.QuietMessage):
    __slots__ = ("role_mentions",)

    def __init__(self, content, **kwargs):
        super().__init__(content, **kwargs)
        self.role_mentions = []


# --- threads=True (measured last: every later message would test its flag) ----------

def threads_paths():
    """on_message by an adapter given threads=True: an addressed message in a
    guild text channel, which opens a thread on itself (create_thread gives
    the thread back at once), and a message without prefix or mention in a
    thread the bot opened."""
    DISCORD.TextChannel = fakes.TextChannel
    DISCORD.Thread = fakes.Thread
    DISCORD.HTTPException = fakes.HTTPException
    DISCORD.Forbidden = fakes.Forbidden
    bot_id = 1000000000000000001
    channel = fakes.QuietTextChannel(3000)
    thread = fakes.QuietThread(3200, 3000, bot_id)
    opened = addressed_by({"threads": True}, channel, lambda alice: fakes.QuietThreadOpening(
        "!status please", author=alice, channel=channel, guild=fakes.QuietGuild(4000),
        reference=fakes.QuietReference(99), thread=thread), check=False)
    own = fakes.QuietThread(3100, 3000, bot_id)
    in_own = addressed_by({"threads": True}, own, lambda alice: fakes.QuietMessage(
        "status please", author=alice, channel=own, guild=fakes.QuietGuild(4000),
        reference=fakes.QuietReference(99)), check=False)
    # The record of each: its chat the thread, the thread's ids in raw_data.
    opened.fields.update(chat_id="3200", raw_data={"guild_id": "4000", "channel_id": "3200",
                                                   "parent_id": "3000"})
    in_own.fields["raw_data"]["parent_id"] = "3000"

    async def shared_opened(u=opened.bot, m=opened.message, C=ChatMessage, h=opened.handle,
                            a=opened.adapter, f=opened.fields, n="status please"):
        u.mentioned_in(m)
        await m.create_thread(name=n, auto_archive_duration=1440)
        await h(a, C(platform=f["platform"], chat_id=f["chat_id"], user_id=f["user_id"],
                     username=f["username"], text=f["text"], is_group=True,
                     reply_to=f["reply_to"], raw_data=f["raw_data"]))

    rows = []
    for name, on, shared in (("on_message, addressed, threads=True, thread opened", opened,
                              shared_opened),
                             ("on_message, in the bot's thread, threads=True", in_own,
                              in_own.shared)):
        native_om, python_om = on.handlers
        message = on.message
        for handler in on.handlers:
            drive(handler(message))
        assert vars(on.records[0][0]) == vars(on.records[1][0]) == on.fields, (on.records,
                                                                               on.fields)
        rows.append(Path(name, lambda n=native_om, m=message: drive(n(m)),
                         lambda p=python_om, m=message: drive(p(m)),
                         lambda s=shared: drive(s())))
    return rows


# The paths of adapters given settings, in the order they are measured
# after every other path: each group's adapters turn on process-wide flags
# that the groups after it then test.
LATER_GROUPS = (settings_paths, extra_settings_paths, typing_paths, listen_paths,
                addressing_paths, threads_paths)


# --- paths on real discord.py objects --------------------------------------------------

async def capture_real(timeout):
    """A Client, its user and two Messages ('just chatting', '!status please')
    as discord.py made them from the stand-in's gateway events."""
    sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tools"))
    import discord_standin

    class Lines(fakes.QuietLogger):
        def error(self, text, *args):
            raise RuntimeError(text)

    async with discord_standin.DiscordStandIn() as standin:
        bot = gg.GuildGate(token="bench-token", logger=Lines())
        task = asyncio.create_task(bot.start())
        presence = asyncio.create_task(standin.wait_presence(1, timeout=timeout))
        await asyncio.wait([task, presence], return_when=asyncio.FIRST_COMPLETED)
        if task.done():
            raise RuntimeError(f"start() returned {task.result()!r} before the bot was ready")
        await presence
        client = bot._client
        captured = []
        both = asyncio.Event()

        async def capture(message):
            captured.append(message)
            if len(captured) == 2:
                both.set()

        client.on_message = capture  # discord.py dispatches to the attribute
        await standin.inject_message("just chatting")
        await standin.inject_message("!status please")
        await asyncio.wait_for(both.wait(), timeout)
        await bot.stop()
        await asyncio.wait_for(task, timeout)
    return client, captured


def real_paths(timeout=30):
    import discord

    for impl in IMPLEMENTATIONS:
        impl.discord = discord  # for the connection
    client, (ignored, addressed) = asyncio.run(capture_real(timeout))
    DISCORD.DMChannel = discord.DMChannel
    adapters, handlers = [], []
    for impl in IMPLEMENTATIONS:
        impl.discord = DISCORD
        adapter = impl.GuildGate(token="t", logger=fakes.QuietLogger())
        adapter.set_message_handler(sink())
        handlers.append(message_handler(impl, adapter, DISCORD, client))
        adapters.append(adapter)
    return on_message_paths(", discord.py", adapters, handlers, client.user, ignored, addressed,
                            "status please")


def check(paths):
    """Both implementations give the same answers on every path."""
    for path in paths:
        native, python = path.native(), path.python()
        if isinstance(native, (gg.GuildGate, ref.GuildGate)):
            native, python = native._intents.members, python._intents.members
        assert native == python, (path.name, native, python)


# --- stream_message: one chunk, one edit, in a stream that goes on --------------------

class _StreamedMessage:
    """The messages of a stream, as one: `writes` counts the posts and edits."""

    __slots__ = ("writes",)

    def __init__(self):
        self.writes = 0

    async def edit(self, *, content):
        self.writes += 1


class _StreamChannel:
    """A channel whose send completes at once and gives back its message."""

    __slots__ = ("id", "message")

    def __init__(self, id):
        self.id = id
        self.message = _StreamedMessage()

    async def send(self, content):
        self.message.writes += 1
        return self.message


class _Feed:
    """A host's chunks, handed over one at a time: each __anext__ is a
    future that one step of the benchmark resolves."""

    __slots__ = ("loop", "waiter")

    def __init__(self, loop):
        self.loop = loop
        self.waiter = None

    def __aiter__(self):
        return self

    def __anext__(self):
        self.waiter = waiter = self.loop.create_future()
        return waiter


def _until(loop, done):
    """Runs `loop` one round at a time until `done()`, as its run_forever does."""
    asyncio.events._set_running_loop(loop)
    try:
        while not done():
            loop._run_once()
    finally:
        asyncio.events._set_running_loop(None)


_STREAMS = []  # the loops of the streams that go on
_LOOPS = []  # the loops of typing_paths()


def close_streams():
    """Ends the streams that stream_paths() started, and their loops."""
    for loop in _STREAMS:
        tasks = asyncio.all_tasks(loop)
        for task in tasks:
            task.cancel()
        if tasks:  # (none left where the benchmark dropped the stream's path unmeasured)
            loop.run_until_complete(asyncio.gather(*tasks, return_exceptions=True))
        loop.close()
    _STREAMS.clear()
    for loop in _LOOPS:
        loop._thread_id = None  # no longer counted as running (typing_paths)
        loop.close()
    _LOOPS.clear()


def stream_paths():
    """A stream of each implementation, and a consumer of the same chunks
    that does only what both must do, each on an event loop with a
    simulated clock (tests/streaming.py): one call hands the stream one
    chunk ("per chunk": its message's next write not due yet), or moves the
    clock past its interval and hands it one chunk, which the message's
    edit then carries ("per edit"). The streams go on across the calls."""
    from streaming import SimulatedLoop

    made = []
    for kind in ("native", "python", "shared"):
        for what in ("chunk", "edit"):
            loop = SimulatedLoop()
            asyncio.set_event_loop(loop)
            feed = _Feed(loop)
            channel = _StreamChannel(3000)
            if kind == "shared":
                async def consume(feed=feed, message=channel.message, edit=what == "edit"):
                    await channel.send("")
                    async for chunk in feed:
                        if edit:
                            await message.edit(content=chunk)
                loop.create_task(consume())
            else:
                impl = gg if kind == "native" else ref
                impl.discord = DISCORD
                adapter = impl.GuildGate(token="t", logger=fakes.QuietLogger())
                adapter._client = fakes.QuietClient(fakes.QuietUser(1, "parley-bot"), channel)
                loop.create_task(adapter.stream_message(ChatResponse(chat_id="3000", text="a"),
                                                        feed))
            _until(loop, lambda feed=feed: feed.waiter is not None)
            if what == "chunk":
                def step(loop=loop, feed=feed):
                    waiter = feed.waiter
                    waiter.set_result("x")
                    _until(loop, lambda: feed.waiter is not waiter)
            else:
                def step(loop=loop, feed=feed, message=channel.message):
                    # (Once in 2,000 chunks the write is a new message's post.)
                    waiter, writes = feed.waiter, message.writes
                    loop.now += 1.0
                    waiter.set_result("x")
                    _until(loop, lambda: feed.waiter is not waiter and message.writes > writes)
            made.append(step)
            _STREAMS.append(loop)
    asyncio.set_event_loop(None)
    native_chunk, native_edit, python_chunk, python_edit, shared_chunk, shared_edit = made
    return [
        Path("stream_message, per chunk", native_chunk, python_chunk, shared_chunk, False),
        Path("stream_message, per edit", native_edit, python_edit, shared_edit, False),
    ]


def edits_of_a_stream(impl, seconds=30.0, chunks=300):
    """The edits a stream of `chunks` tokens evenly over `seconds` makes at
    the default interval, on a simulated clock."""
    from streaming import StreamChannel, chunked, run_simulated

    async def main():
        impl.discord = fakes.make_discord()
        adapter = impl.GuildGate(token="t", logger=fakes.QuietLogger())
        channel = StreamChannel(3000)
        adapter._client = fakes.QuietClient(fakes.QuietUser(1, "parley-bot"), channel)
        schedule = [(seconds / chunks, " tok") for _ in range(chunks)]
        assert await adapter.stream_message(ChatResponse(chat_id="3000", text=""),
                                            chunked(schedule)) is True
        impl.discord = DISCORD
        return sum(kind == "edit" for _, _, kind, _ in channel.writes), len(channel.messages)
    return run_simulated(main)
