"""Starter scenario folders: a source (generated or read from a slip-model file), a crust and a
station layout written as an editable scenario that :func:`brantle.load_scenario` reads.

The folder holds ``scenario.toml``, ``velocity_model.csv``, ``stations.csv`` and one folder of
grids per segment (``slip_cm.csv``, ``rise_time_s.csv``, ``rupture_time_s.csv``,
``stress_drop_bars.csv``), in the layout of the bundled example. The source, path, site and
record parameters are the example's, with a record long enough for the farthest station.

Before anything is written the source is checked: its hypocentre must lie on a segment, and its
moment in the crust must give a moment magnitude from 3 to 9.5 (slip in the wrong unit is the
usual reason it does not), unless ``force`` is given.
"""

from __future__ import annotations

import json
import math
from dataclasses import dataclass
from pathlib import Path
from typing import Sequence

import numpy as np

from ..scenario import SegmentData, VelocityModelData, load_example
from ..geometry import plane_frame, subfault_centres
from .model import Hypocentre, SourceError, SourceModel, check_hypocentre
from .moment import moment_magnitude, total_moment_dyn_cm

__all__ = [
    "LAYOUTS",
    "MAGNITUDE_RANGE",
    "StationLayout",
    "bundled_crust",
    "check_magnitude",
    "new_scenario",
    "read_crust",
    "station_positions",
    "write_scenario",
]

MAGNITUDE_RANGE = (3.0, 9.5)
LAYOUTS = ("grid", "rings")
GRIDS = ("slip_cm", "rise_time_s", "rupture_time_s", "stress_drop_bars")
_GRID_FIELDS = {"slip_cm": "slip", "rise_time_s": "rise_time_s", "rupture_time_s": "rupture_time_s",
                "stress_drop_bars": "stress_drop_bars"}
_MAX_STATIONS = 100_000
# Slip in a unit other than centimetres: the factor that mends it, and the likely mistake.
_UNIT_SLIPS = ((100.0, "slip in metres written as centimetres"),
               (0.1, "slip in millimetres written as centimetres"),
               (0.01, "slip in centimetres where metres were expected"))


@dataclass(frozen=True)
class StationLayout:
    """Stations around the epicentre: a square ``grid`` from −extent to +extent km east and
    north, every ``spacing_km``; or ``rings`` every ``spacing_km`` out to ``extent_km``, each
    with ``azimuths`` stations starting due north."""

    kind: str
    extent_km: float
    spacing_km: float
    azimuths: int = 8

    def __post_init__(self) -> None:
        if self.kind not in LAYOUTS:
            raise SourceError(f"station layout: expected one of {', '.join(LAYOUTS)}, got {self.kind!r}")
        if not (self.spacing_km > 0 and self.extent_km >= self.spacing_km):
            raise SourceError(f"station layout: expected a spacing above 0 and an extent at least as large, got "
                              f"extent {self.extent_km:g} km and spacing {self.spacing_km:g} km")
        if self.azimuths < 1:
            raise SourceError(f"station layout: expected at least one azimuth, got {self.azimuths}")


def station_positions(layout: StationLayout, latitude_deg: float, longitude_deg: float) -> list[tuple[str, float, float]]:
    """(name, latitude, longitude) of every station of ``layout`` around a point."""
    frame = plane_frame(longitude_deg, latitude_deg)
    steps = int(math.floor(layout.extent_km / layout.spacing_km + 1e-9))
    if layout.kind == "grid":
        offsets = np.arange(-steps, steps + 1) * layout.spacing_km
        count = len(offsets) ** 2
        if count > _MAX_STATIONS:
            raise SourceError(f"station layout: the grid would hold {count} stations; at most {_MAX_STATIONS}")
        points = [(f"G{r:03d}{c:03d}", e, n) for r, n in enumerate(offsets[::-1]) for c, e in enumerate(offsets)]
    else:
        points = []
        for ring in range(1, steps + 1):
            radius = ring * layout.spacing_km
            for k in range(layout.azimuths):
                azimuth = math.radians(360.0 * k / layout.azimuths)
                points.append((f"R{ring:02d}A{round(math.degrees(azimuth)):03d}", radius * math.sin(azimuth),
                               radius * math.cos(azimuth)))
    out = []
    for name, east, north in points:
        lon, lat = frame.to_lonlat(east, north)
        out.append((name, float(lat), float(lon)))
    return out


