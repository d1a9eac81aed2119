"""Rolling lagged autoregressions: OLS and the four ridge versions."""

import math

import numpy as np
import pytest

import quelvan as qv

NAN = float("nan")
RIDGES = [qv.rolling_lagged_regression_ridge, qv.rolling_lagged_regression_ridge_fast,
          qv.rolling_lagged_regression_ridge_simd, qv.rolling_lagged_regression_ridge_incremental]
FAST_RIDGES = RIDGES[1:]
ALL = [qv.rolling_lagged_regression] + RIDGES


@pytest.fixture(scope="module")
def series():
    rng = np.random.default_rng(11)
    e = rng.normal(size=400)
    s = np.empty(400)
    s[:2] = e[:2]
    for i in range(2, 400):  # an AR(2), so the fits have something to explain
        s[i] = 0.5 * s[i - 1] - 0.3 * s[i - 2] + e[i]
    return s


def r2(a, q):
    st = ((a - a.mean()) ** 2).sum()
    sr = ((a - q) ** 2).sum()
    if st >= 1e-15:
        v = 1 - sr / st
        return v if np.isfinite(v) and v >= -100 else NAN
    return 1.0 if sr < 1e-15 else NAN


def design(w, k, P):
    m = P - k
    return np.column_stack([np.ones(m)] + [w[k - c:k - c + m] for c in range(1, k + 1)]), w[k:P]


def reference(s, P, F, solve):
    """Part of the contract written with NumPy: solve(X, y, k) gives the coefficients or None."""
    x, T = P - F + 1, P + F
    R = np.full((len(s), 2 * x), NAN)
    for r in range(T - 1, len(s)):
        w = s[r - T + 1:r + 1]
        for k in range(1, min(x, P - 1) + 1):
            X, y = design(w, k, P)
            b = solve(X, y, k)
            if b is None:
                continue
            R[r, k - 1] = r2(y, X @ b)
            if F:
                z = np.array([b[0] + sum(b[c] * w[P + t - c] for c in range(1, k + 1)) for t in range(F)])
                R[r, x + k - 1] = r2(w[P:], z)
    return R


def lstsq(X, y, k):
    return np.linalg.lstsq(X, y, rcond=None)[0] if len(y) >= k + 1 else None


@pytest.mark.parametrize("P, F", [(20, 5), (12, 1), (9, 0), (6, 6)])
def test_ols_matches_numpy_lstsq_per_window(series, P, F):
    got = qv.rolling_lagged_regression(series, P, F)
    want = reference(series, P, F, lstsq)
    assert got.shape == (len(series), 2 * (P - F + 1))
    np.testing.assert_allclose(got, want, rtol=1e-8, atol=1e-10)
    # orders with 2k + 1 > P are NaN in both columns
    x = P - F + 1
    for k in range(1, x + 1):
        if 2 * k + 1 > P:
            assert np.isnan(got[:, k - 1]).all() and np.isnan(got[:, x + k - 1]).all()
    assert np.isnan(got[:P + F - 1]).all()


def ridge_solver(alpha, exact_alpha=True, all_orders=False):
    def solve(X, y, k):
        m, p = X.shape
        if m < p and not all_orders:
            return None
        if alpha is None:
            v = np.var(y, ddof=1) if m > 1 else NAN
            if not exact_alpha:
                v = np.floor(v * 1000 + 0.5) / 1000 if np.isfinite(v) else 0.0
            fn = 2.0 if m < 50 else (1.0 if m < 100 else 0.5)
            fv = 2.0 if v > 1e6 else (1.0 if v > 1000 else 0.5)
            a = fn * math.sqrt(p) * fv
        else:
            a = alpha
        return np.linalg.solve(X.T @ X + a * np.eye(p), X.T @ y)
    return solve


@pytest.mark.parametrize("alpha", [None, 0.7])
def test_ridge_matches_numpy(series, alpha):
    P, F = 20, 5
    want = reference(series, P, F, ridge_solver(alpha))
    np.testing.assert_allclose(qv.rolling_lagged_regression_ridge(series, P, F, alpha), want, rtol=1e-8,
                               atol=1e-10)
    all_orders = reference(series, P, F, ridge_solver(alpha, all_orders=True))
    for f in FAST_RIDGES:
        np.testing.assert_allclose(f(series, P, F, alpha), all_orders, rtol=1e-8, atol=1e-10)


@pytest.mark.parametrize("alpha", [None, 0.7])
def test_long_lag_orders_match_numpy(series, alpha):
    """Orders with up to 40 coefficients, past the sizes the solvers unroll."""
    P, F = 40, 2
    s = series[:110]
    want = reference(s, P, F, ridge_solver(alpha, all_orders=True))
    for f in FAST_RIDGES:
        np.testing.assert_allclose(f(s, P, F, alpha), want, rtol=1e-7, atol=1e-9)
    np.testing.assert_allclose(qv.rolling_lagged_regression(s, P, F), reference(s, P, F, lstsq), rtol=1e-7,
                               atol=1e-9)


def test_ridge_with_zero_alpha_is_ols(series):
    for P, F in [(20, 5), (9, 0)]:
        np.testing.assert_array_equal(qv.rolling_lagged_regression_ridge(series, P, F, 0.0),
                                      qv.rolling_lagged_regression(series, P, F))


