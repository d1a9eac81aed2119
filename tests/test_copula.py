"""Copulas: rank transforms and Kendall's tau, Gaussian / Student-t / Clayton / Gumbel families, samplers,
empirical tail dependence, joint estimates and the model comparison."""

import math

import numpy as np
import pytest
import scipy.stats

import quelvan as qv

NAN = float("nan")
INF = float("inf")


def arr(*v):
    return np.array(v, dtype=np.float64)


@pytest.fixture
def rng():
    return np.random.default_rng(20240917)


# ---------------------------------------------------------------- rank transform and Kendall's tau


@pytest.mark.parametrize("data, expected", [
    ([3.0, 1.0, 2.0], [0.75, 0.25, 0.5]),
    ([5.0, 5.0], [1 / 3, 2 / 3]),          # ties ranked by position
    ([], []),
    ([-np.inf, np.inf, 0.0], [0.25, 0.75, 0.5]),
])
def test_to_uniform_examples(data, expected):
    got = qv.to_uniform(np.array(data, dtype=np.float64))
    assert got.dtype == np.float64
    np.testing.assert_array_equal(got, np.array(expected))


def test_to_uniform_matches_ordinal_ranks(rng):
    x = np.round(rng.normal(size=500), 1)  # plenty of ties
    np.testing.assert_array_equal(qv.to_uniform(x), scipy.stats.rankdata(x, method="ordinal") / 501.0)


@pytest.mark.parametrize("x, y, tau", [
    ([1, 2, 3], [1, 3, 2], 1 / 3),
    ([1, 1, 2], [1, 2, 2], 0.5),
    ([1, 2, 3, 4], [1, 2, 3, 4], 1.0),
    ([1, 2, 3, 4], [4, 3, 2, 1], -1.0),
    ([2, 2, 2], [1, 2, 3], 0.0),     # constant x: D = 0
    ([1, 2, 3], [7, 7, 7], 0.0),
    ([], [], 0.0),
    ([1.0], [2.0], 0.0),
    ([], [1, 2, 3], 0.0),
    ([1, 2, 3, 9, -4], [1, 3, 2], 1 / 3),  # lengths 5 and 3: the first three pairs
])
def test_kendall_tau_examples(x, y, tau):
    assert qv.copula_kendall_tau(np.array(x, float), np.array(y, float)) == pytest.approx(tau, abs=1e-15)


def test_kendall_tau_same_array_twice():
    x = np.arange(10.0)
    assert qv.copula_kendall_tau(x, x) == 1.0


@pytest.mark.parametrize("ties", [False, True])
def test_kendall_tau_matches_scipy(rng, ties):
    x = rng.normal(size=3000)
    y = 0.6 * x + rng.normal(size=3000)
    if ties:
        x, y = np.round(x, 1), np.round(y, 1)
    else:
        assert len(np.unique(x)) == len(x) and len(np.unique(y)) == len(y)
    ref = scipy.stats.kendalltau(x, y).statistic
    assert qv.copula_kendall_tau(x, y) == pytest.approx(ref, abs=1e-12)


# ---------------------------------------------------------------- scalar and batch values


