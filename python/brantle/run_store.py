"""The store of a run whose workers write for themselves (``--records zarr|none``): its
``progress/run.json`` written once when the run starts, ``records.zarr`` (zarr only), and
what a resumed run learns from them: the batch size and the batches already marked, from one
listing of ``progress/`` (:mod:`brantle.markers`)."""

from __future__ import annotations

import dataclasses
import json
import os
import shutil
import zipfile
from collections.abc import Callable, Iterable, Mapping
from pathlib import Path
from typing import Any

import numpy as np

from .batch_task import TaskOptions, batch_inputs_hash, batch_tables, place_validation_rows
from .errors import OutputError
from .intensity.measures import block_stations
from .markers import (
    PROGRESS_DIR,
    RUN_FILE,
    VALIDATION_ROWS_DIR,
    StoreLocation,
    list_markers,
    marker_path,
    read_json,
    read_tables,
    remove_progress,
    stations_hash,
    tables_path,
    write_json,
)
from .model import Scenario
from .run_folder import IDENTITY_ATTRIBUTES, OutputFolder
from .run_products import RunTables
from .stations import station_table
from .stores import ZARR_STORE, create_zarr_records

__all__ = ["ProgressError", "RunStore", "complete_tables", "kept_batch_size", "refuse_store_in_folder",
           "store_below_folder", "store_in_folder"]


class ProgressError(OutputError):
    """The progress of a run in its store marks batches done whose tables cannot be used; the
    message says how to get them made again (``--resume`` alone would find them once more)."""


