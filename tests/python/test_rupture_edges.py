"""Generated ruptures at the edges of what `brantle new` and `generate_rupture` accept: the ends
of the magnitude range, a hypocentre at the surface, long faults, thin crusts, the options of
the Python API, and seeds given as whole floats."""

from __future__ import annotations

import math
from pathlib import Path

import numpy as np
import pytest

import brantle
from brantle.cli import main
from brantle.errors import ScenarioError
from brantle.geometry import plane_frame
from brantle.model import Hypocentre
from brantle.scenario.starter import StationLayout, bundled_crust, new_scenario
from brantle.sources import moment_magnitude, read_slip_model, total_moment_dyn_cm
from brantle.sources.rupture import generate_rupture
from brantle.sources.source_model import hypocentre_of

DATA = Path(__file__).parent / "data"
CRUST = bundled_crust()  # Moho at 33 km, a thin air layer on top
FEW_STATIONS = ["--stations", "rings", "--extent", "20", "--spacing", "20"]


def miss_m(segment, hypocentre: Hypocentre) -> float:
    """How far (m) the point a segment's hypocentre coordinates name lies from ``hypocentre``."""
    named = hypocentre_of(segment)
    frame = plane_frame(hypocentre.longitude_deg, hypocentre.latitude_deg)
    east, north = frame.to_km(named.longitude_deg, named.latitude_deg)
    given_east, given_north = frame.to_km(hypocentre.longitude_deg, hypocentre.latitude_deg)
    return 1000.0 * math.hypot(float(east - given_east), float(north - given_north))


@pytest.mark.parametrize("magnitude, mechanism", [
    # The single-precision moment landed a few millionths below 3: "Mw 3.00, outside 3 to 9.5".
    ("3", ["10", "45", "90"]),
    # Written, then refused by `brantle info` and `run` once its slip was read back from the file.
    ("9.5", ["10", "90", "0"]),
    # Refused as it was written.
    ("9.5", ["10", "45", "0"]),
    ("9.5", ["10", "45", "-90"]),
])
def test_the_ends_of_the_magnitude_range_are_written_and_run_without_force(tmp_path, capsys, magnitude, mechanism):
    folder = tmp_path / "s"
    assert main(["new", str(folder), "--magnitude", magnitude, "--mechanism", *mechanism,
                 "--hypocentre", "35", "-120", "10", *FEW_STATIONS]) == 0
    out = capsys.readouterr().out
    assert f"Mw {float(magnitude):.2f}" in out and f"run it with: brantle run {folder / 'scenario.toml'}\n" in out
    scenario = brantle.load_scenario(folder / "scenario.toml")  # no force
    assert moment_magnitude(total_moment_dyn_cm(scenario.segments, scenario.velocity_model)) == pytest.approx(
        float(magnitude), abs=1e-4)


@pytest.mark.parametrize("depth_km, dip", [(1e-9, 90.0), (1e-4, 90.0), (1e-4, 20.0)])
def test_a_hypocentre_at_the_surface_starts_the_rupture_at_once(depth_km, dip):
    # Within the engine's 0.1 m air layer the front started at the air's 0.4 m/s: every rupture
    # time was some 790 s late, and the record of `brantle new` 880 s long.
    (segment,) = generate_rupture(6.0, 10.0, dip, 0.0, Hypocentre(35.0, -120.0, depth_km), CRUST, seed=1).segments
    assert segment.top_depth_km == 0
    size = segment.subfault_length_km
    extent_km = math.hypot(segment.along_strike_count * size, segment.down_dip_count * size)
    slowest_s_per_km = 1.0 / (0.8 * float(CRUST.vsh_km_s[0]))
    assert 0 <= segment.rupture_time_s.min() < size * slowest_s_per_km
    assert segment.rupture_time_s.max() < 1.05 * extent_km * slowest_s_per_km


def test_a_slip_model_with_its_hypocentre_at_the_surface_starts_its_rupture_at_once(tmp_path):
    # The Bam inversion had rupture times of 3753 to 3760 s with its hypocentre at depth 0.
    path = tmp_path / "bam_at_the_surface.fsp"
    path.write_text((DATA / "s2003BAMIRA01POIA.fsp").read_text().replace("DEP = 8.0", "DEP = 0.0"))
    times = read_slip_model(path, CRUST).segments[0].rupture_time_s
    assert 0 <= times.min() and times.max() < 15.0


@pytest.mark.parametrize("magnitude, strike, rake, latitude, within_m", [
    (7.2, 10.0, 90.0, 35.0, 150.0),  # 22 m off, within a twentieth of its 3 km subfaults: as drawn
    (7.5, 30.0, 0.0, 70.0, 10.0),  # 950 m off
    (8.0, 30.0, 0.0, 35.0, 10.0),  # 1.1 km off
    (8.5, 30.0, 90.0, 70.0, 10.0),  # 31 km off
    (9.5, 10.0, 0.0, 35.0, 10.0),  # 8 km off on an 8800 km fault
])
def test_the_hypocentre_a_long_fault_names_is_the_one_given(tmp_path, magnitude, strike, rake, latitude, within_m):
    """The segment is laid out by the engine in a flat frame about its top edge's middle, not
    about the hypocentre; on a long fault the hypocentre its coordinates named (the event's, and
    the one distances are measured from) lay far from the one given, where the rupture starts."""
    hypocentre = Hypocentre(latitude, -120.0, 10.0)
    dip = 30.0 if magnitude == 7.2 else 60.0
    model = generate_rupture(magnitude, strike, dip, rake, hypocentre, CRUST, seed=3)
    (segment,) = model.segments
    assert miss_m(segment, hypocentre) <= within_m
    assert 0 <= segment.hypocentre_along_strike_km <= segment.length_km
    assert 0 <= segment.hypocentre_down_dip_km <= segment.width_km
    assert abs(moment_magnitude(total_moment_dyn_cm(model.segments, CRUST)) - magnitude) < 1e-4
    toml, _, _ = new_scenario(tmp_path / "s", StationLayout("rings", 20.0, 20.0, azimuths=2), seed=3,
                              magnitude=magnitude, mechanism_deg=(strike, dip, rake), hypocentre=hypocentre)
    event = brantle.load_scenario(toml).event
    assert event is not None
    assert miss_m(brantle.load_scenario(toml).segments[0], hypocentre) <= within_m + 2.0  # to the file's rounding
    assert event.depth_km == pytest.approx(10.0, abs=1e-3)


