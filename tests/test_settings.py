"""The optional settings: command prefix, presence, members intent, sharding.

Against the recording Discord library; tests/test_sharding.py runs the same
settings through the real discord.py and the loopback stand-in."""

import asyncio
from pathlib import Path

import discord
import pytest

import fakes
from conftest import assert_balanced, module_entries, run_python, started
from parley.base import ChatResponse

TOKEN = "s3cret-token"
BOT = 1000000000000000001  # the fake client's own user id
ALICE = fakes.User(2000, "alice", "Alice A.")


# --- the default path ------------------------------------------------------------

class Traced:
    """Stands for `inner` and records every attribute read as "label.name"."""

    def __init__(self, label, inner, trace):
        object.__setattr__(self, "_traced", (label, inner, trace))

    def __getattribute__(self, name):
        label, inner, trace = object.__getattribute__(self, "_traced")
        trace.append(f"{label}.{name}")
        return getattr(inner, name)


def tracing_discord(fake, trace):
    """The fake library, with the module, ActivityType, the intents, the
    client, Activity and AllowedMentions recording what the adapter does
    with them."""

    class Intents:
        @classmethod
        def default(cls):
            trace.append("Intents.default()")
            return cls()

        def __setattr__(self, name, value):
            trace.append(f"intents.{name} = {value!r}")
            super().__setattr__(name, value)

    # What discord.py's client offers; the fake's own bookkeeping is not traced.
    client_api = {"event", "start", "user", "change_presence", "close", "is_ready",
                  "get_channel", "get_user", "on_ready", "on_message"}

    class Client(fake.Client):
        def __init__(self, *args, **kwargs):
            trace.append(f"Client(*{args}, {sorted(kwargs)})")
            super().__init__(*args, **kwargs)

        def __getattribute__(self, name):
            if name in client_api:
                trace.append(f"client.{name}")
            return super().__getattribute__(name)

    make_activity = fake.Activity

    def activity(*args, **kwargs):
        trace.append(f"Activity(*{args}, {list(kwargs)})")
        return make_activity(*args, **kwargs)

    make_mentions = fake.AllowedMentions

    def allowed_mentions(*args, **kwargs):
        trace.append(f"AllowedMentions(*{args}, {kwargs})")
        return make_mentions(*args, **kwargs)

    fake.Intents, fake.Client, fake.Activity = Intents, Client, activity
    fake.AllowedMentions = allowed_mentions
    fake.ActivityType = Traced("ActivityType", fake.ActivityType, trace)
    return Traced("discord", fake, trace)


