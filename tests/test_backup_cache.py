"""Column-block cache: build and reuse, compact and codebook queries, legacy caches,
and the wide Parquet export read back with pyarrow and pandas."""
import os
import pathlib
import struct
import subprocess

import numpy as np
import pytest

import quelvan
from backup_fixtures import header, sample_rows, v2_file, v3_file, v4_file

ROOT = pathlib.Path(__file__).resolve().parent.parent
CODES = ["600000", "000001", "300750", "830799", "ABC"]


def make_backup(tmp_path, rows, n, name="b.bin"):
    path = tmp_path / name
    path.write_bytes(v4_file([rows[i:i + 40] for i in range(0, len(rows), 40)], n))
    return str(path)


def touch(path, seconds=7):
    st = os.stat(path)
    os.utime(path, ns=(st.st_atime_ns, st.st_mtime_ns + seconds * 10**9))


def by_pair(path, column, cache_dir=None):
    """{(date, code): value} read through the cache."""
    if cache_dir:
        comp = quelvan.query_backup_single_column_compact_cached_from_cache_dir(cache_dir, column)
        book = quelvan.query_backup_codebook_cached_from_cache_dir(cache_dir)
    else:
        comp = quelvan.query_backup_single_column_compact_cached(path, column)
        book = quelvan.query_backup_codebook_cached(path)
        cache_dir = path + ".colblk_cache_v2"
    dates = np.fromfile(os.path.join(cache_dir, "dict_dates.bin"), dtype="<i8")
    return {(int(dates[d]), book[int(c)]): v for d, c, v in zip(comp["date_id"], comp["code_id"], comp["factor"])}


def test_build_reports_and_reuses_the_cache(tmp_path):
    rows = sample_rows(200, 70, codes=CODES, seed=2)
    path = make_backup(tmp_path, rows, 70)
    info = quelvan.build_backup_column_block_cache_single_thread(path)
    assert list(info) == ["cache_dir", "record_count", "factor_count", "block_cols", "code_count", "date_count",
                          "rebuilt", "cache_version"]
    assert info == {"cache_dir": path + ".colblk_cache_v2", "record_count": 200, "factor_count": 70, "block_cols": 32,
                    "code_count": 5, "date_count": 3, "rebuilt": True, "cache_version": 2}
    assert sorted(os.listdir(info["cache_dir"])) == ["blk_000.bin", "blk_001.bin", "blk_002.bin", "dict_codes.bin",
                                                     "dict_dates.bin", "manifest.bin", "meta.bin"]
    assert quelvan.build_backup_column_block_cache_single_thread(path)["rebuilt"] is False
    touch(path)
    assert quelvan.build_backup_column_block_cache_single_thread(path, 8)["rebuilt"] is True
    again = quelvan.build_backup_column_block_cache_single_thread(path, 8, True, 0)
    assert again["rebuilt"] is True and again["block_cols"] == 8


@pytest.mark.parametrize("args, exc, message", [
    ((0,), ValueError, "block_cols 必须大于 0"),
    ((None,), TypeError, "argument 'block_cols'"),
    ((32, None), TypeError, "argument 'force_rebuild'"),
    ((32, 1), TypeError, "argument 'force_rebuild'"),
])
def test_build_argument_rules(tmp_path, args, exc, message):
    with pytest.raises(exc, match=message):
        quelvan.build_backup_column_block_cache_single_thread(str(tmp_path / "missing.bin"), *args)


