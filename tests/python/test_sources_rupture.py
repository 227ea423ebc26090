"""Generated ruptures: the requested Mw, a fault of the published size placed around the
hypocentre, positive tapered correlated slip, a rupture front at the local shear speed, and the
same rupture from the same seed."""

from __future__ import annotations

import math

import numpy as np
import pytest

import brantle
from brantle.errors import ScenarioError
from brantle.model import Hypocentre
from brantle.sources.moment import moment_magnitude, total_moment_dyn_cm
from brantle.sources.random_field import von_karman_field
from brantle.sources.rupture import generate_rupture
from brantle.sources.scaling import fault_size_km, mechanism_of_rake
from brantle.sources.source_model import hypocentre_of
from brantle.sources.timing import average_rise_time_s

CRUST = brantle.load_example().velocity_model  # Moho at 33 km
HYPO = Hypocentre(35.0, -120.0, 10.0)


def uniform_crust(vs=3.5):
    from test_sources_moment import crust

    return crust([40.0, 10.0], [vs, 4.6], [2.8, 3.3], vs_moho=4.5)


@pytest.mark.parametrize(
    "magnitude, strike, dip, rake, depth_km",
    [
        (7.0, 10.0, 30.0, 90.0, 10.0),  # reverse
        (6.0, 320.0, 90.0, 0.0, 8.0),  # strike-slip
        (7.8, 200.0, 60.0, -90.0, 15.0),  # normal, wider than the crust allows at full width
        (5.0, 0.0, 45.0, 180.0, 3.0),  # shallow: the fault slides down to keep its top below ground
        (8.5, 0.0, 15.0, 90.0, 30.0),  # deep and flat: the fault slides up to stay above the Moho
    ],
)
def test_rupture_has_the_magnitude_and_sits_around_the_hypocentre(magnitude, strike, dip, rake, depth_km):
    hypocentre = Hypocentre(35.0, -120.0, depth_km)
    model = generate_rupture(magnitude, strike, dip, rake, hypocentre, CRUST, seed=7)
    (segment,) = model.segments
    assert abs(moment_magnitude(total_moment_dyn_cm(model.segments, CRUST)) - magnitude) < 0.01
    assert (segment.slip > 0).all()
    length = segment.along_strike_count * segment.subfault_length_km
    width = segment.down_dip_count * segment.subfault_width_km
    sin_dip = math.sin(math.radians(dip))
    assert segment.top_depth_km >= 0
    assert segment.top_depth_km + width * sin_dip <= 33.0 + 1e-6
    # The area follows the scaling to the rounding of the grid, unless narrowed to fit the crust.
    l_km, w_km = fault_size_km(magnitude, mechanism_of_rake(rake))
    assert length * width == pytest.approx(l_km * w_km, rel=0.25)
    # The segment's hypocentre coordinates point at the requested hypocentre.
    assert 0 <= segment.hypocentre_along_strike_km <= length and 0 <= segment.hypocentre_down_dip_km <= width
    found = hypocentre_of(segment)
    assert found.depth_km == pytest.approx(depth_km, abs=1e-3)
    assert (found.latitude_deg, found.longitude_deg) == pytest.approx((35.0, -120.0), abs=1e-4)
    # Rise times average the scaling's value over the slipping subfaults.
    assert segment.rise_time_s.mean() == pytest.approx(
        average_rise_time_s(total_moment_dyn_cm(model.segments, CRUST)), rel=1e-4)
    assert np.all(segment.stress_drop_bars == segment.stress_drop_bars[0, 0])


def test_same_seed_same_rupture_other_seed_other_slip():
    a = generate_rupture(6.5, 0.0, 60.0, 90.0, HYPO, CRUST, seed=3).segments[0]
    b = generate_rupture(6.5, 0.0, 60.0, 90.0, HYPO, CRUST, seed=3).segments[0]
    c = generate_rupture(6.5, 0.0, 60.0, 90.0, HYPO, CRUST, seed=4).segments[0]
    for grid in ("slip", "rupture_time_s", "rise_time_s"):
        np.testing.assert_array_equal(getattr(a, grid), getattr(b, grid))
    assert not np.array_equal(a.slip, c.slip)


