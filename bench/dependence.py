"""Dependence measures side by side with the scikit-learn / SciPy way.

    .venv/bin/python bench/dependence.py [--quick]

Both sides get the same arrays and return the same kind of result (one float, one array, one set of
parameters); their runs alternate over several rounds and the medians are printed with the ratio
(reference time / quelvan time; above 1 means quelvan is faster).

- mutual information of two series: quelvan's KSG estimators against
  sklearn.feature_selection.mutual_info_regression (KSG with the maximum norm, k = 3; it also rescales the
  data and adds a little noise). Skipped when scikit-learn is not installed (it is not a project requirement).
- row-wise mutual information of 1,000 rows: against mutual_info_regression called once per row.
- copula estimation on 100,000 pairs: the moment estimates against scipy.stats.kendalltau plus the same closed
  forms, and copula_analysis against the same fits and likelihoods built from scipy.stats.
quelvan runs every call on the calling thread; scikit-learn and SciPy run these single-threaded as well
(the BLAS pool, printed below, is not used by them here).
"""
import math
import os
import sys

import numpy as np
import scipy.integrate
import scipy.optimize
import scipy.stats

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import side_by_side  # noqa: E402

import quelvan  # noqa: E402

QUICK = "--quick" in sys.argv

try:
    from sklearn.feature_selection import mutual_info_regression
except ImportError:  # pragma: no cover - optional
    mutual_info_regression = None


def interleaved(ours, theirs, rounds):
    """Medians of alternating runs of the two sides; `theirs` None (scikit-learn missing) times quelvan alone."""
    sides = {"quelvan": ours} if theirs is None else {"quelvan": ours, "reference": theirs}
    med = side_by_side.interleaved(sides, rounds, warmup=False)
    return med["quelvan"], med.get("reference")


def row(label, ours, theirs, their_name):
    if theirs is None:
        print(f"{label:<58} quelvan {ours * 1e3:9.1f} ms")
    else:
        print(f"{label:<58} quelvan {ours * 1e3:9.1f} ms   {their_name:<34} {theirs * 1e3:9.1f} ms   "
              f"ratio {theirs / ours:6.2f}x")


def thread_report():
    print("threads: quelvan 1 (calling thread); scikit-learn n_jobs=1; SciPy 1", end="")
    try:
        from threadpoolctl import threadpool_info
        blas = ", ".join(f"{i['internal_api']} {i['num_threads']}" for i in threadpool_info())
        print(f"; BLAS/OpenMP pools present: {blas}")
    except ImportError:
        print()


# ---------------------------------------------------------------- mutual information


def series_mi(rng):
    print("== mutual information of two series (k = 3)")
    if mutual_info_regression is None:
        print("   scikit-learn not installed: reference skipped")
    for n in ((10_000,) if QUICK else (10_000, 100_000)):
        x = rng.standard_normal(n)
        y = 0.6 * x + rng.standard_normal(n)
        ref = None
        if mutual_info_regression is not None:
            def ref():
                return mutual_info_regression(x[:, None], y, n_neighbors=3, random_state=0)[0]
        rounds = 7 if n <= 10_000 else 5
        for fn in (quelvan.mutual_information_knn, quelvan.mutual_information_knn_chebyshev):
            ours, theirs = interleaved(lambda: fn(x, y), ref, rounds)
            row(f"{fn.__name__} n={n:,}", ours, theirs, "sklearn mutual_info_regression")
        values = f"quelvan {quelvan.mutual_information_knn(x, y):.4f} (Euclidean) / " \
                 f"{quelvan.mutual_information_knn_chebyshev(x, y):.4f} (max norm)"
        if ref is not None:
            values += f", sklearn {ref():.4f}"
        print(f"   estimates: {values}, Gaussian truth {-0.5 * math.log(1 - 0.36 / 1.36):.4f}")


def rowwise_mi(rng):
    rows, cols = (200, 250) if QUICK else (1000, 250)
    print(f"== row-wise mutual information, {rows} rows x {cols} columns (k = 3)")
    a = rng.standard_normal((rows, cols))
    b = 0.5 * a + rng.standard_normal((rows, cols))
    ref = None
    if mutual_info_regression is not None:
        def ref():
            return np.array([mutual_info_regression(a[i][:, None], b[i], n_neighbors=3, random_state=0)[0]
                             for i in range(rows)])
    for fn in (quelvan.mutual_information_2d_knn, quelvan.mutual_information_2d_knn_chebyshev,
               quelvan.mutual_information_2d_knn_fixed, quelvan.mutual_information_2d_knn_final):
        ours, theirs = interleaved(lambda: fn(a, b), ref, 3)
        row(f"{fn.__name__}", ours, theirs, "sklearn, one call per row")


# ---------------------------------------------------------------- copulas


def scipy_moment_estimates(x, y):
    tau = scipy.stats.kendalltau(x, y).statistic
    rho = min(max(math.sin(tau * math.pi / 2), -0.9999), 0.9999)
    return rho, (0.1 if tau <= 0 else 2 * tau / (1 - tau)), (1.0 if tau <= 0 else 1 / (1 - tau))