def bundled_crust() -> VelocityModelData:
    """The crust of the bundled example (Moho at 33 km)."""
    return load_example().velocity_model


def read_crust(path: str | Path, vs_moho_km_s: float) -> VelocityModelData:
    """A crust from a CSV file in the scenario format (``thickness_km, vp_km_s, vsh_km_s,
    density_g_cm3, quality_factor_p, quality_factor_s``), checked as a scenario's would be."""
    from ..scenario.loader import _Loader  # the scenario's own checks of a layer file, not a second copy

    path = Path(path)
    return _Loader(path).velocity_model({"file": path.name, "vs_moho_km_s": vs_moho_km_s})


def check_magnitude(segments: Sequence[SegmentData], velocity_model: VelocityModelData, where: str,
                    force: bool = False, unit_hint: bool = True) -> float:
    """The moment magnitude of ``segments`` in ``velocity_model``; outside 3 to 9.5 it is refused
    (unless ``force``) with the Mw found and, with ``unit_hint``, the unit mistake in the slip
    that would explain it."""
    moment = total_moment_dyn_cm(segments, velocity_model)
    magnitude = moment_magnitude(moment)
    low, high = MAGNITUDE_RANGE
    if force or low <= magnitude <= high:
        return magnitude
    likely = [f"{why} (that slip would give Mw {moment_magnitude(moment * factor):.2f})"
              for factor, why in _UNIT_SLIPS if unit_hint and low <= moment_magnitude(moment * factor) <= high]
    hint = "; likely " + ", or ".join(likely) if likely else ""
    raise SourceError(f"{where}: the slip gives a seismic moment of {moment:.3e} dyne·cm, Mw {magnitude:.2f}, outside "
                      f"{low:g} to {high:g}{hint}. Slip is in centimetres; use --force (force=True) to keep it as it is")


def _toml_string(text: str) -> str:
    return json.dumps(text, ensure_ascii=False)  # a JSON string is a valid TOML basic string


def _number(value: float) -> str:
    return repr(float(value))


def _record_duration_s(model: SourceModel, stations: Sequence[tuple[str, float, float]]) -> float:
    """Latest rupture time, plus the time a wave at 2 km/s needs from the farthest subfault to the
    farthest station, plus 20 s of coda; rounded up to 10 s."""
    frame = plane_frame(model.hypocentre.longitude_deg, model.hypocentre.latitude_deg)
    east, north = frame.to_km([s[2] for s in stations], [s[1] for s in stations])
    farthest = 0.0
    for segment in model.segments:
        lon, lat, depth = subfault_centres(segment)
        se, sn = frame.to_km(lon.ravel(), lat.ravel())
        distance = np.sqrt((east[:, None] - se[None, :]) ** 2 + (north[:, None] - sn[None, :]) ** 2 + depth.ravel().astype(float) ** 2)
        farthest = max(farthest, float(distance.max()))
    latest = max(float(s.rupture_time_s.max()) for s in model.segments)
    return 10.0 * math.ceil((latest + farthest / 2.0 + 20.0) / 10.0)


def _write_grid(path: Path, values: np.ndarray, what: str) -> None:
    rows, columns = values.shape
    with path.open("w", encoding="utf-8") as f:
        f.write(f"# {what}: {rows} rows down dip (top edge first) x {columns} subfaults along strike\n")
        for row in values:
            f.write(",".join(f"{float(v):.6g}" for v in row) + "\n")


def _write_crust(path: Path, model: VelocityModelData) -> None:
    with path.open("w", encoding="utf-8") as f:
        f.write(f"# Layers from the surface down; cut at the Moho (vs >= {model.vs_moho_km_s:g} km/s).\n")
        f.write("thickness_km,vp_km_s,vsh_km_s,density_g_cm3,quality_factor_p,quality_factor_s\n")
        for row in zip(model.thickness_km, model.vp_km_s, model.vsh_km_s, model.density_g_cm3,
                       model.quality_factor_p, model.quality_factor_s):
            f.write(",".join(f"{float(v):.9g}" for v in row) + "\n")


