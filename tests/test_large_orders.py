"""Order-book large-order (ALA) events in three generations, and limit-order lifecycles."""
import math
import pathlib
import sys
import threading
import time

import numpy as np
import pytest

import quelvan as qv

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tools"))
import ala_day  # noqa: E402

ALA = [qv.compute_allo_microstructure_features_tris_expanded,
       qv.compute_allo_microstructure_features_tris_expanded_v2,
       qv.compute_allo_microstructure_features_tris_expanded_v3]
NAMES = qv.compute_allo_microstructure_features(*([np.zeros(0, np.int64)] + [np.zeros(0)] * 3 +
                                                  [np.zeros(0, np.int32), np.zeros(0, np.int64)] +
                                                  [np.zeros(0)] * 40))[1]


def columns(snap_t, bid_p, bid_v, ask_p, ask_v, trades=None):
    """The 46 arrays from (n, 10) book tables and an optional (time, price, volume, flag) trade list."""
    trades = trades or []
    tt = np.array([t[0] for t in trades], dtype=np.int64)
    tp = np.array([t[1] for t in trades], dtype=np.float64)
    tv = np.array([t[2] for t in trades], dtype=np.float64)
    tf = np.array([t[3] for t in trades], dtype=np.int32)
    cols = [tt, tp, tv, tp * tv, tf, np.asarray(snap_t, dtype=np.int64)]
    for a in (bid_p, bid_v, ask_p, ask_v):
        a = np.asarray(a, dtype=np.float64)
        cols += [np.ascontiguousarray(a[:, l]) for l in range(10)]
    return cols


def flat_book(n, bid_vol=100.0, ask_vol=100.0, bid0=10.0):
    bid_p = np.tile(bid0 - 0.01 * np.arange(10), (n, 1))
    ask_p = np.tile(bid0 + 0.01 + 0.01 * np.arange(10), (n, 1))
    return bid_p, np.full((n, 10), bid_vol), ask_p, np.full((n, 10), ask_vol)


@pytest.fixture(scope="module")
def day():
    return ala_day.make_day(n_snaps=1500, n_trades=20_000, seed=5)


# ---------------------------------------------------------------- inputs and options

def test_trade_lengths_are_checked_before_the_snapshots():
    cols = columns([0, 1], *flat_book(2))
    cols[4] = np.zeros(1, np.int32)                       # trade_flag one longer than trade_exchtime (0)
    cols[45] = np.zeros(3)                                # ask_vol10 longer than snap_exchtime as well
    for f in [qv.compute_allo_microstructure_features] + ALA:
        with pytest.raises(ValueError, match="^逐笔成交数据各列长度不一致$"):
            f(*cols)
    cols[4] = np.zeros(0, np.int32)
    for f in [qv.compute_allo_microstructure_features] + ALA:
        with pytest.raises(ValueError, match="^盘口快照数据各列长度不一致$"):
            f(*cols)


@pytest.mark.parametrize("others, triggers", [(10.0, True), (15.0, False)])
def test_horizontal_criterion_compares_with_the_sum_of_the_other_nine_levels(others, triggers):
    bid_p, bid_v, ask_p, ask_v = flat_book(1)
    bid_v[:] = 0.0
    bid_v[0, 2] = 30.0                                    # bid level 3
    bid_v[0, 5] = others
    cols = columns([0], bid_p, bid_v, ask_p, ask_v)
    m, names = qv.compute_allo_microstructure_features(*cols, "horizontal", "bid", window_size=0)
    assert m.shape == ((1, 21) if triggers else (0, 21)) and names == NAMES


