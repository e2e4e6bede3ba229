"""discord.py's caches as the host sets them: max_messages,
chunk_guilds_at_startup and member_cache_flags; and discord.py's
guild_ready_timeout, handed to the client the same way.

Checked at construction and handed to every client a start creates, first
against the recording Discord library, then through the real discord.py
against the loopback stand-in (what the client keeps, what it asks the
gateway for)."""

import asyncio
import math
from fractions import Fraction

import discord
import pytest

import discord_standin
import fakes
from conftest import assert_balanced, module_entries, started
from discord_standin import ALICE, BOT_USER, GUILD_ID

TOKEN = "caches-s3cret-token"


class Seconds(float):
    """A float subclass, kept as a plain float."""


class Flags(discord.MemberCacheFlags):
    """MemberCacheFlags whose `joined` read fails."""

    @property
    def joined(self):
        raise LookupError("joined unreadable")


# --- validation ------------------------------------------------------------------

INVALID = [
    # (keyword arguments, exception, message)
    (dict(max_messages="1000"), TypeError, "max_messages must be an int or None, not str"),
    (dict(max_messages=True), TypeError, "max_messages must be an int or None, not bool"),
    (dict(max_messages=10.0), TypeError, "max_messages must be an int or None, not float"),
    (dict(max_messages=0), ValueError,
     "max_messages must be at least 1, or None for no message cache"),
    (dict(max_messages=-5), ValueError,
     "max_messages must be at least 1, or None for no message cache"),
    (dict(max_messages=-(1 << 70)), ValueError,
     "max_messages must be at least 1, or None for no message cache"),
    (dict(chunk_guilds_at_startup=1), TypeError, "chunk_guilds_at_startup must be a bool, not int"),
    (dict(chunk_guilds_at_startup=None), TypeError,
     "chunk_guilds_at_startup must be a bool, not NoneType"),
    (dict(chunk_guilds_at_startup=True, members_intent=False), ValueError,
     "chunk_guilds_at_startup needs the members intent: it cannot be True with "
     "members_intent=False"),
    (dict(member_cache_flags=0), TypeError,
     "member_cache_flags must be a discord.MemberCacheFlags, not int"),
    (dict(member_cache_flags=discord.Intents.none()), TypeError,
     "member_cache_flags must be a discord.MemberCacheFlags, not discord.flags.Intents"),
    (dict(member_cache_flags=discord.MemberCacheFlags.all(), members_intent=False), ValueError,
     "member_cache_flags caches the members who joined, which needs the members intent: not "
     "with members_intent=False"),
    (dict(member_cache_flags=discord.MemberCacheFlags(joined=True), members_intent=False),
     ValueError, "member_cache_flags caches the members who joined, which needs the members "
     "intent: not with members_intent=False"),
    (dict(member_cache_flags=Flags(), members_intent=False), LookupError, "joined unreadable"),
    (dict(guild_ready_timeout=True), TypeError,
     "guild_ready_timeout must be an int or a float, not bool"),
    (dict(guild_ready_timeout="2"), TypeError,
     "guild_ready_timeout must be an int or a float, not str"),
    (dict(guild_ready_timeout=None), TypeError,
     "guild_ready_timeout must be an int or a float, not NoneType"),
    (dict(guild_ready_timeout=Fraction(1, 2)), TypeError,
     "guild_ready_timeout must be an int or a float, not fractions.Fraction"),
    (dict(guild_ready_timeout=-1), ValueError, "guild_ready_timeout must be at least 0"),
    (dict(guild_ready_timeout=-(1 << 70)), ValueError, "guild_ready_timeout must be at least 0"),
    (dict(guild_ready_timeout=-0.5), ValueError, "guild_ready_timeout must be at least 0"),
    (dict(guild_ready_timeout=-math.inf), ValueError, "guild_ready_timeout must be at least 0"),
    (dict(guild_ready_timeout=math.nan), ValueError,
     "guild_ready_timeout must not be nan"),
    (dict(guild_ready_timeout=Seconds("nan")), ValueError,
     "guild_ready_timeout must not be nan"),
]


@pytest.mark.parametrize("kwargs, error, message", INVALID,
                         ids=[repr(case[0]) for case in INVALID])
def test_a_wrong_cache_setting_fails_before_anything_else(gg, base_calls, kwargs, error, message):
    adapter = object.__new__(gg.GuildGate)
    with pytest.raises(error) as info:
        adapter.__init__(token=TOKEN, **kwargs)
    assert str(info.value) == message and TOKEN not in str(info.value)
    assert module_entries(info.value) == [(31, "parley.guildgate.GuildGate.__init__")]
    assert base_calls == [] and vars(adapter) == {}


