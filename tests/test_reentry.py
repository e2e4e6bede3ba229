"""Re-entry: code that a module coroutine calls, while the coroutine runs,
drives that same coroutine through one of its entry points. The expected
outcome of each entry is the one a native coroutine gives in the same place,
measured here on a native twin; the module coroutine must then go on as if
nothing had happened.

The hooks run in the first step of each body (before any await), inside the
object it awaits, and, where the body resumes and calls out again, in a later
step."""

import ctypes

import pytest

import fakes
from fakes import drive
from parley.base import ChatResponse


def am_send(coro):
    """The am_send slot, as a C caller (asyncio's C Task) drives it."""
    out = ctypes.py_object()
    send = ctypes.pythonapi.PyIter_Send
    send.argtypes = [ctypes.py_object, ctypes.py_object, ctypes.POINTER(ctypes.py_object)]
    send.restype = ctypes.c_int
    return send(coro, None, ctypes.byref(out))


# A native coroutine has no __next__; the module's is send(None), so that is
# what its outcome is compared with.
NATIVE_ENTRIES = {
    "send": lambda c: c.send(None),
    "throw": lambda c: c.throw(ValueError("thrown")),
    "close": lambda c: c.close(),
    "__next__": lambda c: c.send(None),
    "am_send": am_send,
}
ENTRIES = dict(NATIVE_ENTRIES, __next__=lambda c: c.__next__())


class Reentry:
    """Calls one entry point on `coro` each time it is fired, and keeps the
    outcome: ("returned", value) or (exception class name, text)."""

    def __init__(self, entry):
        self.entry = entry
        self.coro = None
        self.outcomes = []

    def __call__(self, *args, **kwargs):
        try:
            value = self.entry(self.coro)
        except BaseException as exc:  # what the entry raised is the outcome
            self.outcomes.append((type(exc).__name__, str(exc)))
        else:
            self.outcomes.append(("returned", value))


class FiringIterator:
    """Fires the hook at each step of the await, then returns `result`."""

    def __init__(self, hook, result=None):
        self.hook = hook
        self.result = result
        self.steps = 2

    def __iter__(self):
        return self

    def __next__(self):
        return self.send(None)

    def send(self, value):
        self.hook()
        self.steps -= 1
        if self.steps:
            return "tick"
        raise StopIteration(self.result)

    def throw(self, exc):
        raise exc


class Firing:
    def __init__(self, hook, result=None):
        self.hook = hook
        self.result = result

    def __await__(self):
        return FiringIterator(self.hook, self.result)


async def native_twin(hook):
    hook()
    result = await Firing(hook, "awaited")
    hook()
    return result


def native_outcome(entry):
    hook = Reentry(NATIVE_ENTRIES[entry])
    hook.coro = native_twin(hook)
    assert drive(hook.coro) == "awaited"
    assert len(set(hook.outcomes)) == 1
    return hook.outcomes[0]


# --- the module coroutines, each set up so that the hook fires inside it -------
# Each maker returns (coroutine, check), check(result) asserting that the
# coroutine finished as it does without the re-entry.

class HookedClient(fakes.Client):
    def __init__(self, hook):
        super().__init__()
        self.hook = hook


def make_stop(gg, hook, log):
    adapter = gg.GuildGate(token="s3cret-token", logger=log)

    class Client:
        def close(self):
            hook()
            return Firing(hook)

    adapter._client = Client()

    def check(result):
        assert result is None and log.lines == [("info", "Discord Bot stopped")]
    return adapter.stop(), check


def make_send_message(gg, hook, log):
    adapter = gg.GuildGate(token="s3cret-token", logger=log)
    client = HookedClient(hook)
    client.is_ready = lambda: (hook(), True)[1]
    sent = []

    class Target:
        def send(self, piece):  # called in the first step and in each resumed one
            hook()
            sent.append(piece)
            return Firing(hook)

    client.channels[7] = Target()
    adapter._client = client

    def check(result):
        assert result is True and [len(p) for p in sent] == [2000, 2000, 1] and log.lines == []
    return adapter.send_message(ChatResponse(chat_id=7, text="x" * 4001)), check


def make_start(gg, hook, log, fake_discord):
    adapter = gg.GuildGate(token="s3cret-token", logger=log)

    class Client(fakes.Client):
        def __init__(self, *args, **kwargs):
            hook()
            super().__init__(*args, **kwargs)

        def start(self, token):
            hook()
            return Firing(hook)

    fake_discord.Client = Client

    def check(result):
        assert result is None and log.lines == [] and adapter._running is True
    return adapter.start(), check


def started_handlers(gg, log, fake_discord, received):
    """The handlers that a start registered (its client start returns at once)."""
    adapter = gg.GuildGate(token="s3cret-token", logger=log)
    adapter.set_message_handler(received.append)
    fake_discord.Client.start_returns = True
    assert drive(adapter.start()) is None
    return adapter, fake_discord.clients[-1]


def make_on_ready(gg, hook, log, fake_discord):
    adapter, client = started_handlers(gg, log, fake_discord, [])
    adapter.logger = type("Logger", (), {"info": lambda self, text: (hook(), log.info(text))})()
    client.change_presence = lambda **kwargs: (hook(), Firing(hook))[1]

    def check(result):
        assert result is None and log.lines == [("info", "Discord Bot logged in: parley-bot#0")]
    return client.on_ready(), check


def make_on_message(gg, hook, log, fake_discord):
    received = []
    adapter, client = started_handlers(gg, log, fake_discord, received)

    async def handle(record):
        hook()
        received.append(record)
        await Firing(hook)

    adapter._handle_message = handle
    client.user.mentioned_in = lambda message: (hook(), True)[1]
    message = fakes.Message("hello", author=fakes.User(5), channel=fakes.Channel(9),
                            guild=fakes.Guild(1))

    def check(result):
        assert result is None and [r.text for r in received] == ["hello"]
    return client.on_message(message), check


MAKERS = {
    "start": lambda gg, hook, log, fd: make_start(gg, hook, log, fd),
    "stop": lambda gg, hook, log, fd: make_stop(gg, hook, log),
    "send_message": lambda gg, hook, log, fd: make_send_message(gg, hook, log),
    "on_ready": lambda gg, hook, log, fd: make_on_ready(gg, hook, log, fd),
    "on_message": lambda gg, hook, log, fd: make_on_message(gg, hook, log, fd),
}

# How often each hook fires: first step, the steps of each await, later steps.
FIRINGS = {"start": 4, "stop": 3, "send_message": 1 + 3 * 3, "on_ready": 4, "on_message": 4}


@pytest.mark.parametrize("entry", list(ENTRIES))
@pytest.mark.parametrize("name", list(MAKERS))
def test_entering_a_running_coroutine_is_refused_as_natively(gg, log, fake_discord, name, entry):
    expected = native_outcome(entry)
    assert expected == ("ValueError", "coroutine already executing")
    hook = Reentry(ENTRIES[entry])
    coro, check = MAKERS[name](gg, hook, log, fake_discord)
    hook.coro = coro
    check(drive(coro))
    assert hook.outcomes == [expected] * FIRINGS[name]


def test_close_from_the_first_step_leaves_the_body_its_locals(gg, log):
    """The case that freed the locals under the running body: close() before
    the first await, then the body goes on using `self` and `response`."""
    hook = Reentry(lambda c: c.close())
    coro, check = make_send_message(gg, hook, log)
    hook.coro = coro
    check(drive(coro))
    assert hook.outcomes[0] == ("ValueError", "coroutine already executing")
    assert coro.cr_frame is None and hook.entry(coro) is None  # finished: close is a no-op
