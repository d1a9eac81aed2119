"""Sequence tools: brachistochrone curves, run labels, segment correlations, power iteration, range products."""
import math

import numpy as np
import pytest

import quelvan as qv

NAN = float("nan")
CURVES = [qv.brachistochrone_curve, qv.brachistochrone_curve_v2]


@pytest.mark.parametrize("fn", CURVES)
def test_curve_is_independent_of_point_order_and_hangs_below(fn):
    xs = np.array([-1.0, 0.0, 0.5, 1.0, 2.5, 4.0, 5.0, 6.0])
    a = fn(0.0, 0.0, 5.0, -3.0, xs)
    b = fn(5.0, -3.0, 0.0, 0.0, xs)
    np.testing.assert_array_equal(a, b)
    assert math.isnan(a[0]) and math.isnan(a[-1])
    assert (a[1:-1] <= 0.0).all()
    assert a[-2] == pytest.approx(-3.0, abs=1e-3)
    up = fn(0.0, 0.0, 5.0, 3.0, xs)
    finite = up[np.isfinite(up)]
    assert len(finite) == 6 and (finite >= 0.0).all()
    assert fn(0.0, 0.0, 5.0, -3.0, np.array([])).dtype == np.float64


def test_v2_is_exact_at_both_ends_and_degenerate_pairs():
    out = qv.brachistochrone_curve_v2(0.0, 0.0, 5.0, -3.0, np.array([0.0, 5.0, NAN]))
    assert out[0] == 0.0 and out[1] == -3.0 and out[2] == 0.0  # a NaN x falls to the start height
    far = np.array([-100.0, 2.0, 1e9])
    assert qv.brachistochrone_curve_v2(1.0, 2.0, 1.0, 2.0, far).tolist() == [2.0, 2.0, 2.0]
    vertical = qv.brachistochrone_curve_v2(1.0, 2.0, 1.0, 6.0, np.array([1.0, 1.5]))
    assert vertical[0] == 4.0 and math.isnan(vertical[1])
    level = qv.brachistochrone_curve_v2(1.0, 2.0, 3.0, 2.0, np.array([0.0, 1.0, 2.0, 3.0, 4.0]))
    np.testing.assert_array_equal(level, [NAN, 2.0, 2.0, 2.0, NAN])
    # Degenerate pairs make no clock check.
    assert qv.brachistochrone_curve_v2(1.0, 2.0, 1.0, 2.0, far, timeout_seconds=0).tolist() == [2.0] * 3


def test_v1_identical_points_and_nan_elements():
    out = qv.brachistochrone_curve(1.0, 2.0, 1.0, 2.0, np.array([1.0, 1.5, 0.0]))
    assert out[0] == 2.0 and math.isnan(out[1]) and math.isnan(out[2])
    assert math.isnan(qv.brachistochrone_curve(0.0, 0.0, 5.0, -3.0, np.array([NAN]))[0])


@pytest.mark.parametrize("fn, message", [(qv.brachistochrone_curve, "计算超时: 最速曲线计算超时 (耗时 "),
                                         (qv.brachistochrone_curve_v2, "计算超时: 修正版最速曲线计算超时 (耗时 ")])
def test_curve_time_limit_is_the_general_timeout_error(fn, message):
    with pytest.raises(RuntimeError) as err:
        fn(0.0, 0.0, 5.0, -3.0, np.array([1.0]), timeout_seconds=0)
    text = str(err.value)
    assert text.startswith(message) and text.endswith("秒)") and "e" not in text[len(message):-2]
    assert np.isfinite(fn(0.0, 0.0, 5.0, -3.0, np.array([1.0]), timeout_seconds=None)).all()
    assert np.isfinite(fn(0.0, 0.0, 5.0, -3.0, np.array([1.0]), timeout_seconds=60.0)).all()


@pytest.mark.parametrize("values, expected", [
    ([1.0, 1.0, 2.0, 2.0, 2.0, 1.0], [1, 1, 2, 2, 2, 3]),
    ([7.0], [1]),
    ([NAN, NAN], [1, 2]),
    ([], []),
])
def test_identify_segments(values, expected):
    out = qv.identify_segments(np.array(values, dtype=np.float64))
    assert out.dtype == np.int32 and out.tolist() == expected


