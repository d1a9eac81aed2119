"""Agent validation factors: vector layout, a plain transcription of the forward-return, basic and cross-agent
families, the extra block's worked examples, and the refused inputs."""
import bisect
import math

import numpy as np
import pytest

import quelvan as q
from agent_validation_reference import fmean, forward_tables, search_position, signed, sstd

NS = 1_000_000_000
T0 = 1_700_000_000 * NS


def tape(n=400, seed=0, max_gap_s=3.0):
    rng = np.random.default_rng(seed)
    ts = (T0 + np.cumsum(rng.integers(0, int(max_gap_s * NS), n))).astype(np.int64)
    prices = np.round(10 + np.cumsum(rng.normal(0, 0.01, n)), 3)
    volumes = rng.integers(1, 50, n).astype(np.float64) * 100
    flags = rng.choice(np.array([66, 83, 32], dtype=np.int32), n, p=[0.45, 0.45, 0.1])
    nob = n // 2
    ob_ts = np.sort(rng.choice(ts, nob)).astype(np.int64)
    mid = np.interp(ob_ts, ts, prices)
    return dict(market_timestamps=ts, market_prices=prices, market_volumes=volumes, market_flags=flags,
                ob_timestamps=ob_ts, ob_bid_prc1=mid - 0.01, ob_ask_prc1=mid + 0.01,
                ob_bid_vol1=rng.uniform(1, 500, nob), ob_ask_vol1=rng.uniform(1, 500, nob),
                bid_order_ids=np.arange(n, dtype=np.int64) * 2, ask_order_ids=np.arange(n, dtype=np.int64) + 7)


def agent(rng, n, count):
    idx = np.sort(rng.choice(n, count, replace=False)).astype(np.int64)
    return idx, rng.choice(np.array([66, 83, 0], dtype=np.int32), count, p=[0.45, 0.45, 0.1]), \
        rng.uniform(1, 9, count)


def call(m, agents, fwd, pt):
    return q.compute_agent_validation_factors_py(**m, per_agent_market_indices=[a[0] for a in agents],
                                                 per_agent_directions=[a[1] for a in agents],
                                                 per_agent_volumes=[a[2] for a in agents],
                                                 fwd_horizons_sec=fwd, pt_horizons_sec=pt)


# ---------------------------------------------------------------- a plain transcription

def clamp(v):
    return min(max(v, -100.0), 100.0) if math.isfinite(v) else 0.0


def ref_forward_family(m, ag, fwd):
    ts, p = list(m["market_timestamps"]), m["market_prices"]
    fp, fr = forward_tables(ts, p, fwd)
    idx, dirs, vols = ag
    out = np.zeros(13 * len(fwd))
    if len(idx) < 2:
        return out
    for h in range(len(fwd)):
        R, V, fav, adv = [], [], [], []
        for k, i in enumerate(idx):
            p0, pf = p[i], fp[h, i]
            if not math.isfinite(pf) or not (math.isfinite(p0) and p0 > 0):
                continue
            s = signed(dirs[k])
            R.append((pf - p0) / p0 * s)
            V.append(vols[k])
            qq = fr[h, i]
            if qq < 0 or qq <= i:
                fav.append(0.0)
                adv.append(0.0)
                continue
            w = p[i:qq + 1]
            up, down = max((w.max() - p0) / p0, 0), max((p0 - w.min()) / p0, 0)
            fav.append(up if s > 0 else down)
            adv.append(down if s > 0 else up)
        if len(R) < 2:
            continue
        R = np.array(R)
        o = out[13 * h:13 * h + 13]
        o[0], o[1] = fmean(R), sstd(R)
        sd = np.std(R)
        o[2] = 0.0 if len(R) < 3 or sd < 1e-15 else float(np.mean(((R - R.mean()) / sd) ** 3))
        o[3] = np.mean(R > 0)
        o[4] = fmean(R[R > 0])
        o[5] = abs(fmean(R[R <= 0]))
        o[6] = 0.0 if o[5] < 1e-15 else clamp(o[4] / o[5])
        neg = np.abs(R[R <= 0]).sum()
        o[7] = 0.0 if not (R <= 0).any() or neg < 1e-15 else clamp(R[R > 0].sum() / neg)
        o[8], o[9] = fmean(fav), fmean(adv)
        o[10] = 0.0 if abs(o[9]) < 1e-15 else clamp(o[8] / o[9])
        o[11] = (R * V).sum() / sum(V) if sum(V) > 1e-15 else 0.0
        if len(R) >= 4:
            mu = R.mean()
            c = ((R[:-1] - mu) * (R[1:] - mu)).sum()
            r = math.sqrt(((R[:-1] - mu) ** 2).sum() * ((R[1:] - mu) ** 2).sum())
            o[12] = c / r if r > 1e-15 else 0.0
    return out


