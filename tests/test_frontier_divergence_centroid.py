"""Distances to the mean-variance frontier, price-volume divergence angles, the order-book affine centroid
and series statistics."""

import math

import numpy as np
import pytest

import quelvan as qv

NAN = float("nan")
INF = float("inf")


# ---------------------------------------------------------------- frontier

def frontier_numpy(r, g, ddof=1, ridge=1e-6):
    """The construction transcribed with NumPy (np.roots for the quartic)."""
    m = len(r) // g
    X = r[:m * g].reshape(m, g)
    mu = X.sum(1) / g
    Xc = X - mu[:, None]
    S = Xc @ Xc.T / (g - ddof)
    s = np.trace(S) / m
    scale = s if s > 0 and np.isfinite(s) else 1.0
    lam = max(ridge * scale, ridge) if ridge > 0 else 0.0
    W = S + lam * np.eye(m)
    Wi = np.linalg.inv(W)
    one = np.ones(m)
    A, B, C = one @ Wi @ one, one @ Wi @ mu, mu @ Wi @ mu
    D = C * A - B * B
    out = []
    for i in range(m):
        sg, u = math.sqrt(W[i, i]), mu[i]
        co = [A * A * D * D, 2 * A * B * B - 2 * A * D * u * u, D * u * u + ((A * A * C - B * B) - 2 * B * u),
              2 * B * D * sg * sg - 2 * A * C, C - D * sg * sg]
        best = INF
        for z in np.roots(co):
            if abs(z.imag) > 1e-8 * abs(z):
                continue
            l = z.real
            if abs(A * D * l + 1) < 1e-12 or abs(1 - A * l) < 1e-12:
                continue
            best = min(best, math.hypot(sg / (D * l + 1) - sg, (u + B * l) / (1 - A * l) - u))
        out.append(best if np.isfinite(best) else 0.0)
    return np.array(out)


@pytest.mark.parametrize("n, g, seed", [(1000, 50, 3), (600, 40, 4), (1005, 67, 5)])
def test_frontier_matches_numpy_transcription(n, g, seed):
    rng = np.random.default_rng(seed)
    m = n // g
    r = rng.normal(0, 1e-3, n) + np.repeat(rng.normal(0, 3e-4, m + 1), g)[:n]
    ts, d = qv.distances_to_frontier(r, g)
    assert ts.dtype == np.int64 and d.dtype == np.float64
    np.testing.assert_array_equal(ts, np.arange(m))
    np.testing.assert_allclose(d, frontier_numpy(r, g), rtol=1e-7)
    assert np.isfinite(d).all() and (d >= 0).all()


def test_frontier_tail_and_timestamps():
    rng = np.random.default_rng(9)
    r = rng.normal(0, 1e-3, 1005)
    r[-1] = NAN                      # in the dropped tail: never examined
    ts, d = qv.distances_to_frontier(r, 200, timestamps=np.arange(1000, 2005, dtype=np.int64))
    np.testing.assert_array_equal(ts, [1000, 1200, 1400, 1600, 1800])
    assert len(d) == 5
    ts, _ = qv.distances_to_frontier(r[::-1][1:1001][::-1].copy()[::2], 100)   # strided view of r
    assert len(ts) == 5


@pytest.mark.parametrize("args, kw, msg", [
    ((np.ones(10), 0), {}, "输入参数错误: group_size必须大于0"),
    ((np.ones(0), 3), {}, "输入参数错误: 输入序列不能为空"),
    ((np.ones(10), 5), {"timestamps": np.arange(11)}, "输入参数错误: 时间戳长度11与输入序列长度10不一致"),
    ((np.ones(1005), 10), {"drop_last": False}, "输入参数错误: 输入长度1005不能被group_size=10整除"),
    ((np.ones(10), 11), {}, "输入参数错误: 分块后没有完整的数据块"),
    ((np.array([1.0, NAN, INF, 2.0]), 2), {}, "输入参数错误: 聚合数据中包含2个非有限值\\(NaN/Inf\\)，请先清理或填补输入序列"),
    ((np.ones(10), 1), {}, "输入参数错误: 块大小1必须大于自由度调整1"),
    ((np.zeros(40), 4), {}, "数值计算错误: Δ <= 0 \\(Δ = 0.00e0\\)，数据可能病态，建议增大ridge"),
])
def test_frontier_errors(args, kw, msg):
    with pytest.raises(ValueError, match=f"^{msg}$"):
        qv.distances_to_frontier(*args, **kw)


