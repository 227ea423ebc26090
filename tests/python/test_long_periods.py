"""The long-period physics of the low-frequency records: a point-source grid that converges, the
empirical site term against the model it comes from, the S moveout that moves shared Green's
functions, rupture times made rough with slip, and every fix switched off reproducing the
records of one point source per subfault. Skipped without the optional pyfk."""

from __future__ import annotations

import dataclasses
import math
from pathlib import Path

import numpy as np
import pytest

pytest.importorskip("pyfk")

from brantle import load_scenario  # noqa: E402
from brantle.longperiod.moveout import direct_s_time  # noqa: E402
from brantle.longperiod.roughness import (  # noqa: E402
    ROUGHNESS_COEFFICIENT,
    rough_rupture_times_s,
    roughness_seed,
    rupture_time_perturbation_s,
)
from brantle.longperiod.site_term import reference_rock, site_amplification, vs30_m_s  # noqa: E402
from brantle.lowfreq import LongPeriodPhysics, low_frequency_records  # noqa: E402

DATA = Path(__file__).parent / "data"


def _small_example(tmp_path, names=("NEAR", "FAR"), duration_s=30.0):
    from scenario_copies import small_scenario

    return load_scenario(small_scenario(tmp_path / "scenario", list(names), duration_s=duration_s))


def test_every_fix_switched_off_reproduces_the_point_source_records(tmp_path):
    scenario = _small_example(tmp_path)
    pinned = np.load(DATA / "lowfreq_point_sources_v1.npy")
    off = low_frequency_records(scenario, crossover_hz=0.5, distance_step_km=5.0, workers=1,
                                physics=LongPeriodPhysics.off())
    assert np.array_equal(off.records["acceleration"].values, pinned)
    # Computed past the scenario's end, the records start with the same samples and go on.
    longer = low_frequency_records(scenario, crossover_hz=0.5, distance_step_km=5.0, workers=1,
                                   physics=dataclasses.replace(LongPeriodPhysics.off(), past_the_end=True))
    values = longer.records["acceleration"].values
    assert values.shape[-1] > pinned.shape[-1]
    assert np.array_equal(values[..., : pinned.shape[-1]], pinned)


def test_the_fine_grid_converges_below_the_crossover(tmp_path):
    # Six 2 km subfaults 5 to 9 km deep in the example's crust with a corner of the example's
    # slip, rise and rupture times, and a station 18 km away: halving the default sub-source
    # spacing changes the amplitude spectrum below the crossover by less than 2 %, while one
    # point per subfault is farther from it than that.
    from brantle import load_example
    from test_lowfreq import point_source_scenario, station

    example = load_example()
    corner = {key: np.ascontiguousarray(getattr(example.segments[0], key)[2:4, 2:5]) for key in
              ("slip", "rise_time_s", "rupture_time_s", "stress_drop_bars")}
    corner["rupture_time_s"] = corner["rupture_time_s"] - corner["rupture_time_s"].min()
    scenario = point_source_scenario([station("S", 10.0, 15.0)], duration_s=40.0)
    scenario = dataclasses.replace(scenario, velocity_model=example.velocity_model, segments=(
        dataclasses.replace(scenario.segments[0], top_depth_km=5.0, **corner),))
    crossover = 0.5
    base = dataclasses.replace(LongPeriodPhysics.off(), fine_grid=True, past_the_end=True)

    def spectrum(physics):
        run = low_frequency_records(scenario, crossover_hz=crossover, workers=1, physics=physics,
                                    cache_dir=tmp_path / "green")
        values = run.records["acceleration"].values.astype(np.float64)
        dt = float(run.records.attrs["dt_s"])
        f = np.fft.rfftfreq(512, dt)  # records of slightly different lengths, on one grid
        return np.abs(np.fft.rfft(values, 512, axis=-1))[..., (f > 0.05) & (f <= crossover)], run.point_sources

    default, n_default = spectrum(base)
    finer, n_finer = spectrum(dataclasses.replace(base, per_wavelength=2 * base.per_wavelength))
    coarse, _ = spectrum(dataclasses.replace(base, fine_grid=False))
    assert n_finer > 2 * n_default
    change = np.linalg.norm(finer - default) / np.linalg.norm(finer)
    assert change < 0.02
    assert np.linalg.norm(coarse - finer) / np.linalg.norm(finer) > 2 * change


