"""The server's sample stream: Server-Sent Events over its HTTP port, read as an iterator."""

from __future__ import annotations

import json
import math
import numbers
import socket
from dataclasses import dataclass, field
from types import TracebackType
from typing import Any, Iterable, Iterator, Union

from .errors import MalformedReply, ReplyTimeout, StreamError
from .wire import Deadline, connect, wait_time

ChannelSpec = Union[str, tuple[int, int]]

# What a server may send before the reader gives up on it: a sample event of 32 channels is
# well under 1 KiB.
MAX_LINE_BYTES = 65536
MAX_EVENT_BYTES = 256 * 1024
MAX_JSON_DEPTH = 32
MAX_SAMPLE_GAP = 60.0


@dataclass(frozen=True)
class Sample:
    """One sample time: ``t`` in seconds since the stream started (the server's clock) and one
    value per channel, in the order they were asked for. ``dropped`` counts the samples the
    server left out so far because this client read too slowly."""

    t: float
    values: tuple[float, ...]
    dropped: int = 0


@dataclass
class Samples:
    """Samples collected from a stream: ``t`` the times, ``values[k]`` the values of channel
    ``channels[k]``."""

    channels: list[str]
    unit: str
    rate: float
    t: list[float] = field(default_factory=list)
    values: list[list[float]] = field(default_factory=list)

    def __len__(self) -> int:
        return len(self.t)

    def to_numpy(self) -> tuple[Any, Any]:
        """``(t, v)``: the times, shape (N,), and the values, shape (N, channels). Needs NumPy."""
        import numpy as np

        t = np.asarray(self.t, dtype=float)
        v = np.asarray(self.values, dtype=float).T.reshape(len(self.t), len(self.channels))
        return t, v


def channel_text(spec: ChannelSpec) -> str:
    """``"0/2"`` or ``(0, 2)``: subdevice 0, channel 2."""
    if isinstance(spec, tuple):
        if len(spec) != 2 or any(isinstance(x, bool) or not isinstance(x, numbers.Integral) for x in spec):
            raise ValueError(f"channel {spec!r} is not (subdevice, channel) in whole numbers")
        text = f"{int(spec[0])}/{int(spec[1])}"
    elif isinstance(spec, str):
        text = spec
    else:
        raise TypeError(f"channel {spec!r} is neither 'subdevice/channel' nor (subdevice, channel)")
    parts = text.split("/")
    if len(parts) != 2 or not all(p.isdigit() and p.isascii() for p in parts):
        raise ValueError(f"channel {spec!r} is not 'subdevice/channel'")
    return text


def _number_text(value: object) -> str:
    if isinstance(value, bool) or not isinstance(value, numbers.Real):
        raise TypeError(f"rate {value!r} is not a number")
    value = float(value)
    if not (value > 0 and math.isfinite(value)):
        raise ValueError(f"rate {value!r} is not a positive number")
    return str(int(value)) if value.is_integer() else repr(value)


def _too_deep(data: str) -> bool:
    """True when JSON text nests arrays and objects deeper than MAX_JSON_DEPTH (brackets inside
    strings do not count)."""
    if data.count("[") + data.count("{") <= MAX_JSON_DEPTH:
        return False
    depth, in_string, escaped = 0, False, False
    for c in data:
        if in_string:
            if escaped:
                escaped = False
            elif c == "\\":
                escaped = True
            elif c == '"':
                in_string = False
        elif c == '"':
            in_string = True
        elif c in "[{":
            depth += 1
            if depth > MAX_JSON_DEPTH:
                return True
        elif c in "]}":
            depth -= 1
    return False


def _no_constant(name: str) -> float:
    raise ValueError(f"{name} is not JSON")


def parse_json(data: str) -> Any:
    """JSON as this server writes it: no NaN or Infinity, nested at most MAX_JSON_DEPTH deep.
    ValueError for anything else."""
    if _too_deep(data):
        raise ValueError(f"nested deeper than {MAX_JSON_DEPTH}")
    try:
        return json.loads(data, parse_constant=_no_constant)
    except RecursionError as e:
        raise ValueError("nested too deep") from e


