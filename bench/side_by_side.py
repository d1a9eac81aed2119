"""Shared by the benchmark scripts: interleaved timing with medians, thread counts, BLAS thread control.

Each comparison runs every side once per round, in turn, for several rounds (after one warm-up call of
each), and reports the median; machine noise then hits both sides alike.
"""
import ctypes
import glob
import os
import statistics
import time

import numpy as np


def _openblas():
    """numpy's bundled OpenBLAS (the scipy-openblas wheel library), or None."""
    libs = glob.glob(os.path.join(os.path.dirname(np.__file__), os.pardir, "numpy.libs", "*openblas*"))
    if not libs:
        return None
    lib = ctypes.CDLL(libs[0])
    for get, set_ in (("scipy_openblas_get_num_threads64_", "scipy_openblas_set_num_threads64_"),
                      ("openblas_get_num_threads", "openblas_set_num_threads")):
        if hasattr(lib, get) and hasattr(lib, set_):
            return getattr(lib, get), getattr(lib, set_)
    return None


_BLAS = _openblas()


def blas_threads():
    return _BLAS[0]() if _BLAS else None


class blas_limited:
    """Context: numpy's BLAS runs on `n` threads inside it (no oversubscription against our pool)."""

    def __init__(self, n):
        self.n, self.old = n, None

    def __enter__(self):
        if _BLAS:
            self.old = _BLAS[0]()
            _BLAS[1](self.n)
        return self

    def __exit__(self, *exc):
        if _BLAS and self.old is not None:
            _BLAS[1](self.old)


def print_threads():
    cpus = len(os.sched_getaffinity(0))
    print(f"threads: {cpus} CPUs available; quelvan shared pool {os.environ.get('QUELVAN_NUM_THREADS', cpus)}; "
          f"numpy OpenBLAS {blas_threads()}; pandas/numpy element-wise code single-threaded")


def interleaved(sides, rounds=5, warmup=True, settle=0.0):
    """sides: {name: zero-argument callable}. Returns {name: median seconds}.

    warmup: True for one untimed call of each side first, or the number of untimed rounds.
    settle: seconds of idleness before each timed call. Thread pools keep their threads spinning for a
    while after a call (OpenBLAS for a good fraction of a second): without a pause the next side runs
    beside them and pays for the previous side's idle threads.
    """
    for _ in range(int(warmup)):
        for fn in sides.values():
            fn()
    times = {name: [] for name in sides}
    for _ in range(rounds):
        for name, fn in sides.items():
            if settle:
                time.sleep(settle)
            start = time.perf_counter()
            result = fn()
            times[name].append(time.perf_counter() - start)
            del result
    return {name: statistics.median(t) for name, t in times.items()}


def compare(label, ours, refs, rounds=5, warmup=True, settle=0.0):
    """Times quelvan's `ours` against each reference of `refs` ({name: callable}), interleaved."""
    med = interleaved({"quelvan": ours, **refs}, rounds, warmup, settle)
    print(f"{label}: quelvan {med['quelvan'] * 1e3:9.1f} ms (median of {rounds})")
    for name in refs:
        print(f"    {name:<58} {med[name] * 1e3:9.1f} ms   ratio {med[name] / med['quelvan']:6.2f}x")
    return med
