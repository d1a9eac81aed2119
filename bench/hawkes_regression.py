"""Hawkes fitting and rolling lagged regressions side by side with the NumPy way, on equal work.

    .venv/bin/python bench/hawkes_regression.py [--quick] [--regressions]

Both sides get the same arrays; their runs alternate over several rounds and the medians are printed with the
ratio (reference time / quelvan time; above 1 means quelvan is faster). Every reference computes the same
values as quelvan's function, checked before timing.

- fit_hawkes_process on 10,000 simulated trade times against the same estimator written with NumPy (the same
  starting values, clamps, fixed-point updates and stopping rule; intensities from vectorised excitation sums).
  quelvan's side also builds the intensities, the log-likelihood and the cluster reconstruction.
- the five rolling lagged regressions on a series of 100,000 values with past_periods = 10 and
  future_periods = 1 (x = 10 lag orders, a 100,000 x 20 result) against batched normal equations over all
  windows at once: stacked designs, XᵀX (+ alpha·I with the same automatic alpha) by stacked matmul,
  np.linalg.solve on the stacked small systems, fitted values, forecasts and R² row-wise. Each reference fits
  exactly the lag orders its function fits (orders 1 to 4 for the OLS and the plain ridge, every order below
  past_periods for the buffered ridge versions) into the same (n, 20) array.
Threads: quelvan runs every call on the calling thread; the NumPy side runs with OpenBLAS limited to one thread
(the stacked solves and products of small matrices run on the calling thread anyway).
"""
import math
import os
import pathlib
import sys

import numpy as np
from numpy.lib.stride_tricks import sliding_window_view

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tools"))
import trade_gen  # noqa: E402
from side_by_side import blas_limited, interleaved  # noqa: E402

import quelvan  # noqa: E402

QUICK = "--quick" in sys.argv


def row(label, ours, theirs, their_name):
    print(f"{label:<50} quelvan {ours * 1e3:9.1f} ms   {their_name:<26} {theirs * 1e3:9.1f} ms   "
          f"ratio {theirs / ours:7.2f}x")


def thread_report():
    print("threads: quelvan 1 (calling thread); NumPy side 1 (OpenBLAS limited to 1 for the regressions)", end="")
    try:
        from threadpoolctl import threadpool_info
        print("; BLAS/OpenMP pools present: " +
              ", ".join(f"{i['internal_api']} {i['num_threads']}" for i in threadpool_info()))
    except ImportError:
        print()


# ---------------------------------------------------------------- Hawkes

def excitation(t, beta):
    """A_i = sum over j < i of exp(-beta (t_i - t_j)), in chunks that keep the exponentials finite."""
    n = len(t)
    D = beta * (t - t[0])
    A = np.empty(n)
    start = 0
    while start < n:
        end = max(int(np.searchsorted(D, D[start] + 600.0)), start + 1)
        d = D[start:end] - D[start]
        cs = np.cumsum(np.exp(d))
        inner = np.concatenate(([0.0], cs[:-1])) * np.exp(-d)
        if start:
            inner += np.exp(-(D[start:end] - D[start - 1])) * (A[start - 1] + 1.0)
        A[start:end] = inner
        start = end
    return A


def clamp(x, lo, hi):
    return min(max(x, lo), hi) if x == x else lo


def loglik(t, mu, a, b):
    lam = mu + a * (1.0 + excitation(t, b))
    return np.log(lam).sum() - (mu * (t[-1] - t[0]) + (a / b) * (len(t) - np.exp(-b * (t[-1] - t)).sum()))


