"""Cost of parley.guildgate's per-message paths against the same behaviour in
plain Python (python_reference.py), its import time and the memory of a
suspended on_message.

    make bench                       everything below
    python -P bench/bench.py [--no-callgrind] [--no-real] [--json FILE]
    python -P bench/bench.py --path NAME [--path NAME ...]   only the paths whose
                                     name holds one of the NAMEs (no import,
                                     stream-edit or memory figures)

Instructions (callgrind). Each path runs in one process under valgrind's
callgrind, once with N1 and once with N2 calls in a loop; a marker call
(os.getppid, on whose libc function callgrind dumps its counters:
--dump-before=*getppid) brackets
each loop. The instructions per call are the difference of the two loops
divided by N2 - N1, so the loop's set-up and the markers cancel out; an empty
loop measured the same way is taken off, so "total" is what one call of the
path costs, driving its coroutine included. The counts are steady to a few
instructions from run to run (the hash seed is fixed).

Own work. Every path also has a "shared" rendering (see paths.py) that does
only what both implementations must do: call the stand-ins' methods that the
path calls, and where a message reaches the host, build the host's record
and run its _handle_message. It does so from a Python coroutine (its awaits
need one), whose own cost is measured in the same run (one empty coroutine
driven to its end, less one plain call) and given back: each side's
coroutine object is that side's own work, not a shared cost. Own work is the
path's total less the shared calls: what each implementation adds on top of
the calls its behaviour requires. The ratio native / Python of own work is
the figure the targets are about.

The cyclic garbage collector is paused during the loops (after a collection):
its work depends on everything else the process holds, not on the path.

Wall clock. The same paths timed with perf_counter_ns, best of 7 rounds,
less an empty loop; the ratio is of the totals, since the difference that
own work is drowns in the noise of a loaded machine.

Import time. The median over 25 fresh processes of `import parley.guildgate`
with asyncio, discord and parley.base already imported (and of importing
python_reference.py, compiled, the same way); and the instructions of the same
import in one process under callgrind, between two markers.

Streams. stream_message's per-chunk and per-edit paths (paths.stream_paths)
run a stream that goes on across the calls, on an event loop with a
simulated clock: one call hands it one chunk, or moves the clock past the
interval and hands it one chunk that the message's edit then carries. Their
shared rendering drives the same chunks and makes the same edit. Then the
edits a 30-second stream of 300 chunks makes at the default interval, on
the simulated clock.

Memory. 10,000 on_message calls whose host handler is still awaiting; the
traced memory (tracemalloc) they hold, per message, and the size of the
on_message coroutine object alone.
"""

import argparse
import glob
import gc
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
N1, N2 = 500, 2500
WARMUP = 300


# --- measuring one path under callgrind ------------------------------------------

def marker():
    os.getppid()  # callgrind dumps its counters on entering getppid


def loop(fn, n):
    for _ in range(n):
        fn()


def chosen(selected, names):
    """The paths of `selected` whose name holds one of `names` (all if none)."""
    return [p for p in selected if not names or any(n in p.name for n in names)]


def streams(names):
    """The stream paths, made only where they are measured: each leaves a
    stream going on, on a loop of its own."""
    import paths

    wanted = not names or any(n in s for n in names
                              for s in ("stream_message, per chunk", "stream_message, per edit"))
    return paths.stream_paths() if wanted else []


def callgrind_child(out_dir, with_real, names=()):
    """Runs inside valgrind: every (path, rendering) loop between markers,
    then writes the label of each dump."""
    import paths

    labels = []

    def section(label, fn, n):
        marker()
        loop(fn, n)
        labels.append(label)
        marker()
        labels.append(None)  # the next dump starts with the marker's return

    real = paths.real_paths(timeout=300) if with_real else []
    selected = chosen(paths.fake_paths() + streams(names) + real, names)
    paths.check(selected)
    empty = ("empty", lambda: None)

    def measure(selected):
        for path in selected:
            for kind, fn in (("native", path.native), ("python", path.python),
                             ("shared", path.shared)):
                loop(fn, WARMUP)
                gc.collect()
                gc.disable()
                for n in (N1, N2):
                    section((path.name, kind, n), fn, n)
                gc.enable()

    measure(selected)
    # Adapters given a setting turn on flags every later path reads: last.
    for group in paths.LATER_GROUPS:
        later = chosen(group(), names)
        paths.check(later)
        measure(later)
    probe = paths.coroutine_probe()
    for kind, fn in (("empty", empty[1]), ("coroutine", probe[0]), ("call", probe[1])):
        loop(fn, WARMUP)
        gc.collect()
        gc.disable()
        for n in (N1, N2):
            section(("", kind, n), fn, n)
        gc.enable()
    paths.close_streams()
    with open(os.path.join(out_dir, "labels.json"), "w") as f:
        json.dump([None] + labels, f)  # the first dump: everything before the first marker


