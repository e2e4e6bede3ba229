"""Private answers (slash_private=True) through the real discord.py against
the loopback stand-in: an invocation whose option `private` is True is
deferred as ephemeral, its original response and followups (send_message's
and stream_message's) are ephemeral, and once the invocation cannot carry
the reply (expired, unknown to Discord, its client closed) the reply goes to
its user's DM: never to the channel."""

import asyncio
import contextlib
import datetime
import gc
import weakref

import pytest

import discord_standin
import fakes
import parley.guildgate as guildgate
from conftest import WAIT, assert_balanced
from discord_standin import ALICE, GUILD_ID, TEXT_CHANNEL_ID
from parley.base import ChatResponse
from test_slash_edges import CHAT, CHANNEL, Interaction, ready_bot, slash_discord  # noqa: F401
from test_slash_invoke import hold_deferrals, standin_lines
from test_stream_roundtrip import Feed, grows_by, history

TOKEN = "private-s3cret-token"
MISSING = object()


class PrivateBot:
    """A started adapter against a stand-in, which a test may restart."""

    def __init__(self, standin, logger, settings):
        self.standin = standin
        self.bot = guildgate.GuildGate(token=TOKEN, logger=logger, slash_command="ask",
                                       **settings)
        self.inbox = asyncio.Queue()
        self.bot.set_message_handler(self.inbox.put_nowait)
        self.starts = []

    async def start(self):
        presences = len(self.standin.presences)
        self.starts.append(asyncio.create_task(self.bot.start()))
        await self.standin.wait_for(lambda: len(self.standin.presences) > presences, timeout=WAIT)

    async def stop(self):
        await self.bot.stop()
        assert await asyncio.wait_for(self.starts[-1], WAIT) is None

    async def message(self):
        return await asyncio.wait_for(self.inbox.get(), WAIT)


@contextlib.asynccontextmanager
async def private_bot(logger, **settings):
    async with discord_standin.DiscordStandIn() as standin:
        ctx = PrivateBot(standin, logger, settings)
        await ctx.start()
        await standin.wait_for(lambda: standin.command_writes, timeout=WAIT)
        try:
            yield ctx
        finally:
            if not ctx.starts[-1].done():
                await ctx.stop()
        tokens = [i["token"] for i in standin.interactions] + [TOKEN]
        assert not any(t in text for _, text in standin_lines(logger) for t in tokens)


def answers_to(standin, record):
    return [r for r in standin.interaction_responses if r["interaction_id"] == record["id"]]


def seen(standin, record):
    """What each answer of the invocation was: (kind, type, ephemeral, flags, status)."""
    return [(r["kind"], r["type"], r["ephemeral"], r["flags"], r["status"])
            for r in answers_to(standin, record)]


# (settings, the option `private` sent (None: not sent), ephemeral, raw_data["private"])
VISIBILITY = [
    (dict(slash_private=True), True, True, True),
    (dict(slash_private=True), False, False, False),
    (dict(slash_private=True), None, False, False),
    # Without the setting the option is not read: everything as without it.
    (dict(), True, False, MISSING),
    (dict(slash_private=False), True, False, MISSING),
]


@pytest.mark.parametrize("settings, option, ephemeral, raw_private", VISIBILITY,
                         ids=[f"{c[0]}-{c[1]}" for c in VISIBILITY])
async def test_the_option_decides_who_sees_the_answer(adapter_log, settings, option, ephemeral,
                                                      raw_private):
    logger, got = adapter_log
    async with private_bot(logger, **settings) as ctx:
        standin = ctx.standin
        invoked = await standin.inject_interaction("  what is 6 x 7?  ", private=option)
        message = await ctx.message()
        raw = {"guild_id": str(GUILD_ID), "channel_id": str(TEXT_CHANNEL_ID),
               "interaction_id": str(invoked["id"])}
        if raw_private is not MISSING:
            raw["private"] = raw_private
        assert (message.text, message.raw_data) == ("what is 6 x 7?", raw)
        assert await ctx.bot.send_message(ChatResponse(chat_id=message.chat_id, text="x" * 4500))
        flags = 64 if ephemeral else None
        assert seen(standin, invoked) == [
            ("callback", 5, ephemeral, flags, 200), ("original", None, ephemeral, None, 200),
            ("followup", None, ephemeral, flags, 200), ("followup", None, ephemeral, flags, 200)]
        assert [len(r["content"] or "") for r in answers_to(standin, invoked)] == [0, 2000, 2000, 500]
        assert standin.sent == []


