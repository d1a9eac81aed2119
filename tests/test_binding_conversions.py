"""The binding layer's conversion rules, pinned once through functions that use each kind of parameter."""
import subprocess
import sys

import numpy as np
import pytest

import quelvan

X = np.arange(10.0)


@pytest.mark.parametrize("call, exc, message", [
    # strict bool: an int is not a bool
    (lambda: quelvan.pandas_series_rank(X, ascending=1), TypeError, "argument 'ascending': expected bool, got int"),
    # plain default: None is converted, and fails
    (lambda: quelvan.rank_axis1(X[None, :], method=None), TypeError, "argument 'method': expected str, got NoneType"),
    # exact dtype and number of dimensions
    (lambda: quelvan.rank_axis1(X[None, :].astype(np.float32)), TypeError,
     "argument 'data': expected an array of dtype float64, got float32"),
    (lambda: quelvan.rank_axis1(X), TypeError, "argument 'data': expected a 2-dimensional array, got 1 dimensions"),
    (lambda: quelvan.local_correlation(list(X), X, 3), TypeError,
     "argument 'prices': expected a numpy.ndarray of float64, got list"),
    # a flat-block reader needs a contiguous array
    (lambda: quelvan.factor_grouping(np.arange(20, dtype=np.int64)[::2], X), TypeError,
     "argument 'dates': the array must be C-contiguous"),
    # sequences: str refused, elements converted one by one
    (lambda: quelvan.hmm_trend_prediction("abcdef"), TypeError, "argument 'prices': expected a sequence, got str"),
    (lambda: quelvan.hmm_trend_prediction([1.0, "x"]), TypeError, "argument 'prices': expected float, got str"),
])
def test_conversion_failures(call, exc, message):
    with pytest.raises(exc) as info:
        call()
    assert type(info.value) is exc and str(info.value).startswith(message)


def test_optional_defaults_take_none_and_conversions_accept_their_kinds():
    ranked = quelvan.pandas_series_rank(X, method=None, ascending=None, na_option=None)
    np.testing.assert_array_equal(ranked, quelvan.pandas_series_rank(X))
    # strided views where the function accepts them; NumPy integers and arrays through the index/sequence protocols
    np.testing.assert_array_equal(quelvan.rank_axis1(np.ones((4, 6))[:, ::2]), np.full((4, 3), 2.0))
    a = quelvan.hmm_trend_prediction(list(np.arange(100.0)), window=30, slope_threshold=0)
    b = quelvan.hmm_trend_prediction(np.arange(100), window=np.int64(30), slope_threshold=0.0)
    np.testing.assert_array_equal(a.updated_state_probs, b.updated_state_probs)


def test_array_views_are_released_on_every_path():
    x = np.arange(10.0)
    before = sys.getrefcount(x)
    for _ in range(50):
        with pytest.raises(ValueError):
            quelvan.ols(x[:, None], x[:5])  # both arrays converted, then the implementation fails
        quelvan.pandas_series_rank(x)
    assert sys.getrefcount(x) == before


def test_internal_fault_is_a_base_exception_reported_on_stderr():
    # Caller input never reaches the fault exception; our own broken invariants do. One the system
    # documents: the timer thread of an exact eigenvalue column cannot be started (here the address
    # space is capped just above what the process uses, after every pool thread exists).
    code = (
        "import os, resource, numpy as np, quelvan\n"
        "quelvan.matrix_eigenvalue_analysis_modified(np.random.default_rng(0).standard_normal((60, 400)))\n"
        "x = np.array([[3.0], [1.0], [2.0], [5.0]])\n"
        "used = int(open('/proc/self/statm').read().split()[0]) * os.sysconf('SC_PAGE_SIZE')\n"
        "resource.setrlimit(resource.RLIMIT_AS, (used + (4 << 20), resource.RLIM_INFINITY))\n"
        "try:\n"
        "    quelvan.matrix_eigenvalue_analysis_modified_ultra(x)\n"
        "except Exception:\n"
        "    print('caught as Exception')\n"
        "except BaseException as e:\n"
        "    print(type(e).__name__, type(e).__mro__[1].__name__)\n"
        "print('alive')\n"
    )
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert r.returncode == 0
    assert r.stdout.split("\n")[:2] == ["InternalFault BaseException", "alive"]
    assert "quelvan internal fault: " in r.stderr
