"""A plain Python transcription of the order-pair tables (side-aware and side-agnostic), for cross-checks."""
import bisect
import math

import numpy as np

INF = float("inf")


def _i64(x):
    if math.isnan(x):
        return 0
    return int(max(min(x, 2.0**63 - 1), -(2.0**63)))


class Day:
    def __init__(self, m):
        self.trades = [(float(r[0]), float(r[1]), float(r[2]), float(r[3]), _i64(r[5]), _i64(r[6]), _i64(r[4]))
                       for r in m]  # time, price, volume, turnover, bid, ask, flag
        s = sorted(self.trades, key=lambda t: t[0])  # stable
        self.t = [x[0] for x in s]
        self.p = [x[1] for x in s]
        self.v = [x[2] for x in s]
        self.to = [x[3] for x in s]
        self.bid = [x[4] for x in s]
        self.ask = [x[5] for x in s]
        self.f = [x[6] for x in s]
        self.first, self.last = self.t[0], self.t[-1]
        total = 0.0
        for x in self.p:
            total += x
        self.mean = total / len(self.p)
        self.range = max(self.p) - min(self.p)

    def after(self, t):
        return bisect.bisect_right(self.t, t), bisect.bisect_right(self.t, t + 10.0)

    def recent(self, t):
        k = bisect.bisect_left(self.t, t)
        return max(k - 100, 0), k


def aggregate(day, side_agnostic):
    orders = {}

    def credit(key, cp, tr):
        o = orders.get(key)
        if o is None:
            o = orders[key] = dict(id=key, cps=[], t=[], p=[], v=[], f=[], to=0.0, vol=0.0, first=tr[0], last=tr[0],
                                   buy=tr[6] == 66)
        o["to"] += tr[3]
        o["vol"] += tr[2]
        o["first"] = min(o["first"], tr[0])
        o["last"] = max(o["last"], tr[0])
        o["cps"].append(cp)
        o["t"].append(tr[0]); o["p"].append(tr[1]); o["v"].append(tr[2]); o["f"].append(tr[6])

    for tr in day.trades:
        if side_agnostic:
            credit(tr[4], tr[5], tr)
            credit(tr[5], tr[4], tr)
        elif tr[6] == 66:
            credit(tr[4], tr[5], tr)
        else:
            credit(tr[5], tr[4], tr)
    for o in orders.values():
        o["vwap"] = o["to"] / o["vol"] if o["vol"] != 0 else (math.nan if o["to"] == 0 else math.copysign(INF, o["to"]))
        o["mid"] = (o["first"] + o["last"]) * 0.5
        if side_agnostic:
            b = a = 0.0
            for f, p, v in zip(o["f"], o["p"], o["v"]):
                if f == 66:
                    b += p * v
                elif f == 83:
                    a += p * v
            o["buy"] = b >= a
    return orders


def find_pairs(today, yest, tol):
    ys = sorted(yest)
    out = []
    for e in today:
        if not ys:
            break
        lo, hi = _i64((1.0 - tol) * float(e)), _i64((tol + 1.0) * float(e))
        cands = ys[bisect.bisect_left(ys, lo):bisect.bisect_right(ys, hi)]
        if not cands:
            continue
        best = cands[0]
        for y in cands[1:]:
            if abs(y - e) < abs(best - e):
                best = y
        out.append((e, best))
    return out


def shadows(orders):
    lst = sorted(orders.values(), key=lambda o: (o["first"], o["id"]))
    table = {}
    for i, o in enumerate(lst):
        found = set()
        for j in range(i - 1, -1, -1):
            if lst[j]["last"] < o["first"]:
                break
            found.add(lst[j]["id"])
        for j in range(i + 1, len(lst)):
            if lst[j]["first"] > o["last"]:
                break
            found.add(lst[j]["id"])
        table[o["id"]] = sorted(found)
    return table


def overlap(a, b):
    if not a:
        return 0.0
    sa, sb = set(a), set(b)
    return len(sa & sb) / len(sa | sb)