def test_frontier_ridge_search_message():
    # three identical blocks of huge values: S has rank one and ridges up to 1e-5 are lost in its rounding
    r = np.tile(np.array([1.0, -1.0, 2.0, -2.0]) * 1e10, 3)
    msg = "^线性代数计算失败: 协方差矩阵不是正定的，即使在岭化系数增大到1.00e-5后仍然失败，建议检查输入数据或增大ridge参数$"
    for ridge in (0.0, -1.0, NAN):
        with pytest.raises(ValueError, match=msg):
            qv.distances_to_frontier(r, 4, ridge=ridge)
    # with the default ridge the scaled attempts succeed, and the identical blocks leave no frontier
    with pytest.raises(ValueError, match="^数值计算错误: Δ <= 0"):
        qv.distances_to_frontier(r, 4)


def test_frontier_argument_types():
    with pytest.raises(TypeError):
        qv.distances_to_frontier(np.ones((4, 4)), 2)
    with pytest.raises(TypeError):
        qv.distances_to_frontier(np.ones(8, dtype=np.int64), 2)
    with pytest.raises(TypeError):
        qv.distances_to_frontier(np.ones(8), 2, timestamps=np.ones(8))
    with pytest.raises(TypeError):
        qv.distances_to_frontier(np.ones(8), 2, drop_last=None)
    assert "KKT" in qv.distances_to_frontier.__doc__


# ---------------------------------------------------------------- divergence

def tick_series(n, seed, p_move=0.5):
    rng = np.random.default_rng(seed)
    steps = rng.choice([-0.01, 0.01], size=n) * (rng.random(n) < p_move)
    price = np.round(10 + np.cumsum(steps), 2)
    volume = rng.integers(1, 100, size=n).astype(float) * 100
    return price.tolist(), volume.tolist()


@pytest.fixture(scope="module")
def ticks():
    return tick_series(2400, 21)


def test_change_records_example():
    # the records (1, 3) and (-1, 7) of the spec's example are too few for a result
    assert qv.compute_divergence([10, 10, 11, 11, 10], [1, 2, 3, 4, 5], [10], [10, 20, 30]) == []


def test_divergence_layout(ticks):
    price, volume = ticks
    out = qv.compute_divergence(price, volume, [50, 100, 5000 % 1025], [10, 20, 30])
    assert len(out) == 195 * 3
    v = np.array(out)
    # window 5000 % 1025 = 900 is not below l here (about 1200 moves, trimmed): NaN rows of that window
    per_space = [3, 3, 2, 2, 3]
    off = 0
    for nd in per_space:
        block = v[off:off + 45 * nd].reshape(3, 15 * nd)
        assert np.isfinite(block[0]).any()
        off += 45 * nd
    assert off == len(v)


def test_divergence_short_inputs(ticks):
    price, volume = ticks
    assert qv.compute_divergence(price, volume, [], [10, 20, 30]) == []
    assert qv.compute_divergence(price, [], [10], [10, 20, 30]) == []
    assert qv.compute_divergence(price[:1], volume[:1], [10], [10, 20, 30]) == []
    assert qv.compute_divergence(price, volume, [10, 1025], [10, 20, 30]) == []
    assert qv.compute_divergence([10.0] * 500, volume[:500], [10], [10, 20, 30]) == []


