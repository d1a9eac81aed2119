"""The runners under faults a researcher meets: a killed or interrupted host, functions written as in a
script, and a virtual environment that was never activated. Each host runs as a child interpreter of
its own, so that it can be killed or interrupted."""
import collections
import json
import os
import random
import signal
import subprocess
import sys
import textwrap
import time

import numpy as np

import quelvan
from test_runner_queue import processes_mentioning, runner_env  # noqa: F401  (autouse fixture)


def host(tmp_path, body, *args):
    """Starts `body` as a script of its own in a new session (its own process group, like a program
    started from a terminal)."""
    script = tmp_path / "host.py"
    script.write_text(textwrap.dedent(body))
    return subprocess.Popen([sys.executable, str(script), *map(str, args)], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, start_new_session=True)


def wait_for(predicate, seconds):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if predicate():
            return True
        time.sleep(0.05)
    return predicate()


def assert_nothing_left(scripts):
    """No child of a dead host survives it, and no generated script stays behind."""
    assert wait_for(lambda: processes_mentioning(str(scripts)) == [], 20), processes_mentioning(str(scripts))
    assert wait_for(lambda: list(scripts.iterdir()) == [], 5), list(scripts.iterdir())


def stored_pairs(backup, n):
    out = quelvan.run_pools_queue(lambda d, c: [], [], 1, str(backup), n)
    return [] if out is None else [(int(r[0]), f"{int(r[1]):06d}") for r in out]


DATE_ONLY_HOST = """
import sys
import time

import pandas as pd

import quelvan

CODES = [f"{i:06d}" for i in range(1, 6)]


def per_date(date):
    time.sleep(0.01)
    return [pd.Series([float(i) for i in range(5)], index=CODES), pd.Series([float(date % 1000)] * 5, index=CODES)]


dates = [20200000 + i for i in range(1, 301)]
quelvan.run_pools_queue_date_only(per_date, dates, 2, sys.argv[1], 2, backup_batch_size=7)
print("FINISHED")
"""


def test_date_only_host_killed_at_random_moments_loses_no_row(tmp_path, runner_env):
    backup = tmp_path / "d.bin"
    rng = random.Random(12)
    for _ in range(3):
        proc = host(tmp_path, DATE_ONLY_HOST, backup)
        wait_for(lambda: backup.exists() or proc.poll() is not None, 120)
        time.sleep(rng.uniform(0.0, 0.6))
        proc.kill()
        proc.communicate()
        assert_nothing_left(runner_env)
    proc = host(tmp_path, DATE_ONLY_HOST, backup)
    out, err = proc.communicate(timeout=300)
    assert "FINISHED" in out, err
    counts = collections.Counter(stored_pairs(backup, 2))
    expected = {(20200000 + i, f"{k:06d}") for i in range(1, 301) for k in range(1, 6)}
    assert set(counts) == expected  # a date is stored whole or not at all
    assert set(counts.values()) == {1}


QUEUE_HOST = """
import os
import sys
import time

import quelvan

DELAY = float(sys.argv[2])
OUT = os.path.dirname(sys.argv[1])


def slow(date, code):
    time.sleep(DELAY)
    return [float(code)]


def slow_side_effect(date, code):
    time.sleep(DELAY)
    open(os.path.join(OUT, "done_" + code), "w").close()


tasks = [[20240102, f"{i:06d}"] for i in range(1, 61)]
try:
    if sys.argv[3] == "simple":
        quelvan.run_pools_simple(slow_side_effect, tasks, 2, log_path=os.path.join(OUT, "simple.log"))
    else:
        quelvan.run_pools_queue(slow, tasks, 2, sys.argv[1], 1, backup_batch_size=2)
except KeyboardInterrupt:
    print("INTERRUPTED", flush=True)
    sys.exit(0)
print("FINISHED", flush=True)
"""


def test_ctrl_c_stops_the_run_keeps_received_rows_and_a_rerun_resumes(tmp_path, runner_env, capfd):
    backup = tmp_path / "b.bin"
    proc = host(tmp_path, QUEUE_HOST, backup, 0.2, "queue")
    assert wait_for(lambda: backup.exists(), 120)
    # A terminal's Ctrl-C goes to the whole foreground process group; the children are not in it.
    os.killpg(proc.pid, signal.SIGINT)
    out, err = proc.communicate(timeout=60)
    assert "INTERRUPTED" in out, err
    assert "运行被中断" in err
    assert_nothing_left(runner_env)
    stored = stored_pairs(backup, 1)
    assert 0 < len(stored) < 60
    capfd.readouterr()
    tasks = [[20240102, f"{i:06d}"] for i in range(1, 61)]
    result = quelvan.run_pools_queue(lambda d, c: [float(c)], tasks, 2, str(backup), 1)
    assert f"待处理: {60 - len(stored)}" in capfd.readouterr().out
    assert sorted(result[:, 1]) == list(range(1, 61))
    np.testing.assert_array_equal(result[:, 3], result[:, 1])  # no task was charged or stored as NaN


def test_ctrl_c_stops_the_simple_runner(tmp_path, runner_env):
    proc = host(tmp_path, QUEUE_HOST, tmp_path / "unused.bin", 0.2, "simple")
    assert wait_for(lambda: any(p.name.startswith("done_") for p in tmp_path.iterdir()), 120)
    os.killpg(proc.pid, signal.SIGINT)
    out, err = proc.communicate(timeout=60)
    assert "INTERRUPTED" in out, err
    assert "运行被中断" in err
    assert_nothing_left(runner_env)
    assert len([p for p in tmp_path.iterdir() if p.name.startswith("done_")]) < 60


