"""typing=True and the host's replies, against the recording Discord library:
the first piece of a reply to the message's chat leaves the typing context
before the handler returns, and the handler's end then leaves nothing twice.
What the context shows while the handler runs, and its failures, are in
test_inbound_extras.py; the round trip through the real discord.py is in
test_inbound_extras_roundtrip.py."""

import asyncio
import gc
import weakref

import pytest

import fakes
from conftest import assert_balanced, started
from parley.base import ChatResponse

TOKEN = "typing-s3cret-token"
ALICE = fakes.User(2000, "alice", "Alice A.")
NO_EXC = ("exit", (None, None, None))
LONG = "x" * 4500  # three pieces


class Watched(fakes.Channel):
    """A channel whose typing events and sent pieces are kept in one list,
    in the order they happened."""

    async def send(self, content, **options):
        await super().send(content, **options)
        self.typing_events.append("piece")


class WatchedDM(Watched, fakes.DMChannel):
    pass


def guild(content, channel_id=3000, channel=None):
    return fakes.Message(content, author=ALICE, channel=channel or Watched(channel_id),
                         guild=fakes.Guild(4000))


def dm(content):
    return fakes.Message(content, author=ALICE, channel=WatchedDM(5000))


def entering_typers():
    """The typing contexts still being entered (their post not yet answered)."""
    return [t for t in asyncio.all_tasks()
            if not t.done() and t.get_coro().__qualname__ == "Typing.__aenter__"]


class Bot:
    """A started adapter with typing on whose handler sends `replies` (chat
    id, text) and then waits until the test lets it return. The handler is
    called while the typing post is under way; unless `wait_typing` is
    false, it first waits until the indicator is shown, so that its replies
    come after it."""

    def __init__(self, gg, log, fake_discord, replies=(), **settings):
        self.adapter = gg.GuildGate(token=TOKEN, logger=log, typing=True, **settings)
        self.fake_discord = fake_discord
        self.replies = replies
        self.results = []
        self.replied = asyncio.Event()
        self.release = asyncio.Event()
        self.arrivals = asyncio.Queue()  # each record's text, as its handler starts
        self.wait_typing = True
        self.adapter.set_message_handler(self.host)

    async def host(self, record):
        if self.wait_typing:
            await asyncio.gather(*entering_typers(), return_exceptions=True)
        self.arrivals.put_nowait(record.text)
        for chat_id, text in self.replies:
            self.results.append(await self.adapter.send_message(
                ChatResponse(chat_id=chat_id, text=text)))
        self.replied.set()
        await self.release.wait()

    async def __aenter__(self):
        self.task, self.client = await started(self.adapter, self.fake_discord)
        return self

    async def __aexit__(self, *exc_info):
        await self.adapter.stop()
        await self.task

    def known(self, *targets):
        for target in targets:
            (self.client.users if isinstance(target, fakes.User) else self.client.channels)[
                target.id] = target


# (message, reply chat id, reply texts, the typing events once the replies are
# out, while the handler still waits)
REPLY_CASES = {
    "channel": (guild, "3000", ["hi"], ["enter", "piece", NO_EXC]),
    "int chat id": (guild, 3000, ["hi"], ["enter", "piece", NO_EXC]),
    "pieces": (guild, "3000", [LONG], ["enter", "piece", NO_EXC, "piece", "piece"]),
    "two replies": (guild, "3000", ["one", "two"], ["enter", "piece", NO_EXC, "piece"]),
    "dm channel": (dm, "5000", ["hi"], ["enter", "piece", NO_EXC]),
    # A reply to a DM may name its user: the same chat.
    "dm user": (dm, str(ALICE.id), ["hi"], ["enter", NO_EXC]),
    # In a guild the author's id names another chat (their DM).
    "guild author": (guild, str(ALICE.id), ["hi"], ["enter"]),
    "other channel": (guild, "3001", ["hi"], ["enter"]),
    "no reply": (guild, None, [], ["enter"]),
}


@pytest.mark.parametrize("make, chat_id, texts, events", REPLY_CASES.values(),
                         ids=REPLY_CASES.keys())
