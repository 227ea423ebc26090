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

import math
from collections.abc import Sequence
from dataclasses import dataclass, replace
from pathlib import Path

import numpy as np

from .._files import not_a_file
from ..errors import SourceError
from ..geometry import plane_frame, subfault_centres
from ..model import MAX_SEED, Hypocentre, SegmentData, VelocityModelData
from ..sources.moment import MAGNITUDE_RANGE, check_magnitude, total_moment_dyn_cm
from ..sources.read import read_slip_model
from ..sources.rupture import generate_rupture
from ..sources.source_model import SourceModel, check_hypocentre
from .loader import Loader, load_example
from .writer import Entry, StationRow, segment_entries, write_crust, write_segment_grids, write_stations, write_toml

__all__ = [
    "LAYOUTS",
    "StationLayout",
    "bundled_crust",
    "new_scenario",
    "read_crust",
    "station_positions",
    "write_scenario",
]

LAYOUTS = ("grid", "rings")
# The source, path, site and record parameters of a starter scenario: the bundled example's.
_SOURCE = (("corner_frequency_constant", 1.8), ("corner_frequency_alpha", 0.2), ("rupture_velocity_fraction", 0.8),
           ("rupture_velocity_shallow", 0.7), ("rupture_velocity_deep", 1.0), ("rupture_velocity_sigma", 0.1))
_SEGMENT_COMMENTS = {"longitude_deg": "the middle of the segment's top edge",
                     "hypocentre_along_strike_km": "from the start of the top edge",
                     "hypocentre_down_dip_km": "from the top edge"}
