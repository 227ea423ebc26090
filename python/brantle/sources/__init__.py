"""Earthquake sources beyond hand-made grids: seismic moment and magnitude, published slip
models (FSP and SRF files), generated ruptures and starter scenario folders."""

from .moment import (
    moment_dyn_cm,
    moment_magnitude,
    segment_moments_dyn_cm,
    subfault_moments_dyn_cm,
    total_moment_dyn_cm,
)

__all__ = [
    "moment_dyn_cm",
    "moment_magnitude",
    "segment_moments_dyn_cm",
    "subfault_moments_dyn_cm",
    "total_moment_dyn_cm",
]
