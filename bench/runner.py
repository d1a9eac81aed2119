"""Task runners side by side with the process pools a researcher would reach for.

Equal work on every side: the same function over the same (date, code) tasks on 4 worker processes,
each side ending with the same result rows (date, code, timestamp in ms, factor values) as one float64
matrix. The one difference: quelvan.run_pools_queue also stores every row in its backup file (and syncs
it) before it counts it, so that an interrupted run resumes; Pool.map and joblib keep rows in memory only.

Task lengths: trivial (a few float operations), 1 ms and 10 ms of CPU work (a busy loop on the clock).
References: multiprocessing.Pool.map with its default chunks (the pool started inside the timed call,
as a script does), and joblib.Parallel(n_jobs=4) with its automatic batching (loky keeps its workers
between calls, so its start-up is paid once, in the warm-up).

The simple runner and the date-only runner are timed against Pool.map the same way.

    .venv/bin/python bench/runner.py            # all tables
    .venv/bin/python bench/runner.py 1ms 10ms   # only these task lengths ("trivial", "1ms", "10ms",
                                                # "dates", "simple", "overhead")

"overhead" shows where a run's time beyond the tasks goes on each side: the fixed cost of one call (four
trivial tasks), what a fresh interpreter with the children's imports costs from start to exit, and, for
1 ms tasks, the time a worker spends between the end of one task and the start of the next (taken inside
the tasks).
"""
import multiprocessing
import os
import statistics
import sys
import tempfile
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from side_by_side import compare  # noqa: E402

import quelvan  # noqa: E402

try:
    import joblib
except ImportError:  # pragma: no cover - the benchmark names what it needs
    sys.exit("bench/runner.py compares with joblib: pip install joblib")

N_JOBS = 4
N_TASKS = 5000
N_FACTORS = 4


def busy(seconds):
    end = time.perf_counter() + seconds
    while time.perf_counter() < end:
        pass


def trivial(date, code):
    return [date / 1e8, float(code) / 1e6, 0.5, 1.5]


def one_ms(date, code):
    busy(0.001)
    return [date / 1e8, float(code) / 1e6, 0.5, 1.5]


def ten_ms(date, code):
    busy(0.010)
    return [date / 1e8, float(code) / 1e6, 0.5, 1.5]


FUNCTIONS = {"trivial": trivial, "1ms": one_ms, "10ms": ten_ms}


def row_of(fn, date, code):
    """What a reference computes per task: the row the runner stores (timestamp taken before the call)."""
    ts = int(time.time() * 1000)
    return [date, float(code), ts, *fn(date, code)]


def _row_trivial(task):
    return row_of(trivial, *task)


def _row_one_ms(task):
    return row_of(one_ms, *task)


def _row_ten_ms(task):
    return row_of(ten_ms, *task)


ROW_FUNCTIONS = {"trivial": _row_trivial, "1ms": _row_one_ms, "10ms": _row_ten_ms}


