"""Values a scenario may hold but that are almost surely a mistake: a unit mix-up or a
setting under which the records mean nothing. The loader accepts them (they are valid
numbers); :func:`implausibilities` names each kind once, in one line."""

from __future__ import annotations

import numpy as np

from .geometry import rupture_distance_km
from .model import Scenario
from .model.crust import MAX_DENSITY_G_CM3, MAX_VELOCITY_KM_S

__all__ = ["implausibilities"]

MAX_KAPPA_S = 0.2  # site kappa beyond the softest sites: would erase the high frequencies
Q_EXPONENT_RANGE = (0.0, 1.5)  # frequency exponents of the path Q observed in crustal rock
MAX_MEAN_SLIP_CM = 5000.0  # 50 m on average, beyond the largest earthquakes: slip is in cm


def implausibilities(scenario: Scenario, distance_km: np.ndarray | None = None) -> list[str]:
    """One line for every kind of implausible value in ``scenario``. ``distance_km`` are the
    stations' rupture distances when already computed."""
    found = _record(scenario) + _layers(scenario) + _stations(scenario) + _slip(scenario)
    return found + _unreachable(scenario, distance_km)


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


def _unreachable(scenario: Scenario, distance_km: np.ndarray | None) -> list[str]:
    """Stations that no wave reaches within the record. What their records hold is no arrival
    of this earthquake: nothing when they are far, and when the record is short, the
    stochastic motion of a record too short for it."""
    slipping = [s for s in scenario.segments if (s.slip > 0).any()]
    if not scenario.stations or not slipping:  # without slip there is no arrival to wait for
        return []
    if distance_km is None:
        lat = np.array([s.latitude_deg for s in scenario.stations])
        lon = np.array([s.longitude_deg for s in scenario.stations])
        distance_km = rupture_distance_km(scenario, lat, lon)
    distance_km = _checked_distances(scenario, distance_km)
    fastest_km_s = float(np.max(scenario.velocity_model.vp_km_s))
    # A lower bound: the earliest rupture of any slipping subfault, then the nearest subfault at
    # the fastest velocity of the model.
    start_s = min(float(s.rupture_time_s[s.slip > 0].min()) for s in slipping)
    earliest_s = start_s + distance_km / fastest_km_s
    duration_s = float(scenario.record.duration_s)
    late = earliest_s > duration_s
    if not late.any():
        return []
    k = int(np.flatnonzero(late)[0])
    return [f"{_stations_text(int(late.sum()))} no possible arrival within the {duration_s:g} s record (first "
            f"{scenario.stations[k].name!r}, {float(distance_km[k]):.0f} km away, earliest arrival "
            f"{float(earliest_s[k]):.0f} s): their records hold no arrival of this earthquake; give a longer "
            "duration_s, or check where the stations are"]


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
