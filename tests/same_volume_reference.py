"""Plain-Python statement of the same-volume price statistics, for cross-checks (no quelvan inside)."""
import math

import numpy as np

FRACTIONS = (0.01, 0.02, 0.03, 0.04, 0.05, 0.1, 0.2, 0.3, 0.4, 0.5)


def level_size(m, p):
    return min(max(math.ceil(float(m) * p), 1), m)


def exact_runs(values):
    """Runs of exactly equal consecutive values (each NaN alone), as lists of positions."""
    runs, start = [], 0
    for j in range(1, len(values)):
        if not values[j] == values[start]:
            runs.append(list(range(start, j)))
            start = j
    if len(values):
        runs.append(list(range(start, len(values))))
    return runs


def side_of_flag(f):
    return "buy" if f == 66 else "sell" if f == 83 else "other"


def group_stats(members, time, price, side, min_count, pick, list_gate, one_pass, means, stds):
    """members: processing positions of one group, in member order; writes rows at those positions."""
    s = len(members)
    if s == 0 or s < min_count:
        return
    for q, p in enumerate(members):
        if pick == "same":
            lst = [c for c in members if side[c] == ("buy" if side[p] == "buy" else "sell")]
        elif pick == "diff":
            lst = [c for c in members if side[c] == ("sell" if side[p] == "buy" else "buy")]
        else:
            lst = list(members)
        if list_gate and len(lst) <= min_count:
            continue
        cands = [c for c in lst if c != p]
        m = len(cands)
        if m < min_count:
            continue
        cands.sort(key=lambda c: abs(time[p] - time[c]))  # stable: ties keep member order
        xs = [price[c] for c in cands]
        s1 = s2 = 0.0
        done = 0
        for j, frac in enumerate(FRACTIONS):
            k = level_size(m, frac)
            if k < min_count:
                continue
            if one_pass:
                for x in xs[done:k]:
                    s1 += x
                    s2 += x * x
                done = k
                mean = s1 / k if k else math.nan
                var = (s2 / k if k else math.nan) - mean * mean
                means[p, j] = mean
                stds[p, j] = math.sqrt(var) if var > 0 else 0.0
            else:
                tot = 0.0
                for x in xs[:k]:
                    tot += x
                mean = tot / k if k else math.nan
                ss = 0.0
                for x in xs[:k]:
                    ss += (x - mean) * (x - mean)
                means[p, j] = mean
                stds[p, j] = math.sqrt(ss / k) if k else math.nan


def trade_stats(volume, exchtime, price, flag, min_count=10, pick="same", list_gate=False, one_pass=False,
                scale="div", groups=None):
    n = len(volume)
    time = [(float(x) / 1e9 if scale == "div" else float(x) * 1e-9) for x in exchtime[:n]]
    side = [side_of_flag(int(f)) for f in flag[:n]]
    means = np.full((n, 10), np.nan)
    stds = np.full((n, 10), np.nan)
    for g in (groups if groups is not None else exact_runs(list(volume))):
        group_stats(g, time, list(price[:n]), side, min_count, pick, list_gate, one_pass, means, stds)
    return means, stds


def aggregate_orders(volume, exchtime, price, ask, bid):
    """Orders in order of first appearance: dicts number, volume, price, buy, time; and number -> index."""
    orders, index = [], {}
    for i in range(len(volume)):
        t = float(exchtime[i]) / 1e9
        for number, buy in ((int(ask[i]), False), (int(bid[i]), True)):
            if number == 0:
                continue
            if number not in index:
                index[number] = len(orders)
                orders.append(dict(number=number, volume=float(volume[i]), price=float(price[i]), buy=buy, time=t))
            else:
                o = orders[index[number]]
                total = o["volume"] + float(volume[i])
                o["price"] = (o["volume"] * o["price"] + float(volume[i]) * float(price[i])) / total
                o["volume"] = total
                o["time"] = max(o["time"], t)
    return orders, index


def bucket_values(volumes, num_buckets):
    vs = [float(v) for v in volumes]
    if len(vs) < 2:
        return vs
    d = len(set(vs))
    lo, hi = min(vs), max(vs)
    if d <= num_buckets or hi == lo:
        return vs
    w = (hi - lo) / float(num_buckets) if num_buckets else math.inf
    out = []
    for v in vs:
        q = (v - lo) / w if (v - lo) != math.inf or w != math.inf else math.nan
        i = int(math.floor(q)) if q >= 1 else 0
        i = min(i, num_buckets - 1) if num_buckets else 0
        out.append(lo + w * (float(i) + 0.5))
    return out


def bucket_groups(bucket, time):
    """Positions sorted by (bucket, time), cut into runs within 2**-52 of each run's first value."""
    order = sorted(range(len(bucket)), key=lambda i: (bucket[i], time[i]))
    groups, cur = [], []
    for i in order:
        if cur and abs(bucket[i] - bucket[cur[0]]) > 2.0 ** -52:
            groups.append(cur)
            cur = []
        cur.append(i)
    if cur:
        groups.append(cur)
    return groups


