"""The inbound settings through the real discord.py, against the loopback
stand-in: what discord.py makes of bot authors, webhooks and attachments is
what the adapter reads."""

import asyncio
import logging

import pytest

import discord_standin
from conftest import WAIT, heard_up_to, live_bot
from discord_standin import ALICE, BOT_USER, GUILD_ID, OTHER_BOT, TEXT_CHANNEL_ID
from parley.base import ChatResponse

TOKEN = "extras-roundtrip-s3cret-token"


async def conversation(logger, **settings):
    """Six messages through a connected bot with `settings`: what reached the
    host, the injected payloads and the DM channel id."""
    async with discord_standin.DiscordStandIn() as standin:
        async with live_bot(standin, logger, settings, token=TOKEN) as (bot, inbox):
            await standin.wait_presence(1, timeout=WAIT)
            sent = [
                await standin.inject_message("!from a bot", author=OTHER_BOT),
                await standin.inject_message("!from a webhook", webhook_id=1000000000000000777),
                await standin.inject_message("", guild=False, attachments=[
                    ("cat.png", "image/png", 2048)]),
                await standin.inject_message(f"{BOT_USER.mention} look", mentions=[BOT_USER],
                                             attachments=[("a.txt", None, 3),
                                                          ("b.jpg", "image/jpeg", 40000)]),
                await standin.inject_message("!what", reference=1000000000000000999),
                await standin.inject_message("!done"),
            ]
            received = await heard_up_to(inbox, "done")
        return received, sent, standin.dm_channel_id(ALICE)


def files_of(payload):
    return [{"url": a["url"], "filename": a["filename"], "content_type": a.get("content_type"),
             "size": a["size"]} for a in payload["attachments"]]


