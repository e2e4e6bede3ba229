"""stream_message: one answer posted as soon as there is text and edited as it
grows, at most once per stream_interval, cut as a plain send cuts it; its
target's turn, its guards and its faults. The adapter runs against the fake
discord.py on an event loop with a simulated clock (tests/streaming.py), so
that the times of the writes are exact."""

import asyncio

import pytest

import fakes
from conftest import assert_balanced, module_entries
from parley.base import ChatResponse
from streaming import SimulatedLoop, StreamChannel, chunked, run_simulated


class Boom(Exception):
    pass


async def started_adapter(gg, fake_discord, log, **settings):
    adapter = gg.GuildGate(token="s3cret-token", logger=log, **settings)
    task = asyncio.create_task(adapter.start())
    await asyncio.sleep(0)
    return adapter, task, fake_discord.clients[-1]


def streamed(gg, fake_discord, log, schedule, *, text="", settings=None, latency=0.0,
             during=None):
    """Streams `text` and the chunks of `schedule` to a StreamChannel 3000;
    `during(channel)`, a coroutine function, runs beside the stream. Gives
    the result, the channel and the time the stream began."""
    async def main():
        adapter, task, client = await started_adapter(gg, fake_discord, log, **(settings or {}))
        client.channels[3000] = channel = StreamChannel(3000, latency)
        began = asyncio.get_running_loop().time()
        stream = adapter.stream_message(ChatResponse(chat_id="3000", text=text), chunked(schedule))
        if during is None:
            result = await stream
        else:
            result, _ = await asyncio.gather(stream, during(channel))
        await adapter.stop()
        await task
        return result, channel, began
    return run_simulated(main)


def plain_send(gg, fake_discord, text, settings=None):
    """The pieces send_message sends for `text` under the same settings."""
    async def main():
        adapter, task, client = await started_adapter(gg, fake_discord, fakes.RecordingLogger(),
                                                      **(settings or {}))
        client.channels[3000] = channel = fakes.Channel(3000)
        assert await adapter.send_message(ChatResponse(chat_id="3000", text=text)) is True
        await adapter.stop()
        await task
        return channel.sent
    return run_simulated(main)


def said(log):
    """The adapter's lines but the one of its stop."""
    return [line for line in log.lines if line != ("info", "Discord Bot stopped")]


def gaps(channel, index):
    times = [at for at, i, _, _ in channel.writes if i == index]
    return [b - a for a, b in zip(times, times[1:])]


# --- growing, coalescing, the interval ---------------------------------------------

@pytest.mark.parametrize("interval, latency", [(1.0, 0.0), (0.2, 0.0), (2.5, 0.0), (1.0, 0.3),
                                               (1.0, 2.5)])
def test_one_message_grows_at_most_once_per_interval(gg, fake_discord, log, interval, latency):
    # 60 words over 6 seconds; a write that takes 2.5 s makes the chunks of
    # its time coalesce into the next.
    schedule = [(0.1, f"w{i} ") for i in range(60)]
    whole = "Answer: " + "".join(chunk for _, chunk in schedule)
    result, channel, began = streamed(gg, fake_discord, log, schedule, text="Answer: ",
                                      settings={"stream_interval": interval}, latency=latency)
    assert result is True and said(log) == []
    assert channel.final() == [whole]
    # Posted at once with the text there was, then edited: each write with
    # the newest text (a growing prefix), the last with all of it.
    assert channel.writes[0] == (began, 0, "post", "Answer: ")
    contents = [content for _, _, _, content in channel.writes]
    assert all(whole.startswith(c) and len(c) < len(d) for c, d in zip(contents, contents[1:]))
    assert all(gap >= interval for gap in gaps(channel, 0))
    duration = channel.writes[-1][0] - began
    assert len(channel.writes) - 1 <= duration / interval + 2
    if latency > interval:
        # Each write went out as soon as the one before it was answered.
        assert gaps(channel, 0) == [latency] * (len(channel.writes) - 1)


