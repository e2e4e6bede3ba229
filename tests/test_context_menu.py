"""The message command (context_menu="..."): its setting, its registration
beside /ask, and invocations on a message through the real discord.py
against the loopback stand-in, read back with the test kit: the target's
text cleaned as an inbound message's, the invoker as the user, deferred and
completed as /ask is; a target without text answered with a line only its
invoker sees."""

import asyncio
import logging

import pytest

import fakes
from conftest import assert_balanced, module_entries, started
from parley.base import ChatResponse
from test_slash_edges import CHANNEL, Http, Interaction, slash_discord  # noqa: F401 (a fixture)

TOKEN = "menu-s3cret-token"
MENU = "Ask about this"
EMPTY_TARGET = "That message has no text to ask about."


# --- the setting ---------------------------------------------------------------------

INVALID = [
    (dict(context_menu=1), TypeError, "context_menu must be a str, not int"),
    (dict(context_menu=b"Ask"), TypeError, "context_menu must be a str, not bytes"),
    (dict(context_menu=""), ValueError, "context_menu must be 1 to 32 characters long"),
    (dict(context_menu="a" * 33), ValueError, "context_menu must be 1 to 32 characters long"),
    (dict(context_menu=" Ask"), ValueError, "context_menu must not begin or end with whitespace"),
    (dict(context_menu=TOKEN + " "), ValueError,
     "context_menu must not begin or end with whitespace"),
]


@pytest.mark.parametrize("kwargs, error, message", INVALID, ids=[repr(c[0]) for c in INVALID])
def test_a_wrong_context_menu_names_its_key(gg, kwargs, error, message):
    with pytest.raises(error) as info:
        gg.GuildGate(token=TOKEN, **kwargs)
    assert str(info.value) == message and TOKEN not in str(info.value)


@pytest.mark.parametrize("kwargs", [
    dict(context_menu=MENU),
    dict(context_menu="a" * 32, slash_command="ask"),
    dict(context_menu="\u00c9t\u00e9 ?", slash_command="ask", slash_guild_ids=[7]),
])
def test_the_context_menu_is_kept_with_or_without_slash_command(gg, kwargs):
    adapter = gg.GuildGate(token=TOKEN, **kwargs)
    assert adapter.config == kwargs
    assert adapter._context_menu == kwargs["context_menu"]


# --- a world, a host that records and answers -------------------------------------------

@pytest.fixture
def lab(standin_world):
    lab = standin_world.guild("lab")
    general = lab.text_channel("general")
    return {"lab": lab, "general": general, "alice": lab.member("alice"),
            "bob": lab.member("bob")}


class Host:
    """Records each invocation's ChatMessage (`seen`; the messages in
    `messages`), and answers an invocation "re: <text>" unless told not to."""

    def __init__(self, answer=True):
        self.seen = []
        self.messages = []
        self.arrived = asyncio.Event()
        self.answer = answer

    def __call__(self, adapter):
        async def handle(message):
            if "interaction_id" not in message.raw_data:
                self.messages.append(message)
                return
            self.seen.append(message)
            self.arrived.set()
            if self.answer:
                await adapter.send_message(ChatResponse(chat_id=message.chat_id,
                                                        text="re: " + message.text))
        return handle

    async def wait(self, count):
        while len(self.seen) < count:
            self.arrived.clear()
            await self.arrived.wait()


async def kinds(bot, invocation, count):
    """The first `count` answers to `invocation`: (kind, content, ephemeral)."""
    return [(r.kind, r.content, r.ephemeral)
            for r in [await bot.next_reply(invocation) for _ in range(count)]]


# --- invocations on a message -----------------------------------------------------------

# The target's text, the settings beside context_menu, and the text the host gets.
CLEANED = [
    ("explain this, please", {}, "explain this, please"),
    ("{me} what does this mean", {}, "what does this mean"),
    ("<@!{me_id}>  and this?", {}, "and this?"),
    ("!hello there", {}, "hello there"),
    ("  spaced out  ", {}, "spaced out"),
    ("?q <@{me_id}>", {"command_prefix": "?"}, "q"),
    ("{role} status?", {"role_mention_addresses": True}, "status?"),
    ("{role} status?", {}, "{role} status?"),
]


