"""The merge of whole records files: brantle's high-frequency records with low-frequency ones
in any of the accepted forms, station by station, into a Dataset laid out like records.nc."""

from __future__ import annotations

import os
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
    read_low_frequency,
    station_positions_deg,
    to_acceleration_cm_s2,
    unit_factor,
)

__all__ = ["broadband_attributes", "low_frequency_acceleration", "merge", "merged_blocks",
           "write_broadband"]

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
    return open_records(path), str(path)


def as_low_frequency_records(lf: Any) -> LowFrequencyRecords:
    import xarray as xr

    if isinstance(lf, LowFrequencyRecords):
        return lf
    if isinstance(lf, xr.Dataset):
        quantities = [q for q in ("acceleration", "velocity", "displacement") if q in lf.data_vars]
        if len(quantities) != 1:
            raise BroadbandError("the low-frequency Dataset must hold one of acceleration, velocity or displacement")
        variable = lf[quantities[0]].transpose("component", "station", "time")
        time = np.asarray(lf["time"].values, dtype=np.float64)
        return LowFrequencyRecords.from_arrays(
            variable.values, float(time[1] - time[0]), [str(s) for s in lf["station"].values], start_s=float(time[0]),
            units=str(variable.attrs.get("units", "cm/s^2")), quantity=quantities[0],
            components=[str(c) for c in lf["component"].values],
            source=str(lf.attrs.get("source", lf.attrs.get("title", "low-frequency Dataset"))),
            positions_deg=station_positions_deg(lf))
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


def _merged(hf_ds, hf_source: str, lf: Any, crossover_hz: float, order: int):
    names = [str(s) for s in hf_ds["station"].values]
    low = as_low_frequency_records(lf)
    time = np.asarray(hf_ds["time"].values, dtype=np.float64)
    hf_dt = float(hf_ds.attrs.get("dt_s", time[1] - time[0] if time.size > 1 else 0.0))
    MergeSettings(float(crossover_hz), order).checked(hf_dt, low.dt_s)  # before any work
    matched = low.matched(names)
    hf_positions = station_positions_deg(hf_ds)
    if hf_positions is not None:
        matched.check_positions(hf_positions[:, 0], hf_positions[:, 1])
    hf_cm_s2 = np.asarray(hf_ds["acceleration"].transpose("component", "station", "time").values)
    blocks = []
    for start in range(0, len(names), STATIONS_PER_BLOCK):  # bounded float64 temporaries
        part = matched.take(slice(start, start + STATIONS_PER_BLOCK))
        lf_cm_s2, lf_dt = low_frequency_acceleration(part, hf_dt)
        blocks.append(merge_arrays(hf_cm_s2[:, start : start + STATIONS_PER_BLOCK], hf_dt, lf_cm_s2, lf_dt,
                                   matched.start_s, crossover_hz, order))
    merged = np.concatenate(blocks, axis=1)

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
        lf_cm_s2, lf_dt = low_frequency_acceleration(low.take(slice(start, start + hf_block.shape[1])), hf_dt)
        yield start, hf_block, merge_arrays(hf_block, hf_dt, lf_cm_s2, lf_dt, low.start_s, crossover_hz, order)


def write_broadband(path: str | os.PathLike, merged) -> Path:
    """Write a merged Dataset as a records file, atomically."""
    return write_records(path, station_table_of(merged), merged["acceleration"].values, merged.attrs)