async def test_the_first_piece_of_a_reply_to_the_chat_ends_typing(gg, log, fake_discord, make,
                                                                  chat_id, texts, events):
    message = make("!a")
    channel = message.channel
    async with Bot(gg, log, fake_discord, [(chat_id, text) for text in texts]) as bot:
        bot.known(channel, ALICE, Watched(3001))
        handling = asyncio.create_task(bot.client.on_message(message))
        await bot.replied.wait()
        assert channel.typing_events == events
        assert bot.results == [True] * len(texts)
        bot.release.set()
        assert await handling is None
        # Left once: by the reply, or else as the handler returned.
        assert channel.typing_events == events + ([] if NO_EXC in events else [NO_EXC])
        assert vars(bot.adapter)["_typing_open"] == {}
    assert ALICE.sent == (texts if chat_id == str(ALICE.id) else [])
    ALICE.sent.clear()
    assert [level for level, _ in log.lines] == ["info"]


async def test_a_failed_send_keeps_typing_until_a_reply_goes_out(gg, log, fake_discord):
    message = guild("!a")
    message.channel.fail_on = 1
    async with Bot(gg, log, fake_discord, [("3000", "lost")]) as bot:
        bot.known(message.channel)
        handling = asyncio.create_task(bot.client.on_message(message))
        await bot.replied.wait()
        assert bot.results == [False] and message.channel.typing_events == ["enter"]
        message.channel.fail_on = None
        assert await bot.adapter.send_message(ChatResponse(chat_id="3000", text="found")) is True
        assert message.channel.typing_events == ["enter", "piece", NO_EXC]
        bot.release.set()
        await handling
    assert message.channel.typing_events == ["enter", "piece", NO_EXC]
    assert log.lines[0] == ("error", "send message failed: send failed")

    # Failing until the handler returns: left then.
    message = guild("!b")
    message.channel.fail_on = 1
    async with Bot(gg, log, fake_discord, [("3000", "lost")]) as bot:
        bot.known(message.channel)
        bot.release.set()
        await bot.client.on_message(message)
    assert message.channel.typing_events == ["enter", NO_EXC]


async def test_one_reply_ends_every_typing_context_open_in_the_chat(gg, log, fake_discord):
    # The indicator is the channel's: once the bot's answer is there, the
    # chat no longer sees it typing, whichever message it answers. The
    # messages of one channel (one channel object, as discord.py gives them)
    # share one indicator.
    first, elsewhere = guild("!a"), guild("!c", channel_id=3001)
    second = guild("!b", channel=first.channel)
    async with Bot(gg, log, fake_discord) as bot:
        bot.known(Watched(3000), elsewhere.channel)
        handling = [asyncio.create_task(bot.client.on_message(m))
                    for m in (first, second, elsewhere)]
        for _ in handling:
            await bot.arrivals.get()
        assert await bot.adapter.send_message(ChatResponse(chat_id="3000", text="both")) is True
        assert first.channel.typing_events == second.channel.typing_events == ["enter", NO_EXC]
        assert elsewhere.channel.typing_events == ["enter"]
        # Typing shown after the reply is a new indicator, the next reply's to end.
        third = guild("!d", channel=first.channel)
        handling.append(asyncio.create_task(bot.client.on_message(third)))
        assert await bot.arrivals.get() == "d"
        assert third.channel.typing_events == ["enter", NO_EXC, "enter"]
        assert await bot.adapter.send_message(ChatResponse(chat_id="3000", text="again")) is True
        assert third.channel.typing_events == ["enter", NO_EXC, "enter", NO_EXC]
        bot.release.set()
        await asyncio.gather(*handling)
    assert first.channel.typing_events == ["enter", NO_EXC, "enter", NO_EXC]
    assert elsewhere.channel.typing_events == ["enter", NO_EXC]


async def test_a_handler_cancelled_or_closed_after_the_reply_leaves_nothing_twice(
        gg, log, fake_discord):
    async with Bot(gg, log, fake_discord, [("3000", "hi")]) as bot:
        cancelled = guild("!a")
        bot.known(Watched(3000))
        handling = asyncio.create_task(bot.client.on_message(cancelled))
        await bot.replied.wait()
        handling.cancel()
        with pytest.raises(asyncio.CancelledError):
            await handling
        assert cancelled.channel.typing_events == ["enter", NO_EXC]

        # Driven by hand, the loop does not run: the reply comes while the
        # indicator is still being entered, and gives it up.
        closed = guild("!b")
        bot.replied.clear()
        bot.wait_typing = False
        coro = bot.client.on_message(closed)
        while not bot.replied.is_set():
            coro.send(None)
        entering = entering_typers()
        coro.close()
        assert closed.channel.typing_events == [] and len(entering) == 1
        await asyncio.gather(*entering, return_exceptions=True)
        assert entering[0].cancelled() and closed.channel.typing_events == []
        assert vars(bot.adapter)["_typing_open"] == {}


