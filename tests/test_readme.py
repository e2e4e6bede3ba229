"""The README's usage example, run as a program against the loopback Discord
stand-in: it answers, stops on SIGTERM with status 0, and exits with status 1
and a logged reason when the bot never comes online."""

import json
import subprocess
import sys
import textwrap

import hostenv

TOKEN = "readme-s3cret-token"

# Serves the stand-in from a thread of the example's process (discord.py is
# pointed at it in-process), talks to the bot once it is ready, then sends
# the process the SIGTERM a service manager would.
WITH_STANDIN = f"""
import asyncio, json, os, signal, sys, threading
sys.path.insert(0, {str(hostenv.ROOT / "tools")!r})
from discord_standin import DiscordStandIn

def serve():
    async def talk():
        async with DiscordStandIn() as standin:
            serving.set()
            await standin.wait_presence(timeout=60)
            await standin.inject_message("!hello")
            reply, = await standin.wait_sent(1, timeout=60)
            print(json.dumps([reply["channel_id"], reply["content"]]), flush=True)
            os.kill(os.getpid(), signal.SIGTERM)
            await asyncio.Event().wait()
    asyncio.run(talk())

serving = threading.Event()
threading.Thread(target=serve, daemon=True).start()
serving.wait()
"""

# Discord answers a rejected token with 401, which discord.py turns into this.
WITH_REJECTED_TOKEN = """
import discord, discord.http
async def static_login(self, token):
    raise discord.LoginFailure("Improper token has been passed.")
discord.http.HTTPClient.static_login = static_login
"""


def run_example(prelude):
    return subprocess.run(
        [sys.executable, "-P", "-c", textwrap.dedent(prelude) + hostenv.readme_example()],
        capture_output=True, text=True, timeout=120,
        env={**hostenv.clean_env(), "DISCORD_TOKEN": TOKEN})


def log_lines(stderr, name):
    """The messages of logger `name` in the example's log format."""
    return [line.split(f" {name}: ", 1)[1] for line in stderr.splitlines() if f" {name}: " in line]


def test_example_answers_and_stops_on_sigterm_with_status_0():
    import discord_standin
    proc = run_example(WITH_STANDIN)
    assert proc.returncode == 0, proc.stderr
    assert json.loads(proc.stdout) == [discord_standin.TEXT_CHANNEL_ID, "you said: hello"]
    assert log_lines(proc.stderr, "parley.GuildGate") == [
        f"Discord Bot logged in: {discord_standin.BOT_USER.username}", "Discord Bot stopped"]
    assert log_lines(proc.stderr, "bot") == []
    assert TOKEN not in proc.stdout + proc.stderr


def test_example_exits_with_status_1_when_the_bot_never_comes_online():
    proc = run_example(WITH_REJECTED_TOKEN)
    assert proc.returncode == 1, proc.stderr
    assert log_lines(proc.stderr, "parley.GuildGate") == [
        "Discord Bot start failed: Improper token has been passed.", "Discord Bot stopped"]
    assert log_lines(proc.stderr, "bot") == ["not connected to Discord; exiting"]
    assert " ERROR parley.GuildGate: Discord Bot start failed" in proc.stderr
    assert TOKEN not in proc.stdout + proc.stderr
