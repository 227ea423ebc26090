"""The low-frequency generator against the closed-form far-field S pulse of a point double
couple in a homogeneous half-space, and its sharing of Green's functions. Skipped without the
optional pyfk (BRANTLE_EXTRAS=lowfreq scripts/bootstrap.sh installs it)."""

from __future__ import annotations

import dataclasses
import math

import numpy as np
import pytest

pytest.importorskip("pyfk")

from brantle import load_example  # noqa: E402
from brantle.lowfreq import (  # noqa: E402
    LongPeriodPhysics,
    LowFrequencyError,
    check_crossover,
    low_frequency_records,
    slip_rate_spectrum,
)
from brantle.model import RecordConfig, Station, VelocityModelData  # noqa: E402

RHO_G_CM3, VS_KM_S, VP_KM_S = 2.7, 3.5, 6.0
POINT = LongPeriodPhysics.off()  # the generator itself: one point source, no site term
DEPTH_KM = 10.0
KM_PER_DEG = math.pi * 6371.0 / 180


def point_source_scenario(stations, *, slip_cm=100.0, rise_time_s=1.0, rupture_time_s=0.0, duration_s=30.0):
    """The example with one vertical strike-slip subfault (strike north) centred 10 km deep
    under (35.8 N, 120.3 W), in a homogeneous half-space with negligible attenuation."""
    example = load_example()
    one = np.ones((1, 1), dtype=np.float32)
    segment = dataclasses.replace(
        example.segments[0], longitude_deg=-120.3, latitude_deg=35.8, strike_deg=0.0, dip_deg=90.0, rake_deg=0.0,
        top_depth_km=DEPTH_KM - 1.0, subfault_length_km=2.0, subfault_width_km=2.0, slip=one * slip_cm,
        rise_time_s=one * rise_time_s, rupture_time_s=one * rupture_time_s, stress_drop_bars=one * 50)
    layers = VelocityModelData(
        thickness_km=np.array([50.0, 50.0], np.float32), vp_km_s=np.array([VP_KM_S] * 2),
        vsh_km_s=np.array([VS_KM_S] * 2), density_g_cm3=np.array([RHO_G_CM3] * 2),
        quality_factor_p=np.array([2e4] * 2, np.float32), quality_factor_s=np.array([1e4] * 2, np.float32),
        vs_moho_km_s=4.3)
    return dataclasses.replace(example, segments=(segment,), velocity_model=layers, stations=tuple(stations),
                               record=RecordConfig(duration_s, 0.01))


def station(name, north_km, east_km):
    return Station(name, 35.8 + north_km / KM_PER_DEG, -120.3 + east_km / (KM_PER_DEG * math.cos(math.radians(35.8))),
                   0.04, 0.6, 1)


def test_far_field_pulses_in_a_homogeneous_half_space():
    # Along strike the transverse (east) motion is pure SH, which the free surface doubles at
    # any incidence: u = 2 M0 sin(i) / (4π ρ β³ R) · ṁ(t - R/β) in the direction of increasing
    # azimuth, ṁ the unit-area raised-cosine moment rate of the rise time T, largest (2/T) at
    # T/2. At 45° from strike P radiates most, and arrives first, at R/α.
    x_km, rise_s = 60.0, 1.0
    stations = [station("N60", x_km, 0.0), station("NE60", x_km / math.sqrt(2), x_km / math.sqrt(2))]
    scenario = point_source_scenario(stations, rise_time_s=rise_s)
    run = low_frequency_records(scenario, crossover_hz=2.5, distance_step_km=0.1, workers=1, physics=POINT)
    acceleration = run.records["acceleration"].values.astype(np.float64)
    dt = float(run.records.attrs["dt_s"])
    displacement = np.cumsum(np.cumsum(acceleration, axis=-1) * dt, axis=-1) * dt  # cm
    moment = 100.0 * RHO_G_CM3 * (VS_KM_S * 1e5) ** 2 * 4e10  # slip × μ × area, dyne·cm
    r_km = math.hypot(x_km, DEPTH_KM)
    expected_peak = 2 * moment * (x_km / r_km) / (4 * math.pi * RHO_G_CM3 * (VS_KM_S * 1e5) ** 3 * r_km * 1e5) * 2 / rise_s
    east = displacement[0, 0]
    k = int(np.argmax(np.abs(east)))
    assert east[k] == pytest.approx(expected_peak, rel=0.05)
    assert k * dt == pytest.approx(r_km / VS_KM_S + rise_s / 2, abs=1.5 * dt)
    assert np.abs(displacement[1:, 0]).max() < 1e-6 * expected_peak  # no P or SV along strike
    up = np.abs(displacement[2, 1])
    first_s = np.argmax(up > 0.02 * up.max()) * dt
    assert r_km / VP_KM_S - 2 * dt <= first_s < r_km / VP_KM_S + 0.3