class Held(fakes.Typing):
    """A context whose typing post is answered only once `gate` is set."""

    def __init__(self, channel, gate):
        super().__init__(channel)
        self.gate = gate

    async def __aenter__(self):
        await self.gate.wait()
        await super().__aenter__()


def held_typers():
    """The Held contexts still being entered."""
    return [t for t in asyncio.all_tasks()
            if not t.done() and t.get_coro().__qualname__ == "Held.__aenter__"]


class Stuck(fakes.Typing):
    async def __aexit__(self, *exc_info):
        self.channel.typing_events.append(("exit", exc_info))
        raise RuntimeError(f"stuck {TOKEN}")


async def test_a_failure_to_leave_is_logged_once_and_the_reply_still_sent(gg, log, fake_discord):
    message = guild("!a")
    message.channel.typing = lambda: Stuck(message.channel)
    async with Bot(gg, log, fake_discord, [("3000", "hi"), ("3000", "more")]) as bot:
        bot.known(message.channel)
        bot.release.set()
        assert await bot.client.on_message(message) is None
        assert bot.results == [True, True]
    assert message.channel.typing_events == ["enter", "piece", NO_EXC, "piece"]
    assert log.lines[0] == ("error", "Cannot show typing: stuck <token hidden>")
    assert [level for level, _ in log.lines] == ["error", "info"]


async def test_python_code_leaving_a_context_may_reply_and_stop_the_adapter(
        gg, log, fake_discord):
    # __aexit__ of the first chat's context sends a reply to the second chat,
    # which leaves that chat's context from inside, and stops the adapter.
    first, second = guild("!a"), guild("!b", channel_id=3001)
    bot = Bot(gg, log, fake_discord)
    inner = []

    class Replying(fakes.Typing):
        async def __aexit__(self, *exc_info):
            self.channel.typing_events.append(("exit", exc_info))
            inner.append(fakes.drive(bot.adapter.send_message(
                ChatResponse(chat_id="3001", text="inner"))))
            fakes.drive(bot.adapter.stop())

    first.channel.typing = lambda: Replying(first.channel)
    async with bot:
        bot.known(first.channel, second.channel)
        handling = [asyncio.create_task(bot.client.on_message(m)) for m in (first, second)]
        for _ in handling:
            await bot.arrivals.get()
        assert await bot.adapter.send_message(ChatResponse(chat_id="3000", text="outer")) is True
        assert inner == [True]
        assert first.channel.typing_events == ["enter", "piece", NO_EXC]
        assert second.channel.typing_events == ["enter", "piece", NO_EXC]
        assert bot.client.closed
        bot.release.set()
        await asyncio.gather(*handling)
    assert first.channel.typing_events == ["enter", "piece", NO_EXC]
    assert second.channel.typing_events == ["enter", "piece", NO_EXC]


async def test_open_typing_keeps_no_adapter_alive(gg, log, fake_discord):
    bot = Bot(gg, log, fake_discord)
    bot.wait_typing = False
    message = guild("!a")
    async with bot:
        coro = bot.client.on_message(message)
        while not bot.replied.is_set():
            coro.send(None)
        assert len(vars(bot.adapter)["_typing_open"]) == 1
        await asyncio.gather(*entering_typers())  # entered: stop() gives up no entering
    gone = weakref.ref(bot.adapter)
    fake_discord.clients.clear()  # the record of clients made would hold it
    # The handler's coroutine, its context and the adapter's table in a
    # cycle with the adapter: the collector takes them all, leaving the
    # context as the coroutine is finalized.
    del bot, coro
    gc.collect()
    assert gone() is None
    assert message.channel.typing_events == ["enter", NO_EXC]


