"""Same-volume statistics on a generated day, every version timed; the base version beside a pandas groupby
computation of the same statistics. Then the same-volume order records, every version on 100,000 orders.

    .venv/bin/python bench/same_volume.py [--quick]

The day comes from tools/level2_gen.py (100,000 trades, or 20,000 with --quick). The exact-volume versions
compare only consecutive trades of one volume, so they get the day sorted by volume (then time), the layout a
caller uses to compare all trades of a volume; the bucketed and order versions group for themselves and get the
day in time order. Rounds interleave the two sides; medians are printed. Every quelvan function here runs on
the calling thread; the pandas/numpy side is single-threaded too.
"""
import os
import pathlib
import statistics
import sys
import time

import numpy as np
import pandas as pd

import quelvan

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tools"))
import level2_gen  # noqa: E402

QUICK = "--quick" in sys.argv
N = 20_000 if QUICK else 100_000
ROUNDS = 3
FRACTIONS = (0.01, 0.02, 0.03, 0.04, 0.05, 0.1, 0.2, 0.3, 0.4, 0.5)


def generated_day():
    day = level2_gen.make_trade_day("000001", 20240102, n=N, seed=1)
    exchtime = (day.exch_us * 1000).astype(np.int64)
    return (day.volume.astype(np.float64), exchtime, day.price.astype(np.float64), day.flag.astype(np.int32),
            day.ask_order.astype(np.int64), day.bid_order.astype(np.int64))


def pandas_base_statistics(volume, exchtime, price, flag, min_count=10):
    """The base version's statistics ("same"): per run of equal consecutive volume (a pandas groupby), per side,
    the distance matrix of targets to candidates, sorted row by row, and the ten levels read off it."""
    n = len(volume)
    means = np.full((n, 10), np.nan)
    stds = np.full((n, 10), np.nan)
    df = pd.DataFrame({"t": exchtime / 1e9, "p": price, "f": flag})
    vol = pd.Series(volume)
    run = vol.ne(vol.shift()).cumsum()
    for _, g in df.groupby(run.to_numpy(), sort=False):
        if len(g) < min_count:
            continue
        rows = g.index.to_numpy()
        t, p, f = g["t"].to_numpy(), g["p"].to_numpy(), g["f"].to_numpy()
        for cand_mask, target_mask in ((f == 66, f == 66), (f == 83, f != 66)):
            cand, targets = np.flatnonzero(cand_mask), np.flatnonzero(target_mask)
            if len(targets) == 0:
                continue
            d = np.abs(t[targets, None] - t[None, cand])
            self_in = cand_mask[targets]
            d[self_in, np.searchsorted(cand, targets[self_in])] = np.inf
            m = len(cand) - self_in.astype(int)
            order = np.argsort(d, axis=1, kind="stable")
            near = p[cand][order]
            for mm in np.unique(m):
                if mm < min_count:
                    continue
                sel = m == mm
                for j, frac in enumerate(FRACTIONS):
                    k = min(max(int(np.ceil(mm * frac)), 1), mm)
                    if k < min_count:
                        continue
                    x = near[sel, :k]
                    mu = x.mean(axis=1)
                    means[rows[targets[sel]], j] = mu
                    stds[rows[targets[sel]], j] = np.sqrt(((x - mu[:, None]) ** 2).mean(axis=1))
    return means, stds


def timed(fn, *args, **kw):
    start = time.perf_counter()
    out = fn(*args, **kw)
    return time.perf_counter() - start, out


def main():
    volume, exchtime, price, flag, ask, bid = generated_day()
    by_volume = np.lexsort((exchtime, volume))
    sorted_day = [a[by_volume].copy() for a in (volume, exchtime, price, flag)]
    print(f"generated day: {N} trades, {len(np.unique(volume))} distinct volumes; CPUs {os.cpu_count()}, "
          f"quelvan threads 1, pandas/numpy threads 1")

    ours, theirs = [], []
    for _ in range(ROUNDS):
        dt, got = timed(quelvan.calculate_trade_price_statistics_by_volume, *sorted_day)
        ours.append(dt)
        dt, want = timed(pandas_base_statistics, *sorted_day)
        theirs.append(dt)
    assert np.allclose(got[0], want[0], equal_nan=True, rtol=1e-12, atol=1e-9)
    assert np.allclose(got[1], want[1], equal_nan=True, rtol=1e-9, atol=1e-9)
    q, p = statistics.median(ours), statistics.median(theirs)
    print(f"{'base version (day sorted by volume)':<58} quelvan {q * 1e3:9.1f} ms   pandas groupby {p * 1e3:9.1f} ms"
          f"   ratio {p / q:6.1f}x")

    name = "calculate_trade_price_statistics_by_volume"
    cases = [
        ("", sorted_day, {}), ("_optimized", sorted_day, {}), ("_ultra_fast", sorted_day, {}),
        ("_v3", sorted_day, {}), ("_bucketed", [volume, exchtime, price, flag], {}),
        ("_bucketed_v3", [volume, exchtime, price, flag], {}),
        ("_v2", [volume, exchtime, price, flag, ask, bid], {}),
        ("_order_level", [volume, exchtime, price, flag, ask, bid], {}),
        ("_v2_bucketed", [volume, exchtime, price, flag, ask, bid], {}),
    ]
    print("time per version (median of", ROUNDS, "rounds, defaults min_count 10, use_flag \"same\"):")
    for suffix, args, kw in cases:
        fn = getattr(quelvan, name + suffix)
        times = [timed(fn, *args, **kw)[0] for _ in range(ROUNDS)]
        print(f"  {name + suffix:<62} {statistics.median(times) * 1e3:9.1f} ms")

    # Order records: every trade is its own order (a buy names a bid number, any other trade an ask number), so
    # both ways of folding trades into orders give the same 100,000 orders.
    numbers = np.arange(1, N + 1, dtype=np.int64)
    buy = flag == 66
    o_ask, o_bid = np.where(buy, 0, numbers), np.where(buy, numbers, 0)
    o_time = exchtime.astype(np.float64)
    records = "calculate_order_time_gap_and_price_percentile_ultra_sorted"
    print(f"order records on {N} orders (defaults min_count 100, use_flag \"ignore\"; median of {ROUNDS} rounds):")
    for suffix in ("", "_v2", "_v6", "_v3", "_bucketed", "_v2_bucketed"):
        fn = getattr(quelvan, records + suffix)
        times = [timed(fn, volume, o_time, price, flag, o_ask, o_bid)[0] for _ in range(ROUNDS)]
        print(f"  {records + suffix:<70} {statistics.median(times) * 1e3:9.1f} ms")
    trade_fn = quelvan.calculate_trade_time_gap_and_price_percentile_ultra_sorted
    t_args = [a[by_volume].copy() for a in (volume, o_time, price, flag)]
    times = [timed(trade_fn, *t_args)[0] for _ in range(ROUNDS)]
    print(f"  {trade_fn.__name__ + ' (day sorted by volume)':<70} {statistics.median(times) * 1e3:9.1f} ms")


if __name__ == "__main__":
    main()