def dump_totals(out_dir):
    """{part number: instructions} of callgrind's dumps."""
    totals = {}
    for name in glob.glob(os.path.join(out_dir, "cg.out*")):
        part = total = None
        with open(name) as f:
            for line in f:
                if line.startswith("part:"):
                    part = int(line.split()[1])
                elif line.startswith(("summary:", "totals:")):
                    total = int(line.split()[1])
        if part is not None and total is not None:
            totals[part] = total
    return totals


def run_callgrind(with_real, names=()):
    valgrind = shutil.which("valgrind")
    if valgrind is None:
        print("valgrind not found: no instruction counts")
        return None
    out_dir = tempfile.mkdtemp(prefix="guildgate-callgrind-")
    env = dict(os.environ, PYTHONHASHSEED="0")
    cmd = [valgrind, "--tool=callgrind", "--dump-before=*getppid", "--dump-instr=no",
           "--compress-strings=no", f"--callgrind-out-file={out_dir}/cg.out",
           sys.executable, "-P", os.path.abspath(__file__), "--callgrind-child", out_dir]
    if not with_real:
        cmd.append("--no-real")
    for name in names:
        cmd += ["--path", name]
    try:
        subprocess.run(cmd, check=True, env=env, stdout=subprocess.DEVNULL,
                       stderr=subprocess.PIPE, text=True)
    except subprocess.CalledProcessError as e:
        print(e.stderr[-3000:])
        raise
    with open(os.path.join(out_dir, "labels.json")) as f:
        labels = json.load(f)
    totals = dump_totals(out_dir)
    shutil.rmtree(out_dir)
    # Dump k (1-based) holds what ran since dump k - 1.
    by_label = {}
    for k, label in enumerate(labels, start=1):
        if label is not None:
            by_label[tuple(label)] = totals[k]

    def per_call(name, kind):
        return (by_label[(name, kind, N2)] - by_label[(name, kind, N1)]) / (N2 - N1)

    empty = per_call("", "empty")
    result = {"": {"coroutine": per_call("", "coroutine") - per_call("", "call")}}
    for name, kind, n in by_label:
        if n == N1 and name:
            result.setdefault(name, {})[kind] = per_call(name, kind) - empty
    return result


# --- wall clock --------------------------------------------------------------------

def best_ns(fn, number, rounds=7):
    best = float("inf")
    gc.collect()
    gc.disable()
    for _ in range(rounds):
        start = time.perf_counter_ns()
        loop(fn, number)
        best = min(best, (time.perf_counter_ns() - start) / number)
    gc.enable()
    return best


