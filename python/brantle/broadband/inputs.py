"""Low-frequency records as users have them: a NetCDF file laid out like brantle's records, a
miniSEED or SAC file (or a folder of them) read with ObsPy, or NumPy arrays.

Conventions
-----------
Components
    East, north and up, positive in those directions. They are recognised by their
    orientation: ``090``/``E``, ``000``/``N``, ``UP``/``Z`` (case ignored); a SEED channel code
    (``HNE``, ``BHZ``, ...) by its last letter. Any other orientation (``1``, ``2``, ``R``,
    ``T``) is refused: rotate such records to east, north and up first.
Stations
    Matched to the high-frequency records by name, or by the station code brantle writes
    for that name in miniSEED and SAC (at most five letters and digits).
Time
    Seconds after the origin time. For NetCDF the ``time`` coordinate says it; for miniSEED
    and SAC the first sample's time stamp minus the origin time given (brantle's own
    streams start at 1970-01-01T00:00:00, the default); NumPy arrays give ``start_s``.
Quantity and units
    Displacement (``m`` or ``cm``), velocity (``m/s`` or ``cm/s``) or acceleration
    (``m/s^2`` or ``cm/s^2``; also written ``m/s**2``, ``m/s2`` or ``gal``). Records are scaled to
    cm, then differentiated once (velocity) or twice (displacement) on the high-frequency
    sampling, after resampling, by second-order central differences (whose gain error at
    frequency f is about (2π f dt)²/6 per derivative: 0.007 % at 1 Hz and dt = 0.01 s), giving
    acceleration in cm/s².
"""

from __future__ import annotations

import dataclasses
import math
import os
import re
from collections.abc import Mapping, Sequence
from dataclasses import dataclass
from pathlib import Path
from typing import Any

import numpy as np

from .._files import not_a_file
from ..errors import BroadbandError
from ..geometry import distance_azimuth
from .streams import STREAM_SUFFIXES, cut_to_the_shortest, read_traces, stream_units

__all__ = [
    "LowFrequencyRecords",
    "QUANTITIES",
    "component_index",
    "even_step_s",
    "read_low_frequency",
    "records_of_dataset",
    "station_positions_deg",
    "to_acceleration_cm_s2",
    "unit_factor",
]

QUANTITIES = ("displacement", "velocity", "acceleration")
#: Units accepted for each quantity, with their factor to cm, cm/s or cm/s².
_UNITS = {
    "displacement": {"m": 100.0, "cm": 1.0},
    "velocity": {"m/s": 100.0, "cm/s": 1.0},
    "acceleration": {"m/s^2": 100.0, "cm/s^2": 1.0, "gal": 1.0},
}
_DERIVATIVES = {"displacement": 2, "velocity": 1, "acceleration": 0}
_ORIENTATIONS = {"090": 0, "E": 0, "000": 1, "N": 1, "UP": 2, "Z": 2}
_NAMES = ("east (090)", "north (000)", "up")
#: Sampling intervals of low-frequency records, s: finer than any recorder, coarser than any
#: record that still holds frequencies worth merging.
DT_RANGE_S = (1e-4, 100.0)
#: The largest sample accepted, in cm, cm/s or cm/s² (after the units' factor): ten thousand g,
#: or a hundred kilometres. Anything larger is a corrupt file, and would overflow in the merge.
MAX_SAMPLE = 1e7
#: How far a station of the low-frequency records may lie from the high-frequency station of
#: its name: far above the rounding of coordinates in files (a metre at 1e-5 degrees), far
#: below the distance at which the long periods of the two places differ.
POSITION_TOLERANCE_KM = 0.1


def _normalised_units(units: str) -> str:
    text = re.sub(r"\s+", "", str(units)).lower().replace("**", "^").replace("/s/s", "/s^2")
    return re.sub(r"/s2$", "/s^2", text)


def unit_factor(quantity: str | None, units: str) -> tuple[str, float]:
    """(quantity, factor to cm-based units) of records in ``units``; the quantity is inferred
    from the units when None. BroadbandError for unknown units or a mismatch."""
    key = _normalised_units(units)
    found = [(q, table[key]) for q, table in _UNITS.items() if key in table]
    accepted = "; ".join(f"{q}: {', '.join(table)}" for q, table in _UNITS.items())
    if quantity is not None and quantity not in QUANTITIES:
        raise BroadbandError(f"unknown quantity {quantity!r}; expected one of {', '.join(QUANTITIES)}")
    if not found:
        raise BroadbandError(f"unknown units {units!r} for the low-frequency records; expected {accepted}")
    q, factor = found[0]
    if quantity is not None and quantity != q:
        raise BroadbandError(f"units {units!r} are units of {q}, not of {quantity}; expected for {quantity}: "
                             f"{', '.join(_UNITS[quantity])}")
    return q, factor


