"""The module's functions and coroutines under the protocols Python objects
share: pickling and copying, and the iterator that a coroutine's
`__await__()` returns.

Each case runs on the module's object and on a Python twin (the class
`GuildGate` below, a plain Python class with the same names and qualified
names, and native coroutines), and the outcomes must agree."""

import asyncio
import collections.abc
import copy
import gc
import pickle
import pickletools
import re
import types
import warnings
import weakref

import pytest

import fakes
import parley.guildgate as guildgate
from conftest import assert_balanced
from fakes import Awaitable, CloseClient, ProbeIterator

MODULE = guildgate.GuildGate.__module__
TWIN_MODULE = __name__


class GuildGate:
    """The Python twin of the adapter class: what a Python class statement
    with these names makes."""

    def __init__(self, **kwargs):
        self.__dict__.update(kwargs)

    async def start(self):
        async def on_ready():
            return self

        async def on_message(message):
            return self

        return on_ready, on_message

    async def stop(self):
        pass

    async def send_message(self, response):
        pass


FUNCTIONS = ["__init__", "start", "stop", "send_message"]
PROTOCOLS = range(pickle.HIGHEST_PROTOCOL + 1)
# The C pickler and the pure-Python one; each takes (obj, protocol).
PICKLERS = {"C": pickle.dumps, "Python": pickle._dumps}


def outcome(action):
    """What `action()` did: ("value", result) or (exception class, text,
    notes), with object addresses taken out."""
    try:
        return ("value", action())
    except Exception as exc:
        text = re.sub(r" at 0x[0-9a-f]+", " at ADDRESS", str(exc))
        return (type(exc), text, getattr(exc, "__notes__", None))


def opcodes(data, module):
    """The opcodes of a pickle and their arguments, with the module's name
    in place of `module` and frame lengths (which follow the name's length)
    left out."""
    ops = []
    for op, arg, _ in pickletools.genops(data):
        if op.name == "FRAME":
            arg = None
        elif isinstance(arg, str):
            arg = arg.replace(module, "MODULE")
        ops.append((op.name, arg))
    return ops


# --- pickling and copying the functions ---------------------------------------

@pytest.mark.parametrize("pickler", PICKLERS)
@pytest.mark.parametrize("protocol", PROTOCOLS)
@pytest.mark.parametrize("name", FUNCTIONS)
def test_functions_pickle_by_qualified_name(name, protocol, pickler):
    ours, twin = getattr(guildgate.GuildGate, name), getattr(GuildGate, name)
    dumps = PICKLERS[pickler]
    data = dumps(ours, protocol)
    assert opcodes(data, MODULE) == opcodes(dumps(twin, protocol), TWIN_MODULE)
    assert pickle.loads(data) is ours
    assert pickle.loads(dumps(twin, protocol)) is twin


@pytest.mark.parametrize("how", [
    lambda f: copy.copy(f),
    lambda f: copy.deepcopy(f),
    lambda f: copy.deepcopy({"f": f})["f"],
    lambda f: copy.deepcopy([f, [f]])[1][0],
], ids=["copy", "deepcopy", "deepcopy in a dict", "deepcopy nested"])
@pytest.mark.parametrize("name", FUNCTIONS)
def test_functions_copy_as_themselves(name, how):
    ours, twin = getattr(guildgate.GuildGate, name), getattr(GuildGate, name)
    assert how(twin) is twin
    assert how(ours) is ours


@pytest.fixture
def without_slotnames_left():
    """Pickling an instance caches `__slotnames__` in the dict of its class
    and of the classes of its attributes; the listed classes lose it again,
    so that what other tests see of them stays as it was."""
    classes = [guildgate.GuildGate, GuildGate, fakes.Intents, fakes.RecordingLogger]
    had = {cls: "__slotnames__" in vars(cls) for cls in classes}
    yield
    for cls in classes:
        if not had[cls] and "__slotnames__" in vars(cls):
            delattr(cls, "__slotnames__")


