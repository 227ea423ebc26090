"""One planar fault segment diced into subfaults: where it lies and what every subfault holds.

The fields of :class:`SegmentData` are the one declaration of a segment: the scenario loader
reads the keys :data:`SEGMENT_SCALARS` and :data:`GRIDS` from a ``[[segments]]`` table, the
slip-model readers and the rupture generator fill them, the scenario writer writes them, and
:meth:`SegmentData.arguments` hands them to the extension module's ``FaultSegment``.
"""

from __future__ import annotations

import dataclasses
from dataclasses import dataclass, field
from typing import Any

import numpy as np

__all__ = ["GRIDS", "SEGMENT_SCALARS", "SegmentData", "segment_label"]


def _grid(unit: str) -> Any:
    """A grid field: float32 values shaped (down_dip, along_strike), the top edge first."""
    return field(metadata={"grid": True, "unit": unit})


@dataclass(frozen=True, eq=False)
class SegmentData:
    """One fault segment: the ten scalars and the four ``(down_dip, along_strike)`` grids.

    ``longitude_deg``, ``latitude_deg`` are the middle of the top edge, at ``top_depth_km``;
    the hypocentre coordinates are measured along strike from the start of the top edge and
    down dip from it (km, on the plane)."""

    name: str
    longitude_deg: float
    latitude_deg: float
    strike_deg: float
    dip_deg: float
    rake_deg: float
    top_depth_km: float
    subfault_length_km: float
    subfault_width_km: float
    hypocentre_along_strike_km: float
    hypocentre_down_dip_km: float
    slip: np.ndarray = _grid("cm")
    rise_time_s: np.ndarray = _grid("s")
    rupture_time_s: np.ndarray = _grid("s")
    stress_drop_bars: np.ndarray = _grid("bar")

    @property
    def down_dip_count(self) -> int:
        return int(self.slip.shape[0])

    @property
    def along_strike_count(self) -> int:
        return int(self.slip.shape[1])

    @property
    def length_km(self) -> float:
        """Along-strike length of the segment."""
        return self.along_strike_count * self.subfault_length_km

    @property
    def width_km(self) -> float:
        """Down-dip width of the segment."""
        return self.down_dip_count * self.subfault_width_km

    def arguments(self) -> dict[str, Any]:
        """The keyword arguments of the extension module's ``FaultSegment``."""
        return {name: getattr(self, name) for name in SEGMENT_SCALARS + GRIDS}


_FIELDS = dataclasses.fields(SegmentData)
#: The grids of a segment, in the order the engine takes them.
GRIDS: tuple[str, ...] = tuple(f.name for f in _FIELDS if f.metadata.get("grid"))
#: The numbers that place and orient a segment, in the order the engine takes them.
SEGMENT_SCALARS: tuple[str, ...] = tuple(f.name for f in _FIELDS if f.name != "name" and f.name not in GRIDS)


def segment_label(index: int, name: str) -> str:
    """How messages name segment ``index`` (from 0) of a scenario file: ``[[segments]] #2 ('north')``."""
    return f"[[segments]] #{index + 1}" + (f" ({name!r})" if name else "")
