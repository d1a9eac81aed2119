"""Series statistics: least squares, rolling dispersion, run lengths, column-wise correlation,
series rank, discrete cosine transform and the skewness of a stack of windows."""

import math

import numpy as np
import pandas as pd
import pytest
import scipy.fft
import scipy.stats

import quelvan as qv


def same(a, b):
    """Bit-for-bit equality, NaN equal to NaN."""
    np.testing.assert_array_equal(np.asarray(a), np.asarray(b))


def is_fault(exc):
    return type(exc).__name__ == "InternalFault" and not isinstance(exc, Exception)


@pytest.fixture
def rng():
    return np.random.default_rng(20240611)


# ---------------------------------------------------------------- least squares


def test_ols_matches_lstsq_with_r2(rng):
    x = rng.normal(size=(300, 4))
    y = x @ [0.5, -1.0, 2.0, 0.1] + 3.0 + rng.normal(scale=0.3, size=300)
    design = np.column_stack([np.ones(300), x])
    beta = np.linalg.lstsq(design, y, rcond=None)[0]
    r2 = 1 - np.sum((y - design @ beta) ** 2) / np.sum((y - y.mean()) ** 2)
    got = qv.ols(x, y)
    np.testing.assert_allclose(got[:-1], beta, rtol=1e-9, atol=1e-12)
    assert got[-1] == pytest.approx(r2, rel=1e-12)
    np.testing.assert_allclose(qv.ols(x, y, calculate_r2=False), beta, rtol=1e-9, atol=1e-12)


def test_ols_reads_strided_views_like_copies(rng):
    big = rng.normal(size=(80, 6))
    x, y = big[::2, ::2], big[1::2, 1]
    same(qv.ols(x, y), qv.ols(np.ascontiguousarray(x), np.ascontiguousarray(y)))


@pytest.mark.parametrize(
    "x, y, r2, expected",
    [
        (np.array([[0.0], [1.0], [2.0], [3.0]]), np.array([1.0, 3.0, 5.0, 7.0]), True, [1.0, 2.0, 1.0]),
        (np.array([[0.0], [1.0], [2.0], [3.0]]), np.array([1.0, 3.0, 5.0, 7.0]), False, [1.0, 2.0]),
        (np.array([[0.0], [1.0], [2.0], [3.0]]), np.array([1.0, 3.0, 5.0, 7.0]), None, [1.0, 2.0, 1.0]),
        # intercept alone: the mean; constant y has TSS = RSS = 0, so R^2 is 0/0
        (np.empty((3, 0)), np.array([2.0, 2.0, 2.0]), True, [2.0, np.nan]),
        (np.empty((4, 0)), np.array([1.0, 2.0, 3.0, 6.0]), False, [3.0]),
        # no observation: a zero normal matrix
        (np.empty((0, 2)), np.empty(0), False, [np.nan, np.nan, np.nan]),
    ],
)
def test_ols_small_fits(x, y, r2, expected):
    got = qv.ols(x, y, r2) if r2 is not None else qv.ols(x, y, calculate_r2=None)
    np.testing.assert_allclose(got, expected, rtol=1e-12, atol=1e-12)


def test_ols_constant_column_in_x_is_singular_without_error(rng):
    x = np.column_stack([np.ones(20), rng.normal(size=20)])
    got = qv.ols(x, rng.normal(size=20))
    assert not np.all(np.isfinite(got[:3]))


def test_ols_predict_matches_lstsq(rng):
    x, xp = rng.normal(size=(100, 3)), rng.normal(size=(7, 3))
    y = x @ [1.0, 2.0, -1.0] + 0.5 + rng.normal(scale=0.1, size=100)
    beta = np.linalg.lstsq(np.column_stack([np.ones(100), x]), y, rcond=None)[0]
    np.testing.assert_allclose(qv.ols_predict(x, y, xp), beta[0] + xp @ beta[1:], rtol=1e-9)
    assert qv.ols_predict(x, y, np.empty((0, 3))).shape == (0,)


