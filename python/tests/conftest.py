"""Fixtures: the real morva server on the simulated board, and scripted servers that misbehave."""

from __future__ import annotations

import os
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time
from pathlib import Path
from typing import Callable, Iterator

import pytest

HERE = Path(__file__).resolve().parent
REPO = HERE.parent.parent
sys.path.insert(0, str(HERE.parent))  # the package from the source tree, not an installed one


def _binary(variable: str, relative: str) -> Path:
    path = Path(os.environ.get(variable) or REPO / "build" / relative)
    if not path.is_file():
        pytest.skip(f"{path} is not built (set {variable})", allow_module_level=True)
    return path


@pytest.fixture(scope="session")
def morva_bin() -> Path:
    return _binary("MORVA_BIN", "server/morva")


@pytest.fixture(scope="session")
def morva_call_bin() -> Path:
    return _binary("MORVA_CALL", "client/morva-call")


class Server:
    """The real morva --simulate in its own directory on a free port."""

    def __init__(self, binary: Path, directory: Path, args: list[str]) -> None:
        self.dir = directory
        self.dir.mkdir(parents=True, exist_ok=True)
        shutil.copy(REPO / "examples" / "comedi-driver.conf", self.dir / "comedi-driver.conf")
        self.stdout = open(self.dir / ".stdout", "wb")
        self.proc = subprocess.Popen([str(binary), "--simulate", "--port", "0", *args], cwd=self.dir,
                                     stdout=self.stdout, stderr=subprocess.STDOUT,
                                     stdin=subprocess.DEVNULL)
        self.port = self._wait_port()

    def _wait_port(self) -> int:
        marker = "morva: listening on port "
        for _ in range(2000):
            text = (self.dir / ".stdout").read_text("latin-1")
            at = text.find(marker)
            if at >= 0 and "\n" in text[at:]:
                return int(text[at + len(marker):].split("\n")[0])
            if self.proc.poll() is not None:
                raise RuntimeError(f"morva ended with {self.proc.returncode}: {text}")
            time.sleep(0.005)
        raise RuntimeError("morva did not say its port")

    def console(self) -> str:
        return (self.dir / ".stdout").read_text("latin-1")

    def stop(self) -> None:
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.stdout.close()


@pytest.fixture
def start_server(morva_bin: Path, tmp_path: Path) -> Iterator[Callable[..., Server]]:
    started: list[Server] = []

    def start(*args: str) -> Server:
        server = Server(morva_bin, tmp_path / f"server{len(started)}", list(args))
        started.append(server)
        return server

    yield start
    for server in started:
        server.stop()


@pytest.fixture
def server(start_server: Callable[..., Server]) -> Server:
    return start_server()


class Scripted:
    """A TCP server on a free loopback port that answers each connection with a script:
    ``handler(conn)`` is called with the accepted socket in a thread of its own. ``requests``
    holds what each connection sent first."""

    def __init__(self, handler: Callable[[socket.socket, "Scripted"], None]) -> None:
        self.handler = handler
        self.requests: list[bytes] = []
        self.connections = 0
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(16)
        self.port = self.listener.getsockname()[1]
        self.stopping = threading.Event()
        self.threads: list[threading.Thread] = []
        self.thread = threading.Thread(target=self._accept, daemon=True)
        self.thread.start()

    def _accept(self) -> None:
        self.listener.settimeout(0.1)
        while not self.stopping.is_set():
            try:
                conn, _ = self.listener.accept()
            except (socket.timeout, OSError):
                continue
            self.connections += 1
            t = threading.Thread(target=self._serve, args=(conn,), daemon=True)
            t.start()
            self.threads.append(t)

    def _serve(self, conn: socket.socket) -> None:
        try:
            self.handler(conn, self)
        except OSError:
            pass
        finally:
            conn.close()

    def read_request(self, conn: socket.socket, end: bytes = b" HTTP/1.1") -> bytes:
        """Reads up to the end mark (the plain request's end, or a header block's blank line)."""
        data = b""
        conn.settimeout(5)
        while end not in data:
            chunk = conn.recv(4096)
            if not chunk:
                break
            data += chunk
        self.requests.append(data)
        return data

    def stop(self) -> None:
        self.stopping.set()
        self.thread.join()
        self.listener.close()
        for t in self.threads:
            t.join(5)


@pytest.fixture
def scripted() -> Iterator[Callable[..., Scripted]]:
    made: list[Scripted] = []

    def make(handler: Callable[[socket.socket, Scripted], None]) -> Scripted:
        s = Scripted(handler)
        made.append(s)
        return s

    yield make
    for s in made:
        s.stop()


def reset(conn: socket.socket) -> None:
    """Ends a connection with a reset instead of an orderly close."""
    import struct

    conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    conn.close()