@pytest.mark.parametrize("vs30", [760.0, 1000.0, 1500.0])
def test_the_site_term_is_the_bssa14_linear_amplification(vs30):
    # BSSA14's PSA at a site of vs30 over that at the reference rock's Vs30 (2400 m/s): at
    # Vs30 >= 760 m/s its non-linear term vanishes and without a depth to 1 km/s its basin
    # term does, so the ratio is the linear site term alone.
    import pygmm

    periods = np.array([0.3, 1.0, 2.0, 5.0])
    site = dict(mag=6.5, dist_rup=20.0, dist_jb=20.0, dist_x=20.0, mechanism="SS", dip=90, depth_tor=1.0, width=12.0)
    model = pygmm.BooreStewartSeyhanAtkinson2014

    def psa(v):
        return np.interp(np.log(periods), np.log(model(pygmm.Scenario(v_s30=v, **site)).periods),
                         np.log(model(pygmm.Scenario(v_s30=v, **site)).spec_accels))

    expected = np.exp(psa(vs30) - psa(2400.0))
    np.testing.assert_allclose(site_amplification(1.0 / periods, vs30, 2400.0), expected, rtol=1e-6)


def test_reference_rock_and_its_vs30():
    # The example's crust: the 0.5 km layer at 1.2 km/s lies within the top kilometre and takes
    # the properties of the 2.4 km/s layer below; thicknesses (so interfaces) stay.
    layers = np.array([[0.5, 1.2, 2.5, 2.1, 30, 60], [1.5, 2.4, 4.2, 2.4, 75, 150], [0.0, 3.5, 6.0, 2.7, 250, 500]])
    rock = reference_rock(layers)
    np.testing.assert_array_equal(rock[:, 0], layers[:, 0])
    np.testing.assert_array_equal(rock[0, 1:], layers[1, 1:])
    np.testing.assert_array_equal(rock[1:], layers[1:])
    assert vs30_m_s(layers) == pytest.approx(1200.0) and vs30_m_s(rock) == pytest.approx(2400.0)
    thin = np.array([[0.01, 0.3, 1.0, 2.0, 10, 20], [0.0, 0.6, 1.5, 2.0, 10, 20]])
    assert vs30_m_s(thin) == pytest.approx(30.0 / (0.01 / 0.3 + 0.02 / 0.6))


@pytest.mark.parametrize("depth, distance", [(10.0, 0.0), (10.0, 25.0), (3.0, 120.0)])
def test_direct_s_time_in_a_half_space_and_through_layers(depth, distance):
    half_space = direct_s_time(np.array([0.0]), np.array([3.5]), depth, distance)
    assert half_space == pytest.approx(math.hypot(depth, distance) / 3.5, rel=1e-9)
    # A slow top layer delays the wave by at least its vertical crossing difference, and the
    # time grows with distance.
    layered = direct_s_time(np.array([1.0, 0.0]), np.array([1.0, 3.5]), depth, np.array([distance, distance + 1.0]))
    assert layered[0] >= half_space + (1.0 / 1.0 - 1.0 / 3.5) - 1e-9
    assert layered[1] > layered[0]


def test_the_roughness_switch_changes_the_records_and_repeats_them(tmp_path):
    # Off (the default, and in off()) the records are the pinned ones above; on, the same seed
    # gives the same records and the run says which seed it drew from.
    assert not LongPeriodPhysics().rupture_roughness and not LongPeriodPhysics.off().rupture_roughness
    scenario = _small_example(tmp_path)
    pinned = np.load(DATA / "lowfreq_point_sources_v1.npy")
    rough = dataclasses.replace(LongPeriodPhysics.off(), rupture_roughness=True)
    runs = [low_frequency_records(scenario, crossover_hz=0.5, distance_step_km=5.0, workers=1, physics=rough,
                                  cache_dir=tmp_path / "green") for _ in range(2)]
    first, second = (r.records["acceleration"].values for r in runs)
    assert np.array_equal(first, second)
    assert not np.allclose(first, pinned, rtol=0.05, atol=0.05 * np.abs(pinned).max())
    assert runs[0].records.attrs["rupture_roughness_seed"] == str(roughness_seed(scenario))