def test_the_last_write_waits_for_the_interval_too(gg, fake_discord, log):
    schedule = [(0, "a"), (0.3, "b")]
    result, channel, began = streamed(gg, fake_discord, log, schedule)
    assert result is True
    assert channel.writes == [(began, 0, "post", "a"), (began + 1.0, 0, "edit", "ab")]


def test_nothing_is_written_while_no_text_comes(gg, fake_discord, log):
    # A pause of a minute costs no write; the post waits for visible text.
    schedule = [(0, " "), (0, "\n"), (2, "hello"), (60, " world")]
    result, channel, began = streamed(gg, fake_discord, log, schedule)
    assert result is True
    assert channel.writes == [(began + 2, 0, "post", " \nhello"),
                              (began + 62, 0, "edit", " \nhello world")]


@pytest.mark.parametrize("split", ["chars", "lines"])
def test_a_text_that_outgrows_a_message_continues_in_the_next(gg, fake_discord, log, split):
    words = [f"word{i:04d}" + ("\n" if i % 7 == 6 else " ") for i in range(700)]
    schedule = [(0.05, w) for w in words]
    settings = {"split": split}
    result, channel, began = streamed(gg, fake_discord, log, schedule, settings=settings)
    assert result is True and said(log) == []
    expected = plain_send(gg, fake_discord, "".join(words), settings)
    assert len(expected) == 4 and channel.final() == expected
    posts = [(at, i) for at, i, kind, _ in channel.writes if kind == "post"]
    assert [i for _, i in posts] == [0, 1, 2, 3]
    if split == "chars":
        # Each later message is posted as the chunk that makes the text
        # outgrow the one before it arrives: not held back by its interval.
        length, outgrown = 0, []
        for k, word in enumerate(words):
            length += len(word)
            if length > 2000 * (len(outgrown) + 1):
                outgrown.append(began + 0.05 * (k + 1))
        assert [at - began for at, _ in posts[1:]] == pytest.approx(
            [at - began for at in outgrown])
    for i in range(4):
        assert all(gap >= 1.0 for gap in gaps(channel, i))
        # A message once cut is written no more.
        final_write = max(k for k, w in enumerate(channel.writes) if w[1] == i)
        assert channel.writes[final_write][3] == expected[i]


def test_one_large_chunk_posts_its_full_pieces_at_once(gg, fake_discord, log):
    schedule = [(0, "a" * 10), (0.1, "b" * 6000)]
    result, channel, began = streamed(gg, fake_discord, log, schedule)
    text = "a" * 10 + "b" * 6000
    assert result is True
    assert channel.writes == [
        (began, 0, "post", "a" * 10),
        (began + 0.1, 1, "post", text[2000:4000]),
        (began + 0.1, 2, "post", text[4000:6000]),
        (began + 0.1, 3, "post", text[6000:]),
        (began + 1.0, 0, "edit", text[:2000]),
    ]


def test_a_plain_iterable_gives_its_chunks_at_once(gg, fake_discord, log):
    async def main():
        adapter, task, client = await started_adapter(gg, fake_discord, log)
        client.channels[3000] = channel = StreamChannel(3000)
        result = await adapter.stream_message(ChatResponse(chat_id="3000", text="x"),
                                              ["a" * 1999, "b", "c"])
        await adapter.stop()
        await task
        return result, channel
    result, channel = run_simulated(main)
    text = "x" + "a" * 1999 + "bc"
    assert result is True and channel.final() == [text[:2000], text[2000:]]
    assert [(i, kind) for _, i, kind, _ in channel.writes] == [(0, "post"), (1, "post")]


# --- guards and what it reads ----------------------------------------------------

@pytest.mark.parametrize("text, chunks", [("", []), ("  \n", [" ", "\t"]), ("", ["", ""])])
def test_nothing_to_send_sends_nothing(gg, fake_discord, log, text, chunks):
    result, channel, _ = streamed(gg, fake_discord, log, [(0, c) for c in chunks], text=text)
    assert result is False and channel.writes == [] and said(log) == []