@pytest.mark.parametrize("said, settings, text", CLEANED, ids=[c[0] + repr(c[1]) for c in CLEANED])
async def test_a_target_reaches_the_host_cleaned_as_a_message_is(
        standin_world, guildgate_bot, lab, said, settings, text):
    me, general, alice, bob = standin_world.me, lab["general"], lab["alice"], lab["bob"]
    words = dict(me=me.mention, me_id=me.id, role=lab["lab"].bot_role.mention)
    host = Host()
    async with guildgate_bot(host, context_menu=MENU, **settings) as bot:
        target = await bob.says(general, said.format(**words))
        invocation = await alice.invokes(general, MENU, target=target)
        await host.wait(1)
        seen, = host.seen
        # The invoker asks, about bob's message.
        assert (seen.chat_id, seen.user_id, seen.username, seen.text, seen.is_group,
                seen.reply_to) == (str(general.id), str(alice.id), "Alice",
                                   text.format(**words), True, "")
        assert seen.raw_data == {"guild_id": str(lab["lab"].id), "channel_id": str(general.id),
                                 "interaction_id": invocation.id, "target_message_id": target.id}
        assert await kinds(bot, invocation, 2) == [
            ("deferred", "", False), ("original", "re: " + text.format(**words), False)]
        await bot.no_reply(general)  # nothing went to the channel itself


# Targets with nothing to ask about: the line only the invoker sees.
EMPTY = [
    ("", ["picture.png"]),
    ("{me}", []),
    ("!", []),
]


@pytest.mark.parametrize("said, attachments", EMPTY, ids=[repr(c) for c in EMPTY])
async def test_a_target_without_text_gets_a_private_line_and_never_reaches_the_host(
        standin_world, guildgate_bot, lab, said, attachments):
    general, alice, bob = lab["general"], lab["alice"], lab["bob"]
    host = Host()
    async with guildgate_bot(host, context_menu=MENU, slash_command="ask") as bot:
        empty = await bob.says(general, said.format(me=standin_world.me.mention),
                               attachments=attachments)
        refused = await alice.invokes(general, MENU, target=empty)
        reply = await bot.next_reply(refused)
        assert (reply.kind, reply.content, reply.ephemeral) == ("original", EMPTY_TARGET, True)
        # A later invocation is heard, and is the only one the host got.
        asked = await alice.invokes(general, "ask", text="and now?")
        await host.wait(1)
        assert [m.text for m in host.seen] == ["and now?"]
        assert await kinds(bot, asked, 2) == [("deferred", "", False),
                                              ("original", "re: and now?", False)]
        await bot.no_reply(refused)


async def test_pending_invocations_complete_in_order_or_as_reply_to_names(
        standin_world, guildgate_bot, lab):
    general, alice, bob = lab["general"], lab["alice"], lab["bob"]
    host = Host(answer=False)
    async with guildgate_bot(host, context_menu=MENU, slash_command="ask") as bot:
        first = await bob.says(general, "the first")
        second = await bob.says(general, "the second")
        # Each reaches the host before the next is invoked: pending in this order.
        menu_one = await alice.invokes(general, MENU, target=first)
        await host.wait(1)
        asked = await alice.invokes(general, "ask", text="a question")
        await host.wait(2)
        menu_two = await bob.invokes(general, MENU, target=second)
        await host.wait(3)
        assert [(m.text, m.user_id) for m in host.seen] == [
            ("the first", str(alice.id)), ("a question", str(alice.id)),
            ("the second", str(bob.id))]
        adapter = bot.adapter
        # reply_to naming an invocation completes that one ...
        named = ChatResponse(chat_id=str(general.id), text="to the second")
        named.reply_to = host.seen[2].raw_data["interaction_id"]
        assert await adapter.send_message(named)
        # ... and without it the oldest pending one of the chat.
        assert await adapter.send_message(ChatResponse(chat_id=str(general.id), text="to one"))
        assert await adapter.send_message(ChatResponse(chat_id=str(general.id), text="to ask"))
        answered = {}
        for invocation in (menu_one, asked, menu_two):
            deferred, original = [await bot.next_reply(invocation) for _ in range(2)]
            assert deferred.kind == "deferred" and original.kind == "original"
            answered[invocation.id] = original.content
        assert answered == {menu_two.id: "to the second", menu_one.id: "to one",
                            asked.id: "to ask"}
        # Completed: the next reply to the chat is an ordinary message.
        assert await adapter.send_message(ChatResponse(chat_id=str(general.id), text="later"))
        await bot.expect_reply(general, "later")


