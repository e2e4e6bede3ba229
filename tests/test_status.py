"""status() and wait_until_ready(): the bot's health, its counters since
construction, and the wait for the bot to come online, through the real
discord.py against the loopback stand-in (and with the tests' fakes where
the client's own states are set by hand)."""

import asyncio
import gc
import inspect
import math

import pytest

import discord_standin
import fakes
import parley.guildgate as guildgate
from conftest import WAIT, assert_balanced, live_bot, module_entries
from discord_standin import BOT_USER
from parley.base import ChatResponse

TOKEN = "status-s3cret-token"
COUNTERS = ("messages_seen", "messages_to_host", "replies_sent", "pieces_sent",
            "send_failures", "invocations", "invocations_expired")
FRESH = {"ready": False, "latency": None, "guilds": 0, **dict.fromkeys(COUNTERS, 0)}
NEVER_STARTED = "wait_until_ready: start() was never called"
ENDED = "wait_until_ready: start() ended before the bot came online"


def counters(bot):
    return {k: v for k, v in bot.status().items() if k in COUNTERS}


def test_a_new_adapter_is_offline_with_nothing_counted():
    bot = guildgate.GuildGate(token=TOKEN)
    first = bot.status()
    assert first == FRESH and list(first) == list(FRESH)
    # The dict is the caller's own.
    first.update(ready=True, messages_seen=7)
    assert bot.status() == FRESH
    assert type(bot.status()["messages_seen"]) is int


@pytest.mark.parametrize("settings, latency", [
    (dict(shard_count=2), {0: None, 1: None}),
    (dict(shard_count=3, shard_ids=[2, 0]), {2: None, 0: None}),
])
def test_a_sharded_adapter_reports_a_latency_per_shard(settings, latency):
    health = guildgate.GuildGate(token=TOKEN, **settings).status()
    assert health["latency"] == latency and list(health["latency"]) == list(latency)


class PairsClient:
    """A sharded client whose latencies come as any pairs, as unpacking takes them."""

    guilds = ()

    def __init__(self, latencies):
        self.latencies = latencies

    def is_ready(self):
        return False


@pytest.mark.parametrize("pairs", [
    [[0, 0.5], [1, math.nan]],
    [(0, 0.5), iter([1, math.inf])],
])
def test_a_shard_latency_is_read_from_any_pair(pairs):
    bot = guildgate.GuildGate(token=TOKEN, shard_count=2)
    bot._client = PairsClient(pairs)
    assert bot.status()["latency"] == {0: 0.5, 1: None}


def test_a_shard_latency_that_is_no_pair_fails_as_unpacking_does():
    bot = guildgate.GuildGate(token=TOKEN, shard_count=2)
    bot._client = PairsClient([(0, 0.5, 9)])
    with pytest.raises(ValueError, match="too many values to unpack"):
        bot.status()


async def test_waiting_without_a_start_raises():
    bot = guildgate.GuildGate(token=TOKEN)
    with pytest.raises(RuntimeError) as info:
        await bot.wait_until_ready()
    assert str(info.value) == NEVER_STARTED
    assert module_entries(info.value) == [(200, "wait_until_ready")]


def test_status_and_the_wait_are_what_the_stubs_say():
    G = guildgate.GuildGate
    assert (G.status.__name__, G.status.__qualname__) == ("status", "GuildGate.status")
    assert (G.wait_until_ready.__qualname__, G.wait_until_ready.__code__.co_firstlineno) == (
        "GuildGate.wait_until_ready", 196)
    assert G.status.__code__.co_firstlineno == 190
    assert not inspect.iscoroutinefunction(G.status)
    assert inspect.iscoroutinefunction(G.wait_until_ready)
    for args in [(), (1, 2)]:
        with pytest.raises(TypeError) as info:
            G.status(*args)
        assert str(info.value) == f"status() takes exactly 1 positional argument ({len(args)} given)"
        assert module_entries(info.value) == [(190, "parley.guildgate.GuildGate.status")]


