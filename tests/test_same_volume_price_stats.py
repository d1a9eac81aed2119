"""Same-volume trade price statistics: every version against a plain statement of its rule, the documented
examples, and the refusals (contiguity, empty input, short arrays, NaN sort keys, unknown use_flag)."""
import pathlib
import sys

import numpy as np
import pytest

import quelvan

sys.path.insert(0, str(pathlib.Path(__file__).parent))
import same_volume_reference as ref  # noqa: E402

BASE = "calculate_trade_price_statistics_by_volume"
TRADE_VERSIONS = ["", "_v3", "_optimized", "_ultra_fast", "_bucketed", "_bucketed_v3"]
ORDER_VERSIONS = ["_v2", "_order_level", "_v2_bucketed"]
NAMES = ([f"价格均值_{t}" for t in ("1%", "2%", "3%", "4%", "5%", "10%", "20%", "30%", "40%", "50%")]
         + [f"价格标准差_{t}" for t in ("1%", "2%", "3%", "4%", "5%", "10%", "20%", "30%", "40%", "50%")])


def fn(suffix):
    return getattr(quelvan, BASE + suffix)


def trades(volume, times_s=None, price=None, flag=66):
    n = len(volume)
    v = np.asarray(volume, dtype=np.float64)
    t = np.asarray(times_s if times_s is not None else np.arange(n), dtype=np.float64)
    t = np.round(t * 1e9).astype(np.int64)
    p = np.asarray(price if price is not None else 10.0 + np.arange(n), dtype=np.float64)
    f = np.broadcast_to(np.asarray(flag, dtype=np.int32), (n,)).copy()
    return v, t, p, f


def random_day(n, seed, volumes=(100.0, 200.0, 300.0), flags=(66, 83, 32)):
    rng = np.random.default_rng(seed)
    v = rng.choice(np.asarray(volumes), n)
    t = rng.integers(0, 10**13, n).astype(np.int64)  # distinct distances: no ties at level boundaries
    p = np.round(rng.uniform(9, 11, n), 2)
    f = rng.choice(np.asarray(flags, dtype=np.int32), n)
    return v, t, p, f


def same(a, b):
    np.testing.assert_array_equal(a, b)  # NaN equals NaN, every other cell bit for bit


# ---------------------------------------------------------------- the documented examples

def test_runs_cut_equal_consecutive_volumes_and_each_nan_stands_alone():
    v, t, p, f = trades([5, 5, np.nan, np.nan, 5], price=[1, 2, 3, 4, 5])
    means, stds, names = fn("")(v, t, p, f, min_count=1, use_flag="all")
    same(means[:2], np.array([[2.0] * 10, [1.0] * 10]))
    same(stds[:2], np.zeros((2, 10)))
    assert np.isnan(means[2:]).all() and np.isnan(stds[2:]).all()
    assert names == NAMES


@pytest.mark.parametrize("suffix", TRADE_VERSIONS)
def test_twenty_buy_trades_fill_only_the_fifty_percent_level(suffix):
    v, t, p, f = trades([100.0] * 20, times_s=np.arange(20) ** 1.5, price=np.arange(20) * 0.37 + 10)
    means, stds, _ = fn(suffix)(v, t, p, f, min_count=10)
    assert np.isnan(means[:, :9]).all() and np.isnan(stds[:, :9]).all()
    scale = "mul" if suffix.endswith("v3") else "div"
    want_m, want_s = ref.trade_stats(v, t, p, f, 10, "same", one_pass=suffix.endswith("v3"), scale=scale)
    same(means, want_m)
    np.testing.assert_allclose(stds, want_s, rtol=0, atol=1e-12)
    # row 0's ten nearest buys are trades 1..10
    assert means[0, 9] == pytest.approx(np.mean(p[1:11]), abs=1e-12)


