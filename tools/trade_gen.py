"""Synthetic trade sequences as plain arrays, for the functions that take trade columns directly
(no level-2 files: `level2_gen` writes those).

Used by the tests, examples/demo.py and the benchmarks. Import it without pytest by putting this folder on
the path:

    sys.path.insert(0, str(REPO / "tools"))
    import trade_gen

    t = trade_gen.hawkes_times(800, 0.5, 1.2, 2.0, seed=7)
    t, p, v, f, b, a = trade_gen.pattern_trades(120, seed=0)

The same arguments give the same arrays on every run: callers pin their results on them.
"""
from __future__ import annotations

import math

import numpy as np


def hawkes_times(n: int, mu: float, alpha: float, beta: float, seed: int) -> np.ndarray:
    """n event times (seconds from 0) of an exponential-kernel Hawkes process, by Ogata's thinning:
    intensity mu + the sum of alpha * exp(-beta * age) over the earlier events."""
    rng = np.random.default_rng(seed)
    t, excess, out = 0.0, 0.0, []
    while len(out) < n:
        upper = mu + excess     # the intensity only decays until the next event: a valid bound
        w = rng.exponential(1 / upper)
        t += w
        excess *= math.exp(-beta * w)
        if rng.random() * upper <= mu + excess:
            out.append(t)
            excess += alpha
    return np.array(out)


def pattern_trades(n: int, seed: int = 0, max_gap_ns: int = 3_000_000_000,
                   order_ids: tuple[int, int] = (1000, 1100)) -> list[np.ndarray]:
    """[times, prices, volumes, flags, bid orders, ask orders] of n trades from 09:00 (ns since midnight):
    gaps of 1 ns to just under max_gap_ns, prices a walk from 10 of up to two ticks a step, volumes in lots
    of 100, flags 66 (buy) or 83 (sell) and order numbers drawn from [order_ids[0], order_ids[1]) (a narrow
    range makes orders repeat)."""
    rng = np.random.default_rng(seed)
    t = (np.cumsum(rng.integers(1, max_gap_ns, size=n)) + 9 * 3600 * 10**9).astype(np.int64)
    p = 10 + 0.01 * np.cumsum(rng.integers(-2, 3, size=n))
    v = rng.integers(1, 50, size=n).astype(float) * 100
    f = rng.choice([66, 83], size=n).astype(np.int32)
    b = rng.integers(*order_ids, size=n).astype(np.int64)
    a = rng.integers(*order_ids, size=n).astype(np.int64)
    return [t, p, v, f, b, a]
