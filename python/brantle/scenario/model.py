"""The scenario as plain data: the parameter tables, the layers, the segments and the
stations, and how they become the extension module's objects (:meth:`Scenario.build`)."""

from __future__ import annotations

import dataclasses
import hashlib
import math
from dataclasses import dataclass
from pathlib import Path
from typing import Any, NamedTuple

import numpy as np

from .._brantle import (
    FaultSegment,
    HfConfig,
    PathParameters,
    RecordParameters,
    SiteParameters,
    SlipModel,
    SourceParameters,
    VelocityModel1D,
)

MAX_SEED = 2**64 - 1
MAX_RECORD_SAMPLES = 2**31 - 1
PATH_DURATION_MODELS = (0, 1, 2, 11, 12)
LAYER_COLUMNS = (
    "thickness_km",
    "vp_km_s",
    "vsh_km_s",
    "density_g_cm3",
    "quality_factor_p",
    "quality_factor_s",
)
GRIDS = ("slip", "rise_time_s", "rupture_time_s", "stress_drop_bars")
SEGMENT_SCALARS = (
    "longitude_deg",
    "latitude_deg",
    "strike_deg",
    "dip_deg",
    "rake_deg",
    "top_depth_km",
    "subfault_length_km",
    "subfault_width_km",
    "hypocentre_along_strike_km",
    "hypocentre_down_dip_km",
)


class ScenarioError(ValueError):
    """A scenario file that cannot be used as it stands; the message says where and why."""


def derive_station_seed(scenario_seed: int, name: str) -> int:
    """The seed of a station that has none of its own: the first 8 bytes of the BLAKE2b hash of
    the scenario seed (8 bytes, little-endian) followed by the station name in UTF-8, read as a
    little-endian unsigned integer. It depends on nothing else, so station lists can be edited
    freely."""
    if not 0 <= scenario_seed <= MAX_SEED:
        raise ValueError(f"scenario_seed must be an integer from 0 to {MAX_SEED}; got {scenario_seed}")
    digest = hashlib.blake2b(scenario_seed.to_bytes(8, "little") + name.encode("utf-8"), digest_size=8).digest()
    return int.from_bytes(digest, "little")


def derive_realisation_seed(station_seed: int, realisation: int) -> int:
    """The seed of realisation ``realisation`` of a station whose seed (its own or derived) is
    ``station_seed``: realisation 0 is the station seed itself, so a run of one realisation is
    the run of today; realisation r > 0 takes the first 8 bytes of the BLAKE2b hash of the
    station seed (8 bytes, little-endian), the ASCII text ``realisation`` and r (8 bytes,
    little-endian), read as a little-endian unsigned integer. It depends on nothing else, so
    adding realisations or stations never changes an existing record."""
    if not 0 <= station_seed <= MAX_SEED:
        raise ValueError(f"station_seed must be an integer from 0 to {MAX_SEED}; got {station_seed}")
    if not 0 <= realisation <= MAX_SEED:
        raise ValueError(f"realisation must be an integer from 0 to {MAX_SEED}; got {realisation}")
    if realisation == 0:
        return station_seed
    message = station_seed.to_bytes(8, "little") + b"realisation" + realisation.to_bytes(8, "little")
    return int.from_bytes(hashlib.blake2b(message, digest_size=8).digest(), "little")


# ---------------------------------------------------------------------------- data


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


@dataclass(frozen=True, eq=False)
class VelocityModelData:
    """The layers as given, from the surface down (before the Moho truncation)."""

    thickness_km: np.ndarray  # float32
    vp_km_s: np.ndarray  # float64
    vsh_km_s: np.ndarray  # float64
    density_g_cm3: np.ndarray  # float64
    quality_factor_p: np.ndarray  # float32
    quality_factor_s: np.ndarray  # float32
    vs_moho_km_s: float

    @property
    def layers_given(self) -> int:
        return len(self.thickness_km)

    def moho_depth_km(self) -> float | None:
        """Depth of the first layer at least as fast as ``vs_moho_km_s`` (the Moho), summed in
        single precision as the truncation does; None when no layer reaches it."""
        depth = np.float32(0.0)
        for thickness, vs in zip(self.thickness_km, self.vsh_km_s):
            if vs >= self.vs_moho_km_s:
                return float(depth)
            depth = np.float32(depth + thickness)
        return None


