"""Cross-sectional analytics: top-k correlation statistics, difference matrices, column correlations,
correlation-difference features, vector similarities, factor grouping and rank correlation by date."""
import math

import numpy as np
import pytest
from scipy import stats

import quelvan

NAN = float("nan")
EPS = 2.0**-52


def nan_equal(a, b):
    return np.array_equal(np.asarray(a), np.asarray(b), equal_nan=True)


# ---------------------------------------------------------------- topk_corr_matrix


def reference_topk(sel, cor, rank_start, rank_end, window, top_n, largest):
    t_n, s_n = sel.shape
    mean, top, skew = (np.full((t_n, s_n), NAN) for _ in range(3))
    for t in range(window - 1, t_n):
        cand = [s for s in range(s_n) if not math.isnan(sel[t, s])]
        cand.sort(key=lambda s: -sel[t, s] if largest else sel[t, s])
        chosen = cand[rank_start:min(len(cand), rank_end)]
        win = cor[t - window + 1:t + 1]
        usable = [j for j in chosen if np.sum(~np.isnan(win[:, j])) >= 2]
        if not usable:
            continue
        for s in range(s_n):
            x = win[:, s]
            if not np.any(np.isnan(x)) and np.sum(x * x) - x.sum() * (x.sum() / window) <= EPS:
                continue
            corr = []
            for j in usable:
                y = win[:, j]
                ok = ~(np.isnan(x) | np.isnan(y))
                if ok.sum() < 2:
                    continue
                xs, ys = x[ok], y[ok]
                m = len(xs)
                d = math.sqrt((np.sum(ys * ys) - ys.sum() ** 2 / m) * (np.sum(xs * xs) - xs.sum() ** 2 / m))
                if not d > EPS:
                    continue
                corr.append(min(1.0, max(-1.0, (np.sum(xs * ys) - ys.sum() * xs.sum() / m) / d)))
            if not corr:
                continue
            c = np.array(corr)
            mean[t, s] = c.mean()
            top[t, s] = np.sort(c)[::-1][:top_n].mean()
            if len(c) >= 3 and np.var(c) > EPS:
                skew[t, s] = stats.skew(c)
    return mean, top, skew


@pytest.mark.parametrize("rank_start,rank_end,window,top_n,largest", [
    (0, 5, 10, 3, True), (2, 6, 8, 2, False), (0, 100, 6, 50, True), (3, 4, 5, 1, True),
])
def test_topk_matches_a_direct_computation(rank_start, rank_end, window, top_n, largest):
    rng = np.random.default_rng(rank_end + window)
    sel = rng.standard_normal((40, 12))
    cor = rng.standard_normal((40, 12)) + 0.3 * rng.standard_normal((40, 1))
    sel[rng.random(sel.shape) < 0.15] = NAN
    cor[rng.random(cor.shape) < 0.1] = NAN
    cor[:, 4] = 1.0  # a constant window: NaN as a target, nothing as a selected stock
    got = quelvan.topk_corr_matrix(sel, cor, rank_start, rank_end, window, top_n, largest)
    want = reference_topk(sel, cor, rank_start, rank_end, window, top_n, largest)
    for g, w in zip(got, want):
        assert g.shape == (40, 12)
        np.testing.assert_allclose(g, w, rtol=1e-9, atol=1e-12, equal_nan=True)
    assert np.all(np.isnan(got[0][: window - 1]))
    assert np.all(np.isnan(got[0][:, 4]))


def test_topk_errors_and_degenerate_inputs():
    a = np.ones((6, 5))
    with pytest.raises(ValueError, match="^select_matrix和corr_matrix的shape必须相同$"):
        quelvan.topk_corr_matrix(np.ones((240, 50)), np.ones((240, 49)), 0, 2, 5, 1, True)
    for args in [(0, 2, 1, 1), (2, 2, 5, 1), (3, 1, 5, 1)]:
        with pytest.raises(ValueError, match="^需要rank_start < rank_end，且window必须>=2$"):
            quelvan.topk_corr_matrix(a, a, *args, True)
    with pytest.raises(ValueError, match="top_n"):
        quelvan.topk_corr_matrix(a, a, 0, 2, 3, 0, True)
    with pytest.raises(TypeError):
        quelvan.topk_corr_matrix(a, a, 0, 2, 3, 1, 1)
    with pytest.raises(OverflowError):
        quelvan.topk_corr_matrix(a, a, -1, 2, 3, 1, True)
    rng = np.random.default_rng(1)
    x = rng.standard_normal((6, 5))
    assert all(np.all(np.isnan(o)) for o in quelvan.topk_corr_matrix(x, x, 0, 2, 7, 1, True))
    huge = quelvan.topk_corr_matrix(x, x, 0, 2**62, 3, 2**62, True)  # ranges far beyond the stocks
    assert not np.all(np.isnan(huge[0]))
    sel = x.copy()
    sel[4] = NAN
    sel[5, 1:] = NAN  # one candidate: rank_start 1 leaves nothing
    out = quelvan.topk_corr_matrix(sel, x, 1, 3, 3, 1, True)
    assert np.all(np.isnan(out[0][4:])) and not np.all(np.isnan(out[0][3]))


