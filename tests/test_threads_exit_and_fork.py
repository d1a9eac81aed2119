"""Calls made while other threads of the process are inside calls: the interpreter exiting with a daemon
thread still in a call that let the interpreter lock go, and a child forked while another thread computes
on the thread pools. Each scenario runs in a fresh interpreter of its own."""
import glob
import json
import os
import pathlib
import re
import subprocess
import sys
import time

import psutil
import pytest

FAKE_BRISENDA = str(pathlib.Path(__file__).parent / "fake_brisenda")

# ---------------------------------------------------------------- exit with a daemon thread inside a call

EXIT_SCRIPT = r"""
import ctypes, json, sys, threading, time
# Stands for the exit-time teardown of a library loaded before the module (the thread pool's own): it
# must not run while a call is still in flight in another thread. This one would abort.
libc = ctypes.CDLL(None)
libc.on_exit(libc.abort, None)
import quelvan as q

class SlowTeardown:
    # Cleared with this module while the interpreter finalises, before `out`: the daemon thread's
    # call ends meanwhile and asks for the interpreter lock back.
    def __del__(self):
        time.sleep(2)

teardown = SlowTeardown()
out = open(sys.argv[1], "w")
out.write("written, never closed\n")
# The thread's function gets globals of its own: this module's would keep `out` alive past the exit.
ns = {}
exec(sys.argv[2], ns)
# No forced switches: this thread runs again only once the other lets the lock go inside its call.
sys.setswitchinterval(1000)
started = threading.Event()
threading.Thread(target=ns["call"], args=(q, started, json.loads(sys.argv[3])), daemon=True).start()
started.wait()
sys.exit(7)
"""

# A loop of short calls: whichever one runs when finalisation starts ends during it.
RANK_ROLL = """
def call(q, started, kw):
    import numpy as np
    data = np.random.default_rng(0).standard_normal((200, 300)).astype(np.float32)
    started.set()
    while True:
        q.tail_v3_rank_roll_block_f32(data, [5])
"""

# A full-test queue whose workers wait on a gate that never opens: the call takes the lock back for a
# moment at each check for Ctrl-C while its own threads go on.
FULLTEST_QUEUE = """
def call(q, started, kw):
    started.set()
    q.tail_v4_run_fulltest_queue(**kw)
"""


def fulltest_args(tmp_path):
    (tmp_path / "temp").mkdir()
    return dict(ver="v1", gap5_selected=["g1_gate", "g2_gate"], gap1_selected=[],
                cache_root=str(tmp_path / "cache"), temp_root=str(tmp_path / "temp"), source_dir="/src",
                style_data_path="/style.parquet", python_path=sys.executable, fulltest_jobs=2)


def alive(pid):
    try:
        return psutil.Process(pid).status() != psutil.STATUS_ZOMBIE
    except psutil.NoSuchProcess:
        return False


@pytest.mark.parametrize("body", [RANK_ROLL, FULLTEST_QUEUE], ids=["rank_roll", "fulltest_queue"])
def test_exit_with_a_daemon_thread_inside_a_call_keeps_the_status_and_the_files(tmp_path, body):
    kw = fulltest_args(tmp_path) if body is FULLTEST_QUEUE else {}
    scripts = tmp_path / "scripts"
    scripts.mkdir()
    env = dict(os.environ, TMPDIR=str(scripts), TAIL_V4_PROJECT_ROOT=FAKE_BRISENDA)
    written = tmp_path / "out.txt"
    proc = subprocess.run([sys.executable, "-c", EXIT_SCRIPT, str(written), body, json.dumps(kw)], env=env,
                          capture_output=True, text=True, timeout=300)
    assert proc.returncode == 7, proc.stderr
    assert "terminate" not in proc.stderr
    assert written.read_text() == "written, never closed\n"
    # Children of the queue die with their host.
    pids = [int(re.search(r"worker_(\d+)\.jsonl$", f).group(1))
            for f in glob.glob(str(tmp_path / "temp" / "worker_*.jsonl"))]
    end = time.monotonic() + 60
    while any(alive(p) for p in pids) and time.monotonic() < end:
        time.sleep(0.05)
    left = [p for p in pids if alive(p)]
    for p in left:
        os.kill(p, 9)
    assert left == []


# ---------------------------------------------------------------- fork while the pools are busy

FORK_SCRIPT = r"""
import json, multiprocessing, os, sys, threading, time
import numpy as np
import quelvan as q

rng = np.random.default_rng(0)
block = rng.standard_normal((400, 300)).astype(np.float32)
matrix = rng.standard_normal((600, 40))

def compute(_=None):
    # The shared pool (4 threads), then a private pool of 3.
    return (q.tail_v3_rank_roll_block_f32(block, [5, 20]), q.fast_correlation_matrix(matrix),
            q.fast_correlation_matrix(matrix, max_workers=3))

def same(got):
    return all(np.array_equal(g, e, equal_nan=True) for g, e in zip(got, expected))

expected = compute()  # while the pools are idle

busy_block = rng.standard_normal((1500, 2000)).astype(np.float32)
stop = False

def keep_busy(started):
    started.set()
    while not stop:
        q.tail_v3_rank_roll_block_f32(busy_block, [5])

# No forced switches: this thread runs again only when the other lets the lock go inside its call, and
# it forks while holding the lock, so the other is then computing on the shared pool.
sys.setswitchinterval(1000)
started = threading.Event()
busy = threading.Thread(target=keep_busy, args=(started,), daemon=True)
busy.start()
started.wait()

report = {"fork": []}
for _ in range(6):
    pid = os.fork()
    if pid == 0:
        os._exit(0 if same(compute()) else 3)
    end = time.monotonic() + 60
    while True:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            report["fork"].append(os.waitstatus_to_exitcode(status))
            break
        if time.monotonic() > end:
            os.kill(pid, 9)
            os.waitpid(pid, 0)
            report["fork"].append("hung")
            break
        time.sleep(0.02)
    if report["fork"][-1] == "hung":
        break

pool = multiprocessing.get_context("fork").Pool(2)
try:
    report["pool"] = "same" if all(same(r) for r in pool.map_async(compute, range(4)).get(timeout=120)) else "different"
except multiprocessing.TimeoutError:
    report["pool"] = "hung"
pool.terminate()
stop = True
busy.join()
print(json.dumps(report))
"""


def test_a_child_forked_while_other_threads_compute_on_the_pools_gives_the_same_values():
    env = dict(os.environ, QUELVAN_NUM_THREADS="4")
    proc = subprocess.run([sys.executable, "-c", FORK_SCRIPT], env=env, capture_output=True, text=True,
                          timeout=900)
    assert proc.returncode == 0, proc.stderr
    report = json.loads(proc.stdout.splitlines()[-1])
    assert report == {"fork": [0] * 6, "pool": "same"}