def ref_basic(m, ag):
    idx, dirs, vols = ag
    ts = m["market_timestamps"]
    nb, ns = int((dirs == 66).sum()), int((dirs == 83).sum())
    times = [(int(ts[i]) - int(ts[0])) / 1e9 for i in idx]
    bv = vols[dirs == 66].sum()
    sv = vols[dirs == 83].sum()
    return [len(idx), nb, ns, nb / len(idx) if len(idx) else 0.0, bv, sv, bv - sv,
            fmean(times), sstd(times), fmean(vols), sstd(vols)]


def ref_cross(m, a, b, fwd):
    ts, p = m["market_timestamps"], m["market_prices"]
    fp, _ = forward_tables(list(ts), p, fwd)
    ia, da, _ = a
    ib, db, _ = b
    if len(ia) < 2 or len(ib) < 2:
        return [0.0] * 4
    tb = [int(ts[i]) for i in ib]
    sa = [signed(d) for d in da]
    agree_r, dis_r, agrees = [], [], 0
    for k, i in enumerate(ia):
        t = int(ts[i])
        pos = search_position(tb, t)
        if pos == 0:
            near = 0
        elif pos >= len(tb):
            near = len(tb) - 1
        else:
            near = pos - 1 if abs(tb[pos - 1] - t) < abs(tb[pos] - t) else pos
        mk = signed(db[near])
        agree = abs(sa[k] - mk) < 1e-12 and mk != 0
        dis = not agree and sa[k] != 0 and mk != 0
        agrees += agree
        if (agree or dis) and math.isfinite(fp[3, i]):
            (agree_r if agree else dis_r).append(sa[k] * (fp[3, i] - p[i]) / p[i])
    ar = fmean(agree_r) if len(agree_r) >= 2 else 0.0
    dr = fmean(dis_r) if len(dis_r) >= 2 else 0.0
    return [agrees / len(ia), ar, dr, clamp(ar - dr)]


def test_forward_basic_and_cross_families_match_a_plain_transcription():
    m = tape(500, seed=1)
    rng = np.random.default_rng(2)
    agents = [agent(rng, 500, 60), agent(rng, 500, 45), agent(rng, 500, 1)]
    fwd, pt = [1.0, 3.0, 5.0, 30.0], [2.0]
    out = np.array(call(m, agents, fwd, pt))
    F, P, A = len(fwd), len(pt), len(agents)
    S = 13 * F + 4 * P + 31
    assert len(out) == A * S + 4 * 3 + 238 * A + 7 * 3
    for a in range(A):
        np.testing.assert_allclose(out[a * S:a * S + 13 * F], ref_forward_family(m, agents[a], fwd),
                                   rtol=1e-9, atol=1e-12)
        np.testing.assert_allclose(out[a * S + 13 * F + 20 + 4 * P:(a + 1) * S], ref_basic(m, agents[a]),
                                   rtol=1e-9, atol=1e-12)
    for p_, (a, b) in enumerate([(0, 1), (0, 2), (1, 2)]):
        np.testing.assert_allclose(out[A * S + 4 * p_:A * S + 4 * p_ + 4], ref_cross(m, agents[a], agents[b], fwd),
                                   rtol=1e-9, atol=1e-12)
    assert all(out[A * S + 4:A * S + 12] == 0)  # agent 2 has one fill


