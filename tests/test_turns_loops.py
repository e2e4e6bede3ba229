"""One adapter used from several event loops, each in a thread of its own: the
turn of a target passes from a sender on one loop to a sender on another,
which is woken on its own loop, and a loop closed while one of its sends waits
for the turn does not keep the turn from the senders behind it."""

import asyncio
import contextlib
import selectors
import sys
import threading

import pytest

import fakes
from conftest import assert_balanced
from parley.base import ChatResponse

# Only a guard against a hang, never what is tested: every wait below ends as
# soon as what it waits for happens. A loop in a thread of its own has nothing
# scheduled but what a test gives it, so a send on it that is never woken
# waits until the guard gives up.
GUARD = 120


class TellingSelector(selectors.DefaultSelector):
    """Calls `on_idle`, once, when its loop next waits with nothing to do
    (a select without a timeout): nothing can wake the loop then but a write
    to its self-pipe, which is what call_soon_threadsafe does."""

    on_idle = None

    def select(self, timeout=None):
        if timeout is None and self.on_idle is not None:
            on_idle, self.on_idle = self.on_idle, None
            on_idle()
        return super().select(timeout)


class LoopThread:
    """An event loop running in a thread of its own."""

    def __init__(self):
        self.selector = TellingSelector()
        self.loop = asyncio.SelectorEventLoop(self.selector)
        self.thread = threading.Thread(target=self.loop.run_forever, daemon=True)
        self.thread.start()

    def run(self, coro):
        """Runs `coro` on this loop; a future of the calling loop for its result."""
        return asyncio.wrap_future(asyncio.run_coroutine_threadsafe(coro, self.loop))

    def run_to_idle(self, coro):
        """Runs `coro` on this loop; two futures of the calling loop: one
        resolved once this loop, having started `coro`, waits with nothing
        to do, and one for the result of `coro`."""
        here = asyncio.get_running_loop()
        idle = here.create_future()

        async def started():
            task = asyncio.ensure_future(coro)
            self.selector.on_idle = lambda: here.call_soon_threadsafe(idle.set_result, None)
            return await task

        return idle, self.run(started())

    def stop(self):
        """Stops the loop (it runs what it has ready first) and its thread."""
        if self.thread.is_alive():
            self.loop.call_soon_threadsafe(self.loop.stop)
            self.thread.join()

    def close(self):
        self.stop()
        self.loop.close()


@pytest.fixture
def loop_threads():
    """Makes loops in threads of their own; stops and closes them all at the end."""
    made = []

    def make():
        made.append(LoopThread())
        return made[-1]

    yield make
    for other in made:
        other.close()


def channel_at(client, id):
    client.channels[id] = channel = fakes.Channel(id)
    return channel


def send(adapter, text):
    return adapter.send_message(ChatResponse(chat_id=3000, text=text))


async def queue_send(adapter, text, sends):
    """On the loop that runs it: starts a send and lets it take its first step
    (it takes the turn, or queues for it); keeps its task in `sends`."""
    sends.append(asyncio.create_task(send(adapter, text)))
    await asyncio.sleep(0)


async def results(sends):
    return [await task for task in sends]


async def held_turn(adapter, channel, text):
    """On the loop that runs it: a send that takes the turn and stays in its
    first piece until the future it returns (of that loop) is resolved."""
    channel.block = asyncio.get_running_loop().create_future()
    holder = asyncio.create_task(send(adapter, text))
    await asyncio.sleep(0)
    return holder, channel.block


async def on_test_loop(coro):
    return await coro


# Where the send that holds the turn runs; the one queued behind it runs on a
# loop of its own, which nothing else wakes.
HOLDERS = ["the test's loop", "another thread's loop"]


@pytest.mark.parametrize("holder_at", HOLDERS)
async def test_a_send_queued_on_another_loop_is_woken_on_its_own(connected, loop_threads, holder_at):
    adapter, client, _ = connected
    channel = channel_at(client, 3000)
    here = asyncio.get_running_loop()
    holding = loop_threads() if holder_at == HOLDERS[1] else None
    run = holding.run if holding else on_test_loop
    holder, block = await run(held_turn(adapter, channel, "A"))
    idle, waiting = loop_threads().run_to_idle(send(adapter, "B"))
    await asyncio.wait_for(idle, GUARD)
    # Its loop sleeps with the send "B" waiting for the turn, and nothing but
    # the hand-over of the turn can wake it.
    assert not waiting.done()
    channel.block = None
    (holding.loop if holding else here).call_soon_threadsafe(block.set_result, None)
    assert await run(results([holder])) == [True]
    assert await asyncio.wait_for(waiting, GUARD) is True
    assert channel.sent == ["A", "B"]


def texts_of(name, count=50):
    # Two pieces each, so that interleaved replies would show.
    return [f"{name}{i:02d}".ljust(2500, name) for i in range(count)]


def pieces(text):
    return [text[i:i + 2000] for i in range(0, len(text), 2000)]


