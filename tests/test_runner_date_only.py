"""run_pools_queue_date_only on small real runs with real child interpreters."""
import json
import math
import time

import numpy as np
import pytest

import quelvan
from test_runner_queue import _shell, runner_env  # noqa: F401  (autouse fixture: interpreter, no leftovers)

DATES = [20240102, 20240103, 20240104, 20240105]
CODES = [f"{i:06d}" for i in range(1, 11)]


def read_matrix(backup, n):
    """Every stored row in file order, through the queue runner's finished path (nothing runs)."""
    return quelvan.run_pools_queue(lambda d, c: [], [], 1, str(backup), n)


def read_all(backup, n):
    out = read_matrix(backup, n)
    return {} if out is None else {(int(r[0]), r[1]): list(r[3:]) for r in out}


def per_date(date):
    import pandas as pd
    codes = [f"{i:06d}" for i in range(1, 11)]
    return [pd.Series([float(i) for i in range(1, 11)], index=codes),
            pd.Series([float(date % 100)] * 10, index=codes)]


def test_rows_of_every_code_then_resumption_by_date(tmp_path, capfd):
    backup = tmp_path / "d.bin"
    assert quelvan.run_pools_queue_date_only(per_date, DATES, 2, str(backup), 2) is None
    rows = read_all(backup, 2)
    assert len(rows) == 40
    for d in DATES:
        for i, c in enumerate(CODES, start=1):
            assert rows[(d, float(c))] == [float(i), float(d % 100)]
    capfd.readouterr()
    mtime = backup.stat().st_mtime_ns
    quelvan.run_pools_queue_date_only(per_date, DATES, 2, str(backup), 2)
    assert "所有日期任务都已完成" in capfd.readouterr().out
    assert backup.stat().st_mtime_ns == mtime
    quelvan.run_pools_queue_date_only(per_date, DATES + [20240108], 2, str(backup), 2)
    assert "总日期数: 5, 待处理: 1, 已完成: 4" in capfd.readouterr().out
    assert len(read_all(backup, 2)) == 50


def raises_on_some(date):
    import pandas as pd
    if date % 100 < 7:
        raise ValueError(f"no data for {date}")
    return [pd.Series([1.0, 2.0], index=["000001", "000002"])]


def test_raising_dates_do_not_stop_the_run_and_it_ends_promptly(tmp_path):
    # Five failing dates in a row make the child restart itself; the date after them is served by a
    # new child. Failed dates have no rows and stay pending for a later run.
    backup = tmp_path / "d.bin"
    dates = [20240101, 20240102, 20240103, 20240104, 20240105, 20240108, 20240109]
    start = time.monotonic()
    quelvan.run_pools_queue_date_only(raises_on_some, dates, 1, str(backup), 1, debug_log=True)
    assert time.monotonic() - start < 60  # answered dates complete the run; no 180-second idle wait
    rows = read_all(backup, 1)
    assert sorted({d for d, _ in rows}) == [20240108, 20240109]
    log = (tmp_path / "d.bin.log").read_text()
    assert "Task error for date=20240101: no data for 20240101" in log
    assert log.count("Date-only worker started") == 2


def test_failed_dates_are_summed_up_without_the_debug_log(tmp_path, capfd):
    dates = [20240101, 20240102, 20240108]
    quelvan.run_pools_queue_date_only(raises_on_some, dates, 1, str(tmp_path / "d.bin"), 1)
    err = capfd.readouterr().err
    assert "⚠️ 2 个日期失败" in err
    assert "date=20240101: ValueError: no data for 20240101 | date=20240102: ValueError: no data for 20240102" in err


def test_zero_workers_leave_dates_unanswered_and_say_so(tmp_path, capfd):
    backup = tmp_path / "d.bin"
    quelvan.run_pools_queue_date_only(per_date, DATES[:1], 1, str(backup), 2)
    stored = read_all(backup, 2)
    capfd.readouterr()
    quelvan.run_pools_queue_date_only(per_date, DATES, 0, str(backup), 2)
    assert "仍有 3 个日期未获应答" in capfd.readouterr().err
    assert read_all(backup, 2) == stored


def transposed(date):
    import pandas as pd
    s1 = pd.Series([1.0, 2.0], index=["000001", "600000"])
    s2 = pd.Series([3.0, 4.0], index=["600000", "000002"])
    ints = pd.Series([5.0, 6.0], index=[1, 600000])
    dup = pd.Series([7.0, 8.0, 9.0], index=["000001", "000001", "600000"])
    return [s1, s2, ints, dup, "not a series"]


def test_series_are_transposed_per_code(tmp_path):
    backup = tmp_path / "d.bin"
    quelvan.run_pools_queue_date_only(transposed, [20240102], 1, str(backup), 6)
    m = read_matrix(backup, 6)
    nan = math.nan
    # codes in order of appearance: "000001", "600000", "000002", then "1" (str of the integer label)
    np.testing.assert_array_equal(m[:, 1], [1.0, 600000.0, 2.0, 1.0])
    np.testing.assert_array_equal(m[:, 3:], [
        [1.0, nan, 5.0, nan, nan, nan],   # int label 1 found through int(code); duplicated label -> NaN
        [2.0, 3.0, 6.0, 9.0, nan, nan],
        [nan, 4.0, nan, nan, nan, nan],
        [nan, nan, 5.0, nan, nan, nan],   # a string label is not found through int(code)
    ])


