"""The REST routes: the request log (and the tokens it sees), the endpoints
a discord.Client calls, the rate-limit headers of message creation, and the
refusals that Discord answers with."""

from __future__ import annotations

import asyncio
import json
import time
from collections.abc import Mapping
from typing import Any

from aiohttp import web

from .world import ALICE, APPLICATION_ID, BOT_USER, StandInChannel, _digest

# Where the server answers: the API under its prefix, the gateway at the root.
API_PREFIX = "/api/v10"
GATEWAY_PATH = "/"


def _json_response(data: Any, status: int = 200) -> web.Response:
    # discord.py parses a body as JSON only when Content-Type is exactly
    # "application/json"; web.json_response would append "; charset=utf-8".
    return web.Response(
        body=json.dumps(data).encode(),
        status=status,
        headers={"Content-Type": "application/json"},
    )


class RestRoutes:
    """The REST API: a part of DiscordStandIn."""

    # --- routes --------------------------------------------------------------

    def _add_routes(self, app: web.Application) -> None:
        """The endpoints, and 404 for any other path."""
        api = API_PREFIX
        app.router.add_get(api + "/users/@me", self._get_me)
        app.router.add_get(api + "/oauth2/applications/@me", self._get_application)
        app.router.add_get(api + "/gateway", self._get_gateway)
        app.router.add_get(api + "/gateway/bot", self._get_gateway_bot)
        app.router.add_get(api + "/users/{user_id:\\d+}", self._get_user)
        app.router.add_get(api + "/channels/{channel_id:\\d+}", self._get_channel)
        app.router.add_post(api + "/users/@me/channels", self._open_dm)
        app.router.add_post(api + "/channels/{channel_id:\\d+}/messages", self._post_message)
        app.router.add_patch(api + "/channels/{channel_id:\\d+}/messages/{message_id:\\d+}",
                             self._edit_message)
        app.router.add_post(api + "/channels/{channel_id:\\d+}/typing", self._typing)
        app.router.add_post(api + "/channels/{channel_id:\\d+}/messages/{message_id:\\d+}/threads",
                            self._start_thread)
        commands = api + "/applications/{application_id:\\d+}"
        app.router.add_get(commands + "/commands", self._list_commands)
        app.router.add_post(commands + "/commands", self._upsert_command)
        app.router.add_get(commands + "/guilds/{guild_id:\\d+}/commands", self._list_commands)
        app.router.add_post(commands + "/guilds/{guild_id:\\d+}/commands", self._upsert_command)
        app.router.add_route("*", "/{tail:.*}", self._unknown)

    # --- request log ---------------------------------------------------------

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

    # --- endpoints -----------------------------------------------------------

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

    async def _get_channel(self, request: web.Request) -> web.Response:
        payload = self._channel_payload(int(request.match_info["channel_id"]))
        if payload is None:
            return _json_response({"message": "Unknown Channel", "code": 10003}, status=404)
        return _json_response(payload)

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

    async def _message_body(self, request: web.Request) -> tuple[dict[str, Any], list[tuple[str, bytes]]]:
        """The JSON payload of a message post and its attached files, each
        (name, bytes) in the order sent; discord.py sends multipart
        (payload_json plus files) when there are files."""
        if request.content_type == "application/json":
            return await request.json(), []
        payload: dict[str, Any] = {}
        files: list[tuple[str, bytes]] = []
        form = await request.post()
        for name, value in form.items():
            if name == "payload_json":
                payload = json.loads(value if isinstance(value, str) else value.file.read())
            elif isinstance(value, web.FileField):
                files.append((value.filename, value.file.read()))
        return payload, files

    def _refused_upload(self, files: list[tuple[str, bytes]]) -> web.Response | None:
        """The answer to a request carrying files while refuse_uploads() has
        refusals left, as Discord answers a file too large; None otherwise."""
        if not files or not self._upload_refusals:
            return None
        status, code = self._upload_refusals.pop(0)
        message = "Request entity too large" if code == 40005 else "Missing Permissions"
        return _json_response({"message": message, "code": code}, status=status)

    async def _post_message(self, request: web.Request) -> web.Response:
        channel_id = int(request.match_info["channel_id"])
        recipient = self._dm_recipients.get(channel_id)
        in_guild = self._guilds_by_channel.get(channel_id)
        if in_guild is None and recipient is None:
            return _json_response({"message": "Unknown Channel", "code": 10003}, status=404)
        payload, uploads = await self._message_body(request)
        files = [name for name, _ in uploads]
        refused = self._refused_upload(uploads) or await self._refuse_message(channel_id, payload, files)
        if refused is not None:
            return refused
        reference = payload.get("message_reference")
        if isinstance(reference, Mapping) and self._replies_to_deleted(reference):
            # Discord makes the reply a plain message when asked not to fail,
            # and refuses the post otherwise.
            if reference.get("fail_if_not_exists", True) is not False:
                return _json_response({
                    "message": "Invalid Form Body", "code": 50035,
                    "errors": {"message_reference": {"_errors": [
                        {"code": "MESSAGE_REFERENCE_UNKNOWN_MESSAGE", "message": "Unknown message"}]}},
                }, status=400)
            reference = None
        message_id = self.snowflake()
        self._note_content(message_id, payload.get("content"), uploads)
        self.sent.append(
            {
                "message_id": message_id,
                "channel_id": channel_id,
                "content": payload.get("content"),
                "is_dm": recipient is not None,
                "recipient_id": recipient.id if recipient is not None else None,
                "guild_id": None if in_guild is None else in_guild.id,
                "reference": payload.get("message_reference"),
                "allowed_mentions": payload.get("allowed_mentions"),
                "files": files,
                "uploads": uploads,
                "payload": payload,
            }
        )
        attachments = [
            {
                "id": str(self.snowflake()),
                "filename": name,
                "size": len(data),
                "url": f"{self.base_url}/attachments/{channel_id}/{name}",
                "proxy_url": f"{self.base_url}/attachments/{channel_id}/{name}",
            }
            for name, data in uploads
        ]
        posted = self._message_payload(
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
        self._messages[message_id] = posted
        return self._with_rate_limit(_json_response(posted), channel_id)

    def _note_content(self, message_id: int, content: Any,
                      uploads: list[tuple[str, bytes]] | None = None) -> None:
        """Adds a content to the message's history: its post, then each edit,
        with the files the post or edit uploaded."""
        self.message_history.setdefault(message_id, []).append(
            {"content": content, "at": time.monotonic(), "files": list(uploads or ())})

    async def _edit_message(self, request: web.Request) -> web.Response:
        """PATCH of a message the bot posted: the new content joins its
        history; a message unknown or deleted is answered 404 Unknown Message."""
        channel_id = int(request.match_info["channel_id"])
        message_id = int(request.match_info["message_id"])
        posted = next((s for s in self.sent if s["message_id"] == message_id
                       and s["channel_id"] == channel_id), None)
        if posted is None or message_id in self._deleted_messages:
            return _json_response({"message": "Unknown Message", "code": 10008}, status=404)
        payload, uploads = await self._message_body(request)
        refused = self._refused_upload(uploads) or await self._refuse_message(
            channel_id, payload, [name for name, _ in uploads])
        if refused is not None:
            return refused
        if message_id in self._deleted_messages:  # deleted while the edit was held
            return _json_response({"message": "Unknown Message", "code": 10008}, status=404)
        self._note_content(message_id, payload.get("content"), uploads)
        self._changed()
        message = self._message_payload(
            message_id=message_id, channel_id=channel_id, author=BOT_USER,
            content=payload.get("content") or "", guild_id=posted["guild_id"])
        message["edited_timestamp"] = message["timestamp"]
        return self._with_rate_limit(_json_response(message), channel_id)

    def _replies_to_deleted(self, reference: Mapping[str, Any]) -> bool:
        try:
            return int(reference.get("message_id")) in self._deleted_messages
        except (TypeError, ValueError):
            return False

    # --- application commands ------------------------------------------------

    def _command_scope(self, request: web.Request) -> int | None | web.Response:
        """The guild id of a command route (None: global), or the refusal."""
        if int(request.match_info["application_id"]) != APPLICATION_ID:
            return _json_response({"message": "Unknown Application", "code": 10002}, status=404)
        if self._commands_refusal is not None:
            return _json_response({"message": "Missing Access", "code": 50001},
                                  status=self._commands_refusal)
        guild = request.match_info.get("guild_id")
        return None if guild is None else int(guild)

    async def _list_commands(self, request: web.Request) -> web.Response:
        scope = self._command_scope(request)
        if isinstance(scope, web.Response):
            return scope
        return _json_response(self.commands.get(scope, []))

    async def _upsert_command(self, request: web.Request) -> web.Response:
        """Creates the command, or replaces the one of the same name and type,
        as Discord's POST does; records the write."""
        scope = self._command_scope(request)
        if isinstance(scope, web.Response):
            return scope
        body = await request.json()
        listed = self.commands.setdefault(scope, [])
        kind = body.get("type", 1)
        old = next((c for c in listed if c["name"] == body.get("name") and c.get("type", 1) == kind), None)
        command = {
            "id": old["id"] if old else str(self.snowflake()),
            "application_id": str(APPLICATION_ID),
            "version": str(self.snowflake()),
            "default_member_permissions": None,
            "type": kind,
            "name": body.get("name"),
            "description": body.get("description", ""),
            "options": body.get("options", []),
            "nsfw": False,
            # Where it can be installed and used: as sent, else Discord's
            # defaults for an app installed to guilds alone.
            "integration_types": body.get("integration_types", [0]),
            "contexts": body.get("contexts"),
        }
        if scope is not None:
            command["guild_id"] = str(scope)
        if old:
            listed[listed.index(old)] = command
        else:
            listed.append(command)
        self.command_writes.append({"guild_id": scope, "created": old is None, "payload": body})
        self._changed()
        return _json_response(command, status=200 if old else 201)

    async def _start_thread(self, request: web.Request) -> web.Response:
        """A public thread opened on a message, as Discord opens one: the
        thread has the message's id; THREAD_CREATE goes to the guild's shard
        before the answer, so that the thread's later messages find it
        known. Refused as Discord refuses one: a channel that refuse_threads()
        named, a channel that is no guild text channel (400, 50024), a message
        that is not there (404, 10008), a second thread on one message (400,
        160004), a name or a duration Discord does not take (400, 50035)."""
        channel_id = int(request.match_info["channel_id"])
        message_id = int(request.match_info["message_id"])
        body = await request.json()
        if channel_id in self._thread_refusals:
            status = self._thread_refusals[channel_id]
            if status == 403:
                return _json_response({"message": "Missing Permissions", "code": 50013}, status=403)
            return _json_response({"message": "Thread creation failed", "code": 0}, status=status)
        guild = self._guilds_by_channel.get(channel_id)
        if guild is None and channel_id not in self._dm_recipients:
            return _json_response({"message": "Unknown Channel", "code": 10003}, status=404)
        parent = self.named_channel(channel_id)
        if guild is None or (parent is not None and parent.kind != "text"):
            return _json_response({"message": "Cannot execute action on this channel type",
                                   "code": 50024}, status=400)
        message = self._messages.get(message_id)
        if message is None or int(message["channel_id"]) != channel_id:
            return _json_response({"message": "Unknown Message", "code": 10008}, status=404)
        if message_id in self._opened_threads:
            return _json_response({"message": "A thread has already been created for this message",
                                   "code": 160004}, status=400)
        name, minutes = body.get("name"), body.get("auto_archive_duration")
        if (not isinstance(name, str) or not 1 <= len(name) <= 100
                or minutes not in (60, 1440, 4320, 10080)):
            return _json_response({"message": "Invalid Form Body", "code": 50035}, status=400)
        thread = StandInChannel(message_id, name, "thread", guild.id, channel_id,
                                archive_minutes=minutes, owner_id=BOT_USER.id)
        self._opened_threads[thread.id] = thread
        self._guilds_by_channel[thread.id] = guild
        if guild.id in self._guild_channels:  # a guild described by name lists its threads
            self._guild_channels[guild.id].append(thread)
        payload = self._thread_payload(thread)
        self.threads_opened.append({"thread_id": thread.id, "channel_id": channel_id,
                                    "message_id": message_id, "name": name,
                                    "auto_archive_duration": minutes, "payload": body})
        conn = self._shards.get(self.guild_shard(guild.id))
        if conn is not None and not conn.ws.closed:
            await self._dispatch_on(conn, "THREAD_CREATE", {**payload, "newly_created": True})
        self._changed()
        return _json_response(payload, status=201)

    async def _typing(self, request: web.Request) -> web.Response:
        # The channel is kept in order; the request itself is in `requests`.
        channel_id = int(request.match_info["channel_id"])
        self.typing.append(channel_id)
        self._changed()
        if self._typing_rate_limits:
            return self._rate_limited(*self._typing_rate_limits.pop(0))
        if self._typing_server_errors:
            status = self._typing_server_errors.pop(0)
            return _json_response({"message": "Internal Server Error", "code": 0}, status=status)
        while self._typing_hold is not None:
            await self._typing_hold.wait()
        if channel_id in self._typing_refused:
            return _json_response({"message": "Missing Permissions", "code": 50013}, status=403)
        return web.Response(status=204)

    @staticmethod
    def _rate_limited(retry_after: float, is_global: bool = False) -> web.Response:
        response = _json_response(
            {"message": "You are being rate limited.", "retry_after": retry_after,
             "global": is_global},
            status=429)
        response.headers.update({
            "Via": "1.1 google",  # discord.py takes a 429 without it for a Cloudflare ban
            "Retry-After": str(max(1, round(retry_after))),
            "X-RateLimit-Scope": "global" if is_global else "user",
        })
        if is_global:
            response.headers["X-RateLimit-Global"] = "true"
        return response

    async def _unknown(self, request: web.Request) -> web.Response:
        return _json_response({"message": "Unknown", "code": 0}, status=404)

    # --- answering as Discord does -------------------------------------------

    def _with_rate_limit(self, response: web.Response, channel_id: int) -> web.Response:
        limits = self.rate_limit_headers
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
        if self._next_rate_limits:
            return self._rate_limited(self._next_rate_limits.pop(0))
        if self._next_server_errors:
            status = self._next_server_errors.pop(0)
            return _json_response({"message": "Internal Server Error", "code": 0}, status=status)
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
            await asyncio.sleep(self._message_delay)
            while self._hold is not None:
                await self._hold.wait()
        finally:
            self.messages_in_flight -= 1
            self._in_flight_by_channel[channel_id] -= 1
        return None
