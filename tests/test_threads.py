"""threads and reply_context against the recording Discord library: the
settings checked at construction, the thread opened and its refusals, the
thread the bot opened addressing it, what a reply quotes, failures and
reference counts. The round trips through the real discord.py are in
test_threads_roundtrip.py."""

import asyncio

import pytest

import fakes
from conftest import Boom, assert_balanced, module_entries, started

TOKEN = "threads-s3cret-token"
BOT = 1000000000000000001  # the fake client's own user id
ALICE = fakes.Member(2000, "alice", "Alice")
GUILD, CHANNEL, THREAD, DM = 4000, 3000, 3100, 5000


class HTTPException(Exception):
    """discord.HTTPException: Discord answered with an error status."""

    def __init__(self, status, text):
        super().__init__(f"{status} {text}")
        self.status = status


class Forbidden(HTTPException):
    """discord.Forbidden: a 403."""


class TextChannel(fakes.Channel):
    """A guild text channel, where a message may open a thread."""


class OwnedThread(fakes.Thread):
    def __init__(self, id, parent_id, owner_id):
        super().__init__(id, parent_id)
        self.owner_id = owner_id


class Deleted:
    """discord.DeletedReferencedMessage: no content, no author."""

    def __init__(self, id):
        self.id = id


class Opening(fakes.Message):
    """A message whose create_thread records its call and answers as told:
    a thread, or the exception `fails`; `pause` is awaited first."""

    def __init__(self, content, *, channel, fails=None, pause=None, **options):
        super().__init__(content, author=options.pop("author", ALICE), channel=channel,
                         guild=options.pop("guild", fakes.Guild(GUILD)), **options)
        self.__dict__.update(calls=[], fails=fails, pause=pause)

    async def create_thread(self, **options):
        self.calls.append(options)
        if self.pause is not None:
            await self.pause
        if self.fails is not None:
            raise self.fails
        return OwnedThread(THREAD + len(self.calls), self.channel.id, BOT)


@pytest.fixture
def discord_lib(fake_discord):
    fake_discord.TextChannel = TextChannel
    fake_discord.Thread = fakes.Thread
    fake_discord.HTTPException = HTTPException
    fake_discord.Forbidden = Forbidden
    fake_discord.Message = fakes.Message
    return fake_discord


async def heard(gg, log, discord_lib, messages, **settings):
    """What reaches the host of each message, through one started adapter."""
    adapter = gg.GuildGate(token=TOKEN, logger=log, **settings)
    received = []
    adapter.set_message_handler(received.append)
    task, client = await started(adapter, discord_lib)
    try:
        for message in messages(client.user):
            assert await client.on_message(message) is None
    finally:
        await adapter.stop()
        await task
    return received, adapter


# --- the settings, checked at construction ------------------------------------------

WRONG = [
    ({"threads": 1}, TypeError, "threads must be a bool, not int"),
    ({"threads": TOKEN}, TypeError, "threads must be a bool, not str"),
    ({"reply_context": None}, TypeError, "reply_context must be a bool, not NoneType"),
    ({"threads": True, "thread_archive_minutes": "60"}, TypeError,
     "thread_archive_minutes must be an int, not str"),
    ({"threads": True, "thread_archive_minutes": True}, TypeError,
     "thread_archive_minutes must be an int, not bool"),
    ({"threads": True, "thread_archive_minutes": 60.0}, TypeError,
     "thread_archive_minutes must be an int, not float"),
    ({"threads": True, "thread_archive_minutes": 59}, ValueError,
     "thread_archive_minutes must be 60, 1440, 4320 or 10080"),
    ({"threads": True, "thread_archive_minutes": 61}, ValueError,
     "thread_archive_minutes must be 60, 1440, 4320 or 10080"),
    ({"threads": True, "thread_archive_minutes": 2 ** 70}, ValueError,
     "thread_archive_minutes must be 60, 1440, 4320 or 10080"),
    ({"threads": True, "thread_archive_minutes": -1440}, ValueError,
     "thread_archive_minutes must be 60, 1440, 4320 or 10080"),
    ({"thread_archive_minutes": 60}, ValueError, "thread_archive_minutes needs threads=True"),
    ({"threads": False, "thread_archive_minutes": 60}, ValueError,
     "thread_archive_minutes needs threads=True"),
]


