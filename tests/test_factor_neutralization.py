"""Batch neutralisation of wide factor Parquet files against a style-factor Parquet file."""
import os
import subprocess
import sys
import textwrap
import time

import numpy as np
import pandas as pd
import pyarrow as pa
import pyarrow.parquet as pq
import pytest

import quelvan as q

from tail_fixtures import CODES, write_factor, write_style


def residuals(style, date, codes, values):
    X = np.array([style[(date, c)] for c in codes])
    y = pd.Series(values).rank(method="first").to_numpy()
    beta, *_ = np.linalg.lstsq(X, y, rcond=None)
    return y - X @ beta


def test_files_are_neutralised_against_each_dates_style_rows(tmp_path, capfd):
    style = write_style(tmp_path / "style.parquet", {20240102: 60, 20240103: 60, 20240104: 11})
    fdir, out = tmp_path / "factors", tmp_path / "out" / "nested"
    fdir.mkdir()
    codes = CODES[::-1][:60] + ["999999"]            # one code without style rows, reverse order
    df = write_factor(fdir / "a.parquet", [20240102, 20240103, 20240104, 20240105], codes)
    write_factor(fdir / "b.parquet", [20240103], CODES, seed=2, date_last=True)
    (fdir / "skip.PARQUET").write_bytes(b"x")
    t0 = time.monotonic()
    assert q.batch_factor_neutralization_io_optimized(str(tmp_path / "style.parquet"), str(fdir), str(out)) is None
    assert time.monotonic() - t0 < 30   # the progress thread no longer sleeps out its minute
    printed = capfd.readouterr().out
    assert "📁 找到2个因子文件（已按大小排序）" in printed and "   失败文件: 0" in printed
    res = pd.read_parquet(out / "a.parquet")
    assert list(res.columns) == ["date"] + sorted(CODES)   # common stocks in byte order, date first
    assert list(res["date"]) == [20240102, 20240103, 20240104, 20240105]
    for i, d in enumerate([20240102, 20240103]):
        want = residuals(style, d, sorted(CODES), df.loc[i, sorted(CODES)].to_numpy())
        np.testing.assert_allclose(res.loc[i, sorted(CODES)].to_numpy(), want, atol=1e-8)
    assert res.iloc[2:, 1:].isna().all().all()            # 11 style rows; no style data at all
    b = pd.read_parquet(out / "b.parquet")
    assert list(b.columns)[0] == "date" and list(b["date"]) == [20240103]


def test_style_loader_rules_and_errors(tmp_path, capfd):
    write_style(tmp_path / "s32.parquet", {20240102: 60}, int32_dates=True, float32=True)
    fdir = tmp_path / "f"
    fdir.mkdir()
    write_factor(fdir / "a.parquet", [20240102], CODES)
    q.batch_factor_neutralization_io_optimized(str(tmp_path / "s32.parquet"), str(fdir), str(tmp_path / "o"), 2, True)
    out = capfd.readouterr()
    assert "✅ I/O优化完成: a.parquet" in out.out and "⚡ 使用2个线程进行I/O优化并行处理" in out.out
    assert pd.read_parquet(tmp_path / "o" / "a.parquet").iloc[0, 1:].notna().all()
    write_style(tmp_path / "small.parquet", {20240102: 11, 20240103: 5})
    with pytest.raises(RuntimeError, match="风格数据为空或所有日期的股票数量都少于12只"):
        q.batch_factor_neutralization_io_optimized(str(tmp_path / "small.parquet"), str(fdir), str(tmp_path / "o"))
    with pytest.raises(RuntimeError, match="获取文件元数据失败"):
        q.batch_factor_neutralization_io_optimized(str(tmp_path / "none.parquet"), str(fdir), str(tmp_path / "o"))
    pq.write_table(pa.table({"d": [1], "c": ["x"], "s": [1.0]}), tmp_path / "narrow.parquet")
    with pytest.raises(RuntimeError, match="列数不足"):
        q.batch_factor_neutralization_io_optimized(str(tmp_path / "narrow.parquet"), str(fdir), str(tmp_path / "o"))
    pq.write_table(pa.table({"d": ["x"], "c": ["x"], **{f"s{j}": [1.0] for j in range(41)}}), tmp_path / "bad.parquet")
    with pytest.raises(RuntimeError, match="日期列类型错误：期望Int64或Int32类型"):
        q.batch_factor_neutralization_io_optimized(str(tmp_path / "bad.parquet"), str(fdir), str(tmp_path / "o"))
    empty = tmp_path / "empty"
    empty.mkdir()
    (empty / "x.parquet.bak").write_bytes(b"")
    with pytest.raises(RuntimeError, match="未找到任何parquet因子文件"):
        q.batch_factor_neutralization_io_optimized(str(tmp_path / "s32.parquet"), str(empty), str(tmp_path / "o"))


def test_one_corrupt_file_among_ten_is_counted_not_raised(tmp_path, capfd):
    write_style(tmp_path / "style.parquet", {20240102: 60})
    fdir, out = tmp_path / "f", tmp_path / "o"
    fdir.mkdir()
    for i in range(9):
        write_factor(fdir / f"f{i}.parquet", [20240102], CODES, seed=i)
    (fdir / "broken.parquet").write_bytes(b"not parquet at all")
    q.batch_factor_neutralization_io_optimized(str(tmp_path / "style.parquet"), str(fdir), str(out), None, True)
    cap = capfd.readouterr()
    assert "   失败文件: 1" in cap.out and "⚠️  警告: 1个文件处理失败，请检查错误日志" in cap.out
    assert "❌ I/O优化处理失败: broken.parquet" in cap.err
    assert sorted(os.listdir(out)) == [f"f{i}.parquet" for i in range(9)]


def test_in_place_run_that_cannot_write_keeps_its_input(tmp_path):
    # The output goes through a temporary sibling: a write that fails (here: a file-size limit)
    # never leaves the input truncated when output_dir is the factor directory itself.
    write_style(tmp_path / "style.parquet", {20240102: 60})
    fdir = tmp_path / "f"
    fdir.mkdir()
    write_factor(fdir / "a.parquet", [20240102 + i for i in range(40)], CODES)
    before = (fdir / "a.parquet").read_bytes()
    script = textwrap.dedent(f"""
        import resource, signal, quelvan
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (2000, 2000))
        quelvan.batch_factor_neutralization_io_optimized({str(tmp_path / 'style.parquet')!r}, {str(fdir)!r},
                                                         {str(fdir)!r}, 1, True)
    """)
    r = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stderr
    assert "❌ I/O优化处理失败: a.parquet" in r.stderr
    assert (fdir / "a.parquet").read_bytes() == before
    assert sorted(os.listdir(fdir)) == ["a.parquet"]