async def test_default_path_reads_and_calls_as_before_but_for_safe_mentions(gg, log, monkeypatch):
    # Every read and write on the adapter, and everything done to the
    # library, for one construction, start, ready, message, reply and stop:
    # the sequence the adapter made before it had any optional setting, but
    # for the mentions rules that start now makes and hands to the client.
    trace = []
    fake = fakes.make_discord()
    monkeypatch.setattr(gg, "discord", tracing_discord(fake, trace))

    class Probe(gg.GuildGate):
        def __getattribute__(self, name):
            if not name.startswith("__"):
                trace.append(f"get {name}")
            return super().__getattribute__(name)

        def __setattr__(self, name, value):
            trace.append(f"set {name}")
            super().__setattr__(name, value)

    def step(name):
        trace.append(f"-- {name}")

    step("construct")
    adapter = Probe(token=TOKEN, logger=log)
    received = []
    adapter.set_message_handler(received.append)
    step("start")
    task = asyncio.create_task(adapter.start())
    await asyncio.sleep(0)
    (client,) = fake.clients
    step("ready")
    await client.on_ready()
    step("message")
    channel = fakes.Channel(3000)
    client.channels[3000] = channel
    await client.on_message(fakes.Message("!help", author=ALICE, channel=channel,
                                          guild=fakes.Guild(4000)))
    step("reply")
    assert await adapter.send_message(ChatResponse(chat_id="3000", text="hi")) is True
    step("stop")
    await adapter.stop()
    await task

    assert trace == [
        "-- construct",
        "set token", "set config", "set logger", "set _message_handler",  # BaseParley
        "set _client",
        "discord.Intents", "Intents.default()", "set _intents",
        "get _intents", "intents.message_content = True",
        "get _intents", "intents.members = True",
        "get set_message_handler", "set _message_handler",
        "-- start",
        "get start", "get token",
        "get _client",  # is an earlier client still open?
        "discord.Client", "get _intents",
        "discord.AllowedMentions",
        "AllowedMentions(*(), {'everyone': False, 'users': True, 'roles': False, "
        "'replied_user': True})",
        "Client(*(), ['allowed_mentions', 'intents'])", "set _client",
        "get _client", "client.event",
        "get _client", "client.event",
        "set _running",
        "get _client", "get token", "client.start",
        "-- ready",
        "client.on_ready",
        "get logger", "get _client", "client.user",
        "get token",  # to keep it out of the line
        "get _client", "discord.Activity", "discord.ActivityType", "ActivityType.listening",
        "Activity(*(), ['type', 'name'])", "client.change_presence",
        "-- message",
        "client.on_message",
        "get _client", "client.user",                     # own message?
        "discord.DMChannel", "get _client", "client.user",  # mentioned_in
        "get _client", "client.user", "get _client", "client.user",  # the two mentions
        "get platform_name", "get _handle_message", "get _message_handler",
        "-- reply",
        "get send_message", "get _client", "get _client", "client.is_ready",
        "get _client", "client.get_channel",
        "-- stop",
        "get stop", "set _running", "get _client", "get _client", "client.close", "get logger",
    ]
    assert [r.text for r in received] == ["help"] and channel.sent == ["hi"]
    assert list(vars(adapter)) == ["token", "config", "logger", "_message_handler", "_client",
                                   "_intents", "_running"]
    assert log.lines == [("info", "Discord Bot logged in: parley-bot#0"),
                         ("info", "Discord Bot stopped")]


async def test_default_path_reads_message_and_response_as_before(gg, log, monkeypatch):
    # The other side of the same run: every read of the message and of the
    # responses, in order among the adapter's own reads, for a handled
    # message, a reply to a cached channel, and a reply to an id that no
    # cache and no Discord knows. Only the last differs from the sequence of
    # before the DM fallback: after both lookups miss, the id is tried as a
    # channel and then as a user before the same "Cannot find" line.
    trace = []
    fake = fakes.make_discord()
    monkeypatch.setattr(gg, "discord", fake)

    class Probe(gg.GuildGate):
        def __getattribute__(self, name):
            if name in ("_client", "platform_name", "logger", "token", "_handle_message"):
                trace.append(f"get {name}")
            return super().__getattribute__(name)

    adapter = Probe(token=TOKEN, logger=log)
    adapter.set_message_handler(lambda record: trace.append(f"handled {record.text!r}"))
    task = asyncio.create_task(adapter.start())
    await asyncio.sleep(0)
    (client,) = fake.clients
    channel = fakes.Channel(3000)
    client.channels[3000] = channel
    message = fakes.Message("!help <@1000000000000000001>", author=ALICE, channel=channel,
                            guild=fakes.Guild(4000))
    trace.clear()
    await client.on_message(Traced("message", message, trace))
    trace.append("-- reply")
    reply = Traced("response", ChatResponse(chat_id="3000", text="hi"), trace)
    assert await adapter.send_message(reply) is True
    trace.append("-- unknown")
    unknown = Traced("response", ChatResponse(chat_id="404", text="?"), trace)
    assert await adapter.send_message(unknown) is False
    await adapter.stop()
    await task

    assert trace == [
        "message.author", "get _client",                       # own message?
        "message.channel",                                     # is_dm
        "get _client", "message.mentions",                     # mentioned_in (the fake's read)
        "message.content",                                     # has_prefix
        "message.content", "get _client", "get _client",       # cleaning
        "get platform_name", "message.channel", "message.author", "message.author",
        "message.reference", "message.guild", "message.guild", "message.channel",
        "get _handle_message", "handled 'help'",
        "-- reply",
        "get _client", "get _client", "response.chat_id",      # ready?
        "get _client", "response.chat_id",                     # get_channel
        "response.text",
        "-- unknown",
        "get _client", "get _client", "response.chat_id",
        "get _client", "response.chat_id",                     # get_channel
        "get _client", "response.chat_id",                     # get_user
        "get _client",                                         # get_partial_messageable
        "response.text",
        "get _client",                                         # fetch_user
        "get logger", "response.chat_id", "get token",         # the line, token kept out
        "get _client", "get _client", "get logger",            # stop
    ]
    assert client.lookups == [("channel", 3000), ("channel", 404), ("user", 404)]
    assert client.requests == [("partial", 404), ("fetch_user", 404)]
    assert channel.sent == ["hi"]
    assert log.lines[-2:] == [("error", "Cannot find channel/user: 404"),
                              ("info", "Discord Bot stopped")]