@pytest.mark.parametrize("fn, args, expected, tol", [
    (qv.gaussian_copula_cdf_py, (0.5, 0.5, 0.5), 0.33333334, 1e-8),
    (qv.gaussian_copula_cdf_py, (0.5, 0.5, 0.0), 0.25, 1e-8),
    (qv.gaussian_copula_cdf_py, (0.3, 0.7, 1.0), 0.3, 0),
    (qv.gaussian_copula_cdf_py, (0.3, 0.7, -1.0), 0.3, 0),
    (qv.gaussian_copula_pdf_py, (0.5, 0.5, 0.5), 1 / math.sqrt(0.75), 1e-12),
    (qv.t_copula_cdf_py, (0.5, 0.5, 0.5, 5.0), 0.3333227, 1e-7),
    (qv.t_copula_cdf_py, (0.3, 0.7, -1.0, 4.0), 0.3, 0),
    (qv.t_copula_pdf_py, (0.5, 0.5, 0.5, 5.0), 1.2753, 1e-4),
    (qv.t_copula_pdf_py, (0.0, 0.5, 0.5, 5.0), 0.0, 0),
    (qv.t_copula_pdf_py, (0.5, 0.5, -1.0, 5.0), 0.0, 0),
    (qv.clayton_copula_cdf_py, (0.3, 0.6, 2.0), 0.27854, 1e-5),
    (qv.clayton_copula_cdf_py, (0.3, 0.6, 0.0), 0.18, 1e-15),
    (qv.clayton_copula_cdf_py, (0.3, 0.6, -1.0), 0.18, 1e-15),
    (qv.clayton_copula_pdf_py, (0.5, 0.5, 2.0), 1.4810036, 1e-7),
    (qv.clayton_copula_pdf_py, (0.5, 0.5, -0.5), 1.0, 0),
    (qv.gumbel_copula_cdf_py, (0.3, 0.6, 2.0), 0.2703985, 1e-7),
    (qv.gumbel_copula_cdf_py, (0.3, 0.6, 0.5), 0.18, 1e-15),
    (qv.gumbel_copula_pdf_py, (0.5, 0.5, 1.0), 1.0, 1e-12),
    (qv.gumbel_copula_pdf_py, (0.5, 0.5, 2.0), 1.5159701, 1e-7),
    (qv.gumbel_copula_pdf_py, (0.3, 0.6, 2.0), 0.9531215, 1e-7),
    (qv.gumbel_copula_pdf_py, (0.5, 0.5, 0.99), 0.0, 0),
    (qv.gumbel_copula_pdf_py, (0.0, 0.5, 2.0), 0.0, 0),
    (qv.gumbel_copula_pdf_py, (0.5, 1.0, 2.0), 0.0, 0),
    (qv.clayton_lower_tail_dependence_py, (2.0,), 0.7071068, 1e-7),
    (qv.clayton_lower_tail_dependence_py, (0.0,), 0.0, 0),
    (qv.gumbel_upper_tail_dependence_py, (2.0,), 0.5857864, 1e-7),
    (qv.gumbel_upper_tail_dependence_py, (1.0,), 0.0, 0),
    (qv.gumbel_upper_tail_dependence_py, (0.5,), 0.0, 0),
])
def test_copula_values(fn, args, expected, tol):
    assert fn(*args) == pytest.approx(expected, abs=tol)


def test_gaussian_density_outside_its_range_is_nan():
    assert math.isnan(qv.gaussian_copula_pdf_py(0.3, 0.6, 1.0))


def test_gaussian_copula_matches_scipy_bivariate_normal(rng):
    mvn = scipy.stats.multivariate_normal
    for u1, u2, rho in rng.uniform([0.05, 0.05, -0.9], [0.95, 0.95, 0.9], size=(8, 3)):
        z = scipy.stats.norm.ppf([u1, u2])
        cov = [[1, rho], [rho, 1]]
        # erf_approx is good to about 1.5e-7; Acklam's quantile to about 1e-9
        assert qv.gaussian_copula_cdf_py(u1, u2, rho) == pytest.approx(mvn.cdf(z, cov=cov), abs=5e-7)
        pdf = mvn.pdf(z, cov=cov) / np.prod(scipy.stats.norm.pdf(z))
        assert qv.gaussian_copula_pdf_py(u1, u2, rho) == pytest.approx(pdf, rel=1e-7)


def test_t_copula_density_matches_scipy(rng):
    for u1, u2, rho in rng.uniform([0.05, 0.05, -0.9], [0.95, 0.95, 0.9], size=(8, 3)):
        df = 4.0
        z = scipy.stats.t.ppf([u1, u2], df)
        joint = scipy.stats.multivariate_t(loc=[0, 0], shape=[[1, rho], [rho, 1]], df=df).pdf(z)
        pdf = joint / np.prod(scipy.stats.t.pdf(z, df))
        assert qv.t_copula_pdf_py(u1, u2, rho, df) == pytest.approx(pdf, rel=1e-7)


@pytest.mark.parametrize("cdf, pdf, theta", [
    (qv.clayton_copula_cdf_py, qv.clayton_copula_pdf_py, 2.0),
    (qv.clayton_copula_cdf_py, qv.clayton_copula_pdf_py, 0.7),
    (qv.gumbel_copula_cdf_py, qv.gumbel_copula_pdf_py, 1.6),
    (qv.gumbel_copula_cdf_py, qv.gumbel_copula_pdf_py, 3.0),
])
def test_archimedean_density_is_mixed_derivative_of_cdf(cdf, pdf, theta):
    h = 1e-4
    for u1, u2 in [(0.3, 0.6), (0.2, 0.25), (0.8, 0.7)]:
        num = (cdf(u1 + h, u2 + h, theta) - cdf(u1 + h, u2 - h, theta) - cdf(u1 - h, u2 + h, theta)
               + cdf(u1 - h, u2 - h, theta)) / (4 * h * h)
        assert pdf(u1, u2, theta) == pytest.approx(num, rel=1e-5)


