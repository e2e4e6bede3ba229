"""The slash command's settings and its registration when the bot is ready,
through the real discord.py against the loopback stand-in: one write where
the command is missing or differs, none where it is as it should be, never a
bulk overwrite, and a refusal logged while the bot keeps answering messages."""

import asyncio
import contextlib
import logging

import discord
import pytest

import discord_standin
import parley.guildgate as guildgate
from conftest import Lines
from discord_standin import APPLICATION_ID, BOT_USER, GUILD_ID

TOKEN = "slash-s3cret-token"
GLOBAL = f"/applications/{APPLICATION_ID}/commands"
OPTION = {"type": 3, "name": "text", "description": "What to say to the bot", "required": True}
PRIVATE = {"type": 5, "name": "private", "description": "Only you see the answer",
           "required": False}


def command(name="ask", description="Ask the bot", private=False):
    return {"name": name, "type": 1, "description": description,
            "options": [OPTION, PRIVATE] if private else [OPTION]}


INVALID = [
    (dict(slash_command=1), TypeError, "slash_command must be a str, not int"),
    (dict(slash_command=""), ValueError, "slash_command must be 1 to 32 characters long"),
    (dict(slash_command="a" * 33), ValueError, "slash_command must be 1 to 32 characters long"),
    (dict(slash_command="Ask"), ValueError,
     "slash_command must hold only lower-case letters, digits, '-' and '_'"),
    (dict(slash_command="ask me"), ValueError,
     "slash_command must hold only lower-case letters, digits, '-' and '_'"),
    (dict(slash_command=TOKEN + "!"), ValueError,
     "slash_command must hold only lower-case letters, digits, '-' and '_'"),
    (dict(slash_description="x"), ValueError, "slash_description needs slash_command"),
    (dict(slash_command="ask", slash_description=""), ValueError,
     "slash_description must be 1 to 100 characters long"),
    (dict(slash_command="ask", slash_description="x" * 101), ValueError,
     "slash_description must be 1 to 100 characters long"),
    (dict(slash_command="ask", slash_description=b"x"), TypeError,
     "slash_description must be a str, not bytes"),
    (dict(slash_guild_ids=[1]), ValueError, "slash_guild_ids needs slash_command"),
    (dict(slash_command="ask", slash_guild_ids="1"), TypeError,
     "slash_guild_ids must be an int or a list of ints, not str"),
    (dict(slash_command="ask", slash_guild_ids=[1, True]), TypeError,
     "slash_guild_ids must be an int or a list of ints, not bool"),
    (dict(slash_command="ask", slash_guild_ids=[]), ValueError, "slash_guild_ids must not be empty"),
    (dict(slash_command="ask", slash_guild_ids=[0]), ValueError,
     "slash_guild_ids must hold positive ids"),
    (dict(slash_command="ask", slash_guild_ids=[5, 5]), ValueError,
     "slash_guild_ids must not repeat an id"),
    (dict(slash_private=True), ValueError, "slash_private needs slash_command"),
    (dict(slash_private=False), ValueError, "slash_private needs slash_command"),
    (dict(slash_command="ask", slash_private=1), TypeError, "slash_private must be a bool, not int"),
    (dict(slash_command="ask", slash_private="yes"), TypeError,
     "slash_private must be a bool, not str"),
    (dict(slash_command="ask", slash_private=None), TypeError,
     "slash_private must be a bool, not NoneType"),
    (dict(slash_installs="user"), ValueError, "slash_installs needs slash_command"),
    (dict(slash_command="ask", slash_installs=1), TypeError, "slash_installs must be a str, not int"),
    (dict(slash_command="ask", slash_installs=TOKEN), ValueError,
     "slash_installs must be 'guild', 'user' or 'both'"),
    (dict(slash_command="ask", slash_installs="User"), ValueError,
     "slash_installs must be 'guild', 'user' or 'both'"),
    *[(dict(slash_command="ask", slash_guild_ids=[5], slash_installs=word), ValueError,
       'slash_installs "user" and "both" register global commands, as Discord takes user '
       "installs for those only: not with slash_guild_ids") for word in ("user", "both")],
]


@pytest.mark.parametrize("kwargs, error, message", INVALID, ids=[repr(c[0]) for c in INVALID])
def test_a_wrong_slash_setting_names_its_key(gg, kwargs, error, message):
    with pytest.raises(error) as info:
        gg.GuildGate(token=TOKEN, **kwargs)
    assert str(info.value) == message and TOKEN not in str(info.value)


