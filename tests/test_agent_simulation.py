"""Agent simulation: the market's time unit, the six trigger rules against a plain-Python replay, argument checks."""
import bisect

import numpy as np
import pytest

import quelvan as q

DAY_MS = 1_700_000_000_000  # an epoch-millisecond trading day


def tape(n=400, seed=1, step_ms=500):
    rng = np.random.default_rng(seed)
    ts = DAY_MS + np.cumsum(rng.integers(0, 3, n) * step_ms).astype(np.int64)
    prices = np.round(10 + np.cumsum(rng.normal(0, 0.02, n)), 2)
    volumes = rng.integers(1, 50, n).astype(np.float64) * 100
    flags = rng.choice(np.array([66, 83, 32], dtype=np.int32), n, p=[0.45, 0.45, 0.1])
    return ts, prices, volumes, flags


# ---------------------------------------------------------------- a plain replay of the rules

def replay(ts_ms, prices, volumes, flags, agents):
    """agents: list of (rule, trade_size, cooldown_ns); returns per agent a list of (index, direction)."""
    ts = [int(t) * 1_000_000 for t in ts_ms]
    last = [-1] * len(agents)
    out = [[] for _ in agents]
    for j in range(len(ts)):
        for k, (rule, _size, cooldown) in enumerate(agents):
            if cooldown > 0 and ts[j] - last[k] < cooldown:
                continue
            d = rule(ts, prices, volumes, flags, j)
            if d is None:
                continue
            last[k] = ts[j]
            out[k].append((j, d))
    return out


def ref_price(ts, prices, j, w):
    c = bisect.bisect_right(ts, ts[j] - w)
    return prices[c - 1] if c else prices[0]


def flow(ts, prices, volumes, flags, lo, hi):
    b = sum(prices[k] * volumes[k] for k in range(lo, hi) if flags[k] == 66)
    s = sum(prices[k] * volumes[k] for k in range(lo, hi) if flags[k] == 83)
    return b, s


def momentum(lookback, thr, pct, allow_short):
    def rule(ts, p, v, f, j):
        r = ref_price(ts, p, j, lookback)
        d = p[j] - r
        if pct:
            if abs(r) < 1e-10:
                return None
            d /= r
        if d > thr:
            return 66
        if d < -thr and allow_short:
            return 83
        return None
    return rule


def buy_ratio(lookback, thr, allow_short):
    def rule(ts, p, v, f, j):
        lo = bisect.bisect_left(ts, ts[j] - lookback)
        tot = sum(v[lo:j + 1])
        buy = sum(v[k] for k in range(lo, j + 1) if f[k] == 66)
        ratio = 0.0 if tot < 1e-10 else buy / tot
        if ratio > thr:
            return 66
        if ratio < 1 - thr and allow_short:
            return 83
        return None
    return rule


def flow_kind(kind, sw, tw, amount=0.0, factor=1.0):
    def rule(ts, p, v, f, j):
        delta = p[j] - ref_price(ts, p, j, tw)
        if kind in ("follow", "bottom"):
            b, s = flow(ts, p, v, f, bisect.bisect_left(ts, ts[j] - sw), j + 1)
            if kind == "follow":
                if delta < 0 and s > amount:
                    return 83
                if delta > 0 and b > amount:
                    return 66
            else:
                if delta < 0 and s <= 1e-9:
                    return 66
                if delta > 0 and b <= 1e-9:
                    return 83
            return None
        if sw <= 0:
            return None
        cur = bisect.bisect_left(ts, ts[j] - sw)
        prev = bisect.bisect_left(ts, ts[j] - 2 * sw)
        cb, cs = flow(ts, p, v, f, cur, j + 1)
        pb, ps = flow(ts, p, v, f, prev, min(cur, j + 1))
        if kind == "accel":
            if ps > 1e-9 and cs > amount and delta < 0 and cs >= ps * factor:
                return 83
            if pb > 1e-9 and cb > amount and delta > 0 and cb >= pb * factor:
                return 66
        else:
            if ps > amount and delta < 0 and cs <= ps * factor:
                return 66
            if pb > amount and delta > 0 and cb <= pb * factor:
                return 83
        return None
    return rule