def component_index(label: str) -> int:
    """0, 1, 2 for the east, north and up component named ``label``; BroadbandError for any
    other orientation."""
    text = str(label).strip().upper()
    if text not in _ORIENTATIONS and len(text) == 3 and text[-1] in "ENZ":
        text = text[-1]  # a SEED channel code: its last letter is the orientation
    if text not in _ORIENTATIONS:
        raise BroadbandError(f"unknown component {label!r}: expected an east, north or up component "
                             "(090/E, 000/N, UP/Z, or a channel code ending in E, N or Z); rotate other orientations first")
    return _ORIENTATIONS[text]


def to_acceleration_cm_s2(records: np.ndarray, dt_s: float, quantity: str, factor: float) -> np.ndarray:
    """Records of ``quantity`` (times ``factor`` in cm-based units), time last, as acceleration
    in cm/s² by central differences (one-sided at the ends)."""
    out = np.asarray(records, dtype=np.float64) * factor
    for _ in range(_DERIVATIVES[quantity]):
        out = np.gradient(out, dt_s, axis=-1)
    return out


@dataclass(frozen=True, eq=False)
class LowFrequencyRecords:
    """Low-frequency records of some stations, components ordered east, north, up.

    ``data`` is shaped (3, n_station, n_time) in ``units`` of ``quantity``; sample k is at
    ``start_s + k * dt_s`` s after the origin time; ``source`` says where they came from."""

    stations: tuple[str, ...]
    data: np.ndarray
    dt_s: float
    start_s: float
    quantity: str
    units: str
    source: str
    #: (latitude, longitude) of each station in degrees when the file says them, else None.
    positions_deg: np.ndarray | None = None
    #: The ``scenario_hash`` of the scenario brantle computed them for (brantle lowfreq), else None.
    scenario_hash: str | None = None
    #: What reading them left out, for the merge to say (as it says of records ending early).
    notes: tuple[str, ...] = ()

    def __post_init__(self) -> None:
        data = np.asarray(self.data)
        if data.dtype.kind not in "fiu":
            kind = "complex" if data.dtype.kind == "c" else f"of dtype {data.dtype}"
            raise BroadbandError(f"{self.source}: data: expected real numbers, got samples {kind}")
        if data.ndim != 3 or data.shape[0] != 3 or data.shape[1] != len(self.stations):
            raise BroadbandError(f"{self.source}: low-frequency records must be shaped (3 components, "
                                 f"{len(self.stations)} stations, time); got {data.shape}")
        if data.shape[2] < 2:
            raise BroadbandError(f"{self.source}: data: expected records of at least two samples, got {data.shape[2]}")
        low, high = DT_RANGE_S
        if not (math.isfinite(self.dt_s) and low <= self.dt_s <= high):
            raise BroadbandError(f"{self.source}: dt_s: expected a sampling interval from {low:g} to {high:g} s, "
                                 f"got {self.dt_s!r}")
        if not (math.isfinite(self.start_s) and abs(self.start_s) <= 1e6):
            raise BroadbandError(f"{self.source}: start_s: expected a time from -1e6 to 1e6 s after the origin, "
                                 f"got {self.start_s!r}")
        if not np.isfinite(data).all():
            raise BroadbandError(f"{self.source}: the low-frequency records hold NaN or infinite samples")
        _, factor = unit_factor(self.quantity, self.units)  # refuses unknown units early
        largest = float(np.abs(data).max()) * factor if data.size else 0.0
        if not largest <= MAX_SAMPLE:
            raise BroadbandError(f"{self.source}: data: a sample of {largest:.3g} in cm-based units ({self.units}) "
                                 f"is beyond any ground motion (at most {MAX_SAMPLE:g})")

    @classmethod
    def from_arrays(cls, data: np.ndarray, dt_s: float, stations: Sequence[str], *, start_s: float = 0.0,
                    units: str = "cm/s^2", quantity: str | None = None,
                    components: Sequence[str] = ("090", "000", "UP"), source: str = "arrays",
                    positions_deg: np.ndarray | None = None, scenario_hash: str | None = None,
                    notes: tuple[str, ...] = ()) -> LowFrequencyRecords:
        """From an array (n_component, n_station, n_time) whose components are named by
        ``components``, in any order; ``positions_deg`` (n_station, 2) are the stations'
        latitudes and longitudes when known."""
        data = np.asarray(data)
        if data.dtype.kind not in "fiu":
            kind = "complex" if data.dtype.kind == "c" else f"of dtype {data.dtype}"
            raise BroadbandError(f"{source}: data: expected real numbers, got samples {kind}")
        data = data.astype(np.float64)
        if data.ndim != 3 or data.shape[0] != len(components):
            raise BroadbandError(f"{source}: expected an array (components {tuple(components)}, stations, time); "
                                 f"got shape {data.shape}")
        order = _component_order(components, source)
        quantity, _ = unit_factor(quantity, units)
        seen: dict[str, int] = {}
        for k, name in enumerate(str(s) for s in stations):
            if name in seen:
                raise BroadbandError(f"{source}: stations: {name!r} appears twice (entries {seen[name] + 1} and "
                                     f"{k + 1}); each station needs one set of records")
            seen[name] = k
        if positions_deg is not None:
            positions_deg = np.asarray(positions_deg, dtype=np.float64).reshape(-1, 2)
        return cls(tuple(str(s) for s in stations), data[order], float(dt_s), float(start_s), quantity,
                   str(units), source, positions_deg, scenario_hash, tuple(notes))

    def shortfall(self, end_s: float) -> str | None:
        """A note when these records end before ``end_s`` s after the origin (where the
        high-frequency records end): the merged records hold no low frequencies after them.
        Not refused: records whose motion has died away by then lose nothing."""
        mine = self.start_s + self.data.shape[2] * self.dt_s
        if mine < end_s - self.dt_s:
            return (f"{self.source}: the low-frequency records end {mine:g} s after the origin, before the "
                    f"high-frequency ones ({end_s:g} s): the broadband records hold no low frequencies after {mine:g} s")
        return None

    def take(self, stations: slice) -> LowFrequencyRecords:
        """The records of a slice of the stations."""
        positions = None if self.positions_deg is None else self.positions_deg[stations]
        return dataclasses.replace(self, stations=self.stations[stations], data=self.data[:, stations],
                                   positions_deg=positions)

    def check_scenario(self, hf_attributes: Mapping[str, Any]) -> None:
        """Refuse records brantle computed for another scenario than the high-frequency ones
        (another source, crust or record parameters: the hash leaves the stations out); records
        that do not say theirs are not checked."""
        theirs = hf_attributes.get("scenario_hash")
        if self.scenario_hash and theirs and str(theirs) != self.scenario_hash:
            raise BroadbandError(
                f"{self.source}: low-frequency records of another scenario (scenario_hash {self.scenario_hash[:12]}...) "
                f"than the high-frequency ones ({str(theirs)[:12]}...); expected records of the same earthquake: "
                "compute them again with brantle lowfreq SCENARIO --out OUT")

    def check_positions(self, latitude_deg: Sequence[float] | np.ndarray, longitude_deg: Sequence[float] | np.ndarray) -> None:
        """Refuse records of stations that share a name with the high-frequency ones (given
        here in the same order) but lie elsewhere: records of another station set, whose merge
        would give each station the long periods of another place. Nothing is checked when
        the file does not say where its stations are."""
        if self.positions_deg is None:
            return
        theirs = np.column_stack([np.asarray(latitude_deg, dtype=np.float64),
                                  np.asarray(longitude_deg, dtype=np.float64)])
        apart_km, _ = distance_azimuth(self.positions_deg[:, 0], self.positions_deg[:, 1], theirs[:, 0], theirs[:, 1])
        known = np.isfinite(self.positions_deg).all(axis=1)  # a file may leave some unsaid
        far = np.flatnonzero(known & ~(apart_km <= POSITION_TOLERANCE_KM))
        if far.size:
            k = int(far[0])
            (lat, lon), (hf_lat, hf_lon) = self.positions_deg[k], theirs[k]
            raise BroadbandError(
                f"{self.source}: station {self.stations[k]!r} lies at {lat:.5f}, {lon:.5f}, {apart_km[k]:.3g} km from "
                f"the station of that name in the high-frequency records ({hf_lat:.5f}, {hf_lon:.5f})"
                + (f", and {far.size - 1} more station(s) too" if far.size > 1 else "")
                + f"; expected low-frequency records of the same stations (within {POSITION_TOLERANCE_KM:g} km)")

    def matched(self, names: Sequence[str]) -> LowFrequencyRecords:
        """These records reordered to the stations ``names`` (the high-frequency ones);
        BroadbandError naming those that have none."""
        if not self.stations:
            raise BroadbandError(f"{self.source}: holds no stations; expected low-frequency records of the "
                                 f"{len(names)} stations of the high-frequency ones")
        index = _station_index(self.stations, names)
        missing = [name for name, k in zip(names, index) if k is None]
        if missing:
            shown = ", ".join(repr(n) for n in missing[:8]) + (f" and {len(missing) - 8} more" if len(missing) > 8 else "")
            raise BroadbandError(f"{self.source}: no low-frequency records for {len(missing)} of the {len(names)} "
                                 f"stations: {shown}; stations are matched by name or station code")
        rows = [k for k in index if k is not None]  # every one, as just checked
        positions = None if self.positions_deg is None else self.positions_deg[rows]
        return dataclasses.replace(self, stations=tuple(names), data=self.data[:, rows], positions_deg=positions)


