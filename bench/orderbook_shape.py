"""Order-book shape features on a generated day: 5,000 ten-level snapshots and 100,000 trades.

Prints the median time per call over several rounds (each function computes on the calling
thread; there is no library doing the same features to compare with).
"""
import statistics
import time

import numpy as np

import quelvan as q


def day(n_snap=5000, n_trades=100_000, seed=0):
    rng = np.random.default_rng(seed)
    last = 10.0 + 0.01 * np.round(np.cumsum(rng.normal(size=n_snap)))
    mt = (np.arange(n_snap) * 3_000_000_000).astype(np.int64)
    tt = np.sort(rng.integers(0, n_snap * 3_000_000_000, size=n_trades)).astype(np.int64)
    tp = np.round(np.interp(tt, mt, last) + 0.01 * rng.integers(-2, 3, size=n_trades), 2)
    tv = rng.integers(100, 2000, size=n_trades).astype(float)
    tf = rng.choice([66, 83], size=n_trades).astype(np.int32)
    ask_p = last[:, None] + 0.01 * np.arange(1, 11)
    bid_p = last[:, None] - 0.01 * np.arange(0, 10)
    ask_v = rng.integers(100, 10_000, size=(n_snap, 10)).astype(float)
    bid_v = rng.integers(100, 10_000, size=(n_snap, 10)).astype(float)
    return dict(mt=mt, last=last, tt=tt, tp=tp, tv=tv, tf=tf, ask_p=ask_p, bid_p=bid_p, ask_v=ask_v, bid_v=bid_v)


def main(rounds=5):
    d = day()
    n = len(d["mt"])
    long_t = np.repeat(d["mt"].astype(float), 10)
    levels = np.tile(np.arange(1, 11, dtype=np.int32), n)
    calls = {
        "analyze_asks": lambda: q.analyze_asks(long_t, levels, d["ask_p"].ravel(), d["ask_v"].ravel()),
        "compute_integer_small_peak_features": lambda: q.compute_integer_small_peak_features(
            d["tt"], d["tp"], d["tv"], d["tp"] * d["tv"], d["tf"], d["mt"], d["last"], d["ask_p"], d["ask_v"],
            d["bid_p"], d["bid_v"]),
        "orderbook_volume_cov_factors (window 100)": lambda: q.orderbook_volume_cov_factors(d["bid_v"], d["ask_v"], 100),
        "compute_price_cycle_features_b_segments_enhanced": lambda: q.compute_price_cycle_features_b_segments_enhanced(
            d["tt"], d["tp"], d["tv"], d["tf"], np.repeat(d["mt"], 10), np.repeat(d["mt"], 10), d["bid_p"].ravel(),
            d["bid_v"].ravel(), levels, d["ask_p"].ravel(), d["ask_v"].ravel(), levels.copy(), 0.01, 0.02, 0.02, True),
        "calculate_ghost_market_maker_factor_varnel (window 1000)": lambda: q.calculate_ghost_market_maker_factor_varnel(
            np.hstack([d["bid_v"], d["ask_v"]]), 1000),
    }
    print(f"generated day: {n} snapshots, {len(d['tt'])} trades; single-threaded functions")
    for name, fn in calls.items():
        times = []
        for _ in range(rounds):
            t = time.perf_counter()
            fn()
            times.append(time.perf_counter() - t)
        print(f"{name:<60} median {statistics.median(times) * 1000:9.1f} ms over {rounds} rounds")


if __name__ == "__main__":
    main()
