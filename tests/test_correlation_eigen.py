"""Eigenvalue spectra of the difference matrices of the columns of a matrix (plain and modified)."""
import math
import time

import numpy as np
import pytest

import quelvan

NAN = float("nan")
PLAIN = [quelvan.matrix_eigenvalue_analysis, quelvan.matrix_eigenvalue_analysis_optimized]


def difference(c):
    return c[:, None] - c[None, :]


def modified(c):
    d = c[:, None] - c[None, :]
    return np.where(np.tri(len(c), k=-1, dtype=bool), np.abs(d), d)


def reported(ev):
    """Real eigenvalues keep their sign, complex ones give their modulus; unusable values give 0."""
    out = np.where(np.abs(ev.imag) < 1e-10, ev.real, np.abs(ev))
    return np.where(np.isfinite(out) & (np.abs(out) < 1e15), out, 0.0)


def as_multiset(values):
    return np.array(sorted(values, key=lambda v: (round(abs(v), 8), v)))


def assert_same_spectrum(got, want):
    """Equal as multisets, for the eigenvalues that stand clear of the ill-conditioned cluster near zero
    (those differ between any two correct routines well beyond rounding)."""
    scale = np.max(np.abs(want))
    big = lambda v: as_multiset(v[np.abs(v) > 1e-2 * scale])
    np.testing.assert_allclose(big(got), big(want), rtol=0, atol=1e-7 * scale)
    assert np.all(np.abs(got[np.abs(got) <= 1e-2 * scale]) < 2e-2 * scale)


# ---------------------------------------------------------------- plain difference matrices (237 rows)


@pytest.fixture(scope="module")
def minute_matrix():
    rng = np.random.default_rng(0)
    m = rng.standard_normal((237, 6)).cumsum(axis=0)
    m[:, 2] = 4.0  # constant
    m[17, 3] = NAN
    m[200, 4] = np.inf
    return m


@pytest.mark.parametrize("fn", PLAIN)
def test_spectra_match_numpy_eigvals(fn, minute_matrix):
    out = fn(minute_matrix)
    assert out.shape == (237, 6)
    for j in (0, 1, 5):
        c = minute_matrix[:, j]
        want = np.sort(np.abs(np.linalg.eigvals(difference(c))))[::-1]
        top = math.sqrt(237 * np.sum(c**2) - np.sum(c) ** 2)
        np.testing.assert_allclose(out[:, j], want, rtol=0, atol=1e-9 * top)
        assert out[0, j] == pytest.approx(top, rel=1e-10) and out[1, j] == pytest.approx(top, rel=1e-10)
        assert np.all(np.diff(out[:, j]) <= 0)
    for j in (2, 3, 4):  # constant, NaN, infinity
        assert np.all(np.isnan(out[:, j]))


def test_both_fills_give_identical_arrays(minute_matrix):
    a = quelvan.matrix_eigenvalue_analysis(minute_matrix)
    b = quelvan.matrix_eigenvalue_analysis_optimized(np.asfortranarray(minute_matrix))
    assert np.array_equal(a, b, equal_nan=True)


@pytest.mark.parametrize("fn", PLAIN)
def test_shift_and_scale(fn):
    c = np.random.default_rng(1).standard_normal((237, 1))
    base = fn(c)[:2, 0]
    np.testing.assert_allclose(fn(c + 100.0)[:2, 0], base, rtol=1e-9)
    np.testing.assert_allclose(fn(-3.0 * c)[:2, 0], 3.0 * base, rtol=1e-9)


@pytest.mark.parametrize("fn", PLAIN)
@pytest.mark.parametrize("rows", [236, 238, 0])
def test_row_count_must_be_237(fn, rows):
    with pytest.raises(ValueError, match=f"^输入矩阵必须有237行，但得到了{rows}行$"):
        fn(np.ones((rows, 2)))


@pytest.mark.parametrize("fn", PLAIN)
def test_no_columns(fn):
    assert fn(np.empty((237, 0))).shape == (237, 0)


