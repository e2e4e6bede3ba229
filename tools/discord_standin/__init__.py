"""A loopback Discord for tests and the offline demo.

`DiscordStandIn` runs an aiohttp server on 127.0.0.1 (ephemeral port) that
speaks enough of Discord's REST API v10 and gateway for a plain
`discord.Client` to log in, identify, load one guild, receive messages, send
messages and DMs, and set its presence. While it runs, discord.py's REST base
(`discord.http.Route.BASE`) and default gateway
(`discord.gateway.DiscordWebSocket.DEFAULT_GATEWAY`) point at it, and a
client made without a `guild_ready_timeout` of its own waits
`GUILD_READY_TIMEOUT` (0.25 s) after READY for its guilds instead of
discord.py's 2 s, and identifies its shards without discord.py's 5 s pause
between them; `stop()` puts all of it back.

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
Message creation carries `X-RateLimit-*` headers (`rate_limit_headers`)
that let several requests run at once; `rate_limit()` answers the next ones
with 429, and `hold_messages()` keeps message posts waiting, so a test can
see how many are in flight together; `hold_typing()` does the same to
typing posts, and `rate_limit_typing()` and `server_error_typing()` answer
the next ones with a 429 (a global one, if asked) or a server error. `close_on_identify()` ends the next session with a gateway
close code (4014: disallowed intents), and `refuse_gateway()` answers
gateway connections with an HTTP error instead of the websocket while REST
goes on answering. A thread opened on a message (`message.create_thread`)
is served as Discord serves it: with the message's id, announced by
THREAD_CREATE, its messages delivered in it, and `refuse_threads()` answers
thread creation in a channel with 403 (or another status).
`delete_message()` makes a message gone: a reply to it is
created as a plain message when its reference says `fail_if_not_exists`
false, and refused (400, 50035) otherwise, and an edit of it is answered 404
Unknown Message (10008). Messages are edited (`PATCH`) as on Discord: a
channel message, an interaction's original response, a followup.
`inject_interaction()` invokes a chat-input command or (type 3) a message
command on a message it carries resolved, as Discord sends it; each answer
(the callback, the original response, followups and their edits) is
recorded with whether it is ephemeral (flag 64) and served with that flag.
channel message, an interaction's original response, a followup. An invocation
can come from a user's own install in a group DM the bot is not in
(`inject_interaction(..., guild=False, group_dm=True)`).

A post or edit with files comes as discord.py sends it, multipart, and each
file's name and bytes are kept (`sent`'s "uploads", `message_history`, an
interaction answer's "files"); `refuse_uploads()` answers the next ones
carrying files as Discord answers a file too large (413, 40005).
`server_error()` answers the next posts with a server error and
`slow_replies()` delays every post (`rate_limit_next()` and `fail_next()`
are the former names of `rate_limit()` and `server_error()`). Besides its
fixed users and guilds, it serves a world described by name (`add_guild`,
`add_channel` for text channels and threads, `add_member` with the roles it
holds, `add_role`, `add_user`, `add_dm`), with ids stable per description,
and answers what a test asks of it: `known_user()`, `dm_channel_of()` and
`named_channel()`. Every guild has the bot's managed role
(`bot_role(guild_id)`, its tags naming the bot); a guild message whose text
has `@everyone` or `@here` arrives with `mention_everyone` set, and a reply
with the `referenced_message` Discord includes.

For a host's tests, `harness` runs it on a thread of its own with that world
and its users as objects, `bot` starts the adapter against it and awaits its
replies, and `plugin` is the pytest plugin with their fixtures (the
distribution `parley-discord-standin`, tools/pyproject.toml).

`DiscordStandIn` is made of four parts, a module each: `world` (users,
guilds, shard routing, ids and payloads), `gateway` (connections, IDENTIFY,
RESUME, dispatches), `rest` (the routes, the request log, rate-limit headers
and refusals) and `controls` (waiting, what it has seen, faults, and
`pointing_discord_at`). This module holds their state and the server's
start and stop.
"""

from __future__ import annotations

import asyncio
import contextlib
import itertools
from typing import Any

from aiohttp import web

from .controls import GUILD_READY_TIMEOUT, Controls, pointing_discord_at
from .gateway import Gateway, _Connection
from .interactions import Interactions
from .rest import API_PREFIX, GATEWAY_PATH, RestRoutes
from .world import (ALICE, APPLICATION_ID, BOT_USER, CAROL, EVERYONE_ROLE_ID, GUILD_ID, OTHER_BOT,
                    TEXT_CHANNEL_ID, StandInChannel, StandInGuild, StandInRole, StandInUser, World,
                    _guilds, bot_role, shard_of)

__all__ = [
    "ALICE",
    "APPLICATION_ID",
    "BOT_USER",
    "CAROL",
    "DiscordStandIn",
    "EVERYONE_ROLE_ID",
    "GUILD_ID",
    "GUILD_READY_TIMEOUT",
    "OTHER_BOT",
    "StandInChannel",
    "StandInGuild",
    "StandInRole",
    "StandInUser",
    "TEXT_CHANNEL_ID",
    "bot_role",
    "pointing_discord_at",
    "shard_of",
]


