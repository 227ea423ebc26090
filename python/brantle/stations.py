"""The stations of a records file as columns, and the rows of a run of several realisations.

A run of N > 1 realisations simulates every (station, realisation) pair as a record of its own,
named ``STATION#r`` (:func:`record_name`) in the batch files, with the seed
:func:`brantle.derive_realisation_seed` gives; pairs are ordered station first.
"""

from __future__ import annotations

from collections.abc import Sequence
from dataclasses import dataclass

import numpy as np

from .errors import ScenarioError
from .geometry import rupture_distance_km
from .model import Scenario
from .simulate import STATION_ARGUMENTS, station_columns

__all__ = ["StationTable", "record_name", "split_record_name", "station_table"]

SEPARATOR = "#"
STATION_TABLE_COLUMNS = ("name", "latitude_deg", "longitude_deg", "distance_km", "kappa_s", "q_frequency_exponent", "seed")


@dataclass(frozen=True, eq=False)
class StationTable:
    """Per-station coordinates of a records file, one entry per station."""

    name: np.ndarray  # str (object)
    latitude_deg: np.ndarray  # float64
    longitude_deg: np.ndarray  # float64
    distance_km: np.ndarray  # float64, rupture distance
    kappa_s: np.ndarray  # float64
    q_frequency_exponent: np.ndarray  # float64
    seed: np.ndarray  # uint64

    #: The columns that, with the scenario, decide a station's record.
    INPUTS = ("latitude_deg", "longitude_deg", "kappa_s", "q_frequency_exponent", "seed")

    def __len__(self) -> int:
        return len(self.name)

    def take(self, indices: Sequence[int] | np.ndarray) -> StationTable:
        indices = np.asarray(indices, dtype=np.intp)
        return StationTable(**{key: getattr(self, key)[indices] for key in STATION_TABLE_COLUMNS})

    def inputs(self, k: int) -> tuple:
        return tuple(getattr(self, key)[k].item() for key in self.INPUTS)


def station_table(scenario: Scenario) -> StationTable:
    """The stations of ``scenario`` with their rupture distances; ScenarioError when two
    stations share a name, ValueError for a value no station can have."""
    stations = scenario.stations
    names = [s.name for s in stations]
    check_unique_names(names)
    # A scenario built in Python skips the loader's checks: refuse here, before anything is
    # simulated or written, what would give NaN records or those of another seed.
    station_columns({key: [getattr(s, "seed" if key == "station_seed" else key) for s in stations]
                     for key in STATION_ARGUMENTS}, names)
    latitude = np.array([s.latitude_deg for s in stations], dtype=np.float64)
    longitude = np.array([s.longitude_deg for s in stations], dtype=np.float64)
    return StationTable(
        name=np.array([s.name for s in stations], dtype=object),
        latitude_deg=latitude,
        longitude_deg=longitude,
        distance_km=rupture_distance_km(scenario, latitude, longitude) if stations else np.zeros(0),
        kappa_s=np.array([s.kappa_s for s in stations], dtype=np.float64),
        q_frequency_exponent=np.array([s.q_frequency_exponent for s in stations], dtype=np.float64),
        seed=np.array([s.seed for s in stations], dtype=np.uint64),
    )


def check_unique_names(names: Sequence[str]) -> None:
    """Refuse a station list naming two stations alike: records are written and gathered by
    station name, so the second would silently get the first one's record."""
    first: dict[str, int] = {}
    for k, name in enumerate(names):
        if name in first:
            raise ScenarioError(f"stations {first[name]} and {k} (counting from 0) are both named {name!r}; "
                                "every station needs a name of its own")
        first[name] = k


def record_name(station: str, realisation: int) -> str:
    """The name of one realisation of a station in batch files: ``STATION#r``."""
    return f"{station}{SEPARATOR}{realisation}"


def split_record_name(name: str) -> tuple[str, int]:
    """(station, realisation) of :func:`record_name` (the station name may hold ``#`` itself)."""
    station, _, realisation = str(name).rpartition(SEPARATOR)
    return station, int(realisation)


def expand_stations(stations: StationTable, seeds: np.ndarray) -> StationTable:
    """One row per (station, realisation), station first, named by :func:`record_name` and
    carrying the realisation's seed; ``seeds`` is shaped (n_station, n_realisation)."""
    seeds = np.asarray(seeds, dtype=np.uint64)
    n = seeds.shape[1]
    rows = np.repeat(np.arange(len(stations)), n)
    table = stations.take(rows)
    names = np.array([record_name(str(stations.name[k]), r) for k in range(len(stations)) for r in range(n)],
                     dtype=object)
    return StationTable(**{**{key: getattr(table, key) for key in STATION_TABLE_COLUMNS}, "name": names,
                           "seed": seeds.reshape(-1)})


def collapse_stations(records: StationTable, n_realisation: int) -> tuple[StationTable, np.ndarray]:
    """The stations of an expanded table (their seeds: realisation 0's) and the seeds, shaped
    (n_station, n_realisation)."""
    first = records.take(np.arange(0, len(records), n_realisation))
    names = np.array([split_record_name(n)[0] for n in first.name], dtype=object)
    seeds = np.asarray(records.seed, dtype=np.uint64).reshape(-1, n_realisation)
    return StationTable(**{**{key: getattr(first, key) for key in STATION_TABLE_COLUMNS}, "name": names}), seeds


def station_table_of(ds) -> StationTable:
    """The stations of a Dataset laid out like records.nc (an xarray Dataset), as a table."""
    columns = {key: np.asarray(ds[key].values) for key in STATION_TABLE_COLUMNS if key != "name"}
    return StationTable(name=np.asarray([str(s) for s in ds["station"].values], dtype=object), **columns)
