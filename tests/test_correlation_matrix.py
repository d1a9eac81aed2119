"""Correlation matrices of columns (pairwise-complete Pearson) and rolling window statistics of them."""
import math

import numpy as np
import pandas as pd
import pytest
from scipy import stats

import quelvan

NAN = float("nan")
EPS = 2.0**-52
FAST = [quelvan.fast_correlation_matrix, quelvan.fast_correlation_matrix_v2]


def random_panel(rows, cols, nan_share, seed):
    rng = np.random.default_rng(seed)
    x = rng.standard_normal((rows, cols)) + rng.standard_normal(cols)
    x[rng.random(x.shape) < nan_share] = NAN
    return x


# ---------------------------------------------------------------- literal references


def kahan(values):
    s = c = 0.0
    for v in values:
        y = v - c
        t = s + y
        c = (t - s) - y
        s = t
    return s


def reference_pair(x, y, min_periods, version):
    """One pair by the written rule, summing exactly as stated (blocks of 64 or chunks of 1024)."""
    keep = [(a, b) for a, b in zip(x, y) if not (math.isnan(a) or math.isnan(b))]
    k = len(keep)
    if k < min_periods or k < 2:
        return NAN
    complete = k == len(x) and all(not math.isnan(v) for v in x) and all(not math.isnan(v) for v in y)
    if version == 1:
        mx = sum(a for a, _ in keep) / k
        my = sum(b for _, b in keep) / k
        block = 64
    else:
        mx = kahan(a for a, _ in keep) / k
        my = kahan(b for _, b in keep) / k
        block = len(keep) if complete else 1024
    sxx = syy = sxy = 0.0
    for b0 in range(0, k, block):
        bxx = byy = bxy = 0.0
        for a, b in keep[b0:b0 + block]:
            dx, dy = a - mx, b - my
            bxx += dx * dx
            byy += dy * dy
            bxy += dx * dy
        sxx += bxx
        syy += byy
        sxy += bxy
    if abs(sxx) < EPS or abs(syy) < EPS:
        return NAN
    return sxy / (math.sqrt(sxx) * math.sqrt(syy))


def reference_matrix(data, min_periods, version):
    n = data.shape[1]
    count = [int(np.sum(~np.isnan(data[:, c]))) for c in range(n)]
    out = np.full((n, n), NAN)
    np.fill_diagonal(out, 1.0)
    for i in range(n):
        for j in range(i + 1, n):
            if count[i] < min_periods or count[j] < min_periods:
                continue
            out[i, j] = out[j, i] = reference_pair(list(data[:, i]), list(data[:, j]), min_periods, version)
    return out


def same(a, b):
    """Bitwise equal, NaN for NaN."""
    return a.shape == b.shape and bool(np.all((a == b) | (np.isnan(a) & np.isnan(b))))


# ---------------------------------------------------------------- fast_correlation_matrix(_v2)


@pytest.mark.parametrize("fn", FAST)
@pytest.mark.parametrize("min_periods", [1, 5, 40])
def test_matrix_matches_pandas_off_the_diagonal(fn, min_periods):
    data = random_panel(120, 23, 0.3, seed=min_periods)
    data[:, 4] = 3.0  # constant column
    data[:, 7] = NAN  # empty column
    data[:100, 9] = NAN  # too few values for the larger min_periods
    got = fn(data, min_periods=min_periods)
    want = pd.DataFrame(data).corr(min_periods=min_periods).to_numpy()
    off = ~np.eye(23, dtype=bool)
    assert np.array_equal(np.isnan(got[off]), np.isnan(want[off]))
    np.testing.assert_allclose(got[off], want[off], rtol=1e-12, atol=1e-13, equal_nan=True)
    assert np.all(np.diag(got) == 1.0)
    assert same(got, got.T)


@pytest.mark.parametrize(
    "rows,cols,nan_share,min_periods",
    [(150, 11, 0.15, 1), (150, 9, 0.0, 1), (130, 6, 0.5, 10), (2100, 4, 0.05, 1), (2100, 3, 0.0, 1)],
)
@pytest.mark.parametrize("version", [1, 2])
def test_sums_follow_the_written_order_bit_for_bit(rows, cols, nan_share, min_periods, version):
    # Blocks of 64 shared rows (first version), compensated means and chunks of 1024 (second version).
    data = random_panel(rows, cols, nan_share, seed=rows + cols)
    fn = FAST[version - 1]
    assert same(fn(data, min_periods=min_periods), reference_matrix(data, min_periods, version))