@pytest.mark.parametrize("text", ["   ", None])
async def test_an_empty_private_invocation_gets_its_short_line_ephemerally(adapter_log, text):
    logger, got = adapter_log
    async with private_bot(logger, slash_private=True) as ctx:
        empty = await ctx.standin.inject_interaction(text, private=True)
        await ctx.standin.wait_for(lambda: answers_to(ctx.standin, empty), timeout=WAIT)
        assert [(r["kind"], r["type"], r["content"], r["ephemeral"])
                for r in answers_to(ctx.standin, empty)] == [
            ("callback", 4, "/ask needs some text.", True)]
        assert ctx.inbox.empty() and ctx.standin.sent == []


async def test_a_private_stream_is_ephemeral_throughout(adapter_log):
    logger, got = adapter_log
    async with private_bot(logger, slash_private=True, stream_interval=0.2) as ctx:
        standin = ctx.standin
        record = await standin.inject_interaction("tell me", private=True)
        message = await ctx.message()
        feed = Feed()
        streaming = asyncio.create_task(feed.stream(ctx.bot, message.chat_id))
        feed.put("a" * 1500)
        await standin.wait_for(lambda: record.get("original_id"), timeout=WAIT)
        await grows_by(standin, feed, record["original_id"], "b" * 1500)
        await standin.wait_for(lambda: record.get("followup_ids"), timeout=WAIT)
        followup = record["followup_ids"][0]
        await grows_by(standin, feed, followup, "c" * 10)
        feed.end()
        assert await feed.ended() == [True]
        await streaming
        assert history(standin, followup) == ["b" * 1000, "b" * 1000 + "c" * 10]
        kinds = sorted((r["kind"], r["ephemeral"], r["status"]) for r in answers_to(standin, record))
        assert kinds == sorted([("callback", True, 200), ("original", True, 200),
                                ("original", True, 200), ("followup", True, 200),
                                ("followup_edit", True, 200)])
        assert standin.sent == []


# --- the fallbacks: the user's DM, never the channel ---------------------------------

async def expired(ctx):
    """Older than Discord's 15 minutes when the reply comes."""
    record = await ctx.standin.inject_interaction("late", private=True, minutes_old=16)
    return record, await ctx.message(), "expired (Discord allows 15 minutes)"


async def expired_and_pruned(ctx):
    """Expired, and an invocation kept after it (which drops expired ones)."""
    record, message, why = await expired(ctx)
    await ctx.standin.inject_interaction("next")
    await ctx.message()
    return record, message, why


async def unknown_at_reply(ctx):
    """Discord no longer knows it when the first piece goes."""
    record = await ctx.standin.inject_interaction("gone", private=True)
    message = await ctx.message()
    ctx.standin.expire_interaction(record)
    return record, message, "is unknown to Discord (expired)"


async def deferral_failed(ctx):
    """Unknown to Discord from the start: the deferral fails."""
    record = await ctx.standin.inject_interaction("unlucky", private=True, unknown=True)
    return record, await ctx.message(), "is unknown to Discord (expired)"


async def across_a_restart(ctx):
    """Pending as stop() closes its client; answered through the next one."""
    record = await ctx.standin.inject_interaction("across", private=True)
    message = await ctx.message()
    await ctx.stop()
    await ctx.start()
    return record, message, "outlived its client (stopped)"


async def deferred_across_stop(ctx, monkeypatch):
    """Its deferral still under way as stop() closes the client."""
    deferring, go_on = hold_deferrals(monkeypatch)
    record = await ctx.standin.inject_interaction("across", private=True)
    await asyncio.wait_for(deferring.wait(), WAIT)
    await ctx.stop()
    go_on.set()
    message = await ctx.message()
    await ctx.start()
    return record, message, "outlived its client (stopped)"


async def expired_across_a_restart(ctx):
    """Expired already as stop() closes its client."""
    record = await ctx.standin.inject_interaction("late", private=True, minutes_old=16)
    message = await ctx.message()
    await ctx.stop()
    await ctx.start()
    return record, message, "expired (Discord allows 15 minutes)"


FALLBACKS = [expired, expired_and_pruned, unknown_at_reply, deferral_failed, across_a_restart,
             deferred_across_stop, expired_across_a_restart]
RESTARTS = [across_a_restart, deferred_across_stop, expired_across_a_restart]


async def send_reply(bot, chat_id, text):
    return await bot.send_message(ChatResponse(chat_id=chat_id, text=text))


async def stream_reply(bot, chat_id, text):
    return await bot.stream_message(ChatResponse(chat_id=chat_id, text=""), [text[:1000], text[1000:]])


