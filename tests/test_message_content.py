"""Running without the privileged Message Content intent
(message_content_intent=False): the intents the client gets, start's line
about it, and what still reaches the host through the real discord.py and
the loopback stand-in, which sends guild messages without their text unless
they mention the bot, as Discord does."""

import asyncio

import discord
import pytest

import discord_standin
import parley.guildgate as guildgate
from conftest import started
from discord_standin import ALICE, BOT_USER, TEXT_CHANNEL_ID

TOKEN = "content-s3cret-token"
WITHOUT_CONTENT = ("Discord Bot runs without the Message Content intent: prefix commands work "
                   "only in direct messages; mentions and direct messages are answered as before")


@pytest.mark.parametrize("kwargs, content, lines", [
    (dict(), True, [("info", "Discord Bot logged in: parley-bot#0")]),
    (dict(message_content_intent=True), True, [("info", "Discord Bot logged in: parley-bot#0")]),
    (dict(message_content_intent=False), False,
     [("info", WITHOUT_CONTENT), ("info", "Discord Bot logged in: parley-bot#0")]),
], ids=["default", "True", "False"])
async def test_the_intent_and_the_line_at_start(gg, log, fake_discord, kwargs, content, lines):
    adapter = gg.GuildGate(token=TOKEN, logger=log, members_intent=False, **kwargs)
    assert adapter._intents.message_content is content and adapter._intents.members is False
    assert adapter.config == dict(members_intent=False, **kwargs)
    task, client = await started(adapter, fake_discord)
    assert client.init_args[1]["intents"] is adapter._intents
    await client.on_ready()
    assert log.lines == lines
    await adapter.stop()
    assert await task is None


@pytest.mark.parametrize("value, message", [
    (0, "message_content_intent must be a bool, not int"),
    (TOKEN, "message_content_intent must be a bool, not str"),
    (None, "message_content_intent must be a bool, not NoneType"),
])
def test_a_wrong_value_names_the_key(gg, value, message):
    with pytest.raises(TypeError) as info:
        gg.GuildGate(token=TOKEN, message_content_intent=value)
    assert str(info.value) == message and TOKEN not in str(info.value)


async def test_mentions_and_direct_messages_still_reach_the_host(adapter_log):
    logger, lines = adapter_log
    async with discord_standin.DiscordStandIn() as standin:
        bot = guildgate.GuildGate(token=TOKEN, logger=logger, message_content_intent=False)
        inbox = asyncio.Queue()
        bot.set_message_handler(inbox.put_nowait)
        running = asyncio.create_task(bot.start())
        await standin.wait_presence(1, timeout=15)
        intents = standin.identify["intents"]
        assert not intents & discord.Intents.message_content.flag
        assert intents & discord.Intents.members.flag

        # A prefix command in a guild arrives empty and is not for the bot;
        # the mention and the direct messages after it are answered.
        await standin.inject_message("!ping")
        await standin.inject_message(f"{BOT_USER.mention} !ping", mentions=[BOT_USER])
        await standin.inject_message("!help", guild=False)
        await standin.inject_message("hello in private", guild=False)
        got = [await asyncio.wait_for(inbox.get(), 5) for _ in range(3)]
        dm_channel = standin.dm_channel_id(ALICE)
        assert [(r.chat_id, r.text, r.is_group) for r in got] == [
            (str(TEXT_CHANNEL_ID), "ping", True),
            (str(dm_channel), "help", False),
            (str(dm_channel), "hello in private", False),
        ]
        assert inbox.empty()
        assert lines[:2] == [("INFO", WITHOUT_CONTENT),
                             ("INFO", "Discord Bot logged in: parley-bot")]
        await bot.stop()
        assert await asyncio.wait_for(running, 10) is None
    assert not any(TOKEN in line for _, line in lines)
