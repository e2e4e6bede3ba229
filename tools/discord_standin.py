"""A loopback Discord for tests and the offline demo.

`DiscordStandIn` runs an aiohttp server on 127.0.0.1 (ephemeral port) that
speaks enough of Discord's REST API v10 and gateway for a plain
`discord.Client` to log in, identify, load one guild, receive messages, send
messages and DMs, and set its presence. While it runs, discord.py's REST base
(`discord.http.Route.BASE`) and default gateway
(`discord.gateway.DiscordWebSocket.DEFAULT_GATEWAY`) point at it; `stop()`
puts them back.

    async with DiscordStandIn() as standin:
        client = discord.Client(intents=discord.Intents.default())
        task = asyncio.create_task(client.start("any token"))
        await standin.wait_for(lambda: standin.identify)
        await standin.inject_message("hello")
        await client.close(); await task

Sharding works as on Discord: each connection names its shard in IDENTIFY,
receives READY and GUILD_CREATE for the guilds of that shard only (a guild's
shard is `(guild_id >> 22) % shard_count`), and later receives only their
events; direct messages go to shard 0. `DiscordStandIn(guild_count=N)` serves
N guilds, so that several shards have guilds to carry. Several clients, in
this process or others (see `pointing_discord_at`), may connect at once.

Everything the client does is recorded (`requests`, `connections`, `ops`,
`identify`, `identifies`, `presences`, `member_requests`, `sent`), and `wait_for()` awaits
any condition over those records without polling on a timer. Any token is
accepted unless `reject_token()` named it; the stand-in keeps only a digest
of it, so it never appears in a log, a record or a failure message.

It answers as Discord does where a client can get things wrong: unknown
channel and user ids (404 with codes 10003 and 10013), empty messages (400,
50006), messages over 2000 characters (400, 50035), a rejected token (401).
Message creation carries `X-RateLimit-*` headers that let several requests
run at once; `rate_limit_next()` answers the next ones with 429, and
`hold_messages()` keeps message posts waiting, so a test can see how many
are in flight together. `close_on_identify()` ends the next session with a
gateway close code (4014: disallowed intents).
"""

from __future__ import annotations

import asyncio
import contextlib
import dataclasses
import hashlib
import itertools
import json
import secrets
import time
from collections.abc import Callable, Iterable, Mapping
from typing import Any

import discord.gateway
import discord.http
import yarl
from aiohttp import WSMsgType, web

__all__ = [
    "ALICE",
    "APPLICATION_ID",
    "BOT_USER",
    "CAROL",
    "DiscordStandIn",
    "EVERYONE_ROLE_ID",
    "GUILD_ID",
    "OTHER_BOT",
    "StandInGuild",
    "StandInUser",
    "TEXT_CHANNEL_ID",
    "pointing_discord_at",
    "shard_of",
]

API_PREFIX = "/api/v10"
GATEWAY_PATH = "/"

# Gateway opcodes (the ones the stand-in sends or answers).
OP_DISPATCH = 0
OP_HEARTBEAT = 1
OP_IDENTIFY = 2
OP_PRESENCE = 3
OP_RESUME = 6
OP_REQUEST_MEMBERS = 8
OP_INVALID_SESSION = 9
OP_HELLO = 10
OP_HEARTBEAT_ACK = 11

INTENT_GUILD_PRESENCES = 1 << 8

# How long the wait_* methods wait by default before they give up.
WAIT_LIMIT = 60.0

DISCORD_EPOCH_MS = 1420070400000
JOINED_AT = "2024-01-01T00:00:00+00:00"
# @everyone may view channels, send messages, read history, embed links,
# attach files, add reactions, mention and use external emoji.
EVERYONE_PERMISSIONS = str(
    (1 << 10) | (1 << 11) | (1 << 16) | (1 << 14) | (1 << 15) | (1 << 6) | (1 << 17) | (1 << 18)
)


@dataclasses.dataclass(frozen=True)
class StandInUser:
    """A Discord user the stand-in knows."""

    id: int
    username: str
    bot: bool = False
    global_name: str | None = None

    @property
    def mention(self) -> str:
        return f"<@{self.id}>"

    def payload(self) -> dict[str, Any]:
        """The user object as the API sends it."""
        return {
            "id": str(self.id),
            "username": self.username,
            "discriminator": "0",
            "global_name": self.global_name,
            "avatar": None,
            "bot": self.bot,
            "public_flags": 0,
        }


