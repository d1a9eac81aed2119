"""Conversions that meet hostile Python objects: sequences changed while their elements are converted, paths
with NUL bytes, and the texts of OverflowError and MemoryError."""
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import quelvan
from backup_fixtures import sample_rows, v3_file


class ClearsOnFloat:
    """An element whose __float__ empties (or grows) the list it sits in."""

    def __init__(self, owner, grow=False):
        self.owner, self.grow = owner, grow

    def __float__(self):
        if self.grow:
            self.owner.extend([1.0] * 1000)
        else:
            self.owner.clear()
        return 1.0


class ClearsOnIndex:
    def __init__(self, owner):
        self.owner = owner

    def __index__(self):
        self.owner.clear()
        return 0


def floats_with(hook_at, **kw):
    seq = [float(k) for k in range(64)]
    seq[hook_at] = ClearsOnFloat(seq, **kw)
    return seq


SEQUENCE_CALLS = {
    "min_range_loop": lambda s: quelvan.min_range_loop(s),
    "max_range_loop": lambda s: quelvan.max_range_loop(s),
    "hmm_trend_prediction": lambda s: quelvan.hmm_trend_prediction(s),
    "rolling_window_stat times": lambda s: quelvan.rolling_window_stat(s, [1.0] * 64, 1.0, "mean", True),
    "rolling_window_stat values": lambda s: quelvan.rolling_window_stat([1.0] * 64, s, 1.0, "mean", True),
}


@pytest.mark.parametrize("name", SEQUENCE_CALLS)
@pytest.mark.parametrize("hook_at, grow", [(3, False), (63, False), (10, True), (63, True)])
def test_a_list_changed_by_its_own_element_is_a_runtime_error(name, hook_at, grow):
    with pytest.raises(RuntimeError, match="^the sequence changed size during conversion$"):
        SEQUENCE_CALLS[name](floats_with(hook_at, grow=grow))


def test_an_integer_list_cleared_by_index_is_a_runtime_error(tmp_path):
    data = np.arange(12.0).reshape(4, 3)
    keys = [0, 1]
    keys[0] = ClearsOnIndex(keys)
    with pytest.raises(RuntimeError, match="changed size"):
        quelvan.fast_merge(data, data, keys, [0, 1])
    path = tmp_path / "b.v3"
    path.write_bytes(v3_file(sample_rows(5, 2), 2))
    dates = [20240102, 20240103, 20240104]
    dates[1] = ClearsOnIndex(dates)
    with pytest.raises(RuntimeError, match="changed size"):
        quelvan.query_backup_fast(str(path), dates=dates)


@pytest.mark.parametrize("runner", ["queue", "date_only", "simple"])
def test_runner_task_lists_changed_during_conversion_are_refused_before_any_work(tmp_path, runner):
    if runner == "date_only":
        dates = [20240102, 20240103]
        dates[0] = ClearsOnIndex(dates)
        call = lambda: quelvan.run_pools_queue_date_only(len, dates, 1, str(tmp_path / "b.bin"), 1)
    else:
        tasks = [[20240102, "000001"], [20240103, "000002"]]

        class ClearsOnStr:  # the simple runner takes str() of the date
            def __str__(self):
                tasks.clear()
                return "20240102"

        tasks[0][0] = ClearsOnIndex(tasks) if runner == "queue" else ClearsOnStr()
        call = (lambda: quelvan.run_pools_queue(len, tasks, 1, str(tmp_path / "b.bin"), 1)) if runner == "queue" \
            else (lambda: quelvan.run_pools_simple(len, tasks, 1, str(tmp_path / "s.log")))
    with pytest.raises(RuntimeError, match="changed size"):
        call()
    assert list(tmp_path.iterdir()) == []


def test_a_sequence_whose_len_lies_is_an_ordinary_error():
    class Liar:  # claims 2**62 items, has three
        def __len__(self):
            return 2**62

        def __getitem__(self, i):
            if i < 3:
                return 1.0
            raise IndexError

    # list() of it fails the same way in pure Python; never the internal fault
    with pytest.raises(MemoryError, match=r"^min_range_loop\(\): out of memory"):
        quelvan.min_range_loop(Liar())


