"""Intensity measures of three-component acceleration records, station by station.

Records are acceleration in cm/s², shaped ``(3, n_station, n_time)`` with the components
ordered 090 (east), 000 (north), vertical, sampled every ``dt_s`` seconds: the layout
:func:`brantle.simulate.simulate_stations` returns. From them :func:`intensity_measures`
computes, per station:

=====================  ============  ===========================================================
measure                unit          definition
=====================  ============  ===========================================================
PGA                    cm/s²         largest absolute sample, per component; the larger
                                     horizontal; RotD50 of the two horizontals
PGV                    cm/s          the same of the velocity (trapezoid integration from rest,
                                     linear baseline so the ground ends at rest)
PSA                    g             RotD50 of the pseudo-spectral acceleration ω²·SD of a
                                     damped oscillator (5% by default) at :data:`DEFAULT_PERIODS_S`
Arias intensity        m/s           π/(2g)·∫a²dt with a in m/s², per component
significant duration   s             time between 5% and 95% of the Arias intensity, per component
=====================  ============  ===========================================================

g is :data:`G_M_S2` = 9.81 m/s² throughout (Arias intensity and the conversion of PSA to g).

RotD50 (rotation-independent median): the two horizontal time series are rotated to every
angle 0, 1, ..., 179°, the peak of each rotated series is taken, and the median of these 180
peaks is reported. For a PSA the rotated series is the oscillator response (the oscillator is
linear, so rotating the response equals the response to the rotated record). The peak search
rotates only the samples that can hold a peak (:mod:`brantle.intensity.rotation`): exact.

:func:`intensity_measures` takes the stations in blocks of a few megabytes, spread over threads
(the FFTs, the oscillator filter and the array arithmetic release the GIL); each station's
measures are the same whatever the blocks and threads.

:func:`intensity_table` lays the measures out as a NumPy structured array, one row per station,
whose field names carry the units (``pga_rotd50_cm_s2``, ``psa_rotd50_0.1s_g``, ...), and
:func:`write_intensity_csv` writes that table with a header line.
"""

from __future__ import annotations

from .checks import COMPONENTS
from .measures import (
    IntensityMeasures,
    intensity_measures,
    intensity_table,
    write_intensity_csv,
)
from .motion import G_M_S2, arias_intensity, fourier_amplitude, pga, pgv, significant_duration, velocity
from .oscillator import DEFAULT_DAMPING, DEFAULT_PERIODS_S, psa, psa_rotd
from .rotation import rotd

__all__ = [
    "COMPONENTS",
    "DEFAULT_DAMPING",
    "DEFAULT_PERIODS_S",
    "G_M_S2",
    "IntensityMeasures",
    "arias_intensity",
    "fourier_amplitude",
    "intensity_measures",
    "intensity_table",
    "pga",
    "pgv",
    "psa",
    "psa_rotd",
    "rotd",
    "significant_duration",
    "velocity",
    "write_intensity_csv",
]
