# make test      build the module and run the test suite
# make demo      run the demo echo bot (offline: a loopback Discord stand-in)
# make demo-sharded  one bot in two processes, one gateway shard each (offline)
# make refleak   run the test suite under the debug interpreter, checking
#                reference counts
# make sanitize  run the test suite against the module built with ASan and
#                UBSan; any sanitizer report fails the run
# make check     CI's whole gate: make test, make refleak, make sanitize
# make properties  the property tests with many examples (not part of CI)
# make bench     measure the per-message paths and a whole event through
#                discord.py (bench/README.md)
# make bench-memory  the bot's memory with 1,000 guilds of 100 members and
#                100,000 messages (a few minutes; not part of make bench)
# make wheel     build a wheel into dist/
#
# PYTEST_ARGS=... picks tests for make test and make refleak (e.g. -k install).
#
# Each target runs through tools/devroot: on the host when it has CPython 3.14
# with headers, discord.py, meson-python and pytest, otherwise inside a Debian
# testing root that tools/devroot makes on first use.

BUILD   := build
# -P: never put the current or the script's directory on sys.path, so what runs
# is the installed module beside the reference host, and nothing else.
PY      := $(BUILD)/venv/bin/python -P
PY_DBG  := $(BUILD)/venv-dbg/bin/python -P
PY_SAN  := $(BUILD)/venv-san/bin/python -P
WHEELHOUSE     := $(BUILD)/wheelhouse
WHEELHOUSE_DBG := $(BUILD)/wheelhouse-dbg
WHEELHOUSE_SAN := $(BUILD)/wheelhouse-san
PIP_WHEEL   := -m pip wheel --quiet --no-build-isolation --no-deps --no-index \
               -Csetup-args=-Dwerror=true
PIP_INSTALL := -m pip install --quiet --no-deps --no-index --force-reinstall
# The reference host package (host/parley) is never installed: a .pth file puts
# host/ on the venv's sys.path, and its __init__.py extends parley.__path__ to
# the installed module.
HOST_PTH := import pathlib, sysconfig; \
  pathlib.Path(sysconfig.get_path("purelib"), "parley-reference-host.pth").write_text("$(CURDIR)/host\n")
PYTEST_ARGS ?=
# The suite's files run side by side, one worker per core (pytest-xdist);
# each file stays in one worker, so a file's tests share its set-up (the
# README test's copy of the checkout) and run in their order.
# PYTEST_PARALLEL= runs them one after the other.
PYTEST_PARALLEL ?= -n auto --dist loadfile

.PHONY: test demo demo-sharded refleak sanitize properties bench bench-memory wheel check clean
# The demos' output is their transcript: make's recipe lines are left out.
test demo demo-sharded refleak sanitize properties bench bench-memory wheel:
	@tools/devroot $(MAKE) --no-print-directory $(if $(filter demo demo-sharded,$@),--silent) \
	  _$@ PYTEST_ARGS="$(PYTEST_ARGS)" PYTEST_PARALLEL="$(PYTEST_PARALLEL)"

# What CI runs, one after the other.
check: test refleak sanitize

# pyright, for the typing tests beside mypy: installed with npm at this
# version into $(BUILD), once per clone, on this machine (the package is
# plain JavaScript, which the Node.js of the dev root runs). Where npm is
# missing or cannot reach its registry, the typing tests skip pyright and say
# why (under CI=true they fail instead).
PYRIGHT_VERSION := 1.1.414
PYRIGHT_DIR := $(BUILD)/pyright-$(PYRIGHT_VERSION)
PYRIGHT := $(abspath $(PYRIGHT_DIR))/node_modules/.bin/pyright
.PHONY: pyright
test refleak sanitize: pyright
pyright:
	@if [ -x $(PYRIGHT) ]; then :; \
	elif ! command -v npm >/dev/null 2>&1; then \
	  echo "pyright: npm is not installed; the typing tests skip pyright" >&2; \
	else \
	  echo "installing pyright $(PYRIGHT_VERSION) into $(PYRIGHT_DIR)" >&2; \
	  rm -rf $(PYRIGHT_DIR).new && \
	  npm install --prefix $(PYRIGHT_DIR).new --no-save --no-package-lock --no-audit \
	    --no-fund --loglevel=error pyright@$(PYRIGHT_VERSION) >&2 && \
	  mv $(PYRIGHT_DIR).new $(PYRIGHT_DIR) || \
	  echo "pyright: npm could not install it; the typing tests skip pyright" >&2; \
	fi

clean:
	rm -rf $(BUILD) dist

# --- what the targets run, inside the toolchain ------------------------------

.PHONY: _test _demo _demo-sharded _refleak _sanitize _properties _bench _bench-memory _wheel
.PHONY: _install _install_dbg _install_san

# One build of the module, in a venv of its own:
#   $(call variant,TARGET,SUFFIX,INTERPRETER,BUILD-DIR,SETUP-ARGS)
# makes the venv $(BUILD)/venvSUFFIX of INTERPRETER, which sees the system's
# site-packages (discord.py and the build tools), and the target TARGET: the
# module built in $(BUILD)/BUILD-DIR into the wheelhouse $(BUILD)/wheelhouseSUFFIX
# (the very wheel a host would install: the module and its stubs, no parley
# package), installed into that venv beside the reference host. The tests
# install the same wheel again beside a stand-in host.
define variant
$(BUILD)/venv$(2)/.made:
	$(3) -m venv --system-site-packages $(BUILD)/venv$(2)
	touch $$@