def _component_order(labels: Sequence[str], source: str) -> list[int]:
    where: dict[int, int] = {}
    for position, label in enumerate(labels):
        k = component_index(label)
        if k in where:
            raise BroadbandError(f"{source}: two {_NAMES[k]} components ({labels[where[k]]!r} and {label!r})")
        where[k] = position
    missing = [_NAMES[k] for k in range(3) if k not in where]
    if missing:
        raise BroadbandError(f"{source}: no {' and no '.join(missing)} component; all three are needed")
    return [where[k] for k in range(3)]


def _station_index(have: Sequence[str], names: Sequence[str]) -> list[int | None]:
    """Index in ``have`` of each of ``names``: the same name, else the code brantle gives the
    name in miniSEED and SAC files."""
    by_name = {str(s): k for k, s in enumerate(have)}
    index: list[int | None] = [by_name.get(str(n)) for n in names]
    if any(k is None for k in index):
        # Codes of the distinct names: every realisation of a station repeats its name.
        distinct = list(dict.fromkeys(str(n) for n in names))
        code_of = dict(zip(distinct, _station_codes(distinct)))
        index = [k if k is not None else by_name.get(code_of[str(n)]) for k, n in zip(index, names)]
    return index


def _station_codes(names: list[str]) -> list[str]:
    try:
        from ..obspy_io import station_codes
    except ImportError:  # without ObsPy there are no stream files, so no codes to match
        return names
    return station_codes(names)


