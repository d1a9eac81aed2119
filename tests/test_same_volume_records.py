"""Same-volume time-gap and price-percentile records: every version against a plain statement of its rule,
the documented examples, and the refusals shared with the price statistics."""
import pathlib
import sys

import numpy as np
import pytest

import quelvan

sys.path.insert(0, str(pathlib.Path(__file__).parent))
import same_volume_reference as ref  # noqa: E402

ORDER = "calculate_order_time_gap_and_price_percentile_ultra_sorted"
TRADE = "calculate_trade_time_gap_and_price_percentile_ultra_sorted"
ORDER_VERSIONS = ["", "_v2", "_v3", "_v6", "_bucketed", "_v2_bucketed"]
TWO_SIDED = ["_v2", "_v3", "_v6", "_v2_bucketed"]
NAMES = (["最近时间间隔"] + [f"平均时间间隔_{t}" for t in ("1%", "2%", "3%", "4%", "5%", "10%", "20%", "30%", "40%",
                                                       "50%", "全部")]
         + [f"价格分位数_{t}" for t in ("10%", "20%", "30%", "40%", "50%", "60%", "70%", "80%", "90%", "全部")]
         + ["订单编号", "买单标识", "订单总量", "订单时间", "订单价格"])
NAMES_V3 = (NAMES[:3] + [f"平均时间间隔_{t}" for t in ("5%", "10%", "15%", "20%", "25%")] + NAMES[8:21]
            + ["价格分位数_100%"] + NAMES[22:])


def order_fn(suffix):
    return getattr(quelvan, ORDER + suffix)


def same(a, b):
    np.testing.assert_array_equal(a, b)


def orders_of(volume, times_s, price, flag=66, ask=None, bid=None):
    """One trade per order unless numbers are given: buys name a bid number, others an ask number."""
    n = len(volume)
    f = np.broadcast_to(np.asarray(flag, np.int32), (n,)).copy()
    numbers = np.arange(1, n + 1, dtype=np.int64)
    a = np.asarray(ask, np.int64) if ask is not None else np.where(f == 66, 0, numbers)
    b = np.asarray(bid, np.int64) if bid is not None else np.where(f == 66, numbers, 0)
    return (np.asarray(volume, np.float64), np.asarray(times_s, np.float64) * 1e9, np.asarray(price, np.float64),
            f, a, b)