def test_combination_shapes_and_names(day):
    m, names = qv.compute_allo_microstructure_features(*day.columns, "tris")
    assert m.shape == (1, 63)
    assert [names[21 * c].rsplit("_M1_", 1)[0] for c in range(3)] == ["horizontal_both", "vertical_both",
                                                                       "both_both"]
    m, names = qv.compute_allo_microstructure_features(*day.columns, "vertical", "tris")
    assert m.shape == (1, 63)
    assert [names[21 * c].rsplit("_M1_", 1)[0] for c in range(3)] == ["vertical_bid", "vertical_ask",
                                                                       "vertical_both"]
    m, names = qv.compute_allo_microstructure_features(*day.columns, "tris", "tris")
    assert m.shape == (1, 189)
    assert names[0] == "horizontal_bid_M1_relative_prominence"
    assert names[-1] == "both_both_M22_local_survivor_bias"
    # Combination 8 is the mean of the per-event rows of the defaults.
    rows, _ = qv.compute_allo_microstructure_features(*day.columns)
    assert len(rows) > 5
    np.testing.assert_allclose(m[0, 168:], rows.mean(axis=0), rtol=1e-12, atol=1e-12)


@pytest.mark.parametrize("mode, side, param", [("both", "BID", "side_filter"), ("Both", "both", "detection_mode"),
                                               ("both", "", "side_filter"), ("tris ", "bid", "detection_mode")])
def test_unknown_option_texts_are_value_errors(day, mode, side, param):
    with pytest.raises(ValueError, match=param):
        qv.compute_allo_microstructure_features(*day.columns, mode, side)


def test_too_few_snapshots_give_nine_empty_matrices_with_names(day):
    for f in ALA:
        mats, names = f(*day.columns, window_size=len(day.columns[5]))
        assert [m.shape for m in mats] == [(0, 21)] * 9
        assert names[0][0] == "horizontal_bid_M1_relative_prominence" and len(names) == 9
        assert all(len(n) == 21 for n in names)
    m, _ = qv.compute_allo_microstructure_features(*day.columns, "tris", "tris", window_size=2**64 - 1)
    assert m.shape == (1, 189) and not m.any()


# ---------------------------------------------------------------- the argument layer

def _with(cols, i, value):
    cols = list(cols)
    cols[i] = value
    return cols


@pytest.mark.parametrize("change, exc, text", [
    (lambda c: (_with(c, 4, c[4].astype(np.int64)), {}), TypeError, "trade_flag"),
    (lambda c: (_with(c, 0, c[0].astype(np.float64)), {}), TypeError, "trade_exchtime"),
    (lambda c: (_with(c, 8, np.ones((2, 2))), {}), TypeError, "bid_prc3"),
    (lambda c: (_with(c, 1, list(c[1])), {"window_size": -1}), TypeError, "trade_price"),
    (lambda c: (c, {"k1_horizontal": None}), TypeError, "k1_horizontal"),
    (lambda c: (c, {"window_size": -1}), OverflowError, None),
    (lambda c: (c, {"window_size": 2.5}), TypeError, "window_size"),
    (lambda c: (_with(c, 17, c[17][::-1]), {}), TypeError, "The given array is not contiguous"),
    (lambda c: (_with(c, 1, np.arange(2 * len(c[1]), dtype=np.float64)[::2]), {}), TypeError,
     "The given array is not contiguous"),
])
def test_arguments_are_checked_in_parameter_order(day, change, exc, text):
    cols, kw = change(day.columns)
    for f in [qv.compute_allo_microstructure_features] + ALA:
        with pytest.raises(exc, match=text):
            f(*cols, **kw)


def test_defaults_positions_and_shared_arrays(day):
    a = qv.compute_allo_microstructure_features(*day.columns)[0]
    b = qv.compute_allo_microstructure_features(*day.columns, "both", "both", 2, np.int64(5), np.uint8(100), 0.5)[0]
    assert a.tobytes() == b.tobytes()
    ro = [c.copy() for c in day.columns]
    for c in ro:
        c.flags.writeable = False
    assert qv.compute_allo_microstructure_features(*ro)[0].tobytes() == a.tobytes()
    same = _with(day.columns, 16, day.columns[16])
    same[16:26] = [day.columns[16]] * 10                  # one array for all ten bid_vol parameters
    qv.compute_allo_microstructure_features_tris_expanded_v3(*same)
    with pytest.raises(TypeError):
        qv.compute_allo_microstructure_features_tris_expanded(*day.columns, detection_mode="both")


