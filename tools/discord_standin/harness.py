"""A stand-in for a host's tests: served from a thread of its own, with a
world described by name and users who act on it.

`StandInWorld` runs a `DiscordStandIn` on an event loop in a thread of its
own, so that a test may talk to it from any event loop: pytest-asyncio's, or
one that `asyncio.run` makes inside a plain test. Every call that changes the
stand-in runs on the stand-in's loop, and the call returns once it has.

    world = StandInWorld()          # the pytest fixture `standin_world`
    lab = world.guild("lab")
    general = lab.text_channel("general")
    crew = lab.role("crew")
    alice = lab.member("alice", roles=[crew])
    world.start()
    with world.pointing_discord():  # discord.py's base URLs, for the block
        ...
    world.stop()

The world is described before the bot connects: the guilds a bot sees are
the ones it was told of when it identified.
"""

from __future__ import annotations

import asyncio
import contextlib
import dataclasses
import re
import threading
from collections.abc import Callable, Coroutine, Iterable
from typing import Any, NamedTuple

from . import DiscordStandIn, pointing_discord_at
from .world import (BOT_USER, WAIT_LIMIT, StandInChannel, StandInGuild, StandInRole, StandInUser,
                    bot_role)

_MENTION = re.compile(r"<@!?(\d+)>")
_ROLE_MENTION = re.compile(r"<@&(\d+)>")


@dataclasses.dataclass(frozen=True)
class Role:
    """A role of a guild, as a test names it; `mention` is its `<@&id>`."""

    id: int
    name: str
    guild: Guild = dataclasses.field(repr=False, compare=False)

    @property
    def mention(self) -> str:
        return f"<@&{self.id}>"


@dataclasses.dataclass(frozen=True)
class Channel:
    """A channel of the world, as a test names it: text, thread or dm."""

    world: StandInWorld = dataclasses.field(repr=False, compare=False)
    id: int
    name: str
    kind: str
    guild: Guild | None = dataclasses.field(default=None, repr=False, compare=False)

    def __str__(self) -> str:
        if self.kind == "dm":
            return self.name
        where = f" of guild {self.guild.name!r}" if self.guild is not None else ""
        return f"{'thread' if self.kind == 'thread' else 'channel'} #{self.name}{where}"

    def thread(self, name: str) -> Channel:
        """A thread in this text channel."""
        if self.kind != "text":
            raise ValueError(f"a thread is made in a text channel, not in {self}")
        assert self.guild is not None
        made = self.world._on_loop(lambda s: s.add_channel(self.guild._guild, name,
                                                           parent=s.named_channel(self.id)))
        return Channel(self.world, made.id, made.name, "thread", self.guild)


class Guild:
    """A guild of the world: its channels and members, by name."""

    def __init__(self, world: StandInWorld, guild: StandInGuild):
        self.world = world
        self.id = guild.id
        self.name = guild.name
        self._guild = guild

    def __repr__(self) -> str:
        return f"Guild({self.name!r}, id={self.id})"

    def text_channel(self, name: str) -> Channel:
        made = self.world._on_loop(lambda s: s.add_channel(self._guild, name))
        return Channel(self.world, made.id, made.name, "text", self)

    def member(self, name: str, *, roles: Iterable[Role] = ()) -> User:
        """The user `name` (made on first use) as a member of this guild,
        holding `roles` (roles of this guild) besides those it held."""
        user = self.world.user(name)
        held = [StandInRole(role.id, role.name, self.id, bot_managed=role.id == bot_role(self.id).id)
                for role in roles]
        self.world._on_loop(lambda s: s.add_member(self._guild, user._user, held))
        return user

    def role(self, name: str) -> Role:
        """A new role of this guild, held by no one until `member(..., roles=)`."""
        made = self.world._on_loop(lambda s: s.add_role(self._guild, name))
        return Role(made.id, made.name, self)

    @property
    def bot_role(self) -> Role:
        """The bot's managed role here (Discord's clients insert its mention
        when a user picks the bot's name after @)."""
        made = bot_role(self.id)
        return Role(made.id, made.name, self)

    def bot(self, name: str) -> User:
        """Another bot, a member of this guild."""
        user = self.world.user(name, bot=True)
        self.world._on_loop(lambda s: s.add_member(self._guild, user._user))
        return user

    @property
    def shard(self) -> int:
        """The shard that carries this guild under the shard count the bot
        identified with (1 before it has)."""
        return self.world.standin.guild_shard(self.id)


@dataclasses.dataclass(frozen=True)
class Said:
    """A message a user said: its id and where."""

    id: int
    channel: Channel
    content: str