def impact1(d, t, vwap):
    lo, hi = d.after(t)
    if lo >= hi:
        return 0.0
    best = 0.0
    for i in range(lo, hi):
        x = abs((d.p[i] - vwap) / vwap)
        if x > best:
            best = x
    return best if d.p[hi - 1] > vwap else -best


def impact2(d, t, vwap):
    target, start = t + 10.0, bisect.bisect_right(d.t, t)
    limit = target + 10.0
    if start >= len(d.t):
        return 0.0
    best, bd = start, INF
    for i in range(start, len(d.t)):
        x = abs(d.t[i] - target)
        if x < bd:
            bd, best = x, i
        if d.t[i] > limit:
            break
    return (d.p[best] - vwap) / vwap


def buy_ratio(d, t):
    lo, hi = bisect.bisect_left(d.t, t - 10.0), bisect.bisect_left(d.t, t)
    total = buy = 0.0
    for i in range(lo, hi):
        total += d.v[i]
        if d.f[i] == 66:
            buy += d.v[i]
    return buy / total if total > 0 else 0.5


def radiation(d, t, div):
    if div == 0:
        return 0.0
    lo, hi = d.after(t)
    if lo >= hi:
        return 0.0
    w = d.p[lo:hi]
    return (max(w) - min(w)) / div


def trend(d, buy, t):
    lo, hi = d.after(t)
    x = [float(d.bid[i]) if buy else float(d.ask[i]) for i in range(lo, hi) if d.f[i] == (66 if buy else 83)]
    n = len(x)
    if n < 2:
        return 0.0
    s = 0.0
    for v in x:
        s += v
    mean, c = s / n, (n + 1.0) / 2.0
    sxy = sxx = skk = 0.0
    for k in range(1, n + 1):
        dx, dk = x[k - 1] - mean, k - c
        sxy += dx * dk; sxx += dx * dx; skk += dk * dk
    if skk == 0 or sxx == 0:
        return 0.0
    return sxy / (math.sqrt(sxx) * math.sqrt(skk))


def interval_cv(d, t):
    s, k = d.recent(t)
    if k - s < 3:
        return 0.0
    ds = [d.t[j + 1] - d.t[j] for j in range(s, k - 1)]
    tot = 0.0
    for x in ds:
        tot += x
    mean = tot / len(ds)
    if mean < 1e-9:
        return 0.0
    ss = 0.0
    for x in ds:
        ss += (x - mean) ** 2
    return math.sqrt(ss / len(ds)) / mean


def lz_market(d, t):
    s, k = d.recent(t)
    if k - s <= 2:
        return 0.0
    syms = [2 * (d.p[j] <= d.p[j + 1]) + (d.v[j] <= d.v[j + 1]) for j in range(s, k - 1)]
    n = len(syms)
    phrases, cur, c = set(), (), 0
    for x in syms:
        cur = cur + (x,)
        if cur not in phrases:
            phrases.add(cur)
            c += 1
            cur = ()
    if cur:
        c += 1
    return c / (n / max(math.log2(n), 1.0))


def rs(r):
    n = len(r)
    tot = 0.0
    for x in r:
        tot += x
    mean = tot / n
    y, ys, ss = 0.0, [], 0.0
    for x in r:
        y += x - mean
        ys.append(y)
        ss += (x - mean) ** 2
    S = math.sqrt(ss / n)
    if S < 1e-12:
        return 0.5
    H = math.log((max(ys) - min(ys)) / S) / max(math.log(n * 0.5), 1e-9)
    return min(max(H, 0.0), 1.0)


def hurst(d, t):
    lo, hi = d.after(t)
    if hi - lo < 10:
        return 0.5
    p = d.p[lo:hi]
    return rs([math.log(p[i] / p[i - 1]) for i in range(1, len(p))])


def slope(xs, ys):
    m = len(xs)
    if m < 2:
        return 0.0
    sx = sy = sxx = sxy = 0.0
    for x, y in zip(xs, ys):
        sx += x; sy += y; sxx += x * x; sxy += x * y
    den = m * sxx - sx * sx
    if abs(den) < 1e-12:
        return 0.0
    return (m * sxy - sx * sy) / den


