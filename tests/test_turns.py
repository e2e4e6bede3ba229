"""One response at a time per target: overlapping send_message calls to
one target go out whole, in arrival order, other targets do not wait, and
every way a turn can end passes it on."""

import asyncio
import contextlib
import gc

import pytest

import fakes
from conftest import Boom, assert_balanced, module_entries
from fakes import drive
from parley.base import ChatResponse
from test_send_message import pieces


@pytest.fixture
def connected(connected):
    """The adapter and its client; nothing here reaches the host."""
    adapter, client, received = connected
    return adapter, client


def channel_at(client, id):
    client.channels[id] = channel = fakes.Channel(id)
    return channel


def reply(adapter, chat_id, text):
    return asyncio.create_task(adapter.send_message(ChatResponse(chat_id=chat_id, text=text)))


async def test_overlapping_responses_go_out_whole_in_arrival_order(connected):
    adapter, client = connected
    channel = channel_at(client, 3000)
    texts = [letter * 4500 for letter in "ABC"]
    results = await asyncio.gather(*(reply(adapter, 3000, t) for t in texts))
    assert results == [True] * 3
    assert channel.sent == [p for t in texts for p in pieces(t)]


async def test_other_targets_do_not_wait(connected):
    adapter, client = connected
    slow, other = channel_at(client, 3000), channel_at(client, 3001)
    slow.block = asyncio.get_running_loop().create_future()
    held = reply(adapter, 3000, "x" * 4500)
    assert await reply(adapter, 3001, "y" * 4500) is True
    assert other.sent == pieces("y" * 4500) and slow.sent == [] and not held.done()
    slow.block.set_result(None)
    assert await held is True


@pytest.fixture
def asyncio_asked(gg, monkeypatch):
    """Makes the module's asyncio a probe; gives the list of what it is asked."""
    def install():
        asked = []

        class Probe:
            def __getattr__(self, name):
                asked.append(name)
                return getattr(asyncio, name)

        monkeypatch.setattr(gg, "asyncio", Probe())
        return asked

    return install


async def test_many_targets_held_at_once_keep_their_own_order(connected, asyncio_asked):
    # Enough held turns to grow the table several times, each with a second
    # response queued, freed in a scrambled order, ids spread and clustered.
    adapter, client = connected
    loop = asyncio.get_running_loop()
    ids = [3000 + 7 * i for i in range(60)] + [2**40 + i for i in range(40)] + [2**70]
    channels = {i: channel_at(client, i) for i in ids}
    for channel in channels.values():
        channel.block = loop.create_future()
    first = [reply(adapter, i, "A" * 2500) for i in ids]
    second = [reply(adapter, i, "B" * 2500) for i in ids]
    await asyncio.sleep(0)
    for i in ids[1::3] + ids[::3][::-1] + ids[2::3]:
        channels[i].block.set_result(None)
        await asyncio.sleep(0)
    done = await asyncio.wait_for(asyncio.gather(*first, *second), 60)  # a lost turn hangs
    assert done == [True] * (2 * len(ids))
    assert all(channels[i].sent == pieces("A" * 2500) + pieces("B" * 2500) for i in ids)
    # Every turn was given back: a send to any target takes its turn at once.
    asked = asyncio_asked()
    for i in ids:
        assert await adapter.send_message(ChatResponse(chat_id=i, text="c")) is True
    assert asked == []


async def test_uncontended_sends_ask_nothing_of_asyncio(connected, asyncio_asked):
    adapter, client = connected
    channel = channel_at(client, 3000)
    asked = asyncio_asked()
    for text in ("one", "x" * 4500):
        assert await adapter.send_message(ChatResponse(chat_id=3000, text=text)) is True
    assert asked == []
    channel.block = asyncio.get_running_loop().create_future()
    first, second = reply(adapter, 3000, "a"), reply(adapter, 3000, "b")
    await asyncio.sleep(0)
    assert asked == ["get_running_loop"]
    channel.block.set_result(None)
    assert await asyncio.gather(first, second) == [True, True]
    assert channel.sent[-2:] == ["a", "b"]


class FailsOnce(fakes.Channel):
    """Fails the `failing_call`-th call of send, counting failed calls too."""

    calls = 0
    failing_call = None

    async def send(self, content):
        self.calls += 1
        if self.calls == self.failing_call:
            raise self.error
        await super().send(content)


async def test_a_failure_midway_passes_the_turn_on(connected, log):
    adapter, client = connected
    client.channels[3000] = channel = FailsOnce(3000)
    channel.failing_call, channel.error = 2, Boom("rate limited")
    first, second = reply(adapter, 3000, "A" * 4500), reply(adapter, 3000, "B" * 2500)
    assert await asyncio.gather(first, second) == [False, True]
    assert channel.sent == ["A" * 2000, "B" * 2000, "B" * 500]
    assert log.lines == [("error", "send message failed: rate limited")]


