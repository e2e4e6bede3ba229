"""The test kit's commands: User.invokes delivers an invocation as Discord
does (only a registered command, with its options typed), and
next_reply(invocation) reads the answers back as Replies, each with its kind
and whether it is ephemeral; typing is checked with typing_shown; ids read
back are decimal text, as the host sees them. Through the real discord.py,
the adapter's and a plain client's."""

import asyncio
import re

import pytest

from parley.base import ChatResponse


@pytest.fixture
def lab(standin_world):
    lab = standin_world.guild("lab")
    general = lab.text_channel("general")
    return {"lab": lab, "general": general, "ideas": general.thread("ideas"),
            "alice": lab.member("alice")}


def answering(text_of):
    """A host that answers each message with text_of(message), and keeps them."""
    seen = []

    def host(adapter):
        async def handle(message):
            seen.append(message)
            await adapter.send_message(ChatResponse(chat_id=message.chat_id,
                                                    text=text_of(message)))
        return handle
    return host, seen


def held(release, text):
    """A host that answers each message with `text` once `release` is set."""
    def host(adapter):
        async def handle(message):
            await release.wait()
            await adapter.send_message(ChatResponse(chat_id=message.chat_id, text=text))
        return handle
    return host


async def answers(bot, invocation, count):
    return [(r.kind, len(r.content), r.ephemeral)
            for r in [await bot.next_reply(invocation) for _ in range(count)]]


@pytest.mark.parametrize("where", ["general", "ideas", "dm"])
async def test_an_invocation_is_answered_deferred_then_original_then_followups(
        guildgate_bot, lab, where):
    alice = lab["alice"]
    channel = alice.dm if where == "dm" else lab[where]
    host, seen = answering(lambda m: "x" * 4500)
    async with guildgate_bot(host, slash_command="ask") as bot:
        invocation = await alice.invokes(channel, "ask", text="  how long?  ")
        assert await answers(bot, invocation, 4) == [
            ("deferred", 0, False), ("original", 2000, False), ("followup", 2000, False),
            ("followup", 500, False)]
        # The host saw the invocation under the ids the kit gives: the same text.
        message, = seen
        assert (message.text, message.raw_data["interaction_id"], message.chat_id) == (
            "how long?", invocation.id, str(channel.id))
        assert invocation.channel == channel and isinstance(invocation.id, str)
        await bot.no_reply(invocation)  # nothing more
        await bot.no_reply(channel)  # and nothing in the channel itself


async def test_a_refusal_is_its_original_response_seen_by_its_user_alone(guildgate_bot, lab):
    general, alice = lab["general"], lab["alice"]
    host, seen = answering(lambda m: "never")
    async with guildgate_bot(host, slash_command="ask") as bot:
        invocation = await alice.invokes(general, "ask", text="   ")
        reply = await bot.expect_reply(invocation, "/ask needs some text.")
        assert (reply.kind, reply.ephemeral, reply.reference) == ("original", True, None)
        assert seen == []


async def test_an_expired_invocation_is_answered_in_its_channel(guildgate_bot, lab):
    general, alice = lab["general"], lab["alice"]
    release = asyncio.Event()
    async with guildgate_bot(held(release, "late"), slash_command="ask") as bot:
        invocation = await alice.invokes(general, "ask", text="slow one")
        assert (await bot.next_reply(invocation)).kind == "deferred"
        invocation.expire()
        release.set()
        reply = await bot.expect_reply(general, "late")
        assert (reply.kind, reply.ephemeral) == ("message", False)
        await bot.no_reply(invocation)


# What invokes refuses, as Discord's client would not send it.
REFUSED = [
    (dict(command="ask", text="hi", mood="calm"), ValueError, "/ask has no option 'mood'"),
    (dict(command="ask"), ValueError, "/ask needs its option 'text'"),
]


@pytest.mark.parametrize("given, error, message", REFUSED, ids=[r[2] for r in REFUSED])
async def test_invokes_refuses_what_discord_would_not_send(guildgate_bot, lab, given, error,
                                                            message):
    general, alice = lab["general"], lab["alice"]
    async with guildgate_bot(slash_command="ask"):
        with pytest.raises(error, match="^" + re.escape(message) + "$"):
            await alice.invokes(general, **given)