def test_the_slip_rate_switch_changes_the_records_at_high_frequencies_only(tmp_path):
    # The raised cosine stays the default (the pinned records above); the Liu et al. (2006)
    # function gives the same motion at long periods and more toward the crossover.
    assert LongPeriodPhysics().slip_rate == LongPeriodPhysics.off().slip_rate == "raised_cosine"
    scenario = _small_example(tmp_path)
    pinned = np.load(DATA / "lowfreq_point_sources_v1.npy")
    liu = low_frequency_records(scenario, crossover_hz=0.5, distance_step_km=5.0, workers=1,
                                physics=dataclasses.replace(LongPeriodPhysics.off(), slip_rate="liu2006"))
    values = liu.records["acceleration"].values
    assert "slip rate liu2006" in liu.records.attrs["long_period_physics"]
    spectrum_liu, spectrum_pinned = (np.abs(np.fft.rfft(v, axis=-1)) for v in (values, pinned))
    frequency = np.fft.rfftfreq(pinned.shape[-1], liu.records.attrs["dt_s"])
    low, high = frequency < 0.2, frequency > 0.7  # the records carry up to 1.25 Hz
    assert spectrum_liu[..., low].sum() == pytest.approx(spectrum_pinned[..., low].sum(), rel=0.05)
    assert spectrum_liu[..., high].sum() > 1.25 * spectrum_pinned[..., high].sum()


def _generated(seed=1, magnitude=6.5):
    """A generated rupture in the example's crust, as a scenario with the scenario seed ``seed``."""
    from brantle import load_example
    from brantle.model import Hypocentre
    from brantle.sources.rupture import generate_rupture

    example = load_example()
    model = generate_rupture(magnitude, 0.0, 90.0, 180.0, Hypocentre(35.8, -120.3, 8.0), example.velocity_model,
                             seed=seed)
    return dataclasses.replace(example, segments=model.segments, seed=seed)


def _example_with_seed(seed):
    from brantle import load_example

    return dataclasses.replace(load_example(), seed=seed)


@pytest.mark.parametrize("make", [_example_with_seed, _generated], ids=["example", "generated"])
def test_rupture_time_perturbation_follows_the_scenario_seed(make):
    first, again, other = (np.concatenate([g.ravel() for g in rupture_time_perturbation_s(make(seed))])
                           for seed in (7, 7, 8))
    assert np.array_equal(first, again)
    assert np.std(first - other) > 0.3 * np.std(first)
    # Without a scenario seed the slip itself seeds it: the same rupture, the same roughness;
    # other slip, other roughness.
    unseeded = dataclasses.replace(make(7), seed=None)
    halved = dataclasses.replace(unseeded, segments=tuple(
        dataclasses.replace(s, slip=np.ascontiguousarray(s.slip[::-1])) for s in unseeded.segments))
    assert roughness_seed(unseeded) == roughness_seed(dataclasses.replace(make(7), seed=None))
    assert len({roughness_seed(unseeded), roughness_seed(halved), roughness_seed(make(7))}) == 3


@pytest.mark.parametrize("make", [_example_with_seed, _generated], ids=["example", "generated"])
def test_rupture_time_perturbation_statistics(make):
    # Over the slipping subfaults: zero mean, so the rupture keeps its overall speed; larger
    # slip ruptures earlier (Graves and Pitarka, 2010), so the perturbation's correlation with
    # ln slip is negative, near -0.5 on average over seeds; nothing moves where nothing slips.
    correlations = []
    for seed in range(1, 9):
        scenario = make(seed)
        slip = np.concatenate([np.ravel(s.slip) for s in scenario.segments]).astype(np.float64)
        dt = np.concatenate([g.ravel() for g in rupture_time_perturbation_s(scenario)])
        assert np.all(dt[slip == 0] == 0)
        dt, slip = dt[slip > 0], slip[slip > 0]
        assert abs(dt.mean()) < 1e-9 * dt.std() and dt.std() > 0.1
        correlations.append(np.corrcoef(dt, np.log(slip))[0, 1])
    assert max(correlations) < 0
    assert -0.7 < np.mean(correlations) < -0.3


def test_uniform_slip_is_left_smooth():
    # Graves and Pitarka's slip term vanishes for uniform slip, and so does the perturbation.
    scenario = _example_with_seed(3)
    segments = tuple(dataclasses.replace(s, slip=np.full_like(s.slip, 100.0)) for s in scenario.segments)
    grids = rupture_time_perturbation_s(dataclasses.replace(scenario, segments=segments))
    assert all(np.all(g == 0) for g in grids)


