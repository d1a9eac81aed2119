"""Tail screening, candidate stage: exact legacy neutralisation, the run driver with its cache,
outputs and resumption."""
import json
import os
import subprocess
import sys
import textwrap

import msgpack
import numpy as np
import pytest

import quelvan as q
from tail_fixtures import CODES, write_factor, write_style

DATES = [20240101 + i for i in range(40)]


# ---------------------------------------------------------------- exact legacy neutralisation

@pytest.fixture(scope="module")
def style_file(tmp_path_factory):
    path = tmp_path_factory.mktemp("style") / "style.parquet"
    write_style(path, {d: 60 for d in DATES[:5]})
    return str(path)


def test_exact_neutralisation_forms_agree_and_follow_the_code_order(style_file, capfd):
    rng = np.random.default_rng(4)
    stocks = [c + ".SH" for c in CODES[::-1]] + ["000001.SZ"]   # suffixed, reversed, one unknown code
    block = rng.normal(size=(6, len(stocks), 3)).astype(np.float32)
    block[0, 5, 0] = np.inf                                      # infinite: left out
    dates = DATES[:5] + [20991231]                               # a date the style data lack
    f4 = q.tail_v4_neutralize_block_exact(style_file, dates, stocks, block)
    f5 = q.tail_v5_neutralize_block_exact(style_file, dates, stocks, block)
    c4 = q.TailV4LegacyStyleData(style_file)
    c5 = q.TailV5LegacyStyleData(style_data_path=style_file)
    for other in (f5, c4.neutralize_block_exact(dates, stocks, block), c5.neutralize_block_exact(dates, stocks, block)):
        assert other.tobytes() == f4.tobytes()
    assert f4.dtype == np.float32 and f4.shape == block.shape
    assert np.isnan(f4[5]).all() and np.isnan(f4[:, -1]).all() and np.isnan(f4[0, 5, 0])
    assert np.isfinite(f4[1, :-1]).all()
    with pytest.raises(RuntimeError, match="legacy neutralize exact 输入形状不匹配"):
        c4.neutralize_block_exact(dates[:3], stocks, block)
    with pytest.raises(TypeError):
        q.TailV4LegacyStyleData.neutralize_block_exact(object(), dates, stocks, block)
    with pytest.raises(TypeError):
        c4.neutralize_block_exact(dates, stocks, block, None)
    sig = q.TailV4LegacyStyleData.neutralize_block_exact.__text_signature__
    assert sig == "($self, dates, stocks, factor_block, rank_before=..., min_valid=...)"


def test_exact_neutralisation_matches_a_direct_computation(tmp_path):
    exposures = write_style(tmp_path / "s.parquet", {20240102: 60})
    rng = np.random.default_rng(1)
    block = rng.normal(size=(1, 60, 1)).astype(np.float32)
    out = q.tail_v4_neutralize_block_exact(str(tmp_path / "s.parquet"), [20240102], CODES, block, False)
    X = np.array([exposures[(20240102, c)] for c in CODES])
    y = block[0, :, 0].astype(np.float64)
    beta = np.linalg.solve(X.T @ X, X.T @ y)
    np.testing.assert_allclose(out[0, :, 0], (y - X @ beta).astype(np.float32), atol=1e-5)
    # a stock missing from the block shifts the coefficients (the operator spans all style rows)
    part = q.tail_v4_neutralize_block_exact(str(tmp_path / "s.parquet"), [20240102], CODES[:-1], block[:, :-1], False)
    assert not np.allclose(part[0, :, 0], out[0, :-1, 0], atol=1e-4)
    gated = q.tail_v4_neutralize_block_exact(str(tmp_path / "s.parquet"), [20240102], CODES, block, True, 61)
    assert np.isnan(gated).all()


# ---------------------------------------------------------------- candidate run

