"""Builders and parsers of backup files for the tests: every layout the readers accept,
including versions 1 to 3 and the headerless layout that the system never writes.

zstd goes through the system's libzstd via ctypes, so the tests need no extra package.
"""
import ctypes
import ctypes.util
import struct

import numpy as np

HEADER = struct.Struct("<8sIQIII32s")

_zstd = ctypes.CDLL(ctypes.util.find_library("zstd") or "libzstd.so.1")
_zstd.ZSTD_compressBound.restype = ctypes.c_size_t
_zstd.ZSTD_compressBound.argtypes = [ctypes.c_size_t]
_zstd.ZSTD_compress.restype = ctypes.c_size_t
_zstd.ZSTD_compress.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int]
_zstd.ZSTD_decompress.restype = ctypes.c_size_t
_zstd.ZSTD_decompress.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_void_p, ctypes.c_size_t]
_zstd.ZSTD_isError.restype = ctypes.c_uint
_zstd.ZSTD_isError.argtypes = [ctypes.c_size_t]


def zstd_compress(raw: bytes, level: int = 3) -> bytes:
    cap = _zstd.ZSTD_compressBound(len(raw))
    out = ctypes.create_string_buffer(cap)
    n = _zstd.ZSTD_compress(out, cap, raw, len(raw), level)
    assert not _zstd.ZSTD_isError(n)
    return out.raw[:n]


def zstd_decompress(frame: bytes, size: int) -> bytes:
    out = ctypes.create_string_buffer(max(size, 1))
    n = _zstd.ZSTD_decompress(out, size, frame, len(frame))
    if _zstd.ZSTD_isError(n) or n != size:
        raise ValueError("frame does not decompress to %d bytes" % size)
    return out.raw[:size]


def header(version, record_count, record_size, factor_count, chunk_count=0, magic=b"QVBACKUP"):
    return HEADER.pack(magic, version, record_count, record_size, factor_count, chunk_count, bytes(32))


def parse_header(data: bytes):
    magic, version, rc, rs, n, cc, _ = HEADER.unpack_from(data, 0)
    return dict(magic=magic, version=version, record_count=rc, record_size=rs, factor_count=n, chunk_count=cc)


def code_field(code: str, width: int) -> bytes:
    b = code.encode()
    return (b + bytes(width))[:width]


def checksum_v3(row: bytes, n: int) -> int:
    date, ts = struct.unpack_from("<Q", row, 0)[0], struct.unpack_from("<Q", row, 24)[0]
    s = (date & 0xFFFFFFFF) + (date >> 32) + sum(row[8:24]) + (ts & 0xFFFFFFFF) + (ts >> 32)
    s += sum(struct.unpack_from("<%dI" % n, row, 32)) if n else 0
    return s & 0xFFFFFFFF


def v3_row(date, code, ts, facs):
    body = struct.pack("<q", date) + code_field(code, 16) + struct.pack("<q", ts)
    body += struct.pack("<%df" % len(facs), *facs)
    return body + struct.pack("<I", checksum_v3(body, len(facs)))


def v2_row(date, code, ts, facs, code_number=0, stored=None, slots=None, code_length=None):
    """A version-2 row of 68 + 8n bytes; with slots=256 a version-1 row."""
    raw = code.encode()
    n = slots if slots is not None else len(facs)
    vals = list(facs) + [0.0] * (n - len(facs))
    b = struct.pack("<qQqII", date, code_number, ts, len(facs) if stored is None else stored,
                    len(raw) if code_length is None else code_length)
    b += (raw + bytes(32))[:32] + struct.pack("<%dd" % n, *vals) + struct.pack("<I", 0xABCD)
    return b


def v1_file(rows, factor_count):
    """rows: (date, code, ts, facs, code_number, stored)."""
    body = b"".join(v2_row(d, c, t, f, cn, st, slots=256) for d, c, t, f, cn, st in rows)
    return header(1, len(rows), 2116, factor_count) + body


def v2_file(rows, n):
    body = b"".join(v2_row(d, c, t, f) for d, c, t, f in rows)
    return header(2, len(rows), 68 + 8 * n, n) + body


def v3_file(rows, n, chunk_count=16):
    body = b"".join(v3_row(d, c, t, f) for d, c, t, f in rows)
    return header(3, len(rows), 36 + 4 * n, n, chunk_count) + body


def v4_file(row_batches, n, level=3):
    """One chunk per batch of rows."""
    chunks = b""
    total = 0
    for batch in row_batches:
        raw = b"".join(v3_row(d, c, t, f) for d, c, t, f in batch)
        frame = zstd_compress(raw, level)
        chunks += struct.pack("<II", len(frame), len(batch)) + frame
        total += len(batch)
    return header(4, total, 36 + 4 * n, n, len(row_batches)) + chunks


def legacy_list(items):
    """items: (date, code, ts, facs) with each row's own factor count."""
    b = struct.pack("<Q", len(items))
    for d, c, t, f in items:
        raw = c.encode() if isinstance(c, str) else c
        b += struct.pack("<qQ", d, len(raw)) + raw + struct.pack("<qQ", t, len(f)) + struct.pack("<%df" % len(f), *f)
    return b


def legacy_block(items):
    payload = legacy_list(items)
    return struct.pack("<Q", len(payload)) + payload


def legacy_file(*blocks):
    return b"".join(legacy_block(b) for b in blocks)


def split_rows(body: bytes, record_size: int, n: int):
    """Decoded (date, code, ts, facs, checksum_ok) of consecutive version-3 rows."""
    out = []
    for off in range(0, len(body), record_size):
        row = body[off:off + record_size]
        date, = struct.unpack_from("<q", row, 0)
        code = row[8:24].split(b"\0", 1)[0].decode("utf-8", "replace")
        ts, = struct.unpack_from("<q", row, 24)
        facs = np.frombuffer(row, dtype="<f4", count=n, offset=32).astype(np.float64)
        cs, = struct.unpack_from("<I", row, 32 + 4 * n)
        out.append((date, code, ts, facs, cs == checksum_v3(row, n)))
    return out


def read_v3(data: bytes):
    h = parse_header(data)
    assert h["magic"] == b"QVBACKUP" and h["version"] == 3
    body = data[64:64 + h["record_count"] * h["record_size"]]
    return h, split_rows(body, h["record_size"], h["factor_count"])


def read_v4(data: bytes):
    """Header, per-chunk row counts and the decoded rows of a version-4 file."""
    h = parse_header(data)
    assert h["magic"] == b"QVBACKUP" and h["version"] == 4
    p, counts, body = 64, [], b""
    for _ in range(h["chunk_count"]):
        size, k = struct.unpack_from("<II", data, p)
        body += zstd_decompress(data[p + 8:p + 8 + size], k * h["record_size"])
        counts.append(k)
        p += 8 + size
    return h, counts, split_rows(body, h["record_size"], h["factor_count"])


def sample_rows(count, n, date0=20240102, codes=None, seed=0):
    """Deterministic (date, code, ts, facs) rows with float32-exact values."""
    rng = np.random.default_rng(seed)
    vals = rng.integers(-10**6, 10**6, size=(count, n)) / 64.0
    out = []
    for i in range(count):
        code = codes[i % len(codes)] if codes else "%06d" % i
        out.append((date0 + i % 3, code, 1700000000000 + i, [float(x) for x in vals[i]]))
    return out
