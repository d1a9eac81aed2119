"""Theme clustering factors: day themes, their alignment across days, the batch and segment functions,
their column names, and the features computed straight from minute data."""
import math

import numpy as np
import pandas as pd
import pytest

import quelvan as q
from theme_fixtures import make_minute_cube

NAN = float("nan")
THEME_NAMES = ["theme_return_mean", "yesterday_theme_return", "theme_return_trend", "theme_size", "theme_amount",
               "theme_return", "theme_act_buy_ratio", "return_rank_in_theme", "distance_to_center",
               "switch_direction", "switch_strength", "theme_entropy", "theme_heat", "theme_momentum_persistence",
               "theme_diffusion", "leader_stability"]


def days(n_days=4, n_stocks=60, n_features=12, seed=0):
    """Daily feature matrices with four planted groups, and micro-metric matrices."""
    rng = np.random.default_rng(seed)
    group = np.arange(n_stocks) % 4
    feats, micro = [], []
    for _ in range(n_days):
        centres = rng.normal(0.0, 3.0, (4, n_features))
        feats.append(centres[group] + rng.normal(0.0, 0.5, (n_stocks, n_features)))
        micro.append(rng.normal(size=(n_stocks, 8)))
    return feats, micro


def one(features, micro, k=4, align="hungarian", metric="euclidean", threshold=-1.0, lookback=3):
    return q.theme_cluster_factors(features, micro, k, align, metric, threshold, lookback)


def batch(features, micro, ks=(4,), aligns=("hungarian",), metrics=("euclidean",), thresholds=(-1.0,),
          lookbacks=(3,), n_threads=2):
    return q.theme_cluster_factors_batch(features, micro, list(ks), list(aligns), list(metrics), list(thresholds),
                                         list(lookbacks), n_threads)


def same(a, b):
    return np.array_equal(a, b, equal_nan=True)


def theme_groups(out):
    """Stocks sharing a last-day theme share (theme_size, theme_return)."""
    groups = {}
    for i, key in enumerate(map(tuple, out[:, [3, 5]])):
        if not np.isnan(key[0]):
            groups.setdefault(key, []).append(i)
    return list(groups.values())


# ---------------------------------------------------------------- one parameter set

def test_single_day_factors_match_a_numpy_recomputation():
    feats, micro = days(n_days=1)
    out = one(feats, micro)
    f = feats[0]
    groups = theme_groups(out)
    assert sorted(len(g) for g in groups) == [15, 15, 15, 15]
    z = (f - f.mean(axis=0)) / f.std(axis=0)
    for g in groups:
        np.testing.assert_allclose(out[g, 3], len(g))
        np.testing.assert_allclose(out[g, 4], f[g, 2].sum(), rtol=1e-12)
        np.testing.assert_allclose(out[g, 5], f[g, 0].mean(), rtol=1e-12)
        np.testing.assert_allclose(out[g, 6], f[g, 3].mean(), rtol=1e-12)
        ranks = pd.Series(f[g, 0]).rank(method="first").to_numpy() - 1
        np.testing.assert_allclose(out[g, 7], ranks / (len(g) - 1))
        # converged k-means: each centre is the mean of its members' standardised rows
        centre = z[g].mean(axis=0)
        np.testing.assert_allclose(out[g, 8], np.linalg.norm(z[g] - centre, axis=1), rtol=1e-9)
        np.testing.assert_allclose(out[g, 15], len(g) / 4000)
        dev = micro[0][g] - micro[0][g].mean(axis=0)
        np.testing.assert_allclose(out[g][:, 16::2], dev, atol=1e-12)
    # one day: no yesterday, no switch, no change columns; heat 1, persistence 0, diffusion 0
    for col in (1, 9, 10):
        assert np.isnan(out[:, col]).all()
    assert np.isnan(out[:, 17::2]).all()
    assert (out[:, 12] == 1.0).all() and (out[:, 13] == 0).all() and (out[:, 14] == 0).all()
    np.testing.assert_allclose(out[:, 11], -math.log(1 + 1e-10))


