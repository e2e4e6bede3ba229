"""README.md and the docs it leads to, run as a newcomer would run them.

In a fresh copy of the checkout (its files less what .gitignore leaves out),
every command of the `sh` blocks of the README and of each doc (hostenv.DOCS,
in that order) runs as written, in order, each in a new shell with a plain
environment, as on a machine without CPython 3.14: its PATH holds no Python
and no build tool, so that what runs Python goes through tools/devroot, which
enters the dev root (inside a dev root, this one, through a link). A command
must exit with status 0, or, marked
`# fails: MESSAGE`, fail with that last line, or, marked `# prints: TEXT`,
print that line. The lines of a `text` block must appear, in order, in what
the last command run before it printed (`...` stands for anything). Every
`python` block is a program, saved to a file and run as
`tools/devroot env PYTHONPATH=host .venv/bin/python FILE` in the venv those
commands made; the
usage example, which needs Discord, runs against the loopback stand-in: it
answers, stops on SIGTERM with status 0, and exits with status 1 and a logged
reason when the bot never comes online. A `python parley/__init__.py` block
holds the lines a host's `parley/__init__.py` adds. The `python
tests/test_echo.py` block is a host's test file, saved as
../echo-host/tests/test_echo.py (a host project beside the checkout) when
the commands reach it, and the `text tests/test_echo.py` block what pytest
prints when an expectation in it is wrong: test_plugin.py runs the one and
checks the other. A command that runs the venv's Python or python3.14 does
so through tools/devroot (or make), which a newcomer's shell needs: the venv's
python is a link into the root.

Left out are the blocks marked `sh not-run`, and only the commands in
NOT_RUN: `make test` (the run this test is part of) and those that need a
bot token. make refleak and make sanitize check the module's memory, not the
README: there the commands are not run again (make test runs them), and the
usage example runs with the suite's own interpreter and module.
"""

import fnmatch
import json
import os
import re
import shutil
import subprocess
import sys
import textwrap
from dataclasses import dataclass
from pathlib import Path

import pytest

import hostenv
from test_devroot import IS_ROOT, package_list

TOKEN = "readme-s3cret-token"

# Every kind of block the README may hold; any other fails the first test.
KINDS = {
    "sh": "commands, run",
    "sh not-run": "commands, not run",
    "python": "a program, run",
    "python parley/__init__.py": "lines of a host's parley/__init__.py",
    "text": "an excerpt of the output of the command before",
    "python tests/test_echo.py": "a host's test file, run with pytest by test_plugin.py",
    "text tests/test_echo.py": "an excerpt of its failure on a wrong expectation (test_plugin.py)",
    "": "neither code nor output (the layout)",
}

# The commands not run, and why.
NOT_RUN = {
    "make test": "the run that runs this test",
    "DISCORD_TOKEN=... make demo": "needs a bot token and Discord",
    "DISCORD_TOKEN=... tools/devroot env PYTHONPATH=host .venv/bin/python echo.py":
        "needs a bot token and Discord",
    "DISCORD_TOKEN=... tools/devroot python3.14 demo/sharded.py --worker --shard-id 0 "
    "--shard-count 2": "needs a bot token and Discord",
    "DISCORD_TOKEN=... tools/devroot python3.14 demo/sharded.py --worker --shard-id 1 "
    "--shard-count 2": "needs a bot token and Discord",
    # Shown again in docs/toolchain.md, which builds on the venv they made.
    "tools/devroot python3.14 -m venv --system-site-packages .venv": "the README runs it",
    "tools/devroot .venv/bin/python -m pip install --no-build-isolation -Cbuild-dir=build/pip "
    "'.[discord]'": "the README runs it",
}

# What a newcomer's shell lacks: Python and the build tools, which only the
# root brings.
ROOT_ONLY = re.compile(r"^(python|pip|pytest|py\.test|pydoc|mypy|dmypy|stubgen|stubtest|meson|"
                       r"ninja|idle|2to3|pyright|pygettext|pdb)")

# Inside a dev root made from this checkout's package list, as root: the
# commands' tools/devroot enters this root, through a link, as it enters a
# root from a newcomer's machine.
IN_A_CURRENT_ROOT = (IS_ROOT and Path("/.parley-packages").is_file()
                     and Path("/.parley-packages").read_text() == package_list())

# A run that checks the module's memory rather than the README.
MEMORY_RUN = bool(os.environ.get("GUILDGATE_REFLEAK")) or "libasan" in os.environ.get(
    "LD_PRELOAD", "")


@dataclass(frozen=True)
class Block:
    kind: str
    text: str
    line: int
    file: str = "README.md"

    @property
    def where(self):
        return f"{self.file}:{self.line}"


