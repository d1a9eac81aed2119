"""Level-2 reader, joins, time-window rolling and row ranks, side by side with pandas and pyarrow.

Run: .venv/bin/python bench/level2_and_tables.py   (about a minute; uses a temporary directory)
Each line gives the best of a few runs and the ratio other / quelvan (above 1: quelvan is faster).
"""
import os
import pathlib
import sys
import tempfile
import time

import numpy as np
import pandas as pd
import pyarrow.csv as pacsv

import quelvan

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tools"))
import level2_gen  # noqa: E402


def best(fn, repeat=3):
    """Best wall time of a call; freeing its result is not counted."""
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        result = fn()
        times.append(time.perf_counter() - t0)
        del result
    return min(times)


def report(title, ours, others):
    print(f"{title}: quelvan {ours * 1e3:8.1f} ms")
    for name, t in others.items():
        print(f"    {name:<34} {t * 1e3:8.1f} ms   ratio {t / ours:5.2f}x")


def bench_reader(root):
    n = 1_000_000
    path = level2_gen.write_large_trade_file(root, "000001", 20240102, n, seed=1)
    os.environ["QUELVAN_LEVEL2_PATH"] = str(root)
    cols = [4, 7, 8, 9, 10, 13, 14]
    got = quelvan.read_trade_fast("000001", 20240102, 1)
    assert got.shape == (n, 7)
    ours = best(lambda: quelvan.read_trade_fast("000001", 20240102, 1))
    size = path.stat().st_size / 2**20
    report(f"read_trade_fast, {n:,} rows ({size:.0f} MiB)", ours, {
        "pandas.read_csv (7 columns)": best(lambda: pd.read_csv(path, usecols=cols), 2),
        "pyarrow.csv.read_csv (7 columns)": best(lambda: pacsv.read_csv(
            path, convert_options=pacsv.ConvertOptions(
                include_columns=[level2_gen.TRADE_HEADER.split(",")[c] for c in cols]))),
    })


def bench_merge():
    n = 1_000_000
    rng = np.random.default_rng(2)
    left = np.column_stack([rng.permutation(n).astype(float), rng.normal(size=n), rng.normal(size=n)])
    right = np.column_stack([rng.permutation(n).astype(float), rng.normal(size=n)])
    lf = pd.DataFrame(left, columns=["k", "a", "b"])
    rf = pd.DataFrame(right, columns=["k", "c"])
    ours = best(lambda: quelvan.fast_merge(left, right, [0], [0], "inner"), 2)
    report(f"fast_merge inner, {n:,} x {n:,} rows (unique float keys)", ours, {
        "pandas.merge": best(lambda: lf.merge(rf, on="k", how="inner"), 2),
    })


def bench_rolling():
    n = 1_000_000
    rng = np.random.default_rng(3)
    t = 1.7e9 + np.cumsum(rng.integers(0, 3, n)).astype(float) * 0.02
    t = np.round(t, 2)
    v = rng.normal(10.0, 1.0, n)
    s = pd.Series(v, index=pd.to_datetime((t - t[0]) * 1e9, unit="ns"))
    rev = pd.Series(v[::-1], index=pd.to_datetime((t[-1] - t[::-1]) * 1e9, unit="ns"))
    for stat in ("mean", "std", "max"):
        ours = best(lambda: quelvan.rolling_window_stat_backward(t, v, 60.0, stat, True))
        report(f"rolling_window_stat_backward {stat}, {n:,} ticks, 60 s", ours, {
            "pandas rolling('60s', closed='both')": best(
                lambda: getattr(s.rolling("60s", closed="both"), stat)()),
        })
        ours = best(lambda: quelvan.rolling_window_stat(t, v, 60.0, stat, True))
        report(f"rolling_window_stat (forward) {stat}, {n:,} ticks, 60 s", ours, {
            "pandas rolling on reversed time": best(
                lambda: getattr(rev.rolling("60s", closed="both"), stat)().to_numpy()[::-1]),
        })


def bench_rank():
    rng = np.random.default_rng(4)
    a = rng.normal(size=(5000, 5000))
    a[rng.random(a.shape) < 0.05] = np.nan
    df = pd.DataFrame(a)
    ours = best(lambda: quelvan.rank_axis1(a))
    report("rank_axis1, 5000 x 5000 (5% NaN)", ours, {
        "DataFrame.rank(axis=1)": best(lambda: df.rank(axis=1), 2),
    })


if __name__ == "__main__":
    with tempfile.TemporaryDirectory() as root:
        bench_reader(pathlib.Path(root))
    bench_merge()
    bench_rolling()
    bench_rank()
