"""``brantle merge``: the records of a run folder merged with low-frequency records into
``broadband.nc``, with its intensity measures, their validation and figures beside it.

    OUT/broadband.nc                         laid out like records.nc, its distance metrics too
    OUT/broadband_intensity_measures.csv     the columns of the run's intensity table
    OUT/broadband_intensity_statistics.csv   over realisations (N > 1 only)
    OUT/broadband_validation/                as validation/, for the broadband records, with
                                             residual_by_period_halves.png and .csv: each half
                                             and the broadband records against period
    OUT/broadband_spectra.png, broadband_records.png

Stations go through in blocks, read from records.nc and written to broadband.nc as they are
merged, so memory stays bounded whatever the number of stations; the low-frequency records,
sampled far more coarsely, are read whole.
"""

from __future__ import annotations

import os
from collections.abc import Iterator
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

import numpy as np

from .._files import remove_temporaries
from ..distances import DISTANCE_COLUMNS
from ..errors import BroadbandError, ScenarioError, StudyError, not_installed
from ..event import event_summary
from ..figure_render import rendering_beside
from ..intensity import IntensityMeasures, intensity_measures, intensity_table, write_intensity_csv
from ..markers import PROGRESS_DIR, RUN_FILE
from ..output import RECORDS_FILE, read_header, read_station_coordinates, write_records_blocks
from ..plots import pick_near_middle_far, save_figure
from ..run_folder import OutputFolder
from ..stations import split_record_name
from ..study import INTENSITY_FILE as RUN_INTENSITY_FILE
from ..study import (
    VALIDATION_DIR,
    realisations_of,
    records_in,
    run_scenario_of,
    station_columns,
    study_files,
    study_products,
    with_vs30_of,
)
from .crossover import STATIONS_PER_BLOCK, MergeSettings
from .datasets import as_low_frequency_records, broadband_attributes, low_frequency_acceleration, merged_blocks
from .halves import HALVES_FIGURE, HALVES_TABLE, halves_products, low_frequency_measures
from .inputs import LowFrequencyRecords, read_low_frequency
from .plots import plot_broadband_records, plot_broadband_spectra

__all__ = ["BROADBAND_FILE", "INTENSITY_FILE", "PREFIX", "MergeResult", "merge_run"]

BROADBAND_FILE = "broadband.nc"
PREFIX = "broadband_"  # of the study products of the broadband records
INTENSITY_FILE = PREFIX + "intensity_measures.csv"
SPECTRA_FIGURE = "broadband_spectra.png"
RECORDS_FIGURE = "broadband_records.png"


@dataclass
class MergeResult:
    broadband_file: Path
    stations: int  # stations merged, each with every realisation of its records
    files: list[Path] = field(default_factory=list)  # tables and figures besides broadband.nc
    notes: list[str] = field(default_factory=list)  # what was skipped, and why


@dataclass
class _Products:
    """What the blocks leave behind for the products: intensity measures and picked records."""
    picks: list[int]
    measures: list = field(default_factory=list)
    hf_picked: dict[int, np.ndarray] = field(default_factory=dict)
    bb_picked: dict[int, np.ndarray] = field(default_factory=dict)


