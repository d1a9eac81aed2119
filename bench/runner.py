"""Task runners side by side: tasks per second of quelvan's runners and of the standard process pools.

The same trivial function (a few floats per task) runs over the same tasks with 4 worker processes.
run_pools_queue also writes every row to its backup file and syncs it before it returns.
run_pools_queue_date_only runs a per-date function returning pandas Series (50 codes, 3 factors) and
stores every row; multiprocessing.Pool runs the same per-date function and sends its Series back (its
forked children inherit the pandas the parent has loaded by then, while the runner's fresh interpreters
import it once each).
run_pools_simple runs the trivial function for its side effects only.
"""
import concurrent.futures
import multiprocessing
import os
import sys
import tempfile
import time

import quelvan

N_TASKS = 5000
N_DATES = 2000
N_JOBS = 4


def trivial(date, code):
    return [date / 1e8, float(code) / 1e6, 0.5, 1.5]


def trivial_pair(task):
    return trivial(task[0], task[1])


def per_date(date):
    import pandas as pd
    codes = [f"{i:06d}" for i in range(50)]
    return [pd.Series([date / 1e8] * 50, index=codes), pd.Series(range(50), index=codes, dtype=float),
            pd.Series([0.5] * 50, index=codes)]


def noop(date, code):
    return None


def dates():
    return [20000101 + i for i in range(N_DATES)]


def tasks():
    return [[20240101 + i // 500, f"{i % 500:06d}"] for i in range(N_TASKS)]


REPEATS = 5


def timed(fn):
    """Median wall time of REPEATS runs, each with its own process start-up."""
    times = []
    for _ in range(REPEATS):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return sorted(times)[len(times) // 2]


def bench_queue(workdir):
    out = {}

    def go():
        backup = tempfile.mktemp(dir=workdir, suffix=".bin")  # a fresh file: every run computes all tasks
        out["r"] = quelvan.run_pools_queue(trivial, tasks(), N_JOBS, backup, 4)

    dt = timed(go)
    assert out["r"].shape == (N_TASKS, 7)
    return dt


def bench_pool():
    def go():
        with multiprocessing.Pool(N_JOBS) as p:
            res = list(p.imap(trivial_pair, tasks(), chunksize=1))
        assert len(res) == N_TASKS

    return timed(go)


def bench_executor():
    def go():
        t = tasks()
        with concurrent.futures.ProcessPoolExecutor(N_JOBS) as ex:
            res = list(ex.map(trivial, [x[0] for x in t], [x[1] for x in t]))
        assert len(res) == N_TASKS

    return timed(go)


def bench_date_only(workdir):
    def go():
        backup = tempfile.mktemp(dir=workdir, suffix=".bin")
        quelvan.run_pools_queue_date_only(per_date, dates(), N_JOBS, backup, 3)

    return timed(go)


def bench_pool_dates():
    def go():
        with multiprocessing.Pool(N_JOBS) as p:
            res = list(p.imap(per_date, dates(), chunksize=1))
        assert len(res) == N_DATES

    return timed(go)


def bench_simple(workdir):
    # run_pools_simple sends the function pickled: the children import it from this file's module.
    import runner as importable
    log = os.path.join(workdir, "simple.log")
    return timed(lambda: quelvan.run_pools_simple(importable.noop, tasks(), N_JOBS, log_path=log))


def bench_pool_noop():
    def go():
        with multiprocessing.Pool(N_JOBS) as p:
            res = list(p.imap(noop_pair, tasks(), chunksize=1))
        assert len(res) == N_TASKS

    return timed(go)


def noop_pair(task):
    return noop(task[0], task[1])


def report(title, n, unit, results, base_name):
    base = n / results[base_name]
    print(f"\n{title}")
    print(f"{'runner':42s} {'seconds':>8s} {unit + '/s':>10s} {'vs Pool':>8s}")
    for name, dt in results.items():
        rate = n / dt
        print(f"{name:42s} {dt:8.3f} {rate:10.0f} {rate / base:8.2f}")


def main():
    os.environ.setdefault("PYTHON_INTERPRETER", sys.executable)
    here = os.path.dirname(os.path.abspath(__file__))
    sys.path.insert(0, here)
    os.environ["PYTHONPATH"] = here + os.pathsep + os.environ.get("PYTHONPATH", "")
    with tempfile.TemporaryDirectory() as workdir:
        null = os.open(os.devnull, os.O_WRONLY)
        saved = os.dup(1)
        os.dup2(null, 1)  # the runners' progress lines would drown the table
        try:
            pool = "multiprocessing.Pool.imap(chunksize=1)"
            queue = {
                "quelvan.run_pools_queue": bench_queue(workdir),
                pool: bench_pool(),
                "ProcessPoolExecutor.map": bench_executor(),
            }
            per_date_results = {
                "quelvan.run_pools_queue_date_only": bench_date_only(workdir),
                pool: bench_pool_dates(),
            }
            simple = {
                "quelvan.run_pools_simple": bench_simple(workdir),
                pool: bench_pool_noop(),
            }
        finally:
            os.dup2(saved, 1)
            os.close(null)
    report(f"{N_TASKS} trivial tasks returning 4 floats, {N_JOBS} workers", N_TASKS, "tasks", queue, pool)
    report(f"{N_DATES} dates x 50 codes x 3 factors, {N_JOBS} workers", N_DATES, "dates", per_date_results, pool)
    report(f"{N_TASKS} side-effect-only tasks, {N_JOBS} workers", N_TASKS, "tasks", simple, pool)


if __name__ == "__main__":
    main()
