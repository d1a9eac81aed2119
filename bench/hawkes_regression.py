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

import numpy as np
import scipy.optimize

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tools"))
import trade_gen  # noqa: E402
from side_by_side import interleaved  # noqa: E402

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

def r2(a, q):
    st = ((a - a.mean()) ** 2).sum()
    sr = ((a - q) ** 2).sum()
    if st >= 1e-15:
        v = 1 - sr / st
        return v if np.isfinite(v) and v >= -100 else np.nan
    return 1.0 if sr < 1e-15 else np.nan


def numpy_rolling(s, P, F):
    x, T = P - F + 1, P + F
    R = np.full((len(s), 2 * x), np.nan)
    designs = {}
    for k in range(1, x + 1):
        if 2 * k + 1 <= P:
            designs[k] = np.empty((P - k, k + 1))
            designs[k][:, 0] = 1.0
    for r in range(T - 1, len(s)):
        w = s[r - T + 1:r + 1]
        for k, X in designs.items():
            m = P - k
            for c in range(1, k + 1):
                X[:, c] = w[k - c:k - c + m]
            y = w[k:P]
            b = np.linalg.lstsq(X, y, rcond=None)[0]
            R[r, k - 1] = r2(y, X @ b)
            z = np.array([b[0] + b[1:] @ w[P + t - 1:P + t - k - 1 if P + t - k - 1 >= 0 else None:-1]
                          for t in range(F)])
            R[r, x + k - 1] = r2(w[P:], z)
    return R


def regressions():
    n = 20_000 if QUICK else 100_000
    P, F = 10, 1
    print(f"== rolling lagged regressions, n = {n:,}, past_periods = {P}, future_periods = {F}")
    rng = np.random.default_rng(5)
    e = rng.normal(size=n)
    s = np.empty(n)
    s[:2] = e[:2]
    for i in range(2, n):
        s[i] = 0.5 * s[i - 1] - 0.3 * s[i - 2] + e[i]
    check = numpy_rolling(s[:2000], P, F)
    np.testing.assert_allclose(quelvan.rolling_lagged_regression(s[:2000], P, F), check, rtol=1e-7, atol=1e-9)
    fns = [quelvan.rolling_lagged_regression, quelvan.rolling_lagged_regression_ridge,
           quelvan.rolling_lagged_regression_ridge_fast, quelvan.rolling_lagged_regression_ridge_simd,
           quelvan.rolling_lagged_regression_ridge_incremental]
    sides = {f.__name__: (lambda f=f: f(s, P, F)) for f in fns}
    med = interleaved({**sides, "numpy": lambda: numpy_rolling(s, P, F)}, 3, warmup=False)
    for name in sides:
        row(name, med[name], med["numpy"], "NumPy lstsq loop")


if __name__ == "__main__":
    thread_report()
    hawkes()
    regressions()
