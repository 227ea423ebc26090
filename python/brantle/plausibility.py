"""Values a scenario may hold but that are almost surely a mistake: a unit mix-up or a
setting under which the records mean nothing. The loader accepts them (they are valid
numbers); :func:`implausibilities` names each kind once, in one line."""

from __future__ import annotations

import dataclasses

import numpy as np

from .geometry import distance_azimuth, rupture_distance_km, subfault_centres
from .model import Scenario
from .model.crust import MAX_DENSITY_G_CM3, MAX_VELOCITY_KM_S
from .model.segment import SegmentData, segment_label

__all__ = ["implausibilities"]

MAX_KAPPA_S = 0.2  # site kappa beyond the softest sites: would erase the high frequencies
Q_EXPONENT_RANGE = (0.0, 1.5)  # frequency exponents of the path Q observed in crustal rock
MAX_MEAN_SLIP_CM = 5000.0  # 50 m on average, beyond the largest earthquakes: slip is in cm


def implausibilities(scenario: Scenario, distance_km: np.ndarray | None = None) -> list[str]:
    """One line for every kind of implausible value in ``scenario``. ``distance_km`` are the
    stations' rupture distances when already computed."""
    found = _record(scenario) + _layers(scenario) + _stations(scenario) + _slip(scenario)
    return found + _late_rupture(scenario) + _unreachable(scenario, distance_km)


def _record(scenario: Scenario) -> list[str]:
    dt, fmax = float(scenario.record.dt), float(scenario.site.fmax_hz)
    nyquist_hz = 1.0 / (2.0 * dt)
    if fmax > nyquist_hz:
        return [f"[site] fmax_hz = {fmax:g} is above the Nyquist frequency 1/(2·dt) = {nyquist_hz:g} Hz of "
                f"dt = {dt:g} s: a record sampled so coarsely cannot hold it"]
    return []


def _layers(scenario: Scenario) -> list[str]:
    vm = scenario.velocity_model
    found = []
    for name, values in (("vp_km_s", vm.vp_km_s), ("vsh_km_s", vm.vsh_km_s), ("vs_moho_km_s", [vm.vs_moho_km_s])):
        top = float(np.max(values))
        if top > MAX_VELOCITY_KM_S:
            found.append(f"[velocity_model] {name} reaches {top:g}: that looks like m/s; velocities are in km/s")
    densest = float(np.max(vm.density_g_cm3))
    if densest > MAX_DENSITY_G_CM3:
        found.append(f"[velocity_model] density_g_cm3 reaches {densest:g}: that looks like kg/m³; densities are in g/cm³")
    return found


def _first(scenario: Scenario, flags: np.ndarray, describe) -> tuple[int, str]:
    k = int(np.flatnonzero(flags)[0])
    return int(flags.sum()), describe(scenario.stations[k])


def _stations(scenario: Scenario) -> list[str]:
    if not scenario.stations:
        return []
    kappa = np.array([s.kappa_s for s in scenario.stations])
    exponent = np.array([s.q_frequency_exponent for s in scenario.stations])
    found = []
    if (kappa > MAX_KAPPA_S).any():
        n, first = _first(scenario, kappa > MAX_KAPPA_S, lambda s: f"{s.name!r} with {s.kappa_s:g} s")
        found.append(f"{_stations_text(n)} kappa_s above {MAX_KAPPA_S:g} s (first {first}): such a site keeps "
                     "almost nothing above 1 Hz; kappa_s is in seconds, typically 0.01 to 0.1")
    low, high = Q_EXPONENT_RANGE
    outside = (exponent < low) | (exponent > high)
    if outside.any():
        n, first = _first(scenario, outside, lambda s: f"{s.name!r} with {s.q_frequency_exponent:g}")
        found.append(f"{_stations_text(n)} q_frequency_exponent outside {low:g} to {high:g} (first {first})")
    return found


def _stations_text(n: int) -> str:
    return f"{n} station has" if n == 1 else f"{n} stations have"


