"""Which mentions the adapter's messages may make.

A host that repeats what a user wrote must not let that user ping the whole
server: every client the adapter creates gets rules that allow user mentions
(and the replied-to user) but not @everyone, @here or roles, unless the host
configured `allowed_mentions`. First against the recording Discord library
(what start passes, what send passes), then through the real discord.py
against the loopback stand-in (what each message post carries)."""

import asyncio
import logging

import discord
import pytest

import fakes
from conftest import assert_balanced, module_entries
from parley.base import ChatResponse

import discord_standin
from discord_standin import ALICE, CAROL, TEXT_CHANNEL_ID

TOKEN = "mentions-s3cret-token"


async def started(adapter, fake_discord):
    task = asyncio.create_task(adapter.start())
    await asyncio.sleep(0)
    return task, fake_discord.clients[-1]


# --- what start gives the client -------------------------------------------------

HOST_RULES = fakes.AllowedMentions(everyone=True, users=False)

CLIENTS = [
    # (keyword arguments, client type, rules the client gets, the host's own object)
    (dict(), "Client", fakes.safe_mentions(), False),
    (dict(allowed_mentions=HOST_RULES), "Client", HOST_RULES, True),
    (dict(shard_count=2), "AutoShardedClient", fakes.safe_mentions(), False),
    (dict(shard_count=2, shard_ids=[1], allowed_mentions=HOST_RULES), "AutoShardedClient",
     HOST_RULES, True),
]


@pytest.mark.parametrize("kwargs, client_type, rules, hosts_own", CLIENTS,
                         ids=[repr(case[0]) for case in CLIENTS])
async def test_every_client_is_given_the_mentions_rules(gg, log, fake_discord, kwargs, client_type,
                                                       rules, hosts_own):
    adapter = gg.GuildGate(token=TOKEN, logger=log, **kwargs)
    made = []
    for _ in range(2):  # a second start creates a second client
        task, client = await started(adapter, fake_discord)
        assert type(client) is getattr(fake_discord, client_type)
        args, options = client.init_args
        assert args == () and options["intents"] is adapter._intents
        assert options["allowed_mentions"] == rules
        assert (options["allowed_mentions"] is HOST_RULES) is hosts_own
        made.append(options["allowed_mentions"])
        await adapter.stop()
        await task
    # Each client keeps the rules it gets: the default is made afresh for
    # every one, the host's object is handed on as it is.
    assert (made[0] is made[1]) is hosts_own
    assert log.lines == [("info", "Discord Bot stopped")] * 2


async def test_the_default_rules_come_from_the_module_global(gg, log, fake_discord, monkeypatch):
    adapter = gg.GuildGate(token=TOKEN, logger=log)
    other = fakes.make_discord()

    class Rules(fakes.AllowedMentions):
        pass

    other.AllowedMentions = Rules
    monkeypatch.setattr(gg, "discord", other)
    task, client = await started(adapter, other)
    mentions = client.init_args[1]["allowed_mentions"]
    assert type(mentions) is Rules and mentions == fakes.safe_mentions()
    await adapter.stop()
    await task


async def test_without_allowed_mentions_in_the_library_start_fails_at_its_line(gg, log,
                                                                              fake_discord):
    adapter = gg.GuildGate(token=TOKEN, logger=log)
    del fake_discord.AllowedMentions
    fake_discord.Client.start_returns = True  # were a client made, its start would not wait
    with pytest.raises(AttributeError, match="AllowedMentions") as info:
        await adapter.start()
    assert module_entries(info.value) == [(48, "start")]
    assert fake_discord.clients == [] and adapter._client is None and log.lines == []


async def test_send_passes_the_text_alone(gg, log, fake_discord):
    # The rules travel with the client: each piece is still sent as
    # send(piece), with no keyword.
    calls = []

    class Target:
        async def send(self, *args, **kwargs):
            calls.append((args, kwargs))

    adapter = gg.GuildGate(token=TOKEN, logger=log)
    task, client = await started(adapter, fake_discord)
    client.channels[3000] = Target()
    client.users[4000] = Target()
    assert await adapter.send_message(ChatResponse(chat_id="3000", text="@everyone " * 250)) is True
    assert await adapter.send_message(ChatResponse(chat_id=4000, text="<@&5>")) is True
    text = "@everyone " * 250
    assert calls == [((text[:2000],), {}), ((text[2000:],), {}), (("<@&5>",), {})]
    await adapter.stop()
    await task


# --- the setting -----------------------------------------------------------------

class LookAlike:
    """Has AllowedMentions' four attributes, and carries the token."""

    everyone = users = roles = replied_user = False

    def __repr__(self):
        return f"LookAlike({TOKEN})"

    __str__ = __repr__


WRONG = [
    # (value, the type named in the message)
    (None, "NoneType"),
    (True, "bool"),
    (TOKEN, "str"),
    ({"everyone": False, "token": TOKEN}, "dict"),
    (discord.AllowedMentions, "type"),
    (discord.AllowedMentions.all, "method"),  # the factory, not called
    (LookAlike(), "test_mentions.LookAlike"),
]


@pytest.mark.parametrize("value, type_name", WRONG, ids=[case[1].rpartition(".")[2] for case in WRONG])
def test_a_wrong_allowed_mentions_is_refused_at_construction(gg, value, type_name):
    adapter = object.__new__(gg.GuildGate)
    with pytest.raises(TypeError) as info:
        adapter.__init__(token=TOKEN, allowed_mentions=value)
    assert str(info.value) == f"allowed_mentions must be a discord.AllowedMentions, not {type_name}"
    assert module_entries(info.value) == [(31, "parley.guildgate.GuildGate.__init__")]
    assert vars(adapter) == {}


