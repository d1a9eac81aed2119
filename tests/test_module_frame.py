"""Module creation, registration order and the calling conventions every wrapper shares."""
import inspect
import subprocess
import sys
import textwrap

import pytest

import quelvan

NOARGS = {"test_function", "gp_create_default_options", "clear_theme_cluster_cache",
          "personalized_meeting_feature_names", "get_agent_feature_names",
          "get_agent_time_grid_feature_names", "get_agent_param_axis_feature_names"}
CLASSES = {"PriceTree", "TailV4LegacyStyleData", "TailV5LegacyStyleData"}


def run_python(code):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, timeout=120)


def test_all_is_an_in_order_subset_of_the_full_registration_order(registration_order):
    assert len(registration_order) == 286 and len(set(registration_order)) == 286
    names = quelvan.__all__
    assert len(set(names)) == len(names)
    positions = [registration_order.index(n) for n in names]  # ValueError: a name outside the table
    assert positions == sorted(positions)
    for n in names:
        assert hasattr(quelvan, n)


def test_module_holds_only_functions_classes_and_all():
    standard = {"__all__", "__doc__", "__file__", "__loader__", "__name__", "__package__", "__spec__"}
    extra = set(dir(quelvan)) - standard - set(quelvan.__all__)
    assert extra == set()
    for hidden in ("GpOptions", "GpResult", "HMMPredictionResult", "InternalFault"):
        assert not hasattr(quelvan, hidden)
    assert quelvan.__doc__


def test_every_function_has_a_signature_and_is_bound_to_the_module():
    for name in quelvan.__all__:
        obj = getattr(quelvan, name)
        if name in CLASSES:
            assert isinstance(obj, type)
            continue
        sig = inspect.signature(obj)
        assert obj.__module__ == "quelvan" and obj.__self__ is quelvan and obj.__name__ == name
        assert obj.__text_signature__ is not None
        for p in sig.parameters.values():
            assert p.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD
            assert p.default is inspect.Parameter.empty or p.default is Ellipsis
        if name in NOARGS:
            assert not sig.parameters
            with pytest.raises(TypeError):
                obj(1)


def test_second_initialisation_in_one_process_is_refused():
    r = run_python("""
        import sys, quelvan
        del sys.modules['quelvan']
        try:
            import quelvan
        except ImportError as e:
            print('refused:', e)
    """)
    assert r.returncode == 0, r.stderr
    assert "refused:" in r.stdout and "once" in r.stdout


def test_import_starts_no_thread_and_does_not_import_numpy():
    r = run_python("""
        import sys, threading
        import quelvan
        print(threading.active_count(), 'numpy' in sys.modules)
        import os
        print(len(os.listdir('/proc/self/task')))
    """)
    assert r.returncode == 0, r.stderr
    lines = r.stdout.split()
    assert lines[:2] == ["1", "False"] and lines[2] == "1"


@pytest.mark.parametrize("a, b, expected", [
    (2, 3, "5"),
    (0, 0, "0"),
    (2**64 - 1, 1, "0"),
    (2**64 - 1, 2**64 - 1, str(2**64 - 2)),
    (True, 2, "3"),
])
def test_sum_as_string_wraps_modulo_2_64(a, b, expected):
    assert quelvan.sum_as_string(a, b) == expected
    assert quelvan.sum_as_string(b=b, a=a) == expected


def test_integer_parameters_accept_the_index_protocol():
    np = pytest.importorskip("numpy")

    class Idx:
        def __index__(self):
            return 7

    assert quelvan.sum_as_string(np.uint64(2**64 - 1), np.int8(1)) == "0"
    assert quelvan.sum_as_string(Idx(), 1) == "8"


@pytest.mark.parametrize("args, kwargs, exc, pattern", [
    ((-1, 0), {}, OverflowError, r"^can't convert negative int to unsigned$"),
    ((0, 2**64), {}, OverflowError, r"^int too large"),
    ((1.5, 1), {}, TypeError, r"^argument 'a': "),
    ((1, "2"), {}, TypeError, r"^argument 'b': "),
    ((1, None), {}, TypeError, r"^argument 'b': "),
    ((1,), {}, TypeError, r"^sum_as_string\(\) missing 1 required positional argument: 'b'$"),
    ((), {}, TypeError, r"missing 2 required positional arguments: 'a' and 'b'$"),
    ((1, 2, 3), {}, TypeError, r"^sum_as_string\(\) takes 2 positional arguments but 3 were given$"),
    ((1, 2), {"c": 3}, TypeError, r"^sum_as_string\(\) got an unexpected keyword argument 'c'$"),
    ((1,), {"a": 2}, TypeError, r"^sum_as_string\(\) got multiple values for argument 'a'$"),
])
def test_binding_and_conversion_errors(args, kwargs, exc, pattern):
    with pytest.raises(exc, match=pattern):
        quelvan.sum_as_string(*args, **kwargs)


def test_conversion_stops_at_the_first_failing_parameter():
    # 'a' fails with OverflowError, so 'b' (which would be a TypeError) is never looked at
    with pytest.raises(OverflowError):
        quelvan.sum_as_string(-1, "x")


def test_non_type_errors_from_index_pass_through_unprefixed():
    class Bad:
        def __index__(self):
            raise ValueError("boom")

    with pytest.raises(ValueError, match=r"^boom$"):
        quelvan.sum_as_string(Bad(), 1)

    class TypeErr:
        def __index__(self):
            raise KeyError("k")

    with pytest.raises(KeyError):
        quelvan.sum_as_string(1, TypeErr())