@dataclass(frozen=True)
class Command:
    line: str        # as written, with its comment
    fails: str | None
    prints: str | None
    block: int       # index of its block

    @property
    def bare(self):
        return re.sub(r"\s+#.*$", "", self.line)


def blocks(text=None):
    """The blocks of the README and the docs, in order; or of `text` alone."""
    if text is not None:
        return file_blocks(text, "README.md")
    return [block for name in hostenv.DOCS
            for block in file_blocks((hostenv.ROOT / name).read_text(), name)]


def file_blocks(text, name):
    return [Block(m[1].strip(), m[2], text.count("\n", 0, m.start()) + 1, name)
            for m in re.finditer(r"^```([^\n`]*)\n(.*?)^```$", text, re.M | re.S)]


def commands(kind):
    """The commands of the README's blocks of `kind`, continued lines joined."""
    found = []
    for index, block in enumerate(blocks()):
        if block.kind != kind:
            continue
        for line in block.text.replace("\\\n", " ").splitlines():
            if not line.strip() or line.lstrip().startswith("#"):
                continue
            fails = re.search(r"\s#\s*fails:\s*(.+)$", line)
            prints = re.search(r"\s#\s*prints:\s*(.+)$", line)
            found.append(Command(line.rstrip(), fails and fails[1], prints and prints[1], index))
    return found


def programs():
    return [(i, b) for i, b in enumerate(blocks()) if b.kind == "python"]


def usage_example_index():
    text = (hostenv.ROOT / "README.md").read_text()
    section = text.count("\n", 0, text.index(hostenv.README_EXAMPLE_HEADING)) + 1
    return next(i for i, b in programs() if b.file == "README.md" and b.line > section)


def newcomer_env(**extra):
    """A shell's environment on this machine, without what make, the suite or
    a venv put there."""
    env = {k: v for k, v in hostenv.clean_env().items()
           if not k.startswith(("GUILDGATE_", "PARLEY_", "MAKE", "PYTEST_"))
           and k not in ("MFLAGS", "DISCORD_TOKEN")}
    return {**env, **extra}


def newcomer_bin(directory):
    """A directory of links to this machine's programs less ROOT_ONLY's: the
    PATH of a Debian machine without CPython 3.14."""
    directory.mkdir(exist_ok=True)
    for folder in ("/usr/local/sbin", "/usr/local/bin", "/usr/sbin", "/usr/bin", "/sbin", "/bin"):
        if not os.path.isdir(folder):
            continue
        for name in os.listdir(folder):
            path = Path(folder, name)
            link = directory / name
            if (not ROOT_ONLY.match(name) and not link.exists() and not link.is_symlink()
                    and path.is_file() and os.access(path, os.X_OK)):
                link.symlink_to(path)
    return directory


def runs_outside_the_root(command):
    """Whether `command` runs the venv's Python or python3.14 itself rather
    than through tools/devroot or make, which a newcomer's shell cannot."""
    found = re.search(r"(?<![\w/.-])(\S*\.venv/bin/\S+|python3\.14\S*)", command)
    return bool(found) and not re.search(r"(tools/devroot|\bmake)\b", command[:found.start()])


def fresh_copy(destination):
    """The checkout's files as a clone has them: .git and what .gitignore
    names left out."""
    patterns = [p.strip() for p in (hostenv.ROOT / ".gitignore").read_text().splitlines()
                if p.strip() and not p.startswith("#")]

    def ignore(directory, names):
        top = Path(directory) == hostenv.ROOT
        left = {".git"}
        for pattern in patterns:
            anchored = pattern.startswith("/")
            bare = pattern.strip("/")
            if anchored and not top:
                continue
            left |= set(fnmatch.filter(names, bare))
        return left

    shutil.copytree(hostenv.ROOT, destination, ignore=ignore, symlinks=True)
    return destination


@dataclass
class Ran:
    returncode: int
    output: str


# The newcomer's environment of the commands, set by the readme fixture.
NEWCOMER = {}


