"""Every method against the real server on the simulated board, with and without sessions."""

from __future__ import annotations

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
    (lambda c: c.read_phys(0, 16, 0), "comedi_data_read_phys: channel 16 does not exist on subdevice 0 (16 channels)"),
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
    # An unknown function: a plain request is closed without a word, a session's gets a 404.
    if client._want_sessions:
        assert client.call("comedi_nothing", 0) == morva.Reply(
            1, "server: function comedi_nothing is not supported by this server or does not exist.")
    else:
        with pytest.raises(morva.NoReply):
            client.call("comedi_nothing", 0)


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


# ---- the address, the arguments and the exceptions, as a new user meets them


def test_host_port_is_taken_as_every_other_tool_takes_it(server):
    with morva.Client(f"127.0.0.1:{server.port}") as c:
        assert (c.host, c.port) == ("127.0.0.1", server.port)
        c.open(0)
        assert c.get_maxdata(0, 0) == 65535
    assert repr(c) == f"morva.Client('127.0.0.1', {server.port}, timeout=5.0, http_port=3491, device=0)"


@pytest.mark.parametrize("args, host, port", [
    (("boardhost",), "boardhost", 3490),
    (("boardhost", 4000), "boardhost", 4000),
    (("boardhost:4000",), "boardhost", 4000),
    (("boardhost:4000", 4000), "boardhost", 4000),
    (("::1",), "::1", 3490),
    (("[::1]:4000",), "::1", 4000),
    (("[fe80::1]",), "fe80::1", 3490),
])
def test_address_forms(args, host, port):
    c = morva.Client(*args)
    assert (c.host, c.port) == (host, port)
    assert repr(c).startswith(f"morva.Client({host!r}, {port}, ")


@pytest.mark.parametrize("args, error", [
    (("boardhost:4000", 4001), ValueError),   # two different ports
    (("boardhost:",), ValueError),
    (("boardhost:http",), ValueError),
    (("boardhost:70000",), ValueError),
    ((":4000",), ValueError),
    (("[::1",), ValueError),
    (("[::1]x",), ValueError),
    (("boardhost", 0), ValueError),
    (("boardhost", "3490"), TypeError),
    (("boardhost", True), TypeError),
    ((b"boardhost",), TypeError),
])
def test_unusable_addresses_are_refused(args, error):
    with pytest.raises(error):
        morva.Client(*args)


@pytest.mark.parametrize("kw", [{"timeout": float("nan")}, {"timeout": 0}, {"timeout": -1},
                                {"setup_timeout": float("inf")}, {"timeout": "5"}, {"device": True},
                                {"http_port": 0}])
def test_unusable_settings_are_refused(kw):
    with pytest.raises((TypeError, ValueError)):
        morva.Client("boardhost", **kw)


STRICT_CASES = [
    ("channel True", lambda c: c.read_phys(0, True, 0)),
    ("channel '2'", lambda c: c.read_phys(0, "2", 0)),
    ("channel 2.0", lambda c: c.read_phys(0, 2.0, 0)),
    ("subdevice False", lambda c: c.data_read(False, 0, 0)),
    ("range '0'", lambda c: c.get_range(0, 0, "0")),
    ("sample True", lambda c: c.data_write(1, 0, 0, True)),
    ("sample '5'", lambda c: c.data_write(1, 0, 0, "5")),
    ("value '2.5'", lambda c: c.write_phys(1, 0, 0, "2.5")),
    ("value True", lambda c: c.write_phys(1, 0, 0, True)),
    ("from_phys value '1'", lambda c: c.from_phys("1", 65535)),
    ("maxdata '65535'", lambda c: c.to_phys(1, "65535")),
    ("line '3'", lambda c: c.dio_read(2, "3")),
    ("level '1'", lambda c: c.dio_write(2, 3, "1")),
    ("level 1.0", lambda c: c.dio_write(2, 3, 1.0)),
    ("direction True", lambda c: c.dio_config(2, 3, True)),
    ("device True", lambda c: c.open(True)),
    ("device '0'", lambda c: c.open("0")),
    ("config device '0'", lambda c: c.config("-v", "0", "sim")),
    ("config option True", lambda c: c.config("-v", 0, "sim", [True, 5])),
    ("modprobe board 5", lambda c: c.modprobe("-v", 5)),
    ("call bool", lambda c: c.call("comedi_open", True)),
]


@pytest.mark.parametrize("name, call", STRICT_CASES, ids=[c[0] for c in STRICT_CASES])
def test_bools_texts_and_floats_are_not_taken_for_whole_numbers(name, call):
    # Refused before any connection: the port is closed, so a request sent would raise
    # ConnectionFailed instead.
    with pytest.raises(TypeError):
        call(morva.Client("127.0.0.1", 1))


def test_numbers_of_other_integral_and_real_types_are_taken(client):
    import fractions

    class Level(int):
        pass

    client.open(0)
    assert client.write_phys(1, 0, Level(0), fractions.Fraction(5, 2)) == 40959
    assert client.read_phys(Level(0), Level(0), 0) == pytest.approx(2.5, abs=1e-3)
    client.dio_config(2, 3, morva.OUTPUT)
    client.dio_write(2, 3, True)  # a level: True and False are 1 and 0
    assert client.dio_read(2, 3) == 1
    client.dio_write(2, 3, False)
    assert client.dio_read(2, 3) == 0


