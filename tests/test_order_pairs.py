"""Order-pair metrics: pairing by nearest order number, pair and market measures, the four tables, the
pipeline forms reached through verify_*, and the Python-side market measures."""
import math
import pathlib
import sys

import numpy as np
import pytest

import quelvan as qv

sys.path.insert(0, str(pathlib.Path(__file__).parent))
import order_pair_reference as ref  # noqa: E402

NAN = float("nan")
TABLES = [qv.calculate_order_pair_metrics, qv.calculate_order_pair_metrics_more,
          qv.calculate_order_pair_metrics_more_v2, qv.calculate_order_pair_metrics_more_v2_faster,
          qv.verify_order_pair_metrics_more, qv.verify_order_pair_metrics_more_v2]


def make_day(seed, n=160, ids=(1000, 1400), span=600):
    """A day of trades whose values are exact in 32-bit floats (prices in eighths, whole volumes)."""
    r = np.random.default_rng(seed)
    t = r.integers(0, span, n).astype(float)  # unsorted, with repeated seconds
    p = 10.0 + np.cumsum(r.integers(-1, 2, n)) * 0.125
    v = r.integers(1, 40, n) * 100.0
    f = r.choice([66.0, 83.0, 32.0], n, p=[0.45, 0.45, 0.1])
    return np.column_stack([t, p, v, p * v, f, r.integers(*ids, n), r.integers(*ids, n)]).astype(np.float64)


def one_order_day(specs):
    """Trades whose bid and ask numbers are equal: each (order, time) is one side-agnostic order."""
    return np.array([[t, 10.0, 100.0, 1000.0, 66.0, o, o] for o, t in specs], dtype=np.float64)


def same(a, b):
    return a.shape == b.shape and np.array_equal(a, b, equal_nan=True)


@pytest.mark.parametrize("seed", [1, 7])
@pytest.mark.parametrize("fn,agnostic", [(qv.calculate_order_pair_metrics_more, False),
                                         (qv.calculate_order_pair_metrics_more_v2, True),
                                         (qv.calculate_order_pair_metrics_more_v2_faster, True)])
def test_tables_match_plain_transcription(fn, agnostic, seed):
    today, yesterday = make_day(seed), make_day(seed + 100)
    values, names = fn(today, yesterday, 0.01)
    want = ref.pair_table(today, yesterday, 0.01, agnostic)
    assert len(names) == 44 and values.shape == want.shape and len(want) > 20
    np.testing.assert_allclose(values, want, rtol=1e-12, atol=1e-12, equal_nan=True)


def test_basic_table_is_the_first_33_columns_of_the_side_aware_table():
    today, yesterday = make_day(3), make_day(4)
    basic, bnames = qv.calculate_order_pair_metrics(today, yesterday, 0.02)
    more, mnames = qv.calculate_order_pair_metrics_more(today, yesterday, 0.02)
    assert bnames == mnames[:33] and mnames[33:] == [
        "market_lz_complexity_diff", "market_fractal_dim_diff", "market_hurst_exp_diff",
        "market_predation_pressure_diff", "market_interval_cv_diff", "abs_market_lz_complexity_diff",
        "abs_market_fractal_dim_diff", "abs_market_hurst_exp_diff", "abs_market_predation_pressure_diff",
        "abs_market_interval_cv_diff", "trade_count"]
    assert same(basic, more[:, :33])
    assert np.array_equal(more[:, 23], more[:, 7]) and same(more[:, 38:43], np.abs(more[:, 33:38]))


@pytest.mark.parametrize("case", ["random", "same matrix", "nan prices", "wide tolerance"])
def test_faster_equals_v2_cell_for_cell(case):
    today, yesterday, tol = make_day(11), make_day(12), 0.01
    if case == "same matrix":
        yesterday = today
    elif case == "nan prices":
        today[::9, 1] = NAN
    elif case == "wide tolerance":
        tol = 0.5
    v2, n2 = qv.calculate_order_pair_metrics_more_v2(today, yesterday, tol)
    fast, nf = qv.calculate_order_pair_metrics_more_v2_faster(today, yesterday, tol)
    assert n2 == nf and len(v2) > 0 and same(v2, fast)
    if case == "same matrix":
        finite = np.isfinite(v2[:, 33:43])
        assert np.all(v2[:, 33:43][finite] == 0.0)


@pytest.mark.parametrize("python_form,verify", [
    (qv.calculate_order_pair_metrics_more, qv.verify_order_pair_metrics_more),
    (qv.calculate_order_pair_metrics_more_v2, qv.verify_order_pair_metrics_more_v2)])
