"""The earthquake in the output files: moment, magnitude, origin time, name and hypocentre in
records.nc, the intensity table, the SAC headers and the stream start times; a StationXML
sensitivity that turns the samples into m/s²; and an [event] that can change on resume."""

from __future__ import annotations

from pathlib import Path

import numpy as np
import pytest

obspy = pytest.importorskip("obspy")
pd = pytest.importorskip("pandas")
xr = pytest.importorskip("xarray")

import brantle  # noqa: E402
from brantle.geometry import distance_azimuth  # noqa: E402
from brantle.output import read_records  # noqa: E402
from brantle.sources import moment_magnitude, total_moment_dyn_cm  # noqa: E402
from scenario_copies import small_scenario  # noqa: E402

EVENT = '\n[event]\nname = "Parkfield test"\norigin_time = 2024-06-01T12:34:56.25Z\n'
ORIGIN = obspy.UTCDateTime("2024-06-01T12:34:56.25Z")


def run(toml: Path, out: Path, **options):
    scenario = brantle.load_scenario(toml)
    return scenario, brantle.run_scenario(scenario, out, threads=1, formats=("netcdf", "mseed", "sac"), plots=False,
                                          **options)


@pytest.fixture(scope="module")
def with_event(tmp_path_factory):
    folder = tmp_path_factory.mktemp("event")
    toml = small_scenario(folder / "s", ["PKA", "Far Away"], duration_s=4.0)
    toml.write_text(toml.read_text() + EVENT)
    scenario, _ = run(toml, folder / "out")
    return scenario, folder / "out"


def test_records_file_carries_moment_magnitude_and_event(with_event):
    scenario, out = with_event
    moment = total_moment_dyn_cm(scenario.segments, scenario.velocity_model)
    with xr.open_dataset(out / "records.nc") as ds:
        attrs = ds.attrs
    assert attrs["seismic_moment_dyn_cm"] == moment
    assert attrs["seismic_moment_n_m"] == pytest.approx(moment * 1e-7, rel=1e-15)
    assert attrs["moment_magnitude"] == moment_magnitude(moment) == pytest.approx(6.8675, abs=1e-4)
    assert "rho*beta^2" in attrs["moment_convention"]
    assert (attrs["event_name"], attrs["origin_time"]) == ("Parkfield test", "2024-06-01T12:34:56.250000Z")
    e = scenario.event
    assert (attrs["hypocentre_latitude_deg"], attrs["hypocentre_longitude_deg"], attrs["hypocentre_depth_km"]) == (
        e.latitude_deg, e.longitude_deg, e.depth_km)


def test_intensity_table_reads_with_pandas_and_repeats_the_event_on_every_row(with_event):
    _, out = with_event
    table = pd.read_csv(out / "intensity_measures.csv")
    assert list(table["name"]) == ["PKA", "Far Away"]
    assert list(table.columns[-7:]) == ["moment_magnitude", "seismic_moment_dyn_cm", "event_name", "origin_time",
                                        "hypocentre_latitude_deg", "hypocentre_longitude_deg", "hypocentre_depth_km"]
    assert set(table["event_name"]) == {"Parkfield test"} and set(table["origin_time"]) == {"2024-06-01T12:34:56.250000Z"}
    assert table["moment_magnitude"].iloc[0] == pytest.approx(6.86755, abs=1e-5)
    assert table["pga_rotd50_cm_s2"].dtype == np.float64  # the measures stay numbers


def test_streams_start_at_the_origin_time_and_sac_carries_the_event(with_event):
    scenario, out = with_event
    e = scenario.event
    lat = np.array([s.latitude_deg for s in scenario.stations])
    lon = np.array([s.longitude_deg for s in scenario.stations])
    dist_km, az_deg = distance_azimuth(e.latitude_deg, e.longitude_deg, lat, lon)
    _, baz_deg = distance_azimuth(lat, lon, e.latitude_deg, e.longitude_deg)
    for k, code in enumerate(["PKA", "FARAW"]):
        assert all(tr.stats.starttime == ORIGIN for tr in obspy.read(str(out / "mseed" / f"XX.{code}.mseed")))
        sac = obspy.read(str(out / "sac" / f"XX.{code}..HNZ.sac"))[0]
        assert sac.stats.starttime == ORIGIN
        h = sac.stats.sac
        assert (h.evla, h.evlo, h.evdp) == pytest.approx((e.latitude_deg, e.longitude_deg, e.depth_km), abs=1e-5)
        assert h.mag == pytest.approx(6.8675, abs=1e-4) and h.o == 0.0 and h.kevnm == "Parkfield test"
        assert (h.dist, h.az, h.baz) == pytest.approx((dist_km[k], az_deg[k], baz_deg[k]), rel=1e-6)
        # An independent geodesic: the headers are distances and azimuths, not something else.
        metres, az, baz = obspy.geodetics.gps2dist_azimuth(e.latitude_deg, e.longitude_deg, lat[k], lon[k])
        assert (h.dist, h.az, h.baz) == pytest.approx((metres / 1000, az, baz), abs=1e-2)  # float32 positions