BOT_USER = StandInUser(1000000000000000001, "parley-bot", bot=True)
ALICE = StandInUser(1000000000000000002, "alice", global_name="Alice")
OTHER_BOT = StandInUser(1000000000000000003, "other-bot", bot=True)
# A user who shares no guild with the bot: she reaches it only by DM.
CAROL = StandInUser(1000000000000000004, "carol", global_name="Carol")
APPLICATION_ID = BOT_USER.id  # applications made today share the bot user's id
GUILD_ID = 1000000000000000100
EVERYONE_ROLE_ID = GUILD_ID  # Discord gives @everyone the guild's id
TEXT_CHANNEL_ID = 1000000000000000200
GUILD_NAME = "parley test guild"
TEXT_CHANNEL_NAME = "general"


@dataclasses.dataclass(frozen=True)
class StandInGuild:
    """A guild the stand-in serves, with its one text channel."""

    id: int
    name: str
    channel_id: int
    channel_name: str = TEXT_CHANNEL_NAME


def shard_of(guild_id: int, shard_count: int) -> int:
    """The shard that carries a guild's events, as Discord assigns it."""
    return (guild_id >> 22) % shard_count


def _guilds(count: int) -> list[StandInGuild]:
    # The first is the guild every test knows; the others follow it one step
    # of the id's shard bits apart, so that consecutive guilds land on
    # consecutive shards.
    return [
        StandInGuild(GUILD_ID + (k << 22), GUILD_NAME if k == 0 else f"{GUILD_NAME} {k + 1}",
                     TEXT_CHANNEL_ID + k)
        for k in range(count)
    ]


@contextlib.contextmanager
def pointing_discord_at(api_base: str, gateway_url: str):
    """Points discord.py's REST base and default gateway at the given URLs
    for the duration of the block, then restores what was there before."""
    route = discord.http.Route
    socket = discord.gateway.DiscordWebSocket
    saved = route.BASE, socket.DEFAULT_GATEWAY
    route.BASE = api_base
    socket.DEFAULT_GATEWAY = yarl.URL(gateway_url)
    try:
        yield
    finally:
        route.BASE, socket.DEFAULT_GATEWAY = saved


def _json_response(data: Any, status: int = 200) -> web.Response:
    # discord.py parses a body as JSON only when Content-Type is exactly
    # "application/json"; web.json_response would append "; charset=utf-8".
    return web.Response(
        body=json.dumps(data).encode(),
        status=status,
        headers={"Content-Type": "application/json"},
    )


def _now_iso() -> str:
    return time.strftime("%Y-%m-%dT%H:%M:%S+00:00", time.gmtime())


def _digest(token: str) -> str:
    return hashlib.sha256(token.encode()).hexdigest()


class _Connection:
    """One gateway websocket and the session it carries."""

    def __init__(self, ws: web.WebSocketResponse):
        self.ws = ws
        self.session_id: str | None = None
        self.seq = 0
        self.intents = 0
        self.shard = (0, 1)  # (shard id, shard count) named in IDENTIFY
        self.lock = asyncio.Lock()

    async def send(self, op: int, d: Any) -> None:
        async with self.lock:
            await self.ws.send_str(json.dumps({"op": op, "d": d, "s": None, "t": None}))

    async def dispatch(self, event: str, d: Any) -> None:
        # The lock keeps sequence numbers in the order the frames go out.
        async with self.lock:
            self.seq += 1
            await self.ws.send_str(json.dumps({"op": OP_DISPATCH, "d": d, "s": self.seq, "t": event}))


