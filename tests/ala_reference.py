"""The large-order (ALA) rules written out literally in plain Python: windows by scanning, baselines summed afresh.

Used by tests/test_large_orders.py to check the three generations on small days, sorted and unsorted.
"""
import math

import numpy as np

EPS = 1e-9
MODES = ["horizontal", "vertical", "both"]
SIDES = ["bid", "ask", "both"]


class Snap:
    def __init__(self, t, bp, bv, ap, av):
        self.t, self.bp, self.bv, self.ap, self.av = int(t), list(map(float, bp)), list(map(float, bv)), \
            list(map(float, ap)), list(map(float, av))

    def prices(self, bid):
        return self.bp if bid else self.ap

    def vols(self, bid):
        return self.bv if bid else self.av


def day_from_columns(cols):
    trades = list(zip(map(int, cols[0]), map(float, cols[1]), map(float, cols[2]), map(float, cols[3]),
                      map(int, cols[4])))
    snaps = [Snap(cols[5][i], [cols[6 + l][i] for l in range(10)], [cols[16 + l][i] for l in range(10)],
                  [cols[26 + l][i] for l in range(10)], [cols[36 + l][i] for l in range(10)])
             for i in range(len(cols[5]))]
    return snaps, trades


def _opens(mode, h, v):
    return h if mode == "horizontal" else v if mode == "vertical" else (h or v)


def _sides(side):
    return {"bid": [True], "ask": [False], "both": [True, False]}.get(side, [])


# ---------------------------------------------------------------- detection


def detect_gen1(snaps, w, k1, k2, decay):
    n = len(snaps)
    out = []
    if n < w + 1:
        return out

    def base(t, bid, l):
        if w == 0:
            return math.nan
        s = 0.0
        for j in range(t - w, t):
            s += snaps[j].vols(bid)[l]
        return s / w

    for mi, mode in enumerate(MODES):
        for si, side in enumerate(SIDES):
            state = {}
            for t in range(w, n):
                for l in range(10):
                    for bid in (True, False):
                        if bid not in _sides(side):
                            continue
                        vols = snaps[t].vols(bid)
                        v = vols[l]
                        others = 0.0
                        for j in range(10):
                            if j != l:
                                others += vols[j]
                        b = base(t, bid, l)
                        trig = _opens(mode, others > EPS and v > k1 * others, b > EPS and v > k2 * b)
                        o = state.get((bid, l))
                        if trig and o is None:
                            state[(bid, l)] = [t, v, v, snaps[t].prices(bid)[l]]
                        elif o is not None:
                            if v > o[2]:
                                o[2] = v
                            left = all(abs(p - o[3]) > EPS for p in snaps[t].prices(bid))
                            if left or v < decay * o[1]:
                                out.append((mi, si, o[0], t, l, o[3], o[2], bid))
                                del state[(bid, l)]
            for l in range(10):
                for bid in (True, False):
                    o = state.get((bid, l))
                    if o is not None:
                        out.append((mi, si, o[0], n - 1, l, o[3], o[2], bid))
    return out


def key(p):
    if math.isnan(p):
        return 0
    x = p * 10000.0
    r = math.floor(abs(x) + 0.5)
    return int(math.copysign(r, x))


def detect_gen23(snaps, w, k1, k2, decay, third):
    n = len(snaps)
    out = []
    if n < w + 1:
        return out
    hist = {}
    for bid in (True, False):
        h = {}
        for i, s in enumerate(snaps):
            for l in range(10):
                if s.vols(bid)[l] > EPS:
                    h.setdefault(key(s.prices(bid)[l]), []).append((i, s.vols(bid)[l]))
        hist[bid] = h

    def vertical(bid, k, i, v):
        pairs = [x for (j, x) in hist[bid].get(k, []) if i - w <= j < i]
        if not pairs:
            return False
        if third:  # a difference of running sums, as the cache forms it
            lst = hist[bid][k]
            run, acc = [], 0.0
            for _, x in lst:
                acc += x
                run.append(acc)
            idx = [j for j, _ in lst]
            end = sum(1 for j in idx if j < i)
            start = sum(1 for j in idx if j < max(i - w, 0))
            b = (run[end - 1] - (run[start - 1] if start else 0.0)) / (end - start)
        else:
            s = 0.0
            for x in pairs:
                s += x
            b = s / len(pairs)
        return b > EPS and v > k2 * b

    for mi, mode in enumerate(MODES):
        for si, side in enumerate(SIDES):
            opened = {True: {}, False: {}}
            for i in range(w, n):
                for bid in (True, False):
                    if bid not in _sides(side):
                        continue
                    table = opened[bid]
                    prices, vols = snaps[i].prices(bid), snaps[i].vols(bid)
                    for l in range(10):
                        p, v, k = prices[l], vols[l], key(prices[l])
                        if k in table:
                            o = table[k]
                            if v > o[2]:
                                o[2] = v
                            if v < decay * o[1]:
                                out.append((mi, si, o[0], i, 0, p, o[2], bid))
                                del table[k]
                            continue
                        if third:
                            total = 0.0
                            for x in vols:
                                total += x
                            others = total - v
                        else:
                            others = 0.0
                            for j in range(10):
                                if j != l:
                                    others += vols[j]
                        if _opens(mode, others > EPS and v > k1 * others, vertical(bid, k, i, v)):
                            table[k] = [i, v, v]
                    for k in list(table):
                        q = k / 10000.0
                        if not any(abs(x - q) < EPS for x in prices):
                            o = table.pop(k)
                            out.append((mi, si, o[0], i, 0, q, o[2], bid))
            for bid in (True, False):
                for k, o in opened[bid].items():
                    out.append((mi, si, o[0], n - 1, 0, k / 10000.0, o[2], bid))

    def sort_key(e):
        r = float(key(e[5])) if not math.isnan(e[5]) else math.inf
        return (e[0], e[1], e[2], r)
    return sorted(out, key=sort_key)


