"""The gateway: a websocket per connection, HELLO and heartbeats, IDENTIFY
(READY and GUILD_CREATE for the guilds of the shard it names), RESUME,
member requests, and the dispatches that deliver events such as injected
messages."""

from __future__ import annotations

import asyncio
import json
import secrets
from collections.abc import Iterable
from typing import Any

from aiohttp import WSMsgType, web

from .rest import _json_response
from .world import (ALICE, APPLICATION_ID, BOT_USER, GUILD_ID, INTENT_MESSAGE_CONTENT, StandInRole,
                    StandInUser, _digest, shard_of)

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


class Gateway:
    """The gateway: a part of DiscordStandIn."""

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
        attachments: Iterable[str | tuple[str, str | None, int]] = (),
        webhook_id: int | None = None,
        role_mentions: Iterable[StandInRole] = (),
        referenced: bool = True,
    ) -> dict[str, Any]:
        """Delivers a MESSAGE_CREATE from `author` and returns its payload.

        A guild message goes to `channel_id` of the guild `guild_id` (the
        first guild and its text channel by default), on the connection of
        the guild's shard; a DM (`guild=False`) goes to the DM channel between
        the bot and the author, on shard 0; `channel_id` alone names the
        guild when it is a channel of a world described by name. `reference`
        is the id of the message replied to, in the same channel. Each of
        `attachments` is a file the message carries, in order: its file name,
        or (filename, content type or None, size in bytes). `webhook_id` marks
        the message as a webhook's, sent in the name of `author`.
        `role_mentions` are the roles the text mentions (`<@&id>`). As on
        Discord, a guild message whose text has `@everyone` or `@here`
        carries `mention_everyone`, and a reply to a message the stand-in
        made (injected, or posted by the bot) carries it as
        `referenced_message` (null once deleted); with `referenced=False` a
        reply arrives without it, as one whose message Discord did not load
        (discord.py then finds that message only in its own cache).
        """
        mentions = list(mentions)
        self._know(author)
        for user in mentions:
            self._know(user)
        shard = 0
        if guild:
            if guild_id is None and channel_id is not None and channel_id in self._guilds_by_channel:
                guild_id = self._guilds_by_channel[channel_id].id
            in_guild = self._guilds_by_id[GUILD_ID if guild_id is None else guild_id]
            channel_id = in_guild.channel_id if channel_id is None else channel_id
            guild_id = in_guild.id
            shard = self.guild_shard(guild_id)
        else:
            channel_id = self.dm_channel_id(author)
            guild_id = None
        ref = None
        replied: dict[str, Any] = {}
        if reference is not None:
            ref = {"type": 0, "message_id": str(reference), "channel_id": str(channel_id), "fail_if_not_exists": False}
            if guild_id is not None:
                ref["guild_id"] = str(guild_id)
            known = self._messages.get(int(reference)) if referenced else None
            if known is not None:
                replied["referenced"] = (
                    None if int(reference) in self._deleted_messages
                    else {k: v for k, v in known.items() if k != "referenced_message"})
        message_id = message_id or self.snowflake()
        payload = self._message_payload(
            message_id=message_id,
            channel_id=channel_id,
            author=author,
            content=content,
            guild_id=guild_id,
            mentions=mentions,
            reference=ref,
            attachments=[self._attachment_payload(channel_id, *((file, None, 0) if isinstance(file, str) else file))
                         for file in attachments],
            role_mentions=list(role_mentions) if guild_id is not None else (),
            **replied,
        )
        if webhook_id is not None:
            # Discord sends a webhook's message with the webhook as its author
            # and no member.
            payload["webhook_id"] = str(webhook_id)
            payload.pop("member", None)
        self._messages[message_id] = payload
        delivered = payload
        conn = self._shards.get(shard)
        if (guild_id is not None and conn is not None and not conn.intents & INTENT_MESSAGE_CONTENT
                and all(user.id != BOT_USER.id for user in mentions)):
            # As Discord does: without the Message Content intent a guild
            # message that does not mention the bot arrives without its text.
            delivered = {**payload, "content": ""}
        await self.dispatch("MESSAGE_CREATE", delivered, shard=shard)
        self.injected.append(payload)
        self._changed()
        return payload

    # --- connections and frames ----------------------------------------------

    async def _gateway(self, request: web.Request) -> web.StreamResponse:
        if self._gateway_refusal is not None:
            self.connections.append({"query": dict(request.query), "kind": "refused"})
            self._changed()
            return _json_response({"message": "Gateway unavailable", "code": 0},
                                  status=self._gateway_refusal)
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
        self._session_intents[conn.session_id] = conn.intents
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
        # A resumed session keeps the intents it identified with.
        conn.intents = self._session_intents[session_id]
        self._shards[conn.shard[0]] = conn
        await self._dispatch_on(conn, "RESUMED", {})

    async def _send_member_chunk(self, conn: _Connection, d: dict) -> None:
        try:
            guild = self._guilds_by_id[int(d.get("guild_id"))]
        except (KeyError, TypeError, ValueError):
            return
        members = self.members_of(guild)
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
            "members": [self._member_payload(u, guild_id=guild.id) for u in members],
            "chunk_index": 0,
            "chunk_count": 1,
            "not_found": not_found,
        }
        if d.get("presences"):
            chunk["presences"] = []
        if d.get("nonce") is not None:
            chunk["nonce"] = d["nonce"]
        await self._dispatch_on(conn, "GUILD_MEMBERS_CHUNK", chunk)
