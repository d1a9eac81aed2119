"""Hawkes process: the fit, the cluster reconstruction, the price indicators and the advisor."""

import math
import pathlib
import sys

import numpy as np
import pytest

import quelvan as qv

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tools"))
import trade_gen  # noqa: E402

NAN = float("nan")


def arr(v):
    return np.asarray(v, dtype=np.float64)


@pytest.fixture(scope="module")
def trades():
    t = trade_gen.hawkes_times(800, 0.5, 1.2, 2.0, 7)
    v = np.random.default_rng(8).integers(1, 50, size=len(t)).astype(float) * 100
    return t, v


FIT_KEYS = ["mu", "alpha", "beta", "branching_ratio", "mean_intensity", "exogenous_intensity",
            "endogenous_intensity", "expected_cluster_size", "half_life", "mean_parent_child_interval",
            "log_likelihood", "event_intensities", "root_probabilities", "expected_children",
            "cluster_assignments", "cluster_sizes", "cluster_durations", "cluster_volumes"]


# ---------------------------------------------------------------- recurrence and likelihood in NumPy

def intensities(t, mu, a, b):
    lam = np.empty(len(t))
    lam[0] = mu + a
    for i in range(1, len(t)):
        lam[i] = a + (mu + math.exp(-b * (t[i] - t[i - 1])) * (lam[i - 1] - mu))
    return lam


def log_likelihood(t, mu, a, b):
    lam = intensities(t, mu, a, b)
    return np.log(lam).sum() - (mu * (t[-1] - t[0]) + (a / b) * (len(t) - np.exp(-b * (t[-1] - t)).sum()))


def test_fit_result_layout_and_derived_values(trades):
    t, v = trades
    r = qv.fit_hawkes_process(t, v)
    assert list(r) == FIT_KEYS
    mu, a, b = r["mu"], r["alpha"], r["beta"]
    assert r["branching_ratio"] == a / b < 0.95
    c = min(max(a / b, 0), 0.95)
    assert r["mean_intensity"] == mu / (1 - c)
    assert r["endogenous_intensity"] == r["mean_intensity"] - mu
    assert r["half_life"] == 0.6931471805599453 / b
    np.testing.assert_allclose(r["event_intensities"], intensities(t, mu, a, b), rtol=1e-12)
    assert r["event_intensities"][0] == mu + a
    assert r["log_likelihood"] == pytest.approx(log_likelihood(t, mu, a, b), rel=1e-10)
    np.testing.assert_allclose(r["root_probabilities"], mu / r["event_intensities"], rtol=1e-15)
    assert r["cluster_assignments"].dtype == np.int32 and r["cluster_sizes"].dtype == np.int32
    assert r["cluster_sizes"].sum() == len(t)
    # clusters are runs of consecutive events
    steps = np.diff(r["cluster_assignments"])
    assert r["cluster_assignments"][0] == 0 and set(np.unique(steps)) <= {0, 1}
    np.testing.assert_allclose(r["cluster_volumes"], np.bincount(r["cluster_assignments"], weights=v))


def test_reversed_input_gives_the_same_fit(trades):
    t, v = trades
    a = qv.fit_hawkes_process(t, v)
    b = qv.fit_hawkes_process(t[::-1].copy(), v[::-1])   # a strided view for the volumes
    for k in FIT_KEYS:
        np.testing.assert_array_equal(a[k], b[k])
    assert np.all(np.diff(b["event_intensities"] * 0 + t) >= 0)


@pytest.mark.parametrize("nt, nv, msg", [
    (10, 11, "event_times和event_volumes长度必须相同"),
    (9, 10, "event_times和event_volumes长度必须相同"),
    (9, 9, "数据点数量必须大于等于10"),
])
def test_fit_length_errors(nt, nv, msg):
    with pytest.raises(ValueError, match=f"^{msg}$"):
        qv.fit_hawkes_process(np.arange(nt, dtype=float), np.ones(nv))


def test_equal_times_result():
    r = qv.fit_hawkes_process(np.full(10, 5.0), np.ones(10))
    assert (r["mu"], r["alpha"], r["beta"]) == (1000.0, 831.7766166719342, 1386.2943611198905)


