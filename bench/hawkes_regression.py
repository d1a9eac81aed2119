"""Hawkes fitting and rolling lagged regressions side by side with the NumPy / SciPy way.

    .venv/bin/python bench/hawkes_regression.py [--quick]

Both sides get the same arrays; their runs alternate over several rounds and the medians are printed with the
ratio (reference time / quelvan time; above 1 means quelvan is faster).

- fit_hawkes_process on 10,000 simulated trade times against a maximum-likelihood fit of the same
  exponential-kernel model with scipy.optimize.minimize (L-BFGS-B, the log-likelihood vectorised with NumPy).
  Both return the fitted (mu, alpha, beta); quelvan also reconstructs the clusters.
- the five rolling lagged regressions on a series of 100,000 values with past_periods = 10 and
  future_periods = 1 (x = 10 lag orders, a 100,000 x 20 result) against a Python loop over the windows that calls
  numpy.linalg.lstsq for every (row, lag order) the OLS contract fits (orders 1 to 4) and scores the in-sample and
  out-of-sample R² into the same (n, 20) array. The ridge versions with buffers fit orders 1 to 9, more work than
  the reference does.
quelvan runs every call on the calling thread; NumPy's BLAS pool is printed below (lstsq on 10 x 5 matrices does
not use it to any effect).
"""
import os
import pathlib
import sys

import math

import numpy as np
import scipy.optimize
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
    print("threads: quelvan 1 (calling thread); SciPy/NumPy loops 1", end="")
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


def scipy_fit(t):
    T = t[-1] - t[0]

    def nll(p):
        mu, a, b = p
        lam = mu + a * excitation(t, b)
        return -(np.log(lam).sum() - mu * T - (a / b) * (1.0 - np.exp(-b * (t[-1] - t))).sum())

    gaps = np.diff(t)
    x0 = [len(t) / T * 0.5, 0.5 / np.median(gaps), 1.0 / np.median(gaps)]
    r = scipy.optimize.minimize(nll, x0, method="L-BFGS-B", bounds=[(1e-6, None), (1e-6, None), (1e-6, None)])
    return r.x


def hawkes():
    print("== Hawkes process fit, 10,000 events")
    t = trade_gen.hawkes_times(10_000, 0.5, 1.2, 2.0, 7)
    v = np.full(len(t), 100.0)
    ours = quelvan.fit_hawkes_process(t, v)
    theirs = scipy_fit(t)
    print(f"   quelvan mu/alpha/beta {ours['mu']:.4f} {ours['alpha']:.4f} {ours['beta']:.4f}; "
          f"SciPy MLE {theirs[0]:.4f} {theirs[1]:.4f} {theirs[2]:.4f}  (simulated with 0.5 1.2 2.0)")
    med = interleaved({"quelvan": lambda: quelvan.fit_hawkes_process(t, v), "scipy": lambda: scipy_fit(t)},
                      3 if QUICK else 7, warmup=False)
    row("fit_hawkes_process", med["quelvan"], med["scipy"], "SciPy L-BFGS-B MLE")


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
