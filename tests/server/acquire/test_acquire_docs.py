"""The examples of docs/acquisition.md run as written: curl saves an acquisition, the NumPy
snippet reads it, the HTTP port's curl command, and the bash example that stops a continuous
acquisition."""
import os
import re
import shutil
import struct
import subprocess
import tempfile
import time

import numpy as np
import pytest

DOC = os.path.join(os.path.dirname(__file__), "..", "..", "..", "docs", "acquisition.md")


def blocks(language):
    text = open(DOC).read()
    return re.findall(r"```" + language + r"\n(.*?)```", text, re.S)


@pytest.fixture
def server():
    work = tempfile.mkdtemp(prefix="morva-acq-doc-")
    http = free_port()
    console = open(os.path.join(work, "console.txt"), "w")
    proc = subprocess.Popen([os.environ["MORVA_BINARY"], "--simulate", "--port", "0",
                             "--http-port", str(http)], cwd=work, stdout=console)
    port = None
    for _ in range(500):
        text = open(os.path.join(work, "console.txt")).read()
        m = re.search(r"listening on port (\d+)\n", text)
        if m and "HTTP port" in text:
            port = int(m.group(1))
            break
        time.sleep(0.01)
    assert port, "the server did not start"
    yield work, port, http
    proc.terminate()
    proc.wait()
    shutil.rmtree(work)


def free_port():
    import socket
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def run_shell(text, work, port, http):
    text = text.replace("localhost:3490", f"localhost:{port}").replace(
        "localhost:3491", f"localhost:{http}").replace("/dev/tcp/localhost/3490",
                                                       f"/dev/tcp/127.0.0.1/{port}")
    subprocess.run(["bash", "-e", "-c", text], cwd=work, check=True, timeout=30)


def test_curl_and_the_numpy_snippet(server):
    work, port, http = server
    curl, http_curl, continuous = blocks("sh")
    run_shell(curl, work, port, http)
    snippet, = blocks("python")
    scope = {}
    cwd = os.getcwd()
    os.chdir(work)
    try:
        exec(snippet, scope)
    finally:
        os.chdir(cwd)
    volts, t = scope["volts"], scope["t"]
    assert volts.shape == (5000, 3)
    assert t[1] == pytest.approx(0.001) and t[-1] == pytest.approx(4.999)
    # The sine is 0 at scan 0 and 5 V a quarter second in; channels 3 and 4 hold 0 V and 1 V.
    assert abs(volts[0, 0]) < 0.001 and abs(volts[250, 0] - 5) < 0.001
    assert np.all(np.abs(volts[:, 1]) < 0.001) and np.all(np.abs(volts[:, 2] - 1) < 0.001)


def test_the_http_ports_curl_command(server):
    work, port, http = server
    run_shell(blocks("sh")[1], work, port, http)
    raw = open(os.path.join(work, "scope.bin"), "rb").read()
    assert raw[:4] == b"HEAD"
    at, scans, tags = 0, 0, []
    while at < len(raw):
        tag, n = struct.unpack_from("<4sI", raw, at)
        if tag == b"DATA":
            scans += struct.unpack_from("<I", raw, at + 16)[0]
        tags.append(tag)
        at += 8 + n
    assert scans == 20000 and tags[-1] == b"END "


def test_a_continuous_acquisition_stopped_from_bash(server):
    work, port, http = server
    run_shell(blocks("sh")[2], work, port, http)
    raw = open(os.path.join(work, "continuous.bin"), "rb").read()
    assert raw[:20] == b"HTTP/1.0 200 OK\n\n0\n\n"
    at, last, scans = 20, None, 0
    while at < len(raw):
        tag, n = struct.unpack_from("<4sI", raw, at)
        if tag == b"DATA":
            scans += struct.unpack_from("<I", raw, at + 16)[0]
        last = (tag, raw[at + 8:at + 8 + n])
        at += 8 + n
    assert last[0] == b"END " and struct.unpack_from("<I", last[1])[0] == 1
    assert 1500 <= scans <= 4000
    assert last[1][24:].decode() == f"stopped by the client after {scans} samples per channel"
