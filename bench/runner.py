"""Task runners side by side: tasks per second of quelvan's runners and of the standard process pools.

The same trivial function (a few floats per task) runs over the same tasks with 4 worker processes.
run_pools_queue also writes every row to its backup file and syncs it before it returns.
"""
import concurrent.futures
import multiprocessing
import os
import sys
import tempfile
import time

import quelvan

N_TASKS = 5000
N_JOBS = 4


def trivial(date, code):
    return [date / 1e8, float(code) / 1e6, 0.5, 1.5]


def trivial_pair(task):
    return trivial(task[0], task[1])


def tasks():
    return [[20240101 + i // 500, f"{i % 500:06d}"] for i in range(N_TASKS)]


REPEATS = 3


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


def main():
    os.environ.setdefault("PYTHON_INTERPRETER", sys.executable)
    rows = []
    with tempfile.TemporaryDirectory() as workdir:
        null = os.open(os.devnull, os.O_WRONLY)
        saved = os.dup(1)
        os.dup2(null, 1)  # the runners' progress lines would drown the table
        try:
            results = {
                "quelvan.run_pools_queue": bench_queue(workdir),
                "multiprocessing.Pool.imap(chunksize=1)": bench_pool(),
                "ProcessPoolExecutor.map": bench_executor(),
            }
        finally:
            os.dup2(saved, 1)
            os.close(null)
    base = N_TASKS / results["multiprocessing.Pool.imap(chunksize=1)"]
    print(f"{N_TASKS} trivial tasks, {N_JOBS} workers")
    print(f"{'runner':42s} {'seconds':>8s} {'tasks/s':>10s} {'vs Pool':>8s}")
    for name, dt in results.items():
        rate = N_TASKS / dt
        print(f"{name:42s} {dt:8.3f} {rate:10.0f} {rate / base:8.2f}")


if __name__ == "__main__":
    main()