@dataclass(frozen=True, eq=False)
class SegmentData:
    """One fault segment: the ten scalars and the four ``(down_dip, along_strike)`` grids."""

    name: str
    longitude_deg: float
    latitude_deg: float
    strike_deg: float
    dip_deg: float
    rake_deg: float
    top_depth_km: float
    subfault_length_km: float
    subfault_width_km: float
    hypocentre_along_strike_km: float
    hypocentre_down_dip_km: float
    slip: np.ndarray  # float32, cm
    rise_time_s: np.ndarray  # float32
    rupture_time_s: np.ndarray  # float32
    stress_drop_bars: np.ndarray  # float32

    @property
    def down_dip_count(self) -> int:
        return int(self.slip.shape[0])

    @property
    def along_strike_count(self) -> int:
        return int(self.slip.shape[1])

    def arguments(self) -> dict[str, Any]:
        """The keyword arguments of :class:`FaultSegment`."""
        return {f.name: getattr(self, f.name) for f in dataclasses.fields(self) if f.name != "name"}


@dataclass(frozen=True)
class EventData:
    """The earthquake as a catalogue names it: metadata for output files, never for records.

    ``origin_time`` is ISO 8601 in UTC (``2024-06-01T12:34:56.250000Z``), or None when the
    scenario gives none; record time 0 is the origin time. The hypocentre is the one of
    ``[event]``, or else the point the segments' hypocentre coordinates name."""

    name: str
    origin_time: str | None
    latitude_deg: float
    longitude_deg: float
    depth_km: float


@dataclass(frozen=True)
class Station:
    name: str
    latitude_deg: float
    longitude_deg: float
    kappa_s: float
    q_frequency_exponent: float
    seed: int
    vs30_m_s: float = 760.0  # for the comparison with ground-motion models; no effect on records


class BuiltScenario(NamedTuple):
    """The extension-module objects of a scenario, ready for a simulator."""

    config: HfConfig
    slip_model: SlipModel
    velocity_model: VelocityModel1D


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