# ---------------------------------------------------------------- layout

def test_short_day_is_all_zeros_and_ten_rows_add_the_extra_block():
    rng = np.random.default_rng(3)
    m9 = {k: v[:9] if len(v) == 400 else v for k, v in tape(400).items()}
    agents = [agent(rng, 9, 4), agent(rng, 9, 5)]
    out = call(m9, agents, [1.0, 3.0, 5.0, 10.0], [1.0])
    assert out == [0.0] * 178
    m10 = {k: v[:10] if len(v) == 400 else v for k, v in tape(400).items()}
    assert len(call(m10, agents, [1.0, 3.0, 5.0, 10.0], [1.0])) == 661


def test_no_agents_gives_an_empty_vector_and_one_agent_no_pairs():
    m = tape(100)
    assert call(m, [], [1.0], [1.0]) == []
    rng = np.random.default_rng(4)
    out = call(m, [agent(rng, 100, 20)], [], [])
    assert len(out) == 31 + 238
    empty = (np.array([], dtype=np.int64), np.array([], dtype=np.int32), np.array([]))
    out = call(m, [empty, agent(rng, 100, 20)], [1.0, 3.0, 5.0, 10.0], [1.0])
    S = 13 * 4 + 4 + 31
    assert all(v == 0 for v in out[:S]) and all(v == 0 for v in out[2 * S:2 * S + 4])


def test_no_snapshots_leave_the_order_book_family_at_zero():
    m = tape(200)
    for k in ("ob_timestamps",):
        m[k] = np.array([], dtype=np.int64)
    for k in ("ob_bid_prc1", "ob_ask_prc1", "ob_bid_vol1", "ob_ask_vol1"):
        m[k] = np.array([])
    rng = np.random.default_rng(5)
    out = call(m, [agent(rng, 200, 30)], [1.0], [])
    assert out[13 + 9:13 + 20] == [0.0] * 11


# ---------------------------------------------------------------- worked examples of the extra block

def regular_tape(n, step_s, prices=None):
    ts = (T0 + np.arange(n, dtype=np.int64) * int(step_s * NS)).astype(np.int64)
    p = np.full(n, 10.0) if prices is None else np.asarray(prices, dtype=np.float64)
    e = np.array([])
    return dict(market_timestamps=ts, market_prices=p, market_volumes=np.full(n, 100.0),
                market_flags=np.full(n, 66, dtype=np.int32), ob_timestamps=np.array([], dtype=np.int64),
                ob_bid_prc1=e, ob_ask_prc1=e, ob_bid_vol1=e, ob_ask_vol1=e,
                bid_order_ids=np.zeros(n, dtype=np.int64), ask_order_ids=np.zeros(n, dtype=np.int64))


