"""`pip install .` of this source tree into a fresh virtualenv, as a new user would do it, then a check from outside
the tree: the module imports, finds the Arrow libraries of the pyarrow installed beside it, its installed binaries
search only directories relative to themselves, a runner task runs and its backup file reads back, and
examples/demo.py runs on the installed dependencies alone.

Usage: python3 tools/check_pip_install.py [--keep]     (prints the steps; exit status 0 when all passed)
The build is an isolated one (build requirements from pyproject.toml); it compiles the whole module.
"""
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]

CHECK = r'''
import os, pathlib, sys, sysconfig
import numpy as np
import quelvan
from check_runpath import runpath_entries

site = pathlib.Path(sysconfig.get_paths()["purelib"]).resolve()
module = pathlib.Path(quelvan.__file__).resolve()
assert module.parent == site, f"module imported from {module}, not from {site}"
print("module:", module)

# The Arrow/Parquet libraries the module uses are those of the pyarrow beside it, and no installed binary searches
# an absolute directory (the build's temporary environment is gone, or someone else's, after the install).
import subprocess
for binary in (module, site / "libquelvan_parquet.so", site / "quelvan_worker"):
    entries = runpath_entries(binary)
    assert all(e.startswith("$ORIGIN") for e in entries), f"{binary.name}: absolute search path in {entries}"
    print(f"{binary.name}: search path {entries}")
dyn = subprocess.run(["readelf", "-d", str(module)], capture_output=True, text=True).stdout
runpath = [l for l in dyn.splitlines() if "RUNPATH" in l or "RPATH" in l]
assert runpath and "$ORIGIN/pyarrow" in runpath[0], runpath
needs_arrow = any("libarrow" in l or "libparquet" in l for l in dyn.splitlines() if "NEEDED" in l)
maps = pathlib.Path("/proc/self/maps").read_text().split("\n")
arrow = sorted({l.split()[-1] for l in maps if "/libarrow.so" in l or "/libparquet.so" in l})
if needs_arrow:
    assert arrow and all(pathlib.Path(p).resolve().is_relative_to(site / "pyarrow") for p in arrow), arrow
print("runpath:", runpath[0].split("[")[-1].rstrip("]"), "| Arrow libraries loaded:", arrow or "none needed yet")

def factors(date, code):
    return [float(date % 100), float(len(code))]

backup = pathlib.Path("check.bin").resolve()
out = quelvan.run_pools_queue(factors, [[20240102, "000001"], [20240103, "600000"]], 1, str(backup), 2)
out = np.asarray(out)
assert out.shape == (2, 5), out.shape
assert sorted(out[:, 3].tolist()) == [2.0, 3.0] and out[:, 4].tolist() == [6.0, 6.0], out
again = quelvan.query_backup_fast(str(backup))
assert sorted(np.asarray(again["date"]).tolist()) == [20240102, 20240103], again
print("runner task and backup read-back: ok")
'''


def run(cmd, **kw):
    print("+", " ".join(str(c) for c in cmd), flush=True)
    t0 = time.monotonic()
    subprocess.run([str(c) for c in cmd], check=True, **kw)
    print(f"  ({time.monotonic() - t0:.0f} s)", flush=True)


def copy_tree(dst: pathlib.Path):
    """The files a fresh clone has (tracked and new, not ignored)."""
    try:
        names = subprocess.run(["git", "ls-files", "-co", "--exclude-standard", "-z"], cwd=ROOT, check=True,
                               capture_output=True).stdout.decode().split("\0")
    except (OSError, subprocess.CalledProcessError):
        shutil.copytree(ROOT, dst, ignore=shutil.ignore_patterns(".venv", "build", "__pycache__", ".git"))
        return
    for name in filter(None, names):
        src = ROOT / name
        if src.is_file():
            (dst / name).parent.mkdir(parents=True, exist_ok=True)
            shutil.copy2(src, dst / name)


def main():
    keep = "--keep" in sys.argv
    work = pathlib.Path(tempfile.mkdtemp(prefix="quelvan-pip-"))
    try:
        src, venv, outside = work / "src", work / "venv", work / "outside"
        copy_tree(src)
        outside.mkdir()
        run([sys.executable, "-m", "venv", venv])
        py = venv / "bin" / "python"
        env = dict(os.environ, CCACHE_BASEDIR=str(src))
        env.pop("VIRTUAL_ENV", None)
        # build/py inside the copy: the same relative layout as a developer tree, so ccache can help
        run([py, "-m", "pip", "install", "-q", "--config-settings=build-dir=build/py", src], env=env, cwd=src)
        # As an activated virtualenv: runner children find their interpreter through VIRTUAL_ENV.
        env = dict(os.environ, VIRTUAL_ENV=str(venv), PATH=f"{venv / 'bin'}{os.pathsep}{os.environ.get('PATH', '')}")
        env.pop("PYTHONPATH", None)
        (outside / "check_install.py").write_text(CHECK)  # a file, so the runner can read the function's source
        shutil.copy2(ROOT / "tools" / "check_runpath.py", outside / "check_runpath.py")
        run([py, "check_install.py"], env=env, cwd=outside)
        # The demo runs on what `pip install .` installed, nothing more (its helpers come from the tree's tools/).
        run([py, src / "examples" / "demo.py"], env=env, cwd=outside, stdout=subprocess.DEVNULL)
        print(f"pip install . into a fresh virtualenv: ok ({work if keep else 'removed'})")
    finally:
        if not keep:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
