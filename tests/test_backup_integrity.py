"""Damaged backup files and caches are errors, never data; builds and conversions destroy
nothing and leave nothing behind, also across processes."""
import glob
import os
import re
import signal
import stat
import struct
import subprocess
import sys
import textwrap
import time

import numpy as np
import pytest

import quelvan
from backup_fixtures import header, sample_rows, v3_file, v3_row, v4_file

N = 4
ROWS = sample_rows(30, N, codes=["600000", "000001", "300750", "830799"])


def quiet_convert(src, dst, batch):
    """convert_backup_v3_to_v4 with its report kept off the test output."""
    saved = os.dup(2)
    with open(os.devnull, "w") as null:
        os.dup2(null.fileno(), 2)
        try:
            return quelvan.convert_backup_v3_to_v4(src, dst, batch)
        finally:
            os.dup2(saved, 2)
            os.close(saved)


def written_v4(tmp_path, rows=ROWS, n=N, batch=10, name="b.bin"):
    """A version-4 file as the system writes it (through the converter)."""
    v3 = tmp_path / (name + ".v3")
    v3.write_bytes(v3_file(rows, n))
    out = str(tmp_path / name)
    quiet_convert(str(v3), out, batch)
    v3.unlink()
    return out


def every_reader(path):
    """The rows each reader returns, as comparable values (exceptions propagate)."""
    fast = quelvan.query_backup_fast(path)
    single = quelvan.query_backup_single_column(path, 1)
    return [
        quelvan.query_backup(path).tolist(),
        [fast[k].tolist() for k in ("date", "code", "timestamp", "factors")],
        quelvan.query_backup_factor_only(path, 2).tolist(),
        [single[k].tolist() for k in ("date", "code", "factor")],
    ]


# ---------------------------------------------------------------- header consistency

@pytest.mark.parametrize("version", [3, 4])
def test_record_size_that_disagrees_with_the_factor_count_is_refused(tmp_path, version):
    path = tmp_path / "b.bin"
    if version == 3:
        data = bytearray(v3_file(ROWS, N))
    else:
        data = bytearray(open(written_v4(tmp_path, name="w.bin"), "rb").read())
    for n in (N - 1, N + 1):  # one damaged byte of factor_count, record_size left as written
        data[24:28] = struct.pack("<I", n)
        path.write_bytes(bytes(data))
        with pytest.raises(ValueError, match="Record size mismatch: header says %d, calculated %d" % (36 + 4 * N, 36 + 4 * n)):
            quelvan.query_backup(str(path))
        with pytest.raises(ValueError, match="Record size mismatch"):
            quelvan.query_backup_fast(str(path))
        with pytest.raises(ValueError, match="记录大小不匹配"):
            quelvan.query_backup_single_column(str(path), 0)


@pytest.mark.parametrize("fn, args, message", [
    (quelvan.query_backup, (), "Unsupported backup file version: 7"),
    (quelvan.query_backup_fast, (), "Unsupported backup file version: 7"),
    (quelvan.query_backup_factor_only, (0,), "不支持的备份文件版本 7"),
    (quelvan.query_backup_factor_only_ultra_fast, (0,), "不支持的备份文件版本 7"),
    (quelvan.query_backup_single_column, (0,), "不支持的备份文件版本 7"),
    (quelvan.query_backup_columns_range_with_filter, (0, 0), "不支持的备份文件版本 7"),
])
def test_unknown_version_with_no_records_is_still_an_unknown_version(tmp_path, fn, args, message):
    path = tmp_path / "b.bin"
    path.write_bytes(header(7, 0, 36 + 4 * N, N))
    with pytest.raises(ValueError, match=message):
        fn(str(path), *args)


# ---------------------------------------------------------------- checksums

