"""Who the bot answers, through the real discord.py against the loopback
stand-in: what discord.py makes of @everyone, role mentions, replies,
threads, members' roles and slash invocations is what the adapter reads."""

import asyncio

import pytest

import discord_standin
from conftest import WAIT, heard_up_to, live_bot
from discord_standin import BOT_USER, bot_role
from parley.base import ChatResponse

TOKEN = "audience-roundtrip-s3cret-token"
REFUSAL = "This bot does not answer here."


def world(standin):
    """A guild "lab" (#general, #help with a thread "q", #random with a
    thread "t"), a guild "far" (#hall), the role crew; alice (crew) and bob
    in lab, alice in far too."""
    lab = standin.add_guild("lab")
    far = standin.add_guild("far")
    crew = standin.add_role(lab, "crew")
    places = {"general": standin.add_channel(lab, "general"),
              "help": standin.add_channel(lab, "help"),
              "random": standin.add_channel(lab, "random"),
              "hall": standin.add_channel(far, "hall")}
    places["q"] = standin.add_channel(lab, "q", parent=places["help"])
    places["t"] = standin.add_channel(lab, "t", parent=places["general"])
    alice, bob = standin.add_user("alice"), standin.add_user("bob")
    standin.add_member(lab, alice, [crew])
    standin.add_member(lab, bob)
    standin.add_member(far, alice)
    return lab, crew, places, alice, bob


async def test_ways_of_addressing_the_bot_through_the_real_library(adapter_log):
    logger, lines = adapter_log
    async with discord_standin.DiscordStandIn(guild_count=0) as standin:
        lab, crew, places, alice, bob = world(standin)
        general, help_, q = places["general"].id, places["help"].id, places["q"].id
        role = bot_role(lab.id)
        settings = dict(role_mention_addresses=True, reply_addresses=True,
                        free_response_channel_ids=[help_])
        async with live_bot(standin, logger, settings, token=TOKEN) as (bot, inbox):
            say = standin.inject_message
            announcement = await say("@everyone meeting at five", author=alice, channel_id=general)
            assert announcement["mention_everyone"] is True
            await say("@here anyone around?", author=bob, channel_id=general)
            await say(f"@everyone {BOT_USER.mention} status", author=alice, channel_id=general,
                      mentions=[BOT_USER])
            await say(f"{role.mention} what time is it", author=bob, channel_id=general,
                      role_mentions=[role])
            await say(f"<@&{crew.id}> lunch?", author=bob, channel_id=general, role_mentions=[crew])
            assert await bot.send_message(ChatResponse(chat_id=str(general), text="pong"))
            mine = standin.sent[-1]["message_id"]
            await say("thanks", author=alice, channel_id=general, reference=mine)
            await say("me too", author=bob, channel_id=general, reference=int(announcement["id"]))
            await say("how do I start", author=alice, channel_id=help_)
            await say(f"{BOT_USER.mention} in the thread", author=bob, channel_id=q,
                      mentions=[BOT_USER])
            await say("just chatting", author=alice, channel_id=general)
            await say("!done", author=alice, channel_id=general)
            heard = await heard_up_to(inbox, "done")
    assert [(r.chat_id, r.user_id, r.text) for r in heard] == [
        (str(general), str(alice.id), "@everyone  status"),
        (str(general), str(bob.id), "what time is it"),
        (str(general), str(alice.id), "thanks"),
        (str(help_), str(alice.id), "how do I start"),
        (str(q), str(bob.id), "in the thread"),
        (str(general), str(alice.id), "done"),
    ]
    assert all(level == "INFO" for level, _ in lines)


@pytest.mark.parametrize("settings, reaches", [({}, False), (dict(everyone_addresses=True), True)],
                         ids=["default", "everyone_addresses"])
async def test_everyone_reaches_the_host_only_when_asked(adapter_log, settings, reaches):
    logger, _ = adapter_log
    async with discord_standin.DiscordStandIn(guild_count=0) as standin:
        lab, crew, places, alice, bob = world(standin)
        general = places["general"].id
        async with live_bot(standin, logger, settings, token=TOKEN) as (bot, inbox):
            await standin.inject_message("@everyone meeting", author=alice, channel_id=general)
            await standin.inject_message("!done", author=alice, channel_id=general)
            heard = await heard_up_to(inbox, "done")
    assert [r.text for r in heard] == (["@everyone meeting"] if reaches else []) + ["done"]



