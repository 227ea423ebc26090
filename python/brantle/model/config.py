"""The source, path, site and record parameters of a scenario, as the configuration classes of
the extension module take them."""

from __future__ import annotations

import math
from dataclasses import dataclass

import numpy as np

__all__ = [
    "MAX_RECORD_SAMPLES",
    "PATH_DURATION_MODELS",
    "PathConfig",
    "RecordConfig",
    "SiteConfig",
    "SourceConfig",
    "record_samples",
]

#: Samples a record can hold: sample numbers are signed 32-bit integers in the engine.
MAX_RECORD_SAMPLES = 2**31 - 1
#: The path-duration models the engine knows.
PATH_DURATION_MODELS = (0, 1, 2, 11, 12)


@dataclass(frozen=True)
class SourceConfig:
    corner_frequency_constant: float
    corner_frequency_alpha: float
    rupture_velocity_fraction: float
    rupture_velocity_shallow: float
    rupture_velocity_deep: float
    rupture_velocity_sigma: float


@dataclass(frozen=True)
class PathConfig:
    rayset: tuple[int, ...]
    path_duration_model: int


@dataclass(frozen=True)
class SiteConfig:
    fmax_hz: float


@dataclass(frozen=True)
class RecordConfig:
    duration_s: float
    dt: float


def record_samples(duration_s: float, dt: float) -> int:
    """Samples per record: ``duration_s / dt`` in single precision, truncated toward zero
    (negative or NaN give 0), as the engine counts them."""
    with np.errstate(all="ignore"):
        ratio = np.float32(duration_s) / np.float32(dt)
    if not ratio > 0:
        return 0
    if math.isinf(ratio):
        return 2**64 - 1
    return int(ratio)