@pytest.mark.parametrize("kwargs, kept", [
    (dict(slash_command="ask"), {"_slash_command": "ask"}),
    (dict(slash_command="the_bot-2", slash_description="Talk to me"),
     {"_slash_command": "the_bot-2", "_slash_description": "Talk to me"}),
    (dict(slash_command="\u00e9t\u00e9", slash_guild_ids=7),
     {"_slash_command": "\u00e9t\u00e9", "_slash_guild_ids": [7]}),
    (dict(slash_command="ask", slash_guild_ids=(7, 8)),
     {"_slash_command": "ask", "_slash_guild_ids": [7, 8]}),
    (dict(slash_command="ask", slash_private=True),
     {"_slash_command": "ask", "_slash_private": True}),
    (dict(slash_command="ask", slash_private=False),
     {"_slash_command": "ask", "_slash_private": False}),
    (dict(slash_command="ask", slash_installs="both"),
     {"_slash_command": "ask", "_slash_installs": "both"}),
    (dict(slash_command="ask", slash_guild_ids=7, slash_installs="guild"),
     {"_slash_command": "ask", "_slash_guild_ids": [7], "_slash_installs": "guild"}),
])
def test_slash_settings_are_kept(gg, kwargs, kept):
    adapter = gg.GuildGate(token=TOKEN, **kwargs)
    assert adapter.config == kwargs
    assert {k: v for k, v in vars(adapter).items() if k.startswith("_slash")} == kept


class Watched(Lines):
    """The lines, and an event set at each one."""

    def __init__(self):
        super().__init__()
        self.changed = asyncio.Event()

    def emit(self, record):
        super().emit(record)
        self.changed.set()

    async def wait(self, predicate):
        while not predicate(self.lines):
            self.changed.clear()
            await asyncio.wait_for(self.changed.wait(), 15)


@pytest.fixture
def lines():
    logger = logging.getLogger("parley.test.slash")
    handler = Watched()
    logger.addHandler(handler)
    logger.setLevel(logging.INFO)
    handler.logger = logger
    yield handler
    logger.removeHandler(handler)
    assert not any(TOKEN in text for _, text in handler.lines)


def command_requests(standin):
    return [(r["method"], r["path"], r["status"]) for r in standin.requests
            if "/commands" in r["path"]]


def slash_lines(watched):
    return [(level, text) for level, text in watched.lines if text.startswith("Slash")]


@contextlib.asynccontextmanager
async def running(standin, watched, scopes, **kwargs):
    """A started bot, once its registration has logged a line for each of
    its `scopes` command lists."""
    bot = guildgate.GuildGate(token=TOKEN, logger=watched.logger, **kwargs)
    inbox = asyncio.Queue()
    bot.set_message_handler(inbox.put_nowait)
    before = len(slash_lines(watched))
    started = asyncio.create_task(bot.start())
    try:
        await watched.wait(lambda _: len(slash_lines(watched)) >= before + scopes)
        yield bot, inbox
    finally:
        await bot.stop()
        await asyncio.wait_for(started, 10)


async def test_registration_writes_once_then_never_again(lines):
    async with discord_standin.DiscordStandIn() as standin:
        # A command of another tool is there already, and stays.
        other = {"id": "5", "application_id": str(APPLICATION_ID), "version": "1", "type": 1,
                 "name": "other", "description": "someone else's", "options": []}
        standin.commands[None] = [other]
        async with running(standin, lines, 1, slash_command="ask"):
            pass
        assert [w["payload"] for w in standin.command_writes] == [command()]
        assert command_requests(standin) == [("GET", GLOBAL, 200), ("POST", GLOBAL, 201)]
        assert [c["name"] for c in standin.commands[None]] == ["other", "ask"]

        # A restart finds it as it should be: it reads and writes nothing.
        async with running(standin, lines, 1, slash_command="ask"):
            pass
        assert len(standin.command_writes) == 1
        assert command_requests(standin)[2:] == [("GET", GLOBAL, 200)]

        # A changed description is one update of the command, in place.
        async with running(standin, lines, 1, slash_command="ask", slash_description="Ask me"):
            pass
        assert [(w["created"], w["payload"]) for w in standin.command_writes[1:]] == [
            (False, command(description="Ask me"))]
        assert [c["name"] for c in standin.commands[None]] == ["other", "ask"]
        assert all(r["method"] not in ("PUT", "DELETE") for r in standin.requests)
    assert slash_lines(lines) == [("INFO", "Slash command /ask registered globally"),
                                  ("INFO", "Slash command /ask already registered globally"),
                                  ("INFO", "Slash command /ask registered globally")]


