"""Earthquake sources beyond hand-made grids: seismic moment and magnitude, published slip
models (FSP and SRF files), generated ruptures and starter scenario folders."""

from .model import Hypocentre, SourceError, SourceFileError, SourceModel, check_hypocentre, hypocentre_of
from .moment import (
    moment_dyn_cm,
    moment_magnitude,
    segment_moments_dyn_cm,
    subfault_moments_dyn_cm,
    total_moment_dyn_cm,
)
from .read import read_slip_model
from .rupture import generate_rupture

__all__ = [
    "Hypocentre",
    "SourceError",
    "SourceFileError",
    "SourceModel",
    "check_hypocentre",
    "generate_rupture",
    "hypocentre_of",
    "moment_dyn_cm",
    "moment_magnitude",
    "read_slip_model",
    "segment_moments_dyn_cm",
    "subfault_moments_dyn_cm",
    "total_moment_dyn_cm",
]