@pytest.mark.parametrize("reply", [send_reply, stream_reply], ids=["send", "stream"])
@pytest.mark.parametrize("fallback", FALLBACKS, ids=[f.__name__ for f in FALLBACKS])
async def test_a_private_reply_the_invocation_cannot_carry_goes_to_its_users_dm(
        adapter_log, monkeypatch, fallback, reply):
    logger, got = adapter_log
    async with private_bot(logger, slash_private=True) as ctx:
        standin = ctx.standin
        args = (ctx, monkeypatch) if fallback is deferred_across_stop else (ctx,)
        client = ctx.bot._client
        old = [weakref.ref(client), weakref.ref(client._connection)]
        del client
        record, message, why = await fallback(*args)
        if fallback in RESTARTS:
            # The invocation kept holds nothing of the stopped client: neither
            # it nor its state (the guilds, members and messages it cached).
            gc.collect()
            assert [ref() for ref in old] == [None, None]
        assert message.raw_data["private"] is True
        assert await reply(ctx.bot, message.chat_id, "y" * 2500) is True
        dm = standin.dm_channel_id(ALICE)
        assert [(s["channel_id"], s["recipient_id"], len(s["content"])) for s in standin.sent] == [
            (dm, ALICE.id, 2000), (dm, ALICE.id, 500)]
        # Nothing of it was seen by anyone else.
        assert [r for r in answers_to(standin, record)
                if r["kind"] != "callback" and r["status"] == 200 and not r["ephemeral"]] == []
        assert ("INFO", f"Slash command invocation {record['id']} {why}; the private reply goes "
                        "to its user's DM") in got
        # Answered: the next reply to the channel is an ordinary message there
        # (or the public invocation kept after it, which stays public).
        assert await send_reply(ctx.bot, message.chat_id, "later")
        public = [s for s in standin.sent if s["channel_id"] == TEXT_CHANNEL_ID]
        originals = [r for r in standin.interaction_responses
                     if r["kind"] == "original" and r["interaction_id"] != record["id"]]
        assert [(r["content"], r["ephemeral"]) for r in originals] + [
            (s["content"], False) for s in public] == [("later", False)]


async def live(ctx):
    """Answered through the invocation itself."""
    record = await ctx.standin.inject_interaction("chart", private=True)
    return record, await ctx.message(), None


async def send_with_file(bot, chat_id, text):
    return await bot.send_message(ChatResponse(chat_id=chat_id, text=text, files=[FILE]))


async def stream_with_file(bot, chat_id, text):
    response = ChatResponse(chat_id=chat_id, text="", files=[FILE])
    return await bot.stream_message(response, [text[:1000], text[1000:]])


FILE = ("chart.txt", b"6 x 7 = 42")


@pytest.mark.parametrize("reply", [send_with_file, stream_with_file], ids=["send", "stream"])
@pytest.mark.parametrize("where", [live, expired], ids=["live", "expired"])
async def test_a_private_answers_files_are_as_private_as_its_text(adapter_log, where, reply):
    logger, got = adapter_log
    async with private_bot(logger, slash_private=True) as ctx:
        standin = ctx.standin
        record, message, _ = await where(ctx)
        assert await reply(ctx.bot, message.chat_id, "y" * 2500) is True
        answered = [r for r in answers_to(standin, record) if r["status"] == 200]
        uploads = [(f, r["ephemeral"]) for r in answered for f in r["files"]]
        dm = standin.dm_channel_id(ALICE)
        uploads += [(tuple(f), s["channel_id"] == dm) for s in standin.sent for f in s["uploads"]]
        # The one file went out once, seen by its user alone.
        assert [(tuple(f), private) for f, private in uploads] == [(FILE, True)]
        assert all(s["channel_id"] == dm for s in standin.sent)


# (what the response's reply_to names, where the answer goes)
NAMED = [
    ("a message", "channel"),         # another user's message: never the private invocation
    ("nothing", "private"),           # no reply_to: the chat's oldest pending one
    ("the invocation", "private"),
]


@pytest.mark.parametrize("names, goes", NAMED, ids=[c[0] for c in NAMED])
async def test_a_reply_naming_a_message_never_completes_a_private_invocation(adapter_log, names,
                                                                              goes):
    logger, got = adapter_log
    async with private_bot(logger, slash_private=True) as ctx:
        standin = ctx.standin
        record = await standin.inject_interaction("for me alone", private=True)
        message = await ctx.message()
        answer = ChatResponse(chat_id=message.chat_id, text="for bob")
        answer.reply_to = {"a message": "1234567890123", "nothing": "",
                           "the invocation": message.raw_data["interaction_id"]}[names]
        assert await ctx.bot.send_message(answer)
        private = [r["content"] for r in answers_to(standin, record) if r["kind"] == "original"]
        public = [s["content"] for s in standin.sent if s["channel_id"] == TEXT_CHANNEL_ID]
        assert (private, public) == ((["for bob"], []) if goes == "private" else ([], ["for bob"]))
        if goes == "channel":
            # The private invocation is still pending: its own answer finds it.
            assert await send_reply(ctx.bot, message.chat_id, "for you")
            assert [r["content"] for r in answers_to(standin, record)
                    if r["kind"] == "original"] == ["for you"]


