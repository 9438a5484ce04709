#!/usr/bin/python3
"""What hostile peers of the HTTP port cost everyone else: for each attack, a plain protocol
client on another loopback address (127.0.0.2) measures its exchanges' latency while the attack
runs from 127.0.0.1, and the server's processor time and resident size are read from /proc.

    bench/http_attacks.py [--morva build/server/morva] [--seconds 10] [--only NAME]...

Each attack runs against a fresh `morva --simulate --quiet` (console to a file in its own
directory under /tmp, removed at the end). Targets: the plain client's p99 at most 10 ms, the
server at most one processor. Figures go to standard output as a Markdown table; "everything
else" is the processor time of the rest of the machine meanwhile (the attacker and the plain
client included), in percent of one processor: a figure near the machine's processors means the
latencies measured the machine's load as much as the server. The attacker runs at a lower
priority (nice 10 more) than the server and the plain client."""
import argparse
import multiprocessing as mp
import os
import re
import resource
import selectors
import shutil
import socket
import subprocess
import sys
import tempfile
import time

PLAIN = b"GET /comedi_data_read/0/0/0/0 HTTP/1.1"


class Morva:
    def __init__(self, binary):
        self.dir = tempfile.mkdtemp(prefix="morva-attack-")
        self.console = open(os.path.join(self.dir, "console.txt"), "wb")
        self.proc = subprocess.Popen(
            [os.path.abspath(binary), "--simulate", "--quiet", "--port", "0", "--http-port", "0", "--listen", "127.0.0.1"],
            cwd=self.dir, stdout=self.console, stderr=subprocess.STDOUT)
        text = ""
        for _ in range(250):
            time.sleep(0.02)
            with open(os.path.join(self.dir, "console.txt")) as f:
                text = f.read()
            if "HTTP port" in text and "listening on port" in text:
                break
        self.port = int(re.search(r"listening on port (\d+)", text).group(1))
        self.http = int(re.search(r"HTTP port (\d+)", text).group(1))
        exchange(self.port, b"GET /comedi_open/0 HTTP/1.1", "127.0.0.3")

    def cpu(self):
        with open(f"/proc/{self.proc.pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def rss_kb(self):
        with open(f"/proc/{self.proc.pid}/status") as f:
            return int(re.search(r"VmRSS:\s+(\d+)", f.read()).group(1))

    def stop(self):
        self.proc.terminate()
        self.proc.wait(5)
        self.console.close()
        shutil.rmtree(self.dir, ignore_errors=True)


def exchange(port, text, source):
    with socket.create_connection(("127.0.0.1", port), timeout=10, source_address=(source, 0)) as s:
        s.sendall(text)
        got = b""
        while chunk := s.recv(4096):
            got += chunk
    return got


def plain_client(port, seconds, out):
    """Exchanges one after the other for `seconds`; their latencies in ms (None: failed)."""
    latencies = []
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        start = time.monotonic()
        try:
            ok = exchange(port, PLAIN, "127.0.0.2").startswith(b"HTTP/1.0 200 OK\n\n0\n\n")
        except OSError:
            ok = False
        latencies.append((time.monotonic() - start) * 1000 if ok else None)
        time.sleep(0.002)
    out.put(latencies)


def http_connect(port):
    return socket.create_connection(("127.0.0.1", port), timeout=5, source_address=("127.0.0.1", 0))


def ask(target, extra=""):
    return f"GET {target} HTTP/1.1\r\nHost: localhost\r\n{extra}\r\n".encode()


# ---- the attacks: each runs until stop is set, and puts one line of what it saw into out.

def stream_writer(port, stop, out):
    """Opens a stream and writes into it without pause; again when the server closes it."""
    chunk = b"x" * 65536
    written = connections = 0
    while not stop.is_set():
        try:
            with http_connect(port) as s:
                s.sendall(ask("/api/stream?channels=0/2&rate=10"))
                connections += 1
                s.settimeout(1)
                while not stop.is_set():
                    written += s.send(chunk)
        except OSError:
            pass
    out.put(f"{connections} streams opened, {written / max(connections, 1) / 1024:.0f} KiB written "
            "into each before the close")


def many_connections(port, stop, out, count=1000):
    """Holds `count` connections open without a word, opening again those the server closes."""
    resource.setrlimit(resource.RLIMIT_NOFILE, (4096, 4096))
    watched = selectors.DefaultSelector()
    opened = 0
    while not stop.is_set():
        while len(watched.get_map()) < count and not stop.is_set():
            try:
                s = http_connect(port)
            except OSError:
                time.sleep(0.001)
                continue
            watched.register(s, selectors.EVENT_READ)
            opened += 1
        for key, _ in watched.select(timeout=0.1):
            watched.unregister(key.fileobj)  # told (408, 503) or closed: the server let it go
            key.fileobj.close()
    out.put(f"{opened} connections opened to keep {count} open")
    for key in list(watched.get_map().values()):
        key.fileobj.close()


def silent_sockets(port, stop, out):
    many_connections(port, stop, out, count=64)


def wide_stream_and_page(port, stop, out):
    """A 16-channel stream at 1000/s read as it comes, then the page's own stream beside it."""
    wide = http_connect(port)
    wide.sendall(ask("/api/stream?channels=" + ",".join(f"0/{c}" for c in range(16)) + "&rate=1000"))
    page = http_connect(port)
    page.sendall(ask("/api/stream?channels=0/0,0/1,0/2,0/3&rate=100"))
    seen = {}
    for name, s in (("wide", wide), ("page", page)):
        head = b""
        while b"\r\n\r\n" not in head or b"\n\n" not in head.split(b"\r\n\r\n", 1)[1]:
            chunk = s.recv(4096)
            if not chunk:
                break
            head += chunk
        m = re.search(rb'"rate":([0-9.]+)', head)
        seen[name] = m.group(1).decode() if m else head.split(b"\r\n")[0].decode()
        s.setblocking(False)
    received = 0
    while not stop.is_set():
        for s in (wide, page):
            try:
                received += len(s.recv(65536))
            except BlockingIOError:
                pass
        time.sleep(0.005)
    out.put(f"wide stream granted {seen['wide']}/s, the page's stream {seen['page']}/s; {received // 1024} KiB read")


def loop_requests(port, stop, out, raw, what):
    codes = {}
    while not stop.is_set():
        try:
            s = http_connect(port)
            s.sendall(raw)
            got = b""
            while chunk := s.recv(4096):
                got += chunk
            s.close()
            code = got[9:12].decode() or "closed"
        except OSError:
            code = "reset"
        codes[code] = codes.get(code, 0) + 1
    out.put(f"{what}: " + ", ".join(f"{n} x {c}" for c, n in sorted(codes.items())))


def smuggled_bodies(port, stop, out):
    body = ask("/api/board")
    loop_requests(port, stop, out, ask("/api/status", f"Content-Length: {len(body)}\r\n") + body,
                  "requests with a body")


def foreign_host(port, stop, out):
    loop_requests(port, stop, out, b"GET /api/status HTTP/1.1\r\nHost: rebound.example\r\n\r\n",
                  "foreign Host")


def hostile_utf8(port, stop, out, main_port):
    """Protocol requests carrying overlong and surrogate forms, and /api/status read meanwhile."""
    bad = [b"\xc0\xaf", b"\xe0\x80\xaf", b"\xed\xa0\x80", b"\xf4\x90\x80\x80"]
    sent = invalid = 0
    while not stop.is_set():
        exchange(main_port, b"GET /comedi_get_maxdata/" + bad[sent % len(bad)] + b"/0/0 HTTP/1.1", "127.0.0.1")
        sent += 1
        if sent % 20 == 0:
            body = exchange(port, ask("/api/status"), "127.0.0.1").split(b"\r\n\r\n", 1)[1]
            try:
                body.decode("utf-8")
            except UnicodeDecodeError:
                invalid += 1
    out.put(f"{sent} requests with overlong and surrogate forms; {sent // 20} /api/status read, "
            f"{invalid} of them not UTF-8")


ATTACKS = {
    "none": None,
    "stream-writer": stream_writer,
    "1000-connections": many_connections,
    "64-silent": silent_sockets,
    "wide-stream+page": wide_stream_and_page,
    "bodies": smuggled_bodies,
    "foreign-host": foreign_host,
    "hostile-utf8": hostile_utf8,
}


def busy_seconds():
    """Processor time the whole machine has spent busy, and how many processors it has."""
    with open("/proc/stat") as f:
        fields = [int(x) for x in f.readline().split()[1:]]
    return (sum(fields) - fields[3] - fields[4]) / os.sysconf("SC_CLK_TCK"), os.cpu_count()


def percentile(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(len(values) * p))]