def test_divergence_debug_theta_matches_summary(ticks):
    price, volume = ticks
    out = np.array(qv.compute_divergence(price, volume, [80], [25, 50, 75]))
    for s, d in [(0, 0), (1, 1), (0, 2), (3, 1), (4, 0)]:
        th = np.array(qv.debug_theta(price, volume, s, 80, 25.0, d))
        assert len(th) >= 10 and (th >= 0).all() and (th <= 90 + 1e-9).all()
        C = [0, 3, 6, 8, 10][s]
        nd = [3, 3, 2, 2, 3][s]
        row = out[15 * C + 5 * d:15 * C + 5 * d + 5]   # k = 0, one window
        t3 = len(th) // 3
        want = [th.mean(), th.std(), (th < 30).mean(), (th > 60).mean(), th[-t3:].mean() - th[:t3].mean()]
        np.testing.assert_allclose(row, want, rtol=1e-12)
    assert qv.debug_theta(price, volume, 7, 80, 25.0, 0) == qv.debug_theta(price, volume, 4, 80, 25.0, 0)
    assert qv.debug_theta(price, volume, 0, 80, 25.0, 3) == []
    assert qv.debug_theta(price, volume, 2, 80, 25.0, 2) == []
    assert qv.debug_theta(price, volume, 0, 1025, 25.0, 0) == []
    assert qv.debug_theta(price, volume, 0, 1024, 25.0, 0) == []     # not below l


def test_debug_compare_thetas_rows():
    price, volume = tick_series(800, 5)    # between 201 and 500 records kept
    out = qv.debug_compare_thetas(price, volume)
    assert len(out) == 156
    rows = np.array(out).reshape(-1, 4)
    assert (rows[:, 0] == rows[:, 1]).all() and (rows[:, 2:] == 0).all() and rows[:, 0].sum() > 0
    assert qv.debug_compare_thetas(*tick_series(300, 5)) == []


def test_divergence_bad_inputs_are_value_errors(ticks):
    price, volume = ticks
    with pytest.raises(ValueError, match="volume"):
        qv.compute_divergence(price, volume[:-1], [50], [10, 20, 30])
    with pytest.raises(ValueError, match="窗口"):
        qv.compute_divergence(price, volume, [50, 0], [10, 20, 30])
    with pytest.raises(ValueError, match="pcts"):
        qv.compute_divergence(price, volume, [50], [10, 20])
    bad = list(volume)
    bad[100] = NAN
    with pytest.raises(ValueError, match="NaN"):
        qv.compute_divergence(price, bad, [50], [10, 20, 30])
    with pytest.raises(ValueError, match="volume"):
        qv.debug_theta(price, volume[:10], 0, 50, 10.0, 0)
    with pytest.raises(ValueError, match="窗口"):
        qv.debug_theta(price, volume, 0, 0, 10.0, 0)
    with pytest.raises(ValueError, match="volume"):
        qv.debug_compare_thetas(price, volume[:10])
    with pytest.raises(OverflowError):
        qv.compute_divergence(price, volume, [-1], [10, 20, 30])


def test_divergence_infinite_point_leaves_no_trace(ticks):
    """A level volume of -1 gives an infinite y in space 0; windows that no longer hold it are unaffected."""
    price, volume = ticks
    base = qv.debug_theta(price, volume, 0, 60, 20.0, 0)
    v = list(volume)
    # the first level's volume is volume[0] plus the volumes of the ticks before the first move
    first_move = next(m for m in range(1, len(price)) if abs(price[m] - price[m - 1]) > 1e-8)
    v[0] = -1.0 - sum(volume[1:first_move])
    got = qv.debug_theta(price, v, 0, 60, 20.0, 0)
    assert len(got) > 0
    # the point is index 0: only the first window's angles may differ, later ones are the same
    assert len(got) >= len(base) - 5
    tail = min(len(base), len(got)) - 5
    np.testing.assert_allclose(got[-tail:], base[-tail:], rtol=1e-7)