def test_typing_and_replies_keep_references_balanced(gg, fake_discord):
    async def scenario():
        log = fakes.QuietLogger()
        async with Bot(gg, log, fake_discord, [("3000", "hi"), ("3000", LONG),
                                               (str(ALICE.id), "dm"), ("3001", "lost")]) as bot:
            fake_discord.clients.pop()
            failing = Watched(3001)
            failing.fail_on = 1
            bot.known(Watched(3000), ALICE, failing)
            bot.release.set()
            stuck = guild("!s")
            stuck.channel.typing = lambda: Stuck(stuck.channel)
            for message in (guild("!a"), dm("b"), guild("!f", channel_id=3001), stuck):
                await bot.client.on_message(message)
            # A reply sent as the indicator is being entered.
            early, entering = guild("!e"), []
            early.channel.typing = lambda: ReplyingAsEntered(early.channel, bot.adapter, [],
                                                             entering)
            await bot.client.on_message(early)
            await asyncio.gather(*entering, return_exceptions=True)
            # Two handlers of one chat at once, one reply ending both; then
            # one cancelled after its replies.
            bot.release.clear()
            both = [asyncio.create_task(bot.client.on_message(guild(text)))
                    for text in ("!c", "!d")]
            for _ in both:
                await bot.arrivals.get()
            bot.release.set()
            for handling in both:
                await handling
            bot.release.clear()
            bot.replied.clear()
            waiting = asyncio.create_task(bot.client.on_message(guild("!w")))
            await bot.replied.wait()
            waiting.cancel()
            with pytest.raises(asyncio.CancelledError):
                await waiting
            # stop() while an indicator is being entered: given up.
            bot.release.clear()
            bot.replied.clear()
            held = guild("!h", channel_id=3002)
            held.channel.typing = lambda: Held(held.channel, asyncio.Event())
            holding = asyncio.create_task(bot.client.on_message(held))
            await bot.replied.wait()
            await bot.adapter.stop()
            bot.release.set()
            await holding
        ALICE.sent.clear()
        ALICE.options.clear()

    # Warmed up for 100 runs: each message now starts an asyncio task, and
    # after the typing round trips the debug interpreter's caches keep
    # filling for a while (seen over 30 runs each after 5: 97, 55, 35, 30, 9,
    # 20, 7, 8, 2, 5, 4, 3, a count that falls as a cache's does, where a
    # leak's stays).
    assert_balanced(scenario, warmup=100)


async def test_a_handler_that_cannot_be_awaited_leaves_no_typing_behind(gg, log, fake_discord):
    message = guild("!a")
    async with Bot(gg, log, fake_discord) as bot:
        entering = []
        bot.adapter._handle_message = lambda record: entering.extend(entering_typers()) or 5
        with pytest.raises(TypeError, match="can't be awaited"):
            await bot.client.on_message(message)
        # Left while it was being entered: given up, never shown.
        await asyncio.gather(*entering, return_exceptions=True)
        assert len(entering) == 1 and entering[0].cancelled()
        assert message.channel.typing_events == []
        assert vars(bot.adapter)["_typing_open"] == {}


async def test_messages_of_a_chat_share_one_indicator_left_by_the_last(gg, log, fake_discord):
    first = guild("!a")
    second, third = guild("!b", channel=first.channel), dm("c")
    async with Bot(gg, log, fake_discord) as bot:
        handling = [asyncio.create_task(bot.client.on_message(m)) for m in (first, second, third)]
        for _ in handling:
            await bot.arrivals.get()
        assert first.channel.typing_events == ["enter"]  # one indicator for both
        assert third.channel.typing_events == ["enter"]
        table = vars(bot.adapter)["_typing_open"]
        assert table[3000] is not table[5000] and table[5000] is table[ALICE.id]
        handling[0].cancel()
        with pytest.raises(asyncio.CancelledError):
            await handling[0]
        assert first.channel.typing_events == ["enter"]  # the second still works
        bot.release.set()
        await asyncio.gather(*handling[1:])
        assert first.channel.typing_events == ["enter", NO_EXC]
        assert third.channel.typing_events == ["enter", NO_EXC]
        assert vars(bot.adapter)["_typing_open"] == {}