def test_topk_with_few_correlations():
    rng = np.random.default_rng(2)
    x = rng.standard_normal((12, 6))
    mean, top, skew = quelvan.topk_corr_matrix(x, x, 0, 2, 6, 10, True)
    rows = slice(5, None)
    assert nan_equal(mean[rows], top[rows])  # top_n beyond N averages all of them
    assert np.all(np.isnan(skew))  # at most two correlations


def test_topk_nan_correlation_propagates_without_fault():
    x = np.random.default_rng(3).standard_normal((10, 5))
    cor = x.copy()
    cor[6, 2] = np.inf  # a complete window holding infinity yields a NaN correlation
    mean, top, _ = quelvan.topk_corr_matrix(x, cor, 0, 5, 4, 2, True)
    assert np.isnan(mean[6, 2]) and np.isnan(top[6, 2])


# ---------------------------------------------------------------- difference_matrix

DIFF = [quelvan.difference_matrix, quelvan.difference_matrix_memory_efficient]


@pytest.mark.parametrize("fn", DIFF)
def test_difference_matrix(fn):
    assert np.array_equal(fn(np.array([1.0, 2.0, 4.0])), [[0, -1, -3], [1, 0, -2], [3, 2, 0]])
    x = np.random.default_rng(0).standard_normal(300)
    assert np.array_equal(fn(x), np.subtract.outer(x, x))
    assert fn(np.array([])).shape == (0, 0)
    y = np.array([1.0, NAN, 3.0, np.inf])
    d = fn(y)
    assert np.all(np.isnan(d[1])) and np.all(np.isnan(d[:, 1])) and np.isnan(d[3, 3])


@pytest.mark.parametrize("fn", DIFF)
@pytest.mark.parametrize("view", [lambda a: a[::2], lambda a: a[::-1]])
def test_difference_matrix_needs_contiguous_data(fn, view):
    with pytest.raises(TypeError, match="^The given array is not contiguous$"):
        fn(view(np.arange(10.0)))


# ---------------------------------------------------------------- column_correlation_fast / _batch

COLCORR = [quelvan.column_correlation_fast, quelvan.column_correlation_batch]


@pytest.mark.parametrize("fn", COLCORR)
def test_column_correlation_matches_numpy(fn):
    rng = np.random.default_rng(5)
    a = rng.standard_normal((19, 19))
    b = a + rng.standard_normal((19, 19))
    a[rng.random(a.shape) < 0.1] = NAN
    b[rng.random(b.shape) < 0.1] = NAN
    b[:, 3] = a[:, 3]
    b[:, 4] = -a[:, 4]
    a[:, 6] = 2.0
    a[2, 7] = np.inf
    got = fn(a, b[:, :].copy(order="F"))
    for k in range(19):
        ok = ~(np.isnan(a[:, k]) | np.isnan(b[:, k]))
        if k in (6, 7):
            assert math.isnan(got[k])
            continue
        assert got[k] == pytest.approx(np.corrcoef(a[ok, k], b[ok, k])[0, 1], rel=1e-12)
    assert got[3] <= 1.0 and got[3] == pytest.approx(1.0) and got[4] >= -1.0 and got[4] == pytest.approx(-1.0)
    assert nan_equal(quelvan.column_correlation_fast(a, b), quelvan.column_correlation_batch(a, b))


@pytest.mark.parametrize("fn", COLCORR)
def test_column_correlation_shapes(fn):
    with pytest.raises(ValueError, match=r"^输入数组形状必须相同，got \[3, 4\] and \[4, 4\]$"):
        fn(np.ones((3, 4)), np.ones((4, 4)))
    with pytest.raises(ValueError, match=r"^输入数组必须是n×n的二维数组，got shape \[3, 4\]$"):
        fn(np.ones((3, 4)), np.ones((3, 4)))
    assert fn(np.empty((0, 0)), np.empty((0, 0))).shape == (0,)
    one_row = np.array([[1.0, NAN], [NAN, 2.0]])
    assert np.all(np.isnan(fn(one_row, one_row)))


