"""A thread per conversation and what a reply quotes, through the real
discord.py against the loopback stand-in: the thread discord.py's
create_thread opens is where the host's answer goes, and the quoted message
is the one discord.py resolved."""

import pytest

from parley.base import ChatResponse


def answering(heard):
    """A host that keeps every ChatMessage in `heard` and answers it in its chat."""
    def host(adapter):
        async def core(message):
            heard.append(message)
            await adapter.send_message(ChatResponse(chat_id=message.chat_id,
                                                    text="re: " + message.text))
        return core
    return host


@pytest.fixture
def lab(standin_world):
    lab = standin_world.guild("lab")
    general = lab.text_channel("general")
    return {"guild": lab, "general": general, "ideas": general.thread("ideas"),
            "mine": general.thread("earlier", by=standin_world.me), "alice": lab.member("alice")}


async def test_a_question_opens_a_thread_where_the_conversation_goes_on(standin_world,
                                                                        guildgate_bot, lab):
    general, ideas, mine, alice = lab["general"], lab["ideas"], lab["mine"], lab["alice"]
    heard = []
    async with guildgate_bot(answering(heard), threads=True, thread_archive_minutes=60) as bot:
        said = await alice.says(general, "!how do I deploy?\nI tried twice")
        thread = await bot.opened_thread(said)
        await bot.expect_reply(thread, "re: how do I deploy?\nI tried twice")
        await alice.says(thread, "and on Fridays?")   # the bot's thread: no prefix needed
        await bot.expect_reply(thread, "re: and on Fridays?")
        await alice.says(mine, "still there?")        # a thread it opened before
        await bot.expect_reply(mine, "re: still there?")
        await alice.says(ideas, "just chatting")      # someone else's thread
        await alice.says(ideas, "!ping")              # addressed there: no thread in a thread
        await bot.expect_reply(ideas, "re: ping")
        await alice.says(alice.dm, "psst")            # a DM opens none
        await bot.expect_reply(alice.dm, "re: psst")
    assert not any(s["channel_id"] == general.id for s in standin_world.standin.sent)
    assert (thread.kind, thread.name, thread.parent) == ("thread", "how do I deploy?", general)
    assert str(thread.id) == said.id  # Discord gives a message's thread the message's id
    opened = standin_world.standin.threads_opened
    assert [(t["channel_id"], t["name"], t["auto_archive_duration"]) for t in opened] == [
        (general.id, "how do I deploy?", 60)]

    def in_thread(chat):
        return {"guild_id": str(lab["guild"].id), "channel_id": str(chat.id),
                "parent_id": str(general.id)}

    assert [(m.text, m.chat_id, m.is_group, m.raw_data) for m in heard] == [
        ("how do I deploy?\nI tried twice", str(thread.id), True, in_thread(thread)),
        ("and on Fridays?", str(thread.id), True, in_thread(thread)),
        ("still there?", str(mine.id), True, in_thread(mine)),
        ("ping", str(ideas.id), True, in_thread(ideas)),
        ("psst", str(alice.dm.id), False, {"guild_id": "", "channel_id": str(alice.dm.id)}),
    ]


NAMES = [
    # (what alice says, the settings besides threads=True, the thread's name)
    ("!  spaced out  \nsecond line", {}, "spaced out"),
    ("!" + "x" * 150, {}, "x" * 100),
    ("!" + "é" * 99 + " and the rest", {}, "é" * 99),
    ("!first\r\nsecond", {}, "first"),
    ("!one\u2028two", {}, "one"),
    ("!one\x1ftwo\x1ethree", {}, "one\x1ftwo"),  # a unit separator breaks no line
    ("!one\x85two", {}, "one"),
    ("!\U0001f642 one\x0btwo", {}, "\U0001f642 one"),
    ("!\n\nbelow two blank lines", {}, "below two blank lines"),
    ("!a question", {"thread_archive_minutes": 10080}, "a question"),
]


@pytest.mark.parametrize("text, settings, name", NAMES, ids=[repr(c[0][:20]) for c in NAMES])
async def test_the_thread_is_named_after_the_first_line(standin_world, guildgate_bot, lab, text,
                                                        settings, name):
    general, alice = lab["general"], lab["alice"]
    heard = []
    async with guildgate_bot(answering(heard), threads=True, **settings) as bot:
        said = await alice.says(general, text)
        thread = await bot.opened_thread(said)
        await bot.next_reply(thread)
    opened, = standin_world.standin.threads_opened
    assert (opened["name"], thread.name) == (name, name)
    # Always passed, so that the channel's own default does not apply.
    assert opened["payload"]["auto_archive_duration"] == settings.get("thread_archive_minutes",
                                                                       1440)


async def test_a_message_of_attachments_only_names_its_thread_after_the_author(
        standin_world, guildgate_bot, lab):
    general, alice = lab["general"], lab["alice"]
    heard = []
    async with guildgate_bot(answering(heard), threads=True, attachments=True) as bot:
        said = await alice.says(general, standin_world.me.mention, attachments=["chart.png"])
        thread = await bot.opened_thread(said)
        await bot.next_reply(thread)
    assert thread.name == "Alice" and heard[0].text == "" and heard[0].chat_id == str(thread.id)