async def test_not_connected_or_no_chat_answers_false_without_reading(gg, log, fake_discord):
    read = []

    async def chunks():
        read.append(True)
        yield "never"

    adapter = gg.GuildGate(token="s3cret-token", logger=log)
    assert await adapter.stream_message(ChatResponse(chat_id="3000", text="hi"), chunks()) is False
    task = asyncio.create_task(adapter.start())
    await asyncio.sleep(0)
    for chat_id in ("", 0, None):
        assert await adapter.stream_message(ChatResponse(chat_id=chat_id, text="hi"),
                                            chunks()) is False
    await adapter.stop()
    await task
    assert read == [] and said(log) == []


def test_a_text_that_is_no_str_is_refused(gg, fake_discord, log):
    async def main():
        adapter, task, client = await started_adapter(gg, fake_discord, log)
        client.channels[3000] = channel = StreamChannel(3000)
        result = await adapter.stream_message(ChatResponse(chat_id="3000", text=b"x"), [])
        await adapter.stop()
        await task
        return result, channel
    result, channel = run_simulated(main)
    assert result is False and channel.writes == []
    assert said(log) == [("error", "stream message failed: response.text must be a str, not bytes")]


class StreamUser(fakes.User):
    """A user Discord knows and no cache holds: sending opens the DM."""

    def __init__(self, id):
        super().__init__(id, "bob")
        self.dm = StreamChannel(id + 1)

    async def send(self, content, **options):
        return await self.dm.send(content, **options)


@pytest.mark.parametrize("known", [True, False])
def test_an_id_no_cache_knows_may_name_a_user(gg, fake_discord, log, known):
    async def main():
        adapter, task, client = await started_adapter(gg, fake_discord, log)
        user = StreamUser(12345)
        if known:
            client.remote_users[12345] = user
        result = await adapter.stream_message(ChatResponse(chat_id="12345", text="hi"),
                                              chunked([(0.5, " there")]))
        await adapter.stop()
        await task
        return result, client, user
    result, client, user = run_simulated(main)
    assert client.requests == [("partial", 12345), ("fetch_user", 12345)]
    if known:
        assert result is True and said(log) == [] and user.dm.final() == ["hi there"]
        assert [kind for _, _, kind, _ in user.dm.writes] == ["post", "edit"]
    else:
        assert result is False and user.dm.writes == []
        assert said(log) == [("error", "Cannot find channel/user: 12345")]


# --- faults ------------------------------------------------------------------------

def failing_chunks(error):
    async def chunks():
        yield "some text"
        await asyncio.sleep(0.1)
        yield " and more"
        await asyncio.sleep(0.1)
        raise error
    return chunks()


@pytest.mark.parametrize("fault, line", [
    ("raise", "stream message failed: lost the model"),
    ("token", "stream message failed: token <token hidden> leaked"),
    ("not str", "stream message failed: stream chunks must be str, not int"),
])
def test_chunks_that_fail_leave_the_text_so_far(gg, fake_discord, log, fault, line):
    async def main():
        adapter, task, client = await started_adapter(gg, fake_discord, log)
        client.channels[3000] = channel = StreamChannel(3000)
        if fault == "not str":
            async def chunks():
                yield "some text"
                await asyncio.sleep(0.1)
                yield " and more"
                yield 7
        else:
            error = Boom("lost the model" if fault == "raise" else "token s3cret-token leaked")
            chunks = lambda: failing_chunks(error)  # noqa: E731
        result = await adapter.stream_message(ChatResponse(chat_id="3000", text=""), chunks())
        await adapter.stop()
        await task
        return result, channel
    result, channel = run_simulated(main)
    assert result is False
    assert channel.final() == ["some text and more"]
    assert [kind for _, _, kind, _ in channel.writes] == ["post", "edit"]
    assert said(log) == [("error", line)]