@pytest.mark.parametrize("lookback, nan_cols, fixed", [
    (0, [0, 1, 2, 11], {12: 1.0, 13: 0.0}),
    (1, [1, 2], {}),
])
def test_lookback_windows(lookback, nan_cols, fixed):
    feats, micro = days()
    out = one(feats, micro, lookback=lookback)
    for c in nan_cols:
        assert np.isnan(out[:, c]).all(), c
    for c, v in fixed.items():
        assert (out[:, c] == v).all(), c
    # columns that do not read the window are the same for every lookback
    ref = one(feats, micro, lookback=3)
    assert same(out[:, [3, 4, 5, 6, 7, 8, 9, 10, 14, 15]], ref[:, [3, 4, 5, 6, 7, 8, 9, 10, 14, 15]])


@pytest.mark.parametrize("align", ["overlap", "hungarian", "Overlap"])
def test_identical_days_keep_every_theme(align):
    feats, micro = days(n_days=1)
    out = one([feats[0], feats[0]], [micro[0], micro[0]], align=align)
    assert (out[:, 9] == 0).all() and (out[:, 10] == 0).all()
    assert (out[:, 14] == 0).all()
    np.testing.assert_allclose(out[:, 17::2], 0.0, atol=1e-12)


def test_alignment_and_threshold_options():
    feats, micro = days()
    base = one(feats, micro)
    assert same(base, one(feats, micro, align="Hungarian"))
    assert same(base, one(feats, micro, threshold=0.0))
    assert same(one(feats, micro, align="overlap", threshold=0.5), one(feats, micro, align="overlap"))
    # a tiny positive threshold numbers every cluster anew, past the last day's own centres
    new = one(feats, micro, threshold=1e-9)
    assert np.isfinite(base[:, 8]).all() and np.isnan(new[:, 8]).all()
    for metric in ("cosine", "mahalanobis"):
        assert one(feats, micro, metric=metric).shape == (60, 32)


def test_surplus_clusters_start_new_themes():
    # Day 0 has three clusterable stocks (k = 5 forms 3 clusters); day 1 forms 5. The two clusters the
    # assignment leaves on padding columns become themes of their own instead of joining theme 0.
    feats, micro = days(n_days=2, n_stocks=40)
    feats[0] = feats[0].copy()
    feats[0][3:, 0] = NAN
    out = one(feats, micro, k=5)
    assert len(theme_groups(out)) == 5
    # the same holds in the batch, whose first day is clustered the same way
    b, _ = batch(feats, micro, ks=[5])
    assert len(theme_groups(b)) == 5


def test_excluded_stock_on_the_last_day():
    feats, micro = days()
    feats[-1] = feats[-1].copy()
    feats[-1][5, 4] = NAN
    out = one(feats, micro)
    assert np.isnan(out[5, 3:11]).all() and np.isnan(out[5, 12:]).all()
    assert np.isfinite(out[5, [0, 1, 11]]).all()  # earlier days of the window still speak


def test_empty_micro_metric_list_gives_sixteen_columns():
    feats, _ = days(n_days=2)
    assert one(feats, []).shape == (60, 16)


def bad_inputs():
    feats, micro = days(n_days=2)
    nan_day = [feats[0], np.full_like(feats[1], NAN)]
    return [
        ("empty", [], [], 4, "features_list不能为空"),
        ("k = 0", feats, micro, 0, "k必须大于0"),
        ("all-NaN day", nan_day, micro, 4, "第1天没有特征全部有限的股票"),
        ("three columns", [f[:, :3] for f in feats], micro, 4, "至少需要4列"),
        ("fewer rows later", [feats[0], feats[1][:-1]], micro, 4, "形状"),
        ("more rows later", [feats[0][:-1], feats[1]], micro, 4, "形状"),
        ("other column count", [feats[0], feats[1][:, :10]], micro, 4, "形状"),
        ("short micro list", feats, micro[:1], 4, "micro_metrics_list长度"),
        ("narrow last micro", feats, [micro[0], micro[1][:, :5]], 4, "微观指标矩阵列数"),
        ("short last micro", feats, [micro[0], micro[1][:-2]], 4, "微观指标矩阵行数"),
    ]


@pytest.mark.parametrize("name, feats, micro, k, message", bad_inputs(), ids=[c[0] for c in bad_inputs()])
def test_inputs_the_factors_cannot_use_are_value_errors(name, feats, micro, k, message):
    with pytest.raises(ValueError, match=message):
        one(feats, micro, k=k)
    if name not in ("k = 0", "all-NaN day"):  # the batch clusters those days without complaint
        with pytest.raises(ValueError, match=message):
            batch(feats, micro)


