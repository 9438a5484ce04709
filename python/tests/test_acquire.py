"""Timed acquisition against scripted servers: the records read, the arguments checked, and hostile
streams refused with the package's own exceptions within bounded time and memory."""

from __future__ import annotations

import socket
import struct
import threading
import time
from array import array

import pytest

import morva
import morva.acquire
from acq_wire import PLAIN_OK, SESSION_OK, data, end, head, lost, record


def scripted_acquisition(*chunks: bytes, hold: float = 0.0, pause: float = 0.0, after_stop: bytes = b""):
    """A server that reads the plain request, sends ``chunks`` and then waits ``hold`` seconds for a
    stop (answered with ``after_stop``) or the client's leaving. ``got`` collects what came after
    the request."""

    def handler(conn: socket.socket, server) -> None:
        server.read_request(conn)
        for chunk in chunks:
            conn.sendall(chunk)
            if pause:
                time.sleep(pause)
        conn.settimeout(hold or 0.001)
        try:
            while (got := conn.recv(100)):
                server.after.append(got)
                if after_stop:
                    conn.sendall(after_stop)
                    break
        except OSError:
            pass

    return handler


def open_client(scripted, *chunks: bytes, timeout: float = 2.0, **kw) -> tuple[object, morva.Client]:
    server = scripted(scripted_acquisition(*chunks, **kw))
    server.after = []
    return server, morva.Client("127.0.0.1", server.port, timeout=timeout)


def values(k: int) -> list[int]:
    return [k * 100, 65535 - k]


def to_volts(s: int) -> float:
    return -10.0 + s / 65535 * 20.0


@pytest.fixture(params=["numpy", "array"])
def conversion(request, monkeypatch):
    """Runs a test with NumPy (when installed) and without it."""
    if request.param == "numpy":
        pytest.importorskip("numpy")
    else:
        monkeypatch.setattr(morva.acquire, "np", None)
    return request.param


def test_acquire_reads_every_record(scripted, conversion):
    stream = (PLAIN_OK + head(samples=10, t0=1_700_000_000_123_456_789) + data(0, [values(k) for k in range(3)])
              + record(b"NEW?", b"a record of a later version, passed over")
              + data(3, [values(k) for k in range(3, 5)]) + lost(5, 2) + data(7, [values(k) for k in range(7, 10)])
              + end(0, 10, 2, "done: 10 samples per channel"))
    server, client = open_client(scripted, stream)
    got = client.acquire(["0/2", "0/3"], 1000, 10)
    assert server.requests[0] == b"GET /comedi_acquire/0/0/2,3/0/1000/10 HTTP/1.1"
    assert (got.rate, got.requested, got.period_ns, got.unit, got.t0_ns) == (1000.0, 1000.0, 1_000_000, "V",
                                                                             1_700_000_000_123_456_789)
    kept = [0, 1, 2, 3, 4, 7, 8, 9]
    assert list(got.t) == [k / 1000 for k in kept]
    assert [list(v) for v in got.values] == [[to_volts(values(k)[c]) for k in kept] for c in (0, 1)]
    assert (got.lost, got.gaps, got.channels, len(got)) == (2, [(5, 2)], ["0/2", "0/3"], 8)
    assert (got.end.reason, got.end.name, got.end.text) == (0, "done", "done: 10 samples per channel")
    kind = array if conversion == "array" else __import__("numpy").ndarray
    assert isinstance(got.t, kind) and all(isinstance(v, kind) for v in got.values)
    assert got.values[0][0] == -10.0 and got.values[1][0] == 10.0  # the rails are the range's limits


def test_32_bit_samples_a_later_version_and_a_session_head(scripted, conversion):
    # Version 2 adds fields at the end of each payload: a reader of version 1 reads on.
    stream = (SESSION_OK + head((5,), version=2, maxdata=(1 << 20) - 1, size=4, unit=1, low=0.0, high=20.0,
                                rate=1e9 / 333350, requested=3000.0, period=333350, samples=2, extra=b"\x01" * 12, device=1, subdevice=4,
                                range_=2)
              + data(0, [[0], [(1 << 20) - 1]], size=4, extra=b"later")
              + record(b"END ", struct.pack("<IIQQ", 0, 0, 2, 0) + b"done" + b"\x00more"))
    server, client = open_client(scripted, stream)
    client.device = 1
    got = client.acquire([(4, 5)], 3000, 2, range=2)
    assert server.requests[0] == b"GET /comedi_acquire/1/4/5/2/3000/2 HTTP/1.1"
    assert (got.rate, got.requested, got.unit) == (1e9 / 333350, 3000.0, "mA")
    assert list(got.t) == [0.0, 333350 / 1e9] and list(got.values[0]) == [0.0, 20.0]