_MAX_STATIONS = 100_000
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
        if not (math.isfinite(self.extent_km) and self.spacing_km > 0 and self.extent_km >= self.spacing_km):
            raise SourceError(f"station layout: expected a spacing above 0 and a finite extent at least as large, got "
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
        count = steps * layout.azimuths
        if count > _MAX_STATIONS:
            raise SourceError(f"station layout: the rings would hold {count} stations; at most {_MAX_STATIONS}")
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
        if not abs(float(lat)) < 90.0:  # the flat frame about the epicentre ends at the pole
            raise SourceError(f"station layout: station {name} ({east:.0f} km east, {north:.0f} km north of the "
                              f"epicentre) lies past the pole; expected a smaller extent or an epicentre farther "
                              "from the pole")
        out.append((name, float(lat), _in_longitude_range(float(lon))))
    return out


def _in_longitude_range(longitude_deg: float) -> float:
    """A longitude a turn east or west of itself when it lies beyond -180 to 360 degrees, the
    range a scenario holds (a layout about a point near 360 or -180 reaches past it); the
    engine measures geodesic distances, for which a turn changes nothing."""
    if longitude_deg > 360.0:
        return longitude_deg - 360.0
    if longitude_deg < -180.0:
        return longitude_deg + 360.0
    return longitude_deg


def bundled_crust() -> VelocityModelData:
    """The crust of the bundled example (Moho at 33 km)."""
    return load_example().velocity_model


def read_crust(path: str | Path, vs_moho_km_s: float) -> VelocityModelData:
    """A crust from a CSV file in the scenario format (``thickness_km, vp_km_s, vsh_km_s,
    density_g_cm3, quality_factor_p, quality_factor_s``), checked as a scenario's would be."""
    path = Path(path)
    if not path.is_file():
        raise SourceError(f"{path}: {not_a_file(path) or 'no such file'}; expected a velocity-model CSV file "
                          "for the crust")
    # A file of its own: its places are its lines and columns, not a table of a scenario file.
    return Loader(path).velocity_model({"file": path.name, "vs_moho_km_s": vs_moho_km_s}, where="")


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


def write_scenario(
    folder: str | Path,
    model: SourceModel,
    velocity_model: VelocityModelData,
    layout: StationLayout,
    *,
    seed: int,
    force: bool = False,
    description: str = "",
    crust_where: str | None = None,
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
    magnitude = check_magnitude(model.segments, velocity_model, where, force, unit_hint=model.file is not None,
                                crust_where=crust_where)
    moment = total_moment_dyn_cm(model.segments, velocity_model)
    toml = folder / "scenario.toml"
    if toml.exists():
        raise SourceError(f"{toml}: already exists; choose a new folder for the scenario")
    stations = station_positions(layout, model.hypocentre.latitude_deg, model.hypocentre.longitude_deg)
    folder.mkdir(parents=True, exist_ok=True)

    for k, segment in enumerate(model.segments):
        write_segment_grids(folder / f"segment_{k + 1}", segment)
    write_crust(folder / "velocity_model.csv", velocity_model)
    write_stations(folder / "stations.csv",
                   [StationRow(name, round(lat, 5), round(lon, 5)) for name, lat, lon in stations],
                   [f"{layout.kind} of stations around the epicentre: extent {layout.extent_km:g} km, "
                    f"spacing {layout.spacing_km:g} km"])

    h = model.hypocentre
    origin = f"from {model.file.name}" if model.file is not None else "generated"
    comments = [
        f"Starter scenario, {origin}: Mw {magnitude:.2f} (M0 = {moment:.4g} dyne·cm = slip x rho beta^2 of the",
        f"layer at each subfault row's centre x area, in this crust). Hypocentre {h.latitude_deg:.4f},"
        f" {h.longitude_deg:.4f}, {h.depth_km:.2f} km.",
    ]
    if model.header_magnitude is not None:
        comments.append(f"The file states Mw {model.header_magnitude:g}, computed with its authors' crust.")
    if model.derived:
        comments.append(f"Computed, not read: {', '.join(model.derived)} (rupture front at 0.8 x local beta; "
                        "rise times scaled with moment and slip).")
    comments += rake_notes(model)
    name = model.name or f"Mw {magnitude:.1f}"
    tables: list[tuple[str, Sequence[Entry | str]]] = [
        ("", [Entry("name", name),
              Entry("description", description or f"{len(model.segments)} segment(s), Mw {magnitude:.2f}, {origin}"),
              Entry("seed", int(seed))]),
        ("[source]", [Entry(key, value) for key, value in _SOURCE]),
        ("[path]", [Entry("rayset", [1, 2]), Entry("path_duration_model", 0)]),
        ("[site]", [Entry("fmax_hz", 25.0)]),
        ("[record]", [Entry("duration_s", _record_duration_s(model, stations)), Entry("dt", 0.01)]),
        ("[velocity_model]", [Entry("file", "velocity_model.csv"), Entry("vs_moho_km_s", float(velocity_model.vs_moho_km_s))]),
    ]
    for k, segment in enumerate(model.segments):
        tables.append(("[[segments]]", segment_entries(_rounded(segment, f"segment_{k + 1}"), f"segment_{k + 1}",
                                                       _SEGMENT_COMMENTS)))
    tables += [
        ("[event]", [Entry("name", name, "metadata of the output files; changes no record"),
                     "# origin_time = 2000-01-01T00:00:00Z     # ISO 8601, UTC; without it records start at 1970-01-01",
                     "# latitude_deg, longitude_deg, depth_km: the hypocentre, by default the one the segments name"]),
        ("[stations]", [Entry("file", "stations.csv"), Entry("kappa_s", float(kappa_s)),
                        Entry("q_frequency_exponent", float(q_frequency_exponent))]),
    ]
    write_toml(toml, comments, tables)
    return toml


#: A spread of subfault rakes beyond which the file's rakes are said to be averaged: below it
#: the rakes are one mechanism to the precision of an inversion.
RAKE_SPREAD_NOTED_DEG = 10.0


def rake_notes(model: SourceModel) -> list[str]:
    """One line per segment whose subfaults' rakes spread by more than
    :data:`RAKE_SPREAD_NOTED_DEG`: the segment keeps one rake, their slip-weighted mean."""
    notes = []
    for k, (segment, rakes) in enumerate(zip(model.segments, model.rake_deg)):
        slipping = np.asarray(rakes, dtype=np.float64)[np.asarray(segment.slip) > 0]
        if slipping.size == 0:
            continue
        turned = (slipping - float(segment.rake_deg) + 180.0) % 360.0 - 180.0  # about the mean, across ±180
        if turned.max() - turned.min() > RAKE_SPREAD_NOTED_DEG:
            notes.append(f"Segment {k + 1} has one rake, {float(segment.rake_deg):.1f} degrees: the slip-weighted mean "
                         f"of its subfaults' rakes, which span {float(segment.rake_deg) + turned.min():.0f} to "
                         f"{float(segment.rake_deg) + turned.max():.0f} degrees.")
    return notes


def _rounded(segment: SegmentData, name: str) -> SegmentData:
    """``segment`` named (if it has no name) and with its position rounded for the file: to a
    tenth of a metre or so, far below any length the engine resolves."""
    return replace(segment, name=segment.name or name,
                   longitude_deg=round(_in_longitude_range(float(segment.longitude_deg)), 6),
                   latitude_deg=round(float(segment.latitude_deg), 6),
                   rake_deg=round(float(segment.rake_deg), 4), top_depth_km=round(float(segment.top_depth_km), 4),
                   hypocentre_along_strike_km=round(float(segment.hypocentre_along_strike_km), 4),
                   hypocentre_down_dip_km=round(float(segment.hypocentre_down_dip_km), 4))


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
    legacy_rupture: bool = False,
) -> tuple[Path, SourceModel, VelocityModelData]:
    """Write a starter scenario either from ``source_file`` (FSP or SRF) or from a generated
    rupture of ``magnitude`` with ``mechanism_deg`` (strike, dip, rake) around ``hypocentre``,
    in the bundled crust or the one of ``crust_file`` (with ``vs_moho_km_s``). Returns the
    scenario file, the source and the crust. ``legacy_rupture`` draws the rupture with the
    earlier generator (:func:`~brantle.sources.rupture.generate_rupture`'s ``legacy``)."""
    whole = isinstance(seed, (int, np.integer)) or (isinstance(seed, (float, np.floating)) and float(seed).is_integer())
    if not (whole and 0 <= seed <= MAX_SEED):  # what a scenario's seed may be, so that the scenario loads
        raise SourceError(f"seed: expected a whole number from 0 to {MAX_SEED}, got {seed!r}")
    seed = int(seed)  # NumPy's generator takes no float, not even a whole one
    if crust_file is not None:
        if vs_moho_km_s is None:
            raise SourceError(f"{crust_file}: a crust file needs the shear velocity of the Moho (vs_moho_km_s)")
        crust = read_crust(crust_file, vs_moho_km_s)
    else:
        if vs_moho_km_s is not None:  # the bundled crust has its own Moho: say so rather than ignore it
            raise SourceError(f"vs_moho_km_s: the shear velocity of the Moho goes with a crust file (--crust); got "
                              f"{vs_moho_km_s:g} km/s without one")
        crust = bundled_crust()
    if source_file is not None:
        if legacy_rupture:
            raise SourceError(f"{source_file}: the legacy rupture generator draws ruptures, not read ones; "
                              "drop --legacy-rupture (legacy_rupture=True) or give a magnitude instead of the file")
        if magnitude is not None or mechanism_deg is not None or hypocentre is not None:
            raise SourceError(f"{source_file}: a slip-model file gives the magnitude, mechanism and hypocentre; "
                              "give either the file or those three")
        model = read_slip_model(source_file, crust)
    else:
        missing = [n for n, v in (("magnitude", magnitude), ("mechanism", mechanism_deg), ("hypocentre", hypocentre))
                   if v is None]
        if missing:
            raise SourceError(f"a generated rupture needs a {', a '.join(missing)} (or a slip-model file instead)")
        assert magnitude is not None and mechanism_deg is not None and hypocentre is not None  # as just checked
        low, high = MAGNITUDE_RANGE
        if not math.isfinite(magnitude):  # no --force keeps it
            raise SourceError(f"magnitude: expected a finite moment magnitude, got {magnitude:g}")
        if not force and not low <= magnitude <= high:  # said of the magnitude given, before a rupture is drawn
            raise SourceError(f"magnitude: Mw {magnitude:.2f} is outside {low:g} to {high:g}, the range simulated "
                              "without --force (force=True); use it to keep this magnitude")
        strike, dip, rake = mechanism_deg
        model = generate_rupture(magnitude, strike, dip, rake, hypocentre, crust, seed=seed, legacy=legacy_rupture)
    return (write_scenario(folder, model, crust, layout, seed=seed, force=force,
                           crust_where=str(crust_file) if crust_file is not None else None), model, crust)
