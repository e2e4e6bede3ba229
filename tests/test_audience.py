"""Who the bot answers, against the recording Discord library: @everyone and
@here alone do not address it (everyone_addresses=True keeps the old rule),
the opt-in ways of addressing it (its managed role's mention, a reply to it,
free-response channels), and where and for whom it listens (the allowed_*
lists, direct_messages), checked at construction and applied to every
message. Slash invocations and the round trips through the real discord.py
are in test_audience_roundtrip.py."""

import pytest

import fakes
from conftest import Boom, assert_balanced, module_entries, started

TOKEN = "audience-s3cret-token"
BOT = 1000000000000000001  # the fake client's own user id
BOT_ROLE = fakes.Role(6000, "parley-bot")  # the bot's managed role in guild 4000
CREW = fakes.Role(7000, "crew")
OTHER_ROLE = fakes.Role(7001, "guests")
ALICE = fakes.Member(2000, "alice", "Alice", roles=[CREW])
BOB = fakes.Member(2001, "bob", "Bob", roles=[OTHER_ROLE])
ALICE_BY_DM = fakes.User(2000, "alice", "Alice")  # in a DM the author is no member
HELPER_BOT = fakes.Member(2002, "helper", "Helper", bot=True)
WEBHOOK_AUTHOR = fakes.User(2003, "hook", "Hook")  # a webhook's author holds no roles

GUILD, OTHER_GUILD = 4000, 4001
CHANNEL, OTHER_CHANNEL, THREAD, FOREIGN_CHANNEL, DM = 3000, 3001, 3100, 3002, 5000


def channel_of(where):
    return {"channel": fakes.Channel(CHANNEL), "other channel": fakes.Channel(OTHER_CHANNEL),
            "thread": fakes.Thread(THREAD, parent_id=CHANNEL),
            "other thread": fakes.Thread(3101, parent_id=OTHER_CHANNEL),
            "other guild": fakes.Channel(FOREIGN_CHANNEL), "dm": fakes.DMChannel(DM),
            "group dm": fakes.Channel(3500)}[where]


def make_message(where, who, how, bot):
    """A message `how` addressed, from `who` in `where`; `bot` the client's user."""
    guild = None
    if where not in ("dm", "group dm"):
        guild = fakes.Guild(OTHER_GUILD if where == "other guild" else GUILD,
                            self_role=None if where == "other guild" else BOT_ROLE)
    author = {"alice": ALICE_BY_DM if where == "dm" else ALICE, "bob": BOB,
              "helper bot": HELPER_BOT, "webhook": WEBHOOK_AUTHOR}[who]
    mine = fakes.Message("earlier answer", author=bot, channel=channel_of(where), guild=guild)
    theirs = fakes.Message("earlier question", author=BOB, channel=channel_of(where), guild=guild)
    content, options = {
        "plain": ("hi there", {}),
        "prefix": ("!hi there", {}),
        "mention": (f"<@{BOT}> hi there", dict(mentions=[bot])),
        "nickname mention": (f"<@!{BOT}> hi there", dict(mentions=[bot])),
        "@everyone": ("@everyone hi there", dict(mention_everyone=True)),
        "@here": ("@here hi there", dict(mention_everyone=True)),
        "@everyone and mention": (f"@everyone <@{BOT}> hi there",
                                  dict(mention_everyone=True, mentions=[bot])),
        "@everyone and prefix": ("!@everyone hi there", dict(mention_everyone=True)),
        "@everyone and another user": ("@everyone <@2001> hi there",
                                       dict(mention_everyone=True, mentions=[BOB])),
        "role": (f"<@&{BOT_ROLE.id}> hi there", dict(role_mentions=[BOT_ROLE])),
        "other role": (f"<@&{CREW.id}> hi there", dict(role_mentions=[CREW])),
        "reply": ("hi there", dict(reference=fakes.Reference(1, resolved=mine))),
        "reply, cached": ("hi there", dict(reference=fakes.Reference(1, cached_message=mine))),
        "reply to another": ("hi there", dict(reference=fakes.Reference(1, resolved=theirs))),
        "reply, unresolved": ("hi there", dict(reference=fakes.Reference(1))),
    }[how]
    return fakes.Message(content, author=author, channel=channel_of(where), guild=guild,
                         webhook_id=9 if who == "webhook" else None, **options)


