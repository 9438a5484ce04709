"""The board's description as the server gives it, taken apart into objects."""

from __future__ import annotations

from dataclasses import dataclass

from .errors import MalformedReply


@dataclass(frozen=True)
class Range:
    """One range of a channel: its limits and unit ("V", "mA" or "none")."""

    min: float
    max: float
    unit: str


@dataclass(frozen=True)
class Subdevice:
    """One subdevice: its index, type ("ai", "ao", "dio", ...), number of channels, and the
    maximum sample and ranges of its channel 0."""

    index: int
    type: str
    channels: int
    maxdata: int
    ranges: tuple[Range, ...]


@dataclass(frozen=True)
class BoardInfo:
    subdevices: tuple[Subdevice, ...]

    def __len__(self) -> int:
        return len(self.subdevices)

    def __getitem__(self, index: int) -> Subdevice:
        return self.subdevices[index]

    def of_type(self, kind: str) -> list[Subdevice]:
        """The subdevices of one type, e.g. ``info.of_type("ai")``."""
        return [s for s in self.subdevices if s.type == kind]


def _range(text: str) -> Range:
    low, high, unit = text.split(":")
    return Range(float(low), float(high), unit)


def parse_board_info(message: str) -> BoardInfo:
    """``subdevices N``, then one line per subdevice:
    ``S TYPE channels C maxdata M ranges MIN:MAX:UNIT,...``."""
    lines = message.split("\n")
    try:
        word, count_text = lines[0].split(" ")
        if word != "subdevices":
            raise ValueError(lines[0])
        count = int(count_text)
        if len(lines) != count + 1:
            raise ValueError(f"{count} subdevices announced, {len(lines) - 1} described")
        subdevices = []
        for expected, line in enumerate(lines[1:]):
            fields = line.split(" ")
            if len(fields) not in (8, 7) or fields[2] != "channels" or fields[4] != "maxdata" \
                    or fields[6] != "ranges" or int(fields[0]) != expected:
                raise ValueError(line)
            ranges = tuple(_range(r) for r in fields[7].split(",") if r) if len(fields) == 8 else ()
            subdevices.append(Subdevice(int(fields[0]), fields[1], int(fields[3]), int(fields[5]), ranges))
    except ValueError as e:
        raise MalformedReply(f"comedi_board_info: the description cannot be read ({e})",
                             message.encode("latin-1", "replace")) from e
    return BoardInfo(tuple(subdevices))
