"""Tick-series analytics side by side with the NumPy way and, where installed, a C DTW (dtaidistance).

Run: .venv/bin/python bench/tick_series.py [--rounds N]
Each line: median wall time over interleaved rounds of the first side and of the others on the same inputs, and
for each other side the ratio of its time to the first side's (above 1: the first side is faster). dtaidistance is optional (pip install dtaidistance);
its DTW squares the local cost and takes a square root at the end, the same O(n m) recurrence otherwise.
"""
import os
import sys

import numpy as np

import quelvan as qv

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from side_by_side import interleaved  # noqa: E402

try:
    from dtaidistance import dtw as dtai_dtw

    HAVE_DTAI = dtai_dtw.try_import_c(verbose=False)
except ImportError:  # optional
    HAVE_DTAI = False


def compare(label, sides, rounds):
    """sides: list of (name, callable); the first is the one the others are compared with."""
    med = interleaved(dict(sides), rounds, warmup=False)
    base_name = sides[0][0]
    parts = [f"{base_name} {med[base_name] * 1e3:9.1f} ms"]
    for name, _ in sides[1:]:
        parts.append(f"{name} {med[name] * 1e3:9.1f} ms (ratio {med[name] / med[base_name]:5.2f}x)")
    print(f"{label:<44} " + "   ".join(parts), flush=True)


def numpy_dtw(a, b):
    """Plain NumPy DTW with |a - b| cost: one vectorised step per anti-diagonal of the cost table."""
    n, m = len(a), len(b)
    d = np.full((n + 1, m + 1), np.inf)
    d[0, 0] = 0.0
    for s in range(2, n + m + 1):
        i = np.arange(max(1, s - m), min(n, s - 1) + 1)
        j = s - i
        best = np.minimum(np.minimum(d[i - 1, j], d[i, j - 1]), d[i - 1, j - 1])
        d[i, j] = np.abs(a[i - 1] - b[j - 1]) + best
    return d[n, m]


def tick_day(n, rng):
    """n ticks over a 4-hour session (ns timestamps) and a random-walk price."""
    gaps = rng.exponential(4 * 3600 / n, size=n)
    times = (np.cumsum(gaps) * 1e9).round()
    prices = 10.0 * np.exp(np.cumsum(rng.normal(scale=2e-4, size=n)))
    return times, prices.round(2)


def main():
    rounds = int(sys.argv[sys.argv.index("--rounds") + 1]) if "--rounds" in sys.argv else 5
    rng = np.random.default_rng(0)
    print(f"threads: shared pool {os.environ.get('QUELVAN_NUM_THREADS') or os.cpu_count()}, rolling DTW private "
          f"pool 10; CPUs {os.cpu_count()}; dtaidistance C: {'yes' if HAVE_DTAI else 'not installed'}")

    a, b = rng.normal(size=5_000), rng.normal(size=10_000)
    # fast_/super_ run finite, unlimited passes as wavefront blocks of rows; the values stay those of dtw_distance.
    for kw in ({}, {"radius": 6_000}):
        assert qv.dtw_distance(a, b, **kw) == qv.fast_dtw_distance(a, b, **kw) == qv.super_dtw_distance(a, b, **kw)
    sides = [("dtw_distance", lambda: qv.dtw_distance(a, b)),
             ("fast_dtw", lambda: qv.fast_dtw_distance(a, b)),
             ("super_dtw", lambda: qv.super_dtw_distance(a, b))]
    if HAVE_DTAI:
        sides.append(("dtaidistance C", lambda: dtai_dtw.distance_fast(a, b, use_pruning=False)))
    compare("DTW 5,000 x 10,000 (unbanded)", sides, rounds)
    sides = [("dtw_distance", lambda: qv.dtw_distance(a, b, radius=6_000)),
             ("fast_dtw", lambda: qv.fast_dtw_distance(a, b, radius=6_000)),
             ("super_dtw", lambda: qv.super_dtw_distance(a, b, radius=6_000))]
    if HAVE_DTAI:
        sides.append(("dtaidistance C", lambda: dtai_dtw.distance_fast(a, b, window=6_001, use_pruning=False)))
    compare("DTW 5,000 x 10,000 (radius 6,000)", sides, rounds)

    # With a time limit the clock is read every 100 (plain), 500 (fast) or 1,000 (super) cells, all row by row.
    compare("DTW 5,000 x 10,000 (timeout_seconds=60)",
            [("dtw_distance", lambda: qv.dtw_distance(a, b, timeout_seconds=60.0)),
             ("fast_dtw", lambda: qv.fast_dtw_distance(a, b, timeout_seconds=60.0)),
             ("super_dtw", lambda: qv.super_dtw_distance(a, b, timeout_seconds=60.0))], rounds)

    sa, sb = rng.normal(size=1_000), rng.normal(size=2_000)
    assert qv.dtw_distance(sa, sb) == numpy_dtw(sa, sb)
    compare("DTW 1,000 x 2,000 vs plain NumPy", [("dtw_distance", lambda: qv.dtw_distance(sa, sb)),
                                                  ("numpy anti-diagonal", lambda: numpy_dtw(sa, sb))], rounds)

    times, prices = tick_day(100_000, rng)
    for d in ("ignore", "pos"):
        compare(f"half-extreme 100,000 ticks (5 s, {d})",
                [("find_half_extreme_time", lambda: qv.find_half_extreme_time(times, prices, 5.0, d)),
                 ("fast_", lambda: qv.fast_find_half_extreme_time(times, prices, 5.0, d)),
                 ("super_", lambda: qv.super_find_half_extreme_time(times, prices, 5.0, d))], rounds)
    compare("half-energy 100,000 ticks (5 s)",
            [("find_half_energy_time", lambda: qv.find_half_energy_time(times, prices, 5.0))], rounds)

    template = np.sin(np.linspace(0, np.pi, 20))
    compare("rolling_dtw_distance 100,000 ticks (1 min)",
            [("rolling_dtw_distance", lambda: qv.rolling_dtw_distance(prices, template, times, 1.0))],
            max(1, rounds // 2))

    # Equal work the NumPy way on a slice: standardise each window and call the distance per row from Python.
    k = 10_000
    st, sp = times[:k], prices[:k]

    def python_rolling():
        z_t = (template - template.mean()) / template.std()
        out = np.full(k, np.nan)
        lo = np.searchsorted(st, st - 60e9, side="right")
        for i in range(k):
            w = sp[lo[i]:i + 1]
            if len(w) >= 2 and w.var() > 0:
                out[i] = qv.fast_dtw_distance((w - w.mean()) / w.std(), z_t)
        return out

    compare(f"rolling DTW {k:,} ticks vs Python loop",
            [("rolling_dtw_distance", lambda: qv.rolling_dtw_distance(sp, template, st, 1.0)),
             ("python loop + fast_dtw", python_rolling)], max(1, rounds // 2))


if __name__ == "__main__":
    main()
