"""The host's bot under test: the adapter, started against the stand-in
with the host's own handler, and what a test awaits of it.

Its checks are plain `assert` statements, which pytest rewrites (the plugin
asks it to), so that a wrong expectation shows pytest's diff of the
expected and the received content, under a line that names the channel.
"""

from __future__ import annotations

import asyncio
import contextlib
import dataclasses
from collections.abc import Callable
from typing import Any

from .harness import Channel, Invocation, Reply, Said, StandInWorld
from .world import WAIT_LIMIT

# The token the adapter presents; any token passes unless a test rejects it.
TOKEN = "standin-bot-token"


class BotUnderTest:
    """A running adapter (`adapter`, a GuildGate) connected to the stand-in,
    its start() (`running`, a task) and the RunOptions it was started with
    (`run`).

    Replies are handed out in the order the bot posted them, each once:
    `next_reply(channel)` is the earliest not yet handed out in `channel`
    (in any channel when None), and `next_reply(invocation)` the next
    answer to a command a user invoked (User.invokes): its acknowledgement,
    its original response, then its followups, each a Reply with its `kind`
    and whether it is `ephemeral`. Every wait gives up after `timeout`
    seconds (WAIT_LIMIT, 60, by default) with an AssertionError that names
    what it waited for. A reply the adapter streams
    (`stream_message`) is edited as it grows: `contents(reply)` lists what
    it held, `final_content(reply)` what it holds now, and
    `streams_ended(count)` waits until that many streams have ended."""

    def __init__(self, world: StandInWorld, adapter: Any, running: asyncio.Task,
                 run: RunOptions | None = None):
        self.world = world
        self.adapter = adapter
        self.running = running
        self.run = RunOptions() if run is None else run
        self._handed_out: set[int | tuple[str, int]] = set()
        self._streams_ended = 0
        self._stream_ended = asyncio.Event()
        self._watch_streams()

    def _watch_streams(self) -> None:
        # The adapter's stream_message, counted as each call ends (a test
        # may drive a plain client, with no adapter).
        original = getattr(self.adapter, "stream_message", None)
        if original is None:
            return

        async def stream_message(response: Any, chunks: Any) -> bool:
            try:
                return await original(response, chunks)
            finally:
                self._streams_ended += 1
                self._stream_ended.set()

        self.adapter.stream_message = stream_message

    async def streams_ended(self, count: int = 1, *, timeout: float = WAIT_LIMIT) -> None:
        """Waits until `count` calls of stream_message (since the bot started)
        have ended, for up to `timeout` seconds."""
        async with asyncio.timeout(timeout):
            while self._streams_ended < count:
                self._stream_ended.clear()
                await self._stream_ended.wait()

    async def opened_thread(self, said: Said, *, timeout: float = WAIT_LIMIT) -> Channel:
        """The thread the bot opened on the message `said` (threads=True),
        awaited for up to `timeout` seconds: a Channel of kind "thread",
        whose `parent` is the channel `said` was said in."""
        standin = self.world.standin

        def opened():
            return next((t for t in list(standin.threads_opened) if str(t["message_id"]) == said.id),
                        None)
        try:
            thread = await self.world.wait_for(opened, timeout)
        except TimeoutError:
            raise AssertionError(f"the bot opened no thread on {said.content!r} in "
                                 f"{said.channel} within {timeout}s") from None
        found = self.world.channel(thread["thread_id"])
        assert found is not None
        return found

    def contents(self, reply: Reply) -> list[str]:
        """Every content `reply` held, in order: its post, then each edit."""
        history = self.world.standin.message_history.get(int(reply.id), [])
        return [entry["content"] or "" for entry in history]

    def final_content(self, reply: Reply) -> str:
        """What `reply` holds now, after its edits."""
        return (self.contents(reply) or [reply.content])[-1]

    def edits(self, reply: Reply) -> list[str]:
        """The contents the edits of `reply` gave it, in order."""
        return self.contents(reply)[1:]

    def _pending(self, channel: Channel | Invocation | None) -> Callable[[], tuple | None]:
        """The earliest reply (its key, its Reply) not handed out yet."""
        handed_out = frozenset(self._handed_out)
        world = self.world
        if isinstance(channel, Invocation):
            def first_answer():
                return next(((("answer", place), reply) for place, reply in world.answers(channel)
                             if ("answer", place) not in handed_out), None)
            return first_answer
        sent = world.standin.sent

        def first():
            found = next((s for s in list(sent) if s["message_id"] not in handed_out
                          and (channel is None or s["channel_id"] == channel.id)), None)
            return None if found is None else (found["message_id"], world.as_reply(found))
        return first

    async def next_reply(self, channel: Channel | Invocation | None = None, *,
                         timeout: float = WAIT_LIMIT) -> Reply:
        """The bot's next reply in `channel`, or next answer to an
        invocation, awaited for up to `timeout` seconds."""
        try:
            key, reply = await self.world.wait_for(self._pending(channel), timeout)
        except TimeoutError:
            where = "any channel" if channel is None else str(channel)
            raise AssertionError(f"no reply from the bot in {where} within {timeout}s") from None
        self._handed_out.add(key)
        return reply

    async def typing_shown(self, channel: Channel, *, timeout: float = WAIT_LIMIT) -> int:
        """Waits until the bot has shown typing in `channel` (with the
        adapter's typing=True, while the host's handler runs), for up to
        `timeout` seconds; returns how many typing posts it made there."""
        typing = self.world.standin.typing
        try:
            return await self.world.wait_for(lambda: typing.count(channel.id), timeout)
        except TimeoutError:
            raise AssertionError(f"the bot showed no typing in {channel} within {timeout}s") from None

    async def no_reply(self, channel: Channel | Invocation | None = None, *,
                       within: float = 0.5) -> None:
        """Passes when the bot posts nothing (not handed out yet) in `channel`
        for `within` seconds: a short wait, for the check that nothing comes.
        (An event proves it too: a later message that the bot does answer,
        whose reply `next_reply` then hands out first.)"""
        try:
            _, reply = await self.world.wait_for(self._pending(channel), within)
        except TimeoutError:
            return
        where = channel if isinstance(channel, Invocation) else reply.channel
        raise AssertionError(f"the bot replied in {where}, expected no reply: "
                             f"{reply.content!r}")

    async def expect_reply(self, channel: Channel | Invocation, content: str, *,
                           timeout: float = WAIT_LIMIT) -> Reply:
        """The next reply in `channel` (or answer to an invocation), which
        must have `content`."""
        reply = await self.next_reply(channel, timeout=timeout)
        received = reply.content
        assert received == content, f"the bot's reply in {channel} (- expected, + received)"
        return reply


