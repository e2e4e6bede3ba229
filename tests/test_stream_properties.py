"""Properties of stream_message over generated texts and chunkings: at the
end every message holds the piece a plain send of the whole text sends
(under either split rule), every message is written at most once per
interval, and the edits of one stay within the stream's duration over the
interval plus two. Each example runs on an event loop with a simulated
clock (tests/streaming.py), against the fake discord.py.

The number of examples per property comes from GUILDGATE_EXAMPLES, as in
test_properties.py."""

import asyncio
import os

import pytest
from hypothesis import HealthCheck, given, settings, strategies as st

import fakes
from fakes import drive
import parley.guildgate as guildgate
from parley.base import ChatResponse
from streaming import StreamChannel, chunked, run_simulated
from test_properties import LINED, SEEDS, SEGMENTS, text_of

EXAMPLES = int(os.environ.get("GUILDGATE_EXAMPLES", "100"))
PROPERTY = settings(max_examples=EXAMPLES, deadline=None, database=None,
                    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large,
                                           HealthCheck.function_scoped_fixture])

INTERVAL = 0.5


@pytest.fixture(scope="module", params=["chars", "lines"])
def adapters(request):
    """Two started adapters of one split rule (their client's start returns
    at once): one streams, the other sends plain, for the pieces to compare."""
    fake = fakes.make_discord()
    fake.Client.start_returns = True
    saved = guildgate.discord
    guildgate.discord = fake
    try:
        made = []
        for _ in range(2):
            adapter = guildgate.GuildGate(token="s3cret-token", logger=fakes.RecordingLogger(),
                                          split=request.param, stream_interval=INTERVAL)
            assert drive(adapter.start()) is None
            made.append((adapter, fake.clients[-1]))
        yield made
    finally:
        guildgate.discord = saved


def plain_pieces(adapter, client, text):
    client.channels[3000] = target = fakes.Channel(3000)
    assert drive(adapter.send_message(ChatResponse(chat_id="3000", text=text))) is True
    return target.sent


def stream(adapter, client, head, schedule, latency):
    async def main():
        client.channels[3000] = channel = StreamChannel(3000, latency)
        began = asyncio.get_running_loop().time()
        result = await adapter.stream_message(ChatResponse(chat_id="3000", text=head),
                                              chunked(schedule))
        return result, channel, began, asyncio.get_running_loop().time()
    return run_simulated(main)


def chunkings(text):
    """Cuts of `text` into a head (response.text) and chunks, each chunk with
    the delay before it."""
    cuts = st.lists(st.integers(0, len(text)), max_size=40).map(sorted)
    delays = st.lists(st.sampled_from([0, 0, 0.01, 0.1, 0.3, 0.7, 2.0]), min_size=41, max_size=41)
    return st.tuples(cuts, delays)


TEXTS = st.one_of(LINED, st.builds(text_of, SEEDS, st.integers(0, 9000)))


@PROPERTY
@given(data=st.data(), text=TEXTS, latency=st.sampled_from([0.0, 0.05, 0.6]))
def test_the_messages_end_as_a_plain_send_of_the_whole_text(adapters, data, text, latency):
    (streaming, stream_client), (plain, plain_client) = adapters
    cuts, delays = data.draw(chunkings(text))
    bounds = [0, *cuts, len(text)]
    parts = [text[a:b] for a, b in zip(bounds, bounds[1:])]
    head, chunks = parts[0], parts[1:]
    schedule = list(zip(delays, chunks))
    result, channel, began, ended = stream(streaming, stream_client, head, schedule, latency)

    # Discord refuses a message of whitespace alone: such a piece is never
    # posted, and a text of nothing else sends nothing at all.
    expected = [p for p in plain_pieces(plain, plain_client, text) if p.strip()]
    assert channel.final() == expected
    assert result is bool(expected)
    for index in range(len(channel.messages)):
        times = [at for at, i, _, _ in channel.writes if i == index]
        assert all(b - a >= INTERVAL for a, b in zip(times, times[1:]))
        assert len(times) - 1 <= (ended - began) / INTERVAL + 2
    assert all(content.strip() for _, _, _, content in channel.writes)


# Long texts of many lines, blanks and code blocks, fed in many small chunks:
# each message's final piece settles while the rest still arrives, so the
# cut of what follows goes on from there, and a code block open across
# messages carries its opening line from one to the next.
LONG_LINED = st.lists(SEGMENTS, min_size=10, max_size=120).map("".join).filter(
    lambda text: len(text) > 4100)


@PROPERTY
@given(data=st.data(), text=LONG_LINED, latency=st.sampled_from([0.0, 0.05]))
def test_a_long_text_in_small_chunks_ends_as_a_plain_send(adapters, data, text, latency):
    (streaming, stream_client), (plain, plain_client) = adapters
    cuts = sorted(data.draw(st.lists(st.integers(0, len(text)), min_size=20, max_size=300)))
    delays = data.draw(st.lists(st.sampled_from([0, 0, 0.01, 0.3, 0.7]),
                                min_size=len(cuts) + 1, max_size=len(cuts) + 1))
    bounds = [0, *cuts, len(text)]
    parts = [text[a:b] for a, b in zip(bounds, bounds[1:])]
    result, channel, _, _ = stream(streaming, stream_client, parts[0],
                                   list(zip(delays, parts[1:])), latency)
    expected = [p for p in plain_pieces(plain, plain_client, text) if p.strip()]
    assert channel.final() == expected and result is bool(expected)
