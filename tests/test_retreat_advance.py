"""Retreat-advance episodes (both versions): local highs with a large resting order, then a breakthrough."""
import numpy as np
import pytest

import quelvan

S = 1e9  # nanoseconds per second
NAN = float("nan")


def day(times_s, prices, volumes=None, flags=None):
    n = len(prices)
    return [np.asarray(times_s, float) * S, np.asarray(prices, float),
            np.arange(1.0, n + 1) if volumes is None else np.asarray(volumes, float),
            np.ones(n) if flags is None else np.asarray(flags, float)]


def book(times_s, prices, volumes):
    return [np.asarray(times_s, float) * S, np.asarray(prices, float), np.asarray(volumes, float)]


def v1(trades, ob, **kw):
    return [a.tolist() for a in quelvan.analyze_retreat_advance(*trades, *ob, **kw)]


def v2(trades, ob, **kw):
    return quelvan.analyze_retreat_advance_v2(*[a.tolist() for a in trades], *[a.tolist() for a in ob], **kw)


# High 10.5 at 10 s, falls to 10.2, breaks through at 40 s (10.6 > 1.001 x 10.5).
TRADES = day([0, 10, 20, 30, 40, 50], [10.0, 10.5, 10.2, 10.3, 10.6, 10.4], flags=[1, -1, 1, -1, 1, 1])
BOOK = book([30, 5], [10.5, 10.5], [100.0, 500.0])


def test_worked_episode_first_version():
    out = v1(TRADES, BOOK)
    assert out[:5] == [[14.0], [100.0], [20.0], [pytest.approx(8 / 14)], [4.0]]
    assert out[5] == [pytest.approx(0.3 / 10.5)]


def test_worked_episode_second_version():
    flags66 = [TRADES[0], TRADES[1], TRADES[2], np.array([66, 83, 66, 83, 66, 66.0])]
    full = v2(flags66, BOOK)
    assert full[:5] == ([14.0], [500.0], [20.0], [pytest.approx(8 / 14)], [4.0])  # nearest entry in time
    assert full[6:] == ([30.0], [10 * S], [10.5])
    retreat = v2(flags66, BOOK, interval_mode="retreat")  # ends at the low, 10.2
    assert retreat[0] == [5.0] and retreat[6] == [10.0] and retreat[4] == [2.0]


@pytest.mark.parametrize("minutes, entry_s, episodes", [
    (None, 40, 1),    # default window 1 minute: an entry 30 s after the high matches
    (1.0, 69, 1),
    (1.0, 71, 0),
    (0.25, 40, 0),    # 15 s window
    (0.5, 40, 1),
])
def test_first_version_match_window_is_minutes_in_nanoseconds(minutes, entry_s, episodes):
    trades = day([0, 10, 20, 30, 40], [10.0, 10.5, 10.2, 10.3, 10.6])
    ob = book([entry_s], [10.5], [500.0])
    kw = {} if minutes is None else {"time_window_minutes": minutes}
    assert len(v1(trades, ob, **kw)[0]) == episodes


@pytest.mark.parametrize("break_s, episodes", [(200, 1), (240, 1), (250, 0)])
def test_first_version_breakthrough_search_is_four_windows(break_s, episodes):
    # The first trade beyond 4 minutes is still tested; a quiet trade in between ends the search.
    trades = day([0, 10, 20, break_s + 10, break_s + 20], [10.0, 10.5, 10.2, 10.3, 10.6])
    assert len(v1(trades, book([10], [10.5], [500.0]))[0]) == episodes
    direct = day([0, 10, 20, break_s + 10], [10.0, 10.5, 10.2, 10.6])
    assert len(v1(direct, book([10], [10.5], [500.0]))[0]) == 1


def test_window_volume_uses_the_window():
    trades = day([0, 10, 20, 50, 80, 100], [10.0, 10.5, 10.2, 10.3, 10.6, 10.4])
    out = v1(trades, book([10], [10.5], [500.0]), time_window_minutes=0.5)  # 10 s .. 40 s
    assert out[2] == [2.0 + 3.0]


@pytest.mark.parametrize("fn", [v1, v2])
def test_edge_cases_shared(fn):
    ob = book([10], [10.5], [500.0])
    assert all(len(x) == 0 for x in fn(day([0, 10], [10.0, 10.5]), ob))
    # Flat top: both equal prices are highs, each with its own episode (v2 merges them: 10 s apart).
    flat = day([0, 10, 11, 20, 30], [10.0, 10.5, 10.5, 10.2, 10.6])
    assert len(fn(flat, ob)[0]) == (2 if fn is v1 else 1)
    # A NaN neighbour does not make a high.
    assert len(fn(day([0, 10, 20, 30], [NAN, 10.5, 10.2, 10.6]), ob)[0]) == 0



@pytest.mark.parametrize("pct, threshold_volume, episodes", [
    (100.0, 500.0, 1), (1000.0, 500.0, 1), (0.0, 50.0, 1), (-5.0, 50.0, 1), (NAN, 50.0, 1),
    (100.0, 499.0, 0),   # the high's entry is below the largest volume
])
def test_percentile_threshold(pct, threshold_volume, episodes):
    # Entries: the high's level holds threshold_volume; other levels hold 50 and 500.
    ob = book([10, 10, 10], [10.5, 20.0, 30.0], [threshold_volume, 50.0, 500.0])
    for fn in (v1, v2):
        assert len(fn(TRADES, ob, volume_percentile=pct)[0]) == episodes