async def test_a_command_the_bot_never_registered_cannot_be_invoked(standin_world,
                                                                    guildgate_bot, lab):
    general, alice = lab["general"], lab["alice"]
    async with guildgate_bot(slash_command="ask"):
        said = await alice.says(general, "hello")
        with pytest.raises(AssertionError, match="registered no message command 'Explain'"):
            await alice.invokes(general, "Explain", target=said, timeout=0.2)  # must run out
    assert standin_world.standin.interactions == []


async def test_ids_read_back_compare_with_the_hosts_as_they_are(guildgate_bot, lab):
    general, alice = lab["general"], lab["alice"]
    seen = []

    def host(adapter):
        async def handle(message):
            seen.append(message)
            answer = ChatResponse(chat_id=message.chat_id, text="quoted")
            answer.reply_to = message.raw_data["message_id"]
            await adapter.send_message(answer)
        return handle
    async with guildgate_bot(host, reply_references=True) as bot:
        said = await alice.says(general, "!quote me")
        reply = await bot.expect_reply(general, "quoted")
        message, = seen
        # Decimal text, all three: no int() or str() between them.
        assert reply.reference == said.id == message.raw_data["message_id"]
        assert isinstance(reply.id, str) and reply.id != said.id


async def test_typing_shown_waits_for_the_indicator(guildgate_bot, lab):
    general, alice = lab["general"], lab["alice"]
    release = asyncio.Event()
    async with guildgate_bot(held(release, "done"), typing=True) as bot:
        await alice.says(general, "!think")
        assert await bot.typing_shown(general) >= 1  # while the handler runs
        release.set()
        await bot.expect_reply(general, "done")
        with pytest.raises(AssertionError, match="showed no typing in thread #ideas"):
            await bot.typing_shown(lab["ideas"], timeout=0.2)  # a short wait that must run out


# --- the stand-in's message commands and ephemeral flags, through a plain client ----------

async def test_a_plain_client_gets_message_commands_and_its_ephemeral_answers_are_kept(
        standin_world, lab):
    import discord

    from discord_standin import APPLICATION_ID
    from discord_standin.bot import BotUnderTest

    general, alice = lab["general"], lab["alice"]
    standin = standin_world.standin
    # Registered as the bot would, so that the kit may invoke it.
    standin.commands[None] = [{"id": "77", "application_id": str(APPLICATION_ID),
                               "name": "Inspect", "type": 3, "description": "", "options": []}]
    client = discord.Client(intents=discord.Intents.default())
    ready, got = asyncio.Event(), asyncio.Queue()

    @client.event
    async def on_ready():
        ready.set()

    @client.event
    async def on_interaction(interaction):
        data = interaction.data
        target = data["resolved"]["messages"][data["target_id"]]
        got.put_nowait((interaction.type, data["type"], data["name"], data["id"], target))
        await interaction.response.defer(thinking=True, ephemeral=True)
        await interaction.edit_original_response(content="only you")
        await interaction.followup.send("you too", ephemeral=True)
        public = await interaction.followup.send("everyone", wait=True)
        got.put_nowait(public.flags.ephemeral)

    running = asyncio.create_task(client.start("plain-client-token"))
    try:
        await asyncio.wait_for(ready.wait(), 60)
        said = await alice.says(general, "what is this?")
        invocation = await alice.invokes(general, "Inspect", target=said)
        kind, data_type, name, command_id, target = await asyncio.wait_for(got.get(), 60)
        assert (kind, data_type, name, command_id) == (
            discord.InteractionType.application_command, 3, "Inspect", "77")
        assert (target["id"], target["content"], target["author"]["id"]) == (
            said.id, "what is this?", str(alice.id))
        assert await asyncio.wait_for(got.get(), 60) is False
        bot = BotUnderTest(standin_world, None, running)
        replies = [await bot.next_reply(invocation) for _ in range(4)]
        assert [(r.kind, r.content, r.ephemeral) for r in replies] == [
            ("deferred", "", True), ("original", "only you", True), ("followup", "you too", True),
            ("followup", "everyone", False)]
        # The deferral's id is the original response's, which its edit keeps.
        assert replies[0].id == replies[1].id != replies[2].id
    finally:
        await client.close()
        await asyncio.wait_for(running, 60)
