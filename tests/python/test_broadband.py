"""Broadband records: the crossover filters, the merge of a record with itself, the spectra
either side of the crossover, resampling and alignment of a known pulse, the conversions from
displacement and velocity, and what the merge refuses."""

from __future__ import annotations

import dataclasses

import numpy as np
import pytest
from scipy.signal import butter, sosfiltfilt, sosfreqz

from brantle.broadband import BroadbandError, LowFrequencyRecords, merge, merge_arrays
from brantle.broadband.datasets import low_frequency_acceleration
from brantle.broadband.inputs import unit_factor
from brantle.output import records_dataset
from brantle.stations import StationTable

HF_DT = 0.01
NAMES = ("PKA", "Ünïon-Hill 2", "CLW")


def stations(names=NAMES) -> StationTable:
    n = len(names)
    return StationTable(name=np.array(names, dtype=object), latitude_deg=np.linspace(35.7, 35.9, n),
                        longitude_deg=np.linspace(-120.4, -120.2, n), distance_km=np.linspace(5.0, 90.0, n),
                        kappa_s=np.full(n, 0.04), q_frequency_exponent=np.full(n, 0.6),
                        seed=np.arange(1, n + 1, dtype=np.uint64))


def hf_dataset(records: np.ndarray, names=NAMES):
    return records_dataset(stations(names), records, {"dt_s": HF_DT, "scenario_name": "test"})


def noise(shape, seed: int) -> np.ndarray:
    return np.random.default_rng(seed).standard_normal(shape).astype(np.float32)


def gaussian(t: np.ndarray, centre_s: float, width_s: float, derivative: int = 0) -> np.ndarray:
    """exp(-x²/2), x = (t - centre) / width, or its first or second time derivative."""
    x = (t - centre_s) / width_s
    g = np.exp(-0.5 * x * x)
    return {0: g, 1: -x / width_s * g, 2: (x * x - 1) / width_s**2 * g}[derivative]


# ------------------------------------------------------------------------------- the filters


@pytest.mark.parametrize("order", [1, 2, 4, 8])
@pytest.mark.parametrize("crossover_hz", [0.3, 1.0, 5.0])
def test_forward_backward_butterworth_pair_sums_to_one(order, crossover_hz):
    # Forward and backward, each filter applies |H|²; the pair must let every frequency through
    # once in all, which is what makes the merge exact.
    fs = 1 / HF_DT
    low = butter(order, crossover_hz, "lowpass", fs=fs, output="sos")
    high = butter(order, crossover_hz, "highpass", fs=fs, output="sos")
    _, h_low = sosfreqz(low, 8192, fs=fs)
    _, h_high = sosfreqz(high, 8192, fs=fs)
    np.testing.assert_allclose(np.abs(h_low) ** 2 + np.abs(h_high) ** 2, 1.0, rtol=0, atol=1e-9)  # design rounding
    # On a signal, away from its ends: the high-pass pass is the signal minus the low-pass one.
    x = np.random.default_rng(order).standard_normal(30000)
    difference = sosfiltfilt(high, x) - (x - sosfiltfilt(low, x))
    np.testing.assert_allclose(difference[8000:-8000], 0.0, atol=1e-7)


@pytest.mark.parametrize("order", [2, 4, 6])
@pytest.mark.parametrize("crossover_hz", [0.5, 1.0, 2.0])
def test_merging_a_record_with_itself_returns_it(order, crossover_hz):
    x = noise((3, 3, 2000), seed=order)
    np.testing.assert_array_equal(merge_arrays(x, HF_DT, x, HF_DT, 0.0, crossover_hz, order), x)
    merged = merge(hf_dataset(x), hf_dataset(x), crossover_hz, order)
    np.testing.assert_array_equal(merged["acceleration"].values, x)


def band_rms(amplitude: np.ndarray, frequency: np.ndarray, lo_hz: float, hi_hz: float) -> np.ndarray:
    """RMS Fourier amplitude in sixth-octave bands from lo_hz to hi_hz."""
    edges = lo_hz * 2.0 ** (np.arange(0, 6 * np.log2(hi_hz / lo_hz) + 1e-9) / 6)
    return np.array([np.sqrt(np.mean(amplitude[..., (frequency >= a) & (frequency < b)] ** 2, axis=-1))
                     for a, b in zip(edges[:-1], edges[1:])])