def test_green_functions_are_shared_and_a_later_rupture_arrives_later():
    # Three stations at the same distance in three directions need one Green's function.
    ring = [station("N", 30.0, 0.0), station("E", 0.0, 30.0), station("SW", -30 / math.sqrt(2), -30 / math.sqrt(2))]
    now = low_frequency_records(point_source_scenario(ring), crossover_hz=1.0, distance_step_km=0.5, workers=1,
                                physics=POINT)
    assert now.green_functions == 1
    later = low_frequency_records(point_source_scenario(ring, rupture_time_s=2.0), crossover_hz=1.0,
                                  distance_step_km=0.5, workers=1, physics=POINT)
    shift = int(round(2.0 / float(now.records.attrs["dt_s"])))
    a, b = now.records["acceleration"].values, later.records["acceleration"].values
    np.testing.assert_allclose(b[..., shift:], a[..., :-shift], atol=1e-4 * np.abs(a).max())


def test_nothing_arrives_after_the_waves_of_a_near_source():
    # In a homogeneous half-space everything has passed a station 5 km from the epicentre
    # within a few seconds of the S wave. A wavenumber step too coarse for the window put
    # ghost sources on rings some 60 km out, whose waves came in 10 to 60 s later at a tenth
    # of the peak.
    scenario = point_source_scenario([station("NEAR", 5.0, 0.0)], duration_s=60.0)
    run = low_frequency_records(scenario, crossover_hz=1.0, distance_step_km=0.1, workers=1, physics=POINT)
    acceleration = run.records["acceleration"].values[:, 0].astype(np.float64)
    dt = float(run.records.attrs["dt_s"])
    settled = int((math.hypot(5.0, DEPTH_KM) / VS_KM_S + 1.0 + 5.0) / dt)  # S, the rise time, 5 s of ringing
    assert np.abs(acceleration[:, settled:]).max() < 2e-3 * np.abs(acceleration).max()


def test_slip_rate_spectrum_has_unit_area_and_the_raised_cosine_shape():
    rise = np.array([0.5, 2.0])
    dt = 0.001
    t = np.arange(int(4 / dt)) * dt
    f = np.fft.rfftfreq(t.size, dt)
    pulses = np.where(t[None, :] <= rise[:, None], (1 - np.cos(2 * np.pi * t[None, :] / rise[:, None])) / rise[:, None], 0)
    numeric = np.fft.rfft(pulses, axis=-1) * dt
    assert np.allclose(slip_rate_spectrum(np.array([0.0]), rise), 1.0)
    np.testing.assert_allclose(slip_rate_spectrum(f, rise)[:, :200], numeric[:, :200], atol=2e-3)


