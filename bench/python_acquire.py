#!/usr/bin/env python3
"""Timed acquisition into Python's Client.acquire: wall time, scans lost, and CPU of both sides.

Starts its own `morva --simulate --port 0` in a fresh directory (or measures a running one with
--attach HOST:PORT --pid PID), asks for CHANNELS channels at RATE scans/s for SECONDS seconds,
ROUNDS times, and prints each round and the medians. Every value of the sine channel (0/2) is
checked against 5 sin(2 pi k / rate) V, so that a fast wrong answer does not count.

    PYTHONPATH=python python3 bench/python_acquire.py [--server build/server/morva] \
        [--channels 4] [--rate 250000] [--seconds 10] [--rounds 3] [--no-numpy] [--quick]

Exit status 0 when every round finished with its samples (whatever the figures), 1 otherwise.
"""

from __future__ import annotations

import argparse
import math
import os
import resource
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "python"))

import morva  # noqa: E402
import morva.acquire  # noqa: E402

TICKS = os.sysconf("SC_CLK_TCK")


def start_server(binary: str, directory: Path) -> tuple[subprocess.Popen, int]:
    console = open(directory / "console.txt", "wb")
    proc = subprocess.Popen([os.path.abspath(binary), "--simulate", "--port", "0"], cwd=directory, stdout=console,
                            stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
    marker = "morva: listening on port "
    for _ in range(1000):
        text = (directory / "console.txt").read_text("latin-1")
        if marker in text and "\n" in text[text.index(marker):]:
            return proc, int(text[text.index(marker) + len(marker):].split("\n")[0])
        if proc.poll() is not None:
            break
        time.sleep(0.01)
    raise SystemExit(f"morva did not start: {(directory / 'console.txt').read_text('latin-1')}")


def cpu_seconds(pid: int) -> float:
    """User and system time of a process so far."""
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


def own_cpu() -> float:
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime


def check_sine(got: morva.Acquisition, column: int) -> int:
    """How many values of the sine channel differ from 5 sin(2 pi k / rate) V by more than one
    step of the converter (0.3 mV in -10..10 V)."""
    step = (got.header.range_max - got.header.range_min) / got.header.maxdata
    period = got.period_ns
    values = got.values[column]
    if morva.acquire.np is not None:
        np = morva.acquire.np
        k = np.arange(len(values), dtype=np.int64)
        want = 5 * np.sin(2 * np.pi * ((k * period) % 1_000_000_000) / 1e9)
        return int(np.count_nonzero(np.abs(np.asarray(values) - want) > step))
    return sum(1 for k, v in enumerate(values)
               if abs(v - 5 * math.sin(2 * math.pi * ((k * period) % 1_000_000_000) / 1e9)) > step)


def one_round(client: morva.Client, channels: list[str], rate: float, samples: int, pid: int | None) -> dict:
    server_before = cpu_seconds(pid) if pid else 0.0
    client_before = own_cpu()
    started = time.monotonic()
    got = client.acquire(channels, rate, samples)
    wall = time.monotonic() - started
    return {
        "wall": wall,
        "acquired": samples / got.rate,
        "scans": len(got),
        "lost": got.lost,
        "wrong": check_sine(got, channels.index("0/2")) if "0/2" in channels and got.lost == 0 else 0,
        "server_cpu": (cpu_seconds(pid) - server_before) / wall if pid else float("nan"),
        "client_cpu": (own_cpu() - client_before) / wall,
    }


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--server", default=str(ROOT / "build" / "server" / "morva"))
    parser.add_argument("--attach", metavar="HOST:PORT", help="measure a running server instead")
    parser.add_argument("--pid", type=int, help="the attached server's process, for its CPU time")
    parser.add_argument("--channels", type=int, default=4)
    parser.add_argument("--rate", type=float, default=250000.0)
    parser.add_argument("--seconds", type=float, default=10.0)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--no-numpy", action="store_true", help="values as array('d'), as without NumPy")
    parser.add_argument("--quick", action="store_true", help="a short run that only proves the program works")
    args = parser.parse_args()
    if args.quick:
        args.rate, args.seconds, args.rounds = 10000.0, 0.2, 1
    if args.no_numpy:
        morva.acquire.np = None
    channels = [f"0/{c}" for c in range(args.channels)]
    samples = max(1, round(args.rate * args.seconds))

    directory = None
    proc = None
    if args.attach:
        client = morva.Client(args.attach, timeout=5.0)
        pid = args.pid
    else:
        directory = Path(tempfile.mkdtemp(prefix="morva-pybench-"))
        proc, port = start_server(args.server, directory)
        client = morva.Client("127.0.0.1", port, timeout=5.0)
        pid = proc.pid
    print(f"{len(channels)} channels at {args.rate:g} scans/s for {args.seconds:g} s ({samples} scans), "
          f"values as {'NumPy arrays' if morva.acquire.np is not None else 'array(d)'}, "
          f"Python {sys.version.split()[0]}")
    rounds = []
    failed = False
    try:
        for r in range(args.rounds):
            try:
                result = one_round(client, channels, args.rate, samples, pid)
            except morva.MorvaError as e:
                print(f"round {r + 1}: {type(e).__name__}: {e}")
                failed = True
                continue
            rounds.append(result)
            failed |= result["scans"] + result["lost"] != samples or result["wrong"] > 0
            print(f"round {r + 1}: wall {result['wall']:.3f} s for {result['acquired']:.3f} s of samples, "
                  f"{result['scans']} scans, lost {result['lost']}, wrong values {result['wrong']}, "
                  f"server CPU {100 * result['server_cpu']:.1f}%, client CPU {100 * result['client_cpu']:.1f}%")
    finally:
        if proc is not None:
            proc.send_signal(signal.SIGTERM)
            proc.wait(10)
        if directory is not None:
            shutil.rmtree(directory, ignore_errors=True)
    if rounds:
        def median(key: str) -> float:
            return statistics.median(r[key] for r in rounds)

        print(f"median: wall {median('wall'):.3f} s (longest {max(r['wall'] for r in rounds):.3f} s), "
              f"lost {sum(r['lost'] for r in rounds)} in all, server CPU {100 * median('server_cpu'):.1f}%, "
              f"client CPU {100 * median('client_cpu'):.1f}%")
    return 1 if failed or not rounds else 0


if __name__ == "__main__":
    sys.exit(main())