# ---------------------------------------------------------------- modified difference matrices


@pytest.mark.parametrize(
    "fn", [quelvan.matrix_eigenvalue_analysis_modified, quelvan.matrix_eigenvalue_analysis_modified_ultra]
)
@pytest.mark.parametrize("shape", [(0, 5), (4, 0), (0, 0)])
def test_empty_matrix_is_refused(fn, shape):
    with pytest.raises(ValueError, match=rf"^输入矩阵不能为空，得到形状\({shape[0]}, {shape[1]}\)$"):
        fn(np.empty(shape))


@pytest.mark.parametrize("m", [7, 40, 300])
def test_modified_matches_numpy(m):
    rng = np.random.default_rng(m)
    x = rng.standard_normal((m, 3)).cumsum(axis=0)
    out = quelvan.matrix_eigenvalue_analysis_modified(x)
    assert out.shape == (m, 3)
    for j in range(3):
        want = reported(np.linalg.eigvals(modified(x[:, j])))
        assert_same_spectrum(out[:, j], want)
        assert np.all(np.diff(np.abs(out[:, j])) <= 0)  # by magnitude, largest first


def test_modified_degenerate_columns():
    x = np.column_stack([np.full(6, 2.0), [1.0, NAN, 3.0, 4.0, 5.0, 6.0], [0.0, 1.0, 0.0, 2.0, 1.0, 3.0]])
    out = quelvan.matrix_eigenvalue_analysis_modified(x)
    assert np.all(out[:, 0] == 0.0)
    assert np.all(np.isnan(out[:, 1]))
    assert not np.any(np.isnan(out[:, 2]))
    assert np.all(quelvan.matrix_eigenvalue_analysis_modified(np.ones((1, 3)) * [1.0, 2.0, 3.0]) == 0.0)


def test_complex_pair_reports_its_modulus_twice():
    c = np.array([0.0, 1.0, 3.0])
    ev = np.linalg.eigvals(modified(c))
    assert np.any(np.abs(ev.imag) > 1e-6)  # this matrix has a conjugate pair
    pair = np.abs(ev[np.abs(ev.imag) > 1e-6][0])
    for fn in (quelvan.matrix_eigenvalue_analysis_modified, quelvan.matrix_eigenvalue_analysis_modified_ultra):
        out = fn(c[:, None])[:, 0]
        assert np.sum(np.isclose(out, pair, rtol=1e-9)) == 2


# ---------------------------------------------------------------- the bounded (_ultra) version

ULTRA = quelvan.matrix_eigenvalue_analysis_modified_ultra


def test_exact_path_reports_only_converged_values():
    # A column whose iteration needs far more than the first handful of steps: a reported result must
    # be the true spectrum, not the state of an unfinished iteration.
    rng = np.random.default_rng(7)
    x = rng.standard_normal((30, 4)).cumsum(axis=0)
    out = ULTRA(x)
    for j in range(4):
        if np.all(np.isnan(out[:, j])):
            continue  # honestly reported as not converged
        assert_same_spectrum(out[:, j], reported(np.linalg.eigvals(modified(x[:, j]))))
    assert np.sum(~np.isnan(out[0])) >= 3


def test_exact_path_converges_on_random_walks_like_a_direct_solve(capfd):
    # Random walks of 100 minutes: every column converges within the step budget and agrees with a
    # direct eigen-solve of the same matrix; none is reported NaN or counted as an error.
    rng = np.random.default_rng(11)
    x = rng.standard_normal((100, 16)).cumsum(axis=0)
    out = ULTRA(x, print_stats=True)
    assert not np.isnan(out).any()
    for j in range(x.shape[1]):
        assert_same_spectrum(out[:, j], reported(np.linalg.eigvals(modified(x[:, j]))))
    report = capfd.readouterr().out
    assert "成功计算: 16 (100.0%)\n" in report and "其他错误" not in report


