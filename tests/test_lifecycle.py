"""start, the ready handler and stop, against a recording Discord library,
and the clients that start leaves behind."""

import asyncio
import inspect

import pytest

import fakes
import parley.base
from conftest import Boom, module_entries, started


@pytest.fixture
def adapter(gg, log, fake_discord):
    return gg.GuildGate(token="s3cret-token", logger=log)


def assert_token_never_logged(log):
    assert not any("s3cret" in " ".join(map(str, line)) for line in log.lines)


# --- start -----------------------------------------------------------------------

async def test_start_ready_stop_cycle(adapter, log, fake_discord):
    task, client = await started(adapter, fake_discord)
    assert adapter._client is client and adapter._running is True
    assert client.init_args == ((), {"intents": adapter._intents,
                                     "allowed_mentions": fakes.safe_mentions()})
    assert client.tokens == ["s3cret-token"]
    on_ready, on_message = client.registered
    assert (client.on_ready, client.on_message) == (on_ready, on_message)

    await client.on_ready()
    assert log.lines == [("info", "Discord Bot logged in: parley-bot#0")]
    ((args, kwargs),) = client.presences
    activity = kwargs["activity"]
    assert args == () and list(kwargs) == ["activity"]
    assert activity.args == () and list(activity.kwargs.items()) == [
        ("type", fake_discord.ActivityType.listening), ("name", "crewMind")]

    assert await adapter.stop() is None
    assert await task is None
    assert client.close_calls == 1 and adapter._running is False and adapter._client is client
    assert log.lines[-1] == ("info", "Discord Bot stopped") and len(log.lines) == 2
    assert_token_never_logged(log)


async def test_handler_annotations_behave_as_a_functions(adapter, fake_discord):
    # Each start's on_message has a dict of its own, the same one at every
    # read until it is replaced; set to None, it reads as an empty dict.
    task, client = await started(adapter, fake_discord)
    first = client.on_message
    assert first.__annotations__ is first.__annotations__
    first.__annotations__["extra"] = int
    assert first.__annotations__ == {"message": "discord.Message", "extra": int}
    first.__annotations__ = None
    assert first.__annotations__ == {}
    replaced = {"message": str}
    first.__annotations__ = replaced
    assert first.__annotations__ is replaced
    await adapter.stop()
    await task
    task, client = await started(adapter, fake_discord)
    assert client.on_message is not first
    assert client.on_message.__annotations__ == {"message": "discord.Message"}
    await adapter.stop()
    await task


@pytest.mark.parametrize("handler, name, qualname, line, params, annotations", [
    ("on_ready", "on_ready", "GuildGate.start.<locals>.on_ready", 50, "()", {}),
    ("on_message", "on_message", "GuildGate.start.<locals>.on_message", 60,
     "(message: 'discord.Message')", {"message": "discord.Message"}),
])
async def test_handler_identity(adapter, fake_discord, handler, name, qualname, line,
                                params, annotations):
    task, client = await started(adapter, fake_discord)
    f = getattr(client, handler)
    assert (f.__name__, f.__qualname__, f.__module__, f.__doc__) == (
        name, qualname, "parley.guildgate", None)
    assert f.__annotations__ == annotations and f.__defaults__ is None
    assert (f.__code__.co_filename, f.__code__.co_firstlineno) == ("parley/guildgate", line)
    assert inspect.iscoroutinefunction(f) and str(inspect.signature(f)) == params
    assert f.__closure__[0].cell_contents is adapter
    coro = f() if handler == "on_ready" else f(message=None)
    assert (coro.__name__, coro.__qualname__) == (name, qualname)
    coro.close()
    await adapter.stop()
    await task


async def test_start_without_discord_logs_and_reads_no_token(gg, log, monkeypatch):
    reads = []

    class Probe(gg.GuildGate):
        token = property(lambda self: reads.append(1), lambda self, value: None)

    monkeypatch.setattr(gg, "HAS_DISCORD", False)
    adapter = Probe(logger=log)
    assert await adapter.start() is None
    assert log.lines == [("error", "Please install discord.py: pip install discord.py")]
    assert reads == [] and adapter._client is None and not hasattr(adapter, "_running")