# What each step adds to the counters: (step, the counters it adds to).
STEPS = [
    ("an addressed message", {"messages_seen": 1, "messages_to_host": 1}),
    # Unaddressed, the bot's own, and an addressed one to know they were handled.
    ("three messages, one for the host", {"messages_seen": 3, "messages_to_host": 1}),
    ("a reply in three pieces", {"replies_sent": 1, "pieces_sent": 3}),
    ("a reply to an id Discord does not know", {"send_failures": 1}),
    ("a reply to no chat", {}),
    ("a stream", {"replies_sent": 1, "pieces_sent": 1}),
    ("a stream whose chunks fail", {"send_failures": 1}),
    # The text's message, then one of files only.
    ("a stream with a file", {"replies_sent": 1, "pieces_sent": 2}),
    # Ten files ride on the first piece, the eleventh on a message of its own.
    ("a reply with eleven files", {"replies_sent": 1, "pieces_sent": 2}),
    # Files: ten go with the last piece, the rest in messages of files only;
    # a file that cannot be read is left out with a line, and the call fails.
    ("a reply with twelve files", {"replies_sent": 1, "pieces_sent": 2}),
    ("a stream with twelve files", {"replies_sent": 1, "pieces_sent": 3}),
    ("a reply with a file that cannot be read", {"pieces_sent": 1, "send_failures": 1}),
    ("a stream with a file that cannot be read", {"pieces_sent": 2, "send_failures": 1}),
    ("an invocation answered", {"invocations": 1, "replies_sent": 1, "pieces_sent": 1}),
    ("an invocation answered after it expired",
     {"invocations": 1, "invocations_expired": 1, "replies_sent": 1, "pieces_sent": 1}),
]


async def failing_chunks():
    raise ValueError("the model broke")
    yield "never"


async def run_step(step, standin, bot, inbox):
    chat = str(standin.channel_id)
    if step == "an addressed message":
        await standin.inject_message("!one")
        assert (await asyncio.wait_for(inbox.get(), WAIT)).text == "one"
    elif step == "three messages, one for the host":
        await standin.inject_message("just chatting")
        await standin.inject_message("!from the bot", author=BOT_USER)
        await standin.inject_message("!two")
        assert (await asyncio.wait_for(inbox.get(), WAIT)).text == "two"
    elif step == "a reply in three pieces":
        assert await bot.send_message(ChatResponse(chat_id=chat, text="x" * 4500))
    elif step == "a reply to an id Discord does not know":
        assert not await bot.send_message(ChatResponse(chat_id="4242", text="anyone?"))
    elif step == "a reply to no chat":
        assert not await bot.send_message(ChatResponse(chat_id="", text="nowhere"))
    elif step == "a stream":
        assert await bot.stream_message(ChatResponse(chat_id=chat, text="a"), ["b", "c"])
    elif step == "a stream whose chunks fail":
        assert not await bot.stream_message(ChatResponse(chat_id=chat), failing_chunks())
    elif step == "a stream with a file":
        assert await bot.stream_message(ChatResponse(chat_id=chat, text="a",
                                                     files=[("a.txt", b"a")]), ["b"])
    elif step == "a reply with eleven files":
        assert await bot.send_message(ChatResponse(chat_id=chat, text="a",
                                                   files=[("a.txt", b"a")] * 11))
    elif "files" in step or "cannot be read" in step:
        files = [(f"{i}.txt", b"%d" % i) for i in range(12 if "twelve" in step else 1)]
        if "cannot be read" in step:
            files.append("/nonexistent-directory/gone.txt")
        response = ChatResponse(chat_id=chat, text="here", files=files)
        answer = (await bot.stream_message(response, ["!"]) if "stream" in step
                  else await bot.send_message(response))
        assert answer is ("twelve" in step)
    else:
        await standin.inject_interaction("q", minutes_old=16 if "expired" in step else 0)
        asked = await asyncio.wait_for(inbox.get(), WAIT)
        assert await bot.send_message(ChatResponse(chat_id=asked.chat_id, text="a"))


