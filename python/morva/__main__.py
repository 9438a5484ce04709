"""python3 -m morva HOST FUNCTION [PARAMETER...]: one request from the command line."""

from __future__ import annotations

import sys
from typing import Sequence, TextIO

from . import __version__
from .client import DEFAULT_PORT, Client
from .errors import (
    ConnectionFailed,
    MalformedReply,
    NoReply,
    ReplyInterrupted,
    ReplyTimeout,
)
from .wire import split_host

SUCCESS, FAILURE, BAD_USAGE, NO_CONNECTION, NO_REPLY, MALFORMED = 0, 1, 2, 3, 4, 5

USAGE = """\
Usage: python3 -m morva [--help | --version] [--timeout SECONDS] [--] HOST FUNCTION [PARAMETER...]

Sends one request to a morva server and prints the message text of its reply.

  HOST       server name or address, optionally with a port: host, host:port,
             an IPv6 address, or [IPv6-address]:port; the port defaults to 3490
  FUNCTION   server function, e.g. comedi_open, comedi_get_maxdata, comedi_data_read
  PARAMETER  its parameters in order; none may be empty or hold a '/' or a space
  --timeout  seconds to wait for the whole reply (default 5; 150 for comedi_modprobe
             and comedi_config)

The message text goes to standard output; what a set-up program printed ahead of the
reply, and the reasons for failures, go to standard error.

Examples:
  python3 -m morva localhost comedi_open 0
  python3 -m morva 192.0.2.7:3490 comedi_data_read_phys 0 0 2 0
  python3 -m morva [::1]:3490 comedi_board_info 0

Exit status:
  0  the server replied with status 0 (success), or a set-up program's output came without a reply
  1  the server replied with status 1 (failure)
  2  bad command line
  3  no connection: the host could not be resolved or did not accept
  4  no reply: the server closed the connection without sending anything, or no whole
     reply came within the timeout
  5  malformed reply: not a reply of the protocol, or one cut off by a reset
"""


def _usage_error(message: str, err: TextIO) -> int:
    err.write(f"morva: {message}\nTry 'python3 -m morva --help'.\n")
    return BAD_USAGE


def main(argv: Sequence[str] | None = None, out: TextIO | None = None, err: TextIO | None = None) -> int:
    args = list(sys.argv[1:] if argv is None else argv)
    out = out or sys.stdout
    err = err or sys.stderr
    timeout: float | None = None
    while args and args[0].startswith("-"):
        option = args.pop(0)
        if option == "--":
            break
        if option in ("--help", "-h"):
            out.write(USAGE)
            return SUCCESS
        if option == "--version":
            out.write(f"morva (Python client) {__version__}\n")
            return SUCCESS
        if option == "--timeout" or option.startswith("--timeout="):
            value = option.partition("=")[2] if "=" in option else (args.pop(0) if args else "")
            try:
                timeout = float(value)
                if not timeout > 0:
                    raise ValueError
            except ValueError:
                return _usage_error(f"--timeout '{value}' is not a positive number of seconds", err)
            continue
        return _usage_error(f"unknown option '{option}'", err)
    if len(args) < 2:
        return _usage_error("a host and a function name are needed", err)
    for item in args[1:]:
        if item == "" or "/" in item or " " in item:
            return _usage_error(f"'{item}' is empty or holds a '/' or a space", err)
    try:
        host, port = split_host(args[0])
    except ValueError as e:
        return _usage_error(str(e), err)
    port = DEFAULT_PORT if port is None else port

    client = Client(host, port, timeout=5.0 if timeout is None else timeout, sessions=False,
                    setup_timeout=150.0 if timeout is None else timeout)
    try:
        reply = client.call(args[1], *args[2:])
    except ValueError as e:
        return _usage_error(str(e), err)
    except ConnectionFailed as e:
        err.write(f"morva: {e}\n")
        return NO_CONNECTION
    except (NoReply, ReplyTimeout) as e:
        err.write(f"morva: {e}\n")
        return NO_REPLY
    except (MalformedReply, ReplyInterrupted) as e:
        err.write(f"morva: {e}\n")
        return MALFORMED
    if not reply.framed:
        # The program's output came without a reply after it: it is all the answer there is.
        out.write(reply.output)
        if reply.output and not reply.output.endswith("\n"):
            out.write("\n")
        return SUCCESS
    if reply.output:
        err.write(reply.output)
        if not reply.output.endswith("\n"):
            err.write("\n")
    if reply.message:
        out.write(reply.message)
        if not reply.message.endswith("\n"):
            out.write("\n")
    return SUCCESS if reply.status == 0 else FAILURE


if __name__ == "__main__":
    sys.exit(main())
