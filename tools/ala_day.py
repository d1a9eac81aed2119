"""A generated stock-day for the order-book large-order features, built on level2_gen.

    sys.path.insert(0, str(REPO / "tools"))
    import ala_day
    day = ala_day.make_day(n_snaps=5000, n_trades=100_000)
    quelvan.compute_allo_microstructure_features(*day.columns)      # the 46 arrays, in parameter order
    quelvan.reconstruct_limit_order_lifecycle(day.ticks, day.snaps)  # (N, 7) and (N, 41) matrices

Trades execute at the best price of the book in force (buys at the best ask, sells at the best bid), and a few
large resting orders are planted: each holds one price on one side for a stretch of snapshots, at whatever
level that price stands, with many times the usual volume. Times are nanoseconds.
"""
from __future__ import annotations

import dataclasses
import pathlib
import sys

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import level2_gen  # noqa: E402


@dataclasses.dataclass
class Day:
    columns: list          # the 46 arrays of the ALA functions
    ticks: np.ndarray      # (N, 7): exchtime, price, volume, turnover, flag, ask_order, bid_order
    snaps: np.ndarray      # (N, 41): exchtime, bid_prc1-10, bid_vol1-10, ask_prc1-10, ask_vol1-10
    planted: list          # (side, price, first snapshot, last snapshot) of each planted order


def make_day(n_snaps: int = 5000, n_trades: int = 100_000, seed: int = 0, n_planted: int = 12,
             code: str = "000001", date: int = 20240102) -> Day:
    rng = np.random.default_rng([seed, 24])
    sd = level2_gen.make_snapshot_day(code, date, n_snaps, seed)
    td = level2_gen.make_trade_day(code, date, n_trades, seed)
    snap_t = sd.exch_us.astype(np.int64) * 1000
    trade_t = td.exch_us.astype(np.int64) * 1000
    bid_p, bid_v = sd.bid_prcs.copy(), sd.bid_vols.copy()
    ask_p, ask_v = sd.ask_prcs.copy(), sd.ask_vols.copy()

    planted = []
    n = len(snap_t)
    for _ in range(n_planted if n > 50 else 0):
        bid = bool(rng.random() < 0.5)
        first = int(rng.integers(n // 10, n - 20))
        last = min(n - 1, first + int(rng.integers(10, 200)))
        prc, vol = (bid_p, bid_v) if bid else (ask_p, ask_v)
        price = prc[first, int(rng.integers(1, 6))]
        if price <= 0:
            continue
        size = float(rng.integers(500, 1500)) * 1000.0
        for i in range(first, last + 1):
            hit = np.flatnonzero(np.isclose(prc[i], price, atol=1e-9))
            if len(hit):
                vol[i, hit[0]] = size
        planted.append(("bid" if bid else "ask", float(price), first, last))

    # Every trade at the best price of the snapshot in force; cancellations keep price 0.
    pos = np.clip(np.searchsorted(snap_t, trade_t, side="right") - 1, 0, n - 1)
    flag = td.flag.astype(np.int32)
    price = np.where(flag == level2_gen.FLAG_BUY, ask_p[pos, 0],
                     np.where(flag == level2_gen.FLAG_SELL, bid_p[pos, 0], 0.0))
    volume = td.volume.astype(np.float64)
    turnover = np.round(price * volume, 2)
    ask_order, bid_order = td.ask_order.astype(np.int64), td.bid_order.astype(np.int64)

    columns = [trade_t, price, volume, turnover, flag, snap_t]
    columns += [np.ascontiguousarray(a[:, l]) for a in (bid_p, bid_v, ask_p, ask_v) for l in range(10)]
    ticks = np.column_stack([trade_t.astype(np.float64), price, volume, turnover, flag.astype(np.float64),
                             ask_order.astype(np.float64), bid_order.astype(np.float64)])
    snaps = np.column_stack([snap_t.astype(np.float64), bid_p, bid_v, ask_p, ask_v])
    return Day(columns, ticks, snaps, planted)
