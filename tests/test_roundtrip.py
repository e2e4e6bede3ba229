"""The adapter with the real discord.py, against the loopback Discord stand-in.

One conversation from start to stop, then delivery and connection faults;
discord.py waits about two seconds for the guild before it reports ready, so
each connection costs that much."""

import asyncio
import gc
import logging

import discord
import pytest

import discord_standin
import parley.guildgate as guildgate
from conftest import WAIT, heard_up_to, live_bot, nothing_left_open
from discord_standin import ALICE, BOT_USER, CAROL, GUILD_ID, TEXT_CHANNEL_ID
from parley.base import ChatResponse

TOKEN = "roundtrip-s3cret-token"


def requests_since(standin, start):
    return [(r["method"], r["path"], r["status"]) for r in standin.requests[start:]]


async def test_conversation_through_the_real_library(adapter_log, caplog):
    assert guildgate.discord is discord and guildgate.HAS_DISCORD
    logger, lines = adapter_log
    caplog.set_level(logging.DEBUG)
    async with discord_standin.DiscordStandIn() as standin:
        async with live_bot(standin, logger, token=TOKEN) as (bot, inbox):
            # Ready: the presence arrives as "listening to crewMind".
            presence = await standin.wait_presence(1, timeout=WAIT)
            assert [(a["type"], a["name"]) for a in presence["activities"]] == [(2, "crewMind")]
            intents = standin.identify["intents"]
            assert intents & discord.Intents.message_content.flag
            assert intents & discord.Intents.members.flag
            assert standin.saw_token(TOKEN)
            assert lines[0] == ("INFO", "Discord Bot logged in: parley-bot")

            # Inbound: three of these five reach the host.
            await standin.inject_message("!ping")
            await standin.inject_message("just chatting")
            await standin.inject_message("!ping", author=BOT_USER)
            await standin.inject_message(f"{BOT_USER.mention} how are you?", mentions=[BOT_USER])
            await standin.inject_message("hello in private", guild=False)
            dm_channel = standin.dm_channel_id(ALICE)
            # One connection carries them all in order.
            await standin.inject_message("!last")
            received = await heard_up_to(inbox, "last")
            assert [r.text for r in received[3:]] == ["last"]
            assert [(r.chat_id, r.user_id, r.username, r.text, r.is_group, r.raw_data)
                    for r in received[:3]] == [
                (str(TEXT_CHANNEL_ID), str(ALICE.id), "Alice", "ping", True,
                 {"guild_id": str(GUILD_ID), "channel_id": str(TEXT_CHANNEL_ID)}),
                (str(TEXT_CHANNEL_ID), str(ALICE.id), "Alice", "how are you?", True,
                 {"guild_id": str(GUILD_ID), "channel_id": str(TEXT_CHANNEL_ID)}),
                (str(dm_channel), str(ALICE.id), "Alice", "hello in private", False,
                 {"guild_id": "", "channel_id": str(dm_channel)}),
            ]
            assert all(r.platform == "discord" and r.reply_to == "" for r in received)

            # Outbound: a long reply in pieces, a reply to a user id, an unknown id.
            assert await bot.send_message(ChatResponse(chat_id=received[0].chat_id,
                                                       text="x" * 4500)) is True
            assert [(s["channel_id"], len(s["content"])) for s in standin.sent] == [
                (TEXT_CHANNEL_ID, 2000), (TEXT_CHANNEL_ID, 2000), (TEXT_CHANNEL_ID, 500)]
            # discord.py keeps no DM channel made from an incoming message, yet a
            # reply that names the DM's chat id reaches it with one message post...
            before = len(standin.requests)
            assert await bot.send_message(ChatResponse(chat_id=received[2].chat_id,
                                                       text="?")) is True
            assert (standin.sent[-1]["channel_id"], standin.sent[-1]["content"]) == (dm_channel, "?")
            assert requests_since(standin, before) == [
                ("POST", f"/channels/{dm_channel}/messages", 200)]
            # ... and one that names the user opens the DM, which is kept from then on.
            assert await bot.send_message(ChatResponse(chat_id=str(ALICE.id),
                                                       text="hi Alice")) is True
            direct = standin.sent[-1]
            assert (direct["is_dm"], direct["recipient_id"], direct["content"]) == (
                True, ALICE.id, "hi Alice")
            assert await bot.send_message(ChatResponse(chat_id=received[2].chat_id,
                                                       text="again")) is True
            assert standin.sent[-1]["channel_id"] == dm_channel
            assert await bot.send_message(ChatResponse(chat_id="123456789", text="?")) is False
            assert lines[-1] == ("ERROR", "Cannot find channel/user: 123456789")

        # Stop (on leaving live_bot): the connection closes and the pending
        # start returns None.
        assert lines[-1] == ("INFO", "Discord Bot stopped") and bot._running is False
        assert await bot.send_message(ChatResponse(chat_id=received[0].chat_id, text="late")) is False
        assert len(standin.sent) == 6 and len(received) == 4 and inbox.empty()

    every_line = [m for _, m in lines] + [r.getMessage() for r in caplog.records]
    assert every_line and not any(TOKEN in line for line in every_line)


