"""The earthquake of a scenario as output files describe it: name, origin time, hypocentre,
seismic moment and moment magnitude, laid out for the records file's attributes, the intensity
table's columns and the stream headers."""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any

from .model import Scenario
from .sources.moment import moment_magnitude, total_moment_dyn_cm
from .sources.source_model import check_hypocentre, hypocentre_of

__all__ = ["EVENT_TABLE_COLUMNS", "RIGIDITY_CONVENTION", "EventSummary", "event_summary"]

#: Columns of the intensity table that carry the event, the same on every row.
EVENT_TABLE_COLUMNS = ("moment_magnitude", "seismic_moment_dyn_cm", "event_name", "origin_time",
                       "hypocentre_latitude_deg", "hypocentre_longitude_deg", "hypocentre_depth_km")

RIGIDITY_CONVENTION = ("M0 = sum over subfaults of slip x rho*beta^2 of the layer holding the centre of the "
                       "subfault's down-dip row x subfault area; Mw = (2/3)(log10 M0[N m] - 9.1)")
_N_M_PER_DYNE_CM = 1e-7


@dataclass(frozen=True)
class EventSummary:
    name: str
    origin_time: str | None  # ISO 8601 UTC, or None: records then start at 1970-01-01T00:00:00Z
    latitude_deg: float
    longitude_deg: float
    depth_km: float
    seismic_moment_dyn_cm: float
    moment_magnitude: float

    def record_attributes(self) -> dict[str, Any]:
        """Global attributes of a records file. ``origin_time`` is left out when unknown
        (a netCDF attribute cannot be empty of meaning)."""
        attributes: dict[str, Any] = {
            "event_name": self.name,
            "hypocentre_latitude_deg": self.latitude_deg,
            "hypocentre_longitude_deg": self.longitude_deg,
            "hypocentre_depth_km": self.depth_km,
            "seismic_moment_dyn_cm": self.seismic_moment_dyn_cm,
            "seismic_moment_n_m": self.seismic_moment_dyn_cm * _N_M_PER_DYNE_CM,
            "moment_magnitude": self.moment_magnitude,
            "moment_convention": RIGIDITY_CONVENTION,
        }
        if self.origin_time is not None:
            attributes["origin_time"] = self.origin_time
        return attributes

    def table_columns(self) -> dict[str, str | float]:
        """Columns of the intensity table with one value for every station (an empty origin
        time when unknown)."""
        values = (self.moment_magnitude, self.seismic_moment_dyn_cm, self.name, self.origin_time or "",
                  self.latitude_deg, self.longitude_deg, self.depth_km)
        return dict(zip(EVENT_TABLE_COLUMNS, values))


def event_summary(scenario: Scenario) -> EventSummary:
    """The event of ``scenario`` (its ``[event]``, or for a scenario built by hand the scenario's
    name and the hypocentre its segments name) with the moment in its crust."""
    event = scenario.event
    if event is None:
        h = hypocentre_of(scenario.segments[check_hypocentre(scenario.segments, str(scenario.file))])
        name, origin, lat, lon, depth = scenario.name, None, h.latitude_deg, h.longitude_deg, h.depth_km
    else:
        name, origin = event.name, event.origin_time
        lat, lon, depth = event.latitude_deg, event.longitude_deg, event.depth_km
    moment = total_moment_dyn_cm(scenario.segments, scenario.velocity_model)
    return EventSummary(name, origin, float(lat), float(lon), float(depth), moment, moment_magnitude(moment))