async def test_a_command_of_another_type_named_alike_is_not_ours(lines):
    # A user or message command may share the name: ours is matched on name
    # and type, so a restart writes nothing.
    async with discord_standin.DiscordStandIn() as standin:
        standin.commands[None] = [
            {"id": str(6 + kind), "application_id": str(APPLICATION_ID), "version": "1",
             "type": kind, "name": "ask", "description": "", "options": []} for kind in (2, 3)]
        for _ in range(2):
            async with running(standin, lines, 1, slash_command="ask"):
                pass
        assert [(w["created"], w["payload"]) for w in standin.command_writes] == [(True, command())]
        assert [(c["type"], c["name"]) for c in standin.commands[None]] == [
            (2, "ask"), (3, "ask"), (1, "ask")]
    assert slash_lines(lines) == [("INFO", "Slash command /ask registered globally"),
                                  ("INFO", "Slash command /ask already registered globally")]


async def test_guild_registration_and_a_refusal(lines):
    async with discord_standin.DiscordStandIn(guild_count=2) as standin:
        ids = [g.id for g in standin.guilds]
        async with running(standin, lines, 2, slash_command="ask", slash_guild_ids=ids):
            pass
        assert [(w["guild_id"], w["payload"]) for w in standin.command_writes] == [
            (ids[0], command()), (ids[1], command())]
        assert None not in standin.commands and GUILD_ID in ids
        assert slash_lines(lines) == [
            ("INFO", f"Slash command /ask registered in guild {ids[0]}"),
            ("INFO", f"Slash command /ask registered in guild {ids[1]}")]

        # Without the applications.commands scope: one error line, and the
        # bot goes on answering messages.
        standin.refuse_commands(403)
        async with running(standin, lines, 1, slash_command="ask") as (bot, inbox):
            await standin.inject_message(f"{BOT_USER.mention} still here?", mentions=[BOT_USER])
            assert (await asyncio.wait_for(inbox.get(), 5)).text == "still here?"
        assert slash_lines(lines)[2:] == [(
            "ERROR",
            "Slash command /ask could not be registered globally (the bot keeps answering "
            "messages; check that it was invited with the applications.commands scope): "
            "403 Forbidden (error code: 50001): Missing Access")]
        assert len(standin.command_writes) == 2


async def test_sharded_processes_register_at_most_once_each(lines):
    async with discord_standin.DiscordStandIn(guild_count=2) as standin:
        async with running(standin, lines, 1, slash_command="ask", shard_count=2, shard_ids=0):
            async with running(standin, lines, 1, slash_command="ask", shard_count=2,
                               shard_ids=1):
                pass
        assert len(standin.command_writes) == 1
        assert [m for m, _, _ in command_requests(standin)] == ["GET", "POST", "GET"]
    assert slash_lines(lines) == [("INFO", "Slash command /ask registered globally"),
                                  ("INFO", "Slash command /ask already registered globally")]


# (settings of one start, the write it makes: None for none, else the command written)
PRIVATE_STARTS = [
    (dict(slash_private=True), command(private=True)),
    (dict(slash_private=True), None),                  # a restart writes nothing
    (dict(), command()),                               # back to the command without it
    (dict(slash_private=False), None),                 # False registers as without it
    (dict(slash_private=True, slash_description="Ask me"), command("ask", "Ask me", True)),
    (dict(slash_private=True, slash_description="Ask me"), None),
]


async def test_the_private_option_is_written_only_where_missing_or_different(lines):
    async with discord_standin.DiscordStandIn() as standin:
        for settings, written in PRIVATE_STARTS:
            before = len(standin.command_writes)
            async with running(standin, lines, 1, slash_command="ask", **settings):
                pass
            writes = [w["payload"] for w in standin.command_writes[before:]]
            assert writes == ([] if written is None else [written]), settings
        assert [c["name"] for c in standin.commands[None]] == ["ask"]
        assert all(r["method"] not in ("PUT", "DELETE") for r in standin.requests)


async def test_the_private_option_as_discord_lists_it_is_not_written_again(lines):
    # Discord lists an option that is not required without its "required".
    async with discord_standin.DiscordStandIn() as standin:
        listed = {k: v for k, v in PRIVATE.items() if k != "required"}
        standin.commands[None] = [{"id": "5", "application_id": str(APPLICATION_ID),
                                   "version": "1", **command(), "options": [OPTION, listed]}]
        async with running(standin, lines, 1, slash_command="ask", slash_private=True):
            pass
        assert standin.command_writes == []
        # An option of the same name and another type is a different command.
        standin.commands[None][0]["options"] = [OPTION, {**listed, "type": 3}]
        async with running(standin, lines, 1, slash_command="ask", slash_private=True):
            pass
        assert [w["payload"] for w in standin.command_writes] == [command(private=True)]
    assert slash_lines(lines) == [("INFO", "Slash command /ask already registered globally"),
                                  ("INFO", "Slash command /ask registered globally")]
