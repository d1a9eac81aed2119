"""Time-window rolling statistics (rolling_window_stat, rolling_window_stat_backward) and row ranks
(rank_axis1): checked against pandas where the definitions agree and against a direct reading of the
rules where they differ."""
import math

import numpy as np
import pandas as pd
import pytest

import quelvan

FORWARD_STATS = ["mean", "sum", "max", "min", "last", "std", "median", "count", "rank", "skew",
                 "trend_time", "trend_oneton"]
BACKWARD_STATS = FORWARD_STATS + ["first"]
NAN = float("nan")


# ---------------------------------------------------------------- a direct reading of the rules

def window(t, i, w, forward, include, stat):
    n = len(t)
    if forward:
        inside = (lambda j: t[j] <= t[i] + w) if stat == "skew" else (lambda j: t[j] - t[i] <= w)
        rows = [j for j in range(i, n) if inside(j)]
        keep_self = include or stat in ("mean", "sum", "count", "rank", "trend_oneton")
    else:
        rows = [j for j in range(0, i + 1) if t[i] - w <= t[j]]
        keep_self = include or stat == "rank"
    if not keep_self or (stat in ("mean", "sum", "count") and forward and not include):
        rows = [j for j in rows if j != i]
    return rows


def reference(t, v, w, stat, include, forward):
    out = []
    for i in range(len(t)):
        rows = window(t, i, w, forward, include, stat)
        x = np.array([v[j] for j in rows], dtype=float)
        tt = np.array([t[j] for j in rows], dtype=float)
        k = len(x)
        r = NAN
        if stat == "mean" and k:
            r = x.mean()
        elif stat == "sum" and (k or forward):
            r = x.sum()
        elif stat in ("max", "min") and k:
            r = x.max() if stat == "max" else x.min()
        elif stat == "last" and k:
            r = x[-1]
        elif stat == "first" and k:
            r = x[0]
        elif stat == "std" and k >= 2 and x.var(ddof=1) > 0:
            r = x.std(ddof=1)
        elif stat == "median" and k:
            r = np.median(x)
        elif stat == "count":
            r = float(k)
        elif stat == "rank" and k >= 2:
            s = np.sort(x)
            if forward:  # mean position of the tie group
                r = np.flatnonzero(np.abs(s - v[i]) < 1e-10).mean() / (k - 1)
            else:        # highest position of the tie group
                r = (np.count_nonzero(s <= v[i]) - 1) / (k - 1)
        elif stat == "skew" and k >= 3:
            d = x - x.mean()
            m2, m3 = (d ** 2).mean(), (d ** 3).mean()
            r = m3 / m2 ** 1.5 if np.ptp(x) > 0 else NAN
        elif stat == "trend_time" and k >= 2 and np.ptp(tt) > 0 and np.ptp(x) > 0:
            r = np.corrcoef(tt, x)[0, 1]
        elif stat == "trend_oneton" and k >= 2 and np.ptp(x) > 0:
            r = math.sqrt(k) * np.corrcoef(np.arange(1, k + 1), x)[0, 1]
        out.append(r)
    return np.array(out)


