"""Information and complexity measures side by side with antropy (numba) or the NumPy/SciPy way.

Run: .venv/bin/python bench/information.py [--full]
Each line: median wall time over interleaved rounds of quelvan and of the reference, and the ratio
(reference time / quelvan time; above 1 means quelvan is faster). Every quelvan function here runs on the
calling thread (1 thread); antropy's LZ and permutation entropy and the NumPy/SciPy references are
single-threaded too.
antropy is optional (pip install antropy into the virtualenv); without it those rows use a NumPy reference or
are skipped. Its LZ count is quadratic: without --full it runs on 100,000 points, with --full once on 1,000,000.
"""
import math
import os
import sys
import time

import numpy as np
import scipy.spatial.distance
import scipy.stats

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from side_by_side import interleaved  # noqa: E402

import quelvan as qv  # noqa: E402

try:
    import antropy
except ImportError:  # the bench runs without it
    antropy = None


def medians(fns, rounds):
    """Interleaves the functions over `rounds` and returns each one's median time."""
    return list(interleaved(dict(enumerate(fns)), rounds, warmup=False).values())


def row(label, ours, ref=None, ref_label=""):
    if ref is None:
        print(f"{label:<58} quelvan {ours * 1e3:10.1f} ms")
    else:
        print(f"{label:<58} quelvan {ours * 1e3:10.1f} ms   {ref_label:<26} {ref * 1e3:10.1f} ms   "
              f"ratio {ref / ours:7.2f}x")


def numpy_perm_entropy(x, order):
    """Permutation entropy in bits from the argsort of every window."""
    w = np.lib.stride_tricks.sliding_window_view(x, order)
    ranks = np.argsort(w, axis=1, kind="stable")
    codes = (ranks * (order ** np.arange(order))).sum(axis=1)
    p = np.unique(codes, return_counts=True)[1] / len(codes)
    return float(-(p * np.log2(p)).sum())


def numpy_static_detailed(x, m):
    """The indicators of time_irreversibility_static_detailed the NumPy way: stable argsort of every window
    (NaN last), Lehmer ranks, frequencies and the four per-position arrays."""
    pat = np.argsort(np.lib.stride_tricks.sliding_window_view(x, m), axis=1, kind="stable")
    idx = np.zeros(len(pat), dtype=np.int64)
    for k in range(m):
        idx = idx * (m - k) + (pat[:, k + 1:] < pat[:, [k]]).sum(axis=1)
    n_pat = math.factorial(m)
    P = np.bincount(idx, minlength=n_pat) / len(idx)
    R = P[::-1]
    seen = P > 0
    with np.errstate(divide="ignore", invalid="ignore"):
        kl = np.inf if (seen & (R == 0)).any() else float((P[seen] * np.log(P[seen] / R[seen])).sum())
        bias = np.where(P + R > 0, P / (P + R) - 0.5, 0.0)
    h = float(-(P[seen] * np.log(P[seen])).sum())
    lead = np.full(m - 1, np.nan)
    return {"i_ord": 0.5 * np.abs(P - R).sum(), "permutation_entropy": h,
            "normalized_permutation_entropy": h / math.log(n_pat), "forbidden_count": int((~seen).sum()),
            "forbidden_ratio": (~seen).sum() / n_pat, "kl_divergence": kl,
            "local_irreversibility": np.concatenate([lead, np.abs(P - R)[idx]]),
            "local_irreversibility_signed": np.concatenate([lead, (P - R)[idx]]),
            "relative_bias": np.concatenate([lead, bias[idx]]),
            "pattern_frequencies": np.concatenate([lead, P[idx]]), "pattern_frequency_all": P}


def numpy_features(col):
    """The column statistics of the feature set, computed in float32 with NumPy (no LZ, no range product)."""
    x = col.astype(np.float32)
    n = len(x)
    m = x.mean(dtype=np.float32)
    d = x - m
    s2, s3, s4 = (d * d).sum(dtype=np.float32), (d ** 3).sum(dtype=np.float32), (d ** 4).sum(dtype=np.float32)
    q = np.quantile(x, [0.05, 0.1, 0.25, 0.5, 0.75, 0.9, 0.95])
    ac = np.corrcoef(x[1:], x[:-1])[0, 1]
    tr = np.corrcoef(np.arange(1, n + 1, dtype=np.float32), x)[0, 1]
    u = n // 3
    thirds = x[-u:].mean() - x[:u].mean()
    tails = x[x > q[5]].mean(), x[x < q[1]].mean()
    counts = np.histogram(x, bins=int(np.ceil(np.log2(n))) + 1)[0]
    return m, s2, s3, s4, q, ac, tr, thirds, tails, scipy.stats.entropy(counts)


def gp_stage_reference(x, m, tau, n_r=32):
    """Radii and correlation sums of the delay vectors with every pair counted (Theiler window 0)."""
    z = (x - x.mean()) / x.std()
    N = len(z) - (m - 1) * tau
    v = np.column_stack([z[c * tau:c * tau + N] for c in range(m)])
    d = np.sort(scipy.spatial.distance.pdist(v))
    J = len(d)
    r_hi, r_lo = d[int(0.9 * (J - 1))], max(0.5 * d[int(0.05 * (J - 1))], 1e-12)
    rs = np.exp(np.linspace(np.log(r_lo), np.log(r_hi), n_r))
    return np.searchsorted(d, rs, side="right") / J