@pytest.fixture(scope="module")
def readme(tmp_path_factory):
    """The fresh copy, after every command of the README and the docs ran in
    it; what each printed (stdout and stderr in one pipe), by command line."""
    if MEMORY_RUN:
        yield None
        return
    if IN_A_CURRENT_ROOT:
        # Outside /tmp, which a command entering the root gets anew.
        place = Path("/var/tmp") / f"parley-readme-test-{os.getpid()}"
        shutil.rmtree(place, ignore_errors=True)
        place.mkdir(parents=True)
        (place / "root").symlink_to("/")
        # The PATH too: a command entering the root mounts a fresh /tmp first.
        NEWCOMER.update(PATH=str(newcomer_bin(place / "bin")),
                        PARLEY_DEVROOT_DIR=str(place / "root"))
    else:
        place = tmp_path_factory.mktemp("newcomer")
    try:
        checkout = fresh_copy(place / "parley.guildgate")
        ran = {}
        runs = {c.line: c for c in commands("sh")}
        by_block = {}
        for command in commands("sh"):
            by_block.setdefault(command.block, []).append(command)
        for index, block in enumerate(blocks()):
            if block.kind == "python tests/test_echo.py":
                test_file = place / "echo-host" / "tests" / "test_echo.py"
                test_file.parent.mkdir(parents=True, exist_ok=True)
                test_file.write_text(block.text)
            for command in by_block.get(index, []):
                proc = subprocess.run(["bash", "-c", command.line], cwd=checkout,
                                      env=newcomer_env(**NEWCOMER), stdout=subprocess.PIPE,
                                      stderr=subprocess.STDOUT, text=True,
                                      stdin=subprocess.DEVNULL, timeout=900)
                ran[command.line] = Ran(proc.returncode, proc.stdout)
        assert set(ran) == set(runs)
        yield checkout, ran
    finally:
        if IN_A_CURRENT_ROOT:
            (place / "root").unlink(missing_ok=True)
            shutil.rmtree(place, ignore_errors=True)


needs_commands = pytest.mark.skipif(
    MEMORY_RUN, reason="make test runs the README's commands; this run checks memory")


def test_every_block_is_of_a_known_kind_and_only_the_listed_commands_are_not_run():
    assert [(b.where, b.kind) for b in blocks() if b.kind not in KINDS] == []
    assert {c.bare for c in commands("sh not-run")} == set(NOT_RUN)
    # The usage example is a program of its own section.
    assert "asyncio.run(main())" in blocks()[usage_example_index()].text


def test_every_command_that_runs_python_goes_through_the_root():
    written = [c.line for kind in ("sh", "sh not-run") for c in commands(kind)]
    assert [line for line in written if runs_outside_the_root(line)] == []
    # What the rule catches: the README's commands as they were once written.
    for line in ("python3.14 -m venv --system-site-packages .venv",
                 "PYTHONPATH=host .venv/bin/python -c 'import parley.guildgate'",
                 "cd ../host && ../parley.guildgate/.venv/bin/python -m pytest"):
        assert runs_outside_the_root(line), line
    for line in ("tools/devroot python3.14 -m venv .venv", "make demo",
                 "cd ../x && ../parley.guildgate/tools/devroot ../parley.guildgate/.venv/bin/python"):
        assert not runs_outside_the_root(line), line


@pytest.mark.skipif(not IN_A_CURRENT_ROOT, reason="needs to run as root inside a current dev root")
def test_a_newcomers_shell_has_no_python(tmp_path):
    env = newcomer_env(PATH=str(newcomer_bin(tmp_path / "bin")))
    proc = subprocess.run(["bash", "-c", "python3.14 -c pass"], env=env, capture_output=True,
                          text=True, timeout=60)
    assert proc.returncode == 127 and "python3.14: command not found" in proc.stderr
    proc = subprocess.run(["bash", "-c", "command -v make bash env"], env=env,
                          capture_output=True, text=True, timeout=60)
    assert proc.returncode == 0 and len(proc.stdout.split()) == 3, proc.stderr


@needs_commands
@pytest.mark.parametrize("command", commands("sh"), ids=lambda c: c.bare)
def test_command(readme, command):
    _, ran = readme
    result = ran[command.line]
    if command.fails:
        assert result.returncode != 0, result.output
        assert result.output.rstrip().splitlines()[-1] == command.fails, result.output
    else:
        assert result.returncode == 0, result.output
    if command.prints:
        assert command.prints in result.output.splitlines(), result.output
    assert TOKEN not in result.output


def excerpts():
    """Each text block with the last run command before it."""
    found, last = [], None
    run = {c.block: c for c in commands("sh")}  # the last command of each block
    for index, block in enumerate(blocks()):
        if index in run:
            last = run[index]
        elif block.kind == "text":
            found.append(pytest.param(block, last, id=f"{block.file} line {block.line}"))
    return found


def appears_in_order(excerpt, output):
    """Whether the excerpt's lines appear in the output in their order; a
    line `...` is a gap, and `...` inside a line matches anything."""
    wanted = [line.rstrip() for line in excerpt.splitlines() if line.strip() != "..."]
    lines = iter(line.rstrip() for line in output.splitlines())
    for line in wanted:
        pattern = re.compile(".*".join(map(re.escape, line.split("..."))))
        if not any(pattern.fullmatch(candidate) for candidate in lines):
            return line
    return None


