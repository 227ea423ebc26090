"""Scenarios written and loaded again: the same numbers to the precision the engine and the
package hold them in, the same names, seeds and metadata, and the same records; what no
scenario can hold is refused when written, not when loaded; a write that fails leaves an
existing scenario whole."""

from __future__ import annotations

import dataclasses
import re
from pathlib import Path

import numpy as np
import pytest

import brantle
from brantle.errors import ScenarioError
from brantle.model import MAX_SEED, EventData, Hypocentre, RecordConfig, Station, VelocityModelData
from brantle.scenario.starter import StationLayout, new_scenario
from brantle.scenario.writer import (
    Entry,
    StationRow,
    segment_entries,
    write_crust,
    write_segment_grids,
    write_stations,
    write_toml,
)

DATA = Path(__file__).parent / "data"
NAMES = ['Hill, "North"', "#7", "Zürich = 1 # 2", "back\\slash", "地震計", "a;b", "plain"]
SEEDS = [0, MAX_SEED, 2**63 + 1, 2**53 + 1, 1, MAX_SEED - 1, 12345678901234567890]


def every_bit(values: np.ndarray, rng: np.random.Generator) -> np.ndarray:
    """``values`` with random low bits: single-precision numbers that need all nine digits."""
    bits = values.astype(np.float32).view(np.uint32) ^ rng.integers(0, 1 << 12, values.shape, dtype=np.uint32)
    return bits.view(np.float32)


@pytest.fixture(scope="module")
def meant() -> brantle.Scenario:
    """The bundled example made hard to write: grids, scalars and layers with every bit in use,
    a denormal and a negative zero, names with quotes, commas, '#', '=', backslashes and
    unicode, seeds at both ends of 64 bits, per-station exponents and Vs30, event metadata."""
    rng = np.random.default_rng(3)
    example = brantle.load_example()
    segments = []
    for k, s in enumerate(example.segments):
        grids = {g: every_bit(getattr(s, g), rng) for g in ("slip", "rise_time_s", "rupture_time_s", "stress_drop_bars")}
        grids["rise_time_s"][0, 0] = np.float32(1e-45)  # the smallest denormal
        grids["rupture_time_s"][0, 1] = -0.0
        scalars = {key: float(getattr(s, key)) + 1e-9 / 3 for key in ("longitude_deg", "latitude_deg", "rake_deg",
                                                                     "top_depth_km", "hypocentre_down_dip_km")}
        segments.append(dataclasses.replace(s, name=f'{NAMES[k]} "seg"', **scalars, **grids))
    crust = example.velocity_model
    layers = {c: np.asarray(getattr(crust, c)) * (1 + 1e-13) for c in ("vp_km_s", "vsh_km_s", "density_g_cm3")}
    layers |= {c: every_bit(np.asarray(getattr(crust, c)), rng) for c in ("thickness_km", "quality_factor_s")}
    stations = tuple(
        Station(name=name, latitude_deg=35.5 + k / 7, longitude_deg=-120.3 - k / 9, kappa_s=0.04 / (k + 1),
                q_frequency_exponent=0.6 + k / 11, seed=SEEDS[k],
                vs30_m_s=760.0 if k % 2 else 331.0 + k / 3)
        for k, name in enumerate(NAMES))
    event = EventData(name='Event "x" = #1 \\ ü', origin_time="2024-06-01T12:34:56.250000Z",
                      latitude_deg=35.7 + 1e-10 / 3, longitude_deg=-120.3 - 1e-10 / 7, depth_km=8.0 / 3)
    return dataclasses.replace(
        example, name='Two "segments" \\ # = ü', description="line one\nline\ttwo \x7f # not a comment",
        seed=MAX_SEED, realisations=3, record=RecordConfig(duration_s=2.0, dt=0.01),
        velocity_model=dataclasses.replace(crust, **layers), segments=tuple(segments), stations=stations, event=event)


def write_folder(folder: Path, scenario: brantle.Scenario, comment: str = "") -> Path:
    """``scenario`` written as a user of the writer functions would write it, with ``comment``
    in every place a comment goes."""
    folder.mkdir(exist_ok=True)
    for k, segment in enumerate(scenario.segments):
        write_segment_grids(folder / f"segment_{k + 1}", segment)
    write_crust(folder / "velocity_model.csv", scenario.velocity_model, comment)
    write_stations(folder / "stations.csv", [
        StationRow(s.name, s.latitude_deg, s.longitude_deg, s.kappa_s, s.seed, comment,
                   q_frequency_exponent=s.q_frequency_exponent, vs30_m_s=s.vs30_m_s) for s in scenario.stations],
                   [comment] if comment else [])
    event = scenario.event
    assert event is not None and event.origin_time is not None
    tables = [
        ("", [Entry("name", scenario.name), Entry("description", scenario.description),
              Entry("seed", scenario.seed or 0), Entry("realisations", scenario.realisations, comment)]),
        ("[source]", [Entry(k, v) for k, v in dataclasses.asdict(scenario.source).items()]),
        ("[path]", [Entry("rayset", list(scenario.path.rayset)),
                    Entry("path_duration_model", scenario.path.path_duration_model)]),
        ("[site]", [Entry("fmax_hz", scenario.site.fmax_hz)]),
        ("[record]", [Entry("duration_s", scenario.record.duration_s), Entry("dt", scenario.record.dt)]),
        ("[velocity_model]", [Entry("file", "velocity_model.csv"),
                              Entry("vs_moho_km_s", scenario.velocity_model.vs_moho_km_s)]),
        *[("[[segments]]", segment_entries(s, f"segment_{k + 1}")) for k, s in enumerate(scenario.segments)],
        ("[event]", [Entry("name", event.name), Entry("origin_time", event.origin_time),
                     Entry("latitude_deg", event.latitude_deg), Entry("longitude_deg", event.longitude_deg),
                     Entry("depth_km", event.depth_km)]),
        ("[stations]", [Entry("file", "stations.csv"), Entry("kappa_s", 0.04), Entry("q_frequency_exponent", 0.6)]),
    ]
    write_toml(folder / "scenario.toml", [comment] if comment else [], tables)
    return folder / "scenario.toml"


