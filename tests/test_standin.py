"""The loopback Discord stand-in, driven by a plain discord.Client.

These tests use no parley code: they show that what the adapter's tests run
against behaves like Discord to discord.py itself.
"""

import asyncio
import io
import contextlib

import discord
import pytest
import pytest_asyncio

import discord_standin as standin_mod
import discord_standin.controls

TOKEN = "loopback-token"
# Generous bounds on waits for something the test then asserts, there only
# to turn a hang into a failure; nothing here asserts on how long anything took.
WAIT = 60.0


@pytest_asyncio.fixture
async def standin():
    async with standin_mod.DiscordStandIn() as server:
        yield server


def intents(*, members=False, presences=False):
    value = discord.Intents.default()
    value.message_content = True
    value.members = members
    value.presences = presences
    return value


@contextlib.asynccontextmanager
async def running_client(standin, client_intents=None):
    """Starts a plain discord.Client against the stand-in and waits for
    on_ready; yields it with a queue of the messages it receives."""
    client = discord.Client(intents=client_intents or intents())
    ready = asyncio.Event()
    inbox = asyncio.Queue()

    @client.event
    async def on_ready():
        ready.set()

    @client.event
    async def on_message(message):
        inbox.put_nowait(message)

    task = asyncio.create_task(client.start(TOKEN))
    readied = asyncio.create_task(ready.wait())
    try:
        done, _ = await asyncio.wait({task, readied}, timeout=WAIT,
                                     return_when=asyncio.FIRST_COMPLETED)
        if task in done:
            task.result()  # start() ended early: raise what it raised
        assert ready.is_set(), "client never reached on_ready"
        client.inbox = inbox
        client.start_task = task
        yield client
    finally:
        readied.cancel()
        await client.close()
        await asyncio.wait_for(task, WAIT)


CONNECT_CASES = {
    # name: (intents, whole member list expected, op 8 expected)
    "default": (intents(), False, False),
    "members": (intents(members=True), True, True),
    "members+presences": (intents(members=True, presences=True), True, False),
}


@pytest.mark.asyncio
@pytest.mark.parametrize("case", CONNECT_CASES)
async def test_identify_ready_and_presence(standin, case):
    built_with, all_members, member_request = CONNECT_CASES[case]
    async with running_client(standin, built_with) as client:
        # The handshake: query discord.py asks for, IDENTIFY with its intents.
        assert standin.connections[0]["query"] == {
            "v": "10", "encoding": "json",
            "compress": discord.utils._ActiveDecompressionContext.COMPRESSION_TYPE,
        }
        assert standin.identify["intents"] == built_with.value
        assert standin.identify["token"] != TOKEN and standin.saw_token(TOKEN)
        # discord.py heartbeats at once on HELLO, then identifies.
        gw = discord.gateway.DiscordWebSocket
        assert standin.ops[:2] == [gw.HEARTBEAT, gw.IDENTIFY]

        # READY and GUILD_CREATE made a loaded guild with its text channel.
        assert client.user.id == standin.bot_user.id and client.user.bot
        guild = client.get_guild(standin.guild_id)
        assert guild is not None and not guild.unavailable
        channel = client.get_channel(standin.channel_id)
        assert isinstance(channel, discord.TextChannel) and channel.guild == guild
        assert guild.me is not None and channel.permissions_for(guild.me).send_messages

        # Members: the whole list when the intents let discord.py keep it,
        # asked for with op 8 only when the guild came without it.
        expected = {standin.bot_user.id}
        if all_members:
            expected |= {standin.alice.id, standin.other_bot.id}
        assert {m.id for m in guild.members} == expected
        assert bool(standin.member_requests) == member_request
        assert (gw.REQUEST_MEMBERS in standin.ops) == member_request

        await client.change_presence(
            activity=discord.Activity(type=discord.ActivityType.listening, name="crewMind"))
        presence = await standin.wait_presence()
        assert [(a["type"], a["name"]) for a in presence["activities"]] == [
            (discord.ActivityType.listening.value, "crewMind")]


@pytest.mark.asyncio
@pytest.mark.parametrize("members", [intents(members=True),
                                     intents(members=True, presences=True)])
async def test_members_of_their_own_in_every_guild(members):
    async with standin_mod.DiscordStandIn(guild_count=3, members_per_guild=4) as standin:
        async with running_client(standin, members) as client:
            shared = {standin.bot_user.id, standin.alice.id, standin.other_bot.id}
            seen = []
            for served in standin.guilds:
                guild = client.get_guild(served.id)
                ids = {m.id for m in guild.members}
                assert len(ids) == 7 and shared <= ids and guild.member_count == 7
                seen.append(ids - shared)
            assert all(not (a & b) for i, a in enumerate(seen) for b in seen[i + 1:])


