"""The client: every function of the server as a method, over sessions when the server has them."""

from __future__ import annotations

import math
import numbers
import re
import socket
import threading
from dataclasses import dataclass
from types import TracebackType
from typing import Iterable, Sequence

from .acquire import Acquisition, AcquisitionStream
from .board import BoardInfo, parse_board_info
from .errors import CommandFailed, MalformedReply, NoReply, ReplyError
from .stream import ChannelSpec, Samples, Stream
from .wire import (
    SETUP_FUNCTIONS,
    Deadline,
    Receiver,
    Reply,
    connect,
    parse_plain,
    parse_session_body,
    parse_session_head,
    peer_closed,
    plain_request,
    request_path,
    send_all,
    session_request,
    split_host,
)

DEFAULT_PORT = 3490
DEFAULT_HTTP_PORT = 3491

INPUT = 0
OUTPUT = 1

_RANGE = re.compile(r"Min:(\S+), Max: (\S+)")
_SAMPLE_WRITTEN = re.compile(r"Data was written successfully \(sample (\d+)\)")
# The server's answer to a request of a device when none is open (it was restarted, or another
# client's failed comedi_open closed it).
_NOT_OPENED = "the comedi device is not opened"


@dataclass(frozen=True)
class SetupResult:
    """What a set-up command gave: the program's ``output`` (what modprobe or comedi_config
    printed) and the server's ``message``. ``replied`` is False when the connection ended after
    the output without a reply from the server."""

    output: str
    message: str
    replied: bool = True


