"""An echo bot on parley.guildgate.

    make demo                      offline: a loopback Discord stand-in plays a
                                   short conversation; prints a transcript
    DISCORD_TOKEN=... make demo    the real Discord: echoes every message
                                   addressed to the bot until Ctrl-C

The host side is the part a real host writes: it builds the adapter from
configuration, hands each ChatMessage to its core (here: echo it back), and
stops the adapter on shutdown.
"""

from __future__ import annotations

import asyncio
import logging
import os
import signal
import sys
from pathlib import Path
from typing import Any

from parley.base import ChatMessage, ChatResponse
from parley.guildgate import GuildGate

LONG_REPLY_LENGTH = 4500
STORY = ("Once upon a time, a bot wrote its answer word by word, and the message grew "
         "as it was written.")


async def story_words():
    """The story a word at a time, as a language model writes an answer."""
    for i, word in enumerate(STORY.split(" ")):
        await asyncio.sleep(0.15)
        yield (" " if i else "") + word


def make_bot(token: str, logger: logging.Logger, **settings: Any) -> GuildGate:
    """The host's wiring: the adapter, and a core that echoes what it hears.

    Every message is answered in the chat it came from, a direct message
    included: the reply names the message's `chat_id`. With
    reply_references=True the record carries the message's own id in
    `raw_data["message_id"]`, and the core names it in `reply_to`, so the
    echo goes out as a Discord reply quoting the message; long replies break
    at lines; the chat shows the bot typing while the core works on a message.
    Asked for a story, the core streams it: the answer is posted with its
    first word and grows in that one message as the words come.
    """
    bot = GuildGate(token=token, logger=logger, reply_references=True, split="lines",
                    typing=True, **settings)

    async def core(message: ChatMessage) -> None:
        if message.text == "story":
            await bot.stream_message(ChatResponse(chat_id=message.chat_id, text="",
                                                  reply_to=message.raw_data.get("message_id", "")),
                                     story_words())
            return
        if message.text == "long":
            text = "".join(chr(ord("a") + i % 26) for i in range(LONG_REPLY_LENGTH))
        else:
            text = f"echo: {message.text}"
        await bot.send_message(ChatResponse(chat_id=message.chat_id, text=text,
                                            reply_to=message.raw_data.get("message_id", "")))

    bot.set_message_handler(core)
    return bot


# --- the real Discord ---------------------------------------------------------

def stop_on_signals() -> asyncio.Event:
    """An event set by SIGINT (Ctrl-C) or SIGTERM, in place of their default
    actions: the bot is stopped through stop(), not interrupted."""
    loop = asyncio.get_running_loop()
    stopping = asyncio.Event()
    for sig in (signal.SIGINT, signal.SIGTERM):
        loop.add_signal_handler(sig, stopping.set)
    return stopping


async def run_online(token: str) -> int:
    bot = make_bot(token, logging.getLogger("parley.demo"))
    stopping = stop_on_signals()
    started = asyncio.create_task(bot.start())
    waiter = asyncio.create_task(stopping.wait())
    await asyncio.wait([started, waiter], return_when=asyncio.FIRST_COMPLETED)
    if not started.done():
        print("\nstopping…")
        await bot.stop()
    await started
    waiter.cancel()
    # start() returning by itself means the connection failed or ended
    # (the adapter has logged why).
    return 0 if stopping.is_set() else 1


# --- offline: the loopback stand-in -------------------------------------------

def quote(text: str, width: int = 60) -> str:
    return repr(text if len(text) <= width else text[:width - 1] + "…")


