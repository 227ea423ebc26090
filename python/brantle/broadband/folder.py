"""``brantle merge``: the records of a run folder merged with low-frequency records into
``broadband.nc``, with its intensity measures and figures beside it."""

from __future__ import annotations

import os
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

import numpy as np

from .combine import low_frequency_acceleration, merge, write_broadband
from .inputs import read_low_frequency
from .merge import BroadbandError

__all__ = ["BROADBAND_FILE", "INTENSITY_FILE", "MergeResult", "merge_run"]

BROADBAND_FILE = "broadband.nc"
INTENSITY_FILE = "broadband_intensity_measures.csv"
SPECTRA_FIGURE = "broadband_spectra.png"
RECORDS_FIGURE = "broadband_records.png"


@dataclass
class MergeResult:
    broadband_file: Path
    stations: int
    files: list[Path] = field(default_factory=list)  # tables and figures besides broadband.nc
    notes: list[str] = field(default_factory=list)  # what was skipped, and why


def merge_run(out_dir: str | os.PathLike, lf: Any, *, crossover_hz: float = 1.0, order: int = 4,
              quantity: str | None = None, units: str | None = None, origin_time: Any = None,
              intensity: bool = True, plots: bool = True) -> MergeResult:
    """Merge ``OUT/records.nc`` with the low-frequency records ``lf`` (a path, read with
    ``quantity``, ``units`` and ``origin_time`` as :func:`read_low_frequency` says, or
    records already read) and write ``OUT/broadband.nc``; then, unless turned off, its
    intensity measures (``broadband_intensity_measures.csv``), the comparison with
    ground-motion models where available, and the figures ``broadband_spectra.png`` and
    ``broadband_records.png``."""
    from ..output import RECORDS_FILE, open_records

    folder = Path(out_dir)
    records_file = folder / RECORDS_FILE
    if not records_file.is_file():
        raise BroadbandError(f"{folder}: no {RECORDS_FILE} here; run the scenario into this folder first "
                             "(brantle run SCENARIO --out DIR)")
    if not hasattr(lf, "data"):
        lf = read_low_frequency(lf, quantity=quantity, units=units, origin_time=origin_time)
    with open_records(records_file) as hf:
        hf.load()
    merged = merge(hf, lf, crossover_hz, order)
    result = MergeResult(write_broadband(folder / BROADBAND_FILE, merged), merged.sizes["station"])

    measures = None
    if intensity:
        try:
            measures = _write_intensity(folder, merged, result)
        except ImportError as error:
            result.notes.append(f"no intensity measures: {error.name or error} is not installed "
                                "(pip install 'brantle[intensity]')")
    result.files += validate_broadband(folder, merged, measures)
    if plots:
        try:
            result.files += _figures(folder, hf, lf, merged)
        except ImportError as error:
            result.notes.append(f"no figures: {error.name or error} is not installed (pip install 'brantle[demo]')")
    return result


def _write_intensity(folder: Path, merged, result: MergeResult):
    from ..intensity import intensity_measures, write_intensity_csv

    measures = intensity_measures(merged["acceleration"].values, float(merged.attrs["dt_s"]))
    result.files.append(write_intensity_csv(folder / INTENSITY_FILE, [str(s) for s in merged["station"].values],
                                            merged["distance_km"].values, measures))
    return measures


def validate_broadband(folder: Path, merged, measures) -> list[Path]:
    """Compare the broadband intensity measures with ground-motion models and write what the
    comparison gives. Nothing yet: the comparison is not part of the package so far; the
    files it writes will be returned here."""
    return []


def _figures(folder: Path, hf, lf, merged) -> list[Path]:
    from ..plots import pick_near_middle_far, save_figure
    from .plots import plot_broadband_records, plot_broadband_spectra

    names = [str(s) for s in merged["station"].values]
    picks = pick_near_middle_far(np.asarray(merged["distance_km"].values))
    picked_names = [names[k] for k in picks]
    dt = float(merged.attrs["dt_s"])
    hf_picked = np.asarray(hf["acceleration"].transpose("component", "station", "time").values)[:, picks]
    lf_picked, lf_dt = low_frequency_acceleration(lf.matched(picked_names), dt)
    bb_picked = np.asarray(merged["acceleration"].values)[:, picks]
    distances = np.asarray(merged["distance_km"].values)[picks]
    crossover = float(merged.attrs["broadband_crossover_hz"])
    traces = (hf_picked, dt, 0.0), (lf_picked, lf_dt, lf.start_s), (bb_picked, dt, 0.0)
    return [
        save_figure(folder / SPECTRA_FIGURE, plot_broadband_spectra(traces, crossover, picked_names, distances)),
        save_figure(folder / RECORDS_FIGURE, plot_broadband_records(traces, crossover, picked_names, distances)),
    ]
