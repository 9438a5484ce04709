"""The HTTP port against hostile peers: a client that keeps writing into its stream or its reply,
descriptors running out, silent sockets, one peer's wide streams, bodies and foreign Host values,
and bytes that are not UTF-8 on their way into the JSON. Each case fails on a server that reads
without bound, shares nothing between peers or trusts what it is sent."""
import json
import socket
import time

import pytest

from morva_http import (Server, metrics, open_stream, parse_reply, read_all, read_events, request,
                        start_event, value)


def send_until_cut(sock, total):
    """Writes up to `total` bytes; how many went before the server closed the connection."""
    chunk = b"x" * 65536
    sent = 0
    sock.settimeout(5)
    try:
        while sent < total:
            sent += sock.send(chunk)
    except (BrokenPipeError, ConnectionResetError, socket.timeout):
        pass
    return sent


def closed_by_server(sock, seconds=5):
    """True once the server has closed the connection (what it still sends is read and dropped)."""
    sock.settimeout(0.2)
    end = time.time() + seconds
    while time.time() < end:
        try:
            if sock.recv(65536) == b"":
                return True
        except ConnectionResetError:
            return True
        except socket.timeout:
            pass
    return False


def test_a_stream_client_that_keeps_writing_is_closed():
    s = Server()
    try:
        conn = open_stream(s, "channels=0/2&rate=10")
        sent = send_until_cut(conn, 8 << 20)
        assert sent < 4 << 20, f"the server took {sent} bytes it had no use for"
        assert closed_by_server(conn)
        conn.close()
        _, samples = metrics(s)
        assert value(samples, "morva_http_connections_refused_total", reason="input_cap") == 1
        assert "HTTP port: connection from 127.0.0.1 closed (input_cap)" in s.console()
    finally:
        s.stop()


def test_the_http_port_stays_inside_the_descriptor_budget():
    # 64 descriptors: 32 for the connections of both ports together, the rest kept in reserve; 8
    # of the 32 are kept for the HTTP port, so that the page stays reachable while protocol
    # clients take everything else.
    s = Server("--read-timeout", "30", nofile=64)
    try:
        hogs = [socket.create_connection(("127.0.0.1", s.port), source_address=(f"127.0.0.{2 + i % 4}", 0))
                for i in range(32)]
        time.sleep(0.5)
        assert s.get("/api/status")[0] == 200
        # Silent HTTP connections of another address take the port's share: now nothing is left.
        silent = [socket.create_connection(("127.0.0.1", s.http), source_address=("127.0.0.6", 0))
                  for _ in range(8)]
        time.sleep(0.3)
        code, headers, body = s.get("/api/status")
        assert (code, headers.get("Retry-After"), json.loads(body)) == (
            503, "1", {"error": "the server has no descriptor to spare"})
        for h in hogs + silent:
            h.close()
        time.sleep(0.5)
        assert s.get("/api/status")[0] == 200
        _, samples = metrics(s)
        assert value(samples, "morva_http_connections_refused_total", reason="descriptors") == 1
    finally:
        s.stop()


def test_out_of_descriptors_the_http_listener_pauses_without_spinning():
    probe = Server("--read-timeout", "30")
    fixed = probe.descriptors()
    probe.stop()
    s = Server("--read-timeout", "30", nofile=fixed + 1)
    try:
        hog = socket.create_connection(("127.0.0.1", s.port), source_address=("127.0.0.2", 0))
        time.sleep(0.3)  # it holds the last descriptor now
        waiting = s.connect()
        waiting.sendall(b"GET /api/status HTTP/1.1\r\nHost: localhost\r\n\r\n")
        time.sleep(0.3)
        before = s.cpu_seconds()
        time.sleep(2)
        spent = s.cpu_seconds() - before
        hog.close()
        code, _, body = parse_reply(read_all(waiting))
        console = s.wait_console("HTTP port: accepting again")
        assert spent < 0.2, f"{spent:.2f} s of CPU in 2 s while the listener could not accept"
        assert console.count("HTTP port: accept (accepting paused)") == 1, console
        assert console.count("HTTP port: accepting again") == 1, console
        assert code == 200 and json.loads(body)["connections_open"] == 0
        _, samples = metrics(s)
        assert value(samples, "morva_http_accept_pauses_total") >= 1
    finally:
        s.stop()