def test_exact_path_waits_for_its_timer():
    x = np.array([[3.0], [1.0], [2.0], [5.0]])  # four runs: the exact path
    start = time.perf_counter()
    out = ULTRA(x)
    assert time.perf_counter() - start >= 0.5
    assert_same_spectrum(out[:, 0], reported(np.linalg.eigvals(modified(x[:, 0]))))


@pytest.mark.parametrize("column,zeros", [([1, 1, 2, 2, 2], True), ([5, 5, 5], True), ([1, 2], True), ([1, 2, 1], False)])
def test_flat_or_two_run_columns_give_zeros(column, zeros):
    out = ULTRA(np.array(column, dtype=float)[:, None])[:, 0]
    assert np.all(out == 0.0) == zeros


def test_approximation_path_rows_101_to_200():
    rng = np.random.default_rng(3)
    for m in (101, 200):
        c = rng.standard_normal(m)
        out = ULTRA(c[:, None])[:, 0]
        sigma, r = np.std(c), np.ptp(c)
        assert out[0] == pytest.approx(math.sqrt(sigma) * r, rel=1e-12)
        k = np.arange(1, m // 2)
        assert np.all(out[k[k % 2 == 1]] < 0) and np.all(out[k[k % 2 == 0]] > 0)
        t = 1 - (m - 1) / (m - 1)
        assert out[m - 1] == pytest.approx(0.1 * sigma * t * t, abs=1e-15)


def test_sample_path_rows_201_to_250():
    rng = np.random.default_rng(4)
    for m in (201, 250):
        c = rng.standard_normal(m).cumsum()
        out = ULTRA(c[:, None])[:, 0]
        samples = np.concatenate([c[:15], c[(m - 15) // 2:(m - 15) // 2 + 15], c[m - 15:]])
        e = reported(np.linalg.eigvals(modified(samples)))
        e = e[np.argsort(-np.abs(e), kind="stable")]
        stretched = e[np.minimum(45 * np.arange(m) // m, 44)]
        clear = np.abs(stretched) > 1e-2 * np.max(np.abs(e))  # clear of the ill-conditioned cluster
        np.testing.assert_allclose(np.abs(out[clear]), np.abs(stretched[clear]), rtol=1e-7)
        assert np.all(out[clear] * stretched[clear] > 0)
        runs = np.flatnonzero(np.diff(out) != 0) + 1
        assert np.all(np.diff(np.concatenate([[0], runs, [m]])) >= 4)  # each sample value repeated 4-6 times


def test_large_matrices_are_skipped_and_reported(capfd):
    out = ULTRA(np.random.default_rng(5).standard_normal((251, 2)), print_stats=True)
    assert np.all(np.isnan(out))
    report = capfd.readouterr().out
    assert "总列数: 2\n" in report
    assert "  - 计算超时或跳过: 2 (100.0%)\n" in report
    assert "总过滤列数: 2 (100.0%)\n" in report


def test_statistics_report_lines(capfd):
    x = np.array([[1.0, NAN, 1.0], [2.0, 2.0, 1.0], [1.0, 3.0, NAN], [4.0, 4.0, 2.0]])
    out = ULTRA(x, print_stats=True)
    assert not np.any(np.isnan(out[:, 0])) and np.all(np.isnan(out[:, 1:]))
    assert capfd.readouterr().out == (
        "\n=== 矩阵特征值计算统计 ===\n"
        "总列数: 3\n"
        "成功计算: 1 (33.3%)\n"
        "过滤原因统计:\n"
        "  - 包含NaN/Inf值: 2 (66.7%)\n"
        "总过滤列数: 2 (66.7%)\n"
        "========================\n\n"
    )
    ULTRA(x)
    assert capfd.readouterr().out == ""


def test_print_stats_must_be_a_bool():
    with pytest.raises(TypeError, match="print_stats"):
        ULTRA(np.ones((3, 1)), print_stats=None)
    with pytest.raises(TypeError, match="print_stats"):
        ULTRA(np.ones((3, 1)), 1)