@pytest.mark.parametrize("settings, error, text", WRONG, ids=[str(c[0]) for c in WRONG])
def test_a_wrong_setting_is_refused_naming_its_key(gg, settings, error, text):
    with pytest.raises(error) as info:
        gg.GuildGate(token=TOKEN, **settings)
    assert str(info.value) == text and TOKEN not in str(info.value)
    assert module_entries(info.value) == [(31, "parley.guildgate.GuildGate.__init__")]


KEPT = [
    (dict(threads=True), {"_threads": True}),
    (dict(threads=False), {"_threads": False}),
    (dict(threads=True, thread_archive_minutes=60),
     {"_threads": True, "_thread_archive_minutes": 60}),
    (dict(threads=True, thread_archive_minutes=10080),
     {"_threads": True, "_thread_archive_minutes": 10080}),
    (dict(reply_context=True), {"_reply_context": True}),
]


@pytest.mark.parametrize("settings, kept", KEPT, ids=[str(c[0]) for c in KEPT])
def test_the_settings_are_kept_and_reach_the_base(gg, settings, kept):
    adapter = gg.GuildGate(token=TOKEN, **settings)
    assert {k: v for k, v in vars(adapter).items() if k in kept} == kept
    assert adapter.config == settings


# --- which message opens a thread ------------------------------------------------------

WHERE = [
    # (the message's channel, settings, whether it opens a thread, chat_id)
    ("text channel", dict(threads=True), True, str(THREAD + 1)),
    ("text channel", dict(threads=False), False, str(CHANNEL)),
    ("text channel", dict(), False, str(CHANNEL)),
    ("the bot's thread", dict(threads=True), False, str(THREAD)),
    ("other channel", dict(threads=True), False, str(CHANNEL)),  # a voice channel's chat, say
    ("dm", dict(threads=True), False, str(DM)),
]


def channel_of(where):
    return {"text channel": TextChannel(CHANNEL), "other channel": fakes.Channel(CHANNEL),
            "the bot's thread": OwnedThread(THREAD, CHANNEL, BOT),
            "dm": fakes.DMChannel(DM)}[where]


@pytest.mark.parametrize("where, settings, opens, chat_id", WHERE,
                         ids=[f"{c[0]}-{c[1]}" for c in WHERE])
async def test_an_addressed_guild_text_channel_message_opens_a_thread(
        gg, log, discord_lib, where, settings, opens, chat_id):
    sent = []

    def messages(user):
        guild = None if where == "dm" else fakes.Guild(GUILD)
        sent.append(Opening("!hello there", channel=channel_of(where), guild=guild))
        return sent

    received, _ = await heard(gg, log, discord_lib, messages, **settings)
    assert sent[0].calls == ([{"name": "hello there", "auto_archive_duration": 1440}]
                             if opens else [])
    assert [(r.chat_id, r.text) for r in received] == [(chat_id, "hello there")]
    if opens or where == "the bot's thread" and settings.get("threads"):
        assert received[0].raw_data["parent_id"] == str(CHANNEL)
        assert received[0].raw_data["channel_id"] == chat_id
    else:
        assert "parent_id" not in received[0].raw_data


ADDRESSING = [
    # (the thread's owner, settings, whether a plain message reaches the host)
    (BOT, dict(threads=True), True),
    (BOT, dict(threads=True, reply_addresses=True), True),
    (BOT, dict(threads=False), False),
    (BOT, dict(), False),
    (2000, dict(threads=True), False),   # alice opened it
    (BOT, dict(threads=True, allowed_user_ids=[2001]), False),  # the audience rules still apply
    (BOT, dict(threads=True, allowed_channel_ids=[CHANNEL]), True),
]


@pytest.mark.parametrize("owner, settings, reaches", ADDRESSING,
                         ids=[f"{c[0]}-{c[1]}" for c in ADDRESSING])
