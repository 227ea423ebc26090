"""Starter scenario folders: written from a generated rupture or a slip-model file, they load,
build and simulate; station layouts; refusals before anything is written."""

from __future__ import annotations

import dataclasses
import math
import re
from pathlib import Path

import numpy as np
import pytest

import brantle
from brantle.errors import ScenarioError
from brantle.model import Hypocentre
from brantle.scenario.starter import StationLayout, bundled_crust, read_crust, station_positions, write_scenario
from brantle.scenario.writer import StationRow, write_stations
from brantle.sources import generate_rupture, moment_magnitude, read_slip_model, total_moment_dyn_cm

DATA = Path(__file__).parent / "data"
CRUST = bundled_crust()
HYPO = Hypocentre(35.0, -120.0, 10.0)


@pytest.fixture(scope="module")
def generated():
    return generate_rupture(6.0, 320.0, 90.0, 0.0, HYPO, CRUST, seed=11)


def test_generated_scenario_loads_builds_and_simulates(tmp_path, generated):
    toml = write_scenario(tmp_path / "new", generated, CRUST, StationLayout("rings", 40.0, 20.0, azimuths=4), seed=9)
    scenario = brantle.load_scenario(toml)
    assert len(scenario.stations) == 8
    assert moment_magnitude(total_moment_dyn_cm(scenario.segments, scenario.velocity_model)) == pytest.approx(6.0, abs=0.01)
    (segment,) = scenario.segments
    np.testing.assert_allclose(segment.slip, generated.segments[0].slip, rtol=1e-5)
    assert (segment.hypocentre_along_strike_km, segment.hypocentre_down_dip_km) == pytest.approx(
        (generated.segments[0].hypocentre_along_strike_km, generated.segments[0].hypocentre_down_dip_km), abs=1e-3)
    simulator = brantle.build_simulator(scenario)
    arrays = {k: v[:2] for k, v in scenario.station_arrays().items()}
    records = simulator.run_stations(**arrays)
    assert records.shape[:2] == (3, 2)
    assert np.isfinite(records).all() and (np.abs(records).max(axis=2) > 0).all()


@pytest.mark.parametrize("name", ["s1999OAXACA01HERN.fsp", "s2003BAMIRA01POIA.fsp", "two_segments.fsp",
                                  "two_planes_v2.srf", "plane_2x2_v1.srf"])
def test_scenarios_from_slip_model_files_load(tmp_path, name):
    model = read_slip_model(DATA / name, CRUST)
    toml = write_scenario(tmp_path / "new", model, CRUST, StationLayout("grid", 20.0, 20.0), seed=1, force=True)
    scenario = brantle.load_scenario(toml)
    assert len(scenario.segments) == len(model.segments)
    for loaded, read in zip(scenario.segments, model.segments):
        for grid in ("slip", "rise_time_s", "rupture_time_s", "stress_drop_bars"):
            np.testing.assert_allclose(getattr(loaded, grid), getattr(read, grid), rtol=1e-5, atol=1e-6)
        assert (loaded.latitude_deg, loaded.longitude_deg) == pytest.approx((read.latitude_deg, read.longitude_deg), abs=1e-6)
    brantle.build(scenario)  # the engine's own checks accept it too