# ---------------------------------------------------------------- features

def _m17_book():
    """A bid order at 10.00 on level 1 of four snapshots 0, 3, 3 and 6 s apart, the best ask closing in."""
    t = np.array([0, 3, 3, 6], dtype=np.int64) * 1_000_000_000
    bid_p, bid_v, ask_p, ask_v = flat_book(4, bid_vol=1.0)
    bid_v[:, 0] = 1000.0
    ask_p[:, 0] = [10.05, 10.04, 10.04, 10.01]
    return columns(t, bid_p, bid_v, ask_p, ask_v)


def test_redshift_divides_by_the_pairs_with_a_time_gap_in_the_third_generation():
    cols = _m17_book()
    got = {}
    for f in ALA:
        mats, names = f(*cols, window_size=0)
        assert mats[0].shape == (1, 21)                   # (horizontal, bid)
        got[f] = mats[0][0, NAMES.index("M17_gravitational_redshift")]
    assert got[ALA[2]] == pytest.approx((0.01 / 3 + 0.03 / 3) / 2, rel=1e-9)
    assert round(got[ALA[2]], 6) == 0.006667
    assert round(got[ALA[1]], 6) == round(got[ALA[0]], 6) == 0.004444


def test_events_without_trades(day):
    cols = list(day.columns)
    cols[:5] = [np.zeros(0, np.int64), np.zeros(0), np.zeros(0), np.zeros(0), np.zeros(0, np.int32)]
    for f in ALA:
        mats, _ = f(*cols)
        rows = np.vstack(mats)
        assert len(rows) > 0
        idx = lambda n: NAMES.index(n)  # noqa: E731
        assert not rows[:, [idx("M9_frontrun_active"), idx("M21_suffocation_integral"),
                            idx("M22_local_survivor_bias")] + list(range(6, 14))].any()
        assert (rows[:, idx("M16_shadow_projection_ratio")] == 1.0).all()
        assert (rows[:, idx("M20_oxygen_saturation")] == 0.5).all()


def _rows(m):
    return sorted(map(tuple, m))


@pytest.mark.parametrize("f", ALA)
def test_both_sides_combination_holds_the_bid_and_the_ask_events(day, f):
    mats, _ = f(*day.columns)
    for mode in range(3):
        bid, ask, both = mats[3 * mode: 3 * mode + 3]
        assert _rows(both) == _rows(np.vstack([bid, ask]))
    assert all(np.isfinite(m).all() for m in mats)


def test_third_generation_reproduces_the_second_on_ordered_days(day):
    a, _ = ALA[1](*day.columns)
    b, _ = ALA[2](*day.columns)
    assert sum(len(m) for m in a) > 20
    for x, y in zip(a, b):
        assert x.shape == y.shape
        np.testing.assert_allclose(x, y, rtol=1e-12, atol=1e-12)


def test_planted_orders_are_found(day):
    mats, _ = qv.compute_allo_microstructure_features_tris_expanded_v3(*day.columns)
    m, _ = qv.compute_allo_microstructure_features(*day.columns, "horizontal", "both")
    assert len(m) >= len(day.planted) // 2
    assert len(mats[2]) >= len(day.planted) // 2


# ---------------------------------------------------------------- limit-order lifecycles

LIFE = [qv.reconstruct_limit_order_lifecycle, qv.reconstruct_limit_order_lifecycle_v2]


def _i(x, lo=-2**63, hi=2**63 - 1):
    if math.isnan(x):
        return 0
    return int(min(max(x, lo), hi)) if math.isfinite(x) else (hi if x > 0 else lo)