def test_strided_and_3d_inputs_are_read_as_days():
    feats, micro = days()
    cube = np.stack(feats)
    ref = one(feats, micro)
    assert same(ref, one(cube, np.stack(micro)))
    assert same(ref, one([np.asfortranarray(f) for f in feats], micro))
    with pytest.raises(TypeError):
        one([f.astype(np.float32) for f in feats], micro)


# ---------------------------------------------------------------- batch, names, segments

def test_batch_single_day_equals_the_single_set_function():
    feats, micro = days(n_days=1)
    for align in ("hungarian", "overlap"):
        for metric in ("euclidean", "cosine", "mahalanobis"):
            b, _ = batch(feats, micro, aligns=[align], metrics=[metric], thresholds=[0.7])
            assert same(b, one(feats, micro, align=align, metric=metric, threshold=0.7))


def test_batch_grid_layout_names_and_thread_independence():
    feats, micro = days()
    grid = dict(ks=[5, 3, 5], aligns=["hungarian", "overlap"], metrics=["euclidean", "cosine"],
                thresholds=[-1.0, 0.0, 1.5], lookbacks=[2, 3])
    out, names = batch(feats, micro, n_threads=0, **grid)
    per_k = 2 * 2 * 3 * 2 * 32
    assert out.shape == (60, 3 * per_k) and len(names) == out.shape[1]
    assert names[0] == "theme_return_mean__k5_hungarian_euclidean_None_2"
    assert names[31] == "big_order_ratio_deviation_change__k5_hungarian_euclidean_None_2"
    assert names[per_k] .startswith("theme_return_mean__k3_")
    assert same(out[:, :per_k], out[:, 2 * per_k:]) and names[:per_k] == names[2 * per_k:]
    for n in (1, 3, 64):
        again, again_names = batch(feats, micro, n_threads=n, **grid)
        assert same(out, again) and names == again_names
    # thresholds 0 and -1 apply no rule
    blocks = out[:, :per_k].reshape(60, 2, 2, 3, 2, 32)
    assert same(blocks[:, :, :, 0], blocks[:, :, :, 1])


@pytest.mark.parametrize("empty", ["ks", "aligns", "metrics", "thresholds", "lookbacks"])
def test_batch_with_an_empty_list_is_empty(empty):
    feats, micro = days(n_days=2)
    out, names = batch(feats, micro, **{empty: []})
    assert out.shape == (60, 0) and out.dtype == np.float64 and names == []


def test_batch_all_nan_day_between_normal_days():
    feats, micro = days(n_days=3)
    feats[1] = np.full_like(feats[1], NAN)
    for align in ("hungarian", "overlap"):
        out, _ = batch(feats, micro, aligns=[align], lookbacks=[1])
        assert np.isfinite(out[:, 3]).all()
        assert np.isnan(out[:, 9]).all()  # nobody had a theme on the previous day


def test_micro_metric_column_names():
    feats, _ = days(n_days=1)
    micro10 = [np.random.default_rng(1).normal(size=(60, 10))]
    out, names = batch(feats, micro10)
    assert out.shape == (60, 36)
    assert names[32:] == ["unknown_deviation__k4_hungarian_euclidean_None_3",
                          "unknown_deviation_change__k4_hungarian_euclidean_None_3"] * 2


@pytest.mark.parametrize("threshold, text", [
    (1.5, "1.5"), (-0.5, "None"), (-1e-300, "None"), (0.0, "0"), (-0.0, "-0"), (2.0, "2"), (1e-7, "0.0000001"),
    (1e21, "1" + "0" * 21), (NAN, "NaN"), (float("inf"), "inf"), (0.25, "0.25"),
])
def test_threshold_text_in_names(threshold, text):
    names = q.get_theme_cluster_factor_names(["am"], [10], ["overlap"], ["cosine"], [threshold], [20])
    assert len(names) == 32
    assert names[3] == f"theme_size__k10_overlap_cosine_{text}_lb20__am"


def test_batch_name_form():
    feats, micro = days(n_days=2, n_stocks=12)
    _, names = batch(feats, micro, ks=[10], aligns=["overlap"], metrics=["cosine"], thresholds=[1.5], lookbacks=[20])
    assert names[3] == "theme_size__k10_overlap_cosine_1.5_20"
    _, names = q.theme_cluster_factors_batch_multi_segments([("am", feats, micro)], [5], ["hungarian"], ["euclidean"],
                                                             [-1], [3], 1)
    assert names[0] == "theme_return_mean__k5_hungarian_euclidean_None_3__am"


