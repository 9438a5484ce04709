"""The HTTP port against the real server on the simulated board: /metrics read by the Prometheus
client library's own parser, /api/* by a real JSON parser, the sample stream's rate, timestamps and
signal, a reader that falls behind, and requests the port refuses."""
import json
import math
import os
import socket
import time

import pytest

from morva_http import Server, metrics, open_stream, parse_reply, read_all, read_events, request, value


@pytest.fixture
def server():
    s = Server()
    yield s
    s.stop()


def test_metrics_count_a_known_sequence(server):
    sequence = [
        (request("comedi_open/0"), "0"),
        (request("comedi_get_maxdata/0/0/0"), "0"),
        (request("comedi_get_maxdata/0/0/0"), "0"),
        (request("comedi_get_maxdata/0/0/0"), "0"),
        (request("comedi_data_read/0/0/99/0"), "1"),
        (request("comedi_data_read/0/0/99/0"), "1"),
        ("POST /x", None),                              # rejected: no reply
        (request("comedi_nothing/0"), None),            # unknown: no reply
    ]
    for text, status in sequence:
        got = server.exchange(text)
        assert (got[17:18] if got else None) == status, (text, got)
    families, samples = metrics(server)

    assert families["morva_requests"] == "counter"
    assert families["morva_request_duration_seconds"] == "histogram"
    assert value(samples, "morva_requests_total", function="comedi_get_maxdata", status="ok") == 3
    assert value(samples, "morva_requests_total", function="comedi_data_read", status="failed") == 2
    assert value(samples, "morva_requests_total", function="comedi_data_read", status="ok") == 0
    assert value(samples, "morva_requests_total", function="other", status="no_reply") == 1
    assert value(samples, "morva_requests_rejected_total") == 1
    assert value(samples, "morva_connections_accepted_total") == 8
    assert value(samples, "morva_connections_open") == 0
    assert value(samples, "morva_log_records_written_total") == 8 + 6   # 8 IN, 6 OUT
    assert value(samples, "morva_log_records_lost_total") == 0
    assert value(samples, "morva_setup_programs_total", outcome="success") == 0
    for function, count in [("comedi_get_maxdata", 3), ("comedi_data_read", 2), ("comedi_open", 1)]:
        buckets = sorted(((float(dict(k[1])["le"]), v) for k, v in samples.items()
                          if k[0] == "morva_request_duration_seconds_bucket"
                          and dict(k[1])["function"] == function))
        assert [v for _, v in buckets] == sorted(v for _, v in buckets)  # cumulative
        assert buckets[-1] == (math.inf, count)
        assert value(samples, "morva_request_duration_seconds_count", function=function) == count
        assert 0 < value(samples, "morva_request_duration_seconds_sum", function=function) < count
    assert value(samples, "process_open_fds") > 3
    assert 1_000_000 < value(samples, "process_resident_memory_bytes") < 64_000_000
    assert abs(value(samples, "process_start_time_seconds") - time.time()) < 60


def test_status_and_board_as_json(server):
    server.exchange(request("comedi_open/0"))
    server.exchange(request("comedi_data_read/0/0/99/0"))
    code, headers, body = server.get("/api/status")
    assert code == 200 and headers["Content-Type"] == "application/json"
    status = json.loads(body)
    assert status["backend"] == "simulated" and status["device_open"] is True
    assert status["requests"]["comedi_data_read"] == {
        "ok": 0, "failed": 1, "no_reply": 0, "per_second": status["requests"]["comedi_data_read"]["per_second"]}
    assert status["requests_total"] == 2 and status["failures"] == 1
    assert status["log_records"] == {"written": 4, "lost": 0}
    assert len(status["records"]) == 4
    assert status["records"][2].startswith("IN~127.0.0.2~")
    assert status["records"][2].endswith("~GET /comedi_data_read/0/0/99/0 HTTP/1.1")
    assert status["records"][3].endswith("~HTTP/1.0 200 OK\n\n1\n\nInvalid argument\n")

    code, _, body = server.get("/api/board")
    assert code == 200
    board = json.loads(body)
    assert [(s["type"], s["channels"], s["maxdata"]) for s in board["subdevices"]] == [
        ("ai", 16, 65535), ("ao", 2, 65535), ("dio", 8, 1)]
    assert board["subdevices"][0]["ranges"][2] == {"min": 0, "max": 10, "unit": "V"}


