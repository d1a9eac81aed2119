"""Backup store converters: version 2 to 3 in place, version 3 to a new version-4 file."""
import os
import struct
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import quelvan
from backup_fixtures import (header, parse_header, read_v3, read_v4, sample_rows, v2_file, v3_file, v4_file)


def write(path, data):
    path.write_bytes(data)
    return str(path)


# ---------------------------------------------------------------- v2 -> v3


def test_v2_to_v3_drops_long_codes_and_rounds_to_float32(tmp_path, capfd):
    n = 2
    rows = [(20240102, "000001", 11, [0.1, 1.5]),
            (20240102, "A" * 20, 12, [2.0, 2.5]),
            (20240103, "中文", 13, [3.0, -0.3])]
    path = write(tmp_path / "b.bin", v2_file(rows, n))
    assert quelvan.convert_backup_v2_to_v3_inplace(path) == 2
    err = capfd.readouterr().err
    assert "WARNING: 跳过记录 #1 (date=20240102, code_len=20), code 超过 15 字节限制\n" in err
    assert "  跳过记录数: 1\n" in err and err.startswith("开始 v2 -> v3 原地转换:\n")
    data = open(path, "rb").read()
    assert len(data) == 64 + 2 * (36 + 4 * n)
    h, got = read_v3(data)
    assert (h["record_count"], h["record_size"], h["factor_count"], h["chunk_count"]) == (2, 44, 2, 16)
    assert [(d, c, t) for d, c, t, _, _ in got] == [(20240102, "000001", 11), (20240103, "中文", 13)]
    assert got[0][3][0] == 0.10000000149011612
    np.testing.assert_array_equal(got[1][3], np.float32([3.0, -0.3]).astype(np.float64))
    assert all(ok for *_, ok in got)  # checksums over the new rows


def test_v2_to_v3_in_batches_keeps_order(tmp_path, capfd):
    rows = sample_rows(23, 5, codes=["000001", "X" * 16, "600000"])
    path = write(tmp_path / "b.bin", v2_file(rows, 5))
    kept = [r for r in rows if len(r[1]) <= 15]
    assert quelvan.convert_backup_v2_to_v3_inplace(path, batch_size=4) == len(kept)
    _, got = read_v3(open(path, "rb").read())
    assert [(d, c, t) for d, c, t, _, _ in got] == [(d, c, t) for d, c, t, _ in kept]
    np.testing.assert_array_equal(np.array([g[3] for g in got]), np.float32([r[3] for r in kept]))
    err = capfd.readouterr().err
    # progress after batch 0, every tenth batch and the last: batches 0 and 5 of 6
    assert err.count("已处理") == 2 and "  [100.0%] 已处理 23/23 | " in err


@pytest.mark.parametrize("content, batch, exc, message", [
    (None, 0, ValueError, "batch_size 必须大于 0"),
    (None, 5, OSError, "无法打开备份文件: "),
    (b"QVBACKUP" + bytes(20), 5, ValueError, "文件太小，不是有效的备份文件"),
    (header(2, 0, 84, 2, magic=b"QVBACKUX"), 5, ValueError, "无效的备份文件：魔数不匹配"),
    (v3_file(sample_rows(2, 2), 2), 5, ValueError, "备份文件版本为 3，仅支持版本 2 的原地转换"),
    (header(2, 1, 80, 2), 5, ValueError, "v2 记录大小不匹配: 文件头 80, 计算 84"),
    (v2_file(sample_rows(3, 2), 2)[:-1], 5, ValueError, "文件被截断: 期望 316 字节，实际 315 字节"),
])
def test_v2_to_v3_refusals_leave_the_file_alone(tmp_path, content, batch, exc, message):
    path = tmp_path / "b.bin"
    if content is not None:
        path.write_bytes(content)
    with pytest.raises(exc) as info:
        quelvan.convert_backup_v2_to_v3_inplace(str(path), batch)
    assert str(info.value).startswith(message)
    if content is not None:
        assert path.read_bytes() == content
    assert sorted(os.listdir(tmp_path)) == (["b.bin"] if content is not None else [])


def run_with_file_size_limit(code, limit):
    """Runs code in a child whose writes past `limit` bytes fail (EFBIG)."""
    prog = textwrap.dedent(f"""
        import resource, signal, sys
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, ({limit}, {limit}))
        import quelvan
        try:
            {code}
        except OSError as e:
            print("OSError", e)
            sys.exit(3)
    """)
    return subprocess.run([sys.executable, "-c", prog], capture_output=True, text=True, timeout=120)


def test_v2_to_v3_failure_midway_keeps_the_original(tmp_path):
    content = v2_file(sample_rows(3000, 8), 8)  # 396 KB; the v3 copy needs 204 KB
    path = write(tmp_path / "b.bin", content)
    res = run_with_file_size_limit(f"quelvan.convert_backup_v2_to_v3_inplace({path!r}, 100)", 100_000)
    assert res.returncode == 3, res.stderr
    assert "写入失败: " in res.stdout
    assert (tmp_path / "b.bin").read_bytes() == content
    assert os.listdir(tmp_path) == ["b.bin"]