class DiscordStandIn(Controls, Gateway, Interactions, RestRoutes, World):
    """A loopback Discord REST API and gateway for one bot in `guild_count`
    guilds (one by default). Every guild has the bot, alice and other_bot
    as members, and `members_per_guild` more of its own (none by default),
    users made for that guild alone.

    Fixed parts: `bot_user`, `alice`, `other_bot` (StandInUser), `guild_id`,
    `channel_id` (the first guild's text channel), `guilds` (StandInGuild,
    the first one first), `application_id`.

    Records, in arrival order:
      requests         REST calls: {"method", "path", "query", "json", "status", "authorized"}
      connections      gateway connections: {"query", "kind": None|"identify"|"resume"|"refused"}
      ops              opcodes of every gateway frame received
      identify         the latest IDENTIFY payload (token replaced by "<redacted>"), or None
      identifies       every IDENTIFY payload, so redacted
      presences        op 3 payloads: {"activities", "status", "since", "afk"}
      member_requests  op 8 payloads
      sent             messages the client posted: {"message_id", "channel_id",
                       "content", "is_dm", "recipient_id", "guild_id",
                       "reference", "allowed_mentions", "files" (names),
                       "uploads" (each file's (name, bytes)), "payload"};
                       "allowed_mentions" is the post's rules as sent, None
                       when it sent none (Discord then acts on every mention)
      message_history  message id -> its contents in order, {"content", "at", "files"}:
                       the post, then each edit (channel messages, an
                       interaction's original response and its followups)
      injected         MESSAGE_CREATE payloads sent by inject_message()
      threads_opened   threads the client opened on a message: {"thread_id" (the
                       message's id, as on Discord), "channel_id", "message_id",
                       "name", "auto_archive_duration", "payload"}
      heartbeats       number of op 1 frames answered
      commands         application commands registered, by scope (None for
                       global, else the guild id), as Discord lists them, with
                       the install types and contexts as sent (by default
                       [0] and None, as for an app installed to guilds alone)
      command_writes   each create or update: {"guild_id", "created", "payload"}
      interactions     invocations sent by inject_interaction(), and
      interaction_responses  the bot's answers to them, each with whether it
                       is ephemeral and the flags it carried (see interactions.py)

    Gauges: `open_connections` (gateway sockets open now), `messages_in_flight`
    (message posts being answered now) and `most_in_flight` (the most at once,
    by channel id).
    """

    def __init__(self, *, heartbeat_interval: int = 41250, patch_discord: bool = True,
                 guild_count: int = 1, members_per_guild: int = 0):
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
        # message id -> each content it held, {"content", "at"}: its post,
        # then every edit (the time is time.monotonic() as it was answered).
        self.message_history: dict[int, list[dict[str, Any]]] = {}
        self.injected: list[dict[str, Any]] = []
        # Every thread the client opened on a message, in order: {"thread_id",
        # "channel_id", "message_id", "name", "auto_archive_duration", "payload"}.
        self.threads_opened: list[dict[str, Any]] = []
        self._opened_threads: dict[int, StandInChannel] = {}  # by id (the message's)
        self._thread_refusals: dict[int, int] = {}  # channel id -> status (refuse_threads)
        # The channel of every typing indicator the client showed, in order.
        self.typing: list[int] = []
        self._typing_refused: set[int] = set()
        self._typing_rate_limits: list[tuple[float, bool]] = []  # rate_limit_typing
        self._typing_server_errors: list[int] = []  # server_error_typing
        self.heartbeats = 0
        # Application commands by scope (None: global, else a guild id), and
        # each create or update of one: {"guild_id", "created", "payload"}.
        self.commands: dict[int | None, list[dict[str, Any]]] = {}
        self.command_writes: list[dict[str, Any]] = []
        self.interactions: list[dict[str, Any]] = []
        self.interaction_responses: list[dict[str, Any]] = []
        self._interactions_by_token: dict[str, dict[str, Any]] = {}
        self._interactions_by_id: dict[int, dict[str, Any]] = {}

        self._users: dict[int, StandInUser] = {u.id: u for u in (BOT_USER, ALICE, OTHER_BOT)}
        self._members = [BOT_USER, ALICE, OTHER_BOT]
        # A world described by name (World.add_guild and the rest).
        self._named_users: list[StandInUser] = []
        self._named_guilds: list[str] = []
        self._guild_members: dict[int, list[StandInUser]] = {}
        self._guild_channels: dict[int, list[StandInChannel]] = {}
        self._channels: dict[int, StandInChannel] = {}
        self._roles: dict[int, StandInRole] = {}  # the roles described by name, by id
        self._member_roles: dict[tuple[int, int], list[int]] = {}  # (guild, user) -> role ids
        # Every message made here (injected or posted by the bot), by id, for
        # the referenced_message of a reply to it.
        self._messages: dict[int, dict[str, Any]] = {}
        self.members_per_guild = members_per_guild
        self._dm_channels: dict[int, int] = {}  # user id -> DM channel id
        self._deleted_messages: set[int] = set()  # ids given to delete_message()
        self._dm_recipients: dict[int, StandInUser] = {}  # DM channel id -> user
        self._token_digests: set[str] = set()
        self._sessions: dict[str, int] = {}  # session id -> last sequence sent
        self._session_shards: dict[str, tuple[int, int]] = {}  # session id -> shard
        self._session_intents: dict[str, int] = {}  # session id -> intents it identified with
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
        # The X-RateLimit-* values every message post is answered with.
        self.rate_limit_headers = {"limit": 5, "remaining": 4, "reset_after": 1.0}
        self._next_rate_limits: list[float] = []  # retry_after of the next 429 answers (rate_limit)
        self._next_server_errors: list[int] = []  # statuses of the next 5xx answers (server_error)
        self._upload_refusals: list[tuple[int, int]] = []  # (status, code) of refuse_uploads
        self._message_delay = 0.0  # seconds each message post waits (slow_replies)
        self._rejected_digests: set[str] = set()
        self._identify_close_code: int | None = None
        self._gateway_refusal: int | None = None
        self._commands_refusal: int | None = None
        self._hold: asyncio.Event | None = None
        self._typing_hold: asyncio.Event | None = None  # hold_typing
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
        self._add_interaction_routes(app)
        self._add_routes(app)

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