async def test_the_counters_count_what_each_step_did(adapter_log):
    logger, lines = adapter_log
    async with discord_standin.DiscordStandIn() as standin:
        async with live_bot(standin, logger, dict(slash_command="ask"), token=TOKEN) as (bot, inbox):
            assert bot.status()["ready"] is True
            expected = dict.fromkeys(COUNTERS, 0)
            for step, adds in STEPS:
                await run_step(step, standin, bot, inbox)
                for key, more in adds.items():
                    expected[key] += more
                assert (step, counters(bot)) == (step, expected)
        # Stopped: offline, and the counters stay.
        health = bot.status()
        assert health["ready"] is False and counters(bot) == expected
        # Constructed again: counted afresh.
        bot.__init__(token=TOKEN)
        assert counters(bot) == dict.fromkeys(COUNTERS, 0)


async def test_ready_latency_and_guilds_come_from_the_client(adapter_log):
    logger, lines = adapter_log
    async with discord_standin.DiscordStandIn(guild_count=3) as standin:
        bot = guildgate.GuildGate(token=TOKEN, logger=logger)
        started = asyncio.create_task(bot.start())
        # Two waiters, one made at once before the start has run its first step.
        other = asyncio.create_task(bot.wait_until_ready())
        assert await bot.wait_until_ready() is None
        assert await other is None
        health = bot.status()
        assert (health["ready"], health["guilds"]) == (True, 3)
        latency = health["latency"]
        assert latency is None or (type(latency) is float and math.isfinite(latency)
                                   and latency >= 0)
        # Online: a wait returns at once.
        assert await bot.wait_until_ready() is None
        await bot.stop()
        assert await started is None
        assert bot.status()["ready"] is False
        with pytest.raises(RuntimeError) as info:
            await bot.wait_until_ready()
        assert str(info.value) == ENDED


async def test_a_sharded_bot_reports_the_latency_of_its_own_shards(adapter_log):
    logger, lines = adapter_log
    async with discord_standin.DiscordStandIn(guild_count=2) as standin:
        settings = dict(shard_count=2, shard_ids=[1])
        async with live_bot(standin, logger, settings, token=TOKEN) as (bot, inbox):
            await bot.wait_until_ready()
            latency = bot.status()["latency"]
            assert list(latency) == [1]
            assert latency[1] is None or (type(latency[1]) is float and latency[1] >= 0)
            assert bot.status()["ready"] is True
        # Stopped: offline, as an unsharded bot is (discord.py's sharded
        # client keeps its ready flag set when it closes).
        assert bot.status()["ready"] is False
        with pytest.raises(RuntimeError) as info:
            await bot.wait_until_ready()
        assert str(info.value) == ENDED


@pytest.mark.parametrize("failure", ["rejected token", "refused intents"])
async def test_a_start_that_ends_before_ready_wakes_the_waiters(adapter_log, failure):
    logger, lines = adapter_log
    async with discord_standin.DiscordStandIn() as standin:
        if failure == "rejected token":
            standin.reject_token(TOKEN)
        else:
            standin.close_on_identify(4014)
        bot = guildgate.GuildGate(token=TOKEN, logger=logger)
        started = asyncio.create_task(bot.start())
        waiters = [asyncio.create_task(bot.wait_until_ready()) for _ in range(2)]
        results = await asyncio.gather(*waiters, return_exceptions=True)
        assert [(type(r), str(r)) for r in results] == [(RuntimeError, ENDED)] * 2
        assert module_entries(results[0]) == [(201, "wait_until_ready")]
        assert await started is None
        assert [level for level, text in lines if "start failed" in text] == ["ERROR"]
        assert bot.status()["ready"] is False