NONE_CACHED = discord.MemberCacheFlags.none()
VOICE_ONLY = discord.MemberCacheFlags.none()
VOICE_ONLY.voice = True

VALID = [
    # (keyword arguments, private attributes the adapter keeps, members intent)
    (dict(max_messages=None), {"_max_messages": None}, True),
    (dict(max_messages=1), {"_max_messages": 1}, True),
    (dict(max_messages=1 << 40), {"_max_messages": 1 << 40}, True),
    (dict(chunk_guilds_at_startup=False), {"_chunk_guilds_at_startup": False}, True),
    (dict(chunk_guilds_at_startup=True), {"_chunk_guilds_at_startup": True}, True),
    (dict(chunk_guilds_at_startup=False, members_intent=False),
     {"_chunk_guilds_at_startup": False}, False),
    (dict(member_cache_flags=NONE_CACHED), {"_member_cache_flags": NONE_CACHED}, True),
    (dict(member_cache_flags=NONE_CACHED, members_intent=False),
     {"_member_cache_flags": NONE_CACHED}, False),
    (dict(member_cache_flags=VOICE_ONLY, members_intent=False),
     {"_member_cache_flags": VOICE_ONLY}, False),
    (dict(max_messages=50, chunk_guilds_at_startup=False, member_cache_flags=NONE_CACHED),
     {"_max_messages": 50, "_chunk_guilds_at_startup": False,
      "_member_cache_flags": NONE_CACHED}, True),
    (dict(guild_ready_timeout=0), {"_guild_ready_timeout": 0}, True),
    (dict(guild_ready_timeout=0.0), {"_guild_ready_timeout": 0.0}, True),
    (dict(guild_ready_timeout=-0.0), {"_guild_ready_timeout": -0.0}, True),
    (dict(guild_ready_timeout=0.05), {"_guild_ready_timeout": 0.05}, True),
    (dict(guild_ready_timeout=30), {"_guild_ready_timeout": 30}, True),
    (dict(guild_ready_timeout=math.inf), {"_guild_ready_timeout": math.inf}, True),
    (dict(guild_ready_timeout=1 << 70), {"_guild_ready_timeout": 1 << 70}, True),
    (dict(guild_ready_timeout=0.5, max_messages=None),
     {"_guild_ready_timeout": 0.5, "_max_messages": None}, True),
]


@pytest.mark.parametrize("kwargs, kept, members", VALID, ids=[repr(case[0]) for case in VALID])
def test_cache_settings_are_kept_and_still_reach_the_base(gg, base_calls, kwargs, kept, members):
    adapter = gg.GuildGate(token=TOKEN, **kwargs)
    assert base_calls == [dict(token=TOKEN, **kwargs)]
    assert {k: v for k, v in vars(adapter).items() if k.startswith("_")
            and k not in ("_client", "_intents", "_message_handler")} == kept
    if "member_cache_flags" in kwargs:
        assert adapter._member_cache_flags is kwargs["member_cache_flags"]
    assert adapter._intents.message_content is True and adapter._intents.members is members


def test_an_int_subclass_is_kept_as_an_int(gg):
    class Count(int):
        pass

    adapter = gg.GuildGate(token=TOKEN, max_messages=Count(7))
    assert adapter._max_messages == 7 and type(adapter._max_messages) is int
    adapter = gg.GuildGate(token=TOKEN, guild_ready_timeout=Count(3))
    assert adapter._guild_ready_timeout == 3 and type(adapter._guild_ready_timeout) is int


def test_a_float_subclass_is_kept_as_a_float(gg):
    given = Seconds(0.25)
    adapter = gg.GuildGate(token=TOKEN, guild_ready_timeout=given)
    assert adapter._guild_ready_timeout == 0.25 and type(adapter._guild_ready_timeout) is float
    exact = 0.75
    assert gg.GuildGate(token=TOKEN, guild_ready_timeout=exact)._guild_ready_timeout is exact


# --- what start gives the client -------------------------------------------------