@pytest.mark.parametrize("token", [None, ""])
async def test_start_without_token_logs_and_creates_nothing(gg, log, fake_discord, token):
    adapter = gg.GuildGate(token=token, logger=log)
    assert await adapter.start() is None
    assert log.lines == [("error", "Discord Bot token not yet configured")]
    assert fake_discord.clients == [] and not hasattr(adapter, "_running")


async def test_any_true_token_reaches_the_client_unchanged(gg, log, fake_discord):
    token = object()
    adapter = gg.GuildGate(token=token, logger=log)
    task, client = await started(adapter, fake_discord)
    assert client.tokens[0] is token
    await adapter.stop()
    await task


@pytest.mark.parametrize("error, line", [
    (Boom("no gateway"), "Discord Bot start failed: no gateway"),
    (Boom(), "Discord Bot start failed: "),
    (Boom("rejected s3cret-token"), "Discord Bot start failed: rejected <token hidden>"),
])
async def test_failing_client_start_is_logged_and_absorbed(adapter, log, fake_discord, error, line):
    fake_discord.Client.start_error = error
    assert await adapter.start() is None
    assert log.lines == [("error", line)]
    assert adapter._running is False and adapter._client is fake_discord.clients[-1]


async def test_cancelled_start_propagates_without_a_log_line(adapter, log, fake_discord):
    task, client = await started(adapter, fake_discord)
    task.cancel()
    with pytest.raises(asyncio.CancelledError) as info:
        await task
    assert (101, "start") in module_entries(info.value)
    assert log.lines == [] and adapter._running is True


async def test_client_start_that_returns_ends_start(adapter, log, fake_discord):
    fake_discord.Client.start_returns = True
    assert await adapter.start() is None
    assert log.lines == [] and adapter._running is True


async def test_second_start_closes_the_first_client_and_replaces_it(adapter, fake_discord):
    first_task, first = await started(adapter, fake_discord)
    second_task, second = await started(adapter, fake_discord)
    assert adapter._client is second and first is not second
    # The first client was closed before the second was made: its start returned.
    assert first.close_calls == 1 and second.close_calls == 0
    assert await first_task is None
    assert first.on_message is not second.on_message
    assert first.on_message.__closure__[0].cell_contents is adapter
    await adapter.stop()
    await second_task


async def test_stop_while_a_second_start_closes_the_first_opens_nothing(adapter, log, fake_discord):
    # stop() lands while the second start waits for the first client's close:
    # the second start then opens no connection that nothing would close.
    first_task, first = await started(adapter, fake_discord)
    close_now = first.close

    async def close_after_a_turn():
        await asyncio.sleep(0)
        await close_now()

    first.close = close_after_a_turn
    second_task = asyncio.create_task(adapter.start())
    await asyncio.sleep(0)
    assert first.close_calls == 0 and adapter._running is True
    await adapter.stop()
    assert await second_task is None and await first_task is None
    assert fake_discord.clients == [first] and adapter._client is first and first.closed
    assert adapter._running is False and log.lines[-1] == ("info", "Discord Bot stopped")


async def test_start_failures_before_connecting_propagate(adapter, log, fake_discord):
    def refuse(*args, **kwargs):
        raise Boom("no client")

    fake_discord.Client = refuse
    with pytest.raises(Boom) as info:
        await adapter.start()
    assert module_entries(info.value) == [(48, "start")]
    assert not hasattr(adapter, "_running") and log.lines == []


async def test_failing_log_call_in_the_handler_chains_the_start_failure(adapter, log, fake_discord):
    fake_discord.Client.start_error = Boom("connection refused")

    def error(text):
        raise KeyError("logger broke")

    log.error = error
    with pytest.raises(KeyError) as info:
        await adapter.start()
    assert module_entries(info.value) == [(103, "start")]
    original = info.value.__context__
    assert isinstance(original, Boom) and module_entries(original) == [(101, "start")]
    assert adapter._running is True