def test_lowfreq_and_merge_commands_make_broadband_records(tmp_path, capsys):
    # The whole path on a copy of the example: high-frequency run, low-frequency records
    # (coarse distance bins keep it quick), their merge.
    from brantle.cli import main
    from brantle.manifest import Manifest
    from brantle.output import open_records
    from scenario_copies import small_scenario

    scenario = small_scenario(tmp_path / "scenario", ["NEAR", "FAR"], duration_s=20.0)
    out = tmp_path / "out"
    assert main(["run", str(scenario), "--out", str(out), "--no-plots", "--no-progress", "--threads", "1"]) == 0
    assert main(["lowfreq", str(scenario), "--out", str(out), "--distance-step", "10", "--crossover", "0.5"]) == 0
    assert "Green's functions" in capsys.readouterr().out
    assert "lowfreq.nc" in Manifest.read(out).files  # entered, so that a run starting again removes it
    assert main(["merge", str(out), "--lf", str(out / "lowfreq.nc"), "--crossover", "0.5", "--no-plots"]) == 0
    with open_records(out / "broadband.nc") as bb, open_records(out / "lowfreq.nc") as low:
        assert low.attrs["dt_s"] == pytest.approx(0.4) and np.abs(low["acceleration"].values).max() > 0
        # The low-frequency records run past the 20 s of the scenario, and the broadband ones
        # with them to their end.
        assert low.sizes["time"] * 0.4 > 20.0
        assert list(bb["station"].values) == ["NEAR", "FAR"] and bb.sizes["time"] == round(low.sizes["time"] * 40)
        assert np.isfinite(bb["acceleration"].values).all()


@pytest.mark.parametrize("crossover_hz, refused", [(25.0, False), (50.0, False), (50.01, True), (1e9, True)])
def test_a_crossover_above_the_nyquist_frequency_of_the_scenario_is_refused(crossover_hz, refused):
    # The scenario samples every 0.01 s: nothing above 50 Hz can be merged with its records.
    scenario = point_source_scenario([station("N", 30.0, 0.0)])
    if not refused:
        check_crossover(scenario, crossover_hz)
        return
    with pytest.raises(LowFrequencyError, match=r"above the Nyquist frequency of the scenario's records \(50 Hz, "
                       r"dt = 0.01 s\).*at most 50 Hz, and at most 25 Hz to merge at that same crossover"):
        check_crossover(scenario, crossover_hz)


def test_the_lowfreq_command_refuses_such_a_crossover_before_it_makes_its_folder(tmp_path, capsys):
    # It ran out of memory, and said to lower a --batch-size that lowfreq does not have.
    from brantle.cli import main
    from scenario_copies import small_scenario

    scenario = small_scenario(tmp_path / "scenario", ["NEAR"])
    assert main(["lowfreq", str(scenario), "--out", str(tmp_path / "out"), "--crossover", "1e9"]) == 1
    err = capsys.readouterr().err
    assert err.startswith("brantle: error: crossover: 1e+09 Hz is above") and err.count("\n") == 1, err
    assert not (tmp_path / "out").exists()


@pytest.mark.parametrize("options, message", [
    ({"crossover_hz": float("nan")}, "crossover_hz: expected a finite positive number of Hz, got nan"),
    ({"crossover_hz": 0.0}, "crossover_hz: expected a finite positive number of Hz, got 0.0"),
    ({"crossover_hz": "1"}, "crossover_hz: expected a positive number of Hz, got '1'"),
    ({"distance_step_km": float("inf")}, "distance_step_km: expected a finite positive number of km, got inf"),
    ({"distance_step_km": -1.0}, "distance_step_km: expected a finite positive number of km, got -1.0"),
    ({"distance_step_km": None}, "distance_step_km: expected a positive number of km, got None"),
    ({"workers": 0}, "workers: expected a whole number of processes of at least 1"),
    ({"workers": 1.5}, "workers: expected a whole number of processes of at least 1"),
    ({"workers": "2"}, "workers: expected a whole number of processes of at least 1"),
    ({"physics": {"fine_grid": False}}, "physics: expected a LongPeriodPhysics, got dict"),
])
def test_options_that_are_not_what_they_should_be_are_refused_before_any_work(options, message):
    # NaN passed every comparison, infinity stopped an int() deep inside, zero or a negative
    # number of workers ran on one core, and a string ended in a TypeError of numpy.
    scenario = point_source_scenario([station("N", 30.0, 0.0)])
    with pytest.raises(LowFrequencyError) as raised:
        low_frequency_records(scenario, **{"crossover_hz": 1.0, "workers": 1, "physics": POINT, **options})
    assert str(raised.value).startswith(message)