@pytest.mark.parametrize("fn", FAST)
def test_result_does_not_depend_on_the_pool(fn):
    data = random_panel(700, 37, 0.1, seed=3)
    data[:, 5] = np.arange(700.0)
    results = [fn(data, max_workers=w) for w in (1, 2, 3, 0, 10, 1000)]
    assert all(same(results[0], r) for r in results[1:])


@pytest.mark.parametrize("fn", FAST)
def test_strided_input_reads_like_its_copy(fn):
    base = random_panel(300, 40, 0.1, seed=5)
    view = base[::3, ::-2]
    assert same(fn(view), fn(np.ascontiguousarray(view)))


@pytest.mark.parametrize("fn", FAST)
@pytest.mark.parametrize("method", ["Pearson", "spearman", "pearson ", ""])
def test_only_pearson_is_accepted(fn, method):
    with pytest.raises(ValueError, match="^目前只支持'pearson'相关系数计算方法$"):
        fn(np.ones((3, 2)), method=method)


@pytest.mark.parametrize("fn", FAST)
def test_defaults_and_shapes(fn):
    x = random_panel(30, 3, 0.0, seed=1)
    assert same(fn(x, method=None, min_periods=None, max_workers=None), fn(x))
    with pytest.raises(ValueError, match="^样本数量少于最小需求$"):
        fn(np.empty((0, 3)))
    with pytest.raises(ValueError, match="^样本数量少于最小需求$"):
        fn(np.ones((4, 3)), min_periods=5)
    empty_rows = fn(np.empty((0, 3)), min_periods=0)
    assert same(empty_rows, np.where(np.eye(3) == 1, 1.0, NAN))
    assert fn(np.empty((5, 0))).shape == (0, 0)
    assert same(fn(np.arange(5.0).reshape(5, 1)), np.array([[1.0]]))
    with pytest.raises(TypeError):
        fn(np.ones((4, 3), dtype=np.float32))
    with pytest.raises(OverflowError):
        fn(np.ones((4, 3)), min_periods=-1)


@pytest.mark.parametrize("fn", FAST)
def test_degenerate_pairs_are_nan(fn):
    x = np.full((10, 6), NAN)
    x[:, 0] = np.arange(10.0)
    x[:5, 1] = [1.0, 3.0, 2.0, 5.0, 4.0]  # disjoint from column 2
    x[5:, 2] = [2.0, 1.0, 4.0, 3.0, 6.0]
    x[4:6, 3] = [7.0, 1.0]  # one row shared with column 1, one with column 2
    x[:, 4] = 1.5  # constant
    x[:, 5] = np.arange(10.0) ** 2
    x[3, 5] = np.inf  # an infinite value makes every pair it enters NaN
    r = fn(x)
    assert np.all(np.diag(r) == 1.0)
    for i, j in [(1, 2), (1, 3), (2, 3), (0, 4), (1, 4), (0, 5)]:
        assert math.isnan(r[i, j]) and math.isnan(r[j, i])
    assert r[0, 1] == pytest.approx(np.corrcoef(np.arange(5.0), x[:5, 1])[0, 1], rel=1e-12)


@pytest.mark.parametrize("fn", FAST)
def test_min_periods_counts_shared_rows(fn):
    rng = np.random.default_rng(8)
    x = np.full((16, 3), NAN)
    x[0:10, 0] = rng.standard_normal(10)
    x[6:16, 1] = rng.standard_normal(10)  # shares rows 6..9 (4) with column 0
    x[5:15, 2] = rng.standard_normal(10)  # shares rows 5..9 (5) with column 0
    r = fn(x, min_periods=5)
    assert math.isnan(r[0, 1])
    assert r[0, 2] == pytest.approx(np.corrcoef(x[5:10, 0], x[5:10, 2])[0, 1], rel=1e-12)


def test_both_versions_agree_within_rounding():
    x = random_panel(3000, 17, 0.02, seed=11)
    a = quelvan.fast_correlation_matrix(x, min_periods=3)
    b = quelvan.fast_correlation_matrix_v2(x, min_periods=3)
    assert np.array_equal(np.isnan(a), np.isnan(b))
    np.testing.assert_allclose(a, b, rtol=1e-12, atol=1e-14)


def test_complete_columns_match_numpy_corrcoef():
    x = random_panel(2000, 70, 0.0, seed=4)
    for fn in FAST:
        np.testing.assert_allclose(fn(x), np.corrcoef(x.T), rtol=1e-12, atol=1e-14)


# ---------------------------------------------------------------- rolling_correlation_mean / _skew