@pytest.mark.parametrize("protocol", PROTOCOLS)
@pytest.mark.parametrize("name", FUNCTIONS)
def test_bound_methods_pickle_with_their_instance(gg, fake_discord, log, without_slotnames_left,
                                                  name, protocol):
    for cls in (gg.GuildGate, GuildGate):
        adapter = cls(token="t", logger=log)
        method = pickle.loads(pickle.dumps(getattr(adapter, name), protocol))
        assert method.__func__ is getattr(cls, name)
        assert type(method.__self__) is cls and method.__self__ is not adapter
        assert method.__self__.__dict__.keys() == adapter.__dict__.keys()


@pytest.mark.parametrize("rename", [
    ("stop", "GuildGate.halt"),   # leads nowhere
    ("start", "GuildGate.stop"),  # leads to another function
    ("stop", "GuildGate"),        # leads to the class
    ("stop", "GuildGate.start.<locals>.stop"),
], ids=["missing", "another function", "the class", "local"])
@pytest.mark.parametrize("pickler", PICKLERS)
def test_pickling_reads_the_current_qualified_name(pickler, rename):
    name, qualname = rename
    dumps = PICKLERS[pickler]
    results = []
    for cls, module in ((guildgate.GuildGate, MODULE), (GuildGate, TWIN_MODULE)):
        function = getattr(cls, name)
        saved = function.__qualname__
        function.__qualname__ = qualname
        try:
            kind, text, notes = outcome(lambda: dumps(function, 2))
        finally:
            function.__qualname__ = saved
        results.append((kind, text.replace(module, "MODULE"), notes))
        assert pickle.loads(dumps(function, 2)) is function  # the name is read afresh
    assert results[0] == results[1]
    assert results[0][0] is pickle.PicklingError


def twin_handlers():
    try:
        GuildGate().start().send(None)
    except StopIteration as stop:
        return stop.value


@pytest.mark.parametrize("how", [
    *[(f"{pickler} protocol {protocol}", lambda f, p=protocol, d=dumps: d(f, p))
      for pickler, dumps in PICKLERS.items() for protocol in PROTOCOLS],
    ("C in a dict", lambda f: pickle.dumps({"f": f})),
    ("Python in a dict", lambda f: pickle._dumps({"f": f})),
    ("copy", lambda f: copy.copy(f) is f),
    ("deepcopy in a dict", lambda f: copy.deepcopy({"f": f})["f"] is f),
], ids=lambda how: how[0])
async def test_nested_handlers_are_local_functions(connected, how):
    adapter, client, _ = connected
    ours = {f.__name__: f for f in client.registered}
    twins = {f.__name__: f for f in twin_handlers()}
    assert ours.keys() == twins.keys() == {"on_ready", "on_message"}
    for name in ours:
        assert ours[name].__qualname__ == twins[name].__qualname__
        expected = outcome(lambda: how[1](twins[name]))
        assert outcome(lambda: how[1](ours[name])) == expected
        assert expected[0] in (pickle.PicklingError, "value")
        if expected[0] == "value":
            assert expected == ("value", True)
        else:
            assert expected[1].startswith("Can't pickle local object <function GuildGate.start")


def native_coroutine():
    async def stop():
        pass
    return stop()


@pytest.mark.parametrize("how", [
    *[(f"{pickler} protocol {protocol}", lambda o, p=protocol, d=dumps: d(o, p))
      for pickler, dumps in PICKLERS.items() for protocol in PROTOCOLS],
    ("copy", copy.copy),
    ("deepcopy", copy.deepcopy),
], ids=lambda how: how[0])
@pytest.mark.parametrize("which", ["coroutine", "__await__ iterator"])
def test_coroutines_stay_unpicklable(gg, fake_discord, which, how):
    ours, native = gg.GuildGate(token="t").stop(), native_coroutine()
    try:
        objects = (ours, native) if which == "coroutine" else (ours.__await__(), native.__await__())
        results = []
        for obj in objects:
            kind, text, notes = outcome(lambda: how[1](obj))
            results.append((kind, text.replace(f"{MODULE}.", ""), notes))
        assert results[0] == results[1]
        assert results[1][0] is TypeError and "cannot pickle" in results[1][1]
    finally:
        ours.close()
        native.close()


# --- the iterator that __await__ returns ----------------------------------------

