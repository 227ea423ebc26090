"""A whole scenario: one earthquake, its crust, the parameters of the simulation and the
stations, as checked plain data."""

from __future__ import annotations

import dataclasses
import hashlib
import numbers
from dataclasses import dataclass
from pathlib import Path
from typing import Any

import numpy as np

from .config import PathConfig, RecordConfig, SiteConfig, SourceConfig, record_samples
from .crust import VelocityModelData
from .event import EventData
from .segment import SegmentData
from .station import Station, derive_realisation_seed

__all__ = ["MAX_REALISATIONS", "Scenario", "is_realisation_count"]

#: More realisations than this are surely a typing mistake.
MAX_REALISATIONS = 100_000


def is_realisation_count(value: Any) -> bool:
    """Whether ``value`` can be a scenario's realisations: an integer (Python's or NumPy's, not
    a bool) from 1 to :data:`MAX_REALISATIONS`."""
    return (isinstance(value, numbers.Integral) and not isinstance(value, (bool, np.bool_))
            and 1 <= int(value) <= MAX_REALISATIONS)


@dataclass(frozen=True, eq=False)
class Scenario:
    """A checked scenario. Plain data: it can be pickled, copied and sent anywhere;
    :func:`brantle.build` makes the extension-module objects of it."""

    file: Path
    name: str
    description: str
    source: SourceConfig
    path: PathConfig
    site: SiteConfig
    record: RecordConfig
    velocity_model: VelocityModelData
    segments: tuple[SegmentData, ...]
    stations: tuple[Station, ...]
    seed: int | None = None  # the scenario seed stations without their own derive theirs from
    # Origin time, name and hypocentre; left out of content_hash (they change no record).
    event: EventData | None = None
    source_model_file: Path | None = None  # the slip-model file the segments were read from
    realisations: int = 1  # records per station, each from its own seed (derive_realisation_seed)

    @property
    def subfault_count(self) -> int:
        return sum(s.slip.size for s in self.segments)

    @property
    def active_subfault_count(self) -> int:
        """Subfaults with slip: the others radiate nothing and the engine skips them."""
        return sum(int(np.count_nonzero(s.slip > 0)) for s in self.segments)

    @property
    def station_names(self) -> list[str]:
        return [s.name for s in self.stations]

    def estimated_pairs(self) -> int:
        """(subfault, ray) pairs a run computes: active subfaults x ray types x stations."""
        return self.active_subfault_count * len(self.path.rayset) * len(self.stations)

    def content_hash(self) -> str:
        """SHA-256 (hex) of everything that shapes the records but the station list: the source,
        path, site and record parameters, the layers and every segment's scalars and grids, as
        exact values. Names, descriptions, file paths and stations do not count, so outputs of
        one earthquake with different stations can be told to belong together."""
        digest = hashlib.sha256(b"brantle scenario 1\n")

        def put(label: str, value: Any) -> None:
            if isinstance(value, np.ndarray):
                data = np.ascontiguousarray(value)
                digest.update(f"{label} {data.dtype.str} {data.shape}\n".encode())
                digest.update(data.tobytes())
            elif isinstance(value, float):
                digest.update(f"{label} {value.hex()}\n".encode())  # exact, unlike a decimal
            else:
                digest.update(f"{label} {value!r}\n".encode())

        for part in ("source", "path", "site", "record"):
            for key, value in dataclasses.asdict(getattr(self, part)).items():
                put(f"{part}.{key}", value)
        for field in dataclasses.fields(self.velocity_model):
            put(f"velocity_model.{field.name}", getattr(self.velocity_model, field.name))
        put("segments", len(self.segments))
        for k, segment in enumerate(self.segments):
            for key, value in segment.arguments().items():
                put(f"segment{k}.{key}", value)
        return digest.hexdigest()

    @property
    def record_samples(self) -> int:
        return record_samples(self.record.duration_s, self.record.dt)

    def station_arrays(self) -> dict[str, np.ndarray]:
        """The stations as the per-station arrays of a batch run: float32 coordinates, kappas
        and exponents and uint64 seeds, keyed by argument name."""
        return {
            "latitude_deg": np.array([s.latitude_deg for s in self.stations], dtype=np.float32),
            "longitude_deg": np.array([s.longitude_deg for s in self.stations], dtype=np.float32),
            "station_seed": np.array([s.seed for s in self.stations], dtype=np.uint64),
            "kappa_s": np.array([s.kappa_s for s in self.stations], dtype=np.float32),
            "q_frequency_exponent": np.array([s.q_frequency_exponent for s in self.stations], dtype=np.float32),
        }

    def check_realisations(self) -> None:
        """Refuse realisations a run cannot make, as the scenario loader does: a hand-built
        scenario is not checked when it is made."""
        if not is_realisation_count(self.realisations):
            raise ValueError(f"realisations must be an integer from 1 to {MAX_REALISATIONS}; got {self.realisations!r}")

    def realisation_arrays(self) -> dict[str, np.ndarray]:
        """:meth:`station_arrays` with each station repeated once per realisation (station
        major: every realisation of the first station, then of the second, ...) and the seed of
        each realisation."""
        self.check_realisations()
        arrays = {key: np.repeat(values, self.realisations) for key, values in self.station_arrays().items()}
        arrays["station_seed"] = np.array([derive_realisation_seed(s.seed, r) for s in self.stations
                                           for r in range(self.realisations)], dtype=np.uint64)
        return arrays
