"""The stubs shipped as parley-stubs: mypy --strict and pyright strict on
host code, and the stubs against the module itself, so that the two cannot
drift apart."""

import annotationlib
import importlib.machinery
import importlib.util
import inspect
import json
import os
import re
import shutil
import subprocess
import types
from pathlib import Path

import pytest

import hostenv

MYPY = shutil.which("mypy")
needs_mypy = pytest.mark.skipif(MYPY is None, reason="mypy is not installed")

# make installs pyright with npm and names it here; elsewhere one on PATH.
PYRIGHT = os.environ.get("GUILDGATE_PYRIGHT") or shutil.which("pyright")
HAVE_PYRIGHT = PYRIGHT is not None and os.access(PYRIGHT, os.X_OK)
# CI must run pyright: there a missing one fails instead of skipping.
needs_pyright = pytest.mark.skipif(
    not HAVE_PYRIGHT and not os.environ.get("CI"),
    reason="pyright is not installed (make installs it with npm; npm is missing or failed)")

HOST_SCRIPT = '''\
from collections.abc import Coroutine
from typing import Any

from parley.base import ChatResponse
from parley.guildgate import HAS_DISCORD, GuildGate


async def host(bot: GuildGate) -> None:
    {}


# Names a module exports count as used: pyright strict reports unused imports.
__all__ = ["Any", "ChatResponse", "Coroutine", "GuildGate", "HAS_DISCORD", "host"]
'''

