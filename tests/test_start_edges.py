"""The edges of start(): a cancelled start, a start whose client was closed on
purpose.

Each edge runs against the recording Discord library, which fixes the order
of events, and against the real discord.py and the loopback stand-in, which
shows what a bot owner sees."""

import asyncio
import contextlib
import gc
import logging
import sys
import warnings
from pathlib import Path

import pytest

import parley.guildgate as guildgate
from conftest import assert_balanced, module_entries

sys.path.insert(0, str(Path(__file__).parents[1] / "tools"))

import discord_standin  # noqa: E402

TOKEN = "edges-s3cret-token"
FAILED = "Discord Bot start failed: "


class Boom(Exception):
    pass


class Halt(BaseException):
    """Neither an Exception nor a cancellation."""


# --- the recording library, with the edges switched on per client ---------------

@pytest.fixture
def edges(fake_discord):
    """The recording library whose clients can fail once closed, close
    themselves, and hold their close.
    `edges.started` yields each client as its start begins."""
    started = asyncio.Queue()

    class EdgeClient(fake_discord.Client):
        fail_when_closed = None   # an exception factory: start raises what it makes once closed
        closes_itself_with = None  # start closes the client itself, then raises this
        close_blocks = None       # a future that close awaits before it closes

        def __init__(self, *args, **kwargs):
            super().__init__(*args, **kwargs)
            self.close_started = asyncio.Event()
            self.close_done = asyncio.Event()

        async def start(self, token):
            started.put_nowait(self)
            if self.closes_itself_with is not None:
                self.tokens.append(token)
                await self.close()
                raise self.closes_itself_with
            await super().start(token)
            if self.fail_when_closed is not None:
                raise self.fail_when_closed()

        async def close(self):
            self.close_started.set()
            try:
                if self.close_blocks is not None:
                    await self.close_blocks
                await super().close()
            finally:
                self.close_done.set()

    fake_discord.Client = EdgeClient
    fake_discord.started = started
    return fake_discord


async def first_of(task, awaitable):
    """Waits until `awaitable` or `task` has finished, whichever comes first,
    so that a start that ends early fails the test instead of hanging it.
    The awaitable's result; the task's outcome when it ended first."""
    waiter = asyncio.ensure_future(awaitable)
    await asyncio.wait({task, waiter}, return_when=asyncio.FIRST_COMPLETED)
    if waiter.done():
        return waiter.result()
    waiter.cancel()
    await task
    raise AssertionError("the start ended first")


async def client_of(task, edges):
    """The client that the start in `task` made, once its start has begun."""
    return await first_of(task, edges.started.get())


@pytest.fixture
def adapter(log, edges):
    return guildgate.GuildGate(token=TOKEN, logger=log)


@pytest.fixture
def unraisable(monkeypatch):
    """What reaches sys.unraisablehook: (exception, message)."""
    seen = []
    monkeypatch.setattr(sys, "unraisablehook", lambda report: seen.append(
        (report.exc_value, report.err_msg)))
    return seen


# --- a cancelled start closes its client ------------------------------------------

def close_raises(client):
    client.close_error = Boom("close failed")


def close_cannot_begin(client):
    def close():
        client.close_started.set()
        raise Boom("close failed")

    client.close = close


@pytest.mark.parametrize("prepare, close_fails", [
    (None, False),
    (close_raises, True),
    (close_cannot_begin, True),
], ids=["close completes", "close raises", "close cannot begin"])
async def test_a_cancelled_start_closes_its_client_then_lets_the_cancellation_through(
        adapter, log, edges, unraisable, prepare, close_fails):
    task = asyncio.create_task(adapter.start())
    client = await client_of(task, edges)
    if prepare is not None:
        prepare(client)
    task.cancel("host shutting down")
    with pytest.raises(asyncio.CancelledError) as info:
        await task
    # The very cancellation, with the one entry it got passing through start.
    assert info.value.args == ("host shutting down",)
    assert module_entries(info.value) == [(101, "start")]
    assert client.close_started.is_set()
    assert log.lines == [] and adapter._running is True and adapter._client is client
    if not close_fails:
        assert client.close_calls == 1 and client.closed and unraisable == []
        return
    # A failing close cannot take the cancellation's place: it is reported
    # as the interpreter reports what has nowhere to go.
    ((error, message),) = unraisable
    assert isinstance(error, Boom) and str(error) == "close failed"
    assert message.startswith(
        "Exception ignored while closing the client of cancelled <coroutine object GuildGate.start")
    assert module_entries(error) == [(105, "start")] and error.__context__ is info.value