async def outcome(gg, log, fake_discord, where, who, how, settings):
    """The texts that reach the host, and the client, for one message."""
    adapter = gg.GuildGate(token=TOKEN, logger=log, **settings)
    received = []
    adapter.set_message_handler(received.append)
    task, client = await started(adapter, fake_discord)
    message = make_message(where, who, how, client.user)
    try:
        assert await client.on_message(message) is None
    finally:
        await adapter.stop()
        await task
    return [r.text for r in received], message


# --- @everyone and @here -----------------------------------------------------------

EVERYONE_CASES = [
    # (where, who, how addressed, settings, the text that reaches the host or None)
    ("channel", "alice", "@everyone", {}, None),
    ("channel", "alice", "@here", {}, None),
    ("thread", "alice", "@everyone", {}, None),
    ("channel", "alice", "@everyone and another user", {}, None),
    ("channel", "alice", "@everyone and mention", {}, "@everyone  hi there"),
    ("channel", "alice", "@everyone and prefix", {}, "@everyone hi there"),
    ("channel", "alice", "mention", {}, "hi there"),
    ("channel", "alice", "nickname mention", {}, "hi there"),
    ("dm", "alice", "@everyone", {}, "@everyone hi there"),
    # the old rule, asked for
    ("channel", "alice", "@everyone", dict(everyone_addresses=True), "@everyone hi there"),
    ("channel", "alice", "@here", dict(everyone_addresses=True), "@here hi there"),
    ("channel", "alice", "@everyone", dict(everyone_addresses=False), None),
    ("channel", "alice", "mention", dict(everyone_addresses=False), "hi there"),
]


def case_id(case):
    where, who, how, settings, *_ = case
    return f"{where}-{who}-{how}-{settings}"


@pytest.mark.parametrize("where, who, how, settings, text", EVERYONE_CASES,
                         ids=[case_id(c) for c in EVERYONE_CASES])
async def test_everyone_alone_does_not_address_the_bot(gg, log, fake_discord, where, who, how,
                                                       settings, text):
    received, _ = await outcome(gg, log, fake_discord, where, who, how, settings)
    assert received == ([] if text is None else [text])


READ_CASES = [
    # (how addressed, reads of mention_everyone, reads of mentions)
    ("plain", 0, 0),
    ("prefix", 0, 0),
    ("mention", 1, 0),
    ("@everyone", 1, 1),
    ("@everyone and mention", 1, 1),
]


@pytest.mark.parametrize("how, everyone_reads, mentions_reads", READ_CASES,
                         ids=[c[0] for c in READ_CASES])
async def test_mention_everyone_is_read_only_for_a_message_taken_as_a_mention(
        gg, log, fake_discord, how, everyone_reads, mentions_reads):
    _, message = await outcome(gg, log, fake_discord, "channel", "alice", how, {})
    assert message.reads["mention_everyone"] == everyone_reads
    assert message.reads["mentions"] == mentions_reads


async def test_everyone_addresses_keeps_the_old_reads(gg, log, fake_discord):
    _, message = await outcome(gg, log, fake_discord, "channel", "alice", "@everyone",
                               dict(everyone_addresses=True))
    assert "mention_everyone" not in message.reads and "mentions" not in message.reads


# --- the other ways of addressing the bot, and where and for whom it listens ------------

ON = dict(role_mention_addresses=True)
REPLY = dict(reply_addresses=True)
FREE = dict(free_response_channel_ids=CHANNEL)
GUILDS = dict(allowed_guild_ids=[GUILD])
CHANNELS = dict(allowed_channel_ids=[CHANNEL])
USERS = dict(allowed_user_ids=ALICE.id)
ROLES = dict(allowed_role_ids=[CREW.id])

