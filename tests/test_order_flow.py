"""Order contamination, order-number neighbourhoods, long-order ratios and passive-order features."""
import math

import numpy as np
import pytest
import scipy.stats

import quelvan as qv

I64 = np.int64
NAN = float("nan")


def i64(*xs):
    return np.array(xs, dtype=I64)


# ---------------------------------------------------------------- contamination

def plain_contamination(t, order, vol, pct=10.0, window=1.0):
    """Brute force: k-th largest sum as threshold, nearest large trade in the closed window, earlier on a tie."""
    sums = {}
    for o, v in zip(order.tolist(), vol.tolist()):
        sums[o] = sums.get(o, 0) + v
    p = max(min(pct / 100.0, 1.0), 0.01)
    vals = sorted(sums.values(), reverse=True)
    k = min(max(math.ceil(p * len(vals)), 1), len(vals))
    large = {o for o, s in sums.items() if s >= vals[k - 1]}
    w = int(window * 1e9)
    out = order.copy()
    big = [j for j in range(len(order)) if order[j] in large]
    for i in range(len(order)):
        if order[i] in large:
            continue
        cands = [(abs(int(t[i]) - int(t[j])), int(t[j]), j) for j in big if abs(int(t[i]) - int(t[j])) <= w]
        if cands:
            out[i] = order[min(cands)[2]]
    return out


def random_trades(seed, n=3000, orders=400):
    r = np.random.default_rng(seed)
    t = np.sort(r.integers(0, 600, n) * 1_000_000_000 + r.integers(0, 3, n) * 100_000_000)
    return t.astype(I64), r.integers(1, orders, n).astype(I64), r.integers(1, 1000, n).astype(I64)


@pytest.mark.parametrize("pct,window", [(10.0, 1.0), (3.0, 0.5), (50.0, 2.0), (7.0, 0.0)])
def test_contamination_matches_brute_force_and_parallel(pct, window):
    t, o, v = random_trades(int(pct * 10))
    t, o, v = t[:600], o[:600], v[:600]
    want = plain_contamination(t, o, v, pct, window)
    assert np.array_equal(qv.order_contamination(t, o, v, pct, window), want)
    assert np.array_equal(qv.order_contamination_parallel(t, o, v, pct, window), want)


def test_contamination_parallel_equals_single_on_a_large_day():
    t, o, v = random_trades(5, n=100_000, orders=30_000)
    assert np.array_equal(qv.order_contamination_parallel(t, o, v), qv.order_contamination(t, o, v))


def nearest_large(t, order, vol, pct=10.0, window=1.0):
    """Vectorised form of the same rule for large days (times ascending, sums exact in floats)."""
    uniq, inv = np.unique(order, return_inverse=True)
    sums = np.bincount(inv, weights=vol.astype(np.float64))
    k = min(max(math.ceil(max(min(pct / 100.0, 1.0), 0.01) * len(uniq)), 1), len(uniq))
    large = (sums >= np.sort(sums)[::-1][k - 1])[inv]
    lt, lo = t[large], order[large]
    before = np.searchsorted(lt, t, side="right") - 1
    after = np.searchsorted(lt, t, side="left")
    has_b, has_a = before >= 0, after < len(lt)
    bi = np.searchsorted(lt, lt[np.maximum(before, 0)], side="left")   # first of equal times
    ai = np.minimum(after, len(lt) - 1)
    far = np.iinfo(I64).max
    db = np.where(has_b, t - lt[bi], far)
    da = np.where(has_a, lt[ai] - t, far)
    w = int(window * 1e9)
    take_b = ~large & has_b & (db <= da) & (db <= w)
    take_a = ~large & ~take_b & has_a & (da <= w)
    out = order.copy()
    out[take_b], out[take_a] = lo[bi][take_b], lo[ai][take_a]
    return out