def test_a_written_scenario_loads_as_the_one_meant(tmp_path, meant):
    loaded = brantle.load_scenario(write_folder(tmp_path, meant))
    assert loaded.content_hash() == meant.content_hash()  # every number that shapes a record, exactly
    for key in ("name", "description", "seed", "realisations", "event", "stations"):
        assert getattr(loaded, key) == getattr(meant, key), key
    assert [s.name for s in loaded.segments] == [s.name for s in meant.segments]
    for mine, theirs in zip(loaded.segments, meant.segments):
        assert np.signbit(mine.rupture_time_s).tobytes() == np.signbit(theirs.rupture_time_s).tobytes()
    for column in ("thickness_km", "vp_km_s", "quality_factor_s"):
        assert getattr(loaded.velocity_model, column).dtype == getattr(meant.velocity_model, column).dtype
    arrays = {k: v[:2] for k, v in meant.station_arrays().items()}
    np.testing.assert_array_equal(brantle.build_simulator(loaded).run_stations(**arrays),
                                  brantle.build_simulator(meant).run_stations(**arrays))


@pytest.mark.parametrize("source", [
    dict(magnitude=6.0, mechanism_deg=(10.0, 60.0, 0.0), hypocentre=Hypocentre(35.0, -120.0, 8.0)),
    dict(source_file=DATA / "s2003BAMIRA01POIA.fsp"),  # rupture and rise times computed, not read
], ids=["generated", "published"])
def test_brantle_new_writes_the_grids_of_its_source(tmp_path, source):
    # Written with six digits, nearly every generated value came back another float32.
    toml, model, _ = new_scenario(tmp_path / "new", StationLayout("rings", 20.0, 20.0, azimuths=2), seed=5, **source)
    for loaded, made in zip(brantle.load_scenario(toml).segments, model.segments):
        for grid in ("slip", "rise_time_s", "rupture_time_s", "stress_drop_bars"):
            np.testing.assert_array_equal(getattr(loaded, grid), getattr(made, grid), err_msg=grid)


def test_layers_keep_the_precision_the_package_holds(tmp_path):
    # vp, vsh and density are doubles: nine digits changed them (and the moment with them).
    crust = brantle.load_example().velocity_model
    thirds = VelocityModelData(**{f.name: getattr(crust, f.name) for f in dataclasses.fields(crust)} | dict(
        vp_km_s=crust.vp_km_s + 1 / 3, density_g_cm3=crust.density_g_cm3 + 1 / 7,
        thickness_km=np.asarray(crust.thickness_km, np.float64) + 1 / 3))
    write_crust(tmp_path / "crust.csv", thirds)
    read = brantle.scenario.starter.read_crust(tmp_path / "crust.csv", crust.vs_moho_km_s)
    np.testing.assert_array_equal(read.vp_km_s, thirds.vp_km_s)
    np.testing.assert_array_equal(read.density_g_cm3, thirds.density_g_cm3)
    np.testing.assert_array_equal(read.thickness_km, thirds.thickness_km.astype(np.float32))


ROW = dict(latitude_deg=35.0, longitude_deg=-120.0, seed=1)


@pytest.mark.parametrize("row, message", [
    # A float carries 53 bits of a 64-bit seed, and its text ("5.0") was refused by the loader.
    (dict(seed=5.0), "station 'A': cannot write the seed 5.0; expected an integer from 0 to 18446744073709551615"),
    (dict(seed=-1), "station 'A': cannot write the seed -1; expected an integer"),
    (dict(seed=2**64), "station 'A': cannot write the seed 18446744073709551616; expected an integer"),
    (dict(seed=True), "station 'A': cannot write the seed True; expected an integer"),
    (dict(latitude_deg=float("nan")), "station 'A', latitude_deg: cannot write nan to a scenario; expected a finite"),
    (dict(kappa_s=float("inf")), "station 'A', kappa_s: cannot write inf to a scenario; expected a finite"),
    (dict(name="A\tB"), "station name 'A\\tB' cannot be written to a stations file: it holds the control "
                        "character U+0009; expected printable text"),
    (dict(name="A\u200bB"), "station name 'A\\u200bB' cannot be written to a stations file: it holds the "
                            "non-printing character U+200B"),
    (dict(name="B"), "station 'B' appears twice; expected every name once"),
    (dict(name="C", seed=7), "station 'C' has the seed of station 'B'; stations with one seed get the same"),
], ids=["float seed", "negative seed", "seed past 64 bits", "boolean seed", "NaN latitude", "infinite kappa",
        "tab in name", "zero-width space in name", "name twice", "seed twice"])
