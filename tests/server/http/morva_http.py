"""What the HTTP port's tests share: the real server in a fresh directory on free ports, one
request to its HTTP port from a chosen loopback address, the metrics as the Prometheus client
library parses them, and the events of a stream."""
import json
import os
import re
import resource
import shutil
import socket
import subprocess
import tempfile
import time

from prometheus_client.parser import text_string_to_metric_families

MORVA = os.environ.get("MORVA_BINARY", "morva")


# The suite's pass with --user: every server started as root runs as this user.
TEST_USER = os.environ.get("MORVA_TEST_USER", "") if os.geteuid() == 0 else ""


class Server:
    """morva --simulate with both ports on free ports; its console goes to console.txt in its
    directory. files: {name: text} written first; nofile: a descriptor limit for it."""

    def __init__(self, *extra, files=None, nofile=None, listen="127.0.0.1"):
        self.dir = tempfile.mkdtemp(prefix="morva-http-")
        for name, text in (files or {}).items():
            with open(os.path.join(self.dir, name), "w") as f:
                f.write(text)
        as_user = []
        if TEST_USER:
            os.chmod(self.dir, 0o777)  # the server's user writes its files here
            as_user = ["--user", TEST_USER]
        args = [MORVA, "--simulate", "--port", "0", "--http-port", "0", *as_user, *extra]
        if listen:
            args += ["--listen", listen]
        limit = (lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (nofile, nofile))) if nofile else None
        self.console_file = open(os.path.join(self.dir, "console.txt"), "wb")
        self.proc = subprocess.Popen(args, cwd=self.dir, stdout=self.console_file,
                                     stderr=subprocess.STDOUT, preexec_fn=limit)
        deadline = time.time() + 5
        seen = ""
        while time.time() < deadline and not ("HTTP port" in seen and "listening on " in seen):
            time.sleep(0.02)
            seen = self.console()
        self.port = int(re.search(r"listening on (?:port |\S+:)(\d+)", seen).group(1))
        self.http = int(re.search(r"HTTP port (\d+)", seen).group(1))

    def console(self):
        with open(os.path.join(self.dir, "console.txt"), "rb") as f:
            return f.read().decode("latin-1")

    def wait_console(self, text, seconds=5):
        """The console once it holds text (it is written in batches), or as it is after seconds."""
        deadline = time.time() + seconds
        while text not in (seen := self.console()) and time.time() < deadline:
            time.sleep(0.05)
        return seen

    def exchange(self, text, source="127.0.0.2"):
        """One plain protocol exchange on the main port."""
        if isinstance(text, str):
            text = text.encode("latin-1")
        with socket.create_connection(("127.0.0.1", self.port), timeout=5,
                                      source_address=(source, 0)) as s:
            s.sendall(text)
            got = b""
            while chunk := s.recv(4096):
                got += chunk
        return got.decode("latin-1")

    def connect(self, source="127.0.0.1"):
        """A connection to the HTTP port from the loopback address source."""
        return socket.create_connection(("127.0.0.1", self.http), timeout=5, source_address=(source, 0))

    def get(self, path, raw=None, source="127.0.0.1", host="127.0.0.1", headers="", method="GET"):
        """Status code, headers and body of one request to the HTTP port (raw: the bytes sent)."""
        if raw is None:
            raw = f"{method} {path} HTTP/1.1\r\nHost: {host}\r\n{headers}\r\n".encode()
        with self.connect(source) as s:
            s.sendall(raw)
            return parse_reply(read_all(s))

    def cpu_seconds(self):
        with open(f"/proc/{self.proc.pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def descriptors(self):
        return len(os.listdir(f"/proc/{self.proc.pid}/fd"))

    def rss_kb(self):
        with open(f"/proc/{self.proc.pid}/status") as f:
            return int(re.search(r"VmRSS:\s+(\d+)", f.read()).group(1))

    def stop(self):
        self.proc.terminate()
        self.proc.wait(5)
        self.console_file.close()
        shutil.rmtree(self.dir, ignore_errors=True)


def read_all(sock, seconds=10):
    """What the server sends until it closes the connection, or for `seconds` at most."""
    got = b""
    end = time.time() + seconds
    try:
        while time.time() < end and (chunk := sock.recv(65536)):
            got += chunk
    except ConnectionResetError:
        pass
    return got


def parse_reply(got):
    head, _, body = got.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    code = int(lines[0].split()[1]) if lines and lines[0].startswith("HTTP/1.1 ") else 0
    headers = dict(line.split(": ", 1) for line in lines[1:] if ": " in line)
    return code, headers, body


def request(path):
    return f"GET /{path} HTTP/1.1"


def metrics(server):
    """Families by name with their types, and samples by (name, sorted labels)."""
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


def value(samples, name, **labels):
    return samples[(name, tuple(sorted(labels.items())))]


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


def open_stream(server, query, rcvbuf=None, source="127.0.0.1"):
    """A stream's connection after its head, which must be a 200."""
    s = server.connect(source)
    if rcvbuf:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    s.sendall(f"GET /api/stream?{query} HTTP/1.1\r\nHost: localhost\r\n\r\n".encode())
    head = b""
    while b"\r\n\r\n" not in head:
        head += s.recv(1)
    assert head.startswith(b"HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"), head
    return s


def start_event(sock):
    """The start event (and the cap event, if one follows) of a stream just opened."""
    events = read_events(sock, 1.0, limit=2)
    assert events and events[0][0] == "start", events
    cap = events[1][1] if len(events) > 1 and events[1][0] == "cap" else None
    return events[0][1], cap
