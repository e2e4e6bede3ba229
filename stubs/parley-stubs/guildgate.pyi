"""Types of parley.guildgate, the Discord adapter (a native module)."""

from collections.abc import AsyncIterable, Iterable
from typing import Any, ClassVar, Literal, Protocol, TypedDict

from discord import ActivityType, AllowedMentions, MemberCacheFlags

from parley.base import BaseParley, ChatResponse

HAS_DISCORD: bool
"""True when discord.py was importable as the module loaded."""

class _Logger(Protocol):
    # What the adapter calls on the host's logger: one finished string a line.
    def info(self, msg: str, /) -> object: ...
    def error(self, msg: str, /) -> object: ...

class _Status(TypedDict):
    # What status() returns (docs/adapter.md says what each counter counts).
    ready: bool
    latency: float | dict[int, float | None] | None
    guilds: int
    messages_seen: int
    messages_to_host: int
    replies_sent: int
    pieces_sent: int
    send_failures: int
    invocations: int
    invocations_expired: int

class GuildGate(BaseParley):
    """Discord bot adapter. The one required setting is ``token``."""

    platform_name: ClassVar[str]
    def __init__(
        self,
        *,
        token: str | None = ...,
        logger: _Logger | None = ...,
        command_prefix: str = ...,
        activity_type: Literal["playing", "listening", "watching", "competing"]
        | ActivityType
        | None = ...,
        activity_name: str = ...,
        members_intent: bool = ...,
        shard_count: int = ...,
        shard_ids: int | list[int] | tuple[int, ...] = ...,
        allowed_mentions: AllowedMentions = ...,
        ignore_bots: bool = ...,
        attachments: bool = ...,
        reply_references: bool = ...,
        typing: bool = ...,
        split: Literal["chars", "lines"] = ...,
        stream_interval: float = ...,
        message_content_intent: bool = ...,
        slash_command: str = ...,
        slash_description: str = ...,
        slash_guild_ids: int | list[int] | tuple[int, ...] = ...,
        max_messages: int | None = ...,
        chunk_guilds_at_startup: bool = ...,
        member_cache_flags: MemberCacheFlags = ...,
        guild_ready_timeout: float = ...,
        everyone_addresses: bool = ...,
        role_mention_addresses: bool = ...,
        reply_addresses: bool = ...,
        free_response_channel_ids: int | list[int] | tuple[int, ...] = ...,
        allowed_guild_ids: int | list[int] | tuple[int, ...] = ...,
        allowed_channel_ids: int | list[int] | tuple[int, ...] = ...,
        allowed_user_ids: int | list[int] | tuple[int, ...] = ...,
        allowed_role_ids: int | list[int] | tuple[int, ...] = ...,
        direct_messages: Literal["allow", "deny", "only"] = ...,
        slash_private: bool = ...,
        context_menu: str = ...,
        slash_installs: Literal["guild", "user", "both"] = ...,
        threads: bool = ...,
        thread_archive_minutes: Literal[60, 1440, 4320, 10080] = ...,
        reply_context: bool = ...,
        long_replies: Literal["split", "file"] = ...,
        file_over: int = ...,
        **kwargs: Any,
    ) -> None:
        """Hands every keyword to the host's ``BaseParley.__init__``."""
    async def start(self) -> None:
        """Connects and runs until the connection ends; None also when it never opened."""
    async def stop(self) -> None:
        """Closes the connection, which ends a pending ``start()``."""
    async def send_message(self, response: ChatResponse) -> bool:
        """Sends ``response.text`` to the channel or user ``response.chat_id`` names,
        with ``response.files`` (where its type has them) on the last piece; False when
        something, a file included, did not go out."""
    async def stream_message(
        self, response: ChatResponse, chunks: AsyncIterable[str] | Iterable[str]
    ) -> bool:
        """Sends ``response.text`` and every str ``chunks`` yields as messages that grow
        while they are written; True when the whole text went out."""
    def status(self) -> _Status:
        """The bot's health: whether it is online, its latency in seconds, its guilds,
        and what it has handled since it was made; a new dict each call."""
    async def wait_until_ready(self) -> None:
        """Returns once the bot is online; RuntimeError when no ``start()`` runs, or
        when it ended before the bot came online."""