# --- validation ------------------------------------------------------------------

INVALID = [
    # (keyword arguments, exception, message)
    (dict(command_prefix=1), TypeError, "command_prefix must be a str, not int"),
    (dict(command_prefix=""), ValueError, "command_prefix must not be empty"),
    (dict(command_prefix=" !"), ValueError, "command_prefix must not begin or end with whitespace"),
    (dict(command_prefix="!\n"), ValueError,
     "command_prefix must not begin or end with whitespace"),
    (dict(activity_type=2), TypeError,
     "activity_type must be a str, a discord.ActivityType or None, not int"),
    (dict(activity_type="dancing"), ValueError,
     "activity_type must be one of 'playing', 'listening', 'watching', 'competing'"),
    (dict(activity_type="Listening"), ValueError,
     "activity_type must be one of 'playing', 'listening', 'watching', 'competing'"),
    (dict(activity_type=TOKEN), ValueError,
     "activity_type must be one of 'playing', 'listening', 'watching', 'competing'"),
    (dict(activity_type=discord.ActivityType.streaming), ValueError,
     "activity_type must be one of 'playing', 'listening', 'watching', 'competing'"),
    (dict(activity_name=5), TypeError, "activity_name must be a str, not int"),
    (dict(activity_name=""), ValueError, "activity_name must not be empty"),
    (dict(activity_type=None, activity_name="x"), ValueError,
     "activity_name cannot be given with activity_type=None, which sets no presence"),
    (dict(members_intent=1), TypeError, "members_intent must be a bool, not int"),
    (dict(members_intent="no"), TypeError, "members_intent must be a bool, not str"),
    (dict(shard_count="2"), TypeError, "shard_count must be an int, not str"),
    (dict(shard_count=True), TypeError, "shard_count must be an int, not bool"),
    (dict(shard_count=2.0), TypeError, "shard_count must be an int, not float"),
    (dict(shard_count=0), ValueError, "shard_count must be at least 1"),
    (dict(shard_count=-(1 << 70)), ValueError, "shard_count must be at least 1"),
    (dict(shard_count=2, shard_id=1), ValueError,
     "shard_id is not read: give shard_ids with shard_count"),
    (dict(shard_ids=0), ValueError, "shard_ids needs shard_count"),
    (dict(shard_count=2, shard_ids=[]), ValueError, "shard_ids must not be empty"),
    (dict(shard_count=2, shard_ids=2), ValueError, "shard_ids must lie in range(shard_count)"),
    (dict(shard_count=2, shard_ids=[0, -1]), ValueError,
     "shard_ids must lie in range(shard_count)"),
    (dict(shard_count=2, shard_ids=[1, 1]), ValueError, "shard_ids must not repeat an id"),
    (dict(shard_count=2, shard_ids="0"), TypeError,
     "shard_ids must be an int or a list of ints, not str"),
    (dict(shard_count=2, shard_ids=range(2)), TypeError,
     "shard_ids must be an int or a list of ints, not range"),
    (dict(shard_count=2, shard_ids={0}), TypeError,
     "shard_ids must be an int or a list of ints, not set"),
    (dict(shard_count=2, shard_ids=[0, True]), TypeError,
     "shard_ids must be an int or a list of ints, not bool"),
    (dict(shard_count="x", shard_ids=[5]), TypeError, "shard_count must be an int, not str"),
    (dict(reply_references=1), TypeError, "reply_references must be a bool, not int"),
    (dict(reply_references="yes"), TypeError, "reply_references must be a bool, not str"),
    (dict(split=1), TypeError, "split must be a str, not int"),
    (dict(split=b"lines"), TypeError, "split must be a str, not bytes"),
    (dict(split="Lines"), ValueError, "split must be 'chars' or 'lines'"),
    (dict(split=TOKEN), ValueError, "split must be 'chars' or 'lines'"),
    (dict(ignore_bots=1), TypeError, "ignore_bots must be a bool, not int"),
    (dict(ignore_bots=TOKEN), TypeError, "ignore_bots must be a bool, not str"),
    (dict(attachments=None), TypeError, "attachments must be a bool, not NoneType"),
    (dict(attachments=[]), TypeError, "attachments must be a bool, not list"),
    (dict(ignore_bots=True, attachments=True, reply_references=0), TypeError,
     "reply_references must be a bool, not int"),
    (dict(typing="on"), TypeError, "typing must be a bool, not str"),
    (dict(typing=None), TypeError, "typing must be a bool, not NoneType"),
    (dict(stream_interval=True), TypeError, "stream_interval must be an int or a float, not bool"),
    (dict(stream_interval="1"), TypeError, "stream_interval must be an int or a float, not str"),
    (dict(stream_interval=None), TypeError,
     "stream_interval must be an int or a float, not NoneType"),
    (dict(stream_interval=0.1), ValueError, "stream_interval must be between 0.2 and 60 seconds"),
    (dict(stream_interval=0), ValueError, "stream_interval must be between 0.2 and 60 seconds"),
    (dict(stream_interval=61), ValueError, "stream_interval must be between 0.2 and 60 seconds"),
    (dict(stream_interval=-1.0), ValueError, "stream_interval must be between 0.2 and 60 seconds"),
    (dict(stream_interval=float("nan")), ValueError,
     "stream_interval must be between 0.2 and 60 seconds"),
    (dict(stream_interval=10 ** 400), ValueError,
     "stream_interval must be between 0.2 and 60 seconds"),
]