def test_stations_no_scenario_can_hold_are_refused_when_written(tmp_path, row, message):
    with pytest.raises(ScenarioError) as error:
        write_stations(tmp_path / "stations.csv", [StationRow("B", 35.0, -120.0, seed=7),
                                                   StationRow(**({"name": "A"} | ROW | row))])
    assert str(error.value).startswith(message)
    assert not (tmp_path / "stations.csv").exists()


def test_a_stations_file_without_stations_is_refused_when_written(tmp_path):
    with pytest.raises(ScenarioError, match="^cannot write a stations file without stations; expected at least one$"):
        write_stations(tmp_path / "stations.csv", [])


@pytest.mark.parametrize("cell, message", [
    (float("nan"), "slip_cm.csv, row 2, column 3: cannot write nan to a scenario; expected a finite number"),
    (1e39, "slip_cm.csv, row 2, column 3: cannot write 1e+39 to a scenario; it is beyond the single-precision range"),
])
def test_grid_values_no_scenario_can_hold_are_refused_when_written(tmp_path, cell, message):
    segment = brantle.load_example().segments[0]
    slip = np.array(segment.slip, dtype=np.float64)
    slip[1, 2] = cell
    with pytest.raises(ScenarioError, match=f"^{re.escape(message)}$"):
        write_segment_grids(tmp_path, dataclasses.replace(segment, slip=slip))


@pytest.mark.parametrize("entry, message", [
    (Entry("fmax_hz", float("nan")), "fmax_hz: cannot write nan to a scenario; expected a finite number"),
    (Entry("rayset", [1.0, float("-inf")]), "rayset: cannot write -inf to a scenario"),
    (Entry("description", "a\ud800b"), "description: cannot write 'a\\ud800b' to a scenario file: it holds the "
                                       "lone surrogate U+D800, which no UTF-8 text can hold"),
])
def test_toml_values_no_scenario_can_hold_are_refused_when_written(tmp_path, entry, message):
    with pytest.raises(ScenarioError) as error:
        write_toml(tmp_path / "scenario.toml", [], [("[x]", [entry])])
    assert str(error.value).startswith(message)
    assert not (tmp_path / "scenario.toml").exists()


def test_comments_with_line_breaks_stay_comments(tmp_path, meant):
    # The text after a line break was read as data: a key of the scenario (here its seed), a
    # station or a layer; a lone carriage return made the scenario file invalid TOML.
    loaded = brantle.load_scenario(write_folder(tmp_path, meant, "a note\nseed = 5\rx\r\n9,1,2,3,4,5\x00\x7f"))
    assert loaded.content_hash() == meant.content_hash()
    assert (loaded.seed, loaded.realisations, loaded.stations) == (meant.seed, meant.realisations, meant.stations)


def test_a_failed_rewrite_leaves_the_scenario_whole(tmp_path, meant):
    # The stations file was opened, emptied and written row by row: a name no cell can carry on
    # the third row left a file of two stations, which the scenario then loaded without a word.
    toml = write_folder(tmp_path, meant)
    before = (tmp_path / "stations.csv").read_bytes()
    rows = [StationRow(f"S{k}", 35.0, -120.0, seed=k) for k in range(2)] + [StationRow("two\nlines", 35.0, -120.0)]
    with pytest.raises(ScenarioError, match="station name 'two\\\\nlines' cannot be written"):
        write_stations(tmp_path / "stations.csv", rows)
    assert (tmp_path / "stations.csv").read_bytes() == before
    assert brantle.load_scenario(toml).stations == meant.stations
    assert sorted(p.name for p in tmp_path.iterdir()) == ["scenario.toml", "segment_1", "segment_2", "stations.csv",
                                                          "velocity_model.csv"]  # no temporary left behind


def test_a_hypocentre_just_off_the_fault_is_shown_with_the_digits_that_put_it_off(tmp_path, meant):
    # Six digits read "= 24 km, but the segment spans 0 to 24 km".
    south, north = meant.segments
    beyond = south.length_km + 1e-7
    toml = write_folder(tmp_path, dataclasses.replace(
        meant, segments=(dataclasses.replace(south, hypocentre_along_strike_km=beyond), north)))
    with pytest.raises(ScenarioError, match=re.escape(f"hypocentre_along_strike_km = {beyond!r} km, but the segment "
                                                      f"spans 0 to {south.length_km:g} km along strike")):
        brantle.load_scenario(toml)