class DiscordStandIn:
    """A loopback Discord REST API and gateway for one bot in `guild_count`
    guilds (one by default).

    Fixtures: `bot_user`, `alice`, `other_bot` (StandInUser), `guild_id`,
    `channel_id` (the first guild's text channel), `guilds` (StandInGuild,
    the first one first), `application_id`.

    Records, in arrival order:
      requests         REST calls: {"method", "path", "query", "json", "status", "authorized"}
      connections      gateway connections: {"query", "kind": None|"identify"|"resume"}
      ops              opcodes of every gateway frame received
      identify         the latest IDENTIFY payload (token replaced by "<redacted>"), or None
      identifies       every IDENTIFY payload, so redacted
      presences        op 3 payloads: {"activities", "status", "since", "afk"}
      member_requests  op 8 payloads
      sent             messages the client posted: {"message_id", "channel_id",
                       "content", "is_dm", "recipient_id", "guild_id",
                       "reference", "files", "payload"}
      injected         MESSAGE_CREATE payloads sent by inject_message()
      heartbeats       number of op 1 frames answered

    Gauges: `open_connections` (gateway sockets open now), `messages_in_flight`
    (message posts being answered now) and `most_in_flight` (the most at once,
    by channel id).
    """

    def __init__(self, *, heartbeat_interval: int = 41250, patch_discord: bool = True,
                 guild_count: int = 1):
        self.heartbeat_interval = heartbeat_interval
        self.patch_discord = patch_discord

        self.bot_user = BOT_USER
        self.alice = ALICE
        self.other_bot = OTHER_BOT
        self.guild_id = GUILD_ID
        self.channel_id = TEXT_CHANNEL_ID
        self.guilds = _guilds(guild_count)
        self.application_id = APPLICATION_ID

        self.requests: list[dict[str, Any]] = []
        self.connections: list[dict[str, Any]] = []
        self.ops: list[int] = []
        self.identify: dict[str, Any] | None = None
        self.identifies: list[dict[str, Any]] = []
        self.presences: list[dict[str, Any]] = []
        self.member_requests: list[dict[str, Any]] = []
        self.sent: list[dict[str, Any]] = []
        self.injected: list[dict[str, Any]] = []
        self.heartbeats = 0

        self._users: dict[int, StandInUser] = {u.id: u for u in (BOT_USER, ALICE, OTHER_BOT)}
        self._members = [BOT_USER, ALICE, OTHER_BOT]
        self._dm_channels: dict[int, int] = {}  # user id -> DM channel id
        self._dm_recipients: dict[int, StandInUser] = {}  # DM channel id -> user
        self._token_digests: set[str] = set()
        self._sessions: dict[str, int] = {}  # session id -> last sequence sent
        self._session_shards: dict[str, tuple[int, int]] = {}  # session id -> shard
        self._connections: set[_Connection] = set()
        self._shards: dict[int, _Connection] = {}  # shard id -> its identified connection
        self.shard_count = 1  # as the latest IDENTIFY named it
        self._guilds_by_id = {g.id: g for g in self.guilds}
        self._guilds_by_channel = {g.channel_id: g for g in self.guilds}
        self._changed_event = asyncio.Event()
        self._snowflake_seq = itertools.count()
        self._last_snowflake = 0
        self._closers: set[asyncio.Task] = set()

        # Answering as Discord does (see the module docstring).
        self.rate_limit = {"limit": 5, "remaining": 4, "reset_after": 1.0}
        self._rate_limited: list[float] = []  # retry_after of the next 429 answers
        self._rejected_digests: set[str] = set()
        self._identify_close_code: int | None = None
        self._hold: asyncio.Event | None = None
        self.messages_in_flight = 0
        self._in_flight_by_channel: dict[int, int] = {}
        self.most_in_flight: dict[int, int] = {}

        self._runner: web.AppRunner | None = None
        self._patch: contextlib.ExitStack | None = None
        self.port: int | None = None

    # --- lifecycle -----------------------------------------------------------

    @property
    def base_url(self) -> str:
        return f"http://127.0.0.1:{self.port}"

    @property
    def api_base(self) -> str:
        """What discord.http.Route.BASE is set to while the stand-in runs."""
        return self.base_url + API_PREFIX

    @property
    def gateway_url(self) -> str:
        """The websocket URL served for the default gateway and for resuming."""
        return f"ws://127.0.0.1:{self.port}{GATEWAY_PATH}"

    async def start(self) -> None:
        app = web.Application(middlewares=[self._record_request])
        app.router.add_get(GATEWAY_PATH, self._gateway)
        api = API_PREFIX
        app.router.add_get(api + "/users/@me", self._get_me)
        app.router.add_get(api + "/oauth2/applications/@me", self._get_application)
        app.router.add_get(api + "/gateway", self._get_gateway)
        app.router.add_get(api + "/gateway/bot", self._get_gateway_bot)
        app.router.add_get(api + "/users/{user_id:\\d+}", self._get_user)
        app.router.add_get(api + "/channels/{channel_id:\\d+}", self._get_channel)
        app.router.add_post(api + "/users/@me/channels", self._open_dm)
        app.router.add_post(api + "/channels/{channel_id:\\d+}/messages", self._post_message)
        app.router.add_post(api + "/channels/{channel_id:\\d+}/typing", self._typing)
        app.router.add_route("*", "/{tail:.*}", self._unknown)

        # No access log: nothing about the client's requests goes to logging.
        self._runner = web.AppRunner(app, access_log=None)
        await self._runner.setup()
        site = web.TCPSite(self._runner, "127.0.0.1", 0)
        await site.start()
        self.port = self._runner.addresses[0][1]

        self._patch = contextlib.ExitStack()
        if self.patch_discord:
            self._patch.enter_context(pointing_discord_at(self.api_base, self.gateway_url))

    async def stop(self) -> None:
        """Closes every gateway socket and the server, and restores discord.py."""
        self.release_messages()
        for conn in list(self._connections):
            await conn.ws.close(code=1001, message=b"stand-in stopping")
        for task in list(self._closers):
            await task
        if self._runner is not None:
            await self._runner.cleanup()
            self._runner = None
        if self._patch is not None:
            self._patch.close()
            self._patch = None

    async def __aenter__(self) -> DiscordStandIn:
        await self.start()
        return self

    async def __aexit__(self, *exc_info) -> None:
        await self.stop()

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

    @property
    def session_id(self) -> str | None:
        """The gateway session a client has identified or resumed on the
        open socket of shard 0, or None while no client is connected."""
        return self.shard_session_id(0)

    def shard_session_id(self, shard_id: int) -> str | None:
        """The same for the connection of one shard."""
        conn = self._shards.get(shard_id)
        return conn.session_id if conn is not None and not conn.ws.closed else None

    def guild_shard(self, guild_id: int) -> int:
        """The shard that carries the guild's events under the current shard count."""
        return shard_of(guild_id, self.shard_count)

    def saw_token(self, token: str) -> bool:
        """Whether the client presented `token` (REST or IDENTIFY)."""
        return _digest(token) in self._token_digests

    # --- ids and users -------------------------------------------------------

    def snowflake(self) -> int:
        """A fresh id carrying the current time, as Discord's ids do."""
        value = ((int(time.time() * 1000) - DISCORD_EPOCH_MS) << 22) | (next(self._snowflake_seq) & 0xFFF)
        self._last_snowflake = value = max(value, self._last_snowflake + 1)
        return value

    def _know(self, user: StandInUser) -> None:
        self._users.setdefault(user.id, user)

    def dm_channel_id(self, user: StandInUser) -> int:
        """The id of the DM channel between the bot and `user`, made on first use."""
        self._know(user)
        channel_id = self._dm_channels.get(user.id)
        if channel_id is None:
            channel_id = self._dm_channels[user.id] = self.snowflake()
            self._dm_recipients[channel_id] = user
        return channel_id

    # --- payloads ------------------------------------------------------------

    def _member_payload(self, user: StandInUser, *, with_user: bool = True) -> dict[str, Any]:
        member = {
            "roles": [],
            "joined_at": JOINED_AT,
            "premium_since": None,
            "nick": None,
            "avatar": None,
            "deaf": False,
            "mute": False,
            "pending": False,
            "flags": 0,
            "communication_disabled_until": None,
        }
        if with_user:
            member["user"] = user.payload()
        return member

    def _me_payload(self) -> dict[str, Any]:
        return {**BOT_USER.payload(), "verified": True, "mfa_enabled": False, "flags": 0, "locale": "en-US"}

    def _guild_payload(self, intents: int, guild: StandInGuild | None = None) -> dict[str, Any]:
        # Like Discord, a guild arrives with every member only when the client
        # asked for presences (a small guild); otherwise with just the bot's
        # own member, and the rest come from a member request (op 8).
        if intents & INTENT_GUILD_PRESENCES:
            members = self._members
        else:
            members = [BOT_USER]
        guild = guild or self.guilds[0]
        return {
            "id": str(guild.id),
            "name": guild.name,
            "icon": None,
            "splash": None,
            "discovery_splash": None,
            "banner": None,
            "description": None,
            "owner_id": str(ALICE.id),
            "afk_channel_id": None,
            "afk_timeout": 300,
            "verification_level": 0,
            "default_message_notifications": 0,
            "explicit_content_filter": 0,
            "mfa_level": 0,
            "nsfw_level": 0,
            "premium_tier": 0,
            "premium_subscription_count": 0,
            "preferred_locale": "en-US",
            "system_channel_id": None,
            "system_channel_flags": 0,
            "rules_channel_id": None,
            "public_updates_channel_id": None,
            "safety_alerts_channel_id": None,
            "features": [],
            "emojis": [],
            "stickers": [],
            "roles": [
                {
                    "id": str(guild.id),  # @everyone has the guild's id
                    "name": "@everyone",
                    "permissions": EVERYONE_PERMISSIONS,
                    "position": 0,
                    "color": 0,
                    "colors": {"primary_color": 0, "secondary_color": None, "tertiary_color": None},
                    "hoist": False,
                    "managed": False,
                    "mentionable": False,
                    "icon": None,
                    "unicode_emoji": None,
                    "flags": 0,
                }
            ],
            "channels": [
                {
                    "id": str(guild.channel_id),
                    "type": 0,
                    "guild_id": str(guild.id),
                    "name": guild.channel_name,
                    "position": 0,
                    "parent_id": None,
                    "topic": None,
                    "nsfw": False,
                    "rate_limit_per_user": 0,
                    "last_message_id": None,
                    "permission_overwrites": [],
                    "flags": 0,
                }
            ],
            "threads": [],
            "members": [self._member_payload(u) for u in members],
            "member_count": len(self._members),
            "presences": [],
            "voice_states": [],
            "stage_instances": [],
            "guild_scheduled_events": [],
            "soundboard_sounds": [],
            "large": False,
            "unavailable": False,
            "joined_at": JOINED_AT,
            "premium_progress_bar_enabled": False,
        }

    def _message_payload(
        self,
        *,
        message_id: int,
        channel_id: int,
        author: StandInUser,
        content: str,
        guild_id: int | None = None,
        mentions: Iterable[StandInUser] = (),
        reference: dict[str, Any] | None = None,
        embeds: list | None = None,
        attachments: list | None = None,
        nonce: Any = None,
        tts: bool = False,
    ) -> dict[str, Any]:
        payload: dict[str, Any] = {
            "id": str(message_id),
            "channel_id": str(channel_id),
            "author": author.payload(),
            "content": content,
            "timestamp": _now_iso(),
            "edited_timestamp": None,
            "tts": tts,
            "mention_everyone": False,
            "mentions": [],
            "mention_roles": [],
            "attachments": attachments or [],
            "embeds": embeds or [],
            "components": [],
            "pinned": False,
            # Discord marks a message that replies to another as type 19.
            "type": 19 if reference else 0,
            "flags": 0,
        }
        for user in mentions:
            mention = user.payload()
            if guild_id is not None:
                mention["member"] = self._member_payload(user, with_user=False)
            payload["mentions"].append(mention)
        if guild_id is not None:
            payload["guild_id"] = str(guild_id)
            payload["member"] = self._member_payload(author, with_user=False)
        if reference:
            payload["message_reference"] = reference
        if nonce is not None:
            payload["nonce"] = nonce
        return payload

    # --- inbound messages ----------------------------------------------------

    async def dispatch(self, event: str, data: Any, *, shard: int = 0) -> None:
        """Sends a gateway dispatch (op 0) to the client identified as `shard`."""
        conn = self._shards.get(shard)
        if conn is None or conn.ws.closed:
            raise RuntimeError(f"stand-in: no client has identified on the gateway as shard {shard}")
        await self._dispatch_on(conn, event, data)

    async def _dispatch_on(self, conn: _Connection, event: str, data: Any) -> None:
        await conn.dispatch(event, data)
        self._sessions[conn.session_id] = conn.seq

    async def inject_message(
        self,
        content: str,
        *,
        author: StandInUser = ALICE,
        channel_id: int | None = None,
        guild: bool = True,
        mentions: Iterable[StandInUser] = (),
        reference: int | None = None,
        message_id: int | None = None,
        guild_id: int | None = None,
    ) -> dict[str, Any]:
        """Delivers a MESSAGE_CREATE from `author` and returns its payload.

        A guild message goes to `channel_id` of the guild `guild_id` (the
        first guild and its text channel by default), on the connection of
        the guild's shard; a DM (`guild=False`) goes to the DM channel between
        the bot and the author, on shard 0. `reference` is the id of the
        message replied to, in the same channel.
        """
        mentions = list(mentions)
        self._know(author)
        for user in mentions:
            self._know(user)
        shard = 0
        if guild:
            in_guild = self._guilds_by_id[GUILD_ID if guild_id is None else guild_id]
            channel_id = in_guild.channel_id if channel_id is None else channel_id
            guild_id = in_guild.id
            shard = self.guild_shard(guild_id)
        else:
            channel_id = self.dm_channel_id(author)
            guild_id = None
        ref = None
        if reference is not None:
            ref = {"type": 0, "message_id": str(reference), "channel_id": str(channel_id), "fail_if_not_exists": False}
            if guild_id is not None:
                ref["guild_id"] = str(guild_id)
        payload = self._message_payload(
            message_id=message_id or self.snowflake(),
            channel_id=channel_id,
            author=author,
            content=content,
            guild_id=guild_id,
            mentions=mentions,
            reference=ref,
        )
        await self.dispatch("MESSAGE_CREATE", payload, shard=shard)
        self.injected.append(payload)
        self._changed()
        return payload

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

    # --- gateway -------------------------------------------------------------

    async def _gateway(self, request: web.Request) -> web.StreamResponse:
        ws = web.WebSocketResponse(compress=False, max_msg_size=0, timeout=2.0)
        if not ws.can_prepare(request).ok:
            return _json_response({"message": "Expected a websocket upgrade", "code": 0}, status=400)
        await ws.prepare(request)
        conn = _Connection(ws)
        record = {"query": dict(request.query), "kind": None}
        self.connections.append(record)
        self._connections.add(conn)
        self._changed()
        try:
            await conn.send(OP_HELLO, {"heartbeat_interval": self.heartbeat_interval})
            async for msg in ws:
                if msg.type is WSMsgType.TEXT:
                    await self._on_frame(conn, record, json.loads(msg.data))
                elif msg.type is WSMsgType.ERROR:
                    break
        finally:
            self._connections.discard(conn)
            if self._shards.get(conn.shard[0]) is conn:
                del self._shards[conn.shard[0]]
            self._changed()
        return ws

    async def _on_frame(self, conn: _Connection, record: dict, frame: dict) -> None:
        op = frame.get("op")
        d = frame.get("d")
        self.ops.append(op)
        if op == OP_HEARTBEAT:
            self.heartbeats += 1
            await conn.send(OP_HEARTBEAT_ACK, None)
        elif op == OP_IDENTIFY:
            record["kind"] = "identify"
            await self._identify(conn, d)
        elif op == OP_PRESENCE:
            self.presences.append(d)
        elif op == OP_RESUME:
            record["kind"] = "resume"
            await self._resume(conn, d)
        elif op == OP_REQUEST_MEMBERS:
            self.member_requests.append(d)
            await self._send_member_chunk(conn, d)
        self._changed()

    async def _identify(self, conn: _Connection, d: dict) -> None:
        token = d.get("token")
        if isinstance(token, str):
            self._token_digests.add(_digest(token))
        if await self._refuse_identify(conn):
            return
        self.identify = {**d, "token": "<redacted>"}
        self.identifies.append(self.identify)
        shard = d.get("shard", [0, 1])
        if not (isinstance(shard, list) and len(shard) == 2 and all(type(n) is int for n in shard)
                and 0 <= shard[0] < shard[1]):
            await conn.ws.close(code=4010, message=b"Invalid shard")
            return
        shard_id, self.shard_count = conn.shard = tuple(shard)
        conn.intents = int(d.get("intents") or 0)
        conn.session_id = secrets.token_hex(16)
        conn.seq = 0
        self._shards[shard_id] = conn
        self._session_shards[conn.session_id] = conn.shard
        guilds = [g for g in self.guilds if shard_of(g.id, self.shard_count) == shard_id]
        ready = {
            "v": 10,
            "user": self._me_payload(),
            "guilds": [{"id": str(g.id), "unavailable": True} for g in guilds],
            "session_id": conn.session_id,
            "session_type": "normal",
            "resume_gateway_url": self.gateway_url,
            "application": {"id": str(APPLICATION_ID), "flags": 0},
            "private_channels": [],
            "relationships": [],
            "presences": [],
            "geo_ordered_rtc_regions": [],
            "guild_join_requests": [],
            "user_settings": {},
        }
        if "shard" in d:
            ready["shard"] = d["shard"]
        await self._dispatch_on(conn, "READY", ready)
        for guild in guilds:
            await self._dispatch_on(conn, "GUILD_CREATE", self._guild_payload(conn.intents, guild))

    async def _resume(self, conn: _Connection, d: dict) -> None:
        token = d.get("token")
        if isinstance(token, str):
            self._token_digests.add(_digest(token))
        session_id = d.get("session_id")
        if session_id not in self._sessions:
            # Not a session we know: the client must identify afresh.
            await conn.send(OP_INVALID_SESSION, False)
            return
        conn.session_id = session_id
        # Nothing is buffered while the client is away, so RESUMED follows
        # at once and numbering continues from the last frame sent.
        conn.seq = self._sessions[session_id]
        conn.shard = self._session_shards[session_id]
        self._shards[conn.shard[0]] = conn
        await self._dispatch_on(conn, "RESUMED", {})

    async def _send_member_chunk(self, conn: _Connection, d: dict) -> None:
        try:
            guild = self._guilds_by_id[int(d.get("guild_id"))]
        except (KeyError, TypeError, ValueError):
            return
        members = self._members
        not_found: list[str] = []
        user_ids = d.get("user_ids")
        if user_ids:
            wanted = {int(i) for i in user_ids}
            members = [u for u in members if u.id in wanted]
            not_found = [str(i) for i in wanted - {u.id for u in members}]
        query = d.get("query") or ""
        if query:
            members = [u for u in members if u.username.lower().startswith(query.lower())]
        limit = d.get("limit") or 0
        if limit:
            members = members[:limit]
        chunk: dict[str, Any] = {
            "guild_id": str(guild.id),
            "members": [self._member_payload(u) for u in members],
            "chunk_index": 0,
            "chunk_count": 1,
            "not_found": not_found,
        }
        if d.get("presences"):
            chunk["presences"] = []
        if d.get("nonce") is not None:
            chunk["nonce"] = d["nonce"]
        await self._dispatch_on(conn, "GUILD_MEMBERS_CHUNK", chunk)

    # --- REST ----------------------------------------------------------------

    @web.middleware
    async def _record_request(self, request: web.Request, handler):
        if request.path == GATEWAY_PATH:
            return await handler(request)
        auth = request.headers.get("Authorization", "")
        if auth.startswith("Bot "):
            self._token_digests.add(_digest(auth[4:]))
        body = None
        if request.content_type == "application/json" and request.can_read_body:
            body = await request.json()
        path = request.path
        if path.startswith(API_PREFIX + "/"):
            path = path[len(API_PREFIX):]
        entry = {
            "method": request.method,
            "path": path,
            "query": dict(request.query),
            "json": body,
            "status": None,
            "authorized": auth.startswith("Bot "),
        }
        self.requests.append(entry)
        if auth.startswith("Bot ") and _digest(auth[4:]) in self._rejected_digests:
            response = _json_response({"message": "401: Unauthorized", "code": 0}, status=401)
        else:
            response = await handler(request)
        entry["status"] = response.status
        self._changed()
        return response

    async def _get_me(self, request: web.Request) -> web.Response:
        return _json_response(self._me_payload())

    async def _get_application(self, request: web.Request) -> web.Response:
        return _json_response(
            {
                "id": str(APPLICATION_ID),
                "name": BOT_USER.username,
                "icon": None,
                "description": "",
                "summary": "",
                "type": None,
                "bot_public": False,
                "bot_require_code_grant": False,
                "verify_key": "0" * 64,
                "flags": 0,
                "owner": ALICE.payload(),
                "team": None,
                "bot": BOT_USER.payload(),
                "redirect_uris": [],
                "interactions_endpoint_url": None,
                "approximate_guild_count": 1,
            }
        )

    async def _get_gateway(self, request: web.Request) -> web.Response:
        return _json_response({"url": self.gateway_url})

    async def _get_gateway_bot(self, request: web.Request) -> web.Response:
        return _json_response(
            {
                "url": self.gateway_url,
                "shards": 1,
                "session_start_limit": {"total": 1000, "remaining": 999, "reset_after": 0, "max_concurrency": 1},
            }
        )

    async def _get_user(self, request: web.Request) -> web.Response:
        user = self._users.get(int(request.match_info["user_id"]))
        if user is None:
            return _json_response({"message": "Unknown User", "code": 10013}, status=404)
        return _json_response(user.payload())

    async def _open_dm(self, request: web.Request) -> web.Response:
        body = await request.json()
        try:
            user = self._users[int(body["recipient_id"])]
        except (KeyError, TypeError, ValueError):
            return _json_response({"message": "Unknown User", "code": 10013}, status=404)
        channel_id = self.dm_channel_id(user)
        return _json_response(
            {
                "id": str(channel_id),
                "type": 1,
                "last_message_id": None,
                "flags": 0,
                "recipients": [user.payload()],
            }
        )

    async def _message_body(self, request: web.Request) -> tuple[dict[str, Any], list[str]]:
        """The JSON payload of a message post and the names of attached files;
        discord.py sends multipart (payload_json plus files) when there are files."""
        if request.content_type == "application/json":
            return await request.json(), []
        payload: dict[str, Any] = {}
        files: list[str] = []
        form = await request.post()
        for name, value in form.items():
            if name == "payload_json":
                payload = json.loads(value if isinstance(value, str) else value.file.read())
            elif isinstance(value, web.FileField):
                files.append(value.filename)
        return payload, files

    async def _post_message(self, request: web.Request) -> web.Response:
        channel_id = int(request.match_info["channel_id"])
        recipient = self._dm_recipients.get(channel_id)
        in_guild = self._guilds_by_channel.get(channel_id)
        if in_guild is None and recipient is None:
            return _json_response({"message": "Unknown Channel", "code": 10003}, status=404)
        payload, files = await self._message_body(request)
        refused = await self._refuse_message(channel_id, payload, files)
        if refused is not None:
            return refused
        message_id = self.snowflake()
        self.sent.append(
            {
                "message_id": message_id,
                "channel_id": channel_id,
                "content": payload.get("content"),
                "is_dm": recipient is not None,
                "recipient_id": recipient.id if recipient is not None else None,
                "guild_id": None if in_guild is None else in_guild.id,
                "reference": payload.get("message_reference"),
                "files": files,
                "payload": payload,
            }
        )
        attachments = [
            {
                "id": str(self.snowflake()),
                "filename": name,
                "size": 0,
                "url": f"{self.base_url}/attachments/{channel_id}/{name}",
                "proxy_url": f"{self.base_url}/attachments/{channel_id}/{name}",
            }
            for name in files
        ]
        reference = payload.get("message_reference")
        return self._with_rate_limit(_json_response(
            self._message_payload(
                message_id=message_id,
                channel_id=channel_id,
                author=BOT_USER,
                content=payload.get("content") or "",
                reference=reference if isinstance(reference, Mapping) else None,
                embeds=payload.get("embeds"),
                attachments=attachments,
                nonce=payload.get("nonce"),
                tts=bool(payload.get("tts")),
            )
        ), channel_id)

    async def _typing(self, request: web.Request) -> web.Response:
        return web.Response(status=204)

    async def _unknown(self, request: web.Request) -> web.Response:
        return _json_response({"message": "Unknown", "code": 0}, status=404)

    # --- answering as Discord does -------------------------------------------

    @property
    def open_connections(self) -> int:
        """The gateway sockets open now."""
        return sum(1 for conn in self._connections if not conn.ws.closed)

    def reject_token(self, token: str) -> None:
        """Answers every REST request made with `token` with 401, as Discord
        does for a token that was reset or never valid."""
        self._rejected_digests.add(_digest(token))

    def close_on_identify(self, code: int) -> None:
        """Closes the next socket that identifies with `code` instead of
        answering READY (4014: the intents asked for are not allowed)."""
        self._identify_close_code = code

    def rate_limit_next(self, count: int = 1, retry_after: float = 0.01) -> None:
        """Answers the next `count` message posts with 429 and `retry_after`."""
        self._rate_limited.extend([retry_after] * count)

    def hold_messages(self) -> None:
        """Keeps message posts waiting (counted in `messages_in_flight`) until
        `release_messages()`."""
        if self._hold is None:
            self._hold = asyncio.Event()

    def release_messages(self) -> None:
        if self._hold is not None:
            self._hold.set()
            self._hold = None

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

    def _channel_payload(self, channel_id: int) -> dict[str, Any] | None:
        if channel_id == TEXT_CHANNEL_ID:
            return {"id": str(TEXT_CHANNEL_ID), "type": 0, "guild_id": str(GUILD_ID),
                    "name": TEXT_CHANNEL_NAME, "position": 0, "parent_id": None, "topic": None,
                    "nsfw": False, "rate_limit_per_user": 0, "last_message_id": None,
                    "permission_overwrites": [], "flags": 0}
        recipient = self._dm_recipients.get(channel_id)
        if recipient is None:
            return None
        return {"id": str(channel_id), "type": 1, "last_message_id": None, "flags": 0,
                "recipients": [recipient.payload()]}

    async def _get_channel(self, request: web.Request) -> web.Response:
        payload = self._channel_payload(int(request.match_info["channel_id"]))
        if payload is None:
            return _json_response({"message": "Unknown Channel", "code": 10003}, status=404)
        return _json_response(payload)

    def _with_rate_limit(self, response: web.Response, channel_id: int) -> web.Response:
        limits = self.rate_limit
        response.headers.update({
            "X-RateLimit-Limit": str(limits["limit"]),
            "X-RateLimit-Remaining": str(limits["remaining"]),
            "X-RateLimit-Reset": f"{time.time() + limits['reset_after']:.3f}",
            "X-RateLimit-Reset-After": f"{limits['reset_after']:.3f}",
            "X-RateLimit-Bucket": f"standin-messages-{channel_id}",
        })
        return response

    async def _refuse_message(self, channel_id: int, payload: dict[str, Any],
                              files: list[str]) -> web.Response | None:
        """The answer to a message post that Discord would not create, or
        None once the post may go through (after any hold)."""
        if self._rate_limited:
            retry_after = self._rate_limited.pop(0)
            response = _json_response(
                {"message": "You are being rate limited.", "retry_after": retry_after, "global": False},
                status=429)
            response.headers.update({
                "Via": "1.1 google",  # discord.py takes a 429 without it for a Cloudflare ban
                "Retry-After": str(max(1, round(retry_after))),
                "X-RateLimit-Scope": "user",
            })
            return response
        content = payload.get("content")
        if not content and not files and not payload.get("embeds") and not payload.get("sticker_ids"):
            return _json_response({"message": "Cannot send an empty message", "code": 50006}, status=400)
        if isinstance(content, str) and len(content) > 2000:
            return _json_response({
                "message": "Invalid Form Body", "code": 50035,
                "errors": {"content": {"_errors": [
                    {"code": "BASE_TYPE_MAX_LENGTH", "message": "Must be 2000 or fewer in length."}]}},
            }, status=400)
        self.messages_in_flight += 1
        in_flight = self._in_flight_by_channel[channel_id] = self._in_flight_by_channel.get(channel_id, 0) + 1
        self.most_in_flight[channel_id] = max(self.most_in_flight.get(channel_id, 0), in_flight)
        self._changed()
        try:
            # Let other posts arrive meanwhile, as a real server's latency does.
            await asyncio.sleep(0)
            while self._hold is not None:
                await self._hold.wait()
        finally:
            self.messages_in_flight -= 1
            self._in_flight_by_channel[channel_id] -= 1
        return None
