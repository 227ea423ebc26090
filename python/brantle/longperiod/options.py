"""Checks of the options of a low-frequency generation, said before any work."""

from __future__ import annotations

import math

from ..errors import LowFrequencyError
from ..model import Scenario

__all__ = ["check_crossover", "check_options"]


def check_options(scenario: Scenario, crossover_hz: float = 1.0, distance_step_km: float = 1.0) -> None:
    """Refuse what no low-frequency records can be computed for, before any work: a crossover
    or distance step that is not a positive number, a crossover the scenario's records cannot
    carry (:func:`check_crossover`), a scenario without stations."""
    if not (math.isfinite(crossover_hz) and crossover_hz > 0) or not (distance_step_km > 0):
        raise LowFrequencyError(f"crossover ({crossover_hz!r} Hz) and distance step ({distance_step_km!r} km) "
                                "must be positive")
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
