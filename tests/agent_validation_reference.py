"""A plain-Python transcription of the extra block of the agent validation vector, for the tests."""
import bisect
import math

import numpy as np

NS = 1_000_000_000
TARGETS5 = [1, 3, 5, 10, 30]
TARGETS8 = [1, 3, 5, 10, 30, 60, 120, 300]


def search_position(arr, x):
    u = bisect.bisect_right(arr, x)
    if u > 0 and arr[u - 1] == x:
        return u - 1
    return bisect.bisect_left(arr, x)


def fmean(v):
    v = [x for x in v if math.isfinite(x)]
    return sum(v) / len(v) if v else 0.0


def sstd(v):
    v = [x for x in v if math.isfinite(x)]
    return float(np.std(v)) if len(v) >= 2 else 0.0


def signed(d):
    return 1.0 if d == 66 else -1.0 if d == 83 else 0.0


def forward_tables(ts, prices, horizons):
    n = len(ts)
    fp = np.full((len(horizons), n), np.nan)
    fr = np.full((len(horizons), n), -1, dtype=np.int64)
    for h, sec in enumerate(horizons):
        d = int(sec * 1e9)
        j = 0
        for i in range(n):
            while j < n and ts[j] < ts[i] + d:
                j += 1
            if j == n:
                break
            fp[h, i], fr[h, i] = prices[j], j
    return fp, fr


def hurst(x):
    L = len(x)
    if L < 16:
        return 0.5
    sizes, w = [], 4
    while w <= L // 2 and len(sizes) < 20:
        sizes.append(w)
        w = int(1.5 * w) + 1
    if len(sizes) < 3:
        return 0.5
    X, Y = [], []
    for w in sizes:
        nc = L // w
        ratios = []
        for u in range(nc):
            c = np.asarray(x[u * w:u * w + w])
            dev = c - c.mean()
            run = np.cumsum(dev)
            R = max(0.0, run.max()) - min(0.0, run.min())
            S = max(math.sqrt((dev ** 2).sum() / w), 1e-15)
            ratios.append(R / S)
        mean = sum(ratios) / nc
        if mean > 0:
            X.append(math.log(w))
            Y.append(math.log(mean))
    if len(X) < 3:
        return 0.5
    X, Y = np.array(X), np.array(Y)
    N = len(X)
    den = N * (X ** 2).sum() - X.sum() ** 2
    if abs(den) < 1e-15:
        return 0.5
    slope = (N * (X * Y).sum() - X.sum() * Y.sum()) / den
    return min(max(slope, 0.0), 1.0)


def perm_entropy(x):
    L = len(x)
    if L < 4:
        return 1.0
    counts = {}
    for r in range(L - 2):
        w = x[r:r + 3]
        pat = tuple(sorted(range(3), key=lambda k: w[k]))  # stable
        counts[pat] = counts.get(pat, 0) + 1
    H = -sum(c / (L - 2) * math.log(c / (L - 2)) for c in counts.values())
    return H / math.log(6)


def curvature(x):
    L = len(x)
    if L < 8:
        return 0.0
    x = np.asarray(x)
    sd = x.std()
    if sd < 1e-15:
        return 0.0
    z = (x - x.mean()) / sd
    c = (L - 1) / 2
    t = (np.arange(L) - c) / c
    A = np.vstack([np.ones(L), t, t * t]).T
    return float(np.linalg.lstsq(A, z, rcond=None)[0][2])


def lz(s):
    n, c, i = len(s), 0, 0
    while True:
        if i >= n:
            return c
        ln = 1
        while True:
            cand = s[i:i + ln]
            found = i >= 1 and any(s[j:j + ln] == cand for j in range(i))
            if found:
                ln += 1
                if i + ln > n:
                    return c + 1
                continue
            c += 1
            i += ln
            if i + ln > n:
                return c + 1
            break


