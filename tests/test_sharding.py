"""Gateway sharding through the real discord.py against the loopback stand-in:
one process running every shard, and two processes with one shard each.

discord.py waits for each shard's guilds before it reports ready, and waits
five seconds between the IDENTIFYs of one process's shards, so these runs
take some seconds; nothing here measures how long."""

import asyncio
import sys
from pathlib import Path

import discord

sys.path.insert(0, str(Path(__file__).parents[1] / "demo"))

import discord_standin  # noqa: E402
import parley.guildgate as guildgate  # noqa: E402
import sharded  # noqa: E402  (demo/sharded.py: the worker processes)
from discord_standin import ALICE, BOT_USER, shard_of  # noqa: E402
from parley.base import ChatResponse  # noqa: E402

TOKEN = "sharding-s3cret-token"
READY_WAIT = 120.0  # generous: a bound on waiting, not a measurement


async def test_one_process_runs_every_shard(adapter_log):
    logger, lines = adapter_log
    async with discord_standin.DiscordStandIn(guild_count=2) as standin:
        assert {shard_of(g.id, 2) for g in standin.guilds} == {0, 1}
        bot = guildgate.GuildGate(token=TOKEN, logger=logger, shard_count=2,
                                  members_intent=False, command_prefix="?",
                                  activity_type="competing", activity_name="a quiz")
        received = []
        arrivals = asyncio.Queue()

        def host(record):
            received.append(record)
            arrivals.put_nowait(record)

        bot.set_message_handler(host)
        started = asyncio.create_task(bot.start())
        try:
            await run_every_shard(standin, bot, started, received, arrivals, lines)
        finally:
            if not started.done():
                await bot.stop()
                await asyncio.wait_for(started, READY_WAIT)
    assert not any(TOKEN in text for _, text in lines)


async def run_every_shard(standin, bot, started, received, arrivals, lines):
    """Ready, messages from every shard, replies, stop."""
    # The ready line once the client is ready, which is once both shards
    # are; the presence on each shard.
    await standin.wait_for(lambda: len(standin.presences) >= 2, timeout=READY_WAIT)
    assert isinstance(bot._client, discord.AutoShardedClient)
    assert sorted(i["shard"] for i in standin.identifies) == [[0, 2], [1, 2]]
    for identify in standin.identifies:
        assert identify["intents"] & discord.Intents.message_content.flag
        assert not identify["intents"] & discord.Intents.members.flag
    assert [[(a["type"], a["name"]) for a in p["activities"]]
            for p in standin.presences] == [[(5, "a quiz")]] * 2
    assert lines == [("INFO", "Discord Bot logged in: parley-bot")]

    # Each shard is its own connection: the client handles one shard's
    # messages in the order they came, but nothing orders two shards', so
    # each addressed message is awaited before the next is sent.
    for guild in standin.guilds:
        await standin.inject_message("?ping", guild_id=guild.id)
        await standin.inject_message("!ping", guild_id=guild.id)
        await asyncio.wait_for(arrivals.get(), READY_WAIT)
    await standin.inject_message("hi", guild=False)
    await asyncio.wait_for(arrivals.get(), READY_WAIT)
    # A last message on every shard: once each has reached the host, so has
    # every message before it on its shard that was going to.
    for guild in standin.guilds:
        await standin.inject_message("?last", guild_id=guild.id)
    lasts = [await asyncio.wait_for(arrivals.get(), READY_WAIT) for _ in standin.guilds]
    assert sorted(r.raw_data["guild_id"] for r in lasts) == sorted(
        str(g.id) for g in standin.guilds) and {r.text for r in lasts} == {"last"}
    assert [(r.raw_data["guild_id"], r.text) for r in received[:-len(lasts)]] == [
        (str(standin.guilds[0].id), "ping"), (str(standin.guilds[1].id), "ping"),
        ("", "hi")]

    for guild in standin.guilds:
        assert await bot.send_message(ChatResponse(chat_id=str(guild.channel_id),
                                                   text="pong")) is True
    assert [(s["guild_id"], s["content"]) for s in standin.sent] == [
        (standin.guilds[0].id, "pong"), (standin.guilds[1].id, "pong")]

    # stop closes every shard, and the pending start returns.
    await bot.stop()
    assert await asyncio.wait_for(started, READY_WAIT) is None
    await standin.wait_for(lambda: not standin.shard_session_id(0)
                           and not standin.shard_session_id(1))
    assert lines[-1] == ("INFO", "Discord Bot stopped") and len(lines) == 2