def Probe(yields=("y1", "y2"), swallow=False):
    """An iterator that yields `yields` one by one, then returns "done"; it
    records what it is sent, thrown and asked to close. `swallow` makes
    throw() return "recovered"; `hook`, when set, runs at each send."""
    return ProbeIterator(yields=yields, result="done", swallow=swallow)


async def native_stop(client):
    """The twin of the module's stop() on an adapter whose `_client` is set."""
    await client.close()


def made_by(kind, adapter, probe):
    client = CloseClient(Awaitable(probe))
    if kind == "native":
        return native_stop(client)
    adapter._client = client
    return adapter.stop()


def attempt(action):
    """The outcome of one step: what it returned, or the exception's class,
    text and (for StopIteration) value."""
    try:
        return ("value", action())
    except StopIteration as stop:
        return ("StopIteration", stop.value)
    except BaseException as exc:  # GeneratorExit too
        return (type(exc).__name__, str(exc))


def start(c):
    c.send(None)


# Scenarios: what runs before (on the coroutine itself) and the steps through
# __await__() iterators, each step taking the coroutine and the iterator the
# scenario made first.
SCENARIOS = {
    "never started: next": ([], [lambda c, w: next(w), lambda c, w: next(w), lambda c, w: next(w)]),
    "never started: send None": ([], [lambda c, w: w.send(None)]),
    "never started: send a value": ([], [lambda c, w: w.send(1), lambda c, w: next(w)]),
    "never started: throw": ([], [lambda c, w: w.throw(KeyError("k")), lambda c, w: next(w)]),
    "never started: close": ([], [lambda c, w: w.close(), lambda c, w: next(w), lambda c, w: w.close()]),
    "suspended: next": ([start], [lambda c, w: next(w), lambda c, w: next(w)]),
    "suspended: next on a new iterator each time": (
        [start], [lambda c, w: next(c.__await__()), lambda c, w: next(c.__await__()),
                  lambda c, w: c.cr_suspended]),
    "suspended: send": ([start], [lambda c, w: w.send("x"), lambda c, w: w.send("z")]),
    "suspended: throw": ([start], [lambda c, w: w.throw(ValueError("v")), lambda c, w: next(w)]),
    "suspended: throw GeneratorExit": ([start], [lambda c, w: w.throw(GeneratorExit()),
                                                 lambda c, w: next(w)]),
    "suspended: close": ([start], [lambda c, w: w.close(), lambda c, w: c.cr_await,
                                   lambda c, w: next(w), lambda c, w: w.close()]),
    "two iterators take turns": ([], [lambda c, w: next(w), lambda c, w: next(c.__await__()),
                                      lambda c, w: next(w)]),
    "finished": ([start, start, lambda c: attempt(lambda: c.send(None))],
                 [lambda c, w: next(w), lambda c, w: w.send(None), lambda c, w: w.throw(KeyError("k")),
                  lambda c, w: w.close()]),
    "closed before": ([lambda c: c.close()], [lambda c, w: next(w), lambda c, w: w.close()]),
    "iterator protocol": ([], [lambda c, w: iter(w) is w, lambda c, w: c.__await__() is w,
                               lambda c, w: isinstance(w, collections.abc.Iterator),
                               lambda c, w: isinstance(w, collections.abc.Generator),
                               lambda c, w: isinstance(w, collections.abc.Coroutine),
                               lambda c, w: gc.is_tracked(w), lambda c, w: list(w)]),
    "wrong arguments": ([], [lambda c, w: w.send(), lambda c, w: w.close(1), lambda c, w: w.throw(),
                             lambda c, w: w.throw(1, 2, 3, 4), lambda c, w: w.throw(42)]),
}


@pytest.mark.parametrize("swallow", [False, True], ids=["raising", "recovering"])
@pytest.mark.parametrize("scenario", SCENARIOS)
def test_await_iterator_acts_on_the_coroutine(gg, fake_discord, scenario, swallow):
    before, steps = SCENARIOS[scenario]
    transcripts = {}
    for kind in ("module", "native"):
        probe = Probe(swallow=swallow)
        c = made_by(kind, gg.GuildGate(token="t"), probe)
        for step in before:
            step(c)
        w = c.__await__()
        transcript = [attempt(lambda: step(c, w)) for step in steps]
        transcripts[kind] = (transcript, probe.events, c.cr_suspended, c.cr_frame is None)
        c.close()
    assert transcripts["module"] == transcripts["native"]
    if scenario == "suspended: next":
        assert transcripts["native"][0] == [("value", "y2"), ("StopIteration", None)]


