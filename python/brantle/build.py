"""The extension module's objects of a scenario: what a :class:`~brantle.Simulator` is built
from.

    simulator = brantle.build_simulator(scenario)
    # or, keeping the three objects:
    config, slip_model, velocity_model = brantle.build(scenario)

The engine checks the objects once more as it builds them; what it refuses is a
:class:`~brantle.ScenarioError` naming the scenario file (and the segment). A scenario changed
in Python after loading (``dataclasses.replace``) skips the loader's checks, so the numbers the
engine would silently turn into NaN, zero or empty records are checked here again, with the
loader's words.
"""

from __future__ import annotations

import dataclasses
import numbers
from typing import Any, NamedTuple

import numpy as np

from ._brantle import (
    FaultSegment,
    HfConfig,
    PathParameters,
    RecordParameters,
    Simulator,
    SiteParameters,
    SlipModel,
    SourceParameters,
    VelocityModel1D,
)
from .errors import ScenarioError
from .model import GRIDS, LAYER_COLUMNS, SEGMENT_SCALARS, Scenario, record_samples
from .model.segment import segment_label
from .scenario.checks import GRID_CHECKS, LAYER_CHECKS, SINGLE_LAYER_COLUMNS, Checker

__all__ = ["BuiltScenario", "build", "build_simulator"]


class BuiltScenario(NamedTuple):
    """The extension-module objects of a scenario, ready for a simulator."""

    config: HfConfig
    slip_model: SlipModel
    velocity_model: VelocityModel1D


def _config(scenario: Scenario) -> HfConfig:
    return HfConfig(
        source=SourceParameters(**dataclasses.asdict(scenario.source)),
        path=PathParameters(rayset=list(scenario.path.rayset), path_duration_model=scenario.path.path_duration_model),
        site=SiteParameters(**dataclasses.asdict(scenario.site)),
        record=RecordParameters(**dataclasses.asdict(scenario.record)),
    )


def _slip_model(scenario: Scenario) -> SlipModel:
    segments = []
    for k, segment in enumerate(scenario.segments):
        try:
            segments.append(FaultSegment(**segment.arguments()))
        except ValueError as error:
            raise ScenarioError(f"{scenario.file}: {segment_label(k, segment.name)}: {error}") from error
    return SlipModel(segments)


def _velocity_model(scenario: Scenario) -> VelocityModel1D:
    model = scenario.velocity_model
    try:
        return VelocityModel1D(**{c: getattr(model, c) for c in LAYER_COLUMNS}, vs_moho_km_s=model.vs_moho_km_s)
    except ValueError as error:
        raise ScenarioError(f"{scenario.file}: [velocity_model]: {error}") from error


#: What the loader asks of the numbers of [source], [site] and [record]: a NaN corner
#: frequency or rupture velocity gives NaN records, a rupture velocity below 0 silent zeros.
_CONFIG_CHECKS = {
    "source": {"corner_frequency_constant": "positive", "corner_frequency_alpha": "non-negative",
               "rupture_velocity_fraction": "positive", "rupture_velocity_shallow": "positive",
               "rupture_velocity_deep": "positive", "rupture_velocity_sigma": "non-negative"},
    "site": {"fmax_hz": "positive"},
    "record": {"duration_s": "positive", "dt": "positive"},
}


def check_numbers(scenario: Scenario) -> None:
    """Refuse a number of ``scenario`` that no loaded scenario can hold: ScenarioError naming
    the file, the table and the key. Values of the wrong type or shape are left to the
    engine, which names them."""
    checker = Checker(scenario.file)
    for table, checks in _CONFIG_CHECKS.items():
        for key, check in checks.items():
            _check_number(checker, getattr(getattr(scenario, table), key), f"[{table}] {key}", check)
    if not record_samples(scenario.record.duration_s, scenario.record.dt) >= 1:
        checker.fail("[record]", f"duration_s = {scenario.record.duration_s!r} is shorter than one sample of "
                     f"dt = {scenario.record.dt!r}")
    if not len(scenario.path.rayset):
        checker.fail("[path] rayset", "expected at least one ray code: with none, every record would be zero")
    for k, segment in enumerate(scenario.segments):
        where = segment_label(k, segment.name)
        for key in SEGMENT_SCALARS:
            _check_number(checker, getattr(segment, key), f"{where} {key}", "any")
        for key in GRIDS:
            _check_cells(checker, getattr(segment, key), f"{where} {key}", *GRID_CHECKS[key])
    model = scenario.velocity_model
    for column in LAYER_COLUMNS:
        for k, value in enumerate(np.asarray(getattr(model, column)).reshape(-1)):
            _check_number(checker, value, f"[velocity_model] layer {k + 1} {column}", LAYER_CHECKS[column],
                          single=column in SINGLE_LAYER_COLUMNS)
    _check_number(checker, model.vs_moho_km_s, "[velocity_model] vs_moho_km_s", "positive", single=False)


def _check_number(checker: Checker, value: Any, where: str, check: str, single: bool = True) -> None:
    if isinstance(value, numbers.Real) and not isinstance(value, bool):
        checker.checked(float(value), where, check, single)


def _check_cells(checker: Checker, grid: Any, where: str, test: Any, meaning: str) -> None:
    """The first cell of a numeric grid that is not finite or fails ``test``, by its row and column."""
    values = np.asarray(grid)
    if values.dtype.kind not in "fiu" or values.ndim != 2:
        return
    with np.errstate(invalid="ignore"):
        bad = np.argwhere(~(np.isfinite(values) & test(values)))
    if bad.size:
        r, c = (int(i) for i in bad[0])
        checker.fail(f"{where} row {r + 1}, column {c + 1}", f"expected {meaning}, got {float(values[r, c])!r}")


def build(scenario: Scenario) -> BuiltScenario:
    """The configuration, slip model and velocity model of the extension module; ScenarioError
    for a number the loader would have refused (see :func:`check_numbers`)."""
    check_numbers(scenario)
    return BuiltScenario(_config(scenario), _slip_model(scenario), _velocity_model(scenario))


def build_simulator(scenario: Scenario) -> Simulator:
    """A :class:`~brantle.Simulator` of ``scenario``. Its own checks of the objects (the
    segments diced alike, a record that fits, some slip) are refused as a
    :class:`~brantle.ScenarioError` naming the scenario file."""
    built = build(scenario)
    try:
        return Simulator(*built)
    except ValueError as error:
        text = str(error)
        raise ScenarioError(text if text.startswith(f"{scenario.file}:") else f"{scenario.file}: {text}") from error