def test_a_second_thread_resizing_the_list_never_crashes():
    # In a child: without held references this segfaults or corrupts the heap.
    code = textwrap.dedent("""
        import sys, threading, time
        import quelvan
        sys.setswitchinterval(1e-6)

        class Slow:
            def __float__(self):
                time.sleep(0)  # lets the other thread run mid-conversion
                return 1.5

        shared = [Slow() for _ in range(200)]
        stop = False

        def churn():
            while not stop:
                del shared[100:]
                shared.extend(Slow() for _ in range(100))
                shared[:] = [Slow() for _ in range(200)]

        t = threading.Thread(target=churn)
        t.start()
        outcomes = set()
        for _ in range(400):
            for fn in (quelvan.min_range_loop, quelvan.max_range_loop):
                try:
                    fn(shared)
                    outcomes.add("ok")
                except RuntimeError as e:
                    assert str(e) == "the sequence changed size during conversion", e
                    outcomes.add("changed")
        stop = True
        t.join()
        print(sorted(outcomes))
    """)
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=300)
    assert r.returncode == 0, r.stderr[-2000:]
    assert "changed" in r.stdout


@pytest.fixture
def backup(tmp_path):
    path = tmp_path / "x.v3"
    path.write_bytes(v3_file(sample_rows(5, 2), 2))
    return path


def tail_candidate_args(p, out, nul_at, factor_paths):
    """Arguments of the tail candidate runs: every path names p or out, the one at `nul_at` gets a NUL byte."""
    args = [["f"], factor_paths, [20240102], ["000001"], [1], False, 1, 1, out, p, p, p, p, p, p, p, 20240102]
    if nul_at != 1:
        args[nul_at] = args[nul_at] + "\0/x"
    return args


@pytest.mark.parametrize("call", [
    lambda p, out: quelvan.query_backup(p + "\0junk"),
    lambda p, out: quelvan.query_backup_fast(p + "\0junk"),
    lambda p, out: quelvan.query_backup_single_column(p + "\0junk", 0),
    lambda p, out: quelvan.query_backup_columns_range_with_filter(p + "\0", 0, 1),
    lambda p, out: quelvan.convert_backup_v3_to_v4(p + "\0", out),
    lambda p, out: quelvan.convert_backup_v3_to_v4(p, out + "\0.tmp"),
    lambda p, out: quelvan.build_backup_column_block_cache_single_thread(p + "\0"),
    lambda p, out: quelvan.query_backup_codebook_cached(p + "\0"),
    lambda p, out: quelvan.query_backup_single_column_compact_cached_from_cache_dir(p + ".colblk_cache_v2\0", 0),
    lambda p, out: quelvan.run_pools_queue(len, [[20240102, "000001"]], 1, p + "\0", 1),
    lambda p, out: quelvan.run_pools_queue_date_only(len, [20240102], 1, p + "\0", 1),
    lambda p, out: quelvan.run_pools_simple(len, [[20240102, "000001"]], 1, p + "\0.log"),
    lambda p, out: quelvan.factor_store_v5_info(out + "\0x"),
    lambda p, out: quelvan.factor_store_v5_open(out + "\0x", ["f"]),
    lambda p, out: quelvan.factor_store_v5_export_factors_parquet(out, out + "\0x", ["f"]),
    lambda p, out: quelvan.batch_factor_neutralization_io_optimized(p, out + "\0x", out),
    lambda p, out: quelvan.batch_factor_neutralization_io_optimized(p, out, out + "\0x"),
    lambda p, out: quelvan.tail_v4_neutralize_block_exact(p + "\0x", [20240102], ["000001"], np.ones((1, 1))),
    lambda p, out: quelvan.TailV5LegacyStyleData(p + "\0x"),
    lambda p, out: quelvan.tail_v4_run_candidates(*tail_candidate_args(p, out, 1, [p + "\0/x"])),
    lambda p, out: quelvan.tail_v5_run_candidates(*tail_candidate_args(p, out, 10, [p])),
    lambda p, out: quelvan.tail_v4_run_fulltest_queue("v", [], [], out, out, out, p, python_path=p + "\0x"),
    lambda p, out: quelvan.tail_v5_run_fulltest_queue("v", [], [], out + "\0x", out, out, p),
])
def test_a_path_with_a_nul_byte_is_refused_not_cut(backup, tmp_path, call):
    before = sorted(tmp_path.iterdir())
    with pytest.raises(ValueError, match="^embedded null byte$"):
        call(str(backup), str(tmp_path / "out.v4"))
    assert sorted(tmp_path.iterdir()) == before  # nothing read, nothing written