@pytest.mark.parametrize("kwargs, error, message", INVALID,
                         ids=[repr(case[0]) for case in INVALID])
def test_a_wrong_setting_fails_before_anything_else(gg, base_calls, kwargs, error, message):
    adapter = object.__new__(gg.GuildGate)
    with pytest.raises(error) as info:
        adapter.__init__(token=TOKEN, **kwargs)
    assert str(info.value) == message and TOKEN not in str(info.value)
    assert module_entries(info.value) == [(31, "parley.guildgate.GuildGate.__init__")]
    assert base_calls == [] and vars(adapter) == {}


VALID = [
    # (keyword arguments, private attributes the adapter keeps, members intent)
    (dict(), {}, True),
    (dict(command_prefix="?"), {"_command_prefix": "?"}, True),
    (dict(command_prefix="hey bot,"), {"_command_prefix": "hey bot,"}, True),
    (dict(activity_type="watching"), {"_activity": ("watching", "crewMind")}, True),
    (dict(activity_type=discord.ActivityType.competing),
     {"_activity": ("competing", "crewMind")}, True),
    (dict(activity_name="the logs"), {"_activity": ("listening", "the logs")}, True),
    (dict(activity_type="playing", activity_name="chess"), {"_activity": ("playing", "chess")},
     True),
    (dict(activity_type=None), {"_activity": None}, True),
    (dict(members_intent=False), {}, False),
    (dict(members_intent=True), {}, True),
    (dict(shard_count=3), {"_shard_count": 3}, True),
    (dict(shard_count=3, shard_ids=2), {"_shard_count": 3, "_shard_ids": [2]}, True),
    (dict(shard_count=3, shard_ids=(2, 0)), {"_shard_count": 3, "_shard_ids": [2, 0]}, True),
    (dict(reply_references=True), {"_reply_references": True}, True),
    (dict(reply_references=False), {"_reply_references": False}, True),
    (dict(split="lines"), {"_split": "lines"}, True),
    (dict(split="chars"), {"_split": "chars"}, True),
    (dict(ignore_bots=True), {"_ignore_bots": True}, True),
    (dict(ignore_bots=False), {"_ignore_bots": False}, True),
    (dict(attachments=True), {"_attachments": True}, True),
    (dict(ignore_bots=True, attachments=False, reply_references=True),
     {"_ignore_bots": True, "_attachments": False, "_reply_references": True}, True),
    (dict(typing=True), {"_typing": True}, True),
    (dict(typing=False), {"_typing": False}, True),
    (dict(stream_interval=0.2), {"_stream_interval": 0.2}, True),
    (dict(stream_interval=60), {"_stream_interval": 60.0}, True),
    (dict(stream_interval=3), {"_stream_interval": 3.0}, True),
]


