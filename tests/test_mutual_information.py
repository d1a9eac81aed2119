"""Nearest-neighbour (KSG) mutual information: two series, and row-wise over two matrices. Each estimator is
checked against a direct O(n^2) computation of its definition."""

import math

import numpy as np
import pytest

import quelvan as qv

NAN = float("nan")


def psi(t):
    """The estimators' digamma at a positive integer (recurrence to 8, then the asymptotic series)."""
    s = 0.0
    t = float(t)
    while t < 8:
        s -= 1.0 / t
        t += 1.0
    return s + math.log(t) - 1.0 / (2.0 * t) - 1.0 / (12.0 * t * t)


def distances_from(x, y, i, metric):
    dx, dy = x - x[i], y - y[i]
    return np.sqrt(dx * dx + dy * dy) if metric == "euclidean" else np.maximum(np.abs(dx), np.abs(dy))


def distances(x, y, metric):
    return np.array([distances_from(x, y, i, metric) for i in range(len(x))])


def kth_distance(d_row, i, k, fewer):
    """k-th smallest positive distance from point i; `fewer` says what happens with fewer than k of them."""
    others = np.delete(d_row, i)
    pos = np.sort(others[others > 0])
    if len(pos) >= k:
        return pos[k - 1]
    if fewer == "rank_all":  # coincident points take part at distance 0
        return np.sort(others)[k - 1]
    return pos[-1] if len(pos) else 0.0  # the largest found


def ksg_series(x, y, k, metric):
    """Two-series estimators: Euclidean with closed windows, Chebyshev with strict counts."""
    n = len(x)
    total = 0.0
    for i in range(n):
        eps = max(kth_distance(distances_from(x, y, i, metric), i, k, "rank_all"), 1e-10)
        if metric == "euclidean":
            a = max(np.sum((x >= x[i] - eps) & (x <= x[i] + eps)), 1)
            b = max(np.sum((y >= y[i] - eps) & (y <= y[i] + eps)), 1)
        else:
            a = 1 + np.sum(np.abs(x[i] - np.delete(x, i)) < eps)
            b = 1 + np.sum(np.abs(y[i] - np.delete(y, i)) < eps)
        total += psi(k) + psi(n) - psi(a) - psi(b)
    return total / n


def ksg_row(x, y, k, metric, half_rule, clamp=False):
    keep = np.isfinite(x) & np.isfinite(y)
    x, y = x[keep], y[keep]
    n = len(x)
    if n <= k:
        return NAN
    total = 0.0
    for i in range(n):
        dk = kth_distance(distances_from(x, y, i, metric), i, k, "largest")
        h = max(max(dk, 1e-10) - 1e-12, 0.0) if half_rule == "floor_first" else max(dk - 1e-12, 1e-10)
        a = np.sum((x >= x[i] - h) & (x <= x[i] + h))
        b = np.sum((y >= y[i] - h) & (y <= y[i] + h))
        total += psi(k) + psi(n) - psi(a) - psi(b)
    v = total / n
    return max(v, 0.0) if clamp else v


SERIES = [(qv.mutual_information_knn, "euclidean"), (qv.mutual_information_knn_chebyshev, "chebyshev")]
ROWS = [
    (qv.mutual_information_2d_knn, dict(metric="euclidean", half_rule="floor_first")),
    (qv.mutual_information_2d_knn_chebyshev, dict(metric="chebyshev", half_rule="floor_first")),
    (qv.mutual_information_2d_knn_fixed, dict(metric="chebyshev", half_rule="shrink_first")),
    (qv.mutual_information_2d_knn_final, dict(metric="chebyshev", half_rule="shrink_first", clamp=True)),
]


@pytest.fixture
def rng():
    return np.random.default_rng(7)


# ---------------------------------------------------------------- two series