@contextlib.contextmanager
def switching_often():
    """Makes the interpreter pass between threads far more often than it does
    by default, so that the sends of two threads overlap."""
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    try:
        yield
    finally:
        sys.setswitchinterval(interval)


async def send_all(adapter, texts, start):
    start.wait(GUARD)  # both threads begin together
    sends = []
    for text in texts:
        await queue_send(adapter, text, sends)
    return await results(sends)


async def test_two_threads_sending_fifty_replies_each_to_one_target_keep_their_order(connected, loop_threads):
    adapter, client, _ = connected
    channel = channel_at(client, 3000)
    texts = {name: texts_of(name) for name in "PQ"}
    start = threading.Barrier(2)
    with switching_often():
        done = [loop_threads().run(send_all(adapter, texts[name], start)) for name in texts]
        assert await asyncio.wait_for(asyncio.gather(*done), GUARD) == [[True] * 50] * 2
    # Every reply went out whole; each thread's in the order it sent them.
    replies = [a + b for a, b in zip(channel.sent[::2], channel.sent[1::2])]
    assert sorted(replies) == sorted(texts["P"] + texts["Q"])
    for name in texts:
        assert [r for r in replies if r[0] == name] == texts[name]


async def test_replies_queued_alternately_from_two_loops_go_out_in_that_order(connected, loop_threads):
    # Every hand-over crosses from one loop to the other.
    adapter, client, _ = connected
    channel = channel_at(client, 3000)
    holder, block = await held_turn(adapter, channel, "A")
    threads = {name: (loop_threads(), []) for name in "PQ"}
    texts = {name: texts_of(name) for name in threads}
    for pair in zip(texts["P"], texts["Q"]):
        for text in pair:
            other, sends = threads[text[0]]
            await asyncio.wait_for(other.run(queue_send(adapter, text, sends)), GUARD)
    idle, done = zip(*(other.run_to_idle(results(sends)) for other, sends in threads.values()))
    await asyncio.wait_for(asyncio.gather(*idle), GUARD)
    channel.block = None
    block.set_result(None)
    assert await holder is True
    assert await asyncio.wait_for(asyncio.gather(*done), GUARD) == [[True] * 50] * 2
    assert channel.sent == ["A"] + [p for pair in zip(texts["P"], texts["Q"]) for t in pair for p in pieces(t)]


@pytest.fixture
def unraisable(monkeypatch):
    seen = []
    monkeypatch.setattr(sys, "unraisablehook", seen.append)
    return seen


@pytest.mark.parametrize("closed", ["before the hand-over", "with the hand-over queued on it"])
async def test_a_waiter_whose_loop_was_closed_does_not_strand_the_turn(connected, loop_threads,
                                                                       unraisable, closed):
    adapter, client, _ = connected
    channel = channel_at(client, 3000)
    holder, block = await held_turn(adapter, channel, "A")
    gone, sends = loop_threads(), []
    await asyncio.wait_for(gone.run(queue_send(adapter, "B", sends)), GUARD)
    last = asyncio.create_task(send(adapter, "C"))
    await asyncio.sleep(0)
    gone.stop()  # with the send "B" still waiting for the turn
    if closed == "before the hand-over":
        gone.loop.close()
    channel.block = None
    block.set_result(None)
    assert await holder is True
    if closed != "before the hand-over":
        # The turn is on its way to "B", on a loop that is not running.
        await asyncio.sleep(0)
        assert not last.done()
        gone.loop.close()
    assert await asyncio.wait_for(last, GUARD) is True
    assert channel.sent == ["A", "C"]
    sends.pop()._log_destroy_pending = False  # never to run: its loop is closed
    # A closed loop is no failure to report: its send is gone with it.
    assert unraisable == []


def test_hand_overs_across_loops_balance_reference_counts(gg, fake_discord):
    waiting = LoopThread()

    async def scenario():
        adapter = gg.GuildGate(token="s3cret-token", logger=fakes.RecordingLogger())
        task = asyncio.create_task(adapter.start())
        await asyncio.sleep(0)
        channel = channel_at(fake_discord.clients.pop(), 3000)
        for ends in ("woken", "loop closed"):
            holder, block = await held_turn(adapter, channel, "A")
            other, sends = waiting if ends == "woken" else LoopThread(), []
            await asyncio.wait_for(other.run(queue_send(adapter, "B", sends)), GUARD)
            last = asyncio.create_task(send(adapter, "C"))
            await asyncio.sleep(0)
            if ends != "woken":
                other.stop()
            channel.block = None
            block.set_result(None)
            await holder
            if ends == "woken":
                await asyncio.wait_for(other.run(results(sends)), GUARD)
            else:
                other.loop.close()
                sends.pop()._log_destroy_pending = False  # never to run: its loop is closed
            await asyncio.wait_for(last, GUARD)
        await adapter.stop()
        await task

    try:
        assert_balanced(scenario)
    finally:
        waiting.close()
