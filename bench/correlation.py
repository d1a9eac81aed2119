"""Correlation-matrix functions side by side with the numpy / pandas way, in one run.

    .venv/bin/python bench/correlation.py [--quick]

Each comparison is interleaved over several rounds (bench/side_by_side.py) and prints medians and the
ratio (reference time / quelvan time; above 1 means quelvan is faster). Thread counts are printed first.
The eigenvalue rows give both sides the same threads: quelvan's private pool (min(CPUs, 10) threads) against
the NumPy solves spread over as many worker threads, OpenBLAS limited to one thread inside each (a 237 x 237
solve gains nothing from more, and idle OpenBLAS threads spinning beside either side would slow both).
"""
import os
import sys
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pandas as pd

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from side_by_side import blas_limited, compare, print_threads  # noqa: E402

import quelvan  # noqa: E402

QUICK = "--quick" in sys.argv
ROUNDS = 3 if QUICK else 5


def correlation_matrices(rng):
    shapes = [(1000, 200)] if QUICK else [(2000, 1000), (5000, 2000)]
    for rows, cols in shapes:
        clean = rng.standard_normal((rows, cols))
        holes = clean.copy()
        holes[rng.random(holes.shape) < 0.05] = np.nan
        frame = pd.DataFrame(holes)
        big = rows * cols > 5e6  # pandas takes about half a minute per call here
        for fn in (quelvan.fast_correlation_matrix,) if big else (quelvan.fast_correlation_matrix,
                                                                   quelvan.fast_correlation_matrix_v2):
            compare(f"{fn.__name__} {rows} x {cols}, 5% NaN (shared pool)",
                    lambda: fn(holes, max_workers=0), {"pandas DataFrame.corr()": lambda: frame.corr().to_numpy()},
                    rounds=3, warmup=not big)
        for fn in (quelvan.fast_correlation_matrix, quelvan.fast_correlation_matrix_v2):
            # Both sides run on all cores; each timed call starts after a quarter second of idleness,
            # once OpenBLAS's threads have stopped spinning from the call before.
            compare(f"{fn.__name__} {rows} x {cols}, no NaN (shared pool)",
                    lambda: fn(clean, max_workers=0), {"numpy.corrcoef (OpenBLAS threads)": lambda: np.corrcoef(clean.T)},
                    rounds=ROUNDS, settle=0.25)


def rolling_correlation(rng):
    # The pandas rolling way: every window's pairwise matrix, then the mean of its entries.
    r_rows, r_cols, window = (150, 10, 30) if QUICK else (400, 30, 60)
    panel = rng.standard_normal((r_rows, r_cols))
    panel[rng.random(panel.shape) < 0.02] = np.nan

    def pandas_rolling_mean():
        mats = pd.DataFrame(panel).rolling(window).corr()
        return mats.groupby(level=0).mean().mean(axis=1)

    compare(f"rolling_correlation_mean ({r_rows} x {r_cols}, window {window})",
            lambda: quelvan.rolling_correlation_mean(panel, window, max_workers=0),
            {"pandas rolling corr, then means": pandas_rolling_mean}, rounds=3)


def modified(c):
    d = c[:, None] - c[None, :]
    return np.where(np.tri(len(c), k=-1, dtype=bool), np.abs(d), d)


def by_magnitude(ev):
    v = np.where(np.abs(ev.imag) < 1e-10, ev.real, np.abs(ev))
    return v[np.argsort(-np.abs(v), kind="stable")]


def eigen_threads():
    """The eigenvalue functions' private pool size: min(available CPUs, 10)."""
    return min(len(os.sched_getaffinity(0)), 10)


def eigenvalues(rng):
    n_cols = 8 if QUICK else 64
    minutes = rng.standard_normal((237, n_cols)).cumsum(axis=0)
    threads = eigen_threads()
    # Same thread budget on both sides: quelvan's private pool has `threads` threads, and the NumPy side
    # spreads the columns over as many Python threads (LAPACK releases the GIL), each on one BLAS thread.
    print(f"eigenvalue rows: quelvan private pool {threads} threads; NumPy {threads} worker threads x 1 BLAS thread")

    def per_column(work):
        with blas_limited(1), ThreadPoolExecutor(threads) as ex:
            return list(ex.map(work, range(n_cols)))

    def full_solve(mod):
        def work(j):
            c = minutes[:, j]
            return by_magnitude(np.linalg.eigvals(modified(c) if mod else c[:, None] - c[None, :]))
        return lambda: per_column(work)

    for fn, mod in ((quelvan.matrix_eigenvalue_analysis, False), (quelvan.matrix_eigenvalue_analysis_optimized, False),
                    (quelvan.matrix_eigenvalue_analysis_modified, True)):
        compare(f"{fn.__name__} (237 x {n_cols}, full solves)", lambda: fn(minutes),
                {f"numpy.linalg.eigvals per column, {threads} threads": full_solve(mod)}, rounds=3)

    # 237 rows take _ultra's sample path: a 45 x 45 solve per column, stretched to 237 values. The
    # NumPy side does exactly that work.
    def sample_work(j):
        c = minutes[:, j]
        m = len(c)
        s = np.concatenate([c[:15], c[(m - 15) // 2:(m - 15) // 2 + 15], c[m - 15:]])
        e = by_magnitude(np.linalg.eigvals(modified(s)))
        return e[np.minimum(45 * np.arange(m) // m, 44)]

    compare(f"matrix_eigenvalue_analysis_modified_ultra (237 x {n_cols}, 45-value samples)",
            lambda: quelvan.matrix_eigenvalue_analysis_modified_ultra(minutes),
            {f"numpy 45 x 45 eigvals per column, {threads} threads": lambda: per_column(sample_work)}, rounds=3)


def main():
    print_threads()
    rng = np.random.default_rng(0)
    correlation_matrices(rng)
    rolling_correlation(rng)
    eigenvalues(rng)


if __name__ == "__main__":
    main()
