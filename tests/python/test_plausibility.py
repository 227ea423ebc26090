"""Implausible values: each kind is named once, in one line; the bundled example has none; on
the command line they are warnings on stderr (listed by info too), errors with --strict."""

from __future__ import annotations

import dataclasses

import numpy as np
import pytest

from brantle import cli
from brantle.model import RecordConfig, SiteConfig
from brantle.plausibility import implausibilities
from brantle.scenario import load_example
from scenario_copies import edit, small_scenario


def replaced_layers(scenario, **columns):
    return dataclasses.replace(scenario, velocity_model=dataclasses.replace(scenario.velocity_model, **columns))


def replaced_stations(scenario, **values):
    return dataclasses.replace(scenario, stations=tuple(dataclasses.replace(s, **values) for s in scenario.stations))


def far_station(scenario):
    # 7,800 km away: about 1,000 s at the model's fastest 8.2 km/s, beyond the 80 s record.
    station = dataclasses.replace(scenario.stations[0], name="FAR", latitude_deg=-30.0, longitude_deg=-60.0)
    return dataclasses.replace(scenario, stations=scenario.stations + (station,))


def scaled_slip(scenario, factor):
    segments = tuple(dataclasses.replace(s, slip=s.slip * np.float32(factor)) for s in scenario.segments)
    return dataclasses.replace(scenario, segments=segments)


CASES = [
    ("coarse-dt", lambda s: dataclasses.replace(s, record=RecordConfig(duration_s=80.0, dt=10.0)),
     "[site] fmax_hz = 25 is above the Nyquist frequency 1/(2·dt) = 0.05 Hz of dt = 10 s"),
    ("fmax-just-above-nyquist", lambda s: dataclasses.replace(s, site=SiteConfig(fmax_hz=50.5)),
     "[site] fmax_hz = 50.5 is above the Nyquist frequency 1/(2·dt) = 50 Hz of dt = 0.01 s"),
    ("vp-in-m-s", lambda s: replaced_layers(s, vp_km_s=s.velocity_model.vp_km_s * 1000),
     "[velocity_model] vp_km_s reaches 8200: that looks like m/s; velocities are in km/s"),
    ("vs-in-m-s", lambda s: replaced_layers(s, vsh_km_s=s.velocity_model.vsh_km_s * 1000),
     "[velocity_model] vsh_km_s reaches 4600: that looks like m/s"),
    ("density-in-kg-m3", lambda s: replaced_layers(s, density_g_cm3=s.velocity_model.density_g_cm3 * 1000),
     "[velocity_model] density_g_cm3 reaches 3400: that looks like kg/m³; densities are in g/cm³"),
    ("kappa", lambda s: replaced_stations(s, kappa_s=45.0),
     "12 stations have kappa_s above 0.2 s (first 'PKA' with 45 s)"),
    ("q-exponent-high", lambda s: replaced_stations(s, q_frequency_exponent=2.0),
     "12 stations have q_frequency_exponent outside 0 to 1.5 (first 'PKA' with 2)"),
    ("q-exponent-negative", lambda s: replaced_stations(s, q_frequency_exponent=-0.1),
     "12 stations have q_frequency_exponent outside 0 to 1.5 (first 'PKA' with -0.1)"),
    ("far-station", far_station,
     "1 station has no possible arrival within the 80 s record (first 'FAR', "),
    # A record of 1 s is shorter than the motion: the engine fills it all the same, so the
    # records are not "all zero", as the warning said; none of it is an arrival.
    ("short-record", lambda s: dataclasses.replace(s, record=dataclasses.replace(s.record, duration_s=1.0)),
     "12 stations have no possible arrival within the 1 s record (first 'PKA', 5 km away, earliest arrival 1 s): "
     "their records hold no arrival of this earthquake; give a longer duration_s, or check where the stations are"),
    ("slip-in-mm", lambda s: scaled_slip(s, 1000.0), "the mean slip over every subfault is "),
]


@pytest.mark.parametrize("change, expected", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_each_kind_is_named_once(change, expected):
    found = implausibilities(change(load_example()))
    assert len(found) == 1, found
    assert found[0].startswith(expected), found[0]
    assert "\n" not in found[0]


def test_plausible_values_pass():
    example = load_example()
    assert implausibilities(example) == []
    # On the edges: kappa 0.2 s, exponents 0 and 1.5, fmax at the Nyquist frequency.
    edges = replaced_stations(example, kappa_s=0.2)
    edges = dataclasses.replace(edges, site=SiteConfig(fmax_hz=50.0))
    edges = dataclasses.replace(edges, stations=tuple(
        dataclasses.replace(s, q_frequency_exponent=1.5 * (k % 2)) for k, s in enumerate(edges.stations)))
    assert implausibilities(edges) == []


def test_a_rupture_without_slip_has_no_arrival_to_miss():
    """A scenario put together in Python may slip nowhere (the loader refuses one): the check of
    arrivals stopped on the minimum of no rupture time."""
    assert implausibilities(scaled_slip(load_example(), 0.0)) == []


@pytest.mark.parametrize("distance_km, message", [
    # One per station: with two, the other ten stations went unchecked.
    (np.ones(2), "^distance_km holds 2 distances for 12 stations; expected one per station"),
    # A NaN is never later than the record: the station passed as reached.
    (np.full(12, np.nan), "^distance_km of station 'PKA': expected a finite distance of 0 km or more, got nan$"),
    (-np.ones(12), "^distance_km of station 'PKA': .* got -1$"),
])
def test_distances_given_are_one_finite_distance_per_station(distance_km, message):
    with pytest.raises(ValueError, match=message):
        implausibilities(load_example(), distance_km)


@pytest.mark.parametrize("command", ["info", "run"])
def test_warnings_on_stderr_and_errors_with_strict(tmp_path, capsys, command):
    toml = small_scenario(tmp_path / "s", ["A", "B"], duration_s=2.0)
    edit(toml, "kappa_s = 0.04", "kappa_s = 45")
    edit(toml, "fmax_hz = 25.0", "fmax_hz = 60.0")
    out = ["--out", str(tmp_path / "out"), "--no-progress", "--no-plots", "--no-intensity"] if command == "run" else []
    warnings = ["2 stations have kappa_s above 0.2 s (first 'A' with 45 s)",
                "[site] fmax_hz = 60 is above the Nyquist frequency"]

    assert cli.main([command, str(toml), *out, "--strict"]) == 1
    err = capsys.readouterr().err.splitlines()
    assert [line.split(": ", 2)[1] for line in err] == ["error"] * 3
    assert any(warnings[0] in line for line in err) and any(warnings[1] in line for line in err)
    assert err[-1] == "brantle: error: 2 implausible values (see above); correct them, or run without --strict"
    assert not (tmp_path / "out").exists()

    assert cli.main([command, str(toml), *out]) == 0
    err = capsys.readouterr().err.splitlines()
    assert len(err) == 2 and all(line.startswith("brantle: warning: ") for line in err)
    assert (tmp_path / "out" / "records.nc").is_file() == (command == "run")