@pytest.mark.parametrize("seed,pct,window", [(11, 10.0, 1.0), (12, 2.0, 0.2), (13, 30.0, 0.0)])
def test_contamination_on_large_days_with_shared_times(seed, pct, window):
    # Tens of thousands of trades on 6000 distinct times: large trades often share a time, the nearest
    # lies before as often as after, and the order numbers span the whole 64-bit range.
    r = np.random.default_rng(seed)
    n = 60_000
    t = np.sort(r.integers(0, 6000, n) * 50_000_000).astype(I64)
    ids = r.integers(np.iinfo(I64).min, np.iinfo(I64).max, 15_000, dtype=I64)
    o = ids[r.integers(0, len(ids), n)]
    v = r.integers(1, 10_000, n).astype(I64)
    want = nearest_large(t, o, v, pct, window)
    assert np.array_equal(qv.order_contamination(t, o, v, pct, window), want)
    assert np.array_equal(qv.order_contamination_parallel(t, o, v, pct, window), want)


def top_count(n_orders, pct):
    """How many orders count as large. All trades share one time and the window is 0, so every small
    order's trade takes a large order's number; only the large orders keep theirs."""
    o = np.arange(1, n_orders + 1, dtype=I64)
    res = qv.order_contamination(np.zeros(n_orders, I64), o, o * 10, pct, 0.0)
    assert np.array_equal(res, qv.order_contamination_parallel(np.zeros(n_orders, I64), o, o * 10, pct, 0.0))
    return int(np.count_nonzero(res == o))


@pytest.mark.parametrize("n,pct,k", [(100, 7.0, 8), (15, 10.0, 2), (100, 1.0, 1), (100, 0.0, 1), (100, -5.0, 1),
                                     (100, 100.0, 100), (100, 1e9, 100), (100, NAN, 100), (100, math.inf, 100)])
def test_large_order_count(n, pct, k):
    # 0.07 * 100 is 7.000000000000001 in 64-bit floats: 8 large orders.
    assert top_count(n, pct) == k


def test_contamination_cases():
    # Ties at the threshold: sums 50, 50, 50, 10 with k = 1 make three large orders.
    t = i64(0, 1, 2, 3)
    assert qv.order_contamination(t, i64(1, 2, 3, 4), i64(50, 50, 50, 10), 1.0).tolist() == [1, 2, 3, 3]
    # Equally near before and after: the earlier large trade.
    assert qv.order_contamination(i64(0, 5, 10), i64(1, 9, 2), i64(100, 1, 100), 60.0).tolist() == [1, 1, 2]
    # The window is closed; a negative window contaminates nothing.
    w = 1_000_000_000
    assert qv.order_contamination(i64(0, w), i64(1, 2), i64(9, 1), 50.0).tolist() == [1, 1]
    assert qv.order_contamination(i64(0, w + 1), i64(1, 2), i64(9, 1), 50.0).tolist() == [1, 2]
    assert qv.order_contamination(i64(0, 0), i64(1, 2), i64(9, 1), 50.0, -1.0).tolist() == [1, 2]
    assert qv.order_contamination(i64(), i64(), i64()).dtype == np.int64
    b, a = qv.order_contamination_bilateral(i64(), i64(), i64(), i64())
    assert len(b) == len(a) == 0
    with pytest.raises(ValueError, match="输入数组长度不一致"):
        qv.order_contamination(i64(1, 2), i64(1), i64(1, 2))
    with pytest.raises(ValueError, match="输入数组长度不一致"):
        qv.order_contamination_parallel(i64(1, 2), i64(1, 2), i64(1))
    with pytest.raises(TypeError):
        qv.order_contamination(i64(1), i64(1), i64(1), None)


def test_infinite_window_and_huge_volumes_never_overflow():
    big = 2**62
    # Order 1 sums to 2**63, past the 64-bit range: it clamps and stays the largest order.
    t = i64(0, 10**18, 2 * 10**18, -(2**62))
    o = i64(1, 1, 2, 3)
    v = i64(big, big, 5, 4)
    for fn in (qv.order_contamination, qv.order_contamination_parallel):
        assert fn(t, o, v, 1.0, math.inf).tolist() == [1, 1, 1, 1]
        assert fn(t, o, v, 1.0, 1e300).tolist() == [1, 1, 1, 1]
    nb, na = qv.order_contamination_bilateral(t, o, o, v, 1.0, math.inf)
    assert nb.tolist() == [1, 1, 1, 1] and na.tolist() == [1, 1, 1, 1]


