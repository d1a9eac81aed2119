"""Columnar factor store: reads of hand-built stores, projection, in-place decompression and the
wide Parquet export."""
import math
import os
import shutil
import struct

import numpy as np
import pandas as pd
import pyarrow as pa
import pyarrow.parquet as pq
import pytest

import quelvan as q
from factor_store_fixtures import header, write_store

INF = float("inf")
NAMES = ["alpha", "beta", "gamma"]
BATCHES = [
    [(20240103, "600000", [1.0, 2.0, 3.0]), (20240103, "000001", [4.0, INF]), (20240102, "430001", [7.0, 8.0, 9.0])],
    [(20240102, "600000", [10.0, 11.0, 12.0]), (20240103, "000001", [13.0, 14.0, 15.0, 99.0])],
]


def cells(store, col):
    """{(date, stock): value} from read_factor, checked against the template axes."""
    t = q.factor_store_v5_template(store)
    r = q.factor_store_v5_read_factor(store, col)
    assert r["factor"].dtype == np.float32 and r["date_id"].dtype == np.uint32
    return {(int(t["dates"][d]), t["stocks"][c]): float(v) for d, c, v in zip(r["date_id"], r["code_id"], r["factor"])}


@pytest.fixture(params=[False, True], ids=["raw", "compressed"])
def store(tmp_path, request):
    return write_store(str(tmp_path / "s"), NAMES, BATCHES, compress=request.param)


EXPECTED = {
    0: {(20240103, "600000.SH"): 1.0, (20240103, "000001.SZ"): 13.0, (20240102, "430001.BJ"): 7.0,
        (20240102, "600000.SH"): 10.0},
    1: {(20240103, "600000.SH"): 2.0, (20240103, "000001.SZ"): 14.0, (20240102, "430001.BJ"): 8.0,
        (20240102, "600000.SH"): 11.0},
    # a short row is NaN there, never returned
    2: {(20240103, "600000.SH"): 3.0, (20240103, "000001.SZ"): 15.0, (20240102, "430001.BJ"): 9.0,
        (20240102, "600000.SH"): 12.0},
}


def test_template_info_and_reads_follow_the_layout(store):
    t = q.factor_store_v5_template(store)
    assert t["dates"].dtype == np.int32 and list(t["dates"]) == [20240102, 20240103]
    assert t["stocks"] == ["000001.SZ", "430001.BJ", "600000.SH"]  # byte order of the stored codes
    assert q.factor_store_v5_info(store) == {"record_count": 5, "factor_count": 3, "is_projected": False,
                                             "factor_names": NAMES}
    for col, want in EXPECTED.items():
        assert cells(store, col) == want  # later row wins; +inf and NaN never returned


@pytest.mark.parametrize("compress, project", [(False, False), (True, False), (False, True), (True, True)])
def test_read_factor_matches_a_row_by_row_reference(tmp_path, compress, project):
    # Dates interleaved within chunks, codes out of order, repeated cells, NaN and infinities.
    rng = np.random.default_rng(5)
    dates = [20240105, 20240102, 20240103, 20240110]
    codes = ["600000", "000001", "300750", "430001", "000002", "688001"]
    pick = [0.5, -1.25, 3.0, math.nan, INF, -INF]
    batches = [[(dates[rng.integers(4)], codes[rng.integers(6)],
                 [float(pick[rng.integers(6)]) if rng.random() < 0.3 else float(rng.standard_normal()),
                  float(rng.standard_normal())])
                for _ in range(rng.integers(1, 40))] for _ in range(25)]
    s = write_store(str(tmp_path / "s"), ["a", "b"], batches, compress=compress)
    if project:
        q.factor_store_v5_project_only(s)
    for col in (0, 1):
        last = {}
        for batch in batches:
            for d, c, v in batch:
                last[(d, c)] = np.float32(v[col])
        want = {}
        for (d, c), v in last.items():
            if np.isfinite(v):
                want[(d, c)] = float(v)
        got = cells(s, col)
        assert {(d, c.split(".")[0]): v for (d, c), v in got.items()} == want
        r = q.factor_store_v5_read_factor(s, col)
        order = list(zip(r["date_id"].tolist(), r["code_id"].tolist()))
        assert order == sorted(order) and len(set(order)) == len(order)  # dates outer, codes inner


