"""The bottom layer: a scenario as plain, picklable data.

Configuration, crust, fault segments, stations and the event, as frozen dataclasses, with the
few rules that belong to the data themselves (sample counts, seeds, the content hash). Nothing
here imports the rest of brantle, reads a file or builds an engine object: the scenario loader
(:mod:`brantle.scenario`) fills these classes from files, the source readers and generators
(:mod:`brantle.sources`) from slip models, and :func:`brantle.build` turns them into the
extension module's objects.
"""

from .config import (
    MAX_RECORD_SAMPLES,
    PATH_DURATION_MODELS,
    PathConfig,
    RecordConfig,
    SiteConfig,
    SourceConfig,
    record_samples,
)
from .crust import LAYER_COLUMNS, VelocityModelData
from .event import EventData, Hypocentre
from .scenario import MAX_REALISATIONS, Scenario, is_realisation_count
from .segment import GRIDS, SEGMENT_SCALARS, SegmentData
from .station import DEFAULT_VS30_M_S, MAX_SEED, VS30_RANGE_M_S, Station, derive_realisation_seed, derive_station_seed

__all__ = [
    "DEFAULT_VS30_M_S",
    "VS30_RANGE_M_S",
    "GRIDS",
    "LAYER_COLUMNS",
    "MAX_REALISATIONS",
    "MAX_RECORD_SAMPLES",
    "MAX_SEED",
    "PATH_DURATION_MODELS",
    "SEGMENT_SCALARS",
    "EventData",
    "Hypocentre",
    "PathConfig",
    "RecordConfig",
    "Scenario",
    "SegmentData",
    "SiteConfig",
    "SourceConfig",
    "Station",
    "VelocityModelData",
    "derive_realisation_seed",
    "derive_station_seed",
    "is_realisation_count",
    "record_samples",
]
