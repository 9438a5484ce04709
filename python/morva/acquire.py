"""Timed acquisition: the server's clocked samples, read from its binary stream on the main port."""

from __future__ import annotations

import math
import numbers
import socket
import struct
import sys
from array import array
from dataclasses import dataclass
from types import TracebackType
from typing import Any, Iterable, Iterator, Sequence

from .errors import AcquisitionError, CommandFailed, MalformedReply, NoReply, ReplyInterrupted, ReplyTimeout
from .stream import ChannelSpec, channel_text
from .wire import Deadline, connect, wait_time

try:
    import numpy as np
except ImportError:  # values come as array('d') then
    np = None

FUNCTION = "comedi_acquire"
MAX_SAMPLES = 4294967295

# What a server may send before the reader gives up on it: a DATA record holds at most 64 KiB of
# samples, a HEAD 112 bytes; a record 16 times the largest is no record of this server's.
MAX_RECORD_BYTES = 1 << 20
MAX_HEAD_BYTES = 8192
MAX_REFUSAL_BYTES = 65536
MAX_END_TEXT = 4096
# The next record must come within the client's timeout, or three scan periods if longer, but
# not past a minute whatever period the server claims.
MAX_RECORD_GAP = 60.0

PLAIN_HEAD = b"HTTP/1.0 200 OK\n\n"
HEAD_V1 = struct.Struct("<HHHHHHIBBHIddddQQq")  # the 80 bytes of a version-1 header before the channels
# The board's clock counts the period in a u32 of ns.
MAX_PERIOD_NS = 4294967295
UNITS = {0: "V", 1: "mA", 2: "none"}
END_REASONS = {0: "done", 1: "stopped", 2: "overrun", 3: "device error"}


@dataclass(frozen=True)
class Header:
    """What a stream's HEAD record says about its samples."""

    version: int
    channels: tuple[int, ...]
    device: int
    subdevice: int
    range: int
    maxdata: int
    sample_bytes: int
    unit: str
    convert_ns: int
    range_min: float
    range_max: float
    rate: float
    requested: float
    period_ns: int
    samples: int
    t0_ns: int


@dataclass(frozen=True)
class End:
    """How an acquisition ended: ``reason`` 0 done, 1 stopped, 2 overrun, 3 device error (its name
    in ``name``), ``scans`` the scans the board took in all, ``lost`` the scans this reader lost,
    ``text`` the server's words."""

    reason: int
    scans: int
    lost: int
    text: str

    @property
    def name(self) -> str:
        return END_REASONS.get(self.reason, f"reason {self.reason}")


class Block:
    """The scans of one record: ``first`` the index of its first scan, ``t`` their times in
    seconds from scan 0, ``values[k]`` the samples of channel ``k`` in the unit of the range, and
    ``lost`` the scans lost just before this block (0 unless the reader fell behind)."""

    __slots__ = ("first", "t", "values", "lost")

    def __init__(self, first: int, t: Any, values: list[Any], lost: int) -> None:
        self.first = first
        self.t = t
        self.values = values
        self.lost = lost

    def __len__(self) -> int:
        return len(self.t)

    def __repr__(self) -> str:
        return f"<morva.Block scans {self.first}..{self.first + len(self) - 1} of {len(self.values)} channels, " \
               f"lost {self.lost}>"