@pytest.mark.parametrize("batch, scalar, params", [
    (qv.gaussian_copula_cdf_batch, qv.gaussian_copula_cdf_py, (0.4,)),
    (qv.gaussian_copula_pdf_batch, qv.gaussian_copula_pdf_py, (-0.3,)),
    (qv.t_copula_cdf_batch, qv.t_copula_cdf_py, (0.4, 6.0)),
    (qv.clayton_copula_cdf_batch, qv.clayton_copula_cdf_py, (1.5,)),
    (qv.gumbel_copula_cdf_batch, qv.gumbel_copula_cdf_py, (1.5,)),
])
def test_batch_is_elementwise_scalar_over_common_length(rng, batch, scalar, params):
    u1, u2 = rng.uniform(0.01, 0.99, 5), rng.uniform(0.01, 0.99, 3)
    got = batch(u1, u2, *params)
    assert got.dtype == np.float64 and got.shape == (3,)
    np.testing.assert_array_equal(got, [scalar(a, b, *params) for a, b in zip(u1, u2)])
    assert batch(u2, u1, *params).shape == (3,)
    assert batch(np.empty(0), np.empty(0), *params).shape == (0,)


def test_gaussian_pdf_batch_with_perfect_correlation_is_nan():
    got = qv.gaussian_copula_pdf_batch(arr(0.2, 0.5, 0.7), arr(0.3, 0.4, 0.9), -1.0)
    assert got.shape == (3,) and np.isnan(got).all()


# ---------------------------------------------------------------- estimates


def concordant(n=20):
    x = np.arange(n, dtype=float)
    return x, x * 2 + 1


# A permutation of 0..7 with 7 inversions: tau = (21 - 7) / 28 = 0.5.
TAU_HALF = (np.arange(8.0), arr(3, 2, 1, 0, 5, 4, 6, 7))


@pytest.mark.parametrize("fn, tau1, tau_minus1, tau0, tau_half", [
    (qv.gaussian_copula_estimate, 0.9999, -0.9999, 0.0, math.sin(math.pi / 4)),
    (qv.t_copula_estimate, 0.9999, -0.9999, 0.0, math.sin(math.pi / 4)),
    (qv.clayton_copula_estimate, INF, 0.1, 0.1, 2.0),
    (qv.gumbel_copula_estimate, INF, 1.0, 1.0, 2.0),
])
def test_estimates_from_kendall_tau(fn, tau1, tau_minus1, tau0, tau_half):
    x, y = concordant()
    assert qv.copula_kendall_tau(*TAU_HALF) == 0.5
    assert fn(x, y) == tau1
    assert fn(x, -y) == tau_minus1
    assert fn(arr(1, 2, 3, 4), arr(1, 2, 2, 1)) == tau0
    assert fn(*TAU_HALF) == pytest.approx(tau_half, rel=1e-15)


# ---------------------------------------------------------------- samplers


def test_samplers_with_no_draws_return_empty_lists():
    for got in (qv.gaussian_copula_sample_py(0.5, 0), qv.t_copula_sample_py(0.5, 5.0, 0),
                qv.clayton_copula_sample_py(2.0, 0), qv.gumbel_copula_sample_py(2.0, 0)):
        assert got == ([], [])


@pytest.mark.parametrize("draw", [
    lambda n: qv.gaussian_copula_sample_py(0.5, n),
    lambda n: qv.t_copula_sample_py(0.5, 5.0, n),
    lambda n: qv.clayton_copula_sample_py(2.0, n),
    lambda n: qv.gumbel_copula_sample_py(2.0, n),
])
@pytest.mark.parametrize("n", [2**40, 2**62, 2**63 - 1, 2**64 - 1])
def test_samples_too_large_fail_before_drawing(draw, n):
    with pytest.raises(MemoryError, match=rf"^内存分配失败: Copula 样本 \(u1, u2 两列\), {n} × 16 字节 "):
        draw(n)


