"""Columnar factor store against pyarrow's Parquet: append, projection and a one-factor read.

1,000,000 rows x 200 factors by default (--rows/--factors). The append runs as a disabled
GoogleTest of the build tree (the store's writer has no Python entry; the pipeline calls it);
projection and reads go through the module. The same rows are written to a Parquet file with
pyarrow (zstd) and one factor column read back with its date and code columns. Reads are
interleaved over several rounds; medians and ratios are printed.
"""
import argparse
import os
import pathlib
import re
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np
import pyarrow as pa
import pyarrow.parquet as pq

import quelvan

ROOT = pathlib.Path(__file__).resolve().parent.parent
TEST_BIN = ROOT / "build" / "py" / "quelvan_cpp_tests"


def same_rows(rows, factors, codes=5000):
    i = np.arange(rows, dtype=np.int64)
    vals = ((i % 997) * 0.5)[:, None] + np.arange(factors)[None, :]
    return 20200101 + i // codes, np.char.zfill((i % codes).astype(str), 6), vals.astype(np.float32)


def timed(fn):
    t = time.perf_counter()
    out = fn()
    return time.perf_counter() - t, out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=1_000_000)
    ap.add_argument("--factors", type=int, default=200)
    ap.add_argument("--rounds", type=int, default=7)
    a = ap.parse_args()
    if not TEST_BIN.exists():
        sys.exit(f"{TEST_BIN} is missing: run `make build` first")
    print(f"rows {a.rows:,} x factors {a.factors}; threads: quelvan shared pool {os.cpu_count()}, "
          f"pyarrow {pa.cpu_count()} cpu / {pa.io_thread_count()} io")
    with tempfile.TemporaryDirectory() as tmp:
        store = os.path.join(tmp, "store")
        env = dict(os.environ, QV_BENCH_STORE=store, QV_BENCH_ROWS=str(a.rows), QV_BENCH_FACTORS=str(a.factors))
        out = subprocess.run([str(TEST_BIN), "--gtest_also_run_disabled_tests", "--gtest_filter=FactorStoreBench.*"],
                             env=env, capture_output=True, text=True, check=True).stdout
        append_s = float(re.search(r"APPEND_SECONDS ([\d.]+)", out).group(1))
        project_s, _ = timed(lambda: quelvan.factor_store_v5_project_only(store))

        date, code, vals = same_rows(a.rows, a.factors)
        cols = {"date": date, "code": code}
        cols.update({f"f{j}": vals[:, j] for j in range(a.factors)})
        table = pa.table(cols)
        pq_path = os.path.join(tmp, "rows.parquet")
        pq_write_s, _ = timed(lambda: pq.write_table(table, pq_path, compression="zstd"))
        del table, cols, vals

        col = a.factors // 2
        ours, theirs = [], []
        for _ in range(a.rounds):
            t, r = timed(lambda: quelvan.factor_store_v5_read_factor(store, col))
            ours.append(t)
            t, tb = timed(lambda: pq.read_table(pq_path, columns=["date", "code", f"f{col}"]))
            theirs.append(t)
        assert len(r["factor"]) == tb.num_rows == a.rows
        assert np.allclose(np.sort(r["factor"]), np.sort(tb.column(f"f{col}").to_numpy()))
        store_mb = sum(os.path.getsize(os.path.join(store, f)) for f in ("factors.colblk", "factors.idx")) / 2**20
        print(f"append (native writer, 5,000-row batches)   {append_s:8.3f} s")
        print(f"pyarrow write_table (zstd)                  {pq_write_s:8.3f} s")
        print(f"projection                                  {project_s:8.3f} s   store {store_mb:.0f} MiB, "
              f"parquet {os.path.getsize(pq_path) / 2**20:.0f} MiB")
        mo, mt = statistics.median(ours), statistics.median(theirs)
        print(f"one factor, projected: factor_store_v5_read_factor {mo:.4f} s | pyarrow read_table(date, code, f) "
              f"{mt:.4f} s | ratio (pyarrow / ours) {mt / mo:.2f}x  (median of {a.rounds} interleaved rounds)")


if __name__ == "__main__":
    main()