@pytest.mark.parametrize(
    "layout, count, nearest_km",
    [
        (StationLayout("grid", 30.0, 10.0), 49, 10.0),
        (StationLayout("grid", 35.0, 10.0), 49, 10.0),  # the extent need not be a whole number of steps
        (StationLayout("rings", 30.0, 10.0), 24, 10.0),  # 3 rings of 8
        (StationLayout("rings", 20.0, 20.0, azimuths=12), 12, 20.0),
    ],
)
def test_station_layouts(layout, count, nearest_km):
    stations = station_positions(layout, 35.0, -120.0)
    assert len(stations) == count
    assert len({name for name, _, _ in stations}) == count
    lat = np.radians([s[1] for s in stations])
    lon = np.radians([s[2] for s in stations])
    km = 6371.0 * np.hypot(lat[:, None] - lat[None, :], (lon[:, None] - lon[None, :]) * math.cos(math.radians(35.0)))
    np.fill_diagonal(km, np.inf)
    centre = 6371.0 * np.hypot(lat - math.radians(35.0), (lon - math.radians(-120.0)) * math.cos(math.radians(35.0)))
    if layout.kind == "grid":
        assert km.min(axis=1) == pytest.approx(np.full(count, nearest_km), rel=0.01)
        assert centre.max() == pytest.approx(30.0 * math.sqrt(2), rel=0.01)
    else:
        ring = np.rint(centre / layout.spacing_km)
        assert centre == pytest.approx(ring * layout.spacing_km, rel=0.01)
        assert np.bincount(ring.astype(int))[1:].tolist() == [layout.azimuths] * (count // layout.azimuths)


@pytest.mark.parametrize("kind, extent, spacing, azimuths", [("line", 10, 5, 8), ("grid", 10, 0, 8), ("grid", 5, 10, 8),
                                                             ("rings", 10, 5, 0), ("rings", math.inf, 5, 8)])
def test_bad_layouts_are_refused(kind, extent, spacing, azimuths):
    with pytest.raises(ScenarioError, match="station layout"):
        StationLayout(kind, extent, spacing, azimuths)


def test_hypocentre_off_every_segment_is_refused(tmp_path, generated):
    segment = dataclasses.replace(generated.segments[0], hypocentre_along_strike_km=-15.0)
    off = dataclasses.replace(generated, segments=(segment,))
    with pytest.raises(ScenarioError, match=r"outside every segment.*-15 km along strike"):
        write_scenario(tmp_path / "off", off, CRUST, StationLayout("grid", 10.0, 10.0), seed=1)
    assert not (tmp_path / "off").exists()


@pytest.mark.parametrize(
    "magnitude, factor, found, likely",
    [
        (4.0, 0.01, "Mw 2.67", "slip in metres written as centimetres (that slip would give Mw 4.00)"),
        (8.5, 100.0, "Mw 9.83", "slip in centimetres where metres were expected (that slip would give Mw 8.50)"),
    ],
)
def test_implausible_magnitude_is_refused_unless_forced(tmp_path, magnitude, factor, found, likely):
    model = generate_rupture(magnitude, 0.0, 45.0, 90.0, HYPO, CRUST, seed=1)
    segment = model.segments[0]
    # As if read from a file whose slip was in another unit.
    scaled = dataclasses.replace(model, file=tmp_path / "model.fsp",
                                 segments=(dataclasses.replace(segment, slip=segment.slip * np.float32(factor)),))
    layout = StationLayout("grid", 10.0, 10.0)
    with pytest.raises(ScenarioError) as error:
        write_scenario(tmp_path / "bad", scaled, CRUST, layout, seed=1)
    assert found in str(error.value) and likely in str(error.value)
    assert not (tmp_path / "bad").exists()
    generated = dataclasses.replace(scaled, file=None)  # a generated rupture has no unit to get wrong
    with pytest.raises(ScenarioError) as error:
        write_scenario(tmp_path / "bad", generated, CRUST, layout, seed=1)
    assert found in str(error.value) and "likely" not in str(error.value)
    forced = write_scenario(tmp_path / "forced", scaled, CRUST, layout, seed=1, force=True)
    with pytest.raises(ScenarioError, match=found):  # the scenario it wrote asks for force again
        brantle.load_scenario(forced)
    assert brantle.load_scenario(forced, force=True)


def test_an_existing_scenario_is_not_overwritten(tmp_path, generated):
    layout = StationLayout("grid", 10.0, 10.0)
    write_scenario(tmp_path / "s", generated, CRUST, layout, seed=1)
    before = (tmp_path / "s" / "scenario.toml").read_text()
    with pytest.raises(ScenarioError, match="already exists"):
        write_scenario(tmp_path / "s", generated, CRUST, layout, seed=2)
    assert (tmp_path / "s" / "scenario.toml").read_text() == before


def test_a_scenario_file_cut_short_is_not_left_behind(tmp_path, generated, monkeypatch):
    # A full disk while the scenario file was written left half of it, which the next try
    # refused as an existing scenario.
    layout = StationLayout("grid", 10.0, 10.0)
    real_write = Path.write_text

    def disk_full(path, text, *args, **kwargs):
        real_write(path, text[: len(text) // 2], *args, **kwargs)
        raise OSError(28, "No space left on device")

    monkeypatch.setattr(Path, "write_text", disk_full)
    with pytest.raises(OSError, match="No space left"):
        write_scenario(tmp_path / "s", generated, CRUST, layout, seed=1)
    monkeypatch.undo()
    assert [p.name for p in (tmp_path / "s").iterdir() if p.suffix == ".toml" or p.name.startswith(".")] == []
    assert brantle.load_scenario(write_scenario(tmp_path / "s", generated, CRUST, layout, seed=1))


def test_crust_from_a_csv(tmp_path):
    example = brantle.example_scenario_path().parent / "velocity_model.csv"
    crust = read_crust(example, 4.3)
    np.testing.assert_array_equal(crust.vsh_km_s, CRUST.vsh_km_s)
    bad = tmp_path / "crust.csv"
    bad.write_text(example.read_text().replace("0.5,2.5,1.2", "0.5,2.5,-1.2"))
    with pytest.raises(ScenarioError, match=r"crust.csv, line \d+, vsh_km_s"):
        read_crust(bad, 4.3)


def test_stations_file_names_read_back_as_written(tmp_path):
    # Unquoted, "#1" made a comment line (the station lost) and "Hill, North" a line of four cells.
    names = ["#1", "Hill, North", 'say "hi"', "plain", "ünï"]
    path = tmp_path / "stations.csv"
    write_stations(path, [StationRow(name, 35.0 + k / 10, -120.0, seed=k + 1) for k, name in enumerate(names)])
    scenario = brantle.load_scenario(brantle.example_scenario_path(), stations=path)
    assert [s.name for s in scenario.stations] == names


@pytest.mark.parametrize("name", ["", " padded", "two\nlines"])
def test_a_station_name_no_cell_can_carry_is_refused(tmp_path, name):
    with pytest.raises(ValueError, match=f"^station name {re.escape(repr(name))} cannot be written to a stations file"):
        write_stations(tmp_path / "stations.csv", [StationRow(name, 35.0, -120.0)])