@pytest.mark.parametrize("kwargs, kept, members", VALID, ids=[repr(case[0]) for case in VALID])
def test_settings_are_kept_and_still_reach_the_base(gg, base_calls, kwargs, kept, members):
    # The real library here: an enum member is recognised as discord.py's own.
    adapter = gg.GuildGate(token=TOKEN, **kwargs)
    assert base_calls == [dict(token=TOKEN, **kwargs)]
    assert adapter.config == kwargs
    assert {k: v for k, v in vars(adapter).items() if k.startswith("_")
            and k not in ("_client", "_intents", "_message_handler")} == kept
    assert adapter._intents.message_content is True and adapter._intents.members is members


def test_a_kept_stream_interval_is_a_plain_number(gg):
    class Seconds(float):
        pass

    assert type(gg.GuildGate(stream_interval=3)._stream_interval) is int
    kept = gg.GuildGate(stream_interval=Seconds(0.5))._stream_interval
    assert type(kept) is float and kept == 0.5


def test_kept_shard_ids_are_the_adapters_own(gg):
    ids = [1, 0]
    adapter = gg.GuildGate(shard_count=2, shard_ids=ids)
    ids.append(5)
    assert adapter._shard_ids == [1, 0] and type(adapter._shard_count) is int


# --- the command prefix ----------------------------------------------------------

def guild(content):
    return fakes.Message(content, author=ALICE, channel=fakes.Channel(3000),
                         guild=fakes.Guild(4000))


def dm(content):
    return fakes.Message(content, author=ALICE, channel=fakes.DMChannel(5000))


PREFIX_CASES = [
    # (prefix, message, mentions the bot, text that reaches the host or None)
    ("?", guild("?help"), False, "help"),
    ("?", guild("??x"), False, "?x"),
    ("?", guild("? help"), False, "help"),
    ("?", guild("!help"), False, None),
    ("?", dm("!help"), False, "!help"),
    ("?", dm("  ?help"), False, "help"),
    ("?", guild("?"), False, None),
    ("?", guild(f"<@{BOT}> ?ping"), True, "ping"),
    (">>", guild(">> ping"), False, "ping"),
    (">>", guild(">ping"), False, None),
    ("hey bot,", guild("hey bot, what's up"), False, "what's up"),
    ("\u00e9", guild("\u00e9clair"), False, "clair"),
    ("!", guild("!!x"), False, "!x"),
    # prefix and text of different widths of character
    ("?", guild("?ok \u2192"), False, "ok \u2192"),
    ("?", guild("?\U0001f642"), False, "\U0001f642"),
    ("\u2192", guild("\u2192 go"), False, "go"),
    ("\u2192", guild("-> go"), False, None),
    ("\u00e9", guild("\u00e9t\u00e9 \U0001f642"), False, "t\u00e9 \U0001f642"),
    ("\U0001f642", guild("\U0001f642 hi"), False, "hi"),
    ("\U0001f642", guild("\u2192 hi"), False, None),
]


@pytest.mark.parametrize("prefix, message, mention, expected", PREFIX_CASES,
                         ids=[f"{c[0]!r} {c[1].content!r}" for c in PREFIX_CASES])
async def test_the_configured_prefix_is_tested_and_removed(gg, log, fake_discord, prefix, message,
                                                           mention, expected):
    adapter = gg.GuildGate(token=TOKEN, logger=log, command_prefix=prefix)
    received = []
    adapter.set_message_handler(received.append)
    task, client = await started(adapter, fake_discord)
    client.user.mentioned_answer = mention
    assert await client.on_message(message) is None
    assert [r.text for r in received] == ([] if expected is None else [expected])
    await adapter.stop()
    await task


