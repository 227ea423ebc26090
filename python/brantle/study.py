"""What a scenario study makes of a finished run: the statistics over realisations, the
validation against ground-motion models and the maps, in the run's output folder.

    OUT/intensity_statistics.csv   per station and measure, over realisations (N > 1 only)
    OUT/validation/                validation.csv, figures and report.html
    OUT/maps/                      maps of PGA, PGV, PSA(0.2 s, 1 s) and stations.geojson

With several realisations the validation and the maps take each station's geometric mean over
its realisations. :func:`validate_output` does all of it again for a finished output folder
(``brantle validate OUT``).
"""

from __future__ import annotations

import dataclasses
import json
import os
from pathlib import Path

import numpy as np

from ._files import remove_temporaries
from .distances import DISTANCE_COLUMNS, scenario_distances
from .errors import StudyError, cannot_read, not_installed
from .figure_render import rendering_beside
from .markers import PROGRESS_DIR, RUN_FILE, stations_hash
from .model import Scenario, Station
from .output import RECORDS_FILE, is_zarr_records, netcdf4, read_header, zarr_realisations
from .realisations import STATISTICS_FILE, geometric_mean_table, write_statistics_csv
from .scenario import load_scenario
from .sources.moment import moment_magnitude, total_moment_dyn_cm
from .stations import collapse_stations

__all__ = ["INTENSITY_FILE", "MAPS_DIR", "VALIDATION_DIR", "study_products", "validate_output"]

INTENSITY_FILE = "intensity_measures.csv"
VALIDATION_DIR = "validation"
MAPS_DIR = "maps"

#: netCDF attributes of the distance coordinates of records.nc.
DISTANCE_ATTRIBUTES = {
    "rrup_km": ("km", "rupture distance Rrup: closest distance to the rupture surface"),
    "rjb_km": ("km", "Joyner-Boore distance Rjb: closest distance to the rupture's surface projection"),
    "rx_km": ("km", "Rx: distance from the top trace, perpendicular to strike, positive on the hanging wall"),
    "ry0_km": ("km", "Ry0: distance beyond the nearer end of the top trace, along strike"),
    "rhypo_km": ("km", "hypocentral distance"),
    "repi_km": ("km", "epicentral distance"),
    "azimuth_deg": ("degrees", "azimuth at the epicentre towards the station, clockwise from north"),
    "back_azimuth_deg": ("degrees", "azimuth at the station towards the epicentre, clockwise from north"),
}


def scenario_magnitude(scenario: Scenario) -> float:
    """Moment magnitude of the scenario's slip in its own crust (the engine's moment)."""
    return moment_magnitude(total_moment_dyn_cm(scenario.segments, scenario.velocity_model))


def distance_coordinates(scenario: Scenario) -> dict[str, tuple[np.ndarray, dict[str, str]]]:
    """The distance metrics of every station as records.nc coordinates: name -> (values,
    attributes)."""
    table = scenario_distances(scenario) if scenario.stations else np.zeros(0, [(c, "f8") for c in DISTANCE_COLUMNS])
    return {c: (np.asarray(table[c], dtype=np.float64), {"units": DISTANCE_ATTRIBUTES[c][0],
                                                         "long_name": DISTANCE_ATTRIBUTES[c][1]})
            for c in DISTANCE_COLUMNS}


def station_columns(scenario: Scenario, distances: dict | None = None) -> dict[str, np.ndarray]:
    """Per-record columns of the intensity table beyond name and distance_km: the realisation
    (with N > 1), the distance metrics and Vs30, each repeated over the realisations."""
    n = scenario.realisations
    distances = distances if distances is not None else distance_coordinates(scenario)
    columns: dict[str, np.ndarray] = {}
    if n > 1:
        columns["realisation"] = np.tile(np.arange(n, dtype=float), len(scenario.stations))
    for c in DISTANCE_COLUMNS:
        columns[c] = np.repeat(distances[c][0], n)
    columns["vs30_m_s"] = np.repeat(np.array([s.vs30_m_s for s in scenario.stations], dtype=float), n)
    return columns


