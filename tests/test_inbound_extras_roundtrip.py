"""The inbound settings through the real discord.py, against the loopback
stand-in: what discord.py makes of bot authors, webhooks and attachments is
what the adapter reads."""

import asyncio
import logging

import discord_standin
import parley.guildgate as guildgate
from conftest import Lines
from discord_standin import ALICE, BOT_USER, GUILD_ID, OTHER_BOT, TEXT_CHANNEL_ID

TOKEN = "extras-roundtrip-s3cret-token"


async def conversation(**settings):
    """Six messages through a connected bot with `settings`: what reached the
    host, the injected payloads, the DM channel id and the log lines."""
    logger = logging.getLogger("parley.test.inbound_extras")
    handler = Lines()
    logger.addHandler(handler)
    logger.setLevel(logging.INFO)
    try:
        async with discord_standin.DiscordStandIn() as standin:
            bot = guildgate.GuildGate(token=TOKEN, logger=logger, **settings)
            received = []
            done = asyncio.Event()

            def host(record):
                received.append(record)
                if record.text == "done":
                    done.set()

            bot.set_message_handler(host)
            started = asyncio.create_task(bot.start())
            await standin.wait_presence(1, timeout=15)
            sent = [
                await standin.inject_message("!from a bot", author=OTHER_BOT),
                await standin.inject_message("!from a webhook", webhook_id=1000000000000000777),
                await standin.inject_message("", guild=False, attachments=[
                    ("cat.png", "image/png", 2048)]),
                await standin.inject_message(f"{BOT_USER.mention} look", mentions=[BOT_USER],
                                             attachments=[("a.txt", None, 3),
                                                          ("b.jpg", "image/jpeg", 40000)]),
                await standin.inject_message("!what", reference=1000000000000000999),
                # Discord dispatches in order: when this one arrives, all the
                # others have been handled.
                await standin.inject_message("!done"),
            ]
            await asyncio.wait_for(done.wait(), 10)
            await bot.stop()
            assert await asyncio.wait_for(started, 10) is None
            return received, sent, standin.dm_channel_id(ALICE), handler.lines
    finally:
        logger.removeHandler(handler)


def files_of(payload):
    return [{"url": a["url"], "filename": a["filename"], "content_type": a.get("content_type"),
             "size": a["size"]} for a in payload["attachments"]]


async def test_the_inbound_settings_through_the_real_library():
    received, sent, dm_channel, lines = await conversation(ignore_bots=True, attachments=True,
                                                           reply_references=True)
    guild_raw = {"guild_id": str(GUILD_ID), "channel_id": str(TEXT_CHANNEL_ID)}
    assert [(r.user_id, r.text, r.is_group, r.reply_to, r.raw_data) for r in received] == [
        (str(ALICE.id), "", False, "",
         {"guild_id": "", "channel_id": str(dm_channel), "message_id": sent[2]["id"],
          "attachments": files_of(sent[2])}),
        (str(ALICE.id), "look", True, "",
         {**guild_raw, "message_id": sent[3]["id"], "attachments": files_of(sent[3])}),
        (str(ALICE.id), "what", True, "1000000000000000999",
         {**guild_raw, "message_id": sent[4]["id"], "attachments": []}),
        (str(ALICE.id), "done", True, "",
         {**guild_raw, "message_id": sent[5]["id"], "attachments": []}),
    ]
    assert files_of(sent[3])[0]["content_type"] is None
    assert [a["size"] for a in received[1].raw_data["attachments"]] == [3, 40000]
    assert lines[-1] == ("INFO", "Discord Bot stopped")


async def test_without_the_settings_bots_reach_the_host_and_bare_pictures_do_not():
    received, sent, dm_channel, lines = await conversation()
    guild_raw = {"guild_id": str(GUILD_ID), "channel_id": str(TEXT_CHANNEL_ID)}
    assert [(r.user_id, r.text, r.reply_to, r.raw_data) for r in received] == [
        (str(OTHER_BOT.id), "from a bot", "", guild_raw),
        (str(ALICE.id), "from a webhook", "", guild_raw),
        (str(ALICE.id), "look", "", guild_raw),
        (str(ALICE.id), "what", "1000000000000000999", guild_raw),
        (str(ALICE.id), "done", "", guild_raw),
    ]
