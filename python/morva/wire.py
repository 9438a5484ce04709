"""The bytes of the protocol: requests, the two reply forms, and reading them within a deadline."""

from __future__ import annotations

import select
import socket
import time
from dataclasses import dataclass

from .errors import ConnectionFailed, ConnectTimeout, MalformedReply, NoReply, ReplyInterrupted, ReplyTimeout

PLAIN_HEADER = b"HTTP/1.0 200 OK\n\n"
SESSION_HEADER_START = b"HTTP/1.1 "
KEEP_ALIVE = b"\r\nConnection: keep-alive\r\n\r\n"

# A reply larger than this is not one of this server's: set-up programs print a few lines, a
# board description a few hundred bytes.
MAX_REPLY_BYTES = 16 * 1024 * 1024
MAX_HEAD_BYTES = 8192

# The longest single wait on a socket: the system's timeout type bounds it, and a stream's rate
# (which a server chooses) sets its deadline.
MAX_WAIT = 3600.0

# Functions that start a program on the server: their output comes ahead of the reply, so they
# are never sent inside a session.
SETUP_FUNCTIONS = frozenset({"comedi_modprobe", "comedi_config"})


def split_host(text: str) -> tuple[str, int | None]:
    """``host``, ``host:port``, ``[IPv6-address]:port`` or a bare IPv6 address: the host and the
    port when one is given."""
    if text.startswith("["):
        close = text.find("]")
        if close < 0:
            raise ValueError(f"'{text}' has no closing ']'")
        host, rest = text[1:close], text[close + 1:]
        if rest == "":
            return _host(host, text), None
        if not rest.startswith(":"):
            raise ValueError(f"'{text}': only ':port' may follow ']'")
        return _host(host, text), port_number(rest[1:], text)
    if text.count(":") == 1:
        host, port = text.split(":")
        return _host(host, text), port_number(port, text)
    return _host(text, text), None


def _host(host: str, whole: str) -> str:
    if host == "":
        raise ValueError(f"'{whole}' names no host")
    return host


def port_number(text: str, whole: str) -> int:
    if not (text.isascii() and text.isdigit()) or len(text) > 5 or not 0 < int(text) < 65536:
        raise ValueError(f"'{whole}': the port is not a number from 1 to 65535")
    return int(text)


def param_text(value: object) -> str:
    """One request parameter as text; a parameter the server would split or drop is refused."""
    if isinstance(value, bool):
        raise TypeError(f"parameter {value!r} is a bool: give the number or the text meant")
    if isinstance(value, float):
        text = repr(value)
    else:
        text = str(value)
    if text == "" or any(c in text for c in "/ ") or any(ord(c) < 0x21 or ord(c) == 0x7F for c in text):
        raise ValueError(f"parameter {text!r} is empty or holds a '/', a blank or a control character")
    if text == "HTTP":
        raise ValueError("a parameter cannot be the word HTTP: the server ends the request there")
    return text


def request_path(function: str, params: tuple[object, ...]) -> str:
    if not function or any(c in function for c in "/ ") or not function.isprintable():
        raise ValueError(f"function name {function!r} is not usable")
    return "/".join([function, *(param_text(p) for p in params)])


def plain_request(path: str) -> bytes:
    return b"GET /" + path.encode("latin-1") + b" HTTP/1.1"


def session_request(path: str) -> bytes:
    return b"GET /" + path.encode("latin-1") + b" HTTP/1.1" + KEEP_ALIVE


def text(data: bytes) -> str:
    return data.decode("latin-1")


@dataclass(frozen=True)
class Reply:
    """One answer: ``status`` 0 or 1, the server's ``message``, and ``output``, what a set-up
    program printed ahead of the reply. ``framed`` is False for a set-up request whose program
    printed something and whose connection then ended without a reply."""

    status: int
    message: str
    output: str = ""
    framed: bool = True


