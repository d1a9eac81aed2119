"""A plain-Python transcription of the peer-universe meeting features (minute bars, universe tables,
the peer walk and its metrics), used by the tests to check the native module on generated trees."""
import math

import numpy as np

GRID = list(range(570, 691)) + list(range(780, 898))
VARIANTS = [("base", 8, 5, 0.9, 0.25, 3), ("sensitive", 6, 3, 0.85, 0.35, 2),
            ("smooth", 12, 8, 0.95, 0.2, 5), ("crowded", 16, 5, 0.85, 0.4, 4)]
NAN = float("nan")


def minute_of(exch_us, utc8_us):
    s = (int(exch_us) + utc8_us) // 1_000_000 % 86_400
    return s // 3600 * 60 + s // 60 % 60


def symbol_bars(trade_day, snap_day, utc8_us):
    """(trade bars, snapshot bars) by minute of day, from a generated day's ground truth."""
    trades, prev = {}, None
    for t, p, v, u, f in zip(trade_day.exch_us, trade_day.price, trade_day.volume, trade_day.turnover,
                             trade_day.flag):
        if f == 32:
            continue
        m = minute_of(t, utc8_us)
        b = trades.setdefault(m, None)
        if b is None:
            b = trades[m] = dict(open=p, high=p, low=p, close=p, turnover=0.0, volume=0.0, trade_count=0.0,
                                 buy_turnover=0.0, sell_turnover=0.0, up_ticks=0.0, down_ticks=0.0)
        b["high"], b["low"], b["close"] = max(b["high"], p), min(b["low"], p), p
        b["turnover"] += u
        b["volume"] += v
        b["trade_count"] += 1.0
        if f == 66:
            b["buy_turnover"] += u
        if f == 83:
            b["sell_turnover"] += u
        if prev is not None and p > prev:
            b["up_ticks"] += 1.0
        if prev is not None and p < prev:
            b["down_ticks"] += 1.0
        prev = p
    snaps = {}
    for i, t in enumerate(snap_day.exch_us):
        last = snap_day.last_prc[i]
        if last <= 0:
            continue
        m = minute_of(t, utc8_us)
        b = snaps.get(m)
        if b is None:
            b = snaps[m] = dict(open=last, high=last, low=last, close=last, b1=0.0, a1=0.0, b10=0.0, a10=0.0,
                                n=0)
        b["high"], b["low"], b["close"] = max(b["high"], last), min(b["low"], last), last
        b["b1"] += snap_day.bid_vols[i, 0]
        b["a1"] += snap_day.ask_vols[i, 0]
        b["b10"] += snap_day.bid_vols[i, 9]
        b["a10"] += snap_day.ask_vols[i, 9]
        b["n"] += 1
    return trades, snaps


def ffill_bfill(x):
    last = NAN
    for i in range(len(x)):
        if math.isnan(x[i]):
            x[i] = last
        else:
            last = x[i]
    last = NAN
    for i in reversed(range(len(x))):
        if math.isnan(x[i]):
            x[i] = last
        else:
            last = x[i]


