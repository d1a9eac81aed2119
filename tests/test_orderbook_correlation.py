"""Price-volume order-book correlation: interval modes, per-level aggregation and the four correlations."""
import math

import numpy as np
import pandas as pd
import pytest

import quelvan

S = 1e9
NAMES = ["成交量与卖出挂单量相关性", "成交量与买入挂单量相关性", "成交量与买卖挂单量差相关性",
         "成交量与买卖挂单量差绝对值相关性"]
MODES = ["full_day", "new_lows", "new_highs", "per_minute", "local_lows", "local_highs", "high_to_low",
         "low_to_high", "high_low_range", "volume_percentile"]
fn = quelvan.price_volume_orderbook_correlation


def local_extrema(p):
    highs, lows = [], []
    for i in range(1, len(p) - 1):
        later = next((x for x in p[i + 1:] if x != p[i]), None)
        if later is None:
            continue
        if p[i] > p[i - 1] and p[i] > later:
            highs.append(i)
        if p[i] < p[i - 1] and p[i] < later:
            lows.append(i)
    return highs, lows


def turning(p, lows):
    out = []
    for k in range(len(p) - 1):
        new = all((p[k] < x) if lows else (p[k] > x) for x in p[:k])
        later = next((x for x in p[k + 1:] if x != p[k]), None)
        if new and (later is None or (later > p[k] if lows else later < p[k])):
            out.append(k)
    return out


def intervals(mode, t, p, v, count):
    n = len(t)
    pairs = lambda idx: [(t[a], t[b]) for a, b in zip(idx, idx[1:])]  # noqa: E731
    if mode == "full_day":
        return [(t[0], t[-1])] if n else []
    if mode in ("new_lows", "new_highs"):
        return pairs(turning(p, mode == "new_lows"))
    if mode == "per_minute":
        if not n:
            return []
        a, last = math.floor(t[0]), math.ceil(t[-1])
        out = []
        while a < last:
            out.append((a, a + 60))
            a += 60
        return out
    highs, lows = local_extrema(p)
    if mode == "local_lows":
        return pairs(lows)
    if mode == "local_highs":
        return pairs(highs)
    if mode in ("high_to_low", "low_to_high"):
        src, dst = (highs, lows) if mode == "high_to_low" else (lows, highs)
        return [(t[a], t[next(b for b in dst if b > a)]) for a in src if any(b > a for b in dst)]
    if mode == "high_low_range":
        if not n:
            return []
        lo, hi = int(np.argmin(p)), int(np.argmax(p))
        return [(t[min(lo, hi)], t[max(lo, hi)])]
    target, out, s, first = sum(v) / count if count else math.inf, [], 0.0, None
    for k in range(n):
        first = k if first is None else first
        s += v[k]
        if s >= target:
            out.append((t[first], t[k]))
            first, s = None, 0.0
    if first is not None:
        out.append((t[first], t[-1]))
    return out


def reference(trade, ask, bid, mode="full_day", count=100):
    """Per interval: traded volume per level (pandas groupby) against mean resting ask / bid volume."""
    frames = []
    for g in (trade, ask, bid):
        f = pd.DataFrame({"t": np.asarray(g[0]) / S, "p": g[1], "v": g[2]})
        f["level"] = np.round(f.p * 1000).astype(np.int64)
        frames.append(f)
    tf, af, bf = frames
    rows = []
    for a, b in intervals(mode, tf.t.tolist(), tf.p.tolist(), tf.v.tolist(), count):
        sel = lambda f: f[(f.t >= a) & (f.t <= b)]  # noqa: E731
        x = sel(tf).groupby("level").v.sum()
        am, bm = sel(af).groupby("level").v.mean(), sel(bf).groupby("level").v.mean()
        common = sorted(set(x.index) & set(am.index) & set(bm.index))
        if len(common) < 2:
            rows.append([0.0] * 4)
            continue
        xs, av, bv = x[common].to_numpy(), am[common].to_numpy(), bm[common].to_numpy()
        row = []
        for y in (av, bv, av - bv, np.abs(av - bv)):
            den = np.sum((xs - xs.mean()) ** 2) * np.sum((y - y.mean()) ** 2)
            row.append(0.0 if den == 0 else float(np.sum((xs - xs.mean()) * (y - y.mean())) / math.sqrt(den)))
        rows.append(row)
    return rows


def generated_day(seed, n=600, m=3000):
    rng = np.random.default_rng(seed)
    t = np.sort(34200 + rng.uniform(0, 3600, size=n)) * S
    p = np.round(10 + np.cumsum(rng.choice([-0.01, 0, 0.01], size=n)), 2)
    v = rng.integers(1, 50, size=n) * 100.0
    bt = rng.uniform(34200, 37800, size=m) * S  # unsorted book entries
    ap = np.round(rng.choice(np.unique(p), size=m) + rng.choice([0, 0.01], size=m), 2)
    bp = np.round(rng.choice(np.unique(p), size=m) - rng.choice([0, 0.01], size=m), 2)
    return (t, p, v), (bt, ap, rng.integers(1, 500, size=m) * 100.0), (np.sort(bt), bp, rng.integers(1, 500, size=m) * 100.0)


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("seed", [0, 1])
def test_modes_against_pandas_reference(mode, seed):
    trade, ask, bid = generated_day(seed)
    rows, names = fn(*[list(x) for g in (trade, ask, bid) for x in g], mode=mode, percentile_count=7)
    assert names == NAMES
    ref = reference(trade, ask, bid, mode, 7)
    assert len(rows) == len(ref)
    np.testing.assert_allclose(np.array(rows, dtype=float).reshape(-1, 4), np.array(ref).reshape(-1, 4),
                               rtol=1e-9, atol=1e-12)
    if mode in ("full_day", "per_minute", "volume_percentile"):
        assert any(r != [0.0] * 4 for r in rows)


