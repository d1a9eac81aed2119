"""Cross-stock lagged regression statistics: designs, safe least squares, the 38 statistics and the
plain, fast, weighted and peak-window functions."""
import math

import numpy as np
import pytest

import quelvan as q

NAN = float("nan")


def panel(T=40, N=6, seed=0):
    rng = np.random.default_rng(seed)
    x = np.zeros((T, N))
    for t in range(1, T):
        x[t] = 0.5 * x[t - 1] + rng.normal(size=N)
    return x


def direct_scores(prev, today, L):
    """Out-of-sample R² of each stock's lagged OLS (numpy lstsq) on every stock's data."""
    T, N = prev.shape

    def design(col):
        X = np.column_stack([np.ones(T - L)] + [col[L - 1 - k: T - 1 - k] for k in range(L)])
        return X, col[L:]

    coefs = [np.linalg.lstsq(*design(prev[:, i]), rcond=None)[0] for i in range(N)]
    M = np.empty((N, N))
    for j in range(N):
        X, y = design(today[:, j])
        for i in range(N):
            M[j, i] = 1 - ((y - X @ coefs[i]) ** 2).sum() / ((y - y.mean()) ** 2).sum()
    return M


def stats_reference(M, self_vals):
    """Rows 4, 9 and 24 (mean, sd, median of each stock's row series), computed directly."""
    return np.array([M.mean(axis=1), M.std(axis=1, ddof=1), np.median(M, axis=1)])


def test_fast_and_plain_agree_with_a_direct_computation():
    prev, today = panel(seed=1), panel(seed=2)
    M = direct_scores(prev, today, 3)
    fast = q.cross_stock_autoreg_38_fast(prev, today, 3)
    plain = q.cross_stock_autoreg_38(prev, today, 3)
    assert fast.shape == plain.shape == (38, 6)
    ref = stats_reference(M, None)
    np.testing.assert_allclose(fast[[4, 9, 24]], ref, rtol=1e-6, atol=1e-7)
    np.testing.assert_allclose(plain[[4, 9, 24]], ref, rtol=1e-4, atol=1e-4)   # single-precision matrix
    np.testing.assert_allclose(fast[29], M.max(axis=1), rtol=1e-6)
    np.testing.assert_allclose(fast[34], M.min(axis=0), rtol=1e-6)
    # weights all equal: the same rows 0-13 and 29-37 as the unweighted reduction
    for w in (np.ones(6), np.full(6, 7.0)):
        weighted = q.cross_stock_autoreg_38_weighted(prev, today, 3, w)
        np.testing.assert_allclose(weighted[list(range(14)) + list(range(29, 38))],
                                   fast[list(range(14)) + list(range(29, 38))], rtol=1e-9, equal_nan=True)
    # whole-period windows give the fast result
    peak = q.cross_stock_autoreg_peak_38_fast(prev, today, np.full(6, 10**6), np.full(6, -5), 3)
    np.testing.assert_allclose(peak, fast, rtol=1e-12, equal_nan=True)


def test_crossvar_family_agrees():
    rng = np.random.default_rng(3)
    yp, xp, yt, xt = (rng.normal(size=(50, 5)) for _ in range(4))
    fast = q.cross_stock_crossvar_38_fast(yp, xp, yt, xt, 2)
    plain = q.cross_stock_crossvar_38(yp, xp, yt, xt, 2)
    np.testing.assert_allclose(plain[[4, 5, 29, 33]], fast[[4, 5, 29, 33]], rtol=1e-4, atol=1e-4)
    peak = q.cross_stock_crossvar_peak_38_fast(yp, xp, yt, xt, np.full(5, 49), np.zeros(5, np.int64), 2)
    np.testing.assert_allclose(peak, fast, rtol=1e-12, equal_nan=True)


@pytest.mark.parametrize("fn", [q.cross_stock_autoreg_38, q.cross_stock_autoreg_38_fast])
def test_too_little_data_is_all_nan(fn):
    assert np.isnan(fn(np.ones((7, 3)), np.ones((7, 3)), 5)).all()     # T - L = 2
    assert np.isnan(fn(np.ones((4, 3)), np.ones((4, 3)), 5)).all()     # L > T
    assert fn(np.ones((10, 0)), np.ones((10, 0)), 2).shape == (38, 0)
    res = fn(panel(T=8, N=3), panel(T=8, N=3, seed=5), 5)              # 3 rows < p + 3: fits are NaN
    assert (res[1:4] == 0).all() and np.isnan(res[[0] + list(range(4, 38))]).all()