def test_a_refusal_is_the_servers_text(scripted):
    text = "comedi_acquire: channel 16 does not exist on subdevice 0 (16 channels: 0 to 15)"
    for reply in (b"HTTP/1.0 200 OK\n\n1\n\n" + text.encode(),
                  b"HTTP/1.1 422 Unprocessable Content\r\nContent-Length: 80\r\n\r\n1\n\n" + text.encode()):
        _, client = open_client(scripted, reply)
        with pytest.raises(morva.CommandFailed) as e:
            client.acquire(["0/16"], 1000, 10)
        assert (str(e.value), e.value.message, e.value.function) == (text, text, "comedi_acquire")


def test_an_overrun_raises_with_what_came(scripted, conversion):
    text = "overrun: the board's buffer overflowed after 3 samples per channel"
    stream = PLAIN_OK + head(samples=10) + data(0, [values(k) for k in range(3)]) + end(2, 3, 0, text)
    _, client = open_client(scripted, stream)
    with pytest.raises(morva.AcquisitionError) as e:
        client.acquire(["0/2", "0/3"], 1000, 10)
    assert (e.value.reason, e.value.message, str(e.value)) == (2, text, text)
    assert list(e.value.partial.t) == [0.0, 0.001, 0.002] and e.value.partial.end.name == "overrun"


def test_the_stream_in_blocks_stopped_by_the_caller(scripted, conversion):
    blocks = [data(3 * i, [values(k) for k in range(3 * i, 3 * i + 3)]) for i in range(3)]
    server, client = open_client(scripted, PLAIN_OK + head(samples=0), *blocks, lost(9, 4), hold=3.0,
                                 after_stop=data(13, [values(13)]) + end(1, 14, 4, "stopped by the client"))
    with client.acquire_stream(["0/2", "0/3"], 1000) as s:
        assert (s.rate, s.header.samples, s.end) == (1000.0, 0, None)
        first = [next(s) for _ in range(3)]
        assert [(b.first, len(b), b.lost) for b in first] == [(0, 3, 0), (3, 3, 0), (6, 3, 0)]
        assert list(first[1].t) == [0.003, 0.004, 0.005]
        assert list(first[1].values[1]) == [to_volts(65535 - k) for k in (3, 4, 5)]
        s.stop()
        rest = list(s)
    assert [(b.first, len(b), b.lost) for b in rest] == [(13, 1, 4)]
    assert (s.end.name, s.end.scans, s.lost, s.gaps) == ("stopped", 14, 4, [(9, 4)])
    assert b"".join(server.after) == b"stop\n"


@pytest.mark.parametrize("leave", ["break", "with", "exception"])
def test_leaving_the_loop_stops_the_acquisition(scripted, leave):
    blocks = [data(k, [values(k)]) for k in range(5)]
    server, client = open_client(scripted, PLAIN_OK + head(samples=0), *blocks, hold=3.0,
                                 after_stop=end(1, 5, 0, "stopped by the client after 5 samples per channel"))
    started = time.monotonic()
    if leave == "break":
        for block in client.acquire_stream(["0/2", "0/3"], 1000):
            break
    elif leave == "with":
        with client.acquire_stream(["0/2", "0/3"], 1000) as s:
            next(s)
    else:
        with pytest.raises(ZeroDivisionError), client.acquire_stream(["0/2", "0/3"], 1000) as s:
            next(s)
            1 / 0
    # The stop was sent and the end read before the stream let go: the subdevice is free.
    assert b"".join(server.after) == b"stop\n"
    assert time.monotonic() - started < 1.5


# ---- arguments: checked before anything is sent