@pytest.mark.parametrize("make", [_example_with_seed, _generated], ids=["example", "generated"])
def test_rough_rupture_is_causal(make):
    # No subfault ruptures before the hypocentre (time 0), and near the origin the change is
    # at most the perturbation scaled by t / t0, so the hypocentre's own subfault barely moves.
    from brantle.sources.moment import total_moment_dyn_cm

    for seed in range(1, 6):
        scenario = make(seed)
        t0_s = ROUGHNESS_COEFFICIENT * total_moment_dyn_cm(scenario.segments, scenario.velocity_model) ** (1 / 3)
        given = np.concatenate([np.ravel(s.rupture_time_s) for s in scenario.segments]).astype(np.float64)
        rough = np.concatenate([g.ravel() for g in rough_rupture_times_s(scenario)])
        dt = np.concatenate([g.ravel() for g in rupture_time_perturbation_s(scenario)])
        assert rough.min() >= 0
        assert np.all(np.abs(rough - given) <= np.abs(dt) * np.minimum(1.0, given / t0_s) + 1e-9)
        assert np.any(np.abs(rough - given) > 0.5 * t0_s)  # away from the origin it does move


@pytest.mark.parametrize("make", [_example_with_seed, _generated], ids=["example", "generated"])
def test_shallow_rise_times_keep_the_fault_mean_when_asked(make):
    from brantle.longperiod.kinematics import shallow_rise_times_s

    scenario = make(1)
    # A subfault without slip radiates nothing: its rise time must not weigh in the mean.
    first = scenario.segments[0]
    slip = np.array(first.slip, copy=True)
    slip.flat[0] = 0.0
    rise = np.array(first.rise_time_s, np.float64, copy=True)
    rise.flat[0] = 1e3
    scenario = dataclasses.replace(scenario, segments=(dataclasses.replace(first, slip=slip, rise_time_s=rise),)
                                   + tuple(scenario.segments[1:]))
    slipping = [np.asarray(s.slip) > 0 for s in scenario.segments]
    given = np.concatenate([np.asarray(s.rise_time_s, np.float64)[m] for s, m in zip(scenario.segments, slipping)])
    raised = shallow_rise_times_s(scenario)
    kept = shallow_rise_times_s(scenario, keep_mean=True)
    kept_values = np.concatenate([g[m] for g, m in zip(kept, slipping)])
    raised_values = np.concatenate([g[m] for g, m in zip(raised, slipping)])
    assert kept_values.mean() == pytest.approx(given.mean(), rel=1e-12)
    assert raised_values.mean() > 1.05 * given.mean()  # both faults slip above 5 km
    # One factor for the whole fault: the shallow part stays twice the deep part.
    ratio = np.concatenate([k[r > 0] / r[r > 0] for k, r in zip(kept, raised)])
    assert np.allclose(ratio, ratio[0], rtol=1e-12)


@pytest.mark.parametrize("depth, expected", [
    (0.001, 0.25),  # a source at the surface's bin would sit 1 m down: hours of wavenumbers
    (0.038, 0.25),
    (0.45, 0.499),  # the finer bin, still inside the source's own layer
    (0.9, 1.0),
    (1.05, 1.999),  # deeper than half a bin: the ordinary bins, as before
    (3.0, 4.0),
])
def test_no_depth_bin_at_the_free_surface(depth, expected):
    from brantle.lowfreq import _binned_depths

    interfaces = np.array([0.5, 2.0, 5.0, 15.0, 30.0])
    assert _binned_depths(np.array([depth]), 2.0, interfaces)[0] == pytest.approx(expected, abs=1e-9)


@pytest.mark.parametrize("switches, changed", [
    ([], {}),
    (["--no-fine-grid"], {"fine_grid": False}),
    (["--no-shallow-rupture"], {"shallow_rupture": False}),
    (["--no-shallow-rise"], {"shallow_rise": False}),
    (["--rise-mean-kept"], {"rise_mean_kept": True}),
    (["--no-site-term"], {"site_term": False}),
    (["--cut-at-duration"], {"past_the_end": False}),
    (["--rupture-roughness"], {"rupture_roughness": True}),
    (["--slip-rate", "liu2006"], {"slip_rate": "liu2006"}),
])
def test_each_lowfreq_switch_reaches_its_physics(switches, changed):
    from brantle.cli import parser
    from brantle.cli.broadband import physics_of

    args = parser().parse_args(["lowfreq", "scenario.toml", *switches])
    assert physics_of(args) == dataclasses.replace(LongPeriodPhysics(), **changed)


def test_keeping_the_mean_rise_time_needs_the_shallow_rise_times(capsys):
    from brantle.cli import main
    from brantle.lowfreq import LowFrequencyError

    with pytest.raises(LowFrequencyError, match="needs them"):
        LongPeriodPhysics(shallow_rise=False, rise_mean_kept=True)
    assert main(["lowfreq", str(DATA / "no-such-scenario.toml"), "--no-shallow-rise", "--rise-mean-kept"]) == 1
    error = capsys.readouterr().err
    assert "needs them" in error and error.count("\n") == 1