# ---------------------------------------------------------------- affine centroid and series statistics

def test_affine_centroid_example():
    out = qv.compute_affine_centroid([[10.00, 9.99]], [[100, 200]], [[10.01, 10.02]], [[150, 50]])
    v = [row[0] for row in out]
    assert len(out) == 18
    assert v[0] == pytest.approx(-0.0020833, abs=1e-6)
    assert v[4] == pytest.approx(-0.2) and v[5] == pytest.approx(0.2)
    assert v[12] == pytest.approx(0.01) and v[13] == 500
    assert v[14] == pytest.approx(0.0, abs=1e-9) and v[15] == pytest.approx(-0.069444, abs=1e-6)
    assert math.isnan(v[8])        # level 3 does not exist


def test_affine_centroid_special_snapshots():
    out = qv.compute_affine_centroid([[10.0, 9.99], [0.0], [10.0]], [[0, 200], [1], [5]],
                                     [[10.01], [10.01], [11.0]], [[150], [1], [5]])
    s0 = [row[0] for row in out]
    assert s0[4] == -1.0 and math.isnan(s0[6]) and s0[13] == 350
    assert all(math.isnan(row[1]) for row in out)           # level-1 bid price 0
    s2 = [row[2] for row in out]
    assert math.isnan(s2[14]) and math.isnan(s2[17]) and not math.isnan(s2[0])  # slices hold no level
    assert qv.compute_affine_centroid([], [], [], []) == [[] for _ in range(18)]


@pytest.mark.parametrize("args, msg", [
    (([[10.0]], [], [[10.1]], [[1.0]]), "bid_vols"),
    (([[10.0], [10.0]], [[1.0], [1.0]], [[10.1]], [[1.0]]), "ask_prices"),
    (([[10.0, 9.9]], [[1.0]], [[10.1]], [[1.0]]), "bid_vols"),
    (([[10.0]], [[1.0]], [[10.1]], [[]]), "ask_vols"),
])
def test_affine_centroid_short_lists_are_value_errors(args, msg):
    with pytest.raises(ValueError, match=msg):
        qv.compute_affine_centroid(*args)


@pytest.mark.parametrize("series, want", [
    ([1, 2, 3, 4], []),
    ([1, NAN, 2, INF, 3, 4, 5], [3.0, math.sqrt(2), 3.0, 1.0, 1.0, NAN, 3.0, NAN]),
    ([1, 2, 3, 4, 5, 6, 7], [4.0, 2.0, 4.0, 1.0, 1.5, 0.5, 5.5, 0.5]),
    ([0, 0, -1, 1, 2], [0.4, np.std([0, 0, -1, 1, 2]), 0.8, 0.4, 0.0, NAN, -1.0, NAN]),
])
def test_ts_stats(series, want):
    got = qv.compute_ts_stats(series)
    np.testing.assert_allclose(got, want, rtol=1e-15)


def test_divergence_window_not_below_kept_records_is_nan():
    price, volume = tick_series(800, 5)     # between 201 and 500 records kept
    v = np.array(qv.compute_divergence(price, volume, [100, 600], [10, 20, 30]))
    assert len(v) == 390
    off = 0
    for nd in [3, 3, 2, 2, 3]:
        block = v[off:off + 30 * nd].reshape(2, 15 * nd)
        assert np.isnan(block[1]).all() and not np.isnan(block[0]).all()
        # a series with fewer than 10 angles gives a NaN row; present rows are angles in [0, 90]
        rows = block[0].reshape(-1, 5)
        ok = ~np.isnan(rows[:, 0])
        assert ((rows[ok, 0] >= 0) & (rows[ok, 0] <= 90)).all()
        assert ((rows[ok, 2] + rows[ok, 3]) <= 1 + 1e-12).all()
        off += 30 * nd