def test_ols_residuals_fit_complete_rows_only(rng):
    x = rng.normal(size=(30, 2))
    y = x @ [1.5, -0.5] + rng.normal(scale=0.2, size=30)
    y[3] = np.nan
    x[5, 1] = np.nan
    keep = np.setdiff1d(np.arange(30), [3, 5])
    design = np.column_stack([np.ones(keep.size), x[keep]])
    beta = np.linalg.lstsq(design, y[keep], rcond=None)[0]
    got = qv.ols_residuals(x, y)
    assert np.isnan(got[[3, 5]]).all()
    np.testing.assert_allclose(got[keep], y[keep] - design @ beta, rtol=1e-8, atol=1e-12)
    # extra values of y beyond the rows of x are ignored
    same(qv.ols_residuals(x, np.concatenate([y, [1e9, -1e9]])), got)


def test_ols_residuals_without_complete_rows():
    x = np.array([[1.0], [np.nan], [3.0]])
    same(qv.ols_residuals(x, np.array([np.nan, 1.0, np.nan])), [np.nan] * 3)
    assert qv.ols_residuals(np.empty((0, 2)), np.empty(0)).shape == (0,)


@pytest.mark.parametrize(
    "call",
    [
        lambda: qv.ols(np.zeros((4, 2)), np.zeros(3)),
        lambda: qv.ols(np.empty((0, 1)), np.empty(0)),  # R^2 of no observation
        lambda: qv.ols_predict(np.zeros((4, 2)), np.zeros(5), np.zeros((1, 2))),
        lambda: qv.ols_predict(np.zeros((4, 2)), np.zeros(4), np.zeros((1, 3))),
        lambda: qv.ols_residuals(np.zeros((4, 2)), np.zeros(3)),
    ],
)
def test_ols_shape_mismatches_are_value_errors(call):
    with pytest.raises(ValueError):
        call()


@pytest.mark.parametrize(
    "call",
    [
        lambda: qv.ols(np.zeros((3, 1)), np.zeros(3), 1),
        lambda: qv.ols(np.zeros((3, 1), dtype=np.float32), np.zeros(3)),
        lambda: qv.ols(np.zeros(3), np.zeros(3)),
    ],
)
def test_ols_argument_types(call):
    with pytest.raises(TypeError, match="argument '"):
        call()


# ---------------------------------------------------------------- rolling dispersion


def ieee_log_ratio(a, b):
    """ln(a / b) with IEEE results where Python's math would raise."""
    if b == 0:
        q = math.nan if (a == 0 or math.isnan(a)) else math.copysign(math.inf, a) * math.copysign(1.0, b)
    else:
        q = a / b
    if math.isnan(q) or q < 0:
        return math.nan
    return -math.inf if q == 0 else math.log(q)


