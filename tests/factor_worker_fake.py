"""A stand-in for quelvan_worker that speaks the pipeline's framed protocol and misbehaves on request.

FAKE_MODE (environment) picks the behaviour:
  ok         answers every task with a Result of facs [date % 1000, len(code), pid-independent 1.5]
  error      answers every task with Error
  die:CODE   exits without answering when it receives the task of CODE (each time)
  ready      answers tasks with Ready
  mismatch   answers with a Result for another code
  silent     never answers a task
  huge       announces a 4 GiB reply
  no_ready   exits right after reading Init
  env:FILE   like ok, and appends its QUELVAN_CORE_AFFINITY_IDX (or "-") to FILE
"""
import os
import struct
import sys
import time

inp, out = sys.stdin.buffer, sys.stdout.buffer
mode = os.environ.get("FAKE_MODE", "ok")


def read_exact(n):
    b = b""
    while len(b) < n:
        chunk = inp.read(n - len(b))
        if not chunk:
            sys.exit(0)
        b += chunk
    return b


def read_frame():
    (n,) = struct.unpack("<I", read_exact(4))
    return read_exact(n)


def send(body):
    out.write(struct.pack("<I", len(body)) + body)
    out.flush()


def string(s):
    b = s.encode()
    return struct.pack("<Q", len(b)) + b


def result(date, code, facs):
    return struct.pack("<I", 0) + struct.pack("<q", date) + string(code) + struct.pack("<q", 123) + \
        struct.pack("<Q", len(facs)) + struct.pack(f"<{len(facs)}f", *facs)


init = read_frame()
assert struct.unpack_from("<I", init)[0] == 0
if mode == "no_ready":
    sys.exit(0)
if mode.startswith("env:"):
    with open(mode[4:], "a") as f:
        f.write(os.environ.get("QUELVAN_CORE_AFFINITY_IDX", "-") + "\n")
send(struct.pack("<I", 2))
while True:
    body = read_frame()
    if not body or struct.unpack_from("<I", body)[0] == 2:
        sys.exit(0)
    (date,) = struct.unpack_from("<q", body, 4)
    (n,) = struct.unpack_from("<Q", body, 12)
    code = body[20:20 + n].decode()
    if mode == "error":
        send(struct.pack("<I", 1) + struct.pack("<q", date) + string(code) + string("boom"))
    elif mode.startswith("die:") and code == mode[4:]:
        sys.exit(3)
    elif mode == "ready":
        send(struct.pack("<I", 2))
    elif mode == "mismatch":
        send(result(date, code + "X", [1.0]))
    elif mode == "silent":
        time.sleep(3600)
    elif mode == "huge":
        out.write(struct.pack("<I", 0xFFFFFFF0))
        out.flush()
        time.sleep(3600)
    else:
        send(result(date, code, [float(date % 1000), float(len(code)), 1.5]))
