"""One bot, two processes: gateway sharding with parley.guildgate.

    make demo-sharded
        offline: a loopback Discord stand-in serving four guilds, and two
        worker processes that each run the adapter for one of two shards;
        prints which process heard and answered each message

    python demo/sharded.py --worker --shard-id K [--shard-count N]
        one worker: an echo bot for shard K of N (default 2) that talks to
        the real Discord with DISCORD_TOKEN. Start one per shard, on one
        machine or several. (--api and --gateway point it at a stand-in.)

A worker builds GuildGate(shard_count=N, shard_ids=K, ...): discord.py's own
sharded client then connects that one shard, and Discord sends it the events
of the guilds whose shard it is, (guild_id >> 22) % N, and direct messages to
shard 0 only. Replies are REST calls, which any process can make. A worker
prints one JSON line for every message it handles, and stops cleanly through
stop() when its standard input closes or on SIGINT or SIGTERM.
"""

from __future__ import annotations

import argparse
import asyncio
import contextlib
import json
import logging
import os
import signal
import sys
from pathlib import Path

TOOLS = Path(__file__).resolve().parents[1] / "tools"
OFFLINE_TOKEN = "offline-demo-token"


# --- a worker: one process, its shards ---------------------------------------

async def run_worker(shard_id: int, shard_count: int, api: str | None, gateway: str | None) -> int:
    from parley.base import ChatMessage, ChatResponse
    from parley.guildgate import GuildGate

    token = OFFLINE_TOKEN if api else os.environ.get("DISCORD_TOKEN")
    if not token:
        print("set DISCORD_TOKEN, or give --api and --gateway of a stand-in", file=sys.stderr)
        return 2
    with contextlib.ExitStack() as stack:
        if api:
            sys.path.insert(0, str(TOOLS))
            from discord_standin import pointing_discord_at
            stack.enter_context(pointing_discord_at(api, gateway))

        bot = GuildGate(token=token, logger=logging.getLogger(f"parley.shard{shard_id}"),
                        shard_count=shard_count, shard_ids=shard_id,
                        activity_type="watching", activity_name=f"shard {shard_id}")

        async def core(message: ChatMessage) -> None:
            # A DM is answered by naming the user: discord.py keeps no DM
            # channel of an incoming message.
            target = message.chat_id if message.is_group else message.user_id
            replied = await bot.send_message(
                ChatResponse(chat_id=target, text=f"shard {shard_id}: {message.text}"))
            print(json.dumps({"shard": shard_id, "chat_id": message.chat_id,
                              "guild_id": message.raw_data["guild_id"], "text": message.text,
                              "is_group": message.is_group, "replied": replied}), flush=True)

        bot.set_message_handler(core)
        loop = asyncio.get_running_loop()
        stopping = asyncio.Event()
        for sig in (signal.SIGINT, signal.SIGTERM):
            loop.add_signal_handler(sig, stopping.set)

        def on_stdin() -> None:
            if not os.read(0, 4096):  # closed: the launcher wants us to stop
                loop.remove_reader(0)
                stopping.set()

        with contextlib.suppress(OSError, ValueError):  # no stdin, or a file
            loop.add_reader(0, on_stdin)
        started = asyncio.create_task(bot.start())
        waiter = asyncio.create_task(stopping.wait())
        await asyncio.wait([started, waiter], return_when=asyncio.FIRST_COMPLETED)
        if not started.done():
            await bot.stop()
        await started
        waiter.cancel()
    # start() returning by itself means the connection failed or ended.
    return 0 if stopping.is_set() else 1


# --- several workers against one stand-in ------------------------------------