def test_v2_to_v3_empty_file_and_permissions(tmp_path, capfd):
    path = write(tmp_path / "b.bin", v2_file([], 3))
    os.chmod(path, 0o640)
    assert quelvan.convert_backup_v2_to_v3_inplace(path) == 0
    h = parse_header(open(path, "rb").read())
    assert (h["version"], h["record_count"], h["record_size"]) == (3, 0, 48)
    assert os.stat(path).st_mode & 0o777 == 0o640


def test_v2_to_v3_through_a_symlink_replaces_the_target(tmp_path):
    target = write(tmp_path / "real.bin", v2_file(sample_rows(4, 2), 2))
    link = tmp_path / "link.bin"
    link.symlink_to(target)
    assert quelvan.convert_backup_v2_to_v3_inplace(str(link)) == 4
    assert link.is_symlink()
    assert parse_header(open(target, "rb").read())["version"] == 3


# ---------------------------------------------------------------- v3 -> v4


def test_v3_to_v4_chunks_rows_unchanged(tmp_path, capfd):
    rows = sample_rows(5, 3)
    src = write(tmp_path / "v3.bin", v3_file(rows, 3))
    out = str(tmp_path / "v4.bin")
    assert quelvan.convert_backup_v3_to_v4(src, out, 2) == 5
    h, counts, got = read_v4(open(out, "rb").read())
    assert counts == [2, 2, 1] and h["chunk_count"] == 3 and h["record_count"] == 5
    src_bytes = open(src, "rb").read()
    _, want = read_v3(src_bytes)
    assert [g[:3] for g in got] == [w[:3] for w in want]
    assert all(np.array_equal(g[3], w[3]) for g, w in zip(got, want))
    err = capfd.readouterr().err
    assert err.startswith("开始 v3 -> v4 转换:\n") and "  chunk 数: 3\n" in err and "  batch_size: 2 条/chunk\n" in err
    assert open(src, "rb").read() == src_bytes


def test_v3_to_v4_default_batch_and_empty_source(tmp_path):
    rows = sample_rows(12001, 2)
    src = write(tmp_path / "v3.bin", v3_file(rows, 2))
    out = str(tmp_path / "v4.bin")
    assert quelvan.convert_backup_v3_to_v4(src, out, None) == 12001
    assert read_v4(open(out, "rb").read())[1] == [5000, 5000, 2001]
    empty = write(tmp_path / "e3.bin", v3_file([], 4))
    assert quelvan.convert_backup_v3_to_v4(empty, out) == 0
    h, counts, got = read_v4(open(out, "rb").read())
    assert (h["record_count"], h["record_size"], h["chunk_count"], got) == (0, 52, 0, [])


@pytest.mark.parametrize("content, exc, message", [
    (v4_file([sample_rows(2, 2)], 2), ValueError, "源文件版本为 4，仅支持 v3 格式转换"),
    (header(3, 1, 40, 2), ValueError, "v3 记录大小不匹配: 文件头 40, 计算 44"),
    (v3_file(sample_rows(3, 2), 2)[:-7], ValueError, "文件被截断: 期望 196 字节，实际 189 字节"),
    (b"short", ValueError, "文件太小，不是有效的备份文件"),
    (None, OSError, "无法打开源文件: "),
])
def test_v3_to_v4_refusals_create_no_output(tmp_path, content, exc, message):
    src = tmp_path / "v3.bin"
    if content is not None:
        src.write_bytes(content)
    out = tmp_path / "v4.bin"
    with pytest.raises(exc) as info:
        quelvan.convert_backup_v3_to_v4(str(src), str(out))
    assert str(info.value).startswith(message)
    assert not out.exists()
    assert sorted(os.listdir(tmp_path)) == (["v3.bin"] if content is not None else [])


def test_v3_to_v4_refuses_to_write_over_its_source(tmp_path):
    content = v3_file(sample_rows(3, 2), 2)
    src = write(tmp_path / "v3.bin", content)
    (tmp_path / "alias.bin").symlink_to(src)
    for out in (src, str(tmp_path / "alias.bin"), str(tmp_path / "." / "v3.bin")):
        with pytest.raises(ValueError, match="输出文件不能与源文件相同"):
            quelvan.convert_backup_v3_to_v4(src, out)
    assert open(src, "rb").read() == content


def test_v3_to_v4_failure_leaves_no_partial_output(tmp_path):
    rows = sample_rows(4000, 16)
    src = write(tmp_path / "v3.bin", v3_file(rows, 16))
    out = str(tmp_path / "v4.bin")
    res = run_with_file_size_limit(f"quelvan.convert_backup_v3_to_v4({src!r}, {out!r}, 10)", 20_000)
    assert res.returncode == 3, res.stderr
    assert "写入 chunk" in res.stdout
    assert sorted(os.listdir(tmp_path)) == ["v3.bin"]


def test_v2_reaches_v4_through_both_converters(tmp_path):
    rows = sample_rows(50, 4)
    v2 = write(tmp_path / "b.bin", v2_file(rows, 4))
    assert quelvan.convert_backup_v2_to_v3_inplace(v2, 7) == 50
    out = str(tmp_path / "b4.bin")
    assert quelvan.convert_backup_v3_to_v4(v2, out, 16) == 50
    _, counts, got = read_v4(open(out, "rb").read())
    assert counts == [16, 16, 16, 2]
    assert [g[:3] for g in got] == [r[:3] for r in rows]
    np.testing.assert_array_equal(np.array([g[3] for g in got]), np.float32([r[3] for r in rows]))
