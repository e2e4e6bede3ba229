# make test      build the module and run the test suite
# make demo      run the demo echo bot (offline: a loopback Discord stand-in)
# make demo-sharded  one bot in two processes, one gateway shard each (offline)
# make refleak   run the test suite under the debug interpreter, checking
#                reference counts
# make bench     measure the per-message paths
# make wheel     build a wheel into dist/
#
# PYTEST_ARGS=... picks tests for make test and make refleak (e.g. -k install).
#
# Each target runs through tools/devroot: on the host when it has CPython 3.14
# with headers, discord.py, meson-python and pytest, otherwise inside a Debian
# testing root that tools/devroot makes on first use.

BUILD   := build
VENV    := $(BUILD)/venv
VENV_DBG := $(BUILD)/venv-dbg
# -P: never put the current or the script's directory on sys.path, so what runs
# is the installed module beside the reference host, and nothing else.
PY      := $(VENV)/bin/python -P
PY_DBG  := $(VENV_DBG)/bin/python -P
# The venvs install the very wheel a host would install (the module and its
# stubs, no parley package); the tests install it again beside a stand-in host.
WHEELHOUSE     := $(BUILD)/wheelhouse
WHEELHOUSE_DBG := $(BUILD)/wheelhouse-dbg
PIP_WHEEL   := -m pip wheel --quiet --no-build-isolation --no-deps --no-index \
               -Csetup-args=-Dwerror=true
PIP_INSTALL := -m pip install --quiet --no-deps --no-index --force-reinstall
# The reference host package (host/parley) is never installed: a .pth file puts
# host/ on the venv's sys.path, and its __init__.py extends parley.__path__ to
# the installed module.
HOST_PTH := import pathlib, sysconfig; \
  pathlib.Path(sysconfig.get_path("purelib"), "parley-reference-host.pth").write_text("$(CURDIR)/host\n")
PYTEST_ARGS ?=

.PHONY: test demo demo-sharded refleak bench wheel clean
test demo demo-sharded refleak bench wheel:
	@tools/devroot $(MAKE) --no-print-directory _$@ PYTEST_ARGS="$(PYTEST_ARGS)"

clean:
	rm -rf $(BUILD) dist

# --- what the targets run, inside the toolchain ------------------------------

.PHONY: _test _demo _demo-sharded _refleak _bench _wheel _install _install_dbg

$(VENV)/.made:
	python3.14 -m venv --system-site-packages $(VENV)
	touch $@

$(VENV_DBG)/.made:
	python3.14d -m venv --system-site-packages $(VENV_DBG)
	touch $@

_install: $(VENV)/.made
	rm -rf $(WHEELHOUSE)
	$(PY) $(PIP_WHEEL) -w $(WHEELHOUSE) -Cbuild-dir=$(BUILD)/release .
	$(PY) $(PIP_INSTALL) $(WHEELHOUSE)/*.whl
	$(PY) -c '$(HOST_PTH)'

_install_dbg: $(VENV_DBG)/.made
	rm -rf $(WHEELHOUSE_DBG)
	$(PY_DBG) $(PIP_WHEEL) -w $(WHEELHOUSE_DBG) -Cbuild-dir=$(BUILD)/debug \
	  -Csetup-args=-Dbuildtype=debug .
	$(PY_DBG) $(PIP_INSTALL) $(WHEELHOUSE_DBG)/*.whl
	$(PY_DBG) -c '$(HOST_PTH)'

_test: _install
	GUILDGATE_WHEELHOUSE=$(WHEELHOUSE) $(PY) -m pytest $(PYTEST_ARGS)

_demo: _install
	$(PY) demo/echo_bot.py

_demo-sharded: _install
	$(PY) demo/sharded.py

_refleak: _install_dbg
	GUILDGATE_REFLEAK=1 GUILDGATE_WHEELHOUSE=$(WHEELHOUSE_DBG) $(PY_DBG) -X dev -m pytest -p no:cacheprovider $(PYTEST_ARGS)

_bench: _install
	$(PY) bench/bench_translation.py

_wheel: $(VENV)/.made
	$(PY) $(PIP_WHEEL) -w dist -Cbuild-dir=$(BUILD)/wheel .
