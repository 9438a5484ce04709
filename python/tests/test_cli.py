"""python3 -m morva against morva-call: the same output and exit status on the same requests."""

from __future__ import annotations

import os
import socket
import stat
import subprocess
import sys
from pathlib import Path

import pytest

from test_failures import respond

PACKAGE_DIR = Path(__file__).resolve().parent.parent


def run_python(*args: str) -> subprocess.CompletedProcess:
    env = dict(os.environ, PYTHONPATH=str(PACKAGE_DIR), PYTHONDONTWRITEBYTECODE="1")
    return subprocess.run([sys.executable, "-m", "morva", *args], capture_output=True, text=True,
                          encoding="latin-1", env=env, timeout=60)


def run_call(binary: Path, *args: str) -> subprocess.CompletedProcess:
    return subprocess.run([str(binary), *args], capture_output=True, text=True, encoding="latin-1", timeout=60)


def both(binary: Path, *args: str) -> tuple[subprocess.CompletedProcess, subprocess.CompletedProcess]:
    return run_call(binary, *args), run_python(*args)


def free_port() -> int:
    probe = socket.socket()
    probe.bind(("127.0.0.1", 0))
    port = probe.getsockname()[1]
    probe.close()
    return port


def test_same_output_and_status_as_morva_call(start_server, morva_call_bin, tmp_path):
    modprobe = tmp_path / "modprobe"
    modprobe.write_text('#!/bin/sh\necho "loading $2"\n')
    modprobe.chmod(modprobe.stat().st_mode | stat.S_IXUSR)
    srv = start_server("--modprobe", str(modprobe))
    host = f"127.0.0.1:{srv.port}"
    cases = [
        # (arguments, exit status, standard output)
        ([host, "comedi_data_read", "0", "0", "3", "0"], 1,
         "morva: the comedi device is not opened. Try running the comedi_open function first.\n"),
        ([host, "comedi_open", "0"], 0, "Comedi input opened successfully\n"),
        ([host, "comedi_get_maxdata", "0", "0", "0"], 0, "65535\n"),
        ([host, "comedi_data_read", "0", "0", "3", "0"], 0, "32768\n"),
        ([host, "comedi_data_read_phys", "0", "0", "6", "0"], 0, "2.4998855573357748\n"),
        ([host, "comedi_data_read", "0", "0", "99", "0"], 1, "Invalid argument\n"),
        ([host, "comedi_data_write", "0", "1", "0", "0", "x"], 1, "comedi_data_write: data 'x' is not a number\n"),
        ([host, "comedi_modprobe", "-v", "sim"], 0, "Driver comedi_test configured.\n"),
        ([host, "comedi_nothing", "0"], 4, ""),
        ([host, "comedi_close", "0"], 4, ""),
        (["[::1]:1", "comedi_open", "0"], 3, ""),
        ([f"127.0.0.1:{free_port()}", "comedi_open", "0"], 3, ""),
        ([host], 2, ""),
        ([host, "comedi_open", "a/b"], 2, ""),
        ([host, "comedi_open", ""], 2, ""),
        (["--bogus", host, "comedi_open", "0"], 2, ""),
    ]
    for args, status, out in cases:
        call, py = both(morva_call_bin, *args)
        assert (call.returncode, call.stdout) == (status, out), (args, call.stderr)
        assert (py.returncode, py.stdout) == (status, out), (args, py.stderr)
    # The set-up program's output goes to standard error, where it does not mix with the message.
    py = run_python(host, "comedi_modprobe", "-v", "sim")
    assert "loading comedi_test\n" in py.stderr


@pytest.mark.parametrize("reply, status", [
    (b"HTTP/1.0 200 OK\n\n7\n\n65535", 5),
    (b"HTTP/1.0 200 OK\n\n1\n\nbroken", 1),
    (b"", 4),
], ids=["status 7", "status 1", "nothing"])
def test_scripted_replies_give_the_same_status(scripted, morva_call_bin, reply, status):
    server = scripted(respond(reply))
    call, py = both(morva_call_bin, f"127.0.0.1:{server.port}", "comedi_get_maxdata", "0", "0", "0")
    assert call.returncode == status and py.returncode == status
    if status != 5:
        assert call.stdout == py.stdout
    else:
        # morva-call prints what followed a malformed status; a malformed reply prints nothing here.
        assert py.stdout == "" and "no status token" in py.stderr


def test_the_whole_message_and_the_timeout(server, scripted):
    # A message of several lines is printed whole.
    host = f"127.0.0.1:{server.port}"
    assert run_python(host, "comedi_open", "0").returncode == 0
    info = run_python(host, "comedi_board_info", "0")
    assert info.returncode == 0
    assert info.stdout.splitlines()[0] == "subdevices 3"
    assert len(info.stdout.splitlines()) == 4
    # A server that never answers: no reply (4) once the timeout has passed.
    silent = scripted(respond(b"", lambda conn: conn.recv(1)))
    py = run_python("--timeout", "0.3", f"127.0.0.1:{silent.port}", "comedi_open", "0")
    assert py.returncode == 4 and "within 0.3 s" in py.stderr
    assert run_python("--help").stdout.startswith("Usage: python3 -m morva")
