"""Bad argument sets for every registered function; run as a child process by test_hostile_inputs.py.

Usage: python hostile_cases.py START  -- runs the cases from index START on, printing "CASE i" before each call.
Any ordinary exception is fine; the module's internal fault exception is reported on a "FAULT" line and other wrong
answers on a "BAD" line, and the parent counts them, crashes and hangs as failures. Run with a scratch directory
as the working directory: parameters that name a file get a valid one there, so that the bad values reach the
other parameters.
"""
import inspect
import os
import resource
import sys

import numpy as np

import quelvan
from backup_fixtures import sample_rows, v3_file, v4_file

NAN = float("nan")


def values():
    return [
        ("None", None),
        ("empty float64", np.array([], dtype=np.float64)),
        ("float64[10]", np.arange(10.0)),
        ("float64[10] with NaN/inf", np.array([NAN, 1.0, np.inf, -np.inf, 2.0, NAN, 3.0, 0.0, -1.0, NAN])),
        ("int64[10]", np.arange(10, dtype=np.int64)),
        ("int32[10]", np.arange(10, dtype=np.int32)),
        ("float32[10]", np.arange(10, dtype=np.float32)),
        ("float64[3,4]", np.ones((3, 4))),
        ("float64[0,3]", np.empty((0, 3))),
        ("strided float64", np.arange(20.0)[::2]),
        ("strided 2-D", np.ones((4, 6))[:, ::2]),
        ("NaN", NAN),
        ("inf", float("inf")),
        ("-1", -1),
        ("0", 0),
        ("2**70", 2**70),
        ("2**40", 2**40),
        ("str", "abc"),
        ("empty list", []),
        ("list with NaN", [NAN, 1.0, NAN]),
        ("True", True),
    ]


def functions():
    out = []
    for name in quelvan.__all__:
        obj = getattr(quelvan, name)
        if isinstance(obj, type):
            continue
        params = list(inspect.signature(obj).parameters.values())
        required = sum(1 for p in params if p.default is inspect.Parameter.empty)
        out.append((name, obj, len(params), required))
    return out


V3_FILE, V4_FILE = "valid.v3", "valid.v4"
CACHE_DIR = V4_FILE + ".colblk_cache_v2"


def make_valid_files():
    """Valid files in the working directory, made once (later children of one sweep reuse them)."""
    rows = sample_rows(12, 3)
    for name, data in ((V3_FILE, v3_file(rows, 3)), (V4_FILE, v4_file([rows[:5], rows[5:]], 3))):
        if not os.path.exists(name):
            with open(name + ".tmp", "wb") as f:
                f.write(data)
            os.replace(name + ".tmp", name)
    if not os.path.isdir(CACHE_DIR):
        quelvan.build_backup_column_block_cache_single_thread(V4_FILE)


# Parameters that name a file or directory, and the valid values they get (one case set per value).
PATH_PARAMETERS = {
    "backup_file": [V3_FILE, V4_FILE],
    "cache_dir": [CACHE_DIR],
    "output_file": ["hostile_out.v4"],
    "log_path": ["hostile_simple.log"],
}


def cases():
    """(description, function, args, kwargs), in a fixed order."""
    out = []
    for name, fn, n, required in functions():
        fill = max(required, 1) if n else 0
        out.append((f"{name}()", fn, (), {}))
        out.append((f"{name}(extra positional)", fn, (0,) * (n + 1), {}))
        out.append((f"{name}(unexpected keyword)", fn, (), {"not_a_parameter": 1}))
        if n == 0:
            continue
        for label, v in values():
            out.append((f"{name}({label} x{fill})", fn, (v,) * fill, {}))
            if fill < n:
                out.append((f"{name}({label} x{n}, all parameters)", fn, (v,) * n, {}))
        lengths = [5, 3, 7, 1, 4, 2, 6, 8]
        out.append((f"{name}(mismatched float64 lengths)", fn,
                    tuple(np.arange(float(lengths[k % 8])) for k in range(fill)), {}))
        out.append((f"{name}(mismatched 2-D shapes)", fn,
                    tuple(np.ones((lengths[k % 8], lengths[(k + 1) % 8])) for k in range(fill)), {}))
        out.append((f"{name}(mismatched list lengths)", fn,
                    tuple([1.0] * lengths[k % 8] for k in range(fill)), {}))
        out += path_cases(name, fn)
    # Huge values in each integer parameter, the others valid: one case per function (see big_integer_calls).
    out += [(f"{name}(huge integers)", fn, BIG_INTEGERS, {}) for name, fn, n, _ in functions() if n]
    return out


# Date and code lists, for the filters of functions that read files.
LIST_VALUES = [
    ("int list", [20240102, -1, 2**62, 0]),
    ("str list", ["000001", "", "x" * 300, "\0"]),
]


