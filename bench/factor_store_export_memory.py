"""Peak extra memory of the store's wide Parquet export against pyarrow writing the same table.

For each store shape (dates x 5,000 codes, noisy float32 values, projected), every measurement runs in
a fresh interpreter that has already imported quelvan, numpy and pyarrow.parquet, created the shared
thread pool and (quelvan side) loaded its Parquet library by exporting a one-date store: the peak
resident size is reset (/proc/self/clear_refs) just before the measured call and read back (VmHWM) after.

- quelvan: factor_store_v5_export_factors_parquet of `jobs` factors with n_jobs=`jobs`; the extra is
  divided by `jobs` (per job).
- pyarrow: the same wide table (date + one float64 column per code, built before the reset) written
  with pyarrow.parquet.write_table (defaults, its own thread pool).

Run: .venv/bin/python bench/factor_store_export_memory.py [--dates 2 250 1000] [--jobs 1 4]
"""
import argparse
import json
import os
import struct
import subprocess
import sys
import tempfile

import numpy as np

CODES = 5000


def write_store(path, n_factors, n_dates, n_codes=CODES, seed=7):
    """One raw chunk per date, factor values uniform noise, then projected by the module."""
    import quelvan

    os.makedirs(path, exist_ok=True)
    rng = np.random.default_rng(seed)
    names = [f"f{j}" for j in range(n_factors)]
    with open(os.path.join(path, "factors.colblk"), "wb") as f:
        h = b"QVFBINV5" + struct.pack("<IQIIIIQ", 5, n_dates * n_codes, n_factors, n_dates, n_dates, n_codes, 0)
        f.write(h.ljust(64, b"\0"))
        ids = np.arange(n_codes, dtype="<u4").tobytes()
        for d in range(n_dates):
            vals = rng.standard_normal((n_factors, n_codes)).astype("<f4")
            f.write(struct.pack("<II", 0, n_codes) + np.full(n_codes, d, "<u4").tobytes() + ids + vals.tobytes())
    idx = b"QVFBIDX5" + struct.pack("<IIIIQ", 5, n_factors, n_dates, n_codes, 0) + b"\0" * 32
    idx += b"".join(struct.pack("<H", len(n)) + n.encode() for n in names)
    idx += np.arange(20200101, 20200101 + n_dates, dtype="<i8").tobytes()
    idx += b"".join(f"{c:06d}".encode().ljust(16, b"\0") for c in range(n_codes))
    with open(os.path.join(path, "factors.idx"), "wb") as f:
        f.write(idx)
    quelvan.factor_store_v5_project_only(path)
    return names


CHILD = r"""
import json, os, sys
import numpy as np, pyarrow as pa, pyarrow.parquet as pq, quelvan

def status(key):
    for line in open("/proc/self/status"):
        if line.startswith(key):
            return int(line.split()[1]) * 1024

side, store, out, jobs, tiny = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]), sys.argv[5]
names = [f"f{j}" for j in range(jobs)]
# Both sides start warm: the shared thread pool exists and the Parquet library is loaded (quelvan loads
# its Parquet companion on the first Parquet call, here an export of a one-date store).
quelvan.factor_store_v5_read_factor(store, 0)
if side == "quelvan":
    quelvan.factor_store_v5_export_factors_parquet(tiny, os.path.join(out, "tiny"), ["f0"], n_jobs=jobs)
if side == "pyarrow":
    t = quelvan.factor_store_v5_template(store)
    r = quelvan.factor_store_v5_read_factor(store, 0)
    m = np.full((len(t["stocks"]), len(t["dates"])), np.nan)
    m[r["code_id"], r["date_id"]] = r["factor"]
    cols = {"date": pa.array(t["dates"].astype(np.int64))}
    cols.update((s, pa.array(m[j])) for j, s in enumerate(t["stocks"]))
    table = pa.table(cols)
    del m, r, cols
with open("/proc/self/clear_refs", "w") as f:
    f.write("5")
base = status("VmRSS:")
if side == "pyarrow":
    pq.write_table(table, os.path.join(out, "f0.parquet"))
else:
    quelvan.factor_store_v5_export_factors_parquet(store, out, names, n_jobs=jobs)
print(json.dumps({"extra": status("VmHWM:") - base}))
"""


def measure(side, store, out, jobs, tiny):
    r = subprocess.run([sys.executable, "-c", CHILD, side, store, out, str(jobs), tiny], capture_output=True,
                       text=True, check=True)
    return json.loads(r.stdout.strip().splitlines()[-1])["extra"] / 2**20


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--dates", type=int, nargs="+", default=[2, 250, 1000])
    ap.add_argument("--jobs", type=int, nargs="+", default=[1, 4])
    ap.add_argument("--rounds", type=int, default=3)
    a = ap.parse_args()
    print(f"{CODES} codes; pyarrow write_table on its own pool ({os.cpu_count()} CPUs); quelvan n_jobs as listed; "
          f"peak extra resident memory, median of {a.rounds} fresh processes")
    with tempfile.TemporaryDirectory() as tmp:
        tiny = os.path.join(tmp, "tiny")
        write_store(tiny, 1, 1)
        os.makedirs(os.path.join(tmp, "out", "tiny"), exist_ok=True)
        for n_dates in a.dates:
            store = os.path.join(tmp, f"s{n_dates}")
            write_store(store, max(a.jobs), n_dates)
            out = os.path.join(tmp, "out")
            os.makedirs(out, exist_ok=True)
            theirs = sorted(measure("pyarrow", store, out, 1, tiny) for _ in range(a.rounds))[a.rounds // 2]
            for jobs in a.jobs:
                ours = sorted(measure("quelvan", store, out, jobs, tiny) for _ in range(a.rounds))[a.rounds // 2] / jobs
                print(f"{n_dates:5d} dates  table {n_dates * CODES * 8 / 2**20:7.1f} MiB | pyarrow write_table "
                      f"+{theirs:6.1f} MiB | quelvan export n_jobs={jobs}: +{ours:6.1f} MiB per job | "
                      f"ratio {ours / theirs:5.2f}x")


if __name__ == "__main__":
    main()
