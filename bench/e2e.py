"""A whole event through discord.py, and a bot's memory at scale.

    python -P bench/e2e.py [--no-callgrind] [--json FILE]       the event table
    python -P bench/e2e.py --memory [--guilds 1000 --members 100 --messages 100000]

The bot runs in a process of its own; the loopback stand-in of
tools/discord_standin runs in a child process of the bot's, told over a pipe
what to push, so what is counted is the bot's process alone: the gateway
frame read, discord.py's parsing and dispatch, the adapter, the host's
handler, and the reply's REST call (aiohttp's request and the answer read).

Bots (`--bot KIND`):
  module    parley.guildgate.GuildGate, its host handler replying "pong"
            through send_message to every message that reaches it
  python    the same with bench/python_reference.py's GuildGate
  direct    a discord.Client whose on_message makes the adapter's checks
            (its own message, a DM, a mention that is not @everyone alone,
            the "!" prefix, the text without mentions and prefix not empty)
            and replies with `await message.channel.send("pong")`, one reply
            at a time per channel (an asyncio.Lock each) as the adapter sends
            them: a bot written for discord.py directly, no adapter and no
            host. It is the baseline of both percentages: what the adapter
            and the host add to an ignored and to an addressed event
  bare      a discord.Client whose on_message only counts: discord.py
            receiving and dispatching a frame

Events. A burst is N MESSAGE_CREATE frames, all "ignored" (no prefix, no
mention: the adapter drops them) or all "addressed" ("!ping", replied to),
then one addressed frame that tells the bot the burst is over once it is
answered. Each burst runs with N1 and N2 frames; the cost of a frame is the
difference divided by N2 - N1, so the closing frame, the pipe and the
waiting cancel out. Instructions: the bot process under callgrind, its
counters dumped at a marker call (os.getppid) around each burst. Beside
them, outside valgrind: the bot process's CPU time (process_time) and the
wall clock per frame, best of the rounds.

Optional packages: `--block orjson` makes `import orjson` fail in the bot
process (discord.py then decodes and encodes JSON with the json module), so
one dev root measures discord.py with and without it.

Memory (`--memory`). The stand-in serves G guilds of M members each (and
the bot, alice and other_bot in every one); the bot connects with
discord.py's defaults, or with `--lean` (max_messages=None,
chunk_guilds_at_startup=False, member_cache_flags=MemberCacheFlags.none()).
The module gets the lean settings as constructor keywords; whether the
client it made honours them is read back from discord.py's state after
ready and reported ("applied"). A plain discord.Client made with the same
keywords directly is measured beside it (`--bot plain`). Resident memory
(VmRSS) after ready, after a burst of messages spread over all guilds, and
after a collection; Python's allocated blocks beside it. discord.py sends
its member requests (op 8) at most 110 a minute, as Discord asks: on the
loopback the harness lifts that limit (GatewayRatelimiter), or chunking
1,000 guilds would take nine minutes; what is cached is the same.
"""

import argparse
import asyncio
import gc
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
N1, N2 = 40, 200          # frames per burst under callgrind
WALL_N1, WALL_N2 = 200, 1000
WALL_ROUNDS = 5
TOKEN = "bench-token"
SENTINEL = "!ping last"


def marker():
    os.getppid()  # callgrind dumps its counters on entering getppid


# --- the stand-in's process ----------------------------------------------------

async def serve(guilds, members):
    sys.path.insert(0, os.path.join(ROOT, "tools"))
    import discord_standin

    standin = discord_standin.DiscordStandIn(patch_discord=False, guild_count=guilds,
                                             members_per_guild=members,
                                             heartbeat_interval=100_000_000)
    # Replies never wait on a rate limit: a burst measures the work, not a wait.
    standin.rate_limit_headers = {"limit": 1_000_000, "remaining": 999_999, "reset_after": 60.0}
    await standin.start()
    print(f"{standin.api_base} {standin.gateway_url}", flush=True)
    loop = asyncio.get_running_loop()
    guild_ids = [g.id for g in standin.guilds]
    while True:
        line = await loop.run_in_executor(None, sys.stdin.readline)
        words = line.split()
        if not words or words[0] == "quit":
            break
        kind, count, spread = words[1], int(words[2]), words[3] == "spread"
        text = "just chatting" if kind == "ignored" else "!ping"
        for i in range(count):
            guild_id = guild_ids[i % len(guild_ids)] if spread else None
            await standin.inject_message(text, guild_id=guild_id)
            standin.injected.clear()  # nothing the run needs to look at again
        await standin.inject_message(SENTINEL)
        print("pushed", flush=True)
    await standin.stop()


