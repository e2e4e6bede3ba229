"""The world the stand-in serves: its users, guilds and roles, the shard that
carries a guild, fresh ids, and the payloads of users, members, guilds,
channels and messages as the API sends them."""

from __future__ import annotations

import dataclasses
import hashlib
import time
from collections.abc import Iterable
from typing import Any

INTENT_GUILD_PRESENCES = 1 << 8
INTENT_MESSAGE_CONTENT = 1 << 15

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
# Where the ids of a world described by name start (see World.add_guild).
NAMED_USER_BASE = 1000000000000010001
NAMED_GUILD_BASE = 1000000000000020000
NAMED_CHANNEL_BASE = 1000000000000030001
# Where the ids of DM channels opened on first use start: in the order they
# are opened, so that a run's transcript is the same on every run.
DM_CHANNEL_BASE = 1000000000000040001
NAMED_ROLE_BASE = 1000000000000050001
# The bot's managed role in a guild (Discord makes one when a bot joins, its
# tags naming the bot): the guild's id plus this, so that every guild has its
# own without a table.
BOT_ROLE_OFFSET = 1
# @everyone may mention @everyone and @here: Discord then sets the message's
# mention_everyone when its text has either.
MENTION_EVERYONE = 1 << 17
_EVERYONE_TEXT = ("@everyone", "@here")


@dataclasses.dataclass(frozen=True)
class StandInGuild:
    """A guild the stand-in serves, with its one text channel."""

    id: int
    name: str
    channel_id: int
    channel_name: str = TEXT_CHANNEL_NAME


@dataclasses.dataclass(frozen=True)
class StandInChannel:
    """A channel of a world described by name: a guild's text channel
    ("text"), a thread in one ("thread", with its parent's id) or the DM
    channel between the bot and a user ("dm", with that user). A thread the
    bot opened on a message has that message's id, as on Discord, and the
    minutes of quiet after which it is archived."""

    id: int
    name: str
    kind: str
    guild_id: int | None = None
    parent_id: int | None = None
    recipient: StandInUser | None = None
    archive_minutes: int = 1440
    owner_id: int | None = None  # a thread's: who opened it (None: the guild's owner)


@dataclasses.dataclass(frozen=True)
class StandInRole:
    """A role of a guild: one described by name, or the bot's managed role
    (`bot_managed`, its tags naming the bot, as Discord makes it)."""

    id: int
    name: str
    guild_id: int
    bot_managed: bool = False

    @property
    def mention(self) -> str:
        return f"<@&{self.id}>"

    def payload(self) -> dict[str, Any]:
        """The role object as the API sends it."""
        payload: dict[str, Any] = {
            "id": str(self.id), "name": self.name, "permissions": "0", "position": 1,
            "color": 0, "colors": {"primary_color": 0, "secondary_color": None,
                                   "tertiary_color": None},
            "hoist": False, "managed": self.bot_managed, "mentionable": True, "icon": None,
            "unicode_emoji": None, "flags": 0,
        }
        if self.bot_managed:
            payload["tags"] = {"bot_id": str(BOT_USER.id)}
        return payload


def bot_role(guild_id: int) -> StandInRole:
    """The bot's managed role in the guild `guild_id`."""
    return StandInRole(guild_id + BOT_ROLE_OFFSET, BOT_USER.username, guild_id, bot_managed=True)


def mentions_everyone(content: str) -> bool:
    """Whether Discord sets mention_everyone for a guild message with this
    text from an author allowed to use it (every member here)."""
    return any(word in content for word in _EVERYONE_TEXT)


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


def _now_iso() -> str:
    return time.strftime("%Y-%m-%dT%H:%M:%S+00:00", time.gmtime())


def _digest(token: str) -> str:
    return hashlib.sha256(token.encode()).hexdigest()


