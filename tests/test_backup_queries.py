"""Backup row and column queries on every file version, with filters, thread counts and damage."""
import os
import random
import struct

import numpy as np
import pytest

import quelvan
from backup_fixtures import (header, legacy_file, sample_rows, v1_file, v2_file, v3_file, v4_file)

N_FACTORS = 3
CODES = ["000001", "600000", "300750", "中文码", "ABC"]


@pytest.fixture(scope="module")
def rows():
    # float32-exact values except a few that show the 32-bit rounding of version 2
    r = sample_rows(30, N_FACTORS, codes=CODES, seed=3)
    r[0] = (r[0][0], r[0][1], r[0][2], [0.1, 1.0, -2.5])
    return r


@pytest.fixture(scope="module")
def files(tmp_path_factory, rows):
    d = tmp_path_factory.mktemp("queries")
    out = {}
    for name, data in [("v2", v2_file(rows, N_FACTORS)), ("v3", v3_file(rows, N_FACTORS)),
                       ("v4", v4_file([rows[:7], rows[7:8], rows[8:]], N_FACTORS)),
                       ("legacy", legacy_file(rows[:10], rows[10:]))]:
        p = d / f"{name}.bin"
        p.write_bytes(data)
        out[name] = str(p)
    return out


def f32(values):
    return np.asarray(values, dtype=np.float32).astype(np.float64)


def expected(rows, dates=None, codes=None):
    keep = [r for r in rows if (dates is None or r[0] in dates) and (codes is None or r[1] in codes)]
    return keep


VERSIONED = ["v2", "v3", "v4"]


# ---------------------------------------------------------------- whole rows


@pytest.mark.parametrize("version", VERSIONED)
def test_query_backup_matrix(files, rows, version):
    m = quelvan.query_backup(files[version])
    assert m.dtype == np.float64 and m.shape == (len(rows), N_FACTORS + 3)
    np.testing.assert_array_equal(m[:, 0], [r[0] for r in rows])
    want_code = [float(c) if c.isdigit() else np.nan for c in (r[1] for r in rows)]
    np.testing.assert_array_equal(m[:, 1], want_code)
    np.testing.assert_array_equal(m[:, 2], [r[2] for r in rows])
    np.testing.assert_array_equal(m[:, 3:], f32([r[3] for r in rows]))
    assert m[0, 3] == 0.10000000149011612


@pytest.mark.parametrize("version", VERSIONED)
def test_query_backup_fast_columns(files, rows, version):
    d = quelvan.query_backup_fast(files[version])
    assert list(d) == ["date", "code", "timestamp", "factors"]
    assert d["date"].dtype == np.int64 and d["timestamp"].dtype == np.int64
    assert d["code"].dtype == np.dtype("<U6")
    assert list(d["code"]) == [r[1] for r in rows]
    np.testing.assert_array_equal(d["factors"], f32([r[3] for r in rows]))


@pytest.mark.parametrize("dates, codes", [
    ([20240102], None), (None, ["600000", "中文码"]), ([20240103, 20240104], ["000001"]),
    ([], None), (None, []), (None, ["000001 "]), (None, ["abc"]), ([20240102, 20240102], ["ABC", "ABC"]),
])
@pytest.mark.parametrize("version", VERSIONED + ["legacy"])
def test_filters_pick_the_same_rows_everywhere(files, rows, version, dates, codes):
    want = expected(rows, dates, codes)
    path = files[version]
    if version == "legacy" and not want:
        with pytest.raises(ValueError, match="No valid results found in backup file"):
            quelvan.query_backup_fast(path, None, dates, codes)
        return
    d = quelvan.query_backup_fast(path, None, dates, codes)
    assert [int(x) for x in d["date"]] == [r[0] for r in want]
    assert list(d["code"]) == [r[1] for r in want]
    if want:
        np.testing.assert_array_equal(d["factors"], f32([r[3] for r in want]))
    else:
        assert all(v.dtype == np.float64 and v.shape == (0,) for v in d.values())
    if version == "legacy":
        return
    col = quelvan.query_backup_factor_only_with_filter(path, 2, dates, codes)
    np.testing.assert_array_equal(col, f32([r[3][2] for r in want]))
    single = quelvan.query_backup_single_column_with_filter(path, 1, dates, codes)
    assert list(single) == ["date", "code", "factor"]
    np.testing.assert_array_equal(single["factor"], f32([r[3][1] for r in want]))
    rng = quelvan.query_backup_columns_range_with_filter(path, 1, 2, dates, codes)
    if want:
        np.testing.assert_array_equal(rng["factors"], f32([r[3][1:3] for r in want]))
    else:
        assert rng["factors"].shape == (0,)