def fills_of(result):
    return list(zip(result["market_indices"].tolist(), result["directions"].tolist()))


def check_result(res, ref_fills, size, prices):
    assert fills_of(res) == ref_fills
    assert res["n_trades"] == len(ref_fills)
    buys = sum(1 for _, d in ref_fills if d == 66)
    assert res["total_buy_volume"] == buys * size
    assert res["total_sell_volume"] == (len(ref_fills) - buys) * size
    assert res["final_position"] == (2 * buys - len(ref_fills)) * size
    assert res["market_indices"].dtype == np.uint64 and res["directions"].dtype == np.int32
    np.testing.assert_array_equal(res["prices"], prices[res["market_indices"].astype(np.int64)])
    np.testing.assert_array_equal(res["volumes"], np.full(len(ref_fills), float(size)))


def test_momentum_and_buy_ratio_follow_their_rules():
    ts, p, v, f = tape()
    res = q.simulate_momentum_agents_py(ts, p, v, f, ["abs", "pct", "long-only"], [3000, 5000, 2000],
                                        [0.03, 0.002, 0.0], [False, True, False], [100, 200, 0],
                                        [0, 1500, 4000], [True, True, False])
    ms = 1_000_000
    ref = replay(ts, p, v, f, [(momentum(3000 * ms, 0.03, False, True), 100, 0),
                               (momentum(5000 * ms, 0.002, True, True), 200, 1500 * ms),
                               (momentum(2000 * ms, 0.0, False, False), 0, 4000 * ms)])
    for r, fl, size in zip(res, ref, [100, 200, 0]):
        assert fl, "the tape should make every agent trade"
        check_result(r, fl, size, p)
    assert [r["name"] for r in res] == ["abs", "pct", "long-only"]

    res = q.simulate_buy_ratio_agents_py(ts, p, v, f, ["a", "b"], [4000, 0], [0.6, 0.3], [10, 20], [1000, 0],
                                         [True, False])
    ref = replay(ts, p, v, f, [(buy_ratio(4000 * ms, 0.6, True), 10, 1000 * ms), (buy_ratio(0, 0.3, False), 20, 0)])
    for r, fl, size in zip(res, ref, [10, 20]):
        check_result(r, fl, size, p)


@pytest.mark.parametrize("kind,fn,extra", [
    ("follow", q.simulate_follow_flow_agents_py, "amount"),
    ("bottom", q.simulate_bottom_fishing_agents_py, None),
    ("accel", q.simulate_acceleration_follow_agents_py, "factor"),
    ("exhaust", q.simulate_exhaustion_reversal_agents_py, "factor"),
])
def test_flow_kinds_follow_their_rules_alone_and_in_a_mixed_batch(kind, fn, extra):
    ts, p, v, f = tape(seed=3)
    ms = 1_000_000
    sw, tw, cd = [2000, 5000, 0], [3000, 0, 8000], [0, 2000, 500]
    amounts = [1000.0, 0.0, 50000.0]
    factors = {"accel": [1.0, 1.5, 1.2], "exhaust": [0.5, 0.0, 1.0]}.get(kind, [1.0, 1.0, 1.0])
    names = ["x", "y", "z"]
    if kind == "bottom":
        res = fn(ts, p, v, f, names, sw, tw, cd)
    elif kind == "follow":
        res = fn(ts, p, v, f, names, sw, tw, amounts, cd)
    else:
        res = fn(ts, p, v, f, names, sw, tw, amounts, factors, cd)
    rules = [flow_kind(kind, sw[i] * ms, tw[i] * ms, amounts[i], factors[i]) for i in range(3)]
    ref = replay(ts, p, v, f, [(rules[i], 100, cd[i] * ms) for i in range(3)])
    assert any(ref)
    for r, fl in zip(res, ref):
        check_result(r, fl, 100, p)
    type_name = {"follow": "follow_flow", "bottom": "抄底", "accel": "ACCEL_FOLLOW", "exhaust": " exhaustion "}[kind]
    mixed = q.simulate_thematic_agents_py(ts, p, v, f, names, [type_name] * 3, sw, tw, amounts,
                                          factors if kind == "accel" else [1.0] * 3,
                                          factors if kind == "exhaust" else [0.5] * 3, cd)
    for a, b in zip(mixed, res):
        assert fills_of(a) == fills_of(b)


