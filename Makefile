# Quick start: `make demo`, `make test`. Both set up what is missing first.
VENV ?= .venv
PY := $(VENV)/bin/python
PYTHON3 ?= python3
SYS_PACKAGES := libicu-dev libzstd-dev libeigen3-dev libtbb-dev nlohmann-json3-dev libmsgpack-cxx-dev libgtest-dev ccache pkg-config g++ ninja-build
SYS_HEADERS := /usr/include/unicode/uchar.h /usr/include/zstd.h /usr/include/eigen3/Eigen/Dense /usr/include/tbb/task_arena.h \
               /usr/include/nlohmann/json.hpp /usr/include/msgpack.hpp /usr/include/gtest/gtest.h

.PHONY: setup sysdeps build test test-py test-cpp demo bench clean

setup: sysdeps $(VENV)/.deps-stamp

sysdeps:
	@missing=0; for h in $(SYS_HEADERS); do [ -e $$h ] || missing=1; done; \
	command -v pkg-config >/dev/null || missing=1; \
	if [ $$missing = 1 ]; then \
	  echo "Installing system packages: $(SYS_PACKAGES)"; \
	  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $(SYS_PACKAGES) >/dev/null; \
	fi

$(VENV)/.deps-stamp: requirements.txt
	@[ -x $(PY) ] || $(PYTHON3) -m venv $(VENV)
	$(PY) -m pip install -q --disable-pip-version-check -r requirements.txt
	@touch $@

build: setup
	$(PY) -m pip install -q --disable-pip-version-check --no-build-isolation --no-deps .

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

clean:
	rm -rf build
