"""tools/devroot as a newcomer meets it: its own message where it cannot go
on, the Debian archive it bootstraps from, the variables it passes into the
root, and the lock that lets two first runs make the root once.

No test here makes a root. debootstrap and apt-get are replaced by stand-ins
that record their arguments and fail; a test that needs a made root uses the
one it runs in (a root's / carries its package list), through a link.
"""

import fcntl
import json
import os
import re
import shutil
import subprocess
from pathlib import Path

import pytest

import hostenv

DEVROOT = hostenv.ROOT / "tools" / "devroot"
IS_ROOT = os.getuid() == 0

NEEDS_ROOT = ("devroot: making or entering the root needs root: run as root (or, on a machine "
              "with CPython 3.14 and the project's tools, PARLEY_DEVROOT=host)\n")
NO_ARCHIVE = ("devroot: no Debian archive in this machine's apt sources (an address whose path "
              "ends in /debian); set PARLEY_DEVROOT_MIRROR to a Debian mirror's address\n")

# What Ubuntu's apt sources look like, in both formats (the addresses are
# placeholders: nothing is fetched).
UBUNTU_SOURCES = {
    "sources.list.d/ubuntu.sources": (
        "Types: deb\nURIs: http://mirror.example/ubuntu/\nSuites: noble noble-updates\n"
        "Components: main universe\nSigned-By: /usr/share/keyrings/ubuntu-archive-keyring.gpg\n"
        "\nTypes: deb\nURIs: http://security.example/ubuntu/\nSuites: noble-security\n"
        "Components: main universe\n"),
    "sources.list": ("deb http://mirror.example/ubuntu noble main universe\n"
                     "deb http://security.example/ubuntu noble-security main\n"),
}
DEBIAN_SOURCES = {
    "sources.list.d/debian.sources": (
        "Types: deb\nURIs: http://security.example/debian-security\nSuites: trixie-security\n"
        "Components: main\n\nTypes: deb\nURIs: http://mirror.example/debian\n"
        "Suites: trixie trixie-updates\nComponents: main\n"),
}


def package_list():
    """PACKAGES of tools/devroot, as the root records it."""
    body = re.search(r"^PACKAGES=\((.*?)^\)", DEVROOT.read_text(), re.M | re.S)[1]
    return "\n".join(sorted(body.split())) + "\n"


# A root made from this checkout's package list, to enter in place of a new one.
in_a_current_root = pytest.mark.skipif(
    not IS_ROOT or not Path("/.parley-packages").is_file()
    or Path("/.parley-packages").read_text() != package_list(),
    reason="needs to run as root inside a dev root made from this package list")


@pytest.fixture
def stand_ins(tmp_path):
    """A PATH whose debootstrap and apt-get record their arguments and fail."""
    bin_dir, calls = tmp_path / "bin", tmp_path / "calls"
    bin_dir.mkdir()
    for name in ("debootstrap", "apt-get"):
        tool = bin_dir / name
        tool.write_text(f'#!/bin/sh\necho "{name} $*" >>"{calls}"\n'
                        'echo "E: a stand-in, not the real tool" >&2\nexit 1\n')
        tool.chmod(0o755)

    def called():
        return calls.read_text().splitlines() if calls.exists() else []

    return f"{bin_dir}{os.pathsep}{os.environ['PATH']}", called


def devroot_env(path, **settings):
    # Neither the suite's settings nor make sanitize's runtimes: the tool is
    # a shell script, not the module.
    env = {k: v for k, v in hostenv.clean_env().items()
           if not k.startswith(("PARLEY_", "GUILDGATE_", "ASAN_", "UBSAN_"))
           and k not in ("LD_PRELOAD", "PYTHONMALLOC")}
    return {**env, "PATH": path, "PARLEY_DEVROOT": "root", **settings}


@pytest.mark.parametrize("args", [["true"], ["--rebuild"]], ids=["run", "rebuild"])
def test_a_user_who_is_not_root_is_told_so_before_anything_is_made(tmp_path, stand_ins, args):
    path, called = stand_ins
    made = tmp_path / "cache" / "devroot"
    as_user = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"] if IS_ROOT else []
    if as_user and shutil.which("setpriv") is None:
        pytest.skip("needs setpriv to run as another user")
    proc = subprocess.run([*as_user, str(DEVROOT), *args], capture_output=True, text=True,
                          cwd="/", env=devroot_env(path, PARLEY_DEVROOT_DIR=str(made)),
                          timeout=60)
    assert (proc.returncode, proc.stdout, proc.stderr) == (1, "", NEEDS_ROOT)
    assert not made.parent.exists() and called() == []


def run_with_apt_sources(tmp_path, sources, env):
    """tools/devroot true, seeing `sources` as this machine's /etc/apt."""
    apt = tmp_path / "apt"
    (apt / "sources.list.d").mkdir(parents=True)
    for name, text in sources.items():
        (apt / name).write_text(text)
    script = f'mount --bind "{apt}" /etc/apt && exec "{DEVROOT}" true'
    # The bind mount stays in a namespace of its own. Inside a chroot (a dev
    # root), / is no mount point and the mounts are private already.
    at_top = subprocess.run(["mountpoint", "-q", "/"]).returncode == 0
    propagation = "private" if at_top else "unchanged"
    return subprocess.run(["unshare", "--mount", "--propagation", propagation, "sh", "-c", script],
                          capture_output=True, text=True, cwd=hostenv.ROOT, env=env, timeout=60)


needs_mounts = pytest.mark.skipif(not IS_ROOT or shutil.which("unshare") is None,
                                  reason="needs root and unshare to show other apt sources")


