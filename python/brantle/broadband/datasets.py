"""The merge of whole records files: brantle's high-frequency records with low-frequency ones
in any of the accepted forms, station by station, into a Dataset laid out like records.nc."""

from __future__ import annotations

import os
import warnings
from collections.abc import Iterator
from pathlib import Path
from typing import Any

import numpy as np
from scipy.signal import butter, sosfiltfilt

from ..errors import BroadbandError
from ..output import open_records, read_records, records_dataset, write_records
from ..stations import station_table_of
from .crossover import STATIONS_PER_BLOCK, MergeSettings, merge_arrays, resample_ratio, resampled
from .inputs import (
    LowFrequencyRecords,
    even_step_s,
    first_sentence,
    read_low_frequency,
    records_of_dataset,
    station_positions_deg,
    to_acceleration_cm_s2,
    unit_factor,
)

__all__ = ["broadband_attributes", "high_frequency_dt_s", "low_frequency_acceleration", "merge", "merged_blocks",
           "refuse_non_finite", "write_broadband"]

_BAND_ORDER = 8  # the cut at the low-frequency records' own band: flat (to 1e-4) up to half of it

FILTER_DESCRIPTION = ("Butterworth low-pass on the low-frequency records and high-pass on the high-frequency ones, "
                      "same corner and order, each run forward and backward (zero phase)")


def _high_frequency(hf: Any):
    """(Dataset, source) of the high-frequency records: a Dataset, or the path of a records file."""
    import xarray as xr

    if isinstance(hf, xr.Dataset):
        return hf, str(hf.attrs.get("source", hf.attrs.get("title", "high-frequency records")))
    path = Path(hf)
    if not path.exists():
        raise BroadbandError(f"{path}: no such high-frequency records file")
    try:
        return open_records(path), str(path)
    except (OSError, ValueError) as error:
        raise BroadbandError(f"{path}: not a readable records file ({first_sentence(error)}); expected brantle's "
                             "records.nc or records.zarr") from None


def as_low_frequency_records(lf: Any) -> LowFrequencyRecords:
    import xarray as xr

    if isinstance(lf, LowFrequencyRecords):
        return lf
    if isinstance(lf, xr.Dataset):
        source = str(lf.attrs.get("source", lf.attrs.get("title", "low-frequency Dataset")))
        return records_of_dataset(lf, source, default_units="cm/s^2")
    return read_low_frequency(lf)


def low_frequency_acceleration(lf: LowFrequencyRecords, hf_dt_s: float) -> tuple[np.ndarray, float]:
    """The records as acceleration in cm/s² resampled to ``hf_dt_s`` (band-limited), and the
    interval they are then sampled at (``hf_dt_s``, or ``lf.dt_s`` when they are kept as is
    because the intervals are equal)."""
    _, factor = unit_factor(lf.quantity, lf.units)
    if lf.quantity == "acceleration":
        return np.asarray(lf.data, dtype=np.float64) * factor, lf.dt_s  # merge_arrays resamples it
    # Differentiated on the fine sampling, where central differences are accurate well past the
    # crossover; then cut above the records' own band (0.9 of their Nyquist frequency), where
    # they carry only the resampling filter's residual images, which each derivative lifts by ω.
    fine = resampled(lf.data, lf.dt_s, hf_dt_s)
    up, down = resample_ratio(lf.dt_s, hf_dt_s, lf.data.shape[-1])
    dt = lf.dt_s * down / up
    acceleration = to_acceleration_cm_s2(fine, dt, lf.quantity, factor)
    if up > down:
        band = butter(_BAND_ORDER, 0.9 * 0.5 / lf.dt_s, "lowpass", fs=1.0 / dt, output="sos")
        acceleration = sosfiltfilt(band, acceleration, axis=-1)
    return acceleration, dt