def test_zero_iterations_return_clamped_start():
    t = np.arange(10, dtype=float) * 2.0   # span 18
    r = qv.fit_hawkes_process(t, np.ones(10), (0.5, 2.0, 1.0), max_iterations=0)
    assert (r["mu"], r["alpha"], r["beta"]) == (0.5, 0.5, 1.0)
    r = qv.fit_hawkes_process(t, np.ones(10), (0, 0, 0), max_iterations=0)
    assert (r["mu"], r["alpha"], r["beta"]) == (0.001, 0.001, min(max(5 / (18 / 10), 0.01), 1000))


@pytest.mark.parametrize("guess, exc, msg", [
    ([1.0, 1.0, 1.0], TypeError, "initial_guess"),
    ((1.0, "a", 1.0), TypeError, "initial_guess"),
    ((1.0, 2.0), ValueError, "^expected tuple of length 3, but got tuple of length 2$"),
])
def test_initial_guess_must_be_three_numbers(guess, exc, msg):
    with pytest.raises(exc, match=msg):
        qv.fit_hawkes_process(np.arange(10.0), np.ones(10), guess)


def test_nan_event_time_is_refused():
    t = np.arange(12.0)
    t[3] = NAN
    with pytest.raises(ValueError, match="NaN"):
        qv.fit_hawkes_process(t, np.ones(12))
    with pytest.raises(ValueError, match="NaN"):
        qv.hawkes_event_indicators(t, np.ones(12), np.ones(12))


def test_nan_volume_spoils_only_its_cluster():
    t = np.array([0, 0.01, 0.02, 50, 100, 100.01, 150, 200, 250, 300.0])
    v = np.ones(10)
    v[1] = NAN
    r = qv.fit_hawkes_process(t, v, (0.05, 5.0, 10.0))
    bad = r["cluster_assignments"][1]
    vols = r["cluster_volumes"]
    assert np.isnan(vols[bad]) and np.isfinite(np.delete(vols, bad)).all()


# ---------------------------------------------------------------- cluster reconstruction

def clusters_numpy(t, lam, mu, a, b, theta=0.8, wm=500, fm=20.0, rr=3.0):
    th = min(max(theta, 0), 1)
    r = max(1 - th, 0)
    weff = int(math.floor((1 + 2 * r) * wm + 0.5))
    tm = (fm / b) * (rr * r + 1)
    assign = []
    for i in range(len(t)):
        p0 = mu / lam[i]
        best, parent = p0, None
        for j in range(i - 1, i - 1 - min(i, weff), -1):
            d = t[i] - t[j]
            if d > tm:
                break
            p = math.exp(d * -b) * a / lam[i]
            if p > best:
                best, parent = p, j
        if parent is not None and best > th * p0:
            assign.append(assign[parent])
        else:
            assign.append(max(assign, default=-1) + 1)
    return np.array(assign)


@pytest.mark.parametrize("kw", [{}, {"cluster_merge_threshold": 0.0}, {"cluster_merge_threshold": 1.5},
                                {"merge_search_window": 1}, {"merge_time_threshold_factor": 2.0}])
def test_cluster_assignment_matches_the_backward_scan(trades, kw):
    t, v = trades
    r = qv.fit_hawkes_process(t, v, **kw)
    want = clusters_numpy(t, r["event_intensities"], r["mu"], r["alpha"], r["beta"],
                          theta=kw.get("cluster_merge_threshold", 0.8), wm=kw.get("merge_search_window", 500),
                          fm=kw.get("merge_time_threshold_factor", 20.0))
    np.testing.assert_array_equal(r["cluster_assignments"], want)


@pytest.mark.parametrize("kw", [{"merge_search_window": 0}, {"cluster_merge_threshold": NAN},
                                {"merge_time_threshold_factor": -1.0}])
def test_settings_that_open_a_cluster_per_event(trades, kw):
    t, v = trades
    r = qv.fit_hawkes_process(t, v, **kw)
    np.testing.assert_array_equal(r["cluster_assignments"], np.arange(len(t)))
    assert (r["cluster_sizes"] == 1).all() and (r["cluster_durations"] == 0).all()
    np.testing.assert_array_equal(r["cluster_volumes"], v)