@pytest.mark.parametrize("suffix", ["_bucketed", "_bucketed_v3", "_v2_bucketed"])
def test_four_buckets_group_100_200_300_apart_from_400_and_1000(suffix):
    volume = [100, 200, 300, 400, 1000]
    price = [10, 11, 12, 13, 14]
    v, t, p, f = trades(volume, price=price)
    if suffix == "_v2_bucketed":
        args = (v, t, p, f, np.arange(1, 6, dtype=np.int64), np.zeros(5, np.int64))
        kw = dict(use_flag="same")  # all five are sell orders
    else:
        args, kw = (v, t, p, f), dict(use_flag="same")
    m4, _, _ = fn(suffix)(*args, min_count=1, num_buckets=4, **kw)
    assert not np.isnan(m4[:3]).any() and np.isnan(m4[3:]).all()
    # the middle trade of the 212.5 bucket has both neighbours one second away
    assert m4[0, 0] == 11 and m4[2, 0] == 11
    m5, _, _ = fn(suffix)(*args, min_count=1, num_buckets=5, **kw)
    assert np.isnan(m5).all()


FIVE_TRADE_ORDERS = dict(
    volume=[100, 100, 200, 200, 100], price=[10.1, 10.2, 20.1, 20.2, 10.3],
    ask=[0, 0, 1001, 1001, 0], bid=[2001, 2001, 0, 0, 2002])


def order_args(volume, price, ask, bid, times_s=None):
    v, t, p, f = trades(volume, times_s=times_s, price=price, flag=0)
    return v, t, p, f, np.asarray(ask, np.int64), np.asarray(bid, np.int64)


def test_five_trades_make_three_orders_in_volume_order():
    args = order_args(**FIVE_TRADE_ORDERS)
    means, stds, names = fn("_order_level")(*args, min_count=2)
    assert means.shape == stds.shape == (3, 10) and np.isnan(means).all() and np.isnan(stds).all()
    assert names == NAMES
    bm, sm, bs, ss, names = fn("_v2")(*args, min_count=2)
    assert bm.shape == bs.shape == (2, 10) and sm.shape == ss.shape == (1, 10)
    # with min_count 0 the rows show the order sort: 2002 (100), 2001 (200), 1001 (400)
    m, s, _ = fn("_order_level")(*args, min_count=0)
    assert np.isnan(m).all() and (s == 0).all()


def test_order_rows_follow_volume_then_time_and_split_by_side():
    # buy 2001 (100 @ 10, t 1), buy 2002 (100 @ 11, t 2), sell 1001 (50 @ 20, t 3), sell 1002 (50 @ 21, t 4)
    args = order_args(volume=[100, 100, 50, 50], price=[10, 11, 20, 21], ask=[0, 0, 1001, 1002],
                      bid=[2001, 2002, 0, 0], times_s=[1, 2, 3, 4])
    m, s, _ = fn("_order_level")(*args, min_count=1)
    same(m[:, 0], np.array([21.0, 20.0, 11.0, 10.0]))
    same(s, np.zeros((4, 10)))
    bm, sm, bs, ss, _ = fn("_v2")(*args, min_count=1)
    same(bm[:, 0], np.array([11.0, 10.0]))
    same(sm[:, 0], np.array([21.0, 20.0]))
    # trade rows of the bucketed order version: each trade shows its own order
    m2, _, _ = fn("_v2_bucketed")(*args, min_count=1)
    same(m2[:, 0], np.array([11.0, 10.0, 21.0, 20.0]))


def test_orders_without_numbers_give_empty_tables():
    args = order_args(volume=[100, 200], price=[1, 2], ask=[0, 0], bid=[0, 0])
    for out in (fn("_v2")(*args)[:4], fn("_order_level")(*args)[:2]):
        assert all(a.shape == (0, 0) for a in out)
    m, s, _ = fn("_v2_bucketed")(*args)
    assert m.shape == (2, 10) and np.isnan(m).all()