def attack(target, *args):
    """An attacker a step below the server and the plain client in priority: an attacker would run
    on a machine of its own, and what it costs this one is not the server's doing."""
    os.nice(10)
    target(*args)


def run(binary, name, seconds):
    server = Morva(binary)
    stop, out, measured = mp.Event(), mp.Queue(), mp.Queue()
    attacker = None
    try:
        if ATTACKS[name] is not None:
            extra = (server.port,) if name == "hostile-utf8" else ()
            attacker = mp.Process(target=attack, args=(ATTACKS[name], server.http, stop, out, *extra))
            attacker.start()
            time.sleep(1)  # under way before the measurement starts
        cpu, start, peak = server.cpu(), time.monotonic(), server.rss_kb()
        machine, processors = busy_seconds()
        client = mp.Process(target=plain_client, args=(server.port, seconds, measured))
        client.start()
        while client.is_alive():
            peak = max(peak, server.rss_kb())
            time.sleep(0.2)
        wall = time.monotonic() - start
        used = (server.cpu() - cpu) / wall
        others = (busy_seconds()[0] - machine) / wall - used
        latencies = measured.get()
        stop.set()
        seen = out.get(timeout=20) if attacker else "-"
        if attacker:
            attacker.join(10)
        good = [x for x in latencies if x is not None] or [float("nan")]
        failed = sum(1 for x in latencies if x is None)
        return (f"| {name} | {len(latencies)} | {failed} | {percentile(good, 0.5):.2f} | "
                f"{percentile(good, 0.99):.2f} | {max(good):.2f} | {used * 100:.0f} % | {peak} kB | "
                f"{others * 100:.0f} % of {processors} | {seen} |")
    finally:
        stop.set()
        if attacker and attacker.is_alive():
            attacker.kill()
        server.stop()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--morva", default=os.path.join(os.path.dirname(__file__), "..", "build", "server", "morva"))
    parser.add_argument("--seconds", type=float, default=10)
    parser.add_argument("--only", action="append", choices=list(ATTACKS))
    args = parser.parse_args()
    with open("/proc/loadavg") as f:
        print(f"load average before: {f.read().strip()}")
    print("| attack | plain exchanges | failed | p50 ms | p99 ms | max ms | server CPU | peak RSS | "
          "everything else | what the attacker saw |")
    print("|---|---|---|---|---|---|---|---|---|---|")
    for name in args.only or list(ATTACKS):
        print(run(args.morva, name, args.seconds), flush=True)


if __name__ == "__main__":
    sys.exit(main())
