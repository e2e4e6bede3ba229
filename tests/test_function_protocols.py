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
@pytest.mark.parametrize("which", ["coroutine"])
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
