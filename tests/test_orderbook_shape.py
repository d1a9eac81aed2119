"""Order-book shape features: abnormal ask segments, integer small peaks, volume covariance factors,
price-cycle segments and the ghost market-maker factor."""
import math

import numpy as np
import pytest

import quelvan as q

NAN = float("nan")


# ---------------------------------------------------------------- abnormal asks

def ask_rows(snapshots):
    """snapshots: list of (time_ns, {level: (price, volume)}) -> the four long-format arrays."""
    t, n, p, v = [], [], [], []
    for time, levels in snapshots:
        for lvl in range(1, 11):
            price, vol = levels.get(lvl, (10.0 + 0.01 * lvl, 1.0))
            t.append(float(time)), n.append(lvl), p.append(price), v.append(vol)
    return np.array(t), np.array(n, np.int32), np.array(p), np.array(v)


def test_abnormal_segments_follow_their_price():
    big = 1000.0
    snaps = [(1e9, {4: (10.0, big)}), (2e9, {4: (10.0, big)}), (3e9, {4: (10.0, big)}),
             (4e9, {5: (10.1, big)}), (5e9, {5: (10.0, big)}), (6e9, {})]
    feats, names = q.analyze_asks(*ask_rows(snaps), volume_percentile=0.95)   # threshold = the big volume
    assert feats.shape == (2, 24) and names[7] == "异常持续时间_秒" and len(names) == 24
    rows = {round(r[7]): r for r in feats}
    assert rows[4][8] == 4          # 10.0 extended in snapshot 5 (level within one of its opening level 4)
    assert rows[0][8] == 1          # the 10.1 segment of one snapshot
    feats, names = q.analyze_asks(*ask_rows(snaps), 0.95, min_duration=2, ratio_mode=True)
    assert feats.shape == (1, 14) and len(names) == 14


def test_abnormal_asks_edges_and_errors():
    empty = np.array([]), np.array([], np.int32), np.array([]), np.array([])
    assert q.analyze_asks(*empty)[0].shape == (0, 24)
    assert q.analyze_asks(*empty, ratio_mode=True)[0].shape == (0, 14)
    t, n, p, v = ask_rows([(1e9, {2: (10.0, 1e6)})])     # the largest volume sits at level 2: ignored
    assert q.analyze_asks(t, n, p, v)[0].shape[0] == 0
    with pytest.raises(ValueError, match="输入数组长度不一致"):
        q.analyze_asks(t, n, p, v[:-1])
    with pytest.raises(TypeError):
        q.analyze_asks(t, n, p, v, None)
    v[3] = NAN
    with pytest.raises(ValueError, match="NaN"):
        q.analyze_asks(t, n, p, v)


# ---------------------------------------------------------------- integer small peaks

def small_peak_day(n_snap=60, seed=0):
    rng = np.random.default_rng(seed)
    last = 10.0 + 0.01 * np.round(np.cumsum(rng.normal(size=n_snap)) * 2)
    mt = (np.arange(n_snap) * 3_000_000_000).astype(np.int64)
    tt = np.sort(rng.integers(0, n_snap * 3_000_000_000, size=300)).astype(np.int64)
    tp = np.round(10.0 + 0.01 * rng.integers(-20, 20, size=300), 2)
    tv = rng.integers(100, 1000, size=300).astype(float)
    tf = rng.choice([66, 83, 32], size=300).astype(np.int32)
    ask_p = last[:, None] + 0.01 * np.arange(1, 11)
    bid_p = last[:, None] - 0.01 * np.arange(0, 10)
    vols = rng.integers(0, 5000, size=(n_snap, 10)).astype(float)
    return [tt, tp, tv, tp * tv, tf, mt, last, ask_p, vols, bid_p, vols[:, ::-1].copy()]


def test_integer_small_peak_shape_and_names():
    args = small_peak_day()
    m, names = q.compute_integer_small_peak_features(*args)
    assert m.shape == (60, 91) and len(names) == 91 and np.isfinite(m).all()
    assert names[0] == "peak_context_smooth" and names[43] == "tick_2_roundness" and names[-1] == "range_6_round_near_event_bias_smooth"
    # constant last price: no event, contexts rise then fall at the ends
    flat = list(args)
    flat[6] = np.full(60, 10.0)
    m, _ = q.compute_integer_small_peak_features(*flat)
    assert (m[:, 2:8] == 0).all()
    assert m[0, 0] == 0 and m[2, 0] > 0