async def test_a_streamed_answer_completes_it_as_it_does_ask(standin_world, guildgate_bot, lab):
    general, alice, bob = lab["general"], lab["alice"], lab["bob"]

    def host(adapter):
        async def handle(message):
            if "interaction_id" in message.raw_data:
                await adapter.stream_message(ChatResponse(chat_id=message.chat_id, text="on "),
                                             [message.text, ": done"])
        return handle
    async with guildgate_bot(host, context_menu=MENU, stream_interval=0.2) as bot:
        said = await bob.says(general, "the plan")
        invocation = await alice.invokes(general, MENU, target=said)
        await bot.streams_ended(1)
        deferred, original = [await bot.next_reply(invocation) for _ in range(2)]
        assert (deferred.kind, original.kind) == ("deferred", "original")
        assert bot.final_content(original) == "on the plan: done"
        await bot.no_reply(general)


async def test_in_a_dm_the_invokers_id_completes_it(standin_world, guildgate_bot):
    carol = standin_world.user("carol")
    dm = carol.dm
    host = Host(answer=False)
    async with guildgate_bot(host, context_menu=MENU) as bot:
        said = await carol.says(dm, "remind me of this")
        invocation = await carol.invokes(dm, MENU, target=said)
        await host.wait(1)
        seen, = host.seen
        assert (seen.text, seen.is_group, seen.chat_id, seen.raw_data["guild_id"],
                seen.raw_data["target_message_id"]) == (
            "remind me of this", False, str(dm.id), "", said.id)
        assert await bot.adapter.send_message(ChatResponse(chat_id=str(carol.id), text="noted"))
        assert await kinds(bot, invocation, 2) == [("deferred", "", False),
                                                   ("original", "noted", False)]


async def test_other_commands_are_left_alone(standin_world, guildgate_bot, lab):
    """A message command of another name, or one named like /ask, and a
    chat-input command named like the menu, never reach the host."""
    general, alice = lab["general"], lab["alice"]
    standin = standin_world.standin
    host = Host()
    async with guildgate_bot(host, context_menu=MENU, slash_command="ask") as bot:
        said = await alice.says(general, "a message")
        target = standin._messages[int(said.id)]

        async def inject(name, command_type):
            return await standin_world._run(standin.inject_interaction(
                "x", name=name, author=alice._user, channel_id=general.id,
                command_type=command_type, target=target))
        others = [await inject("Translate", 3), await inject("ask", 3), await inject(MENU, 1)]
        heard = await alice.invokes(general, MENU, target=said)
        await host.wait(1)
        assert [m.raw_data["interaction_id"] for m in host.seen] == [heard.id]
        await bot.next_reply(heard)
    assert not [r for r in standin.interaction_responses
                if r["interaction_id"] in {o["id"] for o in others}]


async def test_a_menu_invocation_where_the_bot_does_not_listen_is_refused(
        standin_world, guildgate_bot, lab):
    general, alice = lab["general"], lab["alice"]
    elsewhere = lab["lab"].text_channel("elsewhere")
    host = Host()
    async with guildgate_bot(host, context_menu=MENU, allowed_channel_ids=[general.id]) as bot:
        said = await alice.says(elsewhere, "over here")
        refused = await alice.invokes(elsewhere, MENU, target=said)
        reply = await bot.next_reply(refused)
        assert (reply.kind, reply.content, reply.ephemeral) == (
            "original", "This bot does not answer here.", True)
        assert host.seen == []


# --- registration -----------------------------------------------------------------------

def menu_command(name=MENU):
    return {"name": name, "type": 3}


@pytest.fixture
def watched():
    """A logger for the adapter, and its lines with an event at each."""
    from test_slash_register import Watched

    logger = logging.getLogger("parley.test.menu")
    handler = Watched()
    logger.addHandler(handler)
    logger.setLevel(logging.INFO)
    yield logger, handler
    logger.removeHandler(handler)


async def test_registered_where_missing_and_a_restart_writes_nothing(
        standin_world, guildgate_bot, watched):
    logger, handler = watched
    standin = standin_world.standin
    standin_world.guild("lab")

    def menu_lines():
        return [text for _, text in handler.lines if text.startswith("Message command")]
    for restart in range(2):
        async with guildgate_bot(logger=logger, context_menu=MENU):
            await handler.wait(lambda lines: len(menu_lines()) > restart)
    assert menu_lines() == [f'Message command "{MENU}" registered globally',
                            f'Message command "{MENU}" already registered globally']
    # One write, the first time; the listing as Discord keeps it.
    assert [(w["guild_id"], w["created"], w["payload"]) for w in standin.command_writes] == [
        (None, True, menu_command())]
    assert [(c["name"], c["type"]) for c in standin.commands[None]] == [(MENU, 3)]
    assert all(r["method"] != "PUT" for r in standin.requests)  # never a bulk overwrite