def test_factor_names_of_segments():
    names = q.get_theme_cluster_factor_names(["am", "pm"], [5], ["Hungarian"], ["euclidean"], [-1], [3])
    assert len(names) == 64
    assert names[0] == "theme_return_mean__k5_Hungarian_euclidean_None_lb3__am"
    assert all(n.endswith("__am") for n in names[:32]) and all(n.endswith("__pm") for n in names[32:])
    assert [n.split("__")[0] for n in names[:32]] == THEME_NAMES + [
        f"{m}_{s}" for m in ["act_buy_ratio", "bid_ask_imbalance", "vol_per_trade", "spread_ratio",
                             "depth_imbalance", "vwap_deviation", "act_buy_vol_ratio", "big_order_ratio"]
        for s in ("deviation", "deviation_change")]
    assert q.get_theme_cluster_factor_names([""], [1], ["a"], ["b"], [0.5], [1])[0].endswith("__")
    assert q.get_theme_cluster_factor_names([], [1], ["a"], ["b"], [0.5], [1]) == []


def test_multi_segments_keep_each_segment_apart():
    feats, micro = days()
    other, other_micro = days(n_days=2, seed=3)
    args = ([4], ["hungarian"], ["euclidean"], [-1.0], [3], 4)
    out, names = q.theme_cluster_factors_batch_multi_segments([("am", feats, micro), ("am", other, other_micro)], *args)
    assert out.shape == (60, 64)
    assert names[0] == "theme_return_mean__k4_hungarian_euclidean_None_3__am" and names[:32] == names[32:]
    assert same(out[:, :32], batch(feats, micro)[0])
    assert same(out[:, 32:], batch(other, other_micro)[0])


@pytest.mark.parametrize("segments, error, message", [
    ([], ValueError, "segments_data不能为空"),
    ([("am", [], [])], ValueError, "时段 am 的features_list为空"),
    ([("am", [np.ones((300, 12))], []), ("pm", [np.ones((298, 12))], [])], ValueError, "股票数不一致: 300 vs 298"),
    ([["am", [np.ones((3, 12))], []]], TypeError, "tuple"),
    ([("am", [np.ones((3, 12))])], ValueError, "length 3, but got tuple of length 2"),
    ([("am", [np.ones((3, 12))], [np.ones((3, 8))]), ("pm", [np.ones((3, 12))], [])], ValueError, "微观指标列数"),
])
def test_multi_segment_input_errors(segments, error, message):
    with pytest.raises(error, match=message):
        q.theme_cluster_factors_batch_multi_segments(segments, [4], ["hungarian"], ["euclidean"], [-1.0], [3], 1)


def test_clear_cluster_cache():
    feats, micro = days(n_days=2)
    before = batch(feats, micro)[0]
    assert q.clear_theme_cluster_cache() is None
    assert same(before, batch(feats, micro)[0])
    with pytest.raises(TypeError):
        q.clear_theme_cluster_cache(1)


# ---------------------------------------------------------------- minute data

def seqsum(values):
    """Left-to-right float sum (the built-in sum compensates on newer Pythons)."""
    total = 0.0
    for v in values:
        total += v
    return total