@dataclass(frozen=True, eq=False)
class Scenario:
    """A checked scenario. Plain data: it can be pickled, copied and sent anywhere; call
    :meth:`build` for the extension-module objects."""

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

    def build_config(self) -> HfConfig:
        return HfConfig(
            source=SourceParameters(**dataclasses.asdict(self.source)),
            path=PathParameters(rayset=list(self.path.rayset), path_duration_model=self.path.path_duration_model),
            site=SiteParameters(**dataclasses.asdict(self.site)),
            record=RecordParameters(**dataclasses.asdict(self.record)),
        )

    def build_slip_model(self) -> SlipModel:
        segments = []
        for k, segment in enumerate(self.segments):
            try:
                segments.append(FaultSegment(**segment.arguments()))
            except ValueError as error:
                raise ScenarioError(f"{self.file}: {_segment_label(k, segment.name)}: {error}") from error
        return SlipModel(segments)

    def build_velocity_model(self) -> VelocityModel1D:
        model = self.velocity_model
        try:
            return VelocityModel1D(**{c: getattr(model, c) for c in LAYER_COLUMNS}, vs_moho_km_s=model.vs_moho_km_s)
        except ValueError as error:
            raise ScenarioError(f"{self.file}: [velocity_model]: {error}") from error

    def build(self) -> BuiltScenario:
        """The configuration, slip model and velocity model of the extension module."""
        return BuiltScenario(self.build_config(), self.build_slip_model(), self.build_velocity_model())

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

    def realisation_arrays(self) -> dict[str, np.ndarray]:
        """:meth:`station_arrays` with each station repeated once per realisation (station
        major: every realisation of the first station, then of the second, ...) and the seed of
        each realisation."""
        arrays = {key: np.repeat(values, self.realisations) for key, values in self.station_arrays().items()}
        arrays["station_seed"] = np.array([derive_realisation_seed(s.seed, r) for s in self.stations
                                           for r in range(self.realisations)], dtype=np.uint64)
        return arrays

    def summary(self, layer_count: int | None = None) -> str:
        """A few lines on what the scenario holds. ``layer_count`` is the number of layers kept
        after the Moho truncation (``VelocityModel1D.layer_count``)."""
        vm = self.velocity_model
        lines = [f"scenario: {self.name}" if self.name else "scenario:", f"  file:            {self.file}"]
        if self.description:
            lines.append(f"  description:     {self.description}")
        from ..sources.moment import moment_magnitude, segment_moments_dyn_cm, total_moment_dyn_cm

        if self.source_model_file is not None:
            lines.append(f"  slip model:      {self.source_model_file}")
        lines.append(f"  segments:        {len(self.segments)}")
        for k, (s, m0) in enumerate(zip(self.segments, segment_moments_dyn_cm(self.segments, vm))):
            label = f"{k + 1}" + (f" {s.name}" if s.name else "")
            lines.append(
                f"    {label}: {s.along_strike_count} along strike x {s.down_dip_count} down dip"
                f" = {s.slip.size} subfaults of {s.subfault_length_km:g} x {s.subfault_width_km:g} km;"
                f" strike {s.strike_deg:g}, dip {s.dip_deg:g}, rake {s.rake_deg:g}"
            )
            lines.append(f"    {' ' * len(label)}  seismic moment {m0:.4g} dyne·cm, Mw {moment_magnitude(m0):.2f}")
        lines.append(f"  subfaults:       {self.subfault_count}")
        m0 = total_moment_dyn_cm(self.segments, vm)
        lines.append(f"  seismic moment:  {m0:.4g} dyne·cm = {m0 * 1e-7:.4g} N·m (slip x rho beta^2 of the"
                     " subfault row's layer x area)")
        lines.append(f"  magnitude:       Mw {moment_magnitude(m0):.2f}")
        if self.event is not None:
            e = self.event
            lines.append(f"  event:           {e.name or '(no name)'}, origin time "
                         f"{e.origin_time or 'not given (records start at 1970-01-01T00:00:00Z)'}")
            lines.append(f"  hypocentre:      {e.latitude_deg:.4f}, {e.longitude_deg:.4f}, {e.depth_km:.2f} km deep")
        moho = vm.moho_depth_km()
        where = (
            f"Moho at {moho:g} km where vs reaches {vm.vs_moho_km_s:g} km/s"
            if moho is not None
            else f"no layer reaches vs_moho = {vm.vs_moho_km_s:g} km/s"
        )
        kept = f"{layer_count} after Moho truncation" if layer_count is not None else "before Moho truncation"
        lines.append(f"  layers:          {kept} ({vm.layers_given} given; {where})")
        lines.append(
            f"  record:          {self.record_samples} samples per record"
            f" ({self.record.duration_s:g} s at dt = {self.record.dt:g} s)"
        )
        lines.append(f"  stations:        {len(self.stations)}")
        lines.append(
            f"  pairs:           {self.estimated_pairs()} (subfault, ray) pairs = {self.active_subfault_count} subfaults"
            f" with slip x {len(self.path.rayset)} ray types x {len(self.stations)} stations"
        )
        lines.append(f"  scenario hash:   {self.content_hash()}")
        return "\n".join(lines)



def _segment_label(index: int, name: str) -> str:
    return f"[[segments]] #{index + 1}" + (f" ({name!r})" if name else "")