async def converse(bot: GuildGate, standin, heard: list[ChatMessage]) -> None:
    """Plays the conversation and prints what the bot received and sent."""
    from discord_standin import ALICE, BOT_USER, CAROL

    presence = await standin.wait_presence(1, timeout=15)
    activity = presence["activities"][0]
    kind = {2: "listening to"}.get(activity["type"], f"activity type {activity['type']}")
    print(f"bot online as {BOT_USER.username}; presence: {kind} {activity['name']!r}\n")
    # The slash command's registration (its log line) before the conversation.
    await standin.wait_for(lambda: standin.command_writes, timeout=15)
    await asyncio.sleep(0.05)

    script = [
        ("alice in #general", dict(content="!ping")),
        ("alice in #general", dict(content=f"{BOT_USER.mention} how are you?",
                                   mentions=[BOT_USER])),
        ("alice in a DM", dict(content="hello, bot", guild=False)),
        ("carol in a DM", dict(content="hi, I share no server with you",
                               author=CAROL, guild=False)),
        ("alice in #general", dict(content="just chatting with friends")),
        ("the bot itself", dict(content="!ping", author=BOT_USER)),
        ("alice in #general", dict(content="!long")),
    ]
    for who, message in script:
        sent_before, heard_before = len(standin.sent), len(heard)
        typing_before = len(standin.typing)
        await standin.inject_message(**message)
        print(f"{who:18} says  {quote(message['content'])}")
        try:
            await standin.wait_for(lambda: len(standin.sent) > sent_before, timeout=1)
            await asyncio.sleep(0.05)  # the rest of a reply in pieces
        except TimeoutError:
            pass
        if len(heard) == heard_before:
            why = ("the bot's own message" if message.get("author") is BOT_USER
                   else "not addressed to the bot")
            print(f"{'':18} →     ignored ({why})")
            continue
        record = heard[-1]
        where = "group chat" if record.is_group else "direct message"
        print(f"{'':18} →     host got {quote(record.text)} ({where}, chat {record.chat_id})")
        for channel_id in standin.typing[typing_before:]:
            print(f"{'':18} …     bot is typing (chat {channel_id})")
        replies = standin.sent[sent_before:]
        if not replies:
            print(f"{'':18} ←     no reply was delivered")
        elif len(replies) == 1:
            how = f" in DM {replies[0]['channel_id']}" if replies[0]["is_dm"] else ""
            print(f"{'':18} ←     bot replied{how} {quote(replies[0]['content'])}")
        else:
            sizes = ", ".join(str(len(r["content"])) for r in replies)
            print(f"{'':18} ←     bot replied in {len(replies)} messages ({sizes} characters)")

    # The core names each message in its reply's reply_to: the echo of the
    # first one quotes it.
    asked = standin.injected[0]
    quoting = [s for s in standin.sent
               if s["reference"] and str(s["reference"]["message_id"]) == asked["id"]]
    if quoting:
        how = f"bot replied {quote(quoting[0]['content'])} quoting it"
    else:
        how = "no quoted reply was delivered"
    print(f"\nhost answers {quote(asked['content'])} as a reply: {how}")

    # A slash command: /ask text:... in #general, answered by the same core.
    answered_before, heard_before = len(standin.interaction_responses), len(heard)
    invocation = await standin.inject_interaction("what is a guild?")
    print(f"{'alice in #general':18} runs  /ask text:{quote('what is a guild?')}")
    await standin.wait_for(lambda: any(r["kind"] == "original" and r["interaction_id"] == invocation["id"]
                                       for r in standin.interaction_responses), timeout=60)
    first = standin.interaction_responses[answered_before]
    if first["kind"] == "callback" and first["type"] == 5 and len(heard) > heard_before:
        print(f"{'':18} →     deferred (\"{BOT_USER.username} is thinking…\"), "
              f"host got {quote(heard[-1].text)} (group chat, chat {heard[-1].chat_id})")
    answer = [r for r in standin.interaction_responses[answered_before:] if r["kind"] == "original"]
    print(f"{'':18} ←     bot answered the invocation {quote(answer[0]['content'])}")

    # A streamed answer: posted with its first word, edited as it grows (at
    # most once a second), until it holds the whole story.
    sent_before = len(standin.sent)
    await standin.inject_message(content="!story")
    print(f"\n{'alice in #general':18} says  {quote('!story')}")
    await standin.wait_for(lambda: len(standin.sent) > sent_before, timeout=15)
    history = standin.message_history[standin.sent[sent_before]["message_id"]]
    await standin.wait_for(lambda: history[-1]["content"] == STORY, timeout=30)
    for k, entry in enumerate(history):
        what = "posted" if k == 0 else "final " if k == len(history) - 1 else "edited"
        print(f"{'':18} ←     +{entry['at'] - history[0]['at']:.1f}s {what} "
              f"{quote(entry['content'], 100)}")

    direct = await bot.send_message(ChatResponse(chat_id=str(ALICE.id), text="bye, Alice!"))
    print(f"\nhost sends 'bye, Alice!' to user {ALICE.id}: "
          f"{'delivered as a DM' if direct else 'failed'}")

    await converse_in_a_thread(standin)


