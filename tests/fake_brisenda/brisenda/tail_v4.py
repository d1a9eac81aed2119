"""A stand-in full-test worker. It speaks the host's framed MessagePack protocol and does no research:
the factor name of a task picks its behaviour, so tests can drive every failure mode of a worker.

Names containing (first match wins): "fail_noerr" (ok false, no error), "fail" (ok false), "hang"
(never answers), "exit" (exits without answering), "array" (reply as a six-value array), "extra" (an
extra key), "nogap" (no "gap" key), "wrongkey" (another task's key), "huge" (announces an oversized
reply), "badutf8" (non-UTF-8 and much standard-error output first), "stderr" (a line "hello" on
standard error), "ignorestop" (ignores the stop frame from then on), "slow" (answers after 0.3 s), "gate"
(answers once the file "<temp_root>/gate_open" exists).
Every request and the start-up environment are logged to "<temp_root>/worker_<pid>.jsonl".
"""
import json
import os
import struct
import sys
import time

import msgpack

THREAD_VARS = ["OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS", "NUMEXPR_NUM_THREADS",
               "VECLIB_MAXIMUM_THREADS", "BLIS_NUM_THREADS", "POLARS_MAX_THREADS", "QUELVAN_NUM_THREADS"]


def _read_exact(stream, n):
    data = b""
    while len(data) < n:
        chunk = stream.read(n - len(data))
        if not chunk:
            return None
        data += chunk
    return data


def _reply(out, obj):
    body = msgpack.packb(obj, use_bin_type=True)
    out.write(struct.pack("<I", len(body)) + body)
    out.flush()


def run_tail_v4_fulltest_worker():
    raw_config = os.environ["TAIL_V4_FULLTEST_WORKER_CONFIG"]
    config = json.loads(raw_config)
    log_path = os.path.join(config["temp_root"], f"worker_{os.getpid()}.jsonl")
    inp, out = sys.stdin.buffer, sys.stdout.buffer

    def log(entry):
        with open(log_path, "a") as f:
            f.write(json.dumps(entry) + "\n")

    # The start time orders the logs: process ids are not ordered.
    log({"start": time.monotonic(), "config": raw_config, "script": sys.argv[0],
         "pythonpath": os.environ.get("PYTHONPATH"), "project_root": os.environ.get("TAIL_V4_PROJECT_ROOT"),
         "threads": {v: os.environ.get(v) for v in THREAD_VARS}})
    ignore_stop = False
    while True:
        head = _read_exact(inp, 4)
        if head is None:
            if ignore_stop:
                time.sleep(3600)
            return
        (n,) = struct.unpack("<I", head)
        if n == 0:
            if ignore_stop:
                continue
            return
        body = _read_exact(inp, n)
        task = msgpack.unpackb(body, raw=False)
        log({"task": task, "body": body.hex()})
        name = task["factor_name"]
        good = {"ok": True, "task_key": task["task_key"], "factor_name": name, "stage": task["stage"],
                "gap": task["gap"], "error": None}
        if "fail_noerr" in name:
            _reply(out, {k: v for k, v in good.items() if k != "error"} | {"ok": False})
        elif "fail" in name:
            _reply(out, good | {"ok": False, "error": f"boom {name}"})
        elif "hang" in name:
            time.sleep(3600)
        elif "exit" in name:
            sys.exit(3)
        elif "array" in name:
            _reply(out, [True, good["task_key"], name, good["stage"], good["gap"], None])
        elif "extra" in name:
            _reply(out, {"note": [1, 2, {"x": 3}], **{k: v for k, v in good.items() if k != "error"}})
        elif "nogap" in name:
            _reply(out, {k: v for k, v in good.items() if k != "gap"})
        elif "wrongkey" in name:
            _reply(out, good | {"task_key": "raw_gap5_someone_else"})
        elif "huge" in name:
            out.write(struct.pack("<I", 0xFFFFFF00))
            out.flush()
            time.sleep(3600)
        elif "badutf8" in name:
            err = sys.stderr.buffer
            err.write(b"bad \xff\xfe line\n")
            for i in range(4000):
                err.write(b"filler line %d of standard error output\n" % i)
            err.write(b"after the bad line\n")
            err.flush()
            _reply(out, good)
        elif "stderr" in name:
            sys.stderr.write("hello\n")
            sys.stderr.flush()
            _reply(out, good)
        elif "ignorestop" in name:
            ignore_stop = True
            _reply(out, good)
        elif "gate" in name:
            while not os.path.exists(os.path.join(config["temp_root"], "gate_open")):
                time.sleep(0.02)
            _reply(out, good)
        elif "slow" in name:
            time.sleep(0.3)
            _reply(out, good)
        else:
            _reply(out, good)
