"""Backup store throughput: native writer and readers against pyarrow's zstd Parquet.

Writes and reads 1,000,000 rows x 100 factors (override with --rows/--factors). The
native side runs as a disabled GoogleTest of the build tree (the writer has no Python
entry); the same rows are then written and read as a zstd Parquet file with pyarrow.
"""
import argparse
import os
import pathlib
import re
import subprocess
import sys
import tempfile
import time

import numpy as np
import pyarrow as pa
import pyarrow.parquet as pq

ROOT = pathlib.Path(__file__).resolve().parent.parent
TEST_BIN = ROOT / "build" / "py" / "quelvan_cpp_tests"


def same_rows(rows, factors, codes=5000):
    i = np.arange(rows, dtype=np.int64)
    j = np.arange(factors, dtype=np.int64)
    vals = (((i[:, None] * 7919 + j[None, :] * 104729) % 2000003) - 1000000).astype(np.float32) / np.float32(1024)
    date = 20200101 + i // codes
    code = np.char.zfill((i % codes).astype(str), 6)
    ts = 1600000000000 + i
    return date, code, ts, vals


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=1_000_000)
    ap.add_argument("--factors", type=int, default=100)
    ap.add_argument("--batch", type=int, default=10_000)
    a = ap.parse_args()
    if not TEST_BIN.exists():
        sys.exit(f"{TEST_BIN} is missing: run `make build` first")

    with tempfile.TemporaryDirectory() as tmp:
        backup = os.path.join(tmp, "bench.bin")
        env = dict(os.environ, QV_BENCH_FILE=backup, QV_BENCH_ROWS=str(a.rows), QV_BENCH_FACTORS=str(a.factors),
                   QV_BENCH_BATCH=str(a.batch))
        out = subprocess.run([str(TEST_BIN), "--gtest_also_run_disabled_tests", "--gtest_filter=BackupBench.*"],
                             env=env, capture_output=True, text=True, check=True).stdout
        native = {k: float(v) for k, v in re.findall(r"^BENCH (\w+) ([\d.]+)$", out, re.M)}
        size = os.path.getsize(backup)

        extra = {}
        try:
            import quelvan
            if hasattr(quelvan, "query_backup"):
                t = time.perf_counter()
                m = quelvan.query_backup(backup)
                extra["query_backup (Python matrix)"] = time.perf_counter() - t
                assert m.shape == (a.rows, a.factors + 3)
            if hasattr(quelvan, "query_backup_fast"):
                t = time.perf_counter()
                d = quelvan.query_backup_fast(backup)
                extra["query_backup_fast (Python dict)"] = time.perf_counter() - t
                assert d["factors"].shape == (a.rows, a.factors)
        except ImportError:
            pass

        date, code, ts, vals = same_rows(a.rows, a.factors)
        cols = {"date": date, "code": code, "timestamp": ts}
        cols.update({f"f{j}": vals[:, j] for j in range(a.factors)})
        table = pa.table(cols)
        pq_path = os.path.join(tmp, "bench.parquet")
        t = time.perf_counter()
        pq.write_table(table, pq_path, compression="zstd")
        pq_write = time.perf_counter() - t
        t = time.perf_counter()
        back = pq.read_table(pq_path)
        pq_read = time.perf_counter() - t
        assert back.num_rows == a.rows
        t = time.perf_counter()
        back.to_pandas()
        pq_pandas = time.perf_counter() - t
        pq_size = os.path.getsize(pq_path)

    rows = a.rows
    print(f"rows={rows} factors={a.factors} batch={a.batch} backup={size / 2**20:.1f} MiB parquet={pq_size / 2**20:.1f} MiB")
    print(f"{'operation':42s} {'seconds':>9s} {'rows/s':>14s}")
    def line(name, secs):
        print(f"{name:42s} {secs:9.3f} {rows / secs:14,.0f}")
    line("backup write (save_results_to_backup)", native["write_seconds"])
    line("backup full read (float64 matrix)", native["full_read_seconds"])
    print(f"{'backup filtered read':42s} {native['filtered_read_seconds']:9.3f} {rows / native['filtered_read_seconds']:14,.0f}"
          f"   ({int(native['filtered_rows'])} rows kept)")
    line("backup (date, code) set", native["existing_pairs_seconds"])
    for k, v in extra.items():
        line(k, v)
    line("pyarrow write_table zstd", pq_write)
    line("pyarrow read_table", pq_read)
    line("pyarrow read_table + to_pandas", pq_read + pq_pandas)
    print(f"full read / pyarrow read_table: {native['full_read_seconds'] / pq_read:.2f}x the time "
          f"(goal: at most 1.00x); write / pyarrow write: {native['write_seconds'] / pq_write:.2f}x")


if __name__ == "__main__":
    main()
