"""Corners of memory and secret safety: awaiting generator-based awaitables
keeps reference counts level, lengths near sys.maxsize fail cleanly, the token
stays out of every log line, finalisation failures reach the unraisable hook
with the interpreter's texts, and coroutines record their origin when asked."""

import asyncio
import gc
import sys
import types
import warnings

import pytest

import fakes
from fakes import drive
from parley.base import ChatResponse
from test_coroutine import CloseClient


# --- generator-based awaitables ---------------------------------------------------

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


# --- lengths near sys.maxsize -----------------------------------------------------

class HugeText:
    """Claims a length it cannot have; slicing it is never reached."""

    def __init__(self, length):
        self.length = length
        self.sliced = []

    def __len__(self):
        return self.length

    def __getitem__(self, index):
        self.sliced.append(index)
        raise AssertionError("sliced")


class Target:
    def __init__(self):
        self.sent = []

    async def send(self, piece):
        self.sent.append(piece)


@pytest.mark.parametrize("length", [sys.maxsize, sys.maxsize - 1, sys.maxsize - 1999,
                                    sys.maxsize - 2000, sys.maxsize - 2001])
def test_a_length_near_maxsize_fails_as_out_of_memory(gg, log, fake_discord, length):
    adapter = gg.GuildGate(token="s3cret-token", logger=log)
    adapter._client = client = fake_discord.Client()
    client.channels[7] = target = Target()
    text = HugeText(length)
    assert drive(adapter.send_message(types.SimpleNamespace(chat_id=7, text=text))) is False
    assert log.lines == [("error", "send message failed: " + str(MemoryError()))]
    assert text.sliced == [] and target.sent == []


# --- the token in log lines -------------------------------------------------------

TOKEN = "  s3cret-token\n"   # as read from a file; discord.py strips it
BARE = TOKEN.strip()


class Boom(Exception):
    pass


class ChatId:
    """An id that converts to 7 and renders as `text`."""

    def __init__(self, text):
        self.text = text

    def __index__(self):
        return 7

    def __format__(self, spec):
        return self.text


async def start_failure(gg, log, fake_discord, text):
    fake_discord.Client.start_error = Boom(text)
    await gg.GuildGate(token=TOKEN, logger=log).start()


async def send_failure(gg, log, fake_discord, text):
    adapter = gg.GuildGate(token=TOKEN, logger=log)
    adapter._client = client = fake_discord.Client()
    client.channels[7] = channel = fakes.Channel(7)
    channel.fail_on, channel.error = 1, Boom(text)
    assert await adapter.send_message(ChatResponse(chat_id=7, text="hi")) is False


async def not_found(gg, log, fake_discord, text):
    adapter = gg.GuildGate(token=TOKEN, logger=log)
    adapter._client = fake_discord.Client()
    assert await adapter.send_message(ChatResponse(chat_id=ChatId(text), text="hi")) is False


async def logged_in(gg, log, fake_discord, text):
    adapter = gg.GuildGate(token=TOKEN, logger=log)
    fake_discord.Client.start_returns = True
    await adapter.start()
    client = fake_discord.clients[-1]
    client.user.name = text
    await client.on_ready()
    log.lines[:] = [line for line in log.lines if line[1].startswith("Discord Bot logged in")]


LINES = [
    (start_failure, "Discord Bot start failed: "),
    (send_failure, "send message failed: "),
    (not_found, "Cannot find channel/user: "),
    (logged_in, "Discord Bot logged in: "),
]
SUFFIX = {logged_in: "#0"}  # the fake user's str() adds it

TEXTS = [
    # (value text, what the line shows)
    (f"bad token {BARE} rejected", "bad token <token hidden> rejected"),
    (f"as given {TOKEN}!", "as given <token hidden>!"),
    (f"{BARE}{BARE}", "<token hidden><token hidden>"),
    ("s3cret-toke n, no token here", "s3cret-toke n, no token here"),
    ("", ""),
]


@pytest.mark.parametrize("text, shown", TEXTS)
@pytest.mark.parametrize("produce, prefix", LINES, ids=[p.__name__ for p, _ in LINES])
async def test_the_token_never_reaches_a_log_line(gg, log, fake_discord, produce, prefix, text,
                                                   shown):
    await produce(gg, log, fake_discord, text)
    suffix = SUFFIX.get(produce, "")
    assert log.lines == [(log.lines[0][0], prefix + shown + suffix)]
    assert BARE not in log.lines[0][1]


async def test_a_line_without_the_token_is_the_value_itself(gg, log, fake_discord):
    value = "unchanged \u3002 text"
    await not_found(gg, log, fake_discord, value)
    assert log.lines == [("error", "Cannot find channel/user: " + value)]


@pytest.mark.parametrize("token", [" \n", 12345, None])
async def test_only_a_str_token_with_content_hides_anything(gg, log, fake_discord, token):
    adapter = gg.GuildGate(token=token, logger=log)
    adapter._client = fake_discord.Client()
    await adapter.send_message(ChatResponse(chat_id=ChatId(" \n 12345 None"), text="hi"))
    assert log.lines == [("error", "Cannot find channel/user:  \n 12345 None")]


# --- finalisation failures ----------------------------------------------------------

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


# --- cr_origin ----------------------------------------------------------------------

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