@pytest.mark.parametrize("call, text", [
    (lambda: quelvan.sum_as_string(-1, 0), "can't convert negative int to unsigned"),
    (lambda: quelvan.sum_as_string(0, 2**64), "int too large to convert to a 64-bit unsigned integer"),
    (lambda: quelvan.dct_1d(np.ones(3), -1), "can't convert negative int to unsigned"),
    (lambda: quelvan.dct_2d(np.ones((3, 3)), 2**64), "int too large to convert to a 64-bit unsigned integer"),
    (lambda: quelvan.hmm_trend_prediction([1.0] * 50, window=-1), "can't convert negative int to unsigned"),
    (lambda: quelvan.fast_merge(np.ones((2, 2)), np.ones((2, 2)), [-1], [0]), "can't convert negative int to unsigned"),
])
def test_overflow_errors_pass_unchanged_without_the_argument_prefix(call, text):
    with pytest.raises(OverflowError) as info:
        call()
    assert type(info.value) is OverflowError and str(info.value) == text


def test_an_overflow_subclass_from_index_passes_unchanged():
    class MyOverflow(OverflowError):
        pass

    class Bad:
        def __index__(self):
            raise MyOverflow("mine")

    with pytest.raises(MyOverflow, match="^mine$"):
        quelvan.sum_as_string(Bad(), 1)


@pytest.mark.parametrize("call", [
    lambda: quelvan.dct_1d(np.ones(3), 2**59),
    lambda: quelvan.dct_1d(np.ones(3), 2**63),
    lambda: quelvan.dct_2d(np.ones((3, 4)), 2**59),
    lambda: quelvan.dct_2d(np.ones((3, 2**20)), 2**50),
])
def test_dct_results_too_large_say_what_could_not_be_allocated(call):
    with pytest.raises(MemoryError, match=r"^内存分配失败: DCT 结果数组.* 字节 \("):
        call()


def test_memory_errors_under_an_address_space_limit_carry_a_text():
    # k = 2**31 asks for 16 GiB: under a 4 GiB limit the allocation itself fails.
    code = textwrap.dedent("""
        import resource
        import numpy as np
        import quelvan
        resource.setrlimit(resource.RLIMIT_AS, (4 * 1024**3, 4 * 1024**3))
        huge = np.lib.stride_tricks.as_strided(np.zeros(1), shape=(2**36,), strides=(0,))  # 512 GiB, no memory
        for call in (lambda: quelvan.dct_1d(np.ones(3), 2**31), lambda: quelvan.dct_2d(np.ones((3, 2)), 2**31),
                     lambda: quelvan.dct_1d(huge, 1), lambda: quelvan.rolling_volatility(huge, 1, 1)):
            try:
                call()
            except MemoryError as e:
                print("MemoryError:", e)
    """)
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stderr[-2000:]
    lines = r.stdout.splitlines()
    assert lines == [
        "MemoryError: 内存分配失败: DCT 结果数组, 2147483648 × 8 字节 (17179869184 字节)",
        "MemoryError: 内存分配失败: DCT 结果数组, 4294967296 × 8 字节 (34359738368 字节)",
        "MemoryError: 内存分配失败: DCT 输入序列, 68719476736 × 8 字节 (549755813888 字节)",
        # no buffer of its own named: the function is
        "MemoryError: rolling_volatility(): out of memory (a buffer for the call's data or result could not be "
        "allocated)",
    ]


@pytest.mark.parametrize("mode", ["thread", "multiprocess"])
@pytest.mark.parametrize("n_jobs", [4097, 2**31, 2**62, 2**64 - 1])
def test_pipeline_worker_counts_beyond_the_limit_are_refused_before_any_starts(tmp_path, mode, n_jobs):
    backup = tmp_path / "b.bin"
    with pytest.raises(ValueError, match=rf"^n_jobs 不能超过 4096（收到 {n_jobs}）$"):
        quelvan.run_factor_pipeline("observable_order", [[20240102, "000001"]], n_jobs, str(backup), 3, [20240102],
                                    mode=mode)
    assert sorted(tmp_path.iterdir()) == []