class Client:
    """A connection to one morva server.

    ``host`` is a name or address, ``host:port``, ``[IPv6-address]:port`` or a bare IPv6
    address; ``port`` (3490 when neither gives one) may be given apart instead. ``timeout``
    bounds every exchange as a whole (connecting, sending and the complete reply);
    ``setup_timeout`` does the same for ``modprobe`` and ``config``, whose programs may take
    long. With ``sessions`` (the default) requests go over one kept connection when the server
    offers sessions, and one connection per request otherwise. Not for use from several threads
    at once without a lock of the caller's; the exchanges themselves are serialised.
    """

    def __init__(self, host: str, port: int | None = None, timeout: float | None = 5.0, *,
                 sessions: bool = True, setup_timeout: float | None = 150.0,
                 http_port: int = DEFAULT_HTTP_PORT, device: int = 0) -> None:
        if not isinstance(host, str):
            raise TypeError(f"host must be a str, not {type(host).__name__}")
        self.host, port_in_host = split_host(host)
        if port is not None:
            port = _port(port, "port")
            if port_in_host not in (None, port):
                raise ValueError(f"'{host}' names port {port_in_host}, and port={port} another")
        self.port = port if port is not None else port_in_host or DEFAULT_PORT
        self.timeout = _seconds(timeout, "timeout")
        self.setup_timeout = _seconds(setup_timeout, "setup_timeout")
        self.http_port = _port(http_port, "http_port")
        self.device = _whole(device, "device")
        self._opened = False  # whether open() succeeded: a device the server lost is opened again
        self._want_sessions = sessions
        self._sessions_offered: bool | None = None
        self._sock: socket.socket | None = None
        self._receiver: Receiver | None = None
        self._lock = threading.Lock()

    # ---- the connection

    def __enter__(self) -> Client:
        return self

    def __exit__(self, kind: type[BaseException] | None, value: BaseException | None,
                 traceback: TracebackType | None) -> None:
        self.close()

    def __repr__(self) -> str:
        return (f"morva.Client({self.host!r}, {self.port}, timeout={self.timeout!r}, "
                f"http_port={self.http_port}, device={self.device})")

    def close(self) -> None:
        """Ends the session's connection, if one is open. The server's open device stays open."""
        with self._lock:
            self._drop()

    @property
    def sessions_offered(self) -> bool | None:
        """True once the server has answered in a session, False once it has shown that it has
        none (then every request has its own connection), None before the first request."""
        return self._sessions_offered

    def _drop(self) -> None:
        if self._sock is not None:
            try:
                self._sock.close()
            finally:
                self._sock = None
                self._receiver = None

    # ---- exchanges

    def call(self, function: str, *params: object) -> Reply:
        """Sends one request and returns the reply whatever its status. The methods below are
        built on it; use it for a function they do not cover."""
        path = request_path(function, params)
        with self._lock:
            if function in SETUP_FUNCTIONS:
                return self._plain(path, function, Deadline(self.setup_timeout))
            if function == "comedi_close" or not self._want_sessions or self._sessions_offered is False:
                return self._plain(path, function, Deadline(self.timeout))
            return self._in_session(path, function)

    def _ok(self, function: str, *params: object) -> str:
        reply = self.call(function, *params)
        if reply.status != 0 and self._opened and function != "comedi_open" and _NOT_OPENED in reply.message:
            # The server lost the device this client opened (a restart): nothing of the
            # request was done, so the device is opened again and the request sent once more.
            self._ok("comedi_open", self.device)
            reply = self.call(function, *params)
        if reply.status != 0:
            raise CommandFailed(function, reply.message, reply.output)
        return reply.message

    def _plain(self, path: str, function: str, deadline: Deadline) -> Reply:
        sock = connect(self.host, self.port, deadline)
        try:
            send_all(sock, plain_request(path), deadline, function)
            data = Receiver(sock).read_to_end(deadline, function)
        finally:
            sock.close()
        return parse_plain(data, function)

    def _in_session(self, path: str, function: str) -> Reply:
        deadline = Deadline(self.timeout)
        reused = self._sock is not None
        if self._sock is not None and peer_closed(self._sock):
            self._drop()  # ended by the server while idle
            reused = False
        try:
            return self._session_exchange(path, function, deadline)
        except NoReply:
            self._drop()
            if not reused:
                raise
        except BaseException:
            self._drop()
            raise
        # The kept connection was ended by the server before it took the request (its idle
        # time ran out just then): once more, on a new connection.
        try:
            return self._session_exchange(path, function, deadline)
        except BaseException:
            self._drop()
            raise

    def _session_exchange(self, path: str, function: str, deadline: Deadline) -> Reply:
        if self._sock is None:
            self._sock = connect(self.host, self.port, deadline)
            self._receiver = Receiver(self._sock)
        assert self._receiver is not None
        send_all(self._sock, session_request(path), deadline, function)
        head = self._receiver.read_head(deadline, function)
        if head == b"":
            # The plain reply of a server without sessions; it closes the connection after it.
            data = self._receiver.read_to_end(deadline, function)
            self._drop()
            self._sessions_offered = False
            return parse_plain(data, function)
        parsed = parse_session_head(head, function)
        body = self._receiver.read_exactly(parsed.length, deadline, function, head)
        reply = parse_session_body(parsed, body, function)
        self._sessions_offered = True
        if not parsed.keep_open:
            self._drop()
        return reply

    # ---- the device

    def open(self, device: int = 0) -> None:
        """Opens /dev/comediN on the server; it stays the server's open device for every client.
        Should the server lose it later (a restart), the next request opens it again."""
        device = _whole(device, "device")
        self._opened = False
        self._ok("comedi_open", device)
        self.device = device
        self._opened = True

    def close_device(self) -> None:
        """Sends comedi_close. The server answers it with nothing (its device stays open); this
        client no longer opens the device again by itself."""
        self._opened = False
        try:
            reply = self.call("comedi_close", self.device)
        except NoReply:
            return
        if reply.status != 0:
            raise CommandFailed("comedi_close", reply.message)

    # ---- analog samples

    def data_read(self, subdevice: int, channel: int, range: int) -> int:
        """One raw sample."""
        return _int(self._ok("comedi_data_read", self.device, *_address(subdevice, channel, range)),
                    "comedi_data_read")

    def data_write(self, subdevice: int, channel: int, range: int, sample: int) -> None:
        """Writes one raw sample."""
        self._ok("comedi_data_write", self.device, *_address(subdevice, channel, range), _whole(sample, "sample"))

    def get_maxdata(self, subdevice: int, channel: int) -> int:
        return _int(self._ok("comedi_get_maxdata", self.device, *_address(subdevice, channel)),
                    "comedi_get_maxdata")

    def get_range(self, subdevice: int, channel: int, range: int) -> tuple[float, float]:
        """The range's limits ``(min, max)``. The server keeps this range for ``to_phys`` and
        ``from_phys`` (one kept range shared by all its clients)."""
        message = self._ok("comedi_get_range", self.device, *_address(subdevice, channel, range))
        match = _RANGE.fullmatch(message)
        if match is None:
            raise MalformedReply(f"comedi_get_range: {message!r} is not 'Min:..., Max: ...'", message.encode("latin-1"))
        return _float(match.group(1), "comedi_get_range"), _float(match.group(2), "comedi_get_range")

    def to_phys(self, sample: int, maxdata: int) -> float:
        """A raw sample in physical units, with the range kept by the last ``get_range``."""
        return _float(self._ok("comedi_to_phys", _whole(sample, "sample"), _whole(maxdata, "maxdata")),
                      "comedi_to_phys")

    def from_phys(self, value: float, maxdata: int) -> int:
        """A physical value as a raw sample, with the range kept by the last ``get_range``."""
        return _int(self._ok("comedi_from_phys", self.device, _real(value, "value"), _whole(maxdata, "maxdata")),
                    "comedi_from_phys")

    def read_phys(self, subdevice: int, channel: int, range: int) -> float:
        """One sample in the channel's own units (volts), converted with its own range; at a
        rail the range's limit. Nothing is kept on the server."""
        return _float(self._ok("comedi_data_read_phys", self.device, *_address(subdevice, channel, range)),
                      "comedi_data_read_phys")

    def write_phys(self, subdevice: int, channel: int, range: int, value: float) -> int:
        """Writes a value in the channel's own units; returns the raw sample written. A write the
        server refuses (a value outside the range, a read-only server) raises CommandFailed."""
        message = self._ok("comedi_data_write_phys", self.device, *_address(subdevice, channel, range),
                           _real(value, "value"))
        match = _SAMPLE_WRITTEN.fullmatch(message)
        if match is None:
            raise MalformedReply(f"comedi_data_write_phys: {message!r} names no sample", message.encode("latin-1"))
        return int(match.group(1))

    # ---- digital lines and the board

    def dio_read(self, subdevice: int, channel: int) -> int:
        return _int(self._ok("comedi_dio_read", self.device, *_address(subdevice, channel)), "comedi_dio_read")

    def dio_write(self, subdevice: int, channel: int, value: int) -> None:
        """Sets a line: ``value`` 0 or 1 (``False`` or ``True`` too: a level, not a count)."""
        level = int(value) if isinstance(value, bool) else _whole(value, "value")
        self._ok("comedi_dio_write", self.device, *_address(subdevice, channel), level)

    def dio_config(self, subdevice: int, channel: int, direction: int) -> None:
        """Makes a line an input (``morva.INPUT``, 0) or an output (``morva.OUTPUT``, 1)."""
        self._ok("comedi_dio_config", self.device, *_address(subdevice, channel), _whole(direction, "direction"))

    def n_subdevices(self) -> int:
        return _int(self._ok("comedi_get_n_subdevices", self.device), "comedi_get_n_subdevices")

    def board_info(self) -> BoardInfo:
        return parse_board_info(self._ok("comedi_board_info", self.device))

    # ---- set-up commands (always one connection each: their program's output precedes the reply)

    def modprobe(self, option: str, board: str) -> SetupResult:
        """Has the server load the kernel module of a board of its driver table."""
        return self._setup("comedi_modprobe", _text(option, "option"), _text(board, "board"))

    def config(self, option: str, device: int, board: str,
               options: str | Sequence[int] | None = None) -> SetupResult:
        """Has the server attach /dev/comediDEVICE to a board of its driver table; ``options``
        such as ``"0x300,5"`` or ``[0x300, 5]``."""
        params: list[object] = [_text(option, "option"), _whole(device, "device"), _text(board, "board")]
        if options is not None:
            params.append(options if isinstance(options, str)
                          else ",".join(str(_whole(o, "option value")) for o in options))
        return self._setup("comedi_config", *params)

    def _setup(self, function: str, *params: object) -> SetupResult:
        reply = self.call(function, *params)
        if reply.status != 0:
            raise CommandFailed(function, reply.message, reply.output)
        return SetupResult(reply.output, reply.message, reply.framed)

    # ---- the sample stream

    def stream(self, channels: Iterable[ChannelSpec], range: int = 0, rate: float = 100.0) -> Stream:
        """Opens the server's sample stream (its HTTP port, ``http_port``): an iterator of
        ``Sample(t, values)``, values in the unit of the range, one per channel asked."""
        return Stream(self.host, self.http_port, channels, range, rate, self.timeout)

    def collect(self, channels: Iterable[ChannelSpec], count: int, range: int = 0,
                rate: float = 100.0) -> Samples:
        """``count`` samples of the stream in lists (``Samples.to_numpy()`` gives arrays)."""
        with self.stream(channels, range, rate) as s:
            return s.collect(count)

    # ---- timed acquisition (the main port)

    def acquire(self, channels: Iterable[ChannelSpec], rate: float, samples: int, range: int = 0) -> Acquisition:
        """``samples`` samples per channel of ``channels`` (``"0/2"``, all of one subdevice),
        taken by the board's clock at ``rate`` per channel, in the unit of ``range``. Returns when
        the last has come; ``lost`` in the result counts what the server had to drop."""
        if isinstance(samples, numbers.Integral) and not isinstance(samples, bool) and samples == 0:
            raise ValueError("samples 0 is a continuous acquisition: use acquire_stream() for it")
        with self.acquire_stream(channels, rate, samples, range) as acquisition:
            return acquisition.gather()

    def acquire_stream(self, channels: Iterable[ChannelSpec], rate: float, samples: int = 0,
                       range: int = 0) -> AcquisitionStream:
        """Starts an acquisition (``samples`` 0: continuous, until stopped) and returns it as an
        iterator of ``Block`` objects as the server sends them. Close it (or leave its ``with``
        block) to stop it."""
        return AcquisitionStream(self.host, self.port, self.device, channels, rate, samples, range, self.timeout)