def merge(hf: Any, lf: Any, crossover_hz: float = 1.0, order: int = 4):
    """Broadband records of the stations of ``hf``.

    Parameters
    ----------
    hf : xarray.Dataset or path
        brantle records (records.nc or its Dataset): acceleration in cm/s² from the origin time.
    lf : LowFrequencyRecords, xarray.Dataset or path
        Low-frequency records of (at least) the same stations, in any form
        :func:`brantle.broadband.read_low_frequency` reads; matched by station name or code
        and by component orientation, converted to acceleration in cm/s².
    crossover_hz : float
        Corner frequency of both filters, Hz.
    order : int
        Butterworth order of each pass (each is run twice, forward and backward).

    Returns
    -------
    xarray.Dataset
        Laid out like records.nc, with the high-frequency records' coordinates and
        attributes, its ``time`` from the origin to the later end of the two records, and the
        attributes ``broadband_crossover_hz``, ``broadband_filter_order``, ``broadband_filter``,
        ``high_frequency_source``, ``low_frequency_source``, ``low_frequency_start_s``,
        ``low_frequency_dt_s``, ``low_frequency_quantity`` and ``low_frequency_units``.
    """
    hf_ds, hf_source = _high_frequency(hf)
    try:
        return _merged(hf_ds, hf_source, lf, crossover_hz, order)
    finally:
        if hf_ds is not hf:  # opened here
            hf_ds.close()


def high_frequency_dt_s(hf_ds, source: str) -> float:
    """The sampling interval of brantle records in a Dataset, refusing records that are not
    one record per station from the origin time: the merge takes sample k at k dt_s s after the
    origin, so records starting later would be shifted against the low-frequency ones."""
    variable = hf_ds.data_vars.get("acceleration")
    if variable is None or set(variable.dims) != {"component", "station", "time"}:
        shown = "no acceleration" if variable is None else f"acceleration of dimensions {variable.dims}"
        hint = "; merge records of several realisations with merge_run" if "realisation" in hf_ds.dims else ""
        raise BroadbandError(f"{source}: {shown}; expected brantle records, acceleration of the dimensions "
                             f"(component, station, time){hint}")
    if hf_ds.sizes["station"] == 0:
        raise BroadbandError(f"{source}: holds no stations; expected records of at least one")
    said = hf_ds.attrs.get("dt_s")
    if "time" not in hf_ds.coords:
        if said is None:
            raise BroadbandError(f"{source}: neither a time coordinate nor a dt_s attribute says the sampling")
        return float(said)
    time = np.asarray(hf_ds["time"].values, dtype=np.float64)
    step = even_step_s(time, source)
    if abs(time[0]) > 1e-6 * step:
        raise BroadbandError(f"{source}: the records start {time[0]:g} s after the origin; expected records from "
                             "the origin time (time 0), as brantle writes them")
    if said is not None and not abs(float(said) - step) <= 1e-6 * step:
        raise BroadbandError(f"{source}: the attribute dt_s ({float(said):g} s) and the time coordinate (a step "
                             f"of {step:g} s) disagree; expected one sampling interval")
    return float(said) if said is not None else step


def refuse_non_finite(records: np.ndarray, names, first_row: int, source: str) -> None:
    """BroadbandError naming the first station whose records (3, n, n_time) hold a NaN or an
    infinity: through the filters it would spread over the whole broadband record."""
    bad = ~np.isfinite(records).all(axis=(0, 2))
    if bad.any():
        k = first_row + int(np.flatnonzero(bad)[0])
        raise BroadbandError(f"{source}: the records of station {str(names[k])!r} hold NaN or infinite samples"
                             + (f", and {int(bad.sum()) - 1} more station(s) too" if bad.sum() > 1 else "")
                             + "; expected finite acceleration (simulate them again)")


