"""The stand-in as a host's pytest plugin: its own distribution installed into
a fresh venv beside the adapter and a host, the README's test file run there
as written (green, and with pytest's diff when an expectation is wrong), and
discord.py left as it was; in this process, the world a plain client sees, the
fixtures' former name and the runner's options kept apart from the adapter's
settings.
"""

import asyncio
import subprocess
import zipfile

import pytest

import hostenv
from test_readme import appears_in_order

EXAMPLE = hostenv.readme_block("# Testing a host offline", "python tests/test_echo.py")
FAILURE = hostenv.readme_block("# Testing a host offline", "text tests/test_echo.py")

# Run after the README's file in the same session: every attribute of every
# discord.py module (and of the classes they define) as it was before any
# fixture ran, while the fixtures run, and after they have ended.
UNTOUCHED = '''
import asyncio
import sys
import types

import discord


def snapshot():
    seen = {}
    for name, module in list(sys.modules.items()):
        if name != "discord" and not name.startswith("discord."):
            continue
        for attr, value in list(vars(module).items()):
            if isinstance(value, types.ModuleType) or attr == "__warningregistry__":
                continue  # a submodule imported later, the warnings shown: no change
            seen[(name, attr)] = value
            if isinstance(value, type) and value.__module__ == name:
                for key, member in list(vars(value).items()):
                    seen[(name, attr, key)] = member
    return seen


# discord.py notes on its first client that PyNaCl is missing, and warns once.
discord.Client(intents=discord.Intents.none())
BEFORE = snapshot()


def changes():
    now = snapshot()
    return sorted(".".join(k) for k in BEFORE.keys() | now.keys()
                  if k not in BEFORE or k not in now or now[k] is not BEFORE[k])


def test_during_the_fixtures_only_the_base_urls_differ(standin_world, guildgate_bot):
    general = standin_world.guild("lab").text_channel("general")
    alice = standin_world.guild("lab").member("alice")
    # The base URLs, and the default guild_ready_timeout of a client.
    assert changes() == ["discord.client.Client.__init__",
                         "discord.gateway.DiscordWebSocket.DEFAULT_GATEWAY",
                         "discord.http.Route.BASE"]

    def echo(bot):
        from parley.base import ChatResponse

        async def core(message):
            await bot.send_message(ChatResponse(chat_id=message.chat_id, text=message.text))
        return core

    async def talk():
        async with guildgate_bot(echo) as bot:
            await alice.says(general, "!marco")
            await bot.expect_reply(general, "marco")
    asyncio.run(talk())
    assert changes() == ["discord.client.Client.__init__",
                         "discord.gateway.DiscordWebSocket.DEFAULT_GATEWAY",
                         "discord.http.Route.BASE"]


def test_after_the_fixtures_nothing_differs():
    assert changes() == []
'''


@pytest.fixture(scope="module")
def plugin_env(wheel, tmp_path_factory):
    """A fresh venv with a host's parley, the adapter's wheel and the
    stand-in's wheel, and a host project holding the README's test file."""
    base = tmp_path_factory.mktemp("plugin-env")
    standin_wheel = hostenv.build_standin_wheel(base / "wheelhouse")
    env = hostenv.HostEnv(base / "venv")
    # The reference host, as a host that set_message_handler comes from.
    reference_base = (hostenv.ROOT / "host" / "parley" / "base.py").read_text()
    env.install(hostenv.host_wheel(base / "wheelhouse", base=reference_base), wheel)
    host_tree = env.tree()
    env.install(standin_wheel)
    # Nothing of it lands in the host's parley.
    assert env.tree() == host_tree
    project = base / "host-project"
    (project / "tests").mkdir(parents=True)
    return env, project, standin_wheel


def run_pytest(env, project, *args):
    return subprocess.run([str(env.python), "-P", "-B", "-m", "pytest", "-p", "no:cacheprovider",
                           "-q", *args], cwd=project, capture_output=True, text=True,
                          env=hostenv.clean_env(), timeout=300)


def test_the_distribution_is_the_package_and_its_entry_point(plugin_env):
    env, _, standin_wheel = plugin_env
    archive = zipfile.ZipFile(standin_wheel)
    names = archive.namelist()
    assert sorted(n for n in names if ".dist-info/" not in n) == sorted(
        f"discord_standin/{p.name}" for p in (hostenv.ROOT / "tools" / "discord_standin").glob("*.py"))
    entry_points, = [n for n in names if n.endswith(".dist-info/entry_points.txt")]
    assert archive.read(entry_points).decode().split() == [
        "[pytest11]", "discord_standin", "=", "discord_standin.plugin"]
    assert (env.site / "discord_standin" / "plugin.py").is_file()


def test_the_readmes_test_file_runs_green_and_leaves_discord_as_it_was(plugin_env):
    env, project, _ = plugin_env
    (project / "tests" / "test_echo.py").write_text(EXAMPLE)
    (project / "tests" / "test_untouched.py").write_text(UNTOUCHED)
    proc = run_pytest(env, project, "tests/test_echo.py", "tests/test_untouched.py")
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert proc.stdout.splitlines()[-1].startswith("7 passed"), proc.stdout
    assert hostenv.ROOT.as_posix() not in proc.stdout  # the installed copy ran


def test_a_wrong_expectation_shows_the_diff_and_names_the_channel(plugin_env):
    env, project, _ = plugin_env
    wrong = EXAMPLE.replace('"you said: hello"', '"you said: hallo"', 1)
    assert wrong != EXAMPLE
    (project / "tests" / "test_echo.py").write_text(wrong)
    proc = run_pytest(env, project, "tests/test_echo.py")
    assert proc.returncode == 1, proc.stdout + proc.stderr
    assert proc.stdout.splitlines()[-1].startswith("1 failed, 4 passed"), proc.stdout
    assert appears_in_order(FAILURE, proc.stdout) is None, proc.stdout
    assert "standin-bot-token" not in proc.stdout + proc.stderr