# What is registered before the bot starts, and what it writes: beside /ask,
# in each configured guild; a menu of another name or a chat-input command
# of the same name is no reason to leave ours out, and is left as it is.
REGISTERED = [
    ("missing", [], [True, True]),
    ("both as they should be", ["ask", "menu"], []),
    ("the menu alone", ["menu"], [True]),
    ("another menu, a different /ask", ["other menu", "old ask"], [False, True]),
]


@pytest.mark.parametrize("case, before, created", REGISTERED, ids=[c[0] for c in REGISTERED])
async def test_beside_slash_command_each_is_written_only_where_it_differs(
        standin_world, guildgate_bot, watched, case, before, created):
    from discord_standin import APPLICATION_ID

    logger, handler = watched
    standin = standin_world.standin
    lab, hall = standin_world.guild("lab"), standin_world.guild("hall")
    made = {
        "ask": {"name": "ask", "type": 1, "description": "Ask the bot",
                "options": [{"type": 3, "name": "text", "description": "What to say to the bot",
                             "required": True}]},
        "old ask": {"name": "ask", "type": 1, "description": "Old words", "options": []},
        "menu": menu_command(),
        "other menu": menu_command("Translate"),
    }
    for guild in (lab, hall):
        standin.commands[guild.id] = [
            {**made[name], "id": str(900 + i), "application_id": str(APPLICATION_ID)}
            for i, name in enumerate(before)]
    async with guildgate_bot(logger=logger, slash_command="ask", context_menu=MENU,
                             slash_guild_ids=[lab.id, hall.id]):
        await handler.wait(lambda lines: sum(
            "command" in text and f"guild {hall.id}" in text for _, text in lines) == 2)
    writes = [(w["guild_id"], w["created"], w["payload"]["type"]) for w in standin.command_writes]
    # In each guild: /ask first, then the menu, each only where needed.
    expected_types = [kind for kind, name in ((1, "ask"), (3, "menu"))
                      if name not in before]
    assert writes == [(g.id, c, t) for g in (lab, hall) for c, t in zip(created, expected_types)]
    for guild in (lab, hall):
        listed = {(c["name"], c["type"]) for c in standin.commands[guild.id]}
        assert {("ask", 1), (MENU, 3)} <= listed
        assert ("Translate", 3) in listed or "other menu" not in before


# --- against recording stand-ins for discord.py's interaction and HTTP client ----------

BOT_ID = 1000000000000000001  # the fake client's user
TARGET = {"id": "5001", "channel_id": str(CHANNEL), "content": f"<@{BOT_ID}>  what is it? "}


class OnMessage(Interaction):
    """An invocation of a message command, with `data` as given."""

    def __init__(self, data, **kwargs):
        super().__init__("", **kwargs)
        self.data = data


def menu_data(target=TARGET, **changes):
    data = {"id": "77", "name": MENU, "type": 3, "target_id": target["id"],
            "resolved": {"messages": {target["id"]: target}}}
    data.update(changes)
    return {k: v for k, v in data.items() if v is not None}


async def menu_bot(gg, log, slash_discord, http=None, **kwargs):
    bot = gg.GuildGate(token=TOKEN, logger=log, context_menu=MENU, **kwargs)
    task, client = await started(bot, slash_discord)
    client.application_id, client.http = 99, http or Http()
    await client.on_ready()
    return bot, task, client


# Data Discord would not send, or a target without text: the private line, no host.
MALFORMED = {
    "no target_id": menu_data(target_id=None),
    "no resolved": menu_data(resolved=None),
    "resolved not a dict": menu_data(resolved="messages"),
    "messages a list": menu_data(resolved={"messages": [TARGET]}),
    "another message resolved": menu_data(target_id="5002"),
    "no content": menu_data(target={"id": "5001"}),
    "content not a str": menu_data(target={"id": "5001", "content": 5}),
    "only the bot's mention": menu_data(target={"id": "5001", "content": f"<@!{BOT_ID}>"}),
}