def run_wall(selected, number=50_000):
    import paths

    empty = lambda: None  # noqa: E731
    best_ns(empty, number)
    harness = best_ns(empty, number)
    result = {}
    for path in selected:
        figures = {}
        for kind, fn in (("native", path.native), ("python", path.python),
                         ("shared", path.shared)):
            loop(fn, number // 10)
            figures[kind] = best_ns(fn, number) - harness
        result[path.name] = figures
    probe = paths.coroutine_probe()
    result[""] = {"coroutine": best_ns(probe[0], number) - best_ns(probe[1], number)}
    return result


# --- import time and memory ------------------------------------------------------

IMPORT_PROBE = """
import asyncio, sys, time
import discord, parley.base
sys.path.insert(0, {here!r})
t = time.perf_counter_ns()
import {module}
print(time.perf_counter_ns() - t)
"""


def import_ms(module, runs=25):
    probe = IMPORT_PROBE.format(here=HERE, module=module)
    times = []
    for i in range(runs + 1):
        out = subprocess.run([sys.executable, "-P", "-c", probe], check=True,
                             capture_output=True, text=True).stdout
        if i:  # the first run fills the page cache (and compiles the reference)
            times.append(int(out.split()[-1]) / 1e6)
    return statistics.median(times)


def import_instructions(module):
    """Instructions of one `import module` in a fresh process under
    callgrind, bracketed by the marker as the paths are; the first run has
    compiled the reference already."""
    valgrind = shutil.which("valgrind")
    if valgrind is None:
        return None
    probe = IMPORT_PROBE.format(here=HERE, module=module).replace(
        "t = time.perf_counter_ns()", "import os; os.getppid()").replace(
        "print(time.perf_counter_ns() - t)", "os.getppid()")
    out_dir = tempfile.mkdtemp(prefix="guildgate-import-")
    try:
        subprocess.run([valgrind, "--tool=callgrind", "--dump-before=*getppid", "--dump-instr=no",
                        f"--callgrind-out-file={out_dir}/cg.out", sys.executable, "-P", "-c", probe],
                       check=True, env=dict(os.environ, PYTHONHASHSEED="0"),
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        return dump_totals(out_dir)[2]  # dump 2: from the first marker to the second
    finally:
        shutil.rmtree(out_dir)


def memory_per_suspended(count=10_000):
    """Bytes held per on_message whose host handler is still awaiting."""
    import tracemalloc
    import types

    import paths

    @types.coroutine
    def pending():
        yield  # never resumed: the host is still busy with the message

    async def waiting(record):
        await pending()

    fakes = paths.fakes
    discord = fakes.quiet_discord()
    bot = fakes.QuietUser(1000000000000000001, "parley-bot")
    alice = fakes.QuietUser(2000, "Alice")
    channel = fakes.QuietChannel(3000)
    client = fakes.QuietClient(bot, channel)
    message = fakes.QuietMessage("!status please", author=alice, channel=channel,
                                 guild=fakes.QuietGuild(4000),
                                 reference=fakes.QuietReference(99))
    fields = paths.record_of(message, "status please")

    def shared_of(adapter):
        # The host's part alone: its record, its _handle_message and handler.
        async def shared(m, u=bot, C=paths.ChatMessage, f=fields):
            u.mentioned_in(m)
            await adapter._handle_message(C(**f))
        return shared

    result = {}
    for label, impl in (("native", paths.gg), ("python", paths.ref), ("shared", paths.gg)):
        impl.discord = discord
        adapter = impl.GuildGate(token="t", logger=fakes.QuietLogger())
        adapter.set_message_handler(waiting)
        on_message = paths.message_handler(impl, adapter, discord, client)
        if label == "shared":
            on_message = shared_of(adapter)
        held = [None] * count
        gc.collect()
        tracemalloc.start()
        before = tracemalloc.get_traced_memory()[0]
        for i in range(count):
            coro = on_message(message)
            coro.send(None)  # runs up to the host handler's await
            held[i] = coro
        after = tracemalloc.get_traced_memory()[0]
        tracemalloc.stop()
        result[label] = {"per_message": (after - before) / count,
                         "coroutine": sys.getsizeof(held[0])}
        for coro in held:
            coro.close()
    return result


# --- report ----------------------------------------------------------------------

def ratio(a, b):
    return a / b if b else float("nan")


def fair(figures, path):
    """(own native, own Python) of a path: its totals less the shared
    calls, with the shared rendering's own coroutine given back to it."""
    f = figures[path.name]
    shared = f["shared"] - (figures[""]["coroutine"] if path.coroutine else 0)
    return f["native"] - shared, f["python"] - shared


def print_table(selected, instructions, wall):
    print("instructions per call (callgrind); own = total less the shared calls, the shared "
          "rendering's\ncoroutine object not taken off (each side's own coroutine is its own "
          "work); ratio = native / Python;\nwall: ns per call of the path, native and Python, "
          "and the ratio of own work by the clock\n")
    if instructions:
        print(f"one Python coroutine (made, driven, freed): "
              f"{instructions['']['coroutine']:.0f} instructions")
    head = (f"{'path':52} {'native':>8} {'Python':>8} {'shared':>8} "
            f"{'own nat':>8} {'own Py':>8} {'Ir ratio':>8} {'wall nat':>8} {'wall Py':>8}"
            f" {'ratio':>6} {'own':>6}")
    print(head)
    print("-" * len(head))
    for path in selected:
        name = path.name
        row = f"{name:52}"
        if instructions and name in instructions:
            ir = instructions[name]
            own_n, own_p = fair(instructions, path)
            row += (f" {ir['native']:8.0f} {ir['python']:8.0f} {ir['shared']:8.0f}"
                    f" {own_n:8.0f} {own_p:8.0f} {ratio(own_n, own_p):8.2f}")
        else:
            row += " " * 54
        if wall and name in wall:
            w = wall[name]
            own_n, own_p = fair(wall, path)
            row += (f" {w['native']:8.0f} {w['python']:8.0f} {ratio(w['native'], w['python']):6.2f}"
                    f" {ratio(own_n, own_p):6.2f}")
        print(row)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--callgrind-child", metavar="DIR")
    parser.add_argument("--no-callgrind", action="store_true")
    parser.add_argument("--no-real", action="store_true", help="skip the discord.py paths")
    parser.add_argument("--json", metavar="FILE", help="also write the figures as JSON")
    parser.add_argument("--path", action="append", default=[], metavar="NAME",
                        help="only the paths whose name holds NAME (repeatable)")
    args = parser.parse_args()
    sys.path.insert(0, HERE)
    if args.callgrind_child:
        callgrind_child(args.callgrind_child, not args.no_real, args.path)
        return

    import paths

    print(f"CPython {sys.version.split()[0]}")
    real = [] if args.no_real else paths.real_paths()
    selected = chosen(paths.fake_paths() + streams(args.path) + real, args.path)
    paths.check(selected)
    wall = run_wall(selected)
    paths.close_streams()
    # Adapters given a setting turn on flags every later path reads: last.
    for group in paths.LATER_GROUPS:
        later = chosen(group(), args.path)
        paths.check(later)
        wall.update(run_wall(later))
        selected += later
    paths.close_streams()  # and the typing path's loop
    instructions = None if args.no_callgrind else run_callgrind(not args.no_real, args.path)
    print()
    print_table(selected, instructions, wall)
    if args.path:
        if args.json:
            with open(args.json, "w") as f:
                json.dump({"instructions": instructions, "wall_ns": wall}, f, indent=1)
        return
    imports = {"native": import_ms("parley.guildgate"), "python": import_ms("python_reference")}
    print(f"\nimport (median of 25 processes; asyncio, discord, parley.base loaded): "
          f"parley.guildgate {imports['native']:.3f} ms, "
          f"the same in Python {imports['python']:.3f} ms")
    if not args.no_callgrind:
        import_ir = {"native": import_instructions("parley.guildgate"),
                     "python": import_instructions("python_reference")}
        if None not in import_ir.values():
            print(f"import instructions (callgrind, one process): parley.guildgate "
                  f"{import_ir['native']}, the same in Python {import_ir['python']}")
        imports["instructions"] = import_ir
    edits = {"native": paths.edits_of_a_stream(paths.gg), "python": paths.edits_of_a_stream(paths.ref)}
    print("a 30-second stream of 300 chunks at the default stream_interval (simulated clock): "
          + ", ".join(f"{k} {n} edits of {m} message" for k, (n, m) in edits.items()))
    memory = memory_per_suspended()
    print("suspended on_message (10,000 awaiting the host): "
          + ", ".join(f"{k} {v['per_message']:.0f} bytes per message "
                      f"(coroutine object {v['coroutine']})" for k, v in memory.items()))
    if args.json:
        with open(args.json, "w") as f:
            json.dump({"instructions": instructions, "wall_ns": wall, "import_ms": imports,
                       "memory": memory, "stream_edits": edits}, f, indent=1)


if __name__ == "__main__":
    main()