def reference_segment_features(cube, day, start, end):
    """The daily feature and micro-metric matrices of one segment, summed minute by minute in order."""
    blk = cube[day]
    n_stocks = blk.shape[1]
    feat, micro = np.zeros((n_stocks, 12)), np.zeros((n_stocks, 8))
    L = end - start
    for s in range(n_stocks):
        x = blk[start:end, s, :]
        fin = [0.0] * 20
        plain = [0.0] * 20
        for m in range(L):
            for f in range(20):
                plain[f] += x[m, f]
                if math.isfinite(x[m, f]):
                    fin[f] += x[m, f]
        rets = [math.log(x[m + 1, 1] / x[m, 1]) for m in range(L - 1) if x[m, 1] > 0 and x[m + 1, 1] > 0]
        closes = [v for v in x[:, 1] if math.isfinite(v)]
        opn = blk[start, s, 0]
        feat[s, 0] = closes[-1] / opn - 1 if opn > 0 and closes else NAN
        mean = seqsum(rets) / len(rets) if rets else 0.0
        sd = math.sqrt(seqsum((r - mean) * (r - mean) for r in rets) / len(rets)) if rets else 0.0
        feat[s, 1] = sd if L > 1 and len(rets) >= 2 else 0.0
        amt = fin[2]
        feat[s, 2] = math.log(amt) if amt > 0 else NAN
        feat[s, 3] = fin[4] / (amt + 1e-10)
        trades = fin[6] + fin[7]
        feat[s, 4] = math.log(amt / trades) if amt > 0 and trades > 0 else NAN
        if L > 2 and len(rets) >= 3 and sd > 1e-10:
            cubes = [((r - mean) / sd) * ((r - mean) / sd) * ((r - mean) / sd) for r in rets]
            feat[s, 5] = seqsum(cubes) / len(rets)
        ud = fin[10] + fin[11]
        feat[s, 6] = fin[10] / ud if ud > 0 else 0.5
        def fmean(f):
            vals = [v for v in x[:, f] if math.isfinite(v)]
            return seqsum(vals) / len(vals) if vals else NAN
        feat[s, 7], feat[s, 8] = fmean(12), fmean(13)
        feat[s, 9] = fmean(16) - fmean(17)
        last = max([m for m in range(L) if math.isfinite(x[m, 18])], default=L - 1)
        feat[s, 10], feat[s, 11] = x[last, 18], x[last, 19]
        e = plain[2] + 1e-10
        vol, cnt = plain[8] + plain[9], plain[6] + plain[7]
        med = sorted(x[:, 2])[L // 2]
        micro[s] = [plain[4] / e, (plain[4] - plain[5]) / e, math.log(vol / cnt) if vol > 0 and cnt > 0 else NAN,
                    (plain[13] - plain[12]) / (plain[12] + plain[13] + 1e-10),
                    (plain[14] - plain[15]) / (plain[14] + plain[15] + 1e-10), plain[16] / L - plain[17] / L,
                    plain[8] / (vol + 1e-10), seqsum(v for v in x[:, 2] if v > med) / e]
    return feat, micro


GRID = ([4], ["hungarian", "overlap"], ["euclidean"], [-1.0, 0.5], [2])


@pytest.fixture(scope="module")
def cube():
    c = make_minute_cube(n_days=3, n_minutes=40, n_stocks=24, n_fields=34)
    c[1, 5:9, 3, 1] = NAN    # a gap in one stock's closes
    c[2, :, 7, 12] = NAN      # a stock without level-1 bid sizes on the last day
    c[2, 30:, 9, 18] = NAN    # last level-1 volumes from an earlier minute
    return c


def test_from_minute_equals_the_multi_segment_batch_on_the_derived_matrices(cube):
    bounds = [(0, 20), (20, 40), (5, 6)]
    out, names = q.theme_cluster_factors_from_minute(cube, ["am", "pm", "one"], bounds, *GRID, 3)
    segs = []
    for name, (a, b) in zip(["am", "pm", "one"], bounds):
        mats = [reference_segment_features(cube, d, a, b) for d in range(cube.shape[0])]
        segs.append((name, [m[0] for m in mats], [m[1] for m in mats]))
    ref, _ = q.theme_cluster_factors_batch_multi_segments(segs, *GRID, 1)
    assert same(out, ref)
    assert names == q.get_theme_cluster_factor_names(["am", "pm", "one"], *GRID[:5])
    assert out.shape == (24, 3 * 4 * 32)


def test_from_minute_repeats_and_empty_segments(cube):
    out, names = q.theme_cluster_factors_from_minute(cube, ["a", "b"], [(0, 40), (0, 40)], [3, 3], ["hungarian"],
                                                     ["euclidean"], [-1.0], [2], 0)
    assert same(out[:, :32], out[:, 32:64]) and same(out[:, :64], out[:, 64:])
    assert names[0].endswith("__a") and names[64].endswith("__b")
    empty, no_names = q.theme_cluster_factors_from_minute(cube, [], [], *GRID, 2)
    assert empty.shape == (24, 0) and no_names == []


@pytest.mark.parametrize("data, segments, bounds, error, message", [
    (np.zeros((2, 10, 3)), ["am"], [], ValueError, "4维"),
    (None, ["am"], [], ValueError, "segments和segment_bounds长度不一致"),
    (None, ["am"], [[0, 10]], TypeError, "tuple"),
    (None, ["am"], [(0, 10, 5)], ValueError, "length 2, but got tuple of length 3"),
    (None, "am", [(0, 10)], TypeError, "segments"),
    (None, ["am"], [(0, -1)], OverflowError, None),
    (None, ["am"], [(0, 41)], ValueError, "分钟范围无效"),
    (None, ["am"], [(40, 40)], ValueError, "分钟范围无效"),
    (None, ["am"], [(10, 5)], ValueError, "分钟范围无效"),
    (None, ["am"], [(0, 0)], ValueError, "分钟范围无效"),
    (np.zeros((1, 40, 3, 19)), ["am"], [(0, 10)], ValueError, "至少需要20列"),
    (np.zeros((0, 40, 3, 34)), ["am"], [(0, 10)], ValueError, "至少需要1天数据"),
    (np.zeros((1, 40, 3, 34), dtype=np.float32), ["am"], [(0, 10)], TypeError, "float64"),
])
def test_from_minute_input_errors(cube, data, segments, bounds, error, message):
    with pytest.raises(error, match=message):
        q.theme_cluster_factors_from_minute(cube if data is None else data, segments, bounds, *GRID, 1)


def reference_summary3(cube, day):
    """(ret, log_amt, net_flow) of the full-day segment as the expansion and the scatter read them."""
    blk = cube[day]
    out = []
    for s in range(blk.shape[1]):
        x = blk[:, s, :]
        opens = [v for v in x[:, 0] if v > 0]
        closes = [v for v in x[:, 1] if v > 0]
        add = lambda f: sum(max(v, 0.0) for v in x[:, f] if math.isfinite(v))
        a, b, v = add(4), add(6), add(7)
        ret = closes[-1] / opens[0] - 1 if opens and closes else NAN
        out.append([ret, math.log(a) if a > 0 else NAN, (b - v) / a if a > 0 else NAN])
    return np.array(out)


def test_scatter_coordinates_labels_and_centres(cube):
    c = cube.copy()
    c[-1, :, 2, 4] = NAN  # no amount at all: not clusterable
    coords, labels, centers, n = q.get_theme_cluster_scatter_3d(c, 5, 0)
    np.testing.assert_allclose(coords, reference_summary3(c, 2), rtol=1e-12)
    assert labels.dtype == np.int64 and labels[2] == -1
    assert n == 5 and centers.shape == (5, 3)
    frame = pd.DataFrame(coords[labels >= 0]).groupby(labels[labels >= 0]).mean()
    np.testing.assert_allclose(centers[frame.index], frame.to_numpy(), rtol=1e-12)
    # only the last day matters, and the pool size does not
    again = q.get_theme_cluster_scatter_3d(np.concatenate([cube[:1] * 2, c[1:]]), 5, 100)
    assert all(same(a, b) for a, b in zip((coords, labels, centers), again[:3]))
    big = q.get_theme_cluster_scatter_3d(c, 1000)
    assert big[3] == 23 and big[2].shape == (23, 3)
    empty = q.get_theme_cluster_scatter_3d(np.zeros((1, 5, 0, 34)))
    assert empty[0].shape == (0, 3) and empty[1].shape == (0,) and empty[3] == 0


CUBE_CHECKS = [
    (np.zeros((2, 10, 3)), {}, "4维"),
    (np.zeros((0, 10, 3, 33)), {}, "字段数不足，至少需要34列"),
    (np.zeros((0, 10, 3, 34)), {}, "minute_data至少需要1天数据"),
]


@pytest.mark.parametrize("fn, data, kwargs, message", [
    *[(q.compute_theme_feature_expansion_from_minute, *c) for c in CUBE_CHECKS],
    *[(q.get_theme_cluster_scatter_3d, *c) for c in CUBE_CHECKS],
    (q.compute_theme_feature_expansion_from_minute, np.zeros((0, 10, 3, 34)), {"summary_dim": 5},
     "summary_dim必须是3、7或17"),
    (q.compute_theme_feature_expansion_from_minute, np.zeros((0, 10, 3, 33)), {"summary_dim": 5}, "34列"),
])
def test_expansion_and_scatter_input_checks(fn, data, kwargs, message):
    with pytest.raises(ValueError, match=message):
        fn(data, **kwargs)


def test_expansion_plain_defaults_refuse_none():
    with pytest.raises(TypeError):
        q.compute_theme_feature_expansion_from_minute(np.zeros((1, 5, 2, 34)), None)
    with pytest.raises(TypeError):
        q.get_theme_cluster_scatter_3d(np.zeros((1, 5, 2, 34)), 3, None)


def test_expansion_layout_and_thread_independence(cube):
    ref = q.compute_theme_feature_expansion_from_minute(cube, 4, 17)
    groups, scalars, group_names, scalar_names = ref
    assert len(groups) == 16 and len(scalars) == 52
    assert sum(g.shape[1] for g in groups) == 95 and all(g.shape[0] == 24 for g in groups)
    assert group_names[0] == "ret_vs_theme_path_8" and scalar_names[-1] == "close_confirm_x_yesterday_theme_return"
    for n_threads in (0, 50):
        again = q.compute_theme_feature_expansion_from_minute(cube, 4, 17, n_threads)
        assert all(same(a, b) for a, b in zip(groups + scalars, again[0] + again[1]))
    for dim in (3, 7):
        other = q.compute_theme_feature_expansion_from_minute(cube, 4, dim, 2)
        assert other[2] == group_names and other[3] == scalar_names
        assert [a.shape for a in other[0]] == [a.shape for a in groups]
    # indicators and the consistency score take their fixed values wherever written
    for i, allowed in ((31, {0.0, 1.0}), (41, {0.0, 1.0}), (45, {0.0, 0.25, 0.5, 0.75, 1.0})):
        written = scalars[i][~np.isnan(scalars[i])]
        assert len(written) and set(written) <= allowed
    # the soft membership: probabilities of the five nearest themes, nearest first
    d, p = groups[7][:, :4], groups[8][:, :4]
    assert np.isnan(groups[7][:, 4]).all()
    assert (np.diff(d, axis=1) >= 0).all() and (np.diff(p, axis=1) <= 0).all()


def test_expansion_exclusions_and_single_day(cube):
    c = cube.copy()
    c[-1, :, 4, 4] = NAN          # stock 4: no amount today, so no full-day theme
    c[-1, :30, 5, 1] = NAN        # stock 5: no close in the opening 30 minutes
    c[-2, 10:, 6, 4] = NAN        # stock 6: no amount in yesterday's closing segment
    groups, scalars, _, _ = q.compute_theme_feature_expansion_from_minute(c, 4, 3, 2)
    assert all(np.isnan(g[4]).all() for g in groups) and all(np.isnan(s[4]) for s in scalars)
    assert all(np.isfinite(g[5]).any() for g in groups[:10]) and all(np.isnan(g[5]).all() for g in groups[10:])
    assert np.isnan([s[5] for s in scalars[26:]]).all() and np.isfinite(scalars[0][5])
    assert np.isnan([s[6] for s in scalars[10:17] + scalars[47:]]).all()
    assert np.isfinite([s[6] for s in scalars[26:47]]).all()
    one_day = q.compute_theme_feature_expansion_from_minute(c[-1:], 4, 3, 2)[1]
    assert np.isnan(np.concatenate(one_day[10:17] + one_day[47:])).all()
    assert np.isfinite(one_day[0][np.arange(24) != 4]).all()


def test_expansion_short_days_and_single_theme(cube):
    short = cube[:, :20]
    groups, scalars, _, _ = q.compute_theme_feature_expansion_from_minute(short, 4, 7, 1)
    np.testing.assert_array_equal(groups[11][:, 4:], 0.0)  # opening and closing are the same minutes
    np.testing.assert_array_equal(groups[12][:, 2:], 0.0)
    groups, scalars, _, _ = q.compute_theme_feature_expansion_from_minute(cube, 1, 17, 1)
    assert np.isnan(groups[7][:, 1:]).all() and (groups[8][:, 0] == 1).all()
    assert (groups[9] == 0).all()
    assert np.isnan(scalars[21]).all() and np.isnan(scalars[22]).all()
    assert (scalars[24] == 0).all() and (scalars[25] == 0).all()
    assert all(math.copysign(1.0, v) == -1.0 and v == 0 for v in scalars[23])
    empty = q.compute_theme_feature_expansion_from_minute(np.zeros((2, 5, 0, 34)))
    assert [g.shape for g in empty[0]][:2] == [(0, 8), (0, 8)] and empty[1][0].shape == (0,)
    assert len(empty[2]) == 16 and len(empty[3]) == 52
