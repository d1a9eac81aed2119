"""Tick-series analytics: DTW distances, transfer entropy, trends, Lyapunov exponent, half-move times,
follow groups and local peaks."""
import math
import os
import subprocess
import sys

import numpy as np
import pytest
import scipy.stats

import quelvan as qv

NAN = float("nan")
INF = float("inf")


def plain_dtw(a, b, radius=None):
    """The textbook O(n m) table with |a - b| cost and a NaN-ignoring minimum."""
    n, m = len(a), len(b)
    d = np.full((n + 1, m + 1), np.inf)
    d[0, 0] = 0.0
    for i in range(1, n + 1):
        for j in range(1, m + 1):
            if radius is not None and abs(i - j) > radius:
                continue
            d[i, j] = abs(a[i - 1] - b[j - 1]) + np.fmin(np.fmin(d[i - 1, j], d[i, j - 1]), d[i - 1, j - 1])
    return d[n, m]


DTW_FUNCS = [qv.dtw_distance, qv.fast_dtw_distance, qv.super_dtw_distance]


# ---------------------------------------------------------------- DTW


@pytest.mark.parametrize("fn", DTW_FUNCS)
def test_dtw_worked_example_and_single_elements(fn):
    assert fn([1, 2, 3, 4], [1, 2]) == 3.0
    assert fn([1.5], [4.0]) == 2.5
    assert fn((1.0, 2.0), np.array([1.0, 2.0])) == 0.0


def test_dtw_empty_series_per_function():
    assert qv.dtw_distance([], []) == 0.0
    assert qv.dtw_distance([], [1.0]) == INF and qv.dtw_distance([1.0], []) == INF
    assert math.isnan(qv.fast_dtw_distance([], [1.0])) and math.isnan(qv.fast_dtw_distance([1.0], []))
    assert qv.super_dtw_distance([], [1.0]) == 0.0


def test_dtw_radius_and_band_widening():
    a, b = [1, 2, 3, 4], [1, 2]
    assert qv.dtw_distance(a, b, radius=1) == INF
    assert qv.fast_dtw_distance(a, b, radius=1) == 3.0  # candidate 1 skipped, widened to 2
    assert qv.super_dtw_distance(a, b, radius=1) == INF
    rng = np.random.default_rng(3)
    x, y = rng.normal(size=30), rng.normal(size=25)
    for fn in DTW_FUNCS:
        assert fn(x, y, radius=30) == pytest.approx(plain_dtw(x, y), rel=0, abs=0)
    for r in (0, 2, 7):
        assert qv.dtw_distance(x, y, radius=r) == plain_dtw(x, y, r)
        assert qv.super_dtw_distance(x, y, radius=r) == plain_dtw(x, y, r)
    # Rows whose band lies wholly beyond the last column leave nothing behind from earlier rows.
    assert qv.dtw_distance(a, b, radius=0) == INF and qv.super_dtw_distance(a, b, radius=0) == INF
    assert qv.dtw_distance(np.arange(40.0), np.arange(3.0), radius=2) == INF


def test_unbanded_dtw_matches_plain_table():
    rng = np.random.default_rng(0)
    for n, m in [(1, 7), (13, 5), (40, 40), (57, 31), (4, 90), (90, 4), (3, 3)]:
        a, b = rng.normal(size=n), rng.normal(size=m)
        expected = plain_dtw(a, b)
        assert qv.dtw_distance(a, b) == expected
        assert qv.fast_dtw_distance(a, b) == expected
        assert qv.super_dtw_distance(a, b) == expected
        assert qv.super_dtw_distance(b, a) == expected


