"""The exceptions of the morva client: one class for each way an exchange can fail."""

from __future__ import annotations


class MorvaError(Exception):
    """Base class of every error this package raises about a server or its replies."""


class ConnectionFailed(MorvaError, ConnectionError):
    """The server's name could not be resolved, or no server accepted the connection. Also a
    ``ConnectionError``, so that code written for sockets catches it."""


class ConnectTimeout(ConnectionFailed, TimeoutError):
    """No connection was made within the client's timeout (also a ``TimeoutError``)."""


class CommandFailed(MorvaError):
    """The server carried the request out and answered with status 1.

    ``message`` is the server's text, ``function`` the function that was asked for and
    ``output`` what a set-up program printed ahead of the reply (empty for other functions).
    """

    def __init__(self, function: str, message: str, output: str = "") -> None:
        super().__init__(f"{function}: {message}" if not message.startswith(function) else message)
        self.function = function
        self.message = message
        self.output = output


class ReplyError(MorvaError):
    """Base class of the replies that could not be taken as an answer."""


class NoReply(ReplyError):
    """The server ended the connection without sending anything.

    The server does this for requests it refuses outright: an unknown function name, a
    malformed request, ``comedi_close``.
    """


class MalformedReply(ReplyError):
    """The server sent something that is not a reply of the protocol.

    ``data`` holds the bytes received (at most the first 64 KiB).
    """

    def __init__(self, reason: str, data: bytes = b"") -> None:
        super().__init__(reason)
        self.reason = reason
        self.data = data[:65536]


class ReplyInterrupted(ReplyError):
    """The connection was reset or ended after part of the reply had arrived."""

    def __init__(self, reason: str, data: bytes = b"") -> None:
        super().__init__(reason)
        self.reason = reason
        self.data = data[:65536]


class ReplyTimeout(ReplyError, TimeoutError):
    """No complete reply arrived within the client's timeout; for a stream, no sample within it."""


class StreamError(MorvaError):
    """The sample stream was refused or ended with an error event. ``message`` is the server's
    text; ``http_status`` the HTTP status of a refusal (400 for a bad request, 503 when the
    server streams all it can), None for an error event or a connection that ended."""

    def __init__(self, message: str, http_status: int | None = None) -> None:
        super().__init__(message if http_status is None else f"HTTP {http_status}: {message}")
        self.message = message
        self.http_status = http_status


class AcquisitionError(MorvaError):
    """An acquisition ended before its samples were all taken: the board's buffer overflowed
    (``reason`` 2) or the device failed (3). ``message`` is the server's text; ``partial`` holds
    what ``Client.acquire`` had received up to then (an ``Acquisition``), None elsewhere."""

    def __init__(self, reason: int, message: str) -> None:
        super().__init__(message)
        self.reason = reason
        self.message = message
        self.partial: object = None