def test_errors_have_the_standard_bases(server):
    probe_port = server.port
    server.stop()  # nothing listens there now
    with pytest.raises(ConnectionError) as e:
        morva.Client("127.0.0.1", probe_port).get_maxdata(0, 0)
    assert isinstance(e.value, morva.ConnectionFailed) and isinstance(e.value, morva.MorvaError)
    assert issubclass(morva.ConnectTimeout, morva.ConnectionFailed)
    assert issubclass(morva.ConnectTimeout, TimeoutError)
    assert issubclass(morva.ReplyTimeout, TimeoutError)


# ---- a server that lost the device


def _restart(start_server, old, *args: str):
    old.stop()
    return start_server("--port", str(old.port), *args)


@pytest.mark.parametrize("sessions", [True, False], ids=["sessions", "plain"])
def test_the_device_is_opened_again_after_a_server_restart(start_server, sessions):
    srv = start_server()
    with morva.Client("127.0.0.1", srv.port, sessions=sessions) as c:
        c.open(0)
        assert c.write_phys(1, 0, 0, 2.5) == 40959
        srv = _restart(start_server, srv)
        # The new server has no open device: the client opens it again and the request goes on.
        assert c.read_phys(0, 3, 0) == pytest.approx(0.0, abs=1e-3)
        assert c.write_phys(1, 1, 0, -2.5) == 24576
        assert c.read_phys(0, 1, 0) == pytest.approx(-2.5, abs=1e-3)
    assert b"comedi_open/0" in (srv.dir / "log.txt").read_bytes()  # the new server was asked


def test_a_client_that_never_opened_does_not_open_by_itself(client):
    with pytest.raises(morva.CommandFailed, match="not opened"):
        client.read_phys(0, 3, 0)


def test_the_device_is_opened_again_once_only(scripted):
    # A server that says "not opened" to everything but comedi_open: one open, one more try,
    # and then the server's text.
    def forgetful(conn, server) -> None:
        request = server.read_request(conn)
        answer = b"Comedi input opened successfully" if b"comedi_open" in request else NOT_OPEN.encode()
        conn.sendall(b"HTTP/1.0 200 OK\n\n" + (b"0" if b"comedi_open" in request else b"1") + b"\n\n" + answer)

    server = scripted(forgetful)
    c = morva.Client("127.0.0.1", server.port, sessions=False)
    c.open(3)
    with pytest.raises(morva.CommandFailed) as e:
        c.read_phys(0, 2, 0)
    assert e.value.message == NOT_OPEN
    assert server.requests == [b"GET /comedi_open/3 HTTP/1.1", b"GET /comedi_data_read_phys/3/0/2/0 HTTP/1.1",
                               b"GET /comedi_open/3 HTTP/1.1", b"GET /comedi_data_read_phys/3/0/2/0 HTTP/1.1"]


# ---- writes the server refuses


@pytest.mark.parametrize("sessions", [True, False], ids=["sessions", "plain"])
def test_a_refused_write_raises(start_server, sessions):
    srv = start_server("--read-only")
    with morva.Client("127.0.0.1", srv.port, sessions=sessions) as c:
        c.open(0)
        for call, function in ((lambda: c.write_phys(1, 0, 0, 2.5), "comedi_data_write_phys"),
                               (lambda: c.data_write(1, 0, 0, 40000), "comedi_data_write"),
                               (lambda: c.dio_write(2, 3, 1), "comedi_dio_write")):
            with pytest.raises(morva.CommandFailed) as e:
                call()
            assert (e.value.function, e.value.message) == (
                function, f"{function}: writing is disabled on this server (read-only)")
        assert c.read_phys(0, 3, 0) == pytest.approx(0.0, abs=1e-3)


@pytest.mark.parametrize("sessions", [True, False], ids=["sessions", "plain"])
def test_a_write_refused_for_its_value_raises(scripted, sessions):
    # What a server that refuses values outside the range answers: status 1 and its text.
    text = b"comedi_data_write_phys: value 25 is outside the range -10 to 10 of subdevice 1 channel 0"

    def refuses(conn, server) -> None:
        server.read_request(conn, b"\r\n\r\n" if sessions else b" HTTP/1.1")
        if sessions:
            body = b"1\n\n" + text
            conn.sendall(b"HTTP/1.1 422 Unprocessable Content\r\nContent-Length: %d\r\n"
                         b"Connection: close\r\n\r\n" % len(body) + body)
        else:
            conn.sendall(b"HTTP/1.0 200 OK\n\n1\n\n" + text)

    server = scripted(refuses)
    with morva.Client("127.0.0.1", server.port, sessions=sessions) as c:
        with pytest.raises(morva.CommandFailed) as e:
            c.write_phys(1, 0, 0, 25)
    assert e.value.message == text.decode()
    assert server.requests[0].startswith(b"GET /comedi_data_write_phys/0/1/0/0/25.0 HTTP/1.1")
