"""The scenario tables about the earthquake rather than the grids: ``[source_model]`` (segments
read from a published slip-model file), ``[event]`` (origin time, name, hypocentre), and the
checks every source passes at load (a hypocentre on the fault, a plausible magnitude)."""

from __future__ import annotations

import datetime
from collections.abc import Sequence
from pathlib import Path
from typing import Any

from ..model import EventData, SegmentData, VelocityModelData
from ..model.segment import segment_label
from ..sources.assemble import DEFAULT_RUPTURE_VELOCITY_FRACTION, DEFAULT_STRESS_DROP_BARS
from ..sources.moment import check_magnitude
from ..sources.read import read_slip_model
from ..sources.source_model import check_hypocentre, hypocentre_of, on_segment
from .checks import Checker, describe

__all__ = ["check_source", "read_event", "read_source_model"]

_HYPOCENTRE_KEYS = ("latitude_deg", "longitude_deg", "depth_km")


def read_source_model(loader: Checker, table: dict, velocity_model: VelocityModelData
                      ) -> tuple[Path, tuple[SegmentData, ...]]:
    """The segments of the FSP or SRF file ``[source_model] file`` names, placed in the
    scenario's crust. Times the file lacks come from a rupture front at
    ``rupture_velocity_fraction`` × the local shear velocity and from the rise-time scaling;
    every subfault gets ``stress_drop_bars``."""
    where = "[source_model]"
    loader.keys(table, where, ("file",), ("stress_drop_bars", "rupture_velocity_fraction"))
    path = loader.referenced_file(table, "file", where)
    stress_drop = (loader.number(table, "stress_drop_bars", where, "positive")
                   if "stress_drop_bars" in table else DEFAULT_STRESS_DROP_BARS)
    fraction = (loader.number(table, "rupture_velocity_fraction", where, "positive")
                if "rupture_velocity_fraction" in table else DEFAULT_RUPTURE_VELOCITY_FRACTION)
    # Reader errors name the slip-model file, its line and field themselves.
    model = read_slip_model(path, velocity_model, stress_drop_bars=stress_drop, rupture_velocity_fraction=fraction)
    return path, loader.segment_set(model.segments)


def check_source(loader: Checker, segments: Sequence[SegmentData], velocity_model: VelocityModelData,
                 from_file: bool) -> None:
    """Refuse a hypocentre off every segment, and (unless the loader forces it) a moment whose
    magnitude is outside 3 to 9.5."""
    if not any(on_segment(s, s.hypocentre_along_strike_km, s.hypocentre_down_dip_km) for s in segments):
        s = segments[0]
        length = s.along_strike_count * s.subfault_length_km
        width = s.down_dip_count * s.subfault_width_km
        along_off = not 0.0 <= s.hypocentre_along_strike_km <= length
        key = "hypocentre_along_strike_km" if along_off else "hypocentre_down_dip_km"
        span = (f"0 to {length:g} km along strike, from the start of its top edge" if along_off
                else f"0 to {width:g} km down dip, from its top edge")
        where = "[source_model] file" if from_file else f"{segment_label(0, s.name)} {key}"
        value = getattr(s, key)
        shown = f"{value:g}"
        if 0.0 <= float(shown) <= (length if along_off else width):  # six digits put it on the fault: show all
            shown = repr(float(value))
        others = " (and no other segment holds its own hypocentre)" if len(segments) > 1 else ""
        loader.fail(where, f"the hypocentre is off the fault: {key} = {shown} km, but the segment spans {span}"
                    f"{others}")
    where = "[source_model] file" if from_file else "[[segments]] slip"
    check_magnitude(segments, velocity_model, f"{loader.file}: {where}", force=loader.force, unit_hint=True,
                    crust_where=f"{loader.file}: [velocity_model]")


def _origin_time(loader: Checker, value: Any) -> str:
    where = "[event] origin_time"
    if isinstance(value, str):
        try:
            value = datetime.datetime.fromisoformat(value.strip())
        except ValueError:
            loader.fail(where, f"expected an ISO 8601 date and time in UTC such as \"2024-06-01T12:34:56Z\", "
                        f"got {value!r}")
    if not isinstance(value, datetime.datetime):
        loader.fail(where, f"expected a date and time in UTC such as 2024-06-01T12:34:56Z, got {describe(value)}")
    # A time without an offset is taken as UTC, as seismic catalogues write it.
    if value.tzinfo is not None:
        try:
            value = value.astimezone(datetime.UTC).replace(tzinfo=None)
        except OverflowError:  # the offset moves it before year 1 or past year 9999
            loader.fail(where, f"{value.isoformat()} is outside the years 1 to 9999 in UTC")
    return value.isoformat(timespec="microseconds") + "Z"


def read_event(loader: Checker, table: Any, segments: Sequence[SegmentData], scenario_name: str) -> EventData:
    """``[event]``: the origin time (ISO 8601, UTC), a name (default: the scenario's) and the
    hypocentre (latitude, longitude, depth; default: the point the first segment holding its
    hypocentre coordinates names)."""
    where = "[event]"
    if not isinstance(table, dict):
        loader.fail(where, f"expected a table, got {describe(table)}")
    loader.keys(table, where, (), ("name", "origin_time") + _HYPOCENTRE_KEYS)
    name = loader.text(table, "name", where) if "name" in table else scenario_name
    origin = _origin_time(loader, table["origin_time"]) if "origin_time" in table else None
    given = [k for k in _HYPOCENTRE_KEYS if k in table]
    if given and len(given) != len(_HYPOCENTRE_KEYS):
        missing = ", ".join(k for k in _HYPOCENTRE_KEYS if k not in table)
        loader.fail(where, f"a hypocentre needs latitude_deg, longitude_deg and depth_km together; missing {missing}")
    if given:
        lat = loader.number(table, "latitude_deg", where, "latitude", single=False)
        lon = loader.number(table, "longitude_deg", where, "longitude", single=False)
        depth = loader.number(table, "depth_km", where, "any", single=False)
    else:
        h = hypocentre_of(segments[check_hypocentre(segments, str(loader.file))])
        lat, lon, depth = h.latitude_deg, h.longitude_deg, h.depth_km
    return EventData(name=name, origin_time=origin, latitude_deg=lat, longitude_deg=lon, depth_km=depth)