def small_datasets(rng):
    x = rng.normal(size=60)
    yield x, 0.8 * x + rng.normal(size=60)
    yield rng.normal(size=40), rng.normal(size=40)
    x = np.round(rng.normal(size=50), 0)  # heavy ties and coincident points
    yield x, np.round(x + rng.normal(size=50), 0)
    yield np.array([0.0, 0, 0, 1, 2, 3]), np.zeros(6)


@pytest.mark.parametrize("fn, metric", SERIES)
@pytest.mark.parametrize("k", [1, 2, 3, 5])
def test_series_estimators_match_direct_ksg(rng, fn, metric, k):
    for x, y in small_datasets(rng):
        assert fn(x, y, k) == pytest.approx(ksg_series(x, y, k, metric), rel=1e-12, abs=1e-12)


def test_radius_skips_points_coinciding_with_the_query():
    # (0, 0) three times, then (1, 0), (2, 0), (3, 0), k = 2: each (0, 0) point has radius 2 (Euclidean).
    x, y = np.array([0.0, 0, 0, 1, 2, 3]), np.zeros(6)
    d = distances(x, y, "euclidean")
    assert [kth_distance(d[i], i, 2, "rank_all") for i in range(3)] == [2.0, 2.0, 2.0]
    # Radii 2, 2, 2, 1, 1, 2: the x windows hold 5, 5, 5, 5, 3 and 3 points, every y window all six.
    expected = sum(psi(2) + psi(6) - psi(a) - psi(6) for a in (5, 5, 5, 5, 3, 3)) / 6
    assert ksg_series(x, y, 2, "euclidean") == pytest.approx(expected, rel=1e-14)
    assert qv.mutual_information_knn(x, y, 2) == pytest.approx(expected, rel=1e-14)


def test_coincident_copies_with_fewer_positive_neighbours_take_radius_floor():
    # n = 5, k = 3, four copies of one point: the 3rd smallest distance counting copies at 0 is 0.
    x, y = np.array([1.0, 1, 1, 1, 4]), np.array([2.0, 2, 2, 2, 0])
    for fn, metric in SERIES:
        assert fn(x, y, 3) == pytest.approx(ksg_series(x, y, 3, metric), rel=1e-14)


@pytest.mark.parametrize("fn, metric", SERIES)
def test_all_points_identical_gives_psi_k_minus_psi_n(fn, metric):
    x = np.full(7, 3.0)
    assert fn(x, x.copy(), 2) == pytest.approx(psi(2) - psi(7), rel=1e-14)


@pytest.mark.parametrize("fn, metric", SERIES)
def test_series_argument_rules(fn, metric, rng):
    x, y = rng.normal(size=5), rng.normal(size=5)
    assert fn(x, y) == fn(x, y, None) == fn(x, y, 3)
    assert math.isfinite(fn(x, y, 4))
    with pytest.raises(ValueError, match="^k must be less than the length of the arrays$"):
        fn(x, y, 5)
    for a, b in [(np.arange(3.0), np.arange(4.0)), (np.empty(0), np.arange(2.0))]:
        with pytest.raises(ValueError, match="^x and y must have the same length$"):
            fn(a, b)
    for k in (0, 3, 10**6):
        assert fn(np.empty(0), np.empty(0), k) == 0.0
    with pytest.raises(OverflowError):
        fn(x, y, -1)
    with pytest.raises(TypeError, match="^The given array is not contiguous$"):
        fn(np.arange(20.0)[::2], np.arange(10.0))
    with pytest.raises(TypeError, match="^The given array is not contiguous$"):
        fn(np.arange(10.0), np.arange(20.0)[::2])


def test_estimate_is_not_clamped(rng):
    x, y = rng.normal(size=30), rng.normal(size=30)
    values = [qv.mutual_information_knn_chebyshev(x[i:], y[:30 - i]) for i in range(5)]
    assert min(values) < 0


# Mended: k = 0 reached a neighbour search for no neighbour and psi(0).
@pytest.mark.parametrize("fn, metric", SERIES)
def test_series_k_zero_is_refused(fn, metric):
    with pytest.raises(ValueError, match="^k must be positive$"):
        fn(np.arange(5.0), np.arange(5.0), 0)