class Acquisition:
    """N samples per channel of a finished acquisition.

    ``rate`` is the rate the board set (``requested`` the one asked for), ``t`` the exact times of
    the scans received in seconds from scan 0 (``t0_ns``, in ns since 1970, is that scan's time),
    ``values[k]`` the samples of ``channels[k]`` in ``unit``, ``lost`` the number of scans the
    server dropped because this reader fell behind, and ``gaps`` where: ``(first scan, count)``.
    ``t`` and ``values`` are NumPy arrays when NumPy is installed, else ``array('d')``."""

    def __init__(self, header: Header, channels: list[str], t: Any, values: list[Any],
                 gaps: list[tuple[int, int]], end: End | None) -> None:
        self.header = header
        self.channels = channels
        self.t = t
        self.values = values
        self.gaps = gaps
        self.lost = sum(count for _, count in gaps)
        self.end = end

    rate = property(lambda self: self.header.rate, doc="the rate the board set, in scans per second")
    requested = property(lambda self: self.header.requested, doc="the rate asked for")
    period_ns = property(lambda self: self.header.period_ns, doc="the time between two scans in ns")
    t0_ns = property(lambda self: self.header.t0_ns, doc="the time of scan 0 in ns since 1970-01-01 UTC")
    unit = property(lambda self: self.header.unit, doc="'V', 'mA' or 'none'")

    def __len__(self) -> int:
        return len(self.t)

    def __repr__(self) -> str:
        return f"<morva.Acquisition {len(self)} scans of {','.join(self.channels)} at {self.rate:g}/s, " \
               f"lost {self.lost}>"


# ---- arguments


def _rate_text(rate: object) -> tuple[float, str]:
    if isinstance(rate, bool) or not isinstance(rate, numbers.Real):
        raise TypeError(f"rate must be a number, not {type(rate).__name__} {rate!r}")
    value = float(rate)
    if not (math.isfinite(value) and value > 0):
        raise ValueError(f"rate {rate!r} is not a number of samples per second above 0")
    return value, str(int(value)) if value.is_integer() and value < 1e15 else repr(value)


def _whole(value: object, name: str, low: int, high: int, meaning: str) -> int:
    if isinstance(value, bool) or not isinstance(value, numbers.Integral):
        raise TypeError(f"{name} must be a whole number, not {type(value).__name__} {value!r}")
    if not low <= int(value) <= high:
        raise ValueError(f"{name} {value!r} is not {meaning}")
    return int(value)


def _channel_list(channels: Iterable[ChannelSpec]) -> tuple[list[str], int, list[int]]:
    """The channels as texts, their one subdevice and their numbers."""
    if isinstance(channels, (str, bytes)):
        raise TypeError(f"channels must be a list of 'subdevice/channel' texts, not the {type(channels).__name__} "
                        f"{channels!r} (write [{channels!r}])")
    texts = [channel_text(c) for c in channels]
    if not texts:
        raise ValueError("no channel asked for")
    pairs = [tuple(int(x) for x in text.split("/")) for text in texts]
    subdevices = {s for s, _ in pairs}
    if len(subdevices) > 1:
        raise ValueError(f"channels {','.join(texts)} are not all of one subdevice")
    return texts, pairs[0][0], [c for _, c in pairs]


# ---- the reply and its records


class _Connection:
    """One acquisition's connection: a buffer of what came, read within deadlines."""

    def __init__(self, sock: socket.socket) -> None:
        self.sock = sock
        self.buffer = bytearray()
        self.at = 0  # where the unread bytes begin
        self.received = 0

    def available(self) -> int:
        return len(self.buffer) - self.at

    def fill(self, deadline: Deadline, waiting_for: str) -> bool:
        """Reads once more; False at the end of the connection."""
        if deadline.expired():
            raise ReplyTimeout(f"{FUNCTION}: no {waiting_for} within {deadline.seconds:g} s")
        if self.at:
            del self.buffer[:self.at]
            self.at = 0
        self.sock.settimeout(wait_time(deadline))
        try:
            chunk = self.sock.recv(262144)
        except socket.timeout as e:
            if not deadline.expired():
                return True  # a long deadline is waited for in turns
            raise ReplyTimeout(f"{FUNCTION}: no {waiting_for} within {deadline.seconds:g} s") from e
        except OSError as e:
            if self.received == 0:
                raise NoReply(f"{FUNCTION}: the server reset the connection without a reply") from e
            raise ReplyInterrupted(f"{FUNCTION}: the connection was reset in the middle of the stream "
                                   f"({e.strerror or e})", bytes(self.buffer[:256])) from e
        if not chunk:
            return False
        self.received += len(chunk)
        self.buffer += chunk
        return True

    def need(self, count: int, deadline: Deadline, waiting_for: str) -> bool:
        """True once ``count`` unread bytes are there; False when the connection ends first."""
        while self.available() < count:
            if not self.fill(deadline, waiting_for):
                return False
        return True

    def take(self, count: int) -> bytes:
        data = bytes(self.buffer[self.at:self.at + count])
        self.at += count
        return data

    def send(self, data: bytes, deadline: Deadline) -> None:
        self.sock.settimeout(wait_time(deadline))
        try:
            self.sock.sendall(data)
        except socket.timeout as e:
            raise ReplyTimeout(f"{FUNCTION}: the request could not be sent within the timeout") from e
        except OSError as e:
            raise NoReply(f"{FUNCTION}: the server ended the connection before the request was sent") from e


