"""PriceTree and the order-book correlation on a generated stock-day, beside a pandas groupby doing the
comparable aggregation.

    .venv/bin/python bench/tick_series_tree.py [--quick]

Both sides run interleaved over several rounds; the medians, ticks per second and the ratio
(pandas time / quelvan time; above 1 means quelvan is faster) are printed.
- PriceTree: build_tree + get_all_features on a day of trades. pandas: the ticks grouped by price into levels
  (summed volume, earliest time, tick count) and the level count, total and extremes (the tree's node data).
- price_volume_orderbook_correlation on the day's trades and ten-level snapshots, "per_minute" and "full_day".
  pandas: traded volume summed and resting ask / bid volume averaged per (interval, price level), joined on the
  common levels, and the four correlations per interval (a trade on a minute boundary counts in one minute only).
"""
import os
import pathlib
import sys

import numpy as np
import pandas as pd

import quelvan

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tools"))
import level2_gen  # noqa: E402
from side_by_side import interleaved  # noqa: E402

QUICK = "--quick" in sys.argv
ROUNDS = 3 if QUICK else 7


def row(label, ticks, ours, theirs):
    """Times quelvan's `ours` against pandas' `theirs`, interleaved, and prints both with ticks per second."""
    med = interleaved({"quelvan": ours, "pandas": theirs}, ROUNDS, warmup=False)
    q, p = med["quelvan"], med["pandas"]
    print(f"{label:<46} quelvan {q * 1e3:8.1f} ms ({ticks / q / 1e6:6.2f} M ticks/s)   "
          f"pandas {p * 1e3:8.1f} ms ({ticks / p / 1e6:6.2f} M ticks/s)   ratio {p / q:5.2f}x")


def main():
    n_trades = 20_000 if QUICK else 200_000
    n_snaps = 1_200 if QUICK else 4_800
    day = level2_gen.make_trade_day("000001", 20240102, n=n_trades, seed=1)
    keep = day.flag != level2_gen.FLAG_CANCEL
    secs = (day.exch_us[keep] // 1_000_000).astype(np.int64)
    price, volume = day.price[keep], day.volume[keep]
    ticks = len(price)
    threads = os.environ.get("QUELVAN_NUM_THREADS") or str(os.cpu_count())
    print(f"one generated day: {ticks} trades, {n_snaps} ten-level snapshots; quelvan shared pool {threads} "
          f"threads, pandas 1 thread; medians of {ROUNDS} interleaved rounds")

    def tree():
        t = quelvan.PriceTree()
        t.build_tree(secs, price, volume)
        return t.get_all_features()

    def tree_pandas():
        df = pd.DataFrame({"time": secs, "price": price, "volume": volume})
        levels = df.groupby("price", sort=True).agg(volume=("volume", "sum"), time=("time", "min"),
                                                    ticks=("time", "size"))
        return len(levels), levels.volume.sum(), levels.index.min(), levels.index.max(), levels.time.max()

    row("PriceTree build + get_all_features", ticks, tree, tree_pandas)

    snaps = level2_gen.make_snapshot_day("000001", 20240102, n=n_snaps, seed=1)
    t_ns = [float(x) for x in day.exch_us[keep] * 1000]
    p_l, v_l = price.tolist(), volume.tolist()

    # Snapshot levels around the last trade price at each snapshot, so trades and resting orders share levels.
    at = np.clip(np.searchsorted(day.exch_us[keep], snaps.exch_us, side="right") - 1, 0, ticks - 1)
    steps = np.arange(1, 11) * 0.01
    snaps.ask_prcs = np.where(snaps.ask_prcs > 0, np.round(price[at][:, None] + steps - 0.01, 2), 0.0)
    snaps.bid_prcs = np.where(snaps.bid_prcs > 0, np.round(price[at][:, None] - steps + 0.01, 2), 0.0)

    def side(prcs, vols):
        mask = prcs > 0
        times = np.repeat(snaps.exch_us * 1000.0, 10).reshape(-1, 10)[mask]
        return times.tolist(), prcs[mask].tolist(), vols[mask].tolist()

    ask, bid = side(snaps.ask_prcs, snaps.ask_vols), side(snaps.bid_prcs, snaps.bid_vols)
    entries = len(ask[0]) + len(bid[0])

    def frame(times, prices, vols):
        f = pd.DataFrame({"t": np.asarray(times) / 1e9, "level": np.round(np.asarray(prices) * 1000).astype(np.int64),
                          "v": vols})
        return f

    def pandas_corr(mode):
        tr, af, bf = frame(t_ns, p_l, v_l), frame(*ask), frame(*bid)
        start = np.floor(tr.t.iloc[0])
        if mode == "full_day":  # the day's one interval runs from the first to the last trade
            lo, hi = tr.t.iloc[0], tr.t.iloc[-1]
            af, bf = af[(af.t >= lo) & (af.t <= hi)].copy(), bf[(bf.t >= lo) & (bf.t <= hi)].copy()
        for f in (tr, af, bf):
            f["k"] = ((f.t - start) // 60).astype(np.int64) if mode == "per_minute" else 0
        x = tr.groupby(["k", "level"]).v.sum().rename("x")
        a = af.groupby(["k", "level"]).v.mean().rename("a")
        b = bf.groupby(["k", "level"]).v.mean().rename("b")
        j = pd.concat([x, a, b], axis=1, join="inner")
        j["d"] = j.a - j.b
        j["e"] = j.d.abs()
        return j.groupby(level=0).corr().xs("x", level=1)[["a", "b", "d", "e"]]

    for mode in ("per_minute", "full_day"):
        ours = lambda: quelvan.price_volume_orderbook_correlation(t_ns, p_l, v_l, *ask, *bid, mode=mode)  # noqa: E731
        rows = len(ours()[0])
        row(f"price_volume_orderbook_correlation {mode} ({rows})", ticks, ours, lambda: pandas_corr(mode))
    full = quelvan.price_volume_orderbook_correlation(t_ns, p_l, v_l, *ask, *bid)[0][0]
    diff = np.max(np.abs(np.array(full) - pandas_corr("full_day").iloc[0].to_numpy()))
    print(f"(order-book entries per call: {entries}; the quelvan time includes converting the nine Python lists; "
          f"full_day row {np.round(full, 4).tolist()}, largest difference from pandas {diff:.1e})")


if __name__ == "__main__":
    main()
