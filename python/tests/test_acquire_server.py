"""Timed acquisition from the real server's simulated board: every value against the board's
function, continuous acquisition stopped by the caller, the server's refusals, and the NumPy
snippet of docs/acquisition.md as it is written there."""

from __future__ import annotations

import math
import re
import shutil
import subprocess
import sys
import time
from pathlib import Path

import pytest

import morva
import morva.acquire

DOC = Path(__file__).resolve().parents[2] / "docs" / "acquisition.md"
# The fixed inputs of the simulated board, by channel (0 and 1 follow the outputs, which start at
# sample 32768 of -10..10 V).
OUTPUT_AT_START = -10 + 32768 / 65535 * 20
FIXED = {0: OUTPUT_AT_START, 1: OUTPUT_AT_START, 3: 0.0, 4: 1.0, 5: -1.0, 6: 2.5, 7: -2.5, 8: 3.3, 9: 4.5, 10: -4.5, 11: 7.5, 12: -7.5,
         13: 9.0, 14: 10.0, 15: -12.0}
RANGES = [(-10.0, 10.0), (-5.0, 5.0), (0.0, 10.0)]


@pytest.fixture
def board(start_server):
    with morva.Client("127.0.0.1", start_server().port, timeout=5.0) as client:
        yield client


@pytest.fixture(params=["numpy", "array"])
def conversion(request, monkeypatch):
    if request.param == "numpy":
        pytest.importorskip("numpy")
    else:
        monkeypatch.setattr(morva.acquire, "np", None)
    return request.param


def expected(channel: int, k: int, period_ns: int, range_: int) -> float:
    """What the board's channel holds at scan k, before the converter's rounding and clipping."""
    if channel == 2:
        return 5 * math.sin(2 * math.pi * ((k * period_ns) % 1_000_000_000) / 1e9)
    return FIXED[channel]


def check_values(columns: list, period: int, channels: list[int], range_: int, first: int = 0) -> None:
    """Every value is the board's at its scan time, within half a step of the converter: a scan
    lost, repeated or out of phase shows as a value off the function."""
    low, high = RANGES[range_]
    half_step = (high - low) / 65535 / 2 + 1e-9
    for column, channel in enumerate(channels):
        values = list(columns[column])
        for i, v in enumerate(values):
            want = min(high, max(low, expected(channel, first + i, period, range_)))
            assert abs(v - want) <= half_step, (channel, first + i, v, want)


CASES = [
    # channels, rate asked, samples, range, the period the board's 50 ns clock makes of the rate
    ([2], 1000, 2000, 0, 1_000_000),
    ([2, 3], 3000, 3000, 0, 333_350),
    ([3, 2, 4, 5], 250000, 100000, 0, 4000),
    (list(range(16)), 100000, 20000, 1, 10000),
    ([2], 2_000_000, 400000, 2, 500),
    ([14, 15, 2], 7.5, 4, 0, 133_333_350),
]


@pytest.mark.parametrize("channels, rate, samples, range_, period", CASES,
                         ids=[f"{len(c[0])}ch-{c[1]}/s" for c in CASES])
def test_every_value_at_its_time(board, conversion, channels, rate, samples, range_, period):
    got = board.acquire([f"0/{c}" for c in channels], rate, samples, range=range_)
    assert (len(got), got.lost, got.gaps, got.end.reason) == (samples, 0, [], 0)
    assert (got.period_ns, got.rate, got.requested, got.unit) == (period, 1e9 / period, rate, "V")
    assert got.end.text == f"done: {samples} samples per channel"
    assert list(got.t) == [k * period / 1e9 for k in range(samples)]
    assert abs(got.t0_ns - time.time_ns()) < 60e9  # the server's clock: the time of scan 0
    check_values(got.values, period, channels, range_)


def test_continuous_stopped_by_the_caller(board, conversion):
    scans = 0
    with board.acquire_stream(["0/2", "0/4"], 20000) as acquisition:
        assert (acquisition.header.samples, acquisition.rate) == (0, 20000.0)
        for block in acquisition:
            assert block.first == scans and block.lost == 0
            check_values(block.values, 50000, [2, 4], 0, first=block.first)
            scans += len(block)
            if scans >= 10000:
                break
        acquisition.stop()
        rest = list(acquisition)
    for block in rest:
        check_values(block.values, 50000, [2, 4], 0, first=block.first)
        scans += len(block)
    end = acquisition.end
    assert (end.reason, end.name, end.scans, end.lost) == (1, "stopped", scans, 0)
    assert end.text == f"stopped by the client after {scans} samples per channel"
    # The subdevice is free at once for the next acquisition.
    assert len(board.acquire(["0/2"], 1000, 10)) == 10


