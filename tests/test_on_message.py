"""Inbound messages: which messages on_message hands to the host, how it
cleans their text, the record it builds, and how it reads the message."""

import asyncio

import pytest

import fakes
from conftest import Boom, module_entries
from parley.base import ChatMessage


BOT = 1000000000000000001  # the fake client's own user id
ALICE = fakes.User(2000, "alice", "Alice A.")


def guild_message(content, *, mention=False, author=ALICE, **kw):
    message = fakes.Message(content, author=author, channel=fakes.Channel(3000),
                            guild=fakes.Guild(4000), **kw)
    return message, mention


def dm_message(content, **kw):
    return fakes.Message(content, author=ALICE, channel=fakes.DMChannel(5000), **kw), False


# --- addressing, cleaning and the record --------------------------------------

CASES = [
    # (message maker, mentions the bot, expected text or None when ignored)
    ("guild prefix", lambda: guild_message("!help"), "help"),
    ("double prefix", lambda: guild_message("!!x"), "!x"),
    ("prefix and blank", lambda: guild_message("! help"), "help"),
    ("leading blanks, guild", lambda: guild_message("  !help"), None),
    ("leading blanks, dm", lambda: dm_message("  !help"), "help"),
    ("mention then prefix", lambda: guild_message(f"<@{BOT}> !ping", mention=True), "ping"),
    ("nickname mention then prefix", lambda: guild_message(f"<@!{BOT}> !ping", mention=True), "ping"),
    ("bare mention", lambda: guild_message(f"<@{BOT}>", mention=True), None),
    ("bare nickname mention", lambda: guild_message(f"<@!{BOT}>", mention=True), None),
    ("empty dm", lambda: dm_message(""), None),
    ("mention inside", lambda: guild_message(f"hi <@{BOT}> there", mention=True), "hi  there"),
    ("every mention removed", lambda: guild_message(f"<@{BOT}> a <@!{BOT}> b <@{BOT}>",
                                                     mention=True), "a  b"),
    ("other mentions stay", lambda: guild_message("hi <@2000> and <#77>", mention=True),
     "hi <@2000> and <#77>"),
    ("angle brackets, no mention", lambda: guild_message("!a < b <@ c <"), "a < b <@ c <"),
    ("a bracket before the mention", lambda: guild_message(f"<<@{BOT}> x <@!{BOT}>>", mention=True),
     "< x >"),
    ("unaddressed guild message", lambda: guild_message("hello there"), None),
    ("plain dm", lambda: dm_message("hello"), "hello"),
    ("non-ASCII", lambda: dm_message("  h\u00e9llo w\u00f6rld \u2713 \U0001f389\u3000"),
     "h\u00e9llo w\u00f6rld \u2713 \U0001f389"),
]


