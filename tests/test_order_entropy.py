"""Order-distribution entropy up to a trade, over a whole-second window, and its change at new highs / lows."""
import math

import numpy as np
import pytest

import quelvan

NAN = float("nan")
LN2, LN3 = math.log(2), math.log(3)


def arrays(times_s, orders, volumes=None, prices=None):
    n = len(orders)
    out = [np.asarray(times_s, dtype=np.float64) * 1e9, np.asarray(orders, dtype=np.int64),
           np.ones(n) if volumes is None else np.asarray(volumes, dtype=np.float64)]
    if prices is not None:
        out.append(np.asarray(prices, dtype=np.float64))
    return out


def order_entropy(orders, volumes):
    """Reference: natural-log entropy of volume summed per order number."""
    totals = {}
    for o, v in zip(orders, volumes):
        totals[o] = totals.get(o, 0.0) + v
    t = sum(volumes)
    if not t > 0:
        return 0.0
    return -sum(v / t * math.log(v / t) for v in totals.values() if v > 0)


WORKED = arrays([0, 1, 2, 3], [1, 2, 1, 3])


@pytest.mark.parametrize("fn, args, expected", [
    ("calculate_base_entropy", (2,), LN3 - 2 / 3 * LN2),
    ("calculate_window_entropy", (1, 1), LN3 - 2 / 3 * LN2),   # window end at trade 2
    ("calculate_window_entropy", (3, 1), 1.5 * LN2),           # last trade: empty window, base entropy
    ("calculate_base_entropy", (0,), 0.0),
    ("calculate_base_entropy", (1,), LN2),
])
def test_worked_examples(fn, args, expected):
    assert getattr(quelvan, fn)(*WORKED, *args) == pytest.approx(expected, rel=1e-14)


@pytest.mark.parametrize("volumes, expected", [
    ([0.0, 0.0, 0.0, 0.0], 0.0),
    ([1.0, NAN, 1.0, 1.0], 0.0),           # a NaN in the total gives 0.0
    ([1.0, 1.0, -1.0, 1.0], LN2),           # order 1 sums to 0: no term; total 2
])
def test_degenerate_totals(volumes, expected):
    t, o, _ = WORKED
    assert quelvan.calculate_base_entropy(t, o, np.array(volumes), 3) == pytest.approx(expected)


@pytest.mark.parametrize("times_s, window, anchor, included", [
    ([10.2, 10.9, 11.0], 0.5, 0, 2),       # limit second 10: only the 10.9 s trade joins
    ([10.2, 10.9, 11.0], -0.9, 0, 2),
    ([10.9, 13.99, 14.0], 3.0, 0, 2),     # second 13 is not above 10 + 3
    ([10.9, 13.0, 9.0, 12.0], 1.0, 0, 1),  # times go backwards: the scan stops at the first one beyond
    ([10.0, 11.0, 12.0], -1.0, 0, 1),     # nothing later is inside
    ([10.0, 11.0, 12.0], NAN, 1, 2),       # a NaN window is 0 seconds
])
def test_whole_second_window_end(times_s, window, anchor, included):
    n = len(times_s)
    orders = list(range(n))
    t, o, v = arrays(times_s, orders)
    got = quelvan.calculate_window_entropy(t, o, v, anchor, window)
    assert got == pytest.approx(order_entropy(orders[:included], [1.0] * included))


def test_base_entropy_matches_reference_and_ignores_time_values():
    rng = np.random.default_rng(3)
    orders = rng.integers(0, 40, size=500)
    volumes = rng.integers(0, 1000, size=500).astype(float)
    t = np.full(500, NAN)[::-1]  # NaN times and a strided view: only the length matters
    for k in (0, 17, 499):
        assert quelvan.calculate_base_entropy(t, orders, volumes, k) == pytest.approx(
            order_entropy(orders[:k + 1].tolist(), volumes[:k + 1].tolist()), rel=1e-12)


@pytest.mark.parametrize("fn, extra", [("calculate_base_entropy", ()), ("calculate_window_entropy", (1.0,))])
def test_length_and_index_errors(fn, extra):
    f = getattr(quelvan, fn)
    t, o, v = WORKED
    with pytest.raises(ValueError, match="索引超出数组范围"):
        f(np.array([]), np.array([], dtype=np.int64), np.array([]), 0, *extra)
    with pytest.raises(ValueError, match="索引超出数组范围"):
        f(t, o, v, 4, *extra)
    with pytest.raises(ValueError, match="所有输入数组长度必须相同"):
        f(t, o[:3], v, 99, *extra)  # length is checked before the index
    with pytest.raises(OverflowError):
        f(t, o, v, -1, *extra)
    with pytest.raises(TypeError):
        f(t, o.astype(np.int32), v, 0, *extra)


# ---------------------------------------------------------------- entropy change at new highs / lows

CHANGE = arrays([0, 1, 2, 3], [1, 2, 1, 3], prices=[10, 11, 10.5, 12])
CHANGE_VALUE = LN3 - 5 / 3 * LN2