def _read_reply_head(conn: _Connection, deadline: Deadline) -> None:
    """Reads the reply's head and status token: returns when the stream follows, raises
    CommandFailed for a refusal."""
    while True:
        data = bytes(conn.buffer[conn.at:conn.at + MAX_HEAD_BYTES + 1])
        if data.startswith(PLAIN_HEAD):
            conn.at += len(PLAIN_HEAD)
            code = None
            break
        end = data.find(b"\r\n\r\n")
        if data.startswith(b"HTTP/1.1 ") and end >= 0:
            code = _session_code(data[:end])
            conn.at += end + 4
            break
        if len(data) > MAX_HEAD_BYTES:
            raise MalformedReply(f"{FUNCTION}: the reply's head has no end", data)
        if data and not (PLAIN_HEAD.startswith(data[:17]) or b"HTTP/1.1 ".startswith(data[:9])):
            raise MalformedReply(f"{FUNCTION}: the reply does not begin with an HTTP status line", data)
        if not conn.fill(deadline, "reply"):
            if not data:
                raise NoReply(f"{FUNCTION}: the server closed the connection without a reply "
                              "(a server without timed acquisition does so)")
            raise ReplyInterrupted(f"{FUNCTION}: the connection ended in the reply's head", data)
    if not conn.need(3, deadline, "reply"):
        raise ReplyInterrupted(f"{FUNCTION}: the connection ended before the reply's status",
                               bytes(conn.buffer[:256]))
    token = conn.take(3)
    if token == b"0\n\n" and code in (None, 200):
        return
    if token == b"1\n\n" and code in (None, 422):
        raise CommandFailed(FUNCTION, _refusal_text(conn, deadline))
    raise MalformedReply(f"{FUNCTION}: status {token!r} (HTTP {code or 200}) is no status of the protocol", token)


def _session_code(head: bytes) -> int:
    status = head.split(b"\r\n", 1)[0].split(b" ", 2)
    if len(status) < 2 or len(status[1]) != 3 or not status[1].isdigit():
        raise MalformedReply(f"{FUNCTION}: the reply's status line is not HTTP/1.1", head)
    return int(status[1])


def _refusal_text(conn: _Connection, deadline: Deadline) -> str:
    """A refusal's text: the rest of the connection, at most MAX_REFUSAL_BYTES of it."""
    try:
        while conn.available() < MAX_REFUSAL_BYTES and conn.fill(deadline, "refusal's text"):
            pass
    except (ReplyTimeout, ReplyInterrupted):
        pass  # the text so far is the reason
    return conn.take(min(conn.available(), MAX_REFUSAL_BYTES)).decode("utf-8", "replace")


def _tag_ok(tag: bytes) -> bool:
    return all(0x20 <= c < 0x7F for c in tag)


