#!/bin/sh
# Checks the system tools, headers and libraries the build needs. Missing Debian packages are installed with apt-get
# (as root, or through sudo when it is there); otherwise the exact command to run is printed and the check fails.
# Usage: tools/sysdeps.sh [PYTHON3]      (QV_SYSROOT prefixes the header paths, for the tests of this script)
set -u
PYTHON3=${1:-python3}
ROOT=${QV_SYSROOT:-}

have() { command -v "$1" >/dev/null 2>&1; }

cmake_ok() {
    have cmake && have ctest || return 1
    # CMake 3.24 or newer
    set -- $(cmake --version 2>/dev/null | sed -n '1s/^[^0-9]*\([0-9][0-9]*\)\.\([0-9][0-9]*\).*/\1 \2/p')
    [ $# -eq 2 ] && { [ "$1" -gt 3 ] || { [ "$1" -eq 3 ] && [ "$2" -ge 24 ]; }; }
}

python_headers_ok() {
    "$PYTHON3" -c 'import os, sys, sysconfig
sys.exit(not os.path.exists(os.path.join(sysconfig.get_paths()["include"], "Python.h")))' >/dev/null 2>&1
}

# Debian package names of what is missing, space-separated.
find_missing() {
    m=""
    have "$PYTHON3" || m="$m python3 python3-dev python3-venv"
    have g++ || m="$m g++"
    cmake_ok || m="$m cmake"
    have ninja || m="$m ninja-build"
    have pkg-config || m="$m pkg-config"
    have ccache || m="$m ccache"
    if have "$PYTHON3"; then
        python_headers_ok || m="$m python3-dev"
        # Debian's python3 has the venv module without ensurepip until python3-venv is installed
        "$PYTHON3" -c 'import venv, ensurepip' >/dev/null 2>&1 || m="$m python3-venv"
    fi
    for pair in unicode/uchar.h:libicu-dev zstd.h:libzstd-dev eigen3/Eigen/Dense:libeigen3-dev \
                tbb/task_arena.h:libtbb-dev nlohmann/json.hpp:nlohmann-json3-dev msgpack.hpp:libmsgpack-cxx-dev \
                gtest/gtest.h:libgtest-dev; do
        [ -e "$ROOT/usr/include/${pair%%:*}" ] || m="$m ${pair#*:}"
    done
    echo "$m"
}

missing=$(find_missing)
[ -z "$missing" ] && exit 0

if ! have apt-get; then
    echo "Missing system packages (Debian names):$missing" >&2
    echo "Install them with your system's package manager, then run make again." >&2
    exit 1
fi
if [ "$(id -u)" = 0 ]; then
    sudo=""
elif have sudo; then
    sudo="sudo"
else
    echo "Missing system packages:$missing" >&2
    echo "Run as root, then run make again:" >&2
    echo "  apt-get update && apt-get install -y$missing" >&2
    exit 1
fi
echo "Installing system packages:$missing"
$sudo apt-get update -qq || exit 1
$sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $missing >/dev/null || exit 1

still=$(find_missing)
if [ -n "$still" ]; then
    echo "Still missing after apt-get install:$still" >&2
    case "$still" in
        *cmake*) echo "(CMake 3.24 or newer is needed: 'python3 -m pip install cmake' gives one)" >&2 ;;
    esac
    case "$still" in
        *python3-dev*|*python3-venv*) echo "($PYTHON3 is not Debian's python3: install its headers and venv module)" >&2 ;;
    esac
    exit 1
fi