@pytest.mark.parametrize("threads", [None, 0, 1, 3, 64])
def test_thread_counts_do_not_change_results(tmp_path, threads):
    rows = sample_rows(5000, 4, codes=CODES, seed=1)
    path = tmp_path / "b.bin"
    path.write_bytes(v4_file([rows[i:i + 333] for i in range(0, 5000, 333)], 4))
    d = quelvan.query_backup_fast(str(path), threads, None, ["ABC", "000001"])
    want = expected(rows, codes={"ABC", "000001"})
    assert list(d["code"]) == [r[1] for r in want]
    np.testing.assert_array_equal(d["factors"], f32([r[3] for r in want]))


def test_thread_pool_failure_is_a_runtime_error(files):
    with pytest.raises(RuntimeError, match="^Failed to create thread pool: "):
        quelvan.query_backup_fast(files["v3"], 2**40)


def test_empty_and_factorless_files(tmp_path):
    empty = tmp_path / "e.bin"
    empty.write_bytes(header(4, 0, 48, 3, 0))
    assert quelvan.query_backup_fast(str(empty)) == {}
    with pytest.raises(ValueError, match="No records found in backup file"):
        quelvan.query_backup(str(empty))
    assert quelvan.query_backup_factor_only(str(empty), 99).shape == (0,)
    for d in (quelvan.query_backup_single_column(str(empty), 99),
              quelvan.query_backup_single_column_with_filter(str(empty), 99),
              quelvan.query_backup_columns_range_with_filter(str(empty), 5, 9)):
        assert all(v.dtype == np.float64 and v.shape == (0,) for v in d.values()), d
    nofac = tmp_path / "n0.bin"
    nofac.write_bytes(v3_file(sample_rows(4, 0), 0))
    d = quelvan.query_backup_fast(str(nofac))
    assert d["date"].shape == (4,) and d["factors"].shape == (0,) and d["factors"].dtype == np.float64


# ---------------------------------------------------------------- single columns and precision


def test_version2_precision_per_query(files, rows):
    exact = np.array([r[3][0] for r in rows])
    path = files["v2"]
    np.testing.assert_array_equal(quelvan.query_backup_factor_only(path, 0), f32(exact))
    np.testing.assert_array_equal(quelvan.query_backup_factor_only_ultra_fast(path, 0), exact)
    for single in (False, True):
        np.testing.assert_array_equal(quelvan.query_backup_single_column(path, 0, single)["factor"], exact)
    np.testing.assert_array_equal(quelvan.query_backup_single_column_with_filter(path, 0)["factor"], f32(exact))
    np.testing.assert_array_equal(quelvan.query_backup_columns_range_with_filter(path, 0, 0)["factors"][:, 0], f32(exact))


@pytest.mark.parametrize("version", ["v3", "v4"])
def test_column_readers_agree(files, version):
    path = files[version]
    a = quelvan.query_backup_factor_only(path, 1)
    np.testing.assert_array_equal(a, quelvan.query_backup_factor_only_ultra_fast(path, 1))
    s1, s2 = quelvan.query_backup_single_column(path, 1), quelvan.query_backup_single_column(path, 1, True)
    for k in s1:
        np.testing.assert_array_equal(s1[k], s2[k])
    np.testing.assert_array_equal(s1["factor"], a)
    assert s1["date"].dtype == np.int64


def test_single_column_batches_of_ten_thousand(tmp_path):
    rows = sample_rows(10001, 2, seed=5)
    path = tmp_path / "b.bin"
    path.write_bytes(v3_file(rows, 2))
    for single in (False, True):
        d = quelvan.query_backup_single_column(str(path), 1, use_single_thread=single)
        assert d["factor"].shape == (10001,)
        np.testing.assert_array_equal(d["factor"], f32([r[3][1] for r in rows]))
        assert d["code"][10000] == "010000"


