"""Earthquake sources beyond hand-made grids: seismic moment and magnitude, published slip
models (FSP and SRF files) and generated ruptures.

Everything here works on the plain data of :mod:`brantle.model` and returns it: a
:class:`SourceModel` holds the segments a scenario is made of.
"""

from .moment import (
    moment_dyn_cm,
    moment_magnitude,
    segment_moments_dyn_cm,
    subfault_moments_dyn_cm,
    total_moment_dyn_cm,
)
from .read import read_slip_model
from .rupture import generate_rupture
from .source_model import SourceModel, check_hypocentre, hypocentre_of

__all__ = [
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
