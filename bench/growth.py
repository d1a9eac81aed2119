"""How the order-flow kernels and the base same-volume statistics grow with the input: each function on n and
on 16n inputs of the same shape, the two sizes interleaved over rounds (bench/side_by_side.py), medians, and the
growth exponent log(t(16n) / t(n)) / log(16). Linear work gives 1.0.

    .venv/bin/python bench/growth.py [--rounds N] [--only contamination,neighbourhood,same_volume] [--references]

--references adds the NumPy/pandas forms of bench/order_flow.py (the whole contamination column; columns 1 to
10 of the neighbourhood table, from prefix sums) on the same inputs, for their own growth.

- order_contamination (calling thread): trades in time order over four hours, a third as many orders as trades.
- order_neighborhood_analysis (num_threads=1 and 8): order numbers drawn over a fixed span (1 to 20,000,000),
  so 16 times the rows puts 16 times the neighbours around each order, fixed range 1000.
- calculate_trade_price_statistics_by_volume (calling thread): a day of 49 volumes, sorted by volume then time.
For the last two the definition itself visits every neighbour (every level price) of every order (trade); the
script prints that count for both sizes and its exponent, the floor of any method that keeps the values.
"""
import argparse
import math
import os
import sys

import numpy as np

import quelvan as qv

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from side_by_side import interleaved, print_threads  # noqa: E402

FRACTIONS = (0.01, 0.02, 0.03, 0.04, 0.05, 0.1, 0.2, 0.3, 0.4, 0.5)


def contamination_input(n, seed=7):
    rng = np.random.default_rng(seed)
    t = np.sort(rng.integers(0, 4 * 3600 * 10**9, n)).astype(np.int64)
    n_orders = n // 3
    order = rng.permutation(np.concatenate([np.arange(n_orders), rng.integers(0, n_orders, n - n_orders)]))
    vol = (rng.pareto(1.5, n) * 100 + 100).astype(np.int64)
    return t, (order + 10_000_000).astype(np.int64), vol


def neighbourhood_input(rows, seed=7):
    rng = np.random.default_rng(seed)
    ask = rng.integers(1, 20_000_000, rows).astype(np.int64)
    bid = rng.integers(1, 20_000_000, rows).astype(np.int64)
    ask[rng.random(rows) < 0.1] = 0
    vol = rng.integers(1, 100, rows) * 100.0
    t = np.sort(rng.integers(0, 4 * 3600 * 10**9, rows)).astype(np.int64)
    return ask, bid, vol, t


def neighbour_count(ask, bid, fixed=1000):
    """Members of all neighbour lists: what the gap sums and correlations must visit."""
    ids = np.unique(np.concatenate([ask, bid]))
    ids = ids[ids != 0]
    lo = np.searchsorted(ids, ids - fixed, side="left")
    hi = np.searchsorted(ids, ids + fixed, side="right")
    return int((hi - lo - 1).sum())


def same_volume_input(n, seed=1):
    rng = np.random.default_rng(seed)
    t = np.sort(rng.integers(0, 4 * 3600 * 10**9, n)).astype(np.int64)
    price = np.round(10 + np.cumsum(rng.integers(-2, 3, n)) * 0.01, 2)
    volume = rng.integers(1, 50, n).astype(np.float64) * 100.0
    flag = np.where(rng.random(n) < 0.5, 66, 83).astype(np.int32)
    order = np.lexsort((t, volume))
    return volume[order], t[order], price[order], flag[order]


def level_price_count(volume, flag, min_count=10):
    """Prices the definition reads for the "same" statistics: per target the k nearest of every level that
    passes its gate, the largest level's prefix once for the means and every level's prices for its deviations
    (two-pass form)."""
    total = 0
    starts = np.flatnonzero(np.r_[True, volume[1:] != volume[:-1]])
    ends = np.r_[starts[1:], len(volume)]
    for s, e in zip(starts, ends):
        buy = int((flag[s:e] == 66).sum())
        for cnt in (buy, e - s - buy):  # flags are 66 and 83 only: a target's candidates are its side less itself
            m = cnt - 1
            if m < min_count:
                continue
            ks = [k for k in (min(max(math.ceil(m * p), 1), m) for p in FRACTIONS) if k >= min_count]
            if ks:
                total += cnt * (ks[-1] + sum(ks))  # the means: one prefix of the largest level; the deviations: every level
    return total