async def test_every_message_in_a_thread_the_bot_opened_addresses_it(gg, log, discord_lib,
                                                                     owner, settings, reaches):
    def messages(user):
        return [Opening("and then?", channel=OwnedThread(THREAD, CHANNEL, owner))]

    received, _ = await heard(gg, log, discord_lib, messages, **settings)
    assert [r.text for r in received] == (["and then?"] if reaches else [])


async def test_a_thread_opening_that_suspends_resumes_the_message(gg, log, discord_lib):
    adapter = gg.GuildGate(token=TOKEN, logger=log, threads=True, thread_archive_minutes=4320)
    received = []
    adapter.set_message_handler(received.append)
    task, client = await started(adapter, discord_lib)
    pause = asyncio.get_running_loop().create_future()
    message = Opening("!slow one", channel=TextChannel(CHANNEL), pause=pause)
    handling = asyncio.create_task(client.on_message(message))
    await asyncio.sleep(0)
    assert message.calls == [{"name": "slow one", "auto_archive_duration": 4320}]
    assert received == []  # the host hears of it once the thread is there
    pause.set_result(None)
    assert await handling is None
    await adapter.stop()
    await task
    assert [(r.chat_id, r.raw_data["parent_id"]) for r in received] == [(str(THREAD + 1),
                                                                         str(CHANNEL))]


# --- refusals ------------------------------------------------------------------------------

async def test_refusals_are_logged_once_per_channel_and_a_403_is_not_asked_again(
        gg, log, discord_lib):
    sent = []

    def messages(user):
        for channel_id, error in ((CHANNEL, Forbidden(403, "Forbidden")),
                                  (CHANNEL, Forbidden(403, "Forbidden")),
                                  (CHANNEL + 1, HTTPException(400, "Bad Request")),
                                  (CHANNEL + 1, HTTPException(400, "Bad Request"))):
            sent.append(Opening("!q", channel=TextChannel(channel_id), fails=error))
        return sent

    received, adapter = await heard(gg, log, discord_lib, messages, threads=True)
    assert [len(m.calls) for m in sent] == [1, 0, 1, 1]
    assert [r.chat_id for r in received] == [str(CHANNEL)] * 2 + [str(CHANNEL + 1)] * 2
    assert [line for line in log.lines if "thread" in line[1]] == [
        ("error", f"Cannot open a thread in channel {CHANNEL}, the conversation stays in the "
                  "channel: 403 Forbidden"),
        ("error", f"Cannot open a thread in channel {CHANNEL + 1}, the conversation stays in "
                  "the channel: 400 Bad Request"),
    ]
    assert adapter._thread_refusals == {}  # forgotten at stop()


async def test_the_refusals_kept_stay_bounded(gg, log, discord_lib):
    def messages(user):
        return [Opening("!q", channel=TextChannel(CHANNEL + i), fails=Forbidden(403, "Forbidden"))
                for i in range(1030)]

    adapter = gg.GuildGate(token=TOKEN, logger=log, threads=True)
    adapter.set_message_handler(lambda message: None)
    task, client = await started(adapter, discord_lib)
    for message in messages(client.user):
        await client.on_message(message)
    assert len(adapter._thread_refusals) == 1030 - 1024
    await adapter.stop()
    await task
    assert len([line for line in log.lines if "thread" in line[1]]) == 1030


# What create_thread raises besides Discord's refusal: a request that failed
# on its way (a dropped connection, a timeout, anything of the library's).
FAILED_ON_ITS_WAY = [Boom("not an HTTP error"), ConnectionResetError("reset by peer"),
                     TimeoutError()]


@pytest.mark.parametrize("error", FAILED_ON_ITS_WAY, ids=lambda e: type(e).__name__)
async def test_a_thread_that_failed_on_its_way_loses_no_message(gg, log, discord_lib, error):
    adapter = gg.GuildGate(token=TOKEN, logger=log, threads=True)
    received = []
    adapter.set_message_handler(received.append)
    task, client = await started(adapter, discord_lib)
    for _ in range(2):
        await client.on_message(Opening("!q", channel=TextChannel(CHANNEL), fails=error))
    await adapter.stop()
    await task
    # Both reach the host in the channel, and the failure is logged once.
    assert [(r.text, r.chat_id) for r in received] == [("q", str(CHANNEL))] * 2
    assert [line for line in log.lines if "thread" in line[1]] == [
        ("error", f"Cannot open a thread in channel {CHANNEL}, the conversation stays in the "
                  f"channel: {error}")]