# ---------------------------------------------------------------- compute_corr_diff_features


def corr_diff_inputs(n, r, seed):
    rng = np.random.default_rng(seed)
    base = np.corrcoef(rng.standard_normal((n * r, 3 * n * r)))
    small = np.corrcoef(rng.standard_normal((n, 4 * n)))
    return base, small


def quantile_iqr(v):
    return np.percentile(v, 75) - np.percentile(v, 25)


@pytest.mark.parametrize("n,r", [(6, 3), (10, 2), (9, 7), (40, 1)])
def test_corr_diff_features_against_numpy(n, r):
    large, small = corr_diff_inputs(n, r, seed=n * r)
    feats, per = quelvan.compute_corr_diff_features(large, small, r)
    assert isinstance(feats, list) and len(feats) == 37 and per.shape == (n, 16)
    blocks = large.reshape(n, r, n, r).transpose(0, 2, 1, 3).reshape(n, n, r * r)
    mean = blocks.mean(axis=2)
    d = mean - small
    std = np.sqrt(np.maximum(np.mean(blocks**2, axis=2) - mean**2, 0))
    iqr = np.array([[quantile_iqr(blocks[i, j]) for j in range(n)] for i in range(n)])
    e = n // 8
    central = np.zeros((n, n), dtype=bool)
    central[e:n - e, e:n - e] = True
    checks = {
        0: np.mean(np.abs(d)), 2: np.max(np.abs(d)), 3: np.mean(np.abs(d) > 0.1), 5: np.mean(std),
        6: np.max(std), 7: np.mean(blocks.max(2) - blocks.min(2)), 9: np.mean(iqr),
        18: 1.0, 24: np.mean(d > 0), 25: np.mean(d < 0), 28: 0.0, 29: 0.0, 30: 0.0,
        32: np.mean(np.abs(d[central])), 34: np.mean(np.abs(d / (np.abs(small) + 0.1))),
        35: np.std(d / (np.abs(small) + 0.1)),
    }
    for pos, want in checks.items():
        assert feats[pos] == pytest.approx(want, rel=1e-9, abs=1e-12), pos
    if n < 8:
        assert feats[31] == 0.0 and feats[33] == 0.0
    for i in range(n):
        col_corr = np.corrcoef(mean[:, i], small[:, i])[0, 1]
        assert per[i, 0] == pytest.approx(col_corr, rel=1e-9)
        assert per[i, 1] == pytest.approx(np.mean(np.abs(d[:, i])), rel=1e-12)
        assert per[i, 12] == pytest.approx(quantile_iqr(small[:, i]), rel=1e-12, abs=1e-15)
        assert per[i, 13] == 0.0
        assert per[i, 7] == pytest.approx(np.mean(np.abs(small[:, i]) < 0.05))
        segs = max(r, 2)
        if segs > n:
            assert per[i, 15] == 0.0
        else:
            length = n // segs
            y = small[: segs * length, i].reshape(segs, length).mean(axis=1)
            assert per[i, 15] == pytest.approx(np.corrcoef(np.arange(segs), y)[0, 1], rel=1e-9)
    if r == 1:
        assert feats[14] == feats[15] == feats[16] == feats[17] == 0.0
        assert np.all(per[:, 14] == 0.0)


def test_corr_diff_features_reject_unusable_inputs():
    large, small = corr_diff_inputs(4, 3, seed=1)
    with pytest.raises(ValueError, match="small_corr"):
        quelvan.compute_corr_diff_features(large, np.empty((0, 0)), 3)
    with pytest.raises(ValueError, match="ratio"):
        quelvan.compute_corr_diff_features(large, small, 0)
    with pytest.raises(ValueError, match="large_corr"):
        quelvan.compute_corr_diff_features(np.ascontiguousarray(large[:11, :11]), small, 3)
    with pytest.raises(ValueError, match="small_corr"):
        quelvan.compute_corr_diff_features(large, small[:, :3].copy(), 3)
    with pytest.raises(ValueError, match="NaN"):  # a block of 36 values must be sorted
        big_large, big_small = corr_diff_inputs(2, 6, seed=2)
        big_large[1, 1] = NAN
        quelvan.compute_corr_diff_features(big_large, big_small, 6)
    with pytest.raises(OverflowError):
        quelvan.compute_corr_diff_features(large, small, -1)
    bad = large.copy()
    bad[0, 0] = NAN  # a block of 9 values sorts by insertion: no error, NaN propagates
    feats, _ = quelvan.compute_corr_diff_features(bad, small, 3)
    assert math.isnan(feats[0])


