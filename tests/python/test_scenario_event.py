"""Scenario tables about the earthquake: segments read from a slip-model file, the [event] table,
and the checks every scenario passes at load (a hypocentre on the fault, a plausible magnitude)."""

from __future__ import annotations

import re
import shutil
from pathlib import Path

import numpy as np
import pytest

import brantle
from brantle.cli import main
from brantle.errors import ScenarioError
from brantle.scenario import example_scenario_path
from brantle.sources import hypocentre_of, moment_magnitude, read_slip_model, total_moment_dyn_cm
from scenario_copies import edit

DATA = Path(__file__).parent / "data"
OAXACA = DATA / "s1999OAXACA01HERN.fsp"


@pytest.fixture
def example(tmp_path) -> Path:
    """An editable copy of the bundled example; returns its scenario file."""
    shutil.copytree(example_scenario_path().parent, tmp_path / "example")
    return tmp_path / "example" / "scenario.toml"


def from_slip_model(toml: Path, source: Path, extra: str = "") -> Path:
    """The example with its [[segments]] replaced by a [source_model] naming ``source``."""
    shutil.copy(source, toml.parent / source.name)
    text = toml.read_text()
    start, end = text.index("[[segments]]"), text.index("[stations]")
    toml.write_text(text[:start] + f'[source_model]\nfile = "{source.name}"\n{extra}\n' + text[end:])
    return toml


def one_subfault(toml: Path, slip_cm: float) -> Path:
    """The example with one segment of a single 2 km subfault holding ``slip_cm``."""
    text = toml.read_text()
    start = text.index("[[segments]]", text.index("[[segments]]") + 1)
    toml.write_text(text[:start] + text[text.index("[stations]"):])
    for grid in ("slip_cm", "rise_time_s", "rupture_time_s", "stress_drop_bars"):
        (toml.parent / "segment_south" / f"{grid}.csv").write_text("1\n")
    (toml.parent / "segment_south" / "slip_cm.csv").write_text(f"{slip_cm}\n")
    edit(toml, "hypocentre_along_strike_km = 7.0", "hypocentre_along_strike_km = 1")
    edit(toml, "hypocentre_down_dip_km = 10.0", "hypocentre_down_dip_km = 1")
    return toml


# ----------------------------------------------------------------------------- [source_model]


@pytest.mark.parametrize("source", [OAXACA, DATA / "two_segments.fsp", DATA / "two_planes_v2.srf"])
def test_segments_from_a_slip_model_file_are_those_of_the_reader(example, source):
    scenario = brantle.load_scenario(from_slip_model(example, source))
    model = read_slip_model(source, scenario.velocity_model)
    assert len(scenario.segments) == len(model.segments)
    for mine, theirs in zip(scenario.segments, model.segments):
        for key, value in theirs.arguments().items():
            np.testing.assert_array_equal(getattr(mine, key), value, err_msg=key)
    assert scenario.source_model_file == example.parent / source.name
    brantle.build_simulator(scenario)  # the engine takes them


def test_slip_model_options_reach_the_reader(example):
    plain = brantle.load_scenario(from_slip_model(example, DATA / "s2003BAMIRA01POIA.fsp"))
    edit(example, "[source_model]\n", "[source_model]\nstress_drop_bars = 30\nrupture_velocity_fraction = 0.6\n")
    tuned = brantle.load_scenario(example)
    assert np.all(tuned.segments[0].stress_drop_bars == 30)
    # The Bam file has no rupture times: a slower front reaches every subfault later.
    tuned_s, plain_s = tuned.segments[0].rupture_time_s, plain.segments[0].rupture_time_s
    assert np.all(tuned_s >= plain_s) and np.sum(tuned_s > plain_s) >= plain_s.size - 1


