"""Checks of the options of a low-frequency generation, said before any work, and of what it
computed, before it is returned as records."""

from __future__ import annotations

import math
import numbers

import numpy as np

from ..errors import LowFrequencyError
from ..model import Scenario

__all__ = ["check_crossover", "check_finite_records", "check_number", "check_options", "check_reach",
           "check_site_vs30"]


def check_number(name: str, value: object, unit: str, *, zero_allowed: bool = False) -> None:
    """Refuse ``value`` of the option ``name`` unless it is a finite number above zero (or at
    least zero, with ``zero_allowed``): NaN slips through every comparison, and infinity or
    zero turn into divisions by zero or endless loops far from where they were given."""
    least = "non-negative" if zero_allowed else "positive"
    if isinstance(value, bool) or not isinstance(value, numbers.Real):
        raise LowFrequencyError(f"{name}: expected a {least} number of {unit}, got {value!r}")
    if not math.isfinite(value) or value < 0 or (value == 0 and not zero_allowed):
        raise LowFrequencyError(f"{name}: expected a finite {least} number of {unit}, got {value!r}")


def check_options(scenario: Scenario, crossover_hz: float = 1.0, distance_step_km: float = 1.0,
                  workers: int | None = None) -> None:
    """Refuse what no low-frequency records can be computed for, before any work: a crossover
    or distance step that is not a positive number, a crossover the scenario's records cannot
    carry (:func:`check_crossover`), a number of workers that is not a whole number of at
    least 1, a scenario without stations."""
    check_number("crossover_hz", crossover_hz, "Hz")
    check_number("distance_step_km", distance_step_km, "km")
    if workers is not None and (isinstance(workers, bool) or not isinstance(workers, numbers.Integral) or workers < 1):
        raise LowFrequencyError(f"workers: expected a whole number of processes of at least 1 (or None, one per "
                                f"core), got {workers!r}")
    if not scenario.stations:
        raise LowFrequencyError(f"{scenario.file}: the scenario has no stations")
    check_crossover(scenario, crossover_hz)


def check_crossover(scenario: Scenario, crossover_hz: float) -> None:
    """Refuse a crossover above the Nyquist frequency of the scenario's own records: the merge
    takes the low-frequency records only below a crossover of at most half that frequency, so
    the band computed above it could never be used, and its cost (samples and sub-sources
    growing with the crossover) would only exhaust the memory or the time."""
    dt_s = float(scenario.record.dt)
    nyquist_hz = 0.5 / dt_s
    if crossover_hz > nyquist_hz:
        raise LowFrequencyError(
            f"crossover: {crossover_hz:g} Hz is above the Nyquist frequency of the scenario's records "
            f"({nyquist_hz:g} Hz, dt = {dt_s:g} s), where they hold no motion to merge with; expected a crossover "
            f"of at most {nyquist_hz:g} Hz, and at most {nyquist_hz / 2:g} Hz to merge at that same crossover")


def check_site_vs30(scenario: Scenario) -> None:
    """Refuse a station whose Vs30 the site term cannot take (its logarithm): records of NaN."""
    for station in scenario.stations:
        vs30 = station.vs30_m_s
        if isinstance(vs30, bool) or not isinstance(vs30, numbers.Real) or not (math.isfinite(vs30) and vs30 > 0):
            raise LowFrequencyError(f"station {station.name!r}: vs30_m_s = {vs30!r}; the Vs30 site term needs a "
                                    "finite positive Vs30 in m/s (or switch it off: site_term=False, --no-site-term)")


def check_reach(scenario: Scenario, rupture_time_s: np.ndarray, depth_km: np.ndarray, distance_km: np.ndarray,
                fastest_km_s: float, end_s: float) -> None:
    """Refuse records cut at ``end_s`` that no wave reaches at any station: they would hold
    nothing but zeros. The earliest any wave can arrive is a lower bound: every source's
    rupture time plus the straight path to the station at the fastest P velocity of the crust.
    ``distance_km`` is (source, station)."""
    earliest_s = np.min(rupture_time_s[:, None] + np.hypot(distance_km, depth_km[:, None]) / fastest_km_s, axis=0)
    if (earliest_s < end_s).any():
        return
    k = int(np.argmin(earliest_s))
    raise LowFrequencyError(
        f"{scenario.file}: no station is reached within the {end_s:g} s of records cut at the scenario's duration: "
        f"the earliest possible arrival, at {scenario.stations[k].name!r}, comes {earliest_s[k]:.0f} s after the "
        "origin; expected a longer duration_s, or the records computed past it (past_the_end, no --cut-at-duration)")


def check_finite_records(scenario: Scenario, acceleration: np.ndarray) -> None:
    """Refuse records (3, station, time) holding a NaN or an infinity, rather than return them
    as if they were motion."""
    bad = ~np.isfinite(acceleration).all(axis=(0, 2))
    if bad.any():
        first = scenario.stations[int(np.flatnonzero(bad)[0])].name
        raise LowFrequencyError(f"{scenario.file}: the low-frequency records of {int(bad.sum())} station(s) are not "
                                f"finite (first {first!r}): an input of the scenario is not finite, or the "
                                "Green's functions are damaged; expected finite records, so none are returned")