async def test_without_threads_no_thread_is_opened_and_nothing_is_added(standin_world,
                                                                       guildgate_bot, lab):
    general, mine, alice = lab["general"], lab["mine"], lab["alice"]
    heard = []
    async with guildgate_bot(answering(heard), threads=False) as bot:
        await alice.says(general, "!hello")
        await bot.expect_reply(general, "re: hello")
        await alice.says(mine, "no prefix in the bot's thread")   # not for the bot without threads
        await alice.says(mine, "!with one")
        await bot.expect_reply(mine, "re: with one")
    standin = standin_world.standin
    assert standin.threads_opened == []
    assert not any(r["path"].endswith("/threads") for r in standin.requests)
    assert [(m.chat_id, m.raw_data) for m in heard] == [
        (str(general.id), {"guild_id": str(lab["guild"].id), "channel_id": str(general.id)}),
        (str(mine.id), {"guild_id": str(lab["guild"].id), "channel_id": str(mine.id)}),
    ]


REFUSALS = [
    # (status the channel answers with, thread requests after three messages)
    (403, 1),   # a permission the bot lacks: not asked again
    (400, 3),   # another error: asked again with the next message
]


@pytest.mark.parametrize("status, asked", REFUSALS)
async def test_a_refused_thread_is_logged_once_and_the_message_stays_in_its_channel(
        standin_world, guildgate_bot, lab, adapter_log, status, asked):
    general, alice = lab["general"], lab["alice"]
    logger, lines = adapter_log
    heard = []
    standin_world.refuse_threads(general, status)
    async with guildgate_bot(answering(heard), logger=logger, threads=True) as bot:
        for text in ("one", "two", "three"):
            await alice.says(general, "!" + text)
            await bot.expect_reply(general, "re: " + text)
        standin_world.refuse_threads(general, None)
        said = await alice.says(general, "!four")
        if status == 403:
            # Remembered until stop(): the channel is not asked again.
            await bot.expect_reply(general, "re: four")
        else:
            thread = await bot.opened_thread(said)
            await bot.expect_reply(thread, "re: four")
    standin = standin_world.standin
    requests = [r for r in standin.requests if r["path"].startswith(f"/channels/{general.id}/")
                and r["path"].endswith("/threads")]
    assert len(requests) == asked + (status != 403)
    assert [m.chat_id for m in heard[:3]] == [str(general.id)] * 3
    assert all("parent_id" not in m.raw_data for m in heard[:3])
    refused = [(level, text) for level, text in lines if "thread" in text]
    assert len(refused) == 1 and refused[0][0] == "ERROR"
    assert refused[0][1].startswith(f"Cannot open a thread in channel {general.id}, the "
                                    f"conversation stays in the channel: {status} ")


REPLIES = [
    # (what alice replies to, quoted (the gateway includes it), reply keys expected)
    ("the bot's answer", True, "bot"),
    ("her own message", True, "alice"),
    ("her own message", False, "alice"),      # found in discord.py's message cache
    ("a deleted message", True, None),        # discord.DeletedReferencedMessage
    ("a message never seen", True, None),     # not resolved at all
]


@pytest.mark.parametrize("target, quoted, author", REPLIES,
                         ids=[f"{c[0]}-{'quoted' if c[1] else 'bare'}" for c in REPLIES])
async def test_a_reply_carries_what_it_quotes(standin_world, guildgate_bot, lab, target, quoted,
                                              author):
    general, alice = lab["general"], lab["alice"]
    heard = []
    async with guildgate_bot(answering(heard), reply_context=True) as bot:
        first = await alice.says(general, "!what is a thread?")
        answer = await bot.expect_reply(general, "re: what is a thread?")
        replied = {"the bot's answer": answer.id, "her own message": first.id,
                   "a deleted message": answer.id, "a message never seen": 1000000000000999999}
        if target == "a deleted message":
            standin_world.standin.delete_message(answer.id)
        requests = len(standin_world.standin.requests)
        await alice.says(general, "!why?", reply_to=replied[target], quoted=quoted)
        await bot.expect_reply(general, "re: why?")
        # Never a request to read the quoted message.
        assert not any(r["method"] == "GET" for r in standin_world.standin.requests[requests:])
    reply = heard[-1].raw_data
    expected = {
        "bot": {"reply_to_text": "re: what is a thread?",
                "reply_to_user_id": str(standin_world.me.id), "reply_to_bot": True},
        "alice": {"reply_to_text": "!what is a thread?", "reply_to_user_id": str(alice.id),
                  "reply_to_bot": False},
    }.get(author, {})
    assert {k: v for k, v in reply.items() if k.startswith("reply_to")} == expected
    assert list(reply)[:2] == ["guild_id", "channel_id"]
    assert heard[0].raw_data == {"guild_id": str(lab["guild"].id), "channel_id": str(general.id)}