def quiet_ends(records: np.ndarray, dt_s: float, start_s: float, span_s=(10.0, 290.0)) -> np.ndarray:
    """The records under a sin² envelope that is zero outside ``span_s`` (s after the origin)."""
    t = start_s + np.arange(records.shape[-1]) * dt_s
    phase = np.clip((t - span_s[0]) / (span_s[1] - span_s[0]), 0.0, 1.0)
    return (records * np.sin(np.pi * phase) ** 2).astype(np.float32)


def test_merged_spectrum_is_the_low_frequency_one_below_and_the_high_frequency_one_above():
    # Two unrelated noises of equal spectral level, quiet at their ends as records are, the
    # low-frequency one sampled five times coarser and starting before the origin: each must
    # own its side of the crossover.
    crossover = 1.0
    n_hf, lf_dt, lf_start = 30000, 0.05, -4.0
    hf = quiet_ends(noise((3, 2, n_hf), seed=1), HF_DT, 0.0)
    n_lf = int((n_hf * HF_DT - lf_start) / lf_dt)
    lf = quiet_ends(noise((3, 2, n_lf), seed=2) * np.sqrt(HF_DT / lf_dt), lf_dt, lf_start)
    merged = merge_arrays(hf, HF_DT, lf, lf_dt, lf_start, crossover, 4)
    skip = int(round(-lf_start / lf_dt))  # the low-frequency samples from the origin on
    f_bb, a_bb = np.fft.rfftfreq(n_hf, HF_DT), np.abs(np.fft.rfft(merged[..., :n_hf])) * HF_DT
    f_lf = np.fft.rfftfreq(n_lf - skip, lf_dt)
    a_lf = np.abs(np.fft.rfft(lf[..., skip:].astype(np.float64))) * lf_dt
    a_hf = np.abs(np.fft.rfft(hf.astype(np.float64))) * HF_DT
    below, above = (0.05, crossover / 2), (2 * crossover, 40.0)
    np.testing.assert_allclose(band_rms(a_bb, f_bb, *below), band_rms(a_lf, f_lf, *below), rtol=0.05)
    np.testing.assert_allclose(band_rms(a_bb, f_bb, *above), band_rms(a_hf, f_bb, *above), rtol=0.05)


@pytest.mark.parametrize("lf_dt, lf_start_s", [
    (0.05, 0.0),     # a whole resampling factor
    (0.05, -3.0),    # starts before the origin
    (0.04, 2.5),     # starts after it
    (0.025, 1.013),  # a ratio of 5 to 2 and an offset that is not a whole number of samples
])
def test_known_pulse_is_resampled_and_aligned(lf_dt, lf_start_s):
    # A smooth pulse, wholly below the crossover, centred 20 s after the origin; the
    # high-frequency records are silent, so the broadband record is the pulse on the fine grid.
    n_lf = int((60.0 - lf_start_s) / lf_dt)
    pulse = gaussian(lf_start_s + np.arange(n_lf) * lf_dt, 20.0, 0.8)
    lf = np.broadcast_to(pulse, (3, 1, n_lf))
    merged = merge_arrays(np.zeros((3, 1, 5000), np.float32), HF_DT, lf, lf_dt, lf_start_s)
    t = np.arange(merged.shape[-1]) * HF_DT
    assert merged.shape[-1] == int(np.ceil((lf_start_s + n_lf * lf_dt) / HF_DT - 1e-9))
    np.testing.assert_allclose(merged[0, 0], gaussian(t, 20.0, 0.8), atol=2e-3)
    assert abs(t[np.argmax(merged[0, 0])] - 20.0) <= HF_DT / 2


@pytest.mark.parametrize("crossover_hz", [0.07, 0.33, 0.99])
def test_records_at_the_sampling_of_any_lowfreq_crossover_are_merged(crossover_hz):
    # brantle lowfreq samples every 1 / (5 × crossover) s: at 0.33 Hz that is 2000/33 of
    # 0.01 s, which the merge refused as no ratio of whole numbers up to 1000. A pulse wholly
    # below the crossover comes through on the fine grid.
    lf_dt, width_s = 1.0 / (5 * crossover_hz), 1.0 / crossover_hz
    n_lf = int(12 * width_s / lf_dt)
    pulse = gaussian(np.arange(n_lf) * lf_dt, 6 * width_s, width_s)
    merged = merge_arrays(np.zeros((3, 1, int(12 * width_s / HF_DT)), np.float32), HF_DT,
                          np.broadcast_to(pulse, (3, 1, n_lf)), lf_dt, 0.0, crossover_hz)
    t = np.arange(merged.shape[-1]) * HF_DT
    np.testing.assert_allclose(merged[0, 0], gaussian(t, 6 * width_s, width_s), atol=2e-3)