def path_cases(name, fn):
    """Valid files in the path parameters, each bad value in all the others (required only, then all)."""
    params = list(inspect.signature(fn).parameters)
    paths = [p for p in params if p in PATH_PARAMETERS]
    if not paths:
        return []
    required = [p for p, q in inspect.signature(fn).parameters.items() if q.default is inspect.Parameter.empty]
    out = []
    for choice in range(max(len(PATH_PARAMETERS[p]) for p in paths)):
        files = {p: PATH_PARAMETERS[p][choice % len(PATH_PARAMETERS[p])] for p in paths}
        tag = ", ".join(f"{p}={f}" for p, f in files.items())
        out.append((f"{name}({tag})", fn, (), {p: f for p, f in files.items() if p in required}))
        for label, v in values() + LIST_VALUES:
            for which in ([required, params] if len(required) < len(params) else [params]):
                kwargs = {p: files.get(p, v) for p in which}
                out.append((f"{name}({tag}, {label} in {len(which)} parameters)", fn, (), kwargs))
    return out


BIG_INTEGERS = object()  # marks the per-function case of big_integer_calls
HUGE = [("2**31", 2**31), ("2**40", 2**40), ("2**62", 2**62), ("2**63-1", 2**63 - 1)]


class Refused:
    """Fills the required parameters after the one being probed: every conversion refuses it, so the
    implementation does not run while a parameter's type is found out."""


# Values tried in turn to find one that a parameter accepts, with the option names the functions know.
PROBES = [np.arange(1.0, 11.0), 3, 0.5, True, [1.0, 2.0, 3.0], np.arange(1, 11, dtype=np.int64),
          np.arange(1, 11, dtype=np.int32), np.ones((4, 3)), ["000001"], [[20240102, "000001"]], [3], {}, "x",
          "observable_order", "thread", "pearson", "average", "keep", "ignore", "same", "both", "fixed", "inner",
          "auto", "equal_width", "code", "small", "full_day", "buy"]


def reach(fn, kwargs, param, later):
    """How far fn(**kwargs) gets past `param`: 0 when its conversion refuses the value, 1 when a later check
    refuses the call, 2 when the call reaches the next required parameter (or, with none left, succeeds)."""
    try:
        fn(**kwargs)
    except TypeError as e:
        if str(e).startswith(f"argument '{param}'"):
            return 0
        return 2 if any(str(e).startswith(f"argument '{q}'") for q in later) else 1
    except BaseException:  # noqa: BLE001 - the parameter converted; a later check refused the call
        return 1
    return 2


def integer_parameters(fn):
    """(keyword arguments that convert, integer parameter names), found by probing the conversions in order:
    each parameter takes the first value that gets the call furthest."""
    sig = inspect.signature(fn).parameters
    params = list(sig)
    required = [p for p in params if sig[p].default is inspect.Parameter.empty]
    valid, ints = {}, []
    for i, p in enumerate(params):
        later = {q: Refused() for q in required if params.index(q) > i}
        if p in PATH_PARAMETERS:
            valid[p] = PATH_PARAMETERS[p][0]
            continue
        best, best_reach = None, 0
        for v in PROBES:
            r = reach(fn, {**valid, p: v, **later}, p, later)
            if r > best_reach:
                best, best_reach = v, r
            if r == 2:
                break
        if best_reach == 0:
            if p in required:
                break  # nothing converts here, so the later parameters cannot be reached
            continue
        valid[p] = best
        if isinstance(best, int) and not isinstance(best, bool) and \
                reach(fn, {**valid, p: 1.5, **later}, p, later) == 0:
            ints.append(p)
    return valid, ints


def big_integer_calls(i, name, fn):
    """Every integer parameter meets HUGE values while the other parameters hold values that convert. A size
    that cannot be honoured must be an ordinary exception: a MemoryError must say what it could not allocate."""
    valid, ints = integer_parameters(fn)
    for p in ints:
        for label, v in HUGE:
            desc = f"{name}({p}={label})"
            print(f"CASE {i} {desc}", flush=True)
            try:
                fn(**{**valid, p: v})
            except MemoryError as e:
                if not str(e):
                    print(f"BAD {i} {desc}: MemoryError without text", flush=True)
            except BaseException as e:  # noqa: BLE001
                if is_fault(e):
                    print(f"FAULT {i} {desc}: {str(e)[:300]!r}", flush=True)


def is_fault(exc):
    return type(exc).__name__ == "InternalFault" and type(exc).__module__ == "quelvan"


def main():
    start = int(sys.argv[1])
    make_valid_files()
    # A wild allocation must fail with MemoryError instead of taking the machine down.
    limit = 8 * 1024**3
    resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
    all_cases = cases()
    print(f"TOTAL {len(all_cases)}", flush=True)
    for i in range(start, len(all_cases)):
        desc, fn, args, kwargs = all_cases[i]
        print(f"CASE {i} {desc}", flush=True)
        if args is BIG_INTEGERS:
            big_integer_calls(i, fn.__name__, fn)
            continue
        try:
            fn(*args, **kwargs)
        except BaseException as e:  # noqa: BLE001 - any ordinary exception is an acceptable answer to bad input
            if is_fault(e):
                print(f"FAULT {i} {desc}: {str(e)[:300]!r}", flush=True)
    print("DONE", flush=True)


if __name__ == "__main__":
    main()