def merge_run(out_dir: str | os.PathLike, lf: Any, *, crossover_hz: float = 1.0, order: int = 4,
              quantity: str | None = None, units: str | None = None, origin_time: Any = None,
              intensity: bool = True, plots: bool = True, validate: bool = True,
              stations_per_block: int = STATIONS_PER_BLOCK) -> MergeResult:
    """Merge ``OUT/records.nc`` with the low-frequency records ``lf`` (a path, read with
    ``quantity``, ``units`` and ``origin_time`` as :func:`read_low_frequency` says, or
    records already read) and write ``OUT/broadband.nc``, ``stations_per_block`` stations at a
    time; then, unless turned off, its intensity measures, their validation against
    ground-motion models (when the run's scenario can be found) and the figures."""
    folder = Path(out_dir)
    if folder.is_file():
        raise BroadbandError(f"{folder}: a file; expected the run's output folder, which holds {RECORDS_FILE}")
    records_file = records_in(folder)  # records.nc, or records.zarr the workers wrote
    if not records_file.exists():
        if (folder / PROGRESS_DIR / RUN_FILE).is_file():
            raise BroadbandError(f"{folder}: the run kept no records (--records none), so there is nothing to merge; "
                                 "run the scenario again with --records netcdf or zarr")
        raise BroadbandError(f"{folder}: no {RECORDS_FILE} here; run the scenario into this folder first "
                             "(brantle run SCENARIO --out DIR)")
    if stations_per_block < 1:
        raise ValueError(f"stations_per_block must be at least 1; got {stations_per_block}")
    if isinstance(lf, (str, os.PathLike)):
        lf = read_low_frequency(lf, quantity=quantity, units=units, origin_time=origin_time)
    lf = as_low_frequency_records(lf)  # a Dataset or records already read
    header = read_header(records_file)
    if len(header.stations) == 0 or header.n_time < 2:
        raise BroadbandError(f"{records_file}: holds {len(header.stations)} stations of {header.n_time} samples; "
                             "expected records of at least one station and two samples: run the scenario again")
    realisations = realisations_of(records_file)
    rows = [str(n) for n in header.stations.name]
    # Every realisation of a station takes the station's low-frequency record.
    stations = [split_record_name(n)[0] for n in rows] if realisations > 1 else rows
    hf_dt = float(header.attributes["dt_s"])
    lf_end_s = lf.start_s + lf.data.shape[-1] * lf.dt_s
    MergeSettings(float(crossover_hz), order).checked(hf_dt, lf.dt_s).check_span(
        max(header.n_time * hf_dt, lf_end_s))  # before any work
    lf.check_scenario(header.attributes)
    matched = lf.matched(stations)
    matched.check_positions(header.stations.latitude_deg, header.stations.longitude_deg)
    short = matched.shortfall(header.n_time * hf_dt)
    scenario, note = _scenario_of(folder, header, realisations) if intensity else (None, None)
    planned = _planned_files(folder, scenario, realisations, intensity, plots, validate)
    # Under the folder's lock, entered in its manifest before they are written: a file in their
    # way that brantle did not write is refused first, and a run that starts again (or finishes
    # again) removes them, since they describe its earlier records.
    with OutputFolder(folder) as out:
        out.refuse_files_in_the_way(planned, "brantle merge")
        # An earlier merge's files go first: those this one does not write again (a figure, a
        # validation turned off now) would otherwise describe other broadband records.
        _remove_merge(out)
        out.claim(planned)
        try:
            result = _merge_into(folder, header, matched, realisations, scenario, note, crossover_hz, order,
                                 intensity, plots, validate, stations_per_block)
        except BaseException:
            _remove_merge(out)  # a merge that failed or was interrupted leaves none of its files
            raise
    # What reading the low-frequency records left out, and where they end: said first.
    result.notes[:0] = [*matched.notes, *([short] if short else [])]
    return result


def _merge_files(out: OutputFolder) -> list[Path]:
    """The files of a merge that brantle entered in the folder's manifest."""
    names = [name for name in out.manifest.files if not name.endswith("/")]
    return [out.path / name for name in names if name == BROADBAND_FILE or name.startswith(PREFIX)]


def _remove_merge(out: OutputFolder) -> None:
    """Remove the files of a merge, and the temporary files a killed one left."""
    files = _merge_files(out)
    for path in files:
        path.unlink(missing_ok=True)
    out.manifest.discard(files)
    validation = out.path / (PREFIX + VALIDATION_DIR)
    out.remove_temporaries()
    remove_temporaries(validation)
    if validation.is_dir() and not validation.is_symlink() and not any(validation.iterdir()):
        validation.rmdir()


def _planned_files(folder: Path, scenario, realisations: int, intensity: bool, plots: bool,
                   validate: bool) -> list[Path]:
    """Every file the merge may write."""
    files = [folder / BROADBAND_FILE]
    if intensity:
        files.append(folder / INTENSITY_FILE)
        if scenario is not None and (validate or realisations > 1):
            # The run's study products, named with the prefix of the broadband ones.
            for path in study_files(folder, scenario, validate=validate, maps=False):
                first, *rest = path.relative_to(folder).parts
                files.append(folder.joinpath(PREFIX + first, *rest))
            if validate:
                files += [folder / (PREFIX + VALIDATION_DIR) / name for name in (HALVES_TABLE, HALVES_FIGURE)]
    if plots:
        files += [folder / SPECTRA_FIGURE, folder / RECORDS_FIGURE]
    return files