CLIENTS = [
    # (keyword arguments, client type, the client's keywords besides intents and mentions)
    (dict(max_messages=None), "Client", {"max_messages": None}),
    (dict(chunk_guilds_at_startup=False), "Client", {"chunk_guilds_at_startup": False}),
    (dict(member_cache_flags=NONE_CACHED), "Client", {"member_cache_flags": NONE_CACHED}),
    (dict(member_cache_flags=NONE_CACHED, chunk_guilds_at_startup=True, max_messages=10),
     "Client", {"max_messages": 10, "chunk_guilds_at_startup": True,
                "member_cache_flags": NONE_CACHED}),
    (dict(shard_count=2, max_messages=None), "AutoShardedClient",
     {"shard_count": 2, "max_messages": None}),
    (dict(shard_count=2, shard_ids=[1], chunk_guilds_at_startup=False,
          member_cache_flags=NONE_CACHED), "AutoShardedClient",
     {"shard_count": 2, "chunk_guilds_at_startup": False, "member_cache_flags": NONE_CACHED,
      "shard_ids": [1]}),
    (dict(guild_ready_timeout=0.5), "Client", {"guild_ready_timeout": 0.5}),
    (dict(guild_ready_timeout=3, max_messages=None), "Client",
     {"max_messages": None, "guild_ready_timeout": 3}),
    (dict(shard_count=2, guild_ready_timeout=0), "AutoShardedClient",
     {"shard_count": 2, "guild_ready_timeout": 0}),
]


@pytest.mark.parametrize("kwargs, client_type, options", CLIENTS,
                         ids=[repr(case[0]) for case in CLIENTS])
async def test_every_client_is_given_the_cache_settings(gg, log, fake_discord, kwargs,
                                                        client_type, options):
    fake_discord.MemberCacheFlags = discord.MemberCacheFlags
    adapter = gg.GuildGate(token=TOKEN, logger=log, **kwargs)
    for _ in range(2):  # a second start creates a second client, given the same
        task, client = await started(adapter, fake_discord)
        assert type(client) is getattr(fake_discord, client_type)
        args, given = client.init_args
        assert args == ()
        assert given == {"intents": adapter._intents, "allowed_mentions": fakes.safe_mentions(),
                         **options}
        assert list(given) == ["intents", "allowed_mentions", *options]
        if "member_cache_flags" in options:
            assert given["member_cache_flags"] is kwargs["member_cache_flags"]
        await adapter.stop()
        await task


async def test_other_settings_leave_the_client_without_cache_keywords(gg, log, fake_discord):
    # An adapter given none of them gets the client of before, also in a
    # process where another adapter was given them.
    gg.GuildGate(token=TOKEN, max_messages=None)
    gg.GuildGate(token=TOKEN, guild_ready_timeout=0.5)
    adapter = gg.GuildGate(token=TOKEN, logger=log, command_prefix="?")
    task, client = await started(adapter, fake_discord)
    assert client.init_args == ((), {"intents": adapter._intents,
                                     "allowed_mentions": fakes.safe_mentions()})
    await adapter.stop()
    await task


def test_cache_settings_balance_their_references(gg, fake_discord):
    fake_discord.MemberCacheFlags = discord.MemberCacheFlags

    async def scenario():
        # Made afresh (not immortal literals), so that a leaked reference shows.
        for kwargs in (dict(max_messages=int("12345678901234567890")),
                       dict(member_cache_flags=discord.MemberCacheFlags.none(),
                            chunk_guilds_at_startup=False, shard_count=2),
                       dict(max_messages=None, member_cache_flags=discord.MemberCacheFlags.none()),
                       dict(guild_ready_timeout=float("0.125"), shard_count=2),
                       dict(guild_ready_timeout=int("12345678901234567890")),
                       dict(guild_ready_timeout=Seconds(0.5))):
            adapter = gg.GuildGate(token="t", logger=fakes.RecordingLogger(), **kwargs)
            task = asyncio.create_task(adapter.start())
            await asyncio.sleep(0)
            fake_discord.clients.pop()
            await adapter.stop()
            await task
        for kwargs, _, _ in INVALID:
            with pytest.raises((TypeError, ValueError, LookupError)):
                gg.GuildGate(token="t", **kwargs)

    assert_balanced(scenario, warmup=20)


# --- through the real library ----------------------------------------------------

READY_WAIT = 15.0  # a bound on waiting, not a measurement


async def run_bot(gg, standin, logger, kwargs, messages=0):
    """Starts a bot with `kwargs` logging to `logger`, waits for its ready,
    has Alice send it `messages` messages and waits until the host has them
    all; returns the bot, its start task, and the ops the gateway received up
    to the ready."""
    bot = gg.GuildGate(token=TOKEN, logger=logger, **kwargs)
    arrived = []
    all_arrived = asyncio.Event()

    def host(record):
        arrived.append(record)
        if len(arrived) >= messages:
            all_arrived.set()

    bot.set_message_handler(host)
    presences = len(standin.presences)
    task = asyncio.create_task(bot.start())
    await standin.wait_for(lambda: len(standin.presences) > presences or task.done(),
                           timeout=READY_WAIT)
    assert not task.done()
    requests = list(standin.member_requests)
    for n in range(messages):
        await standin.inject_message(f"!hello {n}")
    if messages:
        await asyncio.wait_for(all_arrived.wait(), 5)
    return bot, task, requests