# --- the bot's process ---------------------------------------------------------

class Lines:
    """A logger that fails the run on an error line and drops the others."""

    def info(self, text, *args):
        pass

    debug = info

    def error(self, text, *args):
        print("bot error line:", text, file=sys.stderr)
        os._exit(3)


def lean_options(discord):
    return {"max_messages": None, "chunk_guilds_at_startup": False,
            "member_cache_flags": discord.MemberCacheFlags.none()}


class Bot:
    """One of the bots above, connected to the stand-in, and the count of
    the messages it has answered (or, for `bare`, received)."""

    def __init__(self, kind, lean):
        import discord

        self.kind = kind
        self.answered = 0
        self.target = 0
        self.done = asyncio.Event()
        if kind in ("module", "python"):
            if kind == "module":
                import parley.guildgate as impl
            else:
                sys.path.insert(0, HERE)
                import python_reference as impl
            from parley.base import ChatResponse

            options = lean_options(discord) if lean else {}
            adapter = impl.GuildGate(token=TOKEN, logger=Lines(), **options)

            async def handler(message, adapter=adapter, R=ChatResponse):
                await adapter.send_message(R(chat_id=message.chat_id, text="pong"))
                self.count()

            adapter.set_message_handler(handler)
            self.adapter = adapter
            self.client = None
        else:
            intents = discord.Intents.default()
            intents.message_content = True
            intents.members = True
            options = lean_options(discord) if lean else {}
            client = discord.Client(intents=intents, allowed_mentions=discord.AllowedMentions(
                everyone=False, users=True, roles=False, replied_user=True), **options)
            self.client = client
            self.adapter = None
            if kind == "bare":
                @client.event
                async def on_message(message):
                    self.count()
            else:
                turns = {}  # one reply at a time per channel, as the adapter sends

                @client.event
                async def on_message(message, D=discord.DMChannel, Lock=asyncio.Lock):
                    user = client.user
                    if message.author == user:
                        return
                    is_dm = isinstance(message.channel, D)
                    mentioned = user.mentioned_in(message)
                    content = message.content
                    prefixed = content.startswith("!")
                    if not (is_dm or mentioned or prefixed):
                        return
                    if mentioned and not is_dm and message.mention_everyone:
                        # @everyone or @here alone does not address the bot.
                        mentioned = any(m.id == user.id for m in message.mentions)
                        if not (mentioned or prefixed):
                            return
                    text = content.replace(f"<@{user.id}>", "").strip()
                    text = text.replace(f"<@!{user.id}>", "").strip()
                    if text.startswith("!"):
                        text = text[1:].strip()
                    if not text:
                        return
                    channel = message.channel
                    turn = turns.get(channel.id)
                    if turn is None:
                        turn = turns[channel.id] = Lock()
                    async with turn:
                        await channel.send("pong")
                    self.count()

    def count(self):
        self.answered += 1
        if self.answered >= self.target:
            self.done.set()

    async def start(self):
        if self.adapter is not None:
            self.task = asyncio.create_task(self.adapter.start())
            while self.adapter._client is None:
                await asyncio.sleep(0.01)
            self.client = self.adapter._client
        else:
            self.task = asyncio.create_task(self.client.start(TOKEN))
        while not self.client.is_ready():  # before login, wait_until_ready refuses
            if self.task.done():
                raise RuntimeError(f"the bot stopped before it was ready: {self.task!r}")
            await asyncio.sleep(0.01)

    async def stop(self):
        if self.adapter is not None:
            await self.adapter.stop()
        else:
            await self.client.close()
        await self.task


