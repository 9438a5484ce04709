"""Every method against the real server on the simulated board, with and without sessions."""

from __future__ import annotations

import os
import stat
from pathlib import Path

import pytest

import morva

NOT_OPEN = "morva: the comedi device is not opened. Try running the comedi_open function first."


@pytest.fixture(params=[True, False], ids=["sessions", "plain"])
def client(request, server):
    with morva.Client("127.0.0.1", server.port, timeout=5.0, sessions=request.param) as c:
        yield c


def test_methods_before_open_fail_with_the_servers_text(client):
    for call in (lambda: client.data_read(0, 0, 0), lambda: client.read_phys(0, 2, 0),
                 lambda: client.board_info(), lambda: client.from_phys(1.0, 65535),
                 lambda: client.n_subdevices()):
        with pytest.raises(morva.CommandFailed) as e:
            call()
        assert e.value.message == NOT_OPEN
    with pytest.raises(morva.CommandFailed, match="comedi_open: No such file or directory"):
        client.open(5)


def test_every_method_succeeds(client):
    client.open(0)
    assert client.get_maxdata(0, 0) == 65535
    assert client.n_subdevices() == 3
    # Raw samples: analog output 0 is wired to analog input 0.
    client.data_write(1, 0, 0, 40000)
    assert client.data_read(0, 0, 0) == 40000
    assert client.data_read(0, 3, 0) == 32768  # the fixed 0 V input
    # The kept range and the conversions that use it.
    assert client.get_range(0, 0, 2) == (0.0, 10.0)
    assert client.to_phys(32768, 65535) == pytest.approx(5.0, abs=1e-3)
    assert client.from_phys(5.0, 65535) == 32768
    assert client.get_range(0, 0, 1) == (-5.0, 5.0)
    assert client.to_phys(0 + 1, 65535) == pytest.approx(-5.0, abs=1e-3)
    # Values in volts with the channel's own range, exactly as the server printed them.
    assert client.read_phys(0, 6, 0) == 2.4998855573357748
    assert client.read_phys(0, 14, 0) == 10.0  # on the rail: the range's limit
    assert client.write_phys(1, 1, 0, -2.5) == 24576
    assert client.read_phys(0, 1, 0) == pytest.approx(-2.5, abs=1e-3)
    assert client.write_phys(1, 0, 0, 1e-5) == 32768  # a value that prints with an exponent
    assert abs(client.read_phys(0, 2, 0)) <= 5.0  # the sine
    # Digital lines.
    client.dio_config(2, 3, morva.OUTPUT)
    client.dio_write(2, 3, 1)
    assert client.dio_read(2, 3) == 1
    client.dio_write(2, 3, 0)
    assert client.dio_read(2, 3) == 0
    client.dio_config(2, 3, morva.INPUT)
    # The board's description.
    info = client.board_info()
    assert [(s.index, s.type, s.channels, s.maxdata) for s in info.subdevices] == [
        (0, "ai", 16, 65535), (1, "ao", 2, 65535), (2, "dio", 8, 1)]
    assert info[0].ranges == (morva.Range(-10.0, 10.0, "V"), morva.Range(-5.0, 5.0, "V"),
                              morva.Range(0.0, 10.0, "V"))
    assert info.of_type("ao")[0].ranges == (morva.Range(-10.0, 10.0, "V"),)
    # comedi_close has no answer; the device stays open.
    client.close_device()
    assert client.get_maxdata(0, 0) == 65535


@pytest.mark.parametrize("call, text", [
    (lambda c: c.get_maxdata(7, 0), "Invalid subdevice"),
    (lambda c: c.data_read(0, 99, 0), "Invalid argument"),
    (lambda c: c.data_write(0, 0, 0, 1), "Invalid argument"),
    (lambda c: c.to_phys(65535, 65535),
     "comedi_to_phys: sample 65535 is at or beyond the range limit (0 or maxdata 65535)"),
    (lambda c: c.dio_config(2, 0, 2), "comedi_dio_config: direction '2' is not 0 (input) or 1 (output)"),
    (lambda c: c.dio_config(2, 9, 1), "Invalid channel"),
    (lambda c: c.dio_write(2, 9, 1), "Invalid channel"),
    (lambda c: c.dio_read(0, 0), "Invalid subdevice"),
    (lambda c: c.read_phys(0, 16, 0), "Invalid channel"),
    (lambda c: c.read_phys(0, 6, 3), "comedi_data_read_phys: range 3 does not exist on subdevice 0 channel 6"),
    (lambda c: c.write_phys(1, 0, 0, float("inf")), "comedi_data_write_phys: value 'inf' is not a finite real number"),
    (lambda c: c.write_phys(0, 0, 0, 1.0), "Invalid argument"),
    (lambda c: c.modprobe("-v", "nosuch"), "comedi_modprobe: board 'nosuch' is not in the driver table"),
    (lambda c: c.config("-v", 0, "sim", "0x300;5"),
     "comedi_config: options argument '0x300;5' is not a comma-separated list of integers"),
], ids=lambda v: v if isinstance(v, str) else "")
def test_failures_raise_command_failed(client, call, text):
    client.open(0)
    client.get_range(0, 0, 0)
    with pytest.raises(morva.CommandFailed) as e:
        call(client)
    assert e.value.message == text
    # The failure leaves the client usable, in a session as well.
    assert client.get_maxdata(0, 0) == 65535


def test_parameters_the_server_would_split_are_refused(client):
    for bad in ("a/b", "a b", "", "HTTP", "x\n"):
        with pytest.raises(ValueError):
            client.call("comedi_open", bad)
    with pytest.raises(morva.NoReply):
        client.call("comedi_nothing", 0)  # an unknown function: the server closes, says nothing


def _program(path: Path, body: str) -> Path:
    path.write_text("#!/bin/sh\n" + body)
    path.chmod(path.stat().st_mode | stat.S_IXUSR)
    return path


@pytest.mark.parametrize("sessions", [True, False], ids=["sessions", "plain"])
def test_setup_commands_return_the_programs_output(start_server, tmp_path, sessions):
    args_file = tmp_path / "args.txt"
    modprobe = _program(tmp_path / "modprobe", f'echo "loading $2"\necho "$@" >> {args_file}\n'
                                               '[ "$2" = comedi_test ] || exit 1\n')
    config = _program(tmp_path / "comedi_config", f'echo "attaching $1"\necho "$@" >> {args_file}\nexit 2\n')
    srv = start_server("--modprobe", str(modprobe), "--comedi-config", str(config))
    with morva.Client("127.0.0.1", srv.port, sessions=sessions) as c:
        c.open(0)
        c.get_maxdata(0, 0)  # a session is open while the set-up commands go on their own
        result = c.modprobe("-v", "sim")
        assert result == morva.SetupResult("loading comedi_test\n", "Driver comedi_test configured.")
        with pytest.raises(morva.CommandFailed) as e:
            c.config("-v", 0, "sim", [0x300, 5])
        assert e.value.message == "Device comedi_test not configured. (comedi_config exit status 2)"
        assert e.value.output == "attaching /dev/comedi0\n"
        assert c.get_maxdata(0, 0) == 65535
    assert args_file.read_text().splitlines() == ["-v comedi_test", "/dev/comedi0 comedi_test 768,5"]