def make_thread_bot(token: str, logger: logging.Logger) -> GuildGate:
    """A second host's wiring: a bot given threads=True, whose question in a
    channel opens a thread, where its answer goes (the message's chat_id is
    the thread) and the conversation goes on without a prefix."""
    bot = GuildGate(token=token, logger=logger, threads=True, thread_archive_minutes=60,
                    activity_name="questions, in threads")

    async def core(message: ChatMessage) -> None:
        await bot.send_message(ChatResponse(chat_id=message.chat_id, text=f"echo: {message.text}"))

    bot.set_message_handler(core)
    return bot


async def converse_in_a_thread(standin) -> None:
    """A bot with threads=True joins (the gateway's messages go to it from
    now on) and answers a question in a thread of its own."""
    presences = len(standin.presences)
    bot = make_thread_bot("offline-demo-token", logging.getLogger("parley.demo.threads"))
    started = asyncio.create_task(bot.start())
    try:
        await standin.wait_presence(presences + 1, timeout=15)
        print("\na bot given threads=True takes over the conversation")
        question = "!how do I deploy?\nI tried it twice"
        asked = await standin.inject_message(question)
        print(f"{'alice in #general':18} says  {quote(question)}")
        await standin.wait_for(lambda: standin.threads_opened, timeout=15)
        thread = standin.threads_opened[0]
        print(f"{'':18} →     bot opened the thread {quote(thread['name'])} on it "
              f"(thread {thread['thread_id']}, archived after "
              f"{thread['auto_archive_duration']} quiet minutes)")
        for said in (None, "and on Fridays?"):
            sent_before = len(standin.sent)
            if said is not None:
                await standin.inject_message(said, channel_id=thread["thread_id"])
                print(f"{'alice in thread':18} says  {quote(said)}")
            await standin.wait_for(lambda: len(standin.sent) > sent_before, timeout=15)
            reply = standin.sent[sent_before]
            where = "in the thread" if reply["channel_id"] == thread["thread_id"] else "elsewhere"
            print(f"{'':18} ←     bot replied {where} {quote(reply['content'])}")
        assert int(asked["id"]) == thread["message_id"]
    finally:
        await bot.stop()
        await asyncio.wait_for(started, 10)


async def run_offline() -> int:
    sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tools"))
    from discord_standin import DiscordStandIn

    heard: list[ChatMessage] = []
    logger = logging.getLogger("parley.demo")
    stopping = stop_on_signals()
    async with DiscordStandIn() as standin:
        print(f"Discord stand-in listening on 127.0.0.1:{standin.port} "
              "(offline demo; set DISCORD_TOKEN to talk to Discord)")
        bot = make_bot("offline-demo-token", logger, slash_command="ask")
        echo = bot._message_handler

        async def core(message: ChatMessage) -> None:
            heard.append(message)
            await echo(message)

        bot.set_message_handler(core)
        started = asyncio.create_task(bot.start())
        conversation = asyncio.create_task(converse(bot, standin, heard))
        waiter = asyncio.create_task(stopping.wait())
        try:
            await asyncio.wait([conversation, started, waiter],
                               return_when=asyncio.FIRST_COMPLETED)
            if not conversation.done():
                if stopping.is_set():
                    print("\nstopping…")
                conversation.cancel()
                await asyncio.wait([conversation])
            waiter.cancel()
        finally:
            await bot.stop()
            await asyncio.wait_for(started, 10)
            print("bot stopped; the connection is closed")
        if not conversation.cancelled():
            conversation.result()  # the conversation's own failure, if any
        elif not stopping.is_set():
            return 1  # start() ended by itself: the adapter has logged why
    return 0


def main() -> int:
    # Line by line, so that the transcript and the log lines stay in order
    # when both go to one pipe.
    sys.stdout.reconfigure(line_buffering=True)
    logging.basicConfig(level=logging.INFO, stream=sys.stderr,
                        format="%(asctime)s %(levelname)-7s %(name)s: %(message)s")
    logging.getLogger("discord").setLevel(logging.WARNING)
    # discord.py warns when PyNaCl, which only its voice support needs, is
    # missing; the adapter uses no voice, so that warning says nothing here.
    logging.getLogger("discord.client").addFilter(
        lambda record: not record.getMessage().startswith("PyNaCl is not installed"))
    token = os.environ.get("DISCORD_TOKEN")
    return asyncio.run(run_online(token) if token else run_offline())


if __name__ == "__main__":
    sys.exit(main())