def _merge_into(folder: Path, header, matched: LowFrequencyRecords, realisations: int, scenario, note: str | None,
                crossover_hz: float, order: int, intensity: bool, plots: bool, validate: bool,
                stations_per_block: int) -> MergeResult:
    records_file = header.path
    rows = [str(n) for n in header.stations.name]
    hf_dt = float(header.attributes["dt_s"])
    # A records.nc that xarray wrote gives its coordinates a _FillValue, which netCDF4 refuses
    # to set on a variable it has created: left out, as brantle's own files have none.
    coordinates = {key: (values, {a: v for a, v in attrs.items() if a != "_FillValue"})
                   for key, (values, attrs) in read_station_coordinates(records_file).items()}
    products = _Products(_picks(header.stations.distance_km) if plots else [])
    blocks = _collected(merged_blocks(header, matched, crossover_hz, order, stations_per_block), products,
                        hf_dt, intensity)
    attributes = broadband_attributes(header.attributes, hf_dt, str(records_file), matched, crossover_hz, order)
    written = write_records_blocks(folder / BROADBAND_FILE, header.stations, attributes, blocks, coordinates,
                                   realisations)
    result = MergeResult(written, len(rows) // realisations)

    with rendering_beside():  # half the figures render in a helper process while the merge goes on
        if intensity:
            measures = IntensityMeasures.concatenate(products.measures)
            files, notes = _intensity_products(folder, header, realisations, coordinates, measures, validate,
                                               scenario, note)
            result.files += files
            result.notes += notes
            if validate and scenario is not None:
                files, notes = _halves(folder, header, scenario, matched, realisations, crossover_hz, stations_per_block)
                result.files += files
                result.notes += notes
        if plots:
            try:
                result.files += _figures(folder, header, matched, products, hf_dt, float(crossover_hz))
            except ImportError as error:
                result.notes.append(not_installed("figures", error, "demo"))
    return result


def _picks(distance_km: np.ndarray) -> list[int]:
    return pick_near_middle_far(np.asarray(distance_km))


def _collected(blocks: Iterator[tuple[int, np.ndarray, np.ndarray]], products: _Products, dt_s: float,
               intensity: bool) -> Iterator[np.ndarray]:
    """The broadband blocks, passed on to the writer once their intensity measures are computed
    and the picked stations' records kept."""
    for start, hf_block, bb_block in blocks:
        if intensity:
            products.measures.append(intensity_measures(bb_block, dt_s))
        for k in products.picks:
            if start <= k < start + bb_block.shape[1]:
                products.hf_picked[k] = hf_block[:, k - start]
                products.bb_picked[k] = bb_block[:, k - start]
        yield bb_block


def _intensity_products(folder: Path, header, realisations: int, coordinates: dict, measures, validate: bool,
                        scenario, note: str | None) -> tuple[list[Path], list[str]]:
    """The broadband intensity table with the run's columns; with the run's scenario (else
    ``note`` says why not), the statistics over realisations and the validation."""
    names = [str(n) for n in header.stations.name]
    files: list[Path] = []
    notes: list[str] = [note] if note else []
    if scenario is None:
        # Without the scenario, what records.nc says: the names and its distance metrics.
        columns = {key: np.repeat(np.asarray(values, dtype=float), realisations)
                   for key, (values, _) in coordinates.items()}
        if realisations > 1:
            names = [split_record_name(n)[0] for n in names]
            columns = {"realisation": np.tile(np.arange(realisations, dtype=float), len(names) // realisations),
                       **columns}
        files.append(write_intensity_csv(folder / INTENSITY_FILE, names, header.stations.distance_km, measures,
                                         extra_columns=columns))
        return files, notes

    names = [str(s.name) for s in scenario.stations for _ in range(realisations)]

    # The run's own distances when records.nc has them all, else computed again.
    columns = station_columns(scenario, coordinates if set(DISTANCE_COLUMNS) <= set(coordinates) else None)
    files.append(write_intensity_csv(folder / INTENSITY_FILE, names, header.stations.distance_km, measures,
                                     metadata=event_summary(scenario).table_columns(), extra_columns=columns))
    if validate or realisations > 1:
        table = intensity_table(names, header.stations.distance_km, measures, columns)
        more, more_notes = study_products(folder, scenario, table, validate=validate, maps=False, prefix=PREFIX)
        files += more
        notes += more_notes
    return files, notes


def _halves(folder: Path, header, scenario, matched: LowFrequencyRecords, realisations: int, crossover_hz: float,
            stations_per_block: int) -> tuple[list[Path], list[str]]:
    """The residuals of each half and of the broadband records against period, beside the
    broadband validation; a note instead when the run's own intensity table is missing."""
    run_table = folder / RUN_INTENSITY_FILE
    if not run_table.is_file():
        return [], [f"no {HALVES_TABLE}: the run has no {RUN_INTENSITY_FILE} to compare the high-frequency records "
                    "alone (run it again with --resume to write it)"]
    try:
        from ..validation.table import read_intensity_chunks  # validation needs matplotlib and pygmm: optional

        hf_table = np.concatenate(list(read_intensity_chunks(run_table, 4096)))
        bb_table = np.concatenate(list(read_intensity_chunks(folder / INTENSITY_FILE, 4096)))
        if not _same_stations(hf_table, bb_table["name"]):
            return [], [f"no {HALVES_TABLE}: the rows of {run_table} are not the {len(bb_table)} records of "
                        f"{header.path} in their order (delete it and run the scenario again with --resume to write it again)"]
        one_each = matched.take(slice(None, None, realisations))  # a station's record serves all its realisations
        lf_measures = low_frequency_measures(one_each, float(header.attributes["dt_s"]), header.n_time,
                                             float(crossover_hz), stations_per_block)
        return halves_products(folder / (PREFIX + VALIDATION_DIR), scenario, hf_table, lf_measures, bb_table,
                               float(crossover_hz)), []
    except ImportError as error:
        return [], [f"no {HALVES_TABLE}: {error.name or error} is not installed (pip install 'brantle[validation]')"]


def _scenario_of(folder: Path, header, realisations: int):
    """(scenario, None) of the run, with the Vs30 of its intensity table; or (None, why not)."""
    try:
        scenario, _, _ = run_scenario_of(header.path)
    except (StudyError, ScenarioError, OSError) as error:
        return None, f"no validation of the broadband records: the run's scenario cannot be read ({error})"
    run_table = folder / RUN_INTENSITY_FILE
    if run_table.is_file():
        from ..validation.table import read_intensity_chunks  # validation needs matplotlib: optional

        table = np.concatenate(list(read_intensity_chunks(run_table, 4096)))
        stations = [str(n) for n in header.stations.name]
        if _same_stations(table, [split_record_name(n)[0] for n in stations] if realisations > 1 else stations):
            scenario = with_vs30_of(scenario, table, realisations)
    return scenario, None


def _same_stations(table: np.ndarray, names) -> bool:
    """Whether an intensity table's rows are the records ``names`` in their order: its values
    are taken row by row."""
    return len(table) == len(names) and [str(n) for n in table["name"]] == [str(n) for n in names]


def _figures(folder: Path, header, lf: LowFrequencyRecords, products: _Products, dt: float,
             crossover_hz: float) -> list[Path]:
    picks = products.picks
    names = [str(header.stations.name[k]) for k in picks]
    distances = np.asarray(header.stations.distance_km)[picks]
    hf_picked = np.stack([products.hf_picked[k] for k in picks], axis=1)
    bb_picked = np.stack([products.bb_picked[k] for k in picks], axis=1)
    lf_picked, lf_dt = low_frequency_acceleration(lf.matched([lf.stations[k] for k in picks]), dt)
    traces = (hf_picked, dt, 0.0), (lf_picked, lf_dt, lf.start_s), (bb_picked, dt, 0.0)
    return [
        save_figure(folder / SPECTRA_FIGURE, plot_broadband_spectra(traces, crossover_hz, names, distances)),
        save_figure(folder / RECORDS_FIGURE, plot_broadband_records(traces, crossover_hz, names, distances)),
    ]