def test_bilateral_sides_relabel_from_each_other():
    # Large bid order 7 (trades 0 and 2), large ask order 8 (trade 2). Trade 0's small ask takes its own
    # large bid 7; trade 1 (0.5 s, both orders small) takes bid 7 from the earlier of two equally near
    # large-bid trades, and ask 8 from the large-ask trade 0.5 s later for its bid.
    t = i64(0, 500_000_000, 1_000_000_000)
    nb, na = qv.order_contamination_bilateral(t, i64(7, 60, 7), i64(50, 51, 8), i64(1000, 1, 1500), 10.0)
    assert nb.tolist() == [7, 8, 7] and na.tolist() == [7, 7, 8]
    nb, na = qv.order_contamination_bilateral(t, i64(7, 60, 7), i64(50, 51, 8), i64(1000, 1, 1500), 10.0, 0.1)
    assert nb.tolist() == [7, 60, 7] and na.tolist() == [7, 51, 8]


# ---------------------------------------------------------------- neighbourhoods

def plain_neighbourhood(ask, bid, vol, t, kind="fixed", fixed=1000, pct=10.0):
    rec = {}
    for i in range(len(ask)):
        for num, side in ((ask[i], 1), (bid[i], 0)):
            if num == 0:
                continue
            if num not in rec:
                rec[num] = [np.float32(vol[i]), int(t[i]), side]
            else:
                rec[num][0] = np.float32(rec[num][0] + np.float32(vol[i]))
                rec[num][1] = max(rec[num][1], int(t[i]))
    ids = sorted(rec)
    rows = []
    for N in ids:
        v, tt, side = float(rec[N][0]), rec[N][1], rec[N][2]
        r = fixed if kind == "fixed" else max(int(abs(pct * N / 100.0)), 1)
        members = [j for j in ids if N - r <= j <= N + r and j != N]
        S = [j for j in members if rec[j][2] == side]
        O = [j for j in members if rec[j][2] != side]
        row = [float(N), float(side)] + [0.0] * 16
        if S or O:
            VS, VO = sum(float(rec[j][0]) for j in S), sum(float(rec[j][0]) for j in O)
            DS, DO = sum(abs(rec[j][1] - tt) for j in S), sum(abs(rec[j][1] - tt) for j in O)
            if v > 0:
                w = 1.0 / v
                row[2:8] = [w * VS, w * VO, w * VS / len(S) if S else 0, w * VO / len(O) if O else 0,
                            w * (VS + VO), w * (VS + VO) / (len(S) + len(O))]
            row[8:14] = [len(S), len(O), DS * 1e-9, DO * 1e-9, DS / len(S) * 1e-9 if S else 0,
                         DO / len(O) * 1e-9 if O else 0]

            def corr(x, y):
                if len(x) < 2 or np.std(x) == 0 or np.std(y) == 0:
                    return 0.0
                return float(np.corrcoef(x, y)[0, 1])
            for col, L in ((14, S), (15, O)):
                row[col] = corr([abs(rec[j][1] - tt) for j in L], [float(rec[j][0]) for j in L])
                row[col + 2] = corr([rec[j][1] / 1e9 for j in L], [float(rec[j][0]) for j in L])
        rows.append(row)
    return np.array(rows).reshape(-1, 18)


def neighbourhood_day(seed, n=400):
    r = np.random.default_rng(seed)
    ask = np.where(r.random(n) < 0.2, 0, r.integers(1, 3000, n)).astype(I64)
    bid = np.where(r.random(n) < 0.2, 0, r.integers(1, 3000, n)).astype(I64)
    return ask, bid, r.integers(1, 50, n) * 100.0, r.integers(0, 10**12, n).astype(I64)


