"""Slash invocations through the real discord.py against the loopback
stand-in: deferred at once, handed to the host as a ChatMessage, completed by
the host's reply (the original response, then followups), and sent to the
channel as an ordinary message when the invocation has expired."""

import asyncio
import contextlib

import pytest

import discord_standin
import parley.guildgate as guildgate
from conftest import Lines
from discord_standin import ALICE, GUILD_ID, TEXT_CHANNEL_ID
from parley.base import ChatResponse

TOKEN = "invoke-s3cret-token"


@contextlib.asynccontextmanager
async def slash_bot(logger, host=None, **kwargs):
    async with discord_standin.DiscordStandIn() as standin:
        bot = guildgate.GuildGate(token=TOKEN, logger=logger, slash_command="ask", **kwargs)
        inbox = asyncio.Queue()

        def record(message):
            inbox.put_nowait((message, [dict(r) for r in standin.interaction_responses]))

        bot.set_message_handler(host or record)
        started = asyncio.create_task(bot.start())
        await standin.wait_for(lambda: standin.command_writes, timeout=15)
        try:
            yield standin, bot, inbox
        finally:
            await bot.stop()
            await asyncio.wait_for(started, 10)
        tokens = [i["token"] for i in standin.interactions] + [TOKEN]
        assert not any(t in text for _, text in standin_lines(logger) for t in tokens)


def standin_lines(logger):
    return [line for h in logger.handlers if isinstance(h, Lines) for line in h.lines]


def answers(standin, record):
    return [(r["kind"], r["type"], len(r["content"] or ""), r["status"])
            for r in standin.interaction_responses if r["interaction_id"] == record["id"]]


async def test_an_invocation_is_deferred_handed_over_and_completed(adapter_log):
    logger, got = adapter_log
    async with slash_bot(logger) as (standin, bot, inbox):
        invoked = await standin.inject_interaction("  what is 6 x 7?  ")
        message, seen_before_host = await asyncio.wait_for(inbox.get(), 5)
        # Deferred, "thinking", before the host was called.
        assert [(r["kind"], r["type"]) for r in seen_before_host] == [("callback", 5)]
        assert (message.platform, message.chat_id, message.user_id, message.username,
                message.text, message.is_group, message.reply_to, message.raw_data) == (
            "discord", str(TEXT_CHANNEL_ID), str(ALICE.id), "Alice", "what is 6 x 7?", True, "",
            {"guild_id": str(GUILD_ID), "channel_id": str(TEXT_CHANNEL_ID),
             "interaction_id": str(invoked["id"])})
        assert await bot.send_message(ChatResponse(chat_id=message.chat_id, text="x" * 4500))
        assert answers(standin, invoked) == [("callback", 5, 0, 200), ("original", None, 2000, 200),
                                             ("followup", None, 2000, 200),
                                             ("followup", None, 500, 200)]
        assert standin.sent == []
        # The same mention rule as every other send.
        rules = [r["allowed_mentions"] for r in standin.interaction_responses[1:]]
        assert rules == [{"parse": ["users"], "replied_user": True}] * 3
        # Completed: a later reply to the channel is an ordinary message.
        assert await bot.send_message(ChatResponse(chat_id=message.chat_id, text="later"))
        assert [s["content"] for s in standin.sent] == ["later"]


async def test_two_invocations_complete_in_order_or_as_named(adapter_log):
    logger, got = adapter_log
    async with slash_bot(logger) as (standin, bot, inbox):
        first = await standin.inject_interaction("one")
        second = await standin.inject_interaction("two")
        third = await standin.inject_interaction("three")
        records = [(await asyncio.wait_for(inbox.get(), 5))[0] for _ in range(3)]
        assert [r.text for r in records] == ["one", "two", "three"]
        chat = records[0].chat_id
        # reply_to naming a pending invocation completes that one ...
        third_id = records[2].raw_data["interaction_id"]
        # (the reference host's ChatResponse has no reply_to field; a host's may)
        named = ChatResponse(chat_id=chat, text="to three")
        named.reply_to = third_id
        assert await bot.send_message(named)
        # ... and without it the oldest pending one of the chat.
        assert await bot.send_message(ChatResponse(chat_id=chat, text="to one"))
        assert await bot.send_message(ChatResponse(chat_id=chat, text="to two"))
        originals = [(r["interaction_id"], r["content"]) for r in standin.interaction_responses
                     if r["kind"] == "original"]
        assert originals == [(third["id"], "to three"), (first["id"], "to one"),
                             (second["id"], "to two")]