@pytest.mark.parametrize("bad", [1, None, "yes"])
def test_use_single_thread_must_be_a_bool(files, bad):
    with pytest.raises(TypeError):
        quelvan.query_backup_single_column(files["v3"], 0, bad)


def test_column_range_shapes_and_checks(files, rows, tmp_path):
    path = files["v4"]
    one = quelvan.query_backup_columns_range_with_filter(path, 2, 2)
    assert one["factors"].shape == (len(rows), 1)
    with pytest.raises(ValueError, match="^column_start must be <= column_end$"):
        quelvan.query_backup_columns_range_with_filter(str(tmp_path / "missing"), 3, 2)
    with pytest.raises(ValueError, match="^起始列索引 3 超出范围，因子列数为 3$"):
        quelvan.query_backup_columns_range_with_filter(path, 3, 4)
    with pytest.raises(ValueError, match="^结束列索引 3 超出范围，因子列数为 3$"):
        quelvan.query_backup_columns_range_with_filter(path, 0, 3)


@pytest.mark.parametrize("fn", [quelvan.query_backup_factor_only, quelvan.query_backup_factor_only_ultra_fast,
                                quelvan.query_backup_single_column, quelvan.query_backup_single_column_with_filter])
def test_column_index_is_checked(files, fn):
    with pytest.raises(ValueError, match="^列索引 3 超出范围，因子列数为 3$"):
        fn(files["v3"], 3)


# ---------------------------------------------------------------- old and legacy layouts


def test_version1_needs_256_factor_slots(tmp_path):
    rows = [(20240102, "000001", 1, [0.1, 0.2], 0, 2), (20240103, "X", 2, [0.3], 0, 1)]
    path = tmp_path / "v1.bin"
    path.write_bytes(v1_file(rows, 256))
    d = quelvan.query_backup_fast(str(path))
    assert d["factors"].shape == (2, 256)
    assert d["factors"][0, 0] == np.float32(0.1)
    np.testing.assert_array_equal(quelvan.query_backup_factor_only_ultra_fast(str(path), 0), [0.1, 0.3])
    m = quelvan.query_backup(str(path))
    assert m.shape == (2, 259) and m[0, 3] == 0.1 and np.isnan(m[0, 5])
    path.write_bytes(v1_file(rows, 4))
    with pytest.raises(ValueError, match=r"^Record size mismatch: header says 2116, calculated 100\. File may be corrupt\.$"):
        quelvan.query_backup_fast(str(path))
    assert quelvan.query_backup(str(path)).shape == (2, 7)


def test_legacy_files_answer_with_the_same_keys(files, rows, tmp_path):
    path = files["legacy"]
    full = quelvan.query_backup(path)
    assert list(full) == ["date", "code", "timestamp", "factors"]
    np.testing.assert_array_equal(full["factors"], f32([r[3] for r in rows]))
    np.testing.assert_array_equal(quelvan.query_backup_factor_only_ultra_fast(path, 2), f32([r[3][2] for r in rows]))
    assert list(quelvan.query_backup_single_column(path, 0)) == ["date", "code", "factor"]
    short = tmp_path / "short.bin"
    short.write_bytes(legacy_file([(1, "a", 0, [1.0, 2.0, 3.0, 4.0]), (2, "b", 0, [5.0, 6.0, 7.0])]))
    col = quelvan.query_backup_factor_only(str(short), 3)
    assert col[0] == 4.0 and np.isnan(col[1])
    with pytest.raises(ValueError, match="^列索引 4 超出范围，因子列数为 4$"):
        quelvan.query_backup_factor_only(str(short), 4)
    rng = quelvan.query_backup_columns_range_with_filter(str(short), 1, 2)
    np.testing.assert_array_equal(rng["factors"], [[2.0, 3.0], [6.0, 7.0]])


# ---------------------------------------------------------------- damaged files