# ---------------------------------------------------------------- features

def morphology(tr, t0, t1):
    n = len(tr)
    if n == 0 or t1 - t0 < 1:
        return [0.0] * 4
    out = [0.0] * 4
    if n >= 3:
        r = [float(t - t0) for t, *_ in tr]
        mu = 0.0
        for x in r:
            mu += x
        mu /= n
        m2 = m3 = 0.0
        for x in r:
            d = x - mu
            m2 += d * d
            m3 += d * d * d
        m2 /= n
        m3 /= n
        out[0] = 0.0 if m2 < EPS else m3 / m2 ** 1.5
    best, bt = 0.0, t0
    for t, p, v, *_ in tr:
        if v > best:
            best, bt = v, t
    out[1] = float(bt - t0) / float(t1 - t0)
    if n >= 2:
        xm = ym = 0.0
        for k in range(n):
            xm += float(k)
            ym += tr[k][2]
        xm /= n
        ym /= n
        sxy = sxx = syy = 0.0
        for k in range(n):
            dx, dy = float(k) - xm, tr[k][2] - ym
            sxy += dx * dy
            sxx += dx * dx
            syy += dy * dy
        out[2] = 0.0 if sxx < EPS or syy < EPS else sxy / (math.sqrt(sxx) * math.sqrt(syy))
        gaps = [float(tr[k + 1][0] - tr[k][0]) for k in range(n - 1)]
        lo, hi = min(gaps), max(gaps)
        if not abs(hi - lo) < EPS:
            width = (hi - lo) / 10.0
            c = [0] * 10
            for g in gaps:
                b = math.floor((g - lo) / width)
                c[min(max(b, 0), 9)] += 1
            h = 0.0
            for x in c:
                if x > 0:
                    p = x / (n - 1)
                    h -= p * math.log(p)
            out[3] = h
    return out


