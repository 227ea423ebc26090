"""The earthquake as a catalogue names it: metadata of output files, never of records."""

from __future__ import annotations

from dataclasses import dataclass

__all__ = ["EventData", "Hypocentre"]


@dataclass(frozen=True)
class Hypocentre:
    latitude_deg: float
    longitude_deg: float
    depth_km: float


@dataclass(frozen=True)
class EventData:
    """The earthquake as a catalogue names it: metadata for output files, never for records.

    ``origin_time`` is ISO 8601 in UTC (``2024-06-01T12:34:56.250000Z``), or None when the
    scenario gives none; record time 0 is the origin time. The hypocentre is the one of
    ``[event]``, or else the point the segments' hypocentre coordinates name."""

    name: str
    origin_time: str | None
    latitude_deg: float
    longitude_deg: float
    depth_km: float