# --- delivery and connections, through the real library --------------------------

async def reply_in(standin, bot, chat_id, text="hi"):
    """Sends one reply; returns its result and the requests it made."""
    before = len(standin.requests)
    result = await bot.send_message(ChatResponse(chat_id=chat_id, text=text))
    return result, requests_since(standin, before)


async def test_requests_per_reply(adapter_log):
    logger, lines = adapter_log
    async with discord_standin.DiscordStandIn() as standin:
        # A message cache of one: a single later message rolls an earlier one,
        # and the user only it kept, out of discord.py's caches.
        async with live_bot(standin, logger, token=TOKEN, max_messages=1) as (bot, inbox):
            channel = f"/channels/{TEXT_CHANNEL_ID}/messages"
            assert await reply_in(standin, bot, TEXT_CHANNEL_ID) == (True, [("POST", channel, 200)])

            # A member is a cached user: the first DM opens the channel, as before.
            alice_dm = standin.dm_channel_id(ALICE)
            assert await reply_in(standin, bot, ALICE.id) == (True, [
                ("POST", "/users/@me/channels", 200), ("POST", f"/channels/{alice_dm}/messages", 200)])
            assert await reply_in(standin, bot, ALICE.id) == (
                True, [("POST", f"/channels/{alice_dm}/messages", 200)])

            # Carol shares no guild with the bot; her DM is answered by its chat id.
            await standin.inject_message("hello from carol", author=CAROL, guild=False)
            heard = await asyncio.wait_for(inbox.get(), WAIT)
            carol_dm = standin.dm_channel_id(CAROL)
            assert (heard.chat_id, heard.user_id, heard.is_group) == (str(carol_dm), str(CAROL.id), False)
            assert await reply_in(standin, bot, heard.chat_id) == (
                True, [("POST", f"/channels/{carol_dm}/messages", 200)])

            # Once the cache has rolled over, her user id is still reachable.
            await standin.inject_message("!roll the cache over")
            await asyncio.wait_for(inbox.get(), WAIT)
            gc.collect()
            assert bot._client.get_user(CAROL.id) is None
            assert await reply_in(standin, bot, str(CAROL.id), "x" * 4500) == (True, [
                ("POST", f"/channels/{CAROL.id}/messages", 404),
                ("GET", f"/users/{CAROL.id}", 200),
                ("POST", "/users/@me/channels", 200),
                ("POST", f"/channels/{carol_dm}/messages", 200),
                ("POST", f"/channels/{carol_dm}/messages", 200),
                ("POST", f"/channels/{carol_dm}/messages", 200)])
            assert [len(s["content"]) for s in standin.sent[-3:]] == [2000, 2000, 500]

            # An id Discord knows as neither: two requests, and the line as before.
            assert await reply_in(standin, bot, "123456789") == (False, [
                ("POST", "/channels/123456789/messages", 404), ("GET", "/users/123456789", 404)])
            assert lines[-1] == ("ERROR", "Cannot find channel/user: 123456789")
            # Any other refusal goes through the failure line.
            assert await reply_in(standin, bot, TEXT_CHANNEL_ID, "") == (
                False, [("POST", channel, 400)])
            assert lines[-1] == ("ERROR", "send message failed: 400 Bad Request (error code: "
                                          "50006): Cannot send an empty message")