# --- on_ready --------------------------------------------------------------------

@pytest.mark.parametrize("user, line", [
    (None, "Discord Bot logged in: None"),
    ("name", "Discord Bot logged in: name"),
])
async def test_ready_line_formats_the_user(adapter, log, fake_discord, user, line):
    task, client = await started(adapter, fake_discord)
    client.user = user
    await client.on_ready()
    assert log.lines == [("info", line)] and len(client.presences) == 1
    await adapter.stop()
    await task


async def test_failing_presence_change_comes_after_the_ready_line(adapter, log, fake_discord):
    task, client = await started(adapter, fake_discord)
    client.presence_error = Boom("rate limited")
    with pytest.raises(Boom) as info:
        await client.on_ready()
    assert module_entries(info.value)[0] == (53, "on_ready")
    assert log.lines == [("info", "Discord Bot logged in: parley-bot#0")]
    assert adapter._running is True and adapter._client is client
    await adapter.stop()
    await task


async def test_ready_handler_reads_discord_when_it_runs(adapter, log, fake_discord):
    task, client = await started(adapter, fake_discord)
    del fake_discord.Activity
    with pytest.raises(AttributeError, match="Activity") as info:
        await client.on_ready()
    assert module_entries(info.value) == [(54, "on_ready")]
    assert log.lines == [("info", "Discord Bot logged in: parley-bot#0")]
    await adapter.stop()
    await task


async def test_handler_argument_errors(adapter, fake_discord):
    task, client = await started(adapter, fake_discord)
    for call, message, where in [
        (lambda: client.on_message(), "on_message() takes exactly 1 positional argument (0 given)",
         (60, "parley.guildgate.GuildGate.start.on_message")),
        (lambda: client.on_ready(1), "on_ready() takes exactly 0 positional arguments (1 given)",
         (50, "parley.guildgate.GuildGate.start.on_ready")),
    ]:
        with pytest.raises(TypeError) as info:
            call()
        assert str(info.value) == message and module_entries(info.value) == [where]
    await adapter.stop()
    await task


# --- stop ------------------------------------------------------------------------

async def test_stop_before_start(adapter, log):
    assert await adapter.stop() is None
    assert adapter._running is False and adapter._client is None
    assert log.lines == [("info", "Discord Bot stopped")]


async def test_stop_twice_closes_twice(adapter, log, fake_discord):
    task, client = await started(adapter, fake_discord)
    await adapter.stop()
    await adapter.stop()
    assert client.close_calls == 2
    assert log.lines == [("info", "Discord Bot stopped")] * 2
    await task


async def test_failing_close_propagates_without_the_stop_line(adapter, log, fake_discord):
    task, client = await started(adapter, fake_discord)
    client.close_error = Boom("close failed")
    with pytest.raises(Boom) as info:
        await adapter.stop()
    assert module_entries(info.value)[0] == (110, "stop")
    assert log.lines == [] and adapter._running is False
    task.cancel()


async def test_stop_failures_report_their_line(gg, log):
    class Frozen(gg.GuildGate):
        def __setattr__(self, name, value):
            if name == "_running":
                raise Boom("frozen")
            super().__setattr__(name, value)

    adapter = Frozen(logger=log)
    with pytest.raises(Boom) as info:
        await adapter.stop()
    assert module_entries(info.value) == [(108, "stop")]

    class Falsy:
        def __bool__(self):
            raise Boom("truth")

    adapter = gg.GuildGate(logger=log)
    adapter._client = Falsy()
    with pytest.raises(Boom) as info:
        await adapter.stop()
    assert module_entries(info.value) == [(109, "stop")] and adapter._running is False
    assert log.lines == []


# --- clients that start leaves behind -----------------------------------------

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
