"""Sessions: one kept connection when the server offers them, and the ways back to a plain one."""

from __future__ import annotations

import socket
import time

import morva
from test_failures import session_reply


def local_port(client: morva.Client) -> int | None:
    sock = client._sock  # the kept connection, if any
    return None if sock is None else sock.getsockname()[1]


def test_requests_share_one_connection(server):
    with morva.Client("127.0.0.1", server.port) as c:
        assert c.sessions_offered is None
        c.open(0)
        first = local_port(c)
        assert first is not None and c.sessions_offered is True
        for i in range(20):
            c.data_write(1, 0, 0, 1000 + i)
            assert c.data_read(0, 0, 0) == 1000 + i
        assert local_port(c) == first
        # A set-up command goes on a connection of its own; the session stays.
        try:
            c.modprobe("-v", "nosuch")
        except morva.CommandFailed:
            pass
        assert local_port(c) == first
    assert local_port(c) is None


def test_a_session_closed_while_idle_is_opened_again(start_server):
    srv = start_server("--session-idle", "0.3")
    with morva.Client("127.0.0.1", srv.port) as c:
        c.open(0)
        first = local_port(c)
        time.sleep(0.8)  # the server ends the idle session meanwhile
        assert c.get_maxdata(0, 0) == 65535
        assert local_port(c) not in (None, first)
        assert c.sessions_offered is True


def test_past_the_servers_session_limit_every_request_still_succeeds(start_server):
    srv = start_server("--max-sessions", "1")
    with morva.Client("127.0.0.1", srv.port) as holder, morva.Client("127.0.0.1", srv.port) as late:
        holder.open(0)
        for _ in range(5):
            assert late.get_maxdata(0, 0) == 65535  # answered with Connection: close each time
            assert local_port(late) is None
        assert late.sessions_offered is True
        assert holder.get_maxdata(0, 0) == 65535


def test_a_server_without_sessions_gets_plain_requests(scripted):
    def original(conn: socket.socket, server) -> None:
        request = server.read_request(conn)
        conn.sendall(b"HTTP/1.0 200 OK\n\n0\n\n" + str(len(request)).encode())

    server = scripted(original)
    with morva.Client("127.0.0.1", server.port) as c:
        assert c.get_maxdata(0, 0) == len(b"GET /comedi_get_maxdata/0/0/0 HTTP/1.1\r\nConnection: keep-alive\r\n\r\n")
        assert c.sessions_offered is False
        assert c.get_maxdata(0, 1) == len(b"GET /comedi_get_maxdata/0/0/1 HTTP/1.1")
        assert c.data_read(0, 0, 0) == len(b"GET /comedi_data_read/0/0/0/0 HTTP/1.1")
    assert server.requests[1:] == [b"GET /comedi_get_maxdata/0/0/1 HTTP/1.1", b"GET /comedi_data_read/0/0/0/0 HTTP/1.1"]


def test_a_session_ended_as_the_request_went_out_is_tried_once_more(scripted):
    # The first connection answers one request and then ends without answering the second, as a
    # server does whose idle time runs out just as the request arrives.
    def ends_after_one(conn: socket.socket, server) -> None:
        server.read_request(conn, b"\r\n\r\n")
        conn.sendall(session_reply(0, b"%d" % server.connections))
        if server.connections == 1:
            server.read_request(conn, b"\r\n\r\n")
            return  # closed unanswered
        server.read_request(conn, b"\r\n\r\n")
        conn.sendall(session_reply(0, b"again"))
        conn.recv(1)

    server = scripted(ends_after_one)
    with morva.Client("127.0.0.1", server.port) as c:
        assert c.get_maxdata(0, 0) == 1
        assert c.get_maxdata(0, 0) == 2  # the request again, on a second connection
        assert server.connections == 2
        assert c.call("comedi_get_maxdata", 0, 0, 0).message == "again"


def test_unanswered_requests_are_not_sent_again_and_again(scripted):
    # A server that takes every request and answers none: one retry at most, then NoReply.
    def never(conn: socket.socket, server) -> None:
        server.read_request(conn, b"\r\n\r\n")
        if server.connections == 1:
            conn.sendall(session_reply(0, b"1"))
            server.read_request(conn, b"\r\n\r\n")

    server = scripted(never)
    with morva.Client("127.0.0.1", server.port) as c:
        assert c.get_maxdata(0, 0) == 1
        try:
            c.data_write(1, 0, 0, 5)
        except morva.NoReply:
            pass
        else:
            raise AssertionError("NoReply expected")
        time.sleep(0.1)
        assert server.connections == 2
        assert sum(b"comedi_data_write" in r for r in server.requests) == 2