def test_silent_sockets_do_not_lock_the_port():
    s = Server("--read-timeout", "2")
    try:
        silent = [s.connect("127.0.0.1") for _ in range(64)]
        time.sleep(0.3)
        codes = [s.get("/api/status", source=source)[0] for source in ["127.0.0.1", "127.0.0.2"] * 12]
        assert codes == [200] * 24
        time.sleep(2.5)
        told = [parse_reply(read_all(c))[0] for c in silent]
        assert set(told) == {408}, told
        _, samples = metrics(s)
        evicted = value(samples, "morva_http_connections_refused_total", reason="evicted")
        expired = value(samples, "morva_http_connections_refused_total", reason="read_deadline")
        assert evicted >= 64 - 16 and expired >= 1 and evicted + expired == 64
        # A flood is counted, not told line by line.
        assert s.console().count("(evicted)") <= 2
        for c in silent:
            c.close()
    finally:
        s.stop()


WIDE = "channels=" + ",".join(f"0/{c}" for c in range(16)) + "&rate=1000"


def test_streams_are_shared_between_peers_and_the_page_keeps_its_share():
    s = Server()
    opened = []
    try:
        def granted(query, source):
            conn = open_stream(s, query, source=source)
            opened.append(conn)
            return start_event(conn)[0]["rate"]

        def refused(query, source):
            code, _, body = s.get("/api/stream?" + query, source=source)
            return code, json.loads(body)["error"]

        # One stream takes at most half the budget, one address three quarters.
        assert granted(WIDE, "127.0.0.1") == 125
        assert granted("channels=0/2&rate=100", "127.0.0.1") == 100   # the page's plot beside it
        assert granted(WIDE, "127.0.0.1") == 56.25
        assert refused("channels=0/2&rate=100", "127.0.0.1") == (
            503, "the stream budget has 0 channel samples per second left for this address "
                 "(4000 for all streams, 3000 for one address)")
        assert granted("channels=0/2&rate=100", "127.0.0.2") == 100  # another address still is served
        assert granted(WIDE, "127.0.0.2") == 56.25
        assert refused("channels=0/2&rate=1", "127.0.0.3")[0] == 503
    finally:
        for conn in opened:
            conn.close()
        s.stop()


def test_one_address_opens_at_most_four_streams():
    s = Server()
    try:
        mine = [open_stream(s, "channels=0/2&rate=1", source="127.0.0.1") for _ in range(4)]
        code, _, body = s.get("/api/stream?channels=0/2&rate=1")
        assert (code, json.loads(body)) == (503, {"error": "this address has 4 streams open: close one first"})
        other = open_stream(s, "channels=0/2&rate=1", source="127.0.0.2")
        mine[0].close()
        time.sleep(0.3)
        again = open_stream(s, "channels=0/2&rate=1", source="127.0.0.1")
        for c in mine[1:] + [other, again]:
            c.close()
    finally:
        s.stop()


def head(extra, version="1.1", target="/api/status", body=b""):
    return f"GET {target} HTTP/{version}\r\n{extra}\r\n".encode() + body


SMUGGLED = b"GET /api/board HTTP/1.1\r\nHost: localhost\r\n\r\n"


