"""Delivery against a recording Discord library: ids that no cache knows, one
response at a time per target, and clients that start leaves behind."""

import asyncio
import contextlib
import gc
import types

import pytest

import fakes
from conftest import assert_balanced, module_entries
from parley.base import ChatResponse


class Boom(Exception):
    pass


@pytest.fixture
async def connected(gg, log, fake_discord):
    adapter = gg.GuildGate(token="s3cret-token", logger=log)
    task = asyncio.create_task(adapter.start())
    await asyncio.sleep(0)
    yield adapter, fake_discord.clients[-1]
    await adapter.stop()
    await task


def pieces(text):
    return [text[i:i + 2000] for i in range(0, len(text), 2000)] or [""]


# --- ids that neither cache knows --------------------------------------------------

def dm_channel(client):
    client.remote_channels[5000] = channel = fakes.PartialMessageable(5000, known=True)
    return channel


def remote_user(client):
    client.remote_users[5000] = user = fakes.User(5000, "carol")
    return user


FALLBACKS = {
    # name: (setup giving the object that receives the text, result, requests, log)
    "dm channel by chat id": (dm_channel, True, [("partial", 5000)], []),
    "user no longer cached": (remote_user, True, [("partial", 5000), ("fetch_user", 5000)], []),
    "neither": (lambda client: None, False, [("partial", 5000), ("fetch_user", 5000)],
                [("error", "Cannot find channel/user: 5000")]),
}


@pytest.mark.parametrize("text", ["hi", "x" * 4500], ids=["one piece", "three pieces"])
@pytest.mark.parametrize("case", FALLBACKS)
async def test_ids_no_cache_knows(connected, log, case, text):
    adapter, client = connected
    setup, outcome, requests, lines = FALLBACKS[case]
    target = setup(client)
    assert await adapter.send_message(ChatResponse(chat_id="5000", text=text)) is outcome
    assert client.lookups == [("channel", 5000), ("user", 5000)]
    assert client.requests == requests and log.lines == lines
    if target is not None:
        assert target.sent == pieces(text)


@pytest.mark.parametrize("failure, line", [
    ("partial", "send message failed: no partials"),
    ("send", "send message failed: 404 Not Found (error code: 10008): Unknown Message"),
    ("fetch", "send message failed: 503 upstream"),
    ("no NotFound", "send message failed: 'types.SimpleNamespace' object has no attribute 'NotFound'"),
])
async def test_other_failures_on_the_way_are_send_failures(connected, log, fake_discord, failure, line):
    adapter, client = connected
    if failure == "partial":
        def refuse(id):
            raise Boom("no partials")
        client.get_partial_messageable = refuse
    elif failure == "send":
        channel = dm_channel(client)
        channel.fail_on, channel.error = 1, fakes.NotFound(10008, "Unknown Message")
    elif failure == "fetch":
        async def unavailable(id):
            raise Boom("503 upstream")
        client.fetch_user = unavailable
    else:
        del fake_discord.NotFound
    assert await adapter.send_message(ChatResponse(chat_id=5000, text="hi")) is False
    assert log.lines == [("error", line)]


@pytest.mark.parametrize("break_at, line", [
    (lambda client: setattr(client, "get_partial_messageable", None), 125),
    (lambda client: setattr(client, "fetch_user", None), 137),
])
async def test_new_steps_report_their_line(connected, log, break_at, line):
    adapter, client = connected
    break_at(client)

    def error(text):
        raise KeyError("logger broke")

    log.error = error
    with pytest.raises(KeyError) as info:
        await adapter.send_message(ChatResponse(chat_id=5000, text="hi"))
    assert module_entries(info.value) == [(145, "send_message")]
    assert module_entries(info.value.__context__) == [(line, "send_message")]


async def test_a_piece_after_the_first_does_not_fall_back(connected, log):
    adapter, client = connected
    channel = dm_channel(client)
    channel.fail_on, channel.error = 2, fakes.NotFound(10003, "Unknown Channel")
    assert await adapter.send_message(ChatResponse(chat_id=5000, text="x" * 4500)) is False
    assert channel.sent == ["x" * 2000] and client.requests == [("partial", 5000)]
    assert log.lines == [("error", "send message failed: 404 Not Found (error code: 10003): "
                                   "Unknown Channel")]


# --- one response at a time per target ------------------------------------------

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


@types.coroutine
def suspend():
    yield