def _merged(hf_ds, hf_source: str, lf: Any, crossover_hz: float, order: int):
    if hf_ds.sizes.get("realisation") == 1:  # records.zarr keeps the dimension for a single realisation
        hf_ds = hf_ds.isel(realisation=0, drop=True)
    names = [str(s) for s in hf_ds["station"].values]
    low = as_low_frequency_records(lf)
    hf_dt = high_frequency_dt_s(hf_ds, hf_source)
    MergeSettings(float(crossover_hz), order).checked(hf_dt, low.dt_s)  # before any work
    low.check_scenario(hf_ds.attrs)
    matched = low.matched(names)
    hf_positions = station_positions_deg(hf_ds)
    if hf_positions is not None:
        matched.check_positions(hf_positions[:, 0], hf_positions[:, 1])
    hf_cm_s2 = np.asarray(hf_ds["acceleration"].transpose("component", "station", "time").values)
    refuse_non_finite(hf_cm_s2, names, 0, hf_source)
    blocks = []
    for start in range(0, len(names), STATIONS_PER_BLOCK):  # bounded float64 temporaries
        part = matched.take(slice(start, start + STATIONS_PER_BLOCK))
        lf_cm_s2, lf_dt = low_frequency_acceleration(part, hf_dt)
        blocks.append(merge_arrays(hf_cm_s2[:, start : start + STATIONS_PER_BLOCK], hf_dt, lf_cm_s2, lf_dt,
                                   matched.start_s, crossover_hz, order))
    merged = np.concatenate(blocks, axis=1)

    short = matched.shortfall(hf_cm_s2.shape[-1] * hf_dt)
    for note in [*matched.notes, *([short] if short else [])]:  # said as brantle merge notes them
        warnings.warn(note, stacklevel=3)  # not refused: records whose motion died away lose nothing
    stations = station_table_of(hf_ds)
    return records_dataset(stations, merged, broadband_attributes(hf_ds.attrs, hf_dt, hf_source, low, crossover_hz,
                                                                  order))


def broadband_attributes(hf_attributes, hf_dt_s: float, hf_source: str, low: LowFrequencyRecords,
                         crossover_hz: float, order: int) -> dict:
    """The attributes of broadband records: the high-frequency records' own, retitled, with
    the merge's provenance."""
    attributes = dict(hf_attributes)
    attributes.update({
        "title": f"brantle broadband records: {attributes.get('scenario_name', '')}".rstrip(": "),
        "dt_s": hf_dt_s,
        "broadband_crossover_hz": float(crossover_hz),
        "broadband_filter_order": int(order),
        "broadband_filter": FILTER_DESCRIPTION,
        "high_frequency_source": hf_source,
        "low_frequency_source": low.source,
        "low_frequency_start_s": float(low.start_s),
        "low_frequency_dt_s": float(low.dt_s),
        "low_frequency_quantity": low.quantity,
        "low_frequency_units": low.units,
    })
    return attributes


def merged_blocks(header, low: LowFrequencyRecords, crossover_hz: float, order: int,
                  stations_per_block: int = STATIONS_PER_BLOCK) -> Iterator[tuple[int, np.ndarray, np.ndarray]]:
    """(first row, high-frequency records, broadband records) of the records file ``header``
    (:func:`brantle.output.read_header`) a block of stations at a time, read as they are
    merged: memory stays bounded whatever the number of stations. ``low`` holds one record per
    row of the file, in its order."""
    hf_dt = float(header.attributes["dt_s"])
    for start in range(0, len(header.stations), stations_per_block):
        hf_block = read_records(header.path, start, start + stations_per_block)
        refuse_non_finite(hf_block, header.stations.name, start, str(header.path))
        lf_cm_s2, lf_dt = low_frequency_acceleration(low.take(slice(start, start + hf_block.shape[1])), hf_dt)
        yield start, hf_block, merge_arrays(hf_block, hf_dt, lf_cm_s2, lf_dt, low.start_s, crossover_hz, order)


def write_broadband(path: str | os.PathLike, merged) -> Path:
    """Write a merged Dataset as a records file, atomically."""
    return write_records(path, station_table_of(merged), merged["acceleration"].values, merged.attrs)
