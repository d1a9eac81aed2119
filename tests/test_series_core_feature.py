"""Rolling window core feature (four members) and local correlation."""

import math

import numpy as np
import pytest

import quelvan as qv

EPS = 2.220446049250313e-16
NAN = math.nan


def same(a, b):
    np.testing.assert_array_equal(np.asarray(a), np.asarray(b))


# ---------------------------------------------------------------- transcription of the rules


def pair_sums(t, o, skip=None, blocked=False):
    def acc(offsets, s):
        for i in offsets:
            if i == skip or math.isnan(t[i]) or math.isnan(o[i]):
                continue
            s[0] += 1
            s[1] += t[i]
            s[2] += o[i]
            s[3] += t[i] * t[i]
            s[4] += o[i] * o[i]
            s[5] += t[i] * o[i]
        return s

    u = len(t)
    if not blocked:
        return acc(range(u), [0, 0.0, 0.0, 0.0, 0.0, 0.0])
    s = [0, 0.0, 0.0, 0.0, 0.0, 0.0]
    i = 0
    while i + 4 <= u:
        b = acc(range(i, i + 4), [0, 0.0, 0.0, 0.0, 0.0, 0.0])
        s = [x + y for x, y in zip(s, b)]
        i += 4
    return acc(range(i, u), s)


def corr_reference(s):
    c, st, so, stt, soo, sto = s
    if c < 2:
        return None
    vt, vo = c * stt - st * st, c * soo - so * so
    if abs(vt) < EPS or abs(vo) < EPS:
        return None
    r = (c * sto - st * so) / (math.sqrt(vo) * math.sqrt(vt)) if vo >= 0 and vt >= 0 else NAN
    r = r if r >= -1 else -1.0
    return min(r, 1.0)


def corr_ultra(s):
    c, st, so, stt, soo, sto = s
    if c < 2:
        return None
    d = 1e-12
    vt, vo = c * stt - st * st, c * soo - so * so
    if abs(vo) < d and abs(vt) < d:
        return 1.0 if abs(st / c - so / c) < d else 0.0
    if abs(vo) < d or abs(vt) < d or vt * vo <= 0:
        return 0.0
    r = (c * sto - st * so) / math.sqrt(vt * vo)
    if math.isnan(r):
        r = 0.0
    return min(max(r, -1.0), 1.0)


def two_pass_std(w):
    vals = [x for x in w if not math.isnan(x)]
    if not vals:
        return 0, NAN
    mean = sum(vals) / len(vals)
    if len(vals) == 1:
        return 1, 0.0
    ss = 0.0
    for x in vals:
        ss += (x - mean) * (x - mean)
    return len(vals), math.sqrt(ss / len(vals))


def one_pass_ok(w, skip=None):
    vals = [x for i, x in enumerate(w) if i != skip and not math.isnan(x)]
    if len(vals) < 2:
        return False, False
    s = ss = 0.0
    for x in vals:
        s += x
        ss += x * x
    mean = s / len(vals)
    var = ss / len(vals) - mean * mean
    std = math.sqrt(var) if var > EPS else 0.0
    return std > EPS, var > EPS and math.sqrt(var) > EPS


def rms(b, m):
    if len(b) != len(m) or not b:
        return NAN
    s = 0.0
    for x, y in zip(b, m):
        s += (x - y) ** 2
    return math.sqrt(s / len(b))


def ultra_importance(b, m):
    if len(b) != len(m) or not b:
        return NAN
    a = q = 0.0
    cnt = 0
    for x, y in zip(b, m):
        d = x - y
        if abs(d) > 1e-12:
            a += abs(d)
            q += d * d
            cnt += 1
    return 0.0 if cnt == 0 else 0.7 * (a / cnt) + 0.3 * math.sqrt(q / cnt)


def reference_core(values, u, member):
    v = list(values)
    n = len(v)
    m = n - u + 1
    wins = [v[k:k + u] for k in range(m)]
    core, minor = [NAN] * n, [NAN] * n
    if member == "reference":
        partner = [two_pass_std(w)[0] >= 2 and two_pass_std(w)[1] > EPS for w in wins]
    elif member == "optimized":
        partner = [one_pass_ok(w)[0] for w in wins]
    else:
        partner = [True] * m
    corr = corr_ultra if member == "ultra" else corr_reference
    for k in range(m):
        def build(skip, blocked=False):
            out = []
            if member == "optimized" and (not partner[k] or (skip is not None and not one_pass_ok(wins[k], skip)[1])):
                return out
            for j in range(m):
                if j == k or not partner[j]:
                    continue
                r = corr(pair_sums(wins[k], wins[j], skip, blocked))
                if r is not None:
                    out.append(r)
            return out

        base = build(None, blocked=(member == "simd"))
        measure = ultra_importance if member == "ultra" else rms
        imp = [measure(base, build(p)) for p in range(u)]
        ok = [p for p in range(u) if not math.isnan(imp[p])]
        if ok:
            lo = min(ok, key=lambda p: (imp[p], p))
            hi = min(ok, key=lambda p: (-imp[p], p))
            core[k + u - 1], minor[k + u - 1] = wins[k][lo], wins[k][hi]
    return core, minor