CASES = [
    # (where, who, how addressed, settings, the text that reaches the host or None)
    # role_mention_addresses: the bot's managed role only, removed from the text
    ("channel", "alice", "role", {}, None),
    ("channel", "alice", "role", ON, "hi there"),
    ("channel", "alice", "role", dict(role_mention_addresses=False), None),
    ("channel", "alice", "other role", ON, None),
    ("other guild", "alice", "other role", ON, None),  # a guild without the bot's role
    ("channel", "alice", "prefix", ON, "hi there"),
    # reply_addresses: a reply to the bot's own message, as discord.py resolved it
    ("channel", "alice", "reply", {}, None),
    ("channel", "alice", "reply", REPLY, "hi there"),
    ("channel", "alice", "reply, cached", REPLY, "hi there"),
    ("channel", "alice", "reply to another", REPLY, None),
    ("channel", "alice", "reply, unresolved", REPLY, None),
    ("thread", "alice", "reply", REPLY, "hi there"),
    # free_response_channel_ids: every message there and in its threads
    ("channel", "alice", "plain", FREE, "hi there"),
    ("thread", "alice", "plain", FREE, "hi there"),
    ("other channel", "alice", "plain", FREE, None),
    ("other thread", "alice", "plain", FREE, None),
    ("channel", "alice", "prefix", FREE, "hi there"),
    ("channel", "alice", "mention", FREE, "hi there"),
    ("channel", "alice", "@everyone", FREE, "@everyone hi there"),
    ("channel", "helper bot", "plain", FREE, "hi there"),
    ("channel", "helper bot", "plain", dict(FREE, ignore_bots=True), None),
    ("other channel", "alice", "plain", dict(free_response_channel_ids=[OTHER_CHANNEL, CHANNEL]),
     "hi there"),
    # allowed_guild_ids and allowed_channel_ids: guild messages only
    ("channel", "alice", "prefix", GUILDS, "hi there"),
    ("other guild", "alice", "prefix", GUILDS, None),
    ("dm", "alice", "plain", GUILDS, "hi there"),
    ("group dm", "alice", "prefix", {}, "hi there"),
    ("group dm", "alice", "prefix", GUILDS, None),  # no guild: none of the listed ones
    ("channel", "alice", "prefix", CHANNELS, "hi there"),
    ("thread", "alice", "prefix", CHANNELS, "hi there"),
    ("other channel", "alice", "prefix", CHANNELS, None),
    ("other thread", "alice", "prefix", CHANNELS, None),
    ("other thread", "alice", "prefix", dict(allowed_channel_ids=3101), "hi there"),
    ("dm", "alice", "plain", CHANNELS, "hi there"),
    ("other channel", "alice", "plain", dict(CHANNELS, free_response_channel_ids=OTHER_CHANNEL),
     None),
    # allowed_user_ids and allowed_role_ids: either admits; in a DM the users only
    ("channel", "alice", "prefix", USERS, "hi there"),
    ("channel", "bob", "prefix", USERS, None),
    ("dm", "alice", "plain", USERS, "hi there"),
    ("channel", "alice", "prefix", ROLES, "hi there"),
    ("channel", "bob", "prefix", ROLES, None),
    ("channel", "webhook", "prefix", ROLES, None),
    ("dm", "alice", "plain", ROLES, None),
    ("channel", "bob", "prefix", dict(USERS, allowed_role_ids=[OTHER_ROLE.id]), "hi there"),
    ("channel", "alice", "prefix", dict(USERS, allowed_role_ids=[OTHER_ROLE.id]), "hi there"),
    ("channel", "bob", "prefix", dict(allowed_user_ids=[BOB.id], allowed_role_ids=CREW.id),
     "hi there"),
    # direct_messages
    ("dm", "alice", "plain", dict(direct_messages="allow"), "hi there"),
    ("channel", "alice", "prefix", dict(direct_messages="allow"), "hi there"),
    ("dm", "alice", "plain", dict(direct_messages="deny"), None),
    ("channel", "alice", "prefix", dict(direct_messages="deny"), "hi there"),
    ("dm", "alice", "plain", dict(direct_messages="only"), "hi there"),
    ("channel", "alice", "prefix", dict(direct_messages="only"), None),
    ("channel", "alice", "plain", dict(FREE, direct_messages="only"), None),
    # the rules combine by AND: addressed, and every given list admits
    ("channel", "alice", "plain", dict(GUILDS, **CHANNELS, **USERS), None),
    ("channel", "alice", "prefix", dict(GUILDS, **CHANNELS, **USERS), "hi there"),
    ("thread", "alice", "role", dict(ON, **GUILDS, **CHANNELS, **ROLES), "hi there"),
    ("thread", "bob", "role", dict(ON, **GUILDS, **CHANNELS, **ROLES), None),
    ("other guild", "alice", "prefix", dict(CHANNELS, **USERS), None),
    ("channel", "alice", "reply", dict(REPLY, allowed_channel_ids=OTHER_CHANNEL), None),
    ("dm", "alice", "plain", dict(GUILDS, **CHANNELS, **ROLES), None),
    ("dm", "alice", "plain", dict(GUILDS, **CHANNELS, **USERS, direct_messages="deny"), None),
]