@pytest.mark.parametrize("field, value", [
    ("per_wavelength", 0.0),  # a division by zero
    ("per_wavelength", -8.0),  # one point per subfault, silently
    ("per_wavelength", float("nan")),
    ("depth_step_km", 0.0),
    ("depth_step_km", float("nan")),  # depths of NaN, then int(NaN)
    ("depth_step_km", -2.0),
    ("reference_depth_km", float("nan")),  # no reference rock, silently
    ("reference_depth_km", -1.0),
    ("per_wavelength", "8"),
])
def test_physics_with_an_impossible_step_is_refused(field, value):
    with pytest.raises(LowFrequencyError, match=rf"^{field}: expected a (finite )?(positive|non-negative) number"):
        LongPeriodPhysics(**{field: value})


def test_a_reference_depth_of_zero_keeps_every_layer():
    assert LongPeriodPhysics(reference_depth_km=0.0).reference_depth_km == 0.0


@pytest.mark.parametrize("vs30", [0.0, -760.0, float("nan"), float("inf")])
def test_a_station_vs30_the_site_term_cannot_take_is_refused(vs30):
    # The site term takes the logarithm of Vs30: records of NaN, returned as records.
    odd = dataclasses.replace(station("ODD", 30.0, 0.0), vs30_m_s=vs30)
    scenario = point_source_scenario([station("N", 0.0, 30.0), odd])
    with pytest.raises(LowFrequencyError, match=r"station 'ODD': vs30_m_s = .*finite positive Vs30"):
        low_frequency_records(scenario, workers=1, physics=dataclasses.replace(POINT, site_term=True))


@pytest.mark.parametrize("physics, refused", [(POINT, True), (dataclasses.replace(POINT, past_the_end=True), False)])
def test_records_cut_before_any_wave_reaches_a_station_are_refused(physics, refused, monkeypatch):
    # 400 km away, nothing arrives within 30 s: records cut there held only zeros, written as
    # a success. Computed past the duration, they hold the waves.
    import brantle.lowfreq

    scenario = point_source_scenario([station("FAR", 400.0, 0.0), station("FARTHER", 0.0, 500.0)])
    computed = []
    monkeypatch.setattr(brantle.lowfreq, "_compute_all", lambda layers, pairs, npt, dt, *rest: computed.append(
        pairs) or (np.zeros(len(pairs)), np.zeros((len(pairs), 9, npt))))
    if not refused:
        low_frequency_records(scenario, distance_step_km=10.0, workers=1, physics=physics)
        assert computed
        return
    with pytest.raises(LowFrequencyError, match=r"no station is reached within the 30 s of records cut at the "
                       r"scenario's duration: the earliest possible arrival, at 'FAR', comes 6\d s after"):
        low_frequency_records(scenario, distance_step_km=10.0, workers=1, physics=physics)
    assert not computed  # said before the Green's functions


def test_records_that_are_not_finite_are_refused_and_nothing_is_written(tmp_path, monkeypatch):
    # Green's functions of NaN (a damaged input, a failed integration) made records of NaN,
    # written to lowfreq.nc as a success.
    import brantle.lowfreq

    monkeypatch.setattr(brantle.lowfreq, "_compute_all", lambda layers, pairs, npt, dt, *rest: (
        np.zeros(len(pairs)), np.full((len(pairs), 9, npt), np.nan)))
    scenario = point_source_scenario([station("N", 30.0, 0.0), station("E", 0.0, 30.0)])
    with pytest.raises(LowFrequencyError, match=r"records of 2 station\(s\) are not finite \(first 'N'\)"):
        brantle.lowfreq.write_low_frequency(scenario, tmp_path / "out", workers=1, physics=POINT)
    assert not (tmp_path / "out").exists()


