"""Correlation-matrix functions side by side with the numpy / pandas way, in one run.

    .venv/bin/python bench/correlation.py [--quick]

Prints the best of a few runs for each and the ratio (numpy or pandas time / quelvan time).
"""
import sys
import time

import numpy as np
import pandas as pd

import quelvan

QUICK = "--quick" in sys.argv


def best(fn, *args, repeat=3, **kwargs):
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        fn(*args, **kwargs)
        times.append(time.perf_counter() - start)
    return min(times)


def row(label, ours, theirs, their_name):
    print(f"{label:<52} quelvan {ours * 1e3:9.1f} ms   {their_name} {theirs * 1e3:9.1f} ms   "
          f"ratio {theirs / ours:6.2f}x")


def main():
    rng = np.random.default_rng(0)
    rows, cols = (1000, 200) if QUICK else (5000, 1000)
    clean = rng.standard_normal((rows, cols))
    holes = clean.copy()
    holes[rng.random(holes.shape) < 0.05] = np.nan
    print(f"correlation matrix of {rows} x {cols}")

    np_time = best(np.corrcoef, clean.T, repeat=5)
    for fn in (quelvan.fast_correlation_matrix, quelvan.fast_correlation_matrix_v2):
        row(f"{fn.__name__} (no NaN, shared pool)", best(fn, clean, max_workers=0, repeat=5), np_time,
            "numpy.corrcoef")
    pd_time = best(pd.DataFrame(holes).corr, repeat=1)
    for fn in (quelvan.fast_correlation_matrix, quelvan.fast_correlation_matrix_v2):
        row(f"{fn.__name__} (5% NaN, shared pool)", best(fn, holes, max_workers=0), pd_time,
            "pandas .corr")

    # The pandas rolling way: every window's pairwise matrix, then the mean of its entries.
    r_rows, r_cols, window = (150, 10, 30) if QUICK else (400, 30, 60)
    panel = rng.standard_normal((r_rows, r_cols))
    panel[rng.random(panel.shape) < 0.02] = np.nan

    def pandas_rolling_mean():
        mats = pd.DataFrame(panel).rolling(window).corr()
        return mats.groupby(level=0).mean().mean(axis=1)

    row(f"rolling_correlation_mean ({r_rows} x {r_cols}, window {window})",
        best(quelvan.rolling_correlation_mean, panel, window, max_workers=0), best(pandas_rolling_mean, repeat=1),
        "pandas rolling")

    # Eigenvalues of difference matrices: numpy.linalg.eigvals column by column.
    n_cols = 8 if QUICK else 64
    minutes = rng.standard_normal((237, n_cols)).cumsum(axis=0)

    def numpy_spectra(mod=False):
        for j in range(n_cols):
            c = minutes[:, j]
            d = c[:, None] - c[None, :]
            if mod:
                d = np.where(np.tri(237, k=-1, dtype=bool), np.abs(d), d)
            np.sort(np.abs(np.linalg.eigvals(d)))

    eig_np = best(numpy_spectra, repeat=1)
    row(f"matrix_eigenvalue_analysis (237 x {n_cols})", best(quelvan.matrix_eigenvalue_analysis, minutes, repeat=2),
        eig_np, "numpy eigvals")
    row(f"matrix_eigenvalue_analysis_optimized (237 x {n_cols})",
        best(quelvan.matrix_eigenvalue_analysis_optimized, minutes, repeat=2), eig_np, "numpy eigvals")
    mod_np = best(numpy_spectra, True, repeat=1)
    row(f"matrix_eigenvalue_analysis_modified (237 x {n_cols})",
        best(quelvan.matrix_eigenvalue_analysis_modified, minutes, repeat=2), mod_np, "numpy eigvals")
    # 237 rows take the sample path: a fixed 45 x 45 problem per column.
    row(f"matrix_eigenvalue_analysis_modified_ultra (237 x {n_cols})",
        best(quelvan.matrix_eigenvalue_analysis_modified_ultra, minutes, repeat=2), mod_np, "numpy eigvals")


if __name__ == "__main__":
    main()