def test_corr_diff_features_refuse_caller_input_with_ordinary_errors():
    # Layout and empty inputs are the caller's mistakes: TypeError / ValueError, never the fault exception.
    large, small = corr_diff_inputs(3, 2, seed=3)
    with pytest.raises(TypeError, match="large_corr.*C-contiguous"):
        quelvan.compute_corr_diff_features(np.asfortranarray(large), np.asfortranarray(small), 2)
    with pytest.raises(TypeError, match="small_corr.*C-contiguous"):
        quelvan.compute_corr_diff_features(large, np.asfortranarray(small), 2)
    with pytest.raises(TypeError, match="large_corr.*C-contiguous"):
        quelvan.compute_corr_diff_features(large[:, ::2], small, 1)
    for empty_large, empty_small in [(np.zeros((0, 12)), np.zeros((0, 12))), (large, np.zeros((0, 12))),
                                     (np.zeros((0, 12)), small)]:
        with pytest.raises(ValueError):
            quelvan.compute_corr_diff_features(empty_large, empty_small, 2)


# ---------------------------------------------------------------- vector similarities


def test_cosine_and_norm_products_match_numpy():
    rng = np.random.default_rng(6)
    pts = rng.standard_normal((3, 25))
    pts[:, 4] = 0.0
    longer = np.zeros(50)
    longer[::2] = pts[0]
    p, c = quelvan.vector_similarity_matrices(longer[::2], pts[1], pts[2])
    norms = np.linalg.norm(pts, axis=0)
    with np.errstate(invalid="ignore"):
        want_c = (pts.T @ pts) / np.outer(norms, norms)
    want_c[4, :] = want_c[:, 4] = 0.0
    np.testing.assert_allclose(c, want_c, rtol=1e-13, atol=1e-15)
    np.testing.assert_allclose(p, np.outer(norms, norms), rtol=1e-15)
    assert np.array_equal(c, c.T) and np.array_equal(p, p.T)
    assert np.array_equal(quelvan.cosine_similarity_matrix(pts[0], pts[1], pts[2]), c)


def test_vector_similarity_cases():
    p, c = quelvan.vector_similarity_matrices(np.array([1.0, 0.0, 1.0, 2.0]), np.array([0.0, 2.0, 1.0, 2.0]),
                                              np.zeros(4))
    assert c[0, 1] == 0.0 and p[0, 1] == 2.0 and c[2, 3] == pytest.approx(1.0)
    for fn in (quelvan.vector_similarity_matrices, quelvan.cosine_similarity_matrix):
        with pytest.raises(ValueError, match="^输入数组长度不相等: arr1=3, arr2=3, arr3=2$"):
            fn(np.ones(3), np.ones(3), np.ones(2))
        with pytest.raises(TypeError, match="arr2"):
            fn(np.ones(3), np.ones((3, 1)), np.ones(3))
    empty = quelvan.vector_similarity_matrices(np.array([]), np.array([]), np.array([]))
    assert empty[0].shape == empty[1].shape == (0, 0)
    _, c = quelvan.vector_similarity_matrices(np.array([NAN, 1.0, 0.0]), np.ones(3) * [1, 1, 0], np.zeros(3))
    assert np.isnan(c[0, 0]) and np.isnan(c[0, 1]) and c[0, 2] == 0.0


# ---------------------------------------------------------------- factor grouping and correlation by date


def groups_of(factors, groups_num):
    return quelvan.factor_grouping(np.zeros(len(factors), dtype=np.int64), np.asarray(factors, float), groups_num)


@pytest.mark.parametrize("count,groups_num,sizes", [
    (25, 10, [3] * 8 + [1, 0]), (14, 10, [1] * 9 + [5]), (5, 10, [1] * 5 + [0] * 5), (10, 3, [3, 3, 4]),
])
def test_group_sizes(count, groups_num, sizes):
    factors = np.random.default_rng(count).permutation(count).astype(float)
    g = groups_of(factors, groups_num)
    assert g.dtype == np.int32
    assert [int(np.sum(g == k)) for k in range(1, groups_num + 1)] == sizes
    order = np.argsort(factors)
    assert np.all(np.diff(g[order]) >= 0)  # lowest factors in group 1