async def test_a_second_cancellation_ends_the_wait_and_the_close_goes_on(adapter, log, edges):
    task = asyncio.create_task(adapter.start())
    client = await client_of(task, edges)
    client.close_blocks = asyncio.get_running_loop().create_future()
    task.cancel("first")
    await first_of(task, client.close_started.wait())
    task.cancel("second")
    with pytest.raises(asyncio.CancelledError) as info:
        await task
    assert info.value.args == ("second",) and module_entries(info.value) == [(105, "start")]
    first = info.value.__context__
    assert isinstance(first, asyncio.CancelledError) and first.args == ("first",)
    assert module_entries(first) == [(101, "start")]
    # The close was shielded from the second cancellation: it finishes.
    assert not client.close_done.is_set()
    client.close_blocks.set_result(None)
    await client.close_done.wait()
    assert client.close_calls == 1 and client.closed
    assert log.lines == [] and adapter._running is True


@pytest.mark.parametrize("interrupt", ["throw Halt", "close the coroutine"])
async def test_only_a_cancellation_closes_the_client(adapter, log, edges, interrupt):
    coro = adapter.start()
    coro.send(None)
    client = edges.clients[-1]
    if interrupt == "throw Halt":
        with pytest.raises(Halt) as info:
            coro.throw(Halt())
        assert module_entries(info.value) == [(101, "start")]
    else:
        assert coro.close() is None
    assert client.close_calls == 0 and not client.close_started.is_set()
    assert log.lines == [] and adapter._running is True


# --- a client closed on purpose is no failure -------------------------------------

def connector_closed():
    return RuntimeError("Connector is closed.")


async def stopped(adapter, first, client, edges):
    await adapter.stop()
    assert await first is None
    return None


async def replaced(adapter, first, client, edges):
    second = asyncio.create_task(adapter.start())
    assert await first is None
    later = await client_of(second, edges)
    assert adapter._client is later and not later.closed
    return second


@pytest.mark.parametrize("then, lines, running", [
    (stopped, [("info", "Discord Bot stopped")], False),
    # The later start runs on: the replaced one leaves `_running` to it.
    (replaced, [], True),
], ids=["stopped", "replaced"])
async def test_a_start_whose_client_was_closed_on_purpose_reports_no_failure(
        adapter, log, edges, then, lines, running):
    edges.Client.fail_when_closed = connector_closed
    first = asyncio.create_task(adapter.start())
    client = await client_of(first, edges)
    second = await then(adapter, first, client, edges)
    assert client.closed and client.close_calls == 1
    assert log.lines == lines and adapter._running is running
    if second is not None:
        edges.Client.fail_when_closed = None
        await adapter.stop()
        assert await second is None
        assert log.lines == [("info", "Discord Bot stopped")]


async def test_a_client_that_closed_itself_still_failed(adapter, log, edges):
    # discord.py closes the client itself before it raises some gateway
    # failures (close code 4004, say): closed, but not on purpose.
    edges.Client.closes_itself_with = Boom("Shard ID None WebSocket closed with 4004")
    assert await adapter.start() is None
    assert log.lines == [("error", FAILED + "Shard ID None WebSocket closed with 4004")]
    assert adapter._running is False and edges.clients[-1].close_calls == 2


async def test_a_client_that_takes_no_weak_reference_reports_as_before(log, edges):
    # Nothing can note it as closed on purpose, so its start's failure after
    # stop() is logged as it always was.
    began = asyncio.Event()

    class Slotted:
        __slots__ = ("future",)

        def event(self, handler):
            return handler

        async def start(self, token):
            self.future = asyncio.get_running_loop().create_future()
            began.set()
            await self.future
            raise connector_closed()

        async def close(self):
            if not self.future.done():
                self.future.set_result(None)

        def is_closed(self):
            return self.future.done()

    edges.Client = lambda **kwargs: Slotted()
    adapter = guildgate.GuildGate(token=TOKEN, logger=log)
    first = asyncio.create_task(adapter.start())
    await first_of(first, began.wait())
    await adapter.stop()
    assert await first is None
    assert log.lines == [("info", "Discord Bot stopped"), ("error", FAILED + "Connector is closed.")]
    assert adapter._running is False