async def test_the_handler_is_called_while_the_indicator_is_entered(gg, log, fake_discord):
    # The typing post is not waited for, and a handler done before it is
    # answered gives the indicator up: its entering is cancelled.
    message = guild("!a")
    seen = []
    async with Bot(gg, log, fake_discord) as bot:
        bot.wait_typing = False
        bot.release.set()

        async def host(record):
            seen.append((list(message.channel.typing_events), len(entering_typers())))
            await Bot.host(bot, record)

        bot.adapter.set_message_handler(host)
        assert await bot.client.on_message(message) is None
        entering = entering_typers()
        assert seen == [([], 1)] and len(entering) == 1
        assert message.channel.typing_events == []
        assert vars(bot.adapter)["_typing_open"] == {}  # left: a reply has nothing to end
        await asyncio.gather(*entering, return_exceptions=True)
        assert entering[0].cancelled() and message.channel.typing_events == []


class ReplyingAsEntered(fakes.Typing):
    """A context whose entering, in its first step, sends a reply to its
    channel by hand; `sent` gets the reply's result, `entering` the task."""

    def __init__(self, channel, adapter, sent, entering):
        super().__init__(channel)
        self.adapter, self.sent, self.entering = adapter, sent, entering

    async def __aenter__(self):
        self.entering.append(asyncio.current_task())
        self.sent.append(fakes.drive(self.adapter.send_message(
            ChatResponse(chat_id=str(self.channel.id), text="early"))))
        await super().__aenter__()


async def test_a_reply_sent_as_the_context_is_being_entered_gives_it_up(
        gg, log, fake_discord):
    # The entering starts eagerly: Python code its first step runs (here a
    # reply to the chat, sent by hand) finds the indicator still being
    # entered, and its entering is cancelled once its task is made, never
    # its context left before it is entered (a discord.py context left
    # before it is entered fails, and the repeats it starts as it is entered
    # then never stop).
    message = guild("!a")
    bot = Bot(gg, log, fake_discord)
    bot.wait_typing = False
    sent, entering = [], []
    message.channel.typing = lambda: ReplyingAsEntered(message.channel, bot.adapter, sent,
                                                       entering)
    async with bot:
        bot.known(message.channel)
        bot.release.set()
        assert await bot.client.on_message(message) is None
        await asyncio.gather(*entering, return_exceptions=True)
        assert sent == [True] and entering[0].cancelled()
        assert message.channel.typing_events == ["piece"]
        assert vars(bot.adapter)["_typing_open"] == {}
    assert [level for level, _ in log.lines] == ["info"]


async def test_stop_gives_up_the_indicators_still_being_entered(gg, log, fake_discord):
    # stop() while one chat's typing post waits for its answer and another
    # chat's indicator is shown: the first is given up (its entering
    # cancelled, never shown, nothing logged), the second is left by its
    # handler's end.
    gate = asyncio.Event()
    waiting, shown = guild("!a"), dm("b")
    waiting.channel.typing = lambda: Held(waiting.channel, gate)
    bot = Bot(gg, log, fake_discord)
    async with bot:
        handling = [asyncio.create_task(bot.client.on_message(m)) for m in (waiting, shown)]
        for _ in handling:
            await bot.arrivals.get()  # each once the DM's indicator is shown
        held = held_typers()
        assert len(held) == 1 and shown.channel.typing_events == ["enter"]
        await bot.adapter.stop()
        await asyncio.gather(*held, return_exceptions=True)
        assert held[0].cancelled() and vars(bot.adapter)["_typing_open"] == {}
        gate.set()
        bot.release.set()
        await asyncio.gather(*handling)
        assert waiting.channel.typing_events == []
        assert shown.channel.typing_events == ["enter", NO_EXC]
    assert [line for line in log.lines if line[0] != "info"] == []

    # stop() run by Python code in the entering's first step: the entering
    # is given up as soon as its task is made.
    entering = []

    class Stopping(fakes.Typing):
        async def __aenter__(self):
            entering.append(asyncio.current_task())
            fakes.drive(bot.adapter.stop())
            await super().__aenter__()

    stopped = guild("!c")
    stopped.channel.typing = lambda: Stopping(stopped.channel)
    bot = Bot(gg, log, fake_discord)
    bot.wait_typing = False
    async with bot:
        bot.release.set()
        assert await bot.client.on_message(stopped) is None
        assert bot.client.closed and len(entering) == 1
        await asyncio.gather(*entering, return_exceptions=True)
        assert entering[0].cancelled() and stopped.channel.typing_events == []
        assert vars(bot.adapter)["_typing_open"] == {}
    assert [line for line in log.lines if line[0] != "info"] == []