def _parse_header(payload: bytes, channels: list[int], asked: tuple[int, int, int, float, int]) -> Header:
    """The HEAD record, checked against what was asked: (device, subdevice, range, rate, samples)."""
    if len(payload) < HEAD_V1.size:
        raise MalformedReply(f"{FUNCTION}: the stream's header has {len(payload)} bytes, fewer than "
                             f"{HEAD_V1.size}", payload)
    (version, count, device, subdevice, range_, _, maxdata, sample_bytes, unit, _, convert_ns, low, high, rate,
     requested, period, samples, t0) = HEAD_V1.unpack_from(payload)

    def bad(what: str) -> MalformedReply:
        return MalformedReply(f"{FUNCTION}: the stream's header {what}", payload)

    if version < 1:
        raise bad(f"has version {version}")
    if len(payload) < HEAD_V1.size + 2 * count:
        raise bad(f"names {count} channels in {len(payload)} bytes")
    named = list(struct.unpack_from(f"<{count}H", payload, HEAD_V1.size))
    if named != channels:
        raise bad(f"names channels {named[:20]}, not the {channels} asked for")
    if (device, subdevice, range_) != asked[:3]:
        raise bad(f"names device {device} subdevice {subdevice} range {range_}, not the {asked[:3]} asked for")
    if sample_bytes not in (2, 4):
        raise bad(f"gives {sample_bytes} bytes per sample")
    if not 0 < maxdata < 1 << (8 * sample_bytes):
        raise bad(f"gives maxdata {maxdata} for {sample_bytes}-byte samples")
    if unit not in UNITS:
        raise bad(f"gives unit {unit}")
    if not (math.isfinite(low) and math.isfinite(high) and low < high):
        raise bad(f"gives the range {low!r} to {high!r}")
    if not 0 < period <= MAX_PERIOD_NS or not (math.isfinite(rate) and rate > 0) or not math.isclose(rate, 1e9 / period, rel_tol=1e-9):
        raise bad(f"gives the rate {rate!r} for a period of {period} ns")
    if not math.isclose(requested, asked[3], rel_tol=1e-12) or samples != asked[4]:
        raise bad(f"gives {requested!r}/s and {samples} samples, not the {asked[3]!r}/s and {asked[4]} asked for")
    return Header(version, tuple(named), device, subdevice, range_, maxdata, sample_bytes, UNITS[unit], convert_ns,
                  low, high, rate, requested, period, samples, t0)


class _Converter:
    """Raw samples of one header into physical values and scan times, as NumPy arrays when NumPy
    is there and array('d') otherwise. Values as comedilib converts: min + s / maxdata * (max - min)."""

    def __init__(self, header: Header) -> None:
        self.h = header
        self.k = len(header.channels)
        self.span = header.range_max - header.range_min
        self.np = np
        if self.np is not None:
            self.dtype = self.np.dtype(f"<u{header.sample_bytes}")
        else:
            self.code = "H" if header.sample_bytes == 2 else ("I" if array("I").itemsize == 4 else "L")
            # Up to 16-bit samples a table of every value is quicker than arithmetic per sample.
            self.table = [self._phys(s) for s in range(header.maxdata + 1)] if header.maxdata < 1 << 16 else None

    def _phys(self, s: int) -> float:
        return self.h.range_min + s / self.h.maxdata * self.span

    def scans(self, data: bytes, n: int) -> tuple[list[Any], int]:
        """``n`` scans' samples as one sequence per channel; the largest sample, to check."""
        if self.np is not None:
            raw = self.np.frombuffer(data, self.dtype, n * self.k).reshape(n, self.k)
            top = int(raw.max())
            return [self.h.range_min + raw[:, c] / self.h.maxdata * self.span for c in range(self.k)], top
        raw = array(self.code, data[:n * self.k * self.h.sample_bytes])
        if sys.byteorder == "big":
            raw.byteswap()
        top = max(raw)
        if top > self.h.maxdata:
            return [], top
        convert = self.table.__getitem__ if self.table is not None else self._phys
        return [array("d", map(convert, raw[c::self.k])) for c in range(self.k)], top

    def times(self, first: int, n: int) -> Any:
        """Scan times in seconds from scan 0: k * period ns, exact up to the double's rounding."""
        period = self.h.period_ns
        if self.np is not None:
            return self.np.arange(first, first + n, dtype=self.np.int64) * period / 1e9
        return array("d", [k * period / 1e9 for k in range(first, first + n)])

    def join(self, parts: list[Any]) -> Any:
        if self.np is not None:
            return self.np.concatenate(parts) if parts else self.np.empty(0)
        out = array("d")
        for p in parts:
            out.extend(p)
        return out


