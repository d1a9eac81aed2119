# Quick start: `make demo`, `make test`. Both set up what is missing first.
VENV ?= .venv
PY := $(VENV)/bin/python
PYTHON3 ?= python3
# The module is built in build/py (kept: rebuilds are incremental) together with the C++ tests.
BUILD_FLAGS := --config-settings=build-dir=build/py --config-settings=cmake.define.QUELVAN_BUILD_TESTS=ON

.PHONY: setup sysdeps venv build test test-py test-cpp demo bench clean check-install

setup: sysdeps venv

# System tools, headers and libraries (cmake and ctest, g++, ninja, Python headers and venv, C++ libraries):
# installed with apt-get when missing, or the exact command to run is printed.
sysdeps:
	@sh tools/sysdeps.sh $(PYTHON3)

# A virtualenv whose interpreter or pip does not work (a run that stopped half-way) is made again.
venv:
	@if [ -e $(VENV) ] && ! $(PY) -c "import pip" >/dev/null 2>&1; then \
	  echo "Re-creating the incomplete virtualenv $(VENV)"; rm -rf $(VENV); fi
	@$(MAKE) --no-print-directory $(VENV)/.deps-stamp

$(VENV)/.deps-stamp: requirements.txt
	@[ -x $(PY) ] || $(PYTHON3) -m venv $(VENV) || { rm -rf $(VENV); exit 1; }
	$(PY) -m pip install -q --disable-pip-version-check -r requirements.txt
	@touch $@

build: setup
	$(PY) -m pip install -q --disable-pip-version-check --no-build-isolation --no-deps $(BUILD_FLAGS) .

test: build
	$(MAKE) --no-print-directory test-cpp
	$(MAKE) --no-print-directory test-py

test-py:
	$(PY) -m pytest -q tests

test-cpp:
	@if [ -f build/py/CTestTestfile.cmake ]; then ctest --test-dir build/py --output-on-failure -j4; \
	else echo "no C++ tests built"; fi

demo: build
	$(PY) examples/demo.py

bench: build
	@for f in bench/*.py; do echo "== $$f"; $(PY) $$f || exit 1; done

# `pip install .` into a fresh virtualenv, then a runner task and the module's Arrow libraries checked (slow).
check-install: sysdeps
	$(PYTHON3) tools/check_pip_install.py

clean:
	rm -rf build