def _trend(y):
    n = len(y)
    if n < 2:
        return math.nan
    ys = xs = 0.0
    for k in range(n):
        ys += y[k]
        xs += float(k + 1)
    ym, xm = ys / n, xs / n
    sxy = syy = sxx = 0.0
    for k in range(n):
        dy, dx = y[k] - ym, float(k + 1) - xm
        sxy += dy * dx
        syy += dy * dy
        sxx += dx * dx
    return math.nan if syy == 0 or sxx == 0 else sxy / (math.sqrt(syy) * math.sqrt(sxx))


def _moments(v):
    n = len(v)
    s = 0.0
    for x in v:
        s += x
    mean = s / n
    if n == 1:
        return mean, math.nan, math.nan
    s2 = 0.0
    for x in v:
        s2 += (x - mean) * (x - mean)
    sd = math.sqrt(s2 / n)
    if n < 3 or sd == 0 or not math.isfinite(sd):
        return mean, sd, math.nan
    s3 = 0.0
    for x in v:
        s3 += (x - mean) * (x - mean) * (x - mean)
    return mean, sd, (s3 / n) / (sd * sd * sd)


def _autocorr(v):
    n = len(v)
    if n < 3:
        return math.nan
    a = b = 0.0
    for k in range(n - 1):
        a += v[k]
    for k in range(1, n):
        b += v[k]
    a /= n - 1
    b /= n - 1
    sab = saa = sbb = 0.0
    for k in range(n - 1):
        da, db = v[k] - a, v[k + 1] - b
        sab += da * db
        saa += da * da
        sbb += db * db
    return math.nan if saa == 0 or sbb == 0 else sab / (math.sqrt(saa) * math.sqrt(sbb))


def lifecycle_reference(ticks, snaps, empty_levels_trade=False):
    """The rules written out trade by trade. With empty_levels_trade, levels priced 0 are scanned like the others."""
    N, M = len(ticks), len(snaps)
    tt = [float(x) for x in ticks[:, 0]]
    ask_o = [_i(x) for x in ticks[:, 5]]
    bid_o = [_i(x) for x in ticks[:, 6]]
    flag = [_i(x, -2**31, 2**31 - 1) for x in ticks[:, 4]]
    out = np.full((20 * M, 15), np.nan)
    p = A = B = 0
    starts, ceil = [], []
    for i in range(M):
        T = snaps[i, 0]
        while p < N and tt[p] < T:
            A, B = max(A, ask_o[p]), max(B, bid_o[p])
            p += 1
        starts.append(p)
        while p < N and tt[p] == T:
            A, B = max(A, ask_o[p]), max(B, bid_o[p])
            p += 1
        ceil.append((B, A))
    for i in range(M):
        for s in (0, 1):
            C = ceil[i][s]
            for l in range(1, 11):
                row = out[20 * i + 10 * s + l - 1]
                row[:3] = snaps[i, 0], s, l
                L = snaps[i, l] if s == 0 else snaps[i, 20 + l]
                vols, ids = [], []
                if L > 0 or (empty_levels_trade and not math.isnan(L)):
                    for k in range(starts[i], N):
                        P = ticks[k, 1]
                        if (s == 0 and P < L) or (s == 1 and P > L):
                            break
                        if P != L or flag[k] != (83 if s == 0 else 66):
                            continue
                        o = bid_o[k] if s == 0 else ask_o[k]
                        if o > C:
                            continue
                        vols.append(float(ticks[k, 2]))
                        ids.append(float(o))
                n = len(vols)
                if n == 0:
                    row[3] = row[9] = 0.0
                    continue
                s_ = 0.0
                for v in vols:
                    s_ += v
                row[3] = s_
                row[4], row[5], row[6] = _moments(vols)
                row[7], row[8], row[9] = _autocorr(vols), _trend(vols), n
                d = [float(C) - x for x in ids]
                row[10] = 0.0 if n == 1 else sorted(d)[-1] - sorted(d)[0]
                row[11], row[12], row[13] = _moments(d)
                row[14] = _trend(ids)
    return out