@pytest.mark.asyncio
async def test_injected_messages_reach_on_message(standin):
    alice, other = standin.alice, standin.other_bot
    cases = [
        # (inject_message arguments, expect a guild message)
        (dict(content="hello guild", author=alice, mentions=[standin.bot_user]), True),
        (dict(content="a bot speaks", author=other), True),
        (dict(content="hello by DM", author=alice, guild=False), False),
    ]
    async with running_client(standin) as client:
        for kwargs, in_guild in cases:
            payload = await standin.inject_message(**kwargs)
            message = await asyncio.wait_for(client.inbox.get(), WAIT)
            assert message.id == int(payload["id"])
            assert message.content == kwargs["content"]
            assert message.author.id == kwargs["author"].id
            assert message.author.bot == kwargs["author"].bot
            assert [u.id for u in message.mentions] == [u.id for u in kwargs.get("mentions", [])]
            if in_guild:
                assert message.guild.id == standin.guild_id
                assert message.channel.id == standin.channel_id
                assert isinstance(message.author, discord.Member)
            else:
                assert message.guild is None
                assert isinstance(message.channel, discord.DMChannel)
                assert message.channel.id == standin.dm_channel_id(alice)

        # A reply carries the reference to the message it answers.
        first = standin.injected[0]
        await standin.inject_message("a reply", reference=int(first["id"]))
        reply = await asyncio.wait_for(client.inbox.get(), WAIT)
        assert reply.type is discord.MessageType.reply
        assert reply.reference.message_id == int(first["id"])
        assert reply.reference.channel_id == standin.channel_id


@pytest.mark.asyncio
async def test_sends_are_recorded_and_close_ends_start(standin):
    async with running_client(standin) as client:
        alice = await client.fetch_user(standin.alice.id)
        sent_guild = await client.get_channel(standin.channel_id).send("to the guild")
        sent_dm = await alice.send("to alice")

        # Replying to an inbound DM goes back to the same DM channel.
        await standin.inject_message("ping", guild=False)
        inbound = await asyncio.wait_for(client.inbox.get(), WAIT)
        await inbound.reply("pong")

        with pytest.raises(discord.NotFound):
            await client.fetch_guild(standin.guild_id)
        task = client.start_task

    dm_channel = standin.dm_channel_id(standin.alice)
    assert [(s["channel_id"], s["content"], s["is_dm"], s["recipient_id"]) for s in standin.sent] == [
        (standin.channel_id, "to the guild", False, None),
        (dm_channel, "to alice", True, standin.alice.id),
        (dm_channel, "pong", True, standin.alice.id),
    ]
    assert standin.sent[2]["reference"]["message_id"] == inbound.id
    # discord.py built Messages from the answers, with the ids the stand-in gave.
    assert (sent_guild.id, sent_guild.channel.id) == (standin.sent[0]["message_id"], standin.channel_id)
    assert isinstance(sent_dm.channel, discord.DMChannel) and sent_dm.channel.recipient.id == standin.alice.id

    paths = [(r["method"], r["path"], r["status"]) for r in standin.requests]
    opened = paths.index(("POST", "/users/@me/channels", 200))
    assert opened < paths.index(("POST", f"/channels/{dm_channel}/messages", 200))
    assert ("GET", f"/guilds/{standin.guild_id}", 404) in paths
    assert all(r["authorized"] for r in standin.requests)

    # Leaving running_client closed the client: start() has returned.
    assert task.done() and task.exception() is None


@pytest.mark.asyncio
async def test_dropped_gateway_resumes(standin):
    async with running_client(standin) as client:
        session = standin.session_id
        await standin.drop_gateway(code=4000)
        await standin.wait_for(lambda: standin.connections[-1]["kind"] == "resume" and standin.session_id)

        assert len(standin.connections) == 2
        assert standin.session_id == session == client.ws.session_id
        assert standin.ops.count(discord.gateway.DiscordWebSocket.IDENTIFY) == 1
        payload = await standin.inject_message("after the resume")
        message = await asyncio.wait_for(client.inbox.get(), WAIT)
        assert message.id == int(payload["id"])