@dataclasses.dataclass(frozen=True)
class RunOptions:
    """How `running_bot` runs the adapter, apart from the adapter's own
    settings: the token it presents, whether entering waits until the bot is
    online, and the bound on that wait and on the wait for start() to end
    once the adapter is stopped."""

    token: str = TOKEN
    wait_ready: bool = True
    timeout: float = WAIT_LIMIT


# The runner's options as keywords among the adapter's settings, as they were
# given before RunOptions: still taken, into the RunOptions they stand for.
_RUN_OPTION_KEYS = tuple(field.name for field in dataclasses.fields(RunOptions))


def _split_run_options(run: RunOptions | None, settings: dict[str, Any]) -> RunOptions:
    """`run`, or the RunOptions that runner keywords among `settings` stand
    for, taken out of `settings`; both at once is a TypeError naming the key."""
    given = {key: settings.pop(key) for key in _RUN_OPTION_KEYS if key in settings}
    if run is None:
        return RunOptions(**given)
    if given:
        raise TypeError(f"{next(iter(given))} is a runner option: give it in run=RunOptions(...) "
                        "along with the others")
    return run


@contextlib.asynccontextmanager
async def running_bot(world: StandInWorld, host: Callable[[Any], Any] | None = None, *,
                      run: RunOptions | None = None, **settings: Any):
    """Starts `parley.guildgate.GuildGate(token=run.token, **settings)`
    against the stand-in: `settings` are the adapter's, `run` the runner's
    (RunOptions(); `token=`, `wait_ready=` and `timeout=` among the settings
    are taken as the RunOptions they name). `host(adapter)` wires the host's
    handler, by calling `adapter.set_message_handler` itself or by returning
    the handler. With `run.wait_ready` it waits for the bot's presence, which
    the adapter sets once ready (give `wait_ready=False` with
    `activity_type=None`, or to watch a start fail). On the way out it stops
    the adapter and awaits start()."""
    from parley.guildgate import GuildGate

    run = _split_run_options(run, settings)
    adapter = GuildGate(token=run.token, **settings)
    if host is not None:
        handler = host(adapter)
        if handler is not None:
            adapter.set_message_handler(handler)
    world.start()
    standin = world.standin
    presences = len(standin.presences)
    running = asyncio.create_task(adapter.start())
    try:
        if run.wait_ready:
            done = asyncio.ensure_future(world.wait_for(
                lambda: len(standin.presences) > presences, run.timeout))
            await asyncio.wait([done, running], return_when=asyncio.FIRST_COMPLETED)
            if not done.done():
                done.cancel()
                raise AssertionError("the bot's start() returned before it came online")
            done.result()
        yield BotUnderTest(world, adapter, running, run)
    finally:
        await adapter.stop()
        await asyncio.wait_for(running, run.timeout)
