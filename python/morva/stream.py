"""The server's sample stream: Server-Sent Events over its HTTP port, read as an iterator."""

from __future__ import annotations

import json
import socket
from dataclasses import dataclass, field
from types import TracebackType
from typing import Any, Iterable, Iterator, Union

from .errors import MalformedReply, ReplyTimeout, StreamError
from .wire import Deadline, connect

ChannelSpec = Union[str, tuple[int, int]]

MAX_LINE_BYTES = 65536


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
        if len(spec) != 2:
            raise ValueError(f"channel {spec!r} is not (subdevice, channel)")
        subdevice, channel = (int(x) for x in spec)
        text = f"{subdevice}/{channel}"
    else:
        text = str(spec)
    parts = text.split("/")
    if len(parts) != 2 or not all(p.isdigit() and p.isascii() for p in parts):
        raise ValueError(f"channel {spec!r} is not 'subdevice/channel'")
    return text


def _number_text(value: float) -> str:
    value = float(value)
    if not value > 0 or value == float("inf"):
        raise ValueError(f"rate {value!r} is not a positive number")
    return str(int(value)) if value.is_integer() else repr(value)


class Stream:
    """An open stream. Iterate over it for ``Sample`` objects; it ends (StopIteration) when the
    server ends the stream, and raises ``StreamError`` for the server's error event. ``rate`` is
    the rate the server runs at, ``requested`` the one asked for, ``capped`` True when the server
    lowered it. Close it (or use ``with``) to end the stream."""

    def __init__(self, host: str, port: int, channels: Iterable[ChannelSpec], range: int,
                 rate: float, timeout: float | None) -> None:
        self.channels = [channel_text(c) for c in channels]
        if not self.channels:
            raise ValueError("no channel asked for")
        if int(range) < 0:
            raise ValueError(f"range {range!r} is negative")
        self.range = int(range)
        self.requested = float(rate)
        self.rate = float(rate)
        self.unit = ""
        self.capped = False
        self._timeout = timeout
        self._buffer = bytearray()
        self._ended = False
        target = (f"/api/stream?channels={','.join(self.channels)}&range={self.range}"
                  f"&rate={_number_text(rate)}")
        deadline = Deadline(timeout)
        self._sock = connect(host, port, deadline)
        try:
            self._sock.sendall(f"GET {target} HTTP/1.1\r\nHost: {host}:{port}\r\n"
                               "Accept: text/event-stream\r\n\r\n".encode("ascii"))
            self._read_head(deadline)
            self._wait_for_start(deadline)
        except BaseException:
            self.close()
            raise

    # ---- reading

    def _fill(self, deadline: Deadline) -> bool:
        left = deadline.left()
        if left is not None and left <= 0:
            raise ReplyTimeout(f"stream: nothing from the server within {deadline.seconds:g} s")
        self._sock.settimeout(left)
        try:
            chunk = self._sock.recv(65536)
        except socket.timeout as e:
            raise ReplyTimeout(f"stream: nothing from the server within {deadline.seconds:g} s") from e
        except ConnectionResetError as e:
            raise StreamError("the server reset the stream's connection") from e
        if not chunk:
            return False
        self._buffer += chunk
        return True

    def _read_head(self, deadline: Deadline) -> None:
        while (end := self._buffer.find(b"\r\n\r\n")) < 0:
            if len(self._buffer) > MAX_LINE_BYTES:
                raise MalformedReply("stream: the reply's head has no end", bytes(self._buffer))
            if not self._fill(deadline):
                raise StreamError("the server ended the connection without answering the stream request"
                                  if not self._buffer else "the server ended the connection in the reply's head")
        head = bytes(self._buffer[:end]).decode("latin-1")
        del self._buffer[: end + 4]
        lines = head.split("\r\n")
        parts = lines[0].split(" ", 2)
        if len(parts) < 2 or not parts[0].startswith("HTTP/") or not parts[1].isdigit():
            raise MalformedReply(f"stream: {lines[0]!r} is not an HTTP status line", head.encode("latin-1"))
        headers = {k.strip().lower(): v.strip() for k, _, v in (line.partition(":") for line in lines[1:])}
        if parts[1] != "200":
            raise StreamError(self._refusal_text(headers, deadline), int(parts[1]))
        if not headers.get("content-type", "").startswith("text/event-stream"):
            raise MalformedReply(f"stream: the reply is {headers.get('content-type', 'untyped')!r}, "
                                 "not an event stream", head.encode("latin-1"))

    def _refusal_text(self, headers: dict[str, str], deadline: Deadline) -> str:
        """The reason in a refusal's body: ``{"error": "..."}``, or the body as it is."""
        length = headers.get("content-length", "")
        want = int(length) if length.isdigit() else MAX_LINE_BYTES
        try:
            while len(self._buffer) < min(want, MAX_LINE_BYTES) and self._fill(deadline):
                pass
        except (ReplyTimeout, StreamError):
            pass
        body = bytes(self._buffer[:want]).decode("utf-8", "replace").strip()
        try:
            info = json.loads(body)
        except ValueError:
            return body
        return str(info.get("error", body)) if isinstance(info, dict) else body

    def _event(self, deadline: Deadline) -> tuple[str, str] | None:
        """The next event (name, data), or None at the end of the stream."""
        name, data = "message", []
        while True:
            at = self._buffer.find(b"\n")
            if at < 0:
                if len(self._buffer) > MAX_LINE_BYTES:
                    raise MalformedReply("stream: an event line has no end", bytes(self._buffer[:256]))
                if not self._fill(deadline):
                    return None  # an event cut off by the end of the stream is dropped
                continue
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
                data.append(value)

    def _decode(self, data: str) -> Any:
        try:
            return json.loads(data)
        except ValueError as e:
            raise MalformedReply(f"stream: event data {data[:80]!r} is not JSON", data.encode("utf-8")) from e

    def _note_cap(self, info: Any) -> None:
        self.capped = True
        if isinstance(info, dict) and isinstance(info.get("rate"), (int, float)):
            self.rate = float(info["rate"])

    def _wait_for_start(self, deadline: Deadline) -> None:
        while True:
            event = self._event(deadline)
            if event is None:
                raise StreamError("the server ended the stream before it started")
            name, data = event
            if name == "error":
                raise StreamError(self._error_text(data))
            if name == "cap":
                self._note_cap(self._decode(data))
            elif name == "start":
                info = self._decode(data)
                if not isinstance(info, dict):
                    raise MalformedReply("stream: the start event holds no object", data.encode("utf-8"))
                if isinstance(info.get("rate"), (int, float)):
                    self.rate = float(info["rate"])
                    if self.rate != self.requested:
                        self.capped = True
                self.unit = str(info.get("unit", ""))
                return

    def _error_text(self, data: str) -> str:
        try:
            info = json.loads(data)
        except ValueError:
            return data
        return str(info.get("message", data)) if isinstance(info, dict) else data

    def _sample_timeout(self) -> float | None:
        # A slow stream has long gaps between samples: at least three of them are waited for.
        if self._timeout is None:
            return None
        return max(self._timeout, 3.0 / self.rate)

    # ---- the iterator

    def __iter__(self) -> Iterator[Sample]:
        return self

    def __next__(self) -> Sample:
        if self._ended:
            raise StopIteration
        while True:
            event = self._event(Deadline(self._sample_timeout()))
            if event is None:
                self.close()
                raise StopIteration
            name, data = event
            if name == "error":
                self.close()
                raise StreamError(self._error_text(data))
            if name == "cap":
                self._note_cap(self._decode(data))
                continue
            if name != "message":
                continue  # events this client does not know are passed over
            info = self._decode(data)
            try:
                values = tuple(float(v) for v in info["v"])
                sample = Sample(float(info["t"]), values, int(info.get("dropped", 0)))
            except (KeyError, TypeError, ValueError, AttributeError) as e:
                raise MalformedReply(f"stream: {data[:80]!r} is not a sample", data.encode("utf-8")) from e
            if len(values) != len(self.channels):
                raise MalformedReply(f"stream: {len(values)} values for {len(self.channels)} channels",
                                     data.encode("utf-8"))
            return sample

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