def numpy_em(t, max_iterations=1000, tol=1e-6):
    """quelvan's estimator written with NumPy: the same starting values, clamps, fixed-point updates (root
    share, child sums over at most 200 later events within 10 / beta, the decay denominator without the event
    limit) and the same stopping rule; the intensities come from the vectorised excitation sums."""
    n, T = len(t), t[-1] - t[0]
    gaps = np.sort(np.diff(t), kind="stable")
    b0 = 1.3862943611198906 / max(gaps[(n - 1) // 2], 0.001)
    mu, a = clamp(n / T * 0.25, 0.001, 1000), clamp(0.6 * b0, 0.001, 1000)
    b = b0 if b0 > 0.01 else clamp(5 / (T / n), 0.01, 1000)
    al = a if a / b < 0.95 else 0.5 * b
    prev = loglik(t, mu, al, b)
    for _ in range(max_iterations):
        lam = mu + al * (1.0 + excitation(t, b))
        R = np.fmax(np.fmin(mu / lam, 1.0), 0.0).sum()
        cut = 10.0 / b
        S = W = 0.0
        d = 1
        while d < n:  # pairs d events apart, while any of them is within the cutoff
            g = t[d:] - t[:-d]
            near = g <= cut
            if not near.any():
                break
            e = np.exp(g[near] * -b)
            W += (g[near] * e).sum()
            if d <= 200:
                S += (al * e / lam[d:][near]).sum()
            d += 1
        mu2 = clamp(R / T, 0.001, 1000)
        if S > 0 and W > 0:
            a2, b2 = clamp(S / n, 0.001, 1000), clamp(S / W, 0.01, 1000)
        else:
            a2, b2 = al, b
        al2 = a2 if a2 / b2 < 0.95 else 0.8 * b2
        L = loglik(t, mu2, al2, b2)
        done = L - prev < tol or (abs(mu2 - mu) < tol and abs(al2 - al) < tol and abs(b2 - b) < tol)
        mu, al, b, prev = mu2, al2, b2, L
        if done:
            break
    return mu, al, b


def hawkes():
    print("== Hawkes process fit, 10,000 events")
    t = trade_gen.hawkes_times(10_000, 0.5, 1.2, 2.0, 7)
    v = np.full(len(t), 100.0)
    ours = quelvan.fit_hawkes_process(t, v)
    theirs = numpy_em(t)
    print(f"   quelvan mu/alpha/beta {ours['mu']:.6f} {ours['alpha']:.6f} {ours['beta']:.6f}; "
          f"NumPy {theirs[0]:.6f} {theirs[1]:.6f} {theirs[2]:.6f}  (simulated with 0.5 1.2 2.0)")
    np.testing.assert_allclose([ours["mu"], ours["alpha"], ours["beta"]], theirs, rtol=1e-6)
    print("   same estimator on both sides; quelvan also returns the intensities, the log-likelihood and the "
          "cluster reconstruction, so its side does more work")
    med = interleaved({"quelvan": lambda: quelvan.fit_hawkes_process(t, v), "numpy": lambda: numpy_em(t)},
                      3 if QUICK else 7, warmup=False)
    row("fit_hawkes_process", med["quelvan"], med["numpy"], "same EM estimator, NumPy")


# ---------------------------------------------------------------- rolling lagged regressions

def r2_rows(a, q):
    """Row-wise R² of the actual values a (windows x N) against the predictions q, with the same NaN rules."""
    mean = a.sum(axis=1, keepdims=True) / a.shape[1]
    st = ((a - mean) ** 2).sum(axis=1)
    sr = ((a - q) ** 2).sum(axis=1)
    with np.errstate(all="ignore"):
        v = 1.0 - sr / st
    v = np.where(np.isfinite(v) & (v >= -100), v, np.nan)
    out = np.where(st >= 1e-15, v, np.where(sr < 1e-15, 1.0, np.nan))
    out[~np.isfinite(q).all(axis=1) | ~np.isfinite(a).all(axis=1)] = np.nan
    return out


def numpy_batched(s, P, F, ridge=False, alpha=None, all_orders=False, rounded=False):
    """The same (n, 2x) array by batched normal equations over all windows at once, one lag order at a time:
    stacked designs, G = XᵀX (+ alpha·I with the same automatic alpha), np.linalg.solve on the stacked p x p
    systems, fitted values and forecasts as stacked products, R² row-wise.

    ridge: add alpha (None: the automatic one, from the exact or - rounded - the 3-decimal target variance);
    all_orders: fit every order below P (the buffered ridge versions), not only those with m >= p."""
    x, T = P - F + 1, P + F
    R = np.full((len(s), 2 * x), np.nan)
    if T > len(s):
        return R
    W = sliding_window_view(s, T)
    nw = len(W)
    for k in range(1, min(x, P - 1) + 1):
        m, p = P - k, k + 1
        if m < p and not all_orders:
            continue
        # design rows for the targets at window positions k .. T-1: the m past targets, then the F forecasts
        X = np.empty((nw, T - k, p))
        X[:, :, 0] = 1.0
        for c in range(1, k + 1):
            X[:, :, c] = W[:, k - c:T - c]
        Xp, y = X[:, :m], W[:, k:P]
        Xt = Xp.transpose(0, 2, 1)
        G = Xt @ Xp
        if ridge:
            if alpha is None:
                with np.errstate(all="ignore"):
                    v = y.var(axis=1, ddof=1) if m > 1 else np.full(nw, np.nan)
                if rounded:
                    v = np.where(np.isfinite(v), np.floor(v * 1000 + 0.5) / 1000, 0.0)
                fn = 2.0 if m < 50 else (1.0 if m < 100 else 0.5)
                a = fn * math.sqrt(p) * np.where(v > 1e6, 2.0, np.where(v > 1000, 1.0, 0.5))
            else:
                a = np.full(nw, alpha)
            G[:, np.arange(p), np.arange(p)] += a[:, None]
        beta = np.linalg.solve(G, (Xt @ y[..., None]))
        pred = (X @ beta)[..., 0]
        R[T - 1:, k - 1] = r2_rows(y, pred[:, :m])
        if F:
            R[T - 1:, x + k - 1] = r2_rows(W[:, P:], pred[:, m:])
    return R


# quelvan function, the NumPy reference computing the same array, and the check of the two against each other
REGRESSIONS = [
    ("rolling_lagged_regression", dict()),
    ("rolling_lagged_regression_ridge", dict(ridge=True)),
    ("rolling_lagged_regression_ridge_fast", dict(ridge=True, all_orders=True, rounded=True)),
    ("rolling_lagged_regression_ridge_simd", dict(ridge=True, all_orders=True)),
    ("rolling_lagged_regression_ridge_incremental", dict(ridge=True, all_orders=True, rounded=True)),
]


def regressions():
    n = 20_000 if QUICK else 100_000
    P, F = 10, 1
    print(f"== rolling lagged regressions, n = {n:,}, past_periods = {P}, future_periods = {F} "
          f"(x = {P - F + 1} lag orders, a {n:,} x {2 * (P - F + 1)} result)")
    print("   reference: batched normal equations over all windows (stacked matmul, np.linalg.solve), "
          "computing the same array (checked to 1e-7 below); both sides single-threaded")
    rng = np.random.default_rng(5)
    e = rng.normal(size=n)
    s = np.empty(n)
    s[:2] = e[:2]
    for i in range(2, n):
        s[i] = 0.5 * s[i - 1] - 0.3 * s[i - 2] + e[i]
    with blas_limited(1):
        for name, kw in REGRESSIONS:
            f = getattr(quelvan, name)
            np.testing.assert_allclose(f(s, P, F), numpy_batched(s, P, F, **kw), rtol=1e-7, atol=1e-9)
            med = interleaved({name: lambda f=f: f(s, P, F), "numpy": lambda kw=kw: numpy_batched(s, P, F, **kw)},
                              5, warmup=True)
            row(name, med[name], med["numpy"], "NumPy batched solve")


if __name__ == "__main__":
    thread_report()
    if "--regressions" not in sys.argv:
        hawkes()
    regressions()
