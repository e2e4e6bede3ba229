"""Quoted replies (reply_references=True): a response's reply_to becomes a
reference on its first piece; ids that are none, users' DM channels, and the
lines of the new steps."""

import asyncio

import pytest

import fakes
from conftest import Boom, module_entries
from parley.base import ChatResponse
from fakes import MessageReference


@pytest.fixture
async def replying(gg, log, fake_discord):
    """A started adapter given reply_references=True, its client and a cached
    channel 3000."""
    adapter = gg.GuildGate(token="s3cret-token", logger=log, reply_references=True)
    task = asyncio.create_task(adapter.start())
    await asyncio.sleep(0)
    client = fake_discord.clients[-1]
    client.channels[3000] = channel = fakes.Channel(3000)
    yield adapter, client, channel
    await adapter.stop()
    await task


QUOTED = MessageReference(message_id=42, channel_id=3000, fail_if_not_exists=False)

REPLY_TO = [
    # (reply_to, the options of the first piece, the log lines)
    ("42", {"reference": QUOTED}, []),
    (42, {"reference": QUOTED}, []),
    ("", {}, []),
    (None, {}, []),
    ("abc", {}, [("error", "reply_to is not a Discord message id, the reply goes out without "
                           "quoting: abc")]),
    ("-42", {}, [("error", "reply_to is not a Discord message id, the reply goes out without "
                           "quoting: -42")]),
    ("\u0664\u0662", {}, [("error", "reply_to is not a Discord message id, the reply goes out "
                                    "without quoting: \u0664\u0662")]),
    ("1" * 21, {}, [("error", "reply_to is not a Discord message id, the reply goes out without "
                              "quoting: " + "1" * 21)]),
    (True, {}, [("error", "reply_to is not a Discord message id, the reply goes out without "
                          "quoting: True")]),
    # Discord's ids fit in 63 bits: anything larger is no message id.
    (str(2**63 - 1), {"reference": MessageReference(message_id=2**63 - 1, channel_id=3000,
                                                    fail_if_not_exists=False)}, []),
    *[(big, {}, [("error", "reply_to is not a Discord message id, the reply goes out without "
                           f"quoting: {big}")])
      for big in (str(2**63), "18446744073709551616", "9" * 20, "9" * 19, 2**63, 2**64)],
    # Leading zeros count among the 20 digits, and are read as int() reads them.
    ("0" * 18 + "42", {"reference": MessageReference(message_id=42, channel_id=3000,
                                                     fail_if_not_exists=False)}, []),
    ("0" * 17 + "42", {"reference": MessageReference(message_id=42, channel_id=3000,
                                                     fail_if_not_exists=False)}, []),
    # "0" is read as the int 0 is: no reply_to.
    ("0", {}, []),
    ("00", {}, []),
    (0, {}, []),
    ("s3cret-token", {}, [("error", "reply_to is not a Discord message id, the reply goes out "
                                    "without quoting: <token hidden>")]),
]


@pytest.mark.parametrize("reply_to, first, lines", REPLY_TO, ids=[repr(r[0]) for r in REPLY_TO])
async def test_the_first_piece_quotes_the_message_replied_to(replying, log, reply_to, first, lines):
    adapter, client, channel = replying
    text = "a" * 4500
    response = ChatResponse(chat_id="3000", text=text, reply_to=reply_to)
    assert await adapter.send_message(response) is True
    assert channel.sent == [text[:2000], text[2000:4000], text[4000:]]
    assert channel.options == [first, {}, {}]
    assert log.lines == lines


async def test_a_response_type_without_reply_to_sends_plain(replying, log):
    adapter, client, channel = replying

    class Response:
        chat_id = "3000"
        text = "hi"

    assert await adapter.send_message(Response()) is True
    assert channel.sent == ["hi"] and channel.options == [{}] and log.lines == []


@pytest.mark.parametrize("options", [{}, {"reply_references": False}])
async def test_without_the_setting_reply_to_is_never_read(gg, log, fake_discord, options):
    adapter = gg.GuildGate(token="s3cret-token", logger=log, **options)
    task = asyncio.create_task(adapter.start())
    await asyncio.sleep(0)
    fake_discord.clients[-1].channels[3000] = channel = fakes.Channel(3000)
    reads = []

    class Response:
        chat_id = "3000"
        text = "hi"

        @property
        def reply_to(self):
            reads.append("reply_to")
            return "42"

    assert await adapter.send_message(Response()) is True
    assert channel.options == [{}] and reads == [] and log.lines == []
    await adapter.stop()
    await task