BAD_ARGUMENTS = [
    # (channels, rate, samples, range, error)
    ("0/2", 1000, 10, 0, TypeError),
    (["0/2", "1/3"], 1000, 10, 0, ValueError),
    ([], 1000, 10, 0, ValueError),
    (["2"], 1000, 10, 0, ValueError),
    ([2], 1000, 10, 0, TypeError),
    (["0/2"], "1000", 10, 0, TypeError),
    (["0/2"], True, 10, 0, TypeError),
    (["0/2"], 0, 10, 0, ValueError),
    (["0/2"], -5, 10, 0, ValueError),
    (["0/2"], float("inf"), 10, 0, ValueError),
    (["0/2"], float("nan"), 10, 0, ValueError),
    (["0/2"], 1000, 10.0, 0, TypeError),
    (["0/2"], 1000, True, 0, TypeError),
    (["0/2"], 1000, "10", 0, TypeError),
    (["0/2"], 1000, 0, 0, ValueError),
    (["0/2"], 1000, -1, 0, ValueError),
    (["0/2"], 1000, 1 << 32, 0, ValueError),
    (["0/2"], 1000, 10, False, TypeError),
    (["0/2"], 1000, 10, "0", TypeError),
    (["0/2"], 1000, 10, -1, ValueError),
]


@pytest.mark.parametrize("channels, rate, samples, range_, error", BAD_ARGUMENTS)
def test_bad_arguments_are_refused_before_connecting(channels, rate, samples, range_, error):
    client = morva.Client("127.0.0.1", 1)  # nothing listens there: a request would fail otherwise
    with pytest.raises(error):
        client.acquire(channels, rate, samples, range_)


def test_rates_go_out_in_their_shortest_exact_form(scripted):
    for rate, text in ((2.5, b"2.5"), (1e4, b"10000"), (0.3, b"0.3"), (1e20, b"1e+20")):
        server, client = open_client(scripted, b"HTTP/1.0 200 OK\n\n1\n\nno")
        with pytest.raises(morva.CommandFailed):
            client.acquire(["0/2"], rate, 5)
        assert server.requests[0] == b"GET /comedi_acquire/0/0/2/0/" + text + b"/5 HTTP/1.1"


# ---- hostile servers: whatever they send, the reader stays bounded and raises its own exceptions

H = PLAIN_OK + head(samples=10)
D0 = data(0, [values(0), values(1)])