async def test_cancelled_holder_and_cancelled_waiter_pass_the_turn_on(connected):
    adapter, client = connected
    channel = channel_at(client, 3000)
    channel.block = asyncio.get_running_loop().create_future()
    holder = reply(adapter, 3000, "A" * 4500)
    waiter = reply(adapter, 3000, "B")
    last = reply(adapter, 3000, "C")
    await asyncio.sleep(0)
    channel.block = None  # the holder stays on the future it awaits
    waiter.cancel()
    holder.cancel()
    entries = []
    for task in (holder, waiter):
        with pytest.raises(asyncio.CancelledError) as info:
            await task
        entries.append(module_entries(info.value))
    assert await last is True and channel.sent == ["C"]
    # The holder was sending its first piece; the waiter was waiting for the turn.
    assert entries == [[(134, "send_message")], [(126, "send_message")]]


# --- coroutines driven by hand ------------------------------------------------

def step(coro):
    """Runs a coroutine by hand up to its first suspension; returns what it yielded."""
    return coro.send(None)


async def test_a_woken_waiter_that_ends_before_it_runs_passes_the_turn_on(connected):
    adapter, client = connected
    channel = channel_at(client, 3000)
    channel.block = asyncio.get_running_loop().create_future()
    holder = adapter.send_message(ChatResponse(chat_id=3000, text="A"))
    woken = adapter.send_message(ChatResponse(chat_id=3000, text="B"))
    last = adapter.send_message(ChatResponse(chat_id=3000, text="C"))
    assert step(holder) is channel.block
    turn, later = step(woken), step(last)
    channel.block.set_result(None)
    channel.block = None
    assert drive(holder) is True
    # The turn has been handed to `woken`, whose task is cancelled before it runs.
    assert turn.done() and not later.done()
    with pytest.raises(asyncio.CancelledError):
        woken.throw(asyncio.CancelledError())
    assert later.done() and drive(last) is True
    assert channel.sent == ["A", "C"]


@pytest.mark.parametrize("end", ["close", "collect"])
async def test_a_holder_closed_or_collected_passes_the_turn_on(connected, end):
    adapter, client = connected
    channel = channel_at(client, 3000)
    channel.block = asyncio.get_running_loop().create_future()
    holder = adapter.send_message(ChatResponse(chat_id=3000, text="A"))
    step(holder)
    waiting = reply(adapter, 3000, "B")
    await asyncio.sleep(0)
    channel.block = None
    if end == "close":
        holder.close()
    else:
        del holder
        gc.collect()
    assert await waiting is True and channel.sent == ["B"]


async def test_a_waiter_closed_leaves_the_queue(connected):
    adapter, client = connected
    channel = channel_at(client, 3000)
    channel.block = asyncio.get_running_loop().create_future()
    holder = reply(adapter, 3000, "A")
    await asyncio.sleep(0)
    gone = adapter.send_message(ChatResponse(chat_id=3000, text="B"))
    step(gone)
    last = reply(adapter, 3000, "C")
    await asyncio.sleep(0)
    gone.close()
    channel.block.set_result(None)
    channel.block = None
    assert await asyncio.gather(holder, last) == [True, True]
    assert channel.sent == ["A", "C"]


# --- reference counts ---------------------------------------------------------

def test_turns_balance_reference_counts(gg, fake_discord):
    async def scenario():
        adapter = gg.GuildGate(token="s3cret-token", logger=fakes.RecordingLogger())
        task = asyncio.create_task(adapter.start())
        await asyncio.sleep(0)
        client = fake_discord.clients.pop()
        channel = channel_at(client, 3000)
        channel.block = asyncio.get_running_loop().create_future()
        tasks = [reply(adapter, 3000, t) for t in ("A" * 2500, "B", "C")]
        await asyncio.sleep(0)
        tasks[1].cancel()
        channel.block.set_result(None)
        channel.block = None
        # Awaited one by one: gather's own bookkeeping grows the debug
        # interpreter's reference total for a while.
        for waited in tasks:
            with contextlib.suppress(asyncio.CancelledError):
                await waited
        client.remote_users[5000] = fakes.User(5000)
        await adapter.send_message(ChatResponse(chat_id=5000, text="hi"))
        await adapter.send_message(ChatResponse(chat_id=6000, text="hi"))
        await adapter.stop()
        await task

    assert_balanced(scenario)
