# make test      build the module and run the test suite
# make demo      run the demo echo bot (offline: a loopback Discord stand-in)
# make refleak   run the test suite under the debug interpreter, checking
#                reference counts
# make bench     measure the per-message paths
# make wheel     build a wheel into dist/
#
# Each target runs through tools/devroot: on the host when it has CPython 3.14
# with headers, discord.py, meson-python and pytest, otherwise inside a Debian
# testing root that tools/devroot makes on first use.

BUILD   := build
VENV    := $(BUILD)/venv
VENV_DBG := $(BUILD)/venv-dbg
# -P: never put the checkout on sys.path, so the installed package is tested,
# not the sources in ./parley.
PY      := $(VENV)/bin/python -P
PY_DBG  := $(VENV_DBG)/bin/python -P
PIP_INSTALL := -m pip install --quiet --no-build-isolation --no-deps --no-index \
               -Csetup-args=-Dwerror=true
PYTEST_ARGS ?=

.PHONY: test demo refleak bench wheel clean
test demo refleak bench wheel:
	@tools/devroot $(MAKE) --no-print-directory _$@

clean:
	rm -rf $(BUILD) dist

# --- what the targets run, inside the toolchain ------------------------------

.PHONY: _test _demo _refleak _bench _wheel _install _install_dbg

$(VENV)/.made:
	python3.14 -m venv --system-site-packages $(VENV)
	touch $@

$(VENV_DBG)/.made:
	python3.14d -m venv --system-site-packages $(VENV_DBG)
	touch $@

_install: $(VENV)/.made
	$(PY) $(PIP_INSTALL) -Cbuild-dir=$(BUILD)/release .

_install_dbg: $(VENV_DBG)/.made
	$(PY_DBG) $(PIP_INSTALL) -Cbuild-dir=$(BUILD)/debug -Csetup-args=-Dbuildtype=debug .

_test: _install
	$(PY) -m pytest $(PYTEST_ARGS)

_demo: _install
	$(PY) demo/echo_bot.py

_refleak: _install_dbg
	GUILDGATE_REFLEAK=1 $(PY_DBG) -X dev -m pytest -p no:cacheprovider $(PYTEST_ARGS)

_bench: _install
	$(PY) bench/bench.py

_wheel: $(VENV)/.made
	$(PY) -m pip wheel --quiet --no-build-isolation --no-deps --no-index -w dist \
	  -Cbuild-dir=$(BUILD)/wheel -Csetup-args=-Dwerror=true .