def test_a_green_cache_that_is_a_file_is_refused_in_one_line(tmp_path, capsys):
    from brantle.cli import main
    from scenario_copies import small_scenario

    scenario = small_scenario(tmp_path / "scenario", ["NEAR"])
    (tmp_path / "cache").write_text("not a folder")
    assert main(["lowfreq", str(scenario), "--out", str(tmp_path / "out"), "--green-cache", str(tmp_path / "cache"),
                 "--no-fine-grid", "--distance-step", "10", "--crossover", "0.5"]) == 1
    err = capsys.readouterr().err
    assert err.startswith(f"brantle: error: {tmp_path / 'cache'}: the Green's function cache is a file, not a folder")
    assert err.count("\n") == 1 and not (tmp_path / "out").exists()
    assert (tmp_path / "cache").read_text() == "not a folder"


def test_the_lowfreq_summary_says_how_many_green_functions_came_from_the_cache(tmp_path, capsys, monkeypatch):
    # Every Green's function was said to be computed, those taken from --green-cache too.
    import brantle.lowfreq
    from brantle.cli import main
    from scenario_copies import small_scenario, station_lines

    computed = []
    monkeypatch.setattr(brantle.lowfreq, "_compute_all", lambda layers, pairs, npt, dt, *rest: computed.append(
        len(pairs)) or (np.zeros(len(pairs)), np.zeros((len(pairs), 9, npt))))
    scenario = small_scenario(tmp_path / "scenario", ["NEAR", "FAR"])
    (tmp_path / "near.csv").write_text(station_lines(["NEAR"]))  # the first of the two, where it is there
    options = ["--no-fine-grid", "--distance-step", "2", "--crossover", "0.5"]
    summaries = []
    for k, extra in enumerate([[], ["--stations", str(tmp_path / "near.csv")], []]):
        cache = ["--green-cache", str(tmp_path / "cache")] if k else []
        assert main(["lowfreq", str(scenario), "--out", str(tmp_path / f"out{k}"), *options, *cache, *extra]) == 0
        summaries.append(capsys.readouterr().out.splitlines()[0])
    total, near = computed[0], computed[1]
    assert summaries[0].startswith(f"computed {total} Green's functions, ")
    assert summaries[1].startswith(f"{near} Green's functions ({near} computed, 0 from the cache), ")
    assert 0 < near < total and computed[2] == total - near  # NEAR's are in the cache, FAR's are not
    assert summaries[2].startswith(f"{total} Green's functions ({total - near} computed, {near} from the cache), ")


def _killed_worker(job):
    import os
    import signal

    os.kill(os.getpid(), signal.SIGKILL)  # as the kernel's out-of-memory killer does


def test_a_worker_killed_while_computing_green_functions_is_said_in_one_line(tmp_path, capsys, monkeypatch):
    # The pool's BrokenProcessPool reached the user as a traceback.
    import brantle.longperiod.fk
    from brantle.cli import main
    from scenario_copies import small_scenario

    monkeypatch.setattr(brantle.longperiod.fk, "green_functions", _killed_worker)
    scenario = small_scenario(tmp_path / "scenario", ["NEAR", "FAR"])
    assert main(["lowfreq", str(scenario), "--out", str(tmp_path / "out"), "--workers", "2", "--no-fine-grid",
                 "--distance-step", "2", "--crossover", "0.5"]) == 1
    err = capsys.readouterr().err
    assert err.startswith("brantle: error: a worker process computing Green's functions died (0 of ")
    assert "(--workers, 2 now)" in err and err.count("\n") == 1
    assert not (tmp_path / "out" / "lowfreq.nc").exists()