async def stop(bot, task):
    await bot.stop()
    assert await asyncio.wait_for(task, 10) is None


def cached_member_ids(bot):
    return {m.id for m in bot._client.get_guild(GUILD_ID).members}


async def test_the_caches_of_the_real_client(gg, adapter_log):
    logger, lines = adapter_log
    async with discord_standin.DiscordStandIn() as standin:
        # discord.py's defaults: 1,000 messages kept, the guild chunked at
        # start-up (one member request), every member cached.
        bot, task, requests = await run_bot(gg, standin, logger, {}, messages=3)
        assert bot._client._connection.max_messages == 1000
        # Nothing passed: the client has the stand-in's default, which
        # any guild_ready_timeout the adapter passed would override.
        assert (bot._client._connection.guild_ready_timeout
                == discord_standin.GUILD_READY_TIMEOUT != 2.0)
        assert [m.content for m in bot._client.cached_messages] == [
            "!hello 0", "!hello 1", "!hello 2"]
        assert [int(r["guild_id"]) for r in requests] == [GUILD_ID]
        assert {BOT_USER.id, ALICE.id} <= cached_member_ids(bot)
        await stop(bot, task)

        # No message cache.
        bot, task, _ = await run_bot(gg, standin, logger, dict(max_messages=None), messages=3)
        assert bot._client._connection.max_messages is None
        assert list(bot._client.cached_messages) == []
        await stop(bot, task)

        # A cache of two messages keeps the last two.
        bot, task, _ = await run_bot(gg, standin, logger, dict(max_messages=2), messages=3)
        assert [m.content for m in bot._client.cached_messages] == ["!hello 1", "!hello 2"]
        await stop(bot, task)

        # No chunking at start-up: no member request reaches the gateway.
        before = len(standin.member_requests)
        bot, task, requests = await run_bot(gg, standin, logger,
                                            dict(chunk_guilds_at_startup=False), messages=1)
        assert requests[before:] == [] and standin.member_requests[before:] == []
        assert bot._client.get_guild(GUILD_ID).chunked is False
        await stop(bot, task)

        # No member cache: of the guild's members only the bot itself is
        # known, though the guild was chunked and Alice wrote.
        bot, task, _ = await run_bot(gg, standin, logger, dict(member_cache_flags=NONE_CACHED),
                                     messages=1)
        assert bot._client._connection.member_cache_flags is NONE_CACHED
        assert ALICE.id not in cached_member_ids(bot)
        assert cached_member_ids(bot) <= {BOT_USER.id}
        await stop(bot, task)

        # Sharded: the same keywords reach discord.py's sharded client.
        before = len(standin.member_requests)
        bot, task, _ = await run_bot(
            gg, standin, logger, dict(shard_count=1, max_messages=None,
                                      chunk_guilds_at_startup=False,
                                      member_cache_flags=NONE_CACHED), messages=2)
        assert isinstance(bot._client, discord.AutoShardedClient)
        assert standin.member_requests[before:] == []
        assert list(bot._client.cached_messages) == []
        assert ALICE.id not in cached_member_ids(bot)
        await stop(bot, task)
    assert not any("failed" in text for _, text in lines)
    assert not any(TOKEN in text for _, text in lines)


def test_a_setting_named_by_a_str_subclass_or_a_copy_is_still_checked(gg, base_calls):
    class Key(str):
        pass

    for key in (Key("max_messages"), "".join(["max_", "messages"])):
        with pytest.raises(ValueError, match="max_messages must be at least 1"):
            gg.GuildGate(**{"token": TOKEN, key: 0})
    adapter = gg.GuildGate(**{Key("token"): TOKEN, Key("max_messages"): None})
    assert adapter._max_messages is None and len(base_calls) == 1


async def test_the_real_client_is_given_the_guild_ready_timeout(gg, adapter_log):
    logger, _ = adapter_log
    async with discord_standin.DiscordStandIn() as standin:
        for kwargs in (dict(guild_ready_timeout=0.25),
                       dict(shard_count=1, guild_ready_timeout=0.25),
                       dict(guild_ready_timeout=1)):
            bot, task, requests = await run_bot(gg, standin, logger, kwargs, messages=1)
            assert bot._client._connection.guild_ready_timeout == kwargs["guild_ready_timeout"]
            # The guild came within the wait: it was chunked before the ready.
            assert int(requests[-1]["guild_id"]) == GUILD_ID
            assert bot._client.get_guild(GUILD_ID).chunked is True
            await stop(bot, task)