@pytest.mark.parametrize(
    "change, message",
    [
        (lambda t: t.write_text(t.read_text().replace("[stations]", '[[segments]]\nname = "x"\n\n[stations]')),
         r"\[source_model\]: a scenario takes its segments either from \[\[segments\]\] tables or from a slip-model"),
        (lambda t: edit(t, "[source_model]\n", "[source_model]\nstress_drop = 3\n"),
         r"\[source_model\]: unknown key 'stress_drop'; did you mean 'stress_drop_bars'"),
        (lambda t: edit(t, "[source_model]\n", "[source_model]\nrupture_velocity_fraction = 0\n"),
         r"\[source_model\] rupture_velocity_fraction: expected a positive number, got 0"),
        (lambda t: edit(t, 'file = "s1999OAXACA01HERN.fsp"', 'file = "nowhere.fsp"'),
         r"\[source_model\] file: file 'nowhere.fsp' not found"),
    ],
)
def test_source_model_table_mistakes_name_the_key(example, change, message):
    from_slip_model(example, OAXACA)
    change(example)
    with pytest.raises(ScenarioError, match=message) as error:
        brantle.load_scenario(example)
    assert str(error.value).startswith(f"{example}: ")


def test_a_broken_slip_model_file_is_named_with_its_line_and_field(example):
    from_slip_model(example, OAXACA)
    fsp = example.parent / OAXACA.name
    lines = fsp.read_text().splitlines(keepends=True)
    row = next(k for k, line in enumerate(lines) if line.strip() and not line.startswith("%"))
    cells = lines[row].split()
    cells[5] = "lots"  # the SLIP column
    lines[row] = "  ".join(cells) + "\n"
    fsp.write_text("".join(lines))
    with pytest.raises(ScenarioError, match=rf"^{re.escape(str(fsp))}, line {row + 1}, SLIP: "):
        brantle.load_scenario(example)


# ----------------------------------------------------------------------------- checks at load


@pytest.mark.parametrize(
    "along, down, key, span",
    [
        ("-15", "1", "hypocentre_along_strike_km", "0 to 2 km along strike"),
        ("1", "2.5", "hypocentre_down_dip_km", "0 to 2 km down dip"),
        ("1", "-0.01", "hypocentre_down_dip_km", "0 to 2 km down dip"),
    ],
)
def test_a_hypocentre_off_the_fault_is_refused_naming_the_key(example, along, down, key, span):
    one_subfault(example, 100.0)
    edit(example, "hypocentre_along_strike_km = 1", f"hypocentre_along_strike_km = {along}")
    edit(example, "hypocentre_down_dip_km = 1", f"hypocentre_down_dip_km = {down}")
    with pytest.raises(ScenarioError, match=rf"^{re.escape(str(example))}: \[\[segments\]\] #1 \('south'\) {key}: "
                       rf"the hypocentre is off the fault: .*{span}"):
        brantle.load_scenario(example, force=True)


def test_a_hypocentre_on_another_segment_is_accepted(example):
    # The bundled example's northern segment names a point on the southern one.
    assert brantle.load_scenario(example).segments[1].hypocentre_along_strike_km == -17
    edit(example, "hypocentre_along_strike_km = 7", "hypocentre_along_strike_km = 30")
    with pytest.raises(ScenarioError, match="off the fault.*and no other segment holds its own hypocentre"):
        brantle.load_scenario(example)


@pytest.mark.parametrize(
    "slip_cm, found, likely",
    [
        (0.01, "Mw 2.4", "slip in metres written as centimetres"),
        (1e9, "Mw 9.7", "slip in millimetres written as centimetres"),
    ],
)
def test_an_implausible_magnitude_is_refused_unless_forced(example, capsys, slip_cm, found, likely):
    one_subfault(example, slip_cm)
    with pytest.raises(ScenarioError, match=rf"\[\[segments\]\] slip: .*{found}\d, outside 3 to 9.5; likely {likely}"):
        brantle.load_scenario(example)
    forced = brantle.load_scenario(example, force=True)
    assert not 3 <= moment_magnitude(total_moment_dyn_cm(forced.segments, forced.velocity_model)) <= 9.5
    assert main(["info", str(example)]) == 1
    err = capsys.readouterr().err
    assert err.startswith("brantle: error: ") and err.count("\n") == 1 and found in err
    assert main(["info", str(example), "--force"]) == 0
    assert f"magnitude:       {found}" in capsys.readouterr().out


def test_info_gives_the_moment_of_every_segment_and_their_sum(example, capsys):
    scenario = brantle.load_scenario(example)
    assert main(["info", str(example)]) == 0
    out = capsys.readouterr().out
    per_segment = [float(m) for m in re.findall(r"seismic moment (\S+) dyne·cm, Mw", out)]
    total = float(re.search(r"seismic moment:  (\S+) dyne·cm", out).group(1))
    assert len(per_segment) == 2 and total == pytest.approx(sum(per_segment), rel=1e-3)
    assert total == pytest.approx(total_moment_dyn_cm(scenario.segments, scenario.velocity_model), rel=1e-3)
    assert "magnitude:       Mw 6.87" in out