def test_mixed_batch_keeps_agents_apart_and_in_order():
    ts, p, v, f = tape(seed=5)
    names = ["b1", "f1", "b2"]
    res = q.simulate_thematic_agents_py(ts, p, v, f, names, ["bottom", "follow", "chaodi"], [2000] * 3,
                                        [3000] * 3, [0.0] * 3, [1.0] * 3, [0.5] * 3, [0] * 3)
    assert [r["name"] for r in res] == names
    assert fills_of(res[0]) == fills_of(res[2])
    single = q.simulate_follow_flow_agents_py(ts, p, v, f, ["f1"], [2000], [3000], [0.0], [0])
    assert fills_of(res[1]) == fills_of(single[0])


# ---------------------------------------------------------------- time unit

def one_agent_fills(ts, p, v, f):
    r = q.simulate_momentum_agents_py(ts, p, v, f, ["m"], [1000], [0.0], [False], [1], [0], [True])[0]
    return fills_of(r)


def test_milliseconds_and_nanoseconds_give_the_same_fills():
    ts, p, v, f = tape(200, seed=2)
    assert one_agent_fills(ts, p, v, f) == one_agent_fills(ts * 1_000_000, p, v, f)


def test_small_steps_are_milliseconds_and_shared_timestamps_are_nanoseconds():
    p, v, f = np.array([10.0, 12.0, 12.0]), np.ones(3), np.full(3, 66, dtype=np.int32)
    # As milliseconds, a 3 ms lookback from the tick at 5 ms reaches the 1 ms tick (no rise): one fill.
    r = q.simulate_momentum_agents_py(np.array([0, 1, 5], dtype=np.int64), p, v, f, ["m"], [3], [0.5], [False],
                                      [1], [0], [False])[0]
    assert fills_of(r) == [(1, 66)]
    # All ticks at one timestamp: no positive step, so nanoseconds; a 0 ms lookback sees the last tick's price.
    p2 = np.array([10.0, 11.0])
    r = q.simulate_momentum_agents_py(np.array([5, 5], dtype=np.int64), p2, v[:2], f[:2], ["m"], [0], [-2.0],
                                      [False], [1], [0], [False])[0]
    assert fills_of(r) == [(0, 66), (1, 66)]


def test_millisecond_times_that_overflow_nanoseconds_are_refused():
    # Small steps and range make these milliseconds; times them 1e6 exceeds int64: they fit neither unit.
    ts = np.array([9_300_000_000_000, 9_300_000_000_500], dtype=np.int64)
    p, v, f = np.array([1.0, 2.0]), np.array([1.0, 1.0]), np.array([66, 66], dtype=np.int32)
    with pytest.raises(ValueError, match="既不是毫秒也不是纳秒"):
        q.simulate_momentum_agents_py(ts, p, v, f, ["m"], [0], [0.0], [False], [1], [0], [False])


def test_only_the_first_20000_steps_decide_the_unit():
    n = 20_002
    ts = np.arange(n, dtype=np.int64) * 1_000_000  # steps of 1e6: nanoseconds
    ts[-1] = ts[-2] + 1  # a step of 1 past the first 20,000 differences changes nothing
    p = np.full(n, 10.0)
    p[-1] = 11.0
    v, f = np.ones(n), np.full(n, 66, dtype=np.int32)
    # Lookback 1 ms: in nanoseconds the last tick looks back to tick n-2 and sees the jump.
    r = q.simulate_momentum_agents_py(ts, p, v, f, ["m"], [1], [0.5], [False], [1], [0], [False])[0]
    assert fills_of(r) == [(n - 1, 66)]


