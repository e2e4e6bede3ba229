"""Outbound responses: send_message, from its guards and lookups to the
pieces it sends, the fallbacks for ids that no cache knows, and its
failures."""

import asyncio
import sys
import types

import pytest

import fakes
from conftest import Boom, module_entries
from fakes import drive
from parley.base import ChatResponse


def pieces(text):
    return [text[i:i + 2000] for i in range(0, len(text), 2000)] or [""]


# --- pieces, lookups and failures ---------------------------------------------

@pytest.mark.parametrize("text, pieces", [
    ("", [0]),
    ("a" * 1999, [1999]),
    ("a" * 2000, [2000]),
    ("a" * 2001, [2000, 1]),
    ("a" * 4000, [2000, 2000]),
    ("a" * 4001, [2000, 2000, 1]),
    ("\U0001f600" * 2001, [2000, 1]),
])
async def test_pieces_of_at_most_2000_code_points(connected, channel, log, text, pieces):
    adapter, client, received = connected
    assert await adapter.send_message(ChatResponse(chat_id="3000", text=text)) is True
    assert [len(p) for p in channel.sent] == pieces and "".join(channel.sent) == text
    assert log.lines == [] and client.lookups == [("channel", 3000)]


async def test_user_id_falls_back_to_the_user(connected, log):
    adapter, client, received = connected
    client.users[2000] = user = fakes.User(2000, "alice")
    assert await adapter.send_message(ChatResponse(chat_id=2000, text="hi")) is True
    assert user.sent == ["hi"] and client.lookups == [("channel", 2000), ("user", 2000)]


@pytest.mark.parametrize("chat_id", ["123", 123])
async def test_unknown_id_is_logged_as_given(connected, log, chat_id):
    adapter, client, received = connected
    assert await adapter.send_message(ChatResponse(chat_id=chat_id, text="hi")) is False
    assert log.lines == [("error", "Cannot find channel/user: 123")]
    assert client.lookups == [("channel", 123), ("user", 123)]


@pytest.mark.parametrize("setup, chat_id", [
    (lambda adapter, client: setattr(adapter, "_client", None), "3000"),
    (lambda adapter, client: setattr(client, "ready", False), "3000"),
    (None, 0),
    (None, ""),
    (None, None),
], ids=["no client", "not ready", "zero id", "empty id", "no id"])
async def test_silent_guards(connected, channel, log, setup, chat_id):
    adapter, client, received = connected
    if setup is not None:
        setup(adapter, client)
    assert await adapter.send_message(ChatResponse(chat_id=chat_id, text="hi")) is False
    assert log.lines == [] and client.lookups == [] and channel.sent == []
    adapter._client = client


class IdText(str):
    pass


# Every form int() reads, by the digits and by int()'s own conversion alike:
# the lookup gets the same exact int.
@pytest.mark.parametrize("chat_id", [
    "3000", "0003000", "7", "0", "9" * 19, "1" + "0" * 19, "18446744073709551616",
    " 3000\n", "3_000", "+3000", "-3000", "\u0663\u0660\u0660\u0660", IdText("3000"),
], ids=["plain", "leading zeros", "one digit", "zero", "19 digits", "20 digits", "2**64",
        "spaces", "underscore", "plus", "minus", "arabic-indic digits", "str subclass"])
async def test_id_is_read_as_int_reads_it(connected, chat_id):
    adapter, client, received = connected
    await adapter.send_message(ChatResponse(chat_id=chat_id, text="hi"))
    (kind, looked_up), *_ = client.lookups
    assert kind == "channel" and type(looked_up) is int and looked_up == int(chat_id)


@pytest.mark.parametrize("chat_id", ["30a0", "3 000", "\u00b2", "9" * 18 + "x", "0x10"])
async def test_id_int_refuses_fails_with_its_words(connected, log, chat_id):
    adapter, client, received = connected
    with pytest.raises(ValueError) as refused:
        int(chat_id)
    assert await adapter.send_message(ChatResponse(chat_id=chat_id, text="hi")) is False
    assert log.lines == [("error", f"send message failed: {refused.value}")]
    assert client.lookups == []