def boxcount(times, prices, levels):
    t0, p0 = min(times), min(prices)
    T, P = max(max(times) - t0, 1e-9), max(max(prices) - p0, 1e-9)
    xs, ys, counts = [], [], []
    for a in levels:
        eps = 1.0 / a
        cells = {(min(max(int(math.floor(((t - t0) / T) / eps)), 0), a - 1),
                  min(max(int(math.floor(((p - p0) / P) / eps)), 0), a - 1)) for t, p in zip(times, prices)}
        counts.append(len(cells))
        xs.append(math.log(1.0 / eps)); ys.append(math.log(len(cells)))
    return slope(xs, ys), counts


def fractal(d, t):
    s, k = d.recent(t)
    if k - s <= 4:
        return 0.0
    return boxcount(d.t[s:k], d.p[s:k], range(2, 9))[0]


def predation(d, t):
    s, k = d.recent(t)
    if k == 0 or k - s < 3:
        return 0.5
    tot = buy = 0.0
    for j in range(s, k):
        tot += d.to[j]
        if d.f[j] == 66:
            buy += d.to[j]
    return 0.5 if tot < 1e-9 else buy / tot


def cp_mean(o):
    return float(sum(o["cps"])) / len(o["cps"])


def metrics(T, Y, dt, dy, sht, shy):
    st = lambda o: o["to"] if o["buy"] else -o["to"]  # noqa: E731
    return [
        (Y["mid"] - dy.first) / (dy.last - dy.first) - (T["mid"] - dt.first) / (dt.last - dt.first),
        Y["to"] - T["to"],
        st(Y) - st(T),
        Y["vwap"] / dy.mean - T["vwap"] / dt.mean,
        impact1(dy, Y["last"], Y["vwap"]) - impact1(dt, T["last"], T["vwap"]),
        impact2(dy, Y["last"], Y["vwap"]) - impact2(dt, T["last"], T["vwap"]),
        abs(buy_ratio(dy, Y["first"]) - buy_ratio(dt, T["first"])),
        Y["to"] / len(Y["t"]) - T["to"] / len(T["t"]),
        (Y["last"] - Y["first"]) - (T["last"] - T["first"]),
        overlap(sht[T["id"]], shy[Y["id"]]),
        radiation(dy, Y["last"], dy.range) - radiation(dt, T["last"], dt.range),
        cp_mean(Y) - cp_mean(T),
        trend(dy, Y["buy"], Y["last"]) - trend(dt, T["buy"], T["last"]),
        trend(dy, not Y["buy"], Y["last"]) - trend(dt, not T["buy"], T["last"]),
        trend(dy, True, Y["last"]) - trend(dt, True, T["last"]),
        trend(dy, False, Y["last"]) - trend(dt, False, T["last"]),
    ]


def market(d, o):
    return [lz_market(d, o["first"]), fractal(d, o["first"]), hurst(d, o["last"]), predation(d, o["first"]),
            interval_cv(d, o["first"])]


def pair_table(today, yesterday, tol, side_agnostic):
    dt, dy = Day(today), Day(yesterday)
    ot, oy = aggregate(dt, side_agnostic), aggregate(dy, side_agnostic)
    if side_agnostic:
        pairs = find_pairs(sorted(ot), sorted(oy), tol)
    else:
        pairs = []
        for buy in (True, False):
            pairs += find_pairs(sorted(k for k, o in ot.items() if o["buy"] == buy),
                                sorted(k for k, o in oy.items() if o["buy"] == buy), tol)
    sht, shy = shadows(ot), shadows(oy)
    rows = []
    for a, b in pairs:
        T, Y = ot[a], oy[b]
        m = metrics(T, Y, dt, dy, sht, shy)
        mk = [y - t for t, y in zip(market(dt, T), market(dy, Y))]
        rows.append([float(a)] + m + [abs(x) for x in m] + mk + [abs(x) for x in mk] + [float(len(T["t"]))])
    return np.array(rows, dtype=np.float64).reshape(-1, 44)