# ---------------------------------------------------------------- order records

GAP_FRACTIONS = (0.01, 0.02, 0.03, 0.04, 0.05, 0.1, 0.2, 0.3, 0.4, 0.5)
GAP_FRACTIONS_V3 = (0.01, 0.02, 0.05, 0.1, 0.15, 0.2, 0.25, 0.3, 0.4, 0.5)
PRICE_FRACTIONS = (0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9, 1.0)


def indicators(pairs, own, gap_fractions=GAP_FRACTIONS):
    """The 22 indicators of (gap, price) pairs, as the kernel states them (sorting, then bisection)."""
    import bisect
    n = len(pairs)
    row = [math.nan] * 22
    if n == 0:
        return row
    pairs = sorted(pairs, key=lambda x: x[0])
    gaps = [g for g, _ in pairs]
    row[0] = gaps[0]
    s, c = 0.0, 0
    for j, frac in enumerate(gap_fractions):
        k = level_size(n, frac)
        while c < k:
            s += gaps[c]
            c += 1
        row[1 + j] = s / k
    while c < n:
        s += gaps[c]
        c += 1
    row[11] = s / n
    prices = sorted(p for _, p in pairs)
    for j, q in enumerate(PRICE_FRACTIONS):
        big_q = n if q == 1.0 else level_size(n, q)
        low = prices[:big_q]
        hi = bisect.bisect_right(low, own)
        r = hi - 1 if hi > 0 and low[hi - 1] == own else bisect.bisect_left(low, own)
        row[12 + j] = r / big_q
    return row


def group_indicators(members, time, price, side, min_count, use_flag, rows):
    """members: record positions of one group; side: 66 buy, 83 sell, other."""
    if len(members) < min_count:
        return
    for m in members:
        if use_flag == "same":
            lst = [c for c in members if side[c] == (66 if side[m] == 66 else 83)]
        elif use_flag == "diff":
            lst = [c for c in members if side[c] == (83 if side[m] == 66 else 66)]
        else:
            lst = list(members)
        cands = [c for c in lst if c != m]
        if len(cands) < min_count or not cands:
            continue
        rows[m] = indicators([(abs(time[m] - time[c]), price[c]) for c in cands], price[m])


def order_records(volume, exchtime, price, flag, ask, bid, min_count=100, use_flag="ignore", two_sided=False,
                  num_buckets=None):
    n = len(volume)
    orders, index = [], {}

    def add(key, side, i):
        t = float(exchtime[i]) / 1e9
        v, p = float(volume[i]), float(price[i])
        if key not in index:
            index[key] = len(orders)
            orders.append(dict(number=key[0], volume=v, price=p, side=side, time=t))
        else:
            o = orders[index[key]]
            total = o["volume"] + v
            o["price"] = (o["volume"] * o["price"] + v * p) / total
            o["volume"] = total
            o["time"] = max(o["time"], t)

    for i in range(n):
        if two_sided:
            if ask[i]:
                add((int(ask[i]), 0), 83, i)
            if bid[i]:
                add((int(bid[i]), 0), 66, i)
        else:
            f = int(flag[i])
            number = int(bid[i]) if f == 66 else int(ask[i])
            if number:
                add((number, f), f, i)
    vol = [o["volume"] for o in orders]
    tm = [o["time"] for o in orders]
    pr = [o["price"] for o in orders]
    sd = [o["side"] for o in orders]
    if num_buckets is None:
        order = sorted(range(len(orders)), key=lambda i: (vol[i], tm[i]))
        groups = [[order[i] for i in run] for run in exact_runs([vol[i] for i in order])]
    else:
        groups = bucket_groups(bucket_values(vol, num_buckets), tm)
    ind = [[math.nan] * 22 for _ in orders]
    for g in groups:
        group_indicators(g, tm, pr, sd, min_count, use_flag, ind)
    values = np.full((n, 27), np.nan)

    def fill(i, key, mark):
        o = orders[index[key]]
        values[i, :22] = ind[index[key]]
        values[i, 22:] = [o["number"], mark, o["volume"], o["time"], o["price"]]

    for i in range(n):
        if two_sided:
            if ask[i]:
                fill(i, (int(ask[i]), 0), 0.0)
            if bid[i]:
                fill(i, (int(bid[i]), 0), 1.0)
        else:
            f = int(flag[i])
            number = int(bid[i]) if f == 66 else int(ask[i])
            if number:
                fill(i, (number, f), 1.0 if f == 66 else 0.0)
    return values


def trade_records(volume, exchtime, price, flag, min_count=100, use_flag="ignore"):
    n = len(volume)
    time = [float(x) / 1e9 for x in exchtime[:n]]
    rows = [[math.nan] * 22 for _ in range(n)]
    for g in exact_runs(list(volume)):
        group_indicators(g, time, list(price[:n]), [int(f) for f in flag[:n]], min_count, use_flag, rows)
    return np.array(rows).reshape(n, 22)
