"""Series statistics side by side with the numpy / pandas / scipy way.

Run: .venv/bin/python bench/series_stats.py [--full]
Each line: best-of-N wall time of quelvan and of the reference, and the speed ratio
(reference time / quelvan time; above 1 means quelvan is faster).
The rolling core feature costs O(n^2 * w): without --full it runs on 4,000 points and the
100,000-point time is extrapolated (x 625); --full runs the 100,000 points (minutes per member).
"""
import sys
import time

import numpy as np
import pandas as pd
import scipy.fft

import quelvan as qv


def best(f, repeat):
    out = float("inf")
    for _ in range(repeat):
        t = time.perf_counter()
        f()
        out = min(out, time.perf_counter() - t)
    return out


def row(label, ours, ref=None, ref_label=""):
    if ref is None:
        print(f"{label:<52} quelvan {ours * 1e3:10.1f} ms")
    else:
        print(f"{label:<52} quelvan {ours * 1e3:10.1f} ms   {ref_label:<22} {ref * 1e3:10.1f} ms   "
              f"ratio {ref / ours:5.2f}x")


def main():
    full = "--full" in sys.argv
    rng = np.random.default_rng(0)

    x = rng.normal(size=(100_000, 10))
    y = x @ rng.normal(size=10) + rng.normal(size=100_000)
    design = np.column_stack([np.ones(len(y)), x])
    row("ols 100,000 x 10", best(lambda: qv.ols(x, y), 10),
        best(lambda: np.linalg.lstsq(np.column_stack([np.ones(len(y)), x]), y, rcond=None), 10),
        "numpy.linalg.lstsq")
    row("ols 100,000 x 10 (design matrix prebuilt for numpy)", best(lambda: qv.ols(x, y), 10),
        best(lambda: np.linalg.lstsq(design, y, rcond=None), 10), "numpy.linalg.lstsq")

    z = rng.normal(size=10_000_000)
    z[::11] = np.nan
    zs = pd.Series(z)
    for method in ("average", "first", "dense"):
        row(f"pandas_series_rank 10,000,000 ({method})", best(lambda: qv.pandas_series_rank(z, method), 3),
            best(lambda: zs.rank(method=method), 3), "pandas.Series.rank")

    p = 20 * np.exp(np.cumsum(rng.normal(scale=0.01, size=1_000_000)))
    ps = pd.Series(p)
    for lookback in (10, 20, 60):
        row(f"rolling_volatility 1,000,000 (lookback {lookback}, interval 1)",
            best(lambda: qv.rolling_volatility(p, lookback, 1), 5),
            best(lambda: np.log(ps / ps.shift(1)).rolling(lookback - 1).std(ddof=0), 5), "pandas rolling std")
    for lookback, interval in ((21, 5), (61, 10)):
        def numpy_way():
            r = np.log(p[interval:] / p[:-interval])
            win = np.lib.stride_tricks.sliding_window_view(r, (lookback - 1) + 1)[:, ::interval][:, :-1]
            return np.std(win, axis=1)
        row(f"rolling_volatility 1,000,000 (lookback {lookback}, interval {interval})",
            best(lambda: qv.rolling_volatility(p, lookback, interval), 5), best(numpy_way, 3),
            "numpy sliding windows")

    for n, k in ((256, 16), (4096, 16), (4096, 4096)):
        v = rng.normal(size=n)
        row(f"dct_1d n={n} k={k}", best(lambda: qv.dct_1d(v, k), 20),
            best(lambda: scipy.fft.dct(v, type=2)[:k], 20), "scipy.fft.dct")

    n_core = 100_000 if full else 4_000
    v = np.cumsum(rng.normal(size=n_core))
    for f in (qv.rolling_window_core_feature, qv.rolling_window_core_feature_simd,
              qv.rolling_window_core_feature_optimized, qv.rolling_window_core_feature_ultra):
        t = best(lambda: f(v), 1 if full else 3)
        if full:
            row(f"{f.__name__} 100,000", t)
        else:
            m = n_core - 4
            scale = ((100_000 - 4) / m) ** 2
            row(f"{f.__name__} {n_core:,}", t)
            print(f"{'':<52}   ~ {t * scale:7.0f} s extrapolated to 100,000 points")


if __name__ == "__main__":
    main()