def test_the_edges_keep_reference_counts_balanced(log, edges, monkeypatch):
    monkeypatch.setattr(sys, "unraisablehook", lambda report: None)

    async def scenario():
        # A cancellation whose close fails, and a stop while logging in.
        adapter = guildgate.GuildGate(token=TOKEN, logger=log)
        task = asyncio.create_task(adapter.start())
        client = await client_of(task, edges)
        client.close_error = Boom("close failed")
        task.cancel()
        with contextlib.suppress(asyncio.CancelledError):
            await task

        edges.Client.fail_when_closed = connector_closed
        task = asyncio.create_task(adapter.start())
        await client_of(task, edges)
        await adapter.stop()
        await task
        edges.Client.fail_when_closed = None
        while not edges.started.empty():
            edges.started.get_nowait()
        edges.clients.clear()
        log.lines.clear()

    assert_balanced(scenario)


# --- through the real library -----------------------------------------------------

class Lines(logging.Handler):
    def __init__(self):
        super().__init__()
        self.lines = []

    def emit(self, record):
        self.lines.append((record.levelname, record.getMessage()))


@pytest.fixture
def adapter_log():
    logger = logging.getLogger("parley.test.start_edges")
    handler = Lines()
    logger.addHandler(handler)
    logger.setLevel(logging.INFO)
    yield logger, handler.lines
    logger.removeHandler(handler)


@contextlib.contextmanager
def nothing_left_open():
    """Fails when an aiohttp session or connector is dropped unclosed."""
    loop = asyncio.get_running_loop()
    loop_errors = []
    saved_handler = loop.get_exception_handler()
    loop.set_exception_handler(lambda loop, context: loop_errors.append(context))
    try:
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            yield
            gc.collect()
    finally:
        loop.set_exception_handler(saved_handler)
    unclosed = [str(w.message) for w in caught if "Unclosed" in str(w.message)]
    unclosed += [c["message"] for c in loop_errors if "Unclosed" in c.get("message", "")]
    assert unclosed == []


@pytest.mark.parametrize("moment", ["logging in", "connected"])
async def test_a_cancelled_start_leaves_no_connection(adapter_log, moment):
    logger, lines = adapter_log
    with nothing_left_open():
        async with discord_standin.DiscordStandIn() as standin:
            bot = guildgate.GuildGate(token=TOKEN, logger=logger)
            task = asyncio.create_task(bot.start())
            if moment == "connected":
                await standin.wait_presence(1, timeout=15)
            else:
                await standin.wait_for(lambda: standin.requests)
            client = bot._client
            task.cancel("host shutting down")
            with pytest.raises(asyncio.CancelledError) as info:
                await task
            assert info.value.args == ("host shutting down",)
            assert module_entries(info.value) == [(101, "start")]
            assert client.is_closed() and client.http.connector.closed
            await standin.wait_for(lambda: standin.open_connections == 0)
            assert bot._running is True
            del client, task, info
    assert lines == ([("INFO", "Discord Bot logged in: parley-bot")] if moment == "connected" else [])


@pytest.mark.parametrize("then", ["stop", "start again"])
async def test_a_start_closed_while_it_logs_in_reports_no_failure(adapter_log, then):
    logger, lines = adapter_log
    async with discord_standin.DiscordStandIn() as standin:
        bot = guildgate.GuildGate(token=TOKEN, logger=logger)
        first = asyncio.create_task(bot.start())
        await standin.wait_for(lambda: standin.requests)
        first_client = bot._client
        if then == "stop":
            await bot.stop()
            assert await first is None
            assert lines == [("INFO", "Discord Bot stopped")] and bot._running is False
        else:
            second = asyncio.create_task(bot.start())
            assert await first is None
            assert lines == [] and bot._running is True
            await standin.wait_presence(1, timeout=15)
            assert first_client.is_closed() and bot._client is not first_client
            await bot.stop()
            assert await second is None
            assert lines == [("INFO", "Discord Bot logged in: parley-bot"),
                             ("INFO", "Discord Bot stopped")]
        await standin.wait_for(lambda: standin.open_connections == 0)