_WHAT = {"slip_cm": "slip in cm", "rise_time_s": "rise time in s",
         "rupture_time_s": "rupture time in s after the origin time", "stress_drop_bars": "stress drop in bars"}


def write_scenario(
    folder: str | Path,
    model: SourceModel,
    velocity_model: VelocityModelData,
    layout: StationLayout,
    *,
    seed: int,
    force: bool = False,
    description: str = "",
    kappa_s: float = 0.04,
    q_frequency_exponent: float = 0.6,
) -> Path:
    """Write a scenario folder for ``model`` in ``velocity_model`` with the stations of
    ``layout`` around the epicentre, and return the path of its ``scenario.toml``. ``seed`` is
    the scenario seed the stations derive theirs from. The folder must not hold a scenario yet.

    Raises :class:`SourceError` for a hypocentre off every segment, an Mw outside 3 to 9.5
    (unless ``force``), or a folder that already holds a scenario.
    """
    folder = Path(folder)
    where = str(model.file) if model.file is not None else "generated rupture"
    check_hypocentre(model.segments, where)
    magnitude = check_magnitude(model.segments, velocity_model, where, force, unit_hint=model.file is not None)
    moment = total_moment_dyn_cm(model.segments, velocity_model)
    toml = folder / "scenario.toml"
    if toml.exists():
        raise SourceError(f"{toml}: already exists; choose a new folder for the scenario")
    stations = station_positions(layout, model.hypocentre.latitude_deg, model.hypocentre.longitude_deg)
    folder.mkdir(parents=True, exist_ok=True)

    names = []
    for k, segment in enumerate(model.segments):
        name = f"segment_{k + 1}"
        names.append(name)
        (folder / name).mkdir(exist_ok=True)
        for grid in GRIDS:
            _write_grid(folder / name / f"{grid}.csv", getattr(segment, _GRID_FIELDS[grid]), _WHAT[grid])
    _write_crust(folder / "velocity_model.csv", velocity_model)
    with (folder / "stations.csv").open("w", encoding="utf-8") as f:
        f.write(f"# {layout.kind} of stations around the epicentre: extent {layout.extent_km:g} km, "
                f"spacing {layout.spacing_km:g} km\nname,latitude_deg,longitude_deg\n")
        for name, lat, lon in stations:
            f.write(f"{name},{lat:.5f},{lon:.5f}\n")

    h = model.hypocentre
    origin = f"from {model.file.name}" if model.file is not None else "generated"
    lines = [
        f"# Starter scenario, {origin}: Mw {magnitude:.2f} (M0 = {moment:.4g} dyne·cm = slip x rho beta^2 of the",
        f"# layer at each subfault row's centre x area, in this crust). Hypocentre {h.latitude_deg:.4f},"
        f" {h.longitude_deg:.4f}, {h.depth_km:.2f} km.",
    ]
    if model.header_magnitude is not None:
        lines.append(f"# The file states Mw {model.header_magnitude:g}, computed with its authors' crust.")
    if model.derived:
        lines.append(f"# Computed, not read: {', '.join(model.derived)} (rupture front at 0.8 x local beta; "
                     "rise times scaled with moment and slip).")
    lines += [
        f"name = {_toml_string(model.name or f'Mw {magnitude:.1f}')}",
        f"description = {_toml_string(description or f'{len(model.segments)} segment(s), Mw {magnitude:.2f}, {origin}')}",
        f"seed = {int(seed)}",
        "",
        "[source]",
        "corner_frequency_constant = 1.8",
        "corner_frequency_alpha = 0.2",
        "rupture_velocity_fraction = 0.8",
        "rupture_velocity_shallow = 0.7",
        "rupture_velocity_deep = 1.0",
        "rupture_velocity_sigma = 0.1",
        "",
        "[path]",
        "rayset = [1, 2]",
        "path_duration_model = 0",
        "",
        "[site]",
        "fmax_hz = 25.0",
        "",
        "[record]",
        f"duration_s = {_record_duration_s(model, stations):.1f}",
        "dt = 0.01",
        "",
        "[velocity_model]",
        'file = "velocity_model.csv"',
        f"vs_moho_km_s = {_number(velocity_model.vs_moho_km_s)}",
    ]
    for name, segment in zip(names, model.segments):
        lines += [
            "",
            "[[segments]]",
            f"name = {_toml_string(segment.name or name)}",
            f"longitude_deg = {segment.longitude_deg:.6f}        # the middle of the segment's top edge",
            f"latitude_deg = {segment.latitude_deg:.6f}",
            f"strike_deg = {_number(segment.strike_deg)}",
            f"dip_deg = {_number(segment.dip_deg)}",
            f"rake_deg = {segment.rake_deg:.4f}",
            f"top_depth_km = {segment.top_depth_km:.4f}",
            f"subfault_length_km = {_number(segment.subfault_length_km)}",
            f"subfault_width_km = {_number(segment.subfault_width_km)}",
            f"hypocentre_along_strike_km = {segment.hypocentre_along_strike_km:.4f}  # from the start of the top edge",
            f"hypocentre_down_dip_km = {segment.hypocentre_down_dip_km:.4f}      # from the top edge",
        ]
        lines += [f'{_GRID_FIELDS[g]} = "{name}/{g}.csv"' for g in GRIDS]
    lines += [
        "",
        "[event]                                   # metadata of the output files; changes no record",
        f"name = {_toml_string(model.name or f'Mw {magnitude:.1f}')}",
        "# origin_time = 2000-01-01T00:00:00Z     # ISO 8601, UTC; without it records start at 1970-01-01",
        "# latitude_deg, longitude_deg, depth_km: the hypocentre, by default the one the segments name",
    ]
    lines += [
        "",
        "[stations]",
        'file = "stations.csv"',
        f"kappa_s = {_number(kappa_s)}",
        f"q_frequency_exponent = {_number(q_frequency_exponent)}",
        "",
    ]
    toml.write_text("\n".join(lines), encoding="utf-8")
    return toml


