"""The pytest plugin (entry point `pytest11`): the fixtures `discord_standin`
and `guildgate_bot`.

    def test_echo(discord_standin, guildgate_bot):
        lab = discord_standin.guild("lab")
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
def discord_standin():
    """A running stand-in with an empty world (`StandInWorld`), discord.py's
    base URLs pointed at it for the test and restored after it."""
    world = StandInWorld()
    try:
        world.start()
        with world.pointing_discord():
            yield world
    finally:
        world.stop()


@pytest.fixture
def guildgate_bot(discord_standin):
    """`guildgate_bot(host, **settings)`: an async context manager that starts
    the adapter against the stand-in with the host's handler (see
    discord_standin.bot.running_bot) and yields a BotUnderTest."""
    def start(host=None, **settings):
        return running_bot(discord_standin, host, **settings)
    return start