def test_await_iterator_type(gg, fake_discord):
    ours, native = gg.GuildGate(token="t").stop(), native_coroutine()
    wrappers = ours.__await__(), native.__await__()
    types_ = [type(w) for w in wrappers]
    assert types_[0].__name__ == types_[1].__name__ == "coroutine_wrapper"
    assert types_[0].__module__ == MODULE
    assert types_[0].__doc__ == types_[1].__doc__
    for name in ("send", "throw", "close", "__next__", "__iter__"):
        assert getattr(types_[0], name).__doc__ == getattr(types_[1], name).__doc__, name
    for name in ("send", "throw", "close", "__await__"):
        assert getattr(type(ours), name).__doc__ == getattr(type(native), name).__doc__, name
    creation = [outcome(lambda: t()) for t in types_]
    assert creation[0][:2] == (TypeError, f"cannot create '{MODULE}.coroutine_wrapper' instances")
    assert creation[1][:2] == (TypeError, "cannot create 'coroutine_wrapper' instances")
    ours.close()
    native.close()


def test_three_argument_throw_through_the_iterator_is_deprecated(gg, fake_discord):
    error = ValueError("x")
    results = []
    for kind in ("module", "native"):
        probe = Probe(swallow=True)
        c = made_by(kind, gg.GuildGate(token="t"), probe)
        w = c.__await__()
        next(w)
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            step = attempt(lambda: w.throw(ValueError, error, None))
        results.append((step, [(m.category, str(m.message), m.filename) for m in caught],
                        probe.events))
    assert results[0] == results[1]
    assert results[0][1][0][0] is DeprecationWarning and results[0][1][0][2] == __file__


# Entries into the coroutine through a new __await__() iterator, made from
# inside the coroutine's own await: by the object it awaits.
REENTRIES = {
    "next": lambda c: next(c.__await__()),
    "send": lambda c: c.__await__().send(None),
    "throw": lambda c: c.__await__().throw(ValueError("thrown")),
    "close": lambda c: c.__await__().close(),
}


@pytest.mark.parametrize("entry", REENTRIES)
def test_reentry_through_the_iterator(gg, fake_discord, entry):
    transcripts = {}
    for kind in ("module", "native"):
        probe = Probe()
        c = made_by(kind, gg.GuildGate(token="t"), probe)
        probe.hook = lambda: attempt(lambda: REENTRIES[entry](c))
        w = c.__await__()
        transcripts[kind] = ([attempt(lambda: next(w)) for _ in range(3)], probe.events)
    assert transcripts["module"] == transcripts["native"]
    assert transcripts["native"][1][1] == ("hook", ("ValueError", "coroutine already executing"))


class Delegating:
    """An awaitable whose __await__ hands over the coroutine's own, as a
    Python class wrapping a coroutine commonly does."""

    def __init__(self, coro):
        self.coro = coro

    def __await__(self):
        return self.coro.__await__()


@types.coroutine
def yield_from_await(coro):
    return (yield from coro.__await__())


@pytest.mark.parametrize("wrap", [Delegating, yield_from_await], ids=["__await__", "yield from"])
async def test_awaiting_through_the_iterator_in_a_task(gg, fake_discord, log, wrap):
    loop = asyncio.get_running_loop()
    for kind in ("module", "native"):
        future = loop.create_future()
        adapter = gg.GuildGate(token="t", logger=log)
        client = CloseClient(future)
        if kind == "native":
            coro = native_stop(client)
        else:
            adapter._client = client
            coro = adapter.stop()
        task = asyncio.ensure_future(wrap(coro))
        await asyncio.sleep(0)
        assert coro.cr_suspended and not task.done()
        future.set_result("closed")
        assert await task is None
        assert coro.cr_frame is None
    assert log.lines == [("info", "Discord Bot stopped")]


