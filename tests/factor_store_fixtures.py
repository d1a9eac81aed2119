"""Hand-built columnar factor stores: the byte layout written independently of the module, so
tests check the reader against the format rather than against our own writer."""
import os
import struct

import numpy as np
import pyarrow as pa

NAN_BITS = 0x7FC00000


def _chunk(rows, names, dates, codes, compress):
    k, F = len(rows), len(names)
    date_ids = [dates.setdefault(r[0], len(dates)) for r in rows]
    code_ids = [codes.setdefault(r[1], len(codes)) for r in rows]
    payload = struct.pack(f"<{k}I", *date_ids) + struct.pack(f"<{k}I", *code_ids)
    for j in range(F):
        col = np.array([r[2][j] if j < len(r[2]) else np.nan for r in rows], dtype="<f4")
        payload += col.tobytes()
    if compress:
        packed = pa.Codec("zstd").compress(payload, asbytes=True)
        return struct.pack("<II", len(packed), k) + packed
    return struct.pack("<II", 0, k) + payload


def write_store(path, names, batches, compress=False):
    """batches: lists of (date, code, values); one chunk per batch (compressed when asked)."""
    os.makedirs(path, exist_ok=True)
    dates, codes = {}, {}
    body = b"".join(_chunk(b, names, dates, codes, compress) for b in batches)
    total = sum(len(b) for b in batches)
    header = b"QVFBINV5" + struct.pack("<IQIIIIQ", 5, total, len(names), len(batches), len(dates), len(codes), 0)
    header += b"\0" * (64 - len(header))
    with open(os.path.join(path, "factors.colblk"), "wb") as f:
        f.write(header + body)
    idx = b"QVFBIDX5" + struct.pack("<IIIIQ", 5, len(names), len(dates), len(codes), 0) + b"\0" * 32
    for n in names:
        b = n.encode()
        idx += struct.pack("<H", len(b)) + b
    idx += struct.pack(f"<{len(dates)}q", *dates)
    for c in codes:
        idx += c.encode()[:15].ljust(16, b"\0")
    with open(os.path.join(path, "factors.idx"), "wb") as f:
        f.write(idx)
    return path


def header(path):
    with open(os.path.join(path, "factors.colblk"), "rb") as f:
        h = f.read(64)
    magic, version, total, F, chunks, nd, ns, proj = struct.unpack("<8sIQIIIIQ", h[:44])
    return dict(total=total, factors=F, chunks=chunks, dates=nd, stocks=ns, projection_offset=proj)
