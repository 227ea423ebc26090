"""The extension module's objects of a scenario: what a :class:`~brantle.Simulator` is built
from.

    simulator = brantle.build_simulator(scenario)
    # or, keeping the three objects:
    config, slip_model, velocity_model = brantle.build(scenario)

The engine checks the objects once more as it builds them; what it refuses is a
:class:`~brantle.ScenarioError` naming the scenario file (and the segment).
"""

from __future__ import annotations

import dataclasses
from typing import NamedTuple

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
from .model import LAYER_COLUMNS, Scenario
from .model.segment import segment_label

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


def build(scenario: Scenario) -> BuiltScenario:
    """The configuration, slip model and velocity model of the extension module."""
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