def test_sampler_degenerate_parameters():
    for df in (0.0, -2.0, NAN):
        a, b = qv.t_copula_sample_py(0.5, df, 3)
        assert len(a) == len(b) == 3 and all(map(math.isnan, a + b))
    a, b = qv.gaussian_copula_sample_py(1.5, 3)
    assert all(0.0 <= v <= 1.0 for v in a) and all(map(math.isnan, b))
    a, b = qv.clayton_copula_sample_py(-1.0, 50)
    np.testing.assert_allclose(b, 1.0 - np.array(a), atol=1e-12)
    a, b = qv.gumbel_copula_sample_py(1.0, 2000)  # no frailty: two independent uniform columns
    assert min(a + b) >= 1e-15 and max(a + b) <= 0.999999999999999
    assert abs(scipy.stats.kendalltau(a, b).statistic) < 0.05


@pytest.mark.parametrize("draw, tau", [
    (lambda n: qv.gaussian_copula_sample_py(0.5, n), 2 / math.pi * math.asin(0.5)),
    (lambda n: qv.gaussian_copula_sample_py(-0.7, n), 2 / math.pi * math.asin(-0.7)),
    (lambda n: qv.t_copula_sample_py(0.5, 5.0, n), 2 / math.pi * math.asin(0.5)),
    (lambda n: qv.t_copula_sample_py(0.3, 0.8, n), 2 / math.pi * math.asin(0.3)),  # gamma shape below 1
    (lambda n: qv.clayton_copula_sample_py(2.0, n), 2.0 / (2.0 + 2.0)),
    (lambda n: qv.clayton_copula_sample_py(0.5, n), 0.5 / 2.5),
    (lambda n: qv.gumbel_copula_sample_py(2.0, n), 1 - 1 / 2.0),
    (lambda n: qv.gumbel_copula_sample_py(4.0, n), 1 - 1 / 4.0),
])
def test_sampler_kendall_tau_near_theory(draw, tau):
    a, b = draw(20_000)
    a, b = np.array(a), np.array(b)
    assert ((a >= 0) & (a <= 1) & (b >= 0) & (b <= 1)).all()
    # The sampling standard deviation of tau at n = 20,000 is below 0.005.
    assert qv.copula_kendall_tau(a, b) == pytest.approx(tau, abs=0.02)
    # Uniform margins.
    assert scipy.stats.kstest(a, "uniform").pvalue > 1e-4
    assert scipy.stats.kstest(b, "uniform").pvalue > 1e-4


def test_samplers_are_not_reproducible():
    assert qv.gaussian_copula_sample_py(0.3, 5) != qv.gaussian_copula_sample_py(0.3, 5)


def test_estimates_recover_sampled_parameters():
    a, b = map(np.array, qv.clayton_copula_sample_py(3.0, 20_000))
    assert qv.clayton_copula_estimate(a, b) == pytest.approx(3.0, rel=0.1)
    a, b = map(np.array, qv.gumbel_copula_sample_py(2.5, 20_000))
    assert qv.gumbel_copula_estimate(a, b) == pytest.approx(2.5, rel=0.1)


# ---------------------------------------------------------------- empirical tails and joint estimates


@pytest.mark.parametrize("x, y, q, lower, upper", [
    (np.arange(1.0, 11), np.arange(1.0, 11), 0.1, 1.0, 1.0),
    (arr(1, 2, 3, 4), arr(4, 3, 2, 1), 0.25, 0.0, 0.0),
    (arr(5.0), arr(-1.0), 0.3, 1.0, 1.0),
    (arr(5.0), arr(-1.0), 0.999, 1.0, 1.0),
    (np.empty(0), np.empty(0), 0.1, NAN, NAN),
    (np.empty(0), arr(1, 2), 0.1, NAN, NAN),
])
def test_empirical_tail_dependence_examples(x, y, q, lower, upper):
    d = qv.empirical_tail_dependence(x, y, q)
    assert list(d) == ["lower_tail", "upper_tail", "quantile"]
    np.testing.assert_equal([d["lower_tail"], d["upper_tail"]], [lower, upper])
    assert d["quantile"] == q