async def test_a_dm_invocation_is_completed_by_the_user_id(adapter_log):
    logger, got = adapter_log
    async with slash_bot(logger) as (standin, bot, inbox):
        invoked = await standin.inject_interaction("psst", guild=False)
        message, _ = await asyncio.wait_for(inbox.get(), 5)
        assert (message.is_group, message.chat_id, message.raw_data["guild_id"]) == (
            False, str(invoked["channel_id"]), "")
        assert await bot.send_message(ChatResponse(chat_id=str(ALICE.id), text="hi"))
        assert answers(standin, invoked)[1:] == [("original", None, 2, 200)]
        assert standin.sent == []


@pytest.mark.parametrize("chat", ["chat_id", "user_id"])
async def test_a_user_install_invocation_in_a_group_dm_is_answered(adapter_log, chat):
    # Installed to Alice's own account, the command runs in a group DM the
    # bot is not in; the answer goes through the interaction alone.
    logger, got = adapter_log
    async with slash_bot(logger, slash_installs="user") as (standin, bot, inbox):
        assert standin.command_writes[0]["payload"]["integration_types"] == [1]
        invoked = await standin.inject_interaction("psst", guild=False, group_dm=True)
        message, _ = await asyncio.wait_for(inbox.get(), 5)
        assert (message.text, message.user_id, message.chat_id, message.is_group,
                message.raw_data) == (
            "psst", str(ALICE.id), str(invoked["channel_id"]), False,
            {"guild_id": "", "channel_id": str(invoked["channel_id"]),
             "interaction_id": str(invoked["id"])})
        assert await bot.send_message(ChatResponse(chat_id=getattr(message, chat), text="hi"))
        assert answers(standin, invoked) == [("callback", 5, 0, 200), ("original", None, 2, 200)]
        assert standin.sent == []


async def test_expired_invocations_fall_back_to_the_channel(adapter_log):
    logger, got = adapter_log
    async with slash_bot(logger) as (standin, bot, inbox):
        # Older than Discord's 15 minutes when the reply comes.
        old = await standin.inject_interaction("late", minutes_old=16)
        message, _ = await asyncio.wait_for(inbox.get(), 5)
        assert await bot.send_message(ChatResponse(chat_id=message.chat_id, text="sorry, late"))
        assert [(s["channel_id"], s["content"]) for s in standin.sent] == [
            (TEXT_CHANNEL_ID, "sorry, late")]
        assert ("INFO", f"Slash command invocation {old['id']} expired (Discord allows 15 "
                        "minutes); the reply goes to its channel as a message") in got

        # Unknown to Discord when the first piece goes: it and the rest go to the channel.
        gone = await standin.inject_interaction("gone")
        message, _ = await asyncio.wait_for(inbox.get(), 5)
        standin.expire_interaction(gone)
        assert await bot.send_message(ChatResponse(chat_id=message.chat_id, text="y" * 2500))
        assert [len(s["content"]) for s in standin.sent[1:]] == [2000, 500]
        assert answers(standin, gone) == [("callback", 5, 0, 200), ("original", None, 2000, 404)]
        assert ("INFO", f"Slash command invocation {gone['id']} is unknown to Discord (expired); "
                        "the reply goes to its channel as a message") in got


async def test_empty_text_and_other_commands_never_reach_the_host(adapter_log):
    logger, got = adapter_log
    async with slash_bot(logger) as (standin, bot, inbox):
        empty = await standin.inject_interaction("   ")
        missing = await standin.inject_interaction(None)
        other = await standin.inject_interaction("hi", name="other")
        await standin.wait_for(lambda: len(standin.interaction_responses) >= 2)
        real = await standin.inject_interaction("real one")
        message, _ = await asyncio.wait_for(inbox.get(), 5)
        assert message.text == "real one" and inbox.empty()
        assert [(r["interaction_id"], r["kind"], r["type"], r["content"], r["ephemeral"])
                for r in standin.interaction_responses] == [
            (empty["id"], "callback", 4, "/ask needs some text.", True),
            (missing["id"], "callback", 4, "/ask needs some text.", True),
            (real["id"], "callback", 5, None, False)]
        assert answers(standin, other) == []


def hold_deferrals(monkeypatch):
    """Holds every deferral back: `deferring` is set as one starts, and it
    goes on once `go_on` is set. Returns the two events."""
    import discord
    deferring, go_on = asyncio.Event(), asyncio.Event()
    defer = discord.InteractionResponse.defer

    async def held_defer(self, **options):
        deferring.set()
        await go_on.wait()
        return await defer(self, **options)

    monkeypatch.setattr(discord.InteractionResponse, "defer", held_defer)
    return deferring, go_on


def originals(standin):
    return [(r["interaction_id"], r["content"], r["status"]) for r in standin.interaction_responses
            if r["kind"] == "original"]


