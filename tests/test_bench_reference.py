"""The benchmark's plain-Python rendering (bench/python_reference.py) does
what the module does on every measured path: the same reads and writes of
the adapter's attributes, the same reads of the message, the same calls
into discord.py's stand-ins and the host, in the same order, and the same
log lines. A rendering that skipped work would flatter the module."""

import asyncio
import sys

import pytest

import fakes
import hostenv
import parley.base
from parley.base import ChatResponse

sys.path.insert(0, str(hostenv.ROOT / "bench"))
import python_reference  # noqa: E402
from streaming import run_simulated  # noqa: E402

FAKES = fakes.__file__
BASE = parley.base.__file__


class Trace:
    """What one implementation did: adapter reads and writes, message reads,
    Python calls into the stand-ins and the host."""

    def __init__(self):
        self.events = []
        self.on = False

    def profile(self, frame, event, arg):
        if event != "call" or not self.on:
            return
        code = frame.f_code
        if code.co_filename == FAKES:
            if code.co_qualname == "Message.__getattribute__":
                name = frame.f_locals["name"]
                if not name.startswith("_") and name != "reads":
                    self.events.append(("message", name))
            else:
                self.events.append(("call", code.co_qualname))
        elif code.co_filename == BASE:
            self.events.append(("host", code.co_qualname))

    def __enter__(self):
        self.on = True
        sys.setprofile(self.profile)
        return self

    def __exit__(self, *exc):
        sys.setprofile(None)
        self.on = False


def traced_class(impl, trace):
    class Traced(impl.GuildGate):
        def __getattribute__(self, name):
            if trace.on and name != "__dict__":  # settings: read only once any were kept
                trace.events.append(("read", name))
            return super().__getattribute__(name)

        def __setattr__(self, name, value):
            if trace.on:
                trace.events.append(("write", name))
            super().__setattr__(name, value)

    return Traced


async def run_path(module, fake, path):
    """The trace and log lines of one path, `fake` in place of discord."""
    saved = getattr(module, "discord", None)
    module.discord = fake
    try:
        return await trace_path(module, fake, path)
    finally:
        module.discord = saved