@pytest.mark.parametrize("make, expected", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
async def test_addressing_and_cleaning(connected, make, expected):
    adapter, client, received = connected
    message, mention = make()
    client.user.mentioned_answer = mention
    assert await client.on_message(message) is None
    assert [r.text for r in received] == ([] if expected is None else [expected])


async def test_record_fields_and_keyword_order(connected, gg, monkeypatch):
    adapter, client, received = connected
    calls = []

    def recording_chat_message(*args, **kwargs):
        calls.append((args, list(kwargs.items())))
        return ChatMessage(**kwargs)

    monkeypatch.setattr(gg, "ChatMessage", recording_chat_message)
    reply, _ = guild_message("!status", reference=fakes.Reference(9876))
    dm, _ = dm_message("hello")
    await client.on_message(reply)
    await client.on_message(dm)
    assert calls == [
        ((), [("platform", "discord"), ("chat_id", "3000"), ("user_id", "2000"),
              ("username", "Alice A."), ("text", "status"), ("is_group", True),
              ("reply_to", "9876"), ("raw_data", {"guild_id": "4000", "channel_id": "3000"})]),
        ((), [("platform", "discord"), ("chat_id", "5000"), ("user_id", "2000"),
              ("username", "Alice A."), ("text", "hello"), ("is_group", False),
              ("reply_to", ""), ("raw_data", {"guild_id": "", "channel_id": "5000"})]),
    ]
    assert [type(r) for r in received] == [ChatMessage, ChatMessage]
    assert list(received[0].raw_data) == ["guild_id", "channel_id"]


IDS = [0, 7, 10, 99, 100, 101, 12345, BOT, 2**63 - 1, -1, -100, -2**63, 2**63, 10**40, True]


@pytest.mark.parametrize("number", IDS, ids=[repr(i) for i in IDS])
async def test_ids_are_rendered_as_str_renders_them(connected, number):
    # Every id that reaches the record as text, and the bot's own id in its
    # mention strings, for ids at each digit-count and range boundary.
    adapter, client, received = connected
    client.user.id = number
    client.user.mentioned_answer = True
    message = fakes.Message(f"<@{number}> <@!{number}> !hi", author=fakes.User(number, "n"),
                            channel=fakes.Channel(number), guild=fakes.Guild(number),
                            reference=fakes.Reference(number))
    await client.on_message(message)
    (record,) = received
    text = str(number)
    assert (record.chat_id, record.user_id, record.reply_to, record.text) == (text, text, text, "hi")
    assert record.raw_data == {"guild_id": text, "channel_id": text}


class ChannelOfChangingId(fakes.Channel):
    """A channel whose id reads as another int at each read."""

    def __init__(self, *ids):
        super().__init__(ids[0])
        self.ids = list(ids)

    @property
    def id(self):
        return self.ids.pop(0)

    @id.setter
    def id(self, value):
        pass


@pytest.mark.parametrize("ids, expected", [
    ((3000, 3001), ("3000", "3001")),
    ((3000, 3000), ("3000", "3000")),
    ((2 ** 62, 2 ** 62 + 1), (str(2 ** 62), str(2 ** 62 + 1))),
])
async def test_chat_id_and_channel_id_each_from_their_own_read(connected, ids, expected):
    adapter, client, received = connected
    message = fakes.Message("!hi", author=ALICE, channel=ChannelOfChangingId(*ids),
                            guild=fakes.Guild(4000))
    await client.on_message(message)
    (record,) = received
    assert (record.chat_id, record.raw_data["channel_id"]) == expected


async def test_reads_each_path_afresh_and_never_the_message_id(connected):
    adapter, client, received = connected
    client.user.mentioned_answer = False  # the fake's own lookup would read .mentions
    message, _ = guild_message("!go", reference=fakes.Reference(1))
    await client.on_message(message)
    assert dict(message.reads) == {"author": 3, "channel": 3, "content": 2,
                                   "reference": 2, "guild": 2}
    dm, _ = dm_message("hi")
    await client.on_message(dm)
    assert dm.reads["reference"] == 1 and dm.reads["guild"] == 1 and "id" not in dm.reads


async def test_own_message_reads_nothing_else(connected):
    adapter, client, received = connected

    class Me:
        def __eq__(self, other):
            return other is client.user

    message = fakes.Message("!ping", author=Me(), channel=fakes.Channel(1))
    await client.on_message(message)
    assert dict(message.reads) == {"author": 1}
    assert client.user.mentioned_in_calls == [] and received == []


@pytest.mark.parametrize("own", [True, False], ids=["the bot's own user", "an equal-looking user"])
async def test_own_message_by_identity_without_eq(connected, own):
    # A user type without __eq__ compares as object does: only the bot's own
    # user object is the bot.
    adapter, client, received = connected

    class Plain:
        id, display_name = 1000000000000000001, "bot"

        def mentioned_in(self, message):
            return False

    bot = Plain()
    client.user = bot
    message = fakes.Message("!ping", author=bot if own else Plain(), channel=fakes.Channel(1))
    await client.on_message(message)
    assert [r.text for r in received] == ([] if own else ["ping"])


async def test_other_bots_are_not_filtered(connected):
    adapter, client, received = connected
    other_bot = fakes.User(3333, "helper-bot")
    message, _ = guild_message("!ping", author=other_bot)
    await client.on_message(message)
    assert [r.user_id for r in received] == ["3333"]


@pytest.mark.parametrize("answer", [1, "yes", [0]])
async def test_truthy_mention_answers_pass(connected, answer):
    adapter, client, received = connected
    client.user.mentioned_answer = answer
    message, _ = guild_message("no prefix here")
    await client.on_message(message)
    assert [r.text for r in received] == ["no prefix here"]


async def test_failing_host_handler_propagates(connected):
    adapter, client, received = connected

    async def failing(record):
        raise Boom("host core down")

    adapter.set_message_handler(failing)
    with pytest.raises(Boom) as info:
        await client.on_message(dm_message("hi")[0])
    assert (97, "on_message") in module_entries(info.value)


async def test_handler_suspends_with_the_host(connected):
    adapter, client, received = connected
    gate = asyncio.get_running_loop().create_future()

    async def slow(record):
        await gate
        received.append(record)

    adapter.set_message_handler(slow)
    task = asyncio.create_task(client.on_message(dm_message("hi")[0]))
    await asyncio.sleep(0)
    assert not task.done() and "running at parley/guildgate:97" in repr(task)
    gate.set_result(None)
    assert await task is None and [r.text for r in received] == ["hi"]


@pytest.mark.parametrize("broken, line", [
    ("content", 69),
    ("channel", 67),
])
async def test_inbound_failures_report_their_line(connected, broken, line):
    adapter, client, received = connected
    message, _ = dm_message("hi")
    message.__dict__[broken] = None  # no .startswith / not a DMChannel with an id
    if broken == "channel":
        del message.__dict__["channel"]
    with pytest.raises(AttributeError) as info:
        await client.on_message(message)
    assert module_entries(info.value) == [(line, "on_message")]


# --- objects that keep their state in __slots__, as discord.py's do -----------

class SlotMessage:
    __slots__ = ("author", "channel", "content", "guild", "reference", "mentions")

    def __init__(self, content, channel, author=ALICE):
        self.author, self.channel, self.content = author, channel, content
        self.guild, self.reference, self.mentions = None, None, []


class SlotDMChannel(fakes.DMChannel):
    __slots__ = ()


async def test_slot_backed_objects_are_read_afresh(connected):
    adapter, client, received = connected
    message = SlotMessage("one", fakes.DMChannel(5000))
    await client.on_message(message)
    message.content = "two"
    await client.on_message(message)
    # Another channel type at the same reading sites.
    await client.on_message(SlotMessage("three", SlotDMChannel(6000)))
    # The class changes: `content` becomes a computed attribute.
    slot = SlotMessage.__dict__["content"]
    SlotMessage.content = property(lambda self: "four")
    try:
        await client.on_message(message)
    finally:
        SlotMessage.content = slot
    assert [(r.text, r.chat_id) for r in received] == [
        ("one", "5000"), ("two", "5000"), ("three", "6000"), ("four", "5000")]


async def test_empty_slot_raises_as_the_interpreter_does(connected):
    adapter, client, received = connected

    class Sparse:
        __slots__ = ("author", "channel", "content")

    client.user.mentioned_answer = False
    sparse = Sparse()
    sparse.author, sparse.channel = ALICE, fakes.DMChannel(1)
    with pytest.raises(AttributeError) as expected:
        sparse.content
    with pytest.raises(AttributeError) as info:
        await client.on_message(sparse)
    assert str(info.value) == str(expected.value) and "'content'" in str(info.value)
    assert module_entries(info.value) == [(69, "on_message")]


async def test_a_borrowed_slot_descriptor_is_not_read_as_a_slot(connected):
    # A member descriptor of one class put on another describes the first
    # class's layout: reading it fails as the interpreter makes it fail, every
    # time, and is never taken for a slot of this object.
    adapter, client, received = connected

    class Impostor:
        __slots__ = ("author", "channel", "mentions", "padding")
        content = SlotMessage.__dict__["content"]

    impostor = Impostor()
    impostor.author, impostor.channel, impostor.mentions = ALICE, fakes.DMChannel(1), []
    client.user.mentioned_answer = False
    for _ in range(2):  # the second read would use whatever the first remembered
        with pytest.raises(TypeError, match="doesn't apply to a 'Impostor' object"):
            await client.on_message(impostor)


# --- the adapter the handler reaches ------------------------------------------

async def test_handler_reads_self_from_its_scope_at_each_use(gg, fake_discord, log):
    # Rebinding the scope's `self` mid-message (here from mentioned_in) takes
    # effect at the next use; dropping the last reference to the old adapter
    # then is safe.
    first = gg.GuildGate(token="s3cret-token", logger=log)
    fake_discord.Client.start_returns = True
    await first.start()
    client, handler = first._client, first._client.on_message
    other = gg.GuildGate(token="s3cret-token", logger=log)
    other._client = fake_discord.Client()
    other._client.user = fakes.User(777, "other-bot")
    heard = []
    other.set_message_handler(heard.append)
    scope = handler.__closure__[0]

    def rebind(message):
        scope.cell_contents = other
        return False

    client.user.mentioned_in = rebind
    del first
    await handler(guild_message("!x <@777>")[0])
    assert [r.text for r in heard] == ["x"]  # cleaned with the other bot's id

    scope.cell_contents = None
    with pytest.raises(AttributeError, match="'NoneType' object has no attribute '_client'"):
        await handler(guild_message("!y")[0])