def test_segment_and_correlate():
    rng = np.random.default_rng(0)
    b = np.zeros(40)
    a = np.concatenate([1 + rng.random(15), -1 - rng.random(25)])
    b = a * 0.5 + rng.random(40) * 0.1
    above, below = qv.segment_and_correlate(a, b, 10)
    assert above == pytest.approx([np.corrcoef(a[:15], b[:15])[0, 1]])
    assert below == pytest.approx([np.corrcoef(a[15:], b[15:])[0, 1]])
    assert qv.segment_and_correlate(a, b, 20) == ([], pytest.approx(below))
    assert qv.segment_and_correlate(a, b, 1)[0] == pytest.approx(above)
    assert qv.segment_and_correlate(np.array([1.0]), np.array([0.0])) == ([], [])
    const = np.ones(12)
    assert qv.segment_and_correlate(const + 1, const, 5) == ([], [])  # a constant series contributes nothing
    assert qv.segment_and_correlate(const, const, 5) == ([], [])  # equal values are not a > b, constant again
    with pytest.raises(ValueError, match="输入序列a和b的长度必须相等"):
        qv.segment_and_correlate(np.ones(3), np.ones(4))
    with pytest.raises(TypeError):
        qv.segment_and_correlate(np.ones(3), np.ones(3), None)


def test_compute_max_eigenvalue():
    val, vec = qv.compute_max_eigenvalue(np.array([[4.0, -1.0], [-1.0, 3.0]]))
    assert val == pytest.approx((7 + math.sqrt(5)) / 2, rel=1e-4)
    assert np.linalg.norm(vec) == pytest.approx(1.0)
    val, vec = qv.compute_max_eigenvalue(np.zeros((3, 3)))
    assert val == 0.0 and vec == pytest.approx([1 / math.sqrt(3)] * 3)
    val, vec = qv.compute_max_eigenvalue(np.empty((0, 0)))
    assert val == 0.0 and vec.shape == (0,)
    with pytest.raises(ValueError, match="输入必须是方阵"):
        qv.compute_max_eigenvalue(np.ones((2, 3)))
    m = np.array([[2.0, 1.0], [1.0, 2.0]])
    assert qv.compute_max_eigenvalue(np.asfortranarray(m))[0] == pytest.approx(3.0, rel=1e-4)


@pytest.mark.parametrize("arr, expected", [
    ([4.0, 2.0, 1.0, 3.0], (0, 3, 9.0)),
    ([2.0, 5.0], (0, 1, 2.0)),
    ([], (0, 0, 0.0)),
    ([3.0], (0, 0, 0.0)),
    ([NAN, NAN, NAN], (0, 0, -math.inf)),
])
def test_find_max_range_product(arr, expected):
    x, y, best = qv.find_max_range_product(arr)
    assert (x, y) == expected[:2] and best == expected[2]


def test_test_function_greets():
    assert isinstance(qv.test_function(), str) and qv.test_function() == qv.test_function()


def curve_v1_reference(x1, y1, x2, y2, xs):
    (sx, sy), (ex, ey) = ((x1, y1), (x2, y2)) if x1 <= x2 else ((x2, y2), (x1, y1))
    dx, dy = ex - sx, ey - sy
    D = abs(dy)

    def E(R, t):
        return (R * (t - math.sin(t)) - dx) ** 2 + (R * (1 - math.cos(t)) - D) ** 2

    R = 0.5 * math.sqrt(dx * dx + D * D)
    dR, th, dth = 0.1 * R, math.pi, 0.1
    for _ in range(100):
        e0 = E(R, th)
        if E(R + dR, th) < e0:
            R += dR
        elif E(R - dR, th) < e0:
            R -= dR
        else:
            dR /= 2
        if E(R, th + dth) < e0:
            th += dth
        elif E(R, th - dth) < e0:
            th -= dth
        else:
            dth /= 2
        if dR < 1e-6 and dth < 1e-6:
            break
    out = []
    for x in xs:
        u = x - sx
        if u < 0 or u > dx or math.isnan(u):
            out.append(NAN)
            continue
        lo, hi, angle = 0.0, th, None
        for _ in range(50):
            m = (lo + hi) / 2
            f = R * (m - math.sin(m))
            if abs(f - u) < 1e-6:
                angle = m
                break
            if f >= u:
                hi = m
            else:
                lo = m
        if angle is None:
            m = (lo + hi) / 2
            angle = m if abs(R * (m - math.sin(m)) - u) < 9.999999999999999e-06 else None
        if angle is None:
            out.append(NAN)
        else:
            drop = R * (1 - math.cos(angle))
            out.append(sy - drop if dy <= 0 else sy + drop)
    return out


@pytest.mark.parametrize("points", [(0.0, 0.0, 5.0, -3.0), (2.0, 1.0, -1.0, 4.0), (0.0, 0.0, 1.0, -10.0)])
def test_curve_v1_follows_its_search_and_bisection(points):
    xs = np.linspace(-1.0, 6.0, 57)
    np.testing.assert_allclose(qv.brachistochrone_curve(*points, xs), curve_v1_reference(*points, xs),
                               rtol=1e-12, atol=1e-12)
