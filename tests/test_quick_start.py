"""The Quick start's set-up steps on a machine where things are missing, with every tool faked on a private PATH:
tools/sysdeps.sh (system packages through apt-get, sudo or a printed command) and the Makefile's virtualenv repair."""
import os
import pathlib
import shutil
import subprocess

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[1]
SYSDEPS = ROOT / "tools" / "sysdeps.sh"

TOOLS = {"g++": ["g++"], "cmake": ["cmake", "ctest"], "ninja-build": ["ninja"], "pkg-config": ["pkg-config"],
         "ccache": ["ccache"]}
HEADERS = {"libicu-dev": "unicode/uchar.h", "libzstd-dev": "zstd.h", "libeigen3-dev": "eigen3/Eigen/Dense",
           "libtbb-dev": "tbb/task_arena.h", "nlohmann-json3-dev": "nlohmann/json.hpp",
           "libmsgpack-cxx-dev": "msgpack.hpp", "libgtest-dev": "gtest/gtest.h"}
PYTHON_PARTS = ["python3-dev", "python3-venv"]
ALL_PACKAGES = list(TOOLS) + list(HEADERS) + PYTHON_PARTS

# Installs one package into the fake machine: tools into the private PATH, headers under the fake root, Python
# parts as markers the fake python3 looks for.
INSTALL = """#!/bin/sh
mk() { printf '#!/bin/sh\\necho "%%s version $(cat "$STATE/cmake-version" 2>/dev/null || echo 3.25.1)"\\n' "$1" \
> "$BIN/$1"; chmod +x "$BIN/$1"; }
case "$1" in
  g++) mk g++ ;; cmake) mk cmake; mk ctest ;; ninja-build) mk ninja ;; pkg-config) mk pkg-config ;; ccache) mk ccache ;;
  python3-dev|python3-venv) touch "$STATE/$1" ;;
  %s
  *) echo "unknown package $1" >&2; exit 100 ;;
esac
""" % "\n  ".join(f'{p}) mkdir -p "$SYSROOT/usr/include/$(dirname {h})"; touch "$SYSROOT/usr/include/{h}" ;;'
                  for p, h in HEADERS.items())

APT_GET = """#!/bin/sh
echo "apt-get $* (uid $(id -u))" >> "$LOG"
[ "$1" = install ] || exit 0
for p in "$@"; do case "$p" in -*|install) ;; *) "$STATE/install" "$p" || exit 100 ;; esac; done
"""
SUDO = """#!/bin/sh
echo "sudo $*" >> "$LOG"
FAKE_UID=0 exec "$@"
"""
ID = """#!/bin/sh
echo "${FAKE_UID:-0}"
"""
PYTHON3 = """#!/bin/sh
case "$*" in
  *Python.h*) [ -e "$STATE/python3-dev" ] ;;
  *ensurepip*) [ -e "$STATE/python3-venv" ] ;;
  *) exit 1 ;;
esac
"""


class FakeMachine:
    def __init__(self, base: pathlib.Path, installed, uid=0, sudo=False, apt=True):
        self.bin, self.state, self.sysroot = base / "bin", base / "state", base / "root"
        for d in (self.bin, self.state, self.sysroot):
            d.mkdir()
        self.log = base / "log"
        self.log.touch()
        for tool in ("sed", "env", "cat", "cp", "touch", "chmod", "mkdir", "dirname"):
            os.symlink(shutil.which(tool), self.bin / tool)
        self.script(self.state / "install", INSTALL)
        self.script(self.bin / "id", ID)
        self.script(self.bin / "python3", PYTHON3)
        if apt:
            self.script(self.bin / "apt-get", APT_GET)
        if sudo:
            self.script(self.bin / "sudo", SUDO)
        self.uid = uid
        for p in installed:
            subprocess.run([str(self.state / "install"), p], env=self.env(), check=True)

    @staticmethod
    def script(path, text):
        path.write_text(text)
        path.chmod(0o755)

    def env(self):
        return {"PATH": str(self.bin), "STATE": str(self.state), "BIN": str(self.bin), "SYSROOT": str(self.sysroot),
                "QV_SYSROOT": str(self.sysroot), "LOG": str(self.log), "FAKE_UID": str(self.uid)}

    def run(self):
        return subprocess.run(["/bin/sh", str(SYSDEPS), "python3"], env=self.env(), capture_output=True, text=True,
                              timeout=60)

    def calls(self):
        return self.log.read_text().splitlines()


def test_nothing_is_installed_when_everything_is_there(tmp_path):
    m = FakeMachine(tmp_path, ALL_PACKAGES, uid=1000)
    r = m.run()
    assert (r.returncode, m.calls()) == (0, []), r.stderr


@pytest.mark.parametrize("package", ALL_PACKAGES)
def test_each_missing_piece_is_installed_as_root(tmp_path, package):
    m = FakeMachine(tmp_path, [p for p in ALL_PACKAGES if p != package], uid=0)
    r = m.run()
    assert r.returncode == 0, r.stderr
    assert m.calls() == ["apt-get update -qq (uid 0)", f"apt-get install -y -qq {package} (uid 0)"]
    assert m.run().returncode == 0 and len(m.calls()) == 2  # a second run finds everything


