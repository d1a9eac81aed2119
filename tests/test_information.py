"""Information and complexity measures: Lempel-Ziv complexity, array entropies, ordinal-pattern
irreversibility, permutation analysis, effective memory length, per-column features, correlation dimension."""

import math

import numpy as np
import pandas as pd
import pytest
import scipy.stats

import quelvan as qv

NAN = float("nan")
LN2 = math.log(2)


# ---------------------------------------------------------------- Lempel-Ziv complexity

def plain_phrases(s):
    """LZ76 by plain search: the phrase at i is the shortest run not found at an earlier start."""
    n, i, out = len(s), 0, []
    while i < n:
        l = 1
        while i + l <= n and any(s[p:p + l] == s[i:i + l] for p in range(i)):
            l += 1
        length = n - i if i + l > n else l
        out.append(length)
        i += length
    return out


def test_lz_worked_example_binary_series():
    seq = np.array([0, 0, 0, 1, 1, 0, 1, 0, 0, 1, 0, 0, 0, 1, 0, 1], dtype=float)
    assert plain_phrases(list(seq)) == [1, 3, 2, 3, 4, 3]
    assert qv.lz_complexity(seq, normalize=False) == 6.0
    assert qv.lz_complexity(seq) == pytest.approx(1.5)
    d = qv.lz_complexity_detailed(seq)
    assert list(d) == ["length_mean", "length_std", "length_skew", "length_kurt", "length_max",
                       "length_autocorr", "length_index_corr", "lz_complexity"]
    assert d["length_max"] == 4.0 and d["lz_complexity"] == pytest.approx(1.5)
    assert d["length_mean"] == pytest.approx(16 / 6)