def parse_plain(data: bytes, function: str) -> Reply:
    """Takes apart everything a plain connection carried up to its end."""
    if not data:
        raise NoReply(f"{function}: the server closed the connection without a reply")
    at = data.find(PLAIN_HEADER)
    if at < 0:
        if function in SETUP_FUNCTIONS and b"HTTP" not in data:
            # The program's output alone: the server sent no reply after it.
            return Reply(0, "", text(data), framed=False)
        raise MalformedReply(f"{function}: the reply has no header 'HTTP/1.0 200 OK'", data)
    if at > 0 and function not in SETUP_FUNCTIONS:
        raise MalformedReply(f"{function}: unexpected bytes ahead of the reply header", data)
    body = data[at + len(PLAIN_HEADER):]
    if len(body) < 3 or body[:1] not in (b"0", b"1") or body[1:3] != b"\n\n":
        raise MalformedReply(f"{function}: the reply has no status token '0' or '1'", data)
    return Reply(int(body[:1]), text(body[3:]), text(data[:at]))


@dataclass(frozen=True)
class SessionHead:
    code: int
    length: int
    keep_open: bool


def parse_session_head(head: bytes, function: str) -> SessionHead:
    """The head of an HTTP/1.1 reply, up to and without its blank line."""
    lines = head.split(b"\r\n")
    status_line = lines[0].split(b" ", 2)
    if len(status_line) < 2 or status_line[0] != b"HTTP/1.1" or not status_line[1].isdigit() \
            or len(status_line[1]) != 3:
        raise MalformedReply(f"{function}: the reply's status line is not HTTP/1.1", head)
    length: int | None = None
    keep_open = False
    for line in lines[1:]:
        name, sep, value = line.partition(b":")
        if not sep:
            raise MalformedReply(f"{function}: a header line of the reply has no ':'", head)
        name = name.strip().lower()
        value = value.strip()
        if name == b"content-length":
            if length is not None:
                raise MalformedReply(f"{function}: the reply has more than one Content-Length", head)
            if not value.isdigit():
                raise MalformedReply(f"{function}: the reply's Content-Length is not a number", head)
            length = int(value) if len(value) <= 12 else MAX_REPLY_BYTES + 1
        elif name == b"transfer-encoding":
            # Its framing would overrule the length: a reply in two framings is read in neither.
            raise MalformedReply(f"{function}: the reply has a Transfer-Encoding", head)
        elif name == b"connection":
            keep_open = b"keep-alive" in [t.strip().lower() for t in value.split(b",")]
    if length is None:
        raise MalformedReply(f"{function}: the reply has no Content-Length", head)
    if length > MAX_REPLY_BYTES:
        raise MalformedReply(f"{function}: the reply's Content-Length {length} is too large", head)
    return SessionHead(int(status_line[1]), length, keep_open)


def parse_session_body(head: SessionHead, body: bytes, function: str) -> Reply:
    if len(body) < 3 or body[:1] not in (b"0", b"1") or body[1:3] != b"\n\n":
        raise MalformedReply(f"{function}: the reply's body has no status token '0' or '1'", body)
    status = int(body[:1])
    # 422 is a failed operation; 400, 404, 431 and 503 are the server's refusals of a request it
    # could not serve (malformed, an unknown function, too long a head, no room), also status 1.
    if (status, head.code) not in ((0, 200), (1, 422), (1, 400), (1, 404), (1, 431), (1, 503)):
        raise MalformedReply(f"{function}: HTTP code {head.code} does not go with status {status}", body)
    return Reply(status, text(body[3:]))


class Deadline:
    """The time left of one exchange; every wait of the exchange is measured against it."""

    def __init__(self, seconds: float | None) -> None:
        self.end = None if seconds is None else time.monotonic() + seconds
        self.seconds = seconds

    def left(self) -> float | None:
        if self.end is None:
            return None
        return max(0.0, self.end - time.monotonic())

    def expired(self) -> bool:
        return self.end is not None and time.monotonic() >= self.end


def wait_time(deadline: Deadline) -> float | None:
    """How long the next wait on a socket may take: what is left of the deadline, at most
    MAX_WAIT (a longer deadline is waited for in several turns)."""
    left = deadline.left()
    return None if left is None else min(left, MAX_WAIT)


def connect(host: str, port: int, deadline: Deadline) -> socket.socket:
    try:
        sock = socket.create_connection((host, port), timeout=wait_time(deadline))
    except socket.timeout as e:
        raise ConnectTimeout(f"no connection to {host} port {port} within the timeout") from e
    except OSError as e:
        raise ConnectionFailed(f"no connection to {host} port {port}: {e.strerror or e}") from e
    except UnicodeError as e:  # a name that IDNA cannot encode
        raise ConnectionFailed(f"no connection to {host} port {port}: the name cannot be looked up") from e
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return sock