def test_expected_children_window(trades):
    t, v = trades
    r = qv.fit_hawkes_process(t, v, max_parent_search_window=0)
    assert (r["expected_children"] == 0).all()
    base = qv.fit_hawkes_process(t, v)
    np.testing.assert_array_equal(r["cluster_assignments"], base["cluster_assignments"])
    lam, a, b = base["event_intensities"], base["alpha"], base["beta"]
    i = 5
    js = [j for j in range(i + 1, min(len(t), i + 201)) if t[j] - t[i] <= 10 / b]
    want = sum(math.exp((t[j] - t[i]) * -b) * a / lam[j] for j in js)
    assert base["expected_children"][i] == pytest.approx(want, rel=1e-12)


# ---------------------------------------------------------------- event indicators with prices

def test_indicators_use_the_shortest_length():
    rng = np.random.default_rng(1)
    t = np.sort(rng.uniform(0, 100, 12))
    r = qv.hawkes_event_indicators(t, np.ones(15), np.linspace(10, 11, 11))
    assert list(r)[:18] == FIT_KEYS and list(r)[18:] == ["cluster_price_changes", "time_intervals"]
    assert len(r["event_intensities"]) == 11 and len(r["time_intervals"]) == 11


def test_indicators_of_one_event():
    r = qv.hawkes_event_indicators(arr([3.0]), arr([5.0]), arr([10.0]))
    assert (r["mu"], r["alpha"], r["beta"]) == (1000.0, 0.2, 1.0)
    assert r["cluster_sizes"].tolist() == [1] and r["cluster_durations"].tolist() == [0.0]
    assert r["cluster_price_changes"].tolist() == [0.0] and r["time_intervals"].tolist() == [0.0]


def test_indicators_refuse_no_events():
    with pytest.raises(ValueError, match="输入数组不能为空"):
        qv.hawkes_event_indicators(arr([]), arr([]), arr([]))
    with pytest.raises(ValueError, match="输入数组不能为空"):
        qv.hawkes_event_indicators(arr([1.0, 2.0]), arr([1.0]), arr([]))


def test_indicators_agree_with_the_fit_given_the_same_start(trades):
    t, v = trades
    rng = np.random.default_rng(3)
    order = rng.permutation(len(t))
    p = 10 + np.cumsum(rng.normal(0, 0.01, len(t)))
    a = qv.fit_hawkes_process(t, v, (0.4, 0.8, 1.5))
    b = qv.hawkes_event_indicators(t[order], v[order], p[order], (0.4, 0.8, 1.5))
    for k in FIT_KEYS:
        np.testing.assert_array_equal(a[k], b[k])
    np.testing.assert_array_equal(b["time_intervals"], np.concatenate([[0.0], np.diff(t)]))
    assign = b["cluster_assignments"]
    for c in np.unique(assign)[:50]:
        idx = np.flatnonzero(assign == c)
        assert (b["cluster_price_changes"][idx] == p[idx[-1]] - p[idx[0]]).all()


def test_price_change_uses_the_earliest_event_at_the_latest_time():
    t = arr([1.0, 2.0, 2.0] + [1000.0 * k for k in range(1, 8)])
    p = arr([10.0, 11.0, 12.0] + [5.0] * 7)
    r = qv.hawkes_event_indicators(t, np.ones(10), p, (0.01, 5.0, 1.0), max_iterations=0)
    assert r["cluster_assignments"][:3].tolist() == [0, 0, 0]
    assert r["cluster_price_changes"][:3].tolist() == [1.0, 1.0, 1.0]


# ---------------------------------------------------------------- advisor

def advise(b=0.5, E=2.0, h=0.2, sizes=(), mu=0.5, beta=3.0):
    return qv.analyze_hawkes_indicators(mu, 0.0, beta, b, 0.0, E, h, np.array(sizes, dtype=np.int32))


def test_advisor_empty_clusters():
    r = advise(sizes=[])
    assert list(r) == ["branching_ratio", "branching_level", "branching_interpretation", "cluster_size_score",
                       "cluster_interpretation", "market_memory_score", "memory_interpretation",
                       "overall_market_state", "trading_suggestions", "total_clusters", "large_clusters_10",
                       "max_cluster_size"]
    assert r["cluster_size_score"] == 0.0 and r["cluster_interpretation"] == "No valid clusters"
    assert (r["total_clusters"], r["large_clusters_10"], r["max_cluster_size"]) == (0, 0, 0)
    assert "No significant large clusters: Market fragmented, volatility may be low" in r["trading_suggestions"]