MEMBERS = {
    "reference": qv.rolling_window_core_feature,
    "simd": qv.rolling_window_core_feature_simd,
    "optimized": qv.rolling_window_core_feature_optimized,
    "ultra": qv.rolling_window_core_feature_ultra,
}


def series(seed, n, nan_at=(), flat_at=None):
    rng = np.random.default_rng(seed)
    v = np.round(np.cumsum(rng.normal(size=n)), 2)
    if flat_at is not None:
        v[flat_at:flat_at + 6] = 3.33
    v[list(nan_at)] = np.nan
    return v


# ---------------------------------------------------------------- core feature


@pytest.mark.parametrize("member", list(MEMBERS))
@pytest.mark.parametrize("n, u, nan_at, flat_at", [
    (30, 5, (), None),
    (28, 3, (7,), 15),
    (26, 8, (4, 20), None),  # blocks of four change the last bits from 8 offsets on
    (24, 9, (), 3),
    (12, 2, (5,), None),
])
def test_core_feature_matches_transcription(member, n, u, nan_at, flat_at):
    v = series(n * u, n, nan_at, flat_at)
    core, minor = MEMBERS[member](v, u)
    ref_core, ref_minor = reference_core(v, u, member)
    same(core, ref_core)
    same(minor, ref_minor)


@pytest.mark.parametrize("member", list(MEMBERS))
def test_core_feature_layout(member):
    f = MEMBERS[member]
    v = series(1, 40)
    core, minor = f(v)
    assert core.shape == minor.shape == (40,)
    assert np.isnan(core[:4]).all() and np.isnan(minor[:4]).all()
    same(f(v, None)[0], core)
    same(f(v[::2], 4)[0], f(v[::2].copy(), 4)[0])
    # a single window has no partner
    same(f(v[:5], 5)[0], [NAN] * 5)
    with pytest.raises(ValueError, match="^窗口大小必须至少为2$"):
        f(v, 1)
    with pytest.raises(ValueError, match="^窗口大小不能超过序列长度$"):
        f(np.empty(0))
    with pytest.raises(OverflowError):
        f(v, -1)


def test_flat_windows_of_3_33_partner_but_12_01_do_not():
    # five equal values: 3.33 keeps a rounding residue above epsilon, 12.01 does not
    assert two_pass_std([3.33] * 5)[1] > EPS
    assert two_pass_std([12.01] * 5)[1] == 0.0
    rng = np.random.default_rng(7)
    head, tail = rng.normal(size=12), rng.normal(size=12)
    target = list(head[:5])
    # the residue window even correlates: c*sum(x^2) - sum(x)^2 stays above epsilon
    assert corr_reference(pair_sums(target, [3.33] * 5)) is not None
    for flat in (3.33, 12.01):
        v = np.concatenate([head, [flat] * 5, tail])
        for member in MEMBERS:
            same(MEMBERS[member](v, 5)[0], reference_core(v, 5, member)[0])


def test_when_masking_changes_nothing_the_first_offset_wins():
    # every window of a straight line correlates 1 with every other, with or without an offset:
    # the ultra member scores every offset 0 (not NaN), so core and minor are both offset 0
    v = np.arange(12.0) * 0.5 + 1.0
    core, minor = qv.rolling_window_core_feature_ultra(v, 4)
    same(core[3:], v[:9])
    same(minor[3:], v[:9])


def test_nan_offset_scores_zero_and_becomes_the_core():
    v = series(11, 30)
    v[12] = np.nan
    core = qv.rolling_window_core_feature(v, 5)[0]
    same(core, reference_core(v, 5, "reference")[0])
    assert np.isnan(core[12:17]).any()


def test_optimized_rejects_flat_targets():
    v = np.concatenate([series(5, 10), [2.0] * 6, series(6, 10)])
    core = qv.rolling_window_core_feature_optimized(v, 5)[0]
    assert np.isnan(core[14:16]).all()  # windows made only of 2.0


# ---------------------------------------------------------------- local correlation