@pytest.mark.parametrize("opened", [False, True])
async def test_a_user_is_answered_in_the_dm_channel_quoted(replying, opened):
    adapter, client, channel = replying
    client.users[2000] = user = fakes.User(2000, "alice")
    if opened:
        user.dm_channel = fakes.DMChannel(7000)
    response = ChatResponse(chat_id="2000", text="hi", reply_to="42")
    assert await adapter.send_message(response) is True
    dm = user.dm_channel
    assert dm.id == (7000 if opened else 2001)
    assert user.sent == ["hi"] and user.options == [
        {"reference": MessageReference(message_id=42, channel_id=dm.id, fail_if_not_exists=False)}]


async def test_a_failed_first_piece_leaves_the_reference_for_the_user_fallback(replying, log):
    # The id is no channel Discord knows: the reference is made again for the
    # user the id names, in that user's DM channel.
    adapter, client, channel = replying
    client.remote_users[5000] = user = fakes.User(5000, "carol")
    response = ChatResponse(chat_id="5000", text="b" * 2500, reply_to="42")
    assert await adapter.send_message(response) is True
    assert user.sent == ["b" * 2000, "b" * 500] and log.lines == []
    assert user.options == [
        {"reference": MessageReference(message_id=42, channel_id=5001, fail_if_not_exists=False)}, {}]


class BrokenReplyTo:
    chat_id = "3000"
    text = "hi"

    @property
    def reply_to(self):
        raise Boom("reply_to broke")


@pytest.mark.parametrize("response, break_at, line", [
    (BrokenReplyTo(), None, 148),
    (ChatResponse(chat_id="3000", text="hi", reply_to="x"), None, 149),
    (ChatResponse(chat_id="3000", text="hi", reply_to="42"), "MessageReference", 150),
], ids=["reply_to", "log line", "reference"])
async def test_new_steps_report_their_line(replying, log, fake_discord, response, break_at, line):
    adapter, client, channel = replying
    if break_at is not None:
        delattr(fake_discord, break_at)

    def error(text):
        raise KeyError("logger broke")

    log.error = error
    with pytest.raises(KeyError) as info:
        await adapter.send_message(response)
    assert module_entries(info.value) == [(145, "send_message")]
    assert module_entries(info.value.__context__) == [(line, "send_message")]
    assert channel.sent == []


async def test_a_reply_to_that_re_enters_is_read_once(replying, log):
    adapter, client, channel = replying
    inner = []

    class Response:
        chat_id = "3000"
        text = "hi"

        @property
        def reply_to(self):
            # Re-enters: another send to the same target, started and closed.
            coro = adapter.send_message(ChatResponse(chat_id="3000", text="inner"))
            inner.append(coro)
            coro.close()
            return "42"

    assert await adapter.send_message(Response()) is True
    assert len(inner) == 1 and channel.sent == ["hi"] and channel.options == [{"reference": QUOTED}]


def test_quoted_replies_and_line_pieces_balance_their_references(gg, fake_discord):
    from conftest import assert_balanced

    async def scenario():
        log = fakes.RecordingLogger()
        adapter = gg.GuildGate(token="t", logger=log, reply_references=True, split="lines")
        task = asyncio.create_task(adapter.start())
        await asyncio.sleep(0)
        client = fake_discord.clients.pop()
        client.channels[3000] = channel = fakes.Channel(3000)
        client.users[2000] = user = fakes.User(2000, "alice")
        client.remote_users[5000] = fakes.User(5000, "carol")
        text = "".join(["```py\n", "x = 1\n" * 400, "```\nword " * 300])
        for chat_id, reply_to in [("3000", str(10 ** 18)), ("2000", "43"), ("5000", 44),
                                  ("3000", "".join(["n", "o"])), ("3000", "")]:
            response = ChatResponse(chat_id=chat_id, text=text, reply_to=reply_to)
            assert await adapter.send_message(response) is True
        channel.fail_on = len(channel.sent) + 1
        assert await adapter.send_message(ChatResponse(chat_id="3000", text="x", reply_to="1")) is False
        await adapter.stop()
        await task
        assert user.dm_channel is not None and len(log.lines) == 3

    assert_balanced(scenario)