@pytest.mark.parametrize("fmt", ["mseed", "sac"])
def test_removing_the_sensitivity_gives_metres_per_second_squared(with_event, fmt):
    _, out = with_event
    inventory = obspy.read_inventory(str(out / fmt / "stations.xml"))
    pattern = "XX.PKA.mseed" if fmt == "mseed" else "XX.PKA..*.sac"
    stream = obspy.read(str(out / fmt / pattern))
    stream.sort(keys=["channel"])  # HNE, HNN, HNZ: east, north, vertical
    stream.remove_sensitivity(inventory)
    records = read_records(out / "records.nc", 0, 1)[:, 0]
    for trace, cm_s2 in zip(stream, records):
        np.testing.assert_allclose(trace.data, cm_s2 / 100.0, rtol=1e-6)


def test_without_an_event_streams_start_at_the_epoch_and_the_origin_time_is_absent(tmp_path):
    toml = small_scenario(tmp_path / "s", ["PKA"], duration_s=2.0)
    scenario, _ = run(toml, tmp_path / "out")
    with xr.open_dataset(tmp_path / "out" / "records.nc") as ds:
        assert "origin_time" not in ds.attrs and ds.attrs["event_name"] == scenario.name
    assert obspy.read(str(tmp_path / "out" / "mseed" / "XX.PKA.mseed"))[0].stats.starttime == obspy.UTCDateTime(0)
    assert pd.read_csv(tmp_path / "out" / "intensity_measures.csv")["origin_time"].isna().all()


def test_a_changed_event_resumes_and_rewrites_the_metadata_only(tmp_path):
    toml = small_scenario(tmp_path / "s", ["PKA", "B"], duration_s=2.0)
    _, first = run(toml, tmp_path / "out")
    before = read_records(tmp_path / "out" / "records.nc")
    toml.write_text(toml.read_text() + EVENT)
    _, again = run(toml, tmp_path / "out", resume=True)
    assert (first.simulated, again.simulated, again.resumed) == (2, 0, 2)
    np.testing.assert_array_equal(read_records(tmp_path / "out" / "records.nc"), before)
    with xr.open_dataset(tmp_path / "out" / "records.nc") as ds:
        assert ds.attrs["origin_time"] == "2024-06-01T12:34:56.250000Z"
    assert obspy.read(str(tmp_path / "out" / "mseed" / "XX.PKA.mseed"))[0].stats.starttime == ORIGIN


def test_an_origin_time_the_stream_readers_would_misread_fails_in_one_line_and_keeps_the_records(tmp_path, capsys):
    from brantle.cli import main

    toml = small_scenario(tmp_path / "s", ["PKA"], duration_s=2.0)
    toml.write_text(toml.read_text() + "\n[event]\norigin_time = 0869-07-09T10:00:00Z\n")
    out = tmp_path / "out"
    command = ["run", str(toml), "--out", str(out), "--threads", "1", "--no-plots", "--no-validate", "--no-progress"]
    assert main([*command, "--format", "netcdf,mseed"]) == 1
    err = capsys.readouterr().err
    assert err.startswith("brantle: error: miniSEED cannot carry records starting 0869-07-09T10:00:00")
    assert err.count("\n") == 1 and "leave out --format mseed" in err
    assert not (out / "mseed").exists()
    assert main([*command, "--resume"]) == 0  # the records were kept: only the finish is left
    assert read_records(out / "records.nc").shape == (3, 1, 200)


def test_event_columns_cannot_shadow_a_measure(tmp_path):
    from brantle.intensity import intensity_measures, write_intensity_csv

    measures = intensity_measures(np.zeros((3, 1, 64), dtype=np.float32), 0.01)
    with pytest.raises(ValueError, match="'distance_km' is already a column"):
        write_intensity_csv(tmp_path / "t.csv", ["A"], [1.0], measures, metadata={"distance_km": 3.0})
    assert not (tmp_path / "t.csv").exists()
