"""The edges of start(): a cancelled start, a start whose client was closed on
purpose, and the start failures whose second line tells the bot owner what
to do.

Each edge runs against the recording Discord library, which fixes the order
of events, and against the real discord.py and the loopback stand-in, which
shows what a bot owner sees."""

import asyncio
import contextlib
import socket
import sys
import types

import aiohttp
import pytest

import parley.guildgate as guildgate
from conftest import Boom, assert_balanced, module_entries, nothing_left_open

import discord
import discord_standin

TOKEN = "edges-s3cret-token"

FAILED = "Discord Bot start failed: "
INTENTS_ENABLE = (". Enable them for the bot under Privileged Gateway Intents in the Discord "
                  "Developer Portal")
WITHOUT_MEMBERS = ", or pass members_intent=False to start without members"
GATEWAY_FAILED = "Discord accepted the token, but the connection to its gateway failed: "
NOT_THE_TOKEN = (". The gateway failed, not the token: check that this machine can reach "
                 "Discord's gateway (firewall, proxy) and whether Discord reports an outage.")


def intents_hint(*asked, members_clause):
    return ("Discord refused the privileged intents asked for: " + (", ".join(asked) or "none")
            + INTENTS_ENABLE + (WITHOUT_MEMBERS if members_clause else "") + ".")


MEMBERS = "members (Server Members Intent)"
PRESENCES = "presences (Presence Intent)"
MESSAGE_CONTENT = "message_content (Message Content Intent)"


class Halt(BaseException):
    """Neither an Exception nor a cancellation."""


# --- the recording library, with the edges switched on per client ---------------

@pytest.fixture
def edges(fake_discord):
    """The recording library whose clients can fail once closed, close
    themselves, hold their close, and show the intents they were given.
    `edges.started` yields each client as its start begins."""
    started = asyncio.Queue()

    class EdgeClient(fake_discord.Client):
        fail_when_closed = None   # an exception factory: start raises what it makes once closed
        closes_itself_with = None  # start closes the client itself, then raises this
        close_blocks = None       # a future that close awaits before it closes
        login_user = NotImplemented  # the user it knows once made, when set
        own_intents = None        # the intents it reports, when not the ones it was given
        ws = None                 # its gateway socket, as discord.py's client has it

        def __init__(self, *args, **kwargs):
            super().__init__(*args, **kwargs)
            if self.login_user is not NotImplemented:
                self.user = self.login_user
            self.intents = self.own_intents or kwargs.get("intents")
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


def state_unknown(client):
    def is_closed():
        client.close_started.set()
        raise Boom("close failed")

    client.is_closed = is_closed


@pytest.mark.parametrize("prepare, close_fails", [
    (None, False),
    (close_raises, True),
    (close_cannot_begin, True),
    (state_unknown, True),
], ids=["close completes", "close raises", "close cannot begin", "is_closed raises"])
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


async def test_a_cancelled_start_leaves_a_client_closed_already_to_that_close(
        adapter, log, edges, unraisable):
    # stop() closed the client, and its close failed: the start still waits,
    # and its cancellation does not close the client again.
    task = asyncio.create_task(adapter.start())
    client = await client_of(task, edges)
    client.close_error = Boom("close failed")
    with pytest.raises(Boom):
        await adapter.stop()
    task.cancel()
    with pytest.raises(asyncio.CancelledError) as info:
        await task
    assert module_entries(info.value) == [(101, "start")]
    assert client.close_calls == 1 and unraisable == [] and log.lines == []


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


# --- the line after a start failure -----------------------------------------------

class PrivilegedIntentsRequired(Exception):
    """The recording library's discord.PrivilegedIntentsRequired."""


@pytest.mark.parametrize("members, presences, message_content, hint", [
    (True, False, True, intents_hint(MEMBERS, MESSAGE_CONTENT, members_clause=True)),
    (False, False, True, intents_hint(MESSAGE_CONTENT, members_clause=False)),
    (True, True, True, intents_hint(MEMBERS, PRESENCES, MESSAGE_CONTENT, members_clause=True)),
    (False, True, False, intents_hint(PRESENCES, members_clause=False)),
    (False, False, False, intents_hint(members_clause=False)),
], ids=["members and message content", "message content", "all three", "presences", "none"])
async def test_refused_intents_are_named_from_the_intents_the_client_used(
        adapter, log, edges, members, presences, message_content, hint):
    edges.PrivilegedIntentsRequired = PrivilegedIntentsRequired
    edges.Client.start_error = PrivilegedIntentsRequired("Shard ID None is requesting privileged intents")
    # The adapter was configured with members and message content; what
    # counts is what the client reports it asked for.
    edges.Client.own_intents = types.SimpleNamespace(
        members=members, presences=presences, message_content=message_content)
    assert await adapter.start() is None
    assert log.lines == [("error", FAILED + "Shard ID None is requesting privileged intents"),
                         ("error", hint)]
    assert adapter._running is False and edges.clients[-1].closed


