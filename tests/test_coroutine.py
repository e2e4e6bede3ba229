"""The coroutine objects the module's coroutine functions return: the
protocol, delegation to the awaited object, tasks, garbage collection,
finalisation failures reported as the interpreter reports them, and the
origin a coroutine records when asked.

`stop()` serves as the subject: its one await is the result of the client's
`close()`, which these tests replace with probes they control."""

import asyncio
import collections.abc
import gc
import inspect
import sys
import types
import warnings
import weakref

import pytest

import fakes
from conftest import Boom, module_entries, run_python
from fakes import Awaitable, CloseClient, ProbeIterator, drive


@pytest.fixture
def adapter(gg, log, fake_discord):
    return gg.GuildGate(token="t", logger=log)


def suspended_stop(adapter, **probe):
    iterator = ProbeIterator(**probe)
    adapter._client = CloseClient(Awaitable(iterator))
    return adapter.stop(), iterator


def test_values_pass_through_both_ways(adapter, log):
    coro, it = suspended_stop(adapter, yields=("y1", "y2"))
    it.watch = coro
    assert (coro.__name__, coro.__qualname__) == ("stop", "GuildGate.stop")
    assert coro.cr_frame.f_lineno == 106 and not coro.cr_running and not coro.cr_suspended
    assert coro.send(None) == "y1"
    assert coro.cr_await is it and coro.cr_suspended
    assert coro.cr_frame.f_lineno == 110 and coro.cr_frame.f_code.co_filename == "parley/guildgate"
    assert coro.cr_code is type(adapter).stop.__code__
    assert coro.send("x") == "y2"
    with pytest.raises(StopIteration) as info:
        coro.send("z")
    assert info.value.value is None
    assert it.events == [("send", None), ("running", True), ("send", "x"), ("running", True),
                         ("send", "z"), ("running", True)]
    assert log.lines == [("info", "Discord Bot stopped")]
    assert coro.cr_frame is None and coro.cr_await is None
    with pytest.raises(RuntimeError, match="^cannot reuse already awaited coroutine$"):
        coro.send(None)


def test_throw_is_forwarded_and_a_recovered_await_resumes(adapter, log):
    coro, it = suspended_stop(adapter, swallow=True)
    coro.send(None)
    with pytest.raises(StopIteration):
        coro.throw(ValueError("x"))
    assert it.events == [("send", None), ("throw", "ValueError")]
    assert log.lines == [("info", "Discord Bot stopped")]


@pytest.mark.parametrize("with_throw", [True, False])
def test_throw_that_is_not_handled_fails_the_await(adapter, log, with_throw):
    coro, it = suspended_stop(adapter, with_throw=with_throw)
    coro.send(None)
    with pytest.raises(ValueError) as info:
        coro.throw(ValueError("x"))
    assert module_entries(info.value) == [(110, "stop")]
    assert log.lines == [] and adapter._running is False
    assert it.events == ([("send", None), ("throw", "ValueError")] if with_throw
                         else [("send", None)])


def test_throw_into_a_fresh_coroutine_raises_at_its_first_line(adapter, log):
    coro, it = suspended_stop(adapter)
    with pytest.raises(KeyError) as info:
        coro.throw(KeyError("k"))
    assert module_entries(info.value) == [(106, "stop")]
    assert it.events == [] and log.lines == []
    with pytest.raises(RuntimeError, match="cannot reuse already awaited coroutine"):
        coro.send(None)


def test_three_argument_throw_is_deprecated_but_works(adapter):
    coro, it = suspended_stop(adapter, swallow=True)
    coro.send(None)
    error = ValueError("x")
    with pytest.warns(DeprecationWarning, match="signature of throw"):
        with pytest.raises(StopIteration):
            coro.throw(ValueError, error, None)
    # An iterator that is not a native coroutine gets the arguments as given.
    assert it.events[-1] == ("throw", "type", error, None)
    fresh = suspended_stop(adapter)[0]
    with pytest.raises(TypeError, match="exceptions must be classes or instances"):
        fresh.throw(42)
    fresh.close()