def test_integer_small_peak_errors_and_empty():
    args = small_peak_day()
    no_snap = list(args)
    no_snap[5] = np.array([], np.int64)
    assert q.compute_integer_small_peak_features(*no_snap)[0].shape == (0, 91)
    cases = [(0, np.array([], np.int64), "trade 数据不能为空"), (1, args[1][:-1], "trade 输入数组长度不一致"),
             (6, args[6][:-1], "market 输入数组长度不一致"), (7, args[7][:, :9], r"盘口矩阵形状必须是"),
             (1, np.full(300, 10.0), "无法从 trade_price 中推断有效 tick_size"),
             (0, args[0][::-1].copy(), "升序")]
    for i, value, msg in cases:
        bad = list(args)
        bad[i] = value
        with pytest.raises(ValueError, match=msg):
            q.compute_integer_small_peak_features(*bad)


# ---------------------------------------------------------------- volume covariance factors

def test_cov_factors_against_numpy_and_degenerate_windows():
    rng = np.random.default_rng(1)
    bid, ask = rng.normal(100, 10, size=(40, 10)), rng.normal(100, 10, size=(40, 10))
    names, m = q.orderbook_volume_cov_factors(bid, ask, 25)
    assert names[0] == "ba_spl" and names[-1] == "diag_dabs" and m.shape == (16, 23)
    D = np.vstack([np.zeros(20), np.diff(np.hstack([bid, ask]), axis=0)])
    C = np.cov(D[1:26], rowvar=False)     # window 1: difference rows 1..25
    def logsum(M):
        ev = np.linalg.eigvalsh(M)
        return np.log(ev[ev > 1e-10]).sum()
    adj = np.where(np.abs(np.subtract.outer(np.arange(20), np.arange(20))) <= 1, C, 0.0)
    assert m[1, 5] == pytest.approx(logsum(adj) - logsum(C), rel=1e-8)
    schur = np.linalg.slogdet(C[10:, 10:])[1] - np.linalg.slogdet(C[10:, 10:] - C[10:, :10] @ np.linalg.solve(C[:10, :10], C[:10, 10:]))[1]
    assert m[1, 0] == pytest.approx(schur, rel=1e-8)
    np.testing.assert_allclose(m[:, 15], m[:, 7] - m[:, 11])
    flat = np.ones((30, 10))
    _, fm = q.orderbook_volume_cov_factors(flat, flat, 5)
    assert np.isnan(fm[:, [0, 1, 2, 7, 8, 11, 12, 15, 16, 17, 18]]).all() and (fm[:, [3, 4, 5, 6, 9, 10, 13, 14, 19, 20, 21, 22]] == 0).all()
    for w, rows in ((0, 31), (1, 30)):
        _, nm = q.orderbook_volume_cov_factors(flat, flat, w)
        assert nm.shape == (rows, 23) and np.isnan(nm).all()
    assert q.orderbook_volume_cov_factors(flat[:3], flat[:3], 5)[1].shape == (0, 23)
    holed = bid.copy()
    holed[10, 0] = NAN
    _, hm = q.orderbook_volume_cov_factors(holed, ask, 5)
    assert np.isnan(hm[6:]).all() and np.isfinite(hm[0, 5])
    with pytest.raises(ValueError, match="必须各为 10 列"):
        q.orderbook_volume_cov_factors(bid[:, :9], ask, 5)


# ---------------------------------------------------------------- price cycles

def cycle_inputs(prices, tick=0.01):
    n = len(prices)
    t = (np.arange(n) * 1_000_000_000).astype(np.int64)
    bt = np.repeat(t, 2)
    book_p = np.repeat(np.asarray(prices, float), 2) + np.tile([-0.01, -0.02], n)
    num = np.tile(np.array([1, 2], np.int32), n)
    ask_p = np.repeat(np.asarray(prices, float), 2) + np.tile([0.01, 0.02], n)
    return [t, np.asarray(prices, float), np.full(n, 100.0), np.full(n, 66, np.int32), bt.copy(), bt,
            book_p, np.full(2 * n, 500.0), num, ask_p, np.full(2 * n, 400.0), num.copy(), tick, 0.02, 0.02, False]