def main():
    full = "--full" in sys.argv
    rng = np.random.default_rng(0)
    print(f"antropy: {'present ' + antropy.__version__ if antropy else 'absent (NumPy references)'}; "
          "threads: quelvan 1 (calling thread), references 1")

    # ---- Lempel-Ziv complexity
    n_lz = 1_000_000 if full else 100_000
    bits = (rng.random(n_lz) > 0.5).astype(np.int64)
    fbits = bits.astype(float)
    if antropy is not None:
        assert qv.lz_complexity(fbits, normalize=False) == antropy.lziv_complexity(bits, normalize=False)
        ours, ref = medians([lambda: qv.lz_complexity(fbits, normalize=False),
                             lambda: antropy.lziv_complexity(bits, normalize=False)], 1 if full else 3)
        row(f"lz_complexity {n_lz:,} random bits (phrase count)", ours, ref, "antropy.lziv_complexity")
    x = rng.normal(size=1_000_000).cumsum()
    fbits = (rng.random(1_000_000) > 0.5).astype(float)
    row("lz_complexity 1,000,000 random bits", medians([lambda: qv.lz_complexity(fbits)], 5)[0])
    row("lz_complexity 1,000,000 points, tertile quantiles",
        medians([lambda: qv.lz_complexity(x, quantiles=[1 / 3, 2 / 3])], 5)[0])
    row("lz_complexity_detailed 1,000,000 points, tertile quantiles",
        medians([lambda: qv.lz_complexity_detailed(x, quantiles=[1 / 3, 2 / 3])], 5)[0])

    # ---- permutation entropy. quelvan has it only inside the detailed static irreversibility, which also
    # returns four length-n arrays and five more indicators: the antropy / argsort rows time the reference
    # doing less work (the entropy alone); the "same 11 outputs" rows compare equal work.
    y = rng.normal(size=1_000_000)
    for order in (3, 5):
        ref_f, ref_label = ((lambda: antropy.perm_entropy(y, order=order), "antropy.perm_entropy") if antropy
                            else (lambda: numpy_perm_entropy(y, order), "numpy argsort windows"))
        ours_val = qv.time_irreversibility_static_detailed(y, order)["permutation_entropy"] / np.log(2)
        assert abs(ours_val - (ref_f() if antropy else numpy_perm_entropy(y, order))) < 1e-9
        ours, ref = medians([lambda: qv.time_irreversibility_static_detailed(y, order), ref_f], 7)
        row(f"permutation entropy 1,000,000, order {order} (ref: entropy only)", ours, ref, ref_label)
        d, ref_d = qv.time_irreversibility_static_detailed(y, order), numpy_static_detailed(y, order)
        for key, v in ref_d.items():
            np.testing.assert_allclose(d[key], v, rtol=1e-12, atol=1e-15, err_msg=key)
        ours, ref = medians([lambda: qv.time_irreversibility_static_detailed(y, order),
                             lambda: numpy_static_detailed(y, order)], 5)
        row(f"static_detailed 1,000,000, m={order} (same 11 outputs)", ours, ref, "numpy stable argsort")
        ours = medians([lambda: qv.time_irreversibility_static_simple(y, order)], 7)[0]
        row(f"time_irreversibility_static_simple 1,000,000, m={order}", ours)

    # ---- sample statistics
    r = np.round(rng.normal(size=1_000_000), 3) + 0.0  # no -0.0: np.unique would merge it with 0.0
    ours, ref = medians([lambda: qv.calculate_entropy_1d(r),
                         lambda: scipy.stats.entropy(np.unique(r, return_counts=True)[1])], 5)
    row("calculate_entropy_1d 1,000,000 (values to 3 decimals)", ours, ref, "scipy entropy of np.unique")
    ours, ref = medians([lambda: qv.calculate_entropy_1d(y),
                         lambda: scipy.stats.entropy(np.unique(y, return_counts=True)[1])], 5)
    row("calculate_entropy_1d 1,000,000 distinct values", ours, ref, "scipy entropy of np.unique")
    ours, ref = medians([lambda: qv.calculate_binned_entropy_1d(y, 32),
                         lambda: scipy.stats.entropy(np.histogram(y, 32)[0])], 5)
    row("calculate_binned_entropy_1d 1,000,000, 32 equal-width bins", ours, ref, "np.histogram + entropy")
    col = rng.normal(size=(1_000_000, 1)).cumsum(axis=0)
    ours, ref = medians([lambda: qv.verify_get_features_factors_varnel(col, ["a"]),
                         lambda: numpy_features(col[:, 0])], 5)
    row("per-column features 1,000,000 x 1 (quelvan adds LZ, range)", ours, ref, "numpy float32 statistics")

    # ---- correlation dimension on 10,000 points
    g = np.sin(np.arange(10_000) * 0.05) + 0.3 * rng.normal(size=10_000).cumsum() / 100
    t = time.perf_counter()
    res = qv.gp_correlation_dimension(g)
    row(f"gp_correlation_dimension 10,000 (tau {res.tau}, m {res.m}, whole pipeline)", time.perf_counter() - t)
    opts = qv.gp_create_options(tau_override=res.tau, m_override=res.m, theiler_override=0)
    np.testing.assert_allclose(qv.gp_correlation_dimension(g, opts).cs, gp_stage_reference(g, res.m, res.tau),
                               atol=1e-12)
    ours, ref = medians([lambda: qv.gp_correlation_dimension(g, opts),
                         lambda: gp_stage_reference(g, res.m, res.tau)], 3)
    row("GP radii + correlation sums 10,000 (fixed tau, m)", ours, ref, "scipy pdist + sort")


if __name__ == "__main__":
    main()