def random_orders(n, seed, volumes=(100.0, 200.0, 300.0), flags=(66, 83, 32)):
    rng = np.random.default_rng(seed)
    v = rng.choice(np.asarray(volumes), n)
    t = rng.integers(0, 10**13, n).astype(np.float64)  # distinct gaps
    p = np.round(rng.uniform(9, 11, n), 2)
    f = rng.choice(np.asarray(flags, np.int32), n)
    ask = rng.integers(1, n // 2, n).astype(np.int64) * (rng.random(n) < 0.8)
    bid = rng.integers(n // 2, n, n).astype(np.int64) * (rng.random(n) < 0.8)
    bid[:5] = ask[:5]  # the same number in both columns
    return v, t, p, f, ask, bid


# ---------------------------------------------------------------- documented examples

KERNEL_ROW = [1.0] + [1.0] * 7 + [1.5] * 3 + [2.5] + [1, 1, 0.5, 0.5, 0.5, 2 / 3, 2 / 3, 0.5, 0.5, 0.5]


@pytest.mark.parametrize("suffix", ["", "_v2", "_v6", "_bucketed", "_v2_bucketed", "trade"])
def test_kernel_example_four_candidates(suffix):
    # own order at 10 s, price 25; candidates at gaps 1, 2, 3, 4 with prices 10, 25, 25, 30
    args = orders_of([100.0] * 5, [10, 11, 8, 13, 6], [25, 10, 25, 25, 30])
    if suffix == "trade":
        values, names = getattr(quelvan, TRADE)(*args[:4], min_count=1)
        assert names == NAMES[:22]
    else:
        values, names = order_fn(suffix)(*args, min_count=1)
        assert names == NAMES
        same(values[0, 22:], [1, 1.0, 100, 10, 25])
    np.testing.assert_allclose(values[0, :22], KERNEL_ROW, rtol=1e-15)


@pytest.mark.parametrize("suffix", ["", "_v2", "_v6", "_bucketed", "_v2_bucketed", "trade"])
def test_one_hundred_and_one_orders_of_one_volume_pass_the_default_gate(suffix):
    for count, filled in ((101, True), (100, False)):
        args = orders_of([300.0] * count, np.arange(count) * 1.5, 10 + np.arange(count) % 7)
        fn = getattr(quelvan, TRADE) if suffix == "trade" else order_fn(suffix)
        values, _ = fn(*(args[:4] if suffix == "trade" else args))
        assert (not np.isnan(values[:, :22]).any()) if filled else np.isnan(values[:, :22]).all()
        if suffix != "trade":
            assert not np.isnan(values[:, 22:]).any()


def test_version_three_walks_fifty_neighbours_earlier_side_first():
    times = np.arange(120) * 7.0 + (np.arange(120) % 5) * 0.25  # distinct, increasing
    args = orders_of([100.0] * 120, times, np.arange(120) + 1.0, flag=83)
    values, names = order_fn("_v3")(*args, min_count=2)
    assert names == NAMES_V3
    for m, neighbours in ((60, list(range(34, 60)) + list(range(61, 85))), (3, [0, 1, 2] + list(range(4, 51)))):
        gaps = sorted(abs(times[m] - times[x]) for x in neighbours)
        want = ref.indicators([(g, float(x + 1)) for g, x in zip(gaps, neighbours)], float(m + 1),
                              ref.GAP_FRACTIONS_V3)
        np.testing.assert_allclose(values[m, :22], want, rtol=1e-12)
        assert values[m, 11] == pytest.approx(np.mean(gaps), rel=1e-12)


def test_version_three_truncates_times_to_whole_nanoseconds():
    v, _, p, f, ask, bid = orders_of([100.0, 100.0], [0, 0], [8.0, 9.0], flag=83)
    values, _ = order_fn("_v3")(v, np.array([1.2, 1.9]), p, f, ask, bid, min_count=2)
    same(values[:, :12], np.zeros((2, 12)))
    same(values[:, 25], [1e-9, 1e-9])
    values, _ = order_fn("_v3")(v, np.array([1e9, 3.5e9]), p, f, ask, bid, min_count=2)
    same(values[:, :12], np.full((2, 12), 2.5))
    same(values[:, 12:22], [[0.0] * 10, [1.0] * 10])


def test_bucket_groups_of_order_volumes():
    args = orders_of([100, 200, 300, 400, 1000], [1, 2, 3, 4, 5], [10, 11, 12, 13, 14], flag=83)
    values, _ = order_fn("_bucketed")(*args, min_count=1, num_buckets=4)
    assert not np.isnan(values[:3, :22]).any() and np.isnan(values[3:, :22]).all()
    same(values[:, 24], [100, 200, 300, 400, 1000])  # total volume, not the bucket value
    values, _ = order_fn("_bucketed")(*args, min_count=1, num_buckets=5)
    assert np.isnan(values[:, :22]).all() and not np.isnan(values[:, 22:]).any()


def test_flag_keyed_and_two_sided_rows():
    # trade 0: ask 7 and bid 9; trade 1: only ask 9 (so 9 is a buy order first read from bid)
    v, t, p = np.array([100.0, 100.0]), np.array([1e9, 2e9]), np.array([10.0, 11.0])
    f = np.array([66, 83], np.int32)
    ask, bid = np.array([7, 9], np.int64), np.array([9, 0], np.int64)
    two, _ = order_fn("_v6")(v, t, p, f, ask, bid, min_count=0)
    same(two[:, 22:24], [[9, 1.0], [9, 0.0]])  # the bid order wins; order 9 reached through ask shows 0
    same(two[:, 24], [200, 200])
    flagged, _ = order_fn("")(v, t, p, f, ask, bid, min_count=0)
    same(flagged[:, 22:25], [[9, 1.0, 100], [9, 0.0, 100]])  # (9, 66) and (9, 83) are two orders


# ---------------------------------------------------------------- versions against the stated rules

@pytest.mark.parametrize("use_flag", ["same", "diff", "ignore"])
@pytest.mark.parametrize("min_count", [0, 1, 4])
def test_order_versions_match_the_rule(use_flag, min_count):
    args = random_orders(500, seed=min_count)
    for suffix, two_sided, nb in (("", False, None), ("_v6", True, None), ("_v2", True, None),
                                  ("_bucketed", False, 3), ("_v2_bucketed", True, 2)):
        kw = dict(min_count=min_count, use_flag=use_flag)
        if nb is not None:
            kw["num_buckets"] = nb
        got, _ = order_fn(suffix)(*args, **kw)
        want = ref.order_records(*args, min_count, use_flag, two_sided=two_sided, num_buckets=nb)
        np.testing.assert_allclose(got, want, rtol=1e-12, atol=0, equal_nan=True, err_msg=suffix)


@pytest.mark.parametrize("use_flag", ["same", "diff", "other"])
def test_trade_version_matches_the_rule(use_flag):
    v, t, p, f, _, _ = random_orders(400, seed=3)
    v = np.sort(v)
    got, _ = getattr(quelvan, TRADE)(v, t, p, f, min_count=3, use_flag=use_flag)
    np.testing.assert_allclose(got, ref.trade_records(v, t, p, f, 3, use_flag), rtol=1e-12, equal_nan=True)


@pytest.mark.parametrize("seed", range(4))
def test_version_two_equals_version_six(seed):
    rng = np.random.default_rng(seed)
    v, t, p, f, ask, bid = random_orders(800, seed=seed + 10, volumes=(100.0, 200.0))
    t = np.floor(t / 1e12) * 1e12  # coarse times: many equal gaps
    for kw in (dict(), dict(min_count=2, use_flag="same"), dict(min_count=0, use_flag="diff"),
               dict(min_count=1, use_flag="x")):
        a, _ = order_fn("_v2")(v, t, p, rng.integers(0, 99, 3).astype(np.int32), ask, bid, **kw)
        b, _ = order_fn("_v6")(v, t, p, f, ask, bid, **kw)
        same(a, b)


def test_flag_keyed_version_equals_two_sided_on_one_number_per_trade():
    v, t, p, _, _, _ = random_orders(300, seed=5)
    f = np.where(np.arange(300) % 2 == 0, 66, 83).astype(np.int32)
    args = orders_of(v, t / 1e9, p, flag=f)
    same(order_fn("")(*args, min_count=2)[0], order_fn("_v6")(*args, min_count=2)[0])


# ---------------------------------------------------------------- refusals and mends

def all_functions():
    for s in ORDER_VERSIONS:
        yield order_fn(s), 6
    yield getattr(quelvan, TRADE), 4


def arrays_of(nargs, n=3):
    args = list(orders_of([100.0] * n, np.arange(n), 10 + np.arange(n)))
    return args[:nargs]


@pytest.mark.parametrize("fn,nargs", list(all_functions()))
def test_contiguity_then_empty_volume(fn, nargs):
    for k in range(nargs):
        arrays = [a[:3] for a in arrays_of(nargs, 6)]
        arrays[k] = arrays_of(nargs, 6)[k][::2]
        with pytest.raises(TypeError, match="^The given array is not contiguous$"):
            fn(*arrays)
    arrays = arrays_of(nargs)
    arrays[0] = arrays[0][:0]
    with pytest.raises(ValueError, match="^输入数组不能为空$"):
        fn(*arrays)
    with pytest.raises(TypeError):
        fn(*arrays_of(nargs), min_count=None)


@pytest.mark.parametrize("fn,nargs", list(all_functions()))
def test_short_arrays_that_are_read_are_refused(fn, nargs):
    names = ["volume", "exchtime", "price", "flag", "ask_order", "bid_order"]
    two_sided = any(fn is order_fn(s) for s in TWO_SIDED)
    for k in range(1, nargs):
        arrays = arrays_of(nargs, 5)
        arrays[k] = arrays[k][:4]
        if k == 3 and two_sided:  # flag is never read
            fn(*arrays)
            continue
        with pytest.raises(ValueError, match=f"{names[k]} 的长度 \\(4\\) 小于 volume 的长度 \\(5\\)"):
            fn(*arrays)


NAN_KEY = "^排序键不能为NaN: "


@pytest.mark.parametrize("suffix", ORDER_VERSIONS)
def test_nan_order_volume_is_refused(suffix):
    args = orders_of([100.0, np.nan, 100.0], [1, 2, 3], [1, 2, 3])
    with pytest.raises(ValueError, match=NAN_KEY + "volume$"):
        order_fn(suffix)(*args)
    order_fn(suffix)(*orders_of([np.nan], [1], [1]))  # a single order is not sorted


@pytest.mark.parametrize("suffix", ["", "_v2", "_v6", "_bucketed", "_v2_bucketed"])
def test_nan_order_time_is_refused(suffix):
    args = orders_of([100.0, 200.0], [1, np.nan], [1, 2])
    with pytest.raises(ValueError, match=NAN_KEY + "time$"):
        order_fn(suffix)(*args)


def test_nan_time_counts_as_zero_in_version_three():
    values, _ = order_fn("_v3")(*orders_of([100.0, 100.0], [np.nan, 2.0], [1, 2]), min_count=1)
    same(values[:, 25], [0.0, 2.0])
    same(values[:, 0], [2.0, 2.0])


@pytest.mark.parametrize("suffix", ORDER_VERSIONS)
def test_order_whose_volumes_sum_to_zero_has_a_nan_price_and_is_refused(suffix):
    # order 1: two trades of volume 0 (price 0/0); three orders of one volume
    v, t, p, f, ask, bid = orders_of([0.0, 0.0, 0.0, 0.0], [1, 2, 3, 4], [5, 6, 7, 8], flag=83,
                                     ask=[1, 1, 2, 3], bid=[0, 0, 0, 0])
    with pytest.raises(ValueError, match=NAN_KEY + "price$"):
        order_fn(suffix)(v, t, p, f, ask, bid, min_count=1)


def test_nan_bucket_value_is_refused():
    args = orders_of([-np.inf, 1.0, np.inf], [1, 2, 3], [1, 2, 3])
    for suffix in ("_bucketed", "_v2_bucketed"):
        with pytest.raises(ValueError, match=NAN_KEY + "bucket value$"):
            order_fn(suffix)(*args, num_buckets=1)


def test_nan_trade_time_is_refused_where_gaps_are_ordered():
    v, t, p, f = orders_of([100.0] * 3, [1, np.nan, 3], [1, 2, 3])[:4]
    with pytest.raises(ValueError, match=NAN_KEY + "gap$"):
        getattr(quelvan, TRADE)(v, t, p, f, min_count=1)
    # two trades: each has a single pair, which is never ordered
    values, _ = getattr(quelvan, TRADE)(v[:2], t[:2], p[:2], f[:2], min_count=1)
    assert np.isnan(values[:, :12]).all() and not np.isnan(values[:, 12:]).any()


def test_equal_infinite_times_give_a_nan_gap_and_are_refused():
    args = orders_of([100.0] * 3, [np.inf, np.inf, 1.0], [1, 2, 3])
    for suffix in ("", "_v2", "_v6", "_bucketed", "_v2_bucketed"):
        with pytest.raises(ValueError, match=NAN_KEY + "gap$"):
            order_fn(suffix)(*args, min_count=1)


def test_version_three_gap_between_clamped_times_does_not_overflow():
    values, _ = order_fn("_v3")(*orders_of([100.0, 100.0], [1e30, -1e30], [1, 2]), min_count=1)
    same(values[:, 0], [(2.0**64 - 1) / 1e9] * 2)
    same(values[:, 25], [9223372036854775807 / 1e9, -9223372036854775808 / 1e9])


def test_records_docstrings():
    assert order_fn("")(*arrays_of(6))[1] == NAMES
    assert "版本6" in order_fn("_v6").__doc__ and "版本3" in order_fn("_v3").__doc__
    for s in ("", "_v2", "_bucketed", "_v2_bucketed"):
        assert order_fn(s).__doc__ is None or not order_fn(s).__doc__.strip()


def test_order_aggregation_weights_prices_and_keeps_the_latest_time():
    # three trades of one buy order: volumes 100, 100, 200 at prices 10, 12, 13 and times 3, 1, 2 s
    args = orders_of([100.0, 100.0, 200.0], [3, 1, 2], [10, 12, 13], flag=66, ask=[0, 0, 0], bid=[5, 5, 5])
    for suffix in ("", "_v6", "_v3"):
        values, _ = order_fn(suffix)(*args, min_count=0)
        same(values[:, 22:], [[5, 1.0, 400, 3, 12]] * 3)


def test_nearest_first_gaps_of_version_six():
    args = orders_of([100.0] * 4, [1, 2, 4, 7], [1, 2, 3, 4], flag=83)
    values, _ = order_fn("_v6")(*args, min_count=1)
    assert values[2, 0] == 2 and values[2, 11] == pytest.approx(8 / 3, rel=1e-15)
    same(order_fn("_v2")(*args, min_count=1)[0], values)


def test_same_side_gate_fills_the_larger_side_only():
    # 150 buy and 60 sell orders of one volume, min_count 100
    f = np.array([66] * 150 + [83] * 60, np.int32)
    args = orders_of([100.0] * 210, np.arange(210) * 1.0, 10 + np.arange(210) % 3, flag=f)
    same_v, _ = order_fn("")(*args, use_flag="same")
    assert not np.isnan(same_v[:150, :22]).any() and np.isnan(same_v[150:, :22]).all()
    diff_v, _ = order_fn("")(*args, use_flag="diff")
    assert np.isnan(diff_v[:150, :22]).all() and not np.isnan(diff_v[150:, :22]).any()