def test_first_version_tolerances():
    # Price tolerance is relative and strict: 1000 +/- 1.0 does not match, 999.5 does.
    trades = day([0, 10, 20, 30], [990.0, 1000.0, 995.0, 1002.0])
    assert len(v1(trades, book([10], [1001.0], [9.0]))[0]) == 0
    assert len(v1(trades, book([10], [999.5], [9.0]))[0]) == 1
    # A price exactly at 1.001 x the high is no breakthrough.
    at = day([0, 10, 20, 30], [990.0, 1000.0, 995.0, 1.001 * 1000.0])
    assert len(v1(at, book([10], [1000.0], [9.0]))[0]) == 0


def test_first_version_measures_over_the_episode():
    trades = day([0, 10, 20, 30, 40], [10.0, 10.5004, 10.5, 10.2, 10.6], [0.0, 0.0, 0.0, 0.0, 0.0])
    out = v1(trades, book([10], [10.5], [9.0]))
    assert out[3] == [0.0]  # zero volume: ratio 0
    assert out[4] == [3.0]  # 10.5004 and 10.5 round to one key
    rising = day([0, 10, 20, 30], [10.0, 10.5, 10.4, 10.7])
    assert v1(rising, book([10], [10.5], [9.0]))[1] == [9.0]


@pytest.mark.parametrize("fn", [v1, v2])
def test_errors(fn):
    with pytest.raises(ValueError, match="逐笔成交数据各列长度不一致"):
        fn([TRADES[0], TRADES[1][:5], TRADES[2], TRADES[3]], [BOOK[0][:1], BOOK[1], BOOK[2]])
    with pytest.raises(ValueError, match="盘口快照数据各列长度不一致"):
        fn(TRADES, [BOOK[0][:1], BOOK[1], BOOK[2]])
    empty = [np.array([])] * 3
    with pytest.raises(ValueError, match="盘口快照数据不能为空"):
        fn(TRADES, empty)
    with pytest.raises(ValueError, match="盘口快照数据不能为空"):
        fn(day([0], [1.0]), empty)


def test_argument_conversion():
    with pytest.raises(TypeError, match="time_window_minutes"):
        quelvan.analyze_retreat_advance(*TRADES, *BOOK, time_window_minutes="1")
    with pytest.raises(TypeError):
        quelvan.analyze_retreat_advance(*TRADES[:3], TRADES[3].astype(np.int64), *BOOK)
    assert quelvan.analyze_retreat_advance(*TRADES, *BOOK, None, None)[0].tolist() == [14.0]
    strided = [np.repeat(a, 2)[::2] for a in TRADES]
    assert quelvan.analyze_retreat_advance(*strided, *BOOK)[0].tolist() == [14.0]


# ---------------------------------------------------------------- second version only

def test_invalid_mode_is_reported_first():
    with pytest.raises(ValueError, match="interval_mode 必须是 'full', 'retreat', 或 'advance'"):
        v2([TRADES[0][:2], TRADES[1], TRADES[2], TRADES[3]], BOOK, interval_mode="Full")


LOWS = day([0, 10, 20, 30, 40, 50], [10.5, 10.0, 10.3, 10.2, 9.9, 10.1])


@pytest.mark.parametrize("mode, end, change", [("full", 4, 0.3 / 10.0), ("advance", 2, 0.3 / 10.0)])
def test_lows_are_mirrored(mode, end, change):
    out = v2(LOWS, book([5], [10.0012], [500.0]), find_local_lows=True, interval_mode=mode)
    assert out[6] == [end * 10.0 - 10.0] and out[8] == [10.0]
    assert out[5] == [pytest.approx(change)]
    assert v2(LOWS, book([5], [10.0012], [500.0]), interval_mode="full")[0] == []  # 0.0012 is too far for a high


@pytest.mark.parametrize("lows, mode", [(True, "retreat"), (False, "advance")])
def test_mode_that_does_not_fit_the_side_yields_nothing(lows, mode):
    assert all(x == [] for x in v2(TRADES if not lows else LOWS, BOOK, find_local_lows=lows, interval_mode=mode))


@pytest.mark.parametrize("gaps, kept", [([20], 1), ([40], 2), ([20, 20, 20], 1), ([20, 40], 2)])
def test_dedup_of_repeated_highs(gaps, kept):
    times, prices, t = [0], [10.0], 0
    for g in [10] + gaps:
        t += g
        times += [t, t + 1]
        prices += [10.5, 10.2]
    times.append(t + 2)
    prices.append(10.3)  # no breakthrough needed: count matched extremes through "retreat"
    out = v2(day(times, prices), book([0], [10.5], [500.0]), time_window_minutes=10.0, interval_mode="retreat")
    assert len(out[0]) == kept


def test_breakthrough_threshold_and_flags():
    trades = day([0, 10, 20, 30, 40], [10.0, 10.5, 10.2, 10.51, 10.52], flags=[66.7, 1.0, 66.0, 0.0, 66.0])
    plain = v2(trades, book([10], [10.5], [9.0]))
    assert plain[6] == [20.0]  # 10.51 > 10.5
    strict = v2(trades, book([10], [10.5], [9.0]), breakthrough_threshold=0.1)
    assert strict[6] == [30.0]  # needs above 10.5105
    assert strict[3] == [pytest.approx((3 + 5) / (2 + 3 + 4 + 5))]  # 66.0 counts, 1.0 does not


def test_book_volume_takes_the_nearest_entry_earliest_on_ties():
    ob = book([4, 16, 10.0005, 10], [10.5, 10.5, 20.0, 10.5005], [7.0, 8.0, 9.0, 500.0])
    assert v2(TRADES, ob)[1] == [500.0]
    ob = book([4, 16, 30], [10.5, 10.5, 10.5004], [7.0, 8.0, 500.0])
    assert v2(TRADES, ob, time_window_minutes=1.0)[1] == [7.0]