def universe(bars):
    """Per symbol: dict of the grid series and derived tables."""
    out = []
    for trades, snaps in bars:
        n = len(GRID)
        r = {k: [NAN] * n for k in ("open", "high", "low", "close", "b1", "a1", "b10", "a10")}
        for k in ("turnover", "volume", "trade_count", "buy_turnover", "sell_turnover", "up_ticks", "down_ticks"):
            r[k] = [0.0] * n
        for i, m in enumerate(GRID):
            sb = snaps.get(m)
            if sb is None:
                continue
            tb = trades.get(m)
            src = tb if tb is not None else sb
            for k in ("open", "high", "low", "close"):
                r[k][i] = src[k]
            if tb is not None:
                for k in ("turnover", "volume", "trade_count", "buy_turnover", "sell_turnover", "up_ticks",
                          "down_ticks"):
                    r[k][i] = tb[k]
            c = max(sb["n"], 1)
            for k in ("b1", "a1", "b10", "a10"):
                r[k][i] = sb[k] / c
        for k in ("close", "b1", "a1", "b10", "a10"):
            ffill_bfill(r[k])
        for k in ("open", "high", "low"):
            r[k] = [r["close"][i] if math.isnan(v) else v for i, v in enumerate(r[k])]
        ret, rng, buy, tick, bi1, bi10 = [], [], [], [], [], []
        for i in range(n):
            prev = r["close"][i - 1] if i else r["close"][0]
            o = r["open"][i]
            base = o if abs(o) > 1e-12 else (prev if prev > 1e-6 else 1e-6)
            ret.append(r["close"][i] / base - 1)
            rng.append((r["high"][i] - r["low"][i]) / (abs(prev) + 1e-6))
            buy.append(r["buy_turnover"][i] / (r["buy_turnover"][i] + r["sell_turnover"][i] + 1e-6))
            tick.append((r["up_ticks"][i] - r["down_ticks"][i]) / (r["up_ticks"][i] + r["down_ticks"][i] + 1))
            bi1.append((r["b1"][i] - r["a1"][i]) / (r["b1"][i] + r["a1"][i] + 1e-6))
            bi10.append((r["b10"][i] - r["a10"][i]) / (r["b10"][i] + r["a10"][i] + 1e-6))
        r.update(ret=ret, range=rng, buy=buy, tick=tick, bi1=bi1, bi10=bi10)
        for w in (3, 5, 8):
            for src, dst in (("turnover", f"tb{w}"), ("trade_count", f"cb{w}")):
                x = r[src]
                r[dst] = [x[i] / (sum(x[max(0, i - w + 1): i + 1]) / min(w, i + 1) + 1e-6) for i in range(n)]
        out.append(r)
    return out


def quantile_linear(values, q):
    v = sorted(x for x in values if math.isfinite(x))
    if not v:
        return 0.0
    if len(v) == 1:
        return v[0]
    q = min(max(q, 0.0), 1.0)
    pos = q * (len(v) - 1)
    i0, i1 = math.floor(pos), math.ceil(pos)
    if i0 == i1:
        return v[i0]
    f = pos - i0
    return (1 - f) * v[i0] + f * v[i1]


def rank_pct_average(values):
    m = len(values)
    order = sorted(range(m), key=lambda i: values[i])   # finite inputs here
    out = [0.0] * m
    b = 0
    while b < m:
        j = b + 1
        while j < m and abs(values[order[j]] - values[order[b]]) < 1e-12:
            j += 1
        for k in range(b, j):
            out[order[k]] = (b + 1 + j) * 0.5 / m
        b = j
    return out


def mean(x):
    return sum(x) / len(x) if x else 0.0