def test_info_gives_a_segment_without_slip_no_magnitude(example, capsys):
    slip = example.parent / "segment_north" / "slip_cm.csv"
    np.savetxt(slip, np.zeros_like(np.loadtxt(slip, delimiter=",", ndmin=2)), delimiter=",", fmt="%g")
    assert main(["info", str(example)]) == 0
    out = capsys.readouterr().out
    assert "seismic moment 0 dyne·cm, no magnitude (no slip)" in out and "nan" not in out
    assert "magnitude:       Mw 6.78" in out  # the south segment's alone


# ----------------------------------------------------------------------------- [event]


@pytest.mark.parametrize(
    "value, expected",
    [
        ("2024-06-01T12:34:56.25Z", "2024-06-01T12:34:56.250000Z"),  # a TOML date-time
        ('"2024-06-01T12:34:56Z"', "2024-06-01T12:34:56.000000Z"),  # an ISO 8601 string
        ("2024-06-01T14:34:56+02:00", "2024-06-01T12:34:56.000000Z"),  # converted to UTC
        ('"2024-06-01 12:34:56"', "2024-06-01T12:34:56.000000Z"),  # no offset: UTC
    ],
)
def test_origin_times_are_read_in_utc(example, value, expected):
    example.write_text(example.read_text() + f"\n[event]\norigin_time = {value}\n")
    assert brantle.load_scenario(example).event.origin_time == expected


def test_the_event_defaults_to_the_scenario_and_leaves_the_hash_alone(example):
    plain = brantle.load_scenario(example)
    assert plain.event.name == plain.name and plain.event.origin_time is None
    h = hypocentre_of(plain.segments[0])
    assert (plain.event.latitude_deg, plain.event.longitude_deg, plain.event.depth_km) == (
        h.latitude_deg, h.longitude_deg, h.depth_km)
    assert plain.event.depth_km == pytest.approx(11.0)  # 1 km top edge + 10 km down a vertical fault
    example.write_text(example.read_text() + '\n[event]\nname = "Parkfield-like"\norigin_time = 2004-09-28T17:15:24Z\n'
                       "latitude_deg = 35.8\nlongitude_deg = -120.37\ndepth_km = 8.3\n")
    given = brantle.load_scenario(example)
    assert (given.event.name, given.event.latitude_deg, given.event.depth_km) == ("Parkfield-like", 35.8, 8.3)
    assert given.content_hash() == plain.content_hash()


@pytest.mark.parametrize(
    "table, message",
    [
        ('origin_time = "yesterday"', r"\[event\] origin_time: expected an ISO 8601 date and time in UTC"),
        ("origin_time = 2024-06-01", r"\[event\] origin_time: expected a date and time in UTC"),
        ("latitude_deg = 35.8\ndepth_km = 8", r"\[event\]: a hypocentre needs .* missing longitude_deg"),
        ("latitude_deg = 95.0\nlongitude_deg = 0.0\ndepth_km = 8", r"\[event\] latitude_deg: expected a latitude"),
        ("magnitude = 6.0", r"\[event\]: unknown key 'magnitude'"),
        ("name = 6", r"\[event\] name: expected a string"),
        # Written into the records' attributes and the intensity table, as the scenario's name is.
        ('name = "Parkfield\\u0007"', r"\[event\] name: expected printable text, got 'Parkfield\\x07', which holds "
                                       r"the control character U\+0007"),
        # An offset that moves the time out of the calendar raised OverflowError.
        ("origin_time = 0001-01-01T00:00:00+05:00",
         r"\[event\] origin_time: 0001-01-01T00:00:00\+05:00 is outside the years 1 to 9999 in UTC"),
        ('origin_time = "9999-12-31T23:00:00-05:00"',
         r"\[event\] origin_time: 9999-12-31T23:00:00-05:00 is outside the years 1 to 9999 in UTC"),
    ],
)
def test_event_mistakes_name_the_key(example, table, message):
    example.write_text(example.read_text() + f"\n[event]\n{table}\n")
    with pytest.raises(ScenarioError, match=rf"^{re.escape(str(example))}: {message}"):
        brantle.load_scenario(example)