# ---------------------------------------------------------------- cooldown, sizes, edge rules

def test_cooldown_blocks_ticks_sharing_the_fill_time_and_zero_cooldown_does_not():
    ts = np.array([1000, 1000, 1000, 2000, 2500], dtype=np.int64)
    p = np.array([10.0, 10.0, 10.0, 10.0, 10.0])
    v, f = np.ones(5), np.full(5, 66, dtype=np.int32)
    fire = dict(thresholds=[-1.0], is_percentages=[False], fixed_trade_sizes=[0], allow_shorts=[False])
    r0 = q.simulate_momentum_agents_py(ts, p, v, f, ["m"], [0], cooldown_ms_list=[0], **fire)[0]
    r1 = q.simulate_momentum_agents_py(ts, p, v, f, ["m"], [0], cooldown_ms_list=[1000], **fire)[0]
    assert [i for i, _ in fills_of(r0)] == [0, 1, 2, 3, 4]
    assert [i for i, _ in fills_of(r1)] == [0, 3]
    # size 0: fills count but change neither totals nor position
    assert r0["n_trades"] == 5 and r0["total_buy_volume"] == 0.0 and r0["final_position"] == 0


def test_agent_that_never_fires_returns_empty_typed_arrays():
    ts, p, v, f = tape(50)
    r = q.simulate_momentum_agents_py(ts, p, v, f, ["m"], [1000], [1e9], [False], [1], [0], [True])[0]
    assert r["n_trades"] == 0 and r["final_position"] == 0 and r["total_buy_volume"] == 0.0
    assert r["market_indices"].dtype == np.uint64 and r["market_indices"].shape == (0,)
    assert r["directions"].dtype == np.int32 and r["prices"].dtype == np.float64
    assert list(r.keys()) == ["name", "n_trades", "total_buy_volume", "total_sell_volume", "final_position",
                              "market_indices", "directions", "volumes", "prices"]


def test_huge_millisecond_windows_are_clamped_not_wrapped():
    ts, p, v, f = tape(50)
    r = q.simulate_bottom_fishing_agents_py(ts, p, v, f, ["b"], [9_223_372_036_855], [9_223_372_036_855], [0])[0]
    assert r["n_trades"] >= 0


def test_unsorted_market_ends_without_crash():
    ts, p, v, f = tape(100)
    ts = ts[::-1].copy()
    q.simulate_acceleration_follow_agents_py(ts, p, v, f, ["a"], [2000], [3000], [0.0], [1.0], [0])
    q.simulate_buy_ratio_agents_py(ts, p, v, f, ["a"], [2000], [0.5], [1], [0], [True])


# ---------------------------------------------------------------- argument checks

M = dict(timestamps=np.array([1, 2, 3], dtype=np.int64), prices=np.ones(3), volumes=np.ones(3),
         flags=np.full(3, 66, dtype=np.int32))


def momentum_call(**kw):
    a = dict(M, agent_names=["a", "b"], lookback_ms_list=[1, 1], thresholds=[0.0, 0.0],
             is_percentages=[False, False], fixed_trade_sizes=[1, 1], cooldown_ms_list=[0, 0],
             allow_shorts=[False, False])
    a.update(kw)
    return q.simulate_momentum_agents_py(**a)


def thematic_call(**kw):
    a = dict(M, agent_names=["a"], agent_types=["follow"], short_window_ms_list=[1], trend_window_ms_list=[1],
             amount_thresholds=[0.0], acceleration_factors=[1.0], decay_factors=[0.5], cooldown_ms_list=[0])
    a.update(kw)
    return q.simulate_thematic_agents_py(**a)


