"""Correlation-matrix functions side by side with the numpy / pandas way, in one run.

    .venv/bin/python bench/correlation.py [--quick]

Each comparison is interleaved over several rounds (bench/side_by_side.py) and prints medians and the
ratio (reference time / quelvan time; above 1 means quelvan is faster). Thread counts are printed first.
The NumPy eigenvalue baselines run with OpenBLAS limited to one thread: a 237 x 237 solve gains nothing
from more, and idle OpenBLAS threads spinning beside quelvan's pool would slow both sides.
"""
import os
import sys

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


def eigenvalues(rng):
    n_cols = 8 if QUICK else 64
    minutes = rng.standard_normal((237, n_cols)).cumsum(axis=0)

    def numpy_spectra(mod):
        with blas_limited(1):
            for j in range(n_cols):
                c = minutes[:, j]
                by_magnitude(np.linalg.eigvals(modified(c) if mod else c[:, None] - c[None, :]))

    for fn, mod in ((quelvan.matrix_eigenvalue_analysis, False), (quelvan.matrix_eigenvalue_analysis_optimized, False),
                    (quelvan.matrix_eigenvalue_analysis_modified, True)):
        compare(f"{fn.__name__} (237 x {n_cols}, full solves, private pool)", lambda: fn(minutes),
                {"numpy.linalg.eigvals per column, 1 BLAS thread": lambda: numpy_spectra(mod)}, rounds=3)

    # 237 rows take _ultra's sample path: a 45 x 45 solve per column, stretched to 237 values. The
    # NumPy side does exactly that work.
    def numpy_sample_path():
        with blas_limited(1):
            for j in range(n_cols):
                c = minutes[:, j]
                m = len(c)
                s = np.concatenate([c[:15], c[(m - 15) // 2:(m - 15) // 2 + 15], c[m - 15:]])
                e = by_magnitude(np.linalg.eigvals(modified(s)))
                e[np.minimum(45 * np.arange(m) // m, 44)]

    compare(f"matrix_eigenvalue_analysis_modified_ultra (237 x {n_cols}, 45-value samples)",
            lambda: quelvan.matrix_eigenvalue_analysis_modified_ultra(minutes),
            {"numpy 45 x 45 eigvals per column, 1 BLAS thread": numpy_sample_path}, rounds=3)


def main():
    print_threads()
    rng = np.random.default_rng(0)
    correlation_matrices(rng)
    rolling_correlation(rng)
    eigenvalues(rng)


if __name__ == "__main__":
    main()