def drive(coro):
    """Runs a coroutine by hand up to its first suspension; returns what it yielded."""
    return coro.send(None)


def finish(coro):
    while True:
        try:
            coro.send(None)
        except StopIteration as done:
            return done.value


async def test_a_woken_waiter_that_ends_before_it_runs_passes_the_turn_on(connected):
    adapter, client = connected
    channel = channel_at(client, 3000)
    channel.block = asyncio.get_running_loop().create_future()
    holder = adapter.send_message(ChatResponse(chat_id=3000, text="A"))
    woken = adapter.send_message(ChatResponse(chat_id=3000, text="B"))
    last = adapter.send_message(ChatResponse(chat_id=3000, text="C"))
    assert drive(holder) is channel.block
    turn, later = drive(woken), drive(last)
    channel.block.set_result(None)
    channel.block = None
    assert finish(holder) is True
    # The turn has been handed to `woken`, whose task is cancelled before it runs.
    assert turn.done() and not later.done()
    with pytest.raises(asyncio.CancelledError):
        woken.throw(asyncio.CancelledError())
    assert later.done() and finish(last) is True
    assert channel.sent == ["A", "C"]


@pytest.mark.parametrize("end", ["close", "collect"])
async def test_a_holder_closed_or_collected_passes_the_turn_on(connected, end):
    adapter, client = connected
    channel = channel_at(client, 3000)
    channel.block = asyncio.get_running_loop().create_future()
    holder = adapter.send_message(ChatResponse(chat_id=3000, text="A"))
    drive(holder)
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
    drive(gone)
    last = reply(adapter, 3000, "C")
    await asyncio.sleep(0)
    gone.close()
    channel.block.set_result(None)
    channel.block = None
    assert await asyncio.gather(holder, last) == [True, True]
    assert channel.sent == ["A", "C"]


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


# --- clients that start leaves behind ----------------------------------------------

async def test_a_failed_start_closes_its_client(gg, log, fake_discord):
    fake_discord.Client.start_error = Boom("401 Unauthorized")
    adapter = gg.GuildGate(token="s3cret", logger=log)
    assert await adapter.start() is None
    (client,) = fake_discord.clients
    assert adapter._client is client and client.close_calls == 1 and client.closed
    assert log.lines == [("error", "Discord Bot start failed: 401 Unauthorized")]
    assert adapter._running is False


async def test_a_failing_close_after_a_failed_start_propagates(gg, log, fake_discord):
    fake_discord.Client.start_error = Boom("401 Unauthorized")
    fake_discord.Client.close_error = KeyError("close broke")
    adapter = gg.GuildGate(token="s3cret", logger=log)
    with pytest.raises(KeyError) as info:
        await adapter.start()
    assert module_entries(info.value) == [(105, "start")]
    assert log.lines == [("error", "Discord Bot start failed: 401 Unauthorized")]
    assert adapter._running is False


async def test_a_failed_start_closes_its_own_client_not_a_later_one(gg, log, fake_discord):
    adapter = gg.GuildGate(token="s3cret-token", logger=log)
    first = asyncio.create_task(adapter.start())
    await asyncio.sleep(0)
    failing = fake_discord.clients[-1]
    adapter._client = later = fake_discord.Client()
    later.closed = True  # not open: a start leaves it alone
    failing._closed.set_exception(Boom("gateway gone"))
    assert await first is None
    assert failing.close_calls == 1 and later.close_calls == 0 and adapter._client is later


async def test_a_start_after_stop_closes_nothing_more(gg, log, fake_discord):
    adapter = gg.GuildGate(token="s3cret-token", logger=log)
    first = asyncio.create_task(adapter.start())
    await asyncio.sleep(0)
    await adapter.stop()
    await first
    second = asyncio.create_task(adapter.start())
    await asyncio.sleep(0)
    old, new = fake_discord.clients
    assert old.close_calls == 1 and adapter._client is new
    await adapter.stop()
    await second


async def test_a_failing_check_of_the_earlier_client_propagates(gg, log, fake_discord):
    adapter = gg.GuildGate(token="s3cret-token", logger=log)

    class Broken:
        def is_closed(self):
            raise Boom("state unknown")

    adapter._client = Broken()
    with pytest.raises(Boom) as info:
        await adapter.start()
    assert module_entries(info.value) == [(46, "start")] and fake_discord.clients == []