@pytest.mark.parametrize("call,kw,exc,msg", [
    (momentum_call, dict(timestamps=np.array([], dtype=np.int64), agent_names=[]), ValueError, "市场数据为空"),
    (momentum_call, dict(timestamps=np.array([], dtype=np.int64)), ValueError, "市场数据为空"),
    (momentum_call, dict(prices=np.ones(2)), ValueError,
     "市场数组长度不一致：timestamps/prices/volumes/flags 必须等长"),
    (momentum_call, dict(agent_names=[], lookback_ms_list=[], thresholds=[], is_percentages=[],
                         fixed_trade_sizes=[], cooldown_ms_list=[], allow_shorts=[]), ValueError,
     "agent_names 不能为空"),
    (momentum_call, dict(thresholds=[0.0, 0.0, 0.0], lookback_ms_list=[-1, 1]), ValueError,
     "所有配置参数列表的长度必须相同"),
    (momentum_call, dict(lookback_ms_list=[1, -1], fixed_trade_sizes=[-1, 1]), ValueError,
     "lookback_ms_list 不能为负数"),
    (momentum_call, dict(fixed_trade_sizes=[-1, 1]), ValueError, "fixed_trade_sizes 不能为负数"),
    (momentum_call, dict(is_percentages=[1, False]), TypeError, "is_percentages"),
    (momentum_call, dict(prices=np.ones(6)[::2]), TypeError, "The given array is not contiguous"),
    (momentum_call, dict(agent_names="ab"), TypeError, "agent_names"),
    (thematic_call, dict(agent_types=["bottom-fishing"]), ValueError,
     "agent_types[0] 无效: bottom-fishing，可选: bottom_fishing/follow_flow/acceleration_follow/"
     "exhaustion_reversal（含中英文别名）"),
    (thematic_call, dict(agent_types=["  "]), ValueError, "agent_types[0] 无效:   ，"),
    (thematic_call, dict(agent_types=["accel_follow"], acceleration_factors=[0.5]), ValueError,
     "acceleration_factors[0] 必须 >= 1.0"),
    (thematic_call, dict(agent_types=["exhaustion"], decay_factors=[float("nan")]), ValueError,
     "decay_factors[0] 必须在 [0, 1] 区间内"),
    (thematic_call, dict(amount_thresholds=[-1.0]), ValueError, "amount_thresholds 不能为负数"),
    (thematic_call, dict(short_window_ms_list=[-5]), ValueError, "short_window_ms_list 不能为负数"),
])
def test_argument_errors(call, kw, exc, msg):
    with pytest.raises(exc) as e:
        call(**kw)
    assert msg in str(e.value)


def test_factor_lists_are_read_only_for_the_kinds_that_use_them():
    thematic_call(agent_types=["follow"], acceleration_factors=[0.5], decay_factors=[float("nan")])
    thematic_call(agent_types=[" 抄底 "], acceleration_factors=[0.5], amount_thresholds=[0.0])
    args = (M["timestamps"], M["prices"], M["volumes"], M["flags"], ["a"], [1], [1], [0.0])
    with pytest.raises(ValueError, match="acceleration_factors 的每个值都必须 >= 1"):
        q.simulate_acceleration_follow_agents_py(*args, [0.5], [0])
    q.simulate_exhaustion_reversal_agents_py(*args, [float("nan")], [0])  # NaN passes the list check
    with pytest.raises(ValueError, match=r"decay_factors 的每个值都必须在 \[0, 1\] 区间内"):
        q.simulate_exhaustion_reversal_agents_py(*args, [1.5], [0])


def test_signatures_and_docstrings():
    import inspect
    sig = inspect.signature(q.simulate_thematic_agents_py)
    assert list(sig.parameters)[:6] == ["timestamps", "prices", "volumes", "flags", "agent_names", "agent_types"]
    assert "Momentum" in q.simulate_momentum_agents_py.__doc__


def test_position_of_huge_trade_sizes_saturates():
    ts = np.array([1, 2, 3], dtype=np.int64)
    p, v, f = np.array([1.0, 2.0, 3.0]), np.ones(3), np.full(3, 66, dtype=np.int32)
    r = q.simulate_momentum_agents_py(ts, p, v, f, ["m"], [0], [-1.0], [False], [2**63 - 1], [0], [False])[0]
    assert r["n_trades"] == 3
    assert r["final_position"] == 2**63 - 1