# Mended: NaN made the tree's order and the marginal counts undefined; infinities give NaN distances.
@pytest.mark.parametrize("fn, metric", SERIES)
@pytest.mark.parametrize("bad", [NAN, np.inf, -np.inf])
def test_series_non_finite_input_is_refused(fn, metric, bad):
    x = np.arange(6.0)
    y = x.copy()
    y[2] = bad
    with pytest.raises(ValueError, match="^x and y must not contain NaN or infinity$"):
        fn(x, y)
    with pytest.raises(ValueError, match="^x and y must not contain NaN or infinity$"):
        fn(y, x)


def test_series_estimate_on_large_correlated_data_is_near_the_gaussian_value(rng):
    x = rng.normal(size=20_000)
    y = 0.8 * x + 0.6 * rng.normal(size=20_000)
    truth = -0.5 * math.log(1 - 0.8 ** 2)
    assert qv.mutual_information_knn_chebyshev(x, y) == pytest.approx(truth, abs=0.03)


# ---------------------------------------------------------------- row-wise


def rows_with_holes(rng, r=6, m=40):
    a = rng.normal(size=(r, m))
    b = 0.7 * a + rng.normal(size=(r, m))
    a[1, ::7] = NAN
    b[2, 3] = np.inf
    b[3] = np.round(b[3])  # ties
    a[4, :10] = 0.0
    b[4, :10] = 0.0         # coincident points
    return a, b


@pytest.mark.parametrize("fn, rule", ROWS)
@pytest.mark.parametrize("k", [1, 3, 4])
def test_row_estimators_match_direct_ksg(rng, fn, rule, k):
    a, b = rows_with_holes(rng)
    got = fn(a, b, k)
    assert got.dtype == np.float64 and got.shape == (len(a),)
    np.testing.assert_allclose(got, [ksg_row(a[i], b[i], k, **rule) for i in range(len(a))], rtol=1e-12, atol=1e-12)


@pytest.mark.parametrize("fn, rule", ROWS)
def test_row_errors_in_order(fn, rule):
    with pytest.raises(ValueError, match="^a and b must have the same number of rows$"):
        fn(np.ones((3, 4)), np.ones((4, 4)), 0)
    with pytest.raises(ValueError, match="^a and b must have the same number of rows$"):
        fn(np.ones((0, 4)), np.ones((2, 4)))
    with pytest.raises(ValueError, match="^arrays must not be empty$"):
        fn(np.ones((0, 4)), np.ones((0, 4)), 0)
    with pytest.raises(ValueError, match="^k must be positive$"):
        fn(np.ones((2, 4)), np.ones((2, 4)), 0)
    with pytest.raises(OverflowError):
        fn(np.ones((2, 4)), np.ones((2, 4)), -1)


@pytest.mark.parametrize("fn, rule", ROWS)
def test_rows_that_cannot_be_estimated_are_nan(fn, rule, rng):
    np.testing.assert_array_equal(fn(np.ones((2, 5)), np.ones((2, 4))), [NAN, NAN])
    np.testing.assert_array_equal(fn(np.ones((2, 0)), np.ones((2, 0))), [NAN, NAN])
    a, b = rng.normal(size=(3, 4)), rng.normal(size=(3, 4))
    full = fn(a, b)
    assert np.isfinite(full).all()  # 4 columns, k = 3: estimated
    a[1, 2] = NAN
    got = fn(a, b)
    assert math.isnan(got[1]) and got[0] == full[0] and got[2] == full[2]
    np.testing.assert_array_equal(fn(a, b, None), got)


@pytest.mark.parametrize("fn, rule", ROWS)
def test_strided_views_match_contiguous_copies(fn, rule, rng):
    a, b = rng.normal(size=(30, 8)), rng.normal(size=(30, 8))
    np.testing.assert_array_equal(fn(a.T, b.T), fn(np.ascontiguousarray(a.T), np.ascontiguousarray(b.T)))
    np.testing.assert_array_equal(fn(a[::2, 1::2], b[::2, ::2]), fn(a[::2, 1::2].copy(), b[::2, ::2].copy()))


