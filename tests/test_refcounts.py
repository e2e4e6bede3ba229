"""Reference counts stay balanced over repeated calls of every function,
on their success and failure paths. The counts are compared under the debug
interpreter (make refleak); under a release build the scenarios still run."""

import asyncio
import types

import pytest

import fakes
from conftest import Boom, assert_balanced
from parley.base import ChatResponse
from fakes import Awaitable, CloseClient, ProbeIterator


@pytest.fixture
def make(gg, fake_discord):
    def adapter(**kwargs):
        return gg.GuildGate(token="t", logger=fakes.RecordingLogger(), **kwargs)
    return adapter


def test_construction(gg, make, fake_discord):
    async def scenario():
        make(extra=1)
        with pytest.raises(TypeError):
            gg.GuildGate({"token": "t"})
        with pytest.raises(TypeError):
            gg.GuildGate.__init__(object.__new__(gg.GuildGate), self=1)

    assert_balanced(scenario)


def test_construction_failure(gg, fake_discord):
    class Broken:
        @classmethod
        def default(cls):
            raise Boom

    fake_discord.Intents = Broken

    async def scenario():
        with pytest.raises(Boom):
            gg.GuildGate(token="t")

    assert_balanced(scenario)


def test_full_session(make, fake_discord):
    async def scenario():
        adapter = make()
        received = []
        adapter.set_message_handler(received.append)
        task = asyncio.create_task(adapter.start())
        await asyncio.sleep(0)
        client = fake_discord.clients.pop()
        client.channels[3000] = channel = fakes.Channel(3000)
        await client.on_ready()
        author = fakes.User(2000, "alice")
        for content in ("!help", "not for the bot", f"<@{client.user.id}> hi", ""):
            mentions = [client.user] if "<@" in content else []
            await client.on_message(fakes.Message(content, author=author, channel=channel,
                                                  guild=fakes.Guild(1), mentions=mentions,
                                                  reference=fakes.Reference(5)))
        await client.on_message(fakes.Message("x", author=client.user, channel=channel))
        assert await adapter.send_message(ChatResponse(chat_id="3000", text="y" * 4500))
        assert not await adapter.send_message(ChatResponse(chat_id=77, text="lost"))
        assert not await adapter.send_message(ChatResponse(chat_id="abc", text="bad id"))
        channel.fail_on = len(channel.sent) + 1
        assert not await adapter.send_message(ChatResponse(chat_id="3000", text="fails"))
        await adapter.stop()
        await task
        assert len(received) == 2

    assert_balanced(scenario)


def test_start_paths(gg, make, fake_discord, monkeypatch):
    async def scenario():
        fake_discord.Client.start_error = Boom("refused t")
        assert await make().start() is None
        fake_discord.Client.start_error = None
        task = asyncio.create_task(make().start())
        await asyncio.sleep(0)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        fake_discord.clients.clear()

    assert_balanced(scenario)


def test_start_without_token_or_library(gg, fake_discord, monkeypatch):
    async def scenario():
        assert await gg.GuildGate(token="", logger=fakes.RecordingLogger()).start() is None
        monkeypatch.setattr(gg, "HAS_DISCORD", False)
        assert await gg.GuildGate(token="t", logger=fakes.RecordingLogger()).start() is None
        monkeypatch.undo()

    assert_balanced(scenario)


def test_coroutine_protocol(make):
    async def scenario():
        adapter = make()
        for action in ("send", "throw", "swallow", "close", "fresh throw", "fresh close"):
            it = ProbeIterator(yields=("a", "b"), swallow=action == "swallow")
            adapter._client = CloseClient(Awaitable(it))
            coro = adapter.stop()
            if action.startswith("fresh"):
                if action == "fresh throw":
                    with pytest.raises(KeyError):
                        coro.throw(KeyError("k"))
                else:
                    coro.close()
                continue
            coro.send(None)
            if action == "send":
                coro.send(1)
                with pytest.raises(StopIteration):
                    coro.send(2)
            elif action == "throw":
                with pytest.raises(ValueError):
                    coro.throw(ValueError("v"))
            elif action == "swallow":
                with pytest.raises(StopIteration):
                    coro.throw(ValueError("v"))
            else:
                coro.close()
        adapter._client = CloseClient(42)
        with pytest.raises(TypeError):
            await adapter.stop()

    assert_balanced(scenario)


def test_handler_failures(make, fake_discord):
    async def scenario():
        adapter = make()

        async def failing(record):
            raise Boom

        adapter.set_message_handler(failing)
        task = asyncio.create_task(adapter.start())
        await asyncio.sleep(0)
        client = fake_discord.clients.pop()
        with pytest.raises(Boom):
            await client.on_message(fakes.Message("!x", author=fakes.User(1),
                                                  channel=fakes.DMChannel(2)))
        with pytest.raises(TypeError):
            client.on_message()
        client.presence_error = Boom()
        with pytest.raises(Boom):
            await client.on_ready()
        client.close_error = Boom()
        with pytest.raises(Boom):
            await adapter.stop()
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task

    assert_balanced(scenario)


@types.coroutine
def generator_based():
    yield


def plain_generator():
    yield


class AwaitsGenerator:
    def __await__(self):
        return plain_generator()


async def native():
    await asyncio.sleep(0)


def test_every_kind_of_awaitable(gg, make):
    """stop() awaits what its client's close() returns: each kind of
    awaitable the interpreter's `await` accepts."""
    async def scenario():
        loop = asyncio.get_running_loop()
        future = loop.create_future()
        loop.call_soon(future.set_result, None)
        idle = gg.GuildGate(token="t", logger=fakes.RecordingLogger())
        idle._client = None
        for awaitable in (native(), generator_based(), AwaitsGenerator(),
                          Awaitable(ProbeIterator(yields=(None,))), future, idle.stop()):
            adapter = make()
            adapter._client = CloseClient(awaitable)
            assert await adapter.stop() is None

    assert_balanced(scenario)


class RefusesFilesOnce(fakes.Channel):
    """A channel that refuses its next message with files as too large."""

    refuse = False

    async def send(self, content=None, **options):
        if self.refuse and options.get("files"):
            self.refuse = False
            raise fakes.HTTPException(413, 40005, "Request entity too large")
        await super().send(content, **options)


def test_files_out(make, fake_discord, tmp_path):
    """Files with the last piece and in messages of their own, a file left
    out, a long reply as a file and its refusal."""
    path = tmp_path / "a.bin"
    path.write_bytes(b"a")
    files = [str(path), ("b.txt", b"b"), tmp_path / "gone", 7] + [("c.txt", b"c")] * 9

    async def scenario():
        for settings in ({}, {"long_replies": "file"}):
            adapter = make(**settings)
            task = asyncio.create_task(adapter.start())
            await asyncio.sleep(0)
            client = fake_discord.clients.pop()
            client.channels[3000] = channel = RefusesFilesOnce(3000)
            assert await adapter.send_message(
                ChatResponse(chat_id="3000", text="x" * 4500, files=files)) is False
            channel.refuse = True
            assert await adapter.send_message(
                ChatResponse(chat_id="3000", text="y" * 4500, files=files[:2])) is bool(settings)
            await adapter.stop()
            await task

    assert_balanced(scenario)