async def test_where_and_for_whom_the_bot_listens_through_the_real_library(adapter_log):
    logger, lines = adapter_log
    async with discord_standin.DiscordStandIn(guild_count=0) as standin:
        lab, crew, places, alice, bob = world(standin)
        general = places["general"].id
        settings = dict(allowed_guild_ids=lab.id, allowed_channel_ids=[general],
                        allowed_role_ids=[crew.id], direct_messages="deny", typing=True)
        inbox = asyncio.Queue()

        def shown_host(bot):
            async def host(record):
                # Done once its typing post is answered: a handler done
                # before that gives the indicator up, its post cancelled.
                await asyncio.gather(*[
                    t for t in asyncio.all_tasks()
                    if not t.done() and t.get_coro().__qualname__ == "Typing.__aenter__"],
                    return_exceptions=True)
                inbox.put_nowait(record)
            return host

        async with live_bot(standin, logger, settings, token=TOKEN, host=shown_host):
            say = standin.inject_message
            await say("!from bob", author=bob, channel_id=general)
            await say("!far away", author=alice, channel_id=places["hall"].id)
            await say("!at random", author=alice, channel_id=places["random"].id)
            await say("!in the thread", author=alice, channel_id=places["t"].id)
            await say("!in another thread", author=alice, channel_id=places["q"].id)
            await say("hello by DM", author=alice, guild=False)
            await say("!done", author=alice, channel_id=general)
            heard = await heard_up_to(inbox, "done")
        typed = list(standin.typing)
    assert [r.text for r in heard] == ["in the thread", "done"]
    # The refused messages cost no typing and no line.
    assert typed == [places["t"].id, general]
    assert [text for _, text in lines if "from bob" in text or "DM" in text] == []


async def test_invocations_follow_the_same_rules(adapter_log):
    logger, lines = adapter_log
    async with discord_standin.DiscordStandIn(guild_count=0) as standin:
        lab, crew, places, alice, bob = world(standin)
        general = places["general"].id
        settings = dict(slash_command="ask", allowed_channel_ids=[general],
                        allowed_role_ids=crew.id, direct_messages="deny")
        async with live_bot(standin, logger, settings, token=TOKEN) as (bot, inbox):
            await standin.wait_for(lambda: standin.command_writes, timeout=WAIT)
            invoke = standin.inject_interaction
            refused = [await invoke("from bob", author=bob, channel_id=general),
                       await invoke("at random", author=alice, channel_id=places["random"].id),
                       await invoke("by DM", author=alice, guild=False)]
            admitted = [await invoke("in the thread", author=alice, channel_id=places["t"].id),
                        await invoke("done", author=alice, channel_id=general)]
            heard = [await asyncio.wait_for(inbox.get(), WAIT) for _ in admitted]
            await standin.wait_for(lambda: len(standin.interaction_responses) >= 5, timeout=WAIT)
            answers = {r["interaction_id"]: (r["kind"], r["type"], r["content"], r["ephemeral"])
                       for r in standin.interaction_responses}
    assert [r.text for r in heard] == ["in the thread", "done"]
    assert [answers[r["id"]] for r in refused] == [("callback", 4, REFUSAL, True)] * 3
    assert [answers[r["id"]] for r in admitted] == [("callback", 5, None, False)] * 2
    assert not any("from bob" in text for _, text in lines)


# --- the host test kit ------------------------------------------------------------------
# What a host's own test looks like with the plugin's fixtures: roles, members
# holding them, @everyone and a reply to the bot, as a user writes them.

def echo(bot):
    async def core(message):
        target = message.chat_id if message.is_group else message.user_id
        await bot.send_message(ChatResponse(chat_id=target, text="you said: " + message.text))
    return core


def test_the_test_kit_knows_roles_everyone_and_replies(standin_world, guildgate_bot):
    lab = standin_world.guild("lab")
    general = lab.text_channel("general")
    crew = lab.role("crew")
    alice, bob = lab.member("alice", roles=[crew]), lab.member("bob")

    async def talk():
        async with guildgate_bot(echo, allowed_role_ids=[crew.id], role_mention_addresses=True,
                                 reply_addresses=True) as bot:
            await alice.says(general, "@everyone standup in five")  # an announcement
            await bob.says(general, "!hello")                      # not of the crew
            await alice.says(general, f"{lab.bot_role.mention} hello")
            reply = await bot.expect_reply(general, "you said: hello")
            await alice.says(general, "thanks", reply_to=reply)    # a reply to the bot
            await bot.expect_reply(general, "you said: thanks")

    asyncio.run(talk())
    said = standin_world.standin.injected
    assert [m["mention_everyone"] for m in said] == [True, False, False, False]
    assert said[2]["mention_roles"] == [str(lab.bot_role.id)]
    assert said[3]["referenced_message"]["author"]["id"] == str(BOT_USER.id)
