"""The acquisition stream's records as the server writes them, for scripted servers in the tests."""

from __future__ import annotations

import math
import struct

PLAIN_OK = b"HTTP/1.0 200 OK\n\n0\n\n"
SESSION_OK = (b"HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nCache-Control: no-store\r\n"
              b"Connection: close\r\n\r\n0\n\n")


def record(tag: bytes, payload: bytes) -> bytes:
    return tag + struct.pack("<I", len(payload)) + payload


def head(channels=(2, 3), *, version=1, device=0, subdevice=0, range_=0, maxdata=65535, size=2, unit=0,
         convert=0, low=-10.0, high=10.0, rate=1000.0, requested=None, period=None, samples=10, t0=0,
         count=None, extra=b"") -> bytes:
    period = round(1e9 / rate) if period is None else period
    # Field by field, at the offsets the format gives them.
    payload = bytearray(80)
    for offset, code, value in ((0, "H", version), (2, "H", len(channels) if count is None else count),
                                (4, "H", device), (6, "H", subdevice), (8, "H", range_), (12, "I", maxdata),
                                (16, "B", size), (17, "B", unit), (20, "I", convert), (24, "d", low),
                                (32, "d", high), (40, "d", rate), (48, "d", rate if requested is None else requested),
                                (56, "Q", period), (64, "Q", samples), (72, "q", t0)):
        struct.pack_into("<" + code, payload, offset, value)
    payload = bytes(payload)
    return record(b"HEAD", payload + struct.pack(f"<{len(channels)}H", *channels) + extra)


def data(first: int, scans: list[list[int]], *, size=2, n=None, extra=b"") -> bytes:
    code = "H" if size == 2 else "I"
    flat = [s for scan in scans for s in scan]
    body = struct.pack("<QII", first, len(scans) if n is None else n, 0) + struct.pack(f"<{len(flat)}{code}", *flat)
    return record(b"DATA", body + extra)


def lost(first: int, count: int) -> bytes:
    return record(b"LOST", struct.pack("<QQ", first, count))


def end(reason: int, scans: int, lost_: int = 0, text: str = "done") -> bytes:
    return record(b"END ", struct.pack("<IIQQ", reason, 0, scans, lost_) + text.encode())


def sine_raw(k: int, rate: float, maxdata=65535, low=-10.0, high=10.0) -> int:
    """Scan k of the simulated sine as a raw sample (comedi_from_phys rounds to the nearest)."""
    volts = 5 * math.sin(2 * math.pi * k / rate)
    return round((volts - low) / (high - low) * maxdata)
