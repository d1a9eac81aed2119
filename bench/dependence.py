"""Dependence measures side by side with the scikit-learn / SciPy way.

    .venv/bin/python bench/dependence.py [--quick]

Both sides get the same arrays and return the same kind of result (one float, one array, one set of
parameters); their runs alternate over several rounds and the medians are printed with the ratio
(reference time / quelvan time; above 1 means quelvan is faster).

- mutual information of two series: each quelvan KSG estimator against the same estimator written with
  scipy.spatial.cKDTree (k-th neighbour distance in the plane, Euclidean or maximum norm; marginal counts
  non-strict by binary search in sorted copies for the Euclidean function, strict by a one-dimensional ball
  count for the maximum-norm one; the same digamma sum). The two estimates are checked equal before timing.
- row-wise mutual information of 1,000 rows: printed against sklearn.feature_selection.mutual_info_regression
  called once per row, labelled as a different estimator (scikit-learn rescales the data and adds noise), not
  a speed ratio. Skipped when scikit-learn is not installed (it is not a project requirement).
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
import scipy.spatial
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
    print("threads: quelvan 1 (calling thread); scikit-learn n_jobs=1; SciPy cKDTree workers=1", end="")
    try:
        from threadpoolctl import threadpool_info
        blas = ", ".join(f"{i['internal_api']} {i['num_threads']}" for i in threadpool_info())
        print(f"; BLAS/OpenMP pools present: {blas}")
    except ImportError:
        print()


# ---------------------------------------------------------------- mutual information


def digamma_int(t):
    """ψ at positive integers (array), by the same recurrence and asymptotic series as quelvan."""
    t = np.asarray(t, dtype=float).copy()
    acc = np.zeros_like(t)
    low = t < 8
    while low.any():
        acc[low] -= 1.0 / t[low]
        t[low] += 1.0
        low = t < 8
    return acc + np.log(t) - 1.0 / (2 * t) - 1.0 / (12 * t * t)


def scipy_ksg(x, y, k, euclidean):
    """KSG estimator (first algorithm) with cKDTree: the k-th neighbour distance of each point in the plane,
    then marginal counts: non-strict with the point itself by binary search in sorted copies for the
    Euclidean estimator, strict plus one by a one-dimensional cKDTree ball count for the maximum-norm one.
    Points are assumed distinct, as with continuous data."""
    n = len(x)
    pts = np.column_stack([x, y])
    d, _ = scipy.spatial.cKDTree(pts).query(pts, k=k + 1, p=2 if euclidean else np.inf, workers=1)
    eps = np.maximum(d[:, k], 1e-10)
    counts = []
    for v in (x, y):
        if euclidean:  # lo <= v_j <= hi in a sorted copy, the point itself included
            sv = np.sort(v)
            c = np.searchsorted(sv, v + eps, "right") - np.searchsorted(sv, v - eps, "left")
        else:  # |v_i - v_j| < eps on the differences themselves, the point itself included (+1)
            c = scipy.spatial.cKDTree(v[:, None]).query_ball_point(
                v[:, None], np.nextafter(eps, 0), p=np.inf, return_length=True, workers=1)
        counts.append(np.maximum(c, 1))
    return float(np.mean(digamma_int([k])[0] + digamma_int([n])[0] - digamma_int(counts[0])
                         - digamma_int(counts[1])))


def series_mi(rng):
    print("== mutual information of two series (k = 3)")
    for n in ((10_000,) if QUICK else (10_000, 100_000)):
        x = rng.standard_normal(n)
        y = 0.6 * x + rng.standard_normal(n)
        rounds = 7 if n <= 10_000 else 5
        for fn, euclidean in ((quelvan.mutual_information_knn, True),
                              (quelvan.mutual_information_knn_chebyshev, False)):
            ref = lambda euclidean=euclidean: scipy_ksg(x, y, 3, euclidean)  # noqa: E731
            ours_value, ref_value = fn(x, y), ref()
            assert math.isclose(ours_value, ref_value, rel_tol=1e-9, abs_tol=1e-12), (ours_value, ref_value)
            ours, theirs = interleaved(lambda fn=fn: fn(x, y), ref, rounds)
            row(f"{fn.__name__} n={n:,}", ours, theirs, "same KSG with scipy cKDTree")
        print(f"   estimates: {quelvan.mutual_information_knn(x, y):.4f} (Euclidean) / "
              f"{quelvan.mutual_information_knn_chebyshev(x, y):.4f} (max norm), "
              f"Gaussian truth {-0.5 * math.log(1 - 0.36 / 1.36):.4f}")


def rowwise_mi(rng):
    rows, cols = (200, 250) if QUICK else (1000, 250)
    print(f"== row-wise mutual information, {rows} rows x {cols} columns (k = 3)")
    if mutual_info_regression is None:
        print("   scikit-learn not installed: reference skipped")
    else:
        print("   sklearn rows: a different estimator (rescaled data, added noise, its own counting), "
              "not a speed ratio")
    a = rng.standard_normal((rows, cols))
    b = 0.5 * a + rng.standard_normal((rows, cols))
    ref = None
    if mutual_info_regression is not None:
        def ref():
            return np.array([mutual_info_regression(a[i][:, None], b[i], n_neighbors=3, random_state=0)[0]
                             for i in range(rows)])
    for fn in (quelvan.mutual_information_2d_knn, quelvan.mutual_information_2d_knn_chebyshev,
               quelvan.mutual_information_2d_knn_fixed, quelvan.mutual_information_2d_knn_final):
        ours, theirs = interleaved(lambda fn=fn: fn(a, b), ref, 3)
        if theirs is None:
            row(f"{fn.__name__}", ours, None, "")
        else:
            print(f"{fn.__name__:<58} quelvan {ours * 1e3:9.1f} ms   sklearn, one call per row "
                  f"{theirs * 1e3:9.1f} ms   (different estimator, not a speed ratio)")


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