@pytest.mark.parametrize("seed", range(6))
def test_lz_phrases_match_plain_search_on_random_strings(seed):
    rng = np.random.default_rng(seed)
    for n in (1, 2, 17, 64, 65, 66, 200, 700):
        k = int(rng.integers(1, 5))
        if seed % 2:  # repetitive strings: long earlier matches that run on into the phrase
            base = rng.integers(0, k, size=int(rng.integers(1, 6)))
            s = np.resize(base, n)
            s[rng.integers(0, n, size=max(1, n // 50))] = k
        else:
            s = rng.integers(0, k, size=n)
        seq = s.astype(float) + 2.0  # not a 0/1 series: symbols by first appearance
        phrases = plain_phrases(bytes(s.astype(np.uint8)))
        assert qv.lz_complexity(seq, normalize=False) == len(phrases), (n, k)
        d = qv.lz_complexity_detailed(seq, normalize=False)
        assert d["length_max"] == max(phrases)
        assert d["length_mean"] == pytest.approx(np.mean(phrases))
        assert d["length_std"] == pytest.approx(np.std(phrases))


@pytest.mark.parametrize("seq, kwargs, expected", [
    ([5.0] * 64, dict(normalize=False), 2.0),
    ([5.0] * 65, dict(normalize=False), 2.0),
    ([0.0, 1.0] * 10, dict(normalize=False), 3.0),
    ([7.0], dict(normalize=False), 1.0),
    ([7.0], {}, 0.0),
    ([1.0, 2.0, 3.0, 4.0], dict(quantiles=[0.5], normalize=False), 3.0),
    ([1.0, 2.0, 3.0, 4.0], dict(quantiles=[0.5]), 1.5),
    ([1.0, 2.0, 3.0, 4.0], dict(quantiles=[]), math.inf),
    ([], dict(quantiles=[1.5]), 0.0),
])
def test_lz_cases(seq, kwargs, expected):
    assert qv.lz_complexity(np.array(seq, dtype=float), **kwargs) == pytest.approx(expected)


def test_lz_degenerate_normalisation():
    assert math.isnan(qv.lz_complexity(np.full(64, 3.0)))  # one symbol, two needed
    assert qv.lz_complexity_detailed(np.full(65, 3.0))["lz_complexity"] == math.inf
    for qs in ([0.5, 0.5], [0.75, 0.25]):
        assert math.isnan(qv.lz_complexity(np.arange(10.0), quantiles=qs))
    one = qv.lz_complexity_detailed(np.array([3.0]))
    assert one == {"length_mean": 1.0, "length_std": 0.0, "length_skew": 0.0, "length_kurt": 0.0,
                   "length_max": 1.0, "length_autocorr": 0.0, "length_index_corr": 0.0, "lz_complexity": 0.0}
    assert qv.lz_complexity_detailed(np.array([])) == {}


def test_lz_symbols_of_signed_zero_and_many_values():
    # 0.0 and -0.0 are one symbol in a 0/1 series, two symbols otherwise
    assert qv.lz_complexity(np.array([0.0, -0.0, 1.0, 0.0]), normalize=False) == \
        qv.lz_complexity(np.array([0.0, 0.0, 1.0, 0.0]), normalize=False)
    a = np.array([0.0, -0.0, 1.0, 2.0])
    assert qv.lz_complexity(a, normalize=False) == 4.0
    # more than 256 distinct values reuse symbols modulo 256
    x = np.arange(600.0)
    assert qv.lz_complexity(x, normalize=False) == len(plain_phrases(bytes((np.arange(600) % 256)
                                                                           .astype(np.uint8))))


def test_lz_quantile_errors_and_nan_order():
    for q in (1.5, -0.1, NAN):
        with pytest.raises(ValueError, match="分位数必须在0到1之间"):
            qv.lz_complexity(np.arange(5.0), quantiles=[q])
    with pytest.raises(TypeError):
        qv.lz_complexity(np.arange(5.0), normalize=None)
    # NaN sorts after every number: the top quantile threshold is the NaN, which no value is <=
    x = np.array([1.0, NAN, 2.0, 3.0])
    assert qv.lz_complexity(x, quantiles=[0.5], normalize=False) == \
        qv.lz_complexity(np.array([1.0, 9.0, 2.0, 9.0]), quantiles=[0.5], normalize=False)
    assert qv.lz_complexity_detailed(x, quantiles=[0.5], normalize=False)["lz_complexity"] == \
        qv.lz_complexity(x, quantiles=[0.5], normalize=False)


def test_lz_strided_input():
    x = np.random.default_rng(1).integers(0, 3, size=400).astype(float)
    assert qv.lz_complexity(x[::-2]) == qv.lz_complexity(x[::-2].copy())


# ---------------------------------------------------------------- Shannon entropies

@pytest.mark.parametrize("data, expected", [
    ([1.0, 1.0, 2.0, NAN, NAN], -(0.4 * math.log(0.4) * 2 + 0.2 * math.log(0.2))),
    ([0.0, -0.0], LN2),
    ([], 0.0),
    ([NAN, NAN, NAN], 0.0),
])
def test_entropy_of_float_values(data, expected):
    assert qv.calculate_entropy_1d(np.array(data, dtype=float)) == pytest.approx(expected)


def test_entropies_match_scipy_on_unique_counts():
    rng = np.random.default_rng(3)
    x = rng.integers(0, 9, size=(40, 7))
    ref = lambda v: scipy.stats.entropy(np.unique(v, return_counts=True)[1])
    assert qv.calculate_entropy_1d(x[:, 0].astype(float)) == pytest.approx(ref(x[:, 0]))
    assert qv.calculate_entropy_discrete_1d(x[:, 1].copy()) == pytest.approx(ref(x[:, 1]))
    f = x.astype(float)
    assert qv.calculate_entropy_2d(f) == pytest.approx(ref(f))
    np.testing.assert_allclose(qv.calculate_entropy_2d(f, 0), [ref(c) for c in f.T])
    np.testing.assert_allclose(qv.calculate_entropy_2d(f[::-1, ::2], 1), [ref(r) for r in f[::-1, ::2]])
    np.testing.assert_allclose(qv.calculate_entropy_discrete_2d(x, axis=1), [ref(r) for r in x])
    assert qv.calculate_entropy_discrete_2d(x) == pytest.approx(ref(x))


def label_entropy(keys):
    c = np.unique(keys, return_counts=True)[1] / len(keys)
    return float(-(c * np.log(c)).sum())


@pytest.mark.parametrize("repeat", [0, 50_000, 150_000])
def test_entropy_of_many_nearly_distinct_values(repeat):
    # long arrays whose first values are all distinct take the partitioned count; a value repeated after them
    # fills one part far beyond the others; a miscounted label would move the entropy by about 6e-5
    rng = np.random.default_rng(repeat)
    x = rng.normal(size=200_000)
    x[rng.integers(0, x.size, 2_000)] = x[rng.integers(0, x.size, 2_000)]  # some pairs
    x[5_000:5_300] = [NAN, -NAN, np.inf, -np.inf, 0.0, -0.0] * 50
    x[x.size - repeat:] = 1.5
    bits = np.where(np.isnan(x), np.uint64(0x7FF8000000000000), x.view(np.uint64))  # every NaN one label
    assert qv.calculate_entropy_1d(x) == pytest.approx(label_entropy(bits), rel=1e-10)
    ints = x.view(np.int64).copy()
    assert qv.calculate_entropy_discrete_1d(ints) == pytest.approx(label_entropy(ints), rel=1e-10)


@pytest.mark.parametrize("data, bins, method, expected", [
    ([1, 2, 3, 4], 2, "equal_width", LN2),
    ([5, 5, 5, 5], 2, "equal_frequency", LN2),
    ([5, 5, 5, 5], 2, "equal_width", 0.0),
    ([0, 1, NAN], 2, "equal_width", math.log(3)),
    ([7, NAN], 2, "equal_width", 0.0),
    ([7, NAN], 2, "equal_frequency", LN2),
    ([NAN, NAN], 3, "equal_frequency", 0.0),
    ([], 0, "nonsense", 0.0),
    # infinite range: the largest value takes the last bin, the others bin 0
    ([1.0, np.inf, 2.0, -np.inf], 2, "equal_width", -(0.75 * math.log(0.75) + 0.25 * math.log(0.25))),
])
def test_binned_entropy(data, bins, method, expected):
    assert qv.calculate_binned_entropy_1d(np.array(data, dtype=float), bins, method) == pytest.approx(expected)


def test_binned_entropy_2d_and_errors():
    empty = np.empty((0, 3))
    np.testing.assert_array_equal(qv.calculate_entropy_2d(empty, 0), [0.0, 0.0, 0.0])
    assert qv.calculate_entropy_2d(empty, 1).shape == (0,)
    with pytest.raises(ValueError, match="n_bins must be greater than 0"):
        qv.calculate_binned_entropy_2d(empty, 0)
    with pytest.raises(ValueError, match="n_bins must be greater than 0"):
        qv.calculate_binned_entropy_1d(np.arange(3.0), 0)
    with pytest.raises(ValueError, match="bin_method must be 'equal_width' or 'equal_frequency'"):
        qv.calculate_binned_entropy_1d(np.arange(3.0), 2, "x")
    with pytest.raises(ValueError, match="bin_method must be"):
        qv.calculate_binned_entropy_2d(np.ones((2, 2)), 2, "x", 0)
    assert qv.calculate_binned_entropy_2d(np.empty((0, 2)), 2, "x", 0).tolist() == [0.0, 0.0]
    for f, args in ((qv.calculate_entropy_2d, (empty,)), (qv.calculate_entropy_discrete_2d,
                                                            (np.empty((0, 3), dtype=np.int64),)),
                    (qv.calculate_binned_entropy_2d, (empty, 2, None))):
        for axis in (2, -1):
            with pytest.raises(ValueError, match="axis must be None, 0, or 1"):
                f(*args, axis=axis)
    m = np.array([[1.0, 2.0, 3.0, 4.0], [5.0, 5.0, 5.0, 5.0]])
    np.testing.assert_allclose(qv.calculate_binned_entropy_2d(m, 2, "equal_width", 1), [LN2, 0.0])
    np.testing.assert_allclose(qv.calculate_binned_entropy_2d(m, 2, "equal_frequency", 1), [LN2, LN2])
    assert qv.calculate_binned_entropy_2d(m, 2) == pytest.approx(qv.calculate_binned_entropy_1d(m.ravel(), 2))


# ---------------------------------------------------------------- time irreversibility

EX = np.array([3, 1, 2, 5, 4, 6], dtype=float)


def test_irreversibility_worked_example():
    assert qv.time_irreversibility_static_simple(EX, 3) == pytest.approx(0.25)
    d = qv.time_irreversibility_static_detailed(EX, 3)
    assert list(d) == ["i_ord", "permutation_entropy", "normalized_permutation_entropy", "forbidden_count",
                       "forbidden_ratio", "kl_divergence", "local_irreversibility",
                       "local_irreversibility_signed", "relative_bias", "pattern_frequencies",
                       "pattern_frequency_all"]
    assert d["i_ord"] == pytest.approx(0.5)
    assert d["permutation_entropy"] == pytest.approx(math.log(4))
    assert d["normalized_permutation_entropy"] == pytest.approx(math.log(4) / math.log(6))
    assert d["forbidden_count"] == 2 and d["forbidden_ratio"] == pytest.approx(1 / 3)
    assert d["kl_divergence"] == math.inf
    np.testing.assert_allclose(d["local_irreversibility"], [NAN, NAN, 0, .25, .25, 0])
    np.testing.assert_allclose(d["local_irreversibility_signed"], [NAN, NAN, 0, .25, .25, 0])
    np.testing.assert_allclose(d["relative_bias"], [NAN, NAN, 0, .5, .5, 0])
    np.testing.assert_allclose(d["pattern_frequencies"], [NAN, NAN, .25, .25, .25, .25])
    np.testing.assert_allclose(d["pattern_frequency_all"], [.25, .25, .25, .25, 0, 0])
    assert qv.time_irreversibility_transfer_simple(EX, 3) == pytest.approx(2 / 3)
    t = qv.time_irreversibility_transfer_detailed(EX, 3)
    assert list(t) == ["i_trans", "entropy_rate", "transition_entropy", "stationary_distribution",
                       "transition_matrix", "flow_differences", "flow_direction"]
    assert t["i_trans"] == pytest.approx(1.0) and t["entropy_rate"] == 0.0 and t["transition_entropy"] == 0.0
    np.testing.assert_allclose(t["stationary_distribution"], [1 / 3, 1 / 3, 0, 1 / 3, 0, 0])
    T = np.zeros((6, 6))
    T[3, 0] = T[0, 1] = T[1, 2] = 1.0
    np.testing.assert_array_equal(t["transition_matrix"], T)
    np.testing.assert_allclose(t["flow_differences"], [NAN, NAN, NAN, 1 / 3, 1 / 3, 1 / 3])
    np.testing.assert_allclose(t["flow_direction"], [NAN, NAN, NAN, 1 / 3, 1 / 3, 1 / 3])


@pytest.mark.parametrize("data", [np.arange(8.0), np.full(8, 2.0)])
def test_irreversibility_of_monotone_and_constant_series(data):
    assert qv.time_irreversibility_static_simple(data, 3) == 0.5
    d = qv.time_irreversibility_static_detailed(data, 3)
    assert d["i_ord"] == 1.0 and d["kl_divergence"] == math.inf
    assert qv.time_irreversibility_transfer_simple(data, 3) == 0.0
    assert qv.time_irreversibility_transfer_detailed(data, 3)["i_trans"] == 0.0


def test_irreversibility_single_window_and_short_data():
    x = np.array([3.0, 1.0, 2.0])
    assert qv.time_irreversibility_static_simple(x, 3) == 0.5
    d = qv.time_irreversibility_static_detailed(x, 3)
    assert (d["i_ord"], d["permutation_entropy"], d["forbidden_count"], d["kl_divergence"]) == (1.0, 0.0, 5, math.inf)
    assert np.isnan(d["local_irreversibility"][:2]).all() and d["local_irreversibility"][2] == 0.25 * 0 + 1.0
    t = qv.time_irreversibility_transfer_detailed(x, 3)
    assert t["i_trans"] == 0.0 and not t["transition_matrix"].any() and np.isnan(t["flow_direction"]).all()
    assert math.isnan(qv.time_irreversibility_static_simple(x, 4))
    assert math.isnan(qv.time_irreversibility_transfer_simple(x, 4))
    for f in (qv.time_irreversibility_static_detailed, qv.time_irreversibility_transfer_detailed):
        with pytest.raises(ValueError, match="数据长度必须大于等于嵌入维度m"):
            f(x, 4)
    for f in (qv.time_irreversibility_static_simple, qv.time_irreversibility_static_detailed,
              qv.time_irreversibility_transfer_simple, qv.time_irreversibility_transfer_detailed):
        for m in (0, 1):
            with pytest.raises(ValueError, match="嵌入维度m必须大于等于2"):
                f(np.array([]), m)
        with pytest.raises(TypeError):
            f(x, None)


def test_irreversibility_symmetric_series_and_m2():
    x = np.array([0, 1, 0, 1, 0, 1, 0], dtype=float)  # up and down equally often
    assert qv.time_irreversibility_static_simple(x, 2) == 0.0
    d = qv.time_irreversibility_static_detailed(x, 2)
    assert d["i_ord"] == 0.0 and d["kl_divergence"] == 0.0
    np.testing.assert_allclose(d["pattern_frequency_all"], [0.5, 0.5])  # (1,2) then (2,1)
    # ties count as rising for m = 2
    np.testing.assert_allclose(qv.time_irreversibility_static_detailed(np.array([1.0, 1.0]), 2)
                               ["pattern_frequency_all"], [1.0, 0.0])


def test_irreversibility_large_m_is_refused_with_its_limit():
    x = np.random.default_rng(0).normal(size=50)
    for f, limit in ((qv.time_irreversibility_transfer_simple, 20),
                     (qv.time_irreversibility_static_detailed, 10), (qv.time_irreversibility_transfer_detailed, 7)):
        with pytest.raises(ValueError, match=f"嵌入维度m不能超过{limit}"):
            f(x, limit + 1)
        f(x, limit)  # the limit itself runs


def static_i_ord(x, m):
    """I_ord straight from its definition: pattern counts against the counts of their reversed patterns."""
    counts = {}
    for i in range(len(x) - m + 1):
        key = tuple(np.argsort(x[i:i + m], kind="stable") + 1)
        counts[key] = counts.get(key, 0) + 1
    w = len(x) - m + 1
    return 0.5 * sum(abs(c - counts.get(tuple(m + 1 - np.array(k)), 0)) / w for k, c in counts.items())


@pytest.mark.parametrize("m", [20, 21, 30, 100])
def test_irreversibility_static_simple_has_no_upper_bound_on_m(m):
    assert qv.time_irreversibility_static_simple(np.arange(150.0), m) == 0.5
    assert np.isnan(qv.time_irreversibility_static_simple(np.arange(5.0), m))
    # repeated stretches, a series joined to its own reverse (patterns meeting their mirror images) and ties
    x = np.random.default_rng(m).normal(size=200)
    for series in (np.concatenate([x, x[:90], x[:90]]), np.concatenate([x, x[::-1]]), np.round(x)):
        assert qv.time_irreversibility_static_simple(series, m) == pytest.approx(static_i_ord(series, m), rel=1e-12)


def test_irreversibility_nan_orders_after_numbers():
    # the window (NaN, 1, 2) ranks NaN largest: pattern (2, 3, 1), table index 3
    d = qv.time_irreversibility_static_detailed(np.array([NAN, 1.0, 2.0]), 3)
    np.testing.assert_array_equal(d["pattern_frequency_all"], [0, 0, 0, 1, 0, 0])
    d = qv.time_irreversibility_static_detailed(np.array([1.0, NAN, NAN, 0.0]), 4)
    assert d["pattern_frequency_all"].argmax() == 6 * 3 + 0  # (4, 1, 2, 3)


def test_irreversibility_simple_and_detailed_transfer_agree_when_last_pattern_recurs():
    x = np.random.default_rng(5).normal(size=300)
    x = np.concatenate([x, x[:4]])  # the last window's pattern also occurs earlier
    assert qv.time_irreversibility_transfer_simple(x, 4) == pytest.approx(
        qv.time_irreversibility_transfer_detailed(x, 4)["i_trans"])


def reference_pattern_indices(x, m):
    """Lexicographic index of every window's pattern: stable argsort (NaN last, like the rule) and Lehmer rank."""
    pat = np.argsort(np.lib.stride_tricks.sliding_window_view(x, m), axis=1, kind="stable")
    rank = np.zeros(len(pat), dtype=np.int64)
    for k in range(m):
        rank = rank * (m - k) + (pat[:, k + 1:] < pat[:, [k]]).sum(axis=1)
    return rank


@pytest.mark.parametrize("m", [2, 3, 4, 5, 6, 7])
def test_irreversibility_patterns_match_stable_argsort_with_ties_nan_and_inf(m):
    # crosses several blocks of windows and ends off a word boundary; m = 7 takes the per-window ranking
    rng = np.random.default_rng(m)
    x = rng.integers(-3, 4, size=9_001).astype(float)
    x[rng.random(x.size) < 0.05] = NAN
    x[rng.random(x.size) < 0.03] = np.inf
    x[rng.random(x.size) < 0.03] = -np.inf
    x[x == 0] = np.where(rng.random(int((x == 0).sum())) < 0.5, 0.0, -0.0)
    idx = reference_pattern_indices(x, m)
    k = math.factorial(m)
    P = np.bincount(idx, minlength=k) / len(idx)
    P[P == 0] = 0.0
    pa, pr = P[idx], P[k - 1 - idx]
    with np.errstate(invalid="ignore"):
        bias = np.where(pa + pr > 0, pa / (pa + pr) - 0.5, 0.0)
    d = qv.time_irreversibility_static_detailed(x, m)
    np.testing.assert_array_equal(d["pattern_frequency_all"], P)
    lead = np.full(m - 1, NAN)
    for key, want in (("pattern_frequencies", pa), ("local_irreversibility_signed", pa - pr),
                      ("local_irreversibility", np.abs(pa - pr)), ("relative_bias", bias)):
        np.testing.assert_array_equal(d[key], np.concatenate([lead, want]), err_msg=key)
    seen = np.flatnonzero(P)
    assert qv.time_irreversibility_static_simple(x, m) == pytest.approx(0.5 * np.abs(P[seen] - P[k - 1 - seen]).sum())


# ---------------------------------------------------------------- permutation analysis

def test_permutation_analysis_worked_example():
    m, names = qv.analyze_sequence_permutations_v0816_fixed(np.array([0, 0, 0, 0, 1, 2, 4.0]), 3, 3)
    assert names == ["相关性矩阵偏度", "相关性矩阵峰度", "轮廓系数", "聚类大小熵", "最大聚类大小",
                     "簇内平均距离熵", "簇内平均距离最大值", "簇内平均距离最小值", "聚类中心相关性均值"]
    assert m.shape == (5, 9) and np.isnan(m[:4]).all()
    np.testing.assert_allclose(m[4], [0.5160, -1.0620, 0.5695, 1.0986, 2, 1.0986, 1.4142, 1.4142, -0.5000],
                               atol=5e-5)


def test_permutation_analysis_edges():
    x = np.random.default_rng(2).normal(size=12)
    a, _ = qv.analyze_sequence_permutations_v0816_fixed(x)
    b, _ = qv.analyze_sequence_permutations_v0816_fixed(x[::-1][::-1].copy())
    np.testing.assert_array_equal(a, b)  # the generator restarts from its seed for every window and call
    assert a.shape == (8, 9) and np.isfinite(a[4:, :2]).all()
    with pytest.raises(ValueError, match="序列长度不能小于窗口大小"):
        qv.analyze_sequence_permutations_v0816_fixed(x[:4], 5)
    assert np.isnan(qv.analyze_sequence_permutations_v0816_fixed(x[:8], 5)[0]).all()
    assert qv.analyze_sequence_permutations_v0816_fixed(x[:3], 0)[0].shape == (4, 9)
    # two different values per window, NaN counting as one value
    assert np.isnan(qv.analyze_sequence_permutations_v0816_fixed(np.array([1, NAN, 1, NAN, 1, NAN, 1, NAN]), 3)[0]).all()
    assert np.isnan(qv.analyze_sequence_permutations_v0816_fixed(np.array([1, 2, 1, 2, 1, 2, 1, 2.0]), 3)[0]).all()
    one = qv.analyze_sequence_permutations_v0816_fixed(x, 5, 1)[0][4]
    assert math.isnan(one[2]) and one[3] == 0 and one[4] == 120 and math.isnan(one[8])
    zero = qv.analyze_sequence_permutations_v0816_fixed(x, 5, 0)[0][4]
    assert math.isnan(zero[2]) and zero[3] == 0 and zero[4] == 0 and math.isnan(zero[8])
    many = qv.analyze_sequence_permutations_v0816_fixed(x[:7], 3, 10)[0][4]
    assert np.isfinite(many[:8]).all() and many[7] == 0.0  # empty labels up to the largest in use count 0


def test_permutation_analysis_bounds():
    x = np.arange(20.0)
    with pytest.raises(ValueError, match="窗口大小不能超过7"):
        qv.analyze_sequence_permutations_v0816_fixed(x, 8)
    with pytest.raises(ValueError, match="聚类数不能超过10000"):
        qv.analyze_sequence_permutations_v0816_fixed(x, 3, 10001)


# ---------------------------------------------------------------- effective memory length

def reference_gains(w, orders):
    """H - CE(L) in bits by plain counting of (context, next symbol) pairs."""
    def h(counts):
        tot = sum(counts)
        return -sum(c / tot * math.log2(c / tot) for c in counts if c)
    P = len(w)
    H = h([list(w).count(0), list(w).count(1)])
    out = []
    for L in range(1, orders + 1):
        ctx = {}
        for j in range(L, P):
            ctx.setdefault(tuple(w[j - L:j]), [0, 0])[w[j]] += 1
        out.append(H - sum(sum(c) / (P - L) * h(c) for c in ctx.values()))
    return np.array(out)


REPEAT = np.tile([1.0, 2.0, 3.0, 4.0], 10)


def test_memory_length_worked_example():
    assert qv.calculate_effective_memory_length(REPEAT, 20, 4) == 3.0
    # the gains of the last window, from a series one longer (keeping the threshold 3) so the table reaches it
    x = np.append(REPEAT, 3.0)
    for f in (qv.rolling_information_gain, qv.rolling_information_gain_fast):
        g = f(x, 20, 4).reshape(41, 4)
        np.testing.assert_allclose(g[40], [0.0926, 0.2658, 0.8113, 0.8113], atol=1e-4)


def test_memory_length_short_inputs_and_layout():
    x = np.random.default_rng(4).normal(size=20)
    assert qv.calculate_effective_memory_length(np.array([]), 3, 2) == 0.0
    assert qv.rolling_information_gain(np.array([]), 3, 2).shape == (0,)
    assert qv.calculate_effective_memory_length(x[:10], 7, 3) == 0.0
    np.testing.assert_array_equal(qv.rolling_effective_memory_length(x[:10], 7, 3), np.zeros(10))
    r = qv.rolling_effective_memory_length(x[:11], 7, 3)
    assert r[:10].tolist() == [0.0] * 10 and r[10] > 0
    assert qv.calculate_effective_memory_length(x, 5, 0) == 0.0
    assert qv.rolling_information_gain(x, 5, 0).shape == (0,)
    r = qv.rolling_effective_memory_length(x, 7, 3, step=3)
    assert set(np.flatnonzero(r)) <= {10, 13, 16, 19} and r[19] > 0
    g = qv.rolling_information_gain_fast(x, 7, 3, step=3).reshape(20, 3)
    assert set(np.flatnonzero(g.any(axis=1))) <= {10, 13, 16, 19}


def test_memory_length_orders_above_32_and_flat_windows():
    rng = np.random.default_rng(6)
    x = rng.normal(size=200)
    g = qv.rolling_information_gain(x, 60, 50).reshape(200, 50)
    assert not g[:, 32:].any() and g[110:, :32].any()
    np.testing.assert_allclose(qv.rolling_information_gain_fast(x, 60, 50), g.ravel(), atol=1e-12)
    equal = np.array([0.0, 1.0] * 50)  # threshold 1 at quantile 0.5: every symbol 0, every gain 0
    assert qv.calculate_effective_memory_length(equal, 10, 50) == 50.0
    assert not qv.rolling_information_gain(equal, 10, 5).any()


def test_memory_length_fast_matches_plain_and_threshold_ratio():
    x = np.random.default_rng(7).normal(size=400).cumsum()
    for lag in (1, 5, 20, 33):
        np.testing.assert_allclose(qv.rolling_information_gain_fast(x, 30, lag, 0.3, 2),
                                   qv.rolling_information_gain(x, 30, lag, 0.3, 2), atol=1e-12)
    y = np.random.default_rng(8).normal(size=300)
    b = (y > np.sort(y)[150]).astype(int)
    g = reference_gains(b[-36:], 6)
    assert qv.calculate_effective_memory_length(y, 30, 6, 1.0) == float(np.argmax(g) + 1)
    assert qv.calculate_effective_memory_length(y, 30, 6, 0.5) == float(np.argmax(g >= 0.5 * g.max()) + 1)
    rows = qv.rolling_information_gain(y, 30, 6).reshape(300, 6)
    for t in (36, 150, 299):
        np.testing.assert_allclose(rows[t], reference_gains(b[t - 36:t], 6), atol=1e-12)
    # window_size 0 and max_lag >= window: every gain of the fast variant equals the marginal entropy
    g = qv.rolling_information_gain_fast(x[:12], 0, 5).reshape(12, 5)
    assert (g[5:] == g[5:, :1]).all()


def test_memory_length_bounds_and_step_zero():
    x = np.arange(50.0)
    for f in (qv.rolling_effective_memory_length, qv.rolling_information_gain, qv.rolling_information_gain_fast):
        with pytest.raises(ValueError, match="step必须大于0"):
            f(x, 5, 3, step=0)
    for f in (qv.rolling_information_gain, qv.rolling_information_gain_fast):
        with pytest.raises(ValueError, match="max_lag不能超过1024"):
            f(x, 5, 1025)
    # a window length past every series is simply short input, never an overflow
    assert qv.calculate_effective_memory_length(x, 2**64 - 1, 2**64 - 1) == 0.0
    assert not qv.rolling_effective_memory_length(x, 2**63, 2**63).any()
    with pytest.raises(TypeError):
        qv.calculate_effective_memory_length(x, 5, 3, None)


def test_memory_length_nan_is_ordered_last():
    y = np.tile([1.0, 2.0, 3.0, NAN], 10)
    # NaN sorts last, so the quantile 0.25 threshold is 2, and a NaN is never above it: symbols 0, 0, 1, 0
    assert qv.calculate_effective_memory_length(y, 20, 4, quantile=0.25) == \
        qv.calculate_effective_memory_length(np.tile([1.0, 1.0, 2.0, 1.0], 10), 20, 4)
    assert qv.calculate_effective_memory_length(y, 20, 4, quantile=0.25) == 3.0


# ---------------------------------------------------------------- per-column features

def features(data, names):
    v, n = qv.verify_get_features_factors_varnel(data, names)
    return dict(zip(n, v)), v, n


def f32_reference(col):
    """The column statistics computed with NumPy/pandas in float32."""
    x = col.astype(np.float32)
    v = x[~np.isnan(x)]
    s = pd.Series(x)
    return {
        "mean": np.mean(v, dtype=np.float32), "median": np.median(v), "std": np.std(v, ddof=1, dtype=np.float32),
        "skew": scipy.stats.skew(v, bias=False), "kurt": scipy.stats.kurtosis(v, bias=False),
        "p5": np.quantile(v, np.float32(0.05)), "p25": np.quantile(v, np.float32(0.25)),
        "p75": np.quantile(v, np.float32(0.75)), "p95": np.quantile(v, np.float32(0.95)),
        "autocorr1": s.autocorr(1),
        "trend": pd.Series(np.arange(1, len(x) + 1, dtype=np.float32)[~np.isnan(x)]).corr(pd.Series(v)),
        "mean_above_p90": v[v > np.quantile(v, 0.9)].mean(), "mean_below_p10": v[v < np.quantile(v, 0.1)].mean(),
    }


def test_features_match_numpy_and_pandas_in_float32():
    rng = np.random.default_rng(8)
    data = rng.normal(size=(300, 3)).cumsum(axis=0)
    data[[5, 77], 1] = NAN
    got, values, names = features(data, ["a", "b", "c"])
    assert len(values) == 19 * 3 + 3 + 6 and all(isinstance(v, float) for v in values)
    for j, c in enumerate("abc"):
        ref = f32_reference(data[:, j])
        for key, want in ref.items():
            assert got[f"{c}_{key}"] == pytest.approx(float(want), rel=2e-4, abs=2e-5), (c, key)
        assert got[f"{c}_iqr"] == pytest.approx(got[f"{c}_p75"] - got[f"{c}_p25"], rel=1e-6)
        assert got[f"{c}_autocorr1_abs"] == abs(got[f"{c}_autocorr1"])
    frame = pd.DataFrame(data.astype(np.float32))
    for (i, j) in ((0, 1), (0, 2), (1, 2)):
        assert got["abc"[i] + "_corr_" + "abc"[j]] == pytest.approx(frame[i].corr(frame[j]), rel=1e-4)
    # every value is a float32 widened exactly
    assert all(np.float32(v) == v or math.isnan(v) for v in values)


def test_features_order_names_and_strides():
    rng = np.random.default_rng(9)
    data = rng.normal(size=(50, 3))
    _, values, names = features(data, ["x", "y", "z"])
    groups = ["mean", "median", "std", "skew", "kurt", "p5", "p25", "p75", "p95", "iqr", "cv", "autocorr1",
              "autocorr1_abs", "trend", "period_diff", "period_ratio", "mean_above_p90", "mean_below_p10"]
    want = [f"{c}_{g}" for g in groups for c in "xyz"] + ["x_corr_y", "x_corr_z", "y_corr_z"] + \
        [f"{c}_{g}" for g in ("lz_complexity", "entropy_1d", "max_range_product") for c in "xyz"]
    assert names == want
    big = rng.normal(size=(100, 7))
    view = big[::-2, ::-3]
    assert qv.verify_get_features_factors_varnel(view, ["p", "q", "r"]) == \
        qv.verify_get_features_factors_varnel(np.ascontiguousarray(view), ["p", "q", "r"])
    # fewer names than columns: the missing names are empty
    _, _, short = features(data[:, :2], ["only"])
    assert short[:2] == ["only_mean", "_mean"] and "only_corr_" in short
    assert qv.verify_get_features_factors_varnel(np.empty((0, 3)), ["a"]) == ([], [])
    assert qv.verify_get_features_factors_varnel(np.empty((4, 0)), []) == ([], [])
    with pytest.raises(TypeError):
        qv.verify_get_features_factors_varnel(data, "xyz")


def test_features_single_row_zero_and_negative_columns():
    got, _, _ = features(np.array([[2.5]]), ["a"])
    for k in ("mean", "median", "p5", "p25", "p75", "p95"):
        assert got[f"a_{k}"] == 2.5
    for k in ("std", "skew", "kurt", "cv", "autocorr1", "period_diff", "period_ratio"):
        assert math.isnan(got[f"a_{k}"]), k
    for k in ("iqr", "trend", "mean_above_p90", "mean_below_p10", "lz_complexity", "entropy_1d",
              "max_range_product"):
        assert got[f"a_{k}"] == 0.0, k
    assert math.isnan(features(np.array([[NAN]]), ["a"])[0]["a_lz_complexity"])
    n = 6
    got, _, _ = features(np.column_stack([np.zeros(n), np.full(n, -2.0)]), ["z", "neg"])
    for k in ("std", "skew", "kurt", "cv", "trend", "entropy_1d"):
        assert got[f"z_{k}"] == 0.0, k
    assert math.isnan(got["z_autocorr1"]) and math.isnan(got["z_lz_complexity"])
    assert got["z_max_range_product"] == pytest.approx((n - 1) / n)
    assert got["neg_max_range_product"] == pytest.approx(1 / n)


def test_features_lz_and_entropy_columns():
    rng = np.random.default_rng(10)
    x = rng.normal(size=120)
    got, _, _ = features(x[:, None], ["a"])
    xs = np.sort(x.astype(np.float32))
    t1, t2 = xs[int(np.float32(119) * np.float32(0.33))], xs[int(np.float32(119) * np.float32(0.66))]
    s = np.where(x.astype(np.float32) <= t1, 1, np.where(x.astype(np.float32) <= t2, 2, 3)).astype(np.uint8)
    c = len(plain_phrases(bytes(s)))
    assert got["a_lz_complexity"] == pytest.approx(c * math.log(120) / (math.log(3) * 120), rel=1e-5)
    bins = math.ceil(math.log2(120)) + 1
    counts = np.histogram(x.astype(np.float32), bins=bins)[0]
    assert got["a_entropy_1d"] == pytest.approx(scipy.stats.entropy(counts), rel=1e-4)
    y = x.copy()
    y[7] = NAN
    got, _, _ = features(y[:, None], ["a"])
    assert math.isnan(got["a_lz_complexity"]) and not math.isnan(got["a_mean"])
    # fewer than three distinct values: not every tertile symbol occurs
    assert math.isnan(features(np.array([[1.0], [2.0]] * 5), ["a"])[0]["a_lz_complexity"])


def test_features_infinite_values_stay_defined():
    got, _, _ = features(np.array([[1.0], [np.inf], [2.0], [-np.inf], [3.0]]), ["a"])
    assert 0.0 <= got["a_entropy_1d"] < math.log(5) + 1e-6


# ---------------------------------------------------------------- correlation dimension

DEFAULTS = dict(ami_max_lag=200, ami_n_bins=32, ami_quantile_bins=True, tau_override=None, fnn_m_max=12,
                fnn_rtol=10.0, fnn_atol=2.0, fnn_threshold=0.02, m_override=None, theiler_override=None, n_r=48,
                r_percentile_lo=5.0, r_percentile_hi=90.0, fit_min_len=6, fit_max_len=14, c_lo=0.0001, c_hi=0.999,
                stability_alpha=0.05)
PREFIX = "GP 相关维数计算失败: "


def henon(n):
    out, x, y = np.empty(n), 0.1, 0.0
    for i in range(n + 100):
        x, y = 1 - 1.4 * x * x + y, 0.3 * x
        if i >= 100:
            out[i - 100] = x
    return out


def test_gp_options_defaults_and_conversion():
    a, b = qv.gp_create_options(), qv.gp_create_default_options()
    for k, v in DEFAULTS.items():
        assert getattr(a, k) == v == getattr(b, k), k
    assert qv.gp_create_options(tau_override=3).tau_override == 3
    c = qv.gp_create_options(c_lo=1)
    assert c.c_lo == 1.0 and isinstance(c.c_lo, float)
    with pytest.raises(TypeError, match="n_r"):
        qv.gp_create_options(n_r=None)
    with pytest.raises(OverflowError):
        qv.gp_create_options(fnn_m_max=-1)
    with pytest.raises(TypeError):
        qv.gp_create_options(ami_quantile_bins=1)
    with pytest.raises(TypeError):
        qv.gp_create_options(fnn_rtol="1")
    with pytest.raises(AttributeError):
        a.n_r = 3
    with pytest.raises(TypeError):
        type(a)()
    assert not hasattr(qv, "GpOptions") and not hasattr(qv, "GpResult")
    assert qv.gp_create_options.__text_signature__.startswith("(ami_max_lag=")


def test_gp_errors():
    with pytest.raises(ValueError) as e:
        qv.gp_correlation_dimension(np.arange(29.0))
    assert str(e.value) == PREFIX + "输入序列过短，需要至少 30 个点，得到 29"
    with pytest.raises(ValueError) as e:
        qv.gp_correlation_dimension_auto(np.arange(29.0))
    assert str(e.value) == PREFIX + "输入序列过短，需要至少 30 个点，得到 29"
    with pytest.raises(ValueError) as e:
        qv.gp_correlation_dimension(np.ones(30))
    assert str(e.value) == PREFIX + "输入序列过于恒定，标准差为 0"
    x = henon(100)
    with pytest.raises(ValueError) as e:
        qv.gp_correlation_dimension(x, qv.gp_create_options(tau_override=30))
    assert str(e.value) == PREFIX + "无效的 τ 或 m 组合：序列长度不足，需要 (m-1)*τ+1 ≤ 序列长度"
    for fn in (qv.gp_correlation_dimension, qv.gp_correlation_dimension_auto):
        with pytest.raises(TypeError, match="^The given array is not contiguous$"):
            fn(henon(200)[::2])
    with pytest.raises(TypeError, match="opts"):
        qv.gp_correlation_dimension(x, {"n_r": 3})
    with pytest.raises(ValueError, match=PREFIX + "数值计算问题："):
        qv.gp_correlation_dimension(x, qv.gp_create_options(ami_max_lag=0))
    y = x.copy()
    y[3] = NAN
    with pytest.raises(ValueError, match="NaN"):
        qv.gp_correlation_dimension(y)


def test_gp_short_series_and_overrides():
    for n in (30, 45, 60):
        r = qv.gp_correlation_dimension(henon(n), qv.gp_create_options(m_override=3, tau_override=2))
        assert (r.m, r.tau, r.optimal_m, r.optimal_tau) == (10, 1, 10, 1)
    r = qv.gp_correlation_dimension(henon(200), qv.gp_create_options(tau_override=1, m_override=2,
                                                                       theiler_override=0))
    assert r.ami_lags == [] and r.ami_values == [] and r.fnn_ms == [] and r.fnn_ratios == []
    assert r.theiler == 0 and (r.m, r.tau) == (2, 1)
    r = qv.gp_correlation_dimension(henon(200), qv.gp_create_options(fnn_m_max=1))
    assert r.m == 1 and r.fnn_ms == []
    r = qv.gp_correlation_dimension(henon(500))
    assert len(r.rs) == 24 and r.ami_lags == list(range(1, 201)) and r.fnn_ms == list(range(2, 13))
    assert len(r.local_slopes) == 24 and r.local_slopes[0] is None and r.local_slopes[3] is not None
    assert r.rs == sorted(r.rs) and r.log_r == pytest.approx(np.log(r.rs).tolist())
    assert r.tau == r.optimal_tau and 0 <= r.fit_start < r.fit_end <= 24
    assert r.rs is not r.rs  # a fresh list on every read
    # huge overrides end at once (the dimension and delay step down in jumps) at m = 2, tau = 199: one vector
    with pytest.raises(ValueError, match="距离列表为空"):
        qv.gp_correlation_dimension(henon(200), qv.gp_create_options(tau_override=2**62, m_override=2**62))
    r = qv.gp_correlation_dimension(henon(200), qv.gp_create_options(tau_override=150, m_override=2**40))
    assert (r.m, r.tau) == (2, 150)


def test_gp_correlation_sums_match_brute_force():
    x = henon(300)
    r = qv.gp_correlation_dimension(x, qv.gp_create_options(tau_override=2, m_override=3, theiler_override=4))
    z = (x - x.mean()) / x.std()
    v = np.column_stack([z[0:296], z[2:298], z[4:300]])
    i, j = np.triu_indices(len(v), 1)
    d = np.sqrt(((v[i] - v[j]) ** 2).sum(axis=1))
    ds = np.sort(d)
    J = len(ds)
    assert r.rs[-1] == pytest.approx(ds[int(0.9 * (J - 1))])
    assert r.rs[0] == pytest.approx(0.5 * ds[int(0.05 * (J - 1))])
    counted = d[(j - i) > 4]
    np.testing.assert_allclose(r.cs, [(counted <= rk * (1 + 1e-15)).mean() for rk in r.rs], atol=1e-9)


def test_gp_theiler_beyond_all_pairs_falls_back():
    r = qv.gp_correlation_dimension(henon(200), qv.gp_create_options(tau_override=1, m_override=2,
                                                                       theiler_override=10**6))
    assert r.cs == [0.0] * 20 and r.log_c == [-690.7755] * 20
    assert (r.fit_start, r.fit_end, r.d2_est, r.fit_intercept, r.fit_r2) == (5, 15, 0.0, -690.7755, 0.0)


def test_gp_auto_short_procedure_and_switch():
    r = qv.gp_correlation_dimension_auto(henon(45))
    assert len(r.rs) == 12 and (r.m, r.tau, r.theiler, r.fit_start, r.fit_end) == (10, 1, 1, 3, 9)
    assert r.local_slopes[0] is None and r.local_slopes[11] is None
    assert r.ami_lags == [] and r.fnn_ms == []
    assert qv.gp_correlation_dimension_auto(henon(60)).ami_lags == []
    r61 = qv.gp_correlation_dimension_auto(henon(61))
    assert r61.ami_lags != [] and r61.fnn_ms != []
    full = qv.gp_correlation_dimension(henon(61))
    assert r61.d2_est == full.d2_est and r61.cs == full.cs
    # a zero sum stays -inf in the short procedure, with no slope there
    z = np.concatenate([np.zeros(20), np.linspace(0, 1, 20)])
    r = qv.gp_correlation_dimension_auto(z)
    for c, lc, s in zip(r.cs, r.log_c, r.local_slopes):
        if c == 0:
            assert lc == -math.inf and s is None