def extra_block(out, A, F, P):
    return np.array(out[A * (13 * F + 4 * P + 31) + 4 * A * (A - 1) // 2:])


def test_path_of_two_points_has_default_shape_values():
    # Trades every 2 s: the 1 s forward row is the next trade, M = 2.
    rng = np.random.default_rng(6)
    m = regular_tape(30, 2.0, 10 + rng.normal(0, 0.05, 30))
    ag = (np.arange(0, 20, 2, dtype=np.int64), np.full(10, 66, dtype=np.int32), np.ones(10))
    x = extra_block(call(m, [ag], [1.0], []), 1, 1, 0)
    assert x[30] == 0.5  # Hurst
    assert x[32] == 1.0  # permutation entropy
    assert x[33] == 0.0  # curvature
    assert x[31] == pytest.approx(1.0)  # ln|d| / ln|d|
    assert all(x[36:60] == 0)  # 3, 5, 10, 30 s absent


def test_alternating_outcomes_give_the_runs_z_score():
    prices = [10.0, 10.1, 10.0, 9.9, 10.0, 10.1, 10.0, 9.9, 10.0, 10.0]
    m = regular_tape(10, 1.0, prices)
    ag = (np.array([0, 2, 4, 6], dtype=np.int64), np.full(4, 66, dtype=np.int32), np.ones(4))
    x = extra_block(call(m, [ag], [1.0], []), 1, 1, 0)
    # outcomes 1, 0, 1, 0
    assert x[60] == 0.0 and x[61] == 1.0
    assert x[63] == pytest.approx(math.sqrt(1.5), rel=1e-12)
    assert x[65] == pytest.approx(min(3 * math.log(4) / 4, 1.0))
    assert x[66] == 1.0
    assert all(x[229:233] == 0)  # fewer than 10 returns: no tails


def test_all_wins_sequence():
    m = regular_tape(12, 1.0, 10 + 0.1 * np.arange(12))
    ag = (np.array([0, 2, 4, 6], dtype=np.int64), np.full(4, 66, dtype=np.int32), np.ones(4))
    x = extra_block(call(m, [ag], [1.0], []), 1, 1, 0)
    assert (x[60], x[61], x[62], x[63], x[64], x[66], x[68]) == (1.0, 0.0, 1.0, 0.0, 0.0, -1.0, 1.0)
    assert x[65] == pytest.approx(2 * math.log(4) / 4)


FOUR = [1.0, 3.0, 5.0, 10.0]


def pair_agents(times_a, times_b, n, step_s, da=66, db=66):
    rows_a = np.array([int(t / step_s) for t in times_a], dtype=np.int64)
    rows_b = np.array([int(t / step_s) for t in times_b], dtype=np.int64)
    return [(rows_a, np.full(len(rows_a), da, dtype=np.int32), np.ones(len(rows_a))),
            (rows_b, np.full(len(rows_b), db, dtype=np.int32), np.ones(len(rows_b)))]


def test_lead_lag_ties_keep_the_negative_lag():
    m = regular_tape(100, 1.0)
    ta = [10, 20, 30, 40, 50]
    tb = sorted([t - 1 for t in ta] + [t + 1 for t in ta])
    x = extra_block(call(m, pair_agents(ta, tb, 100, 1.0), FOUR, []), 2, 4, 0)
    pair = x[476:483]
    assert pair[3] == -0.1
    assert pair[2] == pytest.approx(5 / 99)


def test_pair_grid_spans_the_whole_day():
    # Five hours of trades every 10 s; both agents buy in the same ten seconds of the last half hour.
    n = 1800
    m = regular_tape(n, 10.0)
    secs = [16_500 + 30 * k for k in range(10)]
    x = extra_block(call(m, pair_agents(secs, secs, n, 10.0), FOUR, []), 2, 4, 0)
    bins = (n - 1) * 10 + 1
    # Capped at four hours every fill would share the last bin and the lag-0 mean would be 1/14400.
    assert x[476 + 2] == pytest.approx(10 / bins)
    assert x[476 + 3] == 0.0


def test_identical_agents_match_every_fill_including_the_first():
    m = tape(300, seed=7)
    rng = np.random.default_rng(8)
    idx = np.sort(rng.choice(np.unique(m["market_timestamps"], return_index=True)[1], 40, replace=False))
    ag = (idx.astype(np.int64), np.full(40, 66, dtype=np.int32), np.ones(40))
    out = call(m, [ag, ag], [1.0, 3.0, 5.0, 10.0], [])
    S = 13 * 4 + 31
    # every fill agrees with the other agent's fill at the same time; none disagrees
    assert out[2 * S] == 1.0
    assert out[2 * S + 2] == 0.0


def test_fills_outside_the_other_agents_span_are_matched():
    m = regular_tape(60, 1.0)
    a = (np.array([5, 30, 55], dtype=np.int64), np.array([66, 66, 83], dtype=np.int32), np.ones(3))
    b = (np.array([20, 40], dtype=np.int64), np.array([66, 83], dtype=np.int32), np.ones(2))
    out = call(m, [a, b], [1.0, 3.0, 5.0, 10.0], [])
    S = 13 * 4 + 31
    # 5 s -> b's first (agree), 30 s -> tie, the later one (83: disagree), 55 s -> b's last (83: agree)
    assert out[2 * S] == pytest.approx(2 / 3)


# ---------------------------------------------------------------- refused inputs

def test_cross_agent_family_needs_a_fourth_forward_horizon():
    m = tape(200, seed=9)
    rng = np.random.default_rng(10)
    agents = [agent(rng, 200, 30), agent(rng, 200, 30)]
    with pytest.raises(ValueError, match="fwd_horizons_sec 至少需要 4 个前瞻期限"):
        call(m, agents, [1.0, 3.0, 5.0], [])
    assert len(call(m, agents[:1], [1.0], [])) == 13 + 31 + 238


def test_negative_post_trade_horizon_is_refused():
    m = tape(50)
    rng = np.random.default_rng(11)
    with pytest.raises(ValueError, match="pt_horizons_sec 不能为负数"):
        call(m, [agent(rng, 50, 10)], [1.0], [1.0, -1.0])


def test_post_trade_horizon_zero_with_shared_timestamps_gives_zero_volume_ratio():
    m = regular_tape(20, 1.0)
    m["market_timestamps"][5:8] = m["market_timestamps"][5]
    ag = (np.array([5, 6, 10], dtype=np.int64), np.full(3, 66, dtype=np.int32), np.ones(3))
    out = call(m, [ag], [], [0.0])
    assert out[20 + 3] == 0.0


@pytest.mark.parametrize("change,exc,msg", [
    (dict(ob_ask_vol1=np.ones(400)[::2]), TypeError, "The given array is not contiguous"),
    (dict(idx_dtype=np.uint64), TypeError, "per_agent_market_indices"),
    (dict(bad_index=True), ValueError, "超出其长度"),
    (dict(fewer_directions=True), ValueError, "per_agent_directions"),
    (dict(strided_agent=True), TypeError, "The given array is not contiguous"),
    (dict(short_directions=True), ValueError, "超出其长度"),
])
def test_inputs_that_break_the_contract(change, exc, msg):
    m = tape(400, seed=12)
    rng = np.random.default_rng(13)
    agents = [agent(rng, 400, 30), agent(rng, 400, 30)]
    if "ob_ask_vol1" in change:
        m["ob_ask_vol1"] = change["ob_ask_vol1"]
    if "idx_dtype" in change:
        agents[0] = (agents[0][0].astype(np.uint64),) + agents[0][1:]
    if "bad_index" in change:
        agents[1][0][-1] = 400
    if "strided_agent" in change:
        agents[1] = (np.repeat(agents[1][0], 2)[::2],) + agents[1][1:]
    if "short_directions" in change:
        agents[0] = (agents[0][0], agents[0][1][:10], agents[0][2])
    dirs = [a[1] for a in agents][:1] if "fewer_directions" in change else [a[1] for a in agents]
    with pytest.raises(exc) as e:
        q.compute_agent_validation_factors_py(**m, per_agent_market_indices=[a[0] for a in agents],
                                              per_agent_directions=dirs, per_agent_volumes=[a[2] for a in agents],
                                              fwd_horizons_sec=[1.0, 3.0, 5.0, 10.0], pt_horizons_sec=[1.0])
    assert msg in str(e.value)


def test_nan_and_infinite_market_values_give_numbers_or_nan_never_a_crash():
    m = tape(300, seed=14)
    m["market_prices"][[5, 50, 51]] = [np.nan, np.inf, 0.0]
    m["market_volumes"][[7, 100]] = [np.nan, -np.inf]
    rng = np.random.default_rng(15)
    out = call(m, [agent(rng, 300, 40), agent(rng, 300, 40)], [1.0, 3.0, 5.0, 10.0, 30.0], [1.0, 0.0])
    assert len(out) == 2 * (13 * 5 + 8 + 31) + 4 + 483


# ---------------------------------------------------------------- market-confirmation, order-book, post-trade

def derived_book(m):
    bp, ap, bv, av = m["ob_bid_prc1"], m["ob_ask_prc1"], m["ob_bid_vol1"], m["ob_ask_vol1"]
    spread = ap - bp
    depth = bv + av
    imb = np.where(depth > 0, (bv - av) / np.where(depth > 0, depth, 1), 0.0)
    ob = list(m["ob_timestamps"])
    snap = [0] * len(m["market_timestamps"])
    if len(ob) >= 2:
        snap = [max(bisect.bisect_right(ob, int(t)) - 1, 0) for t in m["market_timestamps"]]
    return spread, imb, depth, snap


def window(ts, t):
    return search_position(ts, t - NS), bisect.bisect_right(ts, t + NS)


def ref_confirmation_and_book(m, agents, F):
    ts, v, f = list(m["market_timestamps"]), m["market_volumes"], m["market_flags"]
    n = len(ts)
    step = max(n // 1000, 1) if n // 1000 > 1 else 1
    means = []
    for u in range(min(-(-n // step), 1000)):
        lo, hi = window(ts, ts[u * step])
        if lo < hi:
            means.append(v[lo:hi].mean())
    base_vol = fmean(means)
    spread, imb, depth, snap = derived_book(m)
    nob = len(m["ob_timestamps"])
    bstep = max(nob // 1000, 1) if nob // 1000 > 1 else 1
    samp = [u * bstep for u in range(min(-(-nob // bstep), 1000))] if nob else []
    base_spread = fmean([spread[s] for s in samp])
    base_depth = fmean([depth[s] for s in samp])
    out = []
    for idx, dirs, _ in agents:
        sd = [signed(d) for d in dirs]
        c = len(idx)
        conf = np.zeros(9)
        book = np.zeros(11)
        if c >= 2:
            bf, mv, bvs, cf = (np.zeros(c) for _ in range(4))
            for k, i in enumerate(idx):
                lo, hi = window(ts, ts[i])
                if lo >= hi:
                    continue
                fl, vo = f[lo:hi], v[lo:hi]
                bf[k] = (fl == 66).mean()
                mv[k] = vo.mean()
                b, s = vo[fl == 66].sum(), vo[fl == 83].sum()
                bvs[k] = 0.5 if b + s <= 0 else b / (b + s)
                cf[k] = 2 * (bf[k] - 0.5) * sd[k]
            buy = [k for k in range(c) if sd[k] > 0]
            sell = [k for k in range(c) if sd[k] < 0]
            conf[:] = [fmean(cf), sstd(cf), fmean(bf), fmean(mv) - base_vol, fmean(bvs),
                       fmean(bf[buy]), fmean(bf[sell]), fmean(mv[buy]), fmean(mv[sell])]
            if nob:
                sp = np.array([spread[snap[i]] for i in idx])
                im = np.array([imb[snap[i]] for i in idx])
                dp = np.array([depth[snap[i]] for i in idx])
                si = im * np.array(sd)
                book[:] = [fmean(sp), fmean(sp) - base_spread, fmean(im), fmean(dp), fmean(dp) - base_depth,
                           fmean(im[buy]), fmean(im[sell]), fmean(sp[buy]), fmean(sp[sell]), fmean(si), sstd(si)]
        out.append((conf, book))
    return out


def ref_post_trade(m, ag, pt):
    ts, p, v = list(m["market_timestamps"]), m["market_prices"], m["market_volumes"]
    n = len(ts)
    spread, imb, _, snap = derived_book(m)
    ob = list(m["ob_timestamps"])
    idx, dirs, _ = ag
    out = np.zeros(4 * len(pt))
    if len(idx) < 2:
        return out
    for qh, sec in enumerate(pt):
        d = int(sec * 1e9)
        ret, dsp, dim, vr = (np.zeros(len(idx)) for _ in range(4))
        for k, i in enumerate(idx):
            t = ts[i]
            r = search_position(ts[i:], t + d)
            if 0 < r < n - i:
                ret[k] = (p[i + r] - p[i]) / p[i] * signed(dirs[k])
            if ob:
                u = search_position(ob, t + d)
                if u < len(ob) and snap[i] < u:
                    dsp[k] = spread[u] - spread[snap[i]]
                    dim[k] = imb[u] - imb[snap[i]]
            lo, hi = search_position(ts, t - d), bisect.bisect_right(ts, t + d)
            before, after = v[lo:i].sum(), v[i + 1:hi].sum()
            vr[k] = 0.0 if abs(before) < 1e-15 else after / before
        out[4 * qh:4 * qh + 4] = [fmean(ret), fmean(dsp), fmean(dim), clamp(fmean(vr))]
    return out


@pytest.mark.parametrize("n", [300, 2500])
def test_confirmation_book_and_post_trade_families_match_a_plain_transcription(n):
    m = tape(n, seed=20 + n, max_gap_s=1.5)
    rng = np.random.default_rng(21)
    agents = [agent(rng, n, 50), agent(rng, n, 3)]
    fwd, pt = [2.0, 1.0, 5.0, 3.0], [0.5, 3.0, 0.0]
    out = np.array(call(m, agents, fwd, pt))
    F, P = len(fwd), len(pt)
    S = 13 * F + 4 * P + 31
    for a, (conf, book) in enumerate(ref_confirmation_and_book(m, agents, F)):
        b = a * S + 13 * F
        np.testing.assert_allclose(out[b:b + 9], conf, rtol=1e-9, atol=1e-12)
        np.testing.assert_allclose(out[b + 9:b + 20], book, rtol=1e-9, atol=1e-12)
        np.testing.assert_allclose(out[b + 20:b + 20 + 4 * P], ref_post_trade(m, agents[a], pt),
                                   rtol=1e-9, atol=1e-12)


# ---------------------------------------------------------------- the extra block against a transcription

@pytest.mark.parametrize("seed,fwd", [(30, [1.0, 3.0, 5.0, 10.0, 30.0, 60.0, 120.0, 300.0]),
                                      (31, [3.0000000005, 1.0, 10.0, 60.0])])
def test_extra_block_matches_a_plain_transcription(seed, fwd):
    import agent_validation_reference as ref
    n = 700
    m = tape(n, seed=seed, max_gap_s=2.0)
    m["market_prices"][100:140] = 10.0  # a flat stretch: ties in the paths and the series
    rng = np.random.default_rng(seed + 1)
    agents = [agent(rng, n, 120), agent(rng, n, 80), agent(rng, n, 12), agent(rng, n, 4)]
    # agent 1 shadows some of agent 0's fills, so consensus and followers have something to see
    agents[1] = (np.unique(np.concatenate([agents[1][0][:60], agents[0][0][::3] + 1]).clip(0, n - 1)),)
    k1 = len(agents[1][0])
    agents[1] += (rng.choice(np.array([66, 83], dtype=np.int32), k1), rng.uniform(1, 9, k1))
    # agent 3's fills out of time order, near agent 0's: the consensus scan must not assume an order
    agents[3] = (agents[0][0][[40, 5, 90, 60]] + 1, agents[3][1], agents[3][2])
    out = np.array(call(m, agents, fwd, []))
    A, F = len(agents), len(fwd)
    got = out[A * (13 * F + 31) + 4 * A * (A - 1) // 2:]
    want = ref.extra_block(m, agents, fwd)
    assert len(got) == len(want) == 238 * A + 7 * A * (A - 1) // 2
    bad = np.nonzero(~np.isclose(got, want, rtol=1e-7, atol=1e-9))[0]
    assert bad.size == 0, [(int(i), got[i], want[i]) for i in bad[:10]]
    assert np.count_nonzero(got) > 400