def test_slip_is_tapered_at_buried_edges_only():
    buried, surface = [], []
    for seed in range(12):
        deep = generate_rupture(6.5, 0.0, 90.0, 0.0, HYPO, CRUST, seed=seed).segments[0]
        shallow = generate_rupture(6.5, 0.0, 90.0, 0.0, Hypocentre(35.0, -120.0, 2.0), CRUST, seed=seed).segments[0]
        assert deep.top_depth_km > 0 and shallow.top_depth_km == 0
        for s, out in ((deep, buried), (shallow, surface)):
            out.append((s.slip[0].mean() / s.slip.mean(), s.slip[:, 0].mean() / s.slip.mean(),
                        s.slip[-1].mean() / s.slip.mean()))
    buried, surface = np.array(buried).mean(axis=0), np.array(surface).mean(axis=0)
    assert buried.max() < 0.5  # top row, first column and bottom row of a buried fault
    assert surface[0] > 0.6 and surface[1] < 0.5 and surface[2] < 0.5  # the surface keeps its slip


def test_rupture_front_runs_at_the_fraction_of_the_local_shear_speed():
    crust = uniform_crust(vs=3.5)
    model = generate_rupture(7.0, 0.0, 90.0, 0.0, Hypocentre(35.0, -120.0, 12.0), crust, seed=1,
                             rupture_velocity_fraction=0.8)
    (segment,) = model.segments
    rows, columns = np.indices(segment.slip.shape)
    along = (columns + 0.5) * segment.subfault_length_km - segment.hypocentre_along_strike_km
    down = (rows + 0.5) * segment.subfault_width_km - segment.hypocentre_down_dip_km
    straight_s = np.hypot(along, down) / (0.8 * 3.5)
    far = straight_s > 5.0
    ratio = segment.rupture_time_s[far] / straight_s[far]
    assert ratio.min() >= 0.999 and ratio.max() < 1.04  # graph paths are a little longer than straight lines


def test_a_slower_layer_delays_the_front():
    fast = uniform_crust(vs=3.5)
    from test_sources_moment import crust

    slow_top = crust([6.0, 34.0, 10.0], [1.75, 3.5, 4.6], [2.4, 2.8, 3.3], vs_moho=4.5)
    hypocentre = Hypocentre(35.0, -120.0, 14.0)
    # Centred on the hypocentre (the earlier generator's placement), the top row lies in the slow layer.
    a = generate_rupture(6.8, 0.0, 90.0, 0.0, hypocentre, fast, seed=2, subfault_km=2.0, legacy=True).segments[0]
    b = generate_rupture(6.8, 0.0, 90.0, 0.0, hypocentre, slow_top, seed=2, subfault_km=2.0, legacy=True).segments[0]
    assert a.slip.shape == b.slip.shape and a.top_depth_km == b.top_depth_km
    assert (b.rupture_time_s[0] > a.rupture_time_s[0] + 0.3).all()  # the top row is in the slow layer


@pytest.mark.parametrize(
    "changes, words",
    [
        ({"hypocentre": Hypocentre(35.0, -120.0, 40.0)}, "between 0 and 33 km"),
        ({"hypocentre": Hypocentre(35.0, -120.0, 0.0)}, "between 0 and 33 km"),
        ({"dip_deg": 0.0}, "dip"),
        ({"subfault_km": 0.01}, "choose a larger size"),
    ],
)
def test_impossible_ruptures_are_refused(changes, words):
    arguments = {"magnitude": 7.0, "strike_deg": 0.0, "dip_deg": 45.0, "rake_deg": 90.0, "hypocentre": HYPO,
                 "velocity_model": CRUST, "seed": 1, **changes}
    with pytest.raises(ScenarioError, match=words):
        generate_rupture(**arguments)


@pytest.mark.parametrize(
    "rake, mechanism",
    # The NGA-West2 classes, the ones the ground-motion models of the validation use: the
    # boundaries at 30 and 150 degrees belong to strike-slip.
    [(0, "strike-slip"), (30, "strike-slip"), (31, "reverse"), (45, "reverse"), (90, "reverse"), (149, "reverse"),
     (150, "strike-slip"), (180, "strike-slip"), (-180, "strike-slip"), (-30, "strike-slip"), (-31, "normal"),
     (-90, "normal"), (270, "normal"), (-150, "strike-slip"), (-149, "normal")],
)
def test_mechanism_of_rake(rake, mechanism):
    assert mechanism_of_rake(rake) == mechanism


@pytest.mark.parametrize("rake, shown", [(math.nan, "nan"), (math.inf, "inf"), (-math.inf, "-inf"),
                                         (np.float32("nan"), "nan")])
