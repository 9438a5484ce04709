"""The HTTP port as standard clients and monitoring expect it: HEAD answered as GET without the
body, other methods refused with Allow, CORS headers for the origins --http-cors names, and
/metrics by the exposition format's conventions, checked with promtool on a server that has
served every function."""
import json
import os
import resource
import shutil
import subprocess
import time
import urllib.request

import pytest

from morva_http import MORVA, Server, metrics, parse_reply, read_all, request, value


@pytest.fixture(scope="module")
def server():
    s = Server()
    yield s
    s.stop()


def raw_exchange(server, raw):
    with server.connect() as s:
        s.sendall(raw)
        return read_all(s)


@pytest.mark.parametrize("path", ["/", "/app.js", "/api/board", "/api/status", "/metrics", "/favicon.ico"])
def test_head_is_get_without_the_body(server, path):
    get_code, get_headers, get_body = server.get(path)
    head_code, head_headers, head_body = server.get(path, method="HEAD")
    assert head_code == get_code and head_body == b""
    assert head_headers["Content-Type"] == get_headers["Content-Type"]
    if path not in ("/api/status", "/metrics"):  # these change from one request to the next
        assert head_headers == get_headers
        assert int(head_headers["Content-Length"]) == len(get_body)


def test_head_of_a_stream_starts_none(server):
    got = raw_exchange(server, b"HEAD /api/stream?channels=0/2 HTTP/1.1\r\nHost: localhost\r\n\r\n")
    code, headers, body = parse_reply(got)
    assert (code, headers["Content-Type"], body) == (200, "text/event-stream", b"")
    bad = parse_reply(raw_exchange(server, b"HEAD /api/stream?channels=0/x HTTP/1.1\r\nHost: localhost\r\n\r\n"))
    assert bad[0] == 400 and bad[2] == b""
    assert json.loads(server.get("/api/status")[2])["streams"] == 0


def test_head_from_real_clients(server):
    curl = subprocess.run(["curl", "-sfI", f"http://127.0.0.1:{server.http}/api/board"],
                          capture_output=True, text=True, timeout=10)
    assert curl.returncode == 0 and curl.stdout.startswith("HTTP/1.1 200 OK"), curl
    ask = urllib.request.Request(f"http://127.0.0.1:{server.http}/", method="HEAD")
    with urllib.request.urlopen(ask, timeout=5) as reply:
        assert reply.status == 200 and reply.read() == b""
        assert int(reply.headers["Content-Length"]) > 1000


@pytest.mark.parametrize("method", ["POST", "PUT", "DELETE", "OPTIONS", "PATCH", "TRACE", "CONNECT"])
def test_other_methods_get_405_with_allow(server, method):
    code, headers, body = server.get("/api/status", method=method)
    assert (code, headers["Allow"], json.loads(body)) == (
        405, "GET, HEAD", {"error": "only GET and HEAD are served"})


def cors_of(server, path, origin=None):
    headers = f"Origin: {origin}\r\n" if origin else ""
    code, got, _ = server.get(path, headers=headers)
    return code, got.get("Access-Control-Allow-Origin"), got.get("Vary")


LAB = "http://lab.example:8080"


@pytest.mark.parametrize("path, origin, allowed, vary", [
    ("/api/status", LAB, LAB, "Origin"),
    ("/metrics", "https://other.example", "https://other.example", "Origin"),
    ("/api/board", "HTTP://LAB.example:8080", "HTTP://LAB.example:8080", "Origin"),
    ("/api/nothing", LAB, LAB, "Origin"),          # the error is readable too
    ("/api/board", "http://evil.example", None, "Origin"),
    ("/api/board", "http://lab.example:8081", None, "Origin"),
    ("/api/status", None, None, "Origin"),
    ("/", LAB, None, None),                          # the page itself is not shared
    ("/app.js", LAB, None, None),
])
def test_cors_for_the_origins_given(path, origin, allowed, vary, cors_server):
    assert cors_of(cors_server, path, origin)[1:] == (allowed, vary)


