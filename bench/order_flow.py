"""Order-id flow metrics side by side with the NumPy/pandas way.

Run: .venv/bin/python bench/order_flow.py [--rounds N]
Each line: median wall time over interleaved rounds of the first side and of the others on the same inputs,
and for each other side the ratio of its time to the first side's (above 1: the first side is faster).

- Order-pair metrics on two generated days of 200,000 trades (tools/level2_gen.py, read back with
  read_trade_fast). pandas has no counterpart of the pair measures; the first side is a pandas groupby
  computing only the basic per-order aggregates of both days (turnover, volume, VWAP, first/last time, count),
  so the ratios say how much the whole table costs beyond that first step.
- Order contamination on 100,000 orders (300,000 trades): a vectorised NumPy form computing the same column
  (checked equal) is the first side.
- Order neighbourhoods on 100,000 orders: a pandas/NumPy form computing columns 1 to 10 (aggregation,
  neighbour counts and volume ratios, checked equal) is the first side; quelvan computes all 18 columns.
"""
import argparse
import os
import pathlib
import sys
import tempfile

import numpy as np
import pandas as pd

import quelvan as qv

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tools"))
import level2_gen  # noqa: E402
from side_by_side import interleaved  # noqa: E402


def compare(label, sides, rounds):
    """sides: list of (name, callable); the first is the one the others are compared with."""
    med = interleaved(dict(sides), rounds, warmup=False)
    base = sides[0][0]
    print(f"{label}\n    {base:<44} {med[base] * 1e3:10.1f} ms", flush=True)
    for name, _ in sides[1:]:
        print(f"    {name:<44} {med[name] * 1e3:10.1f} ms   ratio {med[name] / med[base]:7.2f}x", flush=True)


# ---------------------------------------------------------------- order-pair metrics

def two_days(n):
    with tempfile.TemporaryDirectory() as root:
        level2_gen.write_large_trade_file(root, "000001", 20240102, n, seed=1)
        level2_gen.write_large_trade_file(root, "000001", 20240103, n, seed=2)
        old = os.environ.get("QUELVAN_LEVEL2_PATH")
        os.environ["QUELVAN_LEVEL2_PATH"] = root
        try:
            return qv.read_trade_fast("000001", 20240103), qv.read_trade_fast("000001", 20240102)
        finally:
            if old is None:
                del os.environ["QUELVAN_LEVEL2_PATH"]
            else:
                os.environ["QUELVAN_LEVEL2_PATH"] = old


def pandas_order_aggregates(day):
    df = pd.DataFrame(day[:, :7], columns=["time", "price", "volume", "turnover", "flag", "bid", "ask"])
    # Side-aware key: the bid order of an active buy, the ask order of any other trade.
    df["order"] = np.where(df["flag"].to_numpy() == 66, df["bid"].to_numpy(), df["ask"].to_numpy())
    g = df.groupby("order", sort=False).agg(turnover=("turnover", "sum"), volume=("volume", "sum"),
                                            first=("time", "min"), last=("time", "max"), count=("time", "size"))
    g["vwap"] = g["turnover"] / g["volume"]
    return g


# ---------------------------------------------------------------- contamination

def numpy_contamination(t, order, vol, pct=10.0, window=1.0):
    uniq, inv = np.unique(order, return_inverse=True)
    sums = np.bincount(inv, weights=vol.astype(np.float64))  # exact below 2**53
    n = len(uniq)
    p = max(min(pct / 100.0, 1.0), 0.01)
    k = min(max(int(np.ceil(p * n)), 1), n)
    threshold = np.partition(sums, n - k)[n - k]
    large = (sums >= threshold)[inv]
    lt, lo = t[large], order[large]
    w = int(window * 1e9)
    before = np.searchsorted(lt, t, side="right") - 1          # last large trade at or before t
    after = np.searchsorted(lt, t, side="left")                # first large trade at or after t
    has_b, has_a = before >= 0, after < len(lt)
    bi = np.where(has_b, before, 0)
    bi = np.searchsorted(lt, lt[bi], side="left")              # earliest of equal times
    ai = np.where(has_a, after, 0)
    db = np.where(has_b, t - lt[bi], np.iinfo(np.int64).max)
    da = np.where(has_a, lt[ai] - t, np.iinfo(np.int64).max)
    take_b = has_b & (db <= da) & (db <= w)
    take_a = ~take_b & has_a & (da <= w)
    out = order.copy()
    small = ~large
    out[small & take_b] = lo[bi][small & take_b]
    out[small & take_a] = lo[ai][small & take_a]
    return out