# Ruptures that were right stay as they were, bit for bit (digests taken before the changes
# above, with test_sources_rupture's digest of grids and placement).
UNCHANGED = [
    ((3.5, 200.0, 70.0, -90.0, 6.0, 0), "c7b3029559d9d3c6"),
    ((5.0, 0.0, 45.0, 180.0, 3.0, 11), "b3f8a6fa4f957f22"),
    ((6.5, 320.0, 90.0, 0.0, 8.0, 1), "719eadbe81809a4f"),
    ((7.0, 75.0, 60.0, 30.0, 2.0, 2**64 - 1), "bb847632858a25e2"),
]


@pytest.mark.parametrize("case, digest", UNCHANGED)
def test_ruptures_that_were_right_are_unchanged(case, digest):
    from test_sources_rupture import rupture_digest

    magnitude, strike, dip, rake, depth_km, seed = case
    model = generate_rupture(magnitude, strike, dip, rake, Hypocentre(35.0, -120.0, depth_km), CRUST, seed=seed)
    assert rupture_digest(model) == digest


def test_default_subfaults_fit_a_thin_crust():
    # Chosen for the fault's area alone, a 20 km subfault made one row from the surface to 20 km
    # in a crust whose Moho lies at 10 km.
    from test_sources_moment import crust

    thin = crust([4.0, 6.0, 10.0], [3.2, 3.6, 4.6], [2.6, 2.8, 3.3], vs_moho=4.5)
    model = generate_rupture(9.0, 10.0, 90.0, 0.0, Hypocentre(35.0, -120.0, 5.0), thin, seed=1)
    (segment,) = model.segments
    assert segment.top_depth_km + segment.width_km <= 10.0 + 1e-6
    assert moment_magnitude(total_moment_dyn_cm(model.segments, thin)) == pytest.approx(9.0, abs=1e-4)


NAN, INF = math.nan, math.inf


@pytest.mark.parametrize("option, value, message", [
    # 0 divided by zero, a negative size made a fault of negative size, NaN failed to round and
    # infinity was said to reach past the pole.
    *[("subfault_km", v, f"subfault size: expected a subfault size above 0 and at most 1000 km, got {v!r}")
      for v in (0.0, -1.0, NAN, INF)],
    # One row of it reached 70 km down, far below the Moho at 33 km.
    ("subfault_km", 100.0, "subfault size: a 100 km subfault dipping 45 degrees reaches 70.7 km down, below the "
                           "seismogenic layer's 33 km; expected at most 46.67 km"),
    # An infinite depth overflowed; NaN and negative depths were said to be "between 0 and nan km".
    *[("max_depth_km", v, f"max_depth_km: expected a depth above 0 and at most 1000 km, got {v!r}")
      for v in (0.0, -5.0, NAN, INF)],
    # Written to a scenario that the loader then refused.
    *[("stress_drop_bars", v, f"stress_drop_bars: expected a positive stress drop (bars), got {v!r}")
      for v in (0.0, -1.0, NAN, INF)],
    # 0 and NaN never arrived (the front's search looped for ever); a negative or infinite
    # fraction gave every subfault a rupture time of 0.
    *[("rupture_velocity_fraction", v, "rupture_velocity_fraction: expected a positive, finite fraction of the "
                                       f"shear velocity, got {v!r}") for v in (0.0, -1.0, NAN, INF)],
])
def test_options_no_scenario_can_hold_are_refused(option, value, message):
    with pytest.raises(ScenarioError) as error:
        generate_rupture(6.5, 10.0, 45.0, 90.0, Hypocentre(35.0, -120.0, 10.0), CRUST, seed=1, **{option: value})
    assert str(error.value) == message


def test_a_magnitude_too_large_to_dice_asks_for_a_smaller_magnitude():
    # The size is the generator's choice, so "choose a larger size" could not be followed.
    with pytest.raises(ScenarioError, match=r"^magnitude: a Mw 12 fault, .* would need 360554 subfaults of 20 km, "
                                            r"at most 100000; expected a smaller magnitude$"):
        generate_rupture(12.0, 10.0, 45.0, 90.0, Hypocentre(35.0, -120.0, 10.0), CRUST, seed=1)


@pytest.mark.parametrize("seed", [5.0, np.float64(5.0), np.uint64(5)])
def test_a_seed_of_any_whole_number_type_gives_the_rupture_of_the_integer(tmp_path, seed):
    # A whole float passed the check and then crashed NumPy's generator with a TypeError.
    arguments = dict(magnitude=6.0, mechanism_deg=(10.0, 60.0, 0.0), hypocentre=Hypocentre(35.0, -120.0, 8.0))
    layout = StationLayout("rings", 20.0, 20.0, azimuths=2)
    toml, model, _ = new_scenario(tmp_path / "given", layout, seed=seed, **arguments)
    expected, reference, _ = new_scenario(tmp_path / "integer", layout, seed=5, **arguments)
    assert toml.read_text() == expected.read_text()
    np.testing.assert_array_equal(model.segments[0].slip, reference.segments[0].slip)