def test_projection_gives_identical_reads_and_refuses_a_second_run(store):
    before = {c: cells(store, c) for c in range(3)}
    size = os.path.getsize(os.path.join(store, "factors.colblk"))
    q.factor_store_v5_project_only(store, n_jobs=3)
    h = header(store)
    assert h["projection_offset"] == size
    assert q.factor_store_v5_info(store)["is_projected"] is True
    assert os.path.getsize(os.path.join(store, "factors.proj_tmp")) == 5 * 3 * 4
    assert {c: cells(store, c) for c in range(3)} == before
    grown = os.path.getsize(os.path.join(store, "factors.colblk"))
    q.factor_store_v5_project_only(store)  # already projected: unchanged
    assert os.path.getsize(os.path.join(store, "factors.colblk")) == grown
    with pytest.raises(TypeError):
        q.factor_store_v5_project_only(store, None)


def test_open_resumes_by_names_and_refuses_other_counts_or_names(tmp_path):
    s = write_store(str(tmp_path / "s"), NAMES, BATCHES)
    q.factor_store_v5_open(s, NAMES)
    assert q.factor_store_v5_info(s)["record_count"] == 5
    with pytest.raises(OSError, match=r"断点续算因子数不匹配: idx=3, 期望=2"):
        q.factor_store_v5_open(s, ["a", "b"])
    # Same count, other names: the rows would land under the wrong factors.
    with pytest.raises(OSError, match="断点续算因子名不匹配"):
        q.factor_store_v5_open(s, ["alpha", "beta", "delta"])
    fresh = str(tmp_path / "new" / "deeper")
    q.factor_store_v5_open(fresh, ["x", "y"])
    assert os.path.getsize(os.path.join(fresh, "factors.colblk")) == 64
    assert q.factor_store_v5_info(fresh) == {"record_count": 0, "factor_count": 2, "is_projected": False,
                                             "factor_names": ["x", "y"]}


@pytest.mark.parametrize("damage, message", [
    ("no_idx", "存储目录不完整: 缺少 colblk 或 idx"),
    ("short", "colblk 文件过短"),
    ("magic", r"colblk 魔数错误: \[88, 86"),
    ("version", "不支持的 colblk 版本 4，期望 5"),
    ("idx_magic", "idx 魔数错误"),
    ("cut_chunk", "colblk 损坏"),
    ("cut_at_chunk_boundary", "colblk 损坏: 位置 .* 超出文件末尾"),
])
def test_damaged_stores_are_errors(tmp_path, damage, message):
    s = write_store(str(tmp_path / "s"), NAMES, BATCHES)
    colblk, idx = os.path.join(s, "factors.colblk"), os.path.join(s, "factors.idx")
    data = bytearray(open(colblk, "rb").read())
    if damage == "no_idx":
        os.remove(idx)
    elif damage == "short":
        open(colblk, "wb").write(data[:40])
    elif damage == "magic":
        data[0] = ord("X")
        open(colblk, "wb").write(data)
    elif damage == "version":
        data[8] = 4
        open(colblk, "wb").write(data)
    elif damage == "idx_magic":
        d = bytearray(open(idx, "rb").read())
        d[3] = 0
        open(idx, "wb").write(d)
    elif damage == "cut_chunk":
        open(colblk, "wb").write(data[:-10])  # the header still counts the last chunk's rows
    elif damage == "cut_at_chunk_boundary":
        k = struct.unpack_from("<I", data, 68)[0]  # rows of the first (raw) chunk
        open(colblk, "wb").write(data[:64 + 8 + k * (8 + 4 * len(NAMES))])  # the last chunk is gone whole
    fn = q.factor_store_v5_read_factor if damage.startswith("cut") else q.factor_store_v5_info
    args = (s, 0) if damage.startswith("cut") else (s,)
    with pytest.raises(OSError, match=message):
        fn(*args)