def study_files(folder: str | os.PathLike, scenario: Scenario, *, validate: bool, maps: bool) -> list[Path]:
    """Every file :func:`study_products` may write, so that a run enters them in its manifest
    before writing them (and refuses to overwrite files brantle did not write)."""
    # The maps and the validation draw with matplotlib, an optional dependency: imported when used.
    from .maps import GEOJSON_FILE, MAP_MEASURES

    folder = Path(folder)
    files = [folder / STATISTICS_FILE] if scenario.realisations > 1 else []
    if validate:
        try:
            from .validation.figures import FIGURE_FILES
            from .validation.report import REPORT_FILE, TABLE_FILE
        except ImportError:  # the validation cannot be imported here: study_products says so
            pass
        else:
            files += [folder / VALIDATION_DIR / name for name in (TABLE_FILE, REPORT_FILE, *FIGURE_FILES)]
    if maps:
        files += [folder / MAPS_DIR / name for *_, name in MAP_MEASURES] + [folder / MAPS_DIR / GEOJSON_FILE]
    return files


def study_products(folder: str | os.PathLike, scenario: Scenario, table: np.ndarray, *, validate: bool = True,
                   maps: bool = True, prefix: str = "") -> tuple[list[Path], list[str]]:
    """Write the statistics table (N > 1), the validation and the maps of an intensity table
    with one row per (station, realisation); returns the paths written and notes on what was
    skipped and why. ``prefix`` starts the names of the statistics table and the validation
    folder (``broadband_`` for the broadband records beside the run's own)."""
    folder = Path(folder)
    n = scenario.realisations
    files: list[Path] = []
    notes: list[str] = []
    per_station = table
    if n > 1:
        files.append(write_statistics_csv(folder / (prefix + STATISTICS_FILE), table, n))
        per_station = geometric_mean_table(table, n)
    if validate:
        try:
            from .validation import validate_scenario

            result = validate_scenario(folder / (prefix + VALIDATION_DIR), scenario, per_station,
                                       scenario_magnitude(scenario))
        except ImportError as error:
            notes.append(not_installed("validation", error, "validation"))
        else:
            files += result.files
    if maps:
        from .maps import write_scenario_maps

        try:
            files += write_scenario_maps(folder / MAPS_DIR, scenario, per_station)
        except ImportError as error:
            notes.append(not_installed("maps", error, "demo", ", or --no-plots to skip them"))
    return files, notes


# ---------------------------------------------------------------------------------------------
# brantle validate OUT


def _refuse(message: str) -> None:
    raise StudyError(message)


def _stations_of_records(scenario: Scenario, header, realisations: int) -> Scenario:
    """The scenario with the stations records.nc was simulated at (a run may have taken them
    from another CSV file)."""
    stations, _ = collapse_stations(header.stations, realisations) if realisations > 1 else (header.stations, None)
    return dataclasses.replace(scenario, realisations=realisations, stations=tuple(
        Station(name=str(stations.name[k]), latitude_deg=float(stations.latitude_deg[k]),
                longitude_deg=float(stations.longitude_deg[k]), kappa_s=float(stations.kappa_s[k]),
                q_frequency_exponent=float(stations.q_frequency_exponent[k]), seed=int(stations.seed[k]))
        for k in range(len(stations))))