def test_a_rake_that_is_not_finite_has_no_mechanism(rake, shown):
    """NaN compares false with every bound, so it would otherwise be called strike-slip."""
    with pytest.raises(ValueError, match=f"^rake must be a finite angle in degrees; got {shown}$"):
        mechanism_of_rake(rake)


def test_von_karman_field_is_standardised_and_smoother_for_longer_correlation():
    rng = np.random.default_rng(0)
    short = von_karman_field((40, 80), (1.0, 1.0), (2.0, 2.0), rng)
    long = von_karman_field((40, 80), (1.0, 1.0), (20.0, 20.0), np.random.default_rng(0))
    for field in (short, long):
        assert field.mean() == pytest.approx(0, abs=1e-12) and field.std() == pytest.approx(1)
    roughness = lambda f: np.abs(np.diff(f, axis=1)).mean()  # noqa: E731
    assert roughness(long) < 0.5 * roughness(short)


# ---------------------------------------------------------------------------------------------
# Slip and hypocentres like those of published ruptures; the earlier generator on a switch


def neighbours_mean(slip: np.ndarray) -> np.ndarray:
    """Mean of each cell's edge neighbours on the fault (two or three at its edges)."""
    padded = np.pad(np.asarray(slip, dtype=float), 1, constant_values=np.nan)
    return np.nanmean([padded[:-2, 1:-1], padded[2:, 1:-1], padded[1:-1, :-2], padded[1:-1, 2:]], axis=0)


def spikes(slip: np.ndarray) -> tuple[float, float, float]:
    """Dmax/Dmean, the largest cell over its neighbours' mean, and the largest excess of any
    cell over its neighbours' mean in units of the mean slip."""
    slip = np.asarray(slip, dtype=float)
    around = neighbours_mean(slip)
    return slip.max() / slip.mean(), float(slip.flat[np.argmax(slip)] / around.flat[np.argmax(slip)]), \
        float(((slip - around) / slip.mean()).max())


SCENARIOS = [  # magnitude, dip, rake, hypocentre depth
    (6.5, 90.0, 0.0, 12.0),  # strike-slip
    (7.2, 30.0, 90.0, 12.0),  # thrust
    (5.5, 60.0, -90.0, 8.0),  # normal
    (7.8, 80.0, 180.0, 10.0),  # long strike-slip, narrowed to the crust
]


@pytest.mark.parametrize("magnitude, dip, rake, depth_km", SCENARIOS)
def test_generated_slip_stays_within_published_statistics_over_seeds(magnitude, dip, rake, depth_km):
    """Dmax/Dmean within 2 to 4 (Thingbaijam and Mai 2016) over 20 seeds, the peak a patch
    rather than one cell, and no cell far above its neighbours; the earlier generator breaks
    these bounds with the same seeds, so they catch the spikes."""
    found = {True: [], False: []}
    for legacy in (False, True):
        for seed in range(20):
            slip = generate_rupture(magnitude, 10.0, dip, rake, Hypocentre(35.0, -120.0, depth_km), CRUST, seed=seed,
                                    legacy=legacy).segments[0].slip
            found[legacy].append(spikes(slip))
    new, old = np.array(found[False]), np.array(found[True])
    assert 2.0 <= new[:, 0].min() and new[:, 0].max() <= 4.0
    assert new[:, 1].max() <= 1.6  # the largest slip sits among large slips
    assert new[:, 2].max() <= 1.5  # no cell exceeds its neighbours by more than 1.5 times the mean slip
    assert old[:, 0].max() > 4.0 or old[:, 1].max() > 1.6 or old[:, 2].max() > 1.5


def test_the_slip_spectrum_keeps_the_correlation_of_the_field():
    """The rank map keeps the von Kármán field's pattern: the generated slip correlates with
    the field drawn from the same seed far better than with another seed's."""
    from brantle.sources.random_field import random_phase_field, truncated_exponential_ranks

    rng = np.random.default_rng(5)
    field = random_phase_field((40, 80), (1.0, 1.0), (20.0, 8.0), rng)
    slip = truncated_exponential_ranks(field, 3.0)
    other = random_phase_field((40, 80), (1.0, 1.0), (20.0, 8.0), np.random.default_rng(6))
    from scipy.stats import spearmanr

    assert spearmanr(slip.ravel(), field.ravel())[0] == pytest.approx(1.0)
    assert np.corrcoef(slip.ravel(), field.ravel())[0, 1] > 0.9
    assert abs(np.corrcoef(slip.ravel(), other.ravel())[0, 1]) < 0.5
    assert slip.max() / slip.mean() == pytest.approx(3.0, rel=0.02) and slip.min() > 0