def widened_dtw(a, b, r):
    """fast_dtw_distance's band widening over the full-table distance."""
    d, last, longest = qv.dtw_distance(a, b, radius=r), r, max(len(a), len(b))
    for candidate in (longest // 4, longest // 2, longest):
        if r is None or not math.isinf(d):
            break
        if candidate > last:
            last, d = candidate, qv.dtw_distance(a, b, radius=candidate)
    return d


def test_two_row_dtw_blocks_match_row_by_row_fill():
    # Long series run many rows at once; dtw_distance fills row by row, and the cells must agree bit for bit,
    # with or without a time limit.
    rng = np.random.default_rng(11)
    for n, m in [(16, 40), (31, 17), (32, 33), (65, 100), (97, 64), (200, 150)]:
        a, b = rng.normal(size=n) * 1e3, np.round(rng.normal(size=m), 1)
        for r in (None, 0, 5, 20, 31, abs(n - m), abs(n - m) + 9, 500):
            expected = widened_dtw(a, b, r)
            assert qv.fast_dtw_distance(a, b, radius=r) == expected
            assert qv.fast_dtw_distance(a, b, radius=r, timeout_seconds=60.0) == expected
            rows, cols = (b, a) if n > m else (a, b)
            expected = qv.dtw_distance(rows, cols, radius=r)
            for x, y in ((a, b), (b, a)):
                assert qv.super_dtw_distance(x, y, radius=r) == expected
                assert qv.super_dtw_distance(x, y, radius=r, timeout_seconds=60.0) == expected
        if n * m <= 10_000:
            assert qv.fast_dtw_distance(a, b) == plain_dtw(a, b)
    # The best path runs down column 1, then along the band's left edge, where blocks start mid-row.
    edge = np.random.default_rng(11)
    y = edge.normal(size=60)
    x = np.concatenate([edge.normal(size=40), y])
    assert qv.fast_dtw_distance(x, y, radius=40) == plain_dtw(x, y, 40)
    for fn in (qv.fast_dtw_distance, qv.super_dtw_distance):
        with pytest.raises(ValueError):
            fn(x, y, timeout_seconds=-1.0)
    x, y = rng.normal(size=70), rng.normal(size=45)
    for bad in (INF, -INF, NAN):
        x[20] = bad
        for fn in DTW_FUNCS:
            assert fn(x, y) == plain_dtw(x, y) or math.isnan(fn(x, y)) and math.isnan(plain_dtw(x, y))


def test_super_dtw_threshold_and_lower_bound():
    a, b = [1, 2, 3, 4], [1, 2]
    assert qv.super_dtw_distance(a, b, early_termination_threshold=0.5) == INF
    assert qv.super_dtw_distance(a, b, lower_bound_pruning=False, early_termination_threshold=0.5) == 3.0
    # A final distance above the threshold is returned when no row minimum exceeded it.
    assert qv.super_dtw_distance([1, 2], [1, 2, 3, 4], early_termination_threshold=2.5) == 3.0
    with pytest.raises(TypeError):
        qv.super_dtw_distance(a, b, lower_bound_pruning=None)


def test_dtw_nan_elements():
    a = [1.0, NAN, 3.0]
    assert qv.dtw_distance(a, [1.0, 3.0]) == INF
    assert math.isnan(qv.dtw_distance([1.0, 3.0, NAN], [1.0, 3.0]))
    assert math.isnan(qv.dtw_distance([1.0, 3.0], [1.0, NAN]))
    rng = np.random.default_rng(5)
    x, y = rng.normal(size=12), rng.normal(size=9)
    x[4] = NAN
    for fn in DTW_FUNCS:
        assert fn(x, y) == plain_dtw(x, y)


@pytest.mark.parametrize("fn, message", [(qv.dtw_distance, "DTW距离计算超时("),
                                         (qv.fast_dtw_distance, "快速DTW距离计算超时("),
                                         (qv.super_dtw_distance, "超级DTW距离计算超时(")])
def test_dtw_time_limits(fn, message):
    with pytest.raises(ValueError) as err:
        fn([1.0, 2.0, 3.0], [1.0, 2.0], timeout_seconds=-1.0)
    text = str(err.value)
    assert text.startswith(message) and text.endswith("s)") and "e" not in text[len(message):-2]
    assert fn([1, 2, 3, 4], [1, 2], timeout_seconds=NAN) == 3.0
    assert fn([1, 2, 3, 4], [1, 2], timeout_seconds=None) == 3.0
    assert fn(np.arange(300.0), np.arange(200.0), timeout_seconds=60.0) == plain_dtw(np.arange(300.0),
                                                                                     np.arange(200.0))


def test_dtw_argument_conversion():
    with pytest.raises(OverflowError):
        qv.dtw_distance([1.0], [1.0], radius=-1)
    with pytest.raises(TypeError):
        qv.dtw_distance("abc", [1.0])
    assert qv.dtw_distance([1.0, 2.0], [1.0, 2.0], radius=2**63) == 0.0


# ---------------------------------------------------------------- rolling DTW


def zscores(v):
    """Population z-scores with sums taken in order (as the native code does)."""
    v = [float(x) for x in v]
    mean = sum(v) / len(v)
    var = sum((x - mean) * (x - mean) for x in v) / len(v)
    return var, [(x - mean) / math.sqrt(var) for x in v] if var > 0 else None


def rolling_reference(son, dragon, times, minute_back):
    tmpl = zscores(dragon)[1]
    w = minute_back * 60_000_000_000.0
    out = np.full(len(son), np.nan)
    for k in range(len(son)):
        t = times[k]
        win = [son[i] for i in range(k + 1) if t - w < times[i] <= t]
        if len(win) < 2 or len(tmpl) < 2:
            continue
        v, z = zscores(win)
        if not v > 0:
            continue
        out[k] = plain_dtw(z, tmpl)
    return out


def test_rolling_dtw_matches_reference_sorted_and_unsorted():
    rng = np.random.default_rng(1)
    n = 120
    times = np.cumsum(rng.integers(1, 4, size=n)).astype(float) * 1e9
    son = np.cumsum(rng.normal(size=n))
    dragon = rng.normal(size=8)
    got = qv.rolling_dtw_distance(son, dragon, times, 0.25)
    np.testing.assert_array_equal(got, rolling_reference(son, dragon, times, 0.25))
    assert math.isnan(got[0])
    shuffled = times.copy()
    rng.shuffle(shuffled)
    shuffled[5] = np.nan
    np.testing.assert_array_equal(qv.rolling_dtw_distance(son, dragon, shuffled, 0.25),
                                  rolling_reference(son, dragon, shuffled, 0.25))


def test_rolling_dtw_edges():
    empty = np.array([])
    assert qv.rolling_dtw_distance(empty, np.array([1.0, 2.0]), empty, 1.0).shape == (0,)
    with pytest.raises(ValueError, match="son和exchtime长度必须相同"):
        qv.rolling_dtw_distance(np.ones(3), np.ones(3), np.ones(2), 1.0)
    times = np.arange(6) * 1e9
    son = np.array([1.0, 2.0, 4.0, 1.0, 1.0, 1.0])
    for mb in (0.0, -1.0, NAN):
        assert np.isnan(qv.rolling_dtw_distance(son, np.array([1.0, 2.0, 3.0]), times, mb)).all()
    out = qv.rolling_dtw_distance(son, np.array([1.0, 2.0, 4.0]), times, 0.04)  # windows of 3 rows
    assert out[2] == 0.0  # the window equals the template
    assert math.isnan(out[5])  # a constant window
    assert np.isnan(qv.rolling_dtw_distance(son, np.array([2.0, 2.0]), times, 1.0)).all()
    assert np.isnan(qv.rolling_dtw_distance(son, np.array([2.0]), times, 1.0)).all()


# ---------------------------------------------------------------- transfer entropy


def test_transfer_entropy_worked_examples():
    assert qv.transfer_entropy([1, 2, 3, 4], [1, 2, 3, 4], 0, 2) == 0.0
    assert qv.transfer_entropy_safe([1, 2, 3, 4], [1, 2, 3, 4], 0, 2) == 2.0
    assert qv.transfer_entropy([1.0, 2.0, 3.0], [3.0, 1.0, 2.0], 0, 5) == 0.0  # fewer values than levels
    for fn in (qv.transfer_entropy, qv.transfer_entropy_safe):
        assert fn([1.0, 2.0, 3.0], [1.0, 2.0, 3.0], 3, 2) == 0.0
    assert qv.transfer_entropy_safe([NAN, NAN], [1.0, 2.0], 0, 2) == 0.0
    # A NaN in x drops the position from both series; extra values of the longer one are ignored.
    assert qv.transfer_entropy_safe([1, NAN, 2, 3, 4], [1, 9, 2, 3, 4, 7, 8], 0, 2) == 2.0


def test_transfer_entropy_tied_pair_stays_finite():
    # Level 1 of x never occurs among the y levels: the x level's own count divides instead of giving -inf.
    assert qv.transfer_entropy([1, 2], [5, 5], 1, 2) == 0.0
    assert qv.transfer_entropy_safe([1, 2], [5, 5], 1, 2) == 0.0


def te_reference(x, y, k, c):
    """The score as defined for data where every x level occurs among the y levels."""
    def levels(v):
        order = np.argsort(v, kind="stable")
        chunk = len(v) // c
        out = np.empty(len(v))
        for q, pos in enumerate(order):
            out[pos] = c if chunk == 0 else min(q // chunk, c - 1) + 1
        return out
    xs, ys = levels(np.asarray(x, float)), levels(np.asarray(y, float))
    n = len(x)
    pairs = [(xs[t - k], ys[t]) for t in range(k, n)]
    joint, ny = {}, {}
    for a, b in pairs:
        joint[(a, b)] = joint.get((a, b), 0) + 1
        ny[b] = ny.get(b, 0) + 1
    acc = {}
    for a, b in pairs:
        acc[(a, b)] = acc.get((a, b), 0.0) + joint[(a, b)] / ny[a]
    return sum(cnt / (n - k) * math.log2(acc[p] / ny[p[1]]) for p, cnt in sorted(joint.items()))


def test_transfer_entropy_matches_definition_on_ordinary_data():
    rng = np.random.default_rng(7)
    x = rng.normal(size=300)
    y = np.roll(x, 2) + 0.5 * rng.normal(size=300)
    for k, c in [(1, 3), (2, 4), (0, 2)]:
        assert qv.transfer_entropy(x, y, k, c) == pytest.approx(te_reference(x, y, k, c), rel=1e-12)


def test_transfer_entropy_refuses_bad_shapes_and_levels():
    with pytest.raises(ValueError):
        qv.transfer_entropy([1.0, 2.0, 3.0], [1.0, 2.0, 3.0], 0, 0)
    with pytest.raises(ValueError):
        qv.transfer_entropy_safe([1.0, 2.0, 3.0], [1.0, 2.0, 3.0], 0, 0)
    assert qv.transfer_entropy_safe([1.0], [1.0], 1, 0) == 0.0  # too little data answers before binning
    with pytest.raises(ValueError):
        qv.transfer_entropy([1.0, 2.0, 3.0], [1.0, 2.0], 1, 2)
    with pytest.raises(OverflowError):
        qv.transfer_entropy([1.0], [1.0], -1, 2)


def test_transfer_entropy_orders_nan_after_every_number():
    x = [3.0, NAN, 1.0, 2.0, NAN, 5.0, 4.0, 0.5]
    y = [1.0, 2.0, 4.0, 3.0, 5.0, 7.0, 6.0, 8.0]
    as_largest = [v if not math.isnan(v) else 1e300 for v in x]
    assert qv.transfer_entropy(x, y, 1, 3) == qv.transfer_entropy(as_largest, y, 1, 3)


# ---------------------------------------------------------------- trends


@pytest.mark.parametrize("values, expected", [
    ([1.0, 2.0, 3.0, 4.0], 1.0), ([4, 3, 2, 1], -1.0), ([1, 1, 1, 1], 0.0), ([], 0.0),
    ([1.0, NAN, 3.0], 1.0), ([NAN, 2.0, INF], 0.0), ((1, 2, 3), 1.0), (np.arange(5, dtype=np.int64), 1.0),
])
def test_trend_values(values, expected):
    assert qv.trend(values) == pytest.approx(expected, abs=1e-15)


def test_trend_conversion_errors():
    with pytest.raises(TypeError, match=r"^List elements must be numeric \(float or int\)$"):
        qv.trend([1.0, "a"])
    with pytest.raises((TypeError, ValueError)):
        qv.trend("abc")


def test_trend_matches_scipy_pearsonr():
    rng = np.random.default_rng(11)
    for n in (3, 17, 1000):
        v = np.cumsum(rng.normal(size=n))
        ref = scipy.stats.pearsonr(v, np.arange(1, n + 1)).statistic
        assert qv.trend(v.tolist()) == pytest.approx(ref, rel=1e-12)
        assert qv.trend_fast(v) == pytest.approx(ref, rel=1e-9)
        assert qv.trend_2d(v[:, None], 0)[0] == pytest.approx(ref, rel=1e-12)


def test_trend_fast_edges():
    assert qv.trend_fast(np.array([1.0, 2.0, 3.0])) == pytest.approx(1.0)
    assert qv.trend_fast(np.array([5.0])) == 0.0
    assert qv.trend_fast(np.array([])) == 0.0
    assert math.isnan(qv.trend_fast(np.array([1.0, NAN, 3.0])))
    assert qv.trend_fast(np.arange(10.0)[::3]) == pytest.approx(1.0)


def test_trend_2d_axes():
    arr = np.array([[1.0, 2, 3, 4], [4, 3, 2, 1], [1, 3, 2, 4]])
    assert qv.trend_2d(arr, 1) == pytest.approx([1.0, -1.0, 0.8])
    assert qv.trend_2d(arr, 0) == pytest.approx([qv.trend(arr[:, j].tolist()) for j in range(4)])
    assert qv.trend_2d(arr.T.copy().T, 1) == pytest.approx([1.0, -1.0, 0.8])
    with pytest.raises(ValueError, match="^axis must be 0 or 1$"):
        qv.trend_2d(arr, 2)
    assert qv.trend_2d(np.empty((0, 3)), 1) == []
    assert qv.trend_2d(np.empty((2, 0)), 1) == [0.0, 0.0]


# ---------------------------------------------------------------- Lyapunov exponent


def test_lyapunov_short_and_degenerate_series():
    for n in (0, 3, 5):
        r = qv.calculate_lyapunov_exponent(np.arange(float(n)))
        assert (r["optimal_m"], r["optimal_tau"], r["phase_space_size"], r["data_length"]) == (2, 1, 0, n)
        assert math.isnan(r["lyapunov_exponent"]) and r["divergence_sequence"].shape == (0,)
    r = qv.calculate_lyapunov_exponent(np.full(50, 3.0))
    assert math.isnan(r["lyapunov_exponent"]) and r["phase_space_size"] > 0
    r = qv.calculate_lyapunov_exponent(np.sin(np.arange(300) * 0.2), max_t=2)
    assert math.isnan(r["r_squared"])


def test_lyapunov_result_layout_and_methods():
    x = np.sin(np.arange(400) * 0.37) + np.random.default_rng(2).normal(size=400) * 0.05
    r = qv.calculate_lyapunov_exponent(x)
    assert list(r) == ["lyapunov_exponent", "divergence_sequence", "optimal_m", "optimal_tau", "method_used",
                       "intercept", "r_squared", "phase_space_size", "data_length"]
    assert r["method_used"] == "auto" and r["data_length"] == 400 and len(r["divergence_sequence"]) >= 2
    k = np.arange(1, len(r["divergence_sequence"]) + 1)
    slope, intercept = np.polyfit(k, r["divergence_sequence"], 1)
    assert r["lyapunov_exponent"] == pytest.approx(slope, rel=1e-9, abs=1e-12)
    assert r["intercept"] == pytest.approx(intercept, rel=1e-9)
    foo = qv.calculate_lyapunov_exponent(x, "foo")
    assert foo["method_used"] == "foo" and foo["lyapunov_exponent"] == r["lyapunov_exponent"]
    assert qv.calculate_lyapunov_exponent(x, _fnn_rtol=99.0, _fnn_atol=-3.0)["lyapunov_exponent"] == \
        r["lyapunov_exponent"]
    for method in ("autocorrelation", "mutual_info"):
        assert qv.calculate_lyapunov_exponent(x, method)["method_used"] == method


def test_lyapunov_manual_parameters_are_clamped():
    x = np.random.default_rng(4).normal(size=100)
    with pytest.raises(ValueError, match="手动模式下必须指定m和tau参数"):
        qv.calculate_lyapunov_exponent(x, "manual", m=3)
    assert qv.calculate_lyapunov_exponent(x, "manual", m=1, tau=1)["optimal_m"] == 2
    assert qv.calculate_lyapunov_exponent(x, "manual", m=15, tau=1)["optimal_m"] == 10
    assert qv.calculate_lyapunov_exponent(x, "manual", m=2, tau=90)["optimal_tau"] == 20
    small = qv.calculate_lyapunov_exponent(np.random.default_rng(4).normal(size=15))
    assert (small["optimal_m"], small["optimal_tau"]) == (2, 1)
    assert qv.calculate_lyapunov_exponent(x, "manual", m=2**40, tau=2**40)["optimal_m"] <= 10
    with pytest.raises(ValueError, match="mi_bins"):
        qv.calculate_lyapunov_exponent(x, mi_bins=0)


# ---------------------------------------------------------------- half-move times

HALF = [qv.find_half_extreme_time, qv.fast_find_half_extreme_time, qv.super_find_half_extreme_time]
ALL_HALF = HALF + [qv.find_half_energy_time]


def chosen_move(direction, up, down):
    """(sign, half-move target), "nan" when the asked-for direction never moved, None when the row keeps the
    window (no move at all)."""
    if direction == "pos":
        return (1, 0.5 * up) if up > 0 else "nan"
    if direction == "neg":
        return (-1, -0.5 * down) if down > 0 else "nan"
    sign, ext = (1, up) if up > down else (-1, down)
    return (sign, sign * 0.5 * ext) if ext > 0 else None


def per_tick_reference(times, prices, window, entry):
    """What every half-move member shares: times in seconds, NaN for an unusable start price, otherwise
    entry(s, i, p), where None keeps `window`."""
    s = np.asarray(times) / 1e9
    n = len(s)
    out = [window] * n
    for i in range(n):
        p = prices[i]
        if not math.isfinite(p):
            out[i] = NAN
            continue
        value = entry(s, i, p)
        if value is not None:
            out[i] = value
    return out


def half_extreme_reference(times, prices, window=5.0, direction="ignore"):
    def entry(s, i, p):
        n = len(s)
        ks = []
        for k in range(i, n):
            if s[k] - s[i] > window:
                break
            if math.isfinite(prices[k]):
                ks.append(k)
        rel = {k: (prices[k] - p) / p for k in ks}
        up = max([0.0] + [r for r in rel.values() if r > 0])
        down = max([0.0] + [-r for r in rel.values() if -r > 0])
        move = chosen_move(direction, up, down)
        if move is None:
            return None
        if move == "nan":
            return NAN
        sign, target = move
        for k in ks:
            if (rel[k] >= target) if sign > 0 else (rel[k] <= target):
                return s[k] - s[i]
        return None

    return per_tick_reference(times, prices, window, entry)


def test_half_extreme_matches_reference_on_random_ticks():
    rng = np.random.default_rng(8)
    times = np.cumsum(rng.integers(100_000_000, 2_000_000_000, size=400)).astype(float)
    prices = 10 + np.cumsum(rng.normal(scale=0.01, size=400))
    prices[[7, 50]] = [NAN, INF]
    for d in ("ignore", "pos", "neg"):
        np.testing.assert_array_equal(qv.find_half_extreme_time(times, prices, 5.0, d),
                                      half_extreme_reference(times, prices, 5.0, d))


def test_fast_and_parallel_agree_with_reference_on_monotone_moves():
    rng = np.random.default_rng(9)
    times = np.cumsum(rng.integers(1, 3_000_000_000, size=3000)).astype(float)
    prices = 10 + np.cumsum(rng.random(3000) * 0.01)  # strictly rising: every window is monotone
    ref = qv.find_half_extreme_time(times, prices)
    # The fast members never see tick i itself, so a lone tick keeps time_window where both agree anyway.
    assert qv.fast_find_half_extreme_time(times, prices) == ref
    assert qv.super_find_half_extreme_time(times, prices) == ref


def test_half_move_window_edge_is_inclusive():
    inside = np.array([0.0, 5e9])
    outside = np.array([0.0, 5e9 + 1])
    prices = np.array([10.0, 11.0])
    for fn in HALF:
        assert fn(inside, prices)[0] == 5.0
        assert fn(outside, prices)[0] == 5.0  # kept time_window: nothing inside
        assert fn(inside, prices, 5.0, "pos")[0] == 5.0
    assert math.isnan(qv.find_half_extreme_time(outside, prices, 5.0, "pos")[0])
    assert qv.fast_find_half_extreme_time(outside, prices, 5.0, "pos")[0] == 5.0
    assert qv.find_half_energy_time(inside, prices)[0] == 5.0  # the end tick at exactly 5 s is reached there
    three = np.array([0.0, 1e9, 5e9 + 1])
    assert qv.find_half_energy_time(three, np.array([10.0, 10.0, 11.0]))[0] == 5.0  # half never reached in window


@pytest.mark.parametrize("fn", ALL_HALF)
def test_half_move_common_edges(fn):
    assert fn(np.array([]), np.array([])) == []
    t = np.arange(5) * 1e9
    out = fn(t, np.array([10.0, NAN, 10.5, INF, 10.2]))
    assert math.isnan(out[1]) and math.isnan(out[3])
    assert all(math.isnan(v) for v in fn(t, np.full(5, 10.0), timeout_seconds=-1.0))
    with pytest.raises(ValueError):
        fn(t, np.ones(4))
    assert len(fn(t, np.ones(9))) == 5  # extra prices are ignored
    with pytest.raises(TypeError):
        fn(t, np.ones(5), None)


def test_half_move_single_tick_and_constant_prices():
    one_t, one_p = np.array([0.0]), np.array([10.0])
    assert qv.find_half_extreme_time(one_t, one_p) == [5.0]
    assert math.isnan(qv.find_half_extreme_time(one_t, one_p, 5.0, "pos")[0])
    for fn in (qv.fast_find_half_extreme_time, qv.super_find_half_extreme_time):
        for d in ("ignore", "pos", "neg"):
            assert fn(one_t, one_p, 5.0, d) == [5.0]
    assert qv.find_half_energy_time(one_t, one_p) == [0.0]
    t = np.arange(4) * 1e9
    flat = np.full(4, 10.0)
    for fn in HALF:
        assert fn(t, flat) == [5.0] * 4
    assert all(math.isnan(v) for v in qv.find_half_extreme_time(t, flat, 5.0, "neg"))
    assert qv.fast_find_half_extreme_time(t, flat, 5.0, "neg")[3] == 5.0
    assert qv.find_half_energy_time(t, flat) == [0.0] * 4
    t2 = np.arange(8) * 1e9
    energy_pos = qv.find_half_energy_time(t2, np.full(8, 10.0), 5.0, "pos")
    assert all(math.isnan(v) for v in energy_pos[:3]) and energy_pos[3:] == [0.0] * 5


def test_half_move_direction_and_ties():
    t = np.arange(3) * 1e9
    tie = np.array([10.0, 11.0, 9.0])  # +10% and -10%: the fall wins
    assert qv.find_half_extreme_time(t, tie)[0] == 2.0
    assert qv.find_half_extreme_time(t, tie, 5.0, "pos")[0] == 1.0
    assert qv.find_half_extreme_time(t, tie, 5.0, "POS") == qv.find_half_extreme_time(t, tie)


def test_half_move_seconds_given_as_nanoseconds_collapse_the_day():
    t = np.arange(1000, dtype=float)  # "seconds": a whole day under a microsecond
    p = 10 + np.sin(np.arange(1000) / 50)
    assert qv.find_half_energy_time(t, p) == [0.0] * 1000


def test_rising_then_falling_path_can_mislead_the_binary_search():
    t = np.arange(5) * 1e9
    p = np.array([10.0, 10.3, 10.0, 10.0, 10.4])
    assert qv.find_half_extreme_time(t, p)[0] == 1.0
    assert qv.fast_find_half_extreme_time(t, p)[0] == 4.0  # a later crossing
    assert qv.super_find_half_extreme_time(t, p)[0] == 4.0


def _run_with_threads(threads, code):
    env = dict(os.environ, QUELVAN_NUM_THREADS=str(threads))
    out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, check=True)
    return out.stdout


def test_parallel_results_do_not_depend_on_thread_count():
    code = (
        "import numpy as np, quelvan as qv\n"
        "rng = np.random.default_rng(12)\n"
        "t = np.cumsum(rng.integers(10**8, 3 * 10**9, size=5000)).astype(float)\n"
        "p = 10 + np.cumsum(rng.normal(scale=0.01, size=5000)); p[::97] = np.nan\n"
        "print(repr(qv.super_find_half_extreme_time(t, p)))\n"
        "son = np.cumsum(rng.normal(size=800)); tt = np.arange(800) * 1e9\n"
        "print(repr(qv.rolling_dtw_distance(son, rng.normal(size=12), tt, 0.5).tolist()))\n"
    )
    outputs = {_run_with_threads(n, code) for n in (1, 3, 8)}
    assert len(outputs) == 1


# ---------------------------------------------------------------- follow groups


def test_follow_groups_worked_example():
    t = np.array([0.0, 0.02e9, 0.05e9, 0.06e9])
    p = np.array([10.0, 10.0, 10.0, 10.5])
    v = np.array([100.0, 100.0, 100.0, 100.0])
    f = np.array([66, 66, 66, 66], dtype=np.int64)
    assert qv.mark_follow_groups(t, p, v) == [1, 1, 1, 2]
    assert qv.mark_follow_groups_with_flag(t, p, v, f) == [1, 1, 1, 2]
    sums = qv.find_follow_volume_sum_same_price(t, p, v)
    assert sums[:2] == [300.0, 200.0] and math.isnan(sums[2]) and math.isnan(sums[3])
    assert qv.find_follow_volume_sum_same_price_and_flag(t, p, v, f) == [300.0, 200.0, 100.0, 100.0]


def test_follow_groups_flags_split_groups():
    t = np.array([0.0, 0.01e9, 0.02e9])
    p = np.full(3, 10.0)
    v = np.full(3, 100.0)
    f = np.array([66, 83, 66], dtype=np.int64)
    assert qv.mark_follow_groups_with_flag(t, p, v, f) == [1, 2, 1]
    assert qv.find_follow_volume_sum_same_price_and_flag(t, p, v, f) == [200.0, 100.0, 100.0]


def test_follow_empty_single_and_nan():
    e = np.array([])
    ei = np.array([], dtype=np.int64)
    assert qv.mark_follow_groups(e, e, e) == [] and qv.find_follow_volume_sum_same_price(e, e, e) == []
    one = np.array([1.0])
    assert qv.mark_follow_groups(one, one, one) == [1]
    assert math.isnan(qv.find_follow_volume_sum_same_price(one, one, one)[0])
    assert qv.find_follow_volume_sum_same_price_and_flag(one, one, np.array([7.0]),
                                                         np.array([1], dtype=np.int64)) == [7.0]
    assert qv.mark_follow_groups_with_flag(e, e, e, ei) == []
    t = np.array([0.0, 0.01e9, 0.02e9])
    p = np.array([NAN, 10.0, 10.0])
    v = np.array([5.0, 5.0, 5.0])
    assert qv.mark_follow_groups(t, p, v) == [0, 1, 1]
    assert math.isnan(qv.find_follow_volume_sum_same_price(t, p, v)[0])
    assert qv.find_follow_volume_sum_same_price(t, p, v, check_price=False)[0] == 15.0


def test_follow_window_edge_and_tolerance():
    p = np.array([10.0, 10.0])
    v = np.array([100.0, 100.0])
    assert qv.mark_follow_groups(np.array([0.0, 1e8]), p, v) == [1, 1]
    assert qv.mark_follow_groups(np.array([0.0, 1e8 + 1]), p, v) == [1, 2]
    t = np.array([0.0, 1e7])
    assert qv.mark_follow_groups(t, np.array([10.0, 10.0 + 1e-11]), v) == [1, 1]
    assert qv.mark_follow_groups(t, np.array([10.0, 10.001]), v) == [1, 2]


def test_follow_volume_masking():
    t = np.arange(8) * 1e6
    p = np.full(8, 10.0)
    v = np.array([100.0, 100.0, 100.0, 200.0, 200.0, 300.0, 300.0, 300.0])
    base = qv.find_follow_volume_sum_same_price(t, p, v)
    assert base[:3] == [300.0, 200.0, NAN][:2] + [base[2]] and math.isnan(base[2])
    for ratio in (0.0, -1.0, NAN):
        np.testing.assert_array_equal(qv.find_follow_volume_sum_same_price(t, p, v, filter_ratio=ratio), base)
    assert all(math.isnan(x) for x in qv.find_follow_volume_sum_same_price(t, p, v, filter_ratio=1.0))
    # Counts among entries with a sum: 100 -> 2, 200 -> 1, 300 -> 2; the tie goes to the smaller volume.
    masked = qv.find_follow_volume_sum_same_price(t, p, v, filter_ratio=0.01)
    assert all(math.isnan(x) for x in masked[:3]) and masked[5] == 900.0 and masked[3] == 400.0
    assert all(math.isnan(x) for x in qv.find_follow_volume_sum_same_price(t, p, v, timeout_seconds=-1))


@pytest.mark.parametrize("call", [
    lambda a, b: qv.mark_follow_groups(a, a, b),
    lambda a, b: qv.mark_follow_groups(a, b, a),
    lambda a, b: qv.mark_follow_groups_with_flag(a, a, a, b.astype(np.int64)),
    lambda a, b: qv.find_follow_volume_sum_same_price(a, b, a),
    lambda a, b: qv.find_follow_volume_sum_same_price_and_flag(a, a, a, b.astype(np.int64)),
    lambda a, b: qv.find_local_peaks_within_window(a, b, 1.0),
])
def test_companion_arrays_shorter_than_times_are_refused(call):
    with pytest.raises(ValueError, match="小于times长度"):
        call(np.arange(5.0), np.arange(3.0))


# ---------------------------------------------------------------- local peaks


@pytest.mark.parametrize("prices, expected", [
    ([1.0, 3.0, 2.0, 1.5, 1.0], [False, True, True, True, True]),
    ([1.0, 2.0, 3.0], [False, False, True]),
    ([3.0, 2.0, 1.0], [True, True, True]),
    ([2.0, 2.0, 1.0], [True, True, True]),
    ([NAN, 5.0, NAN, 1.0], [True, True, True, True]),
    ([1.0, NAN, 2.0], [False, True, True]),
])
def test_local_peaks(prices, expected):
    t = np.arange(len(prices)) * 1e8
    assert qv.find_local_peaks_within_window(t, np.array(prices), 10.0) == expected


def test_local_peaks_window_edge():
    assert qv.find_local_peaks_within_window(np.array([]), np.array([]), 1.0) == []
    assert qv.find_local_peaks_within_window(np.array([0.0]), np.array([1.0]), 1.0) == [True]
    p = np.array([1.0, 2.0])
    assert qv.find_local_peaks_within_window(np.array([0.0, 1e9]), p, 1.0) == [False, True]
    assert qv.find_local_peaks_within_window(np.array([0.0, 1e9 + 1]), p, 1.0) == [True, True]


def fast_family_reference(times, prices, window, direction, parallel):
    """The fast (binary search) and parallel (binary search, then linear scan) members, written out plainly."""
    def entry(s, i, p):
        n = len(s)
        if parallel:
            end = i
            while end < n and s[end] - s[i] <= window:
                end += 1
            last = end - 1
        else:
            last = i
            while last + 1 < n and s[last + 1] - s[i] <= window:
                last += 1
        if last <= i:
            return None
        r = 0.0 if p == 0 else 1.0 / p
        up = down = 0.0
        for k in range(i + 1, last + 1):
            if math.isfinite(prices[k]):
                x = (prices[k] - p) * r
                up, down = (x if x > up else up), (-x if -x > down else down)
        move = chosen_move(direction, up, down)
        if move is None:
            return None
        if move == "nan":
            return NAN
        sign, target = move

        def reaches(k):
            x = (prices[k] - p) * r
            return x >= target if sign > 0 else x <= target

        lo, hi, found = i + 1, last, None
        while lo <= hi:
            mid = lo + (hi - lo) // 2
            if not math.isfinite(prices[mid]):
                if parallel and sign < 0:
                    hi = mid - 1
                    continue
                lo = mid + 1
                if mid >= hi:
                    break
                continue
            if reaches(mid):
                found, hi = mid, mid - 1
            else:
                lo = mid + 1
        if found is None and parallel:
            found = next((k for k in range(i + 1, last + 1) if math.isfinite(prices[k]) and reaches(k)), None)
        return None if found is None else s[found] - s[i]

    return per_tick_reference(times, prices, window, entry)


@pytest.mark.parametrize("seed", range(4))
def test_fast_and_parallel_members_follow_their_search_rules(seed):
    rng = np.random.default_rng(seed)
    n = 500
    times = np.cumsum(rng.integers(1, 2_000_000_000, size=n)).astype(float)
    prices = 10 + np.cumsum(rng.normal(scale=0.05, size=n))
    prices[rng.random(n) < 0.05] = NAN
    prices[rng.random(n) < 0.02] = INF
    if seed % 2:
        prices[::9] *= -1  # negative prices flip the order of rises and falls
        prices[5] = 0.0
    if seed == 3:
        times[::37] = times[::37][::-1]  # unsorted stretches use the plain scans
    for d in ("ignore", "pos", "neg"):
        for w in (5.0, 0.0, 12.5):
            np.testing.assert_array_equal(qv.fast_find_half_extreme_time(times, prices, w, d),
                                          fast_family_reference(times, prices, w, d, False))
            np.testing.assert_array_equal(qv.super_find_half_extreme_time(times, prices, w, d),
                                          fast_family_reference(times, prices, w, d, True))


def energy_reference(times, prices, window=5.0, direction="ignore"):
    def entry(s, i, p):
        n = len(s)
        if i == n - 1:
            return 0.0
        j = next((k for k in range(i + 1, n) if not (s[k] - s[i] < window) and math.isfinite(prices[k])), None)
        if j is None:
            return 0.0
        move = prices[j] - p
        if (direction == "pos" and move <= 0) or (direction == "neg" and move >= 0):
            return NAN
        energy = abs(move) / p
        if energy <= 0:
            return 0.0
        for k in range(i + 1, n):
            if s[k] - s[i] > window:
                break
            if math.isfinite(prices[k]) and abs(prices[k] - p) / p >= 0.5 * energy:
                return s[k] - s[i]
        return None

    return per_tick_reference(times, prices, window, entry)


@pytest.mark.parametrize("shuffle", [False, True])
def test_half_energy_matches_reference(shuffle):
    rng = np.random.default_rng(21)
    n = 400
    times = np.cumsum(rng.integers(1, 2_000_000_000, size=n)).astype(float)
    if shuffle:
        times[::13] = times[::13][::-1]
        times[50] = NAN
    prices = 10 + np.cumsum(rng.normal(scale=0.05, size=n))
    prices[rng.random(n) < 0.05] = NAN
    prices[::31] = -prices[::31]
    for d in ("ignore", "pos", "neg"):
        for w in (5.0, 0.0, 20.0):
            np.testing.assert_array_equal(qv.find_half_energy_time(times, prices, w, d),
                                          energy_reference(times, prices, w, d))


def follow_reference(times, prices, volumes, flags, window, check_price=True):
    s = np.asarray(times) / 1e9
    n = len(s)
    same = lambda a, b: abs(a - b) < 1e-10  # noqa: E731
    ids, counter = [0] * n, 0
    for i in range(n):
        if ids[i]:
            continue
        opened = False
        for k in range(i, n):
            if k > i and s[k] - s[i] > window:
                break
            if same(prices[k], prices[i]) and same(volumes[k], volumes[i]) and \
                    (flags is None or flags[k] == flags[i]):
                if not opened:
                    counter, opened = counter + 1, True
                ids[k] = counter
    sums = []
    for i in range(n):
        total, matched = volumes[i], False
        for k in range(i + 1, n):
            if s[k] - s[i] > window:
                break
            if same(volumes[k], volumes[i]) and (not check_price or same(prices[k], prices[i])) and \
                    (flags is None or flags[k] == flags[i]):
                total, matched = total + volumes[k], True
        sums.append(total if (matched or flags is not None) else NAN)
    if flags is None and n:
        sums[-1] = NAN
    return ids, sums


def test_follow_groups_and_sums_match_reference():
    rng = np.random.default_rng(13)
    n = 600
    times = np.cumsum(rng.integers(0, 40_000_000, size=n)).astype(float)
    prices = rng.choice([10.0, 10.01, 10.02], size=n)
    volumes = rng.choice([100.0, 200.0, 300.0, NAN], size=n, p=[0.4, 0.3, 0.25, 0.05])
    flags = rng.choice([66, 83], size=n).astype(np.int64)
    ids, sums = follow_reference(times, prices, volumes, None, 0.1)
    assert qv.mark_follow_groups(times, prices, volumes) == ids
    np.testing.assert_array_equal(qv.find_follow_volume_sum_same_price(times, prices, volumes), sums)
    _, loose = follow_reference(times, prices, volumes, None, 0.1, check_price=False)
    np.testing.assert_array_equal(
        qv.find_follow_volume_sum_same_price(times, prices, volumes, check_price=False), loose)
    ids_f, sums_f = follow_reference(times, prices, volumes, flags, 0.05)
    assert qv.mark_follow_groups_with_flag(times, prices, volumes, flags, 0.05) == ids_f
    np.testing.assert_array_equal(
        qv.find_follow_volume_sum_same_price_and_flag(times, prices, volumes, flags, 0.05), sums_f)


def lyapunov_reference(data, method="auto", m=None, tau=None, max_t=30, max_tau=20, max_m=10, mi_bins=20):
    x = [float(v) for v in data]
    n = len(x)
    finite = [v for v in x if not math.isnan(v)]
    lo, hi = (min(finite), max(finite)) if finite else (0.0, 0.0)
    if hi - lo > 0:
        x = [(v - lo) / (hi - lo) for v in x]

    def lag_limit():
        if n < 20:
            return 1
        if n < 50:
            return max(1, min(max_tau, (n - 10) // 10))
        if n < 100:
            return max(1, min(max_tau, (n - 10) // 5))
        return max_tau

    def tau_acf():
        if n >= 100 and max_tau == 0:
            return 1
        L = lag_limit()
        mean = sum(x) / n
        var = sum((v - mean) * (v - mean) for v in x) / n
        for i in range(1, L + 1):
            if i >= n // 2:
                break
            if var != 0:
                acc = sum((x[j] - mean) * (x[j + i] - mean) for j in range(n - i))
                if (acc / (n - i)) / var <= 0.36787944117144233:
                    return i
        return min(max(L, 1), 3)

    def tau_mi():
        if n >= 100 and max_tau == 0:
            return 1
        L = lag_limit()
        if n <= 3:
            return 1
        mi = []
        lag = 1
        while lag <= L and lag < n // 2:
            a, c = x[:n - lag], x[lag:]
            la, lc = min(a), min(c)
            ra, rc = max(a) - la, max(c) - lc
            if not (ra > 0 and rc > 0):
                mi.append(0.0)
            else:
                def b(v, lo_, r):
                    t = (mi_bins - 1) * (v - lo_) / r
                    return 0 if not t > 0 else min(int(t), mi_bins - 1)
                joint, ma, mc = {}, {}, {}
                for u, w in zip(a, c):
                    ba, bc = b(u, la, ra), b(w, lc, rc)
                    joint[(ba, bc)] = joint.get((ba, bc), 0) + 1
                    ma[ba] = ma.get(ba, 0) + 1
                    mc[bc] = mc.get(bc, 0) + 1
                tot = n - lag
                mi.append(sum(cnt / tot * math.log((cnt / tot) / ((ma[k[0]] / tot) * (mc[k[1]] / tot)))
                              for k, cnt in sorted(joint.items())))
            lag += 1
        if len(mi) >= 3:
            for l in range(2, len(mi)):
                if mi[l - 1] < mi[l - 2] and mi[l - 1] < mi[l]:
                    return l
        if len(mi) >= 2:
            best, at = 0.0, 0
            for l in range(1, len(mi)):
                drop = mi[l - 1] - mi[l]
                if drop > 0 and drop > best:
                    best, at = drop, l
            if at:
                return min(at + 1, L)
        return 1

    def pts(mm, tt):
        N = max(0, n - (mm - 1) * tt)
        return 0 if N * mm > 1_000_000 else N

    def auto_m(tt):
        mm = 2 if n < 20 else 3 if n < 50 else 4 if n < 100 else 5 if n < 200 else 6
        mm = max(min(mm, max_m), 2)
        while mm >= 3:
            N = max(0, n - (mm - 1) * tt)
            if not (N <= 4 or N * mm >= 10001):
                break
            mm -= 1
        return mm

    if method == "manual":
        mm, tt = m, tau
    elif method == "autocorrelation":
        tt = tau_acf()
        mm = auto_m(tt)
    elif method == "mutual_info":
        tt = tau_mi()
        mm = auto_m(tt)
    else:
        a_, b_ = tau_acf(), tau_mi()
        tt = tau if tau is not None else (a_ + b_) // 2
        mm = m if m is not None else auto_m(tt)
    if n < 10:
        mm, tt = 2, 1
    else:
        mm = min(max(mm, 2), 10)
        tt = max(1, min(tt, n // 5))
        tau0, done = tt, False
        for _ in range(20):
            N = max(0, n - (mm - 1) * tt)
            if N < 5:
                if tt > 1:
                    tt -= 1
                elif mm > 2:
                    mm, tt = mm - 1, tau0
                else:
                    mm, tt, done = 2, 1, True
                    break
            elif N * mm > 10000:
                if mm > 2:
                    mm -= 1
                elif tt >= 2:
                    tt -= 1
                else:
                    mm, tt, done = 2, 1, True
                    break
            else:
                done = True
                break
        if not done:
            mm, tt = 2, 1
    if pts(mm, tt) < 5:
        if pts(2, 1) >= 5:
            mm, tt = 2, 1
        else:
            return None, mm, tt, 0
    N = pts(mm, tt)
    P = np.array([[x[i + d * tt] for d in range(mm)] for i in range(N)])

    def d2(i, j):
        return float(sum((P[i, q] - P[j, q]) * (P[i, q] - P[j, q]) for q in range(mm)))

    nn = []
    for i in range(N):
        if N <= 200:
            cands, best_j = [j for j in range(N) if j != i], 0
        else:
            W = min(N // 10, 100)
            cands, best_j = [j for j in range(max(0, i - W), min(N, i + W)) if j != i], (1 if i == 0 else i - 1)
        best = math.inf
        for j in cands:
            dd = d2(i, j)
            if dd < best:
                best, best_j = dd, j
        nn.append(best_j)
    div = []
    T = min(max_t, N // 2)
    for k in range(1, T if T >= 2 else 1):
        vals = [0.5 * math.log(d2(j + k, nn[j] + k)) for j in range(N - k)
                if nn[j] + k < N and d2(j + k, nn[j] + k) > 1e-24]
        if not vals:
            break
        div.append(sum(vals) / len(vals))
    return div, mm, tt, N


@pytest.mark.parametrize("series, kwargs", [
    ("logistic", {}), ("logistic", {"method": "autocorrelation"}), ("logistic", {"method": "mutual_info"}),
    ("sine", {}), ("sine", {"mi_bins": 7, "max_tau": 5}), ("short", {}), ("logistic", {"method": "manual", "m": 3,
                                                                                         "tau": 2}),
])
def test_lyapunov_follows_its_embedding_and_divergence_rules(series, kwargs):
    rng = np.random.default_rng(17)
    if series == "logistic":
        x = [0.3]
        for _ in range(239):
            x.append(3.9 * x[-1] * (1 - x[-1]))
        data = np.array(x)
    elif series == "sine":
        data = np.sin(np.arange(260) * 0.21) + rng.normal(scale=0.05, size=260)
    else:
        data = rng.normal(size=35)
    div, m, tau, N = lyapunov_reference(data, **kwargs)
    r = qv.calculate_lyapunov_exponent(data, **kwargs)
    assert (r["optimal_m"], r["optimal_tau"], r["phase_space_size"]) == (m, tau, N)
    np.testing.assert_allclose(r["divergence_sequence"], div if div and len(div) >= 2 else [], rtol=1e-12)