@pytest.mark.asyncio
async def test_each_shard_gets_its_own_guilds_and_dms_go_to_shard_0():
    # Two plain clients, one shard each, as two processes of one bot would run.
    async with standin_mod.DiscordStandIn(guild_count=4) as standin:
        clients = [discord.Client(intents=intents(), shard_id=k, shard_count=2) for k in (0, 1)]
        ready = [asyncio.Event() for _ in clients]
        inboxes = [asyncio.Queue() for _ in clients]
        for client, is_ready, inbox in zip(clients, ready, inboxes):
            client.event(_setter("on_ready", is_ready.set))
            client.event(_setter("on_message", inbox.put_nowait))
        tasks = [asyncio.create_task(c.start(TOKEN)) for c in clients]
        try:
            await asyncio.wait_for(asyncio.gather(*(e.wait() for e in ready)), WAIT)
            assert sorted(i["shard"] for i in standin.identifies) == [[0, 2], [1, 2]]
            for k, client in enumerate(clients):
                expected = {g.id for g in standin.guilds if standin_mod.shard_of(g.id, 2) == k}
                assert {g.id for g in client.guilds} == expected and len(expected) == 2
                assert client.shard_id == k

            for guild in standin.guilds:
                payload = await standin.inject_message("hello", guild_id=guild.id)
                shard = standin_mod.shard_of(guild.id, 2)
                message = await asyncio.wait_for(inboxes[shard].get(), WAIT)
                assert (message.id, message.guild.id, message.channel.id) == (
                    int(payload["id"]), guild.id, guild.channel_id)
            await standin.inject_message("psst", guild=False)
            dm = await asyncio.wait_for(inboxes[0].get(), WAIT)
            assert dm.guild is None and dm.content == "psst"
            # A last message on each shard comes next on its own connection:
            # nothing else was sent to either client before it.
            for shard in (0, 1):
                guild = next(g for g in standin.guilds if standin_mod.shard_of(g.id, 2) == shard)
                await standin.inject_message("last", guild_id=guild.id)
                last = await asyncio.wait_for(inboxes[shard].get(), WAIT)
                assert (last.content, last.guild.id) == ("last", guild.id)
            assert inboxes[0].empty() and inboxes[1].empty()

            # Sending is REST: either client posts to any guild's channel.
            other = standin.guilds[1]
            await clients[1 - standin_mod.shard_of(other.id, 2)].get_partial_messageable(
                other.channel_id).send("across shards")
            assert (standin.sent[-1]["channel_id"], standin.sent[-1]["guild_id"]) == (
                other.channel_id, other.id)
        finally:
            for client in clients:
                await client.close()
            await asyncio.wait_for(asyncio.gather(*tasks), WAIT)


def _setter(name, action):
    async def handler(*args):
        action(*args)
    handler.__name__ = name
    return handler


@pytest.mark.asyncio
async def test_answers_as_discord_does(standin):
    async with running_client(standin) as client:
        carol = standin_mod.CAROL
        await standin.inject_message("hi from outside every guild", author=carol, guild=False)
        inbound = await asyncio.wait_for(client.inbox.get(), WAIT)
        assert inbound.guild is None and inbound.author.id == carol.id
        assert carol.id not in {m.id for m in client.get_guild(standin.guild_id).members}

        unknown = 123456789
        refusals = [
            # (call, exception, status, Discord's code)
            (lambda: client.fetch_channel(unknown), discord.NotFound, 404, 10003),
            (lambda: client.fetch_user(unknown), discord.NotFound, 404, 10013),
            (lambda: client.get_partial_messageable(unknown).send("x"), discord.NotFound, 404, 10003),
            (lambda: client.get_channel(standin.channel_id).send(""), discord.HTTPException, 400, 50006),
            (lambda: client.get_channel(standin.channel_id).send("x" * 2001),
             discord.HTTPException, 400, 50035),
        ]
        for call, error, status, code in refusals:
            with pytest.raises(error) as info:
                await call()
            assert (info.value.status, info.value.code) == (status, code)
        fetched = await client.fetch_channel(inbound.channel.id)
        assert isinstance(fetched, discord.DMChannel) and fetched.recipient.id == carol.id

        # Once discord.py has seen the rate-limit headers, posts to one channel
        # overlap; a 429 is retried after its retry_after.
        channel = client.get_channel(standin.channel_id)
        standin.rate_limit(1)
        await channel.send("first")
        standin.hold_messages()
        posts = [asyncio.create_task(channel.send(text)) for text in "abc"]
        await standin.wait_for(lambda: standin.messages_in_flight == 3)
        standin.release_messages()
        await asyncio.gather(*posts)
        assert sorted(s["content"] for s in standin.sent) == ["a", "b", "c", "first"]
        assert [r["status"] for r in standin.requests if r["method"] == "POST"] == [
            404, 400, 400, 429, 200, 200, 200, 200]
        assert standin.most_in_flight[standin.channel_id] == 3 and standin.open_connections == 1