HOSTILE = [
    # (name, what the server sends, the error, its text)
    ("nothing", b"", morva.NoReply, "without a reply"),
    ("not HTTP", b"SSH-2.0-x\r\n", morva.MalformedReply, "status line"),
    ("status 2", b"HTTP/1.0 200 OK\n\n2\n\n", morva.MalformedReply, "no status"),
    ("status 0 with 422", b"HTTP/1.1 422 No\r\n\r\n0\n\n", morva.MalformedReply, "no status"),
    ("head without end", b"HTTP/1.1 200 OK\r\n" + b"X: y\r\n" * 2000, morva.MalformedReply, "no end"),
    ("cut in the head", b"HTTP/1.0 200", morva.ReplyInterrupted, "head"),
    ("no header", PLAIN_OK, morva.ReplyInterrupted, "before its header"),
    ("data first", PLAIN_OK + D0, morva.MalformedReply, "before the stream's header"),
    ("tag not text", PLAIN_OK + b"\x00\xffAB" + b"\x04\x00\x00\x00abcd", morva.MalformedReply, "not a record's tag"),
    ("record of 4 GiB", PLAIN_OK + b"HEAD\xff\xff\xff\xff", morva.MalformedReply, "past the limit"),
    ("unknown record past the cap", PLAIN_OK + b"JUNK" + struct.pack("<I", (1 << 20) + 1), morva.MalformedReply,
     "past the limit"),
    ("header short", PLAIN_OK + record(b"HEAD", b"\x01\x00" * 20), morva.MalformedReply, "fewer than 80"),
    ("version 0", PLAIN_OK + head(version=0), morva.MalformedReply, "version 0"),
    ("channel count past the payload", PLAIN_OK + head(count=9), morva.MalformedReply, "names 9 channels"),
    ("other channels", PLAIN_OK + head((2, 4)), morva.MalformedReply, r"channels \[2, 4\]"),
    ("other subdevice", PLAIN_OK + head(subdevice=1), morva.MalformedReply, "subdevice 1"),
    ("3-byte samples", PLAIN_OK + head(size=3), morva.MalformedReply, "3 bytes per sample"),
    ("maxdata 0", PLAIN_OK + head(maxdata=0), morva.MalformedReply, "maxdata 0"),
    ("maxdata past 16 bits", PLAIN_OK + head(maxdata=70000), morva.MalformedReply, "maxdata 70000"),
    ("unit 7", PLAIN_OK + head(unit=7), morva.MalformedReply, "unit 7"),
    ("range NaN", PLAIN_OK + head(low=float("nan")), morva.MalformedReply, "range nan"),
    ("range upside down", PLAIN_OK + head(low=10.0, high=-10.0), morva.MalformedReply, "range"),
    ("range infinite", PLAIN_OK + head(high=float("inf")), morva.MalformedReply, "range"),
    ("period 0", PLAIN_OK + head(period=0), morva.MalformedReply, "period of 0"),
    ("period past u32", PLAIN_OK + head(rate=1e9 / 2**40, requested=1000, period=2**40), morva.MalformedReply,
     "period"),
    ("rate not the period's", PLAIN_OK + head(period=999_000), morva.MalformedReply, "rate 1000.0"),
    ("rate NaN", PLAIN_OK + head(rate=float("nan"), requested=1000.0, period=1_000_000), morva.MalformedReply,
     "rate nan"),
    ("other rate asked", PLAIN_OK + head(requested=999.0), morva.MalformedReply, "999.0/s"),
    ("other samples", PLAIN_OK + head(samples=11), morva.MalformedReply, "11 samples"),
    ("second header", H + D0 + head(samples=10), morva.MalformedReply, "second HEAD"),
    ("data skips scans", H + data(1, [values(1)]), morva.MalformedReply, "from scan 1 where scan 0"),
    ("data repeats scans", H + D0 + data(1, [values(1)]), morva.MalformedReply, "from scan 1 where scan 2"),
    ("data of no scans", H + data(0, [], n=0), morva.MalformedReply, "no scans"),
    ("data shorter than its scans", H + data(0, [values(0)], n=5), morva.MalformedReply, "5 scans in"),
    ("data payload short", H + record(b"DATA", b"\x00" * 12), morva.MalformedReply, "of 12 bytes"),
    ("data past the samples", H + data(0, [values(0)] * 11), morva.MalformedReply, "up to scan 10 of 10"),
    ("data past any time", PLAIN_OK + head(samples=0) + lost(0, 1 << 62) + data(1 << 62, [values(0)]),
     morva.MalformedReply, "292 years"),
    ("sample above maxdata", PLAIN_OK + head(maxdata=4095) + data(0, [[4096, 0]]), morva.MalformedReply,
     "4096 is above maxdata 4095"),
    ("lost of no scans", H + lost(0, 0), morva.MalformedReply, "no scans"),
    ("lost past the samples", H + lost(0, 11), morva.MalformedReply, "of 10 asked for"),
    ("lost short", H + record(b"LOST", b"\x00" * 8), morva.MalformedReply, "LOST record of 8"),
    ("end short", H + D0 + record(b"END ", b"\x00" * 16), morva.MalformedReply, "END record of 16"),
    ("end counts other scans", H + D0 + end(0, 10), morva.MalformedReply, "counts 10 scans"),
    ("end counts other losses", H + D0 + end(1, 2, 5), morva.MalformedReply, "5 lost"),
    ("done too early", H + D0 + end(0, 2), morva.MalformedReply, "done after 2 of 10"),
    ("no end", H + D0, morva.ReplyInterrupted, "without its END"),
    ("cut in a prefix", H + D0 + b"DAT", morva.ReplyInterrupted, "middle of a record"),
    ("cut in a payload", H + D0 + data(2, [values(2)])[:-3], morva.ReplyInterrupted, "middle of a DATA"),
    ("device error", H + D0 + end(3, 2, 0, "device error: Input/output error"), morva.AcquisitionError,
     "Input/output error"),
]

CONTINUOUS = {"data past any time"}


@pytest.mark.parametrize("name, stream, error, text", HOSTILE, ids=[c[0] for c in HOSTILE])
def test_hostile_streams(scripted, conversion, name, stream, error, text):
    _, client = open_client(scripted, stream, timeout=1.0)
    started = time.monotonic()
    samples = 0 if name in CONTINUOUS else 10
    with pytest.raises(error, match=text) as e:
        client.acquire_stream(["0/2", "0/3"], 1000, samples).gather()
    assert isinstance(e.value, morva.MorvaError)
    assert time.monotonic() - started < 1.5


