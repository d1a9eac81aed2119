"""Trade-sequence pattern features: the three window-comparison versions, trade peaks,
non-breakthrough statistics and illusion-liquidity distances."""
import math
import pathlib
import sys

import numpy as np
import pandas as pd
import pytest

import quelvan as q

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tools"))
import trade_gen  # noqa: E402

NAN = float("nan")


def trades(n=120, seed=0):
    # gaps of up to 3 s; order numbers from a range of 100, so the same orders recur
    return trade_gen.pattern_trades(n, seed, max_gap_ns=3_000_000_000, order_ids=(1000, 1100))


def col(result, name):
    m, names = result[0], result[1]
    return m[:, names.index(name)]


def plain_dtw(a, b):
    D = np.full((len(a) + 1, len(b) + 1), np.inf)
    D[0, 0] = 0
    for i in range(1, len(a) + 1):
        for j in range(1, len(b) + 1):
            D[i, j] = abs(a[i - 1] - b[j - 1]) + min(D[i - 1, j], D[i, j - 1], D[i - 1, j - 1])
    return D[-1, -1]


def test_v1_columns_follow_their_definitions():
    args = trades(60)
    r = q.calculate_microstructure_pattern_features(*args, window_size=8, histogram_bins=4, marginal_window=5)
    m, names, summary, snames = r
    assert m.shape == (60, 81) and len(names) == 81 and len(summary) == len(snames) == 486
    v = args[2]
    ms = col(r, "volume_mean_diff_moving_split")
    assert np.isnan(ms[:8]).all()
    np.testing.assert_allclose(ms[8:], [v[:t].mean() - v[t:].mean() for t in range(8, 60)])
    np.testing.assert_array_equal(col(r, "turnover_dtw_adjacent_roll"), col(r, "volume_dtw_adjacent_roll"))
    assert col(r, "volume_dtw_adjacent_roll")[30] == pytest.approx(plain_dtw(v[14:22], v[22:30]))
    vr = col(r, "volume_variance_ratio_cumul_vs_marginal")
    assert vr[20] == pytest.approx(v[:20].var(ddof=1) / v[15:20].var(ddof=1))
    jac = col(r, "volume_rank_jaccard_moving_split")
    assert jac[10] == pytest.approx(1 - 6 / 8) and jac[40] == 0.0
    # extreme-position summary of one column, recomputed
    c = names.index("volume_mean_diff_moving_split")
    i = int(np.nanargmin(ms))
    t, f = args[0], args[3]
    tdiff = (t[i] - t[0]) / 1e9 - (t[-1] - t[i]) / 1e9
    assert summary[6 * c] == pytest.approx(tdiff)
    assert summary[6 * c + 1] == pytest.approx(v[: i + 1].sum() / v.sum() - v[i + 1:].sum() / v.sum())
    assert snames[6 * c] == "volume_mean_diff_moving_split_min_time_diff"


def test_v1_window_and_flag_edges():
    args = trades(30)
    args[3] = np.full(30, 83, np.int32)
    r = q.calculate_microstructure_pattern_features(*args, window_size=40)
    assert np.isnan(col(r, "volume_mean_diff_moving_split")).all()
    assert np.isnan(col(r, "volume_dtw_adjacent_roll")).all()
    cm = col(r, "is_buy_flag_mean_diff_cumul_vs_marginal")
    assert (cm[50:] == 0).all() if len(cm) > 50 else True
    r = q.calculate_microstructure_pattern_features(*args, window_size=5, marginal_window=3)
    assert (col(r, "is_buy_flag_dtw_cumul_vs_marginal")[3:] == 0).all()
    assert np.isnan(col(r, "is_buy_flag_variance_ratio_cumul_vs_marginal")).all()


@pytest.mark.parametrize("fn", [q.calculate_microstructure_pattern_features,
                                q.calculate_microstructure_pattern_features_optimized,
                                q.calculate_microstructure_pattern_features_v2])