# What a host writes, the one error code mypy must report for it, and the
# rules pyright strict must report.
CASES = {
    "readme_example": (None, None, []),
    "typed_results": (HOST_SCRIPT.format(
        'sent: bool = await bot.send_message(ChatResponse(chat_id="1", text="hi"))\n'
        "    started: Coroutine[Any, Any, None] = bot.start()\n"
        "    stopped: Coroutine[Any, Any, None] = bot.stop()\n"
        "    await started\n"
        "    await stopped\n"
        "    name: str = GuildGate.platform_name\n"
        "    has: bool = HAS_DISCORD\n"
        '    GuildGate(token="t", logger=bot.logger, command_prefix="?")\n'
        '    GuildGate(token="t", activity_type="watching", activity_name="logs")\n'
        '    GuildGate(token="t", activity_type=None, members_intent=False)\n'
        '    GuildGate(token="t", shard_count=4, shard_ids=[2, 3])\n'
        '    GuildGate(token="t", message_content_intent=False)\n'
        '    GuildGate(token="t", slash_command="ask", slash_guild_ids=[1, 2])\n'
        "    print(sent, name, has)\n"), None, []),
    "wrong_setting_type": (HOST_SCRIPT.format('GuildGate(token="t", shard_count="2")'),
                           "arg-type", ["reportArgumentType"]),
    "allowed_mentions": ("import discord\n" + HOST_SCRIPT.format(
        'GuildGate(token="t", allowed_mentions=discord.AllowedMentions.all())'), None, []),
    "allowed_mentions_dict": (HOST_SCRIPT.format(
        'GuildGate(token="t", allowed_mentions={"everyone": False})'), "arg-type",
        ["reportArgumentType"]),
    "split_lines": (HOST_SCRIPT.format(
        'GuildGate(token="t", split="lines", reply_references=True)'), None, []),
    "split_unknown": (HOST_SCRIPT.format('GuildGate(token="t", split="words")'), "arg-type",
                      ["reportArgumentType"]),
    "inbound_extras": (HOST_SCRIPT.format(
        'GuildGate(token="t", ignore_bots=True, attachments=True, reply_references=False,'
        ' typing=True)'),
        None, []),
    "inbound_extra_not_bool": (HOST_SCRIPT.format('GuildGate(token="t", ignore_bots="yes")'),
                               "arg-type", ["reportArgumentType"]),
    "cache_settings": ("import discord\n" + HOST_SCRIPT.format(
        'GuildGate(token="t", max_messages=None, chunk_guilds_at_startup=False,\n'
        '              member_cache_flags=discord.MemberCacheFlags.none())\n'
        '    GuildGate(token="t", max_messages=200)'), None, []),
    "guild_ready_timeout": (HOST_SCRIPT.format(
        'GuildGate(token="t", guild_ready_timeout=0.5)\n'
        '    GuildGate(token="t", guild_ready_timeout=1)'), None, []),
    "guild_ready_timeout_str": (HOST_SCRIPT.format('GuildGate(token="t", guild_ready_timeout="1")'),
                                "arg-type", ["reportArgumentType"]),
    "member_cache_flags_intents": ("import discord\n" + HOST_SCRIPT.format(
        'GuildGate(token="t", member_cache_flags=discord.Intents.none())'), "arg-type",
        ["reportArgumentType"]),
    "audience": (HOST_SCRIPT.format(
        'GuildGate(token="t", everyone_addresses=False, role_mention_addresses=True,\n'
        '              reply_addresses=True, free_response_channel_ids=[1, 2],\n'
        '              allowed_guild_ids=3, allowed_channel_ids=(4,), allowed_user_ids=[5],\n'
        '              allowed_role_ids=[6], direct_messages="only")'), None, []),
    "slash_private": (HOST_SCRIPT.format(
        'GuildGate(token="t", slash_command="ask", slash_private=True)'), None, []),
    "slash_private_not_bool": (HOST_SCRIPT.format(
        'GuildGate(token="t", slash_command="ask", slash_private="yes")'), "arg-type",
        ["reportArgumentType"]),
    "direct_messages_unknown": (HOST_SCRIPT.format('GuildGate(token="t", direct_messages="no")'),
                                "arg-type", ["reportArgumentType"]),
    "context_menu": (HOST_SCRIPT.format(
        'GuildGate(token="t", context_menu="Ask about this")\n'
        '    GuildGate(token="t", slash_command="ask", context_menu="Explain")'), None, []),
    "context_menu_not_str": (HOST_SCRIPT.format('GuildGate(token="t", context_menu=True)'),
                             "arg-type", ["reportArgumentType"]),
    "conversations": (HOST_SCRIPT.format(
        'GuildGate(token="t", threads=True, thread_archive_minutes=4320, reply_context=True)'),
        None, []),
    "thread_archive_minutes_unknown": (HOST_SCRIPT.format(
        'GuildGate(token="t", threads=True, thread_archive_minutes=90)'), "arg-type",
        ["reportArgumentType"]),
    "long_replies": (HOST_SCRIPT.format(
        'GuildGate(token="t", long_replies="file", file_over=6000)\n'
        '    GuildGate(token="t", long_replies="split")'), None, []),
    "long_replies_unknown": (HOST_SCRIPT.format('GuildGate(token="t", long_replies="zip")'),
                             "arg-type", ["reportArgumentType"]),
    "file_over_str": (HOST_SCRIPT.format(
        'GuildGate(token="t", long_replies="file", file_over="4000")'), "arg-type",
        ["reportArgumentType"]),
    "response_files": ("import pathlib\n" + HOST_SCRIPT.format(
        'await bot.send_message(ChatResponse(chat_id="1", text="chart",\n'
        '        files=["a.png", pathlib.Path("b.csv"), ("c.txt", b"c")]))'), None, []),
    "response_files_not_bytes": (HOST_SCRIPT.format(
        'await bot.send_message(ChatResponse(chat_id="1", text="x", files=[("c.txt", "c")]))'),
        "list-item", ["reportArgumentType"]),
    "allowed_ids_set": (HOST_SCRIPT.format('GuildGate(token="t", allowed_user_ids={1, 2})'),
                        "arg-type", ["reportArgumentType"]),
    # The module takes one id, a list or a tuple; any other sequence is refused.
    "shard_ids_range": (HOST_SCRIPT.format(
        'GuildGate(token="t", shard_count=2, shard_ids=range(2))'), "arg-type",
        ["reportArgumentType"]),
    "status_and_readiness": (HOST_SCRIPT.format(
        "await bot.wait_until_ready()\n"
        "    health = bot.status()\n"
        '    ready: bool = health["ready"]\n'
        '    latency: float | dict[int, float | None] | None = health["latency"]\n'
        '    seen: int = health["messages_seen"] + health["send_failures"]\n'
        '    GuildGate(token="t", slash_command="ask", slash_installs="both")\n'
        "    print(ready, latency, seen)"), None, []),
    "status_unknown_key": (HOST_SCRIPT.format('print(bot.status()["messages"])'),
                           "typeddict-item", ["reportGeneralTypeIssues", "reportUnknownArgumentType"]),
    "slash_installs_unknown": (HOST_SCRIPT.format(
        'GuildGate(token="t", slash_command="ask", slash_installs="dm")'), "arg-type",
        ["reportArgumentType"]),
    "wrong_argument": (HOST_SCRIPT.format('await bot.send_message("hello")'), "arg-type",
                       ["reportArgumentType"]),
    "missing_await": (HOST_SCRIPT.format("bot.start()"), "unused-coroutine",
                      ["reportUnusedCoroutine"]),
    "misspelt_method": (HOST_SCRIPT.format(
        'await bot.send_mesage(ChatResponse(chat_id="1", text="hi"))'), "attr-defined",
        ["reportAttributeAccessIssue", "reportUnknownMemberType"]),
}


