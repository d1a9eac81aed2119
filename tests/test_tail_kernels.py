"""Tail block kernels: block neutralisation, block backtest, rank roll and the IC-correlation filter."""
import math

import numpy as np
import pandas as pd
import pytest

import quelvan as q

NAN = float("nan")


def lstsq_residuals(X, y):
    beta, *_ = np.linalg.lstsq(X, y, rcond=None)
    return y - X @ beta


# ---------------------------------------------------------------- neutralisation

NEUTRALIZERS = [
    (q.tail_v2_neutralize_block, np.float64, np.float64),
    (q.tail_v2_neutralize_block_f32, np.float32, np.float64),
    (q.tail_v2_neutralize_block_f32_out, np.float32, np.float32),
    (q.tail_v4_neutralize_block_f32_out_legacy, np.float32, np.float32),
    (q.tail_v4_neutralize_block_f64_out_legacy, np.float64, np.float64),
]


def make_inputs(T=4, N=40, K=3, F=2, seed=0):
    rng = np.random.default_rng(seed)
    return rng.normal(size=(T, N, K)), rng.normal(size=(T, N, F))


@pytest.mark.parametrize("fn, dtype, out_dtype", NEUTRALIZERS)
def test_full_cross_sections_are_least_squares_residuals(fn, dtype, out_dtype):
    style, factor = make_inputs()
    style, factor = style.astype(dtype), factor.astype(dtype)
    out = fn(style, factor, rank_before=False)
    assert out.dtype == out_dtype and out.shape == factor.shape and out.flags.c_contiguous
    tol = 1e-9 if out_dtype == np.float64 else 1e-4
    for t in range(4):
        for f in range(2):
            want = lstsq_residuals(style[t].astype(np.float64), factor[t, :, f].astype(np.float64))
            np.testing.assert_allclose(out[t, :, f], want, atol=tol)
    ranked = fn(style, factor)  # ranks 1..N replace the values first
    want = lstsq_residuals(style[0].astype(np.float64), pd.Series(factor[0, :, 0]).rank(method="first").to_numpy())
    np.testing.assert_allclose(ranked[0, :, 0], want, atol=tol * 100)


def test_missing_values_and_gates():
    style, factor = make_inputs(T=2, N=14, K=2, F=1)
    style[0, 3, 1] = NAN          # stock 3 has no complete style row on date 0
    factor[1, :3, 0] = NAN        # only 11 participate on date 1
    out = q.tail_v2_neutralize_block(style, factor)
    assert np.isnan(out[0, 3, 0]) and np.isfinite(out[0, np.arange(14) != 3, 0]).all()
    assert np.isnan(out[1]).all()
    assert np.isfinite(q.tail_v2_neutralize_block(style, factor, min_valid=11)[1, 3:, 0]).all()
    # The legacy operator spans every complete style row: with gaps it is no longer the participants' fit.
    legacy = q.tail_v4_neutralize_block_f64_out_legacy(style, factor, True, 11)
    v2 = q.tail_v2_neutralize_block(style, factor, True, 11)
    assert not np.allclose(legacy[1, 3:, 0], v2[1, 3:, 0])
    np.testing.assert_allclose(legacy[0], v2[0], atol=1e-9)


def test_degenerate_styles_and_zero_columns():
    style, factor = make_inputs(T=1, N=15, K=0, F=1)
    out = q.tail_v2_neutralize_block(style, factor)  # no regressors: the ranks themselves
    np.testing.assert_array_equal(out[0, :, 0], pd.Series(factor[0, :, 0]).rank(method="first"))
    style, factor = make_inputs(T=1, N=15, K=2, F=1)
    style[0, :, 1] = 0.0          # a zero style column is singular under both rules
    assert np.isnan(q.tail_v2_neutralize_block(style, factor)).all()
    assert np.isnan(q.tail_v4_neutralize_block_f64_out_legacy(style, factor)).all()
    factor[0, :, 0] = 5.0         # equal values rank in stock order