def test_a_user_with_sudo_installs_through_it(tmp_path):
    m = FakeMachine(tmp_path, [p for p in ALL_PACKAGES if p not in ("cmake", "python3-dev")], uid=1000, sudo=True)
    r = m.run()
    assert r.returncode == 0, r.stderr
    assert m.calls() == [
        "sudo apt-get update -qq", "apt-get update -qq (uid 0)",
        "sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq cmake python3-dev",
        "apt-get install -y -qq cmake python3-dev (uid 0)",
    ]


def test_a_user_without_sudo_gets_the_exact_command_and_a_failure(tmp_path):
    m = FakeMachine(tmp_path, [p for p in ALL_PACKAGES if p not in ("g++", "python3-venv", "libtbb-dev")], uid=1000)
    r = m.run()
    assert r.returncode == 1 and m.calls() == []
    assert "  apt-get update && apt-get install -y g++ python3-venv libtbb-dev\n" in r.stderr


def test_a_cmake_too_old_is_replaced_and_one_still_too_old_is_reported(tmp_path):
    m = FakeMachine(tmp_path, ALL_PACKAGES, uid=0)
    (m.state / "cmake-version").write_text("3.18.4")
    r = m.run()
    assert r.returncode == 1
    assert m.calls()[1] == "apt-get install -y -qq cmake (uid 0)"
    assert "Still missing after apt-get install: cmake" in r.stderr and "pip install cmake" in r.stderr
    (m.state / "cmake-version").write_text("3.24.0")
    assert m.run().returncode == 0


def test_a_machine_without_python3_gets_it_with_its_headers_and_venv(tmp_path):
    m = FakeMachine(tmp_path, [p for p in ALL_PACKAGES if p not in PYTHON_PARTS], uid=0)
    (m.bin / "python3").unlink()
    m.script(m.state / "install", INSTALL.replace('  python3-dev|python3-venv)', '  python3) cp "$STATE/python3" "$BIN/"'
                                                  ' ;;\n  python3-dev|python3-venv)'))
    m.script(m.state / "python3", PYTHON3)
    r = m.run()
    assert r.returncode == 0, r.stderr
    assert m.calls()[1] == "apt-get install -y -qq python3 python3-dev python3-venv (uid 0)"


def test_without_apt_get_the_missing_packages_are_listed(tmp_path):
    m = FakeMachine(tmp_path, [p for p in ALL_PACKAGES if p != "ninja-build"], uid=0, apt=False)
    r = m.run()
    assert r.returncode == 1 and "Missing system packages (Debian names): ninja-build" in r.stderr


# ---------------------------------------------------------------- the Makefile's virtualenv

# `python3 -m venv DIR` of the fake machine: makes DIR/bin/python, a fake whose pip calls are logged. With
# FAIL_VENV set it stops half-way, as Debian's python3 does without python3-venv.
FAKE_VENV_PYTHON = """#!/bin/sh
if [ "$1 $2" = "-m venv" ]; then
  mkdir -p "$3/bin"
  printf '#!/bin/sh\\necho "venv-python $*" >> "%s"\\n' "$LOG" > "$3/bin/python"
  [ -n "${FAIL_VENV:-}" ] && exit 1
  chmod +x "$3/bin/python"
  exit 0
fi
exit 1
"""


def make_venv(tmp_path, **extra):
    fake = tmp_path / "python3"
    FakeMachine.script(fake, FAKE_VENV_PYTHON)
    log = tmp_path / "log"
    log.touch()
    env = dict(os.environ, LOG=str(log), **extra)
    r = subprocess.run(["make", "--no-print-directory", "-C", str(ROOT), "venv", f"VENV={tmp_path / 'v'}",
                        f"PYTHON3={fake}"], env=env, capture_output=True, text=True, timeout=120)
    return r, log.read_text().splitlines()


def test_a_half_created_virtualenv_is_made_again(tmp_path):
    venv = tmp_path / "v"
    (venv / "bin").mkdir(parents=True)
    (venv / ".deps-stamp").touch()  # newer than requirements.txt, but no interpreter behind it
    r, calls = make_venv(tmp_path)
    assert r.returncode == 0, r.stderr
    assert "Re-creating the incomplete virtualenv" in r.stdout
    assert calls == ["venv-python -m pip install -q --disable-pip-version-check -r requirements.txt"]
    assert (venv / ".deps-stamp").exists()
    r, calls = make_venv(tmp_path)  # now whole: only the health check runs
    assert r.returncode == 0 and calls[1:] == ["venv-python -c import pip"]


def test_a_virtualenv_that_fails_half_way_is_removed(tmp_path):
    r, calls = make_venv(tmp_path, FAIL_VENV="1")
    assert r.returncode != 0 and calls == []
    assert not (tmp_path / "v").exists()