$(1): $(BUILD)/venv$(2)/.made
	rm -rf $(BUILD)/wheelhouse$(2)
	$(BUILD)/venv$(2)/bin/python -P $$(PIP_WHEEL) -w $(BUILD)/wheelhouse$(2) \
	  -Cbuild-dir=$(BUILD)/$(4) $(5) .
	$(BUILD)/venv$(2)/bin/python -P $$(PIP_INSTALL) $(BUILD)/wheelhouse$(2)/*.whl
	$(BUILD)/venv$(2)/bin/python -P -c '$$(HOST_PTH)'
endef

# The module with ASan and UBSan, for the stock interpreter. UBSan stops at its
# first finding, as ASan always does.
SAN_FLAGS := -O1 -g -fno-omit-frame-pointer -fno-sanitize-recover=all
SAN_SETUP := -Csetup-args=-Dbuildtype=plain \
  -Csetup-args=-Db_sanitize=address,undefined -Csetup-args=-Db_lundef=false \
  "-Csetup-args=-Dcpp_args=$(SAN_FLAGS)" "-Csetup-args=-Dcpp_link_args=$(SAN_FLAGS)"

$(eval $(call variant,_install,,python3.14,release,))
$(eval $(call variant,_install_dbg,-dbg,python3.14d,debug,-Csetup-args=-Dbuildtype=debug))
$(eval $(call variant,_install_san,-san,python3.14,sanitize,$(SAN_SETUP)))

_test: _install
	GUILDGATE_WHEELHOUSE=$(WHEELHOUSE) GUILDGATE_PYRIGHT=$(PYRIGHT) $(PY) -m pytest $(PYTEST_PARALLEL) $(PYTEST_ARGS)

_demo: _install
	$(PY) demo/echo_bot.py

_demo-sharded: _install
	$(PY) demo/sharded.py

_refleak: _install_dbg
	GUILDGATE_REFLEAK=1 GUILDGATE_WHEELHOUSE=$(WHEELHOUSE_DBG) GUILDGATE_PYRIGHT=$(PYRIGHT) \
	  $(PY_DBG) -X dev -m pytest -p no:cacheprovider $(PYTEST_PARALLEL) $(PYTEST_ARGS)

# The interpreter is not instrumented, so the sanitizer runtimes are preloaded
# into it, and PYTHONMALLOC=malloc hands every object allocation to ASan, which
# then sees a use of a freed object. Leak detection is off: at exit the
# interpreter keeps memory that LeakSanitizer would list, and the module's own
# reference leaks are what make refleak checks. UBSan, loaded beside ASan,
# writes to stderr and ends the process with a failure; --capture=sys leaves
# stderr alone, so its report is seen although pytest dies with it. ASan
# writes its reports to files (the suite starts subprocesses too), and any of
# them fails the run, except ASan's notes that it refused an impossible
# allocation: a test asks for one on purpose, and allocator_may_return_null
# turns it into the MemoryError under test.
SAN_REPORTS = $(abspath $(BUILD))/sanitize-reports
_sanitize: _install_san
	rm -rf $(SAN_REPORTS) && mkdir -p $(SAN_REPORTS)
	LD_PRELOAD="$$(g++ -print-file-name=libasan.so) $$(g++ -print-file-name=libubsan.so)" \
	ASAN_OPTIONS=detect_leaks=0:allocator_may_return_null=1:log_path=$(SAN_REPORTS)/asan \
	UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	GUILDGATE_WHEELHOUSE=$(WHEELHOUSE_SAN) GUILDGATE_PYRIGHT=$(PYRIGHT) \
	PYTHONMALLOC=malloc $(PY_SAN) -m pytest -p no:cacheprovider --capture=sys $(PYTEST_PARALLEL) $(PYTEST_ARGS)
	@if cat $(SAN_REPORTS)/* 2>/dev/null | grep -Ev '^==[0-9]+==WARNING: AddressSanitizer failed to allocate 0x[0-9a-f]+ bytes$$'; then \
	  echo "sanitize: the sanitizers reported the above" >&2; exit 1; fi

# Property tests with many examples: GUILDGATE_EXAMPLES per property.
GUILDGATE_EXAMPLES ?= 100000
_properties: _install
	GUILDGATE_EXAMPLES=$(GUILDGATE_EXAMPLES) $(PY) -m pytest -p no:cacheprovider \
	  --hypothesis-show-statistics tests/test_properties.py tests/test_stream_properties.py

_bench: _install
	$(PY) bench/bench.py
	$(PY) bench/e2e.py
	$(PY) bench/e2e.py --memory --guilds 100 --members 10 --messages 5000

_bench-memory: _install
	$(PY) bench/e2e.py --memory

_wheel: $(BUILD)/venv/.made
	$(PY) $(PIP_WHEEL) -w dist -Cbuild-dir=$(BUILD)/wheel .