def test_truncation_gives_the_ratio_and_is_refused_at_or_below_two():
    from brantle.sources.random_field import truncation_for_ratio

    for ratio in (2.5, 3.0, 4.0):
        t = truncation_for_ratio(ratio)
        assert t / (1 - t * math.exp(-t) / (1 - math.exp(-t))) == pytest.approx(ratio, rel=1e-9)
    with pytest.raises(ValueError, match="above 2"):
        truncation_for_ratio(2.0)


@pytest.mark.parametrize("mechanism, down_dip_mean", [("strike-slip", 0.626 * math.gamma(1 + 1 / 3.921)),
                                                      ("reverse", 7.364 * 0.072), ("normal", 7.364 * 0.072)])
def test_relative_hypocentres_follow_mai_spudich_boatwright(mechanism, down_dip_mean):
    from brantle.sources.hypocentre_position import relative_hypocentre

    rng = np.random.default_rng(1)
    draws = np.array([relative_hypocentre(mechanism, rng) for _ in range(4000)])
    assert draws.min() >= 0.0 and draws.max() <= 1.0
    along, down = draws.T
    assert along.mean() == pytest.approx(0.5, abs=0.02) and 0.18 < along.std() < 0.23  # N(0.5, 0.23) within [0, 1]
    assert down.mean() == pytest.approx(down_dip_mean, abs=0.02)


def test_generated_hypocentre_stays_put_and_the_fault_moves_around_it():
    """The given hypocentre is where the rupture starts; over 20 seeds its relative position
    spreads along strike and down dip as published, where the centred fault kept it at 0.5."""
    positions = []
    for seed in range(20):
        (segment,) = generate_rupture(6.0, 30.0, 90.0, 0.0, Hypocentre(35.0, -120.0, 12.0), CRUST, seed=seed).segments
        found = hypocentre_of(segment)
        assert (found.latitude_deg, found.longitude_deg, found.depth_km) == pytest.approx((35.0, -120.0, 12.0),
                                                                                          abs=1e-3)
        positions.append((segment.hypocentre_along_strike_km / (segment.along_strike_count * segment.subfault_length_km),
                          segment.hypocentre_down_dip_km / (segment.down_dip_count * segment.subfault_width_km)))
        assert segment.rupture_time_s.min() < 1.0  # the front starts beside the hypocentre
    along, down = np.array(positions).T
    assert 0 <= along.min() and along.max() <= 1 and along.std() > 0.1
    assert 0 <= down.min() and down.max() <= 1 and down.std() > 0.05 and 0.4 < down.mean() < 0.75


# Digests of the earlier generator's ruptures (slip, rupture and rise times, stress drops and
# placement), taken before the generator changed.
LEGACY = [
    ((7.2, 10.0, 30.0, 90.0, 12.0, 3), "94742f482960cd94"),
    ((6.5, 320.0, 90.0, 0.0, 8.0, 1), "ad1e67a6447747a8"),
    ((5.0, 0.0, 45.0, 180.0, 3.0, 11), "f03770f6bbdd6b0b"),
]


def rupture_digest(model) -> str:
    import hashlib

    h = hashlib.sha256()
    for s in model.segments:
        for grid in ("slip", "rupture_time_s", "rise_time_s", "stress_drop_bars"):
            h.update(np.ascontiguousarray(getattr(s, grid)).tobytes())
        h.update(repr((s.latitude_deg, s.longitude_deg, s.top_depth_km, s.hypocentre_along_strike_km,
                       s.hypocentre_down_dip_km)).encode())
    return h.hexdigest()[:16]


@pytest.mark.parametrize("case, digest", LEGACY)
def test_the_legacy_switch_gives_the_earlier_ruptures_bit_for_bit(case, digest):
    magnitude, strike, dip, rake, depth_km, seed = case
    hypocentre = Hypocentre(35.0, -120.0, depth_km)
    assert rupture_digest(generate_rupture(magnitude, strike, dip, rake, hypocentre, CRUST, seed=seed,
                                           legacy=True)) == digest
    assert rupture_digest(generate_rupture(magnitude, strike, dip, rake, hypocentre, CRUST, seed=seed)) != digest
