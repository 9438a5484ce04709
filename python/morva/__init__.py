"""Client for the morva data-acquisition server.

    import morva
    with morva.Client("boardhost") as board:
        board.open(0)
        print(board.read_phys(0, 2, 0))     # the volts on subdevice 0, channel 2, range 0
"""

from .acquire import Acquisition, AcquisitionStream, Block, End
from .board import BoardInfo, Range, Subdevice
from .client import DEFAULT_HTTP_PORT, DEFAULT_PORT, INPUT, OUTPUT, Client, SetupResult
from .errors import (
    AcquisitionError,
    CommandFailed,
    ConnectionFailed,
    ConnectTimeout,
    MalformedReply,
    MorvaError,
    NoReply,
    ReplyError,
    ReplyInterrupted,
    ReplyTimeout,
    StreamError,
)
from .stream import Sample, Samples, Stream
from .wire import Reply

__version__ = "1.0.0"

__all__ = [
    "Acquisition", "AcquisitionError", "AcquisitionStream", "Block", "End", "BoardInfo", "Client", "CommandFailed", "ConnectionFailed", "ConnectTimeout", "DEFAULT_HTTP_PORT", "DEFAULT_PORT",
    "INPUT", "MalformedReply", "MorvaError", "NoReply", "OUTPUT", "Range", "Reply", "ReplyError",
    "ReplyInterrupted", "ReplyTimeout", "Sample", "Samples", "SetupResult", "Stream", "StreamError",
    "Subdevice", "__version__",
]
