"""Validation of simulated ground motion against empirical ground-motion models.

:func:`validate` writes a folder with ``validation.csv`` (simulated measure, model median, σ of
the natural log and the residual ln(simulated / model) for every station, measure and model),
figures of the residuals and of the measures against distance, and a one-page ``report.html``.

The models (through pygmm): ASK14, BSSA14, CB14 and CY14 for RotD50 PGA, PGV and PSA; AS16 for
the 5-95 % duration; GA11 for the V/H ratio of PGA and PGV. Their inputs: the magnitude and
:class:`RuptureParameters` (:func:`rupture_parameters` takes them from a scenario), the
station distances of :mod:`brantle.distances` and Vs30 per station (760 m/s by default).
"""

from .gmms import NGA_MODELS, RuptureParameters, mechanism_from_rake, rupture_parameters
from .report import ValidationResult, validate, validate_scenario
from .table import MEAN_MODEL, TABLE_COLUMNS, write_validation_table

__all__ = [
    "MEAN_MODEL",
    "NGA_MODELS",
    "RuptureParameters",
    "TABLE_COLUMNS",
    "ValidationResult",
    "mechanism_from_rake",
    "rupture_parameters",
    "validate",
    "validate_scenario",
    "write_validation_table",
]