def small_lifecycle_day(seed):
    rng = np.random.default_rng(seed)
    N, M = 400, 30
    t = np.sort(rng.integers(0, 60, N)).astype(np.float64)
    price = rng.choice([9.98, 9.99, 10.0, 10.01, 10.02, 0.0], N, p=[.15, .2, .25, .2, .15, .05])
    flag = rng.choice([66.0, 83.0, 32.0, 66.7], N, p=[.45, .45, .05, .05])
    orders = rng.integers(1, 3000, (N, 2)).astype(np.float64)
    orders[rng.random((N, 2)) < 0.03] = np.nan
    orders[rng.random((N, 2)) < 0.03] += 0.6
    ticks = np.column_stack([t, price, rng.integers(1, 9, N) * 100.0, np.zeros(N), flag, orders])
    snaps = np.zeros((M, 41))
    snaps[:, 0] = np.sort(rng.integers(0, 60, M))
    snaps[5, 0] = snaps[4, 0]                             # two snapshots at one time
    mid = 10.0 + rng.integers(-1, 2, M) * 0.01
    snaps[:, 1:11] = np.round(mid[:, None] - 0.01 * np.arange(10), 2)
    snaps[:, 21:31] = np.round(mid[:, None] + 0.01 + 0.01 * np.arange(10), 2)
    snaps[7, 1:11] = 0.0                                  # an empty bid side
    snaps[9, 21:31] = 0.0                                 # an empty ask side
    snaps[11, 3] = np.nan
    return ticks, snaps


@pytest.mark.parametrize("seed", [1, 2, 3])
def test_lifecycle_matches_the_trade_by_trade_rules(seed):
    ticks, snaps = small_lifecycle_day(seed)
    want = lifecycle_reference(ticks, snaps)
    assert np.nansum(want[:, 9]) > 50                     # enough matches to compare
    for f in LIFE:
        got = f(ticks, snaps)
        assert got.shape == (600, 15) and got.flags.c_contiguous
        assert np.array_equal(got, want, equal_nan=True)
    # Strided views and extra columns give the same rows.
    wide = np.hstack([ticks, np.ones((len(ticks), 3))])[:, :7]
    assert np.array_equal(LIFE[0](wide, np.hstack([snaps, snaps])), want, equal_nan=True)


def test_empty_levels_priced_zero_match_nothing():
    # Sells at price 0 under an empty bid book: once traced as if orders rested at price 0 (and each such scan
    # ran to the day's last trade).
    ticks = np.array([[1.0, 0.0, 100.0, 0.0, 83.0, 5.0, 5.0], [1.0, 0.0, 200.0, 0.0, 83.0, 6.0, 6.0]])
    snaps = np.zeros((1, 41))
    snaps[0, 0] = 1.0
    snaps[0, 21:31] = 10.0 + 0.01 * np.arange(10)
    old = lifecycle_reference(ticks, snaps, empty_levels_trade=True)
    assert old[0, 9] == 2                                 # what the unmended rule gave
    for f in LIFE:
        got = f(ticks, snaps)
        assert (got[:10, 9] == 0).all() and (got[:10, 3] == 0).all()
        assert np.array_equal(got, lifecycle_reference(ticks, snaps), equal_nan=True)


def test_lifecycle_generations_agree_bit_for_bit(day):
    a, b = LIFE[0](day.ticks, day.snaps), LIFE[1](day.ticks, day.snaps)
    assert a.shape == (20 * len(day.snaps), 15) and np.nansum(a[:, 9]) > 1000
    assert a.tobytes() == b.tobytes()