async def offline_start(bot, fake_discord):
    """A start whose fake client has connected but is not ready yet."""
    started = asyncio.create_task(bot.start())
    await asyncio.sleep(0)
    client = fake_discord.clients[-1]
    client.ready = False
    return started, client


async def test_a_cancelled_start_and_a_cancelled_wait(log, fake_discord):
    bot = guildgate.GuildGate(token=TOKEN, logger=log)
    started, client = await offline_start(bot, fake_discord)
    cancelled = asyncio.create_task(bot.wait_until_ready())
    kept = asyncio.create_task(bot.wait_until_ready())
    await asyncio.sleep(0)
    assert not cancelled.done() and not kept.done()
    cancelled.cancel()
    with pytest.raises(asyncio.CancelledError):
        await cancelled
    # A waiter made after it (which drops the cancelled one from the waiters).
    later = asyncio.create_task(bot.wait_until_ready())
    await asyncio.sleep(0)
    started.cancel()
    with pytest.raises(asyncio.CancelledError):
        await started
    results = await asyncio.gather(kept, later, return_exceptions=True)
    assert [(type(r), str(r)) for r in results] == [(RuntimeError, ENDED)] * 2


async def test_on_ready_wakes_the_waiters(log, fake_discord):
    bot = guildgate.GuildGate(token=TOKEN, logger=log)
    started, client = await offline_start(bot, fake_discord)
    waiter = asyncio.create_task(bot.wait_until_ready())
    await asyncio.sleep(0)
    assert not waiter.done()
    client.ready = True
    await client.on_ready()
    assert await waiter is None
    await bot.stop()
    await started


class RefusingFuture(asyncio.Future):
    """A waiter whose done() fails while `refuse` is set."""

    refuse = False

    def done(self):
        if self.refuse:
            raise LookupError("no answer")
        return super().done()


async def test_a_waiter_that_cannot_be_asked_leaves_the_others_woken(log, fake_discord):
    bot = guildgate.GuildGate(token=TOKEN, logger=log)
    started, client = await offline_start(bot, fake_discord)
    loop = asyncio.get_running_loop()
    loop.create_future = lambda: RefusingFuture(loop=loop)
    stuck = asyncio.create_task(bot.wait_until_ready())
    await asyncio.sleep(0)
    del loop.create_future
    woken = asyncio.create_task(bot.wait_until_ready())
    await asyncio.sleep(0)
    client.ready = True
    RefusingFuture.refuse = True
    try:
        with pytest.raises(LookupError, match="no answer"):
            await client.on_ready()
    finally:
        RefusingFuture.refuse = False
    # The waiter after the one that failed was woken all the same: its task
    # ends in the loop's next turn.
    await asyncio.sleep(0)
    assert woken.done() and woken.result() is None
    assert not stuck.done()
    stuck.cancel()
    with pytest.raises(asyncio.CancelledError):
        await stuck
    await bot.stop()
    await started


def test_status_and_waits_leave_nothing_behind_an_adapter_that_is_gone(fake_discord):
    # A logger that keeps no line: the balance is the module's alone.
    log = fakes.QuietLogger()

    async def scenario():
        bot = guildgate.GuildGate(token=TOKEN, logger=log)
        started = asyncio.create_task(bot.start())
        await asyncio.sleep(0)
        client = fake_discord.clients[-1]
        client.latency, client.guilds = 0.25, ["a guild"]
        assert await bot.wait_until_ready() is None
        health = bot.status()
        assert (health["ready"], health["latency"], health["guilds"]) == (True, 0.25, 1)
        client.latency = math.inf
        assert bot.status()["latency"] is None
        await bot.stop()
        await started
        client.ready = False  # as discord.py's close() leaves it
        with pytest.raises(RuntimeError):
            await bot.wait_until_ready()
        with pytest.raises(RuntimeError):
            await guildgate.GuildGate(token=TOKEN).wait_until_ready()
        del bot, started, client
        fake_discord.clients.clear()
        gc.collect()

    assert_balanced(scenario)
