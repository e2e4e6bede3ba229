"""stream_message through the real discord.py against the loopback stand-in:
the post and its edits (PATCH), the cut into more messages, a message
deleted while it grows, a rate-limited edit, typing, a slash invocation's
original response and followups, its expiry, and the host test kit."""

import asyncio

import pytest

import discord_standin
from conftest import WAIT, live_bot
from discord_standin import TEXT_CHANNEL_ID
from parley.base import ChatResponse

TOKEN = "stream-s3cret-token"
CHAT = str(TEXT_CHANNEL_ID)


class Feed:
    """Chunks a test hands over one by one: an async iterator over put();
    `results` gets what each stream of them returned, `streamed` is set then."""

    def __init__(self):
        self.queue = asyncio.Queue()
        self.results = []
        self.streamed = asyncio.Event()

    async def stream(self, bot, chat_id):
        self.results.append(await bot.stream_message(ChatResponse(chat_id=chat_id, text=""), self))
        self.streamed.set()

    async def ended(self):
        await asyncio.wait_for(self.streamed.wait(), WAIT)
        return self.results

    def put(self, *chunks):
        for chunk in chunks:
            self.queue.put_nowait(chunk)

    def end(self):
        self.queue.put_nowait(None)

    def __aiter__(self):
        return self

    async def __anext__(self):
        chunk = await self.queue.get()
        if chunk is None:
            raise StopAsyncIteration
        return chunk


def history(standin, message_id):
    return [entry["content"] for entry in standin.message_history.get(message_id, [])]


async def grows_by(standin, feed, message_id, chunk):
    """Puts `chunk` and waits for the message's next write."""
    count = len(history(standin, message_id))
    feed.put(chunk)
    await standin.wait_for(lambda: len(history(standin, message_id)) > count, timeout=WAIT)


async def test_an_answer_grows_in_one_message(adapter_log):
    logger, lines = adapter_log
    async with discord_standin.DiscordStandIn() as standin:
        async with live_bot(standin, logger, {"stream_interval": 0.2}, token=TOKEN) as (bot, _):
            feed = Feed()
            stream = asyncio.create_task(
                bot.stream_message(ChatResponse(chat_id=CHAT, text="Thinking: "), feed))
            await standin.wait_for(lambda: standin.sent, timeout=WAIT)
            message_id = standin.sent[0]["message_id"]
            before = len(standin.requests)
            for chunk in ("one", " two", " three"):
                await grows_by(standin, feed, message_id, chunk)
            feed.end()
            assert await asyncio.wait_for(stream, WAIT) is True
            assert history(standin, message_id) == [
                "Thinking: ", "Thinking: one", "Thinking: one two", "Thinking: one two three"]
            assert len(standin.sent) == 1
            assert [(r["method"], r["path"], r["status"]) for r in standin.requests[before:]] == [
                ("PATCH", f"/channels/{TEXT_CHANNEL_ID}/messages/{message_id}", 200)] * 3
    assert not any(TOKEN in text for _, text in lines)


@pytest.mark.parametrize("split", ["chars", "lines"])
async def test_a_long_answer_ends_as_a_plain_send_would_send_it(adapter_log, split):
    logger, _ = adapter_log
    text = "".join(f"line {i:03d} " + "word " * (i % 13) + "\n" for i in range(300))
    chunks = [text[i:i + 97] for i in range(0, len(text), 97)]
    async with discord_standin.DiscordStandIn() as standin:
        async with live_bot(standin, logger, {"stream_interval": 0.2, "split": split},
                            token=TOKEN) as (bot, _):
            feed = Feed()
            stream = asyncio.create_task(bot.stream_message(ChatResponse(chat_id=CHAT, text=""),
                                                            feed))
            feed.put(*chunks)
            feed.end()
            assert await asyncio.wait_for(stream, WAIT) is True
            streamed = [history(standin, s["message_id"])[-1] for s in standin.sent]
            count = len(standin.sent)
            assert await bot.send_message(ChatResponse(chat_id=CHAT, text=text)) is True
            plain = [s["content"] for s in standin.sent[count:]]
    assert len(plain) > 1 and streamed == plain


async def test_a_message_deleted_while_it_grows_is_replaced(adapter_log):
    logger, lines = adapter_log
    async with discord_standin.DiscordStandIn() as standin:
        async with live_bot(standin, logger, {"stream_interval": 0.2}, token=TOKEN) as (bot, _):
            feed = Feed()
            stream = asyncio.create_task(bot.stream_message(ChatResponse(chat_id=CHAT, text=""),
                                                            feed))
            feed.put("Hello")
            await standin.wait_for(lambda: standin.sent, timeout=WAIT)
            first = standin.sent[0]["message_id"]
            standin.delete_message(first)
            feed.put(", world")
            await standin.wait_for(lambda: len(standin.sent) == 2, timeout=WAIT)
            second = standin.sent[1]["message_id"]
            await grows_by(standin, feed, second, "!")
            feed.end()
            assert await asyncio.wait_for(stream, WAIT) is True
            assert history(standin, first) == ["Hello"]
            assert history(standin, second) == ["Hello, world", "Hello, world!"]
    assert ("INFO", f"A streamed message was deleted; a new message takes its place: {first}") in lines