def validate_output(out_dir: str | os.PathLike, scenario_file: str | os.PathLike | None = None, *,
                    maps: bool = True, stations_file: str | os.PathLike | None = None) -> tuple[list[Path], list[str]]:
    """Validate a finished output folder again (and draw its maps): the scenario is read from
    ``scenario_file`` or from where records.nc (or, for a run that kept no records, its
    ``progress/run.json``) says the run read it, the stations and the intensity measures from
    the folder (a run without records: from the scenario, or ``stations_file`` when the run
    read them from there). Raises StudyError naming what is missing."""
    from .validation.table import missing_columns, read_intensity_chunks  # optional dependencies, as above

    folder = Path(out_dir)
    if not folder.is_dir():
        _refuse(f"{folder}: no such output folder")
    records = records_in(folder)
    progress = folder / PROGRESS_DIR / RUN_FILE
    if records.exists():
        scenario, header, realisations = run_scenario_of(records, scenario_file)
        source, n_records = records, len(header.stations)
    elif progress.is_file():
        scenario, realisations = _scenario_of_progress(progress, scenario_file, stations_file)
        source, n_records = progress, len(scenario.stations) * realisations
    else:
        batches = sorted((folder / "batches").glob("batch-*.nc")) if (folder / "batches").is_dir() else []
        if not batches and (folder / INTENSITY_FILE).is_file():  # finished, with its store elsewhere (--store)
            _refuse(f"{folder}: no {RECORDS_FILE}, records.zarr or {PROGRESS_DIR}/{RUN_FILE}: a run with --store keeps "
                    f"them in its store; copy the store's records.zarr (--records zarr) or {PROGRESS_DIR}/{RUN_FILE} "
                    f"(--records none) into {folder}")
        _refuse(f"{folder}: no {RECORDS_FILE}: " + (
            f"the run stopped after {len(batches)} batch files; finish it with brantle run SCENARIO --out {folder} --resume"
            if batches else "not the output folder of a finished brantle run"))
    intensity = folder / INTENSITY_FILE
    if not intensity.is_file():
        _refuse(f"{folder}: no {INTENSITY_FILE} (the run was made with --no-intensity?); run it again with "
                "--resume to write it")
    chunks = list(read_intensity_chunks(intensity, 4096))
    rows = sum(len(chunk) for chunk in chunks)
    if rows != n_records or not chunks:
        _refuse(f"{intensity}: holds {rows} rows for the {n_records} records of {source}; "
                "run again with --resume to write it anew")
    table = np.concatenate(chunks)
    missing = missing_columns(table.dtype.names or (), True)
    if missing:
        _refuse(f"{intensity}: lacks the columns {', '.join(missing)} a validation needs (damaged?); run again with "
                "--resume to write it anew")
    _check_rows_of_records(intensity, table, scenario, realisations, source)
    scenario = with_vs30_of(scenario, table, realisations)
    remove_temporaries(folder)  # what a killed validation left beside the records
    for stale in ((folder / STATISTICS_FILE,) if realisations > 1 else ()):
        stale.unlink(missing_ok=True)
    with rendering_beside():  # half the figures render in a helper process
        files, notes = study_products(folder, scenario, table, validate=True, maps=maps)
    if stations_file is not None and source == records:  # the records carry their own stations
        notes = [f"{stations_file} is not read: {records} holds the stations the run simulated", *notes]
    return files, notes


def _check_rows_of_records(intensity: Path, table: np.ndarray, scenario: Scenario, realisations: int,
                           source: Path) -> None:
    """Refuse an intensity table whose rows are not those of the records: other stations, or
    the same ones in another order (each row's Vs30 is taken by position), or a table of
    another rupture (its rupture distances are not those of this scenario)."""
    expected = np.repeat(np.array([s.name for s in scenario.stations], dtype=str), realisations)
    names = [str(n) for n in table["name"]]
    wrong = np.flatnonzero(np.array(names, dtype=str) != expected)
    if wrong.size:
        k = int(wrong[0])
        _refuse(f"{intensity}, row {k + 1}: is of station {names[k]!r}, where {source} holds {str(expected[k])!r} (a "
                "table of other stations, or out of order); run again with --resume to write it anew")
    again = "; run again with --resume to write it anew"
    if realisations > 1:
        _check_realisation_column(intensity, table, realisations, source, again)
    for column in _validated_measures(table):
        values = np.asarray(table[column], dtype=float)
        bad = np.flatnonzero(~(np.isfinite(values) & (values >= 0)))  # a record without motion has 0, never NaN
        if bad.size:
            k = int(bad[0])
            _refuse(f"{intensity}, row {k + 1}, {column}: expected a value of 0 or more, got {values[k]:g} "
                    f"(damaged?){again}")
    if "rrup_km" not in (table.dtype.names or ()):
        return
    rrup_km = np.repeat(scenario_distances(scenario)["rrup_km"], realisations)
    other = np.flatnonzero(~np.isclose(np.asarray(table["rrup_km"], dtype=float), rrup_km, rtol=1e-6, atol=1e-3))
    if other.size:
        k = int(other[0])
        _refuse(f"{intensity}, row {k + 1}: station {names[k]!r} is {float(table['rrup_km'][k]):g} km from the "
                f"rupture, {rrup_km[k]:g} km from that of {source} (a damaged table, or one of another scenario)"
                f"{again}")