async def trace_path(module, fake, path):
    trace = Trace()
    log = fakes.RecordingLogger()
    cls = traced_class(module, trace)
    if path == "GuildGate()":
        with trace:
            cls(token="t", logger=log)
        return trace.events, log.lines
    adapter = cls(token="t", logger=log, **SETTINGS.get(path, {}))
    if path == "stop, no client":
        with trace:
            await adapter.stop()
        return trace.events, log.lines
    if path == "start()":
        fake.Client.start_returns = True
        with trace:
            await adapter.start()
        return trace.events, log.lines
    received = []
    adapter.set_message_handler(received.append)
    task = asyncio.create_task(adapter.start())
    await asyncio.sleep(0)
    client = fake.clients[-1]
    channel = client.channels[3000] = fakes.Channel(3000)
    alice = fakes.User(2000, "Alice")
    guild = fakes.Guild(4000)
    try:
        if path == "on_message, ignored":
            message = fakes.Message("just chatting", author=alice, channel=channel, guild=guild)
            with trace:
                await client.on_message(message)
            assert received == []
        elif path == "on_message, addressed":
            message = fakes.Message("!status please", author=alice, channel=channel, guild=guild,
                                    reference=fakes.Reference(99))
            with trace:
                await client.on_message(message)
            assert [r.text for r in received] == ["status please"]
        elif path == "on_message, @everyone alone":
            message = fakes.Message("@everyone standup", author=alice, channel=channel,
                                    guild=guild, mention_everyone=True)
            with trace:
                await client.on_message(message)
            assert received == []
        elif path == ATTACHMENTS:
            message = fakes.Message("!status please", author=alice, channel=channel, guild=guild,
                                    reference=fakes.Reference(99), attachments=ATTACHED)
            with trace:
                await client.on_message(message)
            assert [r.raw_data["attachments"][1]["size"] for r in received] == [3]
            trace.events += [("record", vars(r)) for r in received]
        elif path == "on_message, addressed, reply_references=True":
            message = fakes.Message("!status please", author=alice, channel=channel, guild=guild)
            with trace:
                await client.on_message(message)
            assert [r.raw_data["message_id"] for r in received] == ["424242"]
            trace.events += [("record", vars(r)) for r in received]
        elif path == "on_message, attachments alone, attachments=True":
            dm = fakes.DMChannel(3001)
            message = fakes.Message("", author=alice, channel=dm, attachments=ATTACHED)
            with trace:
                await client.on_message(message)
            assert [r.text for r in received] == [""]
            trace.events += [("record", vars(r)) for r in received]
        elif path in LISTEN or path in ADDRESSING:
            if path in LISTEN:
                _, make, texts = LISTEN[path]
                message = make(alice, channel, guild)
            else:
                _, make, texts = ADDRESSING[path]
                message = make(alice, channel, guild, client.user)
            with trace:
                await client.on_message(message)
            assert [r.text for r in received] == texts
        elif path in TYPING:
            # The indicator's entering is still under way as the handler ends
            # (the stand-in's __aenter__ awaits once): it is given up then;
            # or, "at once", it is entered in its task's eager first step and
            # left after the handler.
            exited = asyncio.Event()
            where = fakes.DMChannel(3001) if "DM" in path else channel
            context = EnteredAtOnce if "at once" in path else SignallingTyping
            where.typing = lambda: context(where, exited)
            if "replied" in path:
                async def reply(record):
                    await adapter.send_message(ChatResponse(chat_id=record.chat_id, text="pong"))
                    # The reply's first piece has left the chat's indicator.
                    trace.events.append(("open after the reply",
                                         sorted(adapter.__dict__["_typing_open"])))
                    received.append(record)

                adapter.set_message_handler(reply)
            message = fakes.Message("!status please", author=alice, channel=where,
                                    guild=None if "DM" in path else guild)
            with trace:
                await client.on_message(message)
                await exited.wait()
            assert [r.text for r in received] == ["status please"]
            if "at once" in path:
                assert where.typing_events == ["enter", ("exit", (None, None, None))]
            trace.events += [("typing", event) for event in where.typing_events]
            trace.events += [("open", sorted(adapter.__dict__["_typing_open"]))]
        elif path in THREADS:
            settings, make, expected, asks, refused = THREADS[path]
            messages = make(alice, guild, client.user)
            exited = asyncio.Event()
            if "typing" in path:
                # The indicator is shown in the thread opened for the message.
                opened = messages[0].__dict__["opens"]
                opened.typing = lambda: EnteredAtOnce(opened, exited)
            with trace:
                for message in messages:
                    await client.on_message(message)
                if "typing" in path:
                    await exited.wait()
            assert [(r.text, r.chat_id, r.raw_data.get("parent_id")) for r in received] == expected
            calls = [m.__dict__.get("thread_calls", []) for m in messages]
            assert [[c["name"] for c in asked] for asked in calls] == asks
            assert {c["auto_archive_duration"] for asked in calls for c in asked} <= {
                settings.get("thread_archive_minutes", 1440)}
            assert [line[1].split(",")[0] for line in log.lines if line[0] == "error"] == [
                f"Cannot open a thread in channel {id}" for id in refused]
            if "typing" in path:
                assert opened.typing_events == ["enter", ("exit", (None, None, None))]
                assert messages[0].__dict__["channel"].typing_events == []
                trace.events += [("open", sorted(adapter.__dict__["_typing_open"]))]
            trace.events += [("record", vars(r)) for r in received]
            trace.events += [("create_thread", m.__dict__.get("thread_calls")) for m in messages]
        elif path == "send_message, reply_to a user, reply_references=True":
            client.users[2000] = alice
            with trace:
                await adapter.send_message(ChatResponse(chat_id="2000", text="pong",
                                                        reply_to="99"))
            assert alice.sent == ["pong"] and alice.options[0]["reference"].channel_id == 2001
            trace.events += [("options", options) for options in alice.options]
        elif path == "on_message, @everyone and the bot":
            message = fakes.Message(f"@everyone <@{client.user.id}> standup", author=alice,
                                    channel=channel, guild=guild, mention_everyone=True,
                                    mentions=[alice, client.user])
            with trace:
                await client.on_message(message)
            assert [r.text for r in received] == ["@everyone  standup"]
        else:
            chat_id, text, reply_to = {"send_message, short text": ("3000", "pong", ""),
                                       "send_message, 4500 characters": ("3000", "x" * 4500, ""),
                                       "send_message, unknown id": ("12345", "?", ""),
                                       LINES: ("3000", LINES_TEXT, ""),
                                       REPLY: ("3000", "x" * 4500, "99"),
                                       "send_message, a reply_to that is no id, "
                                       "reply_references=True": ("3000", "pong", "#99")}[path]
            with trace:
                await adapter.send_message(ChatResponse(chat_id=chat_id, text=text,
                                                        reply_to=reply_to))
            # The pieces themselves, for the split's rendering, and what each
            # carried (the first, its reference).
            trace.events += [("sent", piece) for piece in channel.sent]
            trace.events += [("options", options) for options in channel.options]
    finally:
        await adapter.stop()
        await task
    return trace.events, log.lines