# ------------------------------------------------------------------------------- conversions


@pytest.mark.parametrize("quantity, units, derivative, to_cm", [
    ("displacement", "m", 2, 100.0),
    ("displacement", "cm", 2, 1.0),
    ("velocity", "m/s", 1, 100.0),
    ("velocity", "cm/s", 1, 1.0),
    ("acceleration", "m/s**2", 0, 100.0),
    ("acceleration", "gal", 0, 1.0),
])
def test_displacement_and_velocity_become_acceleration_in_cm_s2(quantity, units, derivative, to_cm):
    # A Gaussian in displacement (width 1.5 s) has analytic velocity and acceleration.
    lf_dt, width = 0.05, 1.5
    t = np.arange(1200) * lf_dt
    records = np.broadcast_to(gaussian(t, 30.0, width, 2 - derivative), (3, 1, t.size))
    low = LowFrequencyRecords.from_arrays(records, lf_dt, ["A"], units=units)
    assert low.quantity == quantity
    acceleration, dt = low_frequency_acceleration(low, HF_DT)
    t_fine = np.arange(acceleration.shape[-1]) * dt
    expected = to_cm * gaussian(t_fine, 30.0, width, 2)
    inside = (t_fine > 5) & (t_fine < 55)
    np.testing.assert_allclose(acceleration[0, 0, inside], expected[inside], atol=2e-3 * np.abs(expected).max())


@pytest.mark.parametrize("units, quantity, factor", [
    ("m", "displacement", 100.0), ("cm/s", "velocity", 1.0), ("M/S^2", "acceleration", 100.0),
    ("cm/s2", "acceleration", 1.0), ("cm / s / s", "acceleration", 1.0),
])
def test_units_are_read_in_their_usual_spellings(units, quantity, factor):
    assert unit_factor(None, units) == (quantity, factor)


# ------------------------------------------------------------------------------- refusals


def low(names=NAMES, *, dt=0.05, start=0.0, units="cm/s^2", components=("E", "N", "Z"), quantity=None,
        positions=None):
    return LowFrequencyRecords.from_arrays(np.zeros((3, len(names), 800)), dt, names, start_s=start, units=units,
                                           quantity=quantity, components=components, positions_deg=positions)


def positions_deg(north_deg=0.0, names=NAMES) -> np.ndarray:
    """The stations' (latitude, longitude), moved ``north_deg`` north."""
    table = stations(names)
    return np.column_stack([table.latitude_deg + north_deg, table.longitude_deg])


REFUSALS = {
    "sampling too coarse for the crossover": (lambda: low(dt=0.3), "sampled too coarsely"),
    "a station missing": (lambda: low(NAMES[:2]), "no low-frequency records for 1 of the 3 stations: 'CLW'"),
    "a rotated component": (lambda: low(components=("R", "T", "Z")), "unknown component 'R'"),
    "two vertical components": (lambda: low(components=("E", "Z", "UP")), "two up components"),
    "unknown units": (lambda: low(units="ft/s"), "unknown units 'ft/s'"),
    "units of another quantity": (lambda: low(units="m/s", quantity="displacement"), "units of velocity"),
    "records after the high-frequency ones": (lambda: low(start=300.0), "do not overlap in time"),
    "records ending before the origin": (lambda: low(start=-100.0), "do not overlap in time"),
    # Same names, another station set: each station would take the long periods of another place.
    "stations elsewhere": (lambda: low(positions=positions_deg(0.01)),
                           r"station 'PKA' lies at 35.71000, -120.40000, 1.11 km from the station of that name in "
                           r"the high-frequency records \(35.70000, -120.40000\), and 2 more station"),
}


@pytest.mark.parametrize("case", REFUSALS, ids=list(REFUSALS))
def test_refusals(case):
    make, message = REFUSALS[case]
    hf = hf_dataset(np.zeros((3, len(NAMES), 3000), np.float32))
    with pytest.raises(BroadbandError, match=message):
        merge(hf, make())