# ---------------------------------------------------------------- versions against the stated rules

@pytest.mark.parametrize("pick", ["same", "diff", "all"])
@pytest.mark.parametrize("min_count", [0, 1, 3])
def test_exact_trade_versions_match_the_rule(pick, min_count):
    v, t, p, f = random_day(400, seed=min_count)
    v = np.sort(v)  # long runs
    base = fn("")(v, t, p, f, min_count=min_count, use_flag=pick)
    want = ref.trade_stats(v, t, p, f, min_count, pick)
    same(base[0], want[0])
    np.testing.assert_allclose(base[1], want[1], rtol=0, atol=1e-12, equal_nan=True)
    if pick != "all":
        m3, s3, _ = fn("_v3")(v, t, p, f, min_count=min_count, use_flag=pick)
        w3 = ref.trade_stats(v, t, p, f, min_count, pick, list_gate=True, one_pass=True, scale="mul")
        same(m3, w3[0])
        np.testing.assert_allclose(s3, w3[1], rtol=0, atol=1e-9, equal_nan=True)


@pytest.mark.parametrize("suffix", ["_optimized", "_ultra_fast"])
@pytest.mark.parametrize("pick", ["same", "diff", "ignore"])
def test_optimized_versions_equal_the_base_cell_for_cell(suffix, pick):
    v, t, p, f = random_day(3000, seed=7, volumes=(100.0, 200.0))
    order = np.argsort(v, kind="stable")
    t = (t // 10**10) * 10**9  # coarse times: many equidistant candidates
    for vv, tt, pp, ff in ((v, t, p, f), (v[order], t[order], p[order], f[order])):
        want = fn("")(vv, tt, pp, ff, min_count=5, use_flag="other" if pick == "ignore" else pick)
        got = fn(suffix)(vv, tt, pp, ff, min_count=5, use_flag=pick)
        same(got[0], want[0])
        same(got[1], want[1])


@pytest.mark.parametrize("suffix,one_pass,scale", [("_bucketed", False, "div"), ("_bucketed_v3", True, "mul")])
@pytest.mark.parametrize("num_buckets", [0, 1, 3, 20])
def test_bucketed_trade_versions_match_the_rule(suffix, one_pass, scale, num_buckets):
    v, t, p, f = random_day(300, seed=num_buckets, volumes=(100.0, 150.0, 200.0, 300.0, 700.0, 1000.0))
    means, stds, _ = fn(suffix)(v, t, p, f, min_count=2, use_flag="same", num_buckets=num_buckets)
    secs = [(x / 1e9 if scale == "div" else x * 1e-9) for x in t.astype(float)]
    groups = ref.bucket_groups(ref.bucket_values(v, num_buckets), secs)
    want = ref.trade_stats(v, t, p, f, 2, "same", list_gate=one_pass, one_pass=one_pass, scale=scale, groups=groups)
    same(means, want[0])
    np.testing.assert_allclose(stds, want[1], rtol=0, atol=1e-9, equal_nan=True)


def order_day(n, seed):
    rng = np.random.default_rng(seed)
    v = rng.choice([100.0, 200.0, 300.0, 500.0], n)
    t = rng.integers(0, 10**13, n).astype(np.int64)
    p = np.round(rng.uniform(9, 11, n), 2)
    # one number per trade, so that no two orders share a latest time (no equidistant candidates)
    on_ask = rng.random(n) < 0.5
    ask = rng.integers(1, n // 2, n).astype(np.int64) * on_ask
    bid = rng.integers(n // 2, n, n).astype(np.int64) * ~on_ask
    bid[:5], ask[:5] = ask[:5], 0  # numbers read from both columns
    return v, t, p, np.zeros(0, np.int32), ask, bid


def reference_orders(v, t, p, ask, bid, min_count, pick, num_buckets=None):
    orders, index = ref.aggregate_orders(v, t, p, ask, bid)
    vol = [o["volume"] for o in orders]
    tm = [o["time"] for o in orders]
    pr = [o["price"] for o in orders]
    side = ["buy" if o["buy"] else "sell" for o in orders]
    m = np.full((len(orders), 10), np.nan)
    s = np.full((len(orders), 10), np.nan)
    if num_buckets is None:
        order = sorted(range(len(orders)), key=lambda i: (vol[i], tm[i]))
        groups = [[order[i] for i in run] for run in ref.exact_runs([vol[i] for i in order])]
        for g in groups:
            ref.group_stats(g, tm, pr, side, min_count, pick, True, True, m, s)
    else:
        for g in ref.bucket_groups(ref.bucket_values(vol, num_buckets), tm):
            ref.group_stats(g, tm, pr, side, min_count, pick, False, False, m, s)
    return orders, index, m, s


@pytest.mark.parametrize("pick", ["same", "diff"])
@pytest.mark.parametrize("min_count", [0, 1, 2])
def test_order_versions_match_the_rule(pick, min_count):
    v, t, p, f, ask, bid = order_day(600, seed=min_count)
    orders, _, m, s = reference_orders(v, t, p, ask, bid, min_count, pick)
    order = sorted(range(len(orders)), key=lambda i: (orders[i]["volume"], orders[i]["time"]))
    got_m, got_s, _ = fn("_order_level")(v, t, p, f, ask, bid, min_count=min_count, use_flag=pick)
    same(got_m, m[order])
    np.testing.assert_allclose(got_s, s[order], rtol=0, atol=1e-9, equal_nan=True)
    bm, sm, bs, ss, _ = fn("_v2")(v, t, p, f, ask, bid, min_count=min_count, use_flag=pick)
    buys = [i for i in order if orders[i]["buy"]]
    sells = [i for i in order if not orders[i]["buy"]]
    same(bm, m[buys])
    same(sm, m[sells])
    same(bs, got_s[[order.index(i) for i in buys]])


@pytest.mark.parametrize("pick", ["same", "diff", "anything"])
@pytest.mark.parametrize("num_buckets", [1, 3, 20])
def test_bucketed_order_version_matches_the_rule(pick, num_buckets):
    v, t, p, f, ask, bid = order_day(500, seed=num_buckets)
    _, index, m, s = reference_orders(v, t, p, ask, bid, 2, pick, num_buckets)
    want_m = np.full((len(v), 10), np.nan)
    want_s = np.full((len(v), 10), np.nan)
    for i in range(len(v)):
        for number in (int(ask[i]), int(bid[i])):
            if number:
                want_m[i], want_s[i] = m[index[number]], s[index[number]]
    got_m, got_s, _ = fn("_v2_bucketed")(v, t, p, f, ask, bid, min_count=2, use_flag=pick, num_buckets=num_buckets)
    same(got_m, want_m)
    np.testing.assert_allclose(got_s, want_s, rtol=0, atol=1e-12, equal_nan=True)


# ---------------------------------------------------------------- edge cases of the statistics

@pytest.mark.parametrize("suffix,std", [("", np.nan), ("_v3", 0.0), ("_bucketed", np.nan), ("_bucketed_v3", 0.0)])
def test_nan_price_poisons_the_mean_and_the_std_by_its_form(suffix, std):
    v, t, p, f = trades([100.0] * 3, times_s=[0, 1, 3], price=[10, np.nan, 12])
    means, stds, _ = fn(suffix)(v, t, p, f, min_count=1)
    assert np.isnan(means[0, 9]) and np.isnan(means[2, 0])  # trade 1 (NaN) is the nearest of both
    assert stds[0, 9] == std or (np.isnan(std) and np.isnan(stds[0, 9]))
    assert (means[1] == 10.0).all()


@pytest.mark.parametrize("suffix,std", [("", np.nan), ("_optimized", np.nan), ("_v3", 0.0)])
def test_min_count_zero_lets_a_lone_trade_through_with_zero_prices(suffix, std):
    v, t, p, f = trades([100.0])
    means, stds, _ = fn(suffix)(v, t, p, f, min_count=0)
    assert np.isnan(means).all()
    assert (stds == std).all() or (np.isnan(std) and np.isnan(stds).all())


def test_min_count_one_list_gate_of_version_three():
    # a buy target with exactly one sell trade in its run: base fills every level, version 3 does not
    v, t, p, f = trades([100.0, 100.0], flag=[66, 83])
    means, _, _ = fn("")(v, t, p, f, min_count=1, use_flag="diff")
    assert (means == [[11.0] * 10, [10.0] * 10]).all()
    means3, _, _ = fn("_v3")(v, t, p, f, min_count=1, use_flag="diff")
    assert np.isnan(means3).all()


def test_same_picks_sells_for_unflagged_targets_and_diff_picks_buys():
    v, t, p, f = trades([100.0] * 4, price=[1, 2, 3, 4], flag=[32, 66, 83, 83])
    means, _, _ = fn("")(v, t, p, f, min_count=1, use_flag="same")
    assert means[0, 9] == 3.0  # nearest sell of the flag-32 trade
    assert np.isnan(means[1]).all()  # the only buy trade has no same-side candidate
    means, _, _ = fn("")(v, t, p, f, min_count=1, use_flag="diff")
    assert (means[:, 0] == [2.0, 3.0, 2.0, 2.0]).all()


def test_equal_prices_give_zero_std():
    v, t, p, f = trades([100.0] * 25, price=[7.3] * 25)
    for suffix in ("", "_v3"):
        _, stds, _ = fn(suffix)(v, t, p, f, min_count=1)
        assert (stds >= 0).all() and (stds < (1e-12 if suffix == "" else 1e-6)).all()


# ---------------------------------------------------------------- refusals

def every_version():
    for s in TRADE_VERSIONS:
        yield s, 4
    for s in ORDER_VERSIONS:
        yield s, 6


def arrays_of(nargs, n=3):
    v, t, p, f = trades([100.0] * n)
    if nargs == 4:
        return [v, t, p, f]
    return [v, t, p, f, np.arange(1, n + 1, dtype=np.int64), np.zeros(n, np.int64)]


@pytest.mark.parametrize("suffix,nargs", list(every_version()))
def test_first_non_contiguous_array_is_a_type_error_after_conversion(suffix, nargs):
    for k in range(nargs):
        arrays = arrays_of(nargs, 6)
        arrays = [a[:3] for a in arrays]
        arrays[k] = arrays_of(nargs, 6)[k][::2]
        with pytest.raises(TypeError, match="^The given array is not contiguous$"):
            fn(suffix)(*arrays)
    bad = arrays_of(nargs, 6)
    bad[0] = bad[0][::2]
    with pytest.raises(OverflowError):  # min_count converts before the contiguity test
        fn(suffix)(*bad, min_count=-1)
    with pytest.raises(TypeError):
        fn(suffix)(*arrays_of(nargs), min_count=None)
    with pytest.raises(TypeError):
        fn(suffix)(*arrays_of(nargs), use_flag=None)


@pytest.mark.parametrize("suffix,nargs", list(every_version()))
def test_empty_volume_is_refused(suffix, nargs):
    arrays = arrays_of(nargs)
    arrays[0] = arrays[0][:0]
    with pytest.raises(ValueError, match="^输入数组不能为空$"):
        fn(suffix)(*arrays)


@pytest.mark.parametrize("suffix,nargs", list(every_version()))
def test_short_arrays_that_are_read_are_refused(suffix, nargs):
    read = [1, 2, 3] if nargs == 4 else [1, 2, 4, 5]
    names = ["volume", "exchtime", "price", "flag", "ask_order", "bid_order"]
    for k in read:
        arrays = arrays_of(nargs, 5)
        arrays[k] = arrays[k][:4]
        with pytest.raises(ValueError, match=f"{names[k]} 的长度 \\(4\\) 小于 volume 的长度 \\(5\\)"):
            fn(suffix)(*arrays)
    if nargs == 6:  # flag is never read by the order versions
        arrays = arrays_of(nargs, 5)
        arrays[3] = arrays[3][:0]
        fn(suffix)(*arrays)


NAN_KEY = "^排序键不能为NaN: "


@pytest.mark.parametrize("suffix", ["_bucketed", "_bucketed_v3"])
def test_nan_or_opposite_infinite_volumes_refused_by_bucketed_trades(suffix):
    v, t, p, f = trades([100.0, np.nan, 200.0])
    with pytest.raises(ValueError, match=NAN_KEY + "volume$"):
        fn(suffix)(v, t, p, f)
    v, t, p, f = trades([-np.inf, 1.0, np.inf])  # bucket centre -inf + inf is NaN
    with pytest.raises(ValueError, match=NAN_KEY + "bucket value$"):
        fn(suffix)(v, t, p, f, num_buckets=1)
    v, t, p, f = trades([np.nan])  # a single trade is never sorted
    assert np.isnan(fn(suffix)(v, t, p, f)[0]).all()


@pytest.mark.parametrize("suffix", ORDER_VERSIONS)
def test_nan_order_volume_is_refused_by_order_versions(suffix):
    args = order_args(volume=[100, np.nan, 100], price=[1, 2, 3], ask=[1, 2, 3], bid=[0, 0, 0])
    with pytest.raises(ValueError, match=NAN_KEY + "volume$"):
        fn(suffix)(*args)
    args = order_args(volume=[np.nan], price=[1], ask=[1], bid=[0])
    fn(suffix)(*args)


def test_exact_trade_versions_keep_nan_volumes_as_runs():
    v, t, p, f = trades([np.nan, np.nan, 100.0])
    for s in ("", "_v3", "_optimized", "_ultra_fast"):
        assert np.isnan(fn(s)(v, t, p, f, min_count=1)[0]).all()


@pytest.mark.parametrize("suffix,accepted", [
    ("_v3", '"same"、"diff"$'), ("_bucketed_v3", '"same"、"diff"$'),
    ("_optimized", '"same"、"diff"、"ignore"$'), ("_ultra_fast", '"same"、"diff"、"ignore"$'),
    ("_v2", '"same"、"diff"$'), ("_order_level", '"same"、"diff"$')])
def test_unknown_use_flag_is_refused_naming_the_accepted_values(suffix, accepted):
    arrays = arrays_of(6 if suffix in ORDER_VERSIONS else 4)
    for word in ("SAME", "all", ""):
        with pytest.raises(ValueError, match='^未知的 use_flag: "' + word + '"，可选值为 ' + accepted):
            fn(suffix)(*arrays, use_flag=word)


@pytest.mark.parametrize("suffix,nargs", [("", 4), ("_bucketed", 4), ("_v2_bucketed", 6)])
def test_versions_that_take_every_other_member_accept_any_use_flag(suffix, nargs):
    arrays = arrays_of(nargs)
    means, _, _ = fn(suffix)(*arrays, min_count=1, use_flag="SAME")
    assert not np.isnan(means).any()


def test_signatures_and_docstrings():
    import inspect
    for s in TRADE_VERSIONS + ORDER_VERSIONS:
        params = list(inspect.signature(fn(s)).parameters)
        assert params[:4] == ["volume", "exchtime", "price", "flag"]
        assert params[-2 if "bucketed" not in s else -3:] [:2] == ["min_count", "use_flag"]
        if "bucketed" in s:
            assert params[-1] == "num_buckets"
    assert fn("").__doc__ is None or fn("").__doc__.strip() == ""
    assert "订单" in fn("_order_level").__doc__