@pytest.fixture(scope="module")
def cors_server():
    s = Server("--http-cors", LAB, "--http-cors", "https://Other.example")
    yield s
    s.stop()


def test_cors_on_the_stream_and_for_any_origin(cors_server, server):
    with cors_server.connect() as s:
        s.sendall(f"GET /api/stream?channels=0/2 HTTP/1.1\r\nHost: localhost\r\nOrigin: {LAB}\r\n\r\n".encode())
        head = b""
        while b"\r\n\r\n" not in head:
            head += s.recv(1)
    assert f"\r\nAccess-Control-Allow-Origin: {LAB}\r\n".encode() in head
    assert cors_of(server, "/api/status", LAB)[1:] == (None, None)   # without --http-cors: none
    anyone = Server("--http-cors", "*")
    try:
        assert cors_of(anyone, "/api/board")[1:] == ("*", None)
        assert cors_of(anyone, "/metrics", "http://evil.example")[1:] == ("*", None)
    finally:
        anyone.stop()


def test_the_configuration_file_keys_and_bad_values(tmp_path):
    config = tmp_path / "morva.conf"
    config.write_text("http-port = 0\nhttp-cors = http://lab.example\nhttp-host = Lab.Example\n"
                      "http-host = scope.lab\n")
    shown = subprocess.run([MORVA, "--config", str(config), "--check-config"], capture_output=True,
                           text=True, timeout=10)
    assert shown.returncode == 0, shown.stderr
    assert "\nhttp-cors = http://lab.example\n" in shown.stdout
    assert "\nhttp-host = lab.example\nhttp-host = scope.lab\n" in shown.stdout
    for option, text, why in [
        ("--http-cors", "http://lab.example/", "invalid origin 'http://lab.example/'"),
        ("--http-cors", "ftp://lab.example", "invalid origin 'ftp://lab.example'"),
        ("--http-cors", "lab.example", "invalid origin 'lab.example'"),
        ("--http-host", "lab_example", "invalid host name 'lab_example'"),
        ("--http-host", "", "invalid host name ''"),
    ]:
        bad = subprocess.run([MORVA, option, text, "--check-config"], capture_output=True, text=True,
                             timeout=10)
        assert bad.returncode == 2 and why in bad.stderr, (option, text, bad.stderr)
    s = Server("--config", str(config))
    try:
        code, headers, _ = s.get("/api/status", host="lab.example:3491", headers="Origin: http://lab.example\r\n")
        assert (code, headers.get("Access-Control-Allow-Origin")) == (200, "http://lab.example")
    finally:
        s.stop()


FUNCTIONS = ["comedi_open", "comedi_config", "comedi_close", "comedi_get_n_subdevices",
             "comedi_dio_read", "comedi_dio_write", "comedi_dio_config", "comedi_data_read",
             "comedi_data_write", "comedi_get_maxdata", "comedi_to_phys", "comedi_from_phys",
             "comedi_modprobe", "comedi_get_range", "comedi_data_read_phys",
             "comedi_data_write_phys", "comedi_board_info"]
OUTCOMES = ["ok", "failed", "no_reply"]