async def test_a_prefix_replaced_by_a_non_str_fails_the_message(gg, log, fake_discord):
    adapter = gg.GuildGate(token=TOKEN, logger=log, command_prefix="?")
    task, client = await started(adapter, fake_discord)
    adapter._command_prefix = 7
    with pytest.raises(TypeError, match="_command_prefix must be a str") as info:
        await client.on_message(guild("?x"))
    assert module_entries(info.value) == [(69, "on_message")]
    await adapter.stop()
    await task


# --- the presence ----------------------------------------------------------------

PRESENCES = [
    # (keyword arguments, (activity type name, activity name), or None for no presence)
    (dict(), ("listening", "crewMind")),
    (dict(activity_type="playing", activity_name="chess"), ("playing", "chess")),
    (dict(activity_type="watching"), ("watching", "crewMind")),
    (dict(activity_type="competing", activity_name="a quiz"), ("competing", "a quiz")),
    (dict(activity_name="the logs"), ("listening", "the logs")),
    (dict(activity_type=None), None),
]


@pytest.mark.parametrize("kwargs, expected", PRESENCES, ids=[repr(p[0]) for p in PRESENCES])
async def test_ready_sets_the_configured_presence(gg, log, fake_discord, kwargs, expected):
    adapter = gg.GuildGate(token=TOKEN, logger=log, **kwargs)
    task, client = await started(adapter, fake_discord)
    assert await client.on_ready() is None
    assert log.lines == [("info", "Discord Bot logged in: parley-bot#0")]
    if expected is None:
        assert client.presences == []
    else:
        ((args, presence),) = client.presences
        kind, name = expected
        assert args == () and list(presence) == ["activity"]
        assert list(presence["activity"].kwargs.items()) == [
            ("type", getattr(fake_discord.ActivityType, kind)), ("name", name)]
    await adapter.stop()
    await task


async def test_a_presence_replaced_by_something_else_fails_the_ready_handler(gg, log,
                                                                           fake_discord):
    adapter = gg.GuildGate(token=TOKEN, logger=log, activity_type="watching")
    task, client = await started(adapter, fake_discord)
    adapter._activity = "watching"
    with pytest.raises(TypeError, match="_activity must be None or a") as info:
        await client.on_ready()
    assert module_entries(info.value) == [(53, "on_ready")] and client.presences == []
    await adapter.stop()
    await task


async def test_a_rebound_self_without_a_dict_has_no_settings(gg, log, fake_discord):
    # The handlers read `self` from their scope, which anyone can rebind.
    adapter = gg.GuildGate(token=TOKEN, logger=log, command_prefix="?", activity_type=None)
    task, client = await started(adapter, fake_discord)
    received = []

    class Bare:
        __slots__ = ("logger", "_client", "platform_name", "_handle_message")

    async def handle(record):
        received.append(record)

    bare = Bare()
    bare.logger, bare._client, bare.platform_name, bare._handle_message = (
        log, client, "discord", handle)
    scope = client.on_ready.__closure__[0]
    scope.cell_contents = bare
    await client.on_ready()
    await client.on_message(guild("!hi"))
    assert len(client.presences) == 1 and [r.text for r in received] == ["hi"]
    scope.cell_contents = adapter
    await adapter.stop()
    await task


# --- sharding --------------------------------------------------------------------

SHARDING = [
    # (keyword arguments, keyword arguments of the sharded client besides intents)
    (dict(shard_count=1), {"shard_count": 1}),
    (dict(shard_count=2), {"shard_count": 2}),
    (dict(shard_count=4, shard_ids=3), {"shard_count": 4, "shard_ids": [3]}),
    (dict(shard_count=4, shard_ids=[3, 1]), {"shard_count": 4, "shard_ids": [3, 1]}),
]