@pytest.mark.parametrize("kind", ["module", "native"])
def test_a_cycle_through_the_iterator_is_collected(gg, fake_discord, kind):
    probe = Probe()
    c = made_by(kind, gg.GuildGate(token="t"), probe)
    c.send(None)
    probe.cycle = c.__await__()  # coroutine -> probe -> iterator -> coroutine
    gone, events = weakref.ref(c), probe.events
    del c, probe
    gc.collect()
    assert gone() is None
    assert events == [("send", None), ("close",)]


async def awaiting(coro):
    return await coro


@pytest.mark.parametrize("where", ["suspended", "running"])
def test_await_expression_on_a_coroutine_in_an_await(gg, fake_discord, where):
    transcripts = {}
    for kind in ("module", "native"):
        probe = Probe()
        c = made_by(kind, gg.GuildGate(token="t"), probe)
        if where == "running":  # the object it awaits awaits it
            probe.hook = lambda: attempt(lambda: awaiting(c).send(None))
        steps = [attempt(lambda: c.send(None))]
        if where == "suspended":
            steps.append(attempt(lambda: awaiting(c).send(None)))
        steps.append(attempt(lambda: c.send(None)))
        transcripts[kind] = (steps, probe.events)
        c.close()
    assert transcripts["module"] == transcripts["native"]
    expected = {"suspended": ("RuntimeError", "coroutine is being awaited already"),
                "running": ("ValueError", "coroutine already executing")}[where]
    steps, events = transcripts["native"]
    assert expected in steps if where == "suspended" else ("hook", expected) in events


def copy_the_functions(gg, adapter):
    for name in FUNCTIONS:
        function = getattr(gg.GuildGate, name)
        assert pickle.loads(pickle.dumps(function)) is function
        assert copy.deepcopy({"f": function})["f"] is function


def through_the_iterator(*steps):
    def run(gg, adapter):
        coro = made_by("module", adapter, Probe())
        attempt(lambda: pickle.dumps(coro, 0))
        for step in steps:
            attempt(lambda: step(coro.__await__()))
        coro.close()
    return run


def reenter(gg, adapter):
    probe = Probe()
    coro = made_by("module", adapter, probe)
    probe.hook = lambda: attempt(lambda: next(coro.__await__()))
    attempt(lambda: awaiting(coro).send(None))
    attempt(lambda: awaiting(coro).send(None))
    coro.close()


BALANCED = {
    "pickle and copy the functions": copy_the_functions,
    "next and send to the end": through_the_iterator(
        lambda w: next(w), lambda w: w.send("x"), lambda w: w.send("z"), lambda w: next(w)),
    "refused send, throw": through_the_iterator(
        lambda w: w.send(1), lambda w: next(w), lambda w: w.throw(KeyError("k"))),
    "recovered throw": through_the_iterator(
        lambda w: next(w), lambda w: w.throw(ValueError("v")), lambda w: next(w)),
    "close": through_the_iterator(lambda w: next(w), lambda w: w.close(), lambda w: w.close()),
    "wrong arguments, pickling refused": through_the_iterator(
        lambda w: w.send(), lambda w: w.throw(42), lambda w: pickle.dumps(w, 0),
        lambda w: copy.copy(w), lambda w: pickle.dumps(w, 1)),
    "re-entry and await": reenter,
}


@pytest.mark.parametrize("case", BALANCED)
def test_reference_counts_stay_balanced(gg, fake_discord, case):
    """Each path added here, on success and failure, leaves the reference
    count where it was."""
    adapter = gg.GuildGate(token="t", logger=fakes.RecordingLogger())

    async def scenario():
        BALANCED[case](gg, adapter)
        adapter.logger.lines.clear()  # the log lines of a stop() that finished

    # Warmed up for 20 runs, as the settings' scenarios are: the raised and
    # refused paths still fill the debug interpreter's caches for a few
    # rounds after the first five (seen: 31, 37, 19, 17, 11, 12 over 30 runs
    # each, a count that falls as a cache's does, where a leak's stays).
    assert_balanced(scenario, warmup=20)