def new_scenario(
    folder: str | Path,
    layout: StationLayout,
    *,
    seed: int,
    source_file: str | Path | None = None,
    magnitude: float | None = None,
    mechanism_deg: tuple[float, float, float] | None = None,
    hypocentre: Hypocentre | None = None,
    crust_file: str | Path | None = None,
    vs_moho_km_s: float | None = None,
    force: bool = False,
) -> tuple[Path, SourceModel, VelocityModelData]:
    """Write a starter scenario either from ``source_file`` (FSP or SRF) or from a generated
    rupture of ``magnitude`` with ``mechanism_deg`` (strike, dip, rake) around ``hypocentre``,
    in the bundled crust or the one of ``crust_file`` (with ``vs_moho_km_s``). Returns the
    scenario file, the source and the crust."""
    from .read import read_slip_model
    from .rupture import generate_rupture

    if crust_file is not None:
        if vs_moho_km_s is None:
            raise SourceError(f"{crust_file}: a crust file needs the shear velocity of the Moho (vs_moho_km_s)")
        crust = read_crust(crust_file, vs_moho_km_s)
    else:
        crust = bundled_crust()
    if source_file is not None:
        if magnitude is not None or mechanism_deg is not None or hypocentre is not None:
            raise SourceError(f"{source_file}: a slip-model file gives the magnitude, mechanism and hypocentre; "
                              "give either the file or those three")
        model = read_slip_model(source_file, crust)
    else:
        missing = [n for n, v in (("magnitude", magnitude), ("mechanism", mechanism_deg), ("hypocentre", hypocentre))
                   if v is None]
        if missing:
            raise SourceError(f"a generated rupture needs a {', a '.join(missing)} (or a slip-model file instead)")
        strike, dip, rake = mechanism_deg
        model = generate_rupture(magnitude, strike, dip, rake, hypocentre, crust, seed=seed)
    return write_scenario(folder, model, crust, layout, seed=seed, force=force), model, crust