def features(ev, snaps, trades, gen):
    _, _, s, e, L, P, V, bid = ev
    t0, t1 = snaps[s].t, snaps[e].t
    price_anchored = gen >= 2
    S = [k for k in range(len(snaps)) if t0 <= snaps[k].t <= t1]
    if not S:
        return [0.0] * 21
    m = len(S)
    T = [tr for tr in trades if t0 <= tr[0] <= t1]
    D = float(t1 - t0) / 1e9
    own_flag, opp_flag = (66, 83) if bid else (83, 66)
    f = [0.0] * 21

    A = 0.0
    for k in S:
        d = 0.0
        for l in range(5):
            d += snaps[k].vols(not bid)[l]
        A += d / 5
    A /= m
    f[0] = V / A if A > EPS else 0.0

    x = []
    for k in S:
        if not price_anchored:
            x.append(snaps[k].vols(bid)[L])
            continue
        for p, v in zip(snaps[k].prices(bid), snaps[k].vols(bid)):
            if abs(p - P) < EPS:
                x.append(v)
                break
    q = len(x)
    mu = 0.0
    for v in x:
        mu += v
    if q:
        mu /= q
    sigma = 0.0
    if q >= 2:
        ss = 0.0
        for v in x:
            ss += (v - mu) * (v - mu)
        sigma = math.sqrt(ss / (q - 1))
    cnt = sum(1 for k in range(1, q) if abs(x[k] - x[k - 1]) > 0.1 * mu)
    rate = cnt / D if D > EPS else 0.0
    f[1] = rate if sigma < 0.2 * mu else rate * 0.5

    f[2] = D
    for k in S:
        if abs(snaps[k].prices(bid)[0] - P) < EPS:
            f[2] = float(snaps[k].t - t0) / 1e9
            break

    def front(k):
        s_ = 0.0
        if not price_anchored:
            for l in range(L):
                s_ += snaps[k].vols(bid)[l]
            return s_
        for p, v in zip(snaps[k].prices(bid), snaps[k].vols(bid)):
            if (p > P + EPS) if bid else (p < P - EPS):
                s_ += v
        return s_

    fs = 0.0
    for k in S:
        fs += front(k)
    f[3] = (fs / m) / V if V > EPS else 0.0
    f[17] = f[3]
    ally = [tr for tr in T if tr[4] == own_flag]
    opp = [tr for tr in T if tr[4] == opp_flag]
    av = 0.0
    for tr in ally:
        av += tr[2]
    f[4] = av
    Ds = De = 0.0
    for v in snaps[s].vols(bid):
        Ds += v
    for v in snaps[e].vols(bid):
        De += v
    if Ds > EPS:
        d = Ds - De
        f[5] = (0.0 if math.isnan(d) else max(d, 0.0)) / Ds
    f[6:10] = morphology(opp, t0, t1)
    f[10:14] = morphology(ally, t0, t1)

    if not price_anchored and L == 0:
        f[14] = f[15] = 1.0
    else:
        fk = (lambda k: front(k)) if price_anchored else (lambda k: front(k) / L)
        num = 0.0
        for k in S:
            num += fk(k)
        num /= m
        den = num
        if s > 0:
            lo = max(0, s - 100)
            sm = 0.0
            for j in range(lo, s):
                sm += fk(j)
            den = sm / (s - lo)
        f[14] = num / den if den > EPS else 1.0
        thr = (lambda p: p > P) if bid else (lambda p: p < P)
        c = sum(1 for tr in T if thr(tr[1]))
        c0 = sum(1 for tr in trades if t0 - 300_000_000_000 <= tr[0] <= t0 and thr(tr[1]))
        r = c / D if D > EPS else 0.0
        r0 = c0 / 300
        f[15] = r / r0 if r0 > EPS else 1.0

    def dist(k):
        o = snaps[k].prices(not bid)[0]
        return o - P if bid else P - o
    tot, pairs = 0.0, 0
    for j in range(m - 1):
        dt = float(snaps[S[j + 1]].t - snaps[S[j]].t) / 1e9
        if dt > EPS:
            tot += (dist(S[j]) - dist(S[j + 1])) / dt
            pairs += 1
    if gen == 3:
        f[16] = tot / pairs if pairs else 0.0
    else:
        f[16] = tot / (m - 1) if m > 1 else 0.0

    total = acc = suff = 0.0
    for tr in ally:
        p = tr[1]
        Q = [k for k in range(len(snaps)) if snaps[k].t > tr[0]]
        for j, k in enumerate(Q):
            last = j + 1 == len(Q)
            w = 1e9 if last else float(snaps[Q[j + 1]].t - snaps[k].t)
            mid = (snaps[k].bp[0] + snaps[k].ap[0]) * 0.5
            total += w
            if (mid > p) if bid else (mid < p):
                acc += w
            ws = 0.0 if last else w / 1e9
            g = p - mid if bid else mid - p
            if not g >= 0:
                g = 0.0
            with np.errstate(all="ignore"):
                suff += ws * float(np.float64(g) / np.float64(p))
    f[18] = acc / total if total > EPS else 0.5
    f[19] = suff

    vin = tin = 0.0
    for tr in T:
        vin += tr[2]
        tin += tr[3]
    vwap_in = tin / vin if vin > EPS else 0.0
    if gen == 3:
        sur = [tr for tr in trades if t0 - 300_000_000_000 <= tr[0] < t0]
        sur += [tr for tr in trades if t1 < tr[0] <= t1 + 300_000_000_000]
    else:
        sur = [tr for tr in trades if t0 - 300_000_000_000 <= tr[0] < t0 or t1 < tr[0] <= t1 + 300_000_000_000]
    vo = to = 0.0
    for tr in sur:
        vo += tr[2]
        to += tr[3]
    if gen == 3:
        f[20] = vwap_in - (to / vo if vo > EPS else vwap_in)
    elif sur:
        f[20] = vwap_in - (to / vo if vo > EPS else 0.0)
    return f


def tris_expanded(cols, gen, w=5, k1=2.0, k2=5.0, decay=0.5):
    snaps, trades = day_from_columns(cols)
    events = detect_gen1(snaps, w, k1, k2, decay) if gen == 1 else \
        detect_gen23(snaps, w, k1, k2, decay, third=gen == 3)
    rows = [[] for _ in range(9)]
    for ev in events:
        vals = features(ev, snaps, trades, gen)
        rows[ev[0] * 3 + ev[1]].append([v if math.isfinite(v) else 0.0 for v in vals])
    return [np.array(r, dtype=np.float64).reshape(-1, 21) for r in rows]