@pytest.mark.parametrize("kind,fixed,pct", [("fixed", 1000, 10.0), ("fixed", 40, 10.0), ("percentage", 0, 3.0)])
def test_neighbourhood_matches_brute_force(kind, fixed, pct):
    day = neighbourhood_day(1)
    values, names = qv.order_neighborhood_analysis(*day, kind, fixed, pct, 1)
    assert names[:3] == ["订单编号", "订单类型", "同向成交量比"] and len(names) == 18
    np.testing.assert_allclose(values, plain_neighbourhood(*day, kind, fixed, pct), rtol=1e-9, atol=1e-12)


def test_neighbourhood_thread_counts_agree():
    day = neighbourhood_day(2, 20_000)
    one = qv.order_neighborhood_analysis(*day, num_threads=1)[0]
    for k in (0, 2, 8):
        assert np.array_equal(qv.order_neighborhood_analysis(*day, num_threads=k)[0], one)
    assert np.array_equal(qv.order_neighborhood_analysis(*day, num_threads=2**40)[0], one)  # falls back


def test_neighbourhood_cases():
    e = np.array([], dtype=I64)
    values, names = qv.order_neighborhood_analysis(e, e, np.array([]), e)
    assert values.shape == (0, 18) and len(names) == 18
    z = i64(0, 0)
    assert qv.order_neighborhood_analysis(z, z, np.ones(2), z)[0].shape == (0, 18)
    ask, bid, vol, t = neighbourhood_day(3)
    zero = qv.order_neighborhood_analysis(ask, bid, vol, t, "fixed", 0)[0]
    assert np.all(zero[:, 2:] == 0.0)
    assert qv.order_neighborhood_analysis(ask, bid, vol, t, timeout_ms=0) is None
    assert qv.order_neighborhood_analysis(ask, bid, vol, t, num_threads=4, timeout_ms=0) is None
    assert qv.order_neighborhood_analysis(ask, bid, vol, t, timeout_ms=10**12) is not None
    # A number met in both columns is one record; the ask column is read first in a row.
    v, _ = qv.order_neighborhood_analysis(i64(5), i64(5), np.array([2.0]), i64(9))
    assert v.shape == (1, 18) and v[0, 1] == 1.0