def test_row_checksums_are_verified(tmp_path):
    data = bytearray(v3_file(ROWS, N))
    rs = 36 + 4 * N
    at = 64 + 17 * rs + 32 + 4  # factor 1 of row 17, checksum left as it was
    data[at] ^= 0x01
    path = tmp_path / "b.bin"
    path.write_bytes(bytes(data))
    with pytest.raises(ValueError, match="Checksum mismatch in record 17"):
        quelvan.query_backup(str(path))
    with pytest.raises(ValueError, match="Checksum mismatch in record 17"):
        quelvan.query_backup_fast(str(path), dates=[ROWS[0][0]])
    for fn in (quelvan.query_backup_factor_only, quelvan.query_backup_single_column):
        with pytest.raises(ValueError, match="记录 17 校验和不匹配"):
            fn(str(path), 0)
    # the same row inside a version-4 chunk (a frame without content checksum)
    batches = [[(d, c, t, f) for d, c, t, f in ROWS[i:i + 10]] for i in range(0, 30, 10)]
    v4 = bytearray(v4_file(batches, N))
    body = bytes(v4)
    # rebuild chunk 1 with row 17 damaged
    rows_raw = [bytearray(v3_row(*r)) for r in ROWS[10:20]]
    rows_raw[7][32 + 4] ^= 0x01
    from backup_fixtures import zstd_compress
    chunks = []
    for i, batch in enumerate(batches):
        raw = b"".join(rows_raw) if i == 1 else b"".join(v3_row(*r) for r in batch)
        frame = zstd_compress(bytes(raw))
        chunks.append(struct.pack("<II", len(frame), len(batch)) + frame)
    path.write_bytes(body[:64] + b"".join(chunks))
    with pytest.raises(ValueError, match="Checksum mismatch in record 17"):
        quelvan.query_backup(str(path))
    with pytest.raises(ValueError, match="校验和不匹配"):
        quelvan.build_backup_column_block_cache_single_thread(str(path))


def test_bit_flips_in_written_chunks_never_come_back_as_data(tmp_path):
    path = written_v4(tmp_path, batch=30)
    good = open(path, "rb").read()
    expected = every_reader(path)
    frame_start, frame_len = 72, struct.unpack_from("<I", good, 64)[0]
    damaged = tmp_path / "d.bin"
    wrong = []
    for byte in range(frame_start, frame_start + frame_len):
        for bit in range(8):
            data = bytearray(good)
            data[byte] ^= 1 << bit
            damaged.write_bytes(bytes(data))
            try:
                got = every_reader(str(damaged))
            except ValueError:
                continue
            if got != expected:
                wrong.append((byte, bit))
    assert wrong == []