async def test_a_private_invocation_is_named_by_reply_to_after_it_expired(adapter_log):
    # The host names the expired private invocation behind a newer public one.
    logger, got = adapter_log
    async with private_bot(logger, slash_private=True) as ctx:
        standin = ctx.standin
        newer = await standin.inject_interaction("public one")
        old = await standin.inject_interaction("private one", private=True, minutes_old=16)
        first, second = await ctx.message(), await ctx.message()
        assert [first.raw_data["private"], second.raw_data["private"]] == [False, True]
        named = ChatResponse(chat_id=second.chat_id, text="for your eyes")
        named.reply_to = second.raw_data["interaction_id"]
        assert await ctx.bot.send_message(named)
        assert await send_reply(ctx.bot, first.chat_id, "for everyone")
        assert [(s["recipient_id"], s["content"]) for s in standin.sent] == [
            (ALICE.id, "for your eyes")]
        assert [(r["kind"], r["content"], r["ephemeral"]) for r in answers_to(standin, newer)] == [
            ("callback", None, False), ("original", "for everyone", False)]
        assert [r["kind"] for r in answers_to(standin, old)] == ["callback"]


# --- against recording stand-ins for discord.py's interaction --------------------

class PrivateInteraction(Interaction):
    """An invocation with the option `private`, whose answers record whether
    they were ephemeral."""

    def __init__(self, text, *, private=True, **kwargs):
        super().__init__(text, **kwargs)
        self.data["options"].append({"name": "private", "type": 5, "value": private})
        outer = self

        async def defer(*, thinking=False, ephemeral=False):
            outer.answers.append(("defer", thinking, ephemeral))

        async def send(content, *, ephemeral=False, wait=False):
            outer.answers.append(("followup", content, ephemeral))
            return fakes.SentMessage(fakes.EditableChannel(0), 0)

        self.response.defer, self.followup.send = defer, send


def private_client(client, refuse_dm=False):
    """Gives the fake client discord.py's create_dm(user): the user's own
    DM channel, or (refuse_dm) Discord's refusal of it."""
    dms = {}

    async def create_dm(user):
        if refuse_dm:
            raise fakes.NotFound(50007, "Cannot send messages to this user")
        return dms.setdefault(user.id, fakes.EditableChannel(user.id + 1))

    client.create_dm, client.dms = create_dm, dms


async def test_a_refused_dm_fails_the_send_and_posts_nothing_elsewhere(gg, log, slash_discord):
    bot, task, client = await ready_bot(gg, log, slash_discord, slash_private=True)
    private_client(client, refuse_dm=True)
    received = []
    bot.set_message_handler(received.append)
    late = [PrivateInteraction("late", id=7001), PrivateInteraction("later", id=7002)]
    for interaction in late:
        await client.on_interaction(interaction)
        interaction.expired = True
    assert [r.raw_data["private"] for r in received] == [True, True]
    assert await bot.send_message(ChatResponse(chat_id=CHAT, text="secret")) is False
    assert await bot.stream_message(ChatResponse(chat_id=CHAT, text=""), ["secret"]) is False
    assert [i.answers for i in late] == [[("defer", True, True)]] * 2
    assert client.channels[CHANNEL].sent == [] and client.requests == []
    assert [level for level, text in log.lines if "failed" in text] == ["error", "error"]
    await bot.stop()
    await task


class RefusedOnce(PrivateInteraction):
    """A live private invocation whose first answer Discord refuses once (a
    server error, not NotFound: the invocation itself is fine)."""

    def __init__(self, text, **kwargs):
        super().__init__(text, **kwargs)
        self.refusals = 1

    async def edit_original_response(self, *, content):
        if self.refusals:
            self.refusals -= 1
            raise fakes.HTTPException(500, 0, "Server Error")
        self.answers.append(("original", content))


async def send_secret(bot):
    return await bot.send_message(ChatResponse(chat_id=CHAT, text="secret"))


async def stream_secret(bot):
    return await bot.stream_message(ChatResponse(chat_id=CHAT, text=""), ["secret"])


# (how the answer fails, the invocation, whether the DM is refused, what the
# retry gives, the invocation's answers after it)
FAILED_ANSWERS = [
    ("its DM refused", dict(expired=True), True, False, [("defer", True, True)]),
    ("its first piece refused", dict(), False, True,
     [("defer", True, True), ("original", "secret")]),
]