@pytest.mark.parametrize("kwargs, client_kwargs", SHARDING, ids=[repr(s[0]) for s in SHARDING])
async def test_shard_count_makes_a_sharded_client(gg, log, fake_discord, kwargs, client_kwargs):
    adapter = gg.GuildGate(token=TOKEN, logger=log, **kwargs)
    task, client = await started(adapter, fake_discord)
    assert type(client) is fake_discord.AutoShardedClient
    assert client.init_args == ((), {"intents": adapter._intents,
                                     "allowed_mentions": fakes.safe_mentions(), **client_kwargs})
    if "shard_ids" in client_kwargs:
        assert client.init_args[1]["shard_ids"] is not adapter._shard_ids
    assert client.tokens == [TOKEN] and adapter._client is client
    await client.on_ready()
    assert len(client.presences) == 1
    await adapter.stop()
    assert await task is None and client.close_calls == 1
    assert log.lines == [("info", "Discord Bot logged in: parley-bot#0"),
                         ("info", "Discord Bot stopped")]


async def test_without_shard_count_the_plain_client_is_made(gg, log, fake_discord):
    adapter = gg.GuildGate(token=TOKEN, logger=log, command_prefix="?", members_intent=False)
    task, client = await started(adapter, fake_discord)
    assert type(client) is fake_discord.Client
    assert client.init_args == ((), {"intents": adapter._intents,
                                     "allowed_mentions": fakes.safe_mentions()})
    assert adapter._intents.members is False
    await adapter.stop()
    await task


async def test_a_missing_sharded_client_fails_start_at_its_line(gg, log, fake_discord):
    del fake_discord.AutoShardedClient
    adapter = gg.GuildGate(token=TOKEN, logger=log, shard_count=2)
    with pytest.raises(AttributeError, match="AutoShardedClient") as info:
        await adapter.start()
    assert module_entries(info.value) == [(48, "start")] and adapter._client is None


# --- reference counts ------------------------------------------------------------

def test_settings_balance_their_references(gg, fake_discord):
    async def scenario():
        # Settings made afresh (not immortal literals), so that a leaked
        # reference to one would show.
        adapter = gg.GuildGate(token="t", logger=fakes.RecordingLogger(),
                               command_prefix="".join(["?", "?"]), activity_type="watching",
                               activity_name="".join(["a", "b"]), members_intent=False,
                               shard_count=3, shard_ids=[2, 0])
        received = []
        adapter.set_message_handler(received.append)
        task = asyncio.create_task(adapter.start())
        await asyncio.sleep(0)
        client = fake_discord.clients.pop()
        await client.on_ready()
        client.user.mentioned_answer = False
        await client.on_message(guild("??hi"))
        await client.on_message(guild("!no"))
        await adapter.stop()
        await task
        assert [r.text for r in received] == ["hi"]
        quiet = gg.GuildGate(token="t", logger=fakes.RecordingLogger(), activity_type=None)
        task = asyncio.create_task(quiet.start())
        await asyncio.sleep(0)
        await fake_discord.clients.pop().on_ready()
        await quiet.stop()
        await task
        for kwargs, _, _ in INVALID:
            with pytest.raises((TypeError, ValueError)):
                gg.GuildGate(token="t", **kwargs)

    assert_balanced(scenario)


def test_a_host_attribute_named_like_a_setting_is_left_alone():
    # Settings live under private names; in a process where no adapter was
    # given one, the adapter never looks for them, so a host subclass may use
    # such a name for itself (and the adapter's attributes stay in place).
    result = run_python("""
        import asyncio, json
        import fakes
        import parley.guildgate as gg
        gg.discord = fakes.make_discord()

        class Host(gg.GuildGate):
            def __init__(self, **kwargs):
                super().__init__(**kwargs)
                self._activity = "the host's own"

        async def main():
            log = fakes.RecordingLogger()
            bot = Host(token="s3cret-token", logger=log)
            task = asyncio.create_task(bot.start())
            await asyncio.sleep(0)
            client = gg.discord.clients[-1]
            await client.on_ready()
            await bot.stop()
            await task
            return log.lines, [kw["activity"].kwargs["name"] for _, kw in client.presences]

        lines, presences = asyncio.run(main())
        print(json.dumps({"lines": lines, "presences": presences}))
    """, path=[Path(__file__).parent])
    assert result == {"lines": [["info", "Discord Bot logged in: parley-bot#0"],
                                ["info", "Discord Bot stopped"]],
                      "presences": ["crewMind"]}