# ---------------------------------------------------------------- neighbourhoods

def pandas_neighbourhood(ask, bid, vol, t, fixed=1000):
    """Columns 1 to 10 of the neighbourhood table: aggregation, neighbour counts and volume ratios."""
    num = np.concatenate(np.stack([ask, bid], axis=1))           # ask first within a row
    side = np.tile(np.array([1, 0], dtype=np.int8), len(ask))
    v = np.repeat(vol.astype(np.float32), 2)
    tt = np.repeat(t, 2)
    keep = num != 0
    df = pd.DataFrame({"num": num[keep], "side": side[keep], "t": tt[keep]})
    g = df.groupby("num", sort=True).agg(side=("side", "first"), t=("t", "max"))
    # 32-bit float sums per order; the volumes here are whole hundreds, so every order of addition gives
    # the native sums.
    order = np.argsort(num[keep], kind="stable")
    nums = num[keep][order]
    starts = np.flatnonzero(np.r_[True, nums[1:] != nums[:-1]])
    ids, sides = g.index.to_numpy(), g["side"].to_numpy()
    vols = np.add.reduceat(v[keep][order], starts, dtype=np.float32).astype(np.float64)
    lo = np.searchsorted(ids, ids - fixed, side="left")
    hi = np.searchsorted(ids, ids + fixed, side="right")
    out = np.zeros((len(ids), 10))
    out[:, 0], out[:, 1] = ids, sides
    vs_all = {}
    for s in (0, 1):
        mask = (sides == s).astype(np.float64)
        cnt = np.concatenate([[0.0], np.cumsum(mask)])
        vsum = np.concatenate([[0.0], np.cumsum(vols * mask)])
        vs_all[s] = (cnt[hi] - cnt[lo] - (sides == s), vsum[hi] - vsum[lo] - vols * (sides == s))
    same_n = np.where(sides == 1, vs_all[1][0], vs_all[0][0])
    opp_n = np.where(sides == 1, vs_all[0][0], vs_all[1][0])
    same_v = np.where(sides == 1, vs_all[1][1], vs_all[0][1])
    opp_v = np.where(sides == 1, vs_all[0][1], vs_all[1][1])
    w = np.where(vols > 0, 1.0 / np.where(vols > 0, vols, 1.0), 0.0)
    with np.errstate(invalid="ignore", divide="ignore"):
        out[:, 2], out[:, 3] = w * same_v, w * opp_v
        out[:, 4] = np.where(same_n > 0, w * same_v / same_n, 0.0)
        out[:, 5] = np.where(opp_n > 0, w * opp_v / opp_n, 0.0)
        out[:, 6] = w * (same_v + opp_v)
        out[:, 7] = np.where(same_n + opp_n > 0, w * (same_v + opp_v) / (same_n + opp_n), 0.0)
    out[:, 8], out[:, 9] = same_n, opp_n
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=3)
    args = ap.parse_args()
    print(f"CPUs: {os.cpu_count()}; order_contamination_parallel: 5 threads (private pool); "
          f"order_neighborhood_analysis: num_threads as shown; every other function: the calling thread.")

    today, yesterday = two_days(200_000)
    print(f"\nOrder-pair metrics, two days of {len(today):,} and {len(yesterday):,} trades, tolerance 0.001 "
          f"(rows: basic {len(qv.calculate_order_pair_metrics(today, yesterday)[0]):,}, "
          f"side-agnostic {len(qv.calculate_order_pair_metrics_more_v2_faster(today, yesterday)[0]):,})")
    compare("per-order aggregates vs the pair tables", [
        ("pandas groupby: per-order aggregates only", lambda: (pandas_order_aggregates(today), pandas_order_aggregates(yesterday))),
        ("calculate_order_pair_metrics (33 cols)", lambda: qv.calculate_order_pair_metrics(today, yesterday)),
        ("calculate_order_pair_metrics_more (44)", lambda: qv.calculate_order_pair_metrics_more(today, yesterday)),
        ("calculate_order_pair_metrics_more_v2", lambda: qv.calculate_order_pair_metrics_more_v2(today, yesterday)),
        ("calculate_order_pair_metrics_more_v2_faster", lambda: qv.calculate_order_pair_metrics_more_v2_faster(today, yesterday)),
        ("verify_order_pair_metrics_more_v2 (pipeline)", lambda: qv.verify_order_pair_metrics_more_v2(today, yesterday)),
    ], args.rounds)

    rng = np.random.default_rng(7)
    n_trades, n_orders = 300_000, 100_000
    t = np.sort(rng.integers(0, 4 * 3600 * 10**9, n_trades)).astype(np.int64)
    order = rng.permutation(np.concatenate([np.arange(n_orders), rng.integers(0, n_orders, n_trades - n_orders)]))
    order = (order + 10_000_000).astype(np.int64)
    vol = (rng.pareto(1.5, n_trades) * 100 + 100).astype(np.int64)
    want = numpy_contamination(t, order, vol)
    assert np.array_equal(qv.order_contamination(t, order, vol), want)
    assert np.array_equal(qv.order_contamination_parallel(t, order, vol), want)
    print(f"\nOrder contamination: {n_trades:,} trades of {n_orders:,} orders, top 10%, 1 s window")
    compare("contamination", [
        ("NumPy (unique, bincount, partition, searchsorted)", lambda: numpy_contamination(t, order, vol)),
        ("order_contamination", lambda: qv.order_contamination(t, order, vol)),
        ("order_contamination_parallel (5 threads)", lambda: qv.order_contamination_parallel(t, order, vol)),
        ("order_contamination_bilateral (both sides)", lambda: qv.order_contamination_bilateral(t, order, order[::-1].copy(), vol)),
    ], max(args.rounds, 5))

    rows = 53_000
    ask = rng.integers(1, 20_000_000, rows).astype(np.int64)
    bid = rng.integers(1, 20_000_000, rows).astype(np.int64)
    ask[rng.random(rows) < 0.1] = 0
    nvol = rng.integers(1, 100, rows) * 100.0
    nt = np.sort(rng.integers(0, 4 * 3600 * 10**9, rows)).astype(np.int64)
    ours = qv.order_neighborhood_analysis(ask, bid, nvol, nt, num_threads=8)[0]
    np.testing.assert_allclose(ours[:, :10], pandas_neighbourhood(ask, bid, nvol, nt), rtol=1e-9, atol=1e-12)
    print(f"\nOrder neighbourhoods: {rows:,} rows, {len(ours):,} orders, fixed range 1000")
    compare("neighbourhoods", [
        ("pandas/NumPy (columns 1-10 only)", lambda: pandas_neighbourhood(ask, bid, nvol, nt)),
        ("order_neighborhood_analysis num_threads=1", lambda: qv.order_neighborhood_analysis(ask, bid, nvol, nt, num_threads=1)),
        ("order_neighborhood_analysis num_threads=8", lambda: qv.order_neighborhood_analysis(ask, bid, nvol, nt, num_threads=8)),
    ], max(args.rounds, 5))


if __name__ == "__main__":
    main()