def checker_env():
    """The environment of a type checker: neither mypy nor pyright loads the
    module, so the sanitizers of make sanitize, which watch the module, are
    left out (preloaded into mypy they only slow it down)."""
    return {k: v for k, v in hostenv.clean_env().items()
            if k not in ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS", "PYTHONMALLOC")}


def run_mypy(env, directory, files, cache):
    """mypy --strict over `files` in `directory`, with `env`'s site-packages;
    returns the error codes reported for each file."""
    proc = subprocess.run(
        [MYPY, "--strict", "--python-executable", str(env.python),
         "--cache-dir", str(cache), "--no-color-output",
         "--no-error-summary", "--show-error-codes", *files],
        cwd=directory, capture_output=True, text=True, env=checker_env(), timeout=300)
    assert proc.returncode in (0, 1), proc.stdout + proc.stderr
    codes = {name: [] for name in files}
    for line in proc.stdout.splitlines():
        if ": note: " in line:
            continue
        found = re.match(r"(\S+?\.py):\d+: error: .*\[([a-z-]+)\]$", line)
        assert found, line
        codes[found[1]].append(found[2])
    return codes, proc.stdout


@pytest.fixture(scope="module")
def mypy_cache(tmp_path_factory):
    # mypy's analysis of the standard library, shared by the runs here.
    return tmp_path_factory.mktemp("mypy-cache")


def host_layout(layout, wheel, wheel_env, directory, *, typed=False):
    """The environment of host code in `directory` whose parley is the
    reference host, as a source tree beside the code or installed in
    site-packages; `typed` gives that parley a py.typed of its own."""
    reference = hostenv.ROOT / "host" / "parley"
    if layout == "source_tree":
        env = wheel_env
        shutil.copytree(reference, directory / "parley",
                        ignore=shutil.ignore_patterns("__pycache__"))
        package = directory / "parley"
    else:
        env = hostenv.HostEnv(directory / "venv")
        env.install(hostenv.host_wheel(directory, init=(reference / "__init__.py").read_text(),
                                       base=(reference / "base.py").read_text()), wheel)
        package = env.site / "parley"
    assert not [p for p in env.site.rglob("py.typed") if p.parent.name == "parley"]
    assert not (reference / "py.typed").exists()
    if typed:
        (package / "py.typed").write_text("")
    for name, (source, *_) in CASES.items():
        (directory / f"{name}.py").write_text(source or hostenv.readme_example())
    return env


@needs_mypy
@pytest.mark.parametrize("layout", ["source_tree", "installed"])
def test_mypy_strict_on_host_code(wheel, wheel_env, tmp_path, mypy_cache, layout):
    # The host's parley ships no py.typed: the partial stub package types
    # parley.guildgate and lets mypy read the rest of parley from the host's
    # own files.
    env = host_layout(layout, wheel, wheel_env, tmp_path)
    codes, output = run_mypy(env, tmp_path, [f"{name}.py" for name in CASES], mypy_cache)
    assert codes == {f"{name}.py": [code] if code else []
                     for name, (_, code, _) in CASES.items()}, output


def run_pyright(env, directory):
    """pyright in strict mode over `directory`, with `env`'s interpreter;
    the rules it reports for each file, errors and warnings apart."""
    assert HAVE_PYRIGHT, "pyright is not installed: make installs it with npm"
    (directory / "pyrightconfig.json").write_text(json.dumps(
        {"typeCheckingMode": "strict", "include": [f"{name}.py" for name in CASES]}))
    # pyright runs on Node.js.
    proc = subprocess.run([PYRIGHT, "--outputjson", "--pythonpath", str(env.python)],
                          cwd=directory, capture_output=True, text=True, env=checker_env(),
                          timeout=300)
    assert proc.returncode in (0, 1), proc.stdout + proc.stderr
    found = {(f"{name}.py", severity): [] for name in CASES for severity in ("error", "warning")}
    for diagnostic in json.loads(proc.stdout)["generalDiagnostics"]:
        key = (Path(diagnostic["file"]).name, diagnostic["severity"])
        found[key].append(diagnostic.get("rule"))
    return {key: sorted(rules) for key, rules in found.items()}, proc.stdout


@needs_pyright
@pytest.mark.parametrize("layout, typed, more_errors, warnings", [
    # What the README asks of a host for pyright: a py.typed of its own.
    ("installed", True, [], []),
    # Without it pyright strict takes the stub package for all of parley.
    ("installed", False, ["reportMissingTypeStubs"], []),
    # A source tree beside the code is typed as it is; pyright does not
    # follow extend_path, so it finds the stub of parley.guildgate but not
    # the module, and warns.
    ("source_tree", True, [], ["reportMissingModuleSource"]),
    ("source_tree", False, [], ["reportMissingModuleSource"]),
], ids=["installed-py.typed", "installed-untyped", "source_tree-py.typed", "source_tree-untyped"])
def test_pyright_strict_on_host_code(wheel, wheel_env, tmp_path, layout, typed, more_errors,
                                     warnings):
    env = host_layout(layout, wheel, wheel_env, tmp_path, typed=typed)
    found, output = run_pyright(env, tmp_path)
    expected = {}
    for name, (_, _, rules) in CASES.items():
        expected[f"{name}.py", "error"] = sorted(rules + more_errors)
        expected[f"{name}.py", "warning"] = warnings
    assert found == expected, output


# --- the stubs against the module ------------------------------------------------

@pytest.fixture(scope="module")
def stub(gg):
    """The installed stub file, executed as a module of its own."""
    path = Path(gg.__file__).parents[1] / "parley-stubs" / "guildgate.pyi"
    loader = importlib.machinery.SourceFileLoader("guildgate_stub", str(path))
    spec = importlib.util.spec_from_loader(loader.name, loader)
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module


@pytest.fixture(scope="module")
def gg():
    import parley.guildgate
    return parley.guildgate


def own_names(module):
    """Public names the module binds or declares itself (not imported modules
    or objects)."""
    bound = {name for name, value in vars(module).items()
             if not isinstance(value, types.ModuleType)
             and getattr(value, "__module__", module.__name__) == module.__name__}
    return {name for name in bound | set(annotations(module)) if not name.startswith("_")}


def annotations(obj):
    return annotationlib.get_annotations(obj, format=annotationlib.Format.STRING)


def test_stub_names_the_module_and_class_members(gg, stub):
    assert own_names(gg) == own_names(stub) == {"GuildGate", "HAS_DISCORD"}
    assert annotations(stub) == {"HAS_DISCORD": "bool"} and type(gg.HAS_DISCORD) is bool
    members = {name for name in vars(gg.GuildGate)
               if not name.startswith("__") or name == "__init__"}
    stub_members = {name for name in [*vars(stub.GuildGate), *annotations(stub.GuildGate)]
                    if not name.startswith("__") or name == "__init__"}
    assert members == stub_members == {"platform_name", "__init__", "start", "stop",
                                       "send_message", "stream_message", "status",
                                       "wait_until_ready"}
    assert annotations(stub.GuildGate) == {"platform_name": "ClassVar[str]"}
    assert type(gg.GuildGate.platform_name) is str
    assert [base.__name__ for base in stub.GuildGate.__bases__] == [
        base.__name__ for base in gg.GuildGate.__bases__] == ["BaseParley"]


@pytest.mark.parametrize("name", ["start", "stop", "send_message", "stream_message",
                                  "wait_until_ready"])
def test_stub_coroutine_methods_match_the_module(gg, stub, name):
    real, typed = getattr(gg.GuildGate, name), getattr(stub.GuildGate, name)
    assert inspect.iscoroutinefunction(real) and inspect.iscoroutinefunction(typed)
    real_sig = inspect.signature(real, annotation_format=annotationlib.Format.STRING)
    typed_sig = inspect.signature(typed, annotation_format=annotationlib.Format.STRING)
    assert [(p.name, p.kind, p.default) for p in real_sig.parameters.values()] == [
        (p.name, p.kind, p.default) for p in typed_sig.parameters.values()]
    # Where the module declares annotations, the stub says the same.
    for param in real_sig.parameters.values():
        if param.annotation is not param.empty:
            assert typed_sig.parameters[param.name].annotation == param.annotation
    if real_sig.return_annotation is not real_sig.empty:
        assert typed_sig.return_annotation == real_sig.return_annotation
    assert typed_sig.return_annotation == {"send_message": "bool",
                                           "stream_message": "bool"}.get(name, "None")


def test_stub_constructor_takes_keywords_only_as_the_module_does(gg, stub):
    real = inspect.signature(gg.GuildGate.__init__)
    typed = inspect.signature(stub.GuildGate.__init__)
    assert not inspect.iscoroutinefunction(gg.GuildGate.__init__)
    assert not inspect.iscoroutinefunction(stub.GuildGate.__init__)
    assert [p.kind for p in real.parameters.values()] == [
        inspect.Parameter.POSITIONAL_OR_KEYWORD, inspect.Parameter.VAR_KEYWORD]
    kinds = [p.kind for p in typed.parameters.values()]
    assert kinds[0] == inspect.Parameter.POSITIONAL_OR_KEYWORD
    assert kinds[-1] == inspect.Parameter.VAR_KEYWORD
    assert set(kinds[1:-1]) == {inspect.Parameter.KEYWORD_ONLY}
    assert [*typed.parameters][1:-1] == ["token", "logger", "command_prefix", "activity_type",
                                          "activity_name", "members_intent", "shard_count",
                                          "shard_ids", "allowed_mentions", "ignore_bots",
                                          "attachments", "reply_references", "typing",
                                          "split", "stream_interval", "message_content_intent", "slash_command",
                                          "slash_description", "slash_guild_ids", "max_messages",
                                          "chunk_guilds_at_startup", "member_cache_flags",
                                          "guild_ready_timeout",
                                          "everyone_addresses", "role_mention_addresses",
                                          "reply_addresses", "free_response_channel_ids",
                                          "allowed_guild_ids", "allowed_channel_ids",
                                          "allowed_user_ids", "allowed_role_ids",
                                          "direct_messages", "slash_private", "context_menu",
                                          "slash_installs", "threads",
                                          "thread_archive_minutes", "reply_context",
                                          "long_replies", "file_over"]