@pytest.mark.parametrize("raw, code, error", [
    # A body is never read as a request of its own: refused, and the connection closes.
    (head("Host: localhost\r\nContent-Length: 5\r\n", body=b"hello"), 400,
     "a request body is not accepted here (Content-Length 5)"),
    (head("Host: localhost\r\nContent-Length: %d\r\n" % len(SMUGGLED), body=SMUGGLED), 400,
     "a request body is not accepted here (Content-Length %d)" % len(SMUGGLED)),
    (head("Host: localhost\r\nContent-Length: 10000\r\n", body=b"y" * 10000), 400,
     "a request body is not accepted here (Content-Length 10000)"),
    (head("Host: localhost\r\nTransfer-Encoding: chunked\r\n", body=b"0\r\n\r\n" + SMUGGLED), 400,
     "a request body is not accepted here (Transfer-Encoding)"),
    (head("Host: localhost\r\nContent-Length: 0\r\nContent-Length: 0\r\n"), 400,
     "Content-Length given more than once"),
    (head("Host: localhost\r\nContent-Length: -1\r\n"), 400, "Content-Length '-1' is not a number"),
    (head("Host: localhost\r\nContent-Length: 0\r\n"), 200, None),
    # Only this server's names: an address or localhost here (and names given with --http-host).
    (head("Host: evil.example\r\n"), 421,
     "this server does not answer for 'evil.example': its address, localhost or a name given with --http-host"),
    (head("Host: evil.example:3491\r\n"), 421,
     "this server does not answer for 'evil.example': its address, localhost or a name given with --http-host"),
    (head("Host: 127.0.0.1.evil.example\r\n"), 421,
     "this server does not answer for '127.0.0.1.evil.example': its address, localhost or a name given with --http-host"),
    (head("Host: localhost:1\r\n"), 200, None),
    (head("Host: 10.1.2.3\r\n"), 200, None),
    (head("Host: [::1]:8080\r\n"), 200, None),
    (head("", version="1.0"), 200, None),
    (head(""), 400, "a Host header is needed"),
    (head("Host: localhost\r\nHost: evil.example\r\n"), 400, "Host given more than once"),
    (head("Host: a b\r\n"), 400, "Host 'a b' is not a host and port"),
    (head("Host: [::1\r\n"), 400, "Host '[::1' is not a host and port"),
    (head("Host: localhost:http\r\n"), 400, "Host 'localhost:http' is not a host and port"),
    (head("Host : localhost\r\n"), 400, "malformed header line"),
    (head("Host: localhost\r\nX-A: 1\r\n folded\r\n"), 400, "malformed header line"),
])
def test_framing_and_host(host_server, raw, code, error):
    got = parse_reply(raw_reply(host_server, raw))
    assert got[0] == code
    if error is not None:
        assert json.loads(got[2]) == {"error": error}
    assert got[1]["Connection"] == "close"


def raw_reply(server, raw):
    with server.connect() as s:
        s.sendall(raw)
        got = read_all(s)
    assert got.count(b"HTTP/1.1 ") == 1, got[:300]  # one reply, whatever followed the head
    return got


@pytest.fixture(scope="module")
def host_server():
    s = Server()
    yield s
    s.stop()


def test_names_given_with_http_host_are_served():
    s = Server("--http-host", "lab.example", "--http-host", "scope.lab")
    try:
        for host, code in [("lab.example", 200), ("LAB.Example:80", 200), ("scope.lab:3491", 200),
                           ("lab.example.evil", 421), ("evil.example", 421)]:
            assert parse_reply(raw_reply(s, head(f"Host: {host}\r\n")))[0] == code, host
    finally:
        s.stop()


HOSTILE = [b"\xc0\xaf", b"\xe0\x80\xaf", b"\xf0\x80\x80\xaf", b"\xed\xa0\x80", b"\xed\xbf\xbf",
           b"\xf4\x90\x80\x80", b"\xf8\x88\x80\x80\x80", b"\xff\xfe", b"\xe2\x82"]


def test_bytes_that_are_not_utf8_keep_the_json_valid():
    s = Server()
    try:
        for raw in HOSTILE + [b"caf\xc3\xa9 \xf0\x9f\x98\x80"]:
            s.exchange(b"GET /comedi_open/" + raw + b" HTTP/1.1")
        code, _, body = s.get("/api/status")
        status = json.loads(body.decode("utf-8"))  # strict: no overlong form, no surrogate
        asked = [r.split("~")[-1] for r in status["records"] if r.startswith("IN~")]
        # Well-formed text as it came; any other byte as the Latin-1 character it is.
        assert asked == ["GET /comedi_open/" + raw.decode("latin-1") + " HTTP/1.1" for raw in HOSTILE] + [
            "GET /comedi_open/caf\u00e9 \U0001f600 HTTP/1.1"]
        code, _, body = s.get("/api/stream?channels=%ED%A0%80")
        assert json.loads(body.decode("utf-8")) == {"error": "channel '\u00ed\u00a0\u0080' is not SUBDEVICE/CHANNEL"}
    finally:
        s.stop()