class SignallingTyping(fakes.Typing):
    """The stand-in's typing context, which says when it has been left, or
    its entering given up (cancelled: nothing to leave)."""

    def __init__(self, channel, exited):
        super().__init__(channel)
        self.exited = exited

    async def __aenter__(self):
        try:
            return await super().__aenter__()
        except asyncio.CancelledError:
            self.exited.set()
            raise

    async def __aexit__(self, *exc_info):
        await super().__aexit__(*exc_info)
        self.exited.set()


class EnteredAtOnce(SignallingTyping):
    """A typing context whose post is answered without a wait."""

    async def __aenter__(self):
        self.channel.typing_events.append("enter")


# A text of prose and a code block open across both breaks (bench/paths.py's).
LINES = 'send_message, split="lines"'
LINES_TEXT = ("The change below keeps every reading of the table as it was.\n" * 12 + "```py\n"
              + "for row in table:\n    total += row.price * row.count\n" * 60 + "```\n"
              + "The change below keeps every reading of the table as it was.\n" * 9
              + "Done: every test passes now.\n")

ATTACHMENTS = "on_message, addressed, attachments=True"
REPLY = "send_message, reply_to, reply_references=True"
ATTACHED = [fakes.Attachment("a.png"), fakes.Attachment("b.txt", content_type="text/plain", size=3)]
SETTINGS = {LINES: {"split": "lines"}, ATTACHMENTS: {"attachments": True},
            "on_message, attachments alone, attachments=True": {"attachments": True},
            "on_message, addressed, reply_references=True": {"reply_references": True},
            REPLY: {"reply_references": True},
            "send_message, reply_to a user, reply_references=True": {"reply_references": True},
            "send_message, a reply_to that is no id, reply_references=True":
                {"reply_references": True}}
# The listening rules: (settings, the message from alice, channel 3000 and
# guild 4000, the texts that reach the host).
LISTEN = {
    "on_message, addressed, allow-lists": (
        {"allowed_guild_ids": 4000, "allowed_channel_ids": [3000], "allowed_user_ids": [2000]},
        lambda alice, channel, guild: fakes.Message("!status please", author=alice,
                                                    channel=channel, guild=guild),
        ["status please"]),
    "on_message, in a thread, by a listed role, allow-lists": (
        {"allowed_channel_ids": [3000], "allowed_user_ids": [1], "allowed_role_ids": [7]},
        lambda alice, channel, guild: fakes.Message(
            "!status please", author=fakes.Member(2001, "Bea", roles=[fakes.Role(7), fakes.Role(6)]),
            channel=fakes.Thread(3100, parent_id=3000), guild=guild),
        ["status please"]),
    "on_message, in a thread of another channel, allow-lists": (
        {"allowed_channel_ids": [3000]},
        lambda alice, channel, guild: fakes.Message(
            "!status please", author=alice, channel=fakes.Thread(3100, parent_id=3200),
            guild=guild),
        []),
    "on_message, refused by the allow-lists": (
        {"allowed_guild_ids": [1], "direct_messages": "allow"},
        lambda alice, channel, guild: fakes.Message("!status please", author=alice,
                                                    channel=channel, guild=guild),
        []),
    "on_message, a DM refused, allow-lists": (
        {"direct_messages": "deny"},
        lambda alice, channel, guild: fakes.Message("!status please", author=alice,
                                                    channel=fakes.DMChannel(3001)),
        []),
}


def replying(alice, channel, guild, to, where):
    """Alice's reply to a message by `to`, as discord.py found it (`where`:
    resolved, or cached_message)."""
    replied = fakes.Message("pong", author=to, channel=channel)
    return fakes.Message("what now?", author=alice, channel=channel, guild=guild,
                         reference=fakes.Reference(98, **{where: replied}))