async def test_overlapping_long_replies_arrive_whole(adapter_log):
    logger, lines = adapter_log
    async with discord_standin.DiscordStandIn() as standin:
        async with live_bot(standin, logger, token=TOKEN) as (bot, inbox):
            # Rate-limit headers let discord.py post several messages at once;
            # one 429 on the way is retried by discord.py.
            standin.rate_limit(1)
            texts = [letter * 4500 for letter in "ABC"]
            replies = [asyncio.create_task(bot.send_message(ChatResponse(chat_id=TEXT_CHANNEL_ID, text=t)))
                       for t in texts]
            assert await asyncio.gather(*replies) == [True] * 3
            assert "".join(s["content"][0] for s in standin.sent) == "AAABBBCCC"
            assert "".join(s["content"] for s in standin.sent) == "".join(texts)
            assert standin.most_in_flight[TEXT_CHANNEL_ID] == 1
            assert [r["status"] for r in standin.requests if r["method"] == "POST"].count(429) == 1

            # Replies to two targets are in flight together.
            dm = standin.dm_channel_id(ALICE)
            assert await bot.send_message(ChatResponse(chat_id=ALICE.id, text="opens the DM")) is True
            standin.hold_messages()
            both = [asyncio.create_task(bot.send_message(ChatResponse(chat_id=target, text="y" * 2500)))
                    for target in (TEXT_CHANNEL_ID, dm)]
            await standin.wait_for(lambda: standin.messages_in_flight == 2)
            standin.release_messages()
            assert await asyncio.gather(*both) == [True, True]
    assert not any(level == "ERROR" for level, _ in lines)


async def test_line_pieces_arrive_as_cut(adapter_log):
    logger, lines = adapter_log
    code = "```py\n" + "x = 1\n" * 400 + "```\ndone"
    prose = "word " * 500
    async with discord_standin.DiscordStandIn() as standin:
        async with live_bot(standin, logger, {"split": "lines"}, token=TOKEN) as (bot, inbox):
            for text in (code, prose):
                result, requests = await reply_in(standin, bot, TEXT_CHANNEL_ID, text)
                assert result is True and len(requests) == 2
            assert [s["content"] for s in standin.sent] == [
                code[:1991] + "\n```", "```py\n" + code[1992:],
                "word " * 399 + "word", "word " * 100]
    assert not any(level == "ERROR" for level, _ in lines)


def quoting(message_id, channel_id):
    return {"type": 0, "message_id": int(message_id), "channel_id": int(channel_id),
            "fail_if_not_exists": False}


async def test_quoted_replies_through_the_real_library(adapter_log):
    logger, lines = adapter_log
    async with discord_standin.DiscordStandIn() as standin:
        async with live_bot(standin, logger, {"reply_references": True},
                            token=TOKEN) as (bot, inbox):
            asked = await standin.inject_message("!what is new?")
            await asyncio.wait_for(inbox.get(), 5)
            reply = ChatResponse(chat_id=TEXT_CHANNEL_ID, text="n" * 2500, reply_to=asked["id"])
            assert await bot.send_message(reply) is True
            first, second = standin.sent
            assert first["reference"] == quoting(asked["id"], TEXT_CHANNEL_ID)
            assert first["allowed_mentions"]["replied_user"] is True
            assert second["reference"] is None
            assert [len(first["content"]), len(second["content"])] == [2000, 500]

            # The message replied to is gone: the reply still lands, unquoted.
            standin.delete_message(asked["id"])
            before = len(standin.requests)
            assert await bot.send_message(reply) is True
            assert [r["status"] for r in standin.requests[before:]] == [200, 200]
            assert standin.sent[2]["reference"] == quoting(asked["id"], TEXT_CHANNEL_ID)

            # In a DM, by its channel id and by the user's id.
            dm_asked = await standin.inject_message("hi in private", guild=False)
            heard = await asyncio.wait_for(inbox.get(), 5)
            dm = standin.dm_channel_id(ALICE)
            for chat_id in (heard.chat_id, ALICE.id):
                response = ChatResponse(chat_id=chat_id, text="yes", reply_to=dm_asked["id"])
                assert await bot.send_message(response) is True
                assert standin.sent[-1]["channel_id"] == dm
                assert standin.sent[-1]["reference"] == quoting(dm_asked["id"], dm)

            # An id that is none: one line, and the reply goes out plain.
            response = ChatResponse(chat_id=TEXT_CHANNEL_ID, text="plain", reply_to="latest")
            assert await bot.send_message(response) is True
            assert standin.sent[-1]["reference"] is None and standin.sent[-1]["content"] == "plain"
    assert [line for line in lines if line[0] == "ERROR"] == [
        ("ERROR", "reply_to is not a Discord message id, the reply goes out without quoting: latest")]