def test_stream_rate_timestamps_and_the_sine(server):
    s = open_stream(server, "channels=0/2,0/6&range=0&rate=100")
    events = read_events(s, 5.0)
    s.close()
    assert events[0] == ("start", {"channels": ["0/2", "0/6"], "range": 0, "requested": 100,
                                    "rate": 100, "unit": "V"})
    samples = [d for name, d in events if name == "message"]
    times = [d["t"] for d in samples]
    # A tick that the server could not keep (a busy machine) is skipped rather than made up with
    # a second sample of one instant, and counted: events and skipped ticks are the clock's ticks.
    ticks = len(samples) + samples[-1].get("skipped", 0) - samples[0].get("skipped", 0)
    # Within 5 % of 100 ticks per second over 5 s, on the server's clock.
    assert 475 <= ticks <= 505, ticks
    steps = [b - a for a, b in zip(times, times[1:])]
    assert min(steps) > 0
    assert abs((times[-1] - times[0]) / (ticks - 1) - 0.010) < 0.0005
    assert abs((times[-1] - times[0]) - 0.010 * (ticks - 1)) < 0.05
    # The sine's frequency from its rising zero crossings; the fixed channel holds still.
    sine = [d["v"][0] for d in samples]
    crossings = [times[i - 1] + (times[i] - times[i - 1]) * (-sine[i - 1] / (sine[i] - sine[i - 1]))
                 for i in range(1, len(sine)) if sine[i - 1] < 0 <= sine[i]]
    assert len(crossings) >= 4
    frequency = (len(crossings) - 1) / (crossings[-1] - crossings[0])
    assert abs(frequency - 1.0) < 0.02, frequency
    assert 4.99 < max(sine) <= 5.0 and -5.0 <= min(sine) < -4.99
    assert {d["v"][1] for d in samples} == {2.4998855573357748}


def test_a_rate_above_the_cap_is_lowered_and_said(server):
    s = open_stream(server, "channels=0/2&rate=5000")
    events = read_events(s, 1.0)
    s.close()
    assert events[0] == ("start", {"channels": ["0/2"], "range": 0, "requested": 5000, "rate": 1000,
                                   "unit": "V"})
    assert events[1] == ("cap", {"requested": 5000, "rate": 1000})
    samples = [d for name, d in events if name == "message"]
    # 1000 ticks per second on the server's clock (events and the ticks a busy machine skipped).
    ticks = len(samples) + samples[-1].get("skipped", 0) - samples[0].get("skipped", 0)
    span = samples[-1]["t"] - samples[0]["t"]
    assert span > 0.5 and abs(ticks - 1 - 1000 * span) < 0.05 * 1000 * span, (ticks, span)


def test_a_slow_reader_does_not_grow_the_server(server):
    first = server.rss_kb()
    s = open_stream(server, "channels=" + ",".join(f"0/{c}" for c in range(8)) + "&rate=250",
                    rcvbuf=4096)
    time.sleep(6)  # reads nothing meanwhile
    grown = server.rss_kb() - first
    _, samples = metrics(server)
    dropped = samples[("morva_stream_events_dropped_total", ())]
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
    events = read_events(s, 2.0, limit=2000)
    s.close()
    if os.environ.get("MORVA_SANITIZED") != "1":
        assert grown < 1024, f"resident size grew by {grown} kB"
    assert dropped > 0
    data = [d for name, d in events if name == "message"]
    assert any(d.get("dropped", 0) > 0 for d in data)
    # Events come whole and in order of time even after some were dropped.
    assert all(b["t"] > a["t"] for a, b in zip(data, data[1:]))
    # The protocol is still served meanwhile.
    assert server.exchange(request("comedi_open/0")).endswith("Comedi input opened successfully")


def ask(target, method="GET"):
    return f"{method} {target} HTTP/1.1\r\nHost: localhost\r\n\r\n".encode("latin-1")