@pytest.mark.parametrize("reply", [send_secret, stream_secret], ids=["send", "stream"])
@pytest.mark.parametrize("why, state, refuse_dm, retried, answers", FAILED_ANSWERS,
                         ids=[row[0] for row in FAILED_ANSWERS])
async def test_a_private_answer_that_failed_stays_pending_and_its_retry_stays_private(
        gg, log, slash_discord, reply, why, state, refuse_dm, retried, answers):
    bot, task, client = await ready_bot(gg, log, slash_discord, slash_private=True)
    private_client(client, refuse_dm=refuse_dm)
    bot.set_message_handler(lambda record: None)
    invoked = RefusedOnce("tell me", id=7001)
    await client.on_interaction(invoked)
    invoked.expired = state.get("expired", False)
    assert await reply(bot) is False
    # Not answered: still pending, as a private invocation is until it is.
    assert held_ids(bot) == {CHAT: [(7001, "private")]}
    # The host's retry is as private as its first try: never the channel.
    assert await reply(bot) is retried
    assert invoked.answers == answers
    assert client.channels[CHANNEL].sent == [] and client.requests == []
    await bot.stop()
    await task


def raising_once(replaced):
    """A callable that raises the first time, and is `replaced` afterwards."""
    calls = []

    def call(*args):
        calls.append(args)
        if len(calls) == 1:
            raise RuntimeError("not now")
        return replaced(*args)

    return call


def unreadable_expiry(invoked, log):
    invoked.is_expired = raising_once(lambda: False)


def fallback_line_raised(invoked, log):
    invoked.expired = True
    log.info = raising_once(log.info)


def live(invoked, log):
    pass


def expired_already(invoked, log):
    invoked.expired = True


async def stream_nothing(bot):
    return await bot.stream_message(ChatResponse(chat_id=CHAT, text=""), ["", ""])


THROUGH_IT = [("defer", True, True), ("original", "secret")]
IN_ITS_DM = [("defer", True, True)]

# (what is wrong as a reply takes the invocation, the reply (its retry: the
# same, a send after nothing streamed), its error line (None: none), the
# retry's answers: the invocation's, then its user's DM's)
NOT_ANSWERED = [
    (unreadable_expiry, send_secret, "send message failed: not now", THROUGH_IT, []),
    (unreadable_expiry, stream_secret, "stream message failed: not now", THROUGH_IT, []),
    (fallback_line_raised, send_secret, "send message failed: not now", IN_ITS_DM, ["secret"]),
    (fallback_line_raised, stream_secret, "stream message failed: not now", IN_ITS_DM,
     ["secret"]),
    (live, stream_nothing, None, THROUGH_IT, []),
    (expired_already, stream_nothing, None, IN_ITS_DM, ["secret"]),
]


@pytest.mark.parametrize("arrange, reply, line, answers, dm", NOT_ANSWERED, ids=[
    "send, its expiry unreadable", "stream, its expiry unreadable", "send, its DM line raised",
    "stream, its DM line raised", "nothing streamed", "nothing streamed, expired"])
async def test_a_private_invocation_a_reply_did_not_answer_stays_pending(
        gg, log, slash_discord, arrange, reply, line, answers, dm):
    bot, task, client = await ready_bot(gg, log, slash_discord, slash_private=True)
    private_client(client)
    bot.set_message_handler(lambda record: None)
    invoked = PrivateInteraction("tell me", id=7001)
    await client.on_interaction(invoked)
    arrange(invoked, log)
    assert await reply(bot) is False
    assert [text for level, text, *_ in log.lines if level == "error"] == ([line] if line else [])
    assert held_ids(bot) == {CHAT: [(7001, "private")]}
    assert await (send_secret if reply is stream_nothing else reply)(bot) is True
    assert invoked.answers == answers
    assert [c.sent for c in client.dms.values()] == ([dm] if dm else [])
    assert client.channels[CHANNEL].sent == [] and client.requests == []
    await bot.stop()
    await task


class UnreadableLater:
    """A client whose is_closed() answers False once, and raises after that."""

    def __init__(self):
        self.calls = 0

    def is_closed(self):
        self.calls += 1
        if self.calls > 1:
            raise RuntimeError("closed? not now")
        return False


