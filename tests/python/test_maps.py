"""Maps of intensity measures and the stations' GeoJSON."""

from __future__ import annotations

import json

import numpy as np
import pytest
from matplotlib.figure import Figure
from matplotlib.tri import TriContourSet

from brantle.maps import (
    MAP_MEASURES,
    plot_intensity_map,
    write_intensity_maps,
    write_scenario_maps,
    write_stations_geojson,
)

CORNERS = [np.array([[-120.30, 35.70, 1.0], [-120.40, 35.85, 1.0], [-120.35, 35.87, 12.0], [-120.25, 35.72, 12.0]])]


def table(n, values=None):
    columns = [c for c, _, _ in MAP_MEASURES]
    out = np.zeros(n, dtype=[("name", "U6")] + [(c, "f8") for c in columns])
    out["name"] = [f"ST{k}" for k in range(n)]
    for c in columns:
        out[c] = np.linspace(1.0, 50.0, n) if values is None else values
    return out


def grid(n_side):
    lon, lat = np.meshgrid(np.linspace(-120.8, -119.8, n_side), np.linspace(35.4, 36.2, n_side))
    return lon.ravel(), lat.ravel()


@pytest.mark.parametrize(
    "lon, lat, contoured",
    [
        (*grid(6), True),  # a grid
        (np.random.default_rng(3).uniform(-121, -119.5, 40), np.random.default_rng(4).uniform(35, 36.5, 40), True),
        ([-120.3], [35.8], False),  # one station
        ([-120.3, -120.1], [35.8, 35.9], False),  # two
        ([-120.3, -120.2, -120.1], [35.8, 35.9, 36.0], False),  # three on one line
    ],
)
def test_map_contours_where_it_can_and_colours_the_dots_always(lon, lat, contoured):
    ax = Figure().subplots()
    values = np.linspace(2.0, 40.0, len(lon))
    mappable = plot_intensity_map(ax, values, lon, lat, CORNERS, (-120.32, 35.75), "PGA (cm/s²)")
    assert isinstance(mappable, TriContourSet) == contoured
    assert mappable is not None
    labels = ax.get_legend_handles_labels()[1]
    assert {"stations", "rupture, surface projection", "top trace", "epicentre"} <= set(labels)


def test_map_of_stations_without_positive_values():
    ax = Figure().subplots()
    values = np.array([np.nan, 0.0, 5.0, 6.0])
    lon, lat = [-120.3, -120.2, -120.1, -120.0], [35.8, 35.9, 35.7, 36.0]
    assert plot_intensity_map(ax, values, lon, lat) is not None
    assert "stations without a value" in ax.get_legend_handles_labels()[1]
    assert plot_intensity_map(Figure().subplots(), np.zeros(4), lon, lat) is None
    with pytest.raises(ValueError, match="one longitude and latitude per station"):
        plot_intensity_map(ax, values, lon[:3], lat)


@pytest.mark.parametrize("lon, lat, station, got", [
    ([-120.1, np.nan, -120.3], [35.1, 35.2, 35.3], 2, "longitude nan, latitude 35.2"),
    ([-120.1, -120.2, np.inf], [35.1, 35.2, 35.3], 3, "longitude inf, latitude 35.3"),
    ([-120.1, -120.2, -120.3], [35.1, 95.0, 35.3], 2, "longitude -120.2, latitude 95"),
])
def test_stations_without_a_place_are_refused(tmp_path, lon, lat, station, got):
    """A NaN position was dropped from the map without a word, and the GeoJSON failed on it
    with json's own message."""
    message = f"^station {station}: expected a finite longitude and a latitude within ±90°; got {got}$"
    with pytest.raises(ValueError, match=message):
        write_stations_geojson(tmp_path / "stations.geojson", table(3), lon, lat)
    with pytest.raises(ValueError, match=message):
        write_intensity_maps(tmp_path / "maps", table(3), lon, lat)
    assert not (tmp_path / "stations.geojson").exists() and not list((tmp_path / "maps").glob("*.png"))


def test_maps_are_written_for_the_measures_the_table_holds(tmp_path):
    lon, lat = grid(4)
    full = table(16)
    paths = write_intensity_maps(tmp_path, full, lon, lat, CORNERS, (-120.32, 35.75))
    assert [p.name for p in paths] == [name for _, _, name in MAP_MEASURES]
    assert all(p.stat().st_size > 0 for p in paths)
    partial = full[["name", "pga_rotd50_cm_s2"]]
    assert [p.name for p in write_intensity_maps(tmp_path / "b", partial, lon, lat)] == ["map_pga.png"]


def test_stations_geojson(tmp_path):
    t = table(3)
    t["pgv_rotd50_cm_s"][1] = np.nan
    distances = np.zeros(3, dtype=[("rrup_km", "f8"), ("rjb_km", "f8")])
    distances["rrup_km"] = [1.5, 2.5, np.nan]
    path = write_stations_geojson(tmp_path / "stations.geojson", t, [-120.1, -120.2, -120.3], [35.1, 35.2, 35.3],
                                  distances)
    data = json.loads(path.read_text())
    assert data["type"] == "FeatureCollection" and len(data["features"]) == 3
    second = data["features"][1]
    assert second["geometry"] == {"type": "Point", "coordinates": [-120.2, 35.2]}  # longitude first
    assert second["properties"]["name"] == "ST1"
    assert second["properties"]["pgv_rotd50_cm_s"] is None  # NaN has no JSON form
    assert second["properties"]["rrup_km"] == 2.5
    assert data["features"][2]["properties"]["rrup_km"] is None
    with pytest.raises(ValueError, match="rows of distances"):
        write_stations_geojson(tmp_path / "x.geojson", t, [0, 0, 0], [0, 0, 0], distances[:2])
    assert not (tmp_path / "x.geojson").exists()


def test_scenario_maps_and_geojson(tmp_path):
    from brantle.scenario import load_example

    scenario = load_example()
    t = table(len(scenario.stations))
    t["name"] = [s.name for s in scenario.stations]
    paths = write_scenario_maps(tmp_path, scenario, t)
    assert {p.name for p in paths} == {name for _, _, name in MAP_MEASURES} | {"stations.geojson"}
    feature = json.loads((tmp_path / "stations.geojson").read_text())["features"][0]
    assert feature["geometry"]["coordinates"] == [scenario.stations[0].longitude_deg, scenario.stations[0].latitude_deg]
    assert feature["properties"]["rjb_km"] > 0