class Workers:
    """Worker processes for the shards of one bot, all against `standin`;
    `heard` collects the lines they print, in arrival order."""

    def __init__(self, standin, shard_ids, shard_count: int):
        self.standin = standin
        self.shard_ids = list(shard_ids)
        self.shard_count = shard_count
        self.processes: list[asyncio.subprocess.Process] = []
        self.heard: list[dict] = []
        self.returncodes: list[int] = []
        self._changed = asyncio.Event()
        self._readers: list[asyncio.Task] = []

    async def __aenter__(self) -> Workers:
        for shard_id in self.shard_ids:
            process = await asyncio.create_subprocess_exec(
                sys.executable, "-P", __file__, "--worker", "--shard-id", str(shard_id),
                "--shard-count", str(self.shard_count), "--api", self.standin.api_base,
                "--gateway", self.standin.gateway_url,
                stdin=asyncio.subprocess.PIPE, stdout=asyncio.subprocess.PIPE)
            self.processes.append(process)
            self._readers.append(asyncio.create_task(self._read(process)))
        return self

    async def __aexit__(self, *exc_info) -> None:
        await self.stop()

    async def _read(self, process) -> None:
        async for line in process.stdout:
            self.heard.append(json.loads(line))
            self._changed.set()
            self._changed = asyncio.Event()

    async def wait_heard(self, count: int, timeout: float = 10.0) -> list[dict]:
        """Waits until the workers together have handled `count` messages."""
        async with asyncio.timeout(timeout):
            while len(self.heard) < count:
                await self._changed.wait()
        return self.heard

    async def wait_ready(self, timeout: float = 30.0) -> None:
        """Waits until every shard has set its presence, which the adapter
        does once discord.py reports the shard's client ready."""
        await self.standin.wait_for(lambda: len(self.standin.presences) >= len(self.shard_ids),
                                    timeout=timeout)

    async def stop(self, timeout: float = 20.0) -> list[int]:
        """Closes every worker's stdin, which makes it stop its adapter, and
        waits for the processes to end; gives their exit codes."""
        if self.returncodes or not self.processes:
            return self.returncodes
        for process in self.processes:
            process.stdin.close()
        try:
            async with asyncio.timeout(timeout):
                self.returncodes = [await p.wait() for p in self.processes]
                await asyncio.gather(*self._readers)
        finally:
            for process in self.processes:
                if process.returncode is None:
                    process.kill()
                    await process.wait()
        return self.returncodes


def quote(text: str, width: int = 50) -> str:
    return repr(text if len(text) <= width else text[:width - 1] + "…")


async def run_offline() -> int:
    sys.path.insert(0, str(TOOLS))
    from discord_standin import ALICE, BOT_USER, DiscordStandIn, shard_of

    shard_count = 2
    async with DiscordStandIn(guild_count=4) as standin:
        print(f"Discord stand-in on 127.0.0.1:{standin.port} serving {len(standin.guilds)} guilds; "
              f"two processes, one shard each (shard_count={shard_count})")
        for guild in standin.guilds:
            print(f"  guild {guild.id}  shard {shard_of(guild.id, shard_count)}")
        async with Workers(standin, range(shard_count), shard_count) as workers:
            await workers.wait_ready()
            print("both shards ready\n")
            script = [(f"alice in {guild.name}", dict(content="!ping", guild_id=guild.id))
                      for guild in standin.guilds]
            script += [
                ("alice in a DM", dict(content="hello, bot", guild=False)),
                (f"alice in {standin.guilds[1].name}",
                 dict(content=f"{BOT_USER.mention} how are you?", mentions=[BOT_USER],
                      guild_id=standin.guilds[1].id)),
                (f"alice in {standin.guilds[2].name}",
                 dict(content="just chatting", guild_id=standin.guilds[2].id)),
            ]
            failures = 0
            for who, message in script:
                heard_before = len(workers.heard)
                await standin.inject_message(**message)
                print(f"{who:30} says  {quote(message['content'])}")
                try:
                    await workers.wait_heard(heard_before + 1, timeout=2)
                except TimeoutError:
                    print(f"{'':30} →     ignored (not addressed to the bot)")
                    continue
                record = workers.heard[-1]
                print(f"{'':30} →     process of shard {record['shard']} got "
                      f"{quote(record['text'])}")
                reply = standin.sent[-1]["content"] if record["replied"] else None
                print(f"{'':30} ←     {'replied ' + quote(reply) if reply else 'no reply'}")
                failures += not record["replied"]
            codes = await workers.stop()
        print(f"\nworkers stopped (exit codes {codes}); {len(standin.sent)} replies, "
              f"{len(workers.heard)} messages handled, DMs from {ALICE.username} on shard 0")
    return 1 if failures or any(codes) else 0


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--worker", action="store_true", help="run one worker")
    parser.add_argument("--shard-id", type=int, default=0)
    parser.add_argument("--shard-count", type=int, default=2)
    parser.add_argument("--api", help="REST base of a stand-in (…/api/v10)")
    parser.add_argument("--gateway", help="gateway URL of a stand-in")
    args = parser.parse_args()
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
    if args.worker:
        return asyncio.run(run_worker(args.shard_id, args.shard_count, args.api, args.gateway))
    return asyncio.run(run_offline())


if __name__ == "__main__":
    sys.exit(main())