def test_float32_out_is_the_rounding_of_the_float64_result():
    style, factor = make_inputs()
    s32, f32 = style.astype(np.float32), factor.astype(np.float32)
    wide = q.tail_v2_neutralize_block_f32(s32, f32)
    np.testing.assert_array_equal(q.tail_v2_neutralize_block_f32_out(s32, f32), wide.astype(np.float32))
    np.testing.assert_array_equal(q.tail_v2_neutralize_block(s32.astype(np.float64), f32.astype(np.float64)), wide)
    # strided views read like their copies
    big = np.zeros((4, 40, 6), np.float32)
    big[:, :, ::2] = s32
    np.testing.assert_array_equal(q.tail_v2_neutralize_block_f32(big[:, :, ::2], f32), wide)


def test_neutralize_argument_errors():
    style, factor = make_inputs()
    with pytest.raises(ValueError, match="style_cube 与 factor_block 的日期轴和股票轴长度必须一致"):
        q.tail_v2_neutralize_block(style[:3], factor)
    with pytest.raises(TypeError):
        q.tail_v2_neutralize_block(style, factor, None)
    with pytest.raises(TypeError):
        q.tail_v2_neutralize_block_f32(style, factor)
    with pytest.raises(OverflowError):
        q.tail_v2_neutralize_block(style, factor, True, -1)
    assert q.tail_v2_neutralize_block(style[:0], factor[:0]).shape == (0, 40, 2)


# ---------------------------------------------------------------- backtest