@pytest.mark.parametrize("error", [Forbidden(403, "Forbidden"), HTTPException(400, "Bad Request"),
                                   ConnectionResetError("reset by peer")],
                         ids=lambda e: type(e).__name__)
async def test_a_refusal_carries_the_line_of_the_opening(gg, log, discord_lib, error):
    # As `except Exception as e:` around the await catches it: the entry is
    # the await's line, not the line that logs it.
    received, _ = await heard(
        gg, log, discord_lib,
        lambda user: [Opening("!q", channel=TextChannel(CHANNEL), fails=error)], threads=True)
    assert [r.chat_id for r in received] == [str(CHANNEL)]
    assert module_entries(error) == [(114, "on_message")]


async def test_a_cancelled_thread_opening_cancels_the_message(gg, log, discord_lib):
    adapter = gg.GuildGate(token=TOKEN, logger=log, threads=True)
    received = []
    adapter.set_message_handler(received.append)
    task, client = await started(adapter, discord_lib)
    message = Opening("!q", channel=TextChannel(CHANNEL), fails=asyncio.CancelledError())
    with pytest.raises(asyncio.CancelledError):
        await client.on_message(message)
    await adapter.stop()
    await task
    assert received == [] and not any("thread" in line[1] for line in log.lines)


def failing(obj, name):
    """`obj` whose `name` raises Boom."""
    cls = type(obj)
    obj.__dict__.pop(name, None)
    obj.__class__ = type(f"Failing{cls.__name__}", (cls,), {
        name: property(lambda self: (_ for _ in ()).throw(Boom(name)))})
    return obj


class FailingThreadOpening(Opening):
    async def create_thread(self, **options):
        return failing(OwnedThread(THREAD + 1, CHANNEL, BOT), "parent_id")


READS = [
    # (the message, the object whose attribute fails and its name, settings, the line reported)
    ("in the bot's thread", "channel", "owner_id", dict(threads=True), 113),
    ("in a text channel", "message", "create_thread", dict(threads=True), 114),
    ("opening a thread", "thread", "parent_id", dict(threads=True), 116),
    ("in the bot's thread", "channel", "parent_id", dict(threads=True), 116),
    ("a reply", "reference", "resolved", dict(reply_context=True), 117),
]


@pytest.mark.parametrize("where, owner, name, settings, line", READS,
                         ids=[f"{c[0]}-{c[1]}.{c[2]}" for c in READS])
async def test_a_failing_read_reports_its_own_line(gg, log, discord_lib, where, owner, name,
                                                   settings, line):
    adapter = gg.GuildGate(token=TOKEN, logger=log, **settings)
    adapter.set_message_handler(lambda message: None)
    task, client = await started(adapter, discord_lib)
    if where == "in the bot's thread":
        message = Opening("plain" if name == "owner_id" else "!q",
                          channel=OwnedThread(THREAD, CHANNEL, BOT))
    elif where == "opening a thread":
        message = FailingThreadOpening("!q", channel=TextChannel(CHANNEL))
    elif where == "a reply":
        message = Opening("!q", channel=TextChannel(CHANNEL),
                          reference=failing(fakes.Reference(1), "resolved"))
    else:
        message = Opening("!q", channel=TextChannel(CHANNEL))
    if owner == "channel":
        failing(message.channel, name)
    elif owner == "message":
        failing(message, name)
    try:
        with pytest.raises(Boom) as info:
            await client.on_message(message)
    finally:
        await adapter.stop()
        await task
    assert module_entries(info.value) == [(line, "on_message")]