@pytest.mark.parametrize("how", ["close", "throw GeneratorExit"])
def test_close_closes_the_awaited_object(adapter, log, how):
    coro, it = suspended_stop(adapter)
    coro.send(None)
    if how == "close":
        assert coro.close() is None
    else:
        with pytest.raises(GeneratorExit):
            coro.throw(GeneratorExit)
    assert it.events == [("send", None), ("close",)]
    assert log.lines == [] and coro.cr_frame is None
    assert coro.close() is None


def test_protocol_errors(adapter):
    coro, it = suspended_stop(adapter)
    with pytest.raises(TypeError, match="^can't send non-None value to a just-started coroutine$"):
        coro.send(1)
    coro.send(None)

    async def awaiting():
        await coro

    with pytest.raises(RuntimeError, match="^coroutine is being awaited already$"):
        awaiting().send(None)

    reentrant = ProbeIterator()
    adapter._client = CloseClient(Awaitable(reentrant))
    outer = adapter.stop()
    reentrant.send = lambda value: outer.send(None)
    with pytest.raises(ValueError, match="^coroutine already executing$"):
        outer.send(None)


def test_is_a_coroutine_to_the_standard_library(adapter):
    coro = adapter.stop()
    assert isinstance(coro, collections.abc.Coroutine)
    assert asyncio.iscoroutine(coro) and inspect.isawaitable(coro)
    assert repr(coro).startswith("<coroutine object GuildGate.stop at 0x")
    coro.close()


def test_never_awaited_coroutine_warns(adapter):
    with pytest.warns(RuntimeWarning, match="^coroutine 'GuildGate.stop' was never awaited$"):
        adapter.stop()
        gc.collect()
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        adapter.stop().close()  # closed, not dropped: no warning
        gc.collect()


def test_dropping_a_suspended_coroutine_closes_what_it_awaits(adapter):
    coro, it = suspended_stop(adapter)
    coro.send(None)
    del coro
    gc.collect()
    assert it.events == [("send", None), ("close",)]


def test_stop_iteration_escaping_the_body_becomes_runtime_error(adapter, log):
    def info(text):
        raise StopIteration("oops")

    log.info = info
    with pytest.raises(RuntimeError, match="^coroutine raised StopIteration$") as caught:
        adapter.stop().send(None)
    assert isinstance(caught.value.__cause__, StopIteration)
    assert module_entries(caught.value.__cause__) == [(111, "stop")]


@types.coroutine
def generator_based(value):
    yield
    return value


async def native(value):
    await asyncio.sleep(0)
    return value


@pytest.mark.parametrize("make", [
    lambda loop: loop.create_future(),
    lambda loop: native("n"),
    lambda loop: generator_based("g"),
], ids=["future", "native coroutine", "generator-based coroutine"])
async def test_awaits_what_await_accepts(adapter, log, make):
    loop = asyncio.get_running_loop()
    awaited = make(loop)
    if isinstance(awaited, asyncio.Future):
        loop.call_soon(awaited.set_result, "f")
    adapter._client = CloseClient(awaited)
    assert await adapter.stop() is None
    assert log.lines == [("info", "Discord Bot stopped")]


@pytest.mark.parametrize("result, message", [
    (42, "^'int' object can't be awaited$"),
    (Awaitable(42), "^__await__\\(\\) returned non-iterator of type 'int'$"),
])
async def test_refuses_what_await_refuses(adapter, log, result, message):
    adapter._client = CloseClient(result)
    with pytest.raises(TypeError, match=message) as info:
        await adapter.stop()
    assert module_entries(info.value) == [(110, "stop")]


async def test_awaiting_a_coroutine_awaited_elsewhere_fails(adapter):
    shared = native("x")
    first = asyncio.ensure_future(shared)
    await asyncio.sleep(0)  # the task is suspended inside `shared`
    adapter._client = CloseClient(shared)
    with pytest.raises(RuntimeError, match="^coroutine is being awaited already$"):
        await adapter.stop()
    await first


async def test_a_second_await_fails(adapter):
    adapter._client = None
    coro = adapter.stop()
    await coro
    with pytest.raises(RuntimeError, match="^cannot reuse already awaited coroutine$"):
        await coro