def test_pattern_input_errors(fn):
    args = trades(20)
    with pytest.raises(TypeError, match="The given array is not contiguous"):
        fn(args[0], args[1], np.repeat(args[2], 2)[::2], *args[3:])
    with pytest.raises(ValueError, match="长度不一致"):
        fn(args[0][:-1], *args[1:])
    with pytest.raises(TypeError):
        fn(*args, None)
    if fn is not q.calculate_microstructure_pattern_features_v2:
        bad = list(args)
        bad[2] = args[2].copy()
        bad[2][3] = NAN
        with pytest.raises(ValueError, match="NaN"):
            fn(*bad)
        with pytest.raises(ValueError, match="histogram_bins"):
            fn(*args, 10, 0)
    else:
        with pytest.raises(ValueError, match="marginal_window"):
            fn(*args, 100, 10, 0)


@pytest.mark.parametrize("fn", [q.calculate_microstructure_pattern_features,
                                q.calculate_microstructure_pattern_features_optimized])
def test_pattern_features_refuse_empty_trades(fn):
    empty = [a[:0] for a in trades(20)]
    with pytest.raises(ValueError, match="^输入数组不能为空: trade_times, trade_prices, trade_volumes, trade_flags, "
                                         "trade_bid_orders, trade_ask_orders"):
        fn(*empty)


def test_pattern_features_v2_of_no_trades_is_empty():
    matrix = q.calculate_microstructure_pattern_features_v2(*[a[:0] for a in trades(20)])[0]
    assert matrix.shape[0] == 0


@pytest.mark.parametrize("fn", [q.calculate_microstructure_pattern_features,
                                q.calculate_microstructure_pattern_features_optimized])
@pytest.mark.parametrize("bins", [2**40, 2**62, 2**63 - 1, 2**64 - 1])
def test_pattern_histograms_too_large_fail_before_allocating(fn, bins):
    with pytest.raises(MemoryError, match="^内存分配失败: 逐笔直方图, "):
        fn(*trades(20), 10, bins)


def test_optimized_columns():
    args = trades(80)
    args[2][:4] = [0, 0, 3, 4]
    r = q.calculate_microstructure_pattern_features_optimized(*args, window_size=2, histogram_bins=4, marginal_window=5)
    assert r[0].shape == (80, 55) and r[1][-1] == "price_change_variance_ratio_cumul_vs_marginal"
    assert col(r, "volume_dtw_adjacent_roll")[4] == pytest.approx(5.0)
    full = q.calculate_microstructure_pattern_features(*args, window_size=2, histogram_bins=4, marginal_window=5)
    for name in ("volume_mean_diff_adjacent_roll", "volume_hist_ks_stat_moving_split", "order_id_gap_rank_jaccard_adjacent_roll"):
        np.testing.assert_allclose(col(r, name), col(full, name), rtol=1e-12, atol=1e-12, equal_nan=True)
    # rank footrule of equal-length motifs: (1, 2, 3) against (3, 2, 1) is 4/9
    t = trades(7)
    t[2] = np.array([9, 1, 2, 3, 6, 5, 4], float)
    r3 = q.calculate_microstructure_pattern_features_optimized(*t, window_size=3)
    assert col(r3, "volume_rank_edit_dist_adjacent_roll")[6] == pytest.approx(4 / 9)