def reference_local(prices, volumes, w):
    n = len(prices)
    out = np.full((n, 12), np.nan)
    valid, info = {}, {}
    for p in range(w - 1, n):
        win = list(prices[p - w + 1:p + 1])
        if any(math.isnan(x) for x in win):
            continue
        s = 0.0
        for x in win:
            s += x
        mean = s / w
        ss = 0.0
        for x in win:
            ss += (x - mean) * (x - mean)
        sigma = math.sqrt(ss / w)
        if not sigma > EPS:
            continue
        valid[p] = True
        info[p] = (win, s, sigma)

    def score(a, b):
        xa, sa, ga = info[a]
        xb, sb, gb = info[b]
        dot = 0.0
        for x, y in zip(xa, xb):
            dot += x * y
        return (w * dot - sa * sb) / (w * w * ga * gb)

    def vsum(a, b):
        s = 0.0
        for t in range(a, b + 1):
            s += volumes[t]
        return s

    def extremes(cands, i):
        jmax = jmin = None
        for j in cands:
            sc = score(i, j)
            if jmax is None or sc > score(i, jmax):
                jmax = j
            if jmin is None or sc < score(i, jmin):
                jmin = j
        return jmax, jmin

    for i in range(w, n):
        if i not in valid:
            continue
        if i + w <= n - 1:
            jmax, jmin = extremes([j for j in range(i + w, n) if j in valid], i)
            if jmax is not None:
                out[i, :4] = [jmax - i, vsum(i + 1, jmax), jmin - i, vsum(i + 1, jmin)]
                out[i, 4] = 0
                if jmax - i >= 2 * w:
                    _, k = extremes([k for k in range(i + w, jmax - w + 1) if k in valid], i)
                    if k is not None:
                        out[i, 4:6] = [k - i, vsum(i + 1, k)]
        jmax, jmin = extremes([j for j in range(i - w, w - 2, -1) if j in valid], i)
        if jmax is not None:
            out[i, 6:10] = [i - jmax, vsum(jmax, i - 1), i - jmin, vsum(jmin, i - 1)]
            out[i, 10] = 0
            if i - jmax >= 2 * w:
                _, k = extremes([k for k in range(jmax + w, i - w + 1) if k in valid], i)
                if k is not None:
                    out[i, 10:12] = [i - k, vsum(k, i - 1)]
    return out


NAMES = ["向后corr最大处间隔行数", "向后corr最大处间隔volume总和", "向后corr最小处间隔行数",
         "向后corr最小处间隔volume总和", "向后与corr最大处之间的corr最小处间隔行数",
         "向后与corr最大处之间的corr最小处间隔volume总和", "向前corr最大处间隔行数",
         "向前corr最大处间隔volume总和", "向前corr最小处间隔行数", "向前corr最小处间隔volume总和",
         "向前与corr最大处之间的corr最小处间隔行数", "向前与corr最大处之间的corr最小处间隔volume总和"]


@pytest.mark.parametrize("n, w, nan_price, nan_volume", [(60, 4, None, None), (80, 3, 30, 50), (45, 7, 10, None)])
def test_local_correlation_matches_transcription(n, w, nan_price, nan_volume):
    rng = np.random.default_rng(n + w)
    prices = np.round(10 + np.cumsum(rng.normal(size=n)), 2)
    volumes = rng.integers(100, 1000, size=n).astype(float)
    if nan_price is not None:
        prices[nan_price] = np.nan
    if nan_volume is not None:
        volumes[nan_volume] = np.nan
    matrix, names = qv.local_correlation(prices, volumes, w)
    assert names == NAMES
    same(matrix, reference_local(prices, volumes, w))
    if nan_price is not None:
        assert np.isnan(matrix[nan_price:nan_price + w]).all()


def test_local_correlation_edges():
    rng = np.random.default_rng(9)
    p, v = rng.normal(size=20), rng.random(20)
    for w in (20, 25, 1):
        m, _ = qv.local_correlation(p, v, w)
        assert m.shape == (20, 12) and np.isnan(m).all()
    m, names = qv.local_correlation(np.empty(0), np.empty(0), 3)
    assert m.shape == (0, 12) and len(names) == 12
    m, _ = qv.local_correlation(p, v, 3)
    assert np.isnan(m[3:5, 6:]).all()  # no earlier window ends at or before i - w yet
    assert np.isnan(m[17:, :6]).all()  # no later window
    same(qv.local_correlation(p[::-1], v[::-1], 3)[0], qv.local_correlation(p[::-1].copy(), v[::-1].copy(), 3)[0])


def test_local_correlation_checks():
    with pytest.raises(ValueError, match="^价格序列和成交量序列长度必须相同$"):
        qv.local_correlation(np.zeros(4), np.zeros(5), 0)
    with pytest.raises(ValueError, match="^窗口大小必须大于0$"):
        qv.local_correlation(np.zeros(4), np.zeros(4), 0)
    with pytest.raises(TypeError):
        qv.local_correlation([1.0, 2.0], np.zeros(2), 1)