@pytest.mark.parametrize("reply", [send_secret, stream_secret], ids=["send", "stream"])
async def test_a_failed_private_answer_that_cannot_be_put_back_raises_why(
        gg, log, slash_discord, reply):
    bot, task, client = await ready_bot(gg, log, slash_discord, slash_private=True)
    private_client(client)
    bot.set_message_handler(lambda record: None)
    invoked = RefusedOnce("tell me", id=7001)
    await client.on_interaction(invoked)
    # Read when the reply takes the invocation; unreadable when it is put back.
    invoked.client = UnreadableLater()
    with pytest.raises(RuntimeError, match="closed. not now"):
        await reply(bot)
    errors = [text for level, text, *_ in log.lines if level == "error"]
    assert len(errors) == 1 and errors[0].startswith(
        "send message failed" if reply is send_secret else "stream message failed")
    await bot.stop()
    await task


class Held(PrivateInteraction):
    """A live private invocation whose first answer is held (reached set)
    until the task awaiting it is cancelled; answered at once afterwards."""

    def __init__(self, text, **kwargs):
        super().__init__(text, **kwargs)
        self.reached = asyncio.Event()

    async def edit_original_response(self, *, content):
        if not self.reached.is_set():
            self.reached.set()
            await asyncio.get_running_loop().create_future()
        self.answers.append(("original", content))


def holding_dm(client, invoked):
    """The fake client's create_dm holds its first call, as Held holds its answer."""
    private_client(client)
    create_dm = client.create_dm

    async def held(user):
        if not invoked.reached.is_set():
            invoked.reached.set()
            await asyncio.get_running_loop().create_future()
        return await create_dm(user)

    client.create_dm = held


# (where the answer is held as it is cancelled, the invocation expired,
# stop() came meanwhile, the retry's answers: the invocation's, then its
# user's DM's)
CANCELLED = [
    ("its first piece", False, False, [("defer", True, True), ("original", "secret")], []),
    ("its DM opening", True, False, [("defer", True, True)], ["secret"]),
    ("its first piece, past stop()", False, True, [("defer", True, True)], ["secret"]),
]


@pytest.mark.parametrize("reply", [send_secret, stream_secret], ids=["send", "stream"])
@pytest.mark.parametrize("where, expired, stopped, answers, dm", CANCELLED,
                         ids=[c[0] for c in CANCELLED])
async def test_a_cancelled_private_answer_stays_pending_and_its_retry_stays_private(
        gg, log, slash_discord, reply, where, expired, stopped, answers, dm):
    bot, task, client = await ready_bot(gg, log, slash_discord, slash_private=True)
    bot.set_message_handler(lambda record: None)
    invoked = Held("tell me", id=7001)
    invoked.client = client  # as discord.py's interaction has its client
    if expired:
        holding_dm(client, invoked)
    else:
        private_client(client)
    await client.on_interaction(invoked)
    invoked.expired = expired
    answering = asyncio.create_task(reply(bot))
    await asyncio.wait_for(invoked.reached.wait(), WAIT)
    if stopped:
        await bot.stop()
        await task
    answering.cancel()
    with pytest.raises(asyncio.CancelledError):
        await answering
    assert held_ids(bot) == {CHAT: [(7001, "private")]}
    # Put back past stop(): kept without its interaction, as stop() keeps one.
    assert (bot._slash_pending[CHAT][0][0] is invoked) is not stopped
    assert await reply(bot) is True
    assert invoked.answers == answers
    assert [c.sent for c in client.dms.values()] == ([dm] if dm else [])
    assert client.channels[CHANNEL].sent == [] and client.requests == []
    if not stopped:
        await bot.stop()
        await task


class HeldAfterFirst(PrivateInteraction):
    """A live private invocation whose first piece goes out (went_out set)
    and whose followups are held (holding set) until the task awaiting them
    is cancelled."""

    def __init__(self, text, **kwargs):
        super().__init__(text, **kwargs)
        self.went_out, self.holding = asyncio.Event(), asyncio.Event()

        async def held(content, *, ephemeral=False, wait=False):
            self.holding.set()
            await asyncio.get_running_loop().create_future()

        self.followup.send = held

    async def edit_original_response(self, *, content):
        await super().edit_original_response(content=content)
        self.went_out.set()


class HeldDm(fakes.EditableChannel):
    """A user's DM whose first send goes out and whose next ones are held,
    as HeldAfterFirst's."""

    def __init__(self, id, invoked):
        super().__init__(id)
        self.invoked = invoked

    async def send(self, content, **options):
        if self.sent:
            self.invoked.holding.set()
            await asyncio.get_running_loop().create_future()
        message = await super().send(content, **options)
        self.invoked.went_out.set()
        return message


async def send_in_two(bot, invoked):
    """Two pieces: the second one is held."""
    return await bot.send_message(ChatResponse(chat_id=CHAT, text="y" * 2500))