def scipy_estimate_all(x, y, q=0.1):
    rho, clayton, gumbel = scipy_moment_estimates(x, y)
    n = len(x)
    xs, ys = np.sort(x), np.sort(y)
    lo = (x <= xs[int(q * n)])
    hi = (x >= xs[int((1 - q) * n)])
    return (rho, clayton, gumbel, 2 ** (-1 / clayton), 2 - 2 ** (1 / gumbel),
            np.mean(y[lo] <= ys[int(q * n)]), np.mean(y[hi] >= ys[int((1 - q) * n)]))


def frank_tau(theta):
    debye = scipy.integrate.quad(lambda t: t / np.expm1(t) if t != 0 else 1.0, 0, theta)[0]
    return 1 - 4 / theta * (1 - debye / theta)


def capped_sum(logd):
    ok = np.isfinite(logd)
    return np.clip(logd[ok], -100, 100).sum() if ok.any() else -np.inf


def scipy_copula_analysis(x, y, q=0.1):
    """The same fits as copula_analysis: tau inversions, five likelihoods on pseudo-observations, tails."""
    n = len(x)
    tau = scipy.stats.kendalltau(x, y).statistic
    u = scipy.stats.rankdata(x, method="ordinal") / (n + 1)
    v = scipy.stats.rankdata(y, method="ordinal") / (n + 1)
    rho = min(max(math.sin(tau * math.pi / 2), -0.9999), 0.9999)
    z = scipy.stats.norm.ppf(np.column_stack([u, v]))
    cov = [[1, rho], [rho, 1]]
    ll = {"gaussian": capped_sum(scipy.stats.multivariate_normal(cov=cov).logpdf(z)
                                 - scipy.stats.norm.logpdf(z).sum(axis=1))}
    best_t = -np.inf
    for df in (3, 5, 10, 20, 50):
        t = scipy.stats.t.ppf(np.column_stack([u, v]), df)
        lt = capped_sum(scipy.stats.multivariate_t(shape=cov, df=df).logpdf(t) - scipy.stats.t.logpdf(t, df).sum(axis=1))
        best_t = max(best_t, lt)
    ll["t"] = best_t
    theta = scipy.optimize.brentq(lambda th: frank_tau(th) - tau, 0.01, 100) if tau > 0 else \
        scipy.optimize.brentq(lambda th: frank_tau(th) - tau, -100, -0.01)
    e = np.expm1(-theta)
    ll["frank"] = capped_sum(np.log(-theta * e * np.exp(-theta * (u + v)) / (e + np.expm1(-theta * u)
                                                                              * np.expm1(-theta * v)) ** 2))
    a = max(abs(tau), 0.01)
    uu = u if tau > 0 else 1 - u
    th = max(2 * a / (1 - a), 0.01)
    ll["clayton"] = capped_sum(np.log1p(th) - (1 + th) * np.log(uu * v)
                               - (1 / th + 2) * np.log(uu ** -th + v ** -th - 1))
    th = max(1 / (1 - a), 1.0)
    lx, ly = -np.log(uu), -np.log(v)
    s = lx ** th + ly ** th
    t = s ** (1 / th)
    ll["gumbel"] = capped_sum(-t + lx + ly + (th - 1) * np.log(lx * ly) + (1 / th - 2) * np.log(s)
                              + np.log(t + th - 1))
    tails = scipy_estimate_all(x, y, q)[5:]
    return ll, tails


def copulas(rng):
    n = 20_000 if QUICK else 100_000
    print(f"== copula estimation on {n:,} pairs")
    a, b = map(np.array, quelvan.clayton_copula_sample_py(2.0, n))
    x, y = scipy.stats.norm.ppf(a), scipy.stats.t.ppf(b, 4)
    for fn in (quelvan.gaussian_copula_estimate, quelvan.clayton_copula_estimate, quelvan.gumbel_copula_estimate):
        ours, theirs = interleaved(lambda: fn(x, y), lambda: scipy_moment_estimates(x, y), 5)
        row(f"{fn.__name__}", ours, theirs, "scipy kendalltau + closed form")
    ours, theirs = interleaved(lambda: quelvan.estimate_all_copulas(x, y), lambda: scipy_estimate_all(x, y), 5)
    row("estimate_all_copulas", ours, theirs, "scipy kendalltau + numpy tails")
    ours, theirs = interleaved(lambda: quelvan.copula_analysis(x, y), lambda: scipy_copula_analysis(x, y), 3)
    row("copula_analysis (5 families, t df grid of 5)", ours, theirs, "scipy.stats fits and likelihoods")
    r = quelvan.copula_analysis(x, y)
    ll, _ = scipy_copula_analysis(x, y)
    print(f"   best model {r['evaluation']['best_copula']}; Clayton log-likelihood quelvan "
          f"{r['estimates']['clayton_log_likelihood']:.1f}, scipy {ll['clayton']:.1f}")


def main():
    thread_report()
    rng = np.random.default_rng(0)
    series_mi(rng)
    rowwise_mi(rng)
    copulas(rng)


if __name__ == "__main__":
    main()
