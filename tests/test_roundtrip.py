"""The adapter with the real discord.py, against the loopback Discord stand-in.

One conversation from start to stop; discord.py waits about two seconds for
the guild before it reports ready, so each connection costs that much."""

import asyncio
import logging
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).parents[1] / "tools"))

import discord  # noqa: E402
import discord_standin  # noqa: E402
import parley.guildgate as guildgate  # noqa: E402
from discord_standin import ALICE, BOT_USER, GUILD_ID, TEXT_CHANNEL_ID  # noqa: E402
from parley.base import ChatResponse  # noqa: E402

TOKEN = "roundtrip-s3cret-token"


class Lines(logging.Handler):
    def __init__(self):
        super().__init__()
        self.lines = []

    def emit(self, record):
        self.lines.append((record.levelname, record.getMessage()))


@pytest.fixture
def adapter_log():
    logger = logging.getLogger("parley.test.roundtrip")
    handler = Lines()
    logger.addHandler(handler)
    logger.setLevel(logging.INFO)
    yield logger, handler.lines
    logger.removeHandler(handler)


async def test_conversation_through_the_real_library(adapter_log, caplog):
    assert guildgate.discord is discord and guildgate.HAS_DISCORD
    logger, lines = adapter_log
    caplog.set_level(logging.DEBUG)
    async with discord_standin.DiscordStandIn() as standin:
        bot = guildgate.GuildGate(token=TOKEN, logger=logger)
        received = []
        three_arrived = asyncio.Event()

        def host(record):
            received.append(record)
            if len(received) >= 3:
                three_arrived.set()

        bot.set_message_handler(host)
        started = asyncio.create_task(bot.start())

        # Ready: the presence arrives as "listening to crewMind".
        presence = await standin.wait_presence(1, timeout=15)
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
        await asyncio.wait_for(three_arrived.wait(), 5)
        await asyncio.sleep(0.05)  # anything further would have arrived by now
        assert [(r.chat_id, r.user_id, r.username, r.text, r.is_group, r.raw_data)
                for r in received] == [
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
        # discord.py keeps no DM channel made from an incoming message, so a
        # reply that names the DM's chat id finds neither channel nor user...
        assert await bot.send_message(ChatResponse(chat_id=received[2].chat_id, text="?")) is False
        assert lines[-1] == ("ERROR", f"Cannot find channel/user: {dm_channel}")
        # ... while one that names the user opens the DM, which is kept from then on.
        assert await bot.send_message(ChatResponse(chat_id=str(ALICE.id), text="hi Alice")) is True
        direct = standin.sent[-1]
        assert (direct["is_dm"], direct["recipient_id"], direct["content"]) == (
            True, ALICE.id, "hi Alice")
        assert await bot.send_message(ChatResponse(chat_id=received[2].chat_id, text="again")) is True
        assert standin.sent[-1]["channel_id"] == dm_channel
        assert await bot.send_message(ChatResponse(chat_id="123456789", text="?")) is False
        assert lines[-1] == ("ERROR", "Cannot find channel/user: 123456789")

        # Stop: the connection closes and the pending start returns None.
        await bot.stop()
        assert await asyncio.wait_for(started, 10) is None
        assert lines[-1] == ("INFO", "Discord Bot stopped") and bot._running is False
        assert await bot.send_message(ChatResponse(chat_id=received[0].chat_id, text="late")) is False
        assert len(standin.sent) == 5

    every_line = [m for _, m in lines] + [r.getMessage() for r in caplog.records]
    assert every_line and not any(TOKEN in line for line in every_line)