# The addressing rules, the same way (`bot` is the client's user).
ADDRESSING = {
    "on_message, a reply to the bot, reply_addresses=True": (
        {"reply_addresses": True},
        lambda alice, channel, guild, bot: replying(alice, channel, guild, bot, "resolved"),
        ["what now?"]),
    "on_message, a reply to someone else, reply_addresses=True": (
        {"reply_addresses": True},
        lambda alice, channel, guild, bot: replying(alice, channel, guild, alice,
                                                    "cached_message"),
        []),
    "on_message, the bot's role mentioned, role_mention_addresses=True": (
        {"role_mention_addresses": True},
        lambda alice, channel, guild, bot: fakes.Message(
            "<@&77> status", author=alice, channel=channel,
            guild=fakes.Guild(4000, self_role=fakes.Role(77)), role_mentions=[fakes.Role(77)]),
        ["status"]),
    "on_message, in a free-response channel": (
        {"free_response_channel_ids": [3000], "role_mention_addresses": True,
         "reply_addresses": True},
        lambda alice, channel, guild, bot: fakes.Message("hello there", author=alice,
                                                         channel=channel, guild=guild),
        ["hello there"]),
    "on_message, @everyone alone, everyone_addresses=True": (
        {"everyone_addresses": True},
        lambda alice, channel, guild, bot: fakes.Message(
            "@everyone standup", author=alice, channel=channel, guild=guild,
            mention_everyone=True),
        ["@everyone standup"]),
}
SETTINGS.update({path: settings for path, (settings, _, _) in LISTEN.items()})
SETTINGS.update({path: settings for path, (settings, _, _) in ADDRESSING.items()})
# typing=True last of all: it turns on a flag that every send then tests.
TYPING = ["on_message, addressed, typing=True", "on_message, addressed in a DM, typing=True",
          "on_message, addressed, replied to, typing=True",
          "on_message, addressed, entered at once, typing=True"]
SETTINGS.update({path: {"typing": True} for path in TYPING})

# threads=True, after typing: (settings, the messages from alice in guild
# 4000 (`bot` the client's user), the (text, chat_id, parent_id) of each
# record the host gets, create_thread's calls per message, the channels of
# the refusals logged).
BOT_ID = 1000000000000000001  # the recording client's user


def opening(text, channel=3000, thread=3200, fails=None, **options):
    """A message in text channel `channel` whose thread would be `thread`."""
    return lambda alice, guild, bot: fakes.ThreadOpening(
        text, author=alice, channel=fakes.TextChannel(channel), guild=guild,
        thread=fakes.Thread(thread, parent_id=channel, owner_id=BOT_ID), fails=fails, **options)


def in_thread(text, owner):
    return lambda alice, guild, bot: fakes.Message(
        text, author=alice, channel=fakes.Thread(3100, parent_id=3000, owner_id=owner),
        guild=guild)


def forbidden():
    return fakes.Forbidden(403, 50013, "Missing Permissions")


def server_error():
    return fakes.HTTPException(500, 0, "Internal Server Error")


LONG = "word " * 20 + "and on\nthe rest"  # its first line cut after a blank
THREADS = {
    "on_message, addressed, threads=True, thread opened": (
        {"threads": True},
        [opening("!status please", reference=fakes.Reference(99)), opening(f"!{LONG}")],
        [("status please", "3200", "3000"), (LONG, "3200", "3000")],
        [["status please"], [LONG[:99]]], []),
    "on_message, in the bot's thread, threads=True": (
        {"threads": True}, [in_thread("status please", BOT_ID)],
        [("status please", "3100", "3000")], [[]], []),
    "on_message, in someone else's thread, threads=True": (
        {"threads": True}, [in_thread("status please", 2000), in_thread("!status please", 2000)],
        [("status please", "3100", "3000")], [[], []], []),
    "on_message, thread refused, threads=True": (
        # A 403: its channel is asked no more. A 500: asked again, logged once.
        {"threads": True, "thread_archive_minutes": 60},
        [opening("!one", fails=forbidden()), opening("!two"),
         opening("!three", channel=3001, fails=server_error()),
         opening("!four", channel=3001, fails=server_error()), opening("!five", channel=3001)],
        [("one", "3000", None), ("two", "3000", None), ("three", "3001", None),
         ("four", "3001", None), ("five", "3200", "3001")],
        [["one"], [], ["three"], ["four"], ["five"]], [3000, 3001]),
    "on_message, a thread named after its author, threads=True": (
        {"threads": True, "attachments": True},
        [lambda alice, guild, bot: opening(f"<@{BOT_ID}>", mentions=[bot],
                                           attachments=ATTACHED)(alice, guild, bot)],
        [("", "3200", "3000")], [["Alice"]], []),
    "on_message, addressed in a DM, threads=True": (
        {"threads": True},
        [lambda alice, guild, bot: fakes.Message("!status please", author=alice,
                                                 channel=fakes.DMChannel(3001))],
        [("status please", "3001", None)], [[]], []),
    "on_message, thread opened, typing=True, threads=True": (
        {"threads": True, "typing": True}, [opening("!status please")],
        [("status please", "3200", "3000")], [["status please"]], []),
}
THREADS = {path: (settings, lambda alice, guild, bot, made=made: [m(alice, guild, bot) for m in made],
                  *rest)
           for path, (settings, made, *rest) in THREADS.items()}