def role_features(u, g, variant):
    _, top_k, w, hot_q, lonely_d, H = variant
    N, n = len(u), len(GRID)
    keys = ["ret", "range", f"tb{w}", "buy", f"cb{w}", "tick", "bi1", "bi10"]
    P, S, sim, theta, heat, hot, ph, hr, r7, r2, r5 = ([] for _ in range(11))
    for t in range(n):
        ranks = []
        for k in keys:
            col = [u[s][k][t] for s in range(N)]
            lo, hi = quantile_linear(col, 0.01), quantile_linear(col, 0.99)
            col = [min(max(v, lo), hi) if math.isfinite(v) else (lo + hi) * 0.5 for v in col]
            ranks.append(rank_pct_average(col))
        norm = [max(math.sqrt(sum(ranks[k][s] ** 2 for k in range(8))), 1e-8) for s in range(N)]
        pairs = [(s, sum(ranks[k][g] * ranks[k][s] for k in range(8)) / (norm[g] * norm[s]))
                 for s in range(N) if s != g]
        pairs.sort(key=lambda p: -p[1])
        pairs = pairs[:min(N - 1, top_k)]
        P.append([p for p, _ in pairs])
        S.append([s for _, s in pairs])
        sim.append(mean(S[-1]))
        h = [(ranks[2][s] + ranks[4][s] + ranks[3][s] + ranks[5][s]) * 0.25 for s in range(N)]
        heat.append(h)
        theta.append(quantile_linear(h, hot_q))
        hot.append([x >= theta[-1] for x in h])
        ph.append(mean([h[p] for p in P[-1]]))
        hr.append(rank_pct_average(h)[g])
        r7.append(ranks[7][g])
        r2.append(ranks[2][g])
        r5.append(ranks[5][g])
    flat = [x for row in heat for x in row]
    q80, q40 = quantile_linear(flat, 0.8), quantile_linear(flat, 0.4)
    mh = [mean(row) for row in heat]

    def share(t, minutes):
        pairs = [hot[m][p] for m in minutes for p in P[t]]
        return sum(pairs) / len(pairs) if pairs else 0.0

    fut = [share(t, range(t + 1, min(n, t + 1 + H))) for t in range(n)]
    past = [share(t, range(max(0, t - H), t)) for t in range(n)]

    def pmean(key, t):
        return mean([u[p][key][t] for p in P[t]])

    V = [[0.0] * n for _ in range(20)]
    for t in range(n):
        V[0][t], V[1][t], V[2][t], V[3][t] = sim[t], heat[t][g], ph[t], 1 - sim[t]
        V[4][t], V[5][t] = heat[t][g] - theta[t], r7[t]
        V[6][t] = u[g]["ret"][t] - pmean("ret", t)
        V[7][t] = u[g]["volume"][t] / (sum(u[p]["volume"][t] for p in P[t]) + 1e-6)
        if t == 0:
            V[8][t] = 1.0
        else:
            a, b = set(P[t - 1]), set(P[t])
            V[8][t] = len(a & b) / max(len(a | b), 1)
        V[9][t] = u[g]["buy"][t] - pmean("buy", t)
        V[10][t] = u[g][f"cb{w}"][t] - pmean(f"cb{w}", t)
        V[11][t] = u[g]["range"][t] / (pmean("range", t) + 1e-6)
        V[12][t], V[13][t], V[14][t], V[15][t] = r2[t], r5[t], hr[t], float(len(P[t]))
        V[16][t] = fut[t] - past[t]
        V[17][t] = float(np.std([u[p]["ret"][t] for p in P[t]], ddof=1)) if len(P[t]) >= 2 else 0.0
        V[18][t] = u[g]["bi10"][t] - pmean("bi10", t)
        wts = [max(u[p]["volume"][t], 0.0) for p in P[t]]
        V[19][t] = sum(s * x for s, x in zip(S[t], wts)) / sum(wts) if sum(wts) > 0 else sim[t]

    ev = {k: [] for k in ("lonely", "share", "disp", "contra", "latent", "solo", "reverse", "hr1", "hr2", "leader",
                          "follower", "false", "relay", "echo", "conv", "remorse", "amp", "late")}
    for t in range(n):
        hs, pm, ss = hot[t][g], ph[t], heat[t][g]
        ev["lonely"].append(1.0 if sim[t] < lonely_d else 0.0)
        ev["share"].append(mean([float(hot[t][p]) for p in P[t]]))
        ev["disp"].append(float(np.std(heat[t], ddof=1)) if N >= 2 else 0.0)
        if hs:
            c = 1.0 if pm <= q40 else 0.0
            if pm >= q80 and pm > q40:
                c = 1.0 if ss <= q40 else 0.0
        else:
            c = 1.0 if pm >= q80 and ss <= q40 else 0.0
        ev["contra"].append(c)
        ev["latent"].append(1.0 if pm >= q80 and not hs else 0.0)
        ev["solo"].append(1.0 if hs and pm <= q40 else 0.0)
        ev["reverse"].append(1.0 if pm >= q80 and ss <= q40 else 0.0)
        ev["hr1" if t < n // 2 else "hr2"].append(hr[t])
        ahead = range(t + 1, min(n, t + 1 + H))
        if hs:
            lead = fut[t] > past[t] and fut[t] >= 0.3
            follow = fut[t] < past[t] and past[t] >= 0.3
            false = fut[t] < 0.15
            ev["leader"].append(float(lead))
            ev["follower"].append(float(follow))
            ev["false"].append(float(false))
            trail, length = [], 0
            k = 1
            while H > 0 and t + k < n:
                x = share(t, [t + k])
                trail.append(x)
                if x >= 0.3:
                    length += 1
                    if k < H:
                        k += 1
                        continue
                break
            ev["relay"].append(float(length))
            ev["echo"].append(next((float(i + 1) for i, x in enumerate(trail) if x >= 0.3), 0.0))
            own = mean([u[g]["ret"][m] for m in ahead])
            if lead:
                ev["conv"].append(own)
            if follow:
                ev["remorse"].append(1.0 if own < 0 else 0.0)
            if false:
                ev["amp"].append(abs(ss - mh[t]))
        if pm >= q80 and not hs:
            ev["late"].append(1.0 if ahead and mean([float(hot[m][g]) for m in ahead]) >= 0.5 else 0.0)
    u1 = {p for t in range(n // 2) for p in P[t]}
    u2 = {p for t in range(n // 2, n) for p in P[t]}
    streak = best = 0
    for x in ev["lonely"]:
        streak = streak + 1 if x else 0
        best = max(best, streak)
    hn = min(H, n)
    tail = lambda x: mean(x[n - hn:]) if hn else 0.0  # noqa: E731
    head = lambda x: mean(x[:hn]) if hn else 0.0  # noqa: E731
    scalars = [
        mean(V[8][1:]), mean(sim), max([0.0] + sim), sum(ev["lonely"]) / max(n, 1), mean(ev["leader"]),
        mean(ev["follower"]), mean(ev["false"]), mean(ev["relay"]),
        1 - len(u1 & u2) / max(len(u1 | u2), 1),
        len(set(P[0]) & set(P[-1])) / max(len(set(P[0]) | set(P[-1])), 1),
        mean(ev["latent"]), mean(ev["solo"]), mean(ev["reverse"]), mean(ev["late"]), mean(mh), tail(mh),
        float(np.std(sim, ddof=1)), float(best), mean(ev["share"]), mean(ev["conv"]), mean(ev["remorse"]),
        mean(ev["amp"]), max([0.0] + ev["relay"]), mean(ph[n // 2:]) - mean(ph[:n // 2]), mean(ev["contra"]),
        mean(ev["echo"]), mean(ev["hr2"]) - mean(ev["hr1"]), mean(V[17]), mean(ev["disp"]),
        tail(ph) - head(ph)]
    return scalars, V


def slot(m):
    if 570 <= m <= 690:
        return m - 570
    if 780 <= m <= 897:
        return m - 659
    return None


def selection_series(trade_day, snap_day, utc8_us):
    """The seven selection series of a generated day (both files read)."""
    n = 239
    vol, tov, buy, sell = [0.0] * n, [0.0] * n, [0.0] * n, [0.0] * n
    for t, v, u, f in zip(trade_day.exch_us, trade_day.volume, trade_day.turnover, trade_day.flag):
        k = slot(minute_of(t, utc8_us))
        if f == 32 or k is None:
            continue
        vol[k] += v
        tov[k] += u
        if f == 83:
            sell[k] += u
        if f == 66:
            buy[k] += u
    o, h, lo, c = [NAN] * n, [NAN] * n, [NAN] * n, [NAN] * n
    bs, as_, cnt = [0.0] * n, [0.0] * n, [0] * n
    for i, t in enumerate(snap_day.exch_us):
        last = snap_day.last_prc[i]
        k = slot(minute_of(t, utc8_us))
        if last <= 0 or k is None:
            continue
        if cnt[k] == 0:
            o[k] = h[k] = lo[k] = last
        h[k], lo[k], c[k] = max(h[k], last), min(lo[k], last), last
        bs[k] += snap_day.bid_vols[i, 9]
        as_[k] += snap_day.ask_vols[i, 9]
        cnt[k] += 1
    mb = [bs[k] / cnt[k] if cnt[k] else NAN for k in range(n)]
    ma = [as_[k] / cnt[k] if cnt[k] else NAN for k in range(n)]
    for x in (c, mb, ma):
        ffill_bfill(x)
        x[:] = [0.0 if math.isnan(v) else v for v in x]
    o = [c[k] if math.isnan(v) else v for k, v in enumerate(o)]
    h = [c[k] if math.isnan(v) else v for k, v in enumerate(h)]
    lo = [c[k] if math.isnan(v) else v for k, v in enumerate(lo)]

    def trailing5(x):
        return [sum(x[max(0, k - 4): k + 1]) / min(5, k + 1) for k in range(n)]

    mv, mt = trailing5(vol), trailing5(tov)
    out = dict(returns=[], amplitude=[], book_tilt=[], volume=vol,
               volume_ratio=[vol[k] / (mv[k] + 1e-6) for k in range(n)],
               turnover_ratio=[tov[k] / (mt[k] + 1e-6) for k in range(n)],
               buy_ratio=[buy[k] / (buy[k] + sell[k] + 1e-6) for k in range(n)])
    for k in range(n):
        p = c[k - 1] if k else c[0]
        base = o[k] if abs(o[k]) > 1e-12 else max(p, 1e-6)
        out["returns"].append(c[k] / base - 1)
        out["amplitude"].append((h[k] - lo[k]) / (abs(p) + 1e-6))
        out["book_tilt"].append((mb[k] - ma[k]) / (mb[k] + ma[k] + 1e-6))
    return out


def correlation(a, b):
    pairs = [(x, y) for x, y in zip(a, b) if math.isfinite(x) and math.isfinite(y)]
    if len(pairs) < 2:
        return 0.0
    x, y = np.array(pairs).T
    d = math.sqrt(((x - x.mean()) ** 2).sum() * ((y - y.mean()) ** 2).sum())
    return float(((x - x.mean()) * (y - y.mean())).sum() / d) if d > 1e-12 else 0.0


def select(series, anchor, size, method):
    """Codes kept by a scoring method (series: code -> selection series, the whole bucket)."""
    codes = sorted(series)
    if size >= len(codes):
        return codes
    a = series[anchor]
    field = {"ret_corr": "returns", "vol_corr": "volume", "turnover_corr": "turnover_ratio",
             "buy_ratio_corr": "buy_ratio", "amplitude_corr": "amplitude", "book_tilt_corr": "book_tilt"}
    scores = {}
    for c in codes:
        if c == anchor:
            continue
        s = series[c]
        if method in field:
            scores[c] = correlation(a[field[method]], s[field[method]])
        elif method == "co_move":
            fin = [(x, y) for x, y in zip(a["returns"], s["returns"]) if math.isfinite(x) and math.isfinite(y)]
            scores[c] = sum((x >= 0 and y >= 0) or (x <= 0 and y <= 0) for x, y in fin) / len(fin) if fin else 0.0
        elif method == "co_burst":
            scores[c] = sum(x >= 1.5 and y >= 1.5 for x, y in zip(a["volume_ratio"], s["volume_ratio"])) / 239
        elif method == "granger":
            ra, rc = a["returns"], s["returns"]
            scores[c] = max([0.0] + [abs(correlation(x[L:], y[:-L])) for L in (1, 2, 3)
                                     for x, y in ((ra, rc), (rc, ra))])
    ranked = sorted(scores.items(), key=lambda kv: (-kv[1], kv[0]))
    return sorted([c for c, _ in ranked[:size - 1]] + [anchor])