@pytest.mark.parametrize("north_deg", [0.0, 1e-4])
def test_stations_where_the_high_frequency_ones_are_are_merged(north_deg):
    # The same place to the rounding of coordinates in files (1e-4 degrees is 11 m).
    hf = hf_dataset(np.zeros((3, len(NAMES), 3000), np.float32))
    assert merge(hf, low(positions=positions_deg(north_deg))).sizes["station"] == len(NAMES)


@pytest.mark.parametrize("crossover_hz, order, message", [
    (0.0, 4, "positive frequency"), (30.0, 4, "sampled too coarsely"), (1.0, 0, "order"), (1.0, 11, "order"),
    (float("nan"), 4, "positive frequency"), (-1.0, 4, "positive frequency"), (1.0, True, "order"),
    # Its padding grew with the period: 1e-9 Hz ran out of memory.
    (0.1, 4, r"a period of 10 s, longer than the records \(5 s from the origin time\).*at least 0.2 Hz"),
])
def test_refused_filter_settings(crossover_hz, order, message):
    x = np.zeros((3, 1, 500), np.float32)
    with pytest.raises(BroadbandError, match=message):
        merge_arrays(x, HF_DT, x, HF_DT, 0.0, crossover_hz, order)


def traces(samples=None) -> np.ndarray:
    """(3, 1, 500) records: zeros, or ``samples`` in every trace."""
    return np.broadcast_to(np.zeros(500) if samples is None else samples, (3, 1, 500))


ARRAY_REFUSALS = {
    # One NaN spreads over its whole trace through the filters: it was written as a merged record.
    "a NaN high-frequency sample": (dict(hf=traces(np.where(np.arange(500) == 7, np.nan, 0.0))),
                                    r"high-frequency records hold 3 NaN or infinite sample\(s\), the first at index "
                                    r"\(0, 0, 7\)"),
    "an infinite low-frequency sample": (dict(lf=traces(np.where(np.arange(500) == 9, np.inf, 0.0))),
                                         "low-frequency records hold 3 NaN or infinite"),
    "a NaN start time": (dict(lf_start_s=float("nan")), "start time must be a finite number"),
    "complex samples": (dict(hf=traces(np.zeros(500, complex))), "array of real numbers"),
    "a single number": (dict(hf=np.float64(0.0), lf=np.float64(0.0)), "array of real numbers"),
}


@pytest.mark.parametrize("case", ARRAY_REFUSALS, ids=list(ARRAY_REFUSALS))
def test_merge_arrays_refuses_samples_it_cannot_filter(case):
    given, message = ARRAY_REFUSALS[case]
    arguments = {"hf": traces(), "lf": traces(), "lf_start_s": 0.0, **given}
    with pytest.raises(BroadbandError, match=message):
        merge_arrays(arguments["hf"], HF_DT, arguments["lf"], HF_DT, arguments["lf_start_s"])


def with_nan(ds):
    ds = ds.copy(deep=True)
    ds["acceleration"][0, 1, 10] = np.nan
    return ds


def lf_dataset(time_s, names=NAMES, scenario_hash=None):
    import xarray as xr

    attrs = {} if scenario_hash is None else {"scenario_hash": scenario_hash}
    return xr.Dataset({"acceleration": (("component", "station", "time"), np.zeros((3, len(names), len(time_s))))},
                      coords={"component": ["090", "000", "UP"], "station": list(names), "time": time_s}, attrs=attrs)


