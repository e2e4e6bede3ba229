import asyncio
import contextlib
import gc
import json
import logging
import math
import os
import subprocess
import sys
import textwrap
import traceback
import warnings
from importlib.metadata import entry_points

import discord
import pytest

import fakes
import hostenv
import parley.base
import parley.guildgate as guildgate
from fakes import drive  # noqa: F401  (tests import it from here too)

# The loopback Discord stand-in (tools/discord_standin) for every test module.
sys.path.insert(0, str(hostenv.ROOT / "tools"))

# Its pytest plugin, as a host gets it by installing the stand-in: taken from
# this checkout unless an installed copy's entry point has brought it already.
if not any(ep.name == "discord_standin" for ep in entry_points(group="pytest11")):
    pytest_plugins = ["discord_standin.plugin"]


def pytest_collection_modifyitems(items):
    """The benchmark rendering's traces run first in their process.

    Every adapter given a setting turns on process-wide flags in the module,
    which later paths test; the rendering in bench/python_reference.py keeps
    its own flags, turned on only by its own adapters. Its traces beside the
    module hold only while no other test of the same process turned one on
    first (with --dist loadfile, the first file a worker runs is the first
    it is given, in collection order).
    """
    first = [item for item in items if item.path.name == "test_bench_reference.py"]
    if first:
        rest = [item for item in items if item.path.name != "test_bench_reference.py"]
        items[:] = first + rest


class Boom(Exception):
    """A failure of a test's own making, raised where discord.py, a logger or
    the host would raise one (tests import it from here)."""


@pytest.fixture
def gg():
    return guildgate


@pytest.fixture
def fake_discord(monkeypatch):
    """A recording Discord library in place of the module global `discord`."""
    fake = fakes.make_discord()
    monkeypatch.setattr(guildgate, "discord", fake)
    return fake


@pytest.fixture
def base_calls(monkeypatch):
    """The keyword arguments of every BaseParley.__init__ call."""
    calls = []
    original = parley.base.BaseParley.__init__

    def recording(self, **kwargs):
        calls.append(kwargs)
        original(self, **kwargs)

    monkeypatch.setattr(parley.base.BaseParley, "__init__", recording)
    return calls


@pytest.fixture
def log():
    return fakes.RecordingLogger()


@pytest.fixture
async def connected(gg, log, fake_discord):
    """A started adapter whose host handler collects what reaches it."""
    adapter = gg.GuildGate(token="s3cret-token", logger=log)
    received = []
    adapter.set_message_handler(received.append)
    task = asyncio.create_task(adapter.start())
    await asyncio.sleep(0)
    client = fake_discord.clients[-1]
    yield adapter, client, received
    await adapter.stop()
    await task


@pytest.fixture
def channel(connected):
    """A text channel (id 3000) in the connected client's cache."""
    adapter, client, received = connected
    client.channels[3000] = target = fakes.Channel(3000)
    return target


async def started(adapter, fake_discord):
    """Starts the adapter in a task; returns the task and the client."""
    task = asyncio.create_task(adapter.start())
    await asyncio.sleep(0)
    return task, fake_discord.clients[-1]


@pytest.fixture(scope="session")
def wheel(tmp_path_factory):
    """The wheel a host installs: the one make built and installed for this
    run (GUILDGATE_WHEELHOUSE), or else one built here, once per session."""
    house = os.environ.get("GUILDGATE_WHEELHOUSE")
    if house:
        return hostenv.only_wheel(hostenv.ROOT / house)
    return hostenv.build_wheel(tmp_path_factory.mktemp("wheelhouse"))


@pytest.fixture(scope="session")
def wheel_env(wheel, tmp_path_factory):
    """A fresh venv with the wheel installed and no parley package of a host."""
    env = hostenv.HostEnv(tmp_path_factory.mktemp("wheel-env") / "venv")
    env.install(wheel)
    return env


class Lines(logging.Handler):
    """A logging handler that keeps (level name, message) of every record."""

    def __init__(self):
        super().__init__()
        self.lines = []

    def emit(self, record):
        self.lines.append((record.levelname, record.getMessage()))


@pytest.fixture
def adapter_log(request):
    """A logger of the test's own, for an adapter's `logger=`, and the
    (level name, message) lines it received."""
    logger = logging.getLogger("parley.test." + request.module.__name__)
    handler = Lines()
    logger.addHandler(handler)
    logger.setLevel(logging.INFO)
    yield logger, handler.lines
    logger.removeHandler(handler)


def module_entries(exc):
    """The traceback entries the module added: (line, function name)."""
    return [(frame.lineno, frame.name)
            for frame in traceback.extract_tb(exc.__traceback__)
            if frame.filename == "parley/guildgate"]


