"""The wheel installed into a fresh environment beside a host's own parley.

The wheel carries the module and its stubs only, so a host's package stays
byte for byte as it was through install and uninstall, and parley.guildgate
imports whether the host's parley is installed or a source tree on sys.path.
"""

import shutil
import subprocess
import zipfile

import pytest

import hostenv


def test_the_wheel_carries_the_module_and_its_stubs_only(wheel):
    names = [n for n in zipfile.ZipFile(wheel).namelist() if ".dist-info/" not in n]
    module, = [n for n in names if n.startswith("parley/")]
    assert module.startswith("parley/guildgate.cpython-314") and module.endswith(".so")
    assert sorted(n for n in names if n != module) == [
        "parley-stubs/guildgate.pyi", "parley-stubs/py.typed"]
    assert zipfile.ZipFile(wheel).read("parley-stubs/py.typed") == b"partial\n"


@pytest.mark.skipif(shutil.which("readelf") is None, reason="needs readelf")
def test_the_module_loads_no_cxx_runtime_and_exports_only_its_init(wheel, tmp_path):
    # Nothing else in a discord.py process loads libstdc++: loading it for
    # this module alone would be most of the import's time.
    archive = zipfile.ZipFile(wheel)
    module, = [n for n in archive.namelist() if n.endswith(".so")]
    path = archive.extract(module, tmp_path)
    dynamic = subprocess.run(["readelf", "--dynamic", path], check=True, capture_output=True,
                             text=True).stdout
    needed = [line.split("[")[1].rstrip("]") for line in dynamic.splitlines() if "(NEEDED)" in line]
    assert needed and not [n for n in needed if n.startswith(("libstdc++", "libgcc_s"))], needed
    symbols = subprocess.run(["readelf", "--wide", "--dyn-syms", path], check=True,
                             capture_output=True, text=True).stdout
    defined = {fields[7] for fields in (line.split() for line in symbols.splitlines())
               if len(fields) >= 8 and fields[6] != "UND" and fields[4] == "GLOBAL"}
    assert defined == {"PyInit_guildgate"}


def test_install_and_uninstall_beside_an_installed_host(wheel, tmp_path):
    env = hostenv.HostEnv(tmp_path / "venv")
    env.install(hostenv.host_wheel(tmp_path))
    host_files = env.tree()
    assert {"parley/__init__.py", "parley/base.py"} <= set(host_files)

    env.install(wheel)
    after_install = env.tree()
    module = next(n for n in after_install if n.startswith("parley/guildgate."))
    assert after_install == {**host_files, module: after_install[module]}

    # Imported the way a host imports it, also from this checkout's root
    # without -P: the checkout has no parley folder to shadow the install.
    for cwd, isolated in ((tmp_path, True), (hostenv.ROOT, False)):
        where = env.where(cwd=cwd, isolated=isolated)
        assert where == {"module": str(env.site / module),
                         "base": str(env.site / "parley" / "base.py"), "subclass": True}

    env.pip("uninstall", "--yes", "parley-guildgate")
    assert env.tree() == host_files
    assert not (env.site / "parley-stubs").exists()
    assert env.where() == {"error": "ModuleNotFoundError: No module named 'parley.guildgate'"}


@pytest.mark.parametrize("init, imports", [
    # The line the README gives hosts whose parley is a source tree.
    (hostenv.HOST_INIT_EXTENDED, True),
    # A namespace package (no __init__.py) merges every parley directory.
    (None, True),
    # A plain regular package searches its own directory only.
    (hostenv.HOST_INIT_PLAIN, False),
], ids=["extend_path", "namespace", "plain"])
def test_import_with_the_host_as_a_source_tree(wheel_env, tmp_path, init, imports):
    tree = hostenv.write_host_tree(tmp_path / "host-src", init)
    before = {p: p.read_bytes() for p in tree.rglob("*") if p.is_file()}
    where = wheel_env.where(cwd=tmp_path, pythonpath=tree)
    if imports:
        module = where.pop("module")
        assert module.startswith(str(wheel_env.site / "parley" / "guildgate."))
        assert where == {"base": str(tree / "parley" / "base.py"), "subclass": True}
    else:
        assert where == {"error": "ModuleNotFoundError: No module named 'parley.guildgate'"}
    assert {p: p.read_bytes() for p in tree.rglob("*") if p.is_file()} == before