@pytest.mark.parametrize("top_k, expected", [
    (None, [NAN, CHANGE_VALUE, NAN, NAN]),
    (2, [NAN, CHANGE_VALUE, NAN, NAN]),
    (1, [NAN, NAN, NAN, NAN]),
    (0, [NAN, NAN, NAN, NAN]),
    (10, [NAN, CHANGE_VALUE, NAN, NAN]),
])
def test_entropy_change_vector(top_k, expected):
    got = quelvan.calculate_shannon_entropy_change(*CHANGE, 1, top_k=top_k)
    assert got.dtype == np.float64 and got.shape == (4,)
    np.testing.assert_allclose(got, expected, rtol=1e-13)


def test_change_equals_window_minus_base_entropy():
    rng = np.random.default_rng(5)
    n = 300
    times = np.sort(rng.integers(0, 200, size=n)) + 0.5
    orders = rng.integers(0, 25, size=n)
    volumes = rng.integers(1, 50, size=n).astype(float)
    prices = 10 + np.cumsum(rng.normal(size=n))
    t, o, v, p = arrays(times, orders, volumes, prices)
    for fn, base_fn, better in (("calculate_shannon_entropy_change", None, np.greater),
                                ("calculate_shannon_entropy_change_at_low", None, np.less)):
        got = getattr(quelvan, fn)(t, o, v, p, 5.0)
        running = -np.inf if better is np.greater else np.inf
        extremes = []
        for i, x in enumerate(prices):
            if better(x, running):
                running = x
                extremes.append(i)
        assert np.isnan(got[[i for i in range(n) if i not in extremes]]).all()
        checked = 0
        for i in extremes[1:]:
            base = quelvan.calculate_base_entropy(t, o, v, i)
            window = quelvan.calculate_window_entropy(t, o, v, i, 5.0)
            if window != base or not np.isnan(got[i]):
                assert got[i] == window - base  # the same tables, summed in the same order
                checked += 1
        assert checked > 3
        kwargs = {"top_k" if better is np.greater else "bottom_k": len(extremes)}
        np.testing.assert_array_equal(getattr(quelvan, fn)(t, o, v, p, 5.0, **kwargs), got)


@pytest.mark.parametrize("fn, kw, prices, point", [
    ("calculate_shannon_entropy_change", "top_k", [100, 102, 101, 103, 99], 3),
    ("calculate_shannon_entropy_change_at_low", "bottom_k", [100, 98, 99, 97, 101], 3),
])
def test_single_most_extreme_point(fn, kw, prices, point):
    t, o, v, p = arrays([0, 1, 2, 3, 4], [1, 2, 3, 1, 2], prices=prices)
    got = getattr(quelvan, fn)(t, o, v, p, 5, **{kw: 1})
    assert [i for i in range(5) if not np.isnan(got[i])] == [point]
    all_points = getattr(quelvan, fn)(t, o, v, p, 5)
    assert not np.isnan(all_points[1]) and all_points[3] == got[3]


def test_nan_prices_volumes_and_constant_series():
    t, o, v, p = arrays([0, 1, 2, 3], [1, 2, 1, 3], prices=[NAN, 11, 10.5, 12])
    got = quelvan.calculate_shannon_entropy_change(t, o, v, p, 1)
    assert np.isnan(got[0]) and got[1] == pytest.approx(CHANGE_VALUE)  # first number after a NaN counts
    vol = np.array([1.0, NAN, 1.0, 1.0])
    assert np.isnan(quelvan.calculate_shannon_entropy_change(t, o, vol, CHANGE[3], 1)).all()
    flat = np.full(4, 10.0)
    for top in (None, 2):
        assert np.isnan(quelvan.calculate_shannon_entropy_change(t, o, v, flat, 1, top_k=top)).all()
        assert np.isnan(quelvan.calculate_shannon_entropy_change_at_low(t, o, v, flat, 1, bottom_k=top)).all()


def test_zero_volumes_before_a_high_take_the_window_alone():
    t, o, v, p = arrays([0, 1, 2, 3], [1, 2, 1, 3], [0.0, 0.0, 1.0, 1.0], prices=[10, 11, 10.5, 12])
    got = quelvan.calculate_shannon_entropy_change(t, o, v, p, 1)
    assert got[1] == 0.0  # H_A = 0 (total 0); B holds only order 1's volume: entropy 0


def test_empty_and_mismatched_inputs():
    e = [np.array([]), np.array([], dtype=np.int64), np.array([]), np.array([])]
    for fn in ("calculate_shannon_entropy_change", "calculate_shannon_entropy_change_at_low"):
        f = getattr(quelvan, fn)
        assert f(*e, 1.0).shape == (0,) and f(*e, 1.0, 3).dtype == np.float64
        with pytest.raises(ValueError, match="所有输入数组长度必须相同"):
            f(*CHANGE[:3], CHANGE[3][:3], 1.0)
        with pytest.raises(OverflowError):
            f(*CHANGE, 1.0, -1)