def te(src, dst):
    n = min(len(src), len(dst))
    if n < 20:
        return 0.0
    sym = lambda v: 1 if v > 0.3 else -1 if v < -0.3 else 0  # noqa: E731
    n3, n2, ny, n1 = {}, {}, {}, {}
    for t in range(1, n):
        y, yp, xp = sym(dst[t]), sym(dst[t - 1]), sym(src[t - 1])
        n3[(y, yp, xp)] = n3.get((y, yp, xp), 0) + 1
        n2[(yp, xp)] = n2.get((yp, xp), 0) + 1
        ny[(y, yp)] = ny.get((y, yp), 0) + 1
        n1[yp] = n1.get(yp, 0) + 1
    total = 0.0
    for (y, yp, xp), c in n3.items():
        total += c / (n - 1) * math.log((c / n2[(yp, xp)]) / (ny[(y, yp)] / n1[yp]))
    return max(total, 0.0)


def event_sync(first, second):
    gap = min(first[r + 1] - first[r] for r in range(len(first) - 1))
    tau = max(int(gap / 2), 1_000_000)
    c = 0
    for t in first:
        pos = search_position(second, t)
        if pos < len(second) and second[pos] == t:
            c += 1
            continue
        ds = []
        if pos > 0:
            ds.append(abs(t - second[pos - 1]))
        if pos < len(second):
            ds.append(abs(second[pos] - t))
        if ds and min(ds) <= tau:
            c += 1
    span = max(second[-1] - second[0], 1)
    expected = 2 * tau * len(first) * (len(second) / span)
    return (c - expected) / math.sqrt(max(expected, 1))


def market_state(m, spread_len, imb, snap):
    ts, p, v, f = m["market_timestamps"], m["market_prices"], m["market_volumes"], m["market_flags"]
    n = len(ts)
    S = np.zeros((10, n))
    fin = p[~np.isnan(p)]
    pmin, pmax = fin.min(), fin.max()
    rng_ = pmax - pmin

    def starts(X):
        out, ptr = [], 0
        for i in range(n):
            while ptr < i and ts[ptr] < ts[i] - X:
                ptr += 1
            out.append(ptr)
        return out

    s300, s60, s1 = starts(300 * NS), starts(60 * NS), starts(NS)
    r = np.zeros(n)
    for i in range(1, n):
        r[i] = (p[i] - p[i - 1]) / p[i - 1] if p[i - 1] > 0 else 0.0
    for i in range(n):
        rows = range(s300[i] + 1, i + 1)
        N = len(rows)
        rr = r[s300[i] + 1:i + 1]
        if N >= 5:
            S[0, i] = math.sqrt(max(((rr ** 2).sum() - rr.sum() ** 2 / N) / N, 0))
            ps = p[s300[i]]
            if ps > 0:
                den = math.sqrt(N) * max(S[0, i], 1e-15)
                if den > 1e-15:
                    S[1, i] = abs((p[i] - ps) / ps) / den
        sv = v[s300[i] + 1:i + 1].sum()
        if sv > 0:
            vwap = (p[s300[i] + 1:i + 1] * v[s300[i] + 1:i + 1]).sum() / sv
            if vwap > 0:
                S[2, i] = (p[i] - vwap) / vwap
        S[3, i] = (p[i] - pmin) / rng_ if rng_ > 1e-15 else 0.5
        if i > s60[i]:
            rate = v[s60[i]:i + 1].sum() / max(int(ts[i]) - int(ts[s60[i]]), 1)
            base = S[0, i] if N > 5 else rate
            S[4, i] = rate / base if base > 0 else 1.0
        else:
            S[4, i] = 1.0
        S[5, i] = (f[s1[i]:i + 1] == 66).sum() / (i - s1[i] + 1) if i > s1[i] else 0.5
        q = snap[i]
        if q >= spread_len:
            continue
        bid = m["ob_bid_prc1"][q]
        S[6, i] = (m["ob_ask_prc1"][q] - bid) / bid if bid > 0 else 0.0
        S[7, i] = imb[q]
        if i > s1[i]:
            dep = m["ob_bid_vol1"][q] + m["ob_ask_vol1"][q]
            S[8, i] = v[s1[i]:i].sum() / dep if dep > 0 else 0.0
        S[9, i] = float(int(m["ask_order_ids"][i]) - int(m["bid_order_ids"][i]))
    return S