def test_weighted_statistics_without_any_valid_weight_are_missing():
    prev, today = panel(seed=1), panel(seed=2)
    for w in (np.zeros(6), -np.ones(6), np.full(6, NAN)):
        assert np.isnan(q.cross_stock_autoreg_38_weighted(prev, today, 3, w)).all()
    with pytest.raises(ValueError, match="weights"):
        q.cross_stock_autoreg_38_weighted(prev, today, 3, np.ones(5))
    one_out = q.cross_stock_autoreg_38_weighted(prev, today, 3, np.array([0, 1, 1, 1, 1, 1.0]))
    assert np.isfinite(one_out[4]).all()


def test_fast_versions_treat_a_missing_cell_as_missing():
    # A NaN in one lag cell drops that row from the stock's sums; it is never read as 0.
    prev, today = panel(seed=1), panel(seed=2)
    holed = today.copy()
    holed[20, 2] = NAN
    fast = q.cross_stock_autoreg_38_fast(prev, holed, 3)
    dropped = np.delete(today, [20, 21, 22, 23], axis=0)[:, 2:3]   # the rows that use row 20 as target or lag
    # Stock 2's row series: compare against a direct computation on its complete rows.
    T, L = today.shape[0], 3
    X = np.column_stack([np.ones(T - L)] + [holed[L - 1 - k: T - 1 - k, 2] for k in range(L)])
    y = holed[L:, 2]
    ok = np.isfinite(X).all(axis=1) & np.isfinite(y)
    assert ok.sum() == T - L - 4
    M = direct_scores(prev, today, 3)   # models from the fit period
    coefs = []
    for i in range(6):
        Xi = np.column_stack([np.ones(T - L)] + [prev[L - 1 - k: T - 1 - k, i] for k in range(L)])
        coefs.append(np.linalg.lstsq(Xi, prev[L:, i], rcond=None)[0])
    row = [1 - ((y[ok] - X[ok] @ c) ** 2).sum() / ((y[ok] - y[ok].mean()) ** 2).sum() for c in coefs]
    np.testing.assert_allclose(fast[4, 2], np.mean(row), rtol=1e-6)
    assert dropped.shape[0] == T - 4


def test_shapes_and_argument_errors():
    a = panel()
    for fn, args in [(q.cross_stock_autoreg_38, (a, a[:-1], 3)), (q.cross_stock_autoreg_38_fast, (a, a[:, :-1], 3)),
                     (q.cross_stock_crossvar_38_fast, (a, a, a, a[:-2], 2)),
                     (q.cross_stock_autoreg_peak_38_fast, (a, a[:-1], np.zeros(6, np.int64), np.zeros(6, np.int64), 2)),
                     (q.find_density_peaks, (a, a[:, :2]))]:
        with pytest.raises(ValueError, match="形状"):
            fn(*args)
    with pytest.raises(OverflowError):
        q.cross_stock_autoreg_38(a, a, -1)
    with pytest.raises(TypeError):
        q.cross_stock_autoreg_38(a[:, 0], a, 2)
    with pytest.raises(ValueError, match="必须大于 n_lags"):
        q.cross_stock_autoreg_peak_38_fast(a[:3], a[:3], np.zeros(6, np.int64), np.zeros(6, np.int64), 3)
    with pytest.raises(ValueError, match="至少需要"):
        q.cross_stock_autoreg_peak_38_fast(a, a, np.zeros(2, np.int64), np.zeros(6, np.int64), 3)
    with pytest.raises(TypeError):
        q.find_density_peaks(a, a, None)


def test_density_peaks_examples():
    col = np.array([0, 5, 1, 0, 3, 3], float)[:, None]
    fe, ps = q.find_density_peaks(col, col, 2, 1)
    assert fe.dtype == np.int64 and list(fe) == [2] and list(ps) == [0]
    fe, ps = q.find_density_peaks(np.ones((8, 2)), np.ones((8, 2)))   # T <= min_len: defaults
    assert list(fe) == [59, 59] and list(ps) == [-52, -52]
    fe, ps = q.find_density_peaks(np.ones((8, 2)), np.ones((8, 2)), 0, 1)
    assert list(fe) == [-1, -1] and list(ps) == [8, 8]
    with_nan = np.ones((30, 1))
    with_nan[5] = NAN
    with pytest.raises(ValueError, match="NaN"):
        q.find_density_peaks(with_nan, np.ones((30, 1)), 4, 1)
    # trimmed means pick the densest window
    sell = np.zeros((20, 1))
    sell[10:14] = 9.0
    fe, _ = q.find_density_peaks(sell, np.zeros((20, 1)), 4, 2)
    assert fe[0] == 12   # rows 8-11 already hold two 9s: the first window of the best mean wins


def test_statistics_of_small_matrices():
    # N = 1: one self model on its own data.
    x = panel(T=30, N=1, seed=7)
    res = q.cross_stock_autoreg_38_fast(x, x, 2)
    assert math.isnan(res[0, 0]) and np.isnan(res[4:24, 0]).all() and np.isnan(res[24:29, 0]).all()
    assert res[29, 0] == res[33, 0] and res[32, 0] == 0.0