class AcquisitionStream:
    """A running acquisition: iterate over it for ``Block`` objects as the samples come.

    The header's facts are attributes (``rate``, ``requested``, ``period_ns``, ``t0_ns``,
    ``unit``, ``channels``, ``header``); ``lost`` counts the scans lost so far, ``gaps`` says
    where, and ``end`` holds the ``End`` once the server has ended the stream. Iteration stops at
    an end of reason done or stopped, and raises ``AcquisitionError`` for an overrun or a device
    error. ``stop()`` asks the server to stop: the blocks taken up to then still come, then the
    end. ``close()`` (or leaving the ``with`` block, or dropping the stream) stops it and waits
    for the server's end within the timeout, so that the subdevice is free once it returns.

    Each record must come within the client's timeout (or three scan periods, if longer);
    whatever the server sends, what is raised is one of the package's exceptions."""

    def __init__(self, host: str, port: int, device: int, channels: Iterable[ChannelSpec], rate: float,
                 samples: int, range: int, timeout: float | None) -> None:
        self._sock: socket.socket | None = None
        self.end: End | None = None
        self.channels, subdevice, numbers_ = _channel_list(channels)
        rate_value, rate_text = _rate_text(rate)
        samples = _whole(samples, "samples", 0, MAX_SAMPLES, f"from 0 (continuous) to {MAX_SAMPLES}")
        range = _whole(range, "range", 0, 65535, "a range index")
        self._timeout = timeout
        self._stop_sent = False
        self.gaps: list[tuple[int, int]] = []
        self._next = 0  # the index of the next scan expected
        path = f"{FUNCTION}/{device}/{subdevice}/{','.join(map(str, numbers_))}/{range}/{rate_text}/{samples}"
        deadline = Deadline(timeout)
        self._sock = connect(host, port, deadline)
        self._conn = _Connection(self._sock)
        try:
            self._conn.send(b"GET /" + path.encode("ascii") + b" HTTP/1.1", deadline)
            _read_reply_head(self._conn, deadline)
            self.header = self._read_header(deadline, numbers_, (device, subdevice, range, rate_value, samples))
        except BaseException:
            self._shut()
            raise
        self._convert = _Converter(self.header)

    rate = property(lambda self: self.header.rate, doc="the rate the board set, in scans per second")
    requested = property(lambda self: self.header.requested, doc="the rate asked for")
    period_ns = property(lambda self: self.header.period_ns, doc="the time between two scans in ns")
    t0_ns = property(lambda self: self.header.t0_ns, doc="the time of scan 0 in ns since 1970-01-01 UTC")
    unit = property(lambda self: self.header.unit, doc="'V', 'mA' or 'none'")

    @property
    def lost(self) -> int:
        return sum(count for _, count in self.gaps)

    def __repr__(self) -> str:
        state = "running" if self.end is None else self.end.name
        return f"<morva.AcquisitionStream {','.join(self.channels)} at {self.rate:g}/s, {state}, lost {self.lost}>"

    # ---- records

    def _record(self, deadline: Deadline, waiting_for: str) -> tuple[bytes, bytes] | None:
        """The next record (tag, payload), or None when the connection ends between records."""
        conn = self._conn
        if not conn.need(8, deadline, waiting_for):
            if conn.available() == 0:
                return None
            raise ReplyInterrupted(f"{FUNCTION}: the stream ended in the middle of a record", conn.take(8))
        tag = bytes(conn.buffer[conn.at:conn.at + 4])
        length = int.from_bytes(conn.buffer[conn.at + 4:conn.at + 8], "little")
        if not _tag_ok(tag):
            raise MalformedReply(f"{FUNCTION}: {tag!r} is not a record's tag", conn.take(8))
        if length > MAX_RECORD_BYTES:
            raise MalformedReply(f"{FUNCTION}: a {tag.decode()} record of {length} bytes is past the limit of "
                                 f"{MAX_RECORD_BYTES}", conn.take(8))
        if not conn.need(8 + length, deadline, waiting_for):
            raise ReplyInterrupted(f"{FUNCTION}: the stream ended in the middle of a {tag.decode()} record",
                                   conn.take(conn.available()))
        conn.at += 8
        return tag, conn.take(length)

    def _read_header(self, deadline: Deadline, numbers_: list[int], asked: tuple[int, int, int, float, int]) -> Header:
        while True:
            record = self._record(deadline, "stream header")
            if record is None:
                raise ReplyInterrupted(f"{FUNCTION}: the stream ended before its header")
            tag, payload = record
            if tag == b"HEAD":
                return _parse_header(payload, numbers_, asked)
            if tag in (b"DATA", b"LOST", b"END "):
                raise MalformedReply(f"{FUNCTION}: a {tag.decode()} record before the stream's header", payload)

    def _record_wait(self) -> float | None:
        if self._timeout is None:
            return None
        return max(self._timeout, min(3 * self.header.period_ns / 1e9, MAX_RECORD_GAP))

    def _known_record(self, deadline: Deadline) -> tuple[bytes, bytes] | None:
        """The next DATA, LOST or END record; records of other tags are passed over."""
        while True:
            record = self._record(deadline, "samples")
            if record is None or record[0] in (b"DATA", b"LOST", b"END "):
                return record
            if record[0] == b"HEAD":
                raise MalformedReply(f"{FUNCTION}: a second HEAD record", record[1])

    def _data(self, payload: bytes, lost: int) -> Block:
        h = self.header
        if len(payload) < 16:
            raise MalformedReply(f"{FUNCTION}: a DATA record of {len(payload)} bytes", payload)
        first, n = struct.unpack_from("<QI", payload)
        self._check_scans("DATA", first, n, payload)
        if len(payload) < 16 + n * len(h.channels) * h.sample_bytes:
            raise MalformedReply(f"{FUNCTION}: a DATA record of {n} scans in {len(payload)} bytes", payload[:256])
        values, top = self._convert.scans(payload[16:], n)
        if top > h.maxdata:
            raise MalformedReply(f"{FUNCTION}: sample {top} is above maxdata {h.maxdata}", payload[:256])
        self._next = first + n
        return Block(first, self._convert.times(first, n), values, lost)

    def _check_scans(self, tag: str, first: int, n: int, payload: bytes) -> None:
        if n == 0:
            raise MalformedReply(f"{FUNCTION}: a {tag} record of no scans", payload[:256])
        if first != self._next:
            raise MalformedReply(f"{FUNCTION}: a {tag} record from scan {first} where scan {self._next} comes next",
                                 payload[:256])
        if (first + n) * self.header.period_ns >= 1 << 63:
            raise MalformedReply(f"{FUNCTION}: a {tag} record up to scan {first + n - 1}, past 292 years of scans",
                                 payload[:256])
        if self.header.samples and first + n > self.header.samples:
            raise MalformedReply(f"{FUNCTION}: a {tag} record up to scan {first + n - 1} of "
                                 f"{self.header.samples} asked for", payload[:256])

    def _lost(self, payload: bytes) -> int:
        if len(payload) < 16:
            raise MalformedReply(f"{FUNCTION}: a LOST record of {len(payload)} bytes", payload)
        first, count = struct.unpack_from("<QQ", payload)
        self._check_scans("LOST", first, count, payload)
        self.gaps.append((first, count))
        self._next = first + count
        return count

    def _end(self, payload: bytes) -> End:
        if len(payload) < 24:
            raise MalformedReply(f"{FUNCTION}: an END record of {len(payload)} bytes", payload)
        reason, _, scans, lost = struct.unpack_from("<IIQQ", payload)
        text = payload[24:24 + MAX_END_TEXT].decode("utf-8", "replace")
        end = End(reason, scans, lost, text)
        if lost != self.lost or (reason in (0, 1, 2) and scans != self._next):
            raise MalformedReply(f"{FUNCTION}: the end counts {scans} scans and {lost} lost where the stream "
                                 f"brought {self._next} and lost {self.lost}", payload[:256])
        if reason == 0 and self.header.samples and scans != self.header.samples:
            raise MalformedReply(f"{FUNCTION}: done after {scans} of {self.header.samples} scans", payload[:256])
        return end

    # ---- the iterator

    def __iter__(self) -> Iterator[Block]:
        return self

    def __next__(self) -> Block:
        if self.end is not None or self._sock is None:
            raise StopIteration
        deadline = Deadline(self._record_wait())  # one deadline for the next block, whatever comes meanwhile
        lost = 0
        try:
            while True:
                record = self._known_record(deadline)
                if record is None:
                    raise ReplyInterrupted(f"{FUNCTION}: the stream ended without its END record")
                tag, payload = record
                if tag == b"DATA":
                    return self._data(payload, lost)
                if tag == b"LOST":
                    lost += self._lost(payload)
                    continue
                self.end = self._end(payload)
                self._shut()
                if self.end.reason in (0, 1):
                    raise StopIteration
                raise AcquisitionError(self.end.reason, self.end.text)
        except (ReplyInterrupted, MalformedReply, ReplyTimeout):
            self._shut()  # the stream cannot be read on past what it cannot read
            raise

    def stop(self) -> None:
        """Asks the server to stop: what it took up to now still comes, then the end (reason 1)."""
        if self._stop_sent or self._sock is None or self.end is not None:
            return
        self._stop_sent = True
        try:
            self._conn.send(b"stop\n", Deadline(self._timeout))
        except (ReplyTimeout, NoReply):
            pass  # the server has gone or will see the connection end; reading says which

    def close(self) -> None:
        """Stops the acquisition and waits (within the timeout) for the server's end, so that the
        subdevice is free for the next one; then closes the connection."""
        if self._sock is None:
            return
        try:
            if self.end is None:
                self.stop()
                self._drain(Deadline(self._timeout))
        except Exception:
            pass  # closing the connection stops it too
        finally:
            self._shut()

    def _drain(self, deadline: Deadline) -> None:
        """Reads on to the END record, keeping count of the scans but not their values."""
        while (record := self._known_record(deadline)) is not None:
            tag, payload = record
            if tag == b"DATA" and len(payload) >= 12:
                first, n = struct.unpack_from("<QI", payload)
                self._next = first + n
            elif tag == b"LOST":
                self._lost(payload)
            elif tag == b"END ":
                self.end = self._end(payload)
                return

    def _shut(self) -> None:
        if self._sock is not None:
            try:
                self._sock.close()
            finally:
                self._sock = None

    def __del__(self) -> None:
        try:
            self.close()
        except Exception:
            pass

    def __enter__(self) -> AcquisitionStream:
        return self

    def __exit__(self, kind: type[BaseException] | None, value: BaseException | None,
                 traceback: TracebackType | None) -> None:
        self.close()

    # ---- all of it

    def gather(self) -> Acquisition:
        """Reads the stream to its end into one ``Acquisition``. An overrun or a device error
        raises ``AcquisitionError`` with what came before it as ``.partial``."""
        times: list[Any] = []
        columns: list[list[Any]] = [[] for _ in self.channels]
        try:
            for block in self:
                times.append(block.t)
                for column, values in zip(columns, block.values):
                    column.append(values)
        except AcquisitionError as e:
            e.partial = self._result(times, columns)
            raise
        return self._result(times, columns)

    def _result(self, times: list[Any], columns: list[list[Any]]) -> Acquisition:
        join = self._convert.join
        return Acquisition(self.header, list(self.channels), join(times), [join(c) for c in columns],
                           list(self.gaps), self.end)


__all__ = ["Acquisition", "AcquisitionStream", "Block", "End", "Header"]