def raised_while_handling(cause):
    """discord.py's error when its first gateway connection fails: an
    AttributeError raised while the connection error was handled."""
    try:
        raise cause
    except BaseException:
        try:
            None.sequence
        except AttributeError as error:
            return error


NO_SEQUENCE = FAILED + "'NoneType' object has no attribute 'sequence'"


@pytest.mark.parametrize("error, ws, user, hint", [
    (raised_while_handling(OSError(111, "Connect call failed")), None, "bot",
     GATEWAY_FAILED + "[Errno 111] Connect call failed" + NOT_THE_TOKEN),
    (raised_while_handling(aiohttp.ClientConnectionError("handshake refused")), None, "bot",
     GATEWAY_FAILED + "handshake refused" + NOT_THE_TOKEN),
    (raised_while_handling(OSError(f"refused {TOKEN}")), None, "bot",
     GATEWAY_FAILED + "refused <token hidden>" + NOT_THE_TOKEN),
    # Near-copies that are not a failed gateway: a socket was open, the
    # token was never accepted, the error was no connection error, or it
    # was raised while nothing was handled.
    (raised_while_handling(OSError(111, "Connect call failed")), "socket", "bot", None),
    (raised_while_handling(OSError(111, "Connect call failed")), None, None, None),
    (raised_while_handling(ValueError("bad payload")), None, "bot", None),
    (AttributeError("'NoneType' object has no attribute 'sequence'"), None, "bot", None),
], ids=["OSError", "aiohttp error", "token in the cause", "socket open", "not logged in",
        "no connection error", "no cause"])
async def test_a_failed_gateway_after_login_says_the_token_was_accepted(
        adapter, log, edges, error, ws, user, hint):
    edges.Client.start_error = error
    edges.Client.ws = ws
    edges.Client.login_user = user
    assert await adapter.start() is None
    assert log.lines == [("error", NO_SEQUENCE)] + ([("error", hint)] if hint else [])
    assert adapter._running is False and edges.clients[-1].closed


async def test_a_failing_hint_propagates_from_the_log_step(adapter, log, edges):
    edges.PrivilegedIntentsRequired = PrivilegedIntentsRequired
    edges.Client.start_error = PrivilegedIntentsRequired("refused")
    edges.Client.own_intents = types.SimpleNamespace(members=True)  # no presences
    with pytest.raises(AttributeError, match="presences") as info:
        await adapter.start()
    assert module_entries(info.value) == [(103, "start")]
    assert isinstance(info.value.__context__, PrivilegedIntentsRequired)
    assert log.lines == [("error", FAILED + "refused")] and adapter._running is True


def test_the_edges_keep_reference_counts_balanced(log, edges, monkeypatch):
    monkeypatch.setattr(sys, "unraisablehook", lambda report: None)
    edges.PrivilegedIntentsRequired = PrivilegedIntentsRequired

    async def scenario():
        # A cancellation whose close fails, a stop while logging in, and both hints.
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

        edges.Client.own_intents = types.SimpleNamespace(
            members=True, presences=False, message_content=True)
        for error in (PrivilegedIntentsRequired("refused"),
                      raised_while_handling(OSError(111, "refused"))):
            edges.Client.start_error, edges.Client.login_user = error, "bot"
            await adapter.start()
        edges.Client.start_error, edges.Client.login_user = None, NotImplemented
        edges.Client.own_intents = None
        while not edges.started.empty():
            edges.started.get_nowait()
        edges.clients.clear()
        log.lines.clear()

    assert_balanced(scenario)


# --- through the real library -----------------------------------------------------