def _slip(scenario: Scenario) -> list[str]:
    slip_cm = np.concatenate([s.slip.ravel() for s in scenario.segments]).astype(np.float64)
    mean_cm = float(slip_cm.mean())
    if mean_cm > MAX_MEAN_SLIP_CM:
        return [f"the mean slip over every subfault is {mean_cm / 100:g} m, over {MAX_MEAN_SLIP_CM / 100:g} m: "
                "slip grids are in cm"]
    return []


def _slip_start_times_s(segment: SegmentData) -> np.ndarray:
    """The rupture times of the segment's subfaults with slip (the others radiate nothing)."""
    return np.asarray(segment.rupture_time_s, dtype=np.float64)[np.asarray(segment.slip) > 0]


def _segment_where(scenario: Scenario, k: int) -> str:
    """Where the user finds segment ``k``: its [[segments]] table, or its place in the slip-model file."""
    segment = scenario.segments[k]
    if scenario.source_model_file is not None:
        return f"segment {k + 1}" + (f" ({segment.name!r})" if segment.name else "") + \
            f" of {scenario.source_model_file.name}"
    return segment_label(k, segment.name)


def _late_rupture(scenario: Scenario) -> list[str]:
    """A rupture that starts after the record ends: no station can record it, and the mistake is
    in the rupture times or the record, not in where the stations are. A record that ends while
    the rupture goes on is left alone: it may well be meant (a look at the first seconds, a quick
    trial of a scenario)."""
    starts = [_slip_start_times_s(s) for s in scenario.segments]
    starts_by_segment = [(k, float(t.min())) for k, t in enumerate(starts) if t.size]
    if not starts_by_segment:  # without slip there is no rupture to be late
        return []
    k, first_s = min(starts_by_segment, key=lambda pair: pair[1])
    duration_s = float(scenario.record.duration_s)
    if not first_s > duration_s:
        return []
    return [f"the rupture starts after the {duration_s:g} s record ends (its earliest rupture_time_s with slip is "
            f"{first_s:g} s, in {_segment_where(scenario, k)}): the records miss the whole earthquake; give a "
            "longer duration_s, or check that rupture_time_s is in seconds"]


def _unreachable(scenario: Scenario, distance_km: np.ndarray | None) -> list[str]:
    """Stations that no wave reaches within the record. What their records hold is no arrival
    of this earthquake: nothing when they are far, and when the record is short, the
    stochastic motion of a record too short for it."""
    slipping = [s for s in scenario.segments if (s.slip > 0).any()]
    if not scenario.stations or not slipping:  # without slip there is no arrival to wait for
        return []
    if distance_km is not None:
        distance_km = _checked_distances(scenario, distance_km)
    duration_s = float(scenario.record.duration_s)
    if _first_rupture_s(slipping) > duration_s:
        return []  # the rupture itself starts too late: said once, by _late_rupture, not per station
    late = _late_stations(scenario, slipping, distance_km, duration_s)
    if not late.any():
        return []
    k = int(np.flatnonzero(late)[0])
    if distance_km is None:
        earliest_s, nearest_km = _earliest_arrival_s(scenario, slipping, np.array([k]))
        first_s, first_km = float(earliest_s[0]), float(nearest_km[0])
    else:
        first_km = float(distance_km[k])
        first_s = _first_rupture_s(slipping) + first_km / _fastest_km_s(scenario)
    return [f"{_stations_text(int(late.sum()))} no possible arrival within the {duration_s:g} s record (first "
            f"{scenario.stations[k].name!r}, {first_km:.0f} km away, earliest arrival {first_s:.0f} s): their "
            "records hold no arrival of this earthquake; give a longer duration_s, or check where the stations are"]


def _fastest_km_s(scenario: Scenario) -> float:
    return float(np.max(scenario.velocity_model.vp_km_s))


def _first_rupture_s(slipping: list[SegmentData]) -> float:
    return min(float(_slip_start_times_s(s).min()) for s in slipping)


