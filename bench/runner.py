"""Task runners side by side: tasks per second of quelvan's runners and of the standard process pools.

The same trivial function (a few floats per task) runs over the same tasks with 4 worker processes.
run_pools_queue also writes every row to its backup file and syncs it before it returns.
run_pools_queue_date_only runs a per-date function returning pandas Series (50 codes, 3 factors) and
stores every row; multiprocessing.Pool runs the same per-date function and sends its Series back (its
forked children inherit the pandas the parent has loaded by then, while the runner's fresh interpreters
import it once each).
run_pools_simple runs the trivial function for its side effects only.
"""
import multiprocessing
import os
import sys
import tempfile
import time

import quelvan

N_TASKS = 20000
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


ROUNDS = 7


def once(fn):
    t0 = time.perf_counter()
    fn()
    return time.perf_counter() - t0


def bench_queue(workdir):
    out = {}

    def go():
        backup = tempfile.mktemp(dir=workdir, suffix=".bin")  # a fresh file: every run computes all tasks
        out["r"] = quelvan.run_pools_queue(trivial, tasks(), N_JOBS, backup, 4)

    def checked():
        go()
        assert out["r"].shape == (N_TASKS, 7)

    return checked


def bench_pool():
    def go():
        with multiprocessing.Pool(N_JOBS) as p:
            res = list(p.imap(trivial_pair, tasks(), chunksize=1))
        assert len(res) == N_TASKS

    return go


def bench_date_only(workdir):
    def go():
        backup = tempfile.mktemp(dir=workdir, suffix=".bin")
        quelvan.run_pools_queue_date_only(per_date, dates(), N_JOBS, backup, 3)

    return go


def bench_pool_dates():
    def go():
        with multiprocessing.Pool(N_JOBS) as p:
            res = list(p.imap(per_date, dates(), chunksize=1))
        assert len(res) == N_DATES

    return go


def bench_simple(workdir):
    # run_pools_simple sends the function pickled: the children import it from this file's module.
    import runner as importable
    log = os.path.join(workdir, "simple.log")
    return lambda: quelvan.run_pools_simple(importable.noop, tasks(), N_JOBS, log_path=log)


def bench_pool_noop():
    def go():
        with multiprocessing.Pool(N_JOBS) as p:
            res = list(p.imap(noop_pair, tasks(), chunksize=1))
        assert len(res) == N_TASKS

    return go


def noop_pair(task):
    return noop(task[0], task[1])


def interleaved(runner, pool):
    """ROUNDS rounds, each the runner then its Pool counterpart back to back: the two sides meet the
    same machine load. Medians of each side and of the per-round throughput ratios."""
    mine, theirs, ratios = [], [], []
    for _ in range(ROUNDS):
        a = once(runner)
        b = once(pool)
        mine.append(a)
        theirs.append(b)
        ratios.append(b / a)  # runner throughput / Pool throughput
    med = lambda v: sorted(v)[len(v) // 2]
    return med(mine), med(theirs), med(ratios)


def report(title, n, unit, name, result):
    mine, theirs, ratio = result
    print(f"\n{title}")
    print(f"  {name:40s} median {mine:7.3f} s  {n / mine:9.0f} {unit}/s")
    print(f"  {'multiprocessing.Pool.imap(chunksize=1)':40s} median {theirs:7.3f} s  {n / theirs:9.0f} {unit}/s")
    print(f"  median ratio of throughput (runner / Pool) over {ROUNDS} interleaved rounds: {ratio:.2f}")


def main():
    os.environ.setdefault("PYTHON_INTERPRETER", sys.executable)
    here = os.path.dirname(os.path.abspath(__file__))
    sys.path.insert(0, here)
    os.environ["PYTHONPATH"] = here + os.pathsep + os.environ.get("PYTHONPATH", "")
    with tempfile.TemporaryDirectory() as workdir:
        null = os.open(os.devnull, os.O_WRONLY)
        saved_out, saved_err = os.dup(1), os.dup(2)
        os.dup2(null, 1)  # the runners' progress lines would drown the table
        os.dup2(null, 2)
        try:
            queue = interleaved(bench_queue(workdir), bench_pool())
            per_date_results = interleaved(bench_date_only(workdir), bench_pool_dates())
            simple = interleaved(bench_simple(workdir), bench_pool_noop())
        finally:
            os.dup2(saved_out, 1)
            os.dup2(saved_err, 2)
            os.close(null)
    print(f"{N_JOBS} worker processes on each side (one thread each); {os.cpu_count()} CPUs on this machine")
    report(f"{N_TASKS} trivial tasks returning 4 floats (runner: every row stored and synced)", N_TASKS, "tasks",
           "quelvan.run_pools_queue", queue)
    report(f"{N_DATES} dates x 50 codes x 3 factors (runner: every row stored)", N_DATES, "dates",
           "quelvan.run_pools_queue_date_only", per_date_results)
    report(f"{N_TASKS} side-effect-only tasks", N_TASKS, "tasks", "quelvan.run_pools_simple", simple)


if __name__ == "__main__":
    main()
