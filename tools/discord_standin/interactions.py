"""Slash command invocations: INTERACTION_CREATE dispatched to the bot, and
the routes that answer one (the callback, the edit of the original response,
followups), each recorded; an interaction can be made old, or expired on
Discord's side, to try what a late reply does. Besides chat-input commands,
message commands (type 3: a context menu's, invoked on a message that the
invocation's data carries resolved, as Discord sends it); an answer marked
ephemeral (flag 64) is recorded and served as one."""

from __future__ import annotations

import secrets
import time
from typing import Any

from aiohttp import web

from .rest import API_PREFIX, _json_response
from .world import ALICE, APPLICATION_ID, BOT_USER, DISCORD_EPOCH_MS, GUILD_ID, StandInUser

UNKNOWN_WEBHOOK = {"message": "Unknown Webhook", "code": 10015}
UNKNOWN_INTERACTION = {"message": "Unknown interaction", "code": 10062}


class Interactions:
    """Interactions: a part of DiscordStandIn.

    `interactions` lists each injected one: {"id", "token", "channel_id",
    "guild_id", "expired"}; `interaction_responses` each answer the bot
    gave, in order: {"interaction_id", "kind" ("callback", "original",
    "followup", "followup_edit"), "type" (of a callback), "content", "ephemeral",
    "allowed_mentions" (as sent, None when none), "status", "flags",
    "message_id", "files" (each uploaded file's (name, bytes), in order)}.

    Ephemeral answers are kept as Discord keeps them: a callback or a
    followup is ephemeral when it carries flags 64; the original response
    (each of its edits) is ephemeral when its callback was (a type 4 or 5
    callback with flags 64; editing it cannot change that), and a followup's
    edit when that followup was. The flags a callback or followup carried
    are in its answer's "flags" (None when none); the message payloads given
    back carry flags 64 for an ephemeral one. "message_id" is the message
    the answer made or edited (a callback's is the original response's,
    which its edits keep), None where it made none (a refused answer).
    """

    def _add_interaction_routes(self, app: web.Application) -> None:
        api = API_PREFIX
        app.router.add_post(api + "/interactions/{interaction_id:\\d+}/{token}/callback", self._callback)
        app.router.add_patch(api + "/webhooks/{application_id:\\d+}/{token}/messages/@original",
                             self._edit_original)
        app.router.add_post(api + "/webhooks/{application_id:\\d+}/{token}", self._followup)
        app.router.add_patch(api + "/webhooks/{application_id:\\d+}/{token}/messages/{message_id:\\d+}",
                             self._edit_followup)

    async def inject_interaction(
        self,
        text: str | None,
        *,
        name: str = "ask",
        author: StandInUser = ALICE,
        guild: bool = True,
        minutes_old: float = 0,
        channel_id: int | None = None,
        unknown: bool = False,
        private: bool | None = None,
        command_type: int = 1,
        target: dict[str, Any] | None = None,
        options: list[dict[str, Any]] | None = None,
        command_id: int | None = None,
        group_dm: bool = False,
    ) -> dict[str, Any]:
        """Dispatches an invocation of the chat-input command `name` with the
        option `text` (none when None) from `author`, in the first guild's
        text channel, in `channel_id` (a channel or thread of a world
        described by name, in its guild) or (guild=False) the author's DM, on
        the guild's shard (a DM's: 0); `minutes_old` dates its id back;
        `unknown` makes it unknown to Discord from the start, as
        expire_interaction() does later. The author's member carries the roles
        it holds; `private` (when not None) is the value of the boolean
        option "private". `command_type` 3 makes it a message command's,
        invoked on `target` (a message payload, as the stand-in keeps it),
        which the data carries as Discord does (`target_id`,
        `resolved.messages`); `options` replaces the one `text` option of a
        chat-input command; `command_id` is the registered command's id (a
        fresh one when None); `group_dm` (with guild=False) invokes it in a
        group DM the bot is not in, as a command of the author's own install
        can be. Returns its record in `interactions`."""
        self._know(author)
        guild_id = GUILD_ID
        if guild and channel_id is not None:
            guild_id = self._guilds_by_channel[channel_id].id
        millis = int((time.time() - minutes_old * 60) * 1000)
        interaction_id = ((millis - DISCORD_EPOCH_MS) << 22) | (self.snowflake() & 0xFFF)
        token = "interaction-" + secrets.token_hex(16)
        payload: dict[str, Any] = {
            "id": str(interaction_id),
            "application_id": str(APPLICATION_ID),
            "type": 2,
            "token": token,
            "version": 1,
            "locale": "en-US",
            "app_permissions": "0",
            "entitlements": [],
            "authorizing_integration_owners": {"0": str(guild_id)} if guild else {"1": str(author.id)},
            "attachment_size_limit": 8388608,
            "data": {
                "id": str(self.snowflake() if command_id is None else command_id),
                "name": name,
                "type": 1,
                "options": [] if text is None else [{"name": "text", "type": 3, "value": text}],
            },
        }
        if options is not None:
            payload["data"]["options"] = options
        if private is not None:
            payload["data"]["options"].append({"name": "private", "type": 5, "value": private})
        if command_type == 3:
            if target is None:
                raise ValueError("a message command is invoked on a target message")
            # Discord sends the target whole, content included (whatever the
            # bot's intents), without the message it replies to.
            resolved = {k: v for k, v in target.items() if k != "referenced_message"}
            payload["data"] = {"id": payload["data"]["id"], "name": name, "type": 3,
                               "target_id": target["id"],
                               "resolved": {"messages": {target["id"]: resolved}}}
        shard = 0
        if guild:
            channel: dict[str, Any] | None = None
            if channel_id is None:
                channel_id = self.channel_id
            else:
                channel = self._channel_payload(channel_id)
            if channel is None:
                channel = {"id": str(channel_id), "type": 0, "guild_id": str(guild_id)}
            shard = self.guild_shard(guild_id)
            payload.update(guild_id=str(guild_id), guild_locale="en-US", context=0,
                           channel_id=str(channel_id), channel=channel,
                           member={**self._member_payload(author, with_user=False, guild_id=guild_id),
                                   "user": author.payload(), "permissions": "0"})
        elif group_dm:
            channel_id = self.snowflake()
            payload.update(context=2, channel_id=str(channel_id), user=author.payload(),
                           channel={"id": str(channel_id), "type": 3, "name": None,
                                    "owner_id": str(author.id), "icon": None,
                                    "recipients": [author.payload()]})
        else:
            channel_id = self.dm_channel_id(author)
            payload.update(context=1, channel_id=str(channel_id), user=author.payload(),
                           channel={"id": str(channel_id), "type": 1,
                                    "recipients": [author.payload()]})
        record = {"id": interaction_id, "token": token, "channel_id": channel_id,
                  "guild_id": guild_id if guild else None, "expired": unknown, "author": author}
        self.interactions.append(record)
        self._interactions_by_token[token] = record
        self._interactions_by_id[interaction_id] = record
        await self.dispatch("INTERACTION_CREATE", payload, shard=shard)
        self._changed()
        return record

    def expire_interaction(self, record: dict[str, Any]) -> None:
        """From now on Discord no longer knows the interaction: its routes
        answer 404 Unknown Webhook / Unknown interaction."""
        record["expired"] = True

    def _answer(self, record, kind, body, type_=None, status=200, message_id=None,
                ephemeral=None, uploads=()):
        flags = (body or {}).get("flags")
        if ephemeral is None:
            ephemeral = bool((flags or 0) & 64)
        self.interaction_responses.append({
            "interaction_id": record["id"] if record else None, "kind": kind, "type": type_,
            "content": (body or {}).get("content"), "ephemeral": ephemeral,
            "allowed_mentions": (body or {}).get("allowed_mentions"), "status": status,
            "flags": flags, "message_id": message_id, "files": list(uploads)})
        self._changed()

    def _message(self, record, content, message_id=None, ephemeral=False):
        payload = self._message_payload(message_id=message_id or self.snowflake(),
                                        channel_id=record["channel_id"], author=BOT_USER,
                                        content=content or "", guild_id=record["guild_id"])
        if ephemeral:
            payload["flags"] = payload.get("flags", 0) | 64
        return payload

    async def _callback(self, request: web.Request) -> web.Response:
        record = self._interactions_by_id.get(int(request.match_info["interaction_id"]))
        body = await request.json()
        if record is None or record["expired"] or record["token"] != request.match_info["token"]:
            self._answer(record, "callback", body.get("data"), body.get("type"), 404)
            return _json_response(UNKNOWN_INTERACTION, status=404)
        data = body.get("data") or {}
        # A message response (4) or a deferral (5) makes the original
        # response, whose id its edits keep; its flags are set here for good.
        if body.get("type") in (4, 5):
            record["response_id"] = record.get("response_id") or self.snowflake()
            record["ephemeral"] = bool((data.get("flags") or 0) & 64)
        self._answer(record, "callback", data, body.get("type"), message_id=record.get("response_id"))
        return _json_response({
            "interaction": {"id": str(record["id"]), "type": 2,
                            "response_message_loading": body.get("type") == 5,
                            "response_message_ephemeral": bool(data.get("flags", 0) & 64)},
            "resource": {"type": body.get("type")},
        })

    def _webhook_record(self, request: web.Request):
        record = self._interactions_by_token.get(request.match_info["token"])
        if int(request.match_info["application_id"]) != APPLICATION_ID:
            return None
        return record

    async def _webhook_message(self, request: web.Request, kind: str) -> web.Response:
        """Records a message the bot posts through the interaction's webhook
        as a `kind` answer, and answers with the message, or 404 when the
        interaction is unknown or expired."""
        record = self._webhook_record(request)
        body, uploads = await self._message_body(request)
        ephemeral = None
        if kind == "original" and record is not None:
            ephemeral = record.get("ephemeral", False)
        if record is None or record["expired"]:
            self._answer(record, kind, body, status=404, ephemeral=ephemeral, uploads=uploads)
            return _json_response(UNKNOWN_WEBHOOK, status=404)
        refused = self._refused_upload(uploads)
        if refused is not None:
            self._answer(record, kind, body, status=refused.status, ephemeral=ephemeral,
                         uploads=uploads)
            return refused
        # The original response is one message, whatever edits it; each
        # followup is a message of its own. Each keeps its history.
        message_id = (record.get("original_id") or record.get("response_id")
                      if kind == "original" else None)
        message_id = message_id or self.snowflake()
        ephemeral = (record.get("ephemeral", False) if kind == "original"
                     else bool((body.get("flags") or 0) & 64))
        self._answer(record, kind, body, message_id=message_id, ephemeral=ephemeral,
                     uploads=uploads)
        if kind == "original":
            record["original_id"] = message_id
        else:
            record.setdefault("followup_ids", []).append(message_id)
            if ephemeral:
                record.setdefault("ephemeral_ids", set()).add(message_id)
        self._note_content(message_id, body.get("content"), uploads)
        return _json_response(self._message(record, body.get("content"), message_id, ephemeral))

    async def _edit_original(self, request: web.Request) -> web.Response:
        return await self._webhook_message(request, "original")

    async def _followup(self, request: web.Request) -> web.Response:
        return await self._webhook_message(request, "followup")

    async def _edit_followup(self, request: web.Request) -> web.Response:
        """PATCH of a followup message: recorded as a "followup_edit" answer,
        its content added to the message's history."""
        record = self._webhook_record(request)
        body, uploads = await self._message_body(request)
        message_id = int(request.match_info["message_id"])
        if (record is None or record["expired"]
                or message_id not in record.get("followup_ids", ())):
            self._answer(record, "followup_edit", body, status=404, uploads=uploads)
            return _json_response(UNKNOWN_WEBHOOK, status=404)
        ephemeral = message_id in record.get("ephemeral_ids", ())
        refused = self._refused_upload(uploads)
        if refused is not None:
            self._answer(record, "followup_edit", body, status=refused.status,
                         message_id=message_id, ephemeral=ephemeral, uploads=uploads)
            return refused
        self._answer(record, "followup_edit", body, message_id=message_id, ephemeral=ephemeral,
                     uploads=uploads)
        self._note_content(message_id, body.get("content"), uploads)
        return _json_response(self._message(record, body.get("content"), message_id, ephemeral))