def report(label, n, big, med, count=None):
    small_t, big_t = med[f"{label} n"], med[f"{label} 16n"]
    line = (f"{label:<48} n={n:>9,}  {small_t * 1e3:9.1f} ms   16n={big:>10,}  {big_t * 1e3:9.1f} ms   "
            f"exponent {math.log(big_t / small_t) / math.log(16):.2f}")
    if count:
        line += f"   [definition's operations {count[0]:,} -> {count[1]:,}: n^{math.log(count[1] / count[0]) / math.log(16):.2f}]"
    print(line, flush=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--only", default="contamination,neighbourhood,same_volume")
    ap.add_argument("--references", action="store_true")
    args = ap.parse_args()
    if args.references:
        import order_flow  # noqa: E402
    only = set(args.only.split(","))
    print_threads()
    print(f"quelvan from {qv.__file__}")

    if "contamination" in only:
        n = 300_000
        a, b = contamination_input(n), contamination_input(16 * n)
        med = interleaved({"order_contamination n": lambda: qv.order_contamination(*a),
                           "order_contamination 16n": lambda: qv.order_contamination(*b),
                           "order_contamination_parallel n": lambda: qv.order_contamination_parallel(*a),
                           "order_contamination_parallel 16n": lambda: qv.order_contamination_parallel(*b),
                           "order_contamination_bilateral n": lambda: qv.order_contamination_bilateral(a[0], a[1], a[1][::-1].copy(), a[2]),
                           "order_contamination_bilateral 16n": lambda: qv.order_contamination_bilateral(b[0], b[1], b[1][::-1].copy(), b[2])},
                          args.rounds)
        for f in ("order_contamination", "order_contamination_parallel", "order_contamination_bilateral"):
            report(f, n, 16 * n, med)
        if args.references:
            med = interleaved({"NumPy contamination n": lambda: order_flow.numpy_contamination(*a),
                               "NumPy contamination 16n": lambda: order_flow.numpy_contamination(*b)}, args.rounds)
            report("NumPy contamination", n, 16 * n, med)

    if "neighbourhood" in only:
        rows = 53_000
        a, b = neighbourhood_input(rows), neighbourhood_input(16 * rows)
        count = (neighbour_count(a[0], a[1]), neighbour_count(b[0], b[1]))
        sides = {}
        for th in (1, 8):
            sides[f"order_neighborhood_analysis threads={th} n"] = lambda th=th: qv.order_neighborhood_analysis(*a, num_threads=th)
            sides[f"order_neighborhood_analysis threads={th} 16n"] = lambda th=th: qv.order_neighborhood_analysis(*b, num_threads=th)
        med = interleaved(sides, args.rounds)
        for th in (1, 8):
            report(f"order_neighborhood_analysis threads={th}", rows, 16 * rows, med, count)
        if args.references:
            med = interleaved({"pandas/NumPy columns 1-10 n": lambda: order_flow.pandas_neighbourhood(*a),
                               "pandas/NumPy columns 1-10 16n": lambda: order_flow.pandas_neighbourhood(*b)},
                              args.rounds)
            report("pandas/NumPy columns 1-10", rows, 16 * rows, med)

    if "same_volume" in only:
        n = 20_000
        a, b = same_volume_input(n), same_volume_input(16 * n)
        count = (level_price_count(a[0], a[3]), level_price_count(b[0], b[3]))
        med = interleaved({"calculate_trade_price_statistics_by_volume n": lambda: qv.calculate_trade_price_statistics_by_volume(*a),
                           "calculate_trade_price_statistics_by_volume 16n": lambda: qv.calculate_trade_price_statistics_by_volume(*b)},
                          args.rounds)
        report("calculate_trade_price_statistics_by_volume", n, 16 * n, med, count)


if __name__ == "__main__":
    main()