@pytest.mark.parametrize("where, who, how, settings, text", CASES, ids=[case_id(c) for c in CASES])
async def test_who_the_bot_answers_and_where(gg, log, fake_discord, where, who, how, settings,
                                             text):
    received, _ = await outcome(gg, log, fake_discord, where, who, how, settings)
    assert received == ([] if text is None else [text])


async def test_a_refused_message_costs_no_typing_no_call_and_no_line(gg, log, fake_discord):
    adapter = gg.GuildGate(token=TOKEN, logger=log, typing=True, allowed_user_ids=ALICE.id)
    received = []
    adapter.set_message_handler(received.append)
    task, client = await started(adapter, fake_discord)
    refused = make_message("channel", "bob", "prefix", client.user)
    unaddressed = make_message("channel", "alice", "@everyone", client.user)
    lines = list(log.lines)
    await client.on_message(refused)
    await client.on_message(unaddressed)
    assert log.lines == lines and received == []
    assert refused.channel.typing_events == [] and unaddressed.channel.typing_events == []
    # A refused message is not even asked whether it mentions the bot.
    assert client.user.mentioned_in_calls == [unaddressed]
    await adapter.stop()
    await task


async def test_each_rule_is_read_afresh_for_every_message(gg, log, fake_discord):
    adapter = gg.GuildGate(token=TOKEN, logger=log, allowed_user_ids=BOB.id)
    received = []
    adapter.set_message_handler(received.append)
    task, client = await started(adapter, fake_discord)
    await client.on_message(make_message("channel", "alice", "prefix", client.user))
    adapter._allowed_user_ids = [ALICE.id]  # any container the host puts there
    await client.on_message(make_message("channel", "alice", "prefix", client.user))
    del adapter._allowed_user_ids
    adapter._free_response_channel_ids = {CHANNEL}
    await client.on_message(make_message("channel", "bob", "plain", client.user))
    await adapter.stop()
    await task
    assert [(r.user_id, r.text) for r in received] == [("2000", "hi there"), ("2001", "hi there")]


# --- the settings, checked at construction ------------------------------------------------

ID_KEYS = ["free_response_channel_ids", "allowed_guild_ids", "allowed_channel_ids",
           "allowed_user_ids", "allowed_role_ids"]
FLAG_KEYS = ["everyone_addresses", "role_mention_addresses", "reply_addresses"]
SECRET = "NzA-not-a-token-but-kept-out"

WRONG = [
    *[({key: SECRET}, TypeError, f"{key} must be an int or a list of ints, not str")
      for key in ID_KEYS],
    *[({key: True}, TypeError, f"{key} must be an int or a list of ints, not bool")
      for key in ID_KEYS],
    *[({key: [1, SECRET]}, TypeError, f"{key} must be an int or a list of ints, not str")
      for key in ID_KEYS],
    *[({key: [1, 2.0]}, TypeError, f"{key} must be an int or a list of ints, not float")
      for key in ID_KEYS],
    *[({key: []}, ValueError, f"{key} must not be empty") for key in ID_KEYS],
    *[({key: [5, 0]}, ValueError, f"{key} must hold positive ids") for key in ID_KEYS],
    *[({key: -3}, ValueError, f"{key} must hold positive ids") for key in ID_KEYS],
    *[({key: [5, 6, 5]}, ValueError, f"{key} must not repeat an id") for key in ID_KEYS],
    *[({key: SECRET}, TypeError, f"{key} must be a bool, not str") for key in FLAG_KEYS],
    *[({key: 1}, TypeError, f"{key} must be a bool, not int") for key in FLAG_KEYS],
    ({"direct_messages": True}, TypeError, "direct_messages must be a str, not bool"),
    ({"direct_messages": SECRET}, ValueError, "direct_messages must be 'allow', 'deny' or 'only'"),
    ({"direct_messages": "Deny"}, ValueError, "direct_messages must be 'allow', 'deny' or 'only'"),
]


@pytest.mark.parametrize("settings, error, text", WRONG, ids=[str(c[0]) for c in WRONG])
def test_a_wrong_setting_is_refused_naming_its_key(gg, settings, error, text):
    with pytest.raises(error) as info:
        gg.GuildGate(token=SECRET, **settings)
    assert str(info.value) == text and SECRET not in str(info.value)