def test_grouping_rules():
    assert list(groups_of([3.0, NAN, 1.0, np.inf, 1.0, 1.0], 2)) == [2, 0, 1, 2, 1, 1]  # infinity sorts last
    assert list(groups_of([1.0, 1.0, 1.0, 1.0], 2)) == [1, 1, 2, 2]  # equal values: the earlier row lower
    assert list(groups_of([1.0, 2.0], 0)) == [0, 0]
    assert quelvan.factor_grouping(np.array([], dtype=np.int64), np.array([])).shape == (0,)
    dates = np.array([2, 1, 2, 1, 2, 1], dtype=np.int64)
    g = quelvan.factor_grouping(dates, np.array([5.0, 1.0, 4.0, 3.0, 6.0, 2.0]), 3)
    assert list(g) == [2, 1, 1, 3, 3, 2]
    with pytest.raises(ValueError, match="^dates and factors must have the same length$"):
        quelvan.factor_grouping(dates, np.ones(5))
    with pytest.raises(TypeError):
        quelvan.factor_grouping(dates, np.ones(6), None)
    with pytest.raises(OverflowError):
        quelvan.factor_grouping(dates, np.ones(6), -1)
    with pytest.raises(TypeError):
        quelvan.factor_grouping(dates[::2], np.ones(3))
    with pytest.raises(TypeError):
        quelvan.factor_grouping(dates.astype(np.int32), np.ones(6))


def test_rank_correlation_by_date_matches_scipy():
    rng = np.random.default_rng(9)
    n = 600
    dates = rng.choice([20240105, 20240103, 20240104, 20240102], n).astype(np.int64)
    fac = np.round(rng.standard_normal(n), 1)  # ties
    ret = 0.3 * fac + rng.standard_normal(n)
    ret[rng.random(n) < 0.05] = NAN
    fac[rng.random(n) < 0.05] = NAN
    d, full, low, high = quelvan.factor_correlation_by_date(dates, ret, fac)
    assert list(d) == [20240102, 20240103, 20240104, 20240105]
    for k, day in enumerate(d):
        keep = (dates == day) & ~np.isnan(ret) & ~np.isnan(fac)
        r, f = ret[keep], fac[keep]
        med = np.median(f)
        assert full[k] == pytest.approx(stats.spearmanr(r, f)[0], rel=1e-12)
        assert low[k] == pytest.approx(stats.spearmanr(r[f < med], f[f < med])[0], rel=1e-12)
        assert high[k] == pytest.approx(stats.spearmanr(r[f > med], f[f > med])[0], rel=1e-12)


def test_rank_correlation_by_date_cases():
    d64 = lambda *v: np.array(v, dtype=np.int64)
    out = quelvan.factor_correlation_by_date(d64(1, 1, 1), np.array([1.0, 3.0, 2.0]), np.array([1.0, 2.0, 3.0]))
    assert np.isnan(out[2][0]) and np.isnan(out[3][0]) and out[1][0] == pytest.approx(0.5)
    up = quelvan.factor_correlation_by_date(d64(7, 7, 7, 7), np.arange(1.0, 5.0), np.arange(1.0, 5.0))
    assert [up[1][0], up[2][0], up[3][0]] == [1.0, 1.0, 1.0]
    down = quelvan.factor_correlation_by_date(d64(7, 7, 7, 7), np.arange(4.0, 0.0, -1), np.arange(1.0, 5.0))
    assert [down[1][0], down[2][0], down[3][0]] == [-1.0, -1.0, -1.0]
    flat = quelvan.factor_correlation_by_date(d64(3, 3, 3), np.ones(3), np.arange(3.0))
    assert np.isnan(flat[1][0])
    mixed = quelvan.factor_correlation_by_date(d64(5, 4, 4, 6), np.array([1.0, NAN, 2.0, 3.0]), np.ones(4))
    assert list(mixed[0]) == [4, 5, 6] and all(np.isnan(a).all() for a in mixed[1:])
    empty = quelvan.factor_correlation_by_date(d64(), np.array([]), np.array([]))
    assert [a.shape for a in empty] == [(0,)] * 4 and empty[0].dtype == np.int64
    with pytest.raises(ValueError, match="^dates, ret, and fac must have the same length$"):
        quelvan.factor_correlation_by_date(d64(1, 2), np.ones(2), np.ones(3))


def test_lengths_without_memory_behind_them_are_refused():
    # Zero-stride views claim lengths whose products no memory could hold.
    huge = np.broadcast_to(np.float64(1.0), (2**33,))
    for fn in (quelvan.vector_similarity_matrices, quelvan.cosine_similarity_matrix):
        with pytest.raises(MemoryError):
            fn(huge, huge, huge)
    wide = np.broadcast_to(np.float64(1.0), (0, 2**33))
    for fn in (quelvan.fast_correlation_matrix, quelvan.fast_correlation_matrix_v2):
        with pytest.raises(MemoryError):
            fn(wide, min_periods=0)
    with pytest.raises(MemoryError):
        quelvan.rolling_correlation_mean(wide, 3)