@pytest.mark.parametrize("sizes, score, text", [
    ([1, 1, 1], 0.30000000000000004, "Weak clustering: Mostly single-event clusters with few multi-event clusters"),
    ([2, 2, 2, 2], 1.0, "Strong clustering: Multi-event clusters account for 100.0%, max cluster size 2 events"),
    ([1, 1, 3, 12], 0.725, "Moderate clustering: Multi-event clusters account for 50.0%, 1 clusters with 10+ events"),
])
def test_advisor_cluster_score(sizes, score, text):
    r = advise(sizes=sizes)
    assert r["cluster_size_score"] == score and r["cluster_interpretation"] == text


def test_advisor_suggestion_counts():
    big = [10, 11, 12, 13, 14, 1]
    r = advise(sizes=big, mu=2.0)
    s = r["trading_suggestions"]
    assert len(s) == 7
    assert s[4] == "Multiple large clusters: 5 clusters with 10+ events, obvious local clustering"
    assert s[6] == "High activity: Base intensity 2.000 events/sec, many trading opportunities"
    assert len(advise(sizes=big, mu=0.5)["trading_suggestions"]) == 6
    s = advise(sizes=[1, 1, 3, 12])["trading_suggestions"]
    assert "Few large clusters: Max cluster 12 events, watch abnormal clustering" in s


@pytest.mark.parametrize("b, level, first", [
    (0.9, "Extremely Strong", "Strong trend signal: Recommend trend-following strategy"),
    (0.7, "Strong", "Strong trend signal: Recommend trend-following strategy"),
    (0.5, "Moderate", "Mild trend: Try short-term momentum strategy"),
    (0.3, "Weak", "Weak mean-reverting: Avoid chasing trends"),
    (0.1, "Very Weak", "High randomness: Avoid momentum strategies"),
    (NAN, "Negligible", "High randomness: Avoid momentum strategies"),
])
def test_advisor_branching_levels(b, level, first):
    r = advise(b=b)
    assert r["branching_level"] == level and r["trading_suggestions"][0] == first


@pytest.mark.parametrize("h, score, prefix", [
    (0.049, 0.9, "Ultra-short memory"), (0.05, 0.7, "Short memory"), (0.2, 0.5, "Medium memory"),
    (1.0, 0.3, "Long memory"), (5.0, 0.1, "Ultra-long memory"), (NAN, 0.1, "Ultra-long memory"),
])
def test_advisor_memory_rows(h, score, prefix):
    r = advise(h=h)
    assert r["market_memory_score"] == score and r["memory_interpretation"].startswith(prefix)


def test_advisor_rounding_of_half_life_and_state():
    r = advise(h=0.1125, beta=6.161)
    assert r["memory_interpretation"] == \
        "Short memory: half-life 0.112s, brief market memory, beta=6.16"
    assert "Short-term memory: half-life 0.113s, suitable for intraday scalping" in r["trading_suggestions"]
    # Sm = 0.6950000000000001 with Sc = 0.725
    r = advise(b=0.5, E=2.0, h=0.2, sizes=[1, 1, 3, 12])
    assert r["overall_market_state"].startswith("Mild trending market")
    r = advise(b=NAN)
    assert r["overall_market_state"].startswith("Highly random market") and math.isnan(r["branching_ratio"])
    assert advise(h=math.inf)["trading_suggestions"][3] == "Long-term memory: half-life infs, reduce trading frequency"


@pytest.mark.parametrize("mu, has", [(1.0, False), (0.1, False), (NAN, False), (0.05, True)])
def test_advisor_activity_boundaries(mu, has):
    s = advise(mu=mu)["trading_suggestions"]
    assert any(x.startswith("Low activity") or x.startswith("High activity") for x in s) == has
    if has:
        assert s[-1] == "Low activity: Base intensity 0.050 events/sec, watch liquidity"


def test_advisor_cluster_sizes_dtype():
    for bad in (np.ones((2, 2), dtype=np.int32), np.ones(3, dtype=np.int64)):
        with pytest.raises(TypeError):
            qv.analyze_hawkes_indicators(1, 1, 1, 1, 1, 1, 1, bad)
    strided = np.array([1, 99, 12, 99, 12], dtype=np.int32)[::2]
    assert advise(sizes=strided)["max_cluster_size"] == 12