def test_lifecycle_shapes_and_messages():
    for f in LIFE:
        assert f(np.zeros((5, 7)), np.zeros((0, 41))).shape == (0, 15)
        r = f(np.zeros((0, 7)), np.ones((2, 41)))
        assert r.shape == (40, 15) and (r[:, 3] == 0).all() and (r[:, 9] == 0).all()
        assert np.isnan(r[:, [4, 5, 6, 7, 8, 10, 11, 12, 13, 14]]).all()
        with pytest.raises(ValueError, match="^snaps_array需要至少41列 \\(exchtime"):
            f(np.zeros((1, 7)), np.zeros((1, 40)))
        with pytest.raises(TypeError, match="ticks_array"):
            f(np.zeros((1, 7), np.float32), np.zeros((1, 41)))
    with pytest.raises(ValueError, match="^ticks_array需要至少7列$"):
        LIFE[0](np.zeros((1, 6)), np.zeros((1, 40)))
    with pytest.raises(ValueError, match="^ticks_array需要至少7列 \\(exchtime, price, volume, turnover, flag, "
                                         "ask_order, bid_order\\)$"):
        LIFE[1](np.zeros((1, 6)), np.zeros((1, 40)))
    assert qv.reconstruct_limit_order_lifecycle_v2.__doc__.startswith("限价单生命周期重建 v2\n\n功能")


@pytest.mark.parametrize("f", LIFE)
def test_lifecycle_releases_the_interpreter_lock(f):
    # Every bid level of every snapshot at the one traded price: each scan matches every later trade.
    N, M = 12_000, 2_000
    ticks = np.column_stack([np.arange(N, dtype=np.float64), np.full(N, 10.0), np.full(N, 100.0), np.zeros(N),
                             np.full(N, 83.0), np.zeros(N), np.arange(N, dtype=np.float64)])
    snaps = np.zeros((M, 41))
    snaps[:, 0] = np.arange(M) * (N / M)
    snaps[:, 1:11] = 10.0
    stamps, stop, running = [], threading.Event(), threading.Event()

    def count():
        running.set()
        while not stop.is_set():
            stamps.append(time.perf_counter())

    worker = threading.Thread(target=count)
    worker.start()
    assert running.wait(timeout=60)
    t0 = time.perf_counter()
    out = f(ticks, snaps)
    t1 = time.perf_counter()
    stop.set()
    worker.join()
    assert out[0, 9] == 1                                 # only trade 0 existed at snapshot 0's time
    third = (t1 - t0) / 3
    assert t1 - t0 > 0.05, "the call must be long enough to see the other thread"
    # With the lock held the other thread could not run in the middle of the call.
    assert any(t0 + third < s < t1 - third for s in stamps)


# ---------------------------------------------------------------- against the rules written out in Python

import ala_reference  # noqa: E402


def small_ala_day(seed, unsorted=False, fractional=False):
    rng = np.random.default_rng(seed)
    n, N = 70, 300
    t = np.cumsum(rng.integers(0, 4, n)) * 1_000_000_000          # some snapshots share a time
    mid = np.round(10.0 + np.cumsum(rng.integers(-1, 2, n)) * 0.01, 2)
    bid_p = np.round(mid[:, None] - 0.01 * np.arange(10), 2)
    ask_p = np.round(mid[:, None] + 0.01 + 0.01 * np.arange(10), 2)
    bid_v = rng.integers(1, 20, (n, 10)) * 100.0
    ask_v = rng.integers(1, 20, (n, 10)) * 100.0
    for _ in range(6):                                            # large orders held at one price
        side_p, side_v = (bid_p, bid_v) if rng.random() < 0.5 else (ask_p, ask_v)
        first = int(rng.integers(5, n - 5))
        price = side_p[first, int(rng.integers(0, 4))]
        for i in range(first, min(n, first + int(rng.integers(3, 25)))):
            side_v[i, np.isclose(side_p[i], price)] = rng.integers(40, 90) * 1000.0
    bid_v[int(rng.integers(10, n)), 3] = np.nan
    if fractional:                                                # window sums that round: summed directly
        bid_v *= 1.37
        ask_v *= 0.731
    tt = np.sort(rng.integers(t[0] - 5_000_000_000, t[-1] + 5_000_000_000, N))
    pos = np.clip(np.searchsorted(t, tt, side="right") - 1, 0, n - 1)
    flag = rng.choice([66, 83, 32], N, p=[0.45, 0.45, 0.1])
    lvl = rng.integers(0, 3, N)
    price = np.where(flag == 66, ask_p[pos, lvl], np.where(flag == 83, bid_p[pos, lvl], 0.0))
    price[rng.integers(0, N)] = 0.0                               # an ally trade priced 0: M21 not finite
    trades = list(zip(tt.tolist(), price.tolist(), (rng.integers(1, 30, N) * 100.0).tolist(), flag.tolist()))
    if unsorted:
        t = t.copy()
        t[[10, 40]] = t[[40, 10]]
        trades[5], trades[200] = trades[200], trades[5]
    return columns(t, bid_p, bid_v, ask_p, ask_v, trades)


