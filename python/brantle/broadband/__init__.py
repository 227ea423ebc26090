"""Broadband records: brantle's high-frequency records merged with low-frequency synthetics
(from 1-D or 3-D wave-propagation codes, or :mod:`brantle.lowfreq`) at a crossover frequency.

:func:`merge` merges a records file (or its Dataset) with low-frequency records read by
:func:`read_low_frequency` (NetCDF, miniSEED, SAC or NumPy arrays; displacement, velocity or
acceleration in m or cm) into a Dataset laid out like records.nc; :func:`merge_arrays` does
the same on plain arrays; :func:`merge_run` merges the records of a run folder and writes
``broadband.nc``, its intensity measures and figures, as ``brantle merge`` does.
"""

from ..errors import BroadbandError
from .crossover import MergeSettings, merge_arrays
from .datasets import merge, write_broadband
from .folder import BROADBAND_FILE, MergeResult, merge_run
from .inputs import LowFrequencyRecords, read_low_frequency

__all__ = [
    "BROADBAND_FILE",
    "BroadbandError",
    "LowFrequencyRecords",
    "MergeResult",
    "MergeSettings",
    "merge",
    "merge_arrays",
    "merge_run",
    "read_low_frequency",
    "write_broadband",
]