EVEN_S = np.arange(800) * 0.05
DATASET_REFUSALS = {
    # Sample k was taken at k dt after the origin whatever the time coordinate said: records cut
    # at the front were merged shifted against the low-frequency ones.
    "records that start after the origin": (lambda hf: hf.isel(time=slice(100, None)), low,
                                            r"the records start 1 s after the origin; expected records from the "
                                            r"origin time"),
    "a dt_s the time coordinate contradicts": (lambda hf: hf.assign_attrs(dt_s=0.02), low,
                                               r"dt_s \(0.02 s\) and the time coordinate \(a step of 0.01 s\) disagree"),
    "a NaN sample": (with_nan, low, "the records of station 'Ünïon-Hill 2' hold NaN or infinite samples"),
    "no stations": (lambda hf: hf.isel(station=slice(0, 0)), low, "holds no stations; expected records of at least one"),
    "several realisations": (lambda hf: hf.expand_dims(realisation=2, axis=2), low,
                             "merge records of several realisations with merge_run"),
    "low-frequency records of another scenario": (lambda hf: hf.assign_attrs(scenario_hash="a" * 64),
                                                  lambda: lf_dataset(EVEN_S, scenario_hash="b" * 64),
                                                  r"records of another scenario \(scenario_hash bbbbbbbbbbbb...\)"),
    "low-frequency records of no stations": (lambda hf: hf, lambda: low(()), "holds no stations; expected low-freq"),
    "a low-frequency Dataset of one sample": (lambda hf: hf, lambda: lf_dataset(EVEN_S[:1]), "at least two samples"),
    # Its first step was taken for all: records at uneven times were merged as evenly sampled.
    "an unevenly sampled low-frequency Dataset": (lambda hf: hf, lambda: lf_dataset(EVEN_S ** 1.01), "evenly spaced"),
    # Dates were taken for nanoseconds: "a sampling interval from 0.0001 to 100 s, got 5e+07".
    "a low-frequency Dataset timed by dates": (lambda hf: hf, lambda: lf_dataset(
        np.datetime64("2026-03-01T12:00:00", "ns") + (EVEN_S * 1e9).astype("timedelta64[ns]")),
        "the time coordinate holds dates; expected seconds after the origin time"),
}


@pytest.mark.parametrize("case", DATASET_REFUSALS, ids=list(DATASET_REFUSALS))
def test_records_the_merge_would_misplace_are_refused(case):
    damage, make_low, message = DATASET_REFUSALS[case]
    hf = damage(hf_dataset(np.zeros((3, len(NAMES), 3000), np.float32)))
    with pytest.raises(BroadbandError, match=message):
        merge(hf, make_low())


@pytest.mark.parametrize("lf_hash", [None, "a" * 64])
def test_low_frequency_records_of_the_same_or_an_unsaid_scenario_are_merged(lf_hash):
    hf = hf_dataset(np.zeros((3, len(NAMES), 3000), np.float32)).assign_attrs(scenario_hash="a" * 64)
    assert merge(hf, lf_dataset(EVEN_S, scenario_hash=lf_hash)).sizes["station"] == len(NAMES)


@pytest.mark.parametrize("make", [lambda p: p.write_bytes(b"not NetCDF\n" * 30), lambda p: p.mkdir()],
                         ids=["junk", "a folder"])
def test_a_high_frequency_path_that_is_no_records_file_is_refused(tmp_path, make):
    # xarray's several lines of advice on its engines came through as they were.
    make(tmp_path / "records.nc")
    with pytest.raises(BroadbandError, match=r"records.nc: not a readable records file \([^\n]*\); "
                                             "expected brantle's records.nc or records.zarr$"):
        merge(tmp_path / "records.nc", low())


def test_records_of_one_realisation_with_its_dimension_are_merged():
    # As records.zarr holds them: merge() of such a store failed on the extra dimension.
    x = noise((3, 3, 1000), seed=4)
    with_dimension = hf_dataset(x).expand_dims(realisation=1, axis=2)
    np.testing.assert_array_equal(merge(with_dimension, low())["acceleration"].values,
                                  merge(hf_dataset(x), low())["acceleration"].values)


def test_a_time_coordinate_of_durations_is_read_in_seconds():
    hf = hf_dataset(np.zeros((3, len(NAMES), 3000), np.float32))
    merged = merge(hf, lf_dataset(((EVEN_S - 1.0) * 1e9).astype("timedelta64[ns]")))
    assert (merged.attrs["low_frequency_dt_s"], merged.attrs["low_frequency_start_s"]) == (0.05, -1.0)


def test_low_frequency_records_ending_early_are_merged_with_a_warning():
    hf = hf_dataset(np.zeros((3, len(NAMES), 3000), np.float32))
    with pytest.warns(UserWarning, match="the low-frequency records end 20 s after the origin, before the "
                                          r"high-frequency ones \(30 s\)"):
        merge(hf, lf_dataset(EVEN_S[:400]))