class User:
    """A user of the world, who says things where the bot can hear them."""

    def __init__(self, world: StandInWorld, user: StandInUser):
        self.world = world
        self._user = user
        self.id = user.id
        self.name = user.username
        self.bot = user.bot

    def __repr__(self) -> str:
        return f"User({self.name!r}, id={self.id}{', bot' if self.bot else ''})"

    @property
    def mention(self) -> str:
        return f"<@{self.id}>"

    @property
    def dm(self) -> Channel:
        """The DM channel between the bot and this user."""
        made = self.world._on_loop(lambda s: s.add_dm(self._user))
        return Channel(self.world, made.id, made.name, "dm")

    async def says(self, channel: Channel, text: str, *, attachments: Iterable[str] = (),
                   reply_to: Said | Reply | int | None = None) -> Said:
        """Delivers `text` from this user in `channel` (text, thread or DM) to
        the bot. A mention in the text (`<@id>`) of a user the world knows is
        one, as on Discord, and so is a role's (`<@&id>`, a role of the
        channel's guild) and, in a guild, `@everyone` or `@here`;
        `attachments` are file names; `reply_to` makes it a reply to that
        message (a Reply of the bot's arrives with it as Discord includes it)."""
        standin = self.world.standin
        known = [standin.known_user(int(i)) for i in _MENTION.findall(text)]
        mentioned = [user for user in known if user is not None]
        guild_id = channel.guild.id if channel.guild is not None else None
        named = {int(i) for i in _ROLE_MENTION.findall(text)}
        roles = ([role for role in standin.roles_of(guild_id) if role.id in named]
                 if guild_id is not None else [])
        reference = reply_to if isinstance(reply_to, int) or reply_to is None else reply_to.id
        options: dict[str, Any] = dict(author=self._user, mentions=mentioned, reference=reference,
                                       attachments=list(attachments), role_mentions=roles)
        if channel.kind == "dm":
            if standin.dm_channel_of(self.id) != channel.id:
                raise ValueError(f"{self.name} cannot speak in {channel}")
            options["guild"] = False
        else:
            options["channel_id"] = channel.id
        payload = await self.world._run(standin.inject_message(text, **options))
        return Said(int(payload["id"]), channel, text)

    # Slash commands are not served yet. Their place is here, beside says():
    # an `invokes(channel, command, **options)` that delivers the
    # INTERACTION_CREATE discord.py reads, once the adapter handles them,
    # with the interaction's reply read back as a Reply.


class SentFile(NamedTuple):
    """A file the bot uploaded with a message: its name and its bytes."""

    name: str
    data: bytes


@dataclasses.dataclass(frozen=True)
class Reply:
    """A message the bot posted: its content, channel, the id of the message
    it replies to (or None), the users its text mentions, and its files
    (name and bytes each, in the order uploaded)."""

    id: int
    channel: Channel
    content: str
    reference: int | None
    mentions: tuple[User, ...]
    files: tuple[SentFile, ...]
    allowed_mentions: dict | None
    payload: dict = dataclasses.field(repr=False)


