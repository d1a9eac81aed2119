"""Series statistics side by side with the numpy / pandas / scipy way.

Run: .venv/bin/python bench/series_stats.py [--full]
Each comparison is interleaved over several rounds (bench/side_by_side.py) and prints medians and the
speed ratio (reference time / quelvan time; above 1 means quelvan is faster); thread counts come first.
The rolling core feature costs O(n^2 * w): without --full it runs on 2,000 points against a NumPy
version of the reference member's rule (every window against every other, each offset left out in turn).
"""
import os
import sys

import numpy as np
import pandas as pd
import scipy.fft

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from side_by_side import compare, print_threads  # noqa: E402

import quelvan as qv  # noqa: E402

EPS = 2.220446049250313e-16


def numpy_normal_equations(x, y):
    """ols's own arithmetic in NumPy: design matrix, X'X and X'y, a dense solve, then R^2."""
    d = np.column_stack([np.ones(len(y)), x])
    beta = np.linalg.solve(d.T @ d, d.T @ y)
    resid = y - d @ beta
    return np.append(beta, 1.0 - resid @ resid / np.sum((y - y.mean()) ** 2))


def numpy_core_feature(v, u):
    """The reference core-feature rule, vectorised over partner windows (no NaN in v)."""
    w = np.lib.stride_tricks.sliding_window_view(v, u)
    m = len(w)
    mean = w.mean(axis=1)
    std = np.sqrt(((w - mean[:, None]) ** 2).mean(axis=1))
    partner = std > EPS
    s1, s2 = w.sum(axis=1), (w * w).sum(axis=1)
    core, minor = np.full(len(v), np.nan), np.full(len(v), np.nan)
    for k in range(m):
        t = w[k]
        others = partner.copy()
        others[k] = False
        o, o1, o2 = w[others], s1[others], s2[others]
        cross = o @ t

        def corr(c, st, stt, so, soo, sto):
            vt, vo = c * stt - st * st, c * soo - so * so
            with np.errstate(invalid="ignore", divide="ignore"):
                r = (c * sto - st * so) / (np.sqrt(vo) * np.sqrt(vt))
            r = np.where((np.abs(vt) < EPS) | (np.abs(vo) < EPS), np.nan, r)
            return np.clip(np.nan_to_num(r, nan=-1.0), -1, 1) if np.isfinite(vt) else r

        base = corr(u, s1[k], s2[k], o1, o2, cross)
        imp = np.full(u, np.nan)
        for p in range(u):
            masked = corr(u - 1, s1[k] - t[p], s2[k] - t[p] ** 2, o1 - o[:, p], o2 - o[:, p] ** 2,
                          cross - t[p] * o[:, p])
            dd = base - masked
            ok = ~np.isnan(dd)
            if ok.any():
                imp[p] = np.sqrt(np.mean(dd[ok] ** 2))
        if not np.all(np.isnan(imp)):
            core[k + u - 1], minor[k + u - 1] = v[k + np.nanargmin(imp)], v[k + np.nanargmax(imp)]
    return core, minor


def main():
    full = "--full" in sys.argv
    print_threads()
    rng = np.random.default_rng(0)

    x = rng.normal(size=(100_000, 10))
    y = x @ rng.normal(size=10) + rng.normal(size=100_000)
    design = np.column_stack([np.ones(len(y)), x])
    compare("ols 100,000 x 10 (coefficients and R^2)", lambda: qv.ols(x, y), {
        "NumPy normal equations (same computation)": lambda: numpy_normal_equations(x, y),
        "numpy.linalg.lstsq (QR/SVD, other arithmetic)": lambda: np.linalg.lstsq(
            np.column_stack([np.ones(len(y)), x]), y, rcond=None),
        "numpy.linalg.lstsq, design matrix prebuilt": lambda: np.linalg.lstsq(design, y, rcond=None),
    }, rounds=10)

    z = rng.normal(size=10_000_000)
    z[::11] = np.nan
    zs = pd.Series(z)
    for method in ("average", "first", "dense"):
        compare(f"pandas_series_rank 10,000,000 ({method})", lambda: qv.pandas_series_rank(z, method),
                {"pandas.Series.rank": lambda: zs.rank(method=method).to_numpy()}, rounds=3)

    p = 20 * np.exp(np.cumsum(rng.normal(scale=0.01, size=1_000_000)))
    ps = pd.Series(p)
    for lookback in (10, 20, 60):
        compare(f"rolling_volatility 1,000,000 (lookback {lookback}, interval 1)",
                lambda: qv.rolling_volatility(p, lookback, 1),
                {"pandas log returns, rolling std": lambda: np.log(ps / ps.shift(1)).rolling(lookback - 1).std(
                    ddof=0).to_numpy()})
    for lookback, interval in ((21, 5), (61, 10)):
        def numpy_way():
            r = np.log(p[interval:] / p[:-interval])
            win = np.lib.stride_tricks.sliding_window_view(r, (lookback - 1) + 1)[:, ::interval][:, :-1]
            return np.std(win, axis=1)
        compare(f"rolling_volatility 1,000,000 (lookback {lookback}, interval {interval})",
                lambda: qv.rolling_volatility(p, lookback, interval), {"numpy sliding windows": numpy_way}, rounds=3)

    for n, k in ((256, 16), (4096, 16), (4096, 4096)):
        v = rng.normal(size=n)
        compare(f"dct_1d n={n} k={k}", lambda: qv.dct_1d(v, k), {"scipy.fft.dct": lambda: scipy.fft.dct(v, type=2)[:k]},
                rounds=20)

    n_core = 20_000 if full else 2_000
    v = np.cumsum(rng.normal(size=n_core))
    ref = numpy_core_feature(v, 5)
    np.testing.assert_allclose(qv.rolling_window_core_feature(v)[0], ref[0], equal_nan=True)
    for f in (qv.rolling_window_core_feature, qv.rolling_window_core_feature_simd,
              qv.rolling_window_core_feature_optimized, qv.rolling_window_core_feature_ultra):
        compare(f"{f.__name__} {n_core:,} points, window 5", lambda: f(v),
                {"NumPy reference rule, vectorised over partners": lambda: numpy_core_feature(v, 5)}, rounds=3)


if __name__ == "__main__":
    main()