@needs_commands
@pytest.mark.parametrize("block, command", excerpts())
def test_output_excerpt(readme, block, command):
    _, ran = readme
    assert command is not None, "a text block with no command before it"
    output = ran[command.line].output
    assert appears_in_order(block.text, output) is None, output


def run_program(readme, source, *, env=None, name="program.py"):
    """A README program as the README runs it: saved to a file in the fresh
    copy and run with the venv's Python through tools/devroot, the reference
    host on the path. In a memory run, the suite's own interpreter runs it."""
    if readme is None:
        return subprocess.run([sys.executable, "-P", "-c", source], capture_output=True,
                              text=True, timeout=120, env={**hostenv.clean_env(), **(env or {})})
    checkout, _ = readme
    (checkout / name).write_text(source)
    return subprocess.run(["tools/devroot", "env", "PYTHONPATH=host", ".venv/bin/python", name],
                          cwd=checkout, capture_output=True, text=True, timeout=120,
                          env=newcomer_env(**NEWCOMER, **(env or {})))


@pytest.mark.parametrize("block", [pytest.param(b, id=b.where) for i, b in programs()
                                   if i != usage_example_index()])
def test_program(readme, block):
    proc = run_program(readme, block.text)
    assert (proc.returncode, proc.stderr) == (0, ""), proc.stdout + proc.stderr


@needs_commands
def test_the_init_lines_let_a_host_source_tree_find_the_installed_module(readme, tmp_path):
    checkout, _ = readme
    lines, = [b.text for b in blocks() if b.kind == "python parley/__init__.py"]
    python = checkout / ".venv" / "bin" / "python"
    for init, found in ((hostenv.HOST_INIT_PLAIN, False), (hostenv.HOST_INIT_PLAIN + lines, True)):
        tree = hostenv.write_host_tree(tmp_path / f"host-{found}", init)
        proc = subprocess.run([str(python), "-P", "-c", "import parley.guildgate as gg; "
                               "print(gg.GuildGate.__mro__[1].__module__)"], cwd=tmp_path,
                              capture_output=True, text=True, timeout=60,
                              env=newcomer_env(PYTHONPATH=str(tree)))
        if found:
            assert (proc.returncode, proc.stdout) == (0, "parley.base\n"), proc.stderr
        else:
            assert proc.stderr.splitlines()[-1] == (
                "ModuleNotFoundError: No module named 'parley.guildgate'")


# --- the usage example, against the loopback stand-in ---------------------------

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


def run_example(readme, prelude):
    example = blocks()[usage_example_index()].text
    assert example == hostenv.readme_example()
    return run_program(readme, textwrap.dedent(prelude) + example, name="echo.py",
                       env={"DISCORD_TOKEN": TOKEN})


def log_lines(stderr, name):
    """The messages of logger `name` in the example's log format."""
    return [line.split(f" {name}: ", 1)[1] for line in stderr.splitlines() if f" {name}: " in line]


def test_example_answers_and_stops_on_sigterm_with_status_0(readme):
    sys.path.insert(0, str(hostenv.ROOT / "tools"))
    import discord_standin
    proc = run_example(readme, WITH_STANDIN)
    assert proc.returncode == 0, proc.stderr
    assert json.loads(proc.stdout) == [discord_standin.TEXT_CHANNEL_ID, "you said: hello"]
    assert log_lines(proc.stderr, "parley.GuildGate") == [
        f"Discord Bot logged in: {discord_standin.BOT_USER.username}", "Discord Bot stopped"]
    # The health line, once the bot is online: the stand-in's one guild, and
    # a latency once discord.py has measured one.
    (health,) = log_lines(proc.stderr, "bot")
    assert re.fullmatch(r"online: 1 guilds, latency (None|\d+\.\d+(e-\d+)?) s", health), health
    assert TOKEN not in proc.stdout + proc.stderr


def test_example_exits_with_status_1_when_the_bot_never_comes_online(readme):
    proc = run_example(readme, WITH_REJECTED_TOKEN)
    assert proc.returncode == 1, proc.stderr
    assert log_lines(proc.stderr, "parley.GuildGate") == [
        "Discord Bot start failed: Improper token has been passed.", "Discord Bot stopped"]
    assert log_lines(proc.stderr, "bot") == ["not connected to Discord; exiting"]
    assert " ERROR parley.GuildGate: Discord Bot start failed" in proc.stderr
    assert TOKEN not in proc.stdout + proc.stderr