def make_run(tmp_path, n_sources=3, low_cover=True, seed=0):
    rng = np.random.default_rng(seed)
    T, N = len(DATES), 60
    style = tmp_path / "style.parquet"
    write_style(style, {d: N for d in DATES})
    arrays = {
        "ret_gap1": rng.normal(scale=0.02, size=(T, N)), "ret_sum_gap1": rng.normal(size=(T, N)),
        "ret_gap5": rng.normal(scale=0.04, size=(T, N)), "ret_sum_gap5": rng.normal(size=(T, N)),
        "restrict": (rng.random((T, N)) < 0.02).astype(np.float64), "index_ret": rng.normal(scale=0.01, size=T),
    }
    paths = {}
    for k, v in arrays.items():
        paths[k] = str(tmp_path / f"{k}.npy")
        np.save(paths[k], v.astype(np.float32))
    names, files = [], []
    for i in range(n_sources):
        vals = rng.normal(size=(T, N))
        if low_cover and i == n_sources - 1:
            vals[:, : N // 3] = np.nan                 # a third missing: eliminated by coverage
        names.append(f"src{i}")
        files.append(str(tmp_path / f"src{i}.parquet"))
        write_factor(files[-1], DATES, CODES, values=vals)
    args = dict(factor_names=names, factor_paths=files, dates=DATES, stocks=CODES, windows=[3, 20], fold=True,
                n_jobs=2, min_valid=12, cache_root=str(tmp_path / "cache"), style_data_path=str(style),
                ret_gap1_path=paths["ret_gap1"], ret_sum_gap1_path=paths["ret_sum_gap1"],
                ret_gap5_path=paths["ret_gap5"], ret_sum_gap5_path=paths["ret_sum_gap5"],
                restrict_path=paths["restrict"], index_ret_path=paths["index_ret"], backtest_start=20240101,
                ic_point_gap1=0.0, ic_point_gap5=0.0, ic_point_neu_gap1=0.0)
    return args


def read_npy_triple(cache, stem):
    mat = np.load(os.path.join(cache, "ic_ts", stem + ".npy"))
    names = json.load(open(os.path.join(cache, "ic_ts", stem + "_names.json")))
    dates = np.load(os.path.join(cache, "ic_ts", stem + "_dates.npy"))
    return mat, names, dates


def test_candidate_run_screens_caches_and_resumes(tmp_path, capfd):
    args = make_run(tmp_path)
    res = q.tail_v4_run_candidates(**args)
    out = capfd.readouterr().out
    assert res["processed_sources"] == 3 and res["restored_sources"] == 0
    assert "[raw_cover] 剔除因子 src2，原始覆盖率不达标: raw_cover_rate=" in out
    assert "[preflight] 剔除因子 src0_mean_smooth_20，该因子指标不达标: nan_ratio_mean=" in out
    assert "Tail V4 进度 3/3 (100.0%)" in out
    cache = args["cache_root"]
    counts = res["candidate_counts"]
    rows = json.load(open(os.path.join(cache, "metrics", "summary_rolled_gap1_candidates.json")))
    assert len(rows) == counts["rolled_gap1"] > 0
    assert list(rows[0]) == ["factor_name", "stage", "gap", "source_factor", "IC_mean", "IR", "annualized_return",
                             "sharpe_ratio", "max_drawdown", "date_size", "ratio_mean", "hedge_annualized_return",
                             "hedge_annualized_sharpe_ratio", "hedge_max_drawdown"]
    assert {r["source_factor"] for r in rows} <= {"src0", "src1", "src0_fold", "src1_fold"}
    assert rows[0]["stage"] == "rolled" and rows[0]["gap"] == 1 and rows[0]["date_size"] == 39
    mat, names, dates = read_npy_triple(cache, "ic_rolled_gap1")
    assert names == sorted(names) and mat.shape == (len(dates), len(names)) and mat.dtype == np.float32
    assert dates.dtype == np.int32 and list(dates) == sorted(set(dates))
    with open(os.path.join(cache, "task_results", "src0.msgpack"), "rb") as f:
        raw = f.read()
    assert raw[:3] == b"\xde\x00\x10"
    rec = msgpack.unpackb(raw)
    assert rec["source_factor"] == "src0" and rec["derived_factor_count"] == 18
    eliminated = msgpack.unpackb(open(os.path.join(cache, "task_results", "src2.msgpack"), "rb").read())
    assert eliminated["eliminated_by_raw_cover"] and eliminated["derived_factor_count"] == 0
    assert open(os.path.join(cache, "logs", "completed_sources.txt")).read().count("\n") == 3
    # Second call: everything restored, the outputs rewritten identically.
    # Second call: everything restored, the same rows rewritten (in list order rather than in the
    # order the workers finished).
    def rows_of(name):
        rows = json.load(open(os.path.join(cache, "metrics", name)))
        return sorted(json.dumps(r) for r in rows)
    before = rows_of("summary_rolled_gap1_candidates.json")
    again = q.tail_v4_run_candidates(**args)
    assert again["processed_sources"] == 0 and again["restored_sources"] == 3
    assert again["candidate_counts"] == counts
    assert rows_of("summary_rolled_gap1_candidates.json") == before


def test_damaged_or_partial_cache_files(tmp_path):
    args = make_run(tmp_path, n_sources=2, low_cover=False)
    q.tail_v4_run_candidates(**args)
    tr = os.path.join(args["cache_root"], "task_results")
    good = msgpack.unpackb(open(os.path.join(tr, "src0.msgpack"), "rb").read())
    # An extra key and missing optional fields still restore; a truncated file is recomputed.
    trimmed = {k: v for k, v in good.items() if not k.startswith("preflight") and k != "passed"}
    trimmed["note"] = "x"
    open(os.path.join(tr, "src0.msgpack"), "wb").write(msgpack.packb(trimmed))
    data = open(os.path.join(tr, "src1.msgpack"), "rb").read()
    open(os.path.join(tr, "src1.msgpack"), "wb").write(data[: len(data) // 2])
    res = q.tail_v4_run_candidates(**args)
    assert res["restored_sources"] == 1 and res["processed_sources"] == 1
    assert msgpack.unpackb(open(os.path.join(tr, "src1.msgpack"), "rb").read())["source_factor"] == "src1"
    # An array of the first ten field values restores too.
    order = ["source_factor", "raw_summary_gap1", "raw_summary_gap5", "neu_summary_gap1", "neu_summary_gap5",
             "raw_ic_gap1", "raw_ic_gap5", "neu_ic_gap1", "neu_ic_gap5", "derived_factor_count"]
    open(os.path.join(tr, "src0.msgpack"), "wb").write(msgpack.packb([good[k] for k in order]))
    assert q.tail_v4_run_candidates(**args)["restored_sources"] == 2


def test_candidate_run_argument_errors(tmp_path):
    args = make_run(tmp_path, n_sources=2, low_cover=False)
    cases = [
        (dict(factor_paths=args["factor_paths"][:1], n_jobs=0), ValueError, "factor_names 和 factor_paths 长度必须一致"),
        (dict(n_jobs=0), ValueError, "n_jobs 必须大于 0"),
        (dict(ic_more_important_gap5=None), ValueError, "必须同时有值或同时为 None"),
        (dict(cover_rate=None), TypeError, "cover_rate"),
        (dict(backtest_start=2**31), OverflowError, ""),
        # Names become file names: no separators or dot names, and one file per name.
        (dict(factor_names=["../escape", "src1"]), ValueError, "不能作为文件名"),
        (dict(factor_names=["src1", "src1"]), ValueError, "重复的因子名"),
    ]
    for change, exc, msg in cases:
        with pytest.raises(exc, match=msg):
            q.tail_v4_run_candidates(**{**args, **change})
    assert not os.path.exists(args["cache_root"])
    ok = q.tail_v4_run_candidates(**{**args, "ic_more_important_gap5": None, "ic_more_important_gap1": None})
    assert ok["processed_sources"] == 2


def test_a_failing_source_ends_the_run_and_keeps_finished_results(tmp_path):
    args = make_run(tmp_path, n_sources=2, low_cover=False)
    args["factor_paths"] = [args["factor_paths"][0], str(tmp_path / "missing.parquet")]
    args["n_jobs"] = 1
    with pytest.raises(RuntimeError, match=r"处理因子 src1 失败: 打开因子文件失败 .*missing.parquet"):
        q.tail_v4_run_candidates(**args)
    assert os.path.exists(os.path.join(args["cache_root"], "task_results", "src0.msgpack"))
    with pytest.raises(RuntimeError, match="RuntimeError: 获取文件元数据失败"):
        q.tail_v4_run_candidates(**{**args, "style_data_path": str(tmp_path / "none.parquet")})
    with pytest.raises(RuntimeError, match="读取 restrict.npy 失败"):
        q.tail_v4_run_candidates(**{**args, "restrict_path": args["index_ret_path"]})


def test_empty_run_writes_empty_outputs(tmp_path):
    args = make_run(tmp_path, n_sources=0)
    res = q.tail_v4_run_candidates(**args)
    assert res == {"processed_sources": 0, "restored_sources": 0,
                   "candidate_counts": {"rolled_gap1": 0, "rolled_gap5": 0, "neu_gap1": 0, "neu_gap5": 0}}
    cache = args["cache_root"]
    assert open(os.path.join(cache, "metrics", "summary_neu_gap5_candidates.json")).read() == "[]"
    mat, names, dates = read_npy_triple(cache, "ic_neu_gap1")
    assert mat.shape == (0, 0) and names == [] and dates.shape == (0,)


def test_outputs_that_cannot_be_written_leave_the_previous_ones_whole(tmp_path):
    args = make_run(tmp_path, n_sources=2, low_cover=False)
    q.tail_v4_run_candidates(**args)
    summary = os.path.join(args["cache_root"], "metrics", "summary_rolled_gap1_candidates.json")
    before = open(summary, "rb").read()
    assert len(before) > 100
    script = textwrap.dedent(f"""
        import resource, signal, quelvan
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (64, 64))
        try:
            quelvan.tail_v4_run_candidates(**{args!r})
        except RuntimeError as e:
            print("failed:", e)
    """)
    r = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=300)
    assert "failed: 写 summary json 失败" in r.stdout, r.stdout + r.stderr
    assert open(summary, "rb").read() == before