async def test_non_numeric_id_fails_before_any_lookup(connected, log):
    adapter, client, received = connected
    assert await adapter.send_message(ChatResponse(chat_id="general", text="hi")) is False
    assert log.lines == [("error", "send message failed: invalid literal for int() with base 10: "
                                   "'general'")]
    assert client.lookups == []


async def test_failing_piece_stops_the_rest(connected, channel, log):
    adapter, client, received = connected
    channel.fail_on = 2
    channel.error = Boom("rate limited")
    assert await adapter.send_message(ChatResponse(chat_id="3000", text="x" * 4500)) is False
    assert [len(p) for p in channel.sent] == [2000]
    assert log.lines == [("error", "send message failed: rate limited")]


async def test_exception_without_text_logs_the_bare_prefix(connected, channel, log):
    adapter, client, received = connected
    channel.fail_on = 1
    channel.error = Boom()
    assert await adapter.send_message(ChatResponse(chat_id="3000", text="")) is False
    assert log.lines == [("error", "send message failed: ")]


async def test_cancellation_while_sending_propagates(connected, channel, log):
    adapter, client, received = connected
    channel.block = asyncio.get_running_loop().create_future()
    task = asyncio.create_task(adapter.send_message(ChatResponse(chat_id="3000", text="x" * 2500)))
    await asyncio.sleep(0)
    task.cancel()
    with pytest.raises(asyncio.CancelledError) as info:
        await task
    assert (134, "send_message") in module_entries(info.value)
    assert log.lines == [] and channel.sent == []


async def test_failures_outside_the_handler_propagate(connected, log):
    adapter, client, received = connected

    def not_ready():
        raise Boom("gateway state unknown")

    client.is_ready = not_ready
    with pytest.raises(Boom) as info:
        await adapter.send_message(ChatResponse(chat_id="3000", text="hi"))
    assert module_entries(info.value) == [(115, "send_message")] and log.lines == []


async def test_failing_log_call_in_the_handler_chains(connected, channel, log):
    adapter, client, received = connected
    channel.fail_on = 1

    def error(text):
        raise KeyError("logger broke")

    log.error = error
    with pytest.raises(KeyError) as info:
        await adapter.send_message(ChatResponse(chat_id="3000", text="hi"))
    assert module_entries(info.value) == [(145, "send_message")]
    assert isinstance(info.value.__context__, RuntimeError)
    assert module_entries(info.value.__context__) == [(139, "send_message")]


async def test_failing_not_found_log_is_handled(connected, log):
    adapter, client, received = connected
    lines = []

    def error(text):
        lines.append(text)
        if text.startswith("Cannot find"):
            raise Boom("log sink full")

    log.error = error
    assert await adapter.send_message(ChatResponse(chat_id=1, text="hi")) is False
    assert lines == ["Cannot find channel/user: 1", "send message failed: log sink full"]


# --- ids that neither cache knows ---------------------------------------------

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
    adapter, client, received = connected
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
    adapter, client, received = connected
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
    adapter, client, received = connected
    break_at(client)

    def error(text):
        raise KeyError("logger broke")

    log.error = error
    with pytest.raises(KeyError) as info:
        await adapter.send_message(ChatResponse(chat_id=5000, text="hi"))
    assert module_entries(info.value) == [(145, "send_message")]
    assert module_entries(info.value.__context__) == [(line, "send_message")]


async def test_a_piece_after_the_first_does_not_fall_back(connected, log):
    adapter, client, received = connected
    channel = dm_channel(client)
    channel.fail_on, channel.error = 2, fakes.NotFound(10003, "Unknown Channel")
    assert await adapter.send_message(ChatResponse(chat_id=5000, text="x" * 4500)) is False
    assert channel.sent == ["x" * 2000] and client.requests == [("partial", 5000)]
    assert log.lines == [("error", "send message failed: 404 Not Found (error code: 10003): "
                                   "Unknown Channel")]