def test_pipeline_forms_equal_python_forms(python_form, verify):
    today, yesterday = make_day(21), make_day(22)
    # Epoch-second times stay exact: the records keep whole seconds.
    today[:, 0] += 1_700_000_000.0
    yesterday[:, 0] += 1_699_913_600.0
    a, an = python_form(today, yesterday, 0.01)
    b, bn = verify(today, yesterday, 0.01)
    assert an == bn and len(a) > 0 and same(a, b)
    # Values that are not float32-exact: the pipeline form computes on the rounded prices and amounts.
    today[:, 1:4] += 0.001
    rounded = today.copy()
    rounded[:, 1:4] = rounded[:, 1:4].astype(np.float32)
    assert same(verify(today, yesterday, 0.01)[0], python_form(rounded, yesterday, 0.01)[0])


def test_strided_input_and_extra_columns():
    today, yesterday = make_day(5), make_day(6)
    wide = np.zeros((len(today), 9))
    wide[:, :7] = today
    wide[:, 7:] = 99.0
    base = qv.calculate_order_pair_metrics_more_v2(today, yesterday)[0]
    assert same(qv.calculate_order_pair_metrics_more_v2(wide, yesterday)[0], base)
    strided = np.asfortranarray(today)
    assert same(qv.calculate_order_pair_metrics_more_v2(strided, yesterday)[0], base)


# ---------------------------------------------------------------- pairing

@pytest.mark.parametrize("today_id,yesterday_ids,tol,partner", [
    (1000, [1001], 0.001, None),        # window [999, 1000]: 1000.9999999999999 truncates to 1000
    (1000, [999], 0.001, 999),
    (1000, [999, 1001], 0.01, 999),     # equally far: the smaller number
    (1000, [1001, 1004], 0.01, 1001),
    (5, [4], 0.001, 4),                 # 4.995 truncates to 4
    (5, [6], 0.001, None),
    (1000, [1000], 0.0, 1000),
    (1000, [1000], -0.1, None),         # a negative tolerance empties every positive window
    (1000, [0, 1500], 1.0, 1500),       # tolerance 1: lo = 0
    (1000, [0], NAN, 0),                # NaN bounds are 0: only 0 can pair
    (1000, [1], NAN, None),
])
def test_pairing_window(today_id, yesterday_ids, tol, partner):
    today = one_order_day([(today_id, 5.0)])
    yesterday = one_order_day([(y, 5.0 + k) for k, y in enumerate(yesterday_ids)])
    for fn in (qv.calculate_order_pair_metrics_more_v2, qv.verify_order_pair_metrics_more_v2):
        values, _ = fn(today, yesterday, tol)
        if partner is None:
            assert values.shape == (0, 44)
        else:
            # The counterparty of an order whose two numbers are equal is itself.
            assert values.shape == (1, 44) and values[0, 0] == today_id
            assert values[0, 12] == partner - today_id


def test_two_today_orders_share_one_yesterday_partner_and_sides_never_mix():
    today = one_order_day([(1000, 1.0), (1002, 2.0)])
    yesterday = one_order_day([(1001, 1.0)])
    values, _ = qv.calculate_order_pair_metrics_more_v2(today, yesterday, 0.01)
    assert values[:, 0].tolist() == [1000.0, 1002.0] and values[:, 12].tolist() == [1.0, -1.0]
    # Side-aware: today's buy order 1000 (bid of a flag-66 trade) and yesterday's sell order 1000.
    t = np.array([[1.0, 10, 100, 1000, 66, 1000, 7]], dtype=np.float64)
    y = np.array([[1.0, 10, 100, 1000, 83, 8, 1000]], dtype=np.float64)
    assert qv.calculate_order_pair_metrics_more(t, y, 0.0)[0].shape == (0, 44)
    assert qv.calculate_order_pair_metrics(t, y, 0.0)[0].shape == (0, 33)
    assert qv.calculate_order_pair_metrics_more_v2(t, y, 0.0)[0].shape == (1, 44)


def test_shadow_walk_stops_at_the_first_non_overlapping_order():
    # A spans 0-100, B 10-20, C 50-60: C's backward walk stops at B, so C has no shadow order.
    specs = [(1, 0.0), (1, 100.0), (2, 10.0), (2, 20.0), (3, 50.0), (3, 60.0)]
    day = one_order_day(specs)
    values, names = qv.calculate_order_pair_metrics_more_v2(day, day, 0.0)
    overlap = dict(zip(values[:, 0].tolist(), values[:, names.index("shadow_overlap")].tolist()))
    assert overlap == {1.0: 1.0, 2.0: 1.0, 3.0: 0.0}
    assert values[:, 43].tolist() == [4.0, 4.0, 4.0]  # two trades, each credited twice