def test_any_allowed_mentions_is_kept_as_given(gg):
    class Strict(discord.AllowedMentions):
        __slots__ = ()

    for rules in (discord.AllowedMentions.none(), Strict(users=[discord.Object(5)])):
        adapter = gg.GuildGate(token=TOKEN, allowed_mentions=rules)
        assert adapter._allowed_mentions is rules
        assert adapter.config == {"allowed_mentions": rules}


def test_the_mentions_rules_balance_their_references(gg, fake_discord):
    async def scenario():
        for kwargs in (dict(), dict(allowed_mentions=fakes.AllowedMentions(roles=False)),
                       dict(shard_count=1)):
            adapter = gg.GuildGate(token="t", logger=fakes.RecordingLogger(), **kwargs)
            task = asyncio.create_task(adapter.start())
            await asyncio.sleep(0)
            fake_discord.clients.pop()
            await adapter.stop()
            await task
        for value, _ in WRONG:
            with pytest.raises(TypeError):
                gg.GuildGate(token="t", allowed_mentions=value)
        saved = fake_discord.AllowedMentions
        del fake_discord.AllowedMentions
        fake_discord.Client.start_returns = True
        with pytest.raises(AttributeError):
            await gg.GuildGate(token="t", logger=fakes.RecordingLogger()).start()
        fake_discord.AllowedMentions = saved
        fake_discord.Client.start_returns = False

    assert_balanced(scenario)


# --- through the real library ----------------------------------------------------

# What discord.py puts in a message's JSON body for each set of rules.
USERS_ONLY = {"parse": ["users"], "replied_user": True}
DISCORDS_DEFAULT = {"parse": ["everyone", "users", "roles"], "replied_user": True}
NOBODY = {"parse": []}

ROUND_TRIPS = {
    # name: (keyword arguments, the rules every message post carries)
    "default": (dict(), USERS_ONLY),
    "AllowedMentions.all()": (dict(allowed_mentions=discord.AllowedMentions.all()), DISCORDS_DEFAULT),
    "sharded default": (dict(shard_count=1), USERS_ONLY),
    "sharded AllowedMentions.none()": (
        dict(shard_count=1, allowed_mentions=discord.AllowedMentions.none()), NOBODY),
}

# A reply that repeats what a user wrote, long enough to go out in two pieces.
ECHO = f"@everyone @here <@&1000000000000000300> {ALICE.mention} " + "x" * 2100


async def test_every_message_post_carries_the_rules(gg, caplog, adapter_log):
    caplog.set_level(logging.DEBUG)
    logger, lines = adapter_log
    async with discord_standin.DiscordStandIn() as standin:
        standin.dm_channel_id(CAROL)  # a user Discord knows and no cache holds
        # One bot for each case, all connected at once.
        bots = {name: gg.GuildGate(token=TOKEN, logger=logger, **kwargs)
                for name, (kwargs, _) in ROUND_TRIPS.items()}
        tasks = [asyncio.create_task(bot.start()) for bot in bots.values()]
        try:
            # The bound only turns a hang into a failure.
            await standin.wait_for(lambda: len(standin.presences) >= len(bots)
                                   or any(t.done() for t in tasks), timeout=120)
            assert not any(t.done() for t in tasks)
            for name, bot in bots.items():
                await check_posts(standin, name, bot)

            # A client given no rules sends none, and Discord then acts on
            # every mention in the text.
            plain = discord.Client(intents=discord.Intents.none())
            await plain.login(TOKEN)
            await plain.get_partial_messageable(TEXT_CHANNEL_ID).send(ECHO[:100])
            await plain.close()
            assert standin.sent[-1]["allowed_mentions"] is None
        finally:
            for bot in bots.values():
                await bot.stop()
            assert await asyncio.wait_for(asyncio.gather(*tasks), 120) == [None] * len(tasks)
    messages = [message for _, message in lines]
    assert not any("failed" in line or "Cannot" in line for line in messages)
    every_line = messages + [r.getMessage() for r in caplog.records]
    assert every_line and not any(TOKEN in line for line in every_line)


async def check_posts(standin, name, bot):
    """One bot's replies to a channel, a cached user and an uncached one:
    every post the replies make carries the case's rules, and the text is
    sent as the host gave it."""
    kwargs, rules = ROUND_TRIPS[name]
    assert isinstance(bot._client, discord.AutoShardedClient) is ("shard_count" in kwargs), name
    if "allowed_mentions" in kwargs:
        assert bot._client.allowed_mentions is kwargs["allowed_mentions"]
    before = len(standin.sent)
    for chat_id in (TEXT_CHANNEL_ID, ALICE.id, str(CAROL.id)):
        assert await bot.send_message(ChatResponse(chat_id=chat_id, text=ECHO)) is True, name
    posts = standin.sent[before:]
    assert [(p["channel_id"], p["content"]) for p in posts] == [
        (channel, piece)
        for channel in (TEXT_CHANNEL_ID, standin.dm_channel_id(ALICE), standin.dm_channel_id(CAROL))
        for piece in (ECHO[:2000], ECHO[2000:])], name
    assert [p["allowed_mentions"] for p in posts] == [rules] * 6, name