def _late_stations(scenario: Scenario, slipping: list[SegmentData], distance_km: np.ndarray | None,
                   duration_s: float) -> np.ndarray:
    """Whether each station's earliest possible arrival is after the record ends. With
    ``distance_km`` (to the whole rupture): after the earliest rupture of all. Otherwise segment
    by segment, from bounds of each station's distance to it: the exact distances (a geodesic
    to every subfault) only for stations the bounds leave in doubt, as 10^5 stations of a large
    fault would take minutes."""
    if distance_km is not None:
        return _first_rupture_s(slipping) + distance_km / _fastest_km_s(scenario) > duration_s
    lat = np.array([s.latitude_deg for s in scenario.stations])
    lon = np.array([s.longitude_deg for s in scenario.stations])
    fastest_km_s = _fastest_km_s(scenario)
    soonest_s = np.full(lat.size, np.inf)
    latest_s = np.full(lat.size, np.inf)
    for segment in slipping:
        start_s = float(_slip_start_times_s(segment).min())
        lower_km, upper_km = _distance_bounds_km(segment, lat, lon)
        soonest_s = np.minimum(soonest_s, start_s + lower_km / fastest_km_s)
        latest_s = np.minimum(latest_s, start_s + upper_km / fastest_km_s)
    late = soonest_s > duration_s
    doubt = np.flatnonzero(~late & (latest_s > duration_s))
    if doubt.size:
        late[doubt] = _earliest_arrival_s(scenario, slipping, doubt)[0] > duration_s
    return late


def _distance_bounds_km(segment: SegmentData, lat: np.ndarray, lon: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """Lower and upper bounds of each station's distance to the segment's nearest subfault
    centre, from one geodesic per station to a middle centre: the geodesic distance obeys the
    triangle inequality, so the centres lie within their largest distance from the middle one.
    Margins of 0.1% and 0.1 km cover the single-precision rounding of the engine's distances."""
    c_lon, c_lat, c_depth = (np.asarray(a, dtype=np.float64).ravel() for a in subfault_centres(segment))
    middle = c_lon.size // 2
    spread_km = float(np.max(distance_azimuth(c_lat[middle], c_lon[middle], c_lat, c_lon)[0]))
    surface_km = distance_azimuth(lat, lon, c_lat[middle], c_lon[middle])[0].astype(np.float64)
    shallow_km, deep_km = max(0.0, float(np.min(c_depth))), float(np.max(np.abs(c_depth)))
    lower = np.hypot(np.maximum(surface_km - spread_km, 0.0), shallow_km) * 0.999 - 0.1
    upper = np.hypot(surface_km + spread_km, deep_km) * 1.001 + 0.1
    return np.maximum(lower, 0.0), upper


def _earliest_arrival_s(scenario: Scenario, slipping: list[SegmentData],
                        which: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """A lower bound of the first arrival at stations ``which`` (indices), and their distances to
    the nearest slipping subfault's segment: a segment's earliest rupture, then its nearest
    subfault at the model's fastest velocity, the earliest over the segments (a segment that
    ruptures late delays the arrivals of the stations beside it)."""
    lat = np.array([scenario.stations[k].latitude_deg for k in which])
    lon = np.array([scenario.stations[k].longitude_deg for k in which])
    fastest_km_s = _fastest_km_s(scenario)
    earliest_s = np.full(lat.size, np.inf)
    nearest_km = np.full(lat.size, np.inf)
    for segment in slipping:
        km = rupture_distance_km(dataclasses.replace(scenario, segments=(segment,)), lat, lon)
        earliest_s = np.minimum(earliest_s, float(_slip_start_times_s(segment).min()) + km / fastest_km_s)
        nearest_km = np.minimum(nearest_km, km)
    return earliest_s, nearest_km


def _checked_distances(scenario: Scenario, distance_km: np.ndarray) -> np.ndarray:
    """The stations' rupture distances, refused unless there is one finite distance of 0 km or
    more per station (a NaN would pass every test of lateness, and a short array would leave
    stations unchecked)."""
    values = np.asarray(distance_km, dtype=np.float64).reshape(-1)
    if values.size != len(scenario.stations):
        raise ValueError(f"distance_km holds {values.size} distances for {len(scenario.stations)} stations; "
                         "expected one per station, in the scenario's order")
    bad = np.flatnonzero(~(np.isfinite(values) & (values >= 0)))
    if bad.size:
        k = int(bad[0])
        raise ValueError(f"distance_km of station {scenario.stations[k].name!r}: expected a finite distance of "
                         f"0 km or more, got {values[k]:g}")
    return values