async def test_a_reply_to_a_deleted_message_that_must_exist_is_refused():
    # The stand-in answers as Discord does when the reference asks to fail.
    async with discord_standin.DiscordStandIn() as standin:
        logger = logging.getLogger("parley.test.roundtrip")
        async with live_bot(standin, logger, token=TOKEN) as (bot, inbox):
            asked = await standin.inject_message("!gone soon")
            await asyncio.wait_for(inbox.get(), 5)
            standin.delete_message(asked["id"])
            channel = bot._client.get_channel(TEXT_CHANNEL_ID)
            reference = discord.MessageReference(message_id=int(asked["id"]),
                                                 channel_id=TEXT_CHANNEL_ID)
            with pytest.raises(discord.HTTPException) as info:
                await channel.send("quoting", reference=reference)
            assert (info.value.status, info.value.code) == (400, 50035)
            assert standin.sent == []


CONNECT_FAILURES = {
    # name: (what the stand-in is told, start of the failure line, start of
    #        the line after it or None)
    "rejected token": (lambda standin: standin.reject_token(TOKEN),
                       "Discord Bot start failed: Improper token has been passed.", None),
    "disallowed intents": (lambda standin: standin.close_on_identify(4014),
                           "Discord Bot start failed: Shard ID None is requesting privileged intents",
                           "Discord refused the privileged intents asked for: "),
}


@pytest.mark.parametrize("case", CONNECT_FAILURES)
async def test_a_failed_start_leaves_a_closed_client(adapter_log, case):
    logger, lines = adapter_log
    refuse, line, hint = CONNECT_FAILURES[case]
    with nothing_left_open():
        async with discord_standin.DiscordStandIn() as standin:
            refuse(standin)
            bot = guildgate.GuildGate(token=TOKEN, logger=logger)
            assert await asyncio.wait_for(bot.start(), WAIT) is None
            client = bot._client
            assert isinstance(client, discord.Client) and client.is_closed()
            assert client.http.connector.closed
            assert bot._running is False
            await standin.wait_for(lambda: standin.open_connections == 0)
        # Dropping the client would warn about an aiohttp session left open.
        del bot, client
    assert len(lines) == (1 if hint is None else 2) and lines[0][0] == "ERROR" and lines[0][1].startswith(line)
    assert hint is None or (lines[1][0] == "ERROR" and lines[1][1].startswith(hint))


async def test_a_second_start_leaves_one_connection(adapter_log):
    logger, lines = adapter_log
    async with discord_standin.DiscordStandIn() as standin:
        bot = guildgate.GuildGate(token=TOKEN, logger=logger)
        first = asyncio.create_task(bot.start())
        await standin.wait_presence(1, timeout=WAIT)
        first_client = bot._client
        second = asyncio.create_task(bot.start())
        assert await asyncio.wait_for(first, WAIT) is None
        await standin.wait_presence(2, timeout=WAIT)
        assert first_client.is_closed() and bot._client is not first_client
        await standin.wait_for(lambda: standin.open_connections == 1)
        assert await bot.send_message(ChatResponse(chat_id=TEXT_CHANNEL_ID, text="still here")) is True
        await bot.stop()
        assert await asyncio.wait_for(second, WAIT) is None
        await standin.wait_for(lambda: standin.open_connections == 0)
    assert [m for _, m in lines].count("Discord Bot logged in: parley-bot") == 2


# --- the same, through the stand-in's pytest fixtures ---------------------------

def recording_host(received):
    """A host that keeps every ChatMessage and answers "heard: TEXT" in the
    chat it came from (a DM by the user's id)."""
    def wire(bot):
        async def core(message):
            received.append(message)
            target = message.chat_id if message.is_group else message.user_id
            await bot.send_message(ChatResponse(chat_id=target, text="heard: " + message.text))
        return core
    return wire