# ------------------------------------------------------------------------------- readers


def read_low_frequency(path: str | os.PathLike, *, quantity: str | None = None, units: str | None = None,
                       origin_time: Any = None) -> LowFrequencyRecords:
    """Low-frequency records from ``path``, by its kind:

    ``*.nc``
        Dimensions ``component``, ``station``, ``time``; one data variable ``acceleration``,
        ``velocity`` or ``displacement`` with a ``units`` attribute; coordinates ``component``
        (090/000/UP or E/N/Z), ``station`` (names) and ``time`` (s after the origin, evenly spaced).
    ``*.mseed``, ``*.sac`` or a folder of them
        Traces read with ObsPy, grouped by station code and component (the channel's last
        letter). ``origin_time`` (anything ObsPy's UTCDateTime reads; default
        1970-01-01T00:00:00, where brantle's streams start) is subtracted from the time
        stamps; all traces must share one sampling interval and start time. ``units`` is
        needed for miniSEED, which cannot say; for SAC it defaults to what ``kuser0`` says
        (where brantle writes its units).
    ``*.npz``
        Arrays ``data`` (3, n_station, n_time), ``dt_s``, ``stations``, and optionally
        ``start_s``, ``components`` and ``units``.

    ``quantity`` and ``units`` override what the file says.
    """
    path = Path(path)
    if not path.exists():
        raise BroadbandError(f"{path}: no such low-frequency file or folder")
    suffix = path.suffix.lower()
    if suffix == ".zarr":
        raise BroadbandError(f"{path}: a Zarr store, which brantle does not read low-frequency records from; "
                             "expected .nc, .npz, .mseed or .sac, or a folder of miniSEED or SAC files")
    kind = not_a_file(path)
    if kind is not None and (suffix in (".nc", ".npz") or kind != "a folder"):
        raise BroadbandError(f"{path}: {kind}, not a low-frequency file (or a folder of miniSEED or SAC files)")
    if suffix == ".nc":
        return _read_netcdf(path, quantity, units)
    if suffix == ".npz":
        return _read_npz(path, quantity, units)
    if path.is_dir() or suffix in STREAM_SUFFIXES:
        return _read_streams(path, quantity, units, origin_time)
    raise BroadbandError(f"{path}: unknown kind of low-frequency file; expected .nc, .npz, .mseed or .sac, "
                         "or a folder of miniSEED or SAC files")