def reference_backtest(fb, ret, ret_sum, restrict, index_ret, gap, portf_num):
    """A direct transcription of the backtest rules, one factor at a time."""
    T, N, F = fb.shape
    P = T // gap
    metrics, ics = [], []
    for f in range(F):
        LS, H, R, IC = np.zeros(T), np.zeros(T), np.full(T, NAN), np.full(P, NAN)
        ic_sum, ic_cnt = 0.0, 0
        for t in range(T):
            Y = gap * (t // gap)
            v = fb[Y, :, f]
            elig = ~np.isnan(v) & (restrict[Y] == 0) & ~np.isnan(ret[t])
            n = int(elig.sum())
            if n < portf_num:
                continue
            vals = v[elig]
            ranks = pd.Series(vals).rank(method="average").to_numpy()
            groups = np.clip(np.ceil(ranks / n * portf_num), 1, portf_num).astype(int) - 1
            r_e = ret[t][elig]
            gm = [r_e[groups == g].mean() if (groups == g).any() else 0.0 for g in range(portf_num)]
            if (t + 1) % gap == 0:
                rs = ret_sum[t][elig]
                ok = ~np.isnan(rs)
                ic = NAN
                if ok.sum() >= 2:
                    x = ranks[ok]
                    y = pd.Series(rs[ok]).rank(method="average").to_numpy()
                    sxx, syy = ((x - x.mean()) ** 2).sum(), ((y - y.mean()) ** 2).sum()
                    if sxx > 1e-12 and syy > 1e-12:
                        ic = ((x - x.mean()) * (y - y.mean())).sum() / (math.sqrt(sxx) * math.sqrt(syy))
                IC[t // gap] = ic
                if not math.isnan(ic):
                    ic_sum, ic_cnt = ic_sum + ic, ic_cnt + 1
            lo, hi = (0, portf_num - 1)
            if ic_cnt and ic_sum / ic_cnt < 0:
                lo, hi = hi, lo
            LS[t], H[t] = gm[hi] - gm[lo], gm[hi] - index_ret[t]
            tradable = ((restrict[t] == 0) & ~np.isnan(ret[t])).sum()
            R[t] = n / tradable if tradable else NAN

        def mean(x):
            x = x[~np.isnan(x)]
            return x.mean() if len(x) else NAN

        def sd(x):
            x = x[~np.isnan(x)]
            return x.std() if len(x) else NAN

        def sharpe(x):
            s = sd(x)
            return NAN if not s > 1e-12 else mean(x) / s * math.sqrt(250)

        def mdd(x):
            cum, peak, m = 0.0, -math.inf, 0.0
            for v in x:
                cum += 0 if math.isnan(v) else v
                peak = max(peak, cum)
                m = max(m, peak - cum)
            return m

        s_ic = sd(IC)
        ir = NAN if math.isnan(mean(IC)) or not s_ic > 1e-12 else math.sqrt(250 / gap) * abs(mean(IC)) / s_ic
        metrics.append([mean(IC), ir, 250 * mean(LS), sharpe(LS), mdd(LS), T, mean(R), 250 * mean(H), sharpe(H),
                        mdd(H)])
        ics.append(IC)
    return np.array(metrics).reshape(F, 10), np.array(ics).T.reshape(P, F)


def backtest_inputs(T=23, N=60, F=3, seed=1):
    rng = np.random.default_rng(seed)
    fb = np.round(rng.normal(size=(T, N, F)), 1)   # rounding makes ties
    fb[rng.random(fb.shape) < 0.1] = NAN
    ret = rng.normal(scale=0.02, size=(T, N))
    ret[rng.random(ret.shape) < 0.05] = NAN
    ret_sum = rng.normal(size=(T, N))
    ret_sum[rng.random(ret_sum.shape) < 0.05] = NAN
    restrict = np.where(rng.random((T, N)) < 0.1, 1.0, 0.0)
    restrict[0, 0] = -0.0
    index_ret = rng.normal(scale=0.01, size=T)
    return fb, ret, ret_sum, restrict, index_ret


@pytest.mark.parametrize("gap, portf_num", [(1, 5), (5, 10), (7, 3)])
def test_backtest_matches_a_direct_transcription(gap, portf_num):
    args = backtest_inputs()
    metrics, ic = q.tail_v2_backtest_block(*args, gap, portf_num)
    want_m, want_ic = reference_backtest(*args, gap, portf_num)
    assert metrics.shape == (3, 10) and ic.shape == (23 // gap, 3)
    np.testing.assert_allclose(metrics, want_m, rtol=1e-9, atol=1e-12, equal_nan=True)
    np.testing.assert_allclose(ic, want_ic, rtol=1e-9, atol=1e-12, equal_nan=True)
    m32, ic32 = q.tail_v2_backtest_block_f32(*[a.astype(np.float32) for a in args], gap, portf_num)
    assert m32.dtype == np.float64
    want32 = reference_backtest(*[a.astype(np.float32).astype(np.float64) for a in args], gap, portf_num)
    np.testing.assert_allclose(m32, want32[0], rtol=1e-6, atol=1e-9, equal_nan=True)


def test_backtest_edge_shapes_and_errors():
    fb, ret, ret_sum, restrict, index_ret = backtest_inputs(T=12, F=2)
    metrics, ic = q.tail_v2_backtest_block(fb, ret, ret_sum, restrict, index_ret, 5)
    assert ic.shape == (2, 2)
    with pytest.raises(ValueError, match="gap 必须大于 0"):
        q.tail_v2_backtest_block(fb, ret, ret_sum, restrict, index_ret, 0)
    with pytest.raises(ValueError, match="portf_num 必须大于 0"):
        q.tail_v2_backtest_block(fb, ret, ret_sum, restrict, index_ret, 5, 0)
    with pytest.raises(ValueError, match="的形状不匹配"):
        q.tail_v2_backtest_block(fb, ret[:, :5], ret_sum, restrict, index_ret, 5)
    with pytest.raises(TypeError):
        q.tail_v2_backtest_block(fb, ret, ret_sum, restrict, index_ret, 5, None)
    # all-NaN factor: every date skipped
    nan_fb = np.full_like(fb, NAN)
    m, ic = q.tail_v2_backtest_block(nan_fb, ret, ret_sum, restrict, index_ret, 5)
    np.testing.assert_array_equal(m[0], [NAN, NAN, 0.0, NAN, 0.0, 12.0, NAN, 0.0, NAN, 0.0])
    m, _ = q.tail_v2_backtest_block(fb, ret, ret_sum, restrict, index_ret, 5, portf_num=1)
    assert m[0, 2] == 0.0 and math.isnan(m[0, 3]) and m[0, 4] == 0.0
    m, ic = q.tail_v2_backtest_block(fb[:0], ret[:0], ret_sum[:0], restrict[:0], index_ret[:0], 5)
    assert np.isnan(m[:, [0, 1, 2, 3, 4, 6, 7, 8, 9]]).all() and (m[:, 5] == 0).all() and ic.shape == (0, 2)
    m, ic = q.tail_v2_backtest_block(fb[:, :, :0], ret, ret_sum, restrict, index_ret, 5)
    assert m.shape == (0, 10) and ic.shape == (2, 0)
    # a huge portf_num simply skips every date
    m, _ = q.tail_v2_backtest_block(fb, ret, ret_sum, restrict, index_ret, 5, 2**62)
    assert m[0, 2] == 0.0


def test_backtest_drawdown_starts_at_the_first_cumulative_value():
    # One stock group pair per date: LS = -0.1 on both dates
    T, N = 2, 2
    fb = np.array([[[1.0], [2.0]], [[1.0], [2.0]]])
    ret = np.array([[0.1, 0.0], [0.1, 0.0]])
    m, _ = q.tail_v2_backtest_block(fb, ret, np.zeros((T, N)), np.zeros((T, N)), np.zeros(T), 1, 2)
    assert m[0, 4] == pytest.approx(0.1)


# ---------------------------------------------------------------- rank roll

def test_rank_roll_layers_follow_pandas():
    rng = np.random.default_rng(3)
    data = np.round(rng.normal(size=(30, 7)), 1).astype(np.float32)
    data[rng.random(data.shape) < 0.15] = NAN
    windows = [1, 4, 10]
    layers = q.tail_v2_rank_roll_factor_f32(data, windows)
    stacked = q.tail_v3_rank_roll_block_f32(data, windows)
    assert len(layers) == 13 and stacked.shape == (30, 7, 13) and stacked.dtype == np.float32
    for k, layer in enumerate(layers):
        np.testing.assert_array_equal(layer, stacked[:, :, k])
    ranks = pd.DataFrame(data).rank(axis=1).to_numpy(np.float32)
    np.testing.assert_array_equal(layers[0], ranks)
    df = pd.DataFrame(ranks.astype(np.float64))
    for i, w in enumerate(windows):
        roll = df.rolling(w, min_periods=max(1, w // 2))
        for s, want in enumerate([roll.mean(), roll.max(), roll.min(), roll.std()]):
            np.testing.assert_allclose(layers[1 + 4 * i + s], want.to_numpy(), rtol=2e-6, atol=1e-5, equal_nan=True)


def test_rank_roll_examples_and_errors():
    row = np.array([[3, 1, 3, NAN]], np.float32)
    np.testing.assert_array_equal(q.tail_v2_rank_roll_factor_f32(row, [])[0], [[2.5, 1, 2.5, NAN]])
    # stock 0 ranks 1, NaN, 5, 2 down the rows; window 3 (min_periods 1)
    data = np.array([[0, 1, 2, 3, 4], [NAN, 1, 2, 3, 4], [9, 1, 2, 3, 4], [1.5, 1, 2, 3, 4]], np.float32)
    out = q.tail_v3_rank_roll_block_f32(data, [3])[:, 0, :]
    np.testing.assert_array_equal(out[:, 0], [1, NAN, 5, 2])
    np.testing.assert_allclose(out[1:, 1:], [[1, 1, 1, NAN], [3, 5, 1, math.sqrt(8)], [3.5, 5, 2, math.sqrt(4.5)]],
                               rtol=1e-6)
    with pytest.raises(ValueError, match="window 必须大于 0"):
        q.tail_v2_rank_roll_factor_f32(row, [5, 0, 10])
    with pytest.raises(OverflowError):
        q.tail_v3_rank_roll_block_f32(row, [-1])
    assert q.tail_v3_rank_roll_block_f32(np.zeros((0, 3), np.float32), [2]).shape == (0, 3, 5)
    for fn in (q.tail_v3_rank_roll_block_f32, q.tail_v2_rank_roll_factor_f32):
        with pytest.raises(ValueError, match="至少有一列"):
            fn(np.zeros((3, 0), np.float32), [2])
    a, b = q.tail_v2_rank_roll_factor_f32(np.ones((4, 3), np.float32), [5, 5])[1::4]
    np.testing.assert_array_equal(a, b)


# ---------------------------------------------------------------- IC-correlation filter

@pytest.mark.parametrize("ic, threshold, kept", [
    (np.zeros((0, 5)), 0.5, []),
    (np.zeros((1, 5)), 0.5, [0]),
    (np.array([[1, 2, 3, 4], [1, 2, 3, 4]]), 0.99, [0]),
    (np.array([[1, 2, 3, 4], [1, 2, 3, 4]]), 1.5, [0, 1]),
    (np.array([[1, 2, 3, 4], [5, 5, 5, 5], [4, 3, 2, 1]]), 0.9, [0, 1]),   # constant never rejected
    (np.array([[1, NAN, 3, 4], [NAN, 7, 3, np.inf]]), 0.5, [0, 1]),        # one common finite period
    (np.zeros((3, 0)), 0.1, [0, 1, 2]),
])
def test_ic_filter_keeps_the_earlier_of_similar_factors(ic, threshold, kept):
    assert q.tail_v2_select_by_ic_corr_abs_f32(np.ascontiguousarray(ic, np.float32), threshold) == kept


def test_ic_filter_errors():
    ic = np.arange(12, dtype=np.float32).reshape(3, 4)
    with pytest.raises(ValueError, match="threshold 不能是 NaN"):
        q.tail_v2_select_by_ic_corr_abs_f32(ic.T, NAN)
    with pytest.raises(ValueError, match="C contiguous"):
        q.tail_v2_select_by_ic_corr_abs_f32(np.asfortranarray(ic), 0.5)
    with pytest.raises(TypeError):
        q.tail_v2_select_by_ic_corr_abs_f32(ic.astype(np.float64), 0.5)


def test_results_do_not_depend_on_the_thread_count(tmp_path):
    import subprocess, sys
    script = (
        "import numpy as np, quelvan as q\n"
        "rng = np.random.default_rng(5)\n"
        "s, f = rng.normal(size=(30, 50, 4)), rng.normal(size=(30, 50, 6))\n"
        "r = rng.normal(size=(30, 50))\n"
        "m, ic = q.tail_v2_backtest_block(f, r, r, np.zeros((30, 50)), r[:, 0], 5)\n"
        "out = [q.tail_v2_neutralize_block(s, f), q.tail_v4_neutralize_block_f64_out_legacy(s, f), m, ic,\n"
        "       q.tail_v3_rank_roll_block_f32(f[:, :, 0].astype(np.float32), [3, 7])]\n"
        "np.savez(%r, *out)\n")
    res = []
    for n in ("1", "7"):
        path = str(tmp_path / f"{n}.npz")
        env = dict(__import__("os").environ, QUELVAN_NUM_THREADS=n)
        subprocess.run([sys.executable, "-c", script % path], check=True, env=env)
        res.append(np.load(path))
    for k in res[0].files:
        assert res[0][k].tobytes() == res[1][k].tobytes(), k