@pytest.mark.parametrize("data", MALFORMED.values(), ids=MALFORMED)
async def test_a_target_without_text_as_data_may_come(gg, log, slash_discord, data):
    bot, task, client = await menu_bot(gg, log, slash_discord)
    received = []
    bot.set_message_handler(received.append)
    invocation = OnMessage(data)
    assert await client.on_interaction(invocation) is None
    assert invocation.answers == [("ephemeral", EMPTY_TARGET)] and received == []
    await bot.stop()
    await task


async def test_a_target_is_handed_over_without_slash_command(gg, log, slash_discord):
    bot, task, client = await menu_bot(gg, log, slash_discord)
    assert [h.__name__ for h in client.registered] == ["on_ready", "on_message", "on_interaction"]
    assert client.http.calls == [("list", 99), ("upsert", 99, MENU)]
    assert log.lines[-1] == ("info", f'Message command "{MENU}" registered globally')
    received = []
    bot.set_message_handler(received.append)
    invocation = OnMessage(menu_data())
    await client.on_interaction(invocation)
    assert invocation.answers == [("defer", True)]
    message, = received
    assert (message.text, message.raw_data) == ("what is it?", {
        "guild_id": "4000", "channel_id": str(CHANNEL), "interaction_id": "7001",
        "target_message_id": "5001"})
    await bot.stop()
    await task


class Unhashable(str):
    """A target id whose look-up in the resolved messages raises."""

    def __hash__(self):
        raise RuntimeError("no hash")


async def test_a_failure_reading_the_target_names_its_line(gg, log, slash_discord):
    bot, task, client = await menu_bot(gg, log, slash_discord)
    bot.set_message_handler(lambda message: None)
    with pytest.raises(RuntimeError, match="no hash") as info:
        await client.on_interaction(OnMessage(menu_data(target_id=Unhashable("5001"))))
    assert module_entries(info.value) == [(191, "on_interaction")]
    await bot.stop()
    await task


class Unequal(str):
    """An invoked command's name whose comparison raises."""

    def __eq__(self, other):
        raise RuntimeError("no comparison")

    __hash__ = str.__hash__


async def test_a_failure_testing_for_the_message_command_names_its_line(gg, log, slash_discord):
    bot, task, client = await menu_bot(gg, log, slash_discord)
    bot.set_message_handler(lambda message: None)
    with pytest.raises(RuntimeError, match="no comparison") as info:
        await client.on_interaction(OnMessage(menu_data(name=Unequal(MENU))))
    assert module_entries(info.value) == [(190, "on_interaction")]
    await bot.stop()
    await task


@pytest.mark.parametrize("error, lines", [
    (RuntimeError("boom " + TOKEN), [
        ("error", f"{what} could not be registered globally (the bot keeps answering messages; "
                  "check that it was invited with the applications.commands scope): "
                  "boom <token hidden>")
        for what in ("Slash command /ask", f'Message command "{MENU}"')]),
    (None, [("info", "Slash command /ask registered globally"),
            ("info", f'Message command "{MENU}" registered globally')]),
], ids=["the listing refused", "both missing"])
async def test_registration_lines_for_both_commands(gg, log, slash_discord, error, lines):
    http = Http([], error)
    bot, task, client = await menu_bot(gg, log, slash_discord, http, slash_command="ask")
    assert log.lines[-2:] == lines
    assert http.calls[1:] == ([] if error else [("upsert", 99, "ask"), ("upsert", 99, MENU)])
    await bot.stop()
    await task


def test_the_message_command_balances_its_references(gg, slash_discord):
    async def scenario():
        log = fakes.RecordingLogger()
        bot, task, client = await menu_bot(gg, log, slash_discord, slash_command="ask")
        bot.set_message_handler(lambda record: None)
        await client.on_interaction(OnMessage(menu_data(), id=7002))
        await client.on_interaction(OnMessage(menu_data(resolved="x"), id=7003))
        await client.on_interaction(Interaction("asked", id=7004))
        await bot.send_message(ChatResponse(chat_id=str(CHANNEL), text="y" * 2500))
        await bot.send_message(ChatResponse(chat_id=str(CHANNEL), text="z"))
        with pytest.raises(RuntimeError):
            await client.on_interaction(OnMessage(menu_data(target_id=Unhashable("1"))))
        await bot.stop()
        await task
        slash_discord.clients.remove(client)  # the fake library's record of it

    assert_balanced(scenario)