@needs_mounts
@pytest.mark.parametrize("layout", UBUNTU_SOURCES, ids=["deb822", "one-line"])
def test_apt_sources_without_a_debian_archive_are_named_before_anything_is_fetched(
        tmp_path, stand_ins, layout):
    path, called = stand_ins
    made = tmp_path / "cache" / "devroot"
    proc = run_with_apt_sources(tmp_path, {layout: UBUNTU_SOURCES[layout]},
                                devroot_env(path, PARLEY_DEVROOT_DIR=str(made)))
    assert (proc.returncode, proc.stdout, proc.stderr) == (1, "", NO_ARCHIVE)
    assert called() == [] and not made.exists() and not Path(f"{made}.new").exists()


@needs_mounts
@pytest.mark.parametrize("sources, mirror, expected", [
    # The first Debian archive of the sources, the security archive passed over.
    (DEBIAN_SOURCES, None, "http://mirror.example/debian"),
    # PARLEY_DEVROOT_MIRROR where the sources name none, as on Ubuntu.
    (UBUNTU_SOURCES, "http://mirror.example/debian/", "http://mirror.example/debian"),
], ids=["debian", "ubuntu-with-mirror"])
def test_the_root_is_bootstrapped_from_the_debian_archive_it_finds_or_is_given(
        tmp_path, stand_ins, sources, mirror, expected):
    path, called = stand_ins
    made = tmp_path / "cache" / "devroot"
    settings = {"PARLEY_DEVROOT_DIR": str(made)}
    if mirror:
        settings["PARLEY_DEVROOT_MIRROR"] = mirror
    proc = run_with_apt_sources(tmp_path, sources, devroot_env(path, **settings))
    assert proc.returncode == 1
    assert proc.stderr.splitlines()[-1] == f"devroot: no root could be made (log: {made}.log)"
    bootstraps = [line.split() for line in called() if line.startswith("debootstrap ")]
    # testing first, then unstable; each into the new root beside the old one.
    assert [b[-3:] for b in bootstraps] == [["testing", f"{made}.new", expected],
                                            ["unstable", f"{made}.new", expected]]
    assert not made.exists() and not Path(f"{made}.new").exists()


@pytest.fixture
def linked_root():
    """A path for PARLEY_DEVROOT_DIR that is not there yet; `make()` links it
    to the root this test runs in, as if a run had just made the root; and a
    copy of the tool beside it, to run from there. Both lie outside /tmp,
    which a command in the root gets anew: a command entering the root this
    test runs in hides this root's /tmp, where a checkout (a clean clone, say)
    may lie, before it mounts the tool's checkout and enters it."""
    place = Path("/var/tmp") / f"parley-devroot-test-{os.getpid()}"
    shutil.rmtree(place, ignore_errors=True)
    (place / "tools").mkdir(parents=True)
    tool = place / "tools" / "devroot"
    shutil.copy2(DEVROOT, tool)
    link = place / "root"
    yield link, lambda: link.symlink_to("/"), tool
    shutil.rmtree(place, ignore_errors=True)


SHOW_ENV = ("import json, os; print(json.dumps({k: v for k, v in os.environ.items() "
            "if k not in ('PWD', 'OLDPWD', 'SHLVL', '_')}))")


@in_a_current_root
def test_the_command_gets_a_clean_environment_with_the_listed_variables(linked_root, stand_ins):
    link, make, tool = linked_root
    make()
    path, called = stand_ins
    env = devroot_env(path, PARLEY_DEVROOT_DIR=str(link), PARLEY_ANY="kept",
                      GUILDGATE_EXAMPLES="5", CI="true", DISCORD_TOKEN="devroot-s3cret",
                      UNLISTED="dropped", VIRTUAL_ENV="/somewhere")
    proc = subprocess.run([str(tool), "python3.14", "-c", SHOW_ENV], capture_output=True,
                          text=True, cwd=tool.parent, env=env, timeout=60)
    assert proc.returncode == 0, proc.stderr
    assert json.loads(proc.stdout) == {
        "HOME": "/root", "LANG": "C.UTF-8",
        "PATH": "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
        "CI": "true", "GUILDGATE_EXAMPLES": "5", "DISCORD_TOKEN": "devroot-s3cret",
        "PARLEY_DEVROOT": "root", "PARLEY_DEVROOT_DIR": str(link), "PARLEY_ANY": "kept",
        **({"TERM": env["TERM"]} if "TERM" in env else {}),
        **({"PYTHONHASHSEED": env["PYTHONHASHSEED"]} if "PYTHONHASHSEED" in env else {}),
        **({"PYTEST_ADDOPTS": env["PYTEST_ADDOPTS"]} if "PYTEST_ADDOPTS" in env else {}),
    }
    assert proc.stderr == "" and called() == []


@in_a_current_root
def test_a_second_run_waits_for_the_one_making_the_root_and_then_uses_it(linked_root, stand_ins):
    link, make, tool = linked_root
    path, called = stand_ins
    with open(f"{link}.lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)  # a first run, making the root
        second = subprocess.Popen([str(tool), "sh", "-c", "echo ran"], stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, text=True, cwd=tool.parent,
                                  env=devroot_env(path, PARLEY_DEVROOT_DIR=str(link)))
        try:
            waiting = second.stderr.readline()
            assert waiting == "devroot: another run is making the root; waiting for it\n"
            assert second.poll() is None and called() == []
            make()
        except BaseException:
            second.kill()
            raise
    # The first run is done: the second finds the root it made.
    stdout, stderr = second.communicate(timeout=60)
    assert (second.returncode, stdout, stderr) == (0, "ran\n", "")
    assert called() == []