def test_cached_column_equals_the_uncached_query(tmp_path):
    rows = sample_rows(300, 40, codes=CODES, seed=4)
    # unique (date, code) pairs: one value per pair
    rows = [(20240101 + i // 5, CODES[i % 5], i, r[3]) for i, r in enumerate(rows)]
    path = make_backup(tmp_path, rows, 40)
    for column in (0, 31, 32, 39):
        plain = quelvan.query_backup_single_column(path, column)
        want = {(int(d), c): v for d, c, v in zip(plain["date"], plain["code"], plain["factor"])}
        assert by_pair(path, column) == want
    comp = quelvan.query_backup_single_column_compact_cached(path, 39)
    assert comp["date_id"].dtype == np.uint32 and comp["code_id"].dtype == np.uint16
    assert comp["factor"].dtype == np.float64
    assert list(comp) == ["date_id", "code_id", "factor"]
    with pytest.raises(ValueError, match="^列索引 40 超出范围，因子列数为 40$"):
        quelvan.query_backup_single_column_compact_cached(path, 40)


def test_cache_follows_the_backup_file(tmp_path):
    rows = sample_rows(60, 3, codes=CODES, seed=6)
    path = make_backup(tmp_path, rows, 3)
    with pytest.raises(FileNotFoundError, match="缓存不存在或已失效，请先构建缓存"):
        quelvan.query_backup_single_column_compact_cached(path, 0, False)
    assert not os.path.exists(path + ".colblk_cache_v2")
    quelvan.query_backup_single_column_compact_cached(path, 0)  # builds it
    cache = path + ".colblk_cache_v2"
    old = by_pair(path, 2, cache)
    more = rows + [(20240301, "000001", 1, [7.0, 8.0, 9.0])]
    pathlib.Path(path).write_bytes(v4_file([more], 3))
    fresh = by_pair(path, 2)  # the changed file is noticed and the cache rebuilt
    assert fresh[(20240301, "000001")] == 9.0
    pathlib.Path(path).write_bytes(v4_file([rows], 3))
    assert by_pair(path, 2, cache) == fresh  # a given cache directory answers as it is
    assert len(old) == len(fresh) - 1


def test_legacy_cache_is_used_when_the_current_one_is_not_valid(tmp_path):
    rows = sample_rows(4, 2, seed=1)
    path = make_backup(tmp_path, rows, 2)
    st = os.stat(path)
    v1 = pathlib.Path(path + ".colblk_cache_v1")
    v1.mkdir()
    manifest = b"QVCLBKV1" + struct.pack("<IQQIQIIIII", 1, st.st_size, int(st.st_mtime_ns // 10**9),
                                         st.st_mtime_ns % 10**9, 3, 2, 44, 2, 2, 0)
    (v1 / "manifest.bin").write_bytes(manifest + b"extra bytes are ignored")
    (v1 / "meta.bin").write_bytes(b"".join(struct.pack("<qI", d, c) for d, c in [(20240102, 1), (20240102, 0), (20240103, 1)]))
    (v1 / "codes.bin").write_bytes(b"".join(struct.pack("<I", len(c)) + c.ljust(32, b"\0") for c in [b"000001", b"\xff600000"]))
    (v1 / "blk_000.bin").write_bytes(np.array([[1.5, 2.5], [3.5, 4.5], [5.5, 6.5]]).tobytes())
    comp = quelvan.query_backup_single_column_compact_cached(path, 1, False)
    assert list(comp) == ["date", "code_id", "factor"]
    assert comp["date"].dtype == np.int64 and comp["code_id"].dtype == np.uint32
    np.testing.assert_array_equal(comp["factor"], [2.5, 4.5, 6.5])
    assert quelvan.query_backup_codebook_cached_from_cache_dir(str(v1)) == {0: "000001", 1: "\ufffd600000"}
    quelvan.build_backup_column_block_cache_single_thread(path)
    assert list(quelvan.query_backup_single_column_compact_cached(path, 1, False)) == ["date_id", "code_id", "factor"]


def test_cache_dir_checks(tmp_path):
    rows = sample_rows(10, 2, seed=1)
    path = make_backup(tmp_path, rows, 2)
    info = quelvan.build_backup_column_block_cache_single_thread(path, 1)
    cache = info["cache_dir"]
    with pytest.raises(FileNotFoundError, match="缓存目录不存在"):
        quelvan.query_backup_codebook_cached_from_cache_dir(str(tmp_path / "nope"))
    with pytest.raises(ValueError, match="cache_dir 必须是目录路径"):
        quelvan.query_backup_codebook_cached_from_cache_dir(path)
    empty = tmp_path / "empty_dir"
    empty.mkdir()
    with pytest.raises(OSError, match="^读取 manifest.bin 失败: "):
        quelvan.query_backup_single_column_compact_cached_from_cache_dir(str(empty), 0)
    os.remove(os.path.join(cache, "blk_001.bin"))
    with pytest.raises(ValueError, match="缓存目录结构或文件大小无效，缓存可能损坏"):
        quelvan.query_backup_single_column_compact_cached_from_cache_dir(cache, 0)
    # the backup-file functions see the broken cache as missing and rebuild it
    assert quelvan.query_backup_single_column_compact_cached(path, 1)["factor"].shape == (10,)


def test_empty_backup_and_codebook(tmp_path):
    path = tmp_path / "e.bin"
    path.write_bytes(v3_file([], 3))
    comp = quelvan.query_backup_single_column_compact_cached(str(path), 2)
    assert [(k, v.dtype, v.shape) for k, v in comp.items()] == [
        ("date_id", np.uint32, (0,)), ("code_id", np.uint16, (0,)), ("factor", np.float64, (0,))]
    assert quelvan.query_backup_codebook_cached(str(path)) == {}
    rows = sample_rows(9, 2, codes=["000001", "中文代码XY", "A" * 15], seed=1)
    p2 = make_backup(tmp_path, rows, 2, "c.bin")
    assert quelvan.query_backup_codebook_cached(p2) == {0: "000001", 1: "中文代码XY", 2: "A" * 15}


def test_version2_backups_are_cached_in_float32(tmp_path):
    rows = [(20240102, "000001", 1, [0.1, 0.2])]
    path = tmp_path / "v2.bin"
    path.write_bytes(v2_file(rows, 2))
    assert quelvan.query_backup_single_column_compact_cached(str(path), 0)["factor"][0] == 0.10000000149011612


def test_build_refuses_unsupported_files(tmp_path):
    path = tmp_path / "b.bin"
    path.write_bytes(header(1, 0, 2116, 256, 0))
    with pytest.raises(ValueError, match="^列缓存仅支持 QVBACKUP v2/v3/v4 格式，当前版本为 1$"):
        quelvan.build_backup_column_block_cache_single_thread(str(path))
    path.write_bytes(v3_file([], 0))
    with pytest.raises(ValueError, match="因子数为 0"):
        quelvan.build_backup_column_block_cache_single_thread(str(path))
    with pytest.raises(FileNotFoundError, match="^备份文件不存在$"):
        quelvan.query_backup_codebook_cached(str(tmp_path / "missing.bin"))


def test_parquet_export_reads_back_with_pandas(tmp_path):
    """The export has no Python entry of its own: a C++ test writes a file for this test."""
    binary = ROOT / "build" / "py" / "quelvan_cpp_tests"
    if not binary.exists():
        pytest.skip("C++ tests not built")
    env = dict(os.environ, QV_EXPORT_DIR=str(tmp_path))
    subprocess.run([str(binary), "--gtest_also_run_disabled_tests", "--gtest_filter=ParquetExport.DISABLED_ForPandas"],
                   env=env, check=True, capture_output=True, timeout=120)
    import pandas as pd
    import pyarrow.parquet as pq

    table = pq.read_table(tmp_path / "factor_b.parquet")
    assert table.schema.names == ["date", "000001.SZ", "600000.SH"]
    assert str(table.schema.field("date").type) == "int64" and not table.schema.field("date").nullable
    assert all(table.column(i).null_count == 0 for i in range(3))
    df = pd.read_parquet(tmp_path / "factor_b.parquet")
    assert list(df.dtypes.astype(str)) == ["int64", "float64", "float64"]
    assert df["date"].tolist() == [20240102, 20240103]
    assert df["000001.SZ"].tolist() == [2.5, 6.5]
    assert np.isnan(df["600000.SH"][0]) and df["600000.SH"][1] == 4.5
    assert pq.ParquetFile(tmp_path / "factor_b.parquet").metadata.row_group(0).column(1).compression == "UNCOMPRESSED"
