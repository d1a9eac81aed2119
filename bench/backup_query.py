"""Backup queries: row query, uncached and cached single-column reads, cache build,
against pyarrow reading one column of the same rows from a zstd Parquet file (the cached
query and pyarrow run interleaved, round after round; medians are printed).

1,000,000 rows x 100 factors by default (--rows/--factors to change). The backup is a
version-3 file built with NumPy and converted to version 4 in chunks of 10,000 rows.
"""
import argparse
import os
import sys
import tempfile
import time

import numpy as np
import pyarrow as pa
import pyarrow.parquet as pq

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from side_by_side import interleaved  # noqa: E402

import quelvan  # noqa: E402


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


def dir_size(path):
    return sum(os.path.getsize(os.path.join(path, n)) for n in os.listdir(path))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=1_000_000)
    ap.add_argument("--factors", type=int, default=100)
    ap.add_argument("--column", type=int, default=17)
    ap.add_argument("--rounds", type=int, default=15)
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
        cache_bytes, backup_bytes = dir_size(info["cache_dir"]), os.path.getsize(backup)
        comp = quelvan.query_backup_single_column_compact_cached(backup, c)
        assert np.array_equal(np.sort(comp["factor"]), np.sort(s["factor"]))

        cols = {"date": rec["date"], "code": rec["code"].astype(str), "timestamp": rec["ts"]}
        cols.update({f"f{j}": rec["f"][:, j] for j in range(a.factors)})
        pq_path = os.path.join(tmp, "run.parquet")
        pq.write_table(pa.table(cols), pq_path, compression="zstd")
        assert np.array_equal(pq.read_table(pq_path, columns=[f"f{c}"]).column(0).to_numpy(), rec["f"][:, c])

        # the same work side by side: one factor column of every row, as a NumPy float64 array
        # (the cached query also returns each row's date id and code id)
        med = interleaved({
            "cached": lambda: quelvan.query_backup_single_column_compact_cached(backup, c),
            "pyarrow": lambda: pq.read_table(pq_path, columns=[f"f{c}"]).column(0).to_numpy().astype(np.float64),
            "pyarrow3": lambda: pq.read_table(pq_path, columns=["date", "code", f"f{c}"]),
        }, a.rounds, warmup=False)

    threads = os.environ.get("QUELVAN_NUM_THREADS") or os.cpu_count()
    print(f"rows={a.rows} factors={a.factors} column={a.column}; quelvan threads={threads}, "
          f"pyarrow threads={pa.cpu_count()}")
    print("one-off timings (best of a few runs):")
    for name, secs in [("query_backup_fast (all columns)", t_fast),
                       ("query_backup_single_column (no cache)", t_single),
                       ("query_backup_factor_only_ultra_fast (no cache)", t_ultra),
                       ("build_backup_column_block_cache_single_thread", t_build)]:
        print(f"  {name:52s} {secs:8.3f} s")
    print(f"  cache directory {cache_bytes / 2**20:.0f} MiB, backup file {backup_bytes / 2**20:.0f} MiB")
    print(f"interleaved medians over {a.rounds} rounds:")
    print(f"  {'query_backup_single_column_compact_cached':52s} {med['cached']:8.4f} s")
    print(f"  {'pyarrow read_table(one column) -> float64 numpy':52s} {med['pyarrow']:8.4f} s")
    print(f"  {'pyarrow read_table(date, code, column)':52s} {med['pyarrow3']:8.4f} s")
    print(f"uncached single column / cached: {t_single / med['cached']:.1f}x; "
          f"pyarrow one column / cached: {med['pyarrow'] / med['cached']:.2f}x (goal >= 1x); "
          f"pyarrow date+code+column / cached: {med['pyarrow3'] / med['cached']:.2f}x")


if __name__ == "__main__":
    main()
