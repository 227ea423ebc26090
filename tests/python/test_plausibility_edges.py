"""Implausible values at the edges: ordinary scenarios (starter folders of every size and
mechanism, several segments, stations on the fault, realisations) give no warning; a rupture
that starts after the record is named once, as such, not as every station being out of
reach; the reach of each segment counts on its own; many stations give one line, and only
the stations in doubt have their distances measured in full."""

from __future__ import annotations

import dataclasses
from pathlib import Path

import numpy as np
import pytest

from brantle import cli, plausibility
from brantle.geometry import rupture_distance_km, subfault_centres
from brantle.plausibility import implausibilities
from brantle.scenario import load_example, load_scenario
from scenario_copies import small_scenario


def with_segments(scenario, *changes):
    """``scenario`` with each segment replaced by ``change(segment)`` (None keeps it)."""
    return dataclasses.replace(scenario, segments=tuple(
        segment if change is None else change(segment) for segment, change in zip(scenario.segments, changes)))


def with_station(scenario, name, latitude_deg, longitude_deg):
    station = dataclasses.replace(scenario.stations[0], name=name, latitude_deg=latitude_deg,
                                  longitude_deg=longitude_deg)
    return dataclasses.replace(scenario, stations=scenario.stations + (station,))


def moved_north(segment, degrees, **grids):
    return dataclasses.replace(segment, latitude_deg=segment.latitude_deg + degrees, **grids)


def on_the_fault(scenario):
    """A station above every subfault centre of both segments."""
    stations = []
    for segment in scenario.segments:
        lon, lat, _ = subfault_centres(segment)
        stations += [dataclasses.replace(scenario.stations[0], name=f"{segment.name}{k}", latitude_deg=float(a),
                                         longitude_deg=float(b)) for k, (a, b) in enumerate(zip(lat.ravel(), lon.ravel()))]
    return dataclasses.replace(scenario, stations=tuple(stations))


ORDINARY = [
    ("example", lambda s: s),
    ("realisations", lambda s: dataclasses.replace(s, realisations=5)),
    ("stations-on-the-fault", on_the_fault),
    # A segment that did not slip, beside one that did.
    ("one-segment-without-slip", lambda s: with_segments(s, None, lambda g: dataclasses.replace(
        g, slip=np.zeros_like(g.slip)))),
    # A record that ends while the rupture (to 11.9 s) goes on, as the tests' own short ones
    # do: left alone; every station (to 100 km) is reached within it.
    ("record-shorter-than-the-rupture", lambda s: dataclasses.replace(
        s, record=dataclasses.replace(s.record, duration_s=13.0))),
]


@pytest.mark.parametrize("change", [c[1] for c in ORDINARY], ids=[c[0] for c in ORDINARY])
def test_ordinary_scenarios_give_no_warning(change):
    assert implausibilities(change(load_example())) == []


@pytest.mark.parametrize("magnitude", ["5", "6.5", "7.5", "8.5"])
@pytest.mark.parametrize("mechanism", [("0", "90", "0"), ("0", "45", "90"), ("0", "60", "-90")],
                         ids=["strike-slip", "reverse", "normal"])
def test_starter_scenarios_give_no_warning(tmp_path, capsys, magnitude, mechanism):
    folder = tmp_path / "new"
    assert cli.main(["new", str(folder), "--magnitude", magnitude, "--mechanism", *mechanism,
                     "--hypocentre", "35", "-118", "10", "--stations", "grid", "--extent", "150"]) == 0
    capsys.readouterr()
    assert implausibilities(load_scenario(folder / "scenario.toml")) == []


LATE_RUPTURE = [
    # Rupture times in ms: before, "12 stations have no possible arrival ... check where the stations are".
    ("milliseconds", lambda s: with_segments(s, *(lambda g: dataclasses.replace(
        g, rupture_time_s=g.rupture_time_s * 1000),) * 2),
     "the rupture starts after the 80 s record ends (its earliest rupture_time_s with slip is 360 s, in "
     "[[segments]] #1 ('south')): the records miss the whole earthquake; give a longer duration_s, or check that "
     "rupture_time_s is in seconds"),
    # The segment named is the one holding the earliest slipping subfault.
    ("second-segment-first", lambda s: with_segments(
        s, lambda g: dataclasses.replace(g, rupture_time_s=g.rupture_time_s + 200),
        lambda g: dataclasses.replace(g, rupture_time_s=g.rupture_time_s + 100)),
     "the rupture starts after the 80 s record ends (its earliest rupture_time_s with slip is 106.44 s, in "
     "[[segments]] #2 ('north'))"),
    # Subfaults without slip radiate nothing: their early times do not count.
    ("early-times-without-slip", lambda s: with_segments(
        s, lambda g: dataclasses.replace(g, slip=np.zeros_like(g.slip)),
        lambda g: dataclasses.replace(g, rupture_time_s=g.rupture_time_s + 100)),
     "the rupture starts after the 80 s record ends (its earliest rupture_time_s with slip is 106.44 s, in "
     "[[segments]] #2 ('north'))"),
    # Read from a slip-model file: the segment is named there, not as a [[segments]] table.
    ("slip-model-file", lambda s: dataclasses.replace(
        with_segments(s, *(lambda g: dataclasses.replace(g, rupture_time_s=g.rupture_time_s + 100),) * 2),
        source_model_file=Path("/data/model.fsp")),
     "the rupture starts after the 80 s record ends (its earliest rupture_time_s with slip is 100.36 s, in "
     "segment 1 ('south') of model.fsp)"),
]