async def test_the_inbound_settings_through_the_real_library(adapter_log):
    logger, lines = adapter_log
    received, sent, dm_channel = await conversation(logger, ignore_bots=True, attachments=True,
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


async def test_without_the_settings_bots_reach_the_host_and_bare_pictures_do_not(adapter_log):
    logger, lines = adapter_log
    received, sent, dm_channel = await conversation(logger)
    guild_raw = {"guild_id": str(GUILD_ID), "channel_id": str(TEXT_CHANNEL_ID)}
    assert [(r.user_id, r.text, r.reply_to, r.raw_data) for r in received] == [
        (str(OTHER_BOT.id), "from a bot", "", guild_raw),
        (str(ALICE.id), "from a webhook", "", guild_raw),
        (str(ALICE.id), "look", "", guild_raw),
        (str(ALICE.id), "what", "1000000000000000999", guild_raw),
        (str(ALICE.id), "done", "", guild_raw),
    ]


def repeating_typers():
    """discord.py's tasks that repeat a typing indicator and still run."""
    return [t for t in asyncio.all_tasks()
            if not t.done() and t.get_coro().__qualname__ == "Typing.do_typing"]


def entering_typers():
    """discord.py's typing contexts still being entered: their post not yet
    answered."""
    return [t for t in asyncio.all_tasks()
            if not t.done() and t.get_coro().__qualname__ == "Typing.__aenter__"]


async def test_typing_through_the_real_library(adapter_log):
    logger, lines = adapter_log
    seen = []
    second = asyncio.Event()

    def thinking_host(bot):
        async def host(record):
            # The handler is called while the indicator is being posted; once
            # posted, discord.py repeats it while the handler works.
            entering = entering_typers()
            await asyncio.gather(*entering, return_exceptions=True)
            seen.append((record.text, len(entering), list(standin.typing),
                         len(repeating_typers())))
            if record.text == "think":
                await bot.send_message(ChatResponse(chat_id=record.chat_id, text="thought"))
            else:
                second.set()
        return host

    async with discord_standin.DiscordStandIn() as standin:
        async with live_bot(standin, logger, {"typing": True}, token=TOKEN,
                            host=thinking_host) as (bot, inbox):
            await standin.wait_presence(1, timeout=WAIT)
            dm_channel = standin.dm_channel_id(ALICE)
            standin.refuse_typing(dm_channel)

            await standin.inject_message("!think")
            await standin.wait_sent(1)
            handled = [t for t in asyncio.all_tasks() if t.get_name() == "discord.py: on_message"]
            await asyncio.gather(*handled)
            assert repeating_typers() == []  # left as the handler returned
            assert [(s["channel_id"], s["content"]) for s in standin.sent] == [
                (TEXT_CHANNEL_ID, "thought")]

            await standin.inject_message("hello", guild=False)
            await asyncio.wait_for(second.wait(), WAIT)
            handled = [t for t in asyncio.all_tasks() if t.get_name() == "discord.py: on_message"]
            await asyncio.gather(*handled)
    assert seen == [("think", 1, [TEXT_CHANNEL_ID], 1),
                    ("hello", 1, [TEXT_CHANNEL_ID, dm_channel], 0)]
    typing_posts = [(r["method"], r["path"], r["status"]) for r in standin.requests
                    if r["path"].endswith("/typing")]
    assert typing_posts == [("POST", f"/channels/{TEXT_CHANNEL_ID}/typing", 204),
                            ("POST", f"/channels/{dm_channel}/typing", 403)]
    assert lines[1:] == [
        ("ERROR", "Cannot show typing: 403 Forbidden (error code: 50013): Missing Permissions"),
        ("INFO", "Discord Bot stopped")]


async def test_the_reply_ends_typing_through_the_real_library(adapter_log):
    # discord.py would post the typing route again every few seconds until
    # the context is left: the first piece of the reply leaves it, while the
    # handler still works.
    logger, lines = adapter_log
    replied, release = asyncio.Event(), asyncio.Event()
    typers = []

    def replying_host(bot):
        async def host(record):
            await asyncio.gather(*entering_typers())
            typers.extend(repeating_typers())
            assert await bot.send_message(ChatResponse(chat_id=record.chat_id, text="soon"))
            replied.set()
            await release.wait()
        return host

    async with discord_standin.DiscordStandIn() as standin:
        async with live_bot(standin, logger, {"typing": True}, token=TOKEN,
                            host=replying_host):
            await standin.wait_presence(1, timeout=WAIT)
            await standin.inject_message("!think")
            await asyncio.wait_for(replied.wait(), WAIT)
            assert len(typers) == 1 and typers[0].cancelling() == 1
            await asyncio.gather(*typers, return_exceptions=True)
            assert typers[0].cancelled() and repeating_typers() == []
            posted = [r["path"] for r in standin.requests if r["method"] == "POST"]
            assert posted == [f"/channels/{TEXT_CHANNEL_ID}/typing",
                              f"/channels/{TEXT_CHANNEL_ID}/messages"]
            release.set()
            handled = [t for t in asyncio.all_tasks() if t.get_name() == "discord.py: on_message"]
            await asyncio.gather(*handled)
    assert [r["path"] for r in standin.requests if r["path"].endswith("/typing")] == [
        f"/channels/{TEXT_CHANNEL_ID}/typing"]
    assert lines[1:] == [("INFO", "Discord Bot stopped")]


async def test_the_handler_never_waits_for_the_typing_post(adapter_log):
    # The typing route answers only once released (a slow route, or one
    # retried after a 429): the handler is called, and its reply sent, while
    # the post waits; the reply gives the indicator up, its entering
    # cancelled, so nothing is posted or repeated once the post is answered.
    logger, lines = adapter_log
    entering = []

    def replying_host(bot):
        async def host(record):
            entering.extend(entering_typers())
            assert await bot.send_message(ChatResponse(chat_id=record.chat_id, text="at once"))
        return host

    async with discord_standin.DiscordStandIn() as standin:
        async with live_bot(standin, logger, {"typing": True}, token=TOKEN,
                            host=replying_host):
            await standin.wait_presence(1, timeout=WAIT)
            standin.hold_typing()
            await standin.inject_message("!think")
            await standin.wait_sent(1, timeout=WAIT)
            handled = [t for t in asyncio.all_tasks() if t.get_name() == "discord.py: on_message"]
            await asyncio.gather(*handled)
            assert standin.typing == [TEXT_CHANNEL_ID] and len(entering) == 1
            await asyncio.gather(*entering, return_exceptions=True)
            assert entering[0].cancelled() and repeating_typers() == []
            standin.release_typing()
            await standin.wait_for(lambda: all(
                r["status"] is not None for r in standin.requests if r["path"].endswith("/typing")))
    assert [s["content"] for s in standin.sent] == ["at once"]
    assert [r["status"] for r in standin.requests if r["path"].endswith("/typing")] == [204]
    assert lines[1:] == [("INFO", "Discord Bot stopped")]


async def test_messages_of_one_channel_share_one_typing_indicator(adapter_log):
    # Twenty messages handled at once in one channel: one indicator, left
    # once the last of them is done.
    logger, lines = adapter_log
    count, arrived = 20, []
    all_in, release = asyncio.Event(), asyncio.Event()

    def waiting_host(bot):
        async def host(record):
            arrived.append(record.text)
            if len(arrived) == count:
                all_in.set()
            await release.wait()
        return host

    async with discord_standin.DiscordStandIn() as standin:
        async with live_bot(standin, logger, {"typing": True}, token=TOKEN,
                            host=waiting_host):
            await standin.wait_presence(1, timeout=WAIT)
            for i in range(count):
                await standin.inject_message(f"!m{i}")
            await asyncio.wait_for(all_in.wait(), WAIT)
            await asyncio.gather(*entering_typers())
            typers = repeating_typers()
            assert len(typers) == 1
            release.set()
            handled = [t for t in asyncio.all_tasks() if t.get_name() == "discord.py: on_message"]
            await asyncio.gather(*handled)
            await asyncio.gather(*typers, return_exceptions=True)
            assert typers[0].cancelled() and repeating_typers() == []
    assert sorted(arrived) == sorted(f"m{i}" for i in range(count))
    assert lines[1:] == [("INFO", "Discord Bot stopped")]


# How the typing post is answered first, and the status the host waits for
# before it replies: discord.py waits a second, then posts it again.
RETRIED_POSTS = {
    "429": (lambda standin: standin.rate_limit_typing(1, retry_after=1.0), 429),
    "500": (lambda standin: standin.server_error_typing(1, 500), 500),
    "502": (lambda standin: standin.server_error_typing(1, 502), 502),
}


@pytest.mark.parametrize("answer, status", RETRIED_POSTS.values(), ids=RETRIED_POSTS.keys())
async def test_a_typing_post_retried_after_a_429_never_follows_the_reply(adapter_log, answer,
                                                                         status):
    # The typing post is answered 429 (or a server error), and the host
    # replies at once: the indicator is left by the reply while discord.py
    # waits to post it again, and that wait is given up. Posted after the
    # reply, Discord would show the bot typing for a few seconds after its
    # answer, with nothing to follow.
    logger, lines = adapter_log
    entering = []

    def replying_host(bot):
        async def host(record):
            entering.extend(entering_typers())
            await standin.wait_for(lambda: any(
                r["path"].endswith("/typing") and r["status"] == status for r in standin.requests))
            assert await bot.send_message(ChatResponse(chat_id=record.chat_id, text="at once"))
        return host

    async with discord_standin.DiscordStandIn() as standin:
        async with live_bot(standin, logger, {"typing": True}, token=TOKEN,
                            host=replying_host):
            await standin.wait_presence(1, timeout=WAIT)
            answer(standin)
            await standin.inject_message("!think")
            await standin.wait_sent(1, timeout=WAIT)
            handled = [t for t in asyncio.all_tasks() if t.get_name() == "discord.py: on_message"]
            await asyncio.gather(*handled)
            assert len(entering) == 1
            await asyncio.gather(*entering, return_exceptions=True)
            await asyncio.gather(*repeating_typers(), return_exceptions=True)
            assert repeating_typers() == []
            posts = [r["path"].rsplit("/", 1)[1] for r in standin.requests
                     if r["method"] == "POST" and r["path"].startswith("/channels/")]
    assert posts.index("messages") == len(posts) - 1, posts
    assert [s["content"] for s in standin.sent] == ["at once"]
    assert [text for _, text in lines if "typing" in text] == []


async def test_a_typing_post_waiting_out_a_global_rate_limit_is_left_once_entered(adapter_log):
    # While one request waits out the bot's global rate limit, discord.py
    # holds every other, and only the waiting one ends the hold: a typing post
    # in that wait is not cancelled when its handler is done (the bot's later
    # requests would wait for good), but posted again and left once entered.
    logger, lines = adapter_log
    limited, entering = asyncio.Event(), []

    class Limited(logging.Handler):
        def emit(self, record):
            if record.getMessage().startswith("Global rate limit has been hit"):
                limited.set()

    def quick_host(bot):
        async def host(record):
            entering.extend(entering_typers())
            await limited.wait()
        return host

    watcher = Limited()
    logging.getLogger("discord.http").addHandler(watcher)
    try:
        async with discord_standin.DiscordStandIn() as standin:
            async with live_bot(standin, logger, {"typing": True}, token=TOKEN,
                                host=quick_host) as (bot, _):
                await standin.wait_presence(1, timeout=WAIT)
                standin.rate_limit_typing(1, retry_after=0.5, is_global=True)
                await standin.inject_message("!think")
                await asyncio.wait_for(limited.wait(), WAIT)
                handled = [t for t in asyncio.all_tasks()
                           if t.get_name() == "discord.py: on_message"]
                await asyncio.gather(*handled)
                sent = bot.send_message(ChatResponse(chat_id=str(TEXT_CHANNEL_ID), text="later"))
                assert await asyncio.wait_for(sent, WAIT) is True
                assert len(entering) == 1 and await entering[0] is None
                typers = repeating_typers()
                assert all(t.cancelling() == 1 for t in typers)
                await asyncio.gather(*typers, return_exceptions=True)
                assert repeating_typers() == []
    finally:
        logging.getLogger("discord.http").removeHandler(watcher)
    assert [r["status"] for r in standin.requests if r["path"].endswith("/typing")] == [429, 204]
    assert [s["content"] for s in standin.sent] == ["later"]
    assert [text for _, text in lines if "typing" in text] == []


async def test_typing_open_across_stop_and_start_is_not_shared_by_the_next_client(adapter_log):
    # A handler still works through stop() and a new start(); the next
    # client's message in that channel shows typing of its own, not the
    # closed client's indicator (whose repeats end with its session).
    logger, lines = adapter_log
    arrived, release = asyncio.Queue(), asyncio.Event()

    def waiting_host(bot):
        async def host(record):
            await asyncio.gather(*entering_typers())
            arrived.put_nowait(record.text)
            if record.text == "first":
                await release.wait()
        return host

    async with discord_standin.DiscordStandIn() as standin:
        async with live_bot(standin, logger, {"typing": True}, token=TOKEN,
                            host=waiting_host) as (bot, _):
            await standin.wait_presence(1, timeout=WAIT)
            await standin.inject_message("!first")
            assert await asyncio.wait_for(arrived.get(), WAIT) == "first"
            assert standin.typing == [TEXT_CHANNEL_ID]
            await bot.stop()
            started = asyncio.create_task(bot.start())
            try:
                await standin.wait_presence(2, timeout=WAIT)
                await standin.inject_message("!second")
                assert await asyncio.wait_for(arrived.get(), WAIT) == "second"
                assert standin.typing == [TEXT_CHANNEL_ID, TEXT_CHANNEL_ID]
            finally:
                release.set()
                await bot.stop()
                assert await asyncio.wait_for(started, WAIT) is None


async def test_stop_while_a_typing_post_is_under_way_reports_no_failure(adapter_log):
    # stop() while the typing post waits for Discord's answer: the post is
    # abandoned with the client, and the adapter's own stop is no failure to
    # show typing.
    logger, lines = adapter_log
    arrived, release = asyncio.Event(), asyncio.Event()
    entering = []

    def waiting_host(bot):
        async def host(record):
            entering.extend(entering_typers())
            arrived.set()
            await release.wait()
        return host

    async with discord_standin.DiscordStandIn() as standin:
        async with live_bot(standin, logger, {"typing": True}, token=TOKEN,
                            host=waiting_host) as (bot, _):
            await standin.wait_presence(1, timeout=WAIT)
            standin.hold_typing()
            await standin.inject_message("!think")
            await asyncio.wait_for(arrived.wait(), WAIT)
            await standin.wait_for(lambda: standin.typing, timeout=WAIT)
            await bot.stop()
            await asyncio.gather(*entering, return_exceptions=True)
            standin.release_typing()
            release.set()
            handled = [t for t in asyncio.all_tasks() if t.get_name() == "discord.py: on_message"]
            await asyncio.gather(*handled)
            assert len(entering) == 1 and entering[0].cancelled()
            assert repeating_typers() == []
    assert standin.typing == [TEXT_CHANNEL_ID]
    assert [text for _, text in lines if "typing" in text] == []