def _check_realisation_column(intensity: Path, table: np.ndarray, realisations: int, source: Path,
                              again: str) -> None:
    """Refuse rows of a station's realisations out of their order, or one realisation's row
    twice and another's lost: the statistics over realisations would be taken of other values
    than the records'."""
    if "realisation" not in (table.dtype.names or ()):
        _refuse(f"{intensity}: lacks the column realisation, which a table of {realisations} realisations per "
                f"station has (damaged?){again}")
    expected = np.tile(np.arange(realisations, dtype=float), len(table) // realisations)
    found = np.asarray(table["realisation"], dtype=float)
    wrong = np.flatnonzero(found != expected)
    if wrong.size:
        k = int(wrong[0])
        _refuse(f"{intensity}, row {k + 1}: is of realisation {found[k]:g} of station {str(table['name'][k])!r}, where "
                f"{source} holds realisation {int(expected[k])} (rows out of order, or one twice){again}")


def _validated_measures(table: np.ndarray) -> list[str]:
    """The RotD50 columns the validation and the maps compare with the models."""
    return [c for c in (table.dtype.names or ()) if c.startswith(("pga_rotd50", "pgv_rotd50", "psa_rotd50"))]


def _scenario_of_progress(progress: Path, scenario_file: str | os.PathLike | None,
                          stations_file: str | os.PathLike | None) -> tuple[Scenario, int]:
    """(scenario, realisations) of a run that kept no records (``--records none``), from the
    ``run.json`` its progress folder starts with."""
    try:
        document = json.loads(progress.read_text(encoding="utf-8"))
        realisations = int(document["realisations"])
    except OSError as error:
        _refuse(f"{progress}: {cannot_read(error)}")
    except (ValueError, KeyError, TypeError):
        _refuse(f"{progress}: is not the progress file of a brantle run (damaged?)")
    source = scenario_file or document.get("scenario_file")
    if not source:
        _refuse(f"{progress}: does not say which scenario the run simulated; give it with --scenario FILE")
    scenario = load_scenario(Path(str(source)), stations=None if stations_file is None else Path(stations_file))
    if scenario.content_hash() != document.get("scenario_hash"):
        _refuse(f"{source}: differs from the scenario the run in {progress.parent.parent} simulated (another scenario "
                "hash); give the right one with --scenario FILE")
    scenario = dataclasses.replace(scenario, realisations=realisations)
    if stations_hash(scenario) != document.get("stations_hash"):
        _refuse(f"{progress.parent.parent}: the run simulated other stations than {stations_file or source} lists; "
                "give the stations it read with --stations CSV")
    return scenario, realisations


def records_in(folder: Path) -> Path:
    """The records of an output folder: records.nc, or records.zarr where the run's workers
    wrote them (--records zarr)."""
    zarr = folder / "records.zarr"
    return zarr if not (folder / RECORDS_FILE).is_file() and (zarr / "zarr.json").is_file() else folder / RECORDS_FILE


def run_scenario_of(records: str | os.PathLike, scenario_file: str | os.PathLike | None = None):
    """(scenario, header, realisations) of a records file: the scenario read from
    ``scenario_file`` or from where the run read it, with the stations and the number of
    realisations the records were simulated with. StudyError when it cannot be found or has
    changed since."""
    records = Path(records)
    header = read_header(records)
    realisations = realisations_of(records)
    source = scenario_file or header.attributes.get("scenario_file")
    if source is None or not str(source):
        _refuse(f"{records}: does not say which scenario it was simulated from; give it with --scenario FILE")
    scenario = load_scenario(Path(str(source)))
    if scenario.content_hash() != header.attributes.get("scenario_hash"):
        _refuse(f"{source}: differs from the scenario {records} was simulated from (another scenario hash); "
                "give the right one with --scenario FILE")
    return _stations_of_records(scenario, header, realisations), header, realisations


def with_vs30_of(scenario: Scenario, table: np.ndarray, realisations: int) -> Scenario:
    """The scenario's stations with the Vs30 of the run's intensity table (one row per record),
    when it has the column."""
    if "vs30_m_s" not in (table.dtype.names or ()):
        return scenario
    vs30 = np.asarray(table["vs30_m_s"][::realisations], dtype=float)
    return dataclasses.replace(scenario, stations=tuple(
        dataclasses.replace(s, vs30_m_s=float(v)) for s, v in zip(scenario.stations, vs30)))


def realisations_of(records: str | os.PathLike) -> int:
    """Realisations per station in a records file (1 without a ``realisation`` dimension)."""
    if is_zarr_records(records):
        return zarr_realisations(records)
    with netcdf4().Dataset(records, "r") as ds:
        return len(ds.dimensions["realisation"]) if "realisation" in ds.dimensions else 1
