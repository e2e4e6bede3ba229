"""The public controls: pointing discord.py at a stand-in, waiting on what
the stand-in records, what it has seen, and the faults it can be told to
answer with."""

from __future__ import annotations

import asyncio
import contextlib
import functools
from collections.abc import Callable
from typing import TYPE_CHECKING, Any

import discord
import discord.gateway
import discord.http
import yarl

from .world import WAIT_LIMIT, _digest

if TYPE_CHECKING:
    from .gateway import _Connection


# The seconds a client made while discord.py points at a stand-in waits,
# after READY, for one more guild before it is ready, unless it was given
# guild_ready_timeout of its own: discord.py's 2 seconds would be most of
# every start. The stand-in sends a session's GUILD_CREATEs right after its
# READY, so a short wait still sees them all.
GUILD_READY_TIMEOUT = 0.25


async def _identify_at_once(shard_id: int | None, *, initial: bool = False) -> None:
    """The before_identify_hook of a client made while discord.py points at
    a stand-in: discord.py's own waits 5 seconds before every IDENTIFY but
    the first, the pace Discord sets for a bot's shards, which the stand-in
    does not ask for."""


@contextlib.contextmanager
def pointing_discord_at(api_base: str, gateway_url: str):
    """Points discord.py's REST base and default gateway at the given URLs
    for the duration of the block, and gives every client made meanwhile
    without a guild_ready_timeout of its own GUILD_READY_TIMEOUT, and one
    whose class keeps discord.py's before_identify_hook a hook that does not
    wait; then restores what was there before."""
    route = discord.http.Route
    socket = discord.gateway.DiscordWebSocket
    saved = route.BASE, socket.DEFAULT_GATEWAY, discord.Client.__init__
    init = saved[2]
    default_hook = discord.Client.before_identify_hook

    @functools.wraps(init)
    def quick_ready(self, *args, **options):
        options.setdefault("guild_ready_timeout", GUILD_READY_TIMEOUT)
        init(self, *args, **options)
        if type(self).before_identify_hook is default_hook:
            self.before_identify_hook = _identify_at_once

    route.BASE = api_base
    socket.DEFAULT_GATEWAY = yarl.URL(gateway_url)
    discord.Client.__init__ = quick_ready  # type: ignore[method-assign]
    try:
        yield
    finally:
        route.BASE, socket.DEFAULT_GATEWAY, discord.Client.__init__ = saved  # type: ignore[method-assign]


