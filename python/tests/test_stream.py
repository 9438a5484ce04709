"""The sample stream: its events against scripted servers, and the real server's rate and sine."""

from __future__ import annotations

import math
import socket
import time

import pytest

import morva

HEAD = (b"HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
        b"Connection: close\r\n\r\n")
START = b'event: start\ndata: {"channels":["0/2","0/3"],"range":0,"requested":100,"rate":100,"unit":"V"}\n\n'


def sse(*chunks: bytes, hold: float = 0.0):
    def handler(conn: socket.socket, server) -> None:
        server.read_request(conn, b"\r\n\r\n")
        for chunk in chunks:
            conn.sendall(chunk)
        if hold:
            conn.settimeout(hold)
            try:
                conn.recv(1)
            except OSError:
                pass

    return handler


def open_stream(scripted, *chunks: bytes, hold: float = 0.0, timeout: float = 2.0, **kw):
    server = scripted(sse(*chunks, hold=hold))
    client = morva.Client("127.0.0.1", 1, timeout=timeout, http_port=server.port)
    return server, client.stream(kw.get("channels", ["0/2", (0, 3)]), 0, kw.get("rate", 100))


def test_events_become_samples(scripted):
    server, stream = open_stream(
        scripted, HEAD, START,
        b'data: {"t":0.000012,"v":[-4.80857,1.2]}\n\n',
        b": a comment\n\nevent: something-new\ndata: {}\n\n",
        b'data: {"t":0.010000,"v":[-4.7,1.2]}\r\n\r\n',
        b'data: {"t":0.020000,"v":[-4.6,1.2],"dropped":3}\n\n',
        b'data: {"t":0.03')  # cut off by the end of the stream: not a sample
    with stream:
        assert (stream.channels, stream.rate, stream.unit, stream.capped) == (["0/2", "0/3"], 100.0, "V", False)
        samples = list(stream)
    assert samples == [morva.Sample(0.000012, (-4.80857, 1.2)), morva.Sample(0.01, (-4.7, 1.2)),
                       morva.Sample(0.02, (-4.6, 1.2), 3)]
    assert server.requests[0].startswith(b"GET /api/stream?channels=0/2,0/3&range=0&rate=100 HTTP/1.1\r\n")


def test_a_capped_rate_is_reported(scripted):
    start = START.replace(b'"requested":100,"rate":100', b'"requested":5000,"rate":1000')
    _, stream = open_stream(scripted, HEAD, start, b'event: cap\ndata: {"requested":5000,"rate":1000}\n\n',
                            b'data: {"t":0.0,"v":[1,2]}\n\n', rate=5000)
    with stream:
        assert next(stream) == morva.Sample(0.0, (1.0, 2.0))
        assert (stream.requested, stream.rate, stream.capped) == (5000.0, 1000.0, True)


def test_collect_gathers_lists(scripted):
    events = [b'data: {"t":%f,"v":[%d,%d]}\n\n' % (i / 100, i, -i) for i in range(10)]
    _, stream = open_stream(scripted, HEAD, START, *events)
    with stream:
        got = stream.collect(4)
    assert got.t == [0.0, 0.01, 0.02, 0.03]
    assert got.values == [[0.0, 1.0, 2.0, 3.0], [0.0, -1.0, -2.0, -3.0]]
    assert (got.channels, got.unit, got.rate, len(got)) == (["0/2", "0/3"], "V", 100.0, 4)


def test_collect_into_numpy(scripted):
    np = pytest.importorskip("numpy")
    events = [b'data: {"t":%f,"v":[%d,%d]}\n\n' % (i / 100, i, -i) for i in range(3)]
    _, stream = open_stream(scripted, HEAD, START, *events)
    with stream:
        t, v = stream.collect(3).to_numpy()
    assert t.shape == (3,) and v.shape == (3, 2)
    assert np.array_equal(v[:, 1], [0.0, -1.0, -2.0])


@pytest.mark.parametrize("chunks, error, text", [
    ((HEAD, START, b'data: {"t":0,"v":[1,2]}\n\n', b'event: error\ndata: {"message":"Invalid channel"}\n\n'),
     morva.StreamError, "Invalid channel"),
    ((b"HTTP/1.1 400 Bad Request\r\nContent-Type: application/json\r\nContent-Length: 31\r\n"
      b"Connection: close\r\n\r\n" b'{"error":"range \'x\' is wrong"}\n',),
     morva.StreamError, "HTTP 400: range 'x' is wrong"),
    ((b"HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n\r\n<html>",), morva.MalformedReply, "not an event stream"),
    ((HEAD, START, b'data: {"t":0,"v":[1]}\n\n'), morva.MalformedReply, "1 values for 2 channels"),
    ((HEAD, START, b"data: [1,2\n\n"), morva.MalformedReply, "is not JSON"),
    ((HEAD,), morva.StreamError, "ended the stream before it started"),
    ((b"",), morva.StreamError, "without answering"),
], ids=["error event", "refused", "not SSE", "value count", "not JSON", "no start", "nothing"])
def test_stream_failures(scripted, chunks, error, text):
    with pytest.raises(error, match=text):
        _, stream = open_stream(scripted, *chunks)
        with stream:
            list(stream)