# What each slash_installs adds to the command: the install types and the
# contexts, both sent explicitly ("guild" adds nothing: as without the key).
EVERYWHERE = [0, 1, 2]
INSTALLS = [
    ("guild", {}),
    ("user", {"integration_types": [1], "contexts": EVERYWHERE}),
    ("both", {"integration_types": [0, 1], "contexts": EVERYWHERE}),
]


@pytest.mark.parametrize("installs, fields", INSTALLS[1:], ids=[c[0] for c in INSTALLS[1:]])
def test_install_contexts_are_what_discord_py_sends_for_them(installs, fields):
    # discord.py's own command with the same installs and contexts.
    tree = discord.app_commands.CommandTree(discord.Client(intents=discord.Intents.none()))

    @discord.app_commands.command(name="ask", description="Ask the bot")
    @discord.app_commands.allowed_installs(guilds=installs != "user", users=installs != "guild")
    @discord.app_commands.allowed_contexts(guilds=True, dms=True, private_channels=True)
    async def ask(interaction: discord.Interaction, text: str) -> None:
        pass

    sent = ask.to_dict(tree)
    assert fields == {key: sent[key] for key in ("integration_types", "contexts")}


@pytest.mark.parametrize("installs, fields", INSTALLS, ids=[c[0] for c in INSTALLS])
async def test_install_contexts_are_written_once_and_compared(lines, installs, fields):
    async with discord_standin.DiscordStandIn() as standin:
        # First registered as a bot without the setting has it.
        async with running(standin, lines, 1, slash_command="ask"):
            pass
        async with running(standin, lines, 1, slash_command="ask", slash_installs=installs):
            pass
        # A restart finds the command as it should be: nothing written.
        async with running(standin, lines, 1, slash_command="ask", slash_installs=installs):
            pass
        writes = [(w["created"], w["payload"]) for w in standin.command_writes]
        assert writes == [(True, command())] + ([(False, {**command(), **fields})] if fields else [])
        (ours,) = standin.commands[None]
        assert (ours["integration_types"], ours["contexts"]) == (
            fields.get("integration_types", [0]), fields.get("contexts"))
    assert [text for _, text in slash_lines(lines)] == [
        "Slash command /ask registered globally",
        "Slash command /ask " + ("registered" if fields else "already registered") + " globally",
        "Slash command /ask already registered globally"]


@pytest.mark.parametrize("registered, differs", [
    # The same values in another order are the same, as discord.py reads them.
    ({"integration_types": [1, 0], "contexts": [2, 0, 1]}, False),
    ({"integration_types": [0], "contexts": EVERYWHERE}, True),
    ({"integration_types": [0, 1], "contexts": [0, 1]}, True),
    ({"integration_types": [0, 1], "contexts": None}, True),
    ({"integration_types": "01", "contexts": EVERYWHERE}, True),
    ({"integration_types": [[0], 1], "contexts": EVERYWHERE}, True),
])
async def test_registered_install_contexts_are_compared_as_sets(lines, registered, differs):
    async with discord_standin.DiscordStandIn() as standin:
        standin.commands[None] = [{"id": "9", "application_id": str(APPLICATION_ID),
                                   "version": "1", **command(), **registered}]
        async with running(standin, lines, 1, slash_command="ask", slash_installs="both"):
            pass
        assert [w["payload"] for w in standin.command_writes] == (
            [{**command(), "integration_types": [0, 1], "contexts": EVERYWHERE}] if differs else [])


async def test_the_message_command_takes_the_install_contexts_too(lines):
    menu = {"name": "Ask about this", "type": 3}
    user = {"integration_types": [1], "contexts": EVERYWHERE}
    async with discord_standin.DiscordStandIn() as standin:
        for _ in range(2):  # the restart writes nothing
            async with running(standin, lines, 1, slash_command="ask", slash_installs="user",
                               context_menu=menu["name"]):
                pass
        assert [w["payload"] for w in standin.command_writes] == [{**command(), **user},
                                                                  {**menu, **user}]
        # Registered without them, the message command is written again.
        standin.commands[None] = [c if c["type"] == 1 else {**c, "integration_types": [0]}
                                  for c in standin.commands[None]]
        async with running(standin, lines, 1, slash_command="ask", slash_installs="user",
                           context_menu=menu["name"]):
            pass
        assert [w["payload"] for w in standin.command_writes[2:]] == [{**menu, **user}]