NPT = 64


def _fake_green_functions(calls):
    """compute_all of brantle.lowfreq that records what it was asked for: starts and traces
    made from the (depth, distance) pairs, so that a wrong one shows."""
    def compute_all(layers, pairs, npt, dt, workers, progress):
        calls.append(list(pairs))
        starts = np.array([r / 3.5 for _, r in pairs])
        traces = np.array([np.full((9, npt), d + r / 1000) for d, r in pairs])
        return starts, traces
    return compute_all


def _damage(path: Path, how: str) -> None:
    if how == "cut short":
        path.write_bytes(path.read_bytes()[:200])
    elif how == "empty":
        path.write_bytes(b"")
    elif how == "not a zip":
        path.write_text("garbage")
    else:
        arrays = dict(np.load(path))
        if how == "NaN traces":
            arrays["traces"][0, 3, 5] = np.nan
        elif how == "traces of another window":
            arrays["traces"] = arrays["traces"][..., : NPT // 2]
        elif how == "a distance missing":
            arrays["distance_km"] = arrays["distance_km"][:-1]
        elif how == "an array missing":
            del arrays["start_s"]
        elif how == "objects":
            arrays["traces"] = np.array([object()] * len(arrays["distance_km"]), dtype=object)
        with open(path, "wb") as file:
            np.savez(file, **arrays)


@pytest.mark.parametrize("how", ["cut short", "empty", "not a zip", "NaN traces", "traces of another window",
                                 "a distance missing", "an array missing", "objects"])
def test_a_damaged_green_cache_entry_is_computed_again(tmp_path, how):
    # A file cut short by a killed run, or not brantle's, ended the run in a traceback of
    # numpy or zipfile; one with NaN made records of NaN.
    from brantle.longperiod.green_cache import cached_green_functions

    layers = np.array([[5.0, 3.0, 5.2, 2.6, 300.0, 600.0], [0.0, 3.6, 6.2, 2.8, 500.0, 1000.0]])
    pairs = [(4.0, 10.0), (4.0, 20.0), (8.0, 10.0)]
    calls: list = []
    compute_all = _fake_green_functions(calls)
    expected = compute_all(layers, pairs, NPT, 0.2, 1, None)
    first = cached_green_functions(tmp_path, layers, pairs, NPT, 0.2, 1, None, compute_all)
    [folder] = tmp_path.iterdir()
    assert sorted(p.name for p in folder.iterdir()) == ["depth_4.000.npz", "depth_8.000.npz"]  # no temporaries
    _damage(folder / "depth_4.000.npz", how)
    calls.clear()
    again = cached_green_functions(tmp_path, layers, pairs, NPT, 0.2, 1, None, compute_all)
    assert calls == [[(4.0, 10.0), (4.0, 20.0)]]  # that depth only
    for got in (first, again):
        np.testing.assert_array_equal(got[0], expected[0])
        np.testing.assert_array_equal(got[1], expected[1])
    calls.clear()
    cached_green_functions(tmp_path, layers, pairs, NPT, 0.2, 1, None, compute_all)
    assert calls == []  # written anew, whole
    assert sorted(p.name for p in folder.iterdir()) == ["depth_4.000.npz", "depth_8.000.npz"]


def test_a_green_cache_write_that_fails_leaves_no_partial_file(tmp_path, monkeypatch):
    # The file was written under one fixed temporary name beside it: a full disk left half of
    # it there, and two runs sharing the cache wrote into the same one.
    import errno
    import os

    from brantle.longperiod.green_cache import cached_green_functions

    def full_disk(file, **arrays):
        if isinstance(file, (str, os.PathLike)):
            with open(file, "wb") as opened:
                opened.write(b"PK\x03\x04 half a file")
        else:
            file.write(b"PK\x03\x04 half a file")
        raise OSError(errno.ENOSPC, "No space left on device")

    monkeypatch.setattr(np, "savez", full_disk)
    layers = np.array([[0.0, 3.5, 6.0, 2.7, 1e4, 2e4]])
    with pytest.raises(OSError, match="No space left"):
        cached_green_functions(tmp_path, layers, [(4.0, 10.0)], NPT, 0.2, 1, None, _fake_green_functions([]))
    [folder] = tmp_path.iterdir()
    assert list(folder.iterdir()) == []