async def test_tasks_gather_wait_for_and_cancellation(gg, log):
    loop = asyncio.get_running_loop()
    pending = loop.create_future()
    adapter = gg.GuildGate(token="t", logger=log)
    adapter._client = CloseClient(pending)

    task = asyncio.create_task(adapter.stop())
    await asyncio.sleep(0)
    assert "coro=<GuildGate.stop() running at parley/guildgate:110>" in repr(task)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert pending.cancelled() and log.lines == []

    waiting = loop.create_future()
    adapter._client = CloseClient(waiting)
    with pytest.raises(TimeoutError):
        await asyncio.wait_for(adapter.stop(), 0.01)
    assert waiting.cancelled()

    adapter._client = None
    assert await asyncio.gather(adapter.stop(), adapter.stop()) == [None, None]
    assert log.lines == [("info", "Discord Bot stopped")] * 2


@pytest.mark.parametrize("call, message, line, where", [
    (lambda a: a.stop(1), "stop() takes exactly 1 positional argument (2 given)",
     106, "parley.guildgate.GuildGate.stop"),
    (lambda a: type(a).stop(), "stop() takes exactly 1 positional argument (0 given)",
     106, "parley.guildgate.GuildGate.stop"),
    (lambda a: a.start(token=1), "start() got an unexpected keyword argument 'token'",
     38, "parley.guildgate.GuildGate.start"),
    (lambda a: type(a).send_message(a),
     "send_message() takes exactly 2 positional arguments (1 given)",
     113, "parley.guildgate.GuildGate.send_message"),
    (lambda a: a.send_message(1, response=2),
     "send_message() got multiple values for keyword argument 'response'",
     113, "parley.guildgate.GuildGate.send_message"),
])
def test_argument_binding_errors(adapter, call, message, line, where):
    with pytest.raises(TypeError) as info:
        call(adapter)
    assert str(info.value) == message
    assert module_entries(info.value) == [(line, where)]


async def test_arguments_bind_by_keyword(adapter, log):
    adapter._client = None
    assert await type(adapter).stop(self=adapter) is None
    assert await type(adapter).send_message(response=None, self=adapter) is False


# --- garbage collection ----------------------------------------------------------

async def test_adapter_after_a_start_and_stop_is_collected(gg, log, fake_discord):
    adapter = gg.GuildGate(token="t", logger=log)
    task = asyncio.create_task(adapter.start())
    await asyncio.sleep(0)
    client = fake_discord.clients[-1]
    assert client.on_message.__closure__[0].cell_contents is adapter
    await adapter.stop()
    await task
    # adapter -> client -> handlers -> the scope they share -> adapter
    ref = weakref.ref(adapter)
    del adapter, task, client
    fake_discord.clients.clear()
    gc.collect()
    assert ref() is None


async def test_dropped_suspended_start_is_collected(gg, log, fake_discord):
    adapter = gg.GuildGate(token="t", logger=log)
    coro = adapter.start()
    future = coro.send(None)  # suspended in the client's start
    assert isinstance(future, asyncio.Future)
    refs = [weakref.ref(adapter), weakref.ref(coro)]
    del adapter, coro, future
    fake_discord.clients.clear()
    gc.collect()
    assert [r() for r in refs] == [None, None]


def test_functions_and_coroutines_are_tracked(gg, adapter):
    coro = adapter.stop()
    assert gc.is_tracked(gg.GuildGate.stop) and gc.is_tracked(coro)
    assert weakref.ref(gg.GuildGate.stop)() is gg.GuildGate.stop
    assert weakref.ref(coro)() is coro
    coro.close()


def test_names_can_be_set_to_strings_only(gg, adapter):
    coro = adapter.stop()
    coro.__qualname__ = "renamed"
    assert coro.__qualname__ == "renamed" and "renamed" in repr(coro)
    with pytest.raises(TypeError, match="^__name__ must be set to a string object$"):
        coro.__name__ = 1
    coro.close()
    handler = gg.GuildGate.start.__get__(adapter)  # a bound method; the function below
    func = handler.__func__
    with pytest.raises(TypeError, match="^__qualname__ must be set to a string object$"):
        func.__qualname__ = None
    assert func.__name__ == "start" and func.__qualname__ == "GuildGate.start"


