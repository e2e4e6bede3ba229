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
the ones it was told of when it identified. Users say things (`says`) and
invoke the bot's commands (`invokes`); the ids of what they said, and of
what the bot posted, are decimal text, as the host sees ids.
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

    def thread(self, name: str, *, by: User | None = None) -> Channel:
        """A thread in this text channel, opened by `by` (the guild's owner
        by default; `world.me` for a thread the bot opened)."""
        if self.kind != "text":
            raise ValueError(f"a thread is made in a text channel, not in {self}")
        assert self.guild is not None
        owner = None if by is None else by._user
        made = self.world._on_loop(lambda s: s.add_channel(self.guild._guild, name,
                                                           parent=s.named_channel(self.id),
                                                           owner=owner))
        return Channel(self.world, made.id, made.name, "thread", self.guild)

    @property
    def parent(self) -> Channel | None:
        """The text channel a thread is in; None for any other channel."""
        found = self.world.standin.named_channel(self.id)
        if found is None or found.parent_id is None:
            return None
        return self.world.channel(found.parent_id)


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
    """A message a user said: its id (decimal text, as the host sees ids),
    where, and its text."""

    id: str
    channel: Channel
    content: str


@dataclasses.dataclass(frozen=True)
class Invocation:
    """A command a user invoked: the interaction's id (decimal text, the
    host's raw_data["interaction_id"]), where, the command's name, who
    invoked it, and the stand-in's record of it. `bot.next_reply(invocation)`
    reads its answers back."""

    id: str
    channel: Channel
    command: str
    user: User = dataclasses.field(repr=False, compare=False)
    record: dict = dataclasses.field(repr=False, compare=False)

    def __str__(self) -> str:
        return f"the invocation of {self.command!r} in {self.channel}"

    def expire(self) -> None:
        """From now on Discord no longer knows it (as after 15 minutes): an
        answer through it is refused, and the adapter answers in the channel."""
        self.user.world._on_loop(lambda s: s.expire_interaction(self.record))


def _message_id(message: Said | Reply | int | str) -> int:
    return int(message if isinstance(message, (int, str)) else message.id)


# The option types of a chat-input command, by the Python type of a value.
_OPTION_TYPES = ((bool, 5), (int, 4), (float, 10), (str, 3))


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
                   reply_to: Said | Reply | int | str | None = None, quoted: bool = True) -> Said:
        """Delivers `text` from this user in `channel` (text, thread or DM) to
        the bot. A mention in the text (`<@id>`) of a user the world knows is
        one, as on Discord, and so is a role's (`<@&id>`, a role of the
        channel's guild) and, in a guild, `@everyone` or `@here`;
        `attachments` are file names; `reply_to` makes it a reply to that
        message, which arrives with it as Discord includes it (a deleted one
        as null), or without it with `quoted=False` (as one Discord did not
        load: discord.py then finds it in its message cache, or not at all).
        Returns the Said message, whose `id` is decimal text."""
        standin = self.world.standin
        known = [standin.known_user(int(i)) for i in _MENTION.findall(text)]
        mentioned = [user for user in known if user is not None]
        guild_id = channel.guild.id if channel.guild is not None else None
        named = {int(i) for i in _ROLE_MENTION.findall(text)}
        roles = ([role for role in standin.roles_of(guild_id) if role.id in named]
                 if guild_id is not None else [])
        reference = None if reply_to is None else _message_id(reply_to)
        options: dict[str, Any] = dict(author=self._user, mentions=mentioned, reference=reference,
                                       attachments=list(attachments), role_mentions=roles,
                                       referenced=quoted)
        if channel.kind == "dm":
            if standin.dm_channel_of(self.id) != channel.id:
                raise ValueError(f"{self.name} cannot speak in {channel}")
            options["guild"] = False
        else:
            options["channel_id"] = channel.id
        payload = await self.world._run(standin.inject_message(text, **options))
        return Said(payload["id"], channel, text)

    async def invokes(self, channel: Channel, command: str, *,
                      target: Said | Reply | int | str | None = None,
                      timeout: float = WAIT_LIMIT, **options: Any) -> Invocation:
        """Invokes the bot's command `command` in `channel` (text, thread or
        DM) as Discord delivers it: a chat-input command with `options`
        (`text="..."`; a str, int, float or bool each), or, with `target` (a
        message said or posted there), the message command of that name on
        that message. As on Discord, only a registered command can be
        invoked: it waits up to `timeout` seconds for the bot to register it
        (in the channel's guild, or globally), and a required option left
        out, or one the command does not have, is a ValueError."""
        standin = self.world.standin
        kind = 1 if target is None else 3
        guild_id = channel.guild.id if channel.guild is not None else None
        if channel.kind == "dm" and standin.dm_channel_of(self.id) != channel.id:
            raise ValueError(f"{self.name} cannot invoke a command in {channel}")

        def registered():
            for scope in ((guild_id, None) if guild_id is not None else (None,)):
                for listed in standin.commands.get(scope, ()):
                    if listed["name"] == command and listed.get("type", 1) == kind:
                        return listed
            return None
        try:
            listed = await self.world.wait_for(registered, timeout)
        except TimeoutError:
            what = "message command" if kind == 3 else "command"
            raise AssertionError(f"the bot registered no {what} {command!r} for {channel} "
                                 f"within {timeout}s") from None
        sent: list[dict[str, Any]] = []
        if kind == 1:
            known = {o["name"]: o for o in listed.get("options", [])}
            for name, value in options.items():
                if name not in known:
                    raise ValueError(f"/{command} has no option {name!r}")
                option_type = next(t for python, t in _OPTION_TYPES if isinstance(value, python))
                sent.append({"name": name, "type": option_type, "value": value})
            missing = [n for n, o in known.items() if o.get("required") and n not in options]
            if missing:
                raise ValueError(f"/{command} needs its option {missing[0]!r}")
        elif options:
            raise ValueError("a message command takes no options")
        inject: dict[str, Any] = dict(name=command, author=self._user, command_id=int(listed["id"]),
                                      command_type=kind, options=sent)
        if channel.kind == "dm":
            inject["guild"] = False
        else:
            inject["channel_id"] = channel.id

        async def deliver():
            if kind == 3:
                message_id = _message_id(target)
                message = standin._messages.get(message_id)
                if message is None or int(message["channel_id"]) != channel.id:
                    raise ValueError(f"message {message_id} is not one of {channel}")
                inject["target"] = message
            return await standin.inject_interaction(None, **inject)
        record = await self.world._run(deliver())
        return Invocation(str(record["id"]), channel, command, self, record)


