"""Backup queries: row query, uncached and cached single-column reads, cache build,
against pyarrow reading one column of the same rows from a zstd Parquet file.

1,000,000 rows x 100 factors by default (--rows/--factors to change). The backup is a
version-3 file built with NumPy and converted to version 4 in chunks of 10,000 rows.
"""
import argparse
import os
import tempfile
import time

import numpy as np
import pyarrow as pa
import pyarrow.parquet as pq

import quelvan


def make_rows(rows, factors, codes=5000, seed=0):
    rng = np.random.default_rng(seed)
    i = np.arange(rows)
    rec = np.zeros(rows, dtype=[("date", "<i8"), ("code", "S16"), ("ts", "<i8"), ("f", "<f4", (factors,)), ("cs", "<u4")])
    rec["date"] = 20200101 + i // codes
    rec["code"] = np.char.zfill((i % codes).astype(str), 6).astype("S16")
    rec["ts"] = 1600000000000 + i
    rec["f"] = rng.standard_normal((rows, factors), dtype=np.float32)
    words = rec.view(np.uint8).reshape(rows, -1)[:, :32 + 4 * factors].copy()
    date_ts = words[:, np.r_[0:8, 24:32]].copy().view("<u4").astype(np.uint64).sum(axis=1)
    code = words[:, 8:24].astype(np.uint64).sum(axis=1)
    facs = words[:, 32:].copy().view("<u4").astype(np.uint64).sum(axis=1)
    rec["cs"] = ((date_ts + code + facs) & 0xFFFFFFFF).astype(np.uint32)
    return rec


def timed(fn, repeat=3):
    best = float("inf")
    for _ in range(repeat):
        t = time.perf_counter()
        out = fn()
        best = min(best, time.perf_counter() - t)
    return best, out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=1_000_000)
    ap.add_argument("--factors", type=int, default=100)
    ap.add_argument("--column", type=int, default=17)
    a = ap.parse_args()
    rec = make_rows(a.rows, a.factors)
    header = np.zeros(1, dtype=[("m", "S8"), ("v", "<u4"), ("rc", "<u8"), ("rs", "<u4"), ("n", "<u4"), ("cc", "<u4"), ("r", "S32")])
    header[0] = (b"QVBACKUP", 3, a.rows, 36 + 4 * a.factors, a.factors, 16, b"")
    with tempfile.TemporaryDirectory() as tmp:
        v3 = os.path.join(tmp, "run_v3.bin")
        with open(v3, "wb") as f:
            f.write(header.tobytes())
            f.write(rec.tobytes())
        backup = os.path.join(tmp, "run.bin")
        saved = os.dup(2)  # the converter reports on stderr
        with open(os.devnull, "w") as devnull:
            os.dup2(devnull.fileno(), 2)
            try:
                quelvan.convert_backup_v3_to_v4(v3, backup, 10_000)
            finally:
                os.dup2(saved, 2)
                os.close(saved)
        os.remove(v3)
        c = a.column
        t_fast, d = timed(lambda: quelvan.query_backup_fast(backup), 2)
        assert d["factors"].shape == (a.rows, a.factors)
        del d
        t_single, s = timed(lambda: quelvan.query_backup_single_column(backup, c))
        t_ultra, u = timed(lambda: quelvan.query_backup_factor_only_ultra_fast(backup, c))
        t = time.perf_counter()
        info = quelvan.build_backup_column_block_cache_single_thread(backup)
        t_build = time.perf_counter() - t
        assert info["rebuilt"]
        t_cached, comp = timed(lambda: quelvan.query_backup_single_column_compact_cached(backup, c), 5)
        assert np.array_equal(np.sort(comp["factor"]), np.sort(s["factor"]))

        # the block width bounds a cached read: the whole block is decompressed for one column
        t = time.perf_counter()
        quelvan.build_backup_column_block_cache_single_thread(backup, 1, True)
        t_build1 = time.perf_counter() - t
        t_cached1, _ = timed(lambda: quelvan.query_backup_single_column_compact_cached(backup, c), 5)

        cols = {"date": rec["date"], "code": rec["code"].astype(str), "timestamp": rec["ts"]}
        cols.update({f"f{j}": rec["f"][:, j] for j in range(a.factors)})
        pq_path = os.path.join(tmp, "run.parquet")
        pq.write_table(pa.table(cols), pq_path, compression="zstd")
        t_pq, tab = timed(lambda: pq.read_table(pq_path, columns=[f"f{c}"]), 5)
        t_pq_np, _ = timed(lambda: pq.read_table(pq_path, columns=[f"f{c}"]).column(0).to_numpy(), 5)
        assert np.array_equal(tab.column(0).to_numpy(), rec["f"][:, c])

    print(f"rows={a.rows} factors={a.factors} column={a.column} (best of several runs)")
    for name, secs in [("query_backup_fast (all columns)", t_fast),
                       ("query_backup_single_column (no cache)", t_single),
                       ("query_backup_factor_only_ultra_fast (no cache)", t_ultra),
                       ("build_backup_column_block_cache_single_thread", t_build),
                       ("query_backup_single_column_compact_cached", t_cached),
                       ("  same, cache built with block_cols=1 (build)", t_build1),
                       ("  same, cache built with block_cols=1 (query)", t_cached1),
                       ("pyarrow read_table(one column)", t_pq),
                       ("pyarrow read_table(one column) -> numpy", t_pq_np)]:
        print(f"{name:50s} {secs:8.3f} s")
    print(f"uncached single column / cached: {t_single / t_cached:.1f}x (goal >= 20x); "
          f"pyarrow one column / cached: {t_pq / t_cached:.2f}x (goal > 1x)")


if __name__ == "__main__":
    main()
