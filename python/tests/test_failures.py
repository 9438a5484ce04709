"""Each way an exchange can fail, against scripted servers, in both request forms."""

from __future__ import annotations

import socket
import time

import pytest

import morva
from conftest import reset

SESSION_END = b"\r\n\r\n"


def respond(reply: bytes, then=None):
    """A server that reads the request, sends ``reply`` and closes (or calls ``then``)."""

    def handler(conn: socket.socket, server) -> None:
        server.read_request(conn)
        if reply:
            conn.sendall(reply)
        if then is not None:
            then(conn)

    return handler


def drip(conn: socket.socket) -> None:
    # A reply that never ends: one byte after another, well within any read timeout.
    for _ in range(200):
        conn.sendall(b"x")
        time.sleep(0.02)


def silent(conn: socket.socket) -> None:
    conn.settimeout(5)
    conn.recv(1)  # until the client gives up and closes


def pause_then_reset(conn: socket.socket) -> None:
    time.sleep(0.2)  # let the client take what was sent first
    reset(conn)


def session_reply(status: int, message: bytes, extra: bytes = b"") -> bytes:
    body = b"%d\n\n" % status + message
    code = b"200 OK" if status == 0 else b"422 Unprocessable Content"
    return (b"HTTP/1.1 " + code + b"\r\nContent-Type: text/plain\r\nContent-Length: %d\r\n" % len(body)
            + b"Connection: keep-alive\r\n" + extra + b"\r\n" + body)


PLAIN_CASES = [
    ("nothing", respond(b""), morva.NoReply),
    ("reset at once", respond(b"", reset), morva.NoReply),
    ("not a reply", respond(b"hello\n"), morva.MalformedReply),
    ("status 7", respond(b"HTTP/1.0 200 OK\n\n7\n\n65535"), morva.MalformedReply),
    ("no status", respond(b"HTTP/1.0 200 OK\n\n"), morva.MalformedReply),
    ("junk before the header", respond(b"noise HTTP/1.0 200 OK\n\n0\n\n1"), morva.MalformedReply),
    ("reset mid-reply", respond(b"HTTP/1.0 200 OK\n\n0\n\n655", pause_then_reset), morva.ReplyInterrupted),
    ("endless reply", respond(b"HTTP/1.0 200 OK\n\n0\n\n", drip), morva.ReplyTimeout),
    ("silent", respond(b"", silent), morva.ReplyTimeout),
    ("a number that is none", respond(b"HTTP/1.0 200 OK\n\n0\n\nlots"), morva.MalformedReply),
]

SESSION_CASES = [
    ("bad length", respond(b"HTTP/1.1 200 OK\r\nContent-Length: many\r\n\r\n0\n\n1"), morva.MalformedReply),
    ("no length", respond(b"HTTP/1.1 200 OK\r\nConnection: keep-alive\r\n\r\n0\n\n1"), morva.MalformedReply),
    ("code and status disagree", respond(session_reply(1, b"x").replace(b"422 Unprocessable Content", b"200 OK")),
     morva.MalformedReply),
    ("not HTTP", respond(b"SSH-2.0-x\r\n"), morva.MalformedReply),
    ("head without end", respond(b"HTTP/1.1 200 OK\r\n" + b"X: y\r\n" * 2000), morva.MalformedReply),
    ("body cut short", respond(session_reply(0, b"65535")[:-2]), morva.ReplyInterrupted),
    ("reset in the body", respond(session_reply(0, b"65535")[:-2], pause_then_reset), morva.ReplyInterrupted),
    ("head never ends", respond(b"HTTP/1.1 200 OK\r\n", drip), morva.ReplyTimeout),
    # Framings that a proxy and this client could read apart: refused.
    ("two lengths", respond(session_reply(0, b"65535", b"Content-Length: 5\r\n")), morva.MalformedReply),
    ("two equal lengths", respond(session_reply(0, b"1", b"Content-Length: 4\r\n")), morva.MalformedReply),
    ("transfer encoding", respond(session_reply(0, b"1", b"Transfer-Encoding: chunked\r\n")), morva.MalformedReply),
    ("length of 5000 digits", respond(b"HTTP/1.1 200 OK\r\nContent-Length: " + b"9" * 5000 + b"\r\n\r\n0\n\n1"),
     morva.MalformedReply),
]


@pytest.mark.parametrize("name, handler, error", PLAIN_CASES, ids=[c[0] for c in PLAIN_CASES])
@pytest.mark.parametrize("sessions", [False, True], ids=["plain", "sessions"])
def test_plain_replies_that_fail(scripted, name, handler, error, sessions):
    server = scripted(handler)
    client = morva.Client("127.0.0.1", server.port, timeout=0.8, sessions=sessions)
    started = time.monotonic()
    with pytest.raises(error):
        client.get_maxdata(0, 0)
    # The timeout bounds the whole exchange, however the bytes trickle in.
    assert time.monotonic() - started < 2.0
    # A failure on a fresh connection is not tried again.
    assert server.connections == 1
    client.close()


@pytest.mark.parametrize("name, handler, error", SESSION_CASES, ids=[c[0] for c in SESSION_CASES])
def test_session_replies_that_fail(scripted, name, handler, error):
    server = scripted(handler)
    with morva.Client("127.0.0.1", server.port, timeout=0.8) as client:
        with pytest.raises(error):
            client.get_maxdata(0, 0)
        assert server.requests[0] == b"GET /comedi_get_maxdata/0/0/0 HTTP/1.1\r\nConnection: keep-alive\r\n\r\n"


def test_no_server_is_connection_failed():
    probe = socket.socket()
    probe.bind(("127.0.0.1", 0))
    port = probe.getsockname()[1]
    probe.close()
    with pytest.raises(morva.ConnectionFailed):
        morva.Client("127.0.0.1", port).get_maxdata(0, 0)
    with pytest.raises(morva.ConnectionFailed):
        morva.Client("no-such-host.invalid", 3490).get_maxdata(0, 0)


def test_exception_classes():
    # Callers may catch the families: every failure is a MorvaError, a timeout also a TimeoutError,
    # a failed connection also a ConnectionError.
    assert issubclass(morva.ReplyTimeout, TimeoutError)
    assert issubclass(morva.ConnectionFailed, ConnectionError) and issubclass(morva.ConnectionFailed, morva.MorvaError)
    for cls in (morva.NoReply, morva.MalformedReply, morva.ReplyInterrupted, morva.ReplyTimeout):
        assert issubclass(cls, morva.ReplyError) and issubclass(cls, morva.MorvaError)
    assert not issubclass(morva.CommandFailed, morva.ReplyError)