def _read_netcdf(path: Path, quantity: str | None, units: str | None) -> LowFrequencyRecords:
    import xarray as xr

    if path.stat().st_size == 0:
        raise BroadbandError(f"{path}: an empty file; expected low-frequency records in NetCDF")
    try:
        ds = xr.open_dataset(path)
    except (OSError, ValueError) as error:
        raise BroadbandError(f"{path}: not a readable NetCDF file ({first_sentence(error)})") from None
    with ds:
        return records_of_dataset(ds, str(path), quantity, units)


def records_of_dataset(ds: Any, source: str, quantity: str | None = None, units: str | None = None,
                       default_units: str = "") -> LowFrequencyRecords:
    """The low-frequency records of an xarray Dataset laid out as ``*.nc`` files are (see
    :func:`read_low_frequency`); their units are ``units``, else the variable's, else
    ``default_units``."""
    names = [q for q in QUANTITIES if q in ds.data_vars] if quantity is None else [quantity]
    if len(names) != 1 or names[0] not in ds.data_vars:
        raise BroadbandError(f"{source}: expected one data variable named displacement, velocity or acceleration; "
                             f"found {', '.join(map(str, ds.data_vars)) or 'none'}")
    variable = ds[names[0]]
    if set(variable.dims) != {"component", "station", "time"}:
        raise BroadbandError(f"{source}: {names[0]} must have the dimensions component, station and time; "
                             f"has {variable.dims}")
    missing = [key for key in ("component", "station", "time") if key not in ds.coords]
    if missing:
        raise BroadbandError(f"{source}: no {' and no '.join(missing)} coordinate; expected the components' "
                             "orientations, the stations' names and the time in s after the origin")
    data = variable.transpose("component", "station", "time").values
    time = ds["time"].values  # xarray decodes times with units "seconds since DATE" to dates
    if time.dtype.kind == "M":
        raise BroadbandError(f"{source}: the time coordinate holds dates; expected seconds after the origin time")
    time = time / np.timedelta64(1, "s") if time.dtype.kind == "m" else np.asarray(time, dtype=np.float64)
    dt = even_step_s(time, source)
    hash_said = ds.attrs.get("scenario_hash")
    return LowFrequencyRecords.from_arrays(
        data, dt, [str(s) for s in ds["station"].values], start_s=float(time[0]),
        units=units or str(variable.attrs.get("units", default_units)), quantity=names[0],
        components=[str(c) for c in ds["component"].values], source=source,
        positions_deg=station_positions_deg(ds), scenario_hash=None if hash_said is None else str(hash_said))


def station_positions_deg(ds: Any) -> np.ndarray | None:
    """(n_station, 2) latitudes and longitudes of a records Dataset's stations, from its
    ``latitude_deg`` and ``longitude_deg`` coordinates (as brantle writes them); None without
    them."""
    if not all(key in ds.coords and ds[key].dims == ("station",) for key in ("latitude_deg", "longitude_deg")):
        return None
    return np.column_stack([np.asarray(ds["latitude_deg"].values, dtype=np.float64),
                            np.asarray(ds["longitude_deg"].values, dtype=np.float64)])


def first_sentence(error: BaseException) -> str:
    """The first sentence of an error's message: the libraries' advice and links that follow
    it would break a one-line message."""
    text = str(error).strip().splitlines()[0] if str(error).strip() else type(error).__name__
    return text.split(". ", 1)[0].rstrip(".:")


