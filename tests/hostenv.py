"""Fresh environments with the built wheel, beside a stand-in host package.

A `HostEnv` is a new venv that sees the system's site-packages (for
discord.py and pip) and nothing of this checkout: not the build venv, not the
reference host in host/. Each subprocess runs with -P and -B, so neither the
current directory lands on sys.path nor a bytecode file lands in a host tree.
"""

from __future__ import annotations

import base64
import hashlib
import json
import os
import re
import shutil
import subprocess
import sys
import textwrap
import venv
import zipfile
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]

# A host's own parley package, as small as the module allows.
HOST_BASE = '''\
"""A host's own parley.base (a stand-in)."""


class BaseParley:
    def __init__(self, **config):
        self.token = config.pop("token", None)
        self.logger = config.pop("logger", None)
        self.config = config


class ChatMessage:
    def __init__(self, **fields):
        self.__dict__.update(fields)


class ChatResponse:
    def __init__(self, chat_id="", text=""):
        self.chat_id = chat_id
        self.text = text
'''
HOST_INIT_PLAIN = '"""A host\'s own parley package (a stand-in)."""\n'
HOST_INIT_EXTENDED = HOST_INIT_PLAIN + (
    "from pkgutil import extend_path\n"
    "__path__ = extend_path(__path__, __name__)\n")


def clean_env(**extra):
    env = {k: v for k, v in os.environ.items()
           if k not in ("PYTHONPATH", "PYTHONHOME", "PYTHONSTARTUP", "VIRTUAL_ENV")}
    env.update(extra)
    return env


def host_wheel(directory: Path, init: str = HOST_INIT_PLAIN, base: str = HOST_BASE) -> Path:
    """A wheel of a host's parley: parley/__init__.py and parley/base.py
    (the stand-in's unless given)."""
    dist = "parley_host-1.0"
    files = {
        "parley/__init__.py": init,
        "parley/base.py": base,
        f"{dist}.dist-info/METADATA": "Metadata-Version: 2.1\nName: parley-host\nVersion: 1.0\n",
        f"{dist}.dist-info/WHEEL": ("Wheel-Version: 1.0\nGenerator: hostenv\n"
                                    "Root-Is-Purelib: true\nTag: py3-none-any\n"),
    }
    record = []
    path = directory / f"{dist}-py3-none-any.whl"
    with zipfile.ZipFile(path, "w") as wheel:
        for name, text in files.items():
            data = text.encode()
            digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=")
            wheel.writestr(name, data)
            record.append(f"{name},sha256={digest.decode()},{len(data)}")
        record.append(f"{dist}.dist-info/RECORD,,")
        wheel.writestr(f"{dist}.dist-info/RECORD", "\n".join(record) + "\n")
    return path


def write_host_tree(directory: Path, init: str | None) -> Path:
    """The stand-in host as a source tree; `init` None leaves out
    __init__.py (a namespace package)."""
    package = directory / "parley"
    package.mkdir(parents=True)
    (package / "base.py").write_text(HOST_BASE)
    if init is not None:
        (package / "__init__.py").write_text(init)
    return directory