def reference_dispersion(p, lookback, interval, min_periods, kind):
    """Straight transcription of the sampling and statistic rules, one position at a time."""
    n, out = len(p), [math.nan] * len(p)
    if lookback == 0:
        return out
    for i in range(lookback - 1, n):
        s = i - lookback + 1
        samples = [p[t] for t in range(s, i + 1, interval)]
        if len(samples) < min_periods:
            continue
        r = [ieee_log_ratio(samples[k + 1], samples[k]) for k in range(len(samples) - 1)]
        if kind == "qcv":
            if not r or any(math.isnan(v) for v in r):
                continue
            srt, m = sorted(r), len(r)
            med = srt[m // 2] if m % 2 else (srt[m // 2 - 1] + srt[m // 2]) * 0.5
            if abs(med) < 2.220446049250313e-16:
                continue
            if m % 4 == 0:
                q1 = (srt[m // 4 - 1] + srt[m // 4]) * 0.5
                q3 = (srt[3 * m // 4 - 1] + srt[3 * m // 4]) * 0.5
            else:
                q1, q3 = srt[m // 4], srt[3 * m // 4]
            iqr = q3 - q1
            if iqr < 0 or math.isnan(iqr):
                continue
            out[i] = iqr / abs(med)
            continue
        tot = 0.0
        for v in r:
            tot += v
        mean = tot / len(r) if r else math.nan
        var = 0.0
        for v in r:
            var += (v - mean) * (v - mean)
        var = var / len(r) if r else math.nan
        if kind == "vol":
            out[i] = math.sqrt(var) if var > 0 else 0.0
        elif abs(mean) < 2.220446049250313e-16:
            out[i] = math.nan
        else:
            out[i] = math.sqrt(var) / abs(mean) if var > 0 else 0.0
    return out


ROLLERS = {"vol": qv.rolling_volatility, "cv": qv.rolling_cv, "qcv": qv.rolling_qcv}
DEFAULT_MIN = {"vol": 2, "cv": 2, "qcv": 3}


@pytest.mark.parametrize("kind", ["vol", "cv", "qcv"])
@pytest.mark.parametrize("lookback, interval, min_periods", [(5, 1, None), (5, 2, None), (20, 3, None),
                                                             (9, 4, 3), (12, 5, 1), (700, 1, None)])
def test_rolling_dispersion_follows_sampling_rule_exactly(rng, kind, lookback, interval, min_periods):
    p = 10 * np.exp(np.cumsum(rng.normal(scale=0.01, size=1000)))
    p[[100, 450]] = np.nan
    p[300] = 0.0
    mp = DEFAULT_MIN[kind] if min_periods is None else min_periods
    got = ROLLERS[kind](p, lookback, interval, min_periods)
    same(got, reference_dispersion(list(p), lookback, interval, mp, kind))


@pytest.mark.parametrize("lookback, min_periods", [(40_000, None), (90_000, None), (3, 9)])
def test_rolling_long_series_write_every_position(rng, lookback, min_periods):
    # Long enough to be cut into several parallel pieces: positions without a full window (or all of
    # them, when the window is longer than the series or min_periods cannot be met) are NaN, the rest
    # follow the sampling rule.
    n, interval = 80_000, 997
    p = 10 * np.exp(np.cumsum(rng.normal(scale=0.01, size=n)))
    for kind, f in ROLLERS.items():
        got = f(p, lookback, interval, min_periods)
        assert got.shape == (n,)
        if lookback > n or min_periods:
            assert np.isnan(got).all()
            continue
        assert np.isnan(got[:lookback - 1]).all()
        for i in (lookback - 1, 55_555, n - 1):
            r = np.log(p[i - lookback + 1 + interval:i + 1:interval] / p[i - lookback + 1:i + 1 - interval:interval])
            want = {"vol": np.std(r), "cv": np.std(r) / abs(np.mean(r))}.get(kind)
            if want is not None:
                assert got[i] == pytest.approx(want, rel=1e-10)
            else:
                assert np.isfinite(got[i])


def test_rolling_volatility_matches_pandas_with_unit_interval(rng):
    s = pd.Series(50 * np.exp(np.cumsum(rng.normal(scale=0.02, size=2000))))
    expected = np.log(s / s.shift(1)).rolling(19).std(ddof=0).to_numpy()
    np.testing.assert_allclose(qv.rolling_volatility(s.to_numpy(), 20, 1), expected, rtol=1e-9, equal_nan=True)


def test_rolling_reads_strided_prices(rng):
    p = np.exp(rng.normal(size=400))
    same(qv.rolling_cv(p[::3], 10, 2), qv.rolling_cv(p[::3].copy(), 10, 2))


def test_rolling_lengths_and_windows():
    p = np.array([1.0, 2.0, 4.0, 3.0, 6.0, 5.0, 7.0, 8.0])
    for f in ROLLERS.values():
        assert f(np.empty(0), 3, 1).shape == (0,)
        same(f(p[:3], 5, 1), [np.nan] * 3)
        same(f(p, 0, 1), [np.nan] * 8)
        same(f(p, 1, 1), [np.nan] * 8)  # one sample per window
    # lookback 5, interval 2: p[i-4], p[i-2], p[i]
    got = qv.rolling_volatility(p, 5, 2)
    assert np.isnan(got[:4]).all()
    r = np.log([p[2] / p[0], p[4] / p[2]])
    assert got[4] == pytest.approx(np.std(r))
    # lookback 4, interval 2: p[i-3], p[i-1]; a single return
    same(qv.rolling_volatility(p, 4, 2)[3:], [0.0] * 5)
    same(qv.rolling_cv(p, 4, 2)[3:], [0.0] * 5)
    same(qv.rolling_qcv(p, 4, 2), [np.nan] * 8)


def test_rolling_degenerate_windows():
    flat = np.full(10, 3.0)
    same(qv.rolling_volatility(flat, 4, 1)[3:], [0.0] * 7)
    assert np.isnan(qv.rolling_cv(flat, 4, 1)).all()
    assert np.isnan(qv.rolling_qcv(flat, 4, 1)).all()
    with_zero = np.array([1.0, 1.1, 0.0, 1.2, 1.3])
    assert qv.rolling_volatility(with_zero, 3, 1)[2] == 0.0
    assert qv.rolling_cv(with_zero, 3, 1)[2] == 0.0
    falling = np.array([10.0, 9.0, 8.5, 7.0, 6.9])
    assert qv.rolling_cv(falling, 5, 1)[4] > 0


@pytest.mark.parametrize("returns, lookback, min_periods, expected", [
    ([0.1, 0.3, 0.2, 0.4], 5, None, (0.35 - 0.15) / 0.25),  # R = 4: halves of the middle pairs
    ([0.5, 0.1, 0.3, 0.2, 0.4], 6, None, (0.4 - 0.2) / 0.3),  # R = 5: s[1], s[2], s[3]
    ([0.1, 0.3], 3, None, (0.3 - 0.1) / 0.2),  # R = 2
    ([0.2], 2, 2, 0.0),  # R = 1: IQR 0
])
def test_rolling_qcv_quartiles(returns, lookback, min_periods, expected):
    p = np.exp(np.concatenate([[0.0], np.cumsum(returns)]))
    assert qv.rolling_qcv(p, lookback, 1, min_periods)[-1] == pytest.approx(expected, rel=1e-9)


def test_rolling_interval_zero_and_min_periods_zero():
    p = np.array([1.0, 1.1, 1.2, 1.3])
    for f in ROLLERS.values():
        with pytest.raises(ValueError, match="interval"):
            f(p, 3, 0)
    # min_periods 0 sets no minimum (it does not wrap around to "never enough")
    same(qv.rolling_volatility(p, 3, 1, 0), qv.rolling_volatility(p, 3, 1, 1))
    same(qv.rolling_volatility(p, 1, 1, 0), [0.0] * 4)  # one sample: no return, value 0.0
    same(qv.rolling_cv(p, 1, 1, 1), [0.0] * 4)
    same(qv.rolling_qcv(p, 1, 1, 0), [np.nan] * 4)  # no return, no quartiles
    with pytest.raises(OverflowError):
        qv.rolling_volatility(p, -1, 1)


def test_rolling_qcv_window_with_nan_return_is_nan():
    p = np.array([1.0, 1.1, np.nan, 1.3, 1.2, 1.4, 1.5, 1.45])
    got = qv.rolling_qcv(p, 4, 1)
    assert np.isnan(got[3:6]).all() and np.isfinite(got[6:]).all()


# ---------------------------------------------------------------- run lengths


@pytest.mark.parametrize("f, s, allow, expected", [
    (qv.max_range_loop, [1.0, 2.0, 3.0, 2.0, 1.0], True, [1, 2, 3, 1, 1]),
    (qv.max_range_loop, [1.0, 2.0, 3.0, 2.0, 1.0], False, [1, 2, 3, 1, 1]),
    (qv.max_range_loop, [2.0, 2.0, 2.0], True, [1, 2, 3]),
    (qv.max_range_loop, [2.0, 2.0, 2.0], False, [1, 1, 1]),
    (qv.min_range_loop, [1.0, 2.0, 3.0, 2.0, 1.0], True, [1, 1, 1, 3, 5]),
    (qv.min_range_loop, [1.0, 2.0, 3.0, 2.0, 1.0], False, [1, 1, 1, 2, 4]),
    (qv.max_range_loop, [5.0, math.nan, 1.0, 2.0], True, [1, 2, 3, 4]),
    (qv.max_range_loop, [], True, []),
    (qv.min_range_loop, [7], True, [1]),
    (qv.max_range_loop, (1, 2, 3, 4), True, [1, 2, 3, 4]),
    (qv.min_range_loop, np.arange(4.0), True, [1, 1, 1, 1]),
])
def test_run_lengths_table(f, s, allow, expected):
    got = f(s, allow)
    assert got == expected and all(type(v) is int for v in got)


@pytest.mark.parametrize("allow", [True, False])
def test_run_lengths_match_brute_force(rng, allow):
    s = [float(v) for v in rng.integers(0, 6, size=300)]
    for f, stops in ((qv.max_range_loop, (lambda e, v: e > v) if allow else (lambda e, v: e >= v)),
                     (qv.min_range_loop, (lambda e, v: e < v) if allow else (lambda e, v: e <= v))):
        expected = []
        for i, v in enumerate(s):
            j = next((j for j in range(i - 1, -1, -1) if stops(s[j], v)), -1)
            expected.append(i - j)
        assert f(s, allow_equal=allow) == expected


@pytest.mark.parametrize("call", [lambda: qv.max_range_loop([1.0], None), lambda: qv.min_range_loop("123"),
                                  lambda: qv.max_range_loop([1.0, "a"])])
def test_run_lengths_argument_types(call):
    with pytest.raises(TypeError):
        call()


# ---------------------------------------------------------------- column-wise correlation


def test_corrwith_matches_pandas(rng):
    a = rng.normal(size=(200, 12))
    b = a * rng.normal(size=12) + rng.normal(size=(200, 12))
    a[rng.random(a.shape) < 0.05] = np.nan
    b[rng.random(b.shape) < 0.05] = np.nan
    expected = pd.DataFrame(a).corrwith(pd.DataFrame(b)).to_numpy()
    np.testing.assert_allclose(qv.dataframe_corrwith(a, b), expected, rtol=1e-12)
    same(qv.dataframe_corrwith_single_thread(a, b), qv.dataframe_corrwith(a, b))


def test_corrwith_parallel_equals_single_thread_on_strided_input(rng):
    big = rng.normal(size=(3000, 90))
    a, b = big[::2, :45], big[1::2, 45:]
    same(qv.dataframe_corrwith(a, b), qv.dataframe_corrwith_single_thread(a, b))


@pytest.mark.parametrize("f", [qv.dataframe_corrwith, qv.dataframe_corrwith_single_thread])
def test_corrwith_cases(rng, f):
    a, b = rng.normal(size=(10, 3)), rng.normal(size=(10, 5))
    assert f(a, b).shape == (3,)
    assert f(np.empty((10, 0)), b).shape == (0,)
    assert np.isnan(f(a[:1], b[:1])).all() and np.isnan(f(a[:0], b[:0])).all()
    c = a.copy()
    c[:, 1] = 1.0
    assert np.isnan(f(c, b)[1])
    c[4, 0] = np.nan
    keep = np.arange(10) != 4
    assert f(c, b)[0] == pytest.approx(np.corrcoef(a[keep, 0], b[keep, 0])[0, 1], rel=1e-12)
    assert np.isnan(f(c, b, drop_na=False)[0])
    same(f(c, b, None, None), f(c, b))
    c[2, 2] = np.inf
    assert np.isnan(f(c, b)[2])
    x = rng.normal(size=(50, 1))
    assert f(x, 2 * x + 3)[0] == pytest.approx(1.0, abs=1e-14)
    assert f(x, -x)[0] == pytest.approx(-1.0, abs=1e-14)


@pytest.mark.parametrize("f", [qv.dataframe_corrwith, qv.dataframe_corrwith_single_thread])
def test_corrwith_checks(f):
    with pytest.raises(ValueError, match=r"^当前仅支持按列计算相关系数\(axis=0\)$"):
        f(np.zeros((3, 2)), np.zeros((4, 2)), axis=1)
    with pytest.raises(ValueError, match="^两个数据框的行数必须相同$"):
        f(np.zeros((3, 2)), np.zeros((4, 2)))
    with pytest.raises(OverflowError):
        f(np.zeros((3, 2)), np.zeros((3, 2)), axis=2**40)
    with pytest.raises(TypeError):
        f(np.zeros((3, 2)), np.zeros((3, 2)), drop_na=0)


# ---------------------------------------------------------------- series rank


METHODS = ["average", "min", "max", "first", "dense"]


@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize("na_option", ["keep", "top", "bottom"])
@pytest.mark.parametrize("ascending", [True, False])
@pytest.mark.parametrize("size", [60, 20000, 300_000])  # comparison, radix and parallel radix paths
def test_rank_matches_pandas(rng, method, na_option, ascending, size):
    x = rng.integers(-20, 20, size=size).astype(float) * 0.5
    x[rng.random(size) < 0.1] = np.nan
    x[:3] = [np.inf, -np.inf, np.inf]
    x[3:5] = [0.0, -0.0]
    expected = pd.Series(x).rank(method=method, ascending=ascending, na_option=na_option).to_numpy().copy()
    got = qv.pandas_series_rank(x, method, ascending, na_option)
    if method == "dense" and na_option == "top":
        # valid groups are numbered after the N NaN ranks, not from 2
        n_nan = int(np.isnan(x).sum())
        valid = ~np.isnan(x)
        expected[valid] += n_nan - 1
    same(got, expected)


def test_rank_random_floats_match_pandas(rng):
    x = rng.normal(size=50000)
    x[::7] = np.nan
    long = np.repeat(rng.normal(size=200_000), 2)[rng.permutation(400_000)]  # the parallel sort, with ties
    long[::13] = np.nan
    for method in METHODS:
        same(qv.pandas_series_rank(long, method, False, "bottom"),
             pd.Series(long).rank(method=method, ascending=False, na_option="bottom").to_numpy())
        same(qv.pandas_series_rank(x, method), pd.Series(x).rank(method=method).to_numpy())


@pytest.mark.parametrize("kwargs, expected", [
    ({}, [3, 1.5, 4, 1.5]),
    ({"method": "first"}, [3, 1, 4, 2]),
    ({"method": "dense"}, [2, 1, 3, 1]),
    ({"method": "min", "ascending": False}, [2, 3, 1, 3]),
    ({"method": None, "ascending": None, "na_option": None}, [3, 1.5, 4, 1.5]),
])
def test_rank_small_table(kwargs, expected):
    same(qv.pandas_series_rank(np.array([3.0, 1.0, 4.0, 1.0]), **kwargs), expected)


@pytest.mark.parametrize("method, na_option, expected", [
    ("average", "keep", [np.nan, 2, np.nan, 1]),
    ("average", "top", [1.5, 4, 1.5, 3]),
    ("min", "bottom", [3, 2, 3, 1]),
    ("first", "bottom", [3, 2, 4, 1]),
    ("dense", "top", [1, 4, 1, 3]),
    ("max", "top", [2, 4, 2, 3]),
    ("dense", "bottom", [3, 2, 3, 1]),
])
def test_rank_nan_options(method, na_option, expected):
    same(qv.pandas_series_rank(np.array([np.nan, 5.0, np.nan, 3.0]), method, True, na_option), expected)


def test_rank_tie_tolerance():
    same(qv.pandas_series_rank(np.array([5e-16, 1e-16])), [1.5, 1.5])
    same(qv.pandas_series_rank(np.array([2e-15, 0.0])), [2.0, 1.0])
    # measured against the group's first member: a slow drift splits
    same(qv.pandas_series_rank(np.array([0.0, 0.6e-15, 1.2e-15]), "dense"), [1.0, 1.0, 2.0])
    same(qv.pandas_series_rank(np.full(3, np.nan), "dense", True, "bottom"), [1.0, 1.0, 1.0])


def test_rank_option_errors_are_value_errors_listing_the_choices():
    # The same errors as rank_axis1: a caller's bad option is a ValueError, not the fault exception.
    with pytest.raises(ValueError, match=r"^不支持的method: mean \(可选: average, min, max, first, dense\)$"):
        qv.pandas_series_rank(np.array([1.0]), "mean")
    with pytest.raises(ValueError, match=r"^不支持的na_option: Keep \(可选: keep, top, bottom\)$"):
        qv.pandas_series_rank(np.array([1.0]), "mean", True, "Keep")
    with pytest.raises(ValueError, match="^不支持的method: mean"):
        qv.pandas_series_rank(np.array([np.nan]), "mean", True, "top")
    # nothing to rank: the method is never consulted; an empty series checks nothing
    same(qv.pandas_series_rank(np.array([np.nan, np.nan]), "mean"), [np.nan, np.nan])
    assert qv.pandas_series_rank(np.empty(0), "bad", True, "xyz").shape == (0,)
    with pytest.raises(TypeError):
        qv.pandas_series_rank(np.array([1.0]), ascending=1)


# ---------------------------------------------------------------- discrete cosine transform


def test_dct_matches_scipy(rng):
    x = rng.normal(size=257)
    np.testing.assert_allclose(qv.dct_1d(x, 40), scipy.fft.dct(x, type=2)[:40] / 2, rtol=1e-10, atol=1e-11)
    i = np.arange(300)[:, None]
    j = np.arange(257)[None, :]
    beyond = (x * np.cos((j + 0.5) * np.pi * i / 257)).sum(axis=1)
    np.testing.assert_allclose(qv.dct_1d(x, 300), beyond, rtol=1e-9, atol=1e-10)


def test_dct_cases():
    same(qv.dct_1d(np.array([1.0, 2.0, 3.0]), 1), [6.0])
    same(qv.dct_1d(np.empty(0), 3), [0.0, 0.0, 0.0])
    assert qv.dct_1d(np.array([1.0, 2.0]), 0).shape == (0,)
    same(qv.dct_1d(np.array([1.0, np.nan, 3.0]), 4), qv.dct_1d(np.array([1.0, 0.0, 3.0]), 4))
    same(qv.dct_1d(np.array([1.0, np.inf, 3.0]), 4), qv.dct_1d(np.array([1.0, 0.0, 3.0]), 4))
    a = np.arange(6.0).reshape(2, 3)
    same(qv.dct_1d(a, 5), qv.dct_1d(a.ravel(), 5))
    same(qv.dct_1d(a.T, 5), qv.dct_1d(a.T.ravel(), 5))
    same(qv.dct_1d(np.arange(24.0).reshape(2, 3, 4)[:, ::2, 1:], 3),
         qv.dct_1d(np.arange(24.0).reshape(2, 3, 4)[:, ::2, 1:].ravel(), 3))
    same(qv.dct_1d(np.array(2.5), 2), [2.5, 2.5 * math.cos(0.5 * math.pi)])


def test_dct_2d_columns(rng):
    m = rng.normal(size=(5, 3))
    got = qv.dct_2d(m, 8)
    assert got.shape == (8, 3) and got.flags.c_contiguous
    for c in range(3):
        same(got[:, c], qv.dct_1d(m[:, c].copy(), 8))
    same(qv.dct_2d(np.empty((0, 4)), 2), np.zeros((2, 4)))
    assert qv.dct_2d(np.empty((3, 0)), 2).shape == (2, 0)
    same(qv.dct_2d(m.T, 2), qv.dct_2d(np.ascontiguousarray(m.T), 2))


@pytest.mark.parametrize("bad", [np.zeros(4), np.zeros((2, 2, 2))])
def test_dct_2d_requires_a_matrix(bad):
    with pytest.raises(ValueError, match=r"^输入必须是二维矩阵 \(n, m\)$"):
        qv.dct_2d(bad, 2)


def test_dct_argument_errors():
    with pytest.raises(TypeError):
        qv.dct_1d(np.zeros(3, dtype=np.float32), 2)
    with pytest.raises(TypeError):
        qv.dct_2d([[1.0]], 2)
    with pytest.raises(OverflowError):
        qv.dct_1d(np.zeros(3), -1)
    with pytest.raises(MemoryError):
        qv.dct_2d(np.zeros((1, 4)), 2**62)


# ---------------------------------------------------------------- skewness


def test_skew_matches_scipy(rng):
    a = rng.gamma(2.0, size=(6, 8, 25))
    expected = scipy.stats.skew(a[:, :6, :], axis=2, bias=True)
    np.testing.assert_allclose(qv.skew_numba(a), expected, rtol=1e-10)
    strided = rng.normal(size=(8, 10, 30))[::2, ::2, ::3]
    np.testing.assert_allclose(qv.skew_numba(strided), scipy.stats.skew(strided[:, :4], axis=2), rtol=1e-10)


def test_skew_cases():
    assert qv.skew_numba(np.empty((0, 0, 4))).shape == (0, 0)
    same(qv.skew_numba(np.empty((2, 2, 0))), np.zeros((2, 2)))
    lanes = np.array([[[5.0, 5.0, 5.0, 5.0], [1.0, 2.0, 3.0, 10.0]],
                      [[1.0, 2.0, 3.0, 3.0], [1.0, np.nan, 2.0, 3.0]]])
    got = qv.skew_numba(lanes)
    assert got[0, 0] == 0.0 and got[1, 1] == 0.0
    assert got[0, 1] == pytest.approx((180 / 4) / 12.5 ** 1.5)
    assert qv.skew_numba(np.array([[[1.0, 2.0, 3.0]]]))[0, 0] == pytest.approx(0.0, abs=1e-15)
    assert qv.skew_numba(np.zeros((3, 5, 4))).shape == (3, 3)


def test_skew_needs_enough_lanes_on_second_axis():
    with pytest.raises(ValueError):
        qv.skew_numba(np.zeros((3, 2, 4)))
    with pytest.raises(TypeError):
        qv.skew_numba(np.zeros((3, 3)))