def even_step_s(time: np.ndarray, source: str | Path) -> float:
    """The step of an evenly spaced, increasing time coordinate; BroadbandError otherwise."""
    if time.size < 2:
        raise BroadbandError(f"{source}: the time coordinate needs at least two samples, has {time.size}")
    steps = np.diff(time)
    dt = float(steps.mean())
    if not dt > 0 or np.abs(steps - dt).max() > 1e-6 * max(dt, abs(time).max()):
        raise BroadbandError(f"{source}: the time coordinate must be evenly spaced and increasing")
    return dt


def _read_npz(path: Path, quantity: str | None, units: str | None) -> LowFrequencyRecords:
    try:
        with np.load(path, allow_pickle=False) as arrays:
            if not hasattr(arrays, "files"):
                raise ValueError("a single .npy array, not an archive of named arrays")
            found = dict(arrays)
    except MemoryError:
        raise BroadbandError(f"{path}: too large to read into memory") from None
    except Exception as error:  # noqa: BLE001 -- zipfile, zlib and numpy raise many kinds for a damaged archive
        raise BroadbandError(f"{path}: not a readable .npz file ({type(error).__name__}: {error})") from None
    missing = [key for key in ("data", "dt_s", "stations") if key not in found]
    if missing:
        raise BroadbandError(f"{path}: missing array(s) {', '.join(missing)}; expected data, dt_s, stations "
                             "and optionally start_s, components, units")

    def number(key: str, default: float) -> float:
        value = found.get(key, np.float64(default))
        if value.ndim != 0 or value.dtype.kind not in "fiu":
            raise BroadbandError(f"{path}: {key}: expected one real number, got an array of dtype {value.dtype} "
                                 f"and shape {value.shape}")
        return float(value)

    def texts(key: str, default: tuple[str, ...] | None = None) -> list[str]:
        value = found.get(key)
        if value is None and default is not None:
            return list(default)
        if value is None or value.ndim != 1 or value.dtype.kind not in "US":
            shown = "nothing" if value is None else f"an array of dtype {value.dtype} and shape {value.shape}"
            raise BroadbandError(f"{path}: {key}: expected a one-dimensional array of text, got {shown}")
        return [str(s) for s in value]

    given_units = found.get("units")
    if given_units is not None and (given_units.ndim != 0 or given_units.dtype.kind not in "US"):
        raise BroadbandError(f"{path}: units: expected one text such as 'cm/s^2', got an array of dtype "
                             f"{given_units.dtype} and shape {given_units.shape}")
    return LowFrequencyRecords.from_arrays(
        found["data"], number("dt_s", math.nan), texts("stations"),
        start_s=number("start_s", 0.0), units=units or (str(given_units) if given_units is not None else "cm/s^2"),
        quantity=quantity, components=texts("components", ("090", "000", "UP")), source=str(path))


def _read_streams(path: Path, quantity: str | None, units: str | None, origin_time: Any) -> LowFrequencyRecords:
    stream, origin = read_traces(path, origin_time)
    units = units or stream_units(stream, path)
    dts = {round(tr.stats.delta, 9) for tr in stream}
    starts = {round(float(tr.stats.starttime - origin), 6) for tr in stream}
    if len(dts) != 1 or len(starts) != 1:
        raise BroadbandError(f"{path}: every trace must have the same sampling interval and start time; found "
                             f"intervals {sorted(dts)} s and starts {sorted(starts)} s after the origin")
    stations = list(dict.fromkeys(tr.stats.station for tr in stream))
    n_time = min(tr.stats.npts for tr in stream)
    data = np.zeros((3, len(stations), n_time))
    seen = np.zeros((3, len(stations)), dtype=bool)
    for tr in stream:
        k, s = component_index(tr.stats.channel or tr.stats.component), stations.index(tr.stats.station)
        if seen[k, s]:
            raise BroadbandError(f"{path}: two {_NAMES[k]} traces of station {tr.stats.station!r}; merge gaps first")
        data[k, s], seen[k, s] = tr.data[:n_time], True
    if not seen.all():
        k, s = np.argwhere(~seen)[0]
        raise BroadbandError(f"{path}: station {stations[s]!r} has no {_NAMES[k]} trace; all three are needed")
    dt, start = dts.pop(), starts.pop()
    cut = cut_to_the_shortest(stream, str(path), start, dt)
    return LowFrequencyRecords.from_arrays(data, dt, stations, start_s=start, units=units, quantity=quantity,
                                           source=str(path), notes=(cut,) if cut else ())