def test_v2_series_and_rules():
    args = trades(40)
    m, names, summary, snames = q.calculate_microstructure_pattern_features_v2(*args, window_size=10, marginal_window=1)
    assert m.shape == (40, 43) and len(summary) == 258
    r = (m, names)
    flow_sym = col(r, "order_id_flow_mean_symmetric_expansion")
    assert np.isfinite(flow_sym[5:35]).all() and np.isnan(flow_sym[:5]).all()
    # marginal_window 1: cumulative mean of x[0..i-1] minus x[i-1]; order_id_flow is 1, 1.5, 2, 2.5, 3, ...
    flow = np.minimum((np.arange(40) + 2) / 2, 3.0)
    civ = col(r, "order_id_flow_mean_cumulative_vs_immediate")
    assert civ[3] == pytest.approx(flow[:3].mean() - flow[2])
    assert np.isnan(col(r, "trade_density_mean_diff_exponential_weighted")[:10]).all()
    one = q.calculate_microstructure_pattern_features_v2(*[a[:1] for a in args])
    assert one[0].shape == (1, 43) and np.isnan(one[0]).all() and np.isnan(one[2]).all()
    empty = q.calculate_microstructure_pattern_features_v2(*[a[:0] for a in args])
    assert empty[0].shape == (0, 0) and len(empty[1]) == 43 and len(empty[3]) == 258


def test_v2_trade_density_counts_one_second():
    args = trades(5)
    args[0] = np.array([0, 500_000_000, 1_000_000_000, 1_000_000_001, 3_000_000_000], np.int64)
    m, names, _, _ = q.calculate_microstructure_pattern_features_v2(*args, window_size=10, marginal_window=1)
    # density: 1, 2, 3 (exactly one second back counts), 3 (one ns more drops trade 0), 1
    c = m[:, names.index("trade_density_mean_diff_cumulative_vs_immediate")]
    density = np.array([1, 2, 3, 3, 1], float)
    assert c[4] == pytest.approx(density[:4].mean() - density[3])


# ---------------------------------------------------------------- trade peaks

def test_trade_peak_rows():
    t = np.array([0, 1, 2, 3, 10, 11], np.int64) * 10**9
    v = np.array([100, 900, 300, 200, 50, 40], float)
    f = np.array([66, 83, 66, 83, 66, 66], np.int32)
    m, names = q.trade_peak_analysis(t, v, f, 0.0, 0.5, 2.0, False, True)
    assert names[5] == "DTW距离" and m.shape == (1, 17)    # only the largest volume is a peak
    small_v, small_d = np.array([100, 300, 200.0]), np.array([1, 1, 2.0])
    assert m[0, 2] == 3 and m[0, 0] == pytest.approx(600 / 900)
    x = small_v
    s = x.std(ddof=1)
    z = (x - x.mean()) / s
    assert m[0, 7] == pytest.approx(math.sqrt(3 * 2) / 1 * (z ** 3).mean())
    assert m[0, 16] == pytest.approx((small_v * small_d).sum() / small_v.sum())
    m, _ = q.trade_peak_analysis(t, v, f, 0.0, 0.5, 2.0, True, False)   # later trades with another flag
    assert m[0, 2] == 1 and m[0, 5] == pytest.approx(abs(300 - 1.0)) and m[0, 16] == pytest.approx(1.0)
    assert q.trade_peak_analysis(t[:0], v, f, 0.1, 0.1, 1.0, False, True)[0].shape == (0, 17)
    with pytest.raises(ValueError, match="输入数组长度不一致"):
        q.trade_peak_analysis(t, v[:-1], f, 0.1, 0.1, 1.0, False, True)
    v[2] = NAN
    with pytest.raises(ValueError, match="NaN"):
        q.trade_peak_analysis(t, v, f, 0.1, 0.1, 1.0, False, True)


# ---------------------------------------------------------------- non-breakthrough statistics