def test_host_death_takes_its_children_and_scripts_along(tmp_path, runner_env):
    proc = host(tmp_path, QUEUE_HOST, tmp_path / "b.bin", 60, "queue")
    assert wait_for(lambda: len(processes_mentioning(str(runner_env))) == 2, 120)
    proc.kill()
    proc.communicate()
    assert_nothing_left(runner_env)


SHAPES_HOST = """
import functools
import json
import math
import os
import sys

import pandas as pd

import quelvan

SCALE = 3.0
OUT = sys.argv[1]


def helper(x):
    return x * SCALE


def plain(date, code):
    return [helper(float(code)), math.sqrt(16.0)]


def make_closure(k):
    def inner(date, code):
        return [float(code) + k, 0.5]
    return inner


def with_offset(offset, date, code):
    return [float(code) + offset, 1.0]


class Model:
    def __init__(self, w):
        self.w = w

    def predict(self, date, code):
        return [float(code) * self.w, 2.0]


def twice(fn):
    @functools.wraps(fn)
    def wrapper(*a):
        return [2 * v for v in fn(*a)]
    return wrapper


@twice
def decorated(date, code):
    return [float(code), 1.5]


SHAPES = {"module_import_helper_constant": plain, "closure": make_closure(7.0),
          "partial": functools.partial(with_offset, 0.25), "bound_method": Model(4.0).predict,
          "decorated": decorated}
TASKS = [[20240102, "000001"], [20240102, "000002"]]
CODES = ["000001", "000002"]


def per_date(fn):
    # the date-only form of a shape: one Series per factor, indexed by code
    def shape(date):
        values = [fn(date, c) for c in CODES]
        return [pd.Series([v[k] for v in values], index=CODES) for k in range(2)]
    return shape


DATE_SHAPES = {"module_import_helper_constant": lambda date: per_date(plain)(date),
               "closure": per_date(make_closure(7.0)),
               "partial": functools.partial(lambda fn, date: per_date(fn)(date), SHAPES["partial"]),
               "bound_method": None, "decorated": None}


class DateModel:
    def __init__(self, w):
        self.w = w

    def per_date(self, date):
        return per_date(Model(self.w).predict)(date)


@twice
def decorated_date(date):
    return [pd.Series([float(c) for c in CODES], index=CODES), pd.Series([1.5, 1.5], index=CODES)]


DATE_SHAPES["bound_method"] = DateModel(4.0).per_date
DATE_SHAPES["decorated"] = decorated_date


def side_effect(fn):
    def task(date, code):
        with open(os.path.join(OUT, fn.__name__ if hasattr(fn, "__name__") else "shape"), "a") as f:
            f.write(json.dumps(fn(date, code)) + "\\n")
    return task


report = {}
for name, fn in SHAPES.items():
    want = [[20240102, float(c), *fn(d, c)] for d, c in TASKS]
    got = quelvan.run_pools_queue(fn, TASKS, 1, os.path.join(OUT, name + ".q.bin"), 2)
    report[name + "/queue"] = got is not None and [[r[0], r[1], r[3], r[4]] for r in got] == want
    quelvan.run_pools_queue_date_only(DATE_SHAPES[name], [20240102], 1, os.path.join(OUT, name + ".d.bin"), 2)
    got = quelvan.run_pools_queue(fn, TASKS, 1, os.path.join(OUT, name + ".d.bin"), 2, update_mode=True)
    report[name + "/date_only"] = got is not None and sorted([r[0], r[1], r[3], r[4]] for r in got) == want
    marker = os.path.join(OUT, name + ".simple")

    def record(date, code, fn=fn, marker=marker):
        with open(marker + code, "w") as f:
            f.write(json.dumps(fn(int(date), code)))

    quelvan.run_pools_simple(record, TASKS, 1, log_path=os.path.join(OUT, name + ".log"))
    report[name + "/simple"] = all(
        os.path.exists(marker + c) and json.load(open(marker + c)) == fn(d, c) for d, c in TASKS)
print("REPORT " + json.dumps(report))
"""


def test_functions_as_users_write_them_run_in_every_runner(tmp_path):
    out_dir = tmp_path / "out"
    out_dir.mkdir()
    proc = host(tmp_path, SHAPES_HOST, out_dir)
    out, err = proc.communicate(timeout=600)
    line = [x for x in out.splitlines() if x.startswith("REPORT ")]
    assert line, err[-3000:]
    report = json.loads(line[0][len("REPORT "):])
    assert len(report) == 15
    assert [k for k, ok in report.items() if not ok] == []


def test_unactivated_virtual_environment_runs_children_with_its_own_interpreter(tmp_path, monkeypatch):
    # On the search path a python3 that is not this environment's; no variable names an interpreter.
    fake_bin = tmp_path / "bin"
    fake_bin.mkdir()
    fake = fake_bin / "python3"
    fake.write_text("#!/bin/sh\necho not the caller's interpreter >&2\nexit 1\n")
    fake.chmod(0o755)
    for var in ("PYTHON_INTERPRETER", "CONDA_PREFIX", "VIRTUAL_ENV"):
        monkeypatch.delenv(var, raising=False)
    monkeypatch.setenv("PATH", f"{fake_bin}:/usr/bin:/bin")
    out = quelvan.run_pools_queue(lambda d, c: [1.0], [[20240102, "000001"]], 1, str(tmp_path / "b.bin"), 1)
    assert out[0, 3] == 1.0