class SentFile(NamedTuple):
    """A file the bot uploaded with a message: its name and its bytes."""

    name: str
    data: bytes


@dataclasses.dataclass(frozen=True)
class Reply:
    """A message the bot posted: its id, channel, content, the id of the
    message it replies to (or None), the users its text mentions, and its
    files (name and bytes each, in the order uploaded). Its ids are decimal
    text, as the host sees ids (a ChatMessage's reply_to, its raw_data ids),
    so that they compare without conversion.

    `kind` is "message" for a message posted in a channel; an answer to an
    invocation is "deferred" (the acknowledgement: "thinking", no content),
    "original" (the original response: what replaced "thinking", or the
    immediate answer) or "followup"; `ephemeral` is whether only the
    invoker sees it."""

    id: str
    channel: Channel
    content: str
    reference: str | None
    mentions: tuple[User, ...]
    files: tuple[SentFile, ...]
    allowed_mentions: dict | None
    payload: dict = dataclasses.field(repr=False)
    kind: str = "message"
    ephemeral: bool = False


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
        reference = sent["reference"]
        return Reply(str(sent["message_id"]), channel, content,
                     str(reference["message_id"]) if reference else None,
                     self._mentions_in(content),
                     tuple(SentFile(name, data) for name, data in sent["uploads"]),
                     sent["allowed_mentions"], sent["payload"])

    def _mentions_in(self, content: str) -> tuple[User, ...]:
        by_id = {u.id: u for u in (*self._users.values(), self.me)}
        return tuple(by_id[int(i)] for i in _MENTION.findall(content) if int(i) in by_id)

    def answers(self, invocation: Invocation) -> list[tuple[int, Reply]]:
        """The answers the bot gave `invocation` so far, in order, each with
        its place among the stand-in's interaction_responses: the
        acknowledgement, the original response, then followups. An edit of
        one is no answer of its own (its contents are the message's history),
        nor is an answer Discord refused."""
        record = invocation.record
        found: list[tuple[int, Reply]] = []
        original = False
        for place, entry in enumerate(list(self.standin.interaction_responses)):
            if entry["interaction_id"] != record["id"] or entry["status"] != 200:
                continue
            kind = entry["kind"]
            if kind == "callback" and entry["type"] in (4, 5):
                kind = "deferred" if entry["type"] == 5 else "original"
            if kind == "original" and original or kind not in ("deferred", "original", "followup"):
                continue
            original = original or kind == "original"
            content = entry["content"] or ""
            found.append((place, Reply(str(entry["message_id"]), invocation.channel, content, None,
                                       self._mentions_in(content),
                                       tuple(SentFile(n, d) for n, d in entry.get("files", ())),
                                       entry["allowed_mentions"],
                                       entry, kind, entry["ephemeral"])))
        return found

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

    def refuse_threads(self, channel: Channel, status: int | None = 403) -> None:
        """Opening a thread on a message of `channel` is answered with
        `status`: 403 Missing Permissions, as where the bot may not create
        public threads, or another error (a 4xx: discord.py retries a 5xx
        for seconds); None lets threads be opened there again."""
        self._on_loop(lambda s: s.refuse_threads(channel.id, status))

    def slow_replies(self, seconds: float) -> None:
        """Every later message post waits `seconds` before it is answered."""
        self._on_loop(lambda s: s.slow_replies(seconds))