def _whole(value: object, name: str) -> int:
    """A whole-number argument: an int (or another Integral such as NumPy's); a bool, a float or
    a str is refused rather than read as a number it might not mean."""
    if isinstance(value, bool) or not isinstance(value, numbers.Integral):
        raise TypeError(f"{name} must be a whole number, not {type(value).__name__} {value!r}")
    return int(value)


def _real(value: object, name: str) -> float:
    if isinstance(value, bool) or not isinstance(value, numbers.Real):
        raise TypeError(f"{name} must be a number, not {type(value).__name__} {value!r}")
    return float(value)


def _text(value: object, name: str) -> str:
    if not isinstance(value, str):
        raise TypeError(f"{name} must be a str, not {type(value).__name__} {value!r}")
    return value


def _address(*values: object) -> tuple[int, ...]:
    """Subdevice, channel and (when given) range as whole numbers."""
    return tuple(_whole(v, n) for v, n in zip(values, ("subdevice", "channel", "range")))


def _port(value: object, name: str) -> int:
    port = _whole(value, name)
    if not 0 < port < 65536:
        raise ValueError(f"{name} {port} is not from 1 to 65535")
    return port


def _seconds(value: object, name: str) -> float | None:
    if value is None:
        return None
    seconds = _real(value, name)
    if not (math.isfinite(seconds) and seconds > 0):
        raise ValueError(f"{name} {value!r} is not a positive number of seconds (or None)")
    return seconds


def _int(text: str, function: str) -> int:
    try:
        return int(text)
    except ValueError:
        raise MalformedReply(f"{function}: {text!r} is not a whole number", text.encode("latin-1")) from None


def _float(text: str, function: str) -> float:
    try:
        return float(text)
    except ValueError:
        raise MalformedReply(f"{function}: {text!r} is not a number", text.encode("latin-1")) from None


__all__ = ["Client", "SetupResult", "INPUT", "OUTPUT", "DEFAULT_PORT", "DEFAULT_HTTP_PORT", "ReplyError"]