class StandInWorld:
    """A DiscordStandIn on a thread of its own, with the world by name.

    `guild(name)`, `user(name)` and the channels and members of a guild
    describe the world; `me` is the bot's own user; `faults` are told on
    the stand-in as one call each (below); `standin` is the DiscordStandIn
    itself, for its records (`sent`, `requests`, `connections`...)."""

    def __init__(self, *, heartbeat_interval: int = 41250):
        self.standin = DiscordStandIn(heartbeat_interval=heartbeat_interval, patch_discord=False,
                                      guild_count=0)
        self._loop = asyncio.new_event_loop()
        self._thread = threading.Thread(target=self._loop.run_forever, name="discord-standin",
                                        daemon=True)
        self._thread.start()
        self._users: dict[str, User] = {}
        self._guilds: dict[str, Guild] = {}
        self.me = User(self, BOT_USER)
        self._started = False

    # --- running on the stand-in's loop ----------------------------------------

    def _on_loop(self, action: Callable[[DiscordStandIn], Any]) -> Any:
        """Runs `action(standin)` on the stand-in's loop and returns its result."""
        async def run():
            return action(self.standin)
        return asyncio.run_coroutine_threadsafe(run(), self._loop).result()

    async def _run(self, coro: Coroutine) -> Any:
        """Awaits `coro` on the stand-in's loop from the caller's loop."""
        return await asyncio.wrap_future(asyncio.run_coroutine_threadsafe(coro, self._loop))

    def start(self) -> None:
        if not self._started:
            asyncio.run_coroutine_threadsafe(self.standin.start(), self._loop).result()
            self._started = True

    def stop(self) -> None:
        """Stops the stand-in and its thread."""
        if self._started:
            asyncio.run_coroutine_threadsafe(self.standin.stop(), self._loop).result()
            self._started = False
        self._loop.call_soon_threadsafe(self._loop.stop)
        self._thread.join()
        self._loop.close()

    @contextlib.contextmanager
    def pointing_discord(self):
        """discord.py's REST base and default gateway at this stand-in for
        the block: the two public attributes it names them by."""
        with pointing_discord_at(self.standin.api_base, self.standin.gateway_url):
            yield

    # --- the world, by name ------------------------------------------------------

    def guild(self, name: str) -> Guild:
        """The guild `name`, made on first use (the bot is a member)."""
        if name not in self._guilds:
            self._guilds[name] = Guild(self, self._on_loop(lambda s: s.add_guild(name)))
        return self._guilds[name]

    def user(self, name: str, *, bot: bool = False) -> User:
        """The user `name`, made on first use; one in no guild reaches the
        bot by DM only."""
        if name not in self._users:
            self._users[name] = User(self, self._on_loop(lambda s: s.add_user(name, bot=bot)))
        return self._users[name]

    def channel(self, channel_id: int) -> Channel | None:
        """The world's channel of this id, or None."""
        found = self.standin.named_channel(channel_id)
        if found is None:
            return None
        guild = next((g for g in self._guilds.values() if g.id == found.guild_id), None)
        return Channel(self, found.id, found.name, found.kind, guild)

    # --- what the bot posted -----------------------------------------------------

    def as_reply(self, sent: dict[str, Any]) -> Reply:
        """The Reply that a record of `standin.sent` stands for."""
        channel = self.channel(sent["channel_id"]) or Channel(
            self, sent["channel_id"], f"channel {sent['channel_id']}", "unknown")
        content = sent["content"] or ""
        by_id = {u.id: u for u in (*self._users.values(), self.me)}
        mentions = tuple(by_id[int(i)] for i in _MENTION.findall(content) if int(i) in by_id)
        reference = sent["reference"]
        return Reply(sent["message_id"], channel, content,
                     int(reference["message_id"]) if reference else None, mentions,
                     tuple(SentFile(name, data) for name, data in sent["uploads"]),
                     sent["allowed_mentions"], sent["payload"])

    async def wait_for(self, predicate: Callable[[], Any], timeout: float = WAIT_LIMIT) -> Any:
        """DiscordStandIn.wait_for, from the caller's loop."""
        return await self._run(self.standin.wait_for(predicate, timeout))

    # --- faults, one call each ------------------------------------------------------

    def rate_limit(self, count: int = 1, retry_after: float = 0.01) -> None:
        """The next `count` message posts are answered 429, with Discord's
        rate-limit headers and `retry_after`."""
        self._on_loop(lambda s: s.rate_limit(count, retry_after))

    def refuse_uploads(self, count: int = 1, *, status: int = 413, code: int = 40005) -> None:
        """The next `count` messages with files are refused as too large
        (or with `status` and `code`)."""
        self._on_loop(lambda s: s.refuse_uploads(count, status=status, code=code))

    def server_error(self, count: int = 1, status: int = 500) -> None:
        """The next `count` message posts are answered with `status` (5xx)."""
        self._on_loop(lambda s: s.server_error(count, status))

    def reject_token(self, token: str) -> None:
        """Every REST request made with `token` is answered 401."""
        self._on_loop(lambda s: s.reject_token(token))

    async def drop_gateway(self, code: int = 4000, *, shard: int = 0) -> None:
        """Closes the gateway of `shard` with `code`: 4000 and other resumable
        codes make discord.py resume; 4004 and the like end the session."""
        await self._run(self.standin.drop_gateway(code, shard=shard))

    def close_on_identify(self, code: int) -> None:
        """The next IDENTIFY is answered by closing with `code` (4014: the
        privileged intents asked for are not granted)."""
        self._on_loop(lambda s: s.close_on_identify(code))

    def refuse_gateway(self, status: int | None = 503) -> None:
        """Gateway connections are answered with HTTP `status` (None: served again)."""
        self._on_loop(lambda s: s.refuse_gateway(status))

    def slow_replies(self, seconds: float) -> None:
        """Every later message post waits `seconds` before it is answered."""
        self._on_loop(lambda s: s.slow_replies(seconds))