def test_tail_counts_follow_inclusive_order_statistics(rng):
    x, y = rng.normal(size=100), rng.normal(size=100)
    d = qv.empirical_tail_dependence(x, y)
    assert d["quantile"] == 0.1
    tx, ty = np.sort(x)[10], np.sort(y)[10]
    assert d["lower_tail"] == np.sum((x <= tx) & (y <= ty)) / 11
    tx, ty = np.sort(x)[90], np.sort(y)[90]
    assert d["upper_tail"] == np.sum((x >= tx) & (y >= ty)) / 10


@pytest.mark.parametrize("q", [0.03, 0.25, 0.5, 0.77, 0.9])
def test_tails_match_numpy_order_statistics(rng, q):
    x = np.round(rng.normal(size=333), 1)
    y = np.round(x + rng.normal(size=333), 1)
    n = len(x)
    lo, hi = int(q * n), int((1 - q) * n)
    xs, ys = np.sort(x), np.sort(y)
    share = lambda cond, sub: np.sum(cond & sub) / np.sum(cond) if np.sum(cond) else 0.0  # noqa: E731
    d = qv.empirical_tail_dependence(x, y, q)
    assert d["lower_tail"] == share(x <= xs[lo], y <= ys[lo])
    assert d["upper_tail"] == share(x >= xs[hi], y >= ys[hi])
    est = qv.copula_analysis(x, -y, q)["estimates"]
    assert est["empirical_cross_lower_tail"] == share(x >= xs[hi], -y <= np.sort(-y)[lo])
    assert est["empirical_cross_upper_tail"] == share(x <= xs[lo], -y >= np.sort(-y)[hi])


ALL_KEYS = ["kendall_tau", "gaussian_rho", "t_rho", "clayton_theta", "gumbel_theta", "clayton_lower_tail_param",
            "gumbel_upper_tail_param", "empirical_lower_tail", "empirical_upper_tail", "quantile"]


def test_estimate_all_copulas_keys_and_degenerate_values():
    for x, y in [(np.empty(0), np.empty(0)), (arr(1.0), arr(2.0)), (arr(1, 2, 3), arr(3, 2, 1))]:
        d = qv.estimate_all_copulas(x, y)
        assert list(d) == ALL_KEYS
        assert d["clayton_theta"] == 0.1 and d["gumbel_theta"] == 1.0
        assert d["clayton_lower_tail_param"] == 0.0009765625 and d["gumbel_upper_tail_param"] == 0.0
        assert d["quantile"] == 0.1
    assert math.isnan(qv.estimate_all_copulas(np.empty(0), np.empty(0))["empirical_lower_tail"])
    assert qv.estimate_all_copulas(arr(1, 2, 3), arr(3, 2, 1))["gaussian_rho"] == -0.9999
    d = qv.estimate_all_copulas(*concordant(), q=0.2)
    assert (d["gaussian_rho"], d["t_rho"]) == (0.9999, 0.9999)
    assert (d["clayton_theta"], d["gumbel_theta"]) == (INF, INF)
    assert (d["clayton_lower_tail_param"], d["gumbel_upper_tail_param"]) == (1.0, 1.0)
    assert d["quantile"] == 0.2


def test_estimate_all_copulas_agrees_with_the_single_estimates(rng):
    x = rng.normal(size=400)
    y = x + rng.normal(size=400)
    d = qv.estimate_all_copulas(x, y, 0.05)
    assert d["kendall_tau"] == qv.copula_kendall_tau(x, y)
    assert d["gaussian_rho"] == qv.gaussian_copula_estimate(x, y) == d["t_rho"]
    assert d["clayton_theta"] == qv.clayton_copula_estimate(x, y)
    assert d["gumbel_theta"] == qv.gumbel_copula_estimate(x, y)
    assert d["clayton_lower_tail_param"] == qv.clayton_lower_tail_dependence_py(d["clayton_theta"])
    assert d["gumbel_upper_tail_param"] == qv.gumbel_upper_tail_dependence_py(d["gumbel_theta"])
    t = qv.empirical_tail_dependence(x, y, 0.05)
    assert (d["empirical_lower_tail"], d["empirical_upper_tail"]) == (t["lower_tail"], t["upper_tail"])


# ---------------------------------------------------------------- model comparison