def test_one_trade_per_day_gives_neutral_predation_pressure():
    t = np.array([[100.0, 10, 100, 1000, 66, 555, 9]], dtype=np.float64)
    y = np.array([[300.0, 11, 100, 1100, 66, 555, 8]], dtype=np.float64)
    values, names = qv.calculate_order_pair_metrics_more(t, y)
    assert values.shape == (1, 44) and values[0, 0] == 555 and values[0, 43] == 1.0
    assert values[0, names.index("market_predation_pressure_diff")] == 0.0
    assert math.isnan(values[0, 1])  # a one-trade day has a zero time span


# ---------------------------------------------------------------- mended faults

BAD_DAYS = {
    "empty today": (np.empty((0, 7)), make_day(1), "今日成交数据为空"),
    "empty yesterday": (make_day(1), np.empty((0, 3)), "昨日成交数据为空"),
    "six columns": (np.ones((1, 6)), make_day(1), "成交矩阵至少需要7列"),
    "six columns yesterday": (make_day(1), np.ones((2, 6)), "成交矩阵至少需要7列"),
    "NaN time": (np.where(np.arange(7) == 0, NAN, make_day(1)[:1]), make_day(1), "成交时间不能为NaN"),
}


@pytest.mark.parametrize("case", list(BAD_DAYS))
@pytest.mark.parametrize("fn", TABLES, ids=lambda f: f.__name__)
def test_bad_days_are_value_errors(fn, case):
    today, yesterday, msg = BAD_DAYS[case]
    with pytest.raises(ValueError, match=msg):
        fn(today, yesterday)


@pytest.mark.parametrize("fn", TABLES, ids=lambda f: f.__name__)
def test_argument_types(fn):
    day = make_day(2)
    with pytest.raises(TypeError):
        fn(day, day, None)
    with pytest.raises(TypeError):
        fn(day.astype(np.float32), day)
    with pytest.raises(TypeError):
        fn(day[:, 0], day)


# ---------------------------------------------------------------- Hurst exponent and box counting

def test_hurst_exponent_rs():
    assert qv.hurst_exponent_rs(np.linspace(10, 11, 10)) == 0.5
    assert qv.hurst_exponent_rs(np.array([])) == 0.5
    r = np.random.default_rng(0)
    p = 10 * np.exp(np.cumsum(r.normal(0, 0.01, 200)))
    want = ref.rs([math.log(p[i] / p[i - 1]) for i in range(1, len(p))])
    assert qv.hurst_exponent_rs(p) == pytest.approx(want, rel=1e-13)
    assert qv.hurst_exponent_rs(np.full(11, 3.0)) == 0.5  # flat: S = 0
    with pytest.raises(TypeError, match="The given array is not contiguous"):
        qv.hurst_exponent_rs(np.arange(1.0, 40.0)[::2])


def test_fractal_dimension_boxcount():
    x = np.arange(5.0)
    assert qv.fractal_dimension_boxcount(x, x, [1]) == (0.0, [1.0])
    assert qv.fractal_dimension_boxcount(x[:4], x[:4]) == (0.0, [0.0] * 7)
    assert qv.fractal_dimension_boxcount(x, x, []) == (0.0, [])
    line = np.arange(100.0)
    dim, cover = qv.fractal_dimension_boxcount(line, line)
    assert dim == pytest.approx(1.0) and cover == pytest.approx([a / (a * a) for a in range(2, 9)])
    r = np.random.default_rng(1)
    p, t = r.normal(size=300).cumsum(), np.sort(r.random(300))
    dim, cover = qv.fractal_dimension_boxcount(p, t, [2, 3, 5, 16])
    want_dim, counts = ref.boxcount(t.tolist(), p.tolist(), [2, 3, 5, 16])
    assert dim == pytest.approx(want_dim, rel=1e-12)
    assert cover == [c / (a * a) for c, a in zip(counts, [2, 3, 5, 16])]
    dim0, cover0 = qv.fractal_dimension_boxcount(p, t, [0, 2])
    assert math.isnan(dim0) and cover0[0] == 0.0
    with pytest.raises(ValueError, match="prices和times长度必须相同"):
        qv.fractal_dimension_boxcount(x, np.arange(6.0))
    with pytest.raises(TypeError, match="The given array is not contiguous"):
        qv.fractal_dimension_boxcount(np.arange(12.0)[::2], x)
    with pytest.raises(TypeError):
        qv.fractal_dimension_boxcount(x, x, None)
    with pytest.raises(OverflowError):
        qv.fractal_dimension_boxcount(x, x, [-1])
