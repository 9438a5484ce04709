"""The HTTP port against the real server on the simulated board: /metrics read by the Prometheus
client library's own parser, /api/* by a real JSON parser, the sample stream's rate, timestamps and
signal, a reader that falls behind, and requests the port refuses."""
import json
import math
import os
import re
import shutil
import socket
import subprocess
import tempfile
import time

import pytest
from prometheus_client.parser import text_string_to_metric_families

MORVA = os.environ.get("MORVA_BINARY", "morva")


class Server:
    def __init__(self, *extra):
        self.dir = tempfile.mkdtemp(prefix="morva-http-")
        self.proc = subprocess.Popen(
            [MORVA, "--simulate", "--port", "0", "--http-port", "0", *extra],
            cwd=self.dir, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        seen = b""
        deadline = time.time() + 5
        while time.time() < deadline and not (b"HTTP port" in seen and b"listening on " in seen):
            seen += self.proc.stdout.readline()
        self.port = int(re.search(rb"listening on (?:port |\S+:)(\d+)", seen).group(1))
        self.http = int(re.search(rb"HTTP port (\d+)", seen).group(1))
        # The console is not read from here on: let it go to a file-like sink.
        self.sink = subprocess.Popen(["cat"], stdin=self.proc.stdout, stdout=subprocess.DEVNULL)

    def exchange(self, text):
        with socket.create_connection(("127.0.0.1", self.port), timeout=5) as s:
            s.sendall(text.encode("latin-1"))
            got = b""
            while chunk := s.recv(4096):
                got += chunk
        return got.decode("latin-1")

    def get(self, path, raw=None, host="127.0.0.1"):
        """Status code, headers and body of one request to the HTTP port."""
        with socket.create_connection((host, self.http), timeout=5) as s:
            s.sendall(raw if raw is not None else f"GET {path} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
            got = b""
            while chunk := s.recv(65536):
                got += chunk
        head, _, body = got.partition(b"\r\n\r\n")
        lines = head.decode().split("\r\n")
        code = int(lines[0].split()[1]) if lines and lines[0].startswith("HTTP/1.1 ") else 0
        headers = dict(line.split(": ", 1) for line in lines[1:] if ": " in line)
        return code, headers, body

    def rss_kb(self):
        with open(f"/proc/{self.proc.pid}/status") as f:
            return int(re.search(r"VmRSS:\s+(\d+)", f.read()).group(1))

    def stop(self):
        self.proc.terminate()
        self.proc.wait(5)
        self.sink.wait(5)
        shutil.rmtree(self.dir, ignore_errors=True)


@pytest.fixture
def server():
    s = Server()
    yield s
    s.stop()


def request(path):
    return f"GET /{path} HTTP/1.1"


def metrics(server):
    code, headers, body = server.get("/metrics")
    assert code == 200
    assert headers["Content-Type"].startswith("text/plain; version=0.0.4")
    samples = {}
    families = {}
    for family in text_string_to_metric_families(body.decode()):
        families[family.name] = family.type
        for s in family.samples:
            samples[(s.name, tuple(sorted(s.labels.items())))] = s.value
    return families, samples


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

    def value(name, **labels):
        return samples[(name, tuple(sorted(labels.items())))]

    assert families["morva_requests"] == "counter"
    assert families["morva_request_duration_seconds"] == "histogram"
    assert value("morva_requests_total", function="comedi_get_maxdata", status="0") == 3
    assert value("morva_requests_total", function="comedi_data_read", status="1") == 2
    assert value("morva_requests_total", function="comedi_data_read", status="0") == 0
    assert value("morva_requests_total", function="other", status="none") == 1
    assert value("morva_requests_rejected_total") == 1
    assert value("morva_connections_accepted_total") == 8
    assert value("morva_connections_open") == 0
    assert value("morva_log_records_written_total") == 8 + 6   # 8 IN, 6 OUT
    assert value("morva_log_records_lost_total") == 0
    assert value("morva_setup_programs_total", outcome="success") == 0
    for function, count in [("comedi_get_maxdata", 3), ("comedi_data_read", 2), ("comedi_open", 1)]:
        buckets = sorted(((float(dict(k[1])["le"]), v) for k, v in samples.items()
                          if k[0] == "morva_request_duration_seconds_bucket"
                          and dict(k[1])["function"] == function))
        assert [v for _, v in buckets] == sorted(v for _, v in buckets)  # cumulative
        assert buckets[-1] == (math.inf, count)
        assert value("morva_request_duration_seconds_count", function=function) == count
        assert 0 < value("morva_request_duration_seconds_sum", function=function) < count
    assert value("process_open_fds") > 3
    assert 1_000_000 < value("process_resident_memory_bytes") < 64_000_000
    assert abs(value("process_start_time_seconds") - time.time()) < 60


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
    assert status["records"][2].startswith("IN~127.0.0.1~")
    assert status["records"][2].endswith("~GET /comedi_data_read/0/0/99/0 HTTP/1.1")
    assert status["records"][3].endswith("~HTTP/1.0 200 OK\n\n1\n\nInvalid argument\n")

    code, _, body = server.get("/api/board")
    assert code == 200
    board = json.loads(body)
    assert [(s["type"], s["channels"], s["maxdata"]) for s in board["subdevices"]] == [
        ("ai", 16, 65535), ("ao", 2, 65535), ("dio", 8, 1)]
    assert board["subdevices"][0]["ranges"][2] == {"min": 0, "max": 10, "unit": "V"}


def read_events(sock, seconds, limit=None):
    """Server-sent events read for `seconds`: (event name, data) in order."""
    sock.settimeout(0.2)
    buffer = b""
    events = []
    end = time.time() + seconds
    while time.time() < end and (limit is None or len(events) < limit):
        try:
            chunk = sock.recv(65536)
        except socket.timeout:
            continue
        if not chunk:
            break
        buffer += chunk
        while b"\n\n" in buffer:
            block, buffer = buffer.split(b"\n\n", 1)
            name, data = "message", None
            for line in block.decode().split("\n"):
                if line.startswith("event: "):
                    name = line[7:]
                elif line.startswith("data: "):
                    data = json.loads(line[6:])
            if data is not None:
                events.append((name, data))
    return events


def open_stream(server, query, rcvbuf=None):
    s = socket.create_connection(("127.0.0.1", server.http), timeout=5)
    if rcvbuf:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    s.sendall(f"GET /api/stream?{query} HTTP/1.1\r\n\r\n".encode())
    head = b""
    while b"\r\n\r\n" not in head:
        head += s.recv(1)
    assert head.startswith(b"HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"), head
    return s


def test_stream_rate_timestamps_and_the_sine(server):
    s = open_stream(server, "channels=0/2,0/6&range=0&rate=100")
    events = read_events(s, 5.0)
    s.close()
    assert events[0] == ("start", {"channels": ["0/2", "0/6"], "range": 0, "requested": 100,
                                    "rate": 100, "unit": "V"})
    samples = [d for name, d in events if name == "message"]
    times = [d["t"] for d in samples]
    # Within 5 % of 100 samples per second over 5 s, on the server's clock.
    assert 475 <= len(samples) <= 505, len(samples)
    steps = [b - a for a, b in zip(times, times[1:])]
    assert min(steps) > 0
    assert abs(sum(steps) / len(steps) - 0.010) < 0.0005
    # Never faster than the clock; a tick that the server could not keep (a busy machine) is
    # skipped rather than made up with a second sample of one instant.
    assert (times[-1] - times[0]) - 0.010 * (len(times) - 1) > -0.05
    assert len(set(times)) == len(times)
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
    assert 700 <= sum(1 for name, _ in events if name == "message") <= 1020


def test_a_slow_reader_does_not_grow_the_server(server):
    first = server.rss_kb()
    s = open_stream(server, "channels=" + ",".join(f"0/{c}" for c in range(16)) + "&rate=1000",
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


@pytest.mark.parametrize("raw, code, message", [
    (b"GET /api/stream HTTP/1.1\r\n\r\n", 400, "channels=SUBDEVICE/CHANNEL,... is needed"),
    (b"GET /api/stream?channels=x HTTP/1.1\r\n\r\n", 400, "channel 'x' is not SUBDEVICE/CHANNEL"),
    (b"GET /api/stream?channels=0/2,,0/3 HTTP/1.1\r\n\r\n", 400, "channel '' is not SUBDEVICE/CHANNEL"),
    (b"GET /api/stream?channels=0/99 HTTP/1.1\r\n\r\n", 400, "channel 0/99: Invalid channel"),
    (b"GET /api/stream?channels=0/2&range=7 HTTP/1.1\r\n\r\n", 400,
     "channel 0/2: range 7 does not exist on subdevice 0 channel 2"),
    (b"GET /api/stream?channels=0/2&range=-1 HTTP/1.1\r\n\r\n", 400, "range '-1' is not a number"),
    (b"GET /api/stream?channels=0/2&rate=0 HTTP/1.1\r\n\r\n", 400,
     "rate '0' is not a number of samples per second above 0"),
    (b"GET /api/stream?channels=0/2&rate=fast HTTP/1.1\r\n\r\n", 400,
     "rate 'fast' is not a number of samples per second above 0"),
    (b"GET /api/stream?channels=0%2F2&speed=1 HTTP/1.1\r\n\r\n", 400, "unknown parameter 'speed'"),
    (b"GET /nothing-here HTTP/1.1\r\n\r\n", 404, "no such page: /nothing-here"),
    (b"POST /api/status HTTP/1.1\r\n\r\n", 405, "only GET is served"),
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


def test_the_http_port_takes_the_listen_addresses():
    s = Server("--listen", "127.0.0.2", "--allow", "127.0.0.0/8")
    try:
        code, _, body = s.get("/api/board", host="127.0.0.2")
        assert code == 200 and json.loads(body)["subdevices"][0]["type"] == "ai"
        with pytest.raises(ConnectionRefusedError):
            s.get("/api/board", host="127.0.0.1")
    finally:
        s.stop()