def test_provenance_attributes():
    x = noise((3, 3, 1000), seed=3)
    merged = merge(hf_dataset(x), low(start=-1.0), 0.8, 6)
    attrs = merged.attrs
    assert (attrs["broadband_crossover_hz"], attrs["broadband_filter_order"]) == (0.8, 6)
    assert attrs["low_frequency_source"] == "arrays" and attrs["low_frequency_start_s"] == -1.0
    assert "high_frequency_source" in attrs and "forward and backward" in attrs["broadband_filter"]
    assert attrs["scenario_name"] == "test"  # the high-frequency records' own attributes stay


# ------------------------------------------------------------------------------- readers


def velocity_m_s(names, n_time=600, dt=0.05, start=-2.0) -> np.ndarray:
    """(3, n_station, n_time) velocity in m/s: a different pulse per station and component."""
    t = start + np.arange(n_time) * dt
    return np.array([[(1 + c + 3 * s) * 1e-3 * gaussian(t, 12.0 + s, 1.2, 1) for s in range(len(names))]
                     for c in range(3)])


def write_netcdf(folder, names, data, dt, start):
    import xarray as xr

    # Stored the other way round from brantle's layout (north, up, east; stations reversed).
    ds = xr.Dataset({"velocity": (("component", "station", "time"), data[[1, 2, 0]][:, ::-1], {"units": "m/s"})},
                    coords={"component": ["N", "Z", "E"], "station": list(names)[::-1],
                            "time": start + np.arange(data.shape[-1]) * dt})
    path = folder / "lf.nc"
    ds.to_netcdf(path)
    return path


def write_npz(folder, names, data, dt, start):
    path = folder / "lf.npz"
    np.savez(path, data=data, dt_s=dt, stations=np.array(names), start_s=start, units="m/s",
             components=np.array(["090", "000", "UP"]))
    return path


def write_streams(folder, names, data, dt, start, fmt="SAC"):
    from obspy import Stream, Trace, UTCDateTime

    from brantle.obspy_io import station_codes

    stream = Stream()
    for s, code in enumerate(station_codes(list(names))):
        for c, channel in enumerate(("BHE", "BHN", "BHZ")):
            stream += Trace(data[c, s].astype(np.float64), header={
                "station": code, "network": "XX", "channel": channel, "delta": dt,
                "starttime": UTCDateTime("2026-03-01T12:00:00") + start})
    folder = folder / fmt.lower()
    folder.mkdir()
    for tr in stream:
        tr.write(str(folder / f"{tr.id}.{fmt.lower()}"), format=fmt)
    return folder


@pytest.mark.parametrize("writer", [write_netcdf, write_npz, write_streams,
                                    lambda *a: write_streams(*a, fmt="MSEED")],
                         ids=["netcdf", "npz", "sac", "mseed"])
def test_every_format_gives_the_same_records(tmp_path, writer):
    from brantle.broadband import read_low_frequency

    dt, start = 0.05, -2.0
    data = velocity_m_s(NAMES, dt=dt, start=start)
    path = writer(tmp_path, NAMES, data, dt, start)
    read = read_low_frequency(path, units="m/s" if path.is_dir() else None, origin_time="2026-03-01T12:00:00")
    matched = read.matched(list(NAMES))  # "Ünïon-Hill 2" is UNION in stream files
    assert (matched.quantity, matched.dt_s, matched.start_s) == ("velocity", pytest.approx(dt), pytest.approx(start))
    np.testing.assert_allclose(matched.data, data, rtol=1e-6, atol=1e-12)
    assert read.notes == ()  # nothing left out