def tasks():
    return [[20240101 + i // 500, f"{i % 500:06d}"] for i in range(N_TASKS)]


def queue_side(fn, workdir):
    def go():
        backup = tempfile.mktemp(dir=workdir, suffix=".bin")  # a fresh file: every run computes all tasks
        out = quelvan.run_pools_queue(fn, tasks(), N_JOBS, backup, N_FACTORS)
        assert out.shape == (N_TASKS, 3 + N_FACTORS)
        os.remove(backup)
        return out

    return go


def pool_map_side(row_fn):
    def go():
        with multiprocessing.Pool(N_JOBS) as pool:
            rows = pool.map(row_fn, tasks())
        out = np.array(rows, dtype=np.float64)
        assert out.shape == (N_TASKS, 3 + N_FACTORS)
        return out

    return go


def joblib_side(fn):
    def go():
        rows = joblib.Parallel(n_jobs=N_JOBS)(joblib.delayed(row_of)(fn, d, c) for d, c in tasks())
        out = np.array(rows, dtype=np.float64)
        assert out.shape == (N_TASKS, 3 + N_FACTORS)
        return out

    return go


# Seconds since the epoch at the start of the measured call; the task functions report times relative to
# it (the backup stores float32 factors). A global: Pool's forked workers inherit it, and cloudpickle
# sends it with the function to quelvan's and joblib's workers.
BASE = 0.0


def timed_one_ms(date, code):
    start = time.time() - BASE
    busy(0.001)
    return [float(os.getpid()), start, time.time() - BASE, 0.0]


def _row_timed_one_ms(task):
    return row_of(timed_one_ms, *task)


def gaps_between_tasks(rows):
    """Median and total, over the workers, of the time between the end of a task and the start of the next
    task of the same worker process. rows: [..., pid, start, end, _] (the last four columns)."""
    pid, start, end = rows[:, -4], rows[:, -3], rows[:, -2]
    gaps = []
    for p in np.unique(pid):
        order = np.argsort(start[pid == p])
        s, e = start[pid == p][order], end[pid == p][order]
        gaps.append(s[1:] - e[:-1])
    all_gaps = np.concatenate(gaps)
    return float(np.median(all_gaps)), float(np.mean([g.sum() for g in gaps]))


def overhead_tables(workdir):
    global BASE
    few = tasks()[:4]

    def queue_few():
        backup = tempfile.mktemp(dir=workdir, suffix=".bin")
        quelvan.run_pools_queue(trivial, few, N_JOBS, backup, N_FACTORS)
        os.remove(backup)

    def pool_few():
        with multiprocessing.Pool(N_JOBS) as pool:
            return pool.map(_row_trivial, few)

    def joblib_few():
        return joblib.Parallel(n_jobs=N_JOBS)(joblib.delayed(row_of)(trivial, d, c) for d, c in few)

    compare("fixed cost of one call (4 trivial tasks)", quiet(queue_few),
            {"multiprocessing.Pool.map (default chunks)": pool_few,
             "joblib.Parallel(n_jobs=4) (auto batching, workers kept)": joblib_few}, rounds=9)

    def queue_rows():
        backup = tempfile.mktemp(dir=workdir, suffix=".bin")
        out = quelvan.run_pools_queue(timed_one_ms, tasks(), N_JOBS, backup, N_FACTORS)
        os.remove(backup)
        return out

    def pool_rows():
        with multiprocessing.Pool(N_JOBS) as pool:
            return np.array(pool.map(_row_timed_one_ms, tasks()), dtype=np.float64)

    def joblib_rows():
        return np.array(joblib.Parallel(n_jobs=N_JOBS)(joblib.delayed(row_of)(timed_one_ms, d, c) for d, c in tasks()),
                        dtype=np.float64)

    # What a fresh child interpreter pays before its first task and at its end, whatever the runner does:
    # the modules its script and the rebuilding of the caller's function import, and the exit.
    import subprocess
    child_modules = "sys, msgpack, time, struct, math, signal, os, traceback, ctypes, threading, collections, atexit"
    starts = {"bare interpreter (python -c pass)": "pass",
              "with the child script's imports": f"import {child_modules}",
              "and cloudpickle (to rebuild the function)": f"import {child_modules}, pickle, base64, cloudpickle"}
    print("a fresh interpreter from start to exit (median of 9):")
    for name, code in starts.items():
        times = []
        for _ in range(9):
            t0 = time.perf_counter()
            subprocess.run([sys.executable, "-c", code], check=True)
            times.append(time.perf_counter() - t0)
        print(f"    {name:<58} {statistics.median(times) * 1e3:7.1f} ms")

    print(f"time a worker spends between two of its tasks, {N_TASKS} tasks of 1ms (median of 3 runs each):")
    for name, fn in (("quelvan.run_pools_queue", quiet(queue_rows)),
                     ("multiprocessing.Pool.map (default chunks)", pool_rows),
                     ("joblib.Parallel(n_jobs=4) (auto batching)", joblib_rows)):
        medians, totals = [], []
        for _ in range(3):
            BASE = time.time()
            median, total = gaps_between_tasks(fn())
            medians.append(median)
            totals.append(total)
        print(f"    {name:<58} median gap {statistics.median(medians) * 1e6:7.1f} us, "
              f"per worker in all {statistics.median(totals) * 1e3:7.1f} ms")


def per_date(date):
    import pandas as pd
    codes = [f"{i:06d}" for i in range(50)]
    return [pd.Series([date / 1e8] * 50, index=codes), pd.Series(range(50), index=codes, dtype=float),
            pd.Series([0.5] * 50, index=codes)]


def noop(date, code):
    return None


def noop_pair(task):
    return noop(*task)


def quiet(fn):
    """Runs fn with standard output and error sent to /dev/null (the runners' progress lines)."""
    def go():
        null = os.open(os.devnull, os.O_WRONLY)
        saved_out, saved_err = os.dup(1), os.dup(2)
        sys.stdout.flush()
        os.dup2(null, 1)
        os.dup2(null, 2)
        try:
            return fn()
        finally:
            os.dup2(saved_out, 1)
            os.dup2(saved_err, 2)
            for fd in (null, saved_out, saved_err):
                os.close(fd)

    return go


def main(which):
    os.environ.setdefault("PYTHON_INTERPRETER", sys.executable)
    here = os.path.dirname(os.path.abspath(__file__))
    os.environ["PYTHONPATH"] = here + os.pathsep + os.environ.get("PYTHONPATH", "")
    print(f"{N_JOBS} worker processes on every side, one thread each; {len(os.sched_getaffinity(0))} CPUs available; "
          f"machine load average {os.getloadavg()[0]:.1f} at the start")
    print("ratio = reference time / quelvan time (above 1: quelvan is faster). Only difference in work: "
          "run_pools_queue also stores every row durably in its backup file; Pool.map and joblib do not.")
    with tempfile.TemporaryDirectory() as workdir:
        for name in ("trivial", "1ms", "10ms"):
            if name not in which:
                continue
            fn = FUNCTIONS[name]
            rounds = 3 if name == "10ms" else 5
            compare(f"run_pools_queue, {N_TASKS} tasks of {name}, {N_FACTORS} factors", quiet(queue_side(fn, workdir)),
                    {"multiprocessing.Pool.map (default chunks)": pool_map_side(ROW_FUNCTIONS[name]),
                     "joblib.Parallel(n_jobs=4) (auto batching)": joblib_side(fn)},
                    rounds=rounds)
        if "dates" in which:
            dates = [20000101 + i for i in range(2000)]

            def date_only():
                backup = tempfile.mktemp(dir=workdir, suffix=".bin")
                quelvan.run_pools_queue_date_only(per_date, dates, N_JOBS, backup, 3)
                os.remove(backup)

            def pool_dates():
                with multiprocessing.Pool(N_JOBS) as pool:
                    return pool.map(per_date, dates)

            compare("run_pools_queue_date_only, 2000 dates x 50 codes x 3 factors", quiet(date_only),
                    {"multiprocessing.Pool.map (default chunks)": pool_dates})
        if "overhead" in which:
            overhead_tables(workdir)
        if "simple" in which:
            import runner as importable  # the simple runner's children import the function by name
            log = os.path.join(workdir, "simple.log")

            def simple():
                quelvan.run_pools_simple(importable.noop, tasks(), N_JOBS, log_path=log)

            def pool_noop():
                with multiprocessing.Pool(N_JOBS) as pool:
                    return pool.map(noop_pair, tasks())

            compare(f"run_pools_simple, {N_TASKS} side-effect-only tasks", quiet(simple),
                    {"multiprocessing.Pool.map (default chunks)": pool_noop})


if __name__ == "__main__":
    main(set(sys.argv[1:]) or {"trivial", "1ms", "10ms", "dates", "simple", "overhead"})