def test_row_of_identical_points():
    a = np.full((1, 6), 2.0)
    expected = psi(3) - psi(6)
    for fn in (qv.mutual_information_2d_knn, qv.mutual_information_2d_knn_chebyshev, qv.mutual_information_2d_knn_fixed):
        assert fn(a, a.copy())[0] == pytest.approx(expected, rel=1e-14)
    assert qv.mutual_information_2d_knn_final(a, a.copy())[0] == 0.0


def test_row_with_fewer_positive_neighbours_takes_the_largest_found():
    a = np.array([[0.0, 0, 0, 0, 1]])
    b = np.zeros((1, 5))
    expected = psi(3) + psi(5) - (4 * psi(4) + psi(1) + 5 * psi(5)) / 5
    assert qv.mutual_information_2d_knn(a, b, 3)[0] == pytest.approx(expected, rel=1e-14)
    assert qv.mutual_information_2d_knn_chebyshev(a, b, 3)[0] == pytest.approx(expected, rel=1e-14)


def test_half_width_floor_differs_between_variants():
    # (0, 0) and (1e-10, 0) are each other's nearest neighbour at 1e-10: the fixed half-width 1e-10 holds
    # both in each x window, the chebyshev one (1e-10 - 1e-12) only the point itself.
    a = np.array([[0.0, 1e-10, 5, 6]])
    b = np.array([[0.0, 0, 5, 6]])
    cheb = qv.mutual_information_2d_knn_chebyshev(a, b, 1)[0]
    fixed = qv.mutual_information_2d_knn_fixed(a, b, 1)[0]
    assert cheb == pytest.approx(ksg_row(a[0], b[0], 1, "chebyshev", "floor_first"), rel=1e-14)
    assert fixed == pytest.approx(ksg_row(a[0], b[0], 1, "chebyshev", "shrink_first"), rel=1e-14)
    assert cheb != fixed


def test_variants_agree_when_every_distance_is_large(rng):
    a, b = rng.normal(size=(20, 50)), rng.normal(size=(20, 50))
    cheb = qv.mutual_information_2d_knn_chebyshev(a, b)
    np.testing.assert_array_equal(qv.mutual_information_2d_knn_fixed(a, b), cheb)
    np.testing.assert_array_equal(qv.mutual_information_2d_knn_final(a, b), np.maximum(cheb, 0.0))
    assert (cheb < 0).any()  # weak dependence: some negative rows, which only the final variant clips


def test_final_keeps_nan_rows():
    got = qv.mutual_information_2d_knn_final(np.ones((2, 3)), np.ones((2, 3)))
    assert np.isnan(got).all()


def test_large_k_uses_the_same_definition(rng):
    # k above the small-list limit: the neighbour list is a heap rather than a sorted array.
    x = np.round(rng.normal(size=120), 1)
    y = np.round(0.5 * x + rng.normal(size=120), 1)
    for fn, metric in SERIES:
        assert fn(x, y, 40) == pytest.approx(ksg_series(x, y, 40, metric), rel=1e-12, abs=1e-12)
    a, b = np.vstack([x, y]), np.vstack([y, x])
    for fn, rule in ROWS:
        np.testing.assert_allclose(fn(a, b, 40), [ksg_row(a[i], b[i], 40, **rule) for i in range(2)], rtol=1e-12)


def test_series_above_the_radix_threshold_match_direct_ksg(rng):
    # From 4,096 points on the sorted axes come from radix passes instead of a comparison sort.
    x = np.round(rng.normal(size=4200), 2)
    y = np.round(x + rng.normal(size=4200), 2)
    for fn, metric in SERIES:
        assert fn(x, y, 3) == pytest.approx(ksg_series(x, y, 3, metric), rel=1e-12)
