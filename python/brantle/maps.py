"""Maps of intensity measures over the stations, and the stations as GeoJSON.

Maps are in longitude and latitude (the aspect set so a kilometre east is as long as one
north at the map's middle latitude), drawn with matplotlib alone: no base map, nothing
downloaded. Each shows a filled contour of the measure over the stations (linear interpolation
on their Delaunay triangulation, so it works for grids and for scattered stations alike), the
rupture's surface projection and top trace, the epicentre and the stations as dots coloured by
the same scale. With fewer than three stations, or stations on one line, there is nothing to
contour and only the dots are coloured.
"""

from __future__ import annotations

import json
import math
import os
from collections.abc import Sequence
from pathlib import Path
from typing import TYPE_CHECKING

import numpy as np

from ._files import atomic_write, remove_temporaries
from .distances import scenario_distances, scenario_rupture, station_positions
from .plots import save_figure

# matplotlib is optional (extras "demo", "intensity", "validation"): imported where a map is
# drawn, so that the names of the maps, and the GeoJSON, need no matplotlib.
if TYPE_CHECKING:
    from matplotlib.tri import Triangulation

__all__ = ["MAP_MEASURES", "GEOJSON_FILE", "plot_intensity_map", "write_intensity_maps", "write_scenario_maps",
           "write_stations_geojson"]

#: File name of the stations' GeoJSON in a map folder.
GEOJSON_FILE = "stations.geojson"

#: Measures mapped by :func:`write_intensity_maps`: column, label, file name.
MAP_MEASURES = (
    ("pga_rotd50_cm_s2", "PGA, RotD50 (cm/s²)", "map_pga.png"),
    ("pgv_rotd50_cm_s", "PGV, RotD50 (cm/s)", "map_pgv.png"),
    ("psa_rotd50_0.2s_g", "PSA(0.2 s), RotD50, 5 % damping (g)", "map_psa_0.2s.png"),
    ("psa_rotd50_1s_g", "PSA(1 s), RotD50, 5 % damping (g)", "map_psa_1s.png"),
)


def _positions(longitude_deg, latitude_deg, n: int) -> tuple[np.ndarray, np.ndarray]:
    lon = np.asarray(longitude_deg, dtype=float).reshape(-1)
    lat = np.asarray(latitude_deg, dtype=float).reshape(-1)
    if lon.size != n or lat.size != n:
        raise ValueError(f"need one longitude and latitude per station: {n} stations, {lon.size} longitudes,"
                         f" {lat.size} latitudes")
    bad = np.flatnonzero(~(np.isfinite(lon) & np.isfinite(lat) & (np.abs(lat) <= 90)))
    if bad.size:  # a station with no place on the map (and no GeoJSON point: JSON has no NaN)
        k = int(bad[0])
        raise ValueError(f"station {k + 1}: expected a finite longitude and a latitude within ±90°; got longitude "
                         f"{lon[k]:g}, latitude {lat[k]:g}")
    return lon, lat


def _triangulation(lon: np.ndarray, lat: np.ndarray) -> Triangulation | None:
    """Delaunay triangulation of the stations, or None where there is none (too few stations,
    all on one line). Flat triangles on the border (slivers between nearly aligned stations)
    are masked: they would smear one station's value over a long edge."""
    from matplotlib.tri import TriAnalyzer, Triangulation

    if lon.size < 3:
        return None
    try:
        triangulation = Triangulation(lon, lat)
    except (RuntimeError, ValueError):  # collinear or duplicate-only points
        return None
    triangulation.set_mask(TriAnalyzer(triangulation).get_flat_tri_mask(min_circle_ratio=0.01))
    mask = triangulation.mask  # set just above
    return triangulation if mask is not None and (~mask).any() else None


def plot_intensity_map(
    ax,
    values: np.ndarray,
    longitude_deg: np.ndarray,
    latitude_deg: np.ndarray,
    corners: Sequence[np.ndarray] = (),
    epicentre: tuple[float, float] | None = None,
    label: str = "",
):
    """Draw one measure's map on a matplotlib Axes; returns the colour mappable (for a colour
    bar), or None when no station has a positive value.

    Parameters
    ----------
    values : array, shape (n_station,)
        The measure at each station (positive; others are drawn as hollow dots).
    corners : sequence of (4, 3) arrays
        Per segment, lon, lat, depth_km of top start, top end, bottom end, bottom start.
    epicentre : (longitude_deg, latitude_deg), optional
    """
    values = np.asarray(values, dtype=float).reshape(-1)
    lon, lat = _positions(longitude_deg, latitude_deg, values.size)
    good = np.isfinite(values) & (values > 0)
    mappable = None
    if good.any():
        low, high = values[good].min(), values[good].max()
        if high <= low:
            low, high = low / 1.5, high * 1.5
        from matplotlib.colors import LogNorm

        norm = LogNorm(low, high)
        triangulation = _triangulation(lon[good], lat[good])
        if triangulation is not None:
            levels = np.geomspace(low, high, 13)
            mappable = ax.tricontourf(triangulation, values[good], levels=levels, norm=norm, cmap="viridis",
                                      alpha=0.85)
        dots = ax.scatter(lon[good], lat[good], c=values[good], norm=norm, cmap="viridis", s=18,
                          edgecolors="k", linewidths=0.5, zorder=4, label="stations")
        mappable = mappable or dots
    if (~good).any():
        ax.scatter(lon[~good], lat[~good], facecolors="none", edgecolors="k", s=18, zorder=4,
                   label=_hollow_label(values[~good]))
    for k, c in enumerate(corners):
        c = np.asarray(c, dtype=float)
        ax.fill(c[:, 0], c[:, 1], facecolor="0.6", edgecolor="0.3", alpha=0.35, zorder=5,
                label="rupture, surface projection" if k == 0 else None)
        ax.plot(c[:2, 0], c[:2, 1], color="crimson", lw=2.2, zorder=6, label="top trace" if k == 0 else None)
    if epicentre is not None:
        ax.plot(*epicentre, marker="*", color="gold", markeredgecolor="k", ms=15, zorder=7, ls="none",
                label="epicentre")
    ax.margins(0.06)
    middle = float(np.mean(lat)) if lat.size else 0.0
    ax.set_aspect(1 / max(math.cos(math.radians(middle)), 1e-3))
    ax.set_xlabel("Longitude (°)")
    ax.set_ylabel("Latitude (°)")
    if label:
        ax.set_title(label, fontsize=10)
    ax.grid(True, alpha=0.3)
    return mappable