def test_metrics_follow_the_conventions():
    soft = resource.getrlimit(resource.RLIMIT_NOFILE)[0]
    limit = min(2048, soft) if soft > 0 else 2048
    s = Server(nofile=limit)
    try:
        families, samples = metrics(s)
        # Every function's series from the start, in one vocabulary of outcomes.
        for function in FUNCTIONS + ["other"]:
            for outcome in OUTCOMES:
                assert value(samples, "morva_requests_total", function=function, status=outcome) == 0
            assert value(samples, "morva_request_duration_seconds_bucket", function=function, le="120") == 0
            assert value(samples, "morva_request_duration_seconds_count", function=function) == 0
        assert value(samples, "morva_requests_total", function="none", status="empty") == 0
        assert {dict(k[1])["status"] for k in samples if k[0] == "morva_requests_total"} == {
            "ok", "failed", "no_reply", "empty"}
        buckets = sorted(float(dict(k[1])["le"]) for k in samples
                         if k[0] == "morva_request_duration_seconds_bucket" and dict(k[1])["function"] == "other")
        assert buckets[-2:] == [120.0, float("inf")]
        # The process's standard series; the start time in place of an uptime gauge.
        version = subprocess.run([MORVA, "--version"], capture_output=True, text=True).stdout.split()[1]
        assert value(samples, "morva_build_info", version=version) == 1
        assert "morva_uptime_seconds" not in families
        assert abs(value(samples, "process_start_time_seconds") - time.time()) < 30
        assert families["process_cpu_seconds"] == "counter"
        assert 0 < value(samples, "process_cpu_seconds_total") < 30
        assert value(samples, "process_max_fds") == limit
        assert value(samples, "process_virtual_memory_bytes") > value(samples, "process_resident_memory_bytes") > 0
        assert value(samples, "morva_device_open") == 0
        for reason in ["denied", "descriptors", "port_full", "peer_limit", "evicted", "read_deadline", "input_cap"]:
            assert value(samples, "morva_http_connections_refused_total", reason=reason) == 0

        s.exchange(request("comedi_open/0"))
        s.exchange(request("comedi_data_read/0/0/99/0"))
        s.get("/api/status")
        s.get("/api/status")
        s.get("/nothing")
        s.get("/api/stream?channels=x")
        s.get("/api/status", method="DELETE")
        _, samples = metrics(s)
        assert value(samples, "morva_device_open") == 1
        assert value(samples, "morva_requests_total", function="comedi_open", status="ok") == 1
        assert value(samples, "morva_requests_total", function="comedi_data_read", status="failed") == 1
        assert value(samples, "morva_http_requests_total", path="/api/status", code="200") == 2
        assert value(samples, "morva_http_requests_total", path="/api/status", code="405") == 1
        assert value(samples, "morva_http_requests_total", path="other", code="404") == 1
        assert value(samples, "morva_http_requests_total", path="/api/stream", code="400") == 1
        assert value(samples, "morva_http_requests_total", path="/metrics", code="200") == 1
        # The JSON counts with the same words.
        status = json.loads(s.get("/api/status")[2])
        assert set(status["requests"]["comedi_data_read"]) == {"ok", "failed", "no_reply", "per_second"}
        assert status["empty"] == 0 and status["uptime_seconds"] >= 0
    finally:
        s.stop()


def every_function_request():
    return [request(path) for path in [
        "comedi_open/0", "comedi_get_n_subdevices/0", "comedi_dio_read/0/2/0",
        "comedi_dio_config/0/2/0/1", "comedi_dio_write/0/2/0/1", "comedi_data_read/0/0/2/0",
        "comedi_data_write/0/1/0/0/32768", "comedi_get_maxdata/0/0/0", "comedi_get_range/0/0/0/0",
        "comedi_to_phys/32768/65535", "comedi_from_phys/1.5/65535", "comedi_data_read_phys/0/0/2/0",
        "comedi_data_write_phys/0/1/0/0/1.5", "comedi_board_info/0", "comedi_modprobe/-v/boardA/",
        "comedi_config/-v/0/boardA/0x300", "comedi_close/0", "comedi_nothing/0"]]


def test_promtool_finds_nothing_after_every_function():
    promtool = shutil.which("promtool")
    assert promtool, "promtool is missing: scripts/install-deps.sh installs Debian's prometheus"
    s = Server("--modprobe", "/bin/true", "--comedi-config", "/bin/true",
               files={"comedi-driver.conf": "boardA:modA:modelA\n"})
    try:
        for text in every_function_request():
            s.exchange(text)
        s.get("/api/status")
        s.get("/api/stream?channels=0/99")
        code, _, body = s.get("/metrics")
        _, samples = metrics(s)
        for function in FUNCTIONS + ["other"]:
            served = sum(value(samples, "morva_requests_total", function=function, status=o) for o in OUTCOMES)
            assert served >= 1, function
        checked = subprocess.run([promtool, "check", "metrics"], input=body, capture_output=True, timeout=30)
        assert checked.returncode == 0 and checked.stdout + checked.stderr == b"", checked
    finally:
        s.stop()