def test_a_silent_stream_times_out(scripted):
    _, stream = open_stream(scripted, HEAD, START, hold=5.0, timeout=0.5)
    started = time.monotonic()
    with stream, pytest.raises(morva.ReplyTimeout):
        next(stream)
    assert time.monotonic() - started < 2.0


def test_bad_arguments_are_refused_before_connecting():
    client = morva.Client("127.0.0.1", 1, http_port=1)
    for channels, rate in ((["2"], 10), ([(0, 1, 2)], 10), ([], 10), (["0/2"], 0), (["0/2"], float("nan"))):
        with pytest.raises(ValueError):
            client.stream(channels, 0, rate)


# ---- the real server's stream


@pytest.fixture
def streaming(start_server):
    srv = start_server("--http-port", "0")
    marker = "morva: HTTP port "
    for _ in range(400):
        text = srv.console()
        if marker in text and "\n" in text[text.index(marker):]:
            break
        time.sleep(0.005)
    http_port = int(text[text.index(marker) + len(marker):].split("\n")[0])
    with morva.Client("127.0.0.1", srv.port, http_port=http_port) as c:
        yield c


def crossings(t: list[float], v: list[float]) -> list[float]:
    """Times where the signal passes zero, interpolated between samples."""
    found = []
    for i in range(1, len(v)):
        if (v[i - 1] < 0) != (v[i] < 0):
            found.append(t[i - 1] + (t[i] - t[i - 1]) * v[i - 1] / (v[i - 1] - v[i]))
    return found


def test_the_sine_channel_at_its_rate(streaming):
    got = streaming.collect(["0/2", "0/3"], 200, 0, 100)
    assert (len(got), got.rate, got.unit) == (200, 100.0, "V")
    # Samples every 10 ms of the server's clock.
    steps = [b - a for a, b in zip(got.t, got.t[1:])]
    assert sum(steps) / len(steps) == pytest.approx(0.01, rel=0.05)
    # 2 s of a 1 Hz sine of 5 V: the zero crossings half a second apart, peaks at 5 V.
    zeros = crossings(got.t, got.values[0])
    assert len(zeros) in (3, 4, 5)
    half_periods = [b - a for a, b in zip(zeros, zeros[1:])]
    frequency = 1 / (2 * sum(half_periods) / len(half_periods))
    assert frequency == pytest.approx(1.0, abs=0.02)
    assert max(abs(x) for x in got.values[0]) == pytest.approx(5.0, abs=0.05)
    # Every sample lies on the one 1 Hz sine through the first upward crossing, within what a
    # few milliseconds between the server's timestamp and its read (a loaded or sanitized
    # server) make of it at the sine's steepest: 31 V/s.
    v = got.values[0]
    rising = next(got.t[i - 1] + (got.t[i] - got.t[i - 1]) * v[i - 1] / (v[i - 1] - v[i])
                  for i in range(1, len(v)) if v[i - 1] < 0 <= v[i])
    for t, x in zip(got.t, v):
        assert x == pytest.approx(5 * math.sin(2 * math.pi * (t - rising)), abs=0.3), t
    # The fixed channel 0/3 holds 0 V.
    assert all(abs(x) < 0.001 for x in got.values[1])


def test_the_real_server_caps_the_rate_and_refuses_bad_channels(streaming):
    with streaming.stream(["0/2"], 0, 5000) as s:
        assert (s.requested, s.rate, s.capped) == (5000.0, 1000.0, True)
        first = [next(s) for _ in range(500)]
    steps = [b.t - a.t for a, b in zip(first, first[1:])]
    assert sum(steps) / len(steps) == pytest.approx(0.001, rel=0.2)
    with pytest.raises(morva.StreamError) as e:
        streaming.stream(["0/99"])
    assert (e.value.http_status, e.value.message) == (400, "channel 0/99: Invalid channel")