EMPTY_ANALYSIS = {
    "params": {"quantile": 0.1, "t_df_auto": True, "t_df": 4.0, "n_samples": 0},
    "estimates": {
        "gaussian_rho": 0.0, "gaussian_log_likelihood": -INF, "t_rho": 0.0, "t_log_likelihood": -INF,
        "frank_theta": 0.0, "frank_log_likelihood": 0.0, "clayton_type": "Rotated-Clayton-90",
        "clayton_theta": 0.02 / 0.99, "clayton_log_likelihood": -INF,
        "clayton_tail_dependence": 2 ** (-1 / (0.02 / 0.99)), "gumbel_type": "Rotated-Gumbel-90",
        "gumbel_theta": 1 / 0.99, "gumbel_log_likelihood": -INF, "gumbel_tail_dependence": 2 - 2 ** 0.99,
        "empirical_lower_tail": NAN, "empirical_upper_tail": NAN, "empirical_cross_lower_tail": NAN,
        "empirical_cross_upper_tail": NAN},
    "evaluation": {
        "gaussian_aic": INF, "t_aic": INF, "frank_aic": 2.0, "clayton_aic": INF, "gumbel_aic": INF,
        "best_copula": "Frank", "best_aic": 2.0, "best_avg_loglik": NAN, "tail_asymmetry": NAN,
        "tail_type": "负相关-弱联动（极端行情反向性不显著）"},
}


def assert_same_dict(got, expected):
    assert list(got) == list(expected)
    for key, value in expected.items():
        if isinstance(value, dict):
            assert_same_dict(got[key], value)
        elif isinstance(value, float):
            assert type(got[key]) is float and (got[key] == pytest.approx(value, rel=1e-15)
                                                 or (math.isnan(value) and math.isnan(got[key]))), key
        else:
            assert type(got[key]) is type(value) and got[key] == value, key


def test_copula_analysis_of_empty_input():
    assert_same_dict(qv.copula_analysis(np.empty(0), np.empty(0)), EMPTY_ANALYSIS)


def test_copula_analysis_of_one_observation():
    r = qv.copula_analysis(arr(1.0), arr(2.0))
    est, ev = r["estimates"], r["evaluation"]
    assert r["params"]["n_samples"] == 1
    assert est["gaussian_rho"] == 0.0 and est["gaussian_log_likelihood"] == 0.0 and ev["gaussian_aic"] == 2.0
    assert est["frank_theta"] == 0.0 and ev["frank_aic"] == 2.0
    assert [est[k] for k in ("empirical_lower_tail", "empirical_upper_tail", "empirical_cross_lower_tail",
                             "empirical_cross_upper_tail")] == [1.0] * 4
    assert ev["tail_asymmetry"] == 0.0 and ev["tail_type"] == "负相关-对称反向联动"


def test_copula_analysis_fixed_degrees_of_freedom(rng):
    x = rng.normal(size=300)
    y = x + rng.normal(size=300)
    r = qv.copula_analysis(x, y, df=7.5)
    assert r["params"]["t_df_auto"] is False and r["params"]["t_df"] == 7.5
    assert r["evaluation"]["t_aic"] == 4 - 2 * r["estimates"]["t_log_likelihood"]
    for df in (0.0, -3.0):
        r = qv.copula_analysis(x, y, df=df)
        assert r["params"]["t_df"] == df
        assert r["estimates"]["t_log_likelihood"] == -INF and r["evaluation"]["t_aic"] == INF
    # Automatic mode: the smallest AIC of the grid, earlier df on ties.
    aics = {df: qv.copula_analysis(x, y, df=df)["evaluation"]["t_aic"] for df in (3.0, 5.0, 10.0, 20.0, 50.0)}
    auto = qv.copula_analysis(x, y, df=None)
    assert auto["params"]["t_df_auto"] is True
    assert auto["params"]["t_df"] == min(aics, key=aics.get)
    assert auto["evaluation"]["t_aic"] == min(aics.values())


def test_copula_analysis_gaussian_likelihood_matches_scipy(rng):
    x = rng.normal(size=500)
    y = 0.5 * x + rng.normal(size=500)
    r = qv.copula_analysis(x, y)
    rho = r["estimates"]["gaussian_rho"]
    assert rho == qv.gaussian_copula_estimate(x, y)
    z = scipy.stats.norm.ppf(np.column_stack([qv.to_uniform(x), qv.to_uniform(y)]))
    ll = np.sum(scipy.stats.multivariate_normal(cov=[[1, rho], [rho, 1]]).logpdf(z)
                - scipy.stats.norm.logpdf(z).sum(axis=1))
    assert r["estimates"]["gaussian_log_likelihood"] == pytest.approx(ll, rel=1e-6)
    ev = r["evaluation"]
    aics = [ev[k] for k in ("gaussian_aic", "t_aic", "frank_aic", "clayton_aic", "gumbel_aic")]
    assert ev["best_aic"] == min(aics)