def damaged(tmp_path, rows):
    v3 = v3_file(rows[:5], N_FACTORS)
    v4 = v4_file([rows[:3], rows[3:5]], N_FACTORS)
    first_chunk = struct.unpack_from("<I", v4, 64)[0]
    bad_frame = bytearray(v4)
    bad_frame[64 + 8] ^= 0xFF
    more_chunks = bytearray(v4)
    struct.pack_into("<I", more_chunks, 28, 3)
    more_rows = bytearray(v4)
    struct.pack_into("<Q", more_rows, 12, 6)
    wrong_size = bytearray(v3)
    struct.pack_into("<I", wrong_size, 20, 40)
    version9 = bytearray(v3)
    struct.pack_into("<I", version9, 8, 9)
    return [
        ("cut v3", v3[:-3], "Backup file appears to be truncated", "备份文件似乎被截断了"),
        ("bad frame", bytes(bad_frame), "zstd 解压失败: ", "zstd 解压失败: "),
        ("chunk past end", bytes(more_chunks), "chunk 头部越界: offset=%d, len=%d" % (len(v4), len(v4)), None),
        ("rows raised", bytes(more_rows), "解压后大小不匹配: 期望 288 (6 * 48), 实际 240", None),
        ("record size", bytes(wrong_size), "Record size mismatch: header says 40, calculated 48. File may be corrupt.",
         "记录大小不匹配: 文件头显示 40, 计算得到 48. 文件可能损坏."),
        ("version 9", bytes(version9), "Unsupported backup file version: 9", "不支持的备份文件版本 9"),
    ]


def test_damaged_files_raise_value_errors(tmp_path, rows):
    path = tmp_path / "bad.bin"
    for name, data, msg_fast, msg_col in damaged(tmp_path, rows):
        path.write_bytes(data)
        with pytest.raises(ValueError) as info:
            quelvan.query_backup_fast(str(path))
        assert str(info.value).startswith(msg_fast), name
        for fn in (quelvan.query_backup_factor_only, quelvan.query_backup_factor_only_ultra_fast,
                   quelvan.query_backup_single_column):
            with pytest.raises(ValueError) as info:
                fn(str(path), 0)
            assert str(info.value).startswith(msg_col or msg_fast), (name, fn.__name__)


@pytest.mark.parametrize("fn, message", [
    (lambda p: quelvan.query_backup_fast(p), "Backup file not found"),
    (lambda p: quelvan.query_backup_factor_only(p, 0), "备份文件不存在"),
    (lambda p: quelvan.query_backup_single_column(p, 0), "备份文件不存在"),
    (lambda p: quelvan.query_backup_columns_range_with_filter(p, 0, 0), "备份文件不存在"),
])
def test_missing_file(tmp_path, fn, message):
    with pytest.raises(FileNotFoundError, match=message):
        fn(str(tmp_path / "nope.bin"))
    assert quelvan.query_backup(str(tmp_path / "nope.bin")) is None


def test_random_damage_raises_cleanly(tmp_path, rows):
    sources = [v4_file([rows[:10], rows[10:20], rows[20:]], N_FACTORS), v3_file(rows, N_FACTORS),
               v2_file(rows, N_FACTORS), legacy_file(rows[:15], rows[15:])]
    rnd = random.Random(11)
    path = tmp_path / "rand.bin"
    calls = [lambda p: quelvan.query_backup(p), lambda p: quelvan.query_backup_fast(p, 2, [20240102], None),
             lambda p: quelvan.query_backup_factor_only_ultra_fast(p, 1),
             lambda p: quelvan.query_backup_single_column(p, 2),
             lambda p: quelvan.query_backup_columns_range_with_filter(p, 0, 2, None, ["ABC"])]
    for it in range(300):
        data = bytearray(sources[it % len(sources)])
        kind = rnd.randrange(3)
        if kind == 0:
            for _ in range(rnd.randint(1, 5)):
                data[rnd.randrange(len(data))] ^= rnd.randint(1, 255)
        elif kind == 1:
            del data[rnd.randrange(len(data)):]
        else:
            struct.pack_into("<I", data, 8 + 4 * rnd.randrange(6), rnd.getrandbits(32)) if len(data) >= 64 else None
        path.write_bytes(bytes(data))
        for call in calls:
            try:
                call(str(path))
            except (ValueError, OSError, MemoryError):
                pass
