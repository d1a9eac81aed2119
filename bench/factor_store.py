"""Columnar factor store against pyarrow's Parquet: append, projection and a one-factor read.

1,000,000 rows x 200 factors by default (--rows/--factors), values noise as incompressible as real
factors. The append runs as a disabled GoogleTest of the build tree (the store's writer has no Python
entry; the pipeline calls it); projection and reads go through the module. The same rows are written
to a Parquet file with pyarrow (zstd, like the store's segments).

Equal work for the read: the store returns three NumPy arrays (date and code positions, float32
values); pyarrow reads the date, the code dictionary-encoded and the factor column and turns them into
NumPy arrays (dates, code indices, values). Both sides use every CPU: quelvan's shared pool and
pyarrow's CPU pool. Reads are interleaved over several rounds (bench/side_by_side.py); medians and the
ratio are printed.

Run: .venv/bin/python bench/factor_store.py [--rows N] [--factors F] [--rounds R]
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

import quelvan

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from side_by_side import interleaved, print_threads  # noqa: E402

ROOT = pathlib.Path(__file__).resolve().parent.parent
TEST_BIN = ROOT / "build" / "py" / "quelvan_cpp_tests"


def same_rows(rows, factors, codes=5000):
    """The rows the native append writes (see FactorStoreBench.DISABLED_Append)."""
    i = np.arange(rows, dtype=np.uint64)
    j = np.arange(factors, dtype=np.uint64)
    noise = ((i[:, None] * np.uint64(2654435761) + j[None, :] * np.uint64(40503)) % np.uint64(2**32))
    vals = (noise.astype(np.float64) / 2.0**32 - 0.5).astype(np.float32)
    return 20200101 + (i // codes).astype(np.int64), np.char.zfill((i % codes).astype(str), 6), vals


def timed(fn):
    t = time.perf_counter()
    out = fn()
    return time.perf_counter() - t, out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=1_000_000)
    ap.add_argument("--factors", type=int, default=200)
    ap.add_argument("--rounds", type=int, default=9)
    a = ap.parse_args()
    if not TEST_BIN.exists():
        sys.exit(f"{TEST_BIN} is missing: run `make build` first")
    print(f"rows {a.rows:,} x factors {a.factors}")
    print_threads()
    print(f"pyarrow: {pa.cpu_count()} CPU threads, {pa.io_thread_count()} IO threads (use_threads=True)")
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

        def ours():
            return quelvan.factor_store_v5_read_factor(store, col)

        def theirs():
            t = pq.read_table(pq_path, columns=["date", "code", f"f{col}"], read_dictionary=["code"])
            codes = t.column("code").combine_chunks()
            return t.column("date").to_numpy(), codes.indices.to_numpy(), t.column(f"f{col}").to_numpy()

        r, (d, c, f) = ours(), theirs()
        assert len(r["factor"]) == len(f) == a.rows
        assert np.array_equal(np.sort(r["factor"]), np.sort(f))
        med = interleaved({"quelvan": ours, "pyarrow": theirs}, rounds=a.rounds)
        store_mb = sum(os.path.getsize(os.path.join(store, f)) for f in ("factors.colblk", "factors.idx")) / 2**20
        print(f"append (native writer, 5,000-row batches)   {append_s:8.3f} s")
        print(f"pyarrow write_table (zstd)                  {pq_write_s:8.3f} s")
        print(f"projection                                  {project_s:8.3f} s   store {store_mb:.0f} MiB, "
              f"parquet {os.path.getsize(pq_path) / 2**20:.0f} MiB")
        print(f"one factor, projected: factor_store_v5_read_factor {med['quelvan'] * 1e3:.1f} ms | pyarrow "
              f"read_table(date, code as dictionary, f) to NumPy {med['pyarrow'] * 1e3:.1f} ms | ratio "
              f"(pyarrow / ours) {med['pyarrow'] / med['quelvan']:.2f}x  (median of {a.rounds} interleaved rounds)")


if __name__ == "__main__":
    main()