def test_price_cycle_segments_and_aggregates():
    prices = [10.00, 9.97, 10.00, 9.96, 10.00, 10.04, 10.00, 10.05]
    r = q.compute_price_cycle_features_b_segments_enhanced(*cycle_inputs(prices), price_grid_opt=np.array([10.0]))
    assert list(r) == ["prices", "buy_feature_names", "sell_feature_names", "buy_features", "sell_features",
                       "buy_segment_counts", "sell_segment_counts"]
    assert r["buy_features"].shape == (1, 138) and r["buy_feature_names"][78] == "avg_bid_depth_mean"
    assert r["sell_feature_names"][78] == "avg_ask_depth_mean"
    assert list(r["buy_segment_counts"]) == [1.0] and list(r["sell_segment_counts"]) == [1.0]
    dur = r["buy_features"][0, :6]            # one segment: (x, NaN, x, NaN, NaN, NaN)
    assert dur[0] == 2000.0 and dur[2] == 2000.0 and np.isnan(dur[[1, 3, 4, 5]]).all()
    only_buy = q.compute_price_cycle_features_b_segments_enhanced(*cycle_inputs(prices), np.array([10.0]), "buy")
    assert np.isnan(only_buy["sell_features"]).all() and list(only_buy["sell_segment_counts"]) == [1.0]
    regular = q.compute_price_cycle_features_b_segments_enhanced(*cycle_inputs(prices))
    assert regular["prices"][0] == pytest.approx(9.96) and len(regular["prices"]) == 10


@pytest.mark.parametrize("tick, grid", [
    (-1.0, [10.0, 10.0, 10.01]),
    (float("nan"), [10.0, 10.0, 10.01]),
    (0.0, [10.0, 10.01]),
    (0.01, [10.0, 10.01]),
])
def test_price_cycle_trade_price_grid(tick, grid):
    args = cycle_inputs([10.01, 10.0, 10.0], tick=tick)
    args[15] = True  # the trade prices are the grid
    r = q.compute_price_cycle_features_b_segments_enhanced(*args)
    assert list(r["prices"]) == pytest.approx(grid, abs=1e-12)


def test_price_cycle_grid_is_bounded_and_inputs_checked():
    base = cycle_inputs([10.0, 9.97, 10.0])
    bad_tick = list(base)
    bad_tick[12] = 0.0
    with pytest.raises(ValueError, match="tick"):
        q.compute_price_cycle_features_b_segments_enhanced(*bad_tick)
    huge = list(base)
    huge[1] = np.array([0.0, 1e12, 5.0])
    with pytest.raises(ValueError, match="上限"):
        q.compute_price_cycle_features_b_segments_enhanced(*huge)
    inf = list(base)
    inf[1] = np.array([10.0, np.inf, 10.0])
    with pytest.raises(ValueError, match="无穷"):
        q.compute_price_cycle_features_b_segments_enhanced(*inf)
    unsorted = list(base)
    unsorted[0] = base[0][::-1].copy()
    with pytest.raises(ValueError, match="升序"):
        q.compute_price_cycle_features_b_segments_enhanced(*unsorted)
    short = list(base)
    short[2] = base[2][:-1]
    with pytest.raises(ValueError, match="trade arrays length mismatch"):
        q.compute_price_cycle_features_b_segments_enhanced(*short)
    empty = cycle_inputs([])
    assert q.compute_price_cycle_features_b_segments_enhanced(*empty)["buy_features"].shape == (0, 138)


# ---------------------------------------------------------------- ghost market maker

def test_ghost_factor_against_numpy_and_refusals():
    rng = np.random.default_rng(2)
    v = np.exp(rng.normal(5, 1, size=(80, 20)))
    w = 60
    D = np.diff(np.log(v + 1), axis=0)[-w:]
    S = np.cov(D, rowvar=False)
    def logdet(M):
        ev = np.linalg.eigvalsh(M)
        return np.log(ev[ev > 1e-10]).sum()
    B = S.copy()
    B[:10, 10:] = B[10:, :10] = 0
    assert q.calculate_ghost_market_maker_factor_varnel(v, w) == pytest.approx(logdet(B) - logdet(S), rel=1e-9)
    flat = np.ones((10, 20))
    assert q.calculate_ghost_market_maker_factor_varnel(flat, 5) == 0.0
    with pytest.raises(ValueError, match="当前为19列"):
        q.calculate_ghost_market_maker_factor_varnel(v[:, :19], 5)
    # Too few rows, a window below 2 and non-finite volumes are refused rather than read as "no coupling".
    for args, msg in (((v[:5], 5), "行数不足"), ((v, 1), "window"), ((v, 0), "window")):
        with pytest.raises(ValueError, match=msg):
            q.calculate_ghost_market_maker_factor_varnel(*args)
    bad = v.copy()
    bad[-1, 3] = NAN
    with pytest.raises(ValueError, match="NaN"):
        q.calculate_ghost_market_maker_factor_varnel(bad, 10)