class HostEnv:
    def __init__(self, path: Path):
        self.path = path
        venv.create(path, system_site_packages=True, with_pip=False, symlinks=True)
        self.python = path / "bin" / "python"
        self.site = Path(self.run("import sysconfig; print(sysconfig.get_path('purelib'))")
                         .stdout.strip())

    def run(self, code: str, *, cwd: Path | None = None, isolated: bool = True,
            env: dict | None = None) -> subprocess.CompletedProcess:
        flags = ["-P", "-B"] if isolated else ["-B"]
        return subprocess.run([str(self.python), *flags, "-c", textwrap.dedent(code)],
                              capture_output=True, text=True, cwd=cwd or self.path,
                              env=env or clean_env(), timeout=120)

    def pip(self, *args: str) -> str:
        proc = subprocess.run([str(self.python), "-m", "pip", "--disable-pip-version-check",
                               "--no-input", *args], capture_output=True, text=True,
                              env=clean_env(), timeout=300)
        assert proc.returncode == 0, proc.stdout + proc.stderr
        return proc.stdout + proc.stderr

    def install(self, *wheels: Path) -> str:
        return self.pip("install", "--no-index", "--no-deps", *map(str, wheels))

    def tree(self, top: str = "parley") -> dict[str, bytes]:
        """Every file under site-packages/`top`, by path, with its bytes."""
        base = self.site / top
        return {str(p.relative_to(self.site)): p.read_bytes()
                for p in sorted(base.rglob("*")) if p.is_file()}

    def where(self, *, cwd: Path | None = None, isolated: bool = True,
              pythonpath: Path | None = None) -> dict:
        """Imports parley.guildgate and says where each part came from."""
        env = clean_env(**({"PYTHONPATH": str(pythonpath)} if pythonpath else {}))
        proc = self.run("""
            import json
            try:
                import parley.guildgate as gg
            except ImportError as e:
                print(json.dumps({"error": f"{type(e).__name__}: {e}"}))
            else:
                import parley.base
                print(json.dumps({"module": gg.__file__, "base": parley.base.__file__,
                                  "subclass": issubclass(gg.GuildGate, parley.base.BaseParley)}))
        """, cwd=cwd, isolated=isolated, env=env)
        assert proc.returncode == 0, proc.stderr
        return json.loads(proc.stdout.strip().splitlines()[-1])


def build_wheel(out: Path) -> Path:
    """Builds the wheel of this checkout for the running interpreter."""
    subprocess.run([sys.executable, "-m", "pip", "wheel", "--quiet", "--no-build-isolation",
                    "--no-deps", "--no-index", "-w", str(out), str(ROOT)],
                   check=True, env=clean_env(), timeout=600)
    return only_wheel(out)


def build_standin_wheel(out: Path) -> Path:
    """Builds the wheel of the stand-in's own distribution (tools/pyproject.toml),
    from a copy, so that the build leaves nothing in the checkout."""
    source = out / "standin-src"
    shutil.copytree(ROOT / "tools" / "discord_standin", source / "discord_standin",
                    ignore=shutil.ignore_patterns("__pycache__"))
    shutil.copy(ROOT / "tools" / "pyproject.toml", source)
    subprocess.run([sys.executable, "-m", "pip", "wheel", "--quiet", "--no-build-isolation",
                    "--no-deps", "--no-index", "-w", str(out), str(source)],
                   check=True, env=clean_env(), timeout=600)
    found = sorted(out.glob("parley_discord_standin-*.whl"))
    assert len(found) == 1, f"expected one wheel in {out}, found {found}"
    return found[0]


# The README and the docs it leads to, in the order the README test runs
# their commands.
DOCS = ("README.md", "docs/toolchain.md", "docs/adapter.md", "docs/configuration.md",
        "docs/typing.md", "docs/sharding.md", "docs/testkit.md", "docs/readme-test.md")


def doc_with(heading: str) -> str:
    """The text of the one file of DOCS that has `heading`."""
    found = [text for text in ((ROOT / name).read_text() for name in DOCS)
             if re.search(f"^{re.escape(heading)}", text, re.M)]
    assert len(found) == 1, f"{heading!r} in {len(found)} of {DOCS}"
    return found[0]


def readme_block(heading: str, kind: str) -> str:
    """The first block of `kind` under `heading`, in the README or a doc."""
    text = doc_with(heading)
    section = text[text.index(heading):]
    fence = f"```{kind}\n"
    start = section.index(fence) + len(fence)
    return section[start:section.index("```\n", start)]


def only_wheel(directory: Path) -> Path:
    found = sorted(directory.glob("parley_guildgate-*.whl"))
    assert len(found) == 1, f"expected one wheel in {directory}, found {found}"
    return found[0]


README_EXAMPLE_HEADING = "## A bot of your own on Discord"


def readme_example() -> str:
    """The usage example of README.md: the first Python block under
    README_EXAMPLE_HEADING."""
    text = (ROOT / "README.md").read_text()
    section = text[text.index(README_EXAMPLE_HEADING):]
    start = section.index("```python\n") + len("```python\n")
    return section[start:section.index("```\n", start)]
