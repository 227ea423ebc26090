"""Reading a scenario: the TOML file, and the CSV and NumPy ``.npy`` files it names."""

from __future__ import annotations

import csv
import math
import tomllib
from dataclasses import dataclass
from importlib import resources
from pathlib import Path
from typing import Any

import numpy as np

from .._files import not_a_file, read_input
from ..errors import ScenarioError, cannot_read
from ..model import (
    GRIDS,
    LAYER_COLUMNS,
    MAX_REALISATIONS,
    MAX_RECORD_SAMPLES,
    MAX_SEED,
    PATH_DURATION_MODELS,
    SEGMENT_SCALARS,
    PathConfig,
    RecordConfig,
    Scenario,
    SegmentData,
    SiteConfig,
    SourceConfig,
    Station,
    VelocityModelData,
    derive_station_seed,
    is_realisation_count,
    record_samples,
)
from ..model.segment import segment_label
from .checks import (
    GRID_CHECKS,
    LAYER_CHECKS,
    SINGLE_LAYER_COLUMNS,
    Checker,
    InFile,
    describe,
    shape_text,
    unprintable,
)
from .source_tables import check_source, read_event, read_source_model

# Columns of a stations file: the first three are required.
STATION_COLUMNS = ("name", "latitude_deg", "longitude_deg", "kappa_s", "q_frequency_exponent", "seed", "vs30_m_s")


_EARTH_RADIUS_KM = 6371.0  # no layered crust reaches deeper: thicker layers were given in metres


def example_scenario_path() -> Path:
    """The bundled example scenario (installed with the package)."""
    return Path(str(resources.files("brantle").joinpath("examples", "strike_slip", "scenario.toml")))


def load_example() -> Scenario:
    """Load the bundled two-segment strike-slip example."""
    return load_scenario(example_scenario_path())


def load_scenario(path: str | Path, stations: str | Path | None = None, *, force: bool = False) -> Scenario:
    """Read and check a scenario TOML file and the files it names.

    ``stations``, if given, is a stations CSV file read instead of the one the scenario names
    (the ``[stations]`` table then needs no ``file``, and may be left out).

    A hypocentre off every segment is refused, and so is a seismic moment giving a moment
    magnitude outside 3 to 9.5 (most often slip in metres written as centimetres) unless
    ``force``.

    Raises :class:`ScenarioError` (a ValueError) naming the file and the key or line of the
    first problem found.
    """
    file = Path(path)
    try:
        document = tomllib.loads(read_input(file).decode("utf-8-sig"))  # with or without a byte-order mark
    except FileNotFoundError:
        raise ScenarioError(f"{file}: no such scenario file") from None
    except OSError as error:
        raise ScenarioError(f"{file}: {cannot_read(error)}") from None
    except tomllib.TOMLDecodeError as error:
        raise ScenarioError(f"{file}: not valid TOML: {error}") from None
    except UnicodeDecodeError as error:
        raise ScenarioError(f"{file}: not valid UTF-8 text: {error}") from None
    except RecursionError:  # the parser recurses once per level of nested arrays or tables
        raise ScenarioError(f"{file}: not valid TOML: arrays or tables nested too deeply") from None
    return Loader(file, None if stations is None else Path(stations), force=force).scenario(document)