def test_copula_analysis_recognises_a_clayton_sample():
    a, b = map(np.array, qv.clayton_copula_sample_py(4.0, 3000))
    r = qv.copula_analysis(a, b)
    assert r["estimates"]["clayton_type"] == "Clayton"
    assert r["evaluation"]["best_copula"] == "Clayton"
    assert r["evaluation"]["tail_type"] == "共跌型（熊市联动更强）"
    assert r["evaluation"]["best_avg_loglik"] == pytest.approx(r["estimates"]["clayton_log_likelihood"] / 3000)


def test_copula_analysis_negative_dependence_uses_rotations_and_crossed_tails(rng):
    x = rng.normal(size=400)
    y = -x + 0.5 * rng.normal(size=400)
    r = qv.copula_analysis(x, y, 0.1)
    est, ev = r["estimates"], r["evaluation"]
    assert est["clayton_type"] == "Rotated-Clayton-90" and est["gumbel_type"] == "Rotated-Gumbel-90"
    tau = qv.copula_kendall_tau(x, y)
    assert est["gumbel_theta"] == 1 / (1 - abs(tau)) and est["clayton_theta"] == 2 * abs(tau) / (1 - abs(tau))
    assert ev["tail_asymmetry"] == est["empirical_cross_lower_tail"] - est["empirical_cross_upper_tail"]
    xs, ys = np.sort(x), np.sort(y)
    hi = x >= xs[int(0.9 * 400)]
    assert est["empirical_cross_lower_tail"] == np.mean(y[hi] <= ys[int(0.1 * 400)])
    assert ev["tail_type"].startswith("负相关")


def test_copula_analysis_tau_half_gives_frank_theta():
    x, y = TAU_HALF
    assert qv.copula_analysis(x, y)["estimates"]["frank_theta"] == pytest.approx(5.736, abs=1e-3)


def test_copula_analysis_longer_y_uses_n_of_x(rng):
    x, y = rng.normal(size=50), rng.normal(size=60)
    assert qv.copula_analysis(x, y)["params"]["n_samples"] == 50


# ---------------------------------------------------------------- refused input


def strided():
    return np.arange(20.0)[::2]


@pytest.mark.parametrize("call", [
    lambda s: qv.to_uniform(s),
    lambda s: qv.copula_kendall_tau(np.arange(10.0), s),
    lambda s: qv.gaussian_copula_cdf_batch(s, np.full(10, 0.5), 0.3),
    lambda s: qv.t_copula_cdf_batch(np.full(10, 0.5), s, 0.3, 4.0),
    lambda s: qv.clayton_copula_estimate(s, s),
    lambda s: qv.empirical_tail_dependence(s, np.arange(10.0)),
    lambda s: qv.estimate_all_copulas(np.arange(10.0), s),
    lambda s: qv.copula_analysis(s, np.arange(10.0)),
])
def test_non_contiguous_arrays_are_refused(call):
    with pytest.raises(TypeError, match="^The given array is not contiguous$"):
        call(strided())


def test_plain_default_q_refuses_none():
    with pytest.raises(TypeError, match="argument 'q'"):
        qv.empirical_tail_dependence(arr(1, 2), arr(1, 2), None)
    with pytest.raises(TypeError, match="argument 'q'"):
        qv.copula_analysis(arr(1, 2), arr(1, 2), None)


def test_negative_sample_count_overflows():
    with pytest.raises(OverflowError):
        qv.gaussian_copula_sample_py(0.5, -1)