async def test_a_quoted_message_past_the_cache_is_not_resolved(standin_world, guildgate_bot, lab):
    general, alice = lab["general"], lab["alice"]
    heard = []
    async with guildgate_bot(answering(heard), reply_context=True, max_messages=None) as bot:
        first = await alice.says(general, "!remember this")
        await bot.next_reply(general)
        await alice.says(general, "!and this?", reply_to=first, quoted=False)
        await bot.expect_reply(general, "re: and this?")
    assert not any(k.startswith("reply_to") for k in heard[-1].raw_data)
    assert heard[-1].reply_to == str(first.id)


async def test_threads_and_reply_context_together(standin_world, guildgate_bot, lab):
    general, alice = lab["general"], lab["alice"]
    heard = []
    async with guildgate_bot(answering(heard), threads=True, reply_context=True,
                             reply_references=True) as bot:
        said = await alice.says(general, "!start here")
        thread = await bot.opened_thread(said)
        answer = await bot.expect_reply(thread, "re: start here")
        await alice.says(thread, "why so?", reply_to=answer)
        await bot.expect_reply(thread, "re: why so?")
    assert standin_world.standin.threads_opened[0]["thread_id"] == thread.id
    raw = heard[-1].raw_data
    assert list(raw) == ["guild_id", "channel_id", "parent_id", "message_id", "reply_to_text",
                         "reply_to_user_id", "reply_to_bot"]
    assert (raw["channel_id"], raw["parent_id"], raw["reply_to_text"], raw["reply_to_bot"]) == (
        str(thread.id), str(general.id), "re: start here", True)


# --- the stand-in's threads, as a plain discord.Client sees them ------------------

async def test_the_stand_in_opens_and_refuses_threads_as_discord_does(standin_world, lab):
    import asyncio

    import discord

    general, ideas, alice = lab["general"], lab["ideas"], lab["alice"]
    intents = discord.Intents.default()
    intents.message_content = True
    client = discord.Client(intents=intents)
    inbox, ready, created = asyncio.Queue(), asyncio.Event(), asyncio.Queue()

    async def on_ready():
        ready.set()

    async def on_message(message):
        inbox.put_nowait(message)

    async def on_thread_create(thread):
        created.put_nowait(thread)

    for handler in (on_ready, on_message, on_thread_create):
        client.event(handler)
    running = asyncio.create_task(client.start("plain-client-token"))
    try:
        await asyncio.wait_for(ready.wait(), 60)
        said = await alice.says(general, "a question")
        message = await asyncio.wait_for(inbox.get(), 60)

        refusals = [
            # (what is asked, the status and Discord's error code it is answered with)
            (dict(name="x" * 101), 400, 50035),
            (dict(name="ok", auto_archive_duration=90), 400, 50035),
        ]
        for options, status, code in refusals:
            with pytest.raises(discord.HTTPException) as refused:
                await message.create_thread(**options)
            assert (refused.value.status, refused.value.code) == (status, code), options

        thread = await message.create_thread(name="the question", auto_archive_duration=4320)
        announced = await asyncio.wait_for(created.get(), 60)
        assert (thread.id, announced.id, thread.parent_id, thread.owner_id) == (
            int(said.id), int(said.id), general.id, client.user.id)
        assert (thread.name, thread.auto_archive_duration) == ("the question", 4320)
        assert client.get_channel(thread.id) is announced  # in discord.py's cache since THREAD_CREATE
        with pytest.raises(discord.HTTPException) as again:
            await message.create_thread(name="twice")
        assert (again.value.status, again.value.code) == (400, 160004)

        await alice.says(standin_world.channel(thread.id), "inside it")
        inside = await asyncio.wait_for(inbox.get(), 60)
        assert inside.channel is announced and inside.content == "inside it"
        with pytest.raises(discord.HTTPException) as nested:
            await inside.create_thread(name="a thread in a thread")
        assert (nested.value.status, nested.value.code) == (400, 50024)

        standin_world.refuse_threads(general)
        await alice.says(general, "another question")
        other = await asyncio.wait_for(inbox.get(), 60)
        with pytest.raises(discord.Forbidden) as forbidden:
            await other.create_thread(name="refused")
        assert (forbidden.value.status, forbidden.value.code) == (403, 50013)

        await alice.says(ideas, "in someone's thread")
        theirs = await asyncio.wait_for(inbox.get(), 60)
        assert isinstance(theirs.channel, discord.Thread)
        assert theirs.channel.owner_id != client.user.id
    finally:
        await client.close()
        await asyncio.wait_for(running, 60)
    assert [t["thread_id"] for t in standin_world.standin.threads_opened] == [int(said.id)]


async def test_the_bot_types_in_the_thread_it_opened(standin_world, guildgate_bot, lab):
    general, alice = lab["general"], lab["alice"]
    heard = []
    async with guildgate_bot(answering(heard), threads=True, typing=True) as bot:
        said = await alice.says(general, "!think about it")
        thread = await bot.opened_thread(said)
        await bot.expect_reply(thread, "re: think about it")
    # The indicator is the thread's, where the answer goes (and ends it).
    assert standin_world.standin.typing == [thread.id]