def series(seed, n=120, ties=True):
    rng = np.random.default_rng(seed)
    steps = rng.integers(0, 3 if ties else 1, n) + (0 if ties else 1)
    t = np.cumsum(steps).astype(float) + 1.7e9   # epoch seconds, as the level-2 reader gives them
    v = np.round(rng.normal(10.0, 2.0, n), 3)
    v[rng.integers(0, n, n // 6)] = 10.0         # exact ties
    return t, v


@pytest.mark.parametrize("forward", [True, False])
@pytest.mark.parametrize("include", [True, False])
@pytest.mark.parametrize("w", [0.0, 2.5, 6.0])
def test_every_statistic_follows_its_window_rule(forward, include, w):
    t, v = series(int(w * 10) + include)
    fn = quelvan.rolling_window_stat if forward else quelvan.rolling_window_stat_backward
    for stat in FORWARD_STATS if forward else BACKWARD_STATS:
        got = np.array(fn(t.tolist(), v.tolist(), w, stat, include))
        want = reference(t, v, w, stat, include, forward)
        np.testing.assert_allclose(got, want, rtol=1e-7, atol=1e-8, equal_nan=True,
                                   err_msg=f"{stat} forward={forward} include={include} w={w}")


def pandas_rolling(t, v, w, stat, closed, forward):
    """pandas time-window rolling; forward windows by running backwards on reversed time."""
    tt, vv = (-t[::-1], v[::-1]) if forward else (t, v)
    s = pd.Series(vv, index=pd.to_datetime(tt - tt[0], unit="s"))
    roll = s.rolling(f"{int(w * 1000)}ms", closed=closed)
    r = getattr(roll, stat)() if stat != "std" else roll.std(ddof=1)
    r = r.to_numpy()
    return r[::-1] if forward else r


@pytest.mark.parametrize("stat", ["mean", "sum", "max", "min", "std", "median", "count", "skew"])
@pytest.mark.parametrize("forward", [True, False])
def test_matches_pandas_time_window_rolling(stat, forward):
    t, v = series(5, n=300)
    v = v + np.random.default_rng(1).normal(0, 1e-3, len(v))  # no constant windows
    fn = quelvan.rolling_window_stat if forward else quelvan.rolling_window_stat_backward
    got = np.array(fn(t, v, 4.0, stat, True))
    want = pandas_rolling(t, v, 4.0, stat, "both", forward)
    if stat == "skew":  # pandas corrects the bias; the window statistic is the population skewness
        k = pandas_rolling(t, v, 4.0, "count", "both", forward)
        with np.errstate(invalid="ignore", divide="ignore"):
            want = np.where(k >= 3, want * (k - 2) / np.sqrt(k * (k - 1)), np.nan)
    if stat == "std":
        want = np.where(want > 0, want, np.nan)
    np.testing.assert_allclose(got, want, rtol=1e-8, atol=1e-9, equal_nan=True)
    if not forward and stat in ("mean", "sum", "max", "min", "count"):
        # Without the current row, on distinct times: pandas' left-closed window.
        tu, vu = series(6, n=200, ties=False)
        got = np.array(fn(tu, vu, 3.0, stat, False))
        want = pandas_rolling(tu, vu, 3.0, stat, "left", False)
        if stat == "count":
            want = np.nan_to_num(want)
        np.testing.assert_allclose(got, want, rtol=1e-9, atol=1e-9, equal_nan=True)


T5 = [0.0, 1.0, 2.0, 3.0, 4.0]
V5 = [1.0, 2.0, 3.0, 4.0, 5.0]


@pytest.mark.parametrize("fn, t, v, w, stat, include, expected", [
    ("f", T5, V5, 2.0, "mean", True, [2, 3, 4, 4.5, 5]),
    ("b", T5, V5, 2.0, "mean", True, [1, 1.5, 2, 3, 4]),
    ("f", T5, V5, 2.0, "mean", False, [2.5, 3.5, 4.5, 5, NAN]),
    ("f", T5, V5, 2.0, "sum", False, [5, 7, 9, 5, 0]),
    ("b", T5, V5, 2.0, "sum", False, [NAN, 1, 3, 5, 7]),
    ("f", [0.0, 10.0, 11.0], [1.0, 2.0, 3.0], 2.0, "std", False, [NAN, NAN, NAN]),
    ("f", [0.0, 10.0, 11.0], [1.0, 2.0, 3.0], 2.0, "median", False, [NAN, 3, NAN]),
    ("f", [0.0, 1.0, 2.0], [4.0, 4.0, 4.0], 5.0, "std", True, [NAN, NAN, NAN]),
    ("b", [0.0, 1.0, 2.0, 3.0], [0.1, 0.1, 0.1, 0.1], 5.0, "skew", True, [NAN] * 4),
    ("f", [0.0, 1.0, 2.0, 3.0], [0.1, 0.1, 0.1, 0.1], 5.0, "trend_oneton", True, [NAN] * 4),
    ("f", T5, V5, 2.0, "count", False, [2, 2, 2, 1, 0]),
    ("b", T5, V5, 2.0, "count", False, [0, 1, 2, 2, 2]),
    ("f", [0.0, 1.0, 2.0], [1.0, 1.0, 2.0], 5.0, "rank", False, [0.25, 0.0, NAN]),
    ("b", [0.0, 1.0, 2.0], [2.0, 1.0, 1.0], 5.0, "rank", False, [NAN, 0.0, 0.5]),
    ("b", [0.0, 1.0], [NAN, NAN], 5.0, "max", True, [-math.inf, -math.inf]),
    ("b", [0.0, 1.0], [NAN, NAN], 5.0, "min", True, [math.inf, math.inf]),
    ("f", [0.0, 1.0, 2.0], [NAN, 1.0, 2.0], 5.0, "max", True, [NAN, 2.0, 2.0]),
    ("f", [0.0, 1.0, 2.0], [1.0, 2.0, 3.0], 5.0, "trend_oneton", False, [math.sqrt(3), math.sqrt(2), NAN]),
    ("f", [0.0, 0.0, 1.0], [1.0, 2.0, 4.0], 0.0, "sum", True, [3, 2, 4]),
    ("b", [0.0, 0.0, 1.0], [1.0, 2.0, 4.0], 0.0, "count", True, [1, 2, 1]),
    ("b", [0.0, 1.0, 2.0], [5.0, 6.0, 7.0], 1.0, "first", True, [5, 5, 6]),
    ("b", [0.0, 1.0, 2.0], [5.0, 6.0, 7.0], 1.0, "last", False, [NAN, 5, 6]),
    ("f", [0.0, 1.0, 2.0], [1.0, 2.0, 4.0], -1.0, "count", True, [0, 0, 0]),
])
def test_documented_cases(fn, t, v, w, stat, include, expected):
    f = quelvan.rolling_window_stat if fn == "f" else quelvan.rolling_window_stat_backward
    np.testing.assert_allclose(f(t, v, w, stat, include), expected, rtol=1e-12, equal_nan=True)


def test_trend_time_is_exact_at_epoch_magnitudes():
    # A perfectly linear window must correlate to 1 even though the times are ~1.7e9 seconds.
    t = 1.7e9 + np.arange(50.0)
    v = 3.0 * np.arange(50.0) + 1.0
    got = quelvan.rolling_window_stat(t, v, 10.0, "trend_time", True)
    np.testing.assert_allclose(got[:-1], 1.0, rtol=1e-9)
    got = quelvan.rolling_window_stat_backward(t, v, 10.0, "trend_time", True)
    np.testing.assert_allclose(got[1:], 1.0, rtol=1e-9)


@pytest.mark.parametrize("call, message", [
    (lambda f: f([0.0, 1.0], [1.0, 2.0], 1.0, "Mean", True), "不支持的统计类型: Mean"),
    (lambda f: f([0.0, 1.0], [1.0], 1.0, "mean", True), "values 的长度不能小于 times 的长度"),
    (lambda f: f([1.0, 0.0], [1.0, 2.0], 1.0, "mean", True), "times 必须按非递减顺序排列"),
    (lambda f: f([0.0, NAN], [1.0, 2.0], 1.0, "mean", True), "times 不能包含 NaN"),
    (lambda f: f([0.0, 1.0], [1.0, 2.0], NAN, "mean", True), "window 不能为 NaN"),
])
@pytest.mark.parametrize("f", [quelvan.rolling_window_stat, quelvan.rolling_window_stat_backward])
def test_bad_inputs_are_value_errors(call, message, f):
    with pytest.raises(ValueError, match="^" + message):
        call(f)


def test_rolling_edge_rules():
    with pytest.raises(ValueError, match="^不支持的统计类型: first$"):
        quelvan.rolling_window_stat([0.0], [1.0], 1.0, "first", True)
    assert quelvan.rolling_window_stat([], [], 1.0, "nonsense", True) == []
    assert quelvan.rolling_window_stat_backward([], [1.0], 1.0, "nonsense", False) == []
    # "count" reads no value, so a short values list does not matter to it.
    assert quelvan.rolling_window_stat([0.0, 1.0], [], 5.0, "count", True) == [2.0, 1.0]
    # Extra values beyond len(times) are ignored; arrays work like lists.
    assert quelvan.rolling_window_stat(np.array([0.0, 1.0]), np.array([1.0, 2.0, 99.0]), 5.0,
                                       "sum", True) == [3.0, 2.0]
    with pytest.raises(TypeError):
        quelvan.rolling_window_stat("01", [1.0, 2.0], 1.0, "mean", True)
    with pytest.raises(TypeError):
        quelvan.rolling_window_stat([0.0], [1.0], 1.0, "mean", 1)


# ---------------------------------------------------------------- rank_axis1

# ---------------------------------------------------------------- NaN locality and drift-free sums

SUM_STATS = ["mean", "sum", "std", "skew", "trend_time", "trend_oneton"]


def window_bounds(t, i, w, forward, include, stat):
    """Rows [s, e) of row i's window, for times on a grid where t[j] - t[i] <= w and t[j] <= t[i] + w agree."""
    if forward:
        s = i if (include or stat in ("rank", "trend_oneton")) else i + 1
        return s, max(s, int(np.searchsorted(t, t[i] + w, "right")))
    s = int(np.searchsorted(t, t[i] - w, "left"))
    return s, (i + 1 if include or stat == "rank" else i)


def deviations(x):
    """x minus its mean, the mean refined once so that its rounding does not reach the deviations."""
    d = x - math.fsum(x) / len(x)
    return d - math.fsum(d) / len(x)


def exact_stat(x, tt, stat, forward):
    """The statistic of one window, computed from that window alone and as exactly as floats allow."""
    k = len(x)
    finite = bool(np.all(np.isfinite(x)))
    if stat == "sum":
        return (math.fsum(x) if finite else float(np.sum(x))) if (k or forward) else NAN
    if stat == "mean":
        return (math.fsum(x) if finite else float(np.sum(x))) / k if k else NAN
    if not finite or k < 2 or np.all(x == x[0]):
        return NAN
    d = deviations(x)
    m2 = math.fsum(d * d)
    if stat == "std":
        return math.sqrt(m2 / (k - 1))
    if stat == "skew":
        return math.fsum(d ** 3) / k / (m2 / k) ** 1.5 if k >= 3 else NAN
    pos = tt if stat == "trend_time" else np.arange(1.0, k + 1)
    if np.all(pos == pos[0]):
        return NAN
    dp = deviations(pos)
    r = math.fsum(dp * d) / (math.sqrt(math.fsum(dp * dp)) * math.sqrt(m2))
    return r * math.sqrt(k) if stat == "trend_oneton" else r


def exact_reference(t, v, w, stat, include, forward, rows):
    out = []
    for i in rows:
        s, e = window_bounds(t, i, w, forward, include, stat)
        out.append(exact_stat(v[s:e], t[s:e], stat, forward))
    return np.array(out)


def assert_per_window(got, want, msg):
    """Within 1e-12 relative of the per-window value, 1e-12 absolute near zero; NaN exactly where it is."""
    np.testing.assert_array_equal(np.isnan(got), np.isnan(want), err_msg=msg)
    ok = ~np.isnan(want)
    np.testing.assert_allclose(got[ok], want[ok], rtol=1e-12, atol=1e-12, err_msg=msg)


def grid_series(seed, n, offset=1.7e9, level=10.0, spread=1.0):
    rng = np.random.default_rng(seed)
    t = offset + np.cumsum(rng.integers(0, 3, n)) * 0.25   # exact on the grid, with repeated times
    v = level + spread * rng.standard_normal(n)
    return t, v


@pytest.mark.parametrize("forward", [True, False])
@pytest.mark.parametrize("include", [True, False])
def test_a_nan_or_infinity_affects_only_the_windows_that_hold_it(forward, include):
    t, v = grid_series(1, 2000)
    v[100], v[700], v[1300], v[1301] = NAN, math.inf, -math.inf, math.inf
    fn = quelvan.rolling_window_stat if forward else quelvan.rolling_window_stat_backward
    for stat in SUM_STATS:
        got = np.array(fn(t, v, 5.0, stat, include))
        want = exact_reference(t, v, 5.0, stat, include, forward, range(len(t)))
        assert_per_window(got, want, f"{stat} forward={forward} include={include}")
        assert np.isnan(got).sum() < 100  # a handful of windows, not the rest of the series


@pytest.mark.parametrize("forward", [True, False])
@pytest.mark.parametrize("offset, level, spread", [
    (1.7e9, 10.0, 1.0),        # epoch seconds, prices
    (1.7e9, 1e6, 1e-3),        # a large offset with a tiny spread
    (0.0, -5e7, 0.5),
])
def test_long_series_stay_within_rounding_of_each_window(forward, offset, level, spread):
    n = 200_000
    t, v = grid_series(2, n, offset, level, spread)
    v += np.linspace(0.0, 50.0 * spread, n)  # a drifting level
    rows = np.unique(np.concatenate([np.random.default_rng(3).integers(0, n, 400), np.arange(n - 50, n)]))
    fn = quelvan.rolling_window_stat if forward else quelvan.rolling_window_stat_backward
    for stat in SUM_STATS:
        for include in (True, False):
            got = np.array(fn(t, v, 30.0, stat, include))[rows]
            want = exact_reference(t, v, 30.0, stat, include, forward, rows)
            assert_per_window(got, want, f"{stat} forward={forward} include={include}")
            if stat == "trend_time":
                assert np.nanmax(np.abs(got)) <= 1.0 + 1e-15


@pytest.mark.parametrize("forward", [True, False])
def test_a_huge_value_passing_through_leaves_no_trace(forward):
    t = np.arange(300, dtype=float)
    v = np.ones(300)
    v[150] = 1e16
    fn = quelvan.rolling_window_stat if forward else quelvan.rolling_window_stat_backward
    for stat in SUM_STATS:
        got = np.array(fn(t, v * 1.0, 2.0, stat, True))
        want = exact_reference(t, v, 2.0, stat, True, forward, range(300))
        assert_per_window(got, want, f"{stat} forward={forward}")
    s = np.array(fn(t, v, 2.0, "sum", True))
    full = (np.array(fn(t, v, 2.0, "count", True)) == 3) & (np.abs(np.arange(300) - 150) > 2)
    assert np.all(s[full] == 3.0)


def extreme_reference(t, v, w, stat, include, forward):
    """Window max/min read row by row: backward windows skip NaN (only NaN gives the infinity) and
    keep the earliest of equal values; forward windows stop at their first NaN and keep the latest.
    NaN of either sign bit: the forward result of a window starting with NaN is that NaN."""
    pick = np.argmax if stat == "max" else np.argmin
    out = np.full(len(t), NAN)
    for i in range(len(t)):
        if forward:
            s = i if include else i + 1
            e = i + int(np.searchsorted(t[i:] - t[i], w, side="right"))
            x = v[s:e]
            if len(x) == 0 or np.isnan(x[0]):
                out[i] = x[0] if len(x) else NAN  # the very NaN that starts the window
                continue
            nan = np.flatnonzero(np.isnan(x))
            x = x[:nan[0]] if len(nan) else x
            out[i] = x[len(x) - 1 - pick(x[::-1])]
        else:
            s = int(np.searchsorted(t, t[i] - w, side="left"))
            x = v[s:i + 1 if include else i]
            if len(x) == 0:
                continue
            x = x[~np.isnan(x)]
            out[i] = x[pick(x)] if len(x) else (-math.inf if stat == "max" else math.inf)
    return out


@pytest.mark.parametrize("forward", [True, False])
@pytest.mark.parametrize("n, w", [(3000, 7.5), (9500, 1e9)])  # short windows; windows of thousands of rows
def test_window_extremes_match_a_direct_reading(forward, n, w):
    rng = np.random.default_rng(11)
    t = np.cumsum(rng.choice([0.0, 0.0, 0.5, 1.0, 40.0], n, p=[0.3, 0.1, 0.3, 0.29, 0.01]))  # ties, gaps
    # Mostly at or below zero, so that windows' maxima are often a tie of 0.0 and -0.0.
    pool = np.array([0.0, -0.0, NAN, -1.0, -math.inf, math.inf])
    v = pool[rng.choice(len(pool), n, p=[0.3, 0.3, 0.1, 0.15, 0.1, 0.05])]
    some = rng.random(n) < 0.1
    v[some] = -rng.random(some.sum())
    v[200:230] = NAN  # windows of NaN only
    fn = quelvan.rolling_window_stat if forward else quelvan.rolling_window_stat_backward
    for stat, v in (("max", v), ("min", -v)):
        for include in (True, False):
            got = np.array(fn(t, v, w, stat, include))
            want = extreme_reference(t, v, w, stat, include, forward)
            assert np.array_equal(got.view(np.int64), want.view(np.int64)), (stat, include)


def test_repeated_values_share_floats_without_changing_a_bit():
    # Runs of equal values across the row blocks, signed zeros and NaN: each row's float keeps the
    # exact bits of its own value, whether shared with the row before or built anew.
    n = 3 * 2**15 + 7
    rng = np.random.default_rng(7)
    pool = np.array([0.0, -0.0, NAN, math.inf, -math.inf, 1.5, 1.5 + 2**-52])
    v = pool[np.repeat(rng.integers(0, len(pool), n // 5 + 1), 5)[:n]]
    v[2**15 - 1], v[2**15] = 0.0, -0.0  # a change of sign bit right at a block edge
    t = np.arange(n, dtype=float)
    got = np.array(quelvan.rolling_window_stat_backward(t, v, 0.0, "last", True))
    assert np.array_equal(got.view(np.int64), v.view(np.int64))


def ties_and_nans(seed, shape=(40, 13)):
    rng = np.random.default_rng(seed)
    a = rng.integers(0, 6, shape).astype(float)
    a[rng.random(shape) < 0.2] = np.nan
    a[3] = np.nan            # a row of NaN only
    a[5] = 2.0               # a constant row
    return a


@pytest.mark.parametrize("method", ["average", "min", "max", "first", "dense"])
@pytest.mark.parametrize("ascending", [True, False])
@pytest.mark.parametrize("na_option", ["keep", "top", "bottom"])
def test_rank_matches_pandas(method, ascending, na_option):
    a = ties_and_nans(hash((method, ascending, na_option)) % 1000)
    got = quelvan.rank_axis1(a, method, ascending, na_option)
    assert got.dtype == np.float64 and got.flags.c_contiguous and got.shape == a.shape
    want = pd.DataFrame(a).rank(axis=1, method=method, ascending=ascending,
                                na_option=na_option).to_numpy()
    if method == "dense" and na_option == "top":
        # Valid groups count on from the number of NaN values, not from 2.
        n_nan = np.isnan(a).sum(axis=1, keepdims=True)
        want = np.where(np.isnan(a), 1.0, np.where(n_nan > 0, want - 1 + n_nan, want))
    np.testing.assert_array_equal(got, want)


def test_rank_on_wide_random_rows_and_strided_views():
    rng = np.random.default_rng(8)
    a = rng.normal(size=(7, 3000))
    a[:, ::7] = np.round(a[:, ::7], 1)  # ties among many values
    for view in (a, a[:, ::3], a[::2].T.copy().T, np.asfortranarray(a)):
        for asc in (True, False):
            want = pd.DataFrame(view).rank(axis=1, ascending=asc).to_numpy()
            np.testing.assert_array_equal(quelvan.rank_axis1(view, "average", asc), want)
            want = pd.DataFrame(view).rank(axis=1, method="first", ascending=asc).to_numpy()
            np.testing.assert_array_equal(quelvan.rank_axis1(view, "first", asc), want)


@pytest.mark.parametrize("row, kwargs, expected", [
    ([1, 1, 2], dict(method="average"), [1.5, 1.5, 3]),
    ([1, 1, 2], dict(method="min"), [1, 1, 3]),
    ([1, 1, 2], dict(method="max"), [2, 2, 3]),
    ([1, 1, 2], dict(method="first"), [1, 2, 3]),
    ([1, 1, 2], dict(method="dense"), [1, 1, 2]),
    ([1, 1, 2], dict(method="first", ascending=False), [2, 3, 1]),
    ([NAN, 5, NAN, 3], dict(), [NAN, 2, NAN, 1]),
    ([NAN, 5, NAN, 3], dict(na_option="top"), [1.5, 4, 1.5, 3]),
    ([NAN, 5, NAN, 3], dict(method="min", na_option="bottom"), [3, 2, 3, 1]),
    ([NAN, 5, NAN, 3], dict(method="first", na_option="bottom"), [3, 2, 4, 1]),
    ([NAN, 5, NAN, 3], dict(method="dense", na_option="top"), [1, 4, 1, 3]),
    ([NAN, NAN], dict(method="dense", na_option="bottom"), [1, 1]),
    ([1e-16, 5e-16], dict(method="min"), [1, 1]),
    ([0.0, 2e-15], dict(method="min"), [1, 2]),
    ([-0.0, 0.0, -0.0], dict(method="first", ascending=False), [1, 2, 3]),
    ([np.inf, -np.inf, 1.0], dict(), [3, 1, 2]),
])
def test_rank_documented_rows(row, kwargs, expected):
    got = quelvan.rank_axis1(np.array([row], dtype=float), **kwargs)
    np.testing.assert_array_equal(got[0], expected)


def test_rank_option_errors_and_when_they_are_raised():
    one = np.array([[1.0, 2.0]])
    with pytest.raises(ValueError, match=r"^不支持的na_option: Keep \(可选: keep, top, bottom\)$"):
        quelvan.rank_axis1(one, na_option="Keep")
    with pytest.raises(ValueError, match=r"^不支持的method: mean \(可选: average, min, max, first, dense\)$"):
        quelvan.rank_axis1(one, method="mean")
    for empty in (np.empty((0, 3)), np.empty((3, 0))):
        assert quelvan.rank_axis1(empty, "mean", True, "Keep").shape == empty.shape
    # A row of only NaN under "keep" has nothing to rank and never consults the method.
    assert np.isnan(quelvan.rank_axis1(np.array([[NAN, NAN]]), "mean")).all()
    with pytest.raises(ValueError, match=r"^不支持的method: mean \(可选: average, min, max, first, dense\)$"):
        quelvan.rank_axis1(np.array([[NAN, NAN]]), "mean", True, "top")
    for bad in (dict(method=None), dict(ascending=None), dict(ascending=1), dict(na_option=None)):
        with pytest.raises(TypeError):
            quelvan.rank_axis1(one, **bad)
    with pytest.raises(TypeError):
        quelvan.rank_axis1(np.array([1.0, 2.0]))


def test_series_rank_follows_the_row_rank_rules():
    # The series rank is one row of the row ranks: infinities, signed zeros and near-ties included.
    rng = np.random.default_rng(7)
    x = rng.integers(0, 5, 40).astype(float)
    x[[1, 5, 9]] = np.nan
    x[[2, 3]] = np.inf
    x[[4, 6]] = -np.inf
    x[7], x[8] = -0.0, 0.0
    x[10] = 1.0 + 1e-16
    for method in ["average", "min", "max", "first", "dense"]:
        for ascending in [True, False]:
            for na in ["keep", "top", "bottom"]:
                row = quelvan.rank_axis1(x[None, :].copy(), method, ascending, na)[0]
                series = quelvan.pandas_series_rank(x, method, ascending, na)
                np.testing.assert_array_equal(row, series, err_msg=f"{method} {ascending} {na}")