def test_leaving_the_loop_frees_the_subdevice(board):
    for block in board.acquire_stream(["0/2"], 50000):
        break
    assert len(board.acquire(["0/2"], 1000, 10)) == 10
    with board.acquire_stream(["0/3"], 1000) as acquisition:
        next(acquisition)
    assert acquisition.end is not None and acquisition.end.reason == 1
    assert len(board.acquire(["0/3"], 1000, 10)) == 10


def test_refusals_are_the_servers_texts(board):
    cases = [
        # (arguments, text after "comedi_acquire: ")
        ((["0/16"], 1000, 10), "channel 16 does not exist on subdevice 0 (16 channels: 0 to 15)"),
        (([f"0/{c}" for c in range(16)] + ["0/16"], 1000, 10), "17 channels: at most 16 in one acquisition"),
        ((["0/2", "0/3", "0/2"], 1000, 10), "channel 2 is listed twice"),
        ((["0/2"], 1000, 10, 3), "range 3 does not exist on subdevice 0 channel 2 (3 ranges: 0 to 2)"),
        ((["0/2"], 3e6, 10), "rate 3000000 is above the board's limit of 2000000 samples/s per channel with 1 channel"),
        ((["0/0", "0/1", "0/2", "0/3"], 600000, 10),
         "rate 600000 is above the board's limit of 500000 samples/s per channel with 4 channels"),
        ((["0/2"], 0.1, 10), "rate 0.1 is below the board's lowest rate of 0.2328306461 samples/s"),
        ((["1/0"], 1000, 10), "subdevice 1 is not an analog input"),
        ((["7/0"], 1000, 10), "subdevice 7 does not exist (3 subdevices)"),
    ]
    for args, text in cases:
        with pytest.raises(morva.CommandFailed) as e:
            board.acquire(*args)
        assert (e.value.message, e.value.function) == ("comedi_acquire: " + text, "comedi_acquire"), args
    board.device = 3
    with pytest.raises(morva.CommandFailed, match=r"^comedi_acquire: /dev/comedi3: No such file or directory$"):
        board.acquire(["0/2"], 1000, 10)


def test_one_acquisition_per_subdevice(board):
    board.open(0)
    with board.acquire_stream(["0/2", "0/3"], 1000) as running:
        next(running)
        with pytest.raises(morva.CommandFailed) as e:
            board.acquire(["0/4"], 1000, 10)
        assert e.value.message == ("comedi_acquire: subdevice 0 of /dev/comedi0 is acquiring already (channels 2,3, "
                                   "range 0, 1000 samples/s, continuous, for 127.0.0.1); one acquisition per subdevice")
        # Other requests are served meanwhile, from the acquisition's latest samples.
        assert abs(board.read_phys(0, 3, 0)) < 0.001
        next(running)
    assert len(board.acquire(["0/4"], 1000, 10)) == 10


def test_the_numpy_snippet_of_the_documentation(board, tmp_path):
    pytest.importorskip("numpy")
    if shutil.which("curl") is None:
        pytest.skip("no curl")
    text = DOC.read_text()
    command = re.search(r"```sh\n(curl -sS -o sine\.bin [^\n]+)\n```", text).group(1)
    snippet = re.search(r"```python\n(import struct, numpy as np\n.*?)```", text, re.S).group(1)
    assert len(snippet.strip().split("\n")) <= 12
    curl = command.replace("localhost:3490", f"127.0.0.1:{board.port}").split()
    subprocess.run(curl, cwd=tmp_path, check=True, timeout=30)
    check = ("\nassert volts.shape == (5000, 3), volts.shape\n"
             "assert np.array_equal(t, np.arange(5000) / 1000.0)\n"
             "want = 5 * np.sin(2 * np.pi * t)\n"
             "assert np.abs(volts[:, 0] - want).max() <= 20 / 65535 / 2 + 1e-9\n"
             "assert np.abs(volts[:, 1]).max() <= 20 / 65535 / 2 and np.abs(volts[:, 2] - 1).max() <= 20 / 65535 / 2\n"
             "print('checked')\n")
    run = subprocess.run([sys.executable, "-c", snippet + check], cwd=tmp_path, capture_output=True, text=True,
                         timeout=60)
    assert run.returncode == 0, run.stderr
    assert run.stdout == "END  (5000, 0) done: 5000 samples per channel\nchecked\n"
