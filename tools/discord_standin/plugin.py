"""The pytest plugin (entry point `pytest11`): the fixtures `standin_world`
and `guildgate_bot` (and `discord_standin`, the former name of
`standin_world`).

    def test_echo(standin_world, guildgate_bot):
        lab = standin_world.guild("lab")
        general = lab.text_channel("general")
        alice = lab.member("alice")

        async def talk():
            async with guildgate_bot(my_host) as bot:
                await alice.says(general, "!hello")
                await bot.expect_reply(general, "you said: hello")
        asyncio.run(talk())

Both fixtures are plain (not async) fixtures: the stand-in runs on a thread of
its own, so a test may use them from pytest-asyncio's loop or from one that
asyncio.run makes.
"""

from __future__ import annotations

import pytest

# Before the module is imported: its asserts then show pytest's diff.
pytest.register_assert_rewrite("discord_standin.bot")

from .bot import running_bot  # noqa: E402
from .harness import StandInWorld  # noqa: E402


@pytest.fixture
def standin_world():
    """A StandInWorld: a running stand-in with an empty world, discord.py's
    base URLs pointed at it for the test and restored after it."""
    world = StandInWorld()
    try:
        world.start()
        with world.pointing_discord():
            yield world
    finally:
        world.stop()


@pytest.fixture
def discord_standin(standin_world):
    """The former name of `standin_world`: the same StandInWorld."""
    return standin_world


@pytest.fixture
def guildgate_bot(standin_world):
    """`guildgate_bot(host, run=RunOptions(...), **settings)`: an async
    context manager that starts the adapter with its `settings` against the
    stand-in, run as `run` says, with the host's handler (see
    discord_standin.bot.running_bot), and yields a BotUnderTest."""
    def start(host=None, *, run=None, **settings):
        return running_bot(standin_world, host, run=run, **settings)
    return start