def test_neighbourhood_volumes_sum_in_row_order_over_the_whole_number_range():
    # Pairs of ask orders N and N + 1 with range 1: N + 1 (one row of volume 1) has N as its only neighbour,
    # so its column 3 is N's 32-bit sum. N's rows (1e8 and three 4s, shuffled among all rows) give
    # different 32-bit sums in different orders of addition; the day must add them in row order.
    r = np.random.default_rng(21)
    pairs = 3000
    base = np.unique(r.integers(np.iinfo(I64).min + 2, np.iinfo(I64).max - 2, pairs, dtype=I64) // 4 * 4)
    nums = np.concatenate([np.repeat(base, 4), base + 1])
    vols = np.concatenate([np.tile([1e8, 4.0, 4.0, 4.0], len(base)), np.ones(len(base))])
    shuffle = r.permutation(len(nums))
    ask, vol = nums[shuffle], vols[shuffle]
    bid = np.zeros_like(ask)
    t = np.arange(len(ask), dtype=I64)
    values = qv.order_neighborhood_analysis(ask, bid, vol, t, "fixed", 1, num_threads=1)[0]
    assert np.array_equal(values[:, 0], np.sort(np.concatenate([base, base + 1])).astype(float))
    big = ask % 4 == 0
    sums, backwards = np.zeros(len(base), np.float32), np.zeros(len(base), np.float32)
    np.add.at(sums, np.searchsorted(base, ask[big]), vol[big].astype(np.float32))
    np.add.at(backwards, np.searchsorted(base, ask[big][::-1]), vol[big][::-1].astype(np.float32))
    assert np.count_nonzero(sums != backwards) > pairs // 10
    assert np.array_equal(values[1::2, 2], sums.astype(np.float64))
    assert np.array_equal(values[1::2, 8], np.ones(len(base)))


@pytest.mark.parametrize("call,exc,msg", [
    (lambda d: qv.order_neighborhood_analysis(*d, neighborhood_type="Fixed"), ValueError, "neighborhood_type"),
    (lambda d: qv.order_neighborhood_analysis(*d, neighborhood_type="ring"), ValueError, "neighborhood_type"),
    (lambda d: qv.order_neighborhood_analysis(d[0][:-1], *d[1:]), ValueError, "输入数组长度不一致"),
    (lambda d: qv.order_neighborhood_analysis(np.repeat(d[0], 2)[::2], *d[1:]), TypeError,
     "The given array is not contiguous"),
    (lambda d: qv.order_neighborhood_analysis(*d, num_threads=-1), OverflowError, None),
    (lambda d: qv.order_neighborhood_analysis(*d, fixed_range=None), TypeError, None),
])
def test_neighbourhood_bad_arguments(call, exc, msg):
    with pytest.raises(exc, match=msg):
        call(neighbourhood_day(4, 50))


# ---------------------------------------------------------------- long orders

def long_orders(times, orders, vols, top_ratio=None):
    args = (np.array(times, dtype=I64), np.array(orders, dtype=I64), np.array(vols, dtype=np.float64))
    return qv.analyze_long_orders(*args, top_ratio=top_ratio)


@pytest.mark.parametrize("times,orders,vols,groups", [
    ([1, 2, 3], [1, 2, 3], [1, 1, 1], ([], [], [])),                       # single trades only
    ([5, 5], [1, 1], [1, 1], ([], [], [])),                                 # consecutive, same time
    ([5, 6, 5], [1, 2, 1], [2.0, 3.0, 2.0], ([], [0.75], [])),              # count-long only
    ([5, 6], [1, 1], [1, 1], ([0.0], [], [])),                              # time-long only
    ([5, 6, 7], [1, 2, 1], [0.0, 3.0, 0.0], ([0.0], [0.0], [0.0])),         # zero own volume
])
def test_long_order_groups(times, orders, vols, groups):
    res = long_orders(times, orders, vols)
    assert [r.tolist() for r in res[:3]] == [list(g) for g in groups]
    assert all(len(r) == 1 for r in res[3:])
    twin = qv.analyze_long_orders_python(np.array(times, dtype=I64), np.array(orders, dtype=I64),
                                         np.array(vols, dtype=float), 0.3)
    assert [r.tolist() for r in twin] == [r.tolist() for r in res]


def test_long_order_selection_and_totals():
    # 100 count-long orders (each with another order's trade between its two) and top_ratio 0.07: 8.
    times, orders, vols = [], [], []
    for k in range(100):
        times += [0, 0, 0]
        orders += [k + 1, 1000 + k, k + 1]
        vols += [1.0, float(k + 1), 1.0]
    res = long_orders(times, orders, vols, 0.07)
    assert len(res[1]) == 8 and len(res[0]) == 0
    # Time-long: 5 orders, top 0.5 keeps the 3 longest spans.
    times = [0, 10, 0, 20, 0, 30, 0, 40, 0, 50]
    orders = [1, 1, 2, 2, 3, 3, 4, 4, 5, 5]
    res = long_orders(times, orders, [1.0] * 10, 0.5)
    assert len(res[0]) == 3 and res[3].tolist() == [0.0]
    full = long_orders(times, orders, [1.0] * 10)
    assert len(full[0]) == 5
    assert [len(r) for r in long_orders(times, orders, [1.0] * 10, 0.0)[:3]] == [0, 0, 0]


def test_long_orders_match_python_twin_on_a_random_day():
    r = np.random.default_rng(0)
    n = 5000
    t = np.sort(r.integers(0, 2000, n)).astype(I64) * 1_000_000_000
    o = r.integers(0, 800, n).astype(I64)
    v = r.integers(1, 100, n).astype(float)
    a = qv.analyze_long_orders(t, o, v)
    b = qv.analyze_long_orders_python(t, o, v)
    for x, y in zip(a, b):
        assert np.array_equal(x, y)
    assert len(a[2]) > 10


def test_long_orders_errors_and_empty():
    e = np.array([], dtype=I64)
    res = qv.analyze_long_orders(e, e, np.array([]), 5.0)  # top_ratio unchecked on empty input
    assert len(res) == 6 and all(r is res[0] for r in res) and res[0].dtype == np.float64
    one = np.array([1], dtype=I64)
    for fn in (qv.analyze_long_orders, qv.analyze_long_orders_python):
        with pytest.raises(ValueError, match="输入数组长度必须相等"):
            fn(one, np.array([1, 2], dtype=I64), np.array([1.0]))
        with pytest.raises(ValueError, match="输入数组长度必须相等"):
            fn(e, one, np.array([1.0]))
        for bad in (-0.1, 1.5, NAN):
            with pytest.raises(ValueError, match="top_ratio 必须在 0.0 到 1.0 之间"):
                fn(one, one, np.array([1.0]), bad)
        with pytest.raises(TypeError, match="The given array is not contiguous"):
            fn(np.arange(4, dtype=I64)[::2], one.repeat(2), np.ones(2))


# ---------------------------------------------------------------- passive-order features

def lz_by_definition(x):
    m = len(x)
    med = sorted(x)[m // 2]
    s = "".join("1" if v >= med else "0" for v in x)
    i, c = 0, 0
    while i < m:
        L = 1
        while i + L <= m and s[i:i + L] in s[:i + L - 1]:
            L += 1
        c += 1
        i += min(L, m - i)
    return c / m


def stats_reference(x):
    x = np.asarray(x, dtype=float)
    m = len(x)
    var = x.var()
    skew = scipy.stats.skew(x) if var > 0 else NAN
    kurt = scipy.stats.kurtosis(x) if var > 0 else NAN
    auto = NAN
    trend = 0.0
    if m >= 2:
        mean, m1 = x.mean(), x[1:].mean()
        A, B = ((x[:-1] - mean) ** 2).sum(), ((x[1:] - m1) ** 2).sum()
        if A > 0 and B > 0:
            auto = ((x[:-1] * x[1:]).sum() - (m - 1) * mean * m1) / math.sqrt(A * B)
        trend = np.polyfit(np.arange(m), x, 1)[0]
    return [x.mean(), x.std(), skew, kurt, auto, trend, lz_by_definition(list(x))]


def test_lz_parse_examples_and_statistics():
    # Passive ask orders (active buys) 1, 2, 1, 2: symbols 0101 parse as 0 | 1 | 01.
    v, names = qv.calculate_passive_order_features([1, 2, 3, 4], [66] * 4, [0] * 4, [1, 2, 1, 2], [1] * 4, [0, 4])
    assert v[0, names.index("passive_ask_order_lz_complexity")] == 0.75
    r = np.random.default_rng(3)
    n = 300
    flags = r.choice([66, 83, 32], n).tolist()
    bids, asks = r.integers(1, 60, n).tolist(), r.integers(1, 60, n).tolist()
    vols = r.integers(1, 9, n).tolist()
    times = list(range(n))
    v, names = qv.calculate_passive_order_features(times, flags, bids, asks, vols, [-1, 150, 299])
    assert v.shape == (2, 105)
    for row, (lo, hi) in zip(v, [(0, 151), (151, 300)]):
        seq = [bids[i] if flags[i] == 83 else asks[i] for i in range(lo, hi) if flags[i] in (66, 83)]
        np.testing.assert_allclose(row[:7], stats_reference(seq), rtol=1e-9, atol=1e-12)
        vol = {}
        for i in range(lo, hi):
            if flags[i] in (66, 83):
                k = bids[i] if flags[i] == 83 else asks[i]
                vol[k] = vol.get(k, 0) + vols[i]
        np.testing.assert_allclose(row[21:28], stats_reference([vol[k] for k in sorted(vol)]), rtol=1e-9, atol=1e-12)
    for seq in ([0, 0, 0, 0], [0, 1, 1, 0, 1, 0, 0, 1], list(r.integers(0, 5, 60))):
        assert qv.calculate_passive_order_features(list(range(1, len(seq) + 1)), [66] * len(seq), [0] * len(seq),
                                                   seq, [1] * len(seq), [0, len(seq)])[0][0, 20] == \
            pytest.approx(lz_by_definition(seq))


@pytest.mark.parametrize("d,f,C", [(True, True, 105), (True, False, 84), (False, True, 84), (False, False, 63)])
def test_passive_column_layout(d, f, C):
    v, names = qv.calculate_passive_order_features([1, 2], [66, 83], [1, 2], [3, 4], [5, 6], [0, 1, 2], d, f)
    assert v.shape == (2, C) and len(names) == C
    if f and not d:
        assert names[63] == "flag_ratio_all_mean"
    if d:
        assert names[63] == "direction_ratio_all_mean" and (not f or names[84] == "flag_ratio_all_mean")
    assert qv.calculate_passive_order_features([], [], [], [], [], [5], d, f)[0].shape == (0, C)


def test_passive_interval_edges():
    # A trade at exactly snapshot time k belongs to interval k; a falling snapshot time is an empty interval.
    v, names = qv.calculate_passive_order_features([10, 20, 30], [66, 66, 83], [0, 0, 7], [1, 2, 0], [1, 1, 1],
                                                   [0, 10, 5, 30])
    assert v[0, 0] == 1.0 and np.all(np.isnan(v[1])) and v[2, 0] == pytest.approx(4.5)
    # One element: std 0, skew, kurtosis and autocorr NaN, trend 0, lz 1.
    row = v[0, :7]
    assert row[1] == 0.0 and np.all(np.isnan(row[2:5])) and row[5] == 0.0 and row[6] == 1.0
    # Only active buys in an interval: the bid groups are NaN.
    assert np.all(np.isnan(v[0, names.index("passive_bid_order_mean")]))
    # Cancellation rows only: a NaN row.
    assert np.all(np.isnan(qv.calculate_passive_order_features([1], [32], [1], [1], [1], [0, 1])[0]))


def test_passive_ratio_windows():
    # Trades 0..3: 83, 66, 32, 66. The passive bid of trade 0 (hit by a sell) sees 66, 32, 66: no sells.
    v, names = qv.calculate_passive_order_features([1, 2, 3, 4], [83, 66, 32, 66], [9, 0, 0, 0], [0, 5, 0, 6],
                                                   [1, 1, 1, 1], [0, 1])
    assert v[0, names.index("direction_ratio_bid_mean")] == 0.0
    assert v[0, names.index("flag_ratio_bid_mean")] == 0.0
    v, names = qv.calculate_passive_order_features([1, 2, 3, 4], [83, 66, 32, 66], [9, 0, 0, 0], [0, 5, 0, 6],
                                                   [1, 1, 1, 1], [1, 4])
    # Passive asks 5 (trade 1) and 6 (trade 3): buys (any flag but 83) around them are 2/3 each.
    assert v[0, names.index("direction_ratio_ask_mean")] == pytest.approx(2 / 3)
    assert v[0, names.index("flag_ratio_ask_mean")] == pytest.approx(1 / 3)


def test_passive_bad_arguments():
    with pytest.raises(ValueError, match="输入数组长度不一致"):
        qv.calculate_passive_order_features([1, 2], [66], [1, 2], [1, 2], [1, 2], [0, 2])
    with pytest.raises(ValueError, match="输入数组长度不一致"):
        qv.calculate_passive_order_features([1, 2], [66, 66], [1, 2], [1, 2], [1], [5, 6])
    with pytest.raises(OverflowError):
        qv.calculate_passive_order_features([1], [2**40], [1], [1], [1], [0, 1])
    with pytest.raises(TypeError):
        qv.calculate_passive_order_features([1], [66], [1], [1], [1], [0, 1], None)
    with pytest.raises(TypeError):
        qv.calculate_passive_order_features("1", [66], [1], [1], [1], [0, 1])