def test_a_message_deleted_while_it_grows_is_replaced(gg, fake_discord, log):
    async def main():
        adapter, task, client = await started_adapter(gg, fake_discord, log)
        client.channels[3000] = channel = StreamChannel(3000)
        channel.deleted.add(0)  # its post goes through, its edits are answered Unknown Message
        began = asyncio.get_running_loop().time()
        result = await adapter.stream_message(
            ChatResponse(chat_id="3000", text=""),
            chunked([(0, "first"), (0.5, " second"), (1.0, " third")]))
        await adapter.stop()
        await task
        return result, channel, began
    result, channel, began = run_simulated(main)
    assert result is True
    assert channel.writes == [(began, 0, "post", "first"),
                              (began + 1.0, 1, "post", "first second"),
                              (began + 2.0, 1, "edit", "first second third")]
    assert channel.final() == ["first second third"]
    assert said(log) == [
        ("info", "A streamed message was deleted; a new message takes its place: 5000")]


def test_a_failed_write_ends_the_stream_and_its_chunks(gg, fake_discord, log):
    closed = []

    async def chunks():
        try:
            yield "one"
            while True:
                await asyncio.sleep(0.3)
                yield " more"
        finally:
            closed.append(True)

    async def main():
        adapter, task, client = await started_adapter(gg, fake_discord, log)
        client.channels[3000] = channel = StreamChannel(3000)
        channel.write = _refusing(channel.write)
        result = await adapter.stream_message(ChatResponse(chat_id="3000", text=""), chunks())
        await asyncio.sleep(5)
        await adapter.stop()
        await task
        return result, channel
    result, channel = run_simulated(main)
    assert result is False and closed == [True]
    assert [kind for _, _, kind, _ in channel.writes] == ["post"]
    assert said(log) == [("error", "stream message failed: Missing Access s3cret? <token hidden>")]


def _refusing(write):
    async def refusing(index, kind, content):
        if kind == "edit":
            raise Boom("Missing Access s3cret? s3cret-token")
        return await write(index, kind, content)
    return refusing


@pytest.mark.parametrize("moment", ["waiting", "writing"])
def test_cancelled_it_writes_no_more(gg, fake_discord, log, moment):
    async def main():
        adapter, task, client = await started_adapter(gg, fake_discord, log)
        client.channels[3000] = channel = StreamChannel(3000, latency=0.5)
        closed = []

        async def chunks():
            try:
                for i in range(100):
                    yield f"w{i} "
                    await asyncio.sleep(0.1)
            finally:
                closed.append(True)

        stream = asyncio.create_task(
            adapter.stream_message(ChatResponse(chat_id="3000", text=""), chunks()))
        await asyncio.sleep(1.7 if moment == "waiting" else 1.2)
        writes = list(channel.writes)
        stream.cancel()
        with pytest.raises(asyncio.CancelledError):
            await stream
        await asyncio.sleep(10)
        await adapter.stop()
        await task
        return writes, channel, closed
    writes, channel, closed = run_simulated(main)
    assert channel.writes == writes and len(writes) >= 1 and closed == [True]
    assert said(log) == []


# --- the turn ----------------------------------------------------------------------

def test_the_stream_holds_its_targets_turn(gg, fake_discord, log):
    async def main():
        adapter, task, client = await started_adapter(gg, fake_discord, log)
        client.channels[3000] = channel = StreamChannel(3000)
        client.channels[3001] = other = StreamChannel(3001)
        order = []

        async def chunks():
            for i in range(5):
                await asyncio.sleep(1)
                yield f"{i} "

        async def later(chat_id, name):
            await asyncio.sleep(0.5)
            assert await adapter.send_message(ChatResponse(chat_id=chat_id, text=name)) is True
            order.append((name, asyncio.get_running_loop().time()))

        began = asyncio.get_running_loop().time()
        results = await asyncio.gather(
            adapter.stream_message(ChatResponse(chat_id="3000", text="go "), chunks()),
            later("3000", "same"), later("3001", "other"))
        await adapter.stop()
        await task
        return results, channel, other, order, began
    results, channel, other, order, began = run_simulated(main)
    assert results == [True, None, None]
    end = max(at for at, _, _, _ in channel.writes)
    assert order == [("other", began + 0.5), ("same", end)]
    assert channel.final() == ["go 0 1 2 3 4 ", "same"]