def _snapshot(d):
    return {f: open(os.path.join(d, f), "rb").read() for f in sorted(os.listdir(d))}


def test_a_whole_compressed_chunk_that_does_not_decode_is_damage_not_an_unfinished_append(tmp_path):
    s = write_store(str(tmp_path / "st" / "shard_0"), NAMES, BATCHES, compress=True)
    colblk = os.path.join(s, "factors.colblk")
    data = bytearray(open(colblk, "rb").read())
    last = len(data) - struct.unpack_from("<I", data, 64 + 8 + struct.unpack_from("<I", data, 64)[0])[0]
    data[last:last + 4] = b"XXXX"  # the trailing frame is all there, but is no zstd frame
    open(colblk, "wb").write(data)
    before = _snapshot(s)
    with pytest.raises(OSError, match="^读取备份失败: 解压 chunk 失败: "):
        q.factor_store_v5_open(s, NAMES)
    assert _snapshot(s) == before
    with pytest.raises(OSError, match="^读取备份失败: 解压 chunk 失败: "):
        q.run_factor_pipeline("observable_order", [[20240104, "000001"]], 1, str(tmp_path / "b.bin"), 3,
                              [20240102, 20240103, 20240104], update_mode=True, mode="thread",
                              store_dir=str(tmp_path / "st"), store_factor_names=NAMES)
    assert _snapshot(s) == before
    # A trailing chunk cut short by the end of the file is an unfinished append, and is cut.
    open(colblk, "wb").write(data[:last + 2])
    q.factor_store_v5_open(s, NAMES)
    assert os.path.getsize(colblk) == last - 8
    assert q.factor_store_v5_info(s)["record_count"] == 3


def test_read_factor_argument_errors(store):
    with pytest.raises(ValueError, match=r"col_idx 3 超出范围（共 3 个因子）"):
        q.factor_store_v5_read_factor(store, 3)
    with pytest.raises(OverflowError):
        q.factor_store_v5_read_factor(store, -1)
    with pytest.raises(TypeError):
        q.factor_store_v5_open(store, "alpha")


def test_decompress_inplace_rewrites_chunks_raw(tmp_path, capfd):
    raw = write_store(str(tmp_path / "raw"), NAMES, BATCHES)
    packed = write_store(str(tmp_path / "packed"), NAMES, BATCHES, compress=True)
    q.factor_store_v5_decompress_inplace(packed)
    assert "✅ 转换完成，2 chunks 已转为不压缩格式" in capfd.readouterr().out
    raw_bytes = open(os.path.join(raw, "factors.colblk"), "rb").read()
    assert open(os.path.join(packed, "factors.colblk"), "rb").read() == raw_bytes
    q.factor_store_v5_decompress_inplace(raw)  # raw store: byte-identical
    assert open(os.path.join(raw, "factors.colblk"), "rb").read() == raw_bytes
    assert sorted(os.listdir(packed)) == ["factors.colblk", "factors.idx"]


def test_decompress_inplace_keeps_the_store_readable_after_projection(tmp_path):
    # Chunks grow when unpacked: the recorded end of the chunks must move with them.
    big = [[(20240101 + d, f"{600000 + i:06d}", [1.0, 2.0, 3.0]) for i in range(200)] for d in range(3)]
    s = write_store(str(tmp_path / "s"), NAMES, big, compress=True)
    assert os.path.getsize(os.path.join(s, "factors.colblk")) < 3 * 200 * 20
    want = cells(s, 1)
    q.factor_store_v5_project_only(s)
    q.factor_store_v5_decompress_inplace(s)
    assert cells(s, 1) == want
    assert q.factor_store_v5_info(s)["is_projected"] is False