def test_update_mode_reads_only_requested_dates(tmp_path, capfd):
    backup = tmp_path / "d.bin"
    quelvan.run_pools_queue_date_only(per_date, DATES[:2], 1, str(backup), 2)
    capfd.readouterr()
    quelvan.run_pools_queue_date_only(per_date, DATES[1:3], 1, str(backup), 2, update_mode=True)
    assert "总日期数: 2, 待处理: 1, 已完成: 1" in capfd.readouterr().out


def stops_itself_once(date):
    import os
    import signal
    import pandas as pd
    marker = os.path.join(os.environ["QV_TEST_DIR"], "stopped")
    if date == 20240103 and not os.path.exists(marker):
        open(marker, "w").close()
        os.kill(os.getpid(), signal.SIGSTOP)
    return [pd.Series([1.0], index=["000001"])]


def test_monitor_kills_a_hung_child_and_the_date_is_served_again(tmp_path, monkeypatch, capfd):
    monkeypatch.setenv("QV_TEST_DIR", str(tmp_path))
    backup = tmp_path / "d.bin"
    # A pass every 4 s finds the date past its 3 s well before the 12 s heartbeat limit; other dates
    # have 3 s each, however loaded the machine.
    quelvan.run_pools_queue_date_only(stops_itself_once, DATES, 1, str(backup), 1, task_timeout=3,
                                      health_check_interval=4, debug_monitor=True, debug_log=True)
    assert sorted({d for d, _ in read_all(backup, 1)}) == DATES
    assert "⚠️ Worker 0 卡死 (原因: task_timeout), date=20240103" in capfd.readouterr().out
    log = (tmp_path / "d.bin.log").read_text()
    assert "[STUCK_DETECTED] 原因: task_timeout" in log and "[FORCE_KILL] 强制终止Worker" in log


def sleepy_date(date):
    import time
    import pandas as pd
    time.sleep(0.3)
    return [pd.Series([1.0], index=["000001"])]


def test_control_file_adds_workers(tmp_path):
    backup = tmp_path / "d.bin"
    (tmp_path / "d.bin.control").write_text("[3]")
    dates = [20240101 + i for i in range(12)]
    quelvan.run_pools_queue_date_only(sleepy_date, dates, 1, str(backup), 1, dynamic_njobs=True, debug_log=True)
    log = (tmp_path / "d.bin.log").read_text()
    assert "n_jobs调整: 1 -> 3" in log
    assert "[Worker 2] INFO  [PROCESS_END]" in log
    assert len(read_all(backup, 1)) == 12


def test_batch_size_zero_writes_every_date_and_progress_log(tmp_path):
    backup = tmp_path / "d.bin"
    quelvan.run_pools_queue_date_only(per_date, DATES[:2], 1, str(backup), 2, backup_batch_size=0, progress_log=True)
    lines = [json.loads(x) for x in (tmp_path / "d.bin.progress.jsonl").read_text().splitlines()]
    assert lines[0]["status"] == "started" and lines[0]["total_dates"] == 2
    # a date is never split between writes: each batch holds whole dates
    assert [(x["batch"], x["collected"]) for x in lines[1:-1]] == [(1, 10), (2, 20)]
    assert lines[-1]["total_batches_done"] == 2 and lines[-1]["total_collected"] == 20
    assert lines[-2]["completed_dates"] == 2


def test_unusable_interpreter_ends_with_ioerror(tmp_path, monkeypatch):
    monkeypatch.setenv("PYTHON_INTERPRETER", str(_shell(tmp_path / "nopandas", "echo No module named pandas >&2; exit 1")))
    with pytest.raises(OSError, match="Python子进程启动失败: No module named pandas"):
        quelvan.run_pools_queue_date_only(per_date, DATES, 2, str(tmp_path / "d.bin"), 2)


@pytest.mark.parametrize("kwargs, exc, pattern", [
    ({"restart_interval": 0}, ValueError, "restart_interval must be greater than 0"),
    ({"dates": (20240102,)}, TypeError, "argument 'dates'"),
    ({"dates": [20240102, "20240103"]}, TypeError, None),
    ({"dates": [2**70]}, OverflowError, None),
    ({"n_jobs": 5000}, ValueError, "n_jobs must be at most"),
    ({"task_timeout": -1}, OverflowError, None),
    # more factor values than a backup row holds: refused before any child starts
    ({"expected_result_length": 2**62}, ValueError, "expected_result_length must be at most 1073741814"),
])
def test_argument_errors(tmp_path, kwargs, exc, pattern):
    call = dict(python_function=per_date, dates=[20240102], n_jobs=1, backup_file=str(tmp_path / "d.bin"),
                expected_result_length=2)
    call.update(kwargs)
    with pytest.raises(exc, match=pattern):
        quelvan.run_pools_queue_date_only(**call)
    assert not (tmp_path / "d.bin").exists()


def wide(date):
    import numpy as np
    import pandas as pd
    codes = [f"{i:06d}" for i in range(1, 5001)]
    values = np.arange(5000, dtype=float)
    return [pd.Series(values + k, index=codes) for k in range(2000)]


def test_wide_date_of_5000_codes_and_2000_factors_is_stored(tmp_path):
    # about 90 MB of reply: above the smallest cap, within the one sized from the run
    backup = tmp_path / "d.bin"
    quelvan.run_pools_queue_date_only(wide, [20240102], 1, str(backup), 2000, task_timeout=600,
                                      health_check_interval=600)
    m = read_matrix(backup, 2000)
    assert m.shape == (5000, 2003)
    np.testing.assert_array_equal(m[:, 1], np.arange(1, 5001))
    np.testing.assert_array_equal(m[10, 3:], 10.0 + np.arange(2000))