async def test_a_rate_limited_edit_only_waits(adapter_log):
    logger, lines = adapter_log
    async with discord_standin.DiscordStandIn() as standin:
        async with live_bot(standin, logger, {"stream_interval": 0.2}, token=TOKEN) as (bot, _):
            feed = Feed()
            stream = asyncio.create_task(bot.stream_message(ChatResponse(chat_id=CHAT, text="a"),
                                                            feed))
            await standin.wait_for(lambda: standin.sent, timeout=WAIT)
            message_id = standin.sent[0]["message_id"]
            standin.rate_limit_next(1, retry_after=0.05)
            await grows_by(standin, feed, message_id, "b")
            feed.end()
            assert await asyncio.wait_for(stream, WAIT) is True
            edits = [r["status"] for r in standin.requests if r["method"] == "PATCH"]
            assert edits == [429, 200] and history(standin, message_id) == ["a", "ab"]
    assert [level for level, _ in lines if level == "ERROR"] == []


async def test_the_first_post_ends_typing(adapter_log):
    logger, _ = adapter_log
    async with discord_standin.DiscordStandIn() as standin:
        feed = Feed()

        def host(bot):
            async def handle(message):
                await feed.stream(bot, message.chat_id)
            return handle

        async with live_bot(standin, logger, {"stream_interval": 0.2, "typing": True},
                            token=TOKEN, host=host) as (bot, _):
            await standin.inject_message("!ask")
            await standin.wait_for(lambda: standin.typing, timeout=WAIT)
            feed.put("first")
            await standin.wait_for(lambda: standin.sent, timeout=WAIT)
            # The next write comes after the typing was left.
            await grows_by(standin, feed, standin.sent[0]["message_id"], " second")
            # The handler still streams, and its chat's typing was left.
            assert vars(bot)["_typing_open"] == {} and feed.results == []
            feed.end()
            assert await feed.ended() == [True]


async def slash_stream(standin, logger, feed, **settings):
    def host(bot):
        async def handle(message):
            await feed.stream(bot, message.chat_id)
        return handle
    return live_bot(standin, logger, {"stream_interval": 0.2, "slash_command": "ask", **settings},
                    token=TOKEN, host=host)


async def test_a_slash_invocation_gets_the_stream(adapter_log):
    logger, lines = adapter_log
    async with discord_standin.DiscordStandIn() as standin:
        feed = Feed()
        async with await slash_stream(standin, logger, feed) as (bot, _):
            await standin.wait_for(lambda: standin.command_writes, timeout=WAIT)
            record = await standin.inject_interaction("tell me")
            feed.put("a" * 1500)
            await standin.wait_for(lambda: record.get("original_id"), timeout=WAIT)
            original = record["original_id"]
            await grows_by(standin, feed, original, "b" * 1500)
            await standin.wait_for(lambda: record.get("followup_ids"), timeout=WAIT)
            followup = record["followup_ids"][0]
            await grows_by(standin, feed, followup, "c" * 10)
            feed.end()
            assert await feed.ended() == [True] and standin.sent == []
            assert history(standin, original) == ["a" * 1500, "a" * 1500 + "b" * 500]
            assert history(standin, followup) == ["b" * 1000, "b" * 1000 + "c" * 10]
            kinds = [r["kind"] for r in standin.interaction_responses]
            assert sorted(kinds) == sorted(["callback", "original", "original", "followup",
                                            "followup_edit"])
            assert all(r["status"] == 200 for r in standin.interaction_responses)
    assert not any(record["token"] in text or TOKEN in text for _, text in lines)


async def test_an_invocation_that_expires_mid_stream_goes_on_in_its_channel(adapter_log):
    logger, lines = adapter_log
    async with discord_standin.DiscordStandIn() as standin:
        feed = Feed()
        async with await slash_stream(standin, logger, feed) as (bot, _):
            await standin.wait_for(lambda: standin.command_writes, timeout=WAIT)
            record = await standin.inject_interaction("tell me")
            feed.put("first")
            await standin.wait_for(lambda: record.get("original_id"), timeout=WAIT)
            standin.expire_interaction(record)
            feed.put(" second")
            await standin.wait_for(lambda: standin.sent, timeout=WAIT)
            message_id = standin.sent[0]["message_id"]
            await grows_by(standin, feed, message_id, " third")
            feed.end()
            assert await feed.ended() == [True]
            assert history(standin, record["original_id"]) == ["first"]
            assert history(standin, message_id) == ["first second", "first second third"]
            assert standin.sent[0]["channel_id"] == record["channel_id"]
    assert ("INFO", f"Slash command invocation {record['id']} is unknown to Discord (expired); "
                    "the reply goes to its channel as a message") in lines


def test_the_host_kit_reads_a_streamed_reply(discord_standin, guildgate_bot):
    lab = discord_standin.guild("lab")
    general = lab.text_channel("general")
    alice = lab.member("alice")

    async def answer(chunks_of):
        for chunk in chunks_of:
            yield chunk

    def host(adapter):
        async def handle(message):
            await adapter.stream_message(
                ChatResponse(chat_id=message.chat_id, text="You said: "),
                answer(message.text.split(" ")))
        return handle

    async def talk():
        async with guildgate_bot(host, stream_interval=0.2) as bot:
            await alice.says(general, "!one two three")
            await bot.streams_ended(1)
            reply = await bot.next_reply(general)
            assert bot.final_content(reply) == "You said: onetwothree"
            assert bot.contents(reply)[0] == reply.content == "You said: "
            assert bot.contents(reply)[-1] == bot.final_content(reply)
            assert bot.edits(reply) == bot.contents(reply)[1:] != []
    asyncio.run(talk())