def test_levels_are_the_nearest_tick():
    # Trades a hair above each tick, book entries a hair below: one level each once rounded.
    ticks = np.array([10.0, 10.01, 10.02, 10.03, 2.01])
    t = (34200 + np.arange(5)) * S
    vol = np.array([100.0, 300.0, 200.0, 500.0, 50.0])
    rows, _ = fn(list(t), list(ticks + 1e-9), list(vol), list(t), list(ticks - 1e-9), [10.0, 30.0, 20.0, 40.0, 5.0],
                 list(t), list(ticks - 1e-9), [5.0, 1.0, 2.0, 3.0, 9.0])
    x, a, b = vol, np.array([10.0, 30.0, 20.0, 40.0, 5.0]), np.array([5.0, 1.0, 2.0, 3.0, 9.0])
    order = np.argsort(ticks)
    x, a, b = x[order], a[order], b[order]
    expected = [np.corrcoef(x, y)[0, 1] for y in (a, b, a - b, np.abs(a - b))]
    np.testing.assert_allclose(rows[0], expected, rtol=1e-12)


def test_worked_interval_rules():
    names_only = ([], NAMES)
    assert fn([], [], [], [], [], [], [], [], []) == names_only
    # new lows: 10, 9, 9, 10, 8, 9 -> turning new lows at 1 and 4: one interval
    p = [10.0, 9.0, 9.0, 10.0, 8.0, 9.0]
    t = [x * S for x in range(6)]
    assert len(fn(t, p, [1.0] * 6, t, p, [1.0] * 6, t, p, [1.0] * 6, mode="new_lows")[0]) == 1
    assert len(fn(t[:3], p[:3], [1.0] * 3, t, p, [1.0] * 6, t, p, [1.0] * 6, mode="new_lows")[0]) == 0
    # per minute from 34200.5 s to 34320.0 s: two intervals; a trade at 34260 s falls into both
    tm = [34200.5 * S, 34230 * S, 34260 * S, 34300 * S, 34320 * S]
    pm = [10.0, 10.01, 10.02, 10.01, 10.0]
    vm = [1.0, 2.0, 9.0, 4.0, 1.0]
    rows, _ = fn(tm, pm, vm, tm, pm, [5.0, 1.0, 2.0, 3.0, 4.0], tm, pm, [1.0] * 5, mode="per_minute")
    assert rows == reference((tm, pm, vm), (tm, pm, [5.0, 1.0, 2.0, 3.0, 4.0]), (tm, pm, [1.0] * 5), "per_minute")
    assert len(rows) == 2
    # constant traded volume across levels, or a single level: zeros
    pd5 = [10.0, 10.01, 10.02, 10.03, 10.04]
    flat = fn(tm, pd5, [1.0] * 5, tm, pd5, [5.0, 1.0, 2.0, 3.0, 4.0], tm, pd5, [1.0] * 5)[0]
    assert flat == [[0.0] * 4]
    single = fn(tm, [10.0] * 5, vm, tm, [10.0] * 5, vm, tm, [10.0] * 5, vm)[0]
    assert single == [[0.0] * 4]


def test_volume_buckets():
    t = [x * S for x in range(5)]
    p = [10.0, 10.01, 10.02, 10.03, 10.04]
    zero = fn(t, p, [0.0] * 5, t, p, [1.0] * 5, t, p, [1.0] * 5, mode="volume_percentile", percentile_count=3)[0]
    assert len(zero) == 5  # total 0: every trade closes its own bucket
    none = fn(t, p, [1.0] * 5, t, p, [1.0] * 5, t, p, [1.0] * 5, mode="volume_percentile", percentile_count=0)[0]
    assert len(none) == 1


def test_errors():
    one = [1.0]
    with pytest.raises(ValueError, match="Invalid mode"):
        fn(one, one, one, one, one, one, one, one, one, mode="Full_day")
    with pytest.raises(ValueError, match="成交数据各列长度不一致"):
        fn(one, [1.0, 2.0], one, one, one, one, one, one, one)
    with pytest.raises(ValueError, match="卖出挂单数据各列长度不一致"):
        fn(one, one, one, one, one, [], one, one, one)
    with pytest.raises(ValueError, match="买入挂单数据各列长度不一致"):
        fn(one, one, one, one, one, one, [1.0, 2.0], one, one)
    with pytest.raises(ValueError, match="per_minute 模式的时间跨度过大"):
        fn([0.0, 1e18], [1.0, 2.0], [1.0, 1.0], one, one, one, one, one, one, mode="per_minute")
    assert fn([0.0, math.inf], [1.0, 2.0], [1.0, 1.0], one, one, one, one, one, one, mode="per_minute")[0] == []
    with pytest.raises(TypeError):
        fn(one, one, one, one, one, one, one, one, one, mode=None)
    with pytest.raises(OverflowError):
        fn(one, one, one, one, one, one, one, one, one, percentile_count=-1)


def test_nan_values_never_raise():
    nan = math.nan
    t = [0.0, S, nan, 3 * S]
    p = [10.0, nan, 10.01, 10.02]
    for mode in MODES:
        rows, _ = fn(t, p, [1.0, nan, 2.0, 3.0], t, p, [1.0] * 4, t, p, [2.0] * 4, mode=mode)
        assert all(len(r) == 4 for r in rows)