def extra_block(m, agents, fwd):
    ts_arr = m["market_timestamps"]
    ts = [int(t) for t in ts_arr]
    p = m["market_prices"]
    n = len(ts)
    A = len(agents)
    fp, fr = forward_tables(ts, p, fwd)
    out = np.zeros(238 * A + 7 * A * (A - 1) // 2)

    def look(T):
        for h, x in enumerate(fwd):
            if abs(x - T) < 1e-9:
                return h
        return None

    sds = [[signed(d) for d in ag[1]] for ag in agents]
    for a, (idx, _, _) in enumerate(agents):
        blk = out[238 * a:238 * a + 238]
        sd = sds[a]
        na = len(idx)
        # trade quality and path shape
        if na >= 2 and fwd:
            for j, T in enumerate(TARGETS5):
                h = look(T)
                if h is None:
                    continue
                H, H2 = int(T * 1e9), int(T * 1e9 * 0.5)
                tq = np.zeros((6, na))
                ps_ = np.zeros((6, na))
                for k, i in enumerate(idx):
                    p0, t, d = p[i], ts[i], sd[k]
                    if p0 <= 0:
                        continue
                    s = search_position(ts, t - H2)
                    if i >= s + 3 and p[s] > 0:
                        rs = [(p[q] - p[q - 1]) / p[q - 1] if p[q - 1] > 0 else 0.0 for q in range(s + 1, i + 1)]
                        sg = sstd(rs)
                        if sg > 1e-15:
                            tq[0, k] = ((p0 - p[s]) / p[s]) / (math.sqrt(i - s) * sg)
                    e = bisect.bisect_right(ts, t + H)
                    if s < e <= n:
                        w = p[s:e]
                        lo, hi = np.nanmin(w), np.nanmax(w)
                        if hi > lo:
                            tq[1, k] = min(max((p0 - lo) / (hi - lo), 0), 1)
                    e2 = search_position(ts, t + 500_000_000)
                    if i < e2 < n and p[e2] > 0:
                        tq[2, k] = (p[e2] - p0) / p0 * d
                    pf, q = fp[h, i], fr[h, i]
                    if q >= 0 and q > i and math.isfinite(pf):
                        R = (pf - p0) / p0 * d
                        w = p[i:q + 1]
                        up = max(0.0, np.nanmax((w - p0) / p0))
                        dn = max(0.0, np.nanmax((p0 - w) / p0))
                        mfe, mae = (up, dn) if d > 0 else (dn, up)
                        if R > 0:
                            tq[3, k] = R / mfe if mfe > 1e-15 else 1.0
                        tq[4, k] = mfe / (mfe + mae) if mfe + mae > 1e-15 else 0.5
                        fav = (w - p0) / p0 if d > 0 else (p0 - w) / p0
                        hits = np.nonzero(fav > 0)[0]
                        if len(hits):
                            tq[5, k] = hits[0] / (q - i + 1)
                    if q >= 0 and q > i:
                        w = p[i:q + 1]
                        ex = list((w - p0) / p0 if d > 0 else (p0 - w) / p0)
                        M = len(ex)
                        x = ex if M <= 200 else [ex[r] for r in range(0, M, M // 200)][:200]
                        L = len(x)
                        ps_[0, k] = hurst(x)
                        pl = sum(abs(x[r] - x[r - 1]) for r in range(1, L))
                        D = max([0.0] + [abs(xx - x[0]) for xx in x])
                        ps_[1, k] = 1.0 if D < 1e-15 or pl < 1e-15 else min(math.log(pl) / math.log(D), 2.0)
                        ps_[2, k] = perm_entropy(x)
                        ps_[3, k] = curvature(x)
                        mf = max(0.0, max(ex))
                        ps_[4, k] = ex[-1] / mf if ex[-1] > 0 and mf > 1e-15 else 0.0
                        ps_[5, k] = sum(1 for e_ in ex if e_ < -1e-10) / max(M, 1)
                for mm in range(6):
                    blk[6 * j + mm] = fmean(tq[mm])
                    blk[30 + 6 * j + mm] = fmean(ps_[mm])
        h1 = look(1) if fwd else None
        R = []
        if h1 is not None:
            for k, i in enumerate(idx):
                if math.isfinite(fp[h1, i]) and p[i] > 0:
                    R.append((fp[h1, i] - p[i]) / p[i] * sd[k])
        if na >= 4 and h1 is not None and len(R) >= 4:
            m_ = len(R)
            b = [1 if r > 0 else 0 for r in R]
            pairs = list(zip(b[:-1], b[1:]))
            w1 = [y for x, y in pairs if x == 1]
            l1 = [y for x, y in pairs if x == 0]
            w2 = [b[r + 2] for r in range(m_ - 2) if b[r] == b[r + 1] == 1]
            o = blk[60:69]
            o[0] = sum(w1) / len(w1) if w1 else 0.0
            o[1] = sum(l1) / len(l1) if l1 else 0.0
            o[2] = sum(w2) / len(w2) if w2 else 0.0
            nW = sum(b)
            nL = m_ - nW
            if nW >= 2 and nL >= 2:
                runs = 1 + sum(1 for r in range(1, m_) if b[r] != b[r - 1])
                P = 2 * nW * nL
                mu = P / m_ + 1
                var = max(P * (P - m_) / (m_ * m_ * (m_ - 1)), 1e-15)
                o[3] = (runs - mu) / math.sqrt(var)
            kinds = {}
            for pr in pairs:
                kinds[pr] = kinds.get(pr, 0) + 1
            o[4] = -sum(c / (m_ - 1) * math.log(c / (m_ - 1)) for c in kinds.values()) / math.log(4)
            o[5] = min(lz(b) * math.log(m_) / m_, 1.0)
            o[6] = o[1] - o[0]
            Rv = np.array(R)
            mu = Rv.mean()
            den = ((Rv[:-1] - mu) ** 2).sum()
            o[7] = ((Rv[:-1] - mu) * (Rv[1:] - mu)).sum() / den if den > 1e-15 else 0.0
            aw = [R[r + 1] for r in range(m_ - 1) if b[r] == 1]
            al = [R[r + 1] for r in range(m_ - 1) if b[r] == 0]
            sl = sstd(al)
            o[8] = sstd(aw) / sl if sl > 1e-15 else 1.0
            if m_ >= 10:
                srt = sorted(R)
                top = srt[int(0.9 * m_):]
                bot = srt[:int(0.1 * m_)]
                fb = fmean(bot)
                blk[229] = fmean(top) / abs(fb) if abs(fb) > 1e-15 else 0.0
                blk[230], blk[231], blk[232] = fb, srt[-1], srt[0]
    # market-state series and regime-conditional edges
    spread_len = min(len(m["ob_bid_prc1"]), len(m["ob_ask_prc1"]))
    bv, av = m["ob_bid_vol1"], m["ob_ask_vol1"]
    dep = bv + av
    imb = np.where(dep > 0, (bv - av) / np.where(dep > 0, dep, 1), 0.0)
    ob = list(m["ob_timestamps"])
    snap = [max(bisect.bisect_right(ob, t) - 1, 0) for t in ts] if len(ob) >= 2 else [0] * n
    S = market_state(m, spread_len, imb, snap)
    for a, (idx, _, _) in enumerate(agents):
        if len(idx) < 10:
            continue
        for s_ in range(10):
            pairs = [(k, S[s_, i]) for k, i in enumerate(idx) if math.isfinite(S[s_, i])]
            c = len(pairs)
            if c < 10:
                continue
            pairs.sort(key=lambda kv: kv[1])
            halves = [pairs[:c // 2], pairs[c // 2:]]
            for j, T in enumerate(TARGETS8):
                h = look(T)
                if h is None:
                    continue
                lists = []
                for half in halves:
                    lst = []
                    for k, _v in half:
                        i = idx[k]
                        if math.isfinite(fp[h, i]) and p[i] > 0:
                            lst.append((fp[h, i] - p[i]) / p[i] * sds[a][k])
                    lists.append(lst)
                o = out[238 * a + 69 + 16 * s_ + 2 * j:]
                o[0] = fmean(lists[1]) - fmean(lists[0])
                if lists[0] and lists[1]:
                    o[1] = np.mean(np.array(lists[1]) > 0) - np.mean(np.array(lists[0]) > 0)
    # consensus
    h1 = look(1) if fwd else None
    for a, (idx, _, _) in enumerate(agents):
        na = len(idx)
        if na < 4 or h1 is None:
            continue
        sd = sds[a]
        R = np.zeros(na)
        C = np.zeros(na)
        for k, i in enumerate(idx):
            if math.isfinite(fp[h1, i]) and p[i] > 0:
                R[k] = (fp[h1, i] - p[i]) / p[i] * sd[k]
            near = same = 0
            for b, (ib, _, _) in enumerate(agents):
                if b == a:
                    continue
                for jj, r in enumerate(ib):
                    if abs(ts[r] - ts[i]) <= 500_000_000:
                        near += 1
                        same += sds[b][jj] * sd[k] > 0
                        break
            C[k] = same / near if near else 0.0
        fin = sorted(x for x in C if math.isfinite(x))
        med = fin[len(fin) // 2] if fin else 0.0
        hi = [R[k] for k in range(na) if C[k] > med]
        lo = [R[k] for k in range(na) if C[k] <= med]
        o = out[238 * a + 233:]
        o[0] = fmean(C)
        o[1] = np.mean(np.array(hi) > 0) if hi else 0.0
        o[2] = np.mean(np.array(lo) > 0) if lo else 0.0
        o[3] = o[1] - o[2]
    # pairs
    t0 = ts[0]
    bmax = max((ts[-1] - t0) // NS, 0)
    bins = bmax + 1
    pidx = 0
    for a in range(A):
        for b in range(a + 1, A):
            o = out[238 * A + 7 * pidx:]
            pidx += 1
            ia, ib = agents[a][0], agents[b][0]
            if len(ia) < 5 or len(ib) < 5:
                continue

            def grid(idx, sd):
                X = np.zeros(bins)
                for k, i in enumerate(idx):
                    X[min(max((ts[i] - t0) // NS, 0), bmax)] += sd[k]
                return np.clip(X, -1, 1)

            Xa, Xb = grid(ia, sds[a]), grid(ib, sds[b])
            ta, tb = [ts[i] for i in ia], [ts[i] for i in ib]
            o[0] = te(Xa, Xb) - te(Xb, Xa)
            o[1] = event_sync(ta, tb) - event_sync(tb, ta)
            best, lag = 0.0, 0
            for L in range(-10, 11):
                prods = [Xa[u] * Xb[u + L] for u in range(bins) if 0 <= u + L <= bmax]
                mean = sum(prods) / len(prods) if prods else 0.0
                if mean > best:
                    best, lag = mean, L
            o[2], o[3] = best, lag / 10.0
            if h1 is None:
                continue
            L1, L2 = [], []
            for k, i in enumerate(ia):
                pf = fp[h1, i]
                if not math.isfinite(pf) or p[i] <= 0:
                    continue
                Ra = (pf - p[i]) / p[i] * sds[a][k]
                sa = 1.0 if Ra > 0 else -1.0
                lo_ = search_position(ts, ts[i])
                hi_ = min(bisect.bisect_right(ts, ts[i] + 5 * NS), n)
                js = [jj for jj, r in enumerate(ib) if lo_ <= r < hi_]
                if not js:
                    continue
                jj = js[0]
                r = ib[jj]
                if not math.isfinite(fp[h1, r]) or not p[r] > 0:
                    continue
                Rb = (fp[h1, r] - p[r]) / p[r] * sds[b][jj]
                L1.append(sa * Rb)
                L2.append(1.0 if (Ra > 0 and Rb > 0) or (sa == -1.0 and Rb < 0) else 0.0)
            c = len(L1)
            if c >= 4:
                o[4], o[5] = fmean(L1), fmean(L2)
            if c >= 10:
                mm = min(c, bins)
                signs = [math.copysign(1.0, x) if not math.isnan(x) else x for x in L1[:mm]]
                o[6] = te(Xa[:mm], signs)
    return out