@pytest.mark.parametrize("change, expected", [c[1:] for c in LATE_RUPTURE], ids=[c[0] for c in LATE_RUPTURE])
def test_a_rupture_after_the_record_is_named_once(change, expected):
    found = implausibilities(change(load_example()))
    assert len(found) == 1, found
    assert found[0].startswith(expected), found[0]


BESIDE_NORTH = (35.9306 + 7.2, -120.3084)  # 8 km from the north segment moved 800 km north

REACH = [
    # The north segment, 800 km from the south one, slips from 79.5 s: the station beside it has
    # nothing before 80.5 s. Before, the earliest rupture of all (at the south) and its distance
    # to the north gave 1 s: reached.
    ("segment-rupturing-late", lambda g: moved_north(g, 7.2, rupture_time_s=np.full_like(g.rupture_time_s, 79.5)),
     "1 station has no possible arrival within the 80 s record (first 'BESIDE', 8 km away, earliest arrival 80 s)"),
    # A segment without slip radiates nothing: the distance is the slipping segment's, 807 km.
    ("segment-without-slip", lambda g: moved_north(g, 7.2, slip=np.zeros_like(g.slip)),
     "1 station has no possible arrival within the 80 s record (first 'BESIDE', 807 km away, earliest arrival 99 s)"),
    ("segment-rupturing-early", lambda g: moved_north(g, 7.2, rupture_time_s=np.full_like(g.rupture_time_s, 20.0)),
     None),
]


@pytest.mark.parametrize("north, expected", [c[1:] for c in REACH], ids=[c[0] for c in REACH])
def test_each_segment_reaches_the_stations_from_its_own_rupture_time(north, expected):
    scenario = with_station(with_segments(load_example(), None, north), "BESIDE", *BESIDE_NORTH)
    found = implausibilities(scenario)
    assert found == [] if expected is None else (len(found) == 1 and found[0].startswith(expected)), found


def test_many_stations_one_line_and_full_distances_only_in_doubt(monkeypatch):
    """Stations from 0 to 900 km: those beyond about 650 km are out of reach of an 80 s record.
    The count matches a geodesic to every subfault of every station, and only the few stations
    near the limit are measured that way (10^5 stations of a large fault took minutes)."""
    example = load_example()
    rng = np.random.default_rng(7)
    n = 5000
    latitude = 35.9 + rng.uniform(-8.0, 8.0, n)
    longitude = -120.3 + rng.uniform(-8.0, 8.0, n)
    stations = tuple(dataclasses.replace(example.stations[0], name=f"S{k}", latitude_deg=float(a),
                                         longitude_deg=float(b)) for k, (a, b) in enumerate(zip(latitude, longitude)))
    scenario = dataclasses.replace(example, stations=stations)
    earliest_s = np.min([float(g.rupture_time_s.min()) + rupture_distance_km(
        dataclasses.replace(scenario, segments=(g,)), latitude, longitude) / 8.2 for g in scenario.segments], axis=0)
    expected = int((earliest_s > 80.0).sum())
    assert 0 < expected < n

    measured = []

    def counted(scenario, latitude_deg, longitude_deg):
        measured.append(np.size(latitude_deg))
        return rupture_distance_km(scenario, latitude_deg, longitude_deg)

    monkeypatch.setattr(plausibility, "rupture_distance_km", counted)
    (line,) = implausibilities(scenario)
    assert line.startswith(f"{expected} stations have no possible arrival within the 80 s record (first ")
    assert max(measured) < n // 10  # stations measured per segment


def test_info_says_once_that_the_rupture_starts_after_the_record(tmp_path, capsys):
    # The rupture starts at 0.36 s, after a record of 0.2 s.
    toml = small_scenario(tmp_path / "s", ["A", "B"], duration_s=0.2)
    assert cli.main(["info", str(toml)]) == 0
    (line,) = capsys.readouterr().err.splitlines()
    assert line.startswith("brantle: warning: the rupture starts after the 0.2 s record ends (its earliest "
                           "rupture_time_s with slip is 0.36 s, in [[segments]] #1 ('south'))")

    assert cli.main(["info", str(toml), "--strict"]) == 1
    err = capsys.readouterr().err.splitlines()
    assert len(err) == 2 and err[0].startswith("brantle: error: the rupture starts after")
    assert err[1] == "brantle: error: 1 implausible value (see above); correct them, or run without --strict"