@pytest.mark.parametrize("seed, fractional", [(11, False), (12, False), (13, True), (14, True)])
@pytest.mark.parametrize("gen", [1, 2, 3])
def test_generations_follow_their_rules(seed, fractional, gen):
    cols = small_ala_day(seed, fractional=fractional)
    got, _ = ALA[gen - 1](*cols, window_size=5)
    want = ala_reference.tris_expanded(cols, gen)
    assert sum(len(m) for m in want) > 10
    for g, w in zip(got, want):
        assert g.shape == w.shape
        np.testing.assert_allclose(g, w, rtol=1e-12, atol=1e-12)


@pytest.mark.parametrize("gen", [1, 2])
def test_unsorted_times_select_by_scanning(gen):
    cols = small_ala_day(21, unsorted=True)
    got, _ = ALA[gen - 1](*cols, window_size=5)
    want = ala_reference.tris_expanded(cols, gen)
    for g, w in zip(got, want):
        assert g.shape == w.shape
        np.testing.assert_allclose(g, w, rtol=1e-12, atol=1e-12)


def test_per_event_and_mean_modes_follow_the_rules():
    cols = small_ala_day(31)
    want = ala_reference.tris_expanded(cols, 1)
    rows, _ = qv.compute_allo_microstructure_features(*cols, window_size=5)
    np.testing.assert_allclose(rows, want[8], rtol=1e-12, atol=1e-12)
    rows, _ = qv.compute_allo_microstructure_features(*cols, "horizontal", "ask", window_size=5)
    np.testing.assert_allclose(rows, want[1], rtol=1e-12, atol=1e-12)


def test_prices_off_the_tick_grid_close_in_their_opening_snapshot():
    # Price keys stand for multiples of 0.0001: 10.00004 opens an event at key 10.0, which no level holds.
    bid_p, bid_v, ask_p, ask_v = flat_book(3, bid_vol=1.0)
    bid_p[:, 0] = 10.00004
    bid_v[:, 0] = 1000.0
    cols = columns(np.arange(3) * 1_000_000_000, bid_p, bid_v, ask_p, ask_v)
    for f in ALA[1:]:
        mats, _ = f(*cols, window_size=0)
        assert len(mats[0]) == 3                          # one event per snapshot, start = end
        assert (mats[0][:, NAMES.index("M3_flicker_frequency")] == 0).all()
        assert (mats[0][:, NAMES.index("M7_queue_loitering_duration")] == 0).all()
        assert [len(m) for m in mats[3:6]] == [0, 0, 0]   # window_size 0: the vertical criterion never holds
    mats, _ = ALA[0](*cols, window_size=0)
    assert len(mats[0]) == 1                              # followed by its level, it stays open to the end
    assert [len(m) for m in mats[3:6]] == [0, 0, 0]