async def stream_held(bot, invoked):
    """The first chunk goes out; the host's next one never comes."""
    async def chunks():
        yield "secret"
        invoked.holding.set()
        await asyncio.get_running_loop().create_future()

    return await bot.stream_message(ChatResponse(chat_id=CHAT, text=""), chunks())


# (the reply, the invocation expired (its answer goes to its user's DM),
# what went out of it before the cancellation, through the invocation or in
# the DM)
CUT_AFTER_FIRST = [
    (send_in_two, False, [("defer", True, True), ("original", "y" * 2000)], []),
    (send_in_two, True, [("defer", True, True)], ["y" * 2000]),
    (stream_held, False, [("defer", True, True), ("original", "secret")], []),
    (stream_held, True, [("defer", True, True)], ["secret"]),
]


@pytest.mark.parametrize("reply, expired, answers, dm", CUT_AFTER_FIRST,
                         ids=["send", "send in its DM", "stream", "stream in its DM"])
async def test_a_private_answer_cancelled_after_its_first_piece_is_not_put_back(
        gg, log, slash_discord, reply, expired, answers, dm):
    bot, task, client = await ready_bot(gg, log, slash_discord, slash_private=True)
    bot.set_message_handler(lambda record: None)
    invoked = HeldAfterFirst("tell me", id=7001)
    dms = {}

    async def create_dm(user):
        return dms.setdefault(user.id, HeldDm(user.id + 1, invoked))

    client.create_dm = create_dm
    await client.on_interaction(invoked)
    invoked.expired = expired
    answering = asyncio.create_task(reply(bot, invoked))
    await asyncio.wait_for(invoked.went_out.wait(), WAIT)
    await asyncio.wait_for(invoked.holding.wait(), WAIT)
    answering.cancel()
    with pytest.raises(asyncio.CancelledError):
        await answering
    # Some of the answer went out: the invocation is answered, and the
    # chat's next response is not given to it again.
    assert held_ids(bot) == {}
    assert invoked.answers == answers
    assert [c.sent for c in dms.values()] == ([dm] if dm else [])
    await bot.stop()
    await task


# (the invocation's expires_at, from now (None: it has none), whether it is
# naive (a UTC time without its zone), whether it had expired as stop()
# kept it, why its answer goes to its user's DM)
KEPT_EXPIRY = [
    (datetime.timedelta(hours=1), False, False, "outlived its client (stopped)"),
    (datetime.timedelta(seconds=-1), False, False, "expired (Discord allows 15 minutes)"),
    (None, False, True, "expired (Discord allows 15 minutes)"),
    (None, False, False, "outlived its client (stopped)"),
    (datetime.timedelta(hours=1), True, False, "outlived its client (stopped)"),
    (datetime.timedelta(seconds=-1), True, False, "expired (Discord allows 15 minutes)"),
]


@pytest.mark.parametrize("reply", [send_secret, stream_secret], ids=["send", "stream"])
@pytest.mark.parametrize("expires_in, naive, expired, why", KEPT_EXPIRY,
                         ids=["expires later", "expired since", "expired then", "no expiry",
                              "naive, expires later", "naive, expired since"])
async def test_stop_keeps_a_private_invocation_without_its_interaction(
        gg, log, slash_discord, reply, expires_in, naive, expired, why):
    bot, task, client = await ready_bot(gg, log, slash_discord, slash_private=True)
    private_client(client)
    bot.set_message_handler(lambda record: None)
    invoked = PrivateInteraction("kept", id=7001)
    invoked.token = "interaction-s3cret"
    if expires_in is not None:
        invoked.expires_at = datetime.datetime.now(datetime.timezone.utc) + expires_in
        if naive:
            invoked.expires_at = invoked.expires_at.replace(tzinfo=None)
    await client.on_interaction(invoked)
    invoked.expired = expired
    gone = weakref.ref(invoked)
    del invoked
    await bot.stop()
    await task
    gc.collect()
    assert gone() is None
    (kept,), = bot._slash_pending[CHAT]
    assert (kept.id, kept.channel_id, kept.guild_id, kept.user.id) == (7001, CHANNEL, 4000, 2000)
    assert "interaction-s3cret" not in repr(kept) and not hasattr(kept, "token")
    assert await reply(bot) is True
    assert [c.sent for c in client.dms.values()] == [["secret"]]
    assert log.lines[-1] == ("info", f"Slash command invocation 7001 {why}; the private reply "
                                     "goes to its user's DM")
    assert bot._slash_pending == {}