def _number(value: Any) -> float | None:
    """A finite JSON number as a float, or None."""
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        return None
    try:
        number = float(value)
    except OverflowError:
        return None
    return number if math.isfinite(number) else None


class Stream:
    """An open stream. Iterate over it for ``Sample`` objects; it ends (StopIteration) when the
    server ends the stream, and raises ``StreamError`` for the server's error event. ``rate`` is
    the rate the server runs at, ``requested`` the one asked for, ``capped`` True when the server
    lowered it. Close it (or use ``with``) to end the stream.

    A sample must come within the client's timeout (or three sample periods, if longer): other
    events do not extend that wait. Whatever the server sends, what is raised is one of the
    package's exceptions."""

    def __init__(self, host: str, port: int, channels: Iterable[ChannelSpec], range: int,
                 rate: float, timeout: float | None) -> None:
        self.channels = [channel_text(c) for c in channels]
        if not self.channels:
            raise ValueError("no channel asked for")
        if isinstance(range, bool) or not isinstance(range, numbers.Integral):
            raise TypeError(f"range {range!r} is not a whole number")
        if range < 0:
            raise ValueError(f"range {range!r} is negative")
        self.range = int(range)
        rate_text = _number_text(rate)
        self.requested = float(rate)
        self.rate = float(rate)
        self.unit = ""
        self.capped = False
        self._timeout = timeout
        self._buffer = bytearray()
        self._ended = False
        target = f"/api/stream?channels={','.join(self.channels)}&range={self.range}&rate={rate_text}"
        authority = f"[{host}]:{port}" if ":" in host else f"{host}:{port}"
        deadline = Deadline(timeout)
        self._sock = connect(host, port, deadline)
        try:
            self._send(f"GET {target} HTTP/1.1\r\nHost: {authority}\r\n"
                       "Accept: text/event-stream\r\n\r\n".encode("ascii"), deadline)
            self._read_head(deadline)
            self._wait_for_start(deadline)
        except BaseException:
            self.close()
            raise

    # ---- reading

    def _send(self, request: bytes, deadline: Deadline) -> None:
        self._sock.settimeout(wait_time(deadline))
        try:
            self._sock.sendall(request)
        except socket.timeout as e:
            raise ReplyTimeout("stream: the request could not be sent within the timeout") from e
        except OSError as e:
            raise StreamError(f"the server ended the connection before the request was sent ({e})") from e

    def _fill(self, deadline: Deadline, waiting_for: str) -> bool:
        """Reads once more; False at the end of the connection."""
        if deadline.expired():
            raise ReplyTimeout(f"stream: no {waiting_for} within {deadline.seconds:g} s")
        self._sock.settimeout(wait_time(deadline))
        try:
            chunk = self._sock.recv(65536)
        except socket.timeout as e:
            if not deadline.expired():
                return True  # a long deadline is waited for in turns
            raise ReplyTimeout(f"stream: no {waiting_for} within {deadline.seconds:g} s") from e
        except OSError as e:
            raise StreamError(f"the stream's connection failed ({e.strerror or e})") from e
        if not chunk:
            return False
        self._buffer += chunk
        return True

    def _read_head(self, deadline: Deadline) -> None:
        while (end := self._buffer.find(b"\r\n\r\n")) < 0:
            if len(self._buffer) > MAX_LINE_BYTES:
                raise MalformedReply("stream: the reply's head has no end", bytes(self._buffer[:MAX_LINE_BYTES]))
            if not self._fill(deadline, "reply"):
                raise StreamError("the server ended the connection without answering the stream request"
                                  if not self._buffer else "the server ended the connection in the reply's head")
        head = bytes(self._buffer[:end]).decode("latin-1")
        del self._buffer[: end + 4]
        lines = head.split("\r\n")
        parts = lines[0].split(" ", 2)
        if len(parts) < 2 or not parts[0].startswith("HTTP/") or not (parts[1].isascii() and parts[1].isdigit()) \
                or len(parts[1]) != 3:
            raise MalformedReply(f"stream: {lines[0][:80]!r} is not an HTTP status line", head.encode("latin-1"))
        headers: dict[str, str] = {}
        for line in lines[1:]:
            key, _, value = line.partition(":")
            key = key.strip().lower()
            if key == "content-length" and key in headers:
                raise MalformedReply("stream: the reply has more than one Content-Length", head.encode("latin-1"))
            headers[key] = value.strip()
        if parts[1] != "200":
            raise StreamError(self._refusal_text(headers, deadline), int(parts[1]))
        if not headers.get("content-type", "").startswith("text/event-stream"):
            raise MalformedReply(f"stream: the reply is {headers.get('content-type', 'untyped')[:80]!r}, "
                                 "not an event stream", head.encode("latin-1"))

    def _refusal_text(self, headers: dict[str, str], deadline: Deadline) -> str:
        """The reason in a refusal's body: ``{"error": "..."}``, or the body as it is."""
        length = headers.get("content-length")
        if length is not None and not (length.isascii() and length.isdigit()):
            raise MalformedReply(f"stream: the refusal's Content-Length {length[:40]!r} is not a number")
        want = MAX_LINE_BYTES if length is None or len(length) > 6 else min(int(length), MAX_LINE_BYTES)
        try:
            while len(self._buffer) < want and self._fill(deadline, "reply"):
                pass
        except (ReplyTimeout, StreamError):
            pass
        body = bytes(self._buffer[:want]).decode("utf-8", "replace").strip()
        try:
            info = parse_json(body)
        except ValueError:
            return body
        reason = info.get("error") if isinstance(info, dict) else None
        return reason if isinstance(reason, str) else body

    def _event(self, deadline: Deadline, waiting_for: str) -> tuple[str, str] | None:
        """The next event (name, data), or None at the end of the stream."""
        name, data, size = "message", [], 0
        while True:
            at = self._buffer.find(b"\n")
            if at < 0:
                if len(self._buffer) > MAX_LINE_BYTES:
                    raise MalformedReply("stream: an event line has no end", bytes(self._buffer[:256]))
                if not self._fill(deadline, waiting_for):
                    return None  # an event cut off by the end of the stream is dropped
                continue
            if at > MAX_LINE_BYTES:
                raise MalformedReply("stream: an event line goes on past the limit", bytes(self._buffer[:256]))
            line = bytes(self._buffer[:at]).rstrip(b"\r").decode("utf-8", "replace")
            del self._buffer[: at + 1]
            if line == "":
                if data:
                    return name, "\n".join(data)
                name = "message"
                continue
            if line.startswith(":"):
                continue  # a comment, e.g. a keep-alive
            key, _, value = line.partition(":")
            value = value[1:] if value.startswith(" ") else value
            if key == "event":
                name = value
            elif key == "data":
                size += len(value) + 1
                if size > MAX_EVENT_BYTES:
                    raise MalformedReply(f"stream: an event goes on past {MAX_EVENT_BYTES} bytes",
                                         value[:256].encode("utf-8"))
                data.append(value)

    def _decode(self, data: str, what: str) -> dict[str, Any]:
        """The JSON object of an event."""
        try:
            info = parse_json(data)
        except ValueError as e:
            raise MalformedReply(f"stream: event data {data[:80]!r} is not JSON ({e})", data[:65536].encode("utf-8")) \
                from None
        if not isinstance(info, dict):
            raise MalformedReply(f"stream: the {what} event holds no object", data[:65536].encode("utf-8"))
        return info

    def _take_rate(self, info: dict[str, Any], data: str, what: str) -> float:
        rate = _number(info.get("rate"))
        if rate is None or rate <= 0:
            raise MalformedReply(f"stream: the {what} event's rate {str(info.get('rate'))[:40]} is not a "
                                 "positive number", data[:65536].encode("utf-8"))
        return rate

    def _wait_for_start(self, deadline: Deadline) -> None:
        while True:
            event = self._event(deadline, "start of the stream")
            if event is None:
                raise StreamError("the server ended the stream before it started")
            name, data = event
            if name == "error":
                raise StreamError(self._error_text(data))
            if name == "cap":
                self.rate = self._take_rate(self._decode(data, "cap"), data, "cap")
                self.capped = True
            elif name == "start":
                info = self._decode(data, "start")
                self.rate = self._take_rate(info, data, "start")
                if self.rate != self.requested:
                    self.capped = True
                unit = info.get("unit", "")
                if not isinstance(unit, str) or len(unit) > 64:
                    raise MalformedReply("stream: the start event's unit is not a short text", data.encode("utf-8"))
                self.unit = unit
                return

    def _error_text(self, data: str) -> str:
        try:
            info = parse_json(data)
        except ValueError:
            return data
        message = info.get("message") if isinstance(info, dict) else None
        return message if isinstance(message, str) else data

    def _sample(self, data: str) -> Sample:
        info = self._decode(data, "sample")
        t = _number(info.get("t"))
        values = info.get("v")
        dropped = info.get("dropped", 0)
        if t is None or not isinstance(values, list) or isinstance(dropped, bool) \
                or not isinstance(dropped, int) or dropped < 0:
            raise MalformedReply(f"stream: {data[:80]!r} is not a sample", data.encode("utf-8"))
        floats = tuple(_number(v) for v in values)
        if None in floats:
            raise MalformedReply(f"stream: {data[:80]!r} holds a value that is not a finite number",
                                 data.encode("utf-8"))
        if len(floats) != len(self.channels):
            raise MalformedReply(f"stream: {len(floats)} values for {len(self.channels)} channels",
                                 data.encode("utf-8"))
        return Sample(t, floats, dropped)  # type: ignore[arg-type]

    def _sample_timeout(self) -> float | None:
        # A slow stream has long gaps between samples: three of them are waited for, though not
        # past a minute whatever rate the server claims (its slowest is 1 per second).
        if self._timeout is None:
            return None
        return max(self._timeout, min(3.0 / self.rate, MAX_SAMPLE_GAP))

    # ---- the iterator

    def __iter__(self) -> Iterator[Sample]:
        return self

    def __next__(self) -> Sample:
        if self._ended:
            raise StopIteration
        # One deadline for the next sample, whatever other events come meanwhile.
        deadline = Deadline(self._sample_timeout())
        try:
            while True:
                event = self._event(deadline, "sample")
                if event is None:
                    self.close()
                    raise StopIteration
                name, data = event
                if name == "error":
                    self.close()
                    raise StreamError(self._error_text(data))
                if name == "cap":
                    self.rate = self._take_rate(self._decode(data, "cap"), data, "cap")
                    self.capped = True
                    continue
                if name != "message":
                    continue  # events this client does not know are passed over
                return self._sample(data)
        except MalformedReply:
            self.close()  # the stream cannot be read on past what it cannot read
            raise

    def collect(self, count: int) -> Samples:
        """The next ``count`` samples in lists; fewer only when the server ends the stream."""
        out = Samples(list(self.channels), self.unit, self.rate, [], [[] for _ in self.channels])
        if count <= 0:
            return out
        for sample in self:
            out.t.append(sample.t)
            for column, value in zip(out.values, sample.values):
                column.append(value)
            if len(out.t) >= count:
                break
        out.rate = self.rate
        return out

    def close(self) -> None:
        self._ended = True
        try:
            self._sock.close()
        except AttributeError:
            pass

    def __enter__(self) -> Stream:
        return self

    def __exit__(self, kind: type[BaseException] | None, value: BaseException | None,
                 traceback: TracebackType | None) -> None:
        self.close()