class Loader(Checker):
    def __init__(self, file: Path, stations_file: Path | None = None, force: bool = False) -> None:
        super().__init__(file, force)
        self.stations_file = stations_file  # replaces [stations] file

    # ----- TOML values

    def table(self, document: dict, key: str, where: str = "") -> dict:
        label = f"{where}{key}"
        if key not in document:
            raise ScenarioError(f"{self.file}: missing table [{label}]")
        value = document[key]
        if not isinstance(value, dict):
            self.fail(f"[{label}]", f"expected a table, got {describe(value)}")
        return value

    # ----- the scenario

    def scenario(self, document: dict) -> Scenario:
        self.keys(
            document,
            "top level",
            (),
            ("name", "description", "seed", "source", "path", "site", "record", "velocity_model", "segments",
             "source_model", "event", "stations", "realisations"),
        )
        name = self.text(document, "name", "top level") if "name" in document else ""
        description = self.string(document, "description", "top level") if "description" in document else ""
        seed = self.scenario_seed(document["seed"]) if "seed" in document else None
        realisations = self.realisations(document["realisations"]) if "realisations" in document else 1
        source = self.source(self.table(document, "source"))
        path = self.path(self.table(document, "path"))
        site = self.site(self.table(document, "site"))
        record = self.record(self.table(document, "record"))
        velocity_model = self.velocity_model(self.table(document, "velocity_model"))
        source_model_file = None
        if "source_model" in document:
            if "segments" in document:
                self.fail("[source_model]", "a scenario takes its segments either from [[segments]] tables or from "
                          "a slip-model file, not both; remove one")
            source_model_file, segments = read_source_model(self, self.table(document, "source_model"), velocity_model)
        elif "segments" not in document:
            raise ScenarioError(f"{self.file}: missing [[segments]]: a scenario needs at least one fault segment "
                                "(or a [source_model] file)")
        else:
            segments = self.segments(document["segments"])
        check_source(self, segments, velocity_model, from_file=source_model_file is not None)
        event = read_event(self, document.get("event", {}), segments, name)
        if self.stations_file is not None and "stations" not in document:
            stations = self.stations({}, seed)
        else:
            stations = self.stations(self.table(document, "stations"), seed)
        return Scenario(
            file=self.file,
            name=name,
            description=description,
            source=source,
            path=path,
            site=site,
            record=record,
            velocity_model=velocity_model,
            segments=segments,
            stations=stations,
            seed=seed,
            event=event,
            source_model_file=source_model_file,
            realisations=realisations,
        )

    def scenario_seed(self, value: Any) -> int:
        if isinstance(value, bool) or not isinstance(value, int) or not 0 <= value <= MAX_SEED:
            shown = value if isinstance(value, int) and not isinstance(value, bool) else describe(value)
            self.fail("top level seed", f"expected an integer from 0 to {MAX_SEED}, got {shown}")
        return value

    def realisations(self, value: Any) -> int:
        if not is_realisation_count(value):
            shown = value if isinstance(value, int) and not isinstance(value, bool) else describe(value)
            self.fail("top level realisations", f"expected an integer from 1 to {MAX_REALISATIONS}, got {shown}")
        return value

    def source(self, table: dict) -> SourceConfig:
        checks = {
            "corner_frequency_constant": "positive",
            "corner_frequency_alpha": "non-negative",
            "rupture_velocity_fraction": "positive",
            "rupture_velocity_shallow": "positive",
            "rupture_velocity_deep": "positive",
            "rupture_velocity_sigma": "non-negative",
        }
        self.keys(table, "[source]", tuple(checks))
        return SourceConfig(**{k: self.number(table, k, "[source]", c) for k, c in checks.items()})

    def path(self, table: dict) -> PathConfig:
        self.keys(table, "[path]", ("rayset", "path_duration_model"))
        rayset = table["rayset"]
        if not isinstance(rayset, list):
            self.fail("[path] rayset", f"expected an array of ray codes such as [1, 2], got {describe(rayset)}")
        if not rayset:
            self.fail("[path] rayset", "expected at least one ray code: with none, every record would be zero")
        codes = []
        for k, code in enumerate(rayset):
            code = self.integer(code, f"[path] rayset element {k + 1}")
            if not 0 <= code <= 2**31 - 1:
                self.fail(f"[path] rayset element {k + 1}", f"expected a ray code from 0 to 2147483647, got {code}")
            codes.append(code)
        model = self.integer(table["path_duration_model"], "[path] path_duration_model")
        if model not in PATH_DURATION_MODELS:
            self.fail("[path] path_duration_model", f"expected one of 0, 1, 2, 11, 12, got {model}")
        return PathConfig(rayset=tuple(codes), path_duration_model=model)

    def site(self, table: dict) -> SiteConfig:
        self.keys(table, "[site]", ("fmax_hz",))
        return SiteConfig(fmax_hz=self.number(table, "fmax_hz", "[site]", "positive"))

    def record(self, table: dict) -> RecordConfig:
        self.keys(table, "[record]", ("duration_s", "dt"))
        duration = self.number(table, "duration_s", "[record]", "positive")
        dt = self.number(table, "dt", "[record]", "positive")
        samples = record_samples(duration, dt)
        if samples < 1:
            self.fail("[record]", f"duration_s = {duration!r} is shorter than one sample of dt = {dt!r}")
        if samples > MAX_RECORD_SAMPLES:
            self.fail("[record]", f"duration_s / dt gives {samples} samples; a record holds at most {MAX_RECORD_SAMPLES}")
        return RecordConfig(duration_s=duration, dt=dt)

    # ----- velocity model

    def velocity_model(self, table: dict, where: str = "[velocity_model]") -> VelocityModelData:
        if "file" in table:
            self.keys(table, where, ("file", "vs_moho_km_s"))
            csv_path = self.referenced_file(table, "file", where)
            columns = self.layer_csv(csv_path)
        else:
            self.keys(table, where, LAYER_COLUMNS + ("vs_moho_km_s",), ("file",))
            columns = {}
            for column in LAYER_COLUMNS:
                values = table[column]
                if not isinstance(values, list):
                    self.fail(f"{where} {column}", f"expected an array with one number per layer, got {describe(values)}")
                checked = []
                for k, value in enumerate(values):
                    checked.append(self.number({column: value}, column, f"{where} layer {k + 1}", LAYER_CHECKS[column],
                                               single=column in SINGLE_LAYER_COLUMNS))
                columns[column] = checked
            lengths = [len(columns[c]) for c in LAYER_COLUMNS]
            if len(set(lengths)) > 1:
                self.fail(where, "every layer property needs one entry per layer; got lengths "
                          + ", ".join(f"{c} {n}" for c, n in zip(LAYER_COLUMNS, lengths)))
            if lengths[0] == 0:
                self.fail(where, "expected at least one layer")
        vs_moho = self.number(table, "vs_moho_km_s", where, "positive", single=False)
        model = VelocityModelData(
            thickness_km=_frozen(np.array(columns["thickness_km"], dtype=np.float32)),
            vp_km_s=_frozen(np.array(columns["vp_km_s"], dtype=np.float64)),
            vsh_km_s=_frozen(np.array(columns["vsh_km_s"], dtype=np.float64)),
            density_g_cm3=_frozen(np.array(columns["density_g_cm3"], dtype=np.float64)),
            quality_factor_p=_frozen(np.array(columns["quality_factor_p"], dtype=np.float32)),
            quality_factor_s=_frozen(np.array(columns["quality_factor_s"], dtype=np.float32)),
            vs_moho_km_s=vs_moho,
        )
        if model.vsh_km_s[0] >= vs_moho:
            self.fail(f"{where} vs_moho_km_s",
                      f"the first layer's vsh_km_s = {model.vsh_km_s[0]:g} already reaches vs_moho_km_s = {vs_moho:g}, "
                      "so there is no crust above the Moho")
        if len(model.vsh_km_s) == 1:
            # The only layer becomes the half-space: no layer is left for a source to sit in, and
            # every ray of every station would stop.
            self.fail(f"{where}", "expected at least two layers: the last one becomes the half-space below the Moho, "
                      "so a single layer leaves no crust above it")
        # The half-space starts at the Moho, or at the last layer when none reaches vs_moho_km_s:
        # the layers above it must have some thickness for a ray to cross.
        half_space = next((k for k, vs in enumerate(model.vsh_km_s) if vs >= vs_moho), len(model.vsh_km_s) - 1)
        crust_km = float(np.sum(model.thickness_km[:half_space], dtype=np.float64))
        if not crust_km > 0:
            self.fail(f"{where} thickness_km", "every layer above the half-space is 0 km thick, so there is no crust "
                      "above the Moho; expected some layer thicker than 0 km")
        if crust_km > _EARTH_RADIUS_KM:
            self.fail(f"{where} thickness_km", f"the layers above the half-space reach {crust_km:g} km deep, past the "
                      f"centre of the Earth ({_EARTH_RADIUS_KM:g} km); thicknesses are in km (metres?)")
        return model

    def layer_csv(self, path: Path) -> dict[str, list[float]]:
        header, rows = self.read_csv(path, known=LAYER_COLUMNS, required=LAYER_COLUMNS)
        columns: dict[str, list[float]] = {c: [] for c in LAYER_COLUMNS}
        for line, cells in rows:
            for column, cell in zip(header, cells):
                where = InFile(f"{path}, line {line}, {column}")
                columns[column].append(self.checked(self.parse_float(cell, where), where, LAYER_CHECKS[column],
                                                    single=column in SINGLE_LAYER_COLUMNS))
        if not columns["thickness_km"]:
            self.fail_in(str(path), "expected at least one layer below the header")
        return columns

    # ----- segments

    def segments(self, value: Any) -> tuple[SegmentData, ...]:
        if not isinstance(value, list) or not all(isinstance(v, dict) for v in value):
            self.fail("segments", "expected one or more [[segments]] tables")
        if not value:
            self.fail("segments", "expected at least one [[segments]] table")
        return self.segment_set(tuple(self.segment(k, table) for k, table in enumerate(value)))

    def segment(self, index: int, table: dict) -> SegmentData:
        where = segment_label(index, "")
        self.keys(table, where, SEGMENT_SCALARS + GRIDS, ("name",))
        name = self.text(table, "name", where) if "name" in table else ""
        where = segment_label(index, name)
        checks = {
            "longitude_deg": "longitude",
            "latitude_deg": "segment latitude",
            "strike_deg": "any",
            "dip_deg": "dip",
            "rake_deg": "any",
            "top_depth_km": "non-negative",
            "subfault_length_km": "subfault size",
            "subfault_width_km": "subfault size",
            "hypocentre_along_strike_km": "any",
            "hypocentre_down_dip_km": "any",
        }
        scalars = {k: self.number(table, k, where, c) for k, c in checks.items()}
        if not isinstance(table["slip"], str):
            self.fail(f"{where} slip", f"expected the name of a .csv or .npy file, got {describe(table['slip'])}")
        slip = self.grid(table, "slip", where, None)
        grids = {"slip": slip}
        for key in GRIDS[1:]:
            grids[key] = self.grid(table, key, where, slip.values.shape)
        fields: dict[str, Any] = {**scalars, **{k: _frozen(g.values) for k, g in grids.items()}}
        segment = SegmentData(name=name, **fields)
        self.segment_extent(segment, where)
        return segment

    def grid(self, table: dict, key: str, where: str, shape: tuple[int, int] | None) -> _Grid:
        value = table[key]
        label = f"{where} {key}"
        if shape is not None and not isinstance(value, str):
            number = self.number(table, key, where, "any")
            grid = _Grid(np.full(shape, number, dtype=np.float32), label, None)
        else:
            if not isinstance(value, str):
                self.fail(label, f"expected the name of a .csv or .npy file, or one number, got {describe(value)}")
            path = self.referenced_file(table, key, where)
            suffix = path.suffix.lower()
            if suffix == ".csv":
                grid = self.grid_csv(path)
            elif suffix == ".npy":
                grid = self.grid_npy(path)
            else:
                self.fail(label, f"expected a .csv or .npy file, got {value!r}")
            if shape is not None and grid.values.shape != shape:
                self.fail(label, f"{grid.label} holds {shape_text(grid.values.shape)} subfaults (down dip, along strike) "
                          f"but slip holds {shape_text(shape)}: the four grids describe the same subfaults")
        test, meaning = GRID_CHECKS[key]
        bad = ~(np.isfinite(grid.values) & test(grid.values))
        if bad.any():
            r, c = (int(i) for i in np.argwhere(bad)[0])
            message = f"expected {meaning}, got {float(grid.values[r, c])!r}"
            if isinstance(value, str):
                self.fail_in(grid.locate(r, c), message)
            self.fail(label, message)
        return grid

    def grid_csv(self, path: Path) -> _Grid:
        rows, lines = [], []
        for line, text in self.lines(path):
            cells = next(csv.reader([text]))
            rows.append([self.parse_float(cell, f"{path}, line {line}, column {k + 1}") for k, cell in enumerate(cells)])
            lines.append(line)
            if len(rows[-1]) != len(rows[0]):
                self.fail_in(f"{path}, line {line}",
                          f"expected {len(rows[0])} values like the first row, got {len(rows[-1])}")
        if not rows:
            self.fail_in(str(path), "expected at least one row of numbers")
        with np.errstate(over="ignore"):
            values = np.array(rows, dtype=np.float64).astype(np.float32)
        overflow = np.isinf(values) & np.isfinite(np.array(rows))
        if overflow.any():
            r, c = (int(i) for i in np.argwhere(overflow)[0])
            self.fail_in(f"{path}, line {lines[r]}, column {c + 1}", f"{rows[r][c]!r} is beyond the single-precision range")
        return _Grid(values, str(path), lambda r, c: f"{path}, line {lines[r]}, column {c + 1}")

    def grid_npy(self, path: Path) -> _Grid:
        self.npy_size(path)
        try:
            values = np.load(path, allow_pickle=False)
        except (OSError, ValueError) as error:
            self.fail_in(str(path), f"not a readable NumPy .npy file: {error}")
        except MemoryError:
            self.fail_in(str(path), "too large to read into memory")
        if not isinstance(values, np.ndarray) or values.ndim != 2:
            self.fail_in(str(path), f"expected a two-dimensional array (down dip, along strike), got {values.ndim} dimensions")
        if values.dtype.kind not in "fiu":
            self.fail_in(str(path), f"expected real numbers, got dtype {values.dtype}")
        if values.size == 0:
            self.fail_in(str(path), f"expected at least one subfault, got an empty {shape_text(values.shape)} array")
        with np.errstate(over="ignore"):
            single = values.astype(np.float32)
        overflow = np.isinf(single) & np.isfinite(values)
        if overflow.any():
            r, c = (int(i) for i in np.argwhere(overflow)[0])
            self.fail_in(f"{path}, [{r}, {c}]", f"{values[r, c]!r} is beyond the single-precision range")
        return _Grid(single, str(path), lambda r, c: f"{path}, [{r}, {c}] (row {r + 1} down dip, column {c + 1} along strike)")

    def npy_size(self, path: Path) -> None:
        """Refuse a .npy file whose header declares more data than the file holds, before
        memory is reserved for it."""
        try:
            with path.open("rb") as f:
                version = np.lib.format.read_magic(f)
                read_header = np.lib.format.read_array_header_1_0 if version == (1, 0) else np.lib.format.read_array_header_2_0
                shape, _, dtype = read_header(f)
                held = path.stat().st_size - f.tell()
        except (OSError, ValueError) as error:
            self.fail_in(str(path), f"not a readable NumPy .npy file: {error}")
        declared = math.prod(shape) * dtype.itemsize
        if declared > held:
            self.fail_in(str(path), f"the header declares {shape_text(shape)} values of {dtype} ({declared} bytes), "
                         f"but the file holds {held} bytes of data")

    # ----- stations

    def stations(self, table: dict, scenario_seed: int | None) -> tuple[Station, ...]:
        where = "[stations]"
        if self.stations_file is None:
            self.keys(table, where, ("file",), ("kappa_s", "q_frequency_exponent"))
        else:
            self.keys(table, where, (), ("file", "kappa_s", "q_frequency_exponent"))
        defaults = {
            "kappa_s": self.number(table, "kappa_s", where, "non-negative") if "kappa_s" in table else None,
            "q_frequency_exponent": (
                self.number(table, "q_frequency_exponent", where) if "q_frequency_exponent" in table else None
            ),
        }
        if self.stations_file is None:
            path = self.referenced_file(table, "file", where)
        else:
            path = self.stations_file
            if not path.is_file():
                kind = not_a_file(path)
                self.fail_in(str(path), "no such stations file" if kind is None else f"{kind}, not a stations file")
        header, rows = self.read_csv(path, known=STATION_COLUMNS, required=STATION_COLUMNS[:3])

        stations: list[Station] = []
        names: dict[str, int] = {}
        seeds: dict[int, str] = {}
        for line, cells in rows:
            row = dict(zip(header, cells))
            at = InFile(f"{path}, line {line}")
            name = row["name"]
            if not name:
                self.fail_in(f"{at}, name", "expected a station name, got an empty cell")
            if (bad := unprintable(name)) is not None:
                self.fail_in(f"{at}, name", f"expected printable text, got {name!r}, which holds {bad}")
            if name in names:
                self.fail_in(f"{at}, name", f"station {name!r} already appears on line {names[name]}")
            names[name] = line
            values: dict[str, float] = {}
            for column, check in (("latitude_deg", "latitude"), ("longitude_deg", "longitude")):
                values[column] = self.checked(self.parse_float(row[column], f"{at}, {column}"), InFile(f"{at}, {column}"), check, True)
            for column, check in (("kappa_s", "non-negative"), ("q_frequency_exponent", "any")):
                cell = row.get(column, "")
                if cell == "":
                    default = defaults[column]
                    if default is None:
                        self.fail_in(f"{at}, {column}", f"station {name!r} has no {column}: give one in the file "
                                     f"or a default {column} in [stations]")
                    values[column] = default
                else:
                    values[column] = self.checked(self.parse_float(cell, f"{at}, {column}"), InFile(f"{at}, {column}"), check, True)
            if row.get("seed", "") != "":
                seed = self.parse_seed(row["seed"], f"{at}, seed")
            elif scenario_seed is not None:
                seed = derive_station_seed(scenario_seed, name)
            else:
                self.fail_in(f"{at}, seed", f"station {name!r} has no seed: give one in the file or a scenario "
                             f"seed (the top-level key seed in {self.file})")
            if seed in seeds:
                self.fail_in(f"{at}, seed", f"station {name!r} has the seed of station {seeds[seed]!r}; "
                          "stations with one seed get the same random noise")
            seeds[seed] = name
            if row.get("vs30_m_s", "") != "":
                values["vs30_m_s"] = self.checked(self.parse_float(row["vs30_m_s"], f"{at}, vs30_m_s"),
                                                  InFile(f"{at}, vs30_m_s"), "vs30", False)
            stations.append(Station(name=name, seed=seed, **values))
        if not stations:
            self.fail_in(str(path), "expected at least one station below the header")
        return tuple(stations)


@dataclass
class _Grid:
    values: np.ndarray
    label: str
    locate: Any  # (row, column) -> where, for messages


def _frozen(values: np.ndarray) -> np.ndarray:
    values.flags.writeable = False
    return values