async def test_two_processes_with_one_shard_each_share_the_guilds():
    async with discord_standin.DiscordStandIn(guild_count=4) as standin:
        async with sharded.Workers(standin, [0, 1], shard_count=2) as workers:
            await workers.wait_ready(timeout=READY_WAIT)
            assert sorted(i["shard"] for i in standin.identifies) == [[0, 2], [1, 2]]

            # Addressed messages in every guild and by DM, each with its own
            # text; and messages for nobody, which neither process may take.
            expected = {}  # text -> (shard, chat id, guild id)
            for round_ in range(2):
                for k, guild in enumerate(standin.guilds):
                    text = f"m{round_}-{k}"
                    content = (f"!{text}" if k % 2 == 0 else f"{BOT_USER.mention} {text}")
                    await standin.inject_message(content, guild_id=guild.id,
                                                 mentions=[BOT_USER] if k % 2 else [])
                    expected[text] = (shard_of(guild.id, 2), str(guild.channel_id), str(guild.id))
                    await standin.inject_message(f"chatter {round_}-{k}", guild_id=guild.id)
                text = f"dm{round_}"
                payload = await standin.inject_message(text, guild=False)
                expected[text] = (0, payload["channel_id"], "")
            heard = await workers.wait_heard(len(expected), timeout=READY_WAIT)
            codes = await workers.stop(timeout=READY_WAIT)

        assert codes == [0, 0]
        # Each message reached exactly one process, the one of its shard,
        # and nothing else was handled: none lost, none twice.
        assert sorted(h["text"] for h in heard) == sorted(expected)
        assert {h["text"]: (h["shard"], h["chat_id"], h["guild_id"]) for h in heard} == expected
        assert all(h["replied"] for h in heard)

        # Both processes replied, each to the channel or user that wrote.
        replies = {s["content"]: s for s in standin.sent}
        assert len(standin.sent) == len(expected)
        for text, (shard, chat_id, guild_id) in expected.items():
            reply = replies[f"shard {shard}: {text}"]
            if guild_id:
                assert (reply["channel_id"], reply["guild_id"]) == (int(chat_id), int(guild_id))
            else:
                assert (reply["is_dm"], reply["recipient_id"]) == (True, ALICE.id)
        assert {int(s["content"].split(":")[0].split()[1]) for s in standin.sent} == {0, 1}


async def test_a_shard_replies_into_a_guild_another_shard_carries():
    # Sending is REST: a process that runs shard 0 only still reaches the
    # channel of a guild that only shard 1 receives events for.
    async with discord_standin.DiscordStandIn(guild_count=2) as standin:
        (other,) = [g for g in standin.guilds if shard_of(g.id, 2) == 1]
        bot = guildgate.GuildGate(token=TOKEN, shard_count=2, shard_ids=0)
        started = asyncio.create_task(bot.start())
        try:
            await standin.wait_for(lambda: standin.presences, timeout=READY_WAIT)
            assert bot._client.get_channel(other.channel_id) is None
            assert await bot.send_message(ChatResponse(chat_id=str(other.channel_id),
                                                       text="across")) is True
            assert [(s["channel_id"], s["guild_id"], s["content"]) for s in standin.sent] == [
                (other.channel_id, other.id, "across")]
        finally:
            await bot.stop()
            assert await asyncio.wait_for(started, READY_WAIT) is None