@pytest.mark.parametrize("moment", ["logging in", "connected"])
async def test_a_cancelled_start_leaves_no_connection(adapter_log, moment):
    logger, lines = adapter_log
    with nothing_left_open():
        async with discord_standin.DiscordStandIn() as standin:
            bot = guildgate.GuildGate(token=TOKEN, logger=logger)
            task = asyncio.create_task(bot.start())
            if moment == "connected":
                await standin.wait_presence(1, timeout=120)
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
            await standin.wait_presence(1, timeout=120)
            assert first_client.is_closed() and bot._client is not first_client
            await bot.stop()
            assert await second is None
            assert lines == [("INFO", "Discord Bot logged in: parley-bot"),
                             ("INFO", "Discord Bot stopped")]
        await standin.wait_for(lambda: standin.open_connections == 0)


@contextlib.contextmanager
def gateway_without_listener(standin):
    """discord.py's gateway pointed at a port that refuses connections: a
    socket bound to it that never listens keeps any other from taking it."""
    with socket.socket() as closed:
        closed.bind(("127.0.0.1", 0))
        port = closed.getsockname()[1]
        with discord_standin.pointing_discord_at(standin.api_base, f"ws://127.0.0.1:{port}/"):
            yield


@contextlib.contextmanager
def told(standin, *calls):
    for name, *args in calls:
        getattr(standin, name)(*args)
    yield


START_FAILURES = {
    # name: (what the stand-in is made to do, adapter settings, failure line,
    #        the line after it (None: none), text the gateway error shows)
    "rejected token": (
        lambda standin: told(standin, ("reject_token", TOKEN)), {},
        FAILED + "Improper token has been passed.", None, None),
    "privileged intents": (
        lambda standin: told(standin, ("close_on_identify", 4014)), {},
        FAILED + str(discord.PrivilegedIntentsRequired(None)),
        intents_hint(MEMBERS, MESSAGE_CONTENT, members_clause=True), None),
    "privileged intents without members": (
        lambda standin: told(standin, ("close_on_identify", 4014)), {"members_intent": False},
        FAILED + str(discord.PrivilegedIntentsRequired(None)),
        intents_hint(MESSAGE_CONTENT, members_clause=False), None),
    "privileged intents, sharded": (
        lambda standin: told(standin, ("close_on_identify", 4014)), {"shard_count": 1},
        FAILED + str(discord.PrivilegedIntentsRequired(0)),
        intents_hint(MEMBERS, MESSAGE_CONTENT, members_clause=True), None),
    "gateway refuses the upgrade": (
        lambda standin: told(standin, ("refuse_gateway",)), {},
        NO_SEQUENCE, GATEWAY_FAILED, "503, message='Invalid response status'"),
    "gateway refuses the connection": (
        gateway_without_listener, {},
        NO_SEQUENCE, GATEWAY_FAILED, "Connect call failed ('127.0.0.1', "),
}


@pytest.mark.parametrize("case", START_FAILURES)
async def test_start_failures_say_what_to_do(adapter_log, caplog, case):
    logger, lines = adapter_log
    refuse, settings, failure, hint, cause = START_FAILURES[case]
    with nothing_left_open():
        async with discord_standin.DiscordStandIn() as standin:
            with refuse(standin):
                bot = guildgate.GuildGate(token=TOKEN, logger=logger, **settings)
                assert await bot.start() is None
            client = bot._client
            assert client.is_closed() and client.http.connector.closed and bot._running is False
            await standin.wait_for(lambda: standin.open_connections == 0)
            if case == "gateway refuses the upgrade":
                assert [c["kind"] for c in standin.connections] == ["refused"]
            del bot, client
    assert lines[0] == ("ERROR", failure)
    if hint is None:
        assert len(lines) == 1
    elif cause is None:
        assert lines[1:] == [("ERROR", hint)]
    else:
        # The connection error names the URL discord.py built.
        ((level, text),) = lines[1:]
        assert level == "ERROR" and text.startswith(hint) and text.endswith(NOT_THE_TOKEN)
        assert cause in text[len(hint):-len(NOT_THE_TOKEN)]
        # The long traceback before these lines is discord.py's own record
        # of the connection error, on its logger, as it prepares a retry.
        (record,) = [r for r in caplog.records if r.name == "discord.client" and r.exc_info]
        assert record.getMessage().startswith("Attempting a reconnect in ")
    every_line = [m for _, m in lines] + [r.getMessage() for r in caplog.records]
    assert not any(TOKEN in line for line in every_line)