async def test_a_quoted_reply_completes_the_invocation(adapter_log):
    # With reply_references, a reply_to naming the invocation picks it, and
    # one naming a message completes the oldest pending one all the same: an
    # interaction's answer carries no message reference.
    logger, got = adapter_log
    async with slash_bot(logger, reply_references=True) as (standin, bot, inbox):
        first = await standin.inject_interaction("one")
        second = await standin.inject_interaction("two")
        records = [(await asyncio.wait_for(inbox.get(), 5))[0] for _ in range(2)]
        chat = records[0].chat_id
        for reply_to, text in [(records[1].raw_data["interaction_id"], "to two"),
                               ("1234567890123456789", "to one")]:
            response = ChatResponse(chat_id=chat, text=text)
            response.reply_to = reply_to
            assert await bot.send_message(response) is True
        assert originals(standin) == [(second["id"], "to two", 200), (first["id"], "to one", 200)]
        assert standin.sent == []
        assert [level for level, _ in got if level != "INFO"] == []


async def test_an_invocation_pending_across_a_restart_is_answered_in_its_channel(adapter_log):
    # The closed client's invocations are dropped at stop(): the reply through
    # the next client goes to the channel as an ordinary message.
    logger, got = adapter_log
    async with discord_standin.DiscordStandIn() as standin:
        bot = guildgate.GuildGate(token=TOKEN, logger=logger, slash_command="ask")
        inbox = asyncio.Queue()
        bot.set_message_handler(inbox.put_nowait)
        started = asyncio.create_task(bot.start())
        await standin.wait_for(lambda: standin.command_writes, timeout=15)
        await standin.inject_interaction("across")
        message = await asyncio.wait_for(inbox.get(), 5)
        await bot.stop()
        assert await asyncio.wait_for(started, 10) is None
        started = asyncio.create_task(bot.start())
        await standin.wait_for(lambda: len(standin.presences) >= 2, timeout=15)
        try:
            assert await bot.send_message(ChatResponse(chat_id=message.chat_id, text="still here"))
        finally:
            await bot.stop()
            await asyncio.wait_for(started, 10)
        assert [(s["channel_id"], s["content"]) for s in standin.sent] == [
            (TEXT_CHANNEL_ID, "still here")]
        assert originals(standin) == []
    assert [line for line in got if "failed" in line[1]] == []


async def test_an_invocation_deferred_across_stop_is_not_kept_for_the_next_client(
        adapter_log, monkeypatch):
    # stop() drops the pending invocations, but one still awaiting its
    # deferral as the client closes is handed to the host after the drop: it
    # must not be kept bound to the closed client, or the reply through the
    # next client fails with "Session is closed" and is lost.
    logger, got = adapter_log
    deferring, go_on = hold_deferrals(monkeypatch)
    async with discord_standin.DiscordStandIn() as standin:
        bot = guildgate.GuildGate(token=TOKEN, logger=logger, slash_command="ask")
        inbox = asyncio.Queue()
        bot.set_message_handler(inbox.put_nowait)
        started = asyncio.create_task(bot.start())
        await standin.wait_for(lambda: standin.command_writes, timeout=15)
        await standin.inject_interaction("across")
        await asyncio.wait_for(deferring.wait(), 5)
        await bot.stop()
        assert await asyncio.wait_for(started, 10) is None
        go_on.set()
        message = await asyncio.wait_for(inbox.get(), 5)
        started = asyncio.create_task(bot.start())
        await standin.wait_for(lambda: len(standin.presences) >= 2, timeout=15)
        try:
            assert await bot.send_message(ChatResponse(chat_id=message.chat_id, text="still here"))
        finally:
            await bot.stop()
            await asyncio.wait_for(started, 10)
        assert [(s["channel_id"], s["content"]) for s in standin.sent] == [
            (TEXT_CHANNEL_ID, "still here")]
    assert [line for line in got if line[1].startswith("send message failed")] == []


async def test_an_invocation_whose_deferral_failed_still_reaches_the_host(adapter_log):
    # Discord answers the deferral 404: one line of the adapter's, the host
    # gets the invocation, and its reply goes to the channel.
    logger, got = adapter_log
    async with slash_bot(logger) as (standin, bot, inbox):
        invoked = await standin.inject_interaction("unlucky", unknown=True)
        message, _ = await asyncio.wait_for(inbox.get(), 5)
        assert message.text == "unlucky"
        assert answers(standin, invoked) == [("callback", 5, 0, 404)]
        assert await bot.send_message(ChatResponse(chat_id=message.chat_id, text="answered"))
        assert [(s["channel_id"], s["content"]) for s in standin.sent] == [
            (TEXT_CHANNEL_ID, "answered")]
        slash = [line for line in got if line[1].startswith("Slash command invocation")]
        assert slash == [
            ("ERROR", f"Slash command invocation {invoked['id']} could not be deferred: "
                      "404 Not Found (error code: 10062): Unknown interaction"),
            ("INFO", f"Slash command invocation {invoked['id']} is unknown to Discord (expired); "
                     "the reply goes to its channel as a message")]