def test_the_private_paths_balance_their_references(gg, slash_discord):
    async def scenario():
        log = fakes.RecordingLogger()
        bot, task, client = await ready_bot(gg, log, slash_discord, slash_private=True)
        private_client(client)
        bot.set_message_handler(lambda record: None)
        live = PrivateInteraction("x", id=7001)
        late = PrivateInteraction("late", id=7002)
        public = PrivateInteraction("open", id=7003, private=False)
        await client.on_interaction(live)
        await client.on_interaction(late)
        await client.on_interaction(public)
        await client.on_interaction(PrivateInteraction("gone", id=7004, unknown=True))
        late.expired = True
        await client.on_interaction(PrivateInteraction(" ", id=7005))  # never pending
        for text in ("y" * 2500, "z", "w"):
            await bot.send_message(ChatResponse(chat_id=CHAT, text=text))
        await client.on_interaction(PrivateInteraction("s", id=7006, unknown=True))
        await client.on_interaction(PrivateInteraction("left", id=7007))
        await bot.stream_message(ChatResponse(chat_id=CHAT, text=""), ["s" * 2500])
        await bot.stop()
        await task
        await bot.send_message(ChatResponse(chat_id=CHAT, text="after stop"))
        slash_discord.clients.remove(client)  # the fake library's record of it
        return live, public, client

    live, public, client = asyncio.run(scenario())
    # In order: the live private one's answers are ephemeral, the expired
    # one's goes to the user's DM, the public one's is public; the stream
    # to the unknown one, and the reply after stop(), go to the DM.
    assert live.answers == [("defer", True, True), ("original", "y" * 2000),
                            ("followup", "y" * 500, True)]
    assert public.answers == [("defer", True, False), ("original", "w")]
    assert [c.sent for c in client.dms.values()] == [["z", "s" * 2000, "s" * 500, "after stop"]]
    assert client.channels[CHANNEL].sent == []
    assert_balanced(scenario)


def test_the_paths_that_put_a_private_invocation_back_balance_their_references(
        gg, slash_discord):
    async def scenario():
        log = fakes.RecordingLogger()
        bot, task, client = await ready_bot(gg, log, slash_discord, slash_private=True)
        private_client(client)
        bot.set_message_handler(lambda record: None)
        invoked = PrivateInteraction("x", id=7001)
        await client.on_interaction(invoked)
        invoked.is_expired = raising_once(lambda: False)
        answered = [await send_secret(bot)]
        answered.append(await bot.stream_message(ChatResponse(chat_id=CHAT, text=""), [""]))
        invoked.expires_at = (datetime.datetime.now(datetime.timezone.utc)
                              + datetime.timedelta(hours=1)).replace(tzinfo=None)
        await bot.stop()
        await task
        answered.append(await send_secret(bot))
        slash_discord.clients.remove(client)  # the fake library's record of it
        return answered, invoked.answers, [c.sent for c in client.dms.values()]

    # Its expiry unreadable, then nothing streamed: pending each time; kept
    # across stop() with a naive expiry, answered in its user's DM.
    answered, answers, dms = asyncio.run(scenario())
    assert answered == [False, False, True]
    assert answers == [("defer", True, True)] and dms == [["secret"]]
    assert_balanced(scenario)


def held_ids(bot):
    """The pending invocations' ids by chat; a private one is kept as a 1-tuple."""
    return {chat: [(entry[0].id, "private") if isinstance(entry, tuple) else (entry.id, "public")
                   for entry in held] for chat, held in bot._slash_pending.items()}


class Finalising:
    """A pending entry whose finaliser runs `change` (no cycle keeps it alive)."""

    def __init__(self, change):
        self.change = change

    def __del__(self):
        self.change()


@pytest.mark.parametrize("change, after", [
    pytest.param(None, {CHAT: [(7001, "private")]}, id="plain"),
    # Dropping an entry runs code that empties the list under the loop.
    pytest.param(lambda pending: pending[CHAT].clear(), {}, id="emptied"),
    # ... or takes the chat out of the table.
    pytest.param(lambda pending: pending.pop(CHAT), {}, id="popped"),
    # ... or both.
    pytest.param(lambda pending: pending.pop(CHAT).clear(), {}, id="popped and emptied"),
])
async def test_stop_drops_all_but_the_private_invocations(gg, log, slash_discord, change, after):
    bot, task, client = await ready_bot(gg, log, slash_discord, slash_private=True)
    bot.set_message_handler(lambda record: None)
    await client.on_interaction(PrivateInteraction("kept", id=7001))
    await client.on_interaction(PrivateInteraction("public", id=7002, private=False))
    assert held_ids(bot) == {CHAT: [(7001, "private"), (7002, "public")]}
    if change is not None:
        pending = bot._slash_pending
        pending[CHAT].append(Finalising(lambda: change(pending)))
    await bot.stop()
    await task
    assert held_ids(bot) == after