def _hollow_label(values: np.ndarray) -> str:
    """The legend of the stations the colour scale cannot show: records without motion (0,
    which a log scale has no colour for) or, among them, measures without a value."""
    return "stations at 0 (no motion)" if np.all(values == 0) else "stations without a value"


def write_intensity_maps(
    folder: str | os.PathLike,
    table: np.ndarray,
    longitude_deg: np.ndarray,
    latitude_deg: np.ndarray,
    corners: Sequence[np.ndarray] = (),
    epicentre: tuple[float, float] | None = None,
    measures: Sequence[tuple[str, str, str]] = MAP_MEASURES,
) -> list[Path]:
    """One map per measure of :data:`MAP_MEASURES` the intensity table holds, as PNG files in
    ``folder``; returns their paths."""
    from matplotlib.figure import Figure
    from matplotlib.ticker import LogLocator, NullFormatter, StrMethodFormatter

    folder = Path(folder)
    folder.mkdir(parents=True, exist_ok=True)
    remove_temporaries(folder)  # what a killed writer of these maps left
    paths = []
    for column, label, name in measures:
        if column not in (table.dtype.names or ()):
            continue
        figure = Figure(figsize=(7, 6), layout="constrained")
        ax = figure.subplots()
        mappable = plot_intensity_map(ax, table[column], longitude_deg, latitude_deg, corners, epicentre, label)
        if mappable is not None:
            bar = figure.colorbar(mappable, ax=ax, shrink=0.85)
            bar.set_label(label)
            bar.ax.yaxis.set_major_locator(LogLocator(base=10, subs=(1.0, 2.0, 5.0)))
            bar.ax.yaxis.set_major_formatter(StrMethodFormatter("{x:g}"))  # picklable, as the figure must be
            bar.ax.yaxis.set_minor_formatter(NullFormatter())
        ax.legend(fontsize=7, loc="best")
        paths.append(save_figure(folder / name, figure, dpi=110))
    return paths


def _number(value) -> float | None:
    value = float(value)
    return value if math.isfinite(value) else None  # JSON has no NaN


def write_stations_geojson(
    path: str | os.PathLike,
    table: np.ndarray,
    longitude_deg: np.ndarray,
    latitude_deg: np.ndarray,
    distances: np.ndarray | None = None,
) -> Path:
    """Write the stations as a GeoJSON FeatureCollection of points (longitude, latitude), each
    with the station's name, every column of the intensity table and, when given, the
    distance metrics of :mod:`brantle.distances` as properties (NaN as null). Written whole or
    not at all."""
    lon, lat = _positions(longitude_deg, latitude_deg, len(table))
    if distances is not None and len(distances) != len(table):
        raise ValueError(f"{len(distances)} rows of distances for {len(table)} stations")
    names = table.dtype.names or ()
    features = []
    for k in range(len(table)):
        properties = {}
        for column in names:
            value = table[column][k]
            properties[column] = str(value) if table.dtype[column].kind in "US" else _number(value)
        if distances is not None:
            for column in distances.dtype.names or ():
                properties[column] = _number(distances[column][k])
        features.append({"type": "Feature", "geometry": {"type": "Point", "coordinates": [float(lon[k]), float(lat[k])]},
                         "properties": properties})
    collection = {"type": "FeatureCollection", "features": features}

    def fill(temporary: Path) -> None:
        with open(temporary, "x", encoding="utf-8") as f:
            json.dump(collection, f, allow_nan=False)
            f.write("\n")

    return atomic_write(Path(path), fill)


def write_scenario_maps(folder: str | os.PathLike, scenario, table: np.ndarray) -> list[Path]:
    """The maps of :func:`write_intensity_maps` and ``stations.geojson`` (with the distance
    metrics) of a scenario's intensity table, whose rows name the scenario's stations; returns
    the paths written."""
    lon, lat = station_positions(scenario, [str(n) for n in table["name"]])
    corners, hypocentre = scenario_rupture(scenario)
    paths = write_intensity_maps(folder, table, lon, lat, corners, hypocentre[:2])
    paths.append(write_stations_geojson(Path(folder) / GEOJSON_FILE, table, lon, lat,
                                        scenario_distances(scenario, lon, lat)))
    return paths