@pytest.mark.asyncio
@pytest.mark.parametrize("refuse, error", [
    (lambda standin: standin.reject_token(TOKEN), discord.LoginFailure),
    (lambda standin: standin.close_on_identify(4014), discord.PrivilegedIntentsRequired),
])
async def test_refused_logins(standin, refuse, error):
    refuse(standin)
    client = discord.Client(intents=intents())
    with pytest.raises(error):
        await asyncio.wait_for(client.start(TOKEN), WAIT)
    await client.close()
    await standin.wait_for(lambda: standin.open_connections == 0)
    assert not any(TOKEN in str(r) for r in standin.requests)


# Each fault by its name and by its former one: the next post is answered so,
# and discord.py's retry of it goes through.
NEXT_POST_FAULTS = {
    "rate_limit": (lambda standin: standin.rate_limit(1), 429),
    "rate_limit_next (former name)": (lambda standin: standin.rate_limit_next(1), 429),
    "server_error": (lambda standin: standin.server_error(1, 502), 502),
    "fail_next (former name)": (lambda standin: standin.fail_next(1, 502), 502),
}


@pytest.mark.asyncio
@pytest.mark.parametrize("case", NEXT_POST_FAULTS)
async def test_a_fault_answers_the_next_post(standin, case):
    fault, status = NEXT_POST_FAULTS[case]
    async with running_client(standin) as client:
        fault(standin)
        await client.get_channel(standin.channel_id).send("through")
    assert [r["status"] for r in standin.requests if r["method"] == "POST"] == [status, 200]
    assert [s["content"] for s in standin.sent] == ["through"]


@pytest.mark.asyncio
async def test_what_a_test_asks_of_the_world(standin):
    unknown = 1000000000000099999
    assert (standin.known_user(standin_mod.ALICE.id), standin.known_user(unknown)) == (
        standin_mod.ALICE, None)
    guild = standin.add_guild("lab")
    general = standin.add_channel(guild, "general")
    ideas = standin.add_channel(guild, "ideas", parent=general)
    bob = standin.add_user("bob")
    assert standin.known_user(bob.id) == bob
    assert standin.dm_channel_of(bob.id) is None
    dm = standin.add_dm(bob)
    assert standin.dm_channel_of(bob.id) == dm.id
    carol = standin_mod.CAROL  # known once a DM with her is made
    assert (standin.known_user(carol.id), standin.dm_channel_of(carol.id)) == (None, None)
    made = standin.dm_channel_id(carol)
    assert standin.dm_channel_of(carol.id) == made and standin.known_user(carol.id) == carol
    assert [standin.named_channel(c.id) for c in (general, ideas, dm)] == [general, ideas, dm]
    assert (ideas.kind, ideas.parent_id, dm.recipient) == ("thread", general.id, bob)
    assert standin.named_channel(standin.channel_id) is None  # the fixed guild's, not named


def test_while_pointed_at_a_client_waits_briefly_for_its_guilds_unless_given_its_own():
    before = discord.Client.__init__
    with standin_mod.pointing_discord_at("http://127.0.0.1:9/api/v10", "ws://127.0.0.1:9/"):
        plain = discord.Client(intents=intents())
        own = discord.Client(intents=intents(), guild_ready_timeout=5)
        sharded = discord.AutoShardedClient(intents=intents(), shard_count=2)
        assert discord.Client.__init__ is not before
    assert plain._connection.guild_ready_timeout == standin_mod.GUILD_READY_TIMEOUT < 2.0
    assert sharded._connection.guild_ready_timeout == standin_mod.GUILD_READY_TIMEOUT
    assert own._connection.guild_ready_timeout == 5
    assert discord.Client.__init__ is before
    assert discord.Client(intents=intents())._connection.guild_ready_timeout == 2.0


def test_while_pointed_at_a_client_identifies_its_shards_without_discords_pause():
    class Paced(discord.AutoShardedClient):
        async def before_identify_hook(self, shard_id, *, initial=False):
            pass

    with standin_mod.pointing_discord_at("http://127.0.0.1:9/api/v10", "ws://127.0.0.1:9/"):
        sharded = discord.AutoShardedClient(intents=intents(), shard_count=2)
        own = Paced(intents=intents(), shard_count=2)
    later = discord.AutoShardedClient(intents=intents(), shard_count=2)
    assert sharded.before_identify_hook is discord_standin.controls._identify_at_once
    # A class's own hook is left alone, and so is every client made after.
    assert own.before_identify_hook.__func__ is Paced.before_identify_hook
    assert later.before_identify_hook.__func__ is discord.Client.before_identify_hook