@pytest.mark.parametrize("key", ID_KEYS)
def test_an_id_list_is_kept_as_a_frozenset_of_its_own(gg, key):
    ids = [30, 10, 2**70]
    adapter = gg.GuildGate(token=TOKEN, **{key: ids})
    ids.append(40)
    kept = vars(adapter)["_" + key]
    assert type(kept) is frozenset and kept == {30, 10, 2**70}
    assert vars(gg.GuildGate(token=TOKEN, **{key: (7,)}))["_" + key] == {7}
    assert vars(gg.GuildGate(token=TOKEN, **{key: 7}))["_" + key] == {7}


def test_the_other_settings_are_kept_as_given(gg):
    adapter = gg.GuildGate(token=TOKEN, everyone_addresses=True, role_mention_addresses=False,
                           reply_addresses=True, direct_messages="only")
    kept = vars(adapter)
    assert (kept["_everyone_addresses"], kept["_role_mention_addresses"],
            kept["_reply_addresses"], kept["_direct_messages"]) == (True, False, True, "only")
    # Every key still reaches the host's BaseParley.__init__.
    assert adapter.config["direct_messages"] == "only"


# --- failures, references --------------------------------------------------------------

def failing_attribute(obj, name):
    """`obj` whose `name` raises Boom."""
    cls = type(obj)
    sub = type(f"Failing{cls.__name__}", (cls,), {
        name: property(lambda self: (_ for _ in ()).throw(Boom(name)))})
    obj.__dict__.pop(name, None)
    obj.__class__ = sub
    return obj


FAILURES = [
    # (where, who, how addressed, settings, the object and the attribute that
    # fail on their first read, the line reported)
    ("channel", "alice", "mention", {}, "message", "mention_everyone", 107),
    ("channel", "alice", "@everyone", {}, "message", "mentions", 107),
    ("channel", "alice", "prefix", GUILDS, "message", "guild", 108),
    ("channel", "alice", "prefix", CHANNELS, "channel", "id", 108),
    ("channel", "alice", "prefix", USERS, "author", "id", 108),
    ("channel", "alice", "prefix", ROLES, "author", "roles", 108),
    ("channel", "alice", "plain", ON, "message", "role_mentions", 109),
    ("channel", "alice", "plain", REPLY, "message", "reference", 110),
    ("channel", "alice", "plain", FREE, "channel", "id", 111),
    ("channel", "alice", "prefix", ON, "message", "guild", 112),
]


@pytest.mark.parametrize("where, who, how, settings, owner, name, line", FAILURES,
                         ids=[f"{c[4]}.{c[5]}-{c[6]}" for c in FAILURES])
async def test_a_failing_read_reports_its_own_line(gg, log, fake_discord, where, who, how,
                                                   settings, owner, name, line):
    adapter = gg.GuildGate(token=TOKEN, logger=log, **settings)
    adapter.set_message_handler(lambda record: None)
    task, client = await started(adapter, fake_discord)
    message = make_message(where, who, how, client.user)
    if owner == "author":
        author = fakes.Member(ALICE.id, "alice", roles=[CREW])
        message.__dict__["author"] = author
    if name in ("mention_everyone", "mentions"):
        client.user.mentioned_answer = True  # discord.py's answer, without reading them
    failing_attribute({"message": message, "channel": message.channel,
                       "author": message.author}[owner], name)
    try:
        with pytest.raises(Boom) as info:
            await client.on_message(message)
    finally:
        await adapter.stop()
        await task
    assert module_entries(info.value) == [(line, "on_message")]


def test_the_rules_balance_their_references(gg, fake_discord):
    async def scenario():
        log = fakes.QuietLogger()
        adapter = gg.GuildGate(token=TOKEN, logger=log, role_mention_addresses=True,
                               reply_addresses=True, free_response_channel_ids=[CHANNEL],
                               allowed_guild_ids=GUILD, allowed_channel_ids=[CHANNEL, THREAD],
                               allowed_user_ids=BOB.id, allowed_role_ids=CREW.id,
                               direct_messages="allow")
        adapter.set_message_handler(lambda record: None)
        task, client = await started(adapter, fake_discord)
        fake_discord.clients.pop()
        for where, who, how in [("channel", "alice", "role"), ("thread", "bob", "reply"),
                                ("channel", "alice", "@everyone"), ("dm", "alice", "plain"),
                                ("other guild", "alice", "prefix"), ("thread", "alice", "plain"),
                                ("channel", "webhook", "prefix")]:
            await client.on_message(make_message(where, who, how, client.user))
        try:
            await client.on_message(failing_attribute(
                make_message("channel", "alice", "plain", client.user), "role_mentions"))
        except Boom:
            pass
        await adapter.stop()
        await task

    assert_balanced(scenario)