def test_stream_traces_of_different_lengths_are_cut_to_the_shortest_with_a_note(tmp_path, capsys):
    # The longer traces' tails were dropped without a word.
    from obspy import read

    from brantle.broadband import read_low_frequency
    from brantle.cli import main
    from brantle.output import write_records

    origin = "2026-03-01T12:00:00"
    data = velocity_m_s(NAMES)  # 600 samples of 0.05 s from -2 s
    folder = write_streams(tmp_path, NAMES, data, 0.05, -2.0)
    shortened = sorted(folder.iterdir())[0]
    trace = read(str(shortened))[0]
    trace.data = trace.data[:500]
    trace.write(str(shortened), format="SAC")
    note = (f"{folder}: the traces differ in length, from 500 samples ({trace.id}) to 600: every trace is cut to "
            "the shortest, so the low-frequency records end 23 s after the origin and up to 100 samples of the "
            "longer traces are left out")
    records = read_low_frequency(folder, units="m/s", origin_time=origin)
    assert records.notes == (note,) and records.matched(list(NAMES)).notes == (note,)
    np.testing.assert_allclose(records.matched(list(NAMES)).data, data[..., :500], rtol=1e-6, atol=1e-12)
    with pytest.warns(UserWarning, match="the traces differ in length"):  # as merge() says it
        merge(hf_dataset(np.zeros((3, len(NAMES), 2000), np.float32)), records, 0.8)
    # brantle merge says it, before that the records end before the high-frequency ones.
    write_records(tmp_path / "records.nc", stations(), np.zeros((3, 3, 3000), np.float32), {"dt_s": HF_DT})
    assert main(["merge", str(tmp_path), "--lf", str(folder), "--lf-units", "m/s", "--origin-time", origin,
                 "--crossover", "0.8", "--no-intensity", "--no-plots"]) == 0
    notes = [line for line in capsys.readouterr().out.splitlines() if line.startswith("note: ")]
    assert notes[0] == f"note: {note}" and "end 23 s after the origin, before the high-frequency ones" in notes[1]


@pytest.mark.parametrize("writer, said", [(write_netcdf, True), (write_npz, True), (write_streams, False)],
                         ids=["netcdf", "npz", "sac"])
def test_an_origin_time_that_changes_nothing_is_said(tmp_path, capsys, writer, said):
    # --origin-time with NetCDF or .npz records, whose times are seconds after the origin, was
    # dropped without a word: a user could take it for having shifted them.
    from brantle.cli import main
    from brantle.output import write_records

    origin = "2026-03-01T12:00:00"
    lf_path = writer(tmp_path, NAMES, velocity_m_s(NAMES), 0.05, -2.0)
    write_records(tmp_path / "records.nc", stations(), np.zeros((3, 3, 3000), np.float32), {"dt_s": HF_DT})
    assert main(["merge", str(tmp_path), "--lf", str(lf_path), "--lf-units", "m/s", "--origin-time", origin,
                 "--crossover", "0.8", "--no-intensity", "--no-plots", "--no-validate"]) == 0
    notes = [line for line in capsys.readouterr().out.splitlines() if "--origin-time" in line]
    assert notes == ([f"note: --origin-time {origin} is not used: {lf_path} gives its times in s after the origin "
                      "(an origin time applies to miniSEED and SAC records, whose samples carry dates)"] if said else [])


def test_every_realisation_finds_its_station_by_stream_code():
    # Rows of a run of several realisations repeat each station's name; stream files name the
    # station by its code, which was made of the names as a list of distinct ones.
    codes = LowFrequencyRecords.from_arrays(np.arange(2.0)[None, :, None] * np.ones((3, 2, 10)), 0.05,
                                            ["UNION", "PKA"])
    matched = codes.matched(["PKA", "PKA", "Ünïon-Hill 2", "Ünïon-Hill 2"])
    np.testing.assert_array_equal(matched.data[0, :, 0], [1.0, 1.0, 0.0, 0.0])


def test_merge_command_writes_broadband_records_measures_and_figures(tmp_path, capsys):
    from brantle.cli import main
    from brantle.output import write_records

    hf = quiet_ends(noise((3, 3, 3000), seed=5), HF_DT, 0.0, (2.0, 28.0))
    write_records(tmp_path / "records.nc", stations(), hf, {"dt_s": HF_DT, "scenario_name": "test"})
    lf_path = write_npz(tmp_path, NAMES, velocity_m_s(NAMES), 0.05, -2.0)
    assert main(["merge", str(tmp_path), "--lf", str(lf_path), "--crossover", "0.8"]) == 0
    written = sorted(p.name for p in tmp_path.iterdir())
    assert {"broadband.nc", "broadband_intensity_measures.csv", "broadband_records.png",
            "broadband_spectra.png"} <= set(written)
    from brantle.output import open_records

    with open_records(tmp_path / "broadband.nc") as bb:
        assert bb.attrs["broadband_crossover_hz"] == 0.8 and bb.attrs["low_frequency_units"] == "m/s"
        assert list(bb["station"].values) == list(NAMES)
    assert "broadband records:" in capsys.readouterr().out