class RunStore:
    """The progress and records of one run in ``location``."""

    def __init__(self, scenario: Scenario, location: StoreLocation, layout: str) -> None:
        self.scenario = scenario
        self.location = location
        self.layout = layout
        self.fs, self.root = location.filesystem()
        self.run_file = f"{self.root.rstrip('/')}/progress/{RUN_FILE}"
        self.batch_size = 0
        self.marked: set[int] = set()

    @property
    def records_url(self) -> str:
        return self.location.join(ZARR_STORE)

    def existing(self) -> dict[str, Any] | None:
        return read_json(self.fs, self.run_file)

    @property
    def _zarr_root(self) -> str:
        return f"{self.root.rstrip('/')}/{ZARR_STORE}"

    def clear(self) -> None:
        """Remove the progress and records of an earlier run."""
        remove_progress(self.fs, self.root)
        self._remove_records()

    def _remove_records(self) -> None:
        if self.fs.exists(self._zarr_root):
            self.fs.rm(self._zarr_root, recursive=True)

    def check_records(self, document: Mapping[str, Any] | None) -> None:
        """Refuse records.zarr without the progress that says which of its batches are whole
        (starting afresh would overwrite them), the progress of zarr records whose
        records.zarr is gone (its batches would be taken as done, and their records lost), and
        markers without the run.json that gives their batch size (a run started afresh with
        another size, then resumed, would take them for its own batches)."""
        has_records = self.layout == "zarr" and self.fs.exists(f"{self._zarr_root}/zarr.json")
        if document is None and has_records:
            raise OutputError(f"{self.records_url}: holds records, but the store has no {PROGRESS_DIR}/{RUN_FILE} "
                              "saying which are whole; start again with --overwrite, or choose another output "
                              "folder or store")
        if self.layout == "zarr" and document is not None and document.get("layout") == "zarr" and not has_records:
            raise OutputError(f"{self.records_url}: missing, though {PROGRESS_DIR}/{RUN_FILE} says the run keeps its "
                              "records there; start again with --overwrite")
        if document is None and list_markers(self.fs, self.root):
            raise OutputError(f"{self.location.join(PROGRESS_DIR)}: holds markers of finished batches, but no "
                              f"{RUN_FILE} saying how many stations a batch has; start again with --overwrite, or "
                              "choose another output folder or store")

    def resume(self, attributes: Mapping[str, Any], document: Mapping[str, Any]) -> None:
        """Take the batch size of the run that started the store and the batches it marked;
        refuse a store of another scenario, station list or layout."""
        for key in IDENTITY_ATTRIBUTES:
            if document.get(key) != attributes[key]:
                raise OutputError(f"{self.location.url}: holds the progress of a run with another {key} "
                                  f"({document.get(key)!r} there, {attributes[key]!r} here); refusing to mix them. "
                                  "Choose another output folder or store, or start again with --overwrite")
        mine = {"layout": self.layout, "realisations": self.scenario.realisations,
                "stations": len(self.scenario.stations), "stations_hash": stations_hash(self.scenario)}
        for key, ours in mine.items():
            if document.get(key) != ours:
                what = "station list" if key in ("stations", "stations_hash") else key
                raise OutputError(f"{self.location.url}: was started with another {what} "
                                  f"({document.get(key)!r} there, {ours!r} here); resume with the same, or start "
                                  "again with --overwrite")
        size = document.get("batch_size")
        if type(size) is not int or size < 1:
            raise OutputError(f"{self.run_file}: damaged: batch_size is {size!r}, not a whole number of at least 1; "
                              "start again with --overwrite")
        self.batch_size = size
        batches = -(-len(self.scenario.stations) // self.batch_size)
        self.marked = {b for b in list_markers(self.fs, self.root) if b < batches}  # a stray marker marks nothing

    def start(self, attributes: Mapping[str, Any], batch_size: int,
              coordinates: Mapping[str, tuple[np.ndarray, Mapping[str, str]]]) -> None:
        """Create the store: records.zarr's coordinates and attributes (zarr), then run.json."""
        self.batch_size = batch_size
        self.marked = set()
        try:
            if self.layout == "zarr":
                seeds = self.scenario.realisation_arrays()["station_seed"].reshape(-1, self.scenario.realisations)
                create_zarr_records(self.location, station_table(self.scenario), seeds, self.scenario.record_samples,
                                    attributes, batch_size, coordinates)
            write_json(self.fs, self.run_file, {
                **{key: attributes[key] for key in IDENTITY_ATTRIBUTES}, "batch_size": batch_size,
                "layout": self.layout, "realisations": self.scenario.realisations,
                "stations": len(self.scenario.stations), "stations_hash": stations_hash(self.scenario),
                "scenario_file": attributes["scenario_file"]})  # where brantle validate finds it again
        except BaseException:
            # Stopped before run.json (a full disk, Ctrl-C): records.zarr holds nothing yet, and
            # without run.json the next run would refuse it as records of unknown progress.
            if self.layout == "zarr":
                self._remove_records()
            raise

    def read_tables(self, batches: Iterable[int], attributes: Mapping[str, Any],
                    expected: Mapping[int, str]) -> dict[int, dict[str, np.ndarray]]:
        """The tables of marked batches, checked against the run's identity and each batch's
        station inputs (``expected``: batch -> inputs hash)."""
        numbers = sorted(batches)
        paths = [tables_path(self.root, b) for b in numbers]
        data = self.fs.cat(paths, on_error="return") if paths else {}
        out = {}
        for number, path in zip(numbers, paths):
            blob = data.get(path) if isinstance(data, dict) else data
            if blob is None or isinstance(blob, Exception):
                raise ProgressError(f"{path}: missing, though its batch is marked done; remove "
                                    f"{marker_path(self.root, number)} and run again with --resume to simulate its "
                                    "batch again")
            try:
                tables = read_tables(blob)
                marker = dict(json.loads(str(tables.pop("marker"))))
            except (zipfile.BadZipFile, EOFError, OSError, KeyError, ValueError, TypeError) as error:
                raise ProgressError(f"{path}: damaged ({type(error).__name__}); remove {marker_path(self.root, number)} "
                                    "and run again with --resume to simulate its batch again") from None
            wrong = [key for key in IDENTITY_ATTRIBUTES if key in marker and marker[key] != attributes[key]]
            if wrong or marker.get("inputs_hash") != expected[number]:
                raise ProgressError(f"{path}: was written for other {'stations' if not wrong else wrong[0]} than this "
                                    "run's batch; start again with --overwrite")
            out[number] = tables
        return out


def kept_batch_size(location: StoreLocation) -> int | None:
    """The batch size a run resuming the store at ``location`` keeps: the one the run that
    started it wrote in its progress, whatever ``--batch-size`` says now (None without a
    readable one: the resume's own checks then say what is wrong)."""
    try:
        fs, root = location.filesystem()
        document = read_json(fs, f"{root.rstrip('/')}/progress/{RUN_FILE}")
    except (OSError, ValueError, OutputError):
        return None
    size = document.get("batch_size") if isinstance(document, dict) else None
    return size if type(size) is int and size >= 1 else None


def store_in_folder(location: StoreLocation, folder: Path) -> bool:
    """Whether the store is the output folder itself, however its path is written."""
    return location.is_local and os.path.realpath(location.url.removeprefix("file://")) == os.path.realpath(folder)


def store_below_folder(location: StoreLocation, folder: Path) -> Path | None:
    """The store as a path in the output folder, when it is a local folder inside it (and not
    the folder itself); else None."""
    if not location.is_local:
        return None
    store = Path(os.path.realpath(location.url.removeprefix("file://")))
    home = Path(os.path.realpath(folder))
    return folder / store.relative_to(home) if home in store.parents else None


def refuse_store_in_folder(folder: OutputFolder, overwrite: bool) -> None:
    """A ``--records netcdf`` run in a folder that holds the progress of a ``--records zarr|none``
    run: refused, since it would simulate every batch again beside records it never reads; with
    ``overwrite``, that progress and its records are removed."""
    run_file = folder.path / PROGRESS_DIR / RUN_FILE
    if not (run_file.is_file() and folder.owns(run_file)):
        return
    if overwrite:
        for name in (ZARR_STORE, PROGRESS_DIR, VALIDATION_ROWS_DIR):
            place = folder.path / name
            if place.is_dir() and not place.is_symlink() and folder.owns(place):
                shutil.rmtree(place)
        return
    try:
        layout = str(json.loads(run_file.read_text(encoding="utf-8"))["layout"])
    except (OSError, ValueError, KeyError, TypeError):
        layout = "zarr or none"
    raise OutputError(f"{folder.path}: holds the progress of a run with --records {layout}; continue it with "
                      f"--records {layout} --resume, start again with --overwrite, or choose another output folder")


def complete_tables(scenario: Scenario, tables: RunTables, store: RunStore | None, attributes: Mapping[str, Any],
                    options: TaskOptions, read: Callable[[int, int], np.ndarray], where: str) -> None:
    """Tables for the stations no batch of this session measured (written by an earlier
    session, or asked for only now): the tables of the store's marked batches, else made from
    the records with ``read(first, stop)`` (records first to stop), a few blocks at a time."""
    needed = ((["intensity"] + (["stats"] if options.realisations > 1 else [])) if options.intensity else ["pga_h"]) + (
        ["val_moment_counts"] if options.validate else [])  # a part missing one was written by another version: made again
    stations = scenario.stations
    if store is not None:
        size = store.batch_size
        wanted = {b for b in store.marked if b * size not in tables.parts}
        expected = {b: batch_inputs_hash(scenario, stations[b * size : (b + 1) * size]) for b in wanted}
        for number, part in store.read_tables(wanted, attributes, expected).items():
            tables.add(number * size, len(stations[number * size : (number + 1) * size]), part)
    for start in [start for start, part in tables.parts.items() if any(k not in part for k in needed)]:
        del tables.parts[start], tables.counts[start]
    covered = tables.covered()
    missing = [k for k in range(len(stations)) if k not in covered]
    if missing and options.layout == "none":
        raise ProgressError(f"{where}: the tables of {len(missing)} stations are not in the run's progress, and "
                          "--records none kept no records to make them of; run again with --overwrite")
    n = scenario.realisations
    if store is not None:  # whole batches of the store: each writes its own part of the validation table
        size = store.batch_size
        for number in sorted({k // size for k in missing}):
            start, count = number * size, len(stations[number * size : (number + 1) * size])
            local = dataclasses.replace(scenario, stations=stations[start : start + count])
            part, rows = batch_tables(local, read(start * n, (start + count) * n), options)
            place_validation_rows(part, rows, store.location, number)
            tables.add(start, count, part)
        return
    block = max(1, block_stations(scenario.record_samples) // n)  # as much as a batch task measures at once
    for first in range(0, len(missing), block):
        for start, count in _runs_of(missing[first : first + block]):
            local = dataclasses.replace(scenario, stations=stations[start : start + count])
            part, rows = batch_tables(local, read(start * n, (start + count) * n), options)
            place_validation_rows(part, rows, None, start)
            tables.add(start, count, part)


def _runs_of(indices: list[int]) -> list[tuple[int, int]]:
    """(start, count) of the runs of consecutive numbers in sorted ``indices``."""
    runs: list[tuple[int, int]] = []
    for k in indices:
        if runs and runs[-1][0] + runs[-1][1] == k:
            runs[-1] = (runs[-1][0], runs[-1][1] + 1)
        else:
            runs.append((k, 1))
    return runs