def test_the_plotting_example(streaming, tmp_path):
    pytest.importorskip("matplotlib")
    import subprocess
    import sys
    from pathlib import Path

    here = Path(__file__).resolve().parent.parent
    out = tmp_path / "sine.png"
    env = {"PYTHONPATH": str(here), "MPLBACKEND": "Agg", "PYTHONDONTWRITEBYTECODE": "1",
           "HOME": str(tmp_path), "MPLCONFIGDIR": str(tmp_path)}
    run = subprocess.run([sys.executable, str(here / "examples" / "plot_sine.py"), "127.0.0.1",
                          str(streaming.port), str(streaming.http_port), "--save", str(out)],
                         capture_output=True, text=True, env=env, timeout=120)
    assert run.returncode == 0, run.stderr
    assert out.read_bytes().startswith(b"\x89PNG")


# ---- hostile servers: whatever they send, the reader stays bounded and raises its own exceptions


def endless(*chunks: bytes, repeat: bytes, pause: float = 0.0, limit: float = 6.0):
    """A stream server that sends ``chunks`` and then ``repeat`` again and again until the client
    goes away (or ``limit`` seconds have passed)."""

    def handler(conn: socket.socket, server) -> None:
        server.read_request(conn, b"\r\n\r\n")
        for chunk in chunks:
            conn.sendall(chunk)
        end = time.monotonic() + limit
        while time.monotonic() < end:
            conn.sendall(repeat)
            if pause:
                time.sleep(pause)

    return handler


def test_data_lines_without_an_end_of_event_are_cut_off(scripted):
    # Data lines one after another with no blank line: one event that never ends.
    server = scripted(endless(HEAD, START, repeat=b"data: " + b"x" * 1000 + b"\n", limit=20))
    client = morva.Client("127.0.0.1", 1, timeout=30, http_port=server.port)
    started = time.monotonic()
    with client.stream(["0/2", "0/3"]) as s, pytest.raises(morva.MalformedReply, match="event goes on past"):
        next(s)
    assert time.monotonic() - started < 5


@pytest.mark.parametrize("repeat", [
    b"event: other\ndata: {}\n\n",
    b'event: cap\ndata: {"requested":100,"rate":100}\n\n',
    b": keep-alive\n\n",
], ids=["unknown events", "cap events", "comments"])
def test_a_sample_must_come_within_the_timeout(scripted, repeat):
    server = scripted(endless(HEAD, START, repeat=repeat, pause=0.01))
    client = morva.Client("127.0.0.1", 1, timeout=0.5, http_port=server.port)
    with client.stream(["0/2", "0/3"]) as s:
        started = time.monotonic()
        with pytest.raises(morva.ReplyTimeout, match="no sample within"):
            next(s)
        assert time.monotonic() - started < 1.5


def test_the_start_must_come_within_the_timeout(scripted):
    server = scripted(endless(HEAD, repeat=b"event: other\ndata: {}\n\n", pause=0.01))
    client = morva.Client("127.0.0.1", 1, timeout=0.5, http_port=server.port)
    started = time.monotonic()
    with pytest.raises(morva.ReplyTimeout):
        client.stream(["0/2", "0/3"])
    assert time.monotonic() - started < 1.5


def start_with(data: bytes) -> bytes:
    return b"event: start\ndata: " + data + b"\n\n"


SAMPLE = b'data: {"t":0.5,"v":[1,2]}\n\n'
DEEP = b"[" * 20000 + b"]" * 20000  # within the line limit, far past any recursion limit