@contextlib.contextmanager
def nothing_left_open():
    """Fails when an aiohttp session or connector is dropped unclosed in the
    block: aiohttp warns of one as it is collected, which the block's end
    makes happen."""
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


def run_python(code, *, path=(), expect_ok=True):
    """Runs `code` in a fresh interpreter (the module initialises once per
    process) and returns what it printed as JSON on its last line."""
    env = dict(os.environ)
    if path:
        entries = [*map(str, path), *env.get("PYTHONPATH", "").split(os.pathsep)]
        # An empty entry would mean the current directory, where the sources are.
        env["PYTHONPATH"] = os.pathsep.join(e for e in entries if e)
    proc = subprocess.run([sys.executable, "-P", "-c", textwrap.dedent(code)],
                          capture_output=True, text=True, env=env, timeout=120)
    if expect_ok:
        assert proc.returncode == 0, proc.stderr
    lines = proc.stdout.strip().splitlines()
    return json.loads(lines[-1]) if lines else None


# --- an adapter against the loopback stand-in ----------------------------------

# A bound on waiting for what a test then asserts, so that a hang fails
# instead of stalling the run; nothing here measures how long anything took.
WAIT = 60.0


@contextlib.asynccontextmanager
async def live_bot(standin, logger, adapter_options=None, *, token, host=None, **client_options):
    """An adapter started against `standin`, a DiscordStandIn on this loop,
    given `adapter_options`, once it has reached ready (or its start has
    ended); `client_options` go to the discord.Client it creates. `host(bot)`
    returns the host's handler; without it the handler puts every ChatMessage
    into a queue. Yields the adapter and that queue; on the way out stops the
    adapter and checks that its start returned None."""
    if client_options:
        class Configured(discord.Client):
            def __init__(self, **kwargs):
                super().__init__(**kwargs, **client_options)

        saved, discord.Client = discord.Client, Configured
    try:
        bot = guildgate.GuildGate(token=token, logger=logger, **(adapter_options or {}))
        inbox = asyncio.Queue()
        bot.set_message_handler(inbox.put_nowait if host is None else host(bot))
        started = asyncio.create_task(bot.start())
        await standin.wait_for(lambda: standin.presences or started.done(), timeout=WAIT)
    finally:
        if client_options:
            discord.Client = saved
    try:
        yield bot, inbox
    finally:
        await bot.stop()
        assert await asyncio.wait_for(started, WAIT) is None


async def heard_up_to(inbox, text):
    """The ChatMessages taken from `inbox` up to the first whose text is
    `text`, that one included. Discord dispatches in order and the client
    handles in that order: when that one has come, so has every one before
    it that was going to."""
    heard = []
    while not heard or heard[-1].text != text:
        heard.append(await asyncio.wait_for(inbox.get(), WAIT))
    return heard


# --- reference counts ---------------------------------------------------------

REFLEAK = hasattr(sys, "gettotalrefcount")


def assert_balanced(scenario, *, repeat=30, warmup=5, rounds=12,
                    loop_factory=asyncio.new_event_loop):
    """Runs the async `scenario` repeatedly on one event loop and checks that
    the interpreter's total reference count does not grow with the repeats.
    Needs a debug interpreter (make refleak); elsewhere it runs the scenario
    only, so the scenario itself is still exercised.

    A leak grows the count in every round of `repeat` runs. Caches that the
    interpreter and asyncio fill as they go (more of them under -X dev) grow
    it too, but less with each round, so a round that stays within a little
    noise ends the check; `rounds` rounds that all grow fail it. After a whole
    suite the debug interpreter's caches can take ten rounds to settle (seen:
    43, 17, 16, 13, 8 and then 2 to 7 per round), where a leak of one
    reference in three runs stays at 10 or more in every round.
    `loop_factory` makes the event loop (one with a simulated clock, say)."""
    loop = loop_factory()
    # In debug mode (-X dev) the loop logs every callback that took longer
    # than this by the wall clock, and pytest keeps each record: on a busy
    # machine the count would grow by what a slow moment left in the log.
    loop.slow_callback_duration = math.inf
    try:
        def run(times):
            for _ in range(times):
                loop.run_until_complete(scenario())

        run(warmup)
        if not REFLEAK:
            return
        deltas = []
        for _ in range(rounds):
            gc.collect()
            before = sys.gettotalrefcount()
            run(repeat)
            gc.collect()
            deltas.append(sys.gettotalrefcount() - before)
            if deltas[-1] < repeat // 3:
                return
        raise AssertionError(f"reference count grew by {deltas} over {repeat} runs each")
    finally:
        loop.close()
