"""Order-book large-order events (three generations) and limit-order lifecycles on a generated day.

The day: 5,000 snapshots and 100,000 trades from tools/level2_gen.py, trades at the best prices of the book and a
dozen planted large resting orders (tools/ala_day.py). Every function runs on the calling thread alone. Each
figure is the median of several rounds; the lifecycle is also set against the trade-by-trade rules written in
plain Python (the tests' reference) on a slice of the day, the two sides interleaved round by round.
"""
import pathlib
import statistics
import sys
import time

import numpy as np

import quelvan as q

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tools"))
sys.path.insert(0, str(ROOT / "tests"))
import ala_day  # noqa: E402

ROUNDS = 5


def median_time(fn, rounds=ROUNDS):
    times = []
    for _ in range(rounds):
        t = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t)
    return statistics.median(times)


def main():
    day = ala_day.make_day(n_snaps=5000, n_trades=100_000, seed=0)
    cols = day.columns
    print(f"day: {len(cols[5])} snapshots, {len(cols[0])} trades, {len(day.planted)} planted orders; "
          f"threads: 1 (the calling thread), {ROUNDS} rounds, median")
    calls = [
        ("compute_allo_microstructure_features (defaults)", lambda: q.compute_allo_microstructure_features(*cols)),
        ("compute_allo_microstructure_features (tris, tris)",
         lambda: q.compute_allo_microstructure_features(*cols, "tris", "tris")),
        ("compute_allo_microstructure_features_tris_expanded",
         lambda: q.compute_allo_microstructure_features_tris_expanded(*cols)),
        ("compute_allo_microstructure_features_tris_expanded_v2",
         lambda: q.compute_allo_microstructure_features_tris_expanded_v2(*cols)),
        ("compute_allo_microstructure_features_tris_expanded_v3",
         lambda: q.compute_allo_microstructure_features_tris_expanded_v3(*cols)),
        ("reconstruct_limit_order_lifecycle", lambda: q.reconstruct_limit_order_lifecycle(day.ticks, day.snaps)),
        ("reconstruct_limit_order_lifecycle_v2",
         lambda: q.reconstruct_limit_order_lifecycle_v2(day.ticks, day.snaps)),
    ]
    for name, fn in calls:
        out = fn()
        if isinstance(out, tuple) and isinstance(out[0], list):
            what = f"{sum(len(m) for m in out[0])} event rows over 9 combinations"
        elif isinstance(out, tuple):
            what = f"result {out[0].shape}"
        else:
            what = f"result {out.shape}, {int(np.nansum(out[:, 9]))} matched trades"
        print(f"{name:<55} {median_time(fn) * 1e3:9.1f} ms   ({what})")

    # Equal work against the plain-Python rules: 150 snapshots of the continuous session and the trades from a
    # minute before the first of them to the last.
    from test_large_orders import lifecycle_reference
    snaps = day.snaps[2000:2150]
    t = day.ticks[:, 0]
    ticks = day.ticks[(t >= snaps[0, 0] - 60e9) & (t <= snaps[-1, 0])]
    ours, ref = [], []
    for _ in range(3):
        t = time.perf_counter()
        a = q.reconstruct_limit_order_lifecycle(ticks, snaps)
        ours.append(time.perf_counter() - t)
        t = time.perf_counter()
        b = lifecycle_reference(ticks, snaps)
        ref.append(time.perf_counter() - t)
    assert np.array_equal(a, b, equal_nan=True)
    mo, mr = statistics.median(ours), statistics.median(ref)
    print(f"lifecycle on {len(snaps)} snapshots x {len(ticks)} trades: quelvan {mo * 1e3:.2f} ms, "
          f"plain Python {mr * 1e3:.0f} ms, ratio {mr / mo:.0f}x (same rows, bit for bit)")


if __name__ == "__main__":
    main()