def test_bit_flips_in_cache_blocks_never_come_back_as_data(tmp_path):
    path = written_v4(tmp_path, rows=sample_rows(300, 3), n=3, batch=100)
    info = quelvan.build_backup_column_block_cache_single_thread(path, 2)
    cache = info["cache_dir"]
    expected = [quelvan.query_backup_single_column_compact_cached_from_cache_dir(cache, c)["factor"].tolist()
                for c in range(3)]
    wrong = []
    for g, cols in ((0, (0, 1)), (1, (2,))):
        block = os.path.join(cache, "blk_%03d.bin" % g)
        good = open(block, "rb").read()
        step = max(1, len(good) // 400)  # about 400 positions per block, every bit of each
        for byte in range(8, len(good), step):
            for bit in range(8):
                data = bytearray(good)
                data[byte] ^= 1 << bit
                with open(block, "wb") as f:
                    f.write(data)
                for c in cols:
                    try:
                        got = quelvan.query_backup_single_column_compact_cached_from_cache_dir(cache, c)["factor"]
                    except ValueError:
                        continue
                    if got.tolist() != expected[c]:
                        wrong.append((g, byte, bit, c))
        with open(block, "wb") as f:
            f.write(good)
    assert wrong == []



@pytest.mark.parametrize("damage, exc, message", [
    ("not a frame", OSError, "zstd 解压失败: Unknown frame descriptor"),
    ("frame cut short", OSError, "zstd 解压失败: "),
    ("empty data", ValueError, "chunk 0 的记录数 5 超出其压缩数据可容纳的大小"),
    ("frame too small for its count", ValueError, "chunk 0 的记录数 5 超出其压缩数据可容纳的大小"),
])
def test_cache_build_tells_undecodable_chunks_from_counts_a_frame_cannot_hold(tmp_path, damage, exc, message):
    from backup_fixtures import zstd_compress
    raw = b"".join(v3_row(*r) for r in ROWS[:5])
    data = {
        "not a frame": b"these bytes are no zstd frame",
        "frame cut short": zstd_compress(raw)[:-6],
        "empty data": b"",
        "frame too small for its count": zstd_compress(raw[:3 * (36 + 4 * N)]),
    }[damage]
    path = tmp_path / "b.bin"
    path.write_bytes(header(4, 5, 36 + 4 * N, N, 1) + struct.pack("<II", len(data), 5) + data)
    with pytest.raises(exc) as info:
        quelvan.build_backup_column_block_cache_single_thread(str(path))
    assert str(info.value).startswith(message)
    assert os.listdir(tmp_path) == ["b.bin"]


def test_factor_store_rows_the_header_counts_must_decode(tmp_path):
    """A compressed chunk within the counted rows that does not decode is an error, never a
    matrix with those rows missing; bytes after the counted rows (an append cut short) are not
    rows and are passed over."""
    from factor_store_fixtures import write_store
    batches = [[(20240102, "600000", [1.0])], [(20240103, "000001", [2.0])]]
    store = write_store(str(tmp_path / "s"), ["alpha"], batches, compress=True)
    colblk = os.path.join(store, "factors.colblk")
    good = open(colblk, "rb").read()
    first = 64 + 8 + struct.unpack_from("<I", good, 64)[0]  # where chunk 1 starts
    expected = quelvan.factor_store_v5_read_factor(store, 0)["factor"].tolist()
    assert sorted(expected) == [1.0, 2.0]

    open(colblk, "wb").write(good + struct.pack("<II", 999, 1) + b"\x28\xb5")
    assert quelvan.factor_store_v5_read_factor(store, 0)["factor"].tolist() == expected

    damaged = bytearray(good)
    damaged[first + 8:first + 12] = b"XXXX"  # chunk 1's frame magic
    open(colblk, "wb").write(bytes(damaged))
    with pytest.raises(OSError, match="colblk 损坏: 位置 %d 的 chunk 解压失败" % first):
        quelvan.factor_store_v5_read_factor(store, 0)


# ---------------------------------------------------------------- cache build

def cache_files(cache):
    return {name: open(os.path.join(cache, name), "rb").read() for name in sorted(os.listdir(cache))}


def leftovers(tmp_path):
    return sorted(p for p in os.listdir(tmp_path) if ".quelvan-tmp." in p)


def test_failed_rebuild_keeps_the_good_cache(tmp_path):
    path = written_v4(tmp_path)
    cache = quelvan.build_backup_column_block_cache_single_thread(path)["cache_dir"]
    before = cache_files(cache)
    good = open(path, "rb").read()

    # a damaged backup: refused before the cache is touched
    data = bytearray(good)
    data[24:28] = struct.pack("<I", N + 1)
    open(path, "wb").write(bytes(data))
    with pytest.raises(ValueError, match="记录大小不匹配"):
        quelvan.build_backup_column_block_cache_single_thread(path, 32, True)
    assert cache_files(cache) == before

    # a backup whose damage shows only while its rows are read
    rows = [list(r) for r in ROWS]
    raw = bytearray(v3_file(rows, N))
    raw[64 + 29 * (36 + 4 * N) + 32] ^= 0x40
    open(path, "wb").write(bytes(raw))
    with pytest.raises(ValueError, match="校验和不匹配"):
        quelvan.build_backup_column_block_cache_single_thread(path, 32, True)
    assert cache_files(cache) == before

    # a missing backup
    os.remove(path)
    with pytest.raises(FileNotFoundError):
        quelvan.build_backup_column_block_cache_single_thread(path, 32, True)
    assert cache_files(cache) == before
    assert leftovers(tmp_path) == []

    # the old cache still answers for its rows
    got = quelvan.query_backup_single_column_compact_cached_from_cache_dir(cache, 1)["factor"]
    assert sorted(got.tolist()) == sorted(r[3][1] for r in ROWS)


def test_paths_that_are_not_backup_files_create_no_cache_directory(tmp_path):
    fifo = tmp_path / "pipe"
    os.mkfifo(fifo)
    directory = tmp_path / "dir"
    directory.mkdir()
    before = sorted(os.listdir(tmp_path))
    for bad in (fifo, directory):
        with pytest.raises(OSError, match="无法打开备份文件"):
            quelvan.build_backup_column_block_cache_single_thread(str(bad))
    assert sorted(os.listdir(tmp_path)) == before


def test_rebuild_replaces_the_cache_whole(tmp_path):
    path = written_v4(tmp_path)
    cache = quelvan.build_backup_column_block_cache_single_thread(path, 1)["cache_dir"]
    assert len([n for n in os.listdir(cache) if n.startswith("blk_")]) == N
    info = quelvan.build_backup_column_block_cache_single_thread(path, 3, True)
    assert info["rebuilt"] and info["block_cols"] == 3
    assert sorted(n for n in os.listdir(cache) if n.startswith("blk_")) == ["blk_000.bin", "blk_001.bin"]
    assert leftovers(tmp_path) == []


def test_counts_are_checked_against_the_file_before_memory_is_reserved(tmp_path):
    """A 1 KB version-4 file whose chunk claims 400 million rows: refused, nothing reserved."""
    raw = b"".join(v3_row(*r) for r in ROWS[:3])
    from backup_fixtures import zstd_compress
    frame = zstd_compress(raw)
    claimed = 400_000_000
    data = header(4, claimed, 36 + 4 * N, N, 1) + struct.pack("<II", len(frame), claimed) + frame
    data += bytes(1024 - len(data))
    path = tmp_path / "big.bin"
    path.write_bytes(data)
    code = textwrap.dedent("""
        import resource, sys
        resource.setrlimit(resource.RLIMIT_AS, (3 << 30, 3 << 30))
        import quelvan
        try:
            quelvan.build_backup_column_block_cache_single_thread(sys.argv[1])
        except ValueError as e:
            print("ValueError", e)
        except MemoryError as e:
            print("MemoryError", e)
    """)
    out = subprocess.run([sys.executable, "-c", code, str(path)], capture_output=True, text=True, timeout=120)
    assert out.stdout.startswith("ValueError"), out.stdout + out.stderr
    assert "超出其压缩数据可容纳的大小" in out.stdout
    assert not os.path.exists(str(path) + ".colblk_cache_v2")


APPENDER = textwrap.dedent("""
    import glob, os, struct, sys, time
    sys.path.insert(0, sys.argv[3])
    from backup_fixtures import v3_row, zstd_compress
    path, n = sys.argv[1], int(sys.argv[2])
    deadline = time.time() + 120
    while not glob.glob(glob.escape(path) + ".colblk_cache_v2.quelvan-tmp.*"):
        if time.time() > deadline:
            sys.exit("no build seen")
        time.sleep(0.0005)
    # append one chunk the way the writer does: chunk first, then the counts
    raw = v3_row(20991231, "999999", 1, [1.0] * n)
    frame = zstd_compress(raw)
    with open(path, "r+b") as f:
        head = f.read(64)
        rc, = struct.unpack_from("<Q", head, 12)
        cc, = struct.unpack_from("<I", head, 28)
        f.seek(0, 2)
        f.write(struct.pack("<II", len(frame), 1) + frame)
        f.seek(12); f.write(struct.pack("<Q", rc + 1))
        f.seek(28); f.write(struct.pack("<I", cc + 1))
    print("appended", flush=True)
""")


def test_rows_appended_by_another_process_during_a_build_leave_the_cache_stale(tmp_path):
    n = 40
    rows = sample_rows(60_000, n, codes=["%06d" % i for i in range(3000)])
    path = written_v4(tmp_path, rows=rows, n=n, batch=5000)
    here = os.path.dirname(os.path.abspath(__file__))
    child = subprocess.Popen([sys.executable, "-c", APPENDER, path, str(n), here], stdout=subprocess.PIPE, text=True)
    try:
        # a budget of 0 writes one block per pass: a build long enough for the append to land in it
        info = quelvan.build_backup_column_block_cache_single_thread(path, 1, True, 0)
        built_at = time.time()
        out, _ = child.communicate(timeout=120)
    finally:
        if child.poll() is None:
            child.kill()
    assert out.strip() == "appended"
    assert info["rebuilt"] and info["record_count"] == 60_000
    assert os.path.getmtime(path) <= built_at  # the append landed before the build returned
    # the cache holds the rows counted when the build began, so it must not look valid
    # for the grown file: the next query rebuilds and sees the appended row
    with pytest.raises(FileNotFoundError, match="缓存不存在或已失效"):
        quelvan.query_backup_single_column_compact_cached(path, 0, False)
    again = quelvan.build_backup_column_block_cache_single_thread(path)
    assert again["rebuilt"] and again["record_count"] == 60_001


# ---------------------------------------------------------------- memory and leftovers

RSS_PROBE = textwrap.dedent("""
    import sys
    import numpy as np
    import quelvan
    def rss():
        with open("/proc/self/statm") as f:
            return int(f.read().split()[1]) * 4096
    path = sys.argv[1]
    quelvan.query_backup_fast(path, 1, dates=[0])  # loads what a first call loads
    base = rss()
    for _ in range(3):
        kept = len(quelvan.query_backup_fast(path, 4, codes=["000007"])["date"])
    print(rss() - base, kept)
""")


def test_row_scan_scratch_is_released_when_the_call_ends(tmp_path):
    n = 100
    rows = sample_rows(8 * 12_000, n, codes=["%06d" % i for i in range(500)])
    path = written_v4(tmp_path, rows=rows, n=n, batch=12_000)  # 8 chunks of 5 MiB each
    env = dict(os.environ, MALLOC_MMAP_THRESHOLD_="131072")  # freed buffers go back to the system
    out = subprocess.run([sys.executable, "-c", RSS_PROBE, path], capture_output=True, text=True, timeout=300, env=env)
    assert out.returncode == 0, out.stderr
    grown, kept = map(int, out.stdout.split())
    assert kept == len([r for r in rows if r[1] == "000007"])
    assert grown < 8 << 20, "the process kept %d MiB after the queries" % (grown >> 20)


CONVERT = textwrap.dedent("""
    import os, sys
    os.dup2(os.open(os.devnull, os.O_WRONLY), 2)
    import quelvan
    quelvan.convert_backup_v3_to_v4(sys.argv[1], sys.argv[2], 1000)
""")


def test_killed_conversion_leaves_a_recognisable_temporary_that_the_next_one_removes(tmp_path):
    n = 50
    rows = sample_rows(200_000, n)
    src = tmp_path / "run_v3.bin"
    src.write_bytes(v3_file(rows, n))
    out = str(tmp_path / "run.bin")
    child = subprocess.Popen([sys.executable, "-c", CONVERT, str(src), out])
    pattern = glob.escape(out) + ".quelvan-tmp.%d.*" % child.pid
    deadline = time.time() + 120
    while not glob.glob(pattern) and child.poll() is None and time.time() < deadline:
        time.sleep(0.0005)
    os.kill(child.pid, signal.SIGKILL)
    child.wait()
    stale = glob.glob(pattern)
    assert len(stale) == 1 and not os.path.exists(out)
    # a temporary of a process that still runs is not touched
    live = out + ".quelvan-tmp.%d.0" % os.getppid()
    open(live, "wb").close()
    assert quiet_convert(str(src), out, 50_000) == 200_000
    assert not os.path.exists(stale[0])
    assert os.path.exists(live)
    assert sorted(os.listdir(tmp_path)) == sorted(["run_v3.bin", "run.bin", os.path.basename(live)])


def test_cache_blocks_still_decode_to_the_row_major_payload(tmp_path):
    """Column copies ride in skippable frames: a plain zstd decoder sees only the payload, and
    blocks written as one frame (before the copies existed) read the same."""
    from backup_fixtures import zstd_compress, zstd_decompress
    rows = sample_rows(500, 5)
    path = written_v4(tmp_path, rows=rows, n=5, batch=200)
    cache = quelvan.build_backup_column_block_cache_single_thread(path, 3)["cache_dir"]
    before = [quelvan.query_backup_single_column_compact_cached_from_cache_dir(cache, c)["factor"] for c in range(5)]
    for g, cols in ((0, range(0, 3)), (1, range(3, 5))):
        block = os.path.join(cache, "blk_%03d.bin" % g)
        data = open(block, "rb").read()
        length, = struct.unpack_from("<Q", data, 0)
        assert data[8:12] == struct.pack("<I", 0x184D2A5E)  # a skippable frame comes first
        payload = np.frombuffer(zstd_decompress(data[8:], length), dtype="<f4").reshape(500, len(cols))
        for p, c in enumerate(cols):
            np.testing.assert_array_equal(payload[:, p].astype(np.float64), before[c])
        with open(block, "wb") as f:  # the same block as a single frame
            f.write(struct.pack("<Q", length) + zstd_compress(payload.tobytes(), 9))
    for c in range(5):
        got = quelvan.query_backup_single_column_compact_cached_from_cache_dir(cache, c)["factor"]
        np.testing.assert_array_equal(got, before[c])


def test_damage_to_the_row_index_or_code_dictionary_is_an_error(tmp_path):
    path = written_v4(tmp_path, rows=sample_rows(200, 3, codes=["%06d" % i for i in range(40)]), n=3, batch=50)
    cache = quelvan.build_backup_column_block_cache_single_thread(path, 2)["cache_dir"]
    column = quelvan.query_backup_single_column_compact_cached_from_cache_dir(cache, 1)
    book = quelvan.query_backup_codebook_cached_from_cache_dir(cache)
    for name, read in (("meta.bin", lambda: quelvan.query_backup_single_column_compact_cached_from_cache_dir(cache, 1)),
                       ("dict_codes.bin", lambda: quelvan.query_backup_codebook_cached_from_cache_dir(cache))):
        target = os.path.join(cache, name)
        good = open(target, "rb").read()
        for byte in range(0, len(good), max(1, len(good) // 50)):
            data = bytearray(good)
            data[byte] ^= 0x01
            open(target, "wb").write(bytes(data))
            with pytest.raises(ValueError, match=name + " 的校验和与 manifest 记录不符"):
                read()
        open(target, "wb").write(good)
    # a manifest of only its 60 bytes (caches built before the hashes existed) still reads
    manifest = os.path.join(cache, "manifest.bin")
    open(manifest, "r+b").truncate(60)
    again = quelvan.query_backup_single_column_compact_cached_from_cache_dir(cache, 1)
    for key in column:
        np.testing.assert_array_equal(again[key], column[key])
    assert quelvan.query_backup_codebook_cached_from_cache_dir(cache) == book


# ---------------------------------------------------------------- what a rename may replace

def special_node(tmp_path, kind):
    """A node of `kind` at a fresh path; a regular file holding b"keep" stands behind the links."""
    path = str(tmp_path / ("node_" + kind))
    if kind == "fifo":
        os.mkfifo(path)
    elif kind == "device":
        if os.geteuid() != 0:
            pytest.skip("creating a device node needs root")
        os.mknod(path, 0o600 | stat.S_IFCHR, os.makedev(1, 3))  # a private null device
    elif kind == "symlink":
        victim = tmp_path / "victim"
        victim.write_bytes(b"keep")
        os.symlink(victim, path)
    elif kind == "dangling symlink":
        os.symlink(tmp_path / "nowhere", path)
    elif kind == "directory":
        os.mkdir(path)
    return path


def node_state(tmp_path):
    """Names, kinds and link targets under tmp_path, and the bytes of its regular files."""
    state = {}
    for root, dirs, files in os.walk(tmp_path):
        for name in dirs + files:
            p = os.path.join(root, name)
            st = os.lstat(p)
            kind = stat.S_IFMT(st.st_mode)
            state[os.path.relpath(p, tmp_path)] = (
                kind, os.readlink(p) if stat.S_ISLNK(st.st_mode) else None,
                open(p, "rb").read() if stat.S_ISREG(st.st_mode) else st.st_rdev)
    return state


NODE_KINDS = ["fifo", "symlink", "dangling symlink", "directory", "device"]


@pytest.mark.parametrize("kind", NODE_KINDS)
def test_conversion_output_that_is_not_a_regular_file_is_refused(tmp_path, kind):
    src = tmp_path / "src.v3"
    src.write_bytes(v3_file(ROWS, N))
    out = special_node(tmp_path, kind)
    before = node_state(tmp_path)
    with pytest.raises(OSError, match="拒绝替换已存在的.*: " + re.escape(out)):
        quiet_convert(str(src), out, 10)
    assert node_state(tmp_path) == before


@pytest.mark.parametrize("kind", NODE_KINDS + ["regular file"])
def test_cache_path_that_is_not_a_directory_is_refused(tmp_path, kind):
    path = written_v4(tmp_path)
    cache = path + ".colblk_cache_v2"
    if kind == "regular file":
        open(cache, "wb").write(b"keep")
    else:
        os.rename(special_node(tmp_path, kind), cache)
    if kind == "directory":  # an invalid old cache is replaced, as always
        assert quelvan.build_backup_column_block_cache_single_thread(path)["rebuilt"]
        return
    before = node_state(tmp_path)
    with pytest.raises(OSError, match="拒绝替换已存在的.*: " + re.escape(cache)):
        quelvan.build_backup_column_block_cache_single_thread(path, 32, True)
    assert node_state(tmp_path) == before


@pytest.mark.parametrize("kind", NODE_KINDS)
def test_factor_store_export_over_a_special_file_is_refused(tmp_path, kind):
    from factor_store_fixtures import write_store
    store = write_store(str(tmp_path / "store"), ["alpha"], [[(20240102, "600000", [1.0])]])
    out_dir = tmp_path / "out"
    out_dir.mkdir()
    os.rename(special_node(tmp_path, kind), out_dir / "alpha.parquet")
    before = node_state(tmp_path)
    with pytest.raises(OSError, match="拒绝替换已存在的.*alpha.parquet"):
        quelvan.factor_store_v5_export_factors_parquet(store, str(out_dir), ["alpha"])
    assert node_state(tmp_path) == before


@pytest.mark.parametrize("kind", ["fifo", "symlink", "device"])
def test_neutralised_output_over_a_special_file_is_refused(tmp_path, kind, capfd):
    from tail_fixtures import CODES, write_factor, write_style
    write_style(tmp_path / "style.parquet", {20240102: 60})
    fdir, out = tmp_path / "f", tmp_path / "o"
    fdir.mkdir()
    out.mkdir()
    write_factor(fdir / "a.parquet", [20240102], CODES)
    os.rename(special_node(tmp_path, kind), out / "a.parquet")
    before = node_state(tmp_path)
    quelvan.batch_factor_neutralization_io_optimized(str(tmp_path / "style.parquet"), str(fdir), str(out), 1, True)
    err = capfd.readouterr().err
    assert "拒绝替换已存在的" in err and str(out / "a.parquet") in err, err
    assert node_state(tmp_path) == before