# Mended: sorting NaN has no defined order (ranks, tau, thresholds), so such input is a ValueError.
@pytest.mark.parametrize("call", [
    lambda v: qv.to_uniform(v),
    lambda v: qv.copula_kendall_tau(v, np.arange(5.0)),
    lambda v: qv.copula_kendall_tau(np.arange(5.0), v),
    lambda v: qv.gaussian_copula_estimate(v, np.arange(5.0)),
    lambda v: qv.t_copula_estimate(np.arange(5.0), v),
    lambda v: qv.clayton_copula_estimate(v, np.arange(5.0)),
    lambda v: qv.gumbel_copula_estimate(v, np.arange(5.0)),
    lambda v: qv.empirical_tail_dependence(v, np.arange(5.0)),
    lambda v: qv.estimate_all_copulas(np.arange(5.0), v),
    lambda v: qv.copula_analysis(v, np.arange(5.0)),
    lambda v: qv.copula_analysis(np.arange(5.0), v),
])
def test_nan_in_sorted_input_is_refused(call):
    with pytest.raises(ValueError, match="NaN"):
        call(arr(1.0, NAN, 3.0, 0.5, 2.0))


def test_nan_beyond_the_common_length_is_not_read():
    assert qv.copula_kendall_tau(arr(1, 2, 3), arr(1, 2, 3, NAN)) == 1.0


# Mended: q outside (0, 1) took a threshold past the last order statistic.
@pytest.mark.parametrize("q", [0.0, 1.0, -0.5, 1.5, NAN, INF])
@pytest.mark.parametrize("fn", [qv.empirical_tail_dependence, qv.estimate_all_copulas, qv.copula_analysis])
def test_tail_quantile_outside_unit_interval_is_refused(fn, q):
    with pytest.raises(ValueError, match=r"q必须在\(0, 1\)区间内"):
        fn(np.arange(10.0), np.arange(10.0), q)


# Mended: a q so close to 0 that 1 - q rounds to 1 still selects the last order statistic.
def test_tiny_quantile_selects_the_extreme_order_statistics(rng):
    x, y = rng.normal(size=10), rng.normal(size=10)
    tiny = qv.empirical_tail_dependence(x, y, 1e-300)
    ref = qv.empirical_tail_dependence(x, y, 0.05)  # the same positions 0 and 9
    assert (tiny["lower_tail"], tiny["upper_tail"]) == (ref["lower_tail"], ref["upper_tail"])
    a = qv.copula_analysis(x, y, 1e-300)["estimates"]
    b = qv.copula_analysis(x, y, 0.05)["estimates"]
    assert a["empirical_cross_lower_tail"] == b["empirical_cross_lower_tail"]
    assert a["empirical_cross_upper_tail"] == b["empirical_cross_upper_tail"]


# Mended: the likelihood passes read y's pseudo-observations at every position of x.
def test_copula_analysis_refuses_shorter_y():
    with pytest.raises(ValueError, match="y的长度不能小于x的长度"):
        qv.copula_analysis(np.arange(10.0), np.arange(9.0))


@pytest.mark.parametrize("ny", [300, 340])  # y longer than x: its pseudo-observations use its own length
@pytest.mark.parametrize("sign", [1.0, -1.0])
def test_copula_analysis_likelihoods_are_sums_of_the_scalar_densities(rng, ny, sign):
    x = rng.normal(size=300)
    y = np.concatenate([sign * x + rng.normal(size=300), rng.normal(size=ny - 300)])
    u, v = qv.to_uniform(x), qv.to_uniform(y)[:300]

    def loglik(density):
        total, counted = 0.0, 0
        for a, b in zip(u, v):
            d = density(a, b)
            if d > 0 and math.isfinite(d):
                total += min(max(math.log(d), -100.0), 100.0)
                counted += 1
        return total if counted else -INF

    for df in (3.0, 7.5):
        est = qv.copula_analysis(x, y, df=df)["estimates"]
        rho = est["t_rho"]
        assert est["t_log_likelihood"] == loglik(lambda a, b: qv.t_copula_pdf_py(a, b, rho, df))
    rho, ct, gt = est["gaussian_rho"], est["clayton_theta"], est["gumbel_theta"]
    assert est["gaussian_log_likelihood"] == loglik(lambda a, b: qv.gaussian_copula_pdf_py(a, b, rho))
    flip = (lambda a: a) if sign > 0 else (lambda a: 1.0 - a)
    assert est["clayton_log_likelihood"] == loglik(lambda a, b: qv.clayton_copula_pdf_py(flip(a), b, ct))
    assert est["gumbel_log_likelihood"] == loglik(lambda a, b: qv.gumbel_copula_pdf_py(flip(a), b, gt))