class StandIn:
    """The stand-in's child process and its pipe."""

    def __init__(self, guilds, members):
        self.proc = subprocess.Popen(
            [sys.executable, "-P", os.path.abspath(__file__), "--standin",
             "--guilds", str(guilds), "--members", str(members)],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.api_base, self.gateway_url = self.proc.stdout.readline().split()

    def push(self, kind, count, spread=False):
        self.proc.stdin.write(f"burst {kind} {count} {'spread' if spread else 'one'}\n")
        self.proc.stdin.flush()

    def pushed(self):
        return self.proc.stdout.readline()

    def close(self):
        self.proc.stdin.write("quit\n")
        self.proc.stdin.close()
        self.proc.wait(timeout=60)


def point_discord_at(standin):
    import discord.gateway
    import discord.http
    import yarl

    discord.http.Route.BASE = standin.api_base
    discord.gateway.DiscordWebSocket.DEFAULT_GATEWAY = yarl.URL(standin.gateway_url)


async def burst(bot, standin, kind, count, spread=False):
    bot.answered = 0
    bot.target = count + 1 if kind == "addressed" or bot.kind == "bare" else 1
    bot.done.clear()
    standin.push(kind, count, spread)
    await bot.done.wait()
    await asyncio.get_running_loop().run_in_executor(None, standin.pushed)


async def run_events(args):
    standin = StandIn(1, 0)
    point_discord_at(standin)
    bot = Bot(args.bot, False)
    await bot.start()
    labels = []
    figures = {}
    await burst(bot, standin, "ignored", 20)
    await burst(bot, standin, "addressed", 20)
    for kind in ("ignored", "addressed"):
        if args.callgrind_labels:
            for n in (N1, N2):
                gc.collect()
                marker()
                await burst(bot, standin, kind, n)
                labels.append([kind, n])
                marker()
                labels.append(None)
        else:
            best = {}
            for _ in range(WALL_ROUNDS):
                for n in (WALL_N1, WALL_N2):
                    gc.collect()
                    cpu, wall = time.process_time_ns(), time.perf_counter_ns()
                    await burst(bot, standin, kind, n)
                    cpu, wall = time.process_time_ns() - cpu, time.perf_counter_ns() - wall
                    old = best.get(n, (float("inf"), float("inf")))
                    best[n] = (min(old[0], cpu), min(old[1], wall))
            frames = WALL_N2 - WALL_N1
            figures[kind] = {"cpu_us": (best[WALL_N2][0] - best[WALL_N1][0]) / frames / 1e3,
                             "wall_us": (best[WALL_N2][1] - best[WALL_N1][1]) / frames / 1e3}
    await bot.stop()
    standin.close()
    if args.callgrind_labels:
        with open(args.callgrind_labels, "w") as f:
            json.dump([None] + labels, f)
    else:
        print(json.dumps(figures))


def rss_bytes():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    return 0


async def run_memory(args):
    import discord.gateway

    class Unlimited(discord.gateway.GatewayRatelimiter):
        def is_ratelimited(self):
            return False

        def get_delay(self):
            return 0.0

        async def block(self):
            pass

    discord.gateway.GatewayRatelimiter = Unlimited
    standin = StandIn(args.guilds, args.members)
    point_discord_at(standin)
    gc.collect()
    base = rss_bytes()
    bot = Bot(args.bot, args.lean)
    started = time.perf_counter()
    await bot.start()
    ready_s = time.perf_counter() - started
    state = bot.client._connection
    applied = (state.max_messages is None and not state._chunk_guilds
               and state.member_cache_flags.value == 0)
    members = sum(len(g._members) for g in bot.client.guilds)
    gc.collect()
    result = {"bot": args.bot, "lean": args.lean, "applied": applied, "guilds": args.guilds,
              "members_per_guild": args.members, "cached_members": members,
              "ready_s": ready_s, "rss_before": base, "rss_ready": rss_bytes(),
              "blocks_ready": sys.getallocatedblocks()}
    if args.messages:
        await burst(bot, standin, "ignored", args.messages, spread=True)
        result["rss_burst"] = rss_bytes()
        result["blocks_burst"] = sys.getallocatedblocks()
        await burst(bot, standin, "ignored", args.messages, spread=True)
        gc.collect()
        result["rss_second_burst"] = rss_bytes()
        result["blocks_second_burst"] = sys.getallocatedblocks()
        result["cached_messages"] = len(state._messages or ())
    await bot.stop()
    standin.close()
    print(json.dumps(result))


# --- the driver ------------------------------------------------------------------

def child(args, *extra, valgrind_out=None):
    cmd = [sys.executable, "-P", os.path.abspath(__file__), *extra]
    env = dict(os.environ, PYTHONHASHSEED="0")
    if valgrind_out is not None:
        cmd = [shutil.which("valgrind"), "-q", "--tool=callgrind", "--dump-before=*getppid",
               "--dump-instr=no", "--compress-strings=no",
               f"--callgrind-out-file={valgrind_out}/cg.out", *cmd,
               "--callgrind-labels", f"{valgrind_out}/labels.json"]
    return subprocess.Popen(cmd, env=env, stdout=subprocess.PIPE, text=True)


def dump_totals(out_dir):
    sys.path.insert(0, HERE)
    import bench

    return bench.dump_totals(out_dir)


def event_figures(bots, with_callgrind):
    """{(bot, blocked): {"ignored": {...}, "addressed": {...}}}."""
    runs = {}
    for bot, blocked in bots:
        extra = ["--bot", bot] + (["--block", blocked] if blocked else [])
        runs[(bot, blocked)] = {"extra": extra}
    for run in runs.values():  # the clock first, one bot at a time
        proc = child(None, *run["extra"])
        out, _ = proc.communicate()
        if proc.returncode:
            raise SystemExit(f"{run['extra']}: exit {proc.returncode}")
        run["wall"] = json.loads(out.splitlines()[-1])
    if with_callgrind and shutil.which("valgrind"):
        for run in runs.values():  # side by side: callgrind counts stay steady
            run["dir"] = tempfile.mkdtemp(prefix="guildgate-e2e-")
            run["proc"] = child(None, *run["extra"], valgrind_out=run["dir"])
        for run in runs.values():
            run["proc"].communicate()
            if run["proc"].returncode:
                raise SystemExit(f"{run['extra']} under callgrind: exit {run['proc'].returncode}")
            with open(os.path.join(run["dir"], "labels.json")) as f:
                labels = json.load(f)
            totals = dump_totals(run["dir"])
            shutil.rmtree(run["dir"])
            by = {tuple(label): totals[k] for k, label in enumerate(labels, 1) if label}
            run["ir"] = {kind: (by[(kind, N2)] - by[(kind, N1)]) / (N2 - N1)
                         for kind in ("ignored", "addressed")}
    return {key: {"wall": run["wall"], "ir": run.get("ir")} for key, run in runs.items()}


def print_events(figures):
    print("a whole event through discord.py, per MESSAGE_CREATE frame, in the bot's process:\n"
          "instructions (callgrind), CPU time and wall clock (us, best of "
          f"{WALL_ROUNDS} bursts of {WALL_N2} less {WALL_N1})\n")
    head = (f"{'bot':28} {'ignored Ir':>11} {'cpu us':>7} {'wall us':>7} "
            f"{'addressed Ir':>12} {'cpu us':>7} {'wall us':>7}")
    print(head)
    print("-" * len(head))
    names = {"module": "parley.guildgate", "python": "Python rendering",
             "direct": "discord.py bot, no adapter", "bare": "bare client, receives only"}
    for (bot, blocked), f in figures.items():
        label = names[bot] + (f" (no {blocked})" if blocked else "")
        row = f"{label:28}"
        for kind, width in (("ignored", 11), ("addressed", 12)):
            ir = f["ir"][kind] if f["ir"] else float("nan")
            w = f["wall"][kind]
            row += f" {ir:{width}.0f} {w['cpu_us']:7.1f} {w['wall_us']:7.1f}"
        print(row)
    module, direct, bare = (figures.get((k, None)) for k in ("module", "direct", "bare"))
    if module and module["ir"] and direct and direct["ir"] and bare and bare["ir"]:
        # One baseline for both: the hand-written discord.py bot of the same checks.
        for kind in ("ignored", "addressed"):
            total, base = module["ir"][kind], direct["ir"][kind]
            print(f"{kind}: the adapter and host add {total - base:.0f} instructions "
                  f"({(total - base) / base:.1%}) to the hand-written discord.py bot's "
                  f"{base:.0f} per event; discord.py receiving alone (the bare client): "
                  f"{bare['ir'][kind]:.0f}")
    blocked = figures.get(("module", "orjson"))
    if module and blocked:
        for kind in ("ignored", "addressed"):
            key = "ir" if module["ir"] and blocked["ir"] else None
            if key:
                print(f"orjson, {kind}: {blocked['ir'][kind]:.0f} -> {module['ir'][kind]:.0f} "
                      f"instructions per event "
                      f"({1 - module['ir'][kind] / blocked['ir'][kind]:.1%} fewer)")


def memory_figures(args):
    runs = []
    shapes = [(1, 0, 0), (args.guilds, 0, 0), (args.guilds, args.members, args.messages)]
    for bot, lean in (("module", False), ("module", True), ("plain", False), ("plain", True)):
        for guilds, members, messages in shapes if not lean else shapes[-1:]:
            extra = ["--memory-child", "--bot", "direct" if bot == "plain" else bot,
                     "--guilds", str(guilds), "--members", str(members),
                     "--messages", str(messages)] + (["--lean"] if lean else [])
            proc = child(None, *extra)
            out, _ = proc.communicate()
            if proc.returncode:
                raise SystemExit(f"{extra}: exit {proc.returncode}")
            result = json.loads(out.splitlines()[-1])
            result["bot"] = bot
            runs.append(result)
    return runs


def print_memory(runs):
    print("\nresident memory of the bot's process (VmRSS, MB) after ready, after a burst of "
          "messages over all guilds, after a second burst and a collection\n")
    head = (f"{'bot':8} {'settings':9} {'applied':>7} {'guilds':>6} {'members':>8} "
            f"{'ready s':>7} {'ready':>7} {'burst':>7} {'again':>7} {'blocks ready':>12} "
            f"{'again':>9}")
    print(head)
    print("-" * len(head))
    mb = 1 / (1 << 20)
    for r in runs:
        row = (f"{r['bot']:8} {'lean' if r['lean'] else 'defaults':9} "
               f"{'yes' if r['applied'] else 'no':>7} {r['guilds']:6} "
               f"{r['cached_members']:8} {r['ready_s']:7.1f} {r['rss_ready'] * mb:7.1f}")
        if "rss_burst" in r:
            row += (f" {r['rss_burst'] * mb:7.1f} {r['rss_second_burst'] * mb:7.1f}"
                    f" {r['blocks_ready']:12} {r['blocks_second_burst']:9}")
        print(row)
    for bot in ("module", "plain"):
        shaped = [r for r in runs if r["bot"] == bot and not r["lean"]]
        if len(shaped) == 3:
            one, guilds, members = shaped
            per_guild = (guilds["rss_ready"] - one["rss_ready"]) / (guilds["guilds"] - 1)
            per_member = ((members["rss_ready"] - guilds["rss_ready"])
                          / (members["cached_members"] - guilds["cached_members"] or 1))
            print(f"{bot}, discord.py's defaults: {per_guild:.0f} bytes per guild, "
                  f"{per_member:.0f} bytes per cached member")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--standin", action="store_true")
    parser.add_argument("--bot")
    parser.add_argument("--block", action="append", default=[])
    parser.add_argument("--callgrind-labels")
    parser.add_argument("--memory", action="store_true")
    parser.add_argument("--memory-child", action="store_true")
    parser.add_argument("--lean", action="store_true")
    parser.add_argument("--guilds", type=int, default=1000)
    parser.add_argument("--members", type=int, default=100)
    parser.add_argument("--messages", type=int, default=100_000)
    parser.add_argument("--no-callgrind", action="store_true")
    parser.add_argument("--no-orjson", action="store_true", help="skip the run without orjson")
    parser.add_argument("--json", metavar="FILE")
    args = parser.parse_args()
    for name in args.block:
        sys.modules[name] = None  # its import fails as if it were not installed
    if args.standin:
        asyncio.run(serve(args.guilds, args.members))
    elif args.memory_child:
        asyncio.run(run_memory(args))
    elif args.bot:
        asyncio.run(run_events(args))
    elif args.memory:
        runs = memory_figures(args)
        print_memory(runs)
        if args.json:
            with open(args.json, "w") as f:
                json.dump(runs, f, indent=1)
    else:
        bots = [("module", None), ("python", None), ("direct", None), ("bare", None)]
        try:
            import orjson  # noqa: F401
        except ImportError:
            print("orjson is not installed: discord.py decodes JSON with the json module")
        else:
            if not args.no_orjson:
                bots += [("module", "orjson"), ("bare", "orjson")]
        figures = event_figures(bots, not args.no_callgrind)
        print_events(figures)
        if args.json:
            with open(args.json, "w") as f:
                json.dump({f"{b}{'-no-' + k if k else ''}": v for (b, k), v in figures.items()},
                          f, indent=1)


if __name__ == "__main__":
    main()