def test_non_breakthrough_minutes():
    base = 36_000 * 10**9   # 10:00:00
    t = np.array([base + 1 * 10**9, base + 2 * 10**9,                       # minute 0
                  base + 60 * 10**9 + 5_900_000_000, base + 66_100_000_000,  # minute 1: 10.00 and 10.01 again
                  base + 70 * 10**9,                                          # minute 1: a new price
                  base + 300 * 10**9], np.int64)                              # minute 5 (after a gap)
    p = np.array([10.00, 10.01, 10.00, 10.01, 10.05, 10.05])
    v = np.array([100, 200, 300, 400, 500, 600.0])
    f = np.array([66, 83, 66, 83, 66, 66], np.int64)
    m, names = q.compute_non_breakthrough_stats(t, v, p, f)
    assert m.shape == (3, 25) and names[24] == "分钟时间标记"
    assert np.isnan(m[0, :24]).all() and m[0, 24] == base
    row = m[1]
    assert row[0] == 700 and row[3] == 2 and row[8] == 1.0        # whole seconds 5 and 6
    assert row[1] == pytest.approx(700 / 1200) and row[2] == pytest.approx(700 / 300)
    assert row[13] == 1 and row[15] == 300 and math.isnan(row[22])
    assert m[2, 0] == 600 and m[2, 3] == 1 and m[2, 8] == 0     # compared with minute 1, not the empty minute 4
    with pytest.raises(ValueError, match="输入数组长度不一致或为空"):
        q.compute_non_breakthrough_stats(t[:0], v[:0], p[:0], f[:0])


def test_non_breakthrough_moments_follow_their_formulas():
    base = 0
    secs = np.array([1, 2, 7, 20, 33])
    t = np.concatenate([[0], 60 * 10**9 + secs * 10**9]).astype(np.int64)
    p = np.full(6, 10.0)
    v = np.arange(1, 7, dtype=float)
    f = np.array([66, 66, 83, 66, 83, 83], np.int64)
    m, _ = q.compute_non_breakthrough_stats(t, v, p, f)
    row = m[1]
    x = secs.astype(float)
    s = x.std(ddof=1)
    z = (x - x.mean()) / s
    assert row[20] == pytest.approx(x.mean()) and row[21] == pytest.approx(s)
    assert row[22] == pytest.approx((z ** 3).mean()) and row[23] == pytest.approx((z ** 4).mean() - 3)
    assert row[18] == pytest.approx(np.corrcoef(v[1:], np.arange(1, 6))[0, 1])


# ---------------------------------------------------------------- illusion liquidity

def test_illusion_liquidity_rows_and_a_direct_distance():
    rng = np.random.default_rng(3)
    n, w = 80, 5
    price = 10 + 0.01 * np.cumsum(rng.normal(size=n))
    vol = rng.integers(100, 1000, size=n).astype(float)
    ts = np.cumsum(rng.integers(1, 5 * 10**9, size=n)).astype(np.int64)
    names, m = q.illusion_liquidity_distance_factors(price, vol, price * vol, ts, w)
    assert names[0] == "factor_cum_T_m2" and names[31] == "log_full_rol_F_m3" and m.shape == (n - 1 - 3 * w, 32)
    # last row, full_cum_F_m2: Mahalanobis distance of the last vector from its previous w vectors
    cv = np.concatenate([[np.nan], np.cumsum(price * vol)[:-1] / np.cumsum(vol)[:-1]])
    dt = np.maximum(np.diff(ts, prepend=ts[0]) / 1e9, 1e-9)
    dt[0] = 1e-9
    V = np.column_stack([np.log(price / cv), np.log(vol), np.log(dt)])[1:]
    win = V[-1 - w:-1]
    e = V[-1] - win.mean(axis=0)
    S = np.cov(win, rowvar=False, ddof=0) + 1e-8 * np.eye(3)
    assert m[-1, names.index("full_cum_F_m2")] == pytest.approx(math.sqrt(e @ np.linalg.solve(S, e)), rel=1e-6)
    assert q.illusion_liquidity_distance_factors(price, vol, price * vol, ts, 0)[1].shape == (0, 32)
    with pytest.raises(ValueError, match="数据量不足: 需要≥2条数据, 当前只有1条"):
        q.illusion_liquidity_distance_factors(price[:1], vol[:1], vol[:1], ts[:1], 3)
    with pytest.raises(ValueError, match="长度"):
        q.illusion_liquidity_distance_factors(price, vol[:-1], price * vol, ts, 3)