SETTINGS.update({path: settings for path, (settings, *_) in THREADS.items()})

# The paths of adapters given settings last: such an adapter turns on
# process-wide flags (in both), which every later path then tests.
PATHS = ["on_message, ignored", "on_message, addressed", "send_message, short text",
         "send_message, 4500 characters", "send_message, unknown id", "stop, no client",
         "GuildGate()", "start()",
         # Not measured, but on the default path: the rendering's @everyone test
         # reads what the module's does.
         "on_message, @everyone alone", "on_message, @everyone and the bot", *SETTINGS]


@pytest.mark.parametrize("path", PATHS)
async def test_the_rendering_does_what_the_module_does(gg, path):
    results = []
    for module in (gg, python_reference):
        results.append(await run_path(module, fakes.make_discord(), path))
    (native, native_lines), (python, python_lines) = results
    assert native, "the trace saw nothing"
    if path == LINES:
        assert [e for e in native if e[0] == "sent"][1][1].startswith("```py\n")
    if path == REPLY:
        # Three pieces, the first quoting the message, in its channel.
        assert [e[1] for e in native if e[0] == "options"] == [
            {"reference": fakes.MessageReference(message_id=99, channel_id=3000,
                                                 fail_if_not_exists=False)}, {}, {}]
    assert python == native
    assert python_lines == native_lines


async def test_the_comparison_sees_a_missing_read(gg, monkeypatch):
    """A rendering of stop that skips its read of the client does not pass."""

    class Skipping(python_reference.GuildGate):
        async def stop(self):
            self._running = False
            self.logger.info("Discord Bot stopped")

    skipping = type("skipping", (), {"GuildGate": Skipping})
    fake = fakes.make_discord()
    monkeypatch.setattr(python_reference, "discord", fake)
    native, native_lines = await run_path(gg, fakes.make_discord(), "stop, no client")
    python, python_lines = await run_path(skipping, fake, "stop, no client")
    assert python_lines == native_lines
    assert ("read", "_client") in native and python != native


# --- stream_message, on an event loop with a simulated clock ------------------------

async def words(count, delay, fail=False):
    for i in range(count):
        await asyncio.sleep(delay)
        yield f"word{i} " * 30
    if fail:
        raise RuntimeError("the model stopped")


STREAMS = {
    # (response.text, the chunks, message indexes deleted after their post)
    "grows in one message": ("", lambda: words(6, 0.4), ()),
    "grows into more messages": ("go: ", lambda: words(30, 0.1), ()),
    "a message deleted": ("", lambda: words(6, 0.4), (0,)),
    "chunks that fail": ("", lambda: words(3, 0.4, fail=True), ()),
    "a plain iterable": ("x", lambda: ["a" * 1999, "b", "c"], ()),
}


async def trace_stream(module, fake, text, chunks, deleted):
    saved = getattr(module, "discord", None)
    module.discord = fake
    try:
        trace = Trace()
        log = fakes.RecordingLogger()
        adapter = traced_class(module, trace)(token="t", logger=log)
        task = asyncio.create_task(adapter.start())
        await asyncio.sleep(0)
        client = fake.clients[-1]
        channel = client.channels[3000] = fakes.EditableChannel(3000)
        send = channel.send

        async def sending(content, **options):
            message = await send(content, **options)
            message.deleted = message.index in deleted
            return message

        channel.send = sending
        # The loop's clock is read where the module reads it, as often.
        loop = asyncio.get_running_loop()
        clock = loop.time

        def time():
            if trace.on:
                trace.events.append(("clock",))
            return clock()

        loop.time = time
        try:
            with trace:
                result = await adapter.stream_message(ChatResponse(chat_id="3000", text=text),
                                                      chunks())
        finally:
            del loop.time
            await adapter.stop()
            await task
        return trace.events, log.lines, result, channel.sent, channel.edits
    finally:
        module.discord = saved


@pytest.mark.parametrize("case", STREAMS)
def test_the_rendering_streams_as_the_module_does(gg, case):
    text, chunks, deleted = STREAMS[case]
    results = [run_simulated(lambda: trace_stream(module, fakes.make_discord(), text, chunks,
                                                  deleted))
               for module in (gg, python_reference)]
    native, python = results
    assert native[0], "the trace saw nothing"
    assert ("clock",) in native[0]
    assert python == native