# --- in this process: the world a plain discord.Client sees ----------------------

async def test_a_plain_client_sees_the_world_and_its_replies_are_read_back(standin_world):
    import asyncio

    import discord

    from discord_standin.bot import BotUnderTest

    world = standin_world
    lab = world.guild("lab")
    general = lab.text_channel("general")
    ideas = general.thread("ideas")
    alice, helper = lab.member("alice"), lab.bot("helper")
    carol = world.user("carol")
    # Ids follow the order of description, the same on every run.
    assert [general.id + 1, general.id + 2] == [ideas.id, carol.dm.id]
    assert alice.id + 1 == helper.id and carol.id == helper.id + 1

    intents = discord.Intents.default()
    intents.message_content = True
    client = discord.Client(intents=intents)
    inbox, ready = asyncio.Queue(), asyncio.Event()
    client.event(_handler("on_ready", lambda: ready.set()))
    client.event(_handler("on_message", inbox.put_nowait))
    running = asyncio.create_task(client.start("plain-client-token"))
    try:
        await asyncio.wait_for(ready.wait(), 60)
        guild = client.get_guild(lab.id)
        assert guild.name == "lab" and [c.name for c in guild.text_channels] == ["general"]
        thread = guild.get_thread(ideas.id)
        assert isinstance(thread, discord.Thread) and thread.parent_id == general.id

        said = await alice.says(ideas, f"look {helper.mention}", attachments=["a.png", "b.txt"])
        heard = await asyncio.wait_for(inbox.get(), 60)
        # A message's id in the kit is decimal text, as the host sees ids.
        assert (str(heard.id), heard.channel.id, heard.author.id) == (said.id, ideas.id, alice.id)
        assert [a.filename for a in heard.attachments] == ["a.png", "b.txt"]
        assert [u.id for u in heard.mentions] == [helper.id]

        await heard.reply(f"thanks {alice.mention}")
        await client.get_channel(general.id).send("plain")
        bot = BotUnderTest(world, None, running)
        reply = await bot.next_reply(ideas)
        assert (reply.channel, reply.content, reply.reference, reply.mentions) == (
            ideas, f"thanks {alice.mention}", said.id, (alice,))
        with pytest.raises(AssertionError) as failed:
            await bot.expect_reply(general, "fancy")
        message = str(failed.value)
        assert message.startswith("the bot's reply in channel #general of guild 'lab'")
        assert "- fancy" in message and "+ plain" in message
        with pytest.raises(AssertionError, match="no reply from the bot in thread #ideas"):
            await bot.next_reply(ideas, timeout=0.2)  # a short wait that must run out

        await carol.says(carol.dm, "only by DM")
        dm = await asyncio.wait_for(inbox.get(), 60)
        assert isinstance(dm.channel, discord.DMChannel) and dm.channel.id == carol.dm.id
    finally:
        await client.close()
        await asyncio.wait_for(running, 60)


def _handler(name, action):
    async def handler(*args):
        action(*args)
    handler.__name__ = name
    return handler


# --- the fixtures' names and the runner's options ----------------------------------

def test_the_former_fixture_name_is_the_same_world(standin_world, discord_standin):
    from discord_standin.harness import StandInWorld

    assert isinstance(standin_world, StandInWorld) and discord_standin is standin_world


REFUSED_TOKEN = "refused-host-token"
# The runner's options in RunOptions, and the same as keywords among the
# adapter's settings, as they were given before RunOptions.
RUN_SPELLINGS = {
    "run=RunOptions(...)": lambda RunOptions: dict(
        run=RunOptions(token=REFUSED_TOKEN, wait_ready=False, timeout=30.0)),
    "keywords among the settings": lambda RunOptions: dict(
        token=REFUSED_TOKEN, wait_ready=False, timeout=30.0),
}


@pytest.mark.parametrize("spelling", RUN_SPELLINGS)
async def test_the_runners_options_apart_from_the_adapters_settings(standin_world, guildgate_bot,
                                                                   adapter_log, spelling):
    from discord_standin.bot import TOKEN, RunOptions

    logger, lines = adapter_log
    standin_world.reject_token(REFUSED_TOKEN)
    # wait_ready=False enters at once: the start that the token's refusal
    # ends is awaited here, not on the way in.
    async with guildgate_bot(logger=logger, **RUN_SPELLINGS[spelling](RunOptions)) as bot:
        assert await asyncio.wait_for(bot.running, 60) is None
        assert bot.run == RunOptions(token=REFUSED_TOKEN, wait_ready=False, timeout=30.0)
    standin = standin_world.standin
    assert standin.saw_token(REFUSED_TOKEN) and not standin.saw_token(TOKEN)
    assert lines[0][0] == "ERROR" and lines[0][1].startswith("Discord Bot start failed: ")
    assert not any(REFUSED_TOKEN in text for _, text in lines)


@pytest.mark.parametrize("key", ["token", "wait_ready", "timeout"])
async def test_a_runner_option_is_given_in_one_place(standin_world, guildgate_bot, key):
    from discord_standin.bot import RunOptions

    value = {"token": "t", "wait_ready": False, "timeout": 1.0}[key]
    with pytest.raises(TypeError, match=f"^{key} is a runner option") as refused:
        async with guildgate_bot(run=RunOptions(), **{key: value}):
            pass
    assert repr(value) not in str(refused.value)
    assert standin_world.standin.connections == []  # no adapter was started