def send_all(sock: socket.socket, data: bytes, deadline: Deadline, function: str) -> None:
    sock.settimeout(wait_time(deadline))
    try:
        sock.sendall(data)
    except socket.timeout as e:
        raise ReplyTimeout(f"{function}: the request could not be sent within the timeout") from e
    except OSError as e:
        raise NoReply(f"{function}: the server ended the connection before the request was sent") from e


class Receiver:
    """Reads one connection: bytes kept between replies, each read bounded by the deadline."""

    def __init__(self, sock: socket.socket) -> None:
        self.sock = sock
        self.buffer = bytearray()
        self.ended = False

    def fill(self, deadline: Deadline, function: str, got_before: int = 0) -> bool:
        """Reads once more; False at the end of the connection. A reset raises, as NoReply when
        nothing of this reply had come (``got_before`` counts what had)."""
        if deadline.expired():
            raise ReplyTimeout(f"{function}: no complete reply within {deadline.seconds:g} s")
        self.sock.settimeout(wait_time(deadline))
        try:
            chunk = self.sock.recv(65536)
        except socket.timeout as e:
            if not deadline.expired():
                return True  # a long deadline is waited for in turns
            raise ReplyTimeout(f"{function}: no complete reply within {deadline.seconds:g} s") from e
        except OSError as e:  # reset, or the network went away
            self.ended = True
            so_far = bytes(self.buffer)
            if got_before + len(so_far) == 0:
                raise NoReply(f"{function}: the server reset the connection without a reply") from e
            raise ReplyInterrupted(f"{function}: the connection was reset in the middle of the reply", so_far) from e
        if not chunk:
            self.ended = True
            return False
        self.buffer += chunk
        return True

    def read_to_end(self, deadline: Deadline, function: str) -> bytes:
        while self.fill(deadline, function):
            if len(self.buffer) > MAX_REPLY_BYTES:
                raise MalformedReply(f"{function}: the reply goes on past {MAX_REPLY_BYTES} bytes", bytes(self.buffer))
        data = bytes(self.buffer)
        self.buffer.clear()
        return data

    def read_head(self, deadline: Deadline, function: str) -> bytes:
        """Up to the blank line of an HTTP/1.1 head (returned without it), or the whole connection
        when the reply is a plain one (returned as it is, with the plain header)."""
        while True:
            if self.buffer.startswith(PLAIN_HEADER):
                return b""  # a plain reply: the caller reads it to the end
            end = self.buffer.find(b"\r\n\r\n")
            if end >= 0:
                head = bytes(self.buffer[:end])
                del self.buffer[: end + 4]
                return head
            if len(self.buffer) > MAX_HEAD_BYTES:
                raise MalformedReply(f"{function}: the reply's head has no end", bytes(self.buffer))
            if self.buffer and not SESSION_HEADER_START.startswith(bytes(self.buffer[:9])) and \
                    not PLAIN_HEADER.startswith(bytes(self.buffer[:17])):
                raise MalformedReply(f"{function}: the reply does not begin with an HTTP status line", bytes(self.buffer))
            if not self.fill(deadline, function):
                data = bytes(self.buffer)
                if not data:
                    raise NoReply(f"{function}: the server closed the connection without a reply")
                raise ReplyInterrupted(f"{function}: the connection ended in the middle of the reply", data)

    def read_exactly(self, count: int, deadline: Deadline, function: str, head: bytes) -> bytes:
        while len(self.buffer) < count:
            if not self.fill(deadline, function, len(head)):
                raise ReplyInterrupted(
                    f"{function}: the connection ended after {len(self.buffer)} of {count} bytes of the reply",
                    head + bytes(self.buffer))
        data = bytes(self.buffer[:count])
        del self.buffer[:count]
        return data


def peer_closed(sock: socket.socket) -> bool:
    """True when a kept connection has already been ended (or reset) by the server."""
    try:
        readable, _, _ = select.select([sock], [], [], 0)
        if not readable:
            return False
        sock.settimeout(0)
        return sock.recv(1, socket.MSG_PEEK) == b""
    except (BlockingIOError, InterruptedError):
        return False
    except OSError:
        return True  # reset or otherwise unusable