# --- references ----------------------------------------------------------------------

def test_the_first_message_quotes_reply_to(gg, fake_discord, log):
    async def main():
        adapter, task, client = await started_adapter(gg, fake_discord, log,
                                                      reply_references=True)
        client.channels[3000] = channel = StreamChannel(3000)
        result = await adapter.stream_message(
            ChatResponse(chat_id="3000", text="", reply_to="42"),
            chunked([(0, "a" * 1500), (0.5, "b" * 1500)]))
        await adapter.stop()
        await task
        return result, channel
    result, channel = run_simulated(main)
    assert result is True and channel.final() == ["a" * 1500 + "b" * 500, "b" * 1000]
    assert channel.options == [
        {"reference": fakes.MessageReference(message_id=42, channel_id=3000,
                                             fail_if_not_exists=False)}, {}]


# --- tracebacks and reference counts ---------------------------------------------------

def test_chunks_that_are_no_iterable_fail_as_a_logged_line(gg, fake_discord, log):
    async def main():
        adapter, task, client = await started_adapter(gg, fake_discord, log)
        client.channels[3000] = channel = StreamChannel(3000)
        result = await adapter.stream_message(ChatResponse(chat_id="3000", text="x"), 42)
        await adapter.stop()
        await task
        return result, channel
    result, channel = run_simulated(main)
    assert result is False and channel.writes == []
    assert said(log) == [("error", "stream message failed: 'int' object is not iterable")]


def test_a_cancelled_stream_reports_its_line(gg, fake_discord):
    async def main():
        adapter, task, client = await started_adapter(gg, fake_discord, fakes.RecordingLogger())
        client.channels[3000] = StreamChannel(3000)

        async def chunks():
            yield "x"
            await asyncio.sleep(100)
            yield "y"

        stream = asyncio.create_task(
            adapter.stream_message(ChatResponse(chat_id="3000", text=""), chunks()))
        await asyncio.sleep(5)
        stream.cancel()
        try:
            await stream
        except asyncio.CancelledError as e:
            error = e
        await adapter.stop()
        await task
        return error
    error = run_simulated(main)
    assert module_entries(error) == [(176, "stream_message")]


def test_streams_keep_references_balanced(gg, fake_discord):
    async def scenario():
        log = fakes.QuietLogger()
        adapter, task, client = await started_adapter(gg, fake_discord, log)
        fake_discord.clients.pop()
        client.channels[3000] = channel = StreamChannel(3000)
        channel.deleted.add(1)
        long = [(0, "x" * 1500) for _ in range(3)]
        assert await adapter.stream_message(ChatResponse(chat_id="3000", text="a"),
                                            chunked(long)) is True
        assert await adapter.stream_message(ChatResponse(chat_id="3000", text="b"),
                                            ["c", "d"]) is True
        assert await adapter.stream_message(ChatResponse(chat_id="3000", text=""),
                                            failing_chunks(Boom("x"))) is False
        stream = asyncio.ensure_future(adapter.stream_message(
            ChatResponse(chat_id="3000", text=""), chunked([(0, "a"), (10, "b")])))
        await asyncio.sleep(0)
        await asyncio.sleep(0)
        stream.cancel()
        with pytest.raises(asyncio.CancelledError):
            await stream
        await adapter.stop()
        await task

    assert_balanced(scenario, loop_factory=SimulatedLoop)