# --- the response and its text ------------------------------------------------

@types.coroutine
def suspend():
    yield


@pytest.mark.parametrize("own_except", [False, True], ids=["no own except", "in its own except"])
@pytest.mark.parametrize("outer_except", [False, True], ids=["no outer except", "outer except"])
async def test_handling_a_failure_leaves_the_awaiting_coroutines_exception_state(
        connected, channel, own_except, outer_except):
    # The handler's exception is current only while it runs. The awaiting
    # coroutine, started inside or outside an outer `except` and resumed
    # outside it, sees what it saw before: its own exception inside its own
    # `except`, else none once resumed, as with an `except` of the handler's.
    adapter, client, received = connected
    channel.fail_on = 1
    own, outer = ValueError("own"), KeyError("outer")

    async def host():
        before = sys.exception()
        assert await adapter.send_message(ChatResponse(chat_id="3000", text="hi")) is False
        after = sys.exception()
        await suspend()
        return before, after, sys.exception()

    async def host_in_its_own_except():
        try:
            raise own
        except ValueError:
            before = sys.exception()
            assert await adapter.send_message(ChatResponse(chat_id="3000", text="hi")) is False
            after = sys.exception()
            await suspend()
            return before, after, sys.exception()

    coro = host_in_its_own_except() if own_except else host()
    if outer_except:
        try:
            raise outer
        except KeyError:
            coro.send(None)
    else:
        coro.send(None)
    with pytest.raises(StopIteration) as done:
        coro.send(None)
    visible = own if own_except else outer if outer_except else None
    assert done.value.value == (visible, visible, own if own_except else None)


async def test_text_that_is_not_a_str_is_sliced_by_position(connected, channel):
    adapter, client, received = connected
    slices = []

    class Text:
        def __len__(self):
            return 3001

        def __getitem__(self, index):
            slices.append(index)
            return "piece"

    assert await adapter.send_message(ChatResponse(chat_id="3000", text=Text())) is True
    assert slices == [slice(0, 2000), slice(2000, 4000)] and channel.sent == ["piece"] * 2


async def test_instance_state_is_read_afresh(connected, channel, log):
    adapter, client, received = connected

    class Response:
        def __init__(self, chat_id, text):
            self.chat_id, self.text = chat_id, text

    response = Response("3000", "one")
    assert await adapter.send_message(response) is True
    response.text = "two"
    response.__dict__ = {"chat_id": "3000", "text": "three"}
    assert await adapter.send_message(response) is True
    # A class attribute that appears later takes over, as in any attribute read.
    Response.text = property(lambda self: "four")
    assert await adapter.send_message(response) is True
    assert channel.sent == ["one", "three", "four"]
    del response.__dict__["chat_id"]
    with pytest.raises(AttributeError, match="'chat_id'") as info:
        await adapter.send_message(response)
    assert module_entries(info.value) == [(115, "send_message")]


# --- lengths near sys.maxsize -------------------------------------------------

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


class CodeOf(int):
    """An int subclass: it compares by its value, as an int does."""


@pytest.mark.parametrize("code, unknown_user", [
    (10013, True), (10013.0, True), (CodeOf(10013), True),
    ("10013", False), (2 ** 70 + 10013, False), (-10013, False), (10003, False),
])
async def test_the_not_found_code_is_compared_by_equality(connected, log, code, unknown_user):
    adapter, client, received = connected

    async def missing(id):
        raise fakes.NotFound(code, "Unknown User")

    client.fetch_user = missing
    assert await adapter.send_message(ChatResponse(chat_id=5000, text="hi")) is False
    line = ("Cannot find channel/user: 5000" if unknown_user
            else f"send message failed: 404 Not Found (error code: {code}): Unknown User")
    assert log.lines == [("error", line)]
