"""Bad argument sets for every registered function; run as a child process by test_hostile_inputs.py.

Usage: python hostile_cases.py START  -- runs the cases from index START on, printing "CASE i" before each call.
Any exception but the module's internal fault is fine (a fault is reported as a "FAULT i" line);
the parent watches for faults, crashes and hangs.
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


# Functions that read a file named by their first parameter get a valid one too, so that
# their other arguments are exercised past the file checks.
VALID_V3, VALID_V4 = "valid_v3.bin", "valid_v4.bin"
VALID_PATHS = {"backup_file": VALID_V4, "cache_dir": VALID_V4 + ".colblk_cache_v2", "output_file": "converted.bin"}


def make_valid_files():
    """A version-3 file of 6 rows x 3 factors, its version-4 copy and that copy's cache (in the cwd)."""
    import os
    import struct
    rows = b""
    for i in range(6):
        body = struct.pack("<q16sq3f", 20240102 + i % 2, b"%06d" % i, 1700000000000 + i, i, -i, 0.5 * i)
        words = struct.unpack("<2I4I2I3I", body)
        rows += body + struct.pack("<I", sum(words[:2]) + sum(body[8:24]) + sum(words[6:]) & 0xFFFFFFFF)
    with open(VALID_V3, "wb") as f:
        f.write(struct.pack("<8sIQIII32s", b"QVBACKUP", 3, 6, 48, 3, 16, bytes(32)) + rows)
    saved = os.dup(2)
    os.dup2(os.open(os.devnull, os.O_WRONLY), 2)
    try:
        quelvan.convert_backup_v3_to_v4(VALID_V3, VALID_V4, 4)
    finally:
        os.dup2(saved, 2)
        os.close(saved)
    quelvan.build_backup_column_block_cache_single_thread(VALID_V4, 2, True)


def path_filled(name, fn):
    """Parameter names of fn when its first parameter is a file it reads, else None."""
    params = list(inspect.signature(fn).parameters)
    if not params or params[0] not in ("backup_file", "cache_dir"):
        return None
    return params


def cases():
    """(description, function, args, kwargs), in a fixed order."""
    out = []
    for name, fn, n, required in functions():
        params = path_filled(name, fn)
        if params:
            for label, v in values():
                args = []
                for p in params:
                    path = VALID_PATHS.get(p)
                    if p == "backup_file" and name.startswith("convert_"):
                        path = VALID_V3
                    args.append(path if path else v)
                out.append((f"{name}(valid file, {label} for the rest)", fn, tuple(args), {}))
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
    make_valid_files()
    all_cases = cases()
    print(f"TOTAL {len(all_cases)}", flush=True)
    for i in range(start, len(all_cases)):
        desc, fn, args, kwargs = all_cases[i]
        print(f"CASE {i} {desc}", flush=True)
        try:
            fn(*args, **kwargs)
        except BaseException as e:  # noqa: BLE001 - any exception but an internal fault answers bad input
            if type(e).__name__ == "InternalFault":
                print(f"FAULT {i} {desc}: {e}", flush=True)
    print("DONE", flush=True)


if __name__ == "__main__":
    main()