async def test_a_table_of_refusals_replaced_by_something_else_fails_the_message(gg, log,
                                                                                discord_lib):
    adapter = gg.GuildGate(token=TOKEN, logger=log, threads=True)
    adapter.set_message_handler(lambda message: None)
    task, client = await started(adapter, discord_lib)
    adapter._thread_refusals = ["not", "a", "dict"]
    with pytest.raises(TypeError, match="_thread_refusals must be a dict"):
        await client.on_message(Opening("!q", channel=TextChannel(CHANNEL)))
    del adapter._thread_refusals
    message = Opening("!q", channel=TextChannel(CHANNEL), fails=Forbidden(403, "Forbidden"))
    await client.on_message(message)
    assert adapter._thread_refusals == {CHANNEL: True}
    await adapter.stop()
    await task


# --- what a reply quotes --------------------------------------------------------------------

def quoted_by(kind, bot):
    earlier = {"bot": fakes.Message("the answer", author=bot, channel=TextChannel(CHANNEL)),
               "alice": fakes.Message("the question", author=ALICE, channel=TextChannel(CHANNEL))}
    return {
        "resolved, bot": fakes.Reference(1, resolved=earlier["bot"]),
        "resolved, alice": fakes.Reference(1, resolved=earlier["alice"]),
        "cached, alice": fakes.Reference(1, cached_message=earlier["alice"]),
        "deleted": fakes.Reference(1, resolved=Deleted(1)),
        "unresolved": fakes.Reference(1),
        "no reply": None,
    }[kind]


QUOTES = [
    # (the reference, the raw_data entries)
    ("resolved, bot", {"reply_to_text": "the answer", "reply_to_user_id": str(BOT),
                       "reply_to_bot": True}),
    ("resolved, alice", {"reply_to_text": "the question", "reply_to_user_id": "2000",
                         "reply_to_bot": False}),
    ("cached, alice", {"reply_to_text": "the question", "reply_to_user_id": "2000",
                       "reply_to_bot": False}),
    ("deleted", {}),
    ("unresolved", {}),
    ("no reply", {}),
]


@pytest.mark.parametrize("kind, entries", QUOTES, ids=[c[0] for c in QUOTES])
async def test_a_reply_carries_what_discord_py_resolved(gg, log, discord_lib, kind, entries):
    def messages(user):
        return [fakes.Message("!why?", author=ALICE, channel=TextChannel(CHANNEL),
                              guild=fakes.Guild(GUILD), reference=quoted_by(kind, user))]

    received, _ = await heard(gg, log, discord_lib, messages, reply_context=True)
    raw = received[0].raw_data
    assert raw == {"guild_id": str(GUILD), "channel_id": str(CHANNEL), **entries}
    without, _ = await heard(gg, log, discord_lib, messages, reply_context=False)
    assert without[0].raw_data == {"guild_id": str(GUILD), "channel_id": str(CHANNEL)}


# --- references ----------------------------------------------------------------------------

def test_threads_and_quotes_balance_their_references(gg, discord_lib):
    async def scenario():
        log = fakes.QuietLogger()
        adapter = gg.GuildGate(token=TOKEN, logger=log, threads=True, reply_context=True)
        adapter.set_message_handler(lambda message: None)
        task, client = await started(adapter, discord_lib)
        discord_lib.clients.pop()
        user = client.user
        for message in (
                Opening("!a\nb", channel=TextChannel(CHANNEL),
                        reference=quoted_by("resolved, bot", user)),
                Opening("!q", channel=TextChannel(CHANNEL + 1), fails=Forbidden(403, "Forbidden")),
                Opening("!q", channel=TextChannel(CHANNEL + 1)),
                Opening("!q", channel=TextChannel(CHANNEL + 2), fails=HTTPException(400, "x")),
                Opening("!q", channel=TextChannel(CHANNEL + 3), fails=Boom()),
                Opening("then", channel=OwnedThread(THREAD, CHANNEL, BOT),
                        reference=quoted_by("deleted", user))):
            await client.on_message(message)
        with pytest.raises(asyncio.CancelledError):
            await client.on_message(Opening("!q", channel=TextChannel(CHANNEL),
                                            fails=asyncio.CancelledError()))
        await adapter.stop()
        await task

    assert_balanced(scenario)