@pytest.mark.parametrize("raw, code, message", [
    (ask("/api/stream"), 400, "channels=SUBDEVICE/CHANNEL,... is needed"),
    (ask("/api/stream?channels=x"), 400, "channel 'x' is not SUBDEVICE/CHANNEL"),
    (ask("/api/stream?channels=0/2,,0/3"), 400, "channel '' is not SUBDEVICE/CHANNEL"),
    (ask("/api/stream?channels=0/99"), 400, "channel 0/99: Invalid channel"),
    (ask("/api/stream?channels=0/2&range=7"), 400,
     "channel 0/2: range 7 does not exist on subdevice 0 channel 2"),
    (ask("/api/stream?channels=0%2F2&speed=1"), 400, "unknown parameter 'speed'"),
    # Numbers as strictly as the protocol reads them: decimal, within range, no wrap-around.
    (ask("/api/stream?channels=4294967296/2"), 400,
     "channel '4294967296/2': subdevice 4294967296 is out of range (0 to 255)"),
    (ask("/api/stream?channels=0/4294967298"), 400,
     "channel '0/4294967298': channel 4294967298 is out of range (0 to 65535)"),
    (ask("/api/stream?channels=%2B0/2"), 400, "channel '+0/2' is not SUBDEVICE/CHANNEL"),
    (ask("/api/stream?channels=0/0x2"), 400, "channel '0/0x2' is not SUBDEVICE/CHANNEL"),
    (ask("/api/stream?channels=0/2&range=-1"), 400, "range '-1' is not a number"),
    (ask("/api/stream?channels=0/2&range=1e0"), 400, "range '1e0' is not a number"),
    (ask("/api/stream?channels=0/2&range=99999999999"), 400, "range '99999999999' is out of range (0 to 65535)"),
    (ask("/api/stream?channels=0/2&rate=0x10"), 400, "rate '0x10' is not a number"),
    (ask("/api/stream?channels=0/2&rate=fast"), 400, "rate 'fast' is not a number"),
    (ask("/api/stream?channels=0/2&rate=nan"), 400, "rate 'nan' is not a number"),
    (ask("/api/stream?channels=0/2&rate=inf"), 400, "rate 'inf' is not a number"),
    (ask("/api/stream?channels=0/2&rate="), 400, "rate '' is not a number"),
    (ask("/api/stream?channels=0/2&rate=0"), 400,
     "rate '0' is out of range (0.1 to 1000000 samples per second)"),
    (ask("/api/stream?channels=0/2&rate=0.05"), 400,
     "rate '0.05' is out of range (0.1 to 1000000 samples per second)"),
    (ask("/api/stream?channels=0/2&rate=-5"), 400,
     "rate '-5' is out of range (0.1 to 1000000 samples per second)"),
    (ask("/api/stream?channels=0/2&rate=1e7"), 400,
     "rate '1e7' is out of range (0.1 to 1000000 samples per second)"),
    (ask("/api/stream?channels=0/2&rate=10&rate=1000"), 400, "parameter 'rate' is given more than once"),
    (ask("/api/stream?channels=0/2&channels=0/3"), 400, "parameter 'channels' is given more than once"),
    (ask("/api/stream?channels=" + ",".join(["0/1"] * 17)), 400, "at most 16 channels per stream"),
    (ask("/nothing-here"), 404, "no such page: /nothing-here"),
    (b"hello\r\n\r\n", 400, "not an HTTP request line"),
    (b"GET /" + b"a" * 9000 + b" HTTP/1.1\r\n", 431, "request head too large"),
])
def test_refused_requests_run_nothing(server, raw, code, message):
    got_code, headers, body = server.get(None, raw=raw)
    assert (got_code, json.loads(body)) == (code, {"error": message})
    _, status_headers, status = server.get("/api/status")
    status = json.loads(status)
    assert status["streams"] == 0 and status["requests_total"] == 0
    assert headers["Connection"] == "close"


@pytest.mark.parametrize("query, requested, rate", [
    ("rate=0.5", 0.5, 0.5),   # a slow stream is a stream, not a refusal
    ("rate=1e3", 1000, 1000),
    ("rate=007", 7, 7),
])
def test_rates_in_decimal_notation_are_served(server, query, requested, rate):
    s = open_stream(server, "channels=0/2&" + query)
    events = read_events(s, 0.5, limit=1)
    s.close()
    assert events[0][1]["requested"] == requested and events[0][1]["rate"] == rate


def test_the_http_port_takes_the_listen_addresses():
    s = Server("--allow", "127.0.0.0/8", listen="127.0.0.2")
    try:
        with socket.create_connection(("127.0.0.2", s.http), timeout=5) as c:
            c.sendall(b"GET /api/board HTTP/1.1\r\nHost: 127.0.0.2\r\n\r\n")
            code, _, body = parse_reply(read_all(c))
        assert code == 200 and json.loads(body)["subdevices"][0]["type"] == "ai"
        with pytest.raises(ConnectionRefusedError):
            s.get("/api/board")
    finally:
        s.stop()