def test_fast_versions_fit_every_order_below_past(series):
    P, F = 5, 0
    plain = qv.rolling_lagged_regression_ridge(series, P, F)
    for f in FAST_RIDGES:
        got = f(series, P, F)
        assert got.shape == (len(series), 12)
        assert np.isfinite(got[P - 1:, 0:2]).all() and np.isnan(plain[:, 2:4]).all()
        assert not np.isnan(got[P - 1:, 2]).all()
        assert np.isnan(got[:, 4:6]).all() and np.isnan(got[:, 6:]).all()   # orders 5, 6; no future part


def test_incremental_equals_a_fresh_build(series):
    """Every row equals the regressions built afresh from that row's window alone."""
    P, F = 20, 5
    full = qv.rolling_lagged_regression_ridge_incremental(series, P, F)
    fresh_all = qv.rolling_lagged_regression_ridge_fast(series, P, F)
    np.testing.assert_allclose(full, fresh_all, rtol=1e-9, atol=1e-11)
    for r in (P + F - 1, 200, len(series) - 1):
        alone = qv.rolling_lagged_regression_ridge_incremental(series[r - P - F + 1:r + 1].copy(), P, F)
        np.testing.assert_allclose(full[r], alone[-1], rtol=1e-9, atol=1e-11)


@pytest.mark.parametrize("bad", [NAN, math.inf, -math.inf])
@pytest.mark.parametrize("f", ALL)
def test_non_finite_affects_only_the_windows_that_hold_it(series, f, bad):
    P, F, i = 12, 3, 150
    s = series.copy()
    s[i] = bad
    got = f(s, P, F)
    clean = f(series, P, F)
    x = P - F + 1
    for r in range(P + F - 1, len(s)):
        lo = r - P - F + 1
        if lo <= i <= r - F:        # in the past part: the whole row
            assert np.isnan(got[r]).all()
        elif r - F < i <= r:        # in the future part only: out-of-sample values
            assert np.isnan(got[r, x:]).all()
            np.testing.assert_allclose(got[r, :x], clean[r, :x], rtol=1e-9, atol=1e-11)
        else:                        # rows after it recover (the incremental sums are rebuilt)
            np.testing.assert_allclose(got[r], clean[r], rtol=1e-9, atol=1e-11)


@pytest.mark.parametrize("f", ALL)
def test_validation(f):
    s = np.arange(30, dtype=float)
    with pytest.raises(ValueError, match="^future_periods must be <= past_periods$"):
        f(np.array([]), 2, 3)
    assert f(np.array([]), 3, 2).shape == (0, 0)
    short = f(s[:10], 8, 4)
    assert short.shape == (10, 10) and np.isnan(short).all()
    with pytest.raises(TypeError, match="^The given array is not contiguous$"):
        f(s[::2], 3, 1)
    with pytest.raises(TypeError):
        f(s.reshape(5, 6), 3, 1)
    with pytest.raises(OverflowError):
        f(s, -1, 0)
    with pytest.raises(ValueError, match="past_periods"):   # no past value: no window, no lag order
        f(s, 0, 0)


def test_degenerate_r2_cases():
    s = np.tile([1.0, 2.0, 3.0], 10)      # exactly predictable from two lags, not from one
    got = qv.rolling_lagged_regression(s, 8, 1)
    x = 8
    # single future value: SS_tot = 0, so 1.0 when the forecast is exact and NaN otherwise
    assert (got[8:, x + 1] == 1.0).all()
    assert np.isnan(got[8:, x]).all()
    assert np.allclose(got[8:, 1], 1.0)
    flat = qv.rolling_lagged_regression(np.full(20, 5.0), 6, 2)
    assert np.isnan(flat).all()            # XᵀX singular: no fit


def test_automatic_alpha_key_rounding():
    """A target variance just above 1000 gives f_v = 1 in the exact versions and 0.5 in the rounded ones."""
    P, F = 4, 1
    y = np.array([0.0, 1.0, 2.0]) * math.sqrt(1000.0003)   # k = 1: targets w[1..3] have variance 1000.0003
    s = np.concatenate([[0.3], y, [5.0]])
    exact = ridge_solver(None, exact_alpha=True, all_orders=True)
    rounded = ridge_solver(None, exact_alpha=False, all_orders=True)
    w = s
    X, yy = design(w, 1, P)
    assert not np.allclose(exact(X, yy, 1), rounded(X, yy, 1))
    want_exact = reference(s, P, F, exact)
    want_round = reference(s, P, F, rounded)
    np.testing.assert_allclose(qv.rolling_lagged_regression_ridge_simd(s, P, F), want_exact, rtol=1e-10)
    for f in (qv.rolling_lagged_regression_ridge_fast, qv.rolling_lagged_regression_ridge_incremental):
        np.testing.assert_allclose(f(s, P, F), want_round, rtol=1e-10)


def test_nonpositive_alpha_can_fail_cholesky_without_raising(series):
    got = qv.rolling_lagged_regression_ridge_fast(series, 6, 2, -1e6)
    assert np.isnan(got).all()