def endless(first: bytes, repeat: bytes, pause: float, limit: float = 6.0, bytewise: bool = False):
    """Sends ``first``, then ``repeat`` every ``pause`` seconds (or ``repeat`` a byte at a time)."""
    def handler(conn: socket.socket, server) -> None:
        server.read_request(conn)
        conn.sendall(first)
        if not repeat:  # silence until the client leaves
            conn.settimeout(limit)
            conn.recv(1)
            return
        stop = time.monotonic() + limit
        pieces = [repeat[i:i + 1] for i in range(len(repeat))] if bytewise else [repeat] * 10**6
        for piece in pieces:
            if time.monotonic() > stop:
                break
            conn.sendall(piece)
            time.sleep(pause)

    return handler


@pytest.mark.parametrize("first, repeat, waiting_for", [
    (b"", b"", "reply"),
    (PLAIN_OK, b"", "stream header"),
    (PLAIN_OK, record(b"NEW?", b"x" * 100), "stream header"),
    (H, b"", "samples"),
    (H, record(b"NEW?", b"x" * 100), "samples"),
    (H + D0, data(2, [values(2)] * 8), "samples"),  # a record that comes a byte at a time
    (b"HTTP/1.0 200 OK\n\n1\n\n", b"still refusing ", "refusal"),
], ids=["no reply", "no header", "other records before the header", "no data", "other records only",
        "a record dribbled", "an endless refusal"])
def test_progress_must_come_within_the_timeout(scripted, first, repeat, waiting_for):
    server = scripted(endless(first, repeat, pause=0.01, bytewise=first.startswith(H + D0)))
    client = morva.Client("127.0.0.1", server.port, timeout=0.5)
    started = time.monotonic()
    if waiting_for == "refusal":
        # A refusal's text is what came within the timeout.
        with pytest.raises(morva.CommandFailed) as e:
            client.acquire(["0/2", "0/3"], 1000, 10)
        assert e.value.message.startswith("still refusing still")
    else:
        with pytest.raises(morva.ReplyTimeout, match=f"no {waiting_for} within 0.5 s"):
            client.acquire(["0/2", "0/3"], 1000, 10)
    assert time.monotonic() - started < 1.2


def test_a_slow_rate_waits_three_periods_for_a_record(scripted):
    # 1 scan every 0.4 s: the reader waits past its 0.5 s timeout, up to 1.2 s, for each record.
    def slow(conn: socket.socket, server) -> None:
        server.read_request(conn)
        conn.sendall(PLAIN_OK + head((2,), rate=2.5, samples=2))
        conn.sendall(data(0, [[1]]))
        time.sleep(0.9)
        conn.sendall(data(1, [[2]]) + end(0, 2))

    server = scripted(slow)
    got = morva.Client("127.0.0.1", server.port, timeout=0.5).acquire(["0/2"], 2.5, 2)
    assert list(got.t) == [0.0, 0.4]


def test_a_reset_in_the_stream(scripted):
    from conftest import reset

    def resetting(conn: socket.socket, server) -> None:
        server.read_request(conn)
        conn.sendall(H + D0)
        time.sleep(0.1)
        reset(conn)

    server = scripted(resetting)
    with pytest.raises(morva.ReplyInterrupted, match="reset in the middle"):
        morva.Client("127.0.0.1", server.port, timeout=2).acquire(["0/2", "0/3"], 1000, 10)


def test_many_records_in_constant_memory(scripted):
    # 500 records of 16384 scans (16 MiB), far more than the client keeps at once in a stream.
    samples = struct.pack("<16384H", *range(16384))

    def handler(conn: socket.socket, server) -> None:
        server.read_request(conn)
        conn.sendall(PLAIN_OK + head((2,), rate=1e6, samples=0))
        for i in range(500):
            conn.sendall(record(b"DATA", struct.pack("<QII", i * 16384, 16384, 0) + samples))
        conn.settimeout(3)
        conn.recv(10)

    server = scripted(handler)
    client = morva.Client("127.0.0.1", server.port, timeout=2)
    with client.acquire_stream(["0/2"], 1e6) as s:
        count = 0
        peak = 0
        for block_ in s:
            count += len(block_)
            peak = max(peak, len(s._conn.buffer))
            if count >= 500 * 16384:
                break
    assert count == 500 * 16384 and peak <= 2 * (262144 + (1 << 20))