@pytest.mark.parametrize("arguments, message", [
    (["--lf", "missing.nc"], "no such low-frequency file"),
    (["--lf", "lf.npz", "--order", "12"], "order must be a whole number from 1 to 10"),
    (["--lf", "empty.nc"], "empty.nc: an empty file; expected low-frequency records in NetCDF"),
    # xarray's advice and links that follow its first sentence broke the one line.
    (["--lf", "junk.nc"], "junk.nc: not a readable NetCDF file (did not find a match in any of xarray's"),
    (["--lf", "moved.nc"], "moved.nc: station 'PKA' lies at 36.20000, -120.40000, 55.5 km from the station"),
    (["--lf", "lf.npz", "--crossover", "0.01"], "a period of 100 s, longer than the records (30 s from the origin"),
    # Taken for a folder of stream files, and refused as holding none.
    (["--lf", "other.zarr"], "other.zarr: a Zarr store, which brantle does not read low-frequency records from"),
])
def test_merge_command_refusals(tmp_path, capsys, arguments, message):
    from brantle.cli import main
    from brantle.output import write_records

    write_records(tmp_path / "records.nc", stations(), np.zeros((3, 3, 3000), np.float32), {"dt_s": HF_DT})
    write_npz(tmp_path, NAMES, velocity_m_s(NAMES), 0.05, -2.0)
    (tmp_path / "empty.nc").write_bytes(b"")
    (tmp_path / "junk.nc").write_bytes(b"not NetCDF\n" * 30)
    (tmp_path / "other.zarr").mkdir()
    table = stations()  # another station set under the same names, as brantle lowfreq writes it:
    moved = dataclasses.replace(table, latitude_deg=table.latitude_deg + 0.5)
    write_records(tmp_path / "moved.nc", moved, np.zeros((3, 3, 600), np.float32), {"dt_s": 0.05})
    paths = [str(tmp_path / a) if a.endswith((".nc", ".npz", ".zarr")) else a for a in arguments]
    assert main(["merge", str(tmp_path), *paths]) == 1
    err = capsys.readouterr().err
    assert message in err and err.count("\n") == 1, err
    assert not (tmp_path / "broadband.nc").exists()


def with_nan_sample(records: np.ndarray) -> np.ndarray:
    records = records.copy()
    records[1, 1, 50] = np.nan
    return records


RECORDS_DAMAGE = {
    # Written as broadband records, and reported as merged, with --no-intensity.
    "a NaN sample": (NAMES, lambda: with_nan_sample(np.zeros((3, 3, 3000), np.float32)),
                     "records.nc: the records of station 'Ünïon-Hill 2' hold NaN or infinite samples"),
    "no stations": ((), lambda: np.zeros((3, 0, 3000), np.float32), "records.nc: holds 0 stations of 3000 samples"),
    "no samples": (NAMES, lambda: np.zeros((3, 3, 0), np.float32), "records.nc: holds 3 stations of 0 samples"),
}


@pytest.mark.parametrize("case", RECORDS_DAMAGE, ids=list(RECORDS_DAMAGE))
def test_merge_command_refuses_damaged_records(tmp_path, capsys, case):
    from brantle.cli import main
    from brantle.output import write_records

    names, records, message = RECORDS_DAMAGE[case]
    write_records(tmp_path / "records.nc", stations(names), records(), {"dt_s": HF_DT})
    lf_path = write_npz(tmp_path, NAMES, velocity_m_s(NAMES), 0.05, -2.0)
    assert main(["merge", str(tmp_path), "--lf", str(lf_path), "--no-intensity", "--no-plots"]) == 1
    err = capsys.readouterr().err
    assert message in err and err.count("\n") == 1, err
    assert not [p.name for p in tmp_path.iterdir() if p.name.startswith(("broadband", ".broadband"))]


def test_merge_command_needs_a_run_folder(tmp_path, capsys):
    from brantle.cli import main

    assert main(["merge", str(tmp_path), "--lf", str(tmp_path / "lf.npz")]) == 1
    assert "no records.nc here" in capsys.readouterr().err
    (tmp_path / "records.nc").write_bytes(b"")  # the records file given for its folder
    assert main(["merge", str(tmp_path / "records.nc"), "--lf", str(tmp_path / "lf.npz")]) == 1
    assert "records.nc: a file; expected the run's output folder, which holds records.nc" in capsys.readouterr().err
