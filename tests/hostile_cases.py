"""Bad argument sets for every registered function; run as a child process by test_hostile_inputs.py.

Usage: python hostile_cases.py START  -- runs the cases from index START on, printing "CASE i" before each call.
Any exception is fine; the parent watches for crashes and hangs.
"""
import inspect
import resource
import sys

import numpy as np

import quelvan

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
    return out


def main():
    start = int(sys.argv[1])
    # A wild allocation must fail with MemoryError instead of taking the machine down.
    limit = 8 * 1024**3
    resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
    all_cases = cases()
    print(f"TOTAL {len(all_cases)}", flush=True)
    for i in range(start, len(all_cases)):
        desc, fn, args, kwargs = all_cases[i]
        print(f"CASE {i} {desc}", flush=True)
        try:
            fn(*args, **kwargs)
        except BaseException:  # noqa: BLE001 - any exception is an acceptable answer to bad input
            pass
    print("DONE", flush=True)


if __name__ == "__main__":
    main()