def test_failing_throw_lookup_reaches_the_caller(adapter, log):
    class Guarded(ProbeIterator):
        def __getattribute__(self, name):
            if name == "throw":
                raise KeyError("no throw here")
            return object.__getattribute__(self, name)

    it = Guarded()
    adapter._client = CloseClient(Awaitable(it))
    coro = adapter.stop()
    coro.send(None)
    with pytest.raises(KeyError, match="no throw here"):
        coro.throw(ValueError("v"))
    assert coro.cr_suspended and log.lines == []
    coro.close()


def test_a_cycle_through_a_name_is_collected(adapter):
    class Name(str):
        pass

    coro, func = adapter.stop(), type(adapter).start.__get__(adapter).__func__
    name = Name("renamed")
    name.owner = coro
    coro.__name__ = name
    ref = weakref.ref(name)
    coro.close()
    del coro, name
    gc.collect()
    assert ref() is None
    assert func.__name__ == "start"


# --- coroutine objects are reused ----------------------------------------------
# The memory of a finished coroutine serves a later call of the same shape.

def test_a_reused_coroutine_starts_afresh(adapter, log):
    ids = set()
    for depth in (0, 2, 0):
        previous = sys.get_coroutine_origin_tracking_depth()
        sys.set_coroutine_origin_tracking_depth(depth)
        try:
            for _ in range(20):
                old = adapter.stop()
                old.__name__ = "renamed"
                fired = []
                ref = weakref.ref(old, fired.append)
                with pytest.raises(StopIteration):
                    old.send(None)
                del old
                assert ref() is None and fired == [ref]
                coro = adapter.stop()
                ids.add(id(coro))
                assert weakref.getweakrefcount(coro) == 0
                assert (coro.__name__, coro.__qualname__) == ("stop", "GuildGate.stop")
                assert gc.is_tracked(coro) and not coro.cr_running and not coro.cr_suspended
                assert coro.cr_await is None and coro.cr_frame.f_lineno == 106
                assert (coro.cr_origin is None) == (depth == 0)
                assert weakref.ref(coro)() is coro
                coro.close()
        finally:
            sys.set_coroutine_origin_tracking_depth(previous)
    assert len(log.lines) == 60


def suspended_in_a_cycle(adapter):
    # with what it awaits: the collector closes it before freeing it
    coro, it = suspended_stop(adapter)
    coro.send(None)
    it.watch = coro


def finished_in_a_cycle(adapter):
    # through its name: the collector finalises it, which has nothing to do
    class Name(str):
        pass

    coro = adapter.stop()
    with pytest.raises(StopIteration):
        coro.send(None)
    coro.__name__ = Name("stop")
    coro.__name__.coro = coro


@pytest.mark.parametrize("make_cycle", [suspended_in_a_cycle, finished_in_a_cycle])
def test_coroutines_the_collector_finalised_do_not_hide_a_later_warning(adapter, make_cycle):
    for _ in range(40):
        make_cycle(adapter)
    gc.collect()
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        for _ in range(40):
            adapter.stop()  # dropped at once, never awaited
        gc.collect()
    assert [str(w.message) for w in caught] == ["coroutine 'GuildGate.stop' was never awaited"] * 40


def test_a_weak_reference_made_while_finalising_dies_with_the_coroutine():
    # The never-awaited warning hands the dying coroutine to Python code; a
    # weak reference made there is cleared with it, not left on memory that
    # a later coroutine reuses.
    seen = run_python("""
        import json, warnings, weakref
        import parley.guildgate as gg
        refs = []
        warnings._warn_unawaited_coroutine = lambda coro: refs.append(weakref.ref(coro))
        adapter = gg.GuildGate(token="t")
        adapter.stop()  # dropped at once, never awaited
        fresh = [adapter.stop() for _ in range(4)]
        print(json.dumps([refs[0]() is None] + [refs[0]() is c for c in fresh]))
        for c in fresh:
            c.close()
    """)
    assert seen == [True, False, False, False, False]


# --- generator-based awaitables -----------------------------------------------

@types.coroutine
def generator_coroutine():
    yield "tick"


def plain_generator():
    yield "tick"


class AwaitReturnsGenerator:
    def __await__(self):
        return plain_generator()