class Controls:
    """Waiting, queries and faults: a part of DiscordStandIn."""

    # --- waiting -------------------------------------------------------------

    def _changed(self) -> None:
        # Wake every waiter; each waits on the event current when it checked.
        self._changed_event.set()
        self._changed_event = asyncio.Event()

    async def wait_for(self, predicate: Callable[[], Any], timeout: float = WAIT_LIMIT) -> Any:
        """Waits until `predicate()` is truthy and returns its value. The
        predicate is checked again whenever the stand-in records something.
        `timeout` only turns a condition that never comes into a failure; the
        default is generous, so that a busy machine does not reach it."""
        try:
            async with asyncio.timeout(timeout):
                while True:
                    event = self._changed_event
                    result = predicate()
                    if result:
                        return result
                    await event.wait()
        except TimeoutError:
            raise TimeoutError(
                f"stand-in: condition not met within {timeout}s "
                f"(ops received {self.ops}, {len(self.sent)} sent, "
                f"{len(self.presences)} presences, identified {self.identify is not None})"
            ) from None

    async def wait_sent(self, count: int, timeout: float = WAIT_LIMIT) -> list[dict[str, Any]]:
        """Waits until the client has posted at least `count` messages."""
        await self.wait_for(lambda: len(self.sent) >= count, timeout)
        return self.sent

    async def wait_presence(self, count: int = 1, timeout: float = WAIT_LIMIT) -> dict[str, Any]:
        """Waits for the `count`-th presence update and returns the latest."""
        await self.wait_for(lambda: len(self.presences) >= count, timeout)
        return self.presences[-1]

    # --- what the stand-in has seen ------------------------------------------

    @property
    def session_id(self) -> str | None:
        """The gateway session a client has identified or resumed on the
        open socket of shard 0, or None while no client is connected."""
        return self.shard_session_id(0)

    def shard_session_id(self, shard_id: int) -> str | None:
        """The same for the connection of one shard."""
        conn = self._shards.get(shard_id)
        return conn.session_id if conn is not None and not conn.ws.closed else None

    def saw_token(self, token: str) -> bool:
        """Whether the client presented `token` (REST or IDENTIFY)."""
        return _digest(token) in self._token_digests

    @property
    def open_connections(self) -> int:
        """The gateway sockets open now."""
        return sum(1 for conn in self._connections if not conn.ws.closed)

    # --- faults --------------------------------------------------------------

    async def drop_gateway(self, code: int = 4000, *, shard: int = 0) -> None:
        """Closes the gateway socket of `shard` with `code`; discord.py answers
        a resumable code by reconnecting and sending RESUME."""
        conn = self._shards.pop(shard, None)
        if conn is None:
            raise RuntimeError(f"stand-in: no client has identified on the gateway as shard {shard}")
        # discord.py does not answer the close frame of a socket it is
        # leaving, so the close handshake runs on in the background.
        task = asyncio.create_task(conn.ws.close(code=code))
        self._closers.add(task)
        task.add_done_callback(self._closers.discard)

    def reject_token(self, token: str) -> None:
        """Answers every REST request made with `token` with 401, as Discord
        does for a token that was reset or never valid."""
        self._rejected_digests.add(_digest(token))

    def close_on_identify(self, code: int) -> None:
        """Closes the next socket that identifies with `code` instead of
        answering READY (4014: the intents asked for are not allowed)."""
        self._identify_close_code = code

    async def _refuse_identify(self, conn: _Connection) -> bool:
        code = self._identify_close_code
        if code is None:
            return False
        self._identify_close_code = None
        # As in drop_gateway(): the close handshake runs on in the background.
        task = asyncio.create_task(conn.ws.close(code=code))
        self._closers.add(task)
        task.add_done_callback(self._closers.discard)
        return True

    def refuse_gateway(self, status: int | None = 503) -> None:
        """Answers every later gateway connection with HTTP `status` instead
        of the websocket upgrade, as a gateway that is down or blocked on the
        way does, while REST goes on answering; None serves the gateway again.
        Each refusal is recorded in `connections` with kind "refused"."""
        self._gateway_refusal = status

    def delete_message(self, message_id: int) -> None:
        """Treats the message `message_id` as deleted: a later post that
        replies to it is answered as Discord answers one (a plain message when
        the reference says fail_if_not_exists false, a 400 otherwise). No
        gateway event is sent."""
        self._deleted_messages.add(int(message_id))

    def refuse_typing(self, channel_id: int) -> None:
        """Answers typing in `channel_id` with 403 Missing Permissions, as
        Discord does in a channel where the bot may not send messages."""
        self._typing_refused.add(channel_id)

    def refuse_threads(self, channel_id: int, status: int | None = 403) -> None:
        """Answers thread creation on the messages of `channel_id` with HTTP
        `status`: 403 Missing Permissions, as Discord does where the bot may
        not create public threads, or another error status; None lets
        threads be opened there again."""
        if status is None:
            self._thread_refusals.pop(channel_id, None)
        else:
            self._thread_refusals[channel_id] = status

    def refuse_commands(self, status: int | None = 403) -> None:
        """Answers every application-command route with HTTP `status` and
        "Missing Access", as Discord does for a bot invited without the
        applications.commands scope; None answers them again."""
        self._commands_refusal = status

    def rate_limit(self, count: int = 1, retry_after: float = 0.01) -> None:
        """Answers the next `count` message posts with 429, Discord's
        rate-limit headers and `retry_after`."""
        self._next_rate_limits.extend([retry_after] * count)

    def refuse_uploads(self, count: int = 1, *, status: int = 413, code: int = 40005) -> None:
        """Answers the next `count` requests that carry files (message posts
        and edits, an interaction's original response and followups) with
        `status` and Discord's `code`: 413 and 40005, request entity too
        large, by default; 403 and 50013 for a channel where the bot may not
        attach files."""
        self._upload_refusals.extend([(status, code)] * count)

    def server_error(self, count: int = 1, status: int = 500) -> None:
        """Answers the next `count` message posts with the server error
        `status` (500, 502, 503, 504); discord.py retries the ones it retries."""
        self._next_server_errors.extend([status] * count)

    # Former names of rate_limit() and server_error(), kept for the tests
    # written with them.

    def rate_limit_next(self, count: int = 1, retry_after: float = 0.01) -> None:
        """The former name of rate_limit()."""
        self.rate_limit(count, retry_after)

    def fail_next(self, count: int = 1, status: int = 500) -> None:
        """The former name of server_error()."""
        self.server_error(count, status)

    def slow_replies(self, seconds: float) -> None:
        """Makes every later message post wait `seconds` before it is
        answered (0 again answers at once)."""
        self._message_delay = seconds

    def hold_messages(self) -> None:
        """Keeps message posts waiting (counted in `messages_in_flight`) until
        `release_messages()`."""
        if self._hold is None:
            self._hold = asyncio.Event()

    def rate_limit_typing(self, count: int = 1, retry_after: float = 0.01,
                          is_global: bool = False) -> None:
        """Answers the next `count` typing posts with 429 and `retry_after`,
        at once (before `hold_typing()` would keep them); `is_global`: the
        bot's global rate limit, which discord.py waits out holding every
        request of the bot."""
        self._typing_rate_limits.extend([(retry_after, is_global)] * count)

    def server_error_typing(self, count: int = 1, status: int = 500) -> None:
        """Answers the next `count` typing posts with the server error
        `status`, at once (after any 429 of `rate_limit_typing()`)."""
        self._typing_server_errors.extend([status] * count)

    def hold_typing(self) -> None:
        """Keeps typing posts waiting, once recorded in `typing`, until
        `release_typing()`: a slow typing route."""
        if self._typing_hold is None:
            self._typing_hold = asyncio.Event()

    def release_typing(self) -> None:
        if self._typing_hold is not None:
            self._typing_hold.set()
            self._typing_hold = None

    def release_messages(self) -> None:
        if self._hold is not None:
            self._hold.set()
            self._hold = None