def reference_window_matrix(window):
    """Window matrix: pandas' pairwise correlations, 1.0 on the whole diagonal, None when fewer than two
    columns have two values and a population deviation above 2^-52."""
    if len(window) < 2:
        return None
    usable = [c for c in range(window.shape[1])
              if np.sum(~np.isnan(window[:, c])) >= 2 and np.nanstd(window[:, c]) > EPS]
    if len(usable) < 2:
        return None
    m = pd.DataFrame(window).corr(min_periods=2).to_numpy()
    keep = np.zeros_like(m, dtype=bool)
    keep[np.ix_(usable, usable)] = True
    m = np.where(keep, m, NAN)
    np.fill_diagonal(m, 1.0)
    return m


def reference_rolling(data, window_size, min_periods, stat):
    out = np.full(len(data), NAN)
    for t in range(len(data)):
        begin = max(0, t + 1 - window_size)
        if t + 1 - begin < min_periods:
            continue
        m = reference_window_matrix(data[begin:t + 1])
        if m is None:
            continue
        v = m[~np.isnan(m)]
        if stat == "mean":
            out[t] = v.mean()
        elif len(v) >= 3 and np.var(v) >= EPS:
            out[t] = stats.skew(v, bias=False)
    return out


ROLLING = [(quelvan.rolling_correlation_mean, "mean"), (quelvan.rolling_correlation_skew, "skew")]


@pytest.mark.parametrize("fn,stat", ROLLING)
@pytest.mark.parametrize("window_size,min_periods", [(12, None), (12, 5), (40, 3)])
def test_rolling_matches_pandas_windows(fn, stat, window_size, min_periods):
    data = random_panel(90, 9, 0.15, seed=window_size)
    data[30:50, 2] = 0.25  # constant stretch
    data[:, 6] = NAN
    data[10:60, 6] = np.linspace(0.0, 1.0, 50) ** 2
    got = fn(data, window_size, min_periods=min_periods)
    want = reference_rolling(data, window_size, window_size if min_periods is None else min_periods, stat)
    np.testing.assert_allclose(got, want, rtol=1e-10, atol=1e-12, equal_nan=True)


@pytest.mark.parametrize("fn,stat", ROLLING)
def test_rolling_windows_and_errors(fn, stat):
    data = random_panel(20, 3, 0.0, seed=2)
    with pytest.raises(ValueError, match="^窗口大小必须大于0$"):
        fn(data, 0)
    with pytest.raises(ValueError, match="^最小周期数必须大于0$"):
        fn(data, 5, min_periods=0)
    out = fn(data, 5)
    assert np.all(np.isnan(out[:4])) and not np.any(np.isnan(out[4:]))
    short = fn(data, 5, min_periods=1)
    assert math.isnan(short[0]) and not np.any(np.isnan(short[1:]))  # a single row never correlates
    assert np.all(np.isnan(fn(data, 5, min_periods=6)))
    assert fn(np.empty((0, 4)), 3).shape == (0,)
    assert np.all(np.isnan(fn(data[:, :1], 5)))
    assert np.all(np.isnan(fn(np.column_stack([data[:, 0], np.ones(20)]), 5)))
    many = random_panel(200, 13, 0.1, seed=6)
    base = fn(many, 17, min_periods=4, max_workers=1)
    for w in (0, 2, 7, None):
        assert same(base, fn(many, 17, min_periods=4, max_workers=w))


def test_two_columns_give_the_four_entry_statistics():
    rng = np.random.default_rng(9)
    x = rng.standard_normal((30, 2))
    mean = quelvan.rolling_correlation_mean(x, 30)
    skew = quelvan.rolling_correlation_skew(x, 30)
    r = np.corrcoef(x.T)[0, 1]
    assert mean[-1] == pytest.approx((1 + r) / 2, rel=1e-12)
    assert skew[-1] == pytest.approx(0.0, abs=1e-9)
    same_cols = np.column_stack([x[:, 0], x[:, 0]])
    assert math.isnan(quelvan.rolling_correlation_skew(same_cols, 30)[-1])  # all entries 1


def test_constant_column_adds_only_its_diagonal():
    rng = np.random.default_rng(10)
    x = np.column_stack([rng.standard_normal(8), rng.standard_normal(8), np.full(8, 2.0)])
    r = np.corrcoef(x[:, :2].T)[0, 1]
    assert quelvan.rolling_correlation_mean(x, 8)[-1] == pytest.approx((3 + 2 * r) / 5, rel=1e-12)