def test_the_dm_channels_opened_on_first_use_have_the_same_ids_on_every_run():
    runs = []
    for _ in range(2):
        standin = standin_mod.DiscordStandIn()
        runs.append([standin.dm_channel_id(u) for u in (standin_mod.ALICE, standin_mod.CAROL,
                                                        standin_mod.ALICE)])
    assert runs[0] == runs[1]
    assert runs[0][0] == runs[0][2] != runs[0][1]


async def test_roles_everyone_and_the_message_replied_to_as_discord_sends_them():
    async with standin_mod.DiscordStandIn(guild_count=0) as standin:
        lab = standin.add_guild("lab")
        general = standin.add_channel(lab, "general")
        crew = standin.add_role(lab, "crew")
        alice, bob = standin.add_user("alice"), standin.add_user("bob")
        standin.add_member(lab, alice, [crew])
        standin.add_member(lab, bob)
        async with running_client(standin) as client:
            guild = client.get_guild(lab.id)
            # Every guild has the bot's managed role, which the bot holds.
            assert guild.self_role.id == standin_mod.bot_role(lab.id).id
            assert guild.self_role.tags.bot_id == standin.bot_user.id
            assert guild.me.get_role(guild.self_role.id) is not None
            say = standin.inject_message
            cases = [
                # (text, author, role mentions, mention_everyone, the author's role ids)
                ("@everyone meeting", alice, [], True, [crew.id]),
                ("@here anyone?", bob, [], True, []),
                (f"{crew.mention} lunch", bob, [crew], False, []),
                ("no one at all", alice, [], False, [crew.id]),
            ]
            for text, author, roles, everyone, held in cases:
                await say(text, author=author, channel_id=general.id, role_mentions=roles)
                message = await asyncio.wait_for(client.inbox.get(), WAIT)
                assert message.mention_everyone is everyone
                assert [r.id for r in message.role_mentions] == [r.id for r in roles]
                assert [r.id for r in message.author.roles if r != guild.default_role] == held
            # In a DM no @everyone reaches anyone.
            await say("@everyone psst", author=alice, guild=False)
            assert (await asyncio.wait_for(client.inbox.get(), WAIT)).mention_everyone is False

            # A reply carries the message replied to, as discord.py resolves it;
            # one to a deleted message, Discord's null.
            posted = await client.get_channel(general.id).send("an answer")
            await say("thanks", author=alice, channel_id=general.id, reference=posted.id)
            reply = await asyncio.wait_for(client.inbox.get(), WAIT)
            assert reply.reference.resolved.author == client.user
            assert reply.reference.resolved.content == "an answer"
            standin.delete_message(posted.id)
            await say("still there?", author=alice, channel_id=general.id, reference=posted.id)
            reply = await asyncio.wait_for(client.inbox.get(), WAIT)
            assert isinstance(reply.reference.resolved, discord.DeletedReferencedMessage)


async def test_uploads_keep_each_files_name_and_bytes(standin):
    """A post and an edit with files come multipart; each file's name and
    bytes are kept, and refuse_uploads() answers the next one as too large."""
    async with running_client(standin) as client:
        channel = client.get_channel(standin.channel_id)
        message = await channel.send("with files", files=[
            discord.File(io.BytesIO(b"\x00\x01"), filename="a.bin"),
            discord.File(io.BytesIO("é".encode()), filename="b.txt")])
        await message.edit(content="edited", attachments=[discord.File(io.BytesIO(b"c"), "c.md")])
        standin.refuse_uploads()
        with pytest.raises(discord.HTTPException) as refused:
            await channel.send("refused", file=discord.File(io.BytesIO(b"big"), "big.bin"))
        plain = await channel.send("no files")
    assert (refused.value.status, refused.value.code) == (413, 40005)
    assert [(s["content"], s["files"], s["uploads"]) for s in standin.sent] == [
        ("with files", ["a.bin", "b.txt"], [("a.bin", b"\x00\x01"), ("b.txt", "é".encode())]),
        ("no files", [], [])]
    assert [(h["content"], h["files"]) for h in standin.message_history[message.id]] == [
        ("with files", [("a.bin", b"\x00\x01"), ("b.txt", "é".encode())]),
        ("edited", [("c.md", b"c")])]
    assert [a.size for a in message.attachments] == [2, 2]
    assert standin.message_history[plain.id][0]["files"] == []