@pytest.mark.parametrize("make, code", [
    (generator_coroutine, generator_coroutine.__code__),
    (AwaitReturnsGenerator, plain_generator.__code__),
], ids=["types.coroutine", "__await__ returns a generator"])
def test_awaiting_a_generator_keeps_its_code_count(gg, log, make, code):
    adapter = gg.GuildGate(token="s3cret-token", logger=log)

    def awaits(times):
        for _ in range(times):
            adapter._client = CloseClient(make())
            assert drive(adapter.stop()) is None

    awaits(3)
    before = sys.getrefcount(code)
    awaits(100)
    assert sys.getrefcount(code) == before


# --- finalisation failures ----------------------------------------------------

class BadClose:
    """An awaitable that stays pending and whose close() fails."""

    def __await__(self):
        return self

    def __iter__(self):
        return self

    def __next__(self):
        return "pending"

    def send(self, value):
        return "pending"

    def close(self):
        raise Boom("close failed")


@pytest.fixture
def unraisable(monkeypatch):
    seen = []
    monkeypatch.setattr(sys, "unraisablehook", seen.append)
    return seen


async def native_stop(client):
    await client.close()


def finalisation_report(coro, unraisable, error):
    """Drops `coro`; the message of the one unraisable report its
    finalisation makes, with the coroutine's repr as "<coro>"."""
    text = repr(coro)
    del coro
    gc.collect()
    (report,) = unraisable
    unraisable.clear()
    assert report.object is None and isinstance(report.exc_value, error)
    return report.err_msg.replace(text, "<coro>")


def test_a_failed_close_in_finalisation_is_reported_as_natively(gg, log, unraisable):
    adapter = gg.GuildGate(token="s3cret-token", logger=log)
    adapter._client = CloseClient(BadClose())

    def suspended(make):
        coro = make()
        assert coro.send(None) == "pending"
        return coro

    reports = [finalisation_report(suspended(make), unraisable, Boom)
               for make in (lambda: native_stop(adapter._client), adapter.stop)]
    assert reports == ["Exception ignored while closing generator <coro>"] * 2


def test_a_failed_never_awaited_warning_is_reported_as_natively(gg, log, unraisable):
    adapter = gg.GuildGate(token="s3cret-token", logger=log)
    adapter._client = None
    with warnings.catch_warnings():
        warnings.simplefilter("error", RuntimeWarning)
        reports = [finalisation_report(make(), unraisable, RuntimeWarning)
                   for make in (lambda: native_stop(None), adapter.stop)]
    assert reports == ["Exception ignored while finalizing coroutine <coro>"] * 2


# --- cr_origin ----------------------------------------------------------------

@pytest.fixture
def origin_depth():
    old = sys.get_coroutine_origin_tracking_depth()
    yield sys.set_coroutine_origin_tracking_depth
    sys.set_coroutine_origin_tracking_depth(old)


def create(factory, *args):
    return factory(*args)


@pytest.mark.parametrize("depth", [0, 1, 2, 3])
def test_cr_origin_matches_a_native_coroutine(gg, log, origin_depth, depth):
    adapter = gg.GuildGate(token="s3cret-token", logger=log)
    adapter._client = None
    origin_depth(depth)
    ours, native = create(adapter.stop), create(native_stop, None)
    origin_depth(0)
    assert ours.cr_origin == native.cr_origin
    if depth:
        assert len(ours.cr_origin) == depth
        assert ours.cr_origin[0][0] == __file__ and ours.cr_origin[0][2] == "create"
    else:
        assert ours.cr_origin is None
    ours.close()
    native.close()


def test_never_awaited_in_debug_mode_shows_where_it_was_made(gg, log):
    adapter = gg.GuildGate(token="s3cret-token", logger=log)
    adapter._client = None

    async def main():
        adapter.stop()  # dropped at once, never awaited
        gc.collect()

    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        asyncio.run(main(), debug=True)
    (warning,) = [w for w in caught if "was never awaited" in str(w.message)]
    text = str(warning.message)
    assert text.startswith("coroutine 'GuildGate.stop' was never awaited\n"
                           "Coroutine created at (most recent call last)\n")
    assert f'File "{__file__}"' in text and "adapter.stop()" in text
