"""Level-2 reader, joins, time-window rolling and row ranks, side by side with pandas and pyarrow.

Run: .venv/bin/python bench/level2_and_tables.py   (a few minutes; uses a temporary directory)
The reader lines give the best of a few runs; the joins, rolling statistics and ranks are interleaved
over several rounds (bench/side_by_side.py) and give medians. Ratios are other / quelvan (above 1:
quelvan is faster); thread counts are printed first.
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
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import level2_gen  # noqa: E402
from side_by_side import compare, print_threads  # noqa: E402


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


def merge_reference(lf, rf, lk, rk, how):
    """pandas.merge, then the very output fast_merge gives: row-number lists and merged rows as lists."""
    left = lf.add_prefix("l_").assign(_row_l=np.arange(len(lf)))
    right = rf.add_prefix("r_").assign(_row_r=np.arange(len(rf)))
    lk, rk = ["l_" + k for k in lk], ["r_" + k for k in rk]
    if how == "right":
        m = right.merge(left, left_on=rk, right_on=lk, how="left")
        first, second, cols = "_row_r", "_row_l", list(right.columns[:-1]) + list(left.columns[:-1])
    else:
        m = left.merge(right, left_on=lk, right_on=rk, how=how)
        first, second, cols = "_row_l", "_row_r", list(left.columns[:-1]) + list(right.columns[:-1])
    rows = m[cols].to_numpy().tolist()
    return (row_numbers(m[first]), row_numbers(m[second])), rows


def row_numbers(s):
    """Row numbers as Python ints, None where the side is missing (NaN after the merge), built by NumPy."""
    v = s.to_numpy(dtype=float)
    missing = np.isnan(v)
    out = np.where(missing, 0, v).astype(np.int64).astype(object)
    out[missing] = None
    return out.tolist()


def bench_merge():
    n = 1_000_000
    rng = np.random.default_rng(2)
    left = np.column_stack([rng.permutation(n).astype(float), rng.normal(size=n), rng.normal(size=n)])
    right = np.column_stack([rng.permutation(n).astype(float), rng.normal(size=n)])
    lf = pd.DataFrame(left, columns=["k", "a", "b"])
    rf = pd.DataFrame(right, columns=["k", "c"])
    for how in ("inner", "left"):
        compare(f"fast_merge {how}, {n:,} x {n:,} rows (unique float keys)",
                lambda: quelvan.fast_merge(left, right, [0], [0], how), {
                    "pandas.merge + the same list output": lambda: merge_reference(lf, rf, ["k"], ["k"], how),
                    "pandas.merge alone (a DataFrame, no lists)": lambda: lf.merge(rf, on="k", how=how),
                }, rounds=3)
    # Duplicate keys on both sides, every join kind: 200,000 x 200,000 rows over 50,000 keys
    # (about 800,000 output rows), a two-column key.
    m = 200_000
    keys = rng.integers(0, 50_000, size=(2, m)).astype(float)
    left = np.column_stack([keys[0], keys[0] % 7, rng.normal(size=m)])
    right = np.column_stack([keys[1], keys[1] % 7, rng.normal(size=m), rng.normal(size=m)])
    lf = pd.DataFrame(left, columns=["k", "k2", "a"])
    rf = pd.DataFrame(right, columns=["k", "k2", "c", "d"])
    for how in ("inner", "left", "right", "outer"):
        compare(f"fast_merge {how}, {m:,} x {m:,} rows, duplicate two-column keys",
                lambda: quelvan.fast_merge(left, right, [0, 1], [0, 1], how), {
                    "pandas.merge + the same list output": lambda: merge_reference(
                        lf, rf, ["k", "k2"], ["k", "k2"], how),
                }, rounds=3)


def bench_rolling():
    n = 1_000_000
    rng = np.random.default_rng(3)
    t = 1.7e9 + np.cumsum(rng.integers(0, 3, n)).astype(float) * 0.02
    t = np.round(t, 2)
    v = rng.normal(10.0, 1.0, n)
    s = pd.Series(v, index=pd.to_datetime((t - t[0]) * 1e9, unit="ns"))
    rev = pd.Series(v[::-1], index=pd.to_datetime((t[-1] - t[::-1]) * 1e9, unit="ns"))
    # Both sides return a Python list of a million floats; building those floats alone takes about as
    # long as numpy's tolist(), which is printed as the floor under any list-returning function. That
    # floor falls by half over the first few dozen lists a process builds (fresh memory pages cost more
    # than reused ones on this kind of machine), so each comparison first runs a few untimed rounds:
    # the medians then show the steady state a long research session sees, on both sides alike.
    warm = 4
    compare(f"(floor) a list of {n:,} floats", lambda: v.tolist(), {}, rounds=15, warmup=warm)
    for stat in ("mean", "std", "max", "median", "skew"):
        rounds, warmup = (3, 1) if stat == "median" else (15, warm)
        compare(f"rolling_window_stat_backward {stat}, {n:,} ticks, 60 s",
                lambda: quelvan.rolling_window_stat_backward(t, v, 60.0, stat, True), {
                    "pandas rolling('60s', closed='both') + tolist": lambda: getattr(
                        s.rolling("60s", closed="both"), stat)().tolist(),
                }, rounds=rounds, warmup=warmup)
        compare(f"rolling_window_stat (forward) {stat}, {n:,} ticks, 60 s",
                lambda: quelvan.rolling_window_stat(t, v, 60.0, stat, True), {
                    "pandas rolling on reversed time + tolist": lambda: getattr(
                        rev.rolling("60s", closed="both"), stat)().to_numpy()[::-1].tolist(),
                }, rounds=rounds, warmup=warmup)


def bench_rank():
    rng = np.random.default_rng(4)
    a = rng.normal(size=(5000, 5000))
    a[rng.random(a.shape) < 0.05] = np.nan
    df = pd.DataFrame(a)
    compare("rank_axis1, 5000 x 5000 (5% NaN)", lambda: quelvan.rank_axis1(a),
            {"DataFrame.rank(axis=1)": lambda: df.rank(axis=1).to_numpy()}, rounds=3)


if __name__ == "__main__":
    print_threads()
    with tempfile.TemporaryDirectory() as root:
        bench_reader(pathlib.Path(root))
    bench_merge()
    bench_rolling()
    bench_rank()