async def test_a_world_by_name_through_the_fixtures(standin_world, guildgate_bot):
    world = standin_world
    lab, den = world.guild("lab"), world.guild("den")
    general, kitchen = lab.text_channel("general"), den.text_channel("kitchen")
    ideas = general.thread("ideas")
    alice, bob, helper = lab.member("alice"), den.member("bob"), lab.bot("helper")
    carol = world.user("carol")
    me = world.me.mention
    received = []
    async with guildgate_bot(recording_host(received), shard_count=2) as bot:
        # Two shards, one guild each: every guild's events reach the bot.
        assert sorted(i["shard"] for i in world.standin.identifies) == [[0, 2], [1, 2]]
        assert {lab.shard, den.shard} == {0, 1}
        first = await alice.says(general, "!first")
        cases = [
            # (speaker, where, what, attachments, reply_to, the text the host gets or None)
            (alice, general, "just chatting", (), None, None),
            (alice, general, "!ping", (), None, "ping"),
            (alice, ideas, f"{me} in the thread", (), None, "in the thread"),
            (bob, kitchen, f"hey {me}", ("menu.pdf",), None, "hey"),
            (helper, general, "!from a bot", (), None, "from a bot"),
            (carol, carol.dm, "psst", (), None, "psst"),
            (alice, general, "!answering", (), first, "answering"),
        ]
        await bot.expect_reply(general, "heard: first")
        said = []
        for speaker, where, text, files, reply_to, heard in cases:
            said.append(await speaker.says(where, text, attachments=files, reply_to=reply_to))
            if heard is not None:
                # The reply to a message is the next in its channel: so the
                # unaddressed one before it got none.
                reply = await bot.expect_reply(where, "heard: " + heard)
                assert (reply.channel, reply.reference, reply.mentions) == (where, None, ())
    assert [(m.chat_id, m.user_id, m.text, m.is_group, m.reply_to) for m in received[1:]] == [
        (str(where.id), str(speaker.id), heard, where.kind != "dm",
         str(reply_to.id) if reply_to else "")
        for (speaker, where, _, _, reply_to, heard) in cases if heard is not None]
    assert [m.raw_data["guild_id"] for m in received[3:5]] == [str(den.id), str(lab.id)]


FIXTURE_FAULTS = {
    # name: (the fault, its answers to the bot's message posts, in order)
    "429": (lambda world: world.rate_limit(1), [429, 200]),
    "500": (lambda world: world.server_error(1, 500), [500, 200]),
    "502 twice": (lambda world: world.server_error(2, 502), [502, 502, 200]),
    "slow": (lambda world: world.slow_replies(0.2), [200]),
}


@pytest.mark.parametrize("case", FIXTURE_FAULTS)
def test_replies_ride_out_faults_under_asyncio_run(standin_world, guildgate_bot, case):
    fault, statuses = FIXTURE_FAULTS[case]
    lab = standin_world.guild("lab")
    general, alice = lab.text_channel("general"), lab.member("alice")
    received = []

    async def talk():
        async with guildgate_bot(recording_host(received)) as bot:
            fault(standin_world)
            await alice.says(general, "!through")
            await bot.expect_reply(general, "heard: through")
            await bot.no_reply(general)

    asyncio.run(talk())
    posts = [r["status"] for r in standin_world.standin.requests
             if r["method"] == "POST" and r["path"].endswith("/messages")]
    assert posts == statuses


async def test_a_dropped_gateway_resumes_and_a_closed_one_ends_the_start(standin_world,
                                                                      guildgate_bot):
    lab = standin_world.guild("lab")
    general, alice = lab.text_channel("general"), lab.member("alice")
    received = []
    async with guildgate_bot(recording_host(received)) as bot:
        await standin_world.drop_gateway(4000)
        await standin_world.wait_for(
            lambda: standin_world.standin.connections[-1]["kind"] == "resume")
        await alice.says(general, "!after the resume")
        await bot.expect_reply(general, "heard: after the resume")
        # 4004 (authentication failed) is not resumed: the start ends.
        await standin_world.drop_gateway(4004)
        assert await asyncio.wait_for(bot.running, 60) is None
    assert [c["kind"] for c in standin_world.standin.connections] == ["identify", "resume"]


@pytest.mark.parametrize("refuse", ["reject_token", "close_on_identify"])
async def test_a_refused_start_through_the_fixtures(standin_world, guildgate_bot, refuse,
                                                     adapter_log):
    logger, lines = adapter_log
    from discord_standin.bot import TOKEN as FIXTURE_TOKEN
    if refuse == "reject_token":
        standin_world.reject_token(FIXTURE_TOKEN)
    else:
        standin_world.close_on_identify(4014)
    with pytest.raises(AssertionError, match="returned before it came online"):
        async with guildgate_bot(logger=logger):
            pass
    assert lines[0][0] == "ERROR" and lines[0][1].startswith("Discord Bot start failed: ")