def test_decompress_inplace_failure_leaves_the_store_whole(tmp_path):
    s = write_store(str(tmp_path / "s"), NAMES, BATCHES, compress=True)
    colblk = os.path.join(s, "factors.colblk")
    data = bytearray(open(colblk, "rb").read())
    data[-5] ^= 0xFF  # damage the last frame
    open(colblk, "wb").write(data)
    with pytest.raises(OSError, match="解压失败"):
        q.factor_store_v5_decompress_inplace(s)
    assert open(colblk, "rb").read() == bytes(data)
    assert sorted(os.listdir(s)) == ["factors.colblk", "factors.idx"]


def test_export_writes_wide_files(store, tmp_path):
    out = str(tmp_path / "out" / "x")
    n = q.factor_store_v5_export_factors_parquet(store, out, ["beta", "missing", "alpha"], n_jobs=2)
    assert n == 2
    assert sorted(os.listdir(out)) == ["alpha.parquet", "beta.parquet"]
    df = pd.read_parquet(os.path.join(out, "beta.parquet"))
    assert list(df.columns) == ["date", "000001.SZ", "430001.BJ", "600000.SH"]
    assert df["date"].dtype == np.int64 and list(df["date"]) == [20240102, 20240103]
    expect = [[math.nan, 8.0, 11.0], [14.0, math.nan, 2.0]]
    np.testing.assert_array_equal(df.iloc[:, 1:].to_numpy(), np.array(expect))
    assert q.factor_store_v5_export_factors_parquet(store, out, ["nothing"]) == 0


@pytest.mark.parametrize("batches, columns, rows", [
    ([], ["date"], 0),                                   # no codes: the date column alone
    ([[(20240102 + d, f"{c:06d}", [float(d * 10 + c)]) for c in range(300) for d in range(3)]],
     ["date"] + [f"{c:06d}.SZ" for c in range(300)], 3),  # many columns, one row group
])
def test_export_shapes(tmp_path, batches, columns, rows):
    s = write_store(str(tmp_path / "s"), ["v"], batches)
    q.factor_store_v5_project_only(s)
    assert q.factor_store_v5_export_factors_parquet(s, str(tmp_path / "out"), ["v"]) == 1
    t = pq.read_table(str(tmp_path / "out" / "v.parquet"))
    assert t.column_names == columns and t.num_rows == rows
    assert t.schema.field("date").type == pa.int64() and not t.schema.field("date").nullable
    if rows:
        m = np.column_stack([t.column(c).to_numpy() for c in columns[1:]])
        np.testing.assert_array_equal(m, np.arange(3)[:, None] * 10.0 + np.arange(300)[None, :])
        assert t.column("date").to_pylist() == [20240102, 20240103, 20240104]
        assert all(t.column(c).null_count == 0 for c in columns[1:])


@pytest.mark.parametrize("name", ["../escape", "a/b", "", "..", "x" * 250])
def test_export_refuses_names_that_are_not_plain_file_names(tmp_path, name):
    s = write_store(str(tmp_path / "s"), [name, "ok"], [[(20240102, "600000", [1.0, 2.0])]])
    with pytest.raises(ValueError):
        q.factor_store_v5_export_factors_parquet(s, str(tmp_path / "out"), [name])
    assert not (tmp_path / "escape.parquet").exists()
    with pytest.raises(ValueError, match="output_dir"):
        q.factor_store_v5_export_factors_parquet(s, "", ["ok"])


def test_export_of_an_incomplete_store_is_an_io_error(tmp_path):
    with pytest.raises(OSError, match="存储目录不完整"):
        q.factor_store_v5_export_factors_parquet(str(tmp_path / "none"), str(tmp_path / "out"), ["a"])
    assert not (tmp_path / "out").exists()