HOSTILE = [
    # (name, what the server sends, the error, its text)
    ("rate 0", (HEAD, start_with(b'{"rate":0,"unit":"V"}'), SAMPLE), morva.MalformedReply, "rate"),
    ("rate NaN", (HEAD, start_with(b'{"rate":NaN,"unit":"V"}'), SAMPLE), morva.MalformedReply, "not JSON"),
    ("rate -5", (HEAD, start_with(b'{"rate":-5,"unit":"V"}'), SAMPLE), morva.MalformedReply, "rate"),
    ("rate 1e999", (HEAD, start_with(b'{"rate":1e999,"unit":"V"}'), SAMPLE), morva.MalformedReply, "rate"),
    ("rate 10**400", (HEAD, start_with(b'{"rate":1' + b"0" * 400 + b',"unit":"V"}'), SAMPLE),
     morva.MalformedReply, "rate"),
    ("rate text", (HEAD, start_with(b'{"rate":"100","unit":"V"}'), SAMPLE), morva.MalformedReply, "rate"),
    ("rate missing", (HEAD, start_with(b'{"unit":"V"}'), SAMPLE), morva.MalformedReply, "rate"),
    ("rate true", (HEAD, start_with(b'{"rate":true,"unit":"V"}'), SAMPLE), morva.MalformedReply, "rate"),
    ("unit a list", (HEAD, start_with(b'{"rate":100,"unit":["V"]}'), SAMPLE), morva.MalformedReply, "unit"),
    ("start nested deep", (HEAD, start_with(DEEP)), morva.MalformedReply, "not JSON"),
    ("start a list", (HEAD, start_with(b"[100]")), morva.MalformedReply, "holds no object"),
    ("cap rate NaN", (HEAD, START, b'event: cap\ndata: {"rate":NaN}\n\n', SAMPLE), morva.MalformedReply, "not JSON"),
    ("cap rate 0", (HEAD, START, b'event: cap\ndata: {"rate":0}\n\n', SAMPLE), morva.MalformedReply, "rate"),
    ("time 10**400", (HEAD, START, b'data: {"t":1' + b"0" * 400 + b',"v":[1,2]}\n\n'), morva.MalformedReply,
     "not a sample"),
    ("time Infinity", (HEAD, START, b'data: {"t":Infinity,"v":[1,2]}\n\n'), morva.MalformedReply, "not JSON"),
    ("dropped 1e999", (HEAD, START, b'data: {"t":0,"v":[1,2],"dropped":1e999}\n\n'), morva.MalformedReply,
     "not a sample"),
    ("dropped -1", (HEAD, START, b'data: {"t":0,"v":[1,2],"dropped":-1}\n\n'), morva.MalformedReply,
     "not a sample"),
    ("value a text", (HEAD, START, b'data: {"t":0,"v":["1.5",2]}\n\n'), morva.MalformedReply, "finite number"),
    ("value true", (HEAD, START, b'data: {"t":0,"v":[true,2]}\n\n'), morva.MalformedReply, "finite number"),
    ("value 1e999", (HEAD, START, b'data: {"t":0,"v":[1e999,2]}\n\n'), morva.MalformedReply, "finite number"),
    ("value 10**400", (HEAD, START, b'data: {"t":0,"v":[1' + b"0" * 400 + b',2]}\n\n'), morva.MalformedReply,
     "finite number"),
    ("values a dict", (HEAD, START, b'data: {"t":0,"v":{"a":1}}\n\n'), morva.MalformedReply, "not a sample"),
    ("sample nested deep", (HEAD, START, b"data: " + DEEP + b"\n\n"), morva.MalformedReply, "not JSON"),
    ("error event nested deep", (HEAD, START, b"event: error\ndata: " + DEEP + b"\n\n"), morva.StreamError, r"\[\[\["),
    ("refusal nested deep", (b"HTTP/1.1 400 Bad Request\r\nContent-Length: %d\r\n\r\n" % len(DEEP), DEEP),
     morva.StreamError, "HTTP 400"),
    ("refusal with two lengths", (b"HTTP/1.1 400 Bad Request\r\nContent-Length: 5\r\nContent-Length: 17\r\n\r\n"
                                  b'{"error":"x"}\n',), morva.MalformedReply, "more than one Content-Length"),
    ("refusal length not ASCII", (b"HTTP/1.1 400 Bad Request\r\nContent-Length: \xb2\r\n\r\n{}",),
     morva.MalformedReply, "not a number"),
    ("status not ASCII", (b"HTTP/1.1 \xb200 OK\r\n\r\n",), morva.MalformedReply, "not an HTTP status line"),
    ("line too long", (HEAD, START, b"data: " + b"x" * 70000 + b"\n\n"), morva.MalformedReply, "line"),
]


@pytest.mark.parametrize("name, chunks, error, text", HOSTILE, ids=[c[0] for c in HOSTILE])
def test_hostile_events(scripted, name, chunks, error, text):
    server = scripted(sse(*chunks, hold=3.0))
    client = morva.Client("127.0.0.1", 1, timeout=1.0, http_port=server.port)
    started = time.monotonic()
    with pytest.raises(error, match=text) as e:
        with client.stream(["0/2", "0/3"]) as s:
            next(s)
    assert isinstance(e.value, morva.MorvaError)
    assert time.monotonic() - started < 2.5


def test_a_very_slow_rate_is_waited_for_a_bounded_time(scripted):
    # A rate so low that three periods overflow any timer: the sample that comes is read.
    def slow(conn: socket.socket, server) -> None:
        server.read_request(conn, b"\r\n\r\n")
        conn.sendall(HEAD + start_with(b'{"rate":5e-324,"unit":"V"}'))
        time.sleep(0.3)  # the reader waits for the sample meanwhile
        conn.sendall(SAMPLE)
        conn.settimeout(3)
        conn.recv(1)

    server = scripted(slow)
    client = morva.Client("127.0.0.1", 1, timeout=1.0, http_port=server.port)
    with client.stream(["0/2", "0/3"]) as s:
        assert (s.rate, s.capped) == (5e-324, True)
        assert next(s) == morva.Sample(0.5, (1.0, 2.0))