class World:
    """Users, guilds, shard routing and payloads: a part of DiscordStandIn."""

    # --- shard routing -------------------------------------------------------

    def guild_shard(self, guild_id: int) -> int:
        """The shard that carries the guild's events under the current shard count."""
        return shard_of(guild_id, self.shard_count)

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
            channel_id = DM_CHANNEL_BASE + len(self._dm_channels)
            self._dm_channels[user.id] = channel_id
            self._dm_recipients[channel_id] = user
        return channel_id

    # --- what a test asks of the world ---------------------------------------

    def known_user(self, user_id: int) -> StandInUser | None:
        """The user of this id the stand-in knows (a fixed one, one of a
        world described by name, or one a message or interaction came
        from), or None."""
        return self._users.get(user_id)

    def dm_channel_of(self, user_id: int) -> int | None:
        """The id of the DM channel between the bot and the user of this
        id, or None while there is none (dm_channel_id() and add_dm() make
        one)."""
        return self._dm_channels.get(user_id)

    def named_channel(self, channel_id: int) -> StandInChannel | None:
        """The channel of this id in the world described by name (a text
        channel, a thread or a DM made by add_dm()), or a thread the bot
        opened, or None."""
        return self._channels.get(channel_id) or self._opened_threads.get(channel_id)

    # --- a world described by name ------------------------------------------
    # Ids are handed out in the order of description, from fixed bases, so
    # that one test's world has the same ids on every run; guild ids step by
    # the shard bits, so consecutive guilds land on consecutive shards.

    def add_user(self, name: str, *, bot: bool = False) -> StandInUser:
        """A user (a bot with `bot`) known to the stand-in, in no guild yet."""
        user = StandInUser(NAMED_USER_BASE + len(self._named_users), name, bot=bot,
                           global_name=None if bot else name.capitalize())
        self._named_users.append(user)
        self._know(user)
        return user

    def add_guild(self, name: str) -> StandInGuild:
        """A guild with the bot as its only member and no channel yet."""
        k = len(self._named_guilds)
        self._named_guilds.append(name)
        # The channel id of StandInGuild is its first text channel, once added.
        guild = StandInGuild(NAMED_GUILD_BASE + (k << 22), name, 0)
        self.guilds.append(guild)
        self._guilds_by_id[guild.id] = guild
        self._guild_members[guild.id] = [BOT_USER]
        self._guild_channels[guild.id] = []
        return guild

    def add_member(self, guild: StandInGuild, user: StandInUser,
                   roles: Iterable[StandInRole] = ()) -> None:
        """`user` as a member of `guild`, holding `roles` besides those it held."""
        members = self._guild_members[guild.id]
        if user not in members:
            members.append(user)
        held = self._member_roles.setdefault((guild.id, user.id), [])
        held.extend(role.id for role in roles if role.id not in held)
        self._know(user)

    def add_role(self, guild: StandInGuild, name: str) -> StandInRole:
        """A role of `guild`, held by no one yet."""
        role = StandInRole(NAMED_ROLE_BASE + len(self._roles), name, guild.id)
        self._roles[role.id] = role
        return role

    def roles_of(self, guild_id: int) -> list[StandInRole]:
        """The guild's roles besides @everyone: the bot's managed role first."""
        return [bot_role(guild_id), *(r for r in self._roles.values() if r.guild_id == guild_id)]

    def member_roles(self, guild_id: int, user: StandInUser) -> list[int]:
        """The ids of the roles `user` holds in the guild (the bot holds its own)."""
        held = list(self._member_roles.get((guild_id, user.id), ()))
        if user.id == BOT_USER.id:
            held.insert(0, bot_role(guild_id).id)
        return held

    def add_channel(self, guild: StandInGuild, name: str, *,
                    parent: StandInChannel | None = None,
                    owner: StandInUser | None = None) -> StandInChannel:
        """A text channel of `guild`, or a thread in the text channel `parent`
        opened by `owner` (the guild's owner by default; the bot's own user
        for a thread the bot opened)."""
        guild = self._guilds_by_id[guild.id]  # as it is now, with its first channel
        channel = StandInChannel(NAMED_CHANNEL_BASE + len(self._channels), name,
                                 "text" if parent is None else "thread", guild.id,
                                 None if parent is None else parent.id,
                                 owner_id=None if owner is None else owner.id)
        self._channels[channel.id] = channel
        self._guild_channels[guild.id].append(channel)
        self._guilds_by_channel[channel.id] = self._guilds_by_id[guild.id]
        if parent is None and not guild.channel_id:
            first = dataclasses.replace(self._guilds_by_id[guild.id], channel_id=channel.id,
                                        channel_name=name)
            self.guilds[self.guilds.index(guild)] = self._guilds_by_id[guild.id] = first
            for channel_id, owner in self._guilds_by_channel.items():
                if owner.id == guild.id:
                    self._guilds_by_channel[channel_id] = first
        return channel

    def add_dm(self, user: StandInUser) -> StandInChannel:
        """The DM channel between the bot and `user`, with an id of the world's."""
        channel_id = self._dm_channels.get(user.id)
        if channel_id is None:
            channel_id = NAMED_CHANNEL_BASE + len(self._channels)
            self._know(user)
            self._dm_channels[user.id] = channel_id
            self._dm_recipients[channel_id] = user
        channel = StandInChannel(channel_id, f"DM with {user.username}", "dm", recipient=user)
        self._channels[channel_id] = channel
        return channel

    def _text_channel_payload(self, channel: StandInChannel) -> dict[str, Any]:
        return {"id": str(channel.id), "type": 0, "guild_id": str(channel.guild_id),
                "name": channel.name, "position": 0, "parent_id": None, "topic": None,
                "nsfw": False, "rate_limit_per_user": 0, "last_message_id": None,
                "permission_overwrites": [], "flags": 0}

    def _thread_payload(self, channel: StandInChannel) -> dict[str, Any]:
        return {"id": str(channel.id), "type": 11, "guild_id": str(channel.guild_id),
                "parent_id": str(channel.parent_id),
                "owner_id": str(ALICE.id if channel.owner_id is None else channel.owner_id),
                "name": channel.name, "last_message_id": None, "rate_limit_per_user": 0,
                "message_count": 0, "member_count": 1, "flags": 0,
                "thread_metadata": {"archived": False,
                                    "auto_archive_duration": channel.archive_minutes,
                                    "archive_timestamp": JOINED_AT, "locked": False}}

    def members_of(self, guild: StandInGuild) -> list[StandInUser]:
        """The guild's members: those of a guild described by name, else the
        shared ones, then its own (made afresh at each call from the guild's
        position, so nothing is kept)."""
        named = self._guild_members.get(guild.id)
        if named is not None:
            return named
        extra = self.members_per_guild
        if not extra:
            return self._members
        k = (guild.id - GUILD_ID) >> 22
        first = 2000000000000000000 + k * extra
        return self._members + [StandInUser(first + i, f"member-{k}-{i}") for i in range(extra)]

    # --- payloads ------------------------------------------------------------

    def _member_payload(self, user: StandInUser, *, with_user: bool = True,
                        guild_id: int | None = None) -> dict[str, Any]:
        member = {
            "roles": [] if guild_id is None else [str(r) for r in self.member_roles(guild_id, user)],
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
        guild = guild or self.guilds[0]
        named_members = self._guild_members.get(guild.id)
        member_count = (len(named_members) if named_members is not None
                        else len(self._members) + self.members_per_guild)
        if intents & INTENT_GUILD_PRESENCES:
            members = self.members_of(guild)
        else:
            members = [BOT_USER]
        named = self._guild_channels.get(guild.id)
        if named is None:
            channels = [{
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
            }]
            threads = []
        else:
            channels = [self._text_channel_payload(c) for c in named if c.kind == "text"]
            threads = [self._thread_payload(c) for c in named if c.kind == "thread"]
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
                },
                *(role.payload() for role in self.roles_of(guild.id)),
            ],
            "channels": channels,
            "threads": threads,
            "members": [self._member_payload(u, guild_id=guild.id) for u in members],
            "member_count": member_count,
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

    def _channel_payload(self, channel_id: int) -> dict[str, Any] | None:
        named = self.named_channel(channel_id)
        if named is not None and named.kind == "text":
            return self._text_channel_payload(named)
        if named is not None and named.kind == "thread":
            return self._thread_payload(named)
        if channel_id == TEXT_CHANNEL_ID and GUILD_ID in self._guilds_by_id:
            return {"id": str(TEXT_CHANNEL_ID), "type": 0, "guild_id": str(GUILD_ID),
                    "name": TEXT_CHANNEL_NAME, "position": 0, "parent_id": None, "topic": None,
                    "nsfw": False, "rate_limit_per_user": 0, "last_message_id": None,
                    "permission_overwrites": [], "flags": 0}
        recipient = self._dm_recipients.get(channel_id)
        if recipient is None:
            return None
        return {"id": str(channel_id), "type": 1, "last_message_id": None, "flags": 0,
                "recipients": [recipient.payload()]}

    def _attachment_payload(self, channel_id: int, filename: str, content_type: str | None,
                            size: int) -> dict[str, Any]:
        """An attachment as a message event carries it."""
        attachment_id = self.snowflake()
        url = f"{self.base_url}/attachments/{channel_id}/{attachment_id}/{filename}"
        payload: dict[str, Any] = {"id": str(attachment_id), "filename": filename, "size": size,
                                   "url": url, "proxy_url": url}
        if content_type is not None:
            payload["content_type"] = content_type
        return payload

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
        role_mentions: Iterable[StandInRole] = (),
        referenced: dict[str, Any] | None | object = ...,
    ) -> dict[str, Any]:
        payload: dict[str, Any] = {
            "id": str(message_id),
            "channel_id": str(channel_id),
            "author": author.payload(),
            "content": content,
            "timestamp": _now_iso(),
            "edited_timestamp": None,
            "tts": tts,
            # As Discord sets it: in a guild, when the text has @everyone or @here.
            "mention_everyone": guild_id is not None and mentions_everyone(content),
            "mentions": [],
            "mention_roles": [str(role.id) for role in role_mentions],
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
                mention["member"] = self._member_payload(user, with_user=False, guild_id=guild_id)
            payload["mentions"].append(mention)
        if guild_id is not None:
            payload["guild_id"] = str(guild_id)
            payload["member"] = self._member_payload(author, with_user=False, guild_id=guild_id)
        if reference:
            payload["message_reference"] = reference
        if referenced is not ...:
            # A reply as Discord delivers it: with the message replied to
            # (null once deleted), without that one's own referenced message.
            payload["referenced_message"] = referenced
        if nonce is not None:
            payload["nonce"] = nonce
        return payload
