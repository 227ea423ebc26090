"""miniSEED, SAC and StationXML at the edges: station codes for thousands of clashing names and
names with no letter, files at unusual sampling rates that agree with each other, SAC event
headers that cannot hold a value as given, names StationXML cannot carry, the stream files of
an earlier call with more stations, and runs of several realisations."""

from __future__ import annotations

import re
from dataclasses import replace

import numpy as np
import pytest

obspy = pytest.importorskip("obspy")

from obspy.io.sac import SACTrace  # noqa: E402

from brantle.event import EventSummary  # noqa: E402
from brantle.obspy_io import channel_codes, station_codes, write_streams  # noqa: E402

CODE = re.compile(r"[A-Z0-9]{1,5}")


# ---------------------------------------------------------------------------- station codes


@pytest.mark.parametrize(
    "names",
    [
        [f"Station-{k}" for k in range(3000)],  # all clean to STATI: counters of up to three digits
        ["é" * k for k in range(1, 1300)],  # accents only: nothing is left of any
        ["*" * k for k in range(1, 40)] + ["東京", "-", "STA1", "STA", "sta2"],  # codes the counter would make, given
        ["UNIO1", "Union", "Union 2", "Unio1", "UNIO2x", "Unio 10"] + [f"union{k}" for k in range(1500)],
        [f"#{k}" for k in range(2000)] + [f"{k}" for k in range(100)],  # cleaned names that are given codes
    ],
    ids=["3000-same-start", "accents-only", "symbols-and-taken", "counter-targets-taken", "digits"],
)
def test_codes_stay_distinct_and_five_characters_for_thousands_of_clashing_names(names):
    codes = station_codes(names)
    assert len(set(codes)) == len(names)
    assert all(CODE.fullmatch(code) for code in codes)
    assert codes == station_codes(list(names))  # the same list gives the same codes
    given = [name for name in names if CODE.fullmatch(name)]
    assert all(codes[names.index(name)] == name for name in given)  # a valid code is kept whatever comes before


def test_codes_of_names_that_do_not_clash_do_not_depend_on_the_order():
    names = ["Parkfield", "Cholame", "Ünïon-Hill", "PKA", "***"]
    assert dict(zip(names, station_codes(names))) == dict(zip(names[::-1], station_codes(names[::-1])))


# ---------------------------------------------------------------------------- sampling rates


@pytest.mark.parametrize("dt_s", [0.001, 0.003, float(np.float32(0.004)), 0.007, 0.0125, 0.3, 1.0])
@pytest.mark.parametrize("fmt", ["mseed", "sac"])
def test_files_at_unusual_sampling_rates_agree_on_channel_and_rate(tmp_path, fmt, dt_s):
    n_time = 700
    records = np.random.default_rng(2).standard_normal((3, 1, n_time)).astype(np.float32)
    files = write_streams(tmp_path, "s", ["A"], [10.0], [20.0], records, dt_s, fmt, origin_time="2024-01-01")
    stream = obspy.Stream()
    for path in files[:-1]:
        stream += obspy.read(str(path))
    inventory = obspy.read_inventory(str(files[-1]))
    assert [tr.stats.channel for tr in stream] == list(channel_codes(dt_s))
    for c, trace in enumerate(stream):
        assert trace.stats.delta == pytest.approx(dt_s, rel=1e-6)
        assert trace.stats.endtime - trace.stats.starttime == pytest.approx((n_time - 1) * dt_s, rel=1e-6)
        assert np.array_equal(trace.data, records[c, 0])
        channel = inventory.select(channel=trace.stats.channel)[0][0][0]
        assert channel.sample_rate == pytest.approx(1 / dt_s, rel=1e-6)
        assert channel.response.instrument_sensitivity.value == 100.0


# ---------------------------------------------------------------------------- SAC event headers

EVENT = EventSummary("Parkfield test", "2024-06-01T12:34:56Z", 35.8, -120.4, 8.5, 1e26, 6.5)


@pytest.mark.parametrize(
    "event, scenario_name, expected",
    [
        (EVENT, "s", {"kevnm": "Parkfield test", "evlo": -120.4, "mag": 6.5, "imagtyp": "imw"}),
        (replace(EVENT, name="Sismo de Valparaíso de 1985"), "s", {"kevnm": "Sismo de Valpara"}),  # cut to 16
        # A name with no ASCII letter takes the scenario's, as a missing one does (kevnm was empty).
        (replace(EVENT, name="東北地方太平洋沖地震"), "Tohoku 2011", {"kevnm": "Tohoku 2011"}),
        (replace(EVENT, name=""), "Tōhoku", {"kevnm": "Tohoku"}),
        (replace(EVENT, name="東北"), "東北", {"kevnm": None}),
        # Longitudes in -180 to 180 like the stations' (evlo was 200 beside stlo -160).
        (replace(EVENT, longitude_deg=200.0), "s", {"evlo": -160.0, "stlo": -160.0}),
        # Values that are not known are left undefined, not written as NaN.
        (replace(EVENT, moment_magnitude=float("nan")), "s", {"mag": None, "imagtyp": None, "evdp": 8.5}),
        (replace(EVENT, latitude_deg=float("nan")), "s", {"evla": None, "dist": None, "az": None, "baz": None}),
    ],
    ids=["plain", "long", "no-ascii", "empty", "nothing-ascii", "east-of-180", "no-magnitude", "no-latitude"],
)
def test_sac_event_headers_hold_what_sac_can_carry(tmp_path, event, scenario_name, expected):
    files = write_streams(tmp_path, scenario_name, ["A"], [35.0], [200.0], np.ones((3, 1, 20), np.float32), 0.01,
                          "sac", event=event)
    # SACTrace reads kevnm whole (obspy.read drops a space where its two 8-character halves meet).
    header = SACTrace.read(str(files[0]), headonly=True)
    for key, value in expected.items():
        got = getattr(header, key)
        if value is None:
            assert got in (None, ""), key
        else:
            assert got == (pytest.approx(value, abs=1e-4) if isinstance(value, float) else value), key
    assert all(np.isfinite(v) for v in obspy.read(str(files[0]))[0].stats.sac.values() if isinstance(v, float))


@pytest.mark.parametrize(
    "latitude, longitude, dist_km",
    [(-35.8, 59.6, 20003.9), (-35.8, 59.7, 20003.5), (35.8, -120.4, 0.0), (90.0, 0.0, 6038.6)],
    ids=["antipode", "near-antipode", "at-epicentre", "pole"],
)
def test_sac_distance_and_azimuths_are_finite_at_the_antipode_epicentre_and_pole(tmp_path, latitude, longitude, dist_km):
    files = write_streams(tmp_path, "s", ["A"], [latitude], [longitude], np.ones((3, 1, 20), np.float32), 0.01, "sac",
                          event=EVENT)
    header = obspy.read(str(files[0]))[0].stats.sac
    assert header.dist == pytest.approx(dist_km, abs=1.0)
    assert 0.0 <= header.az < 360.0 and 0.0 <= abs(header.baz) < 360.0


# ---------------------------------------------------------------------------- StationXML text


@pytest.mark.parametrize(
    "names, scenario_name, refusal",
    [
        (["A\x01b", "B"], "s", r"station name 'A\\x01b' holds '\\x01', which StationXML cannot carry"),
        (["A", "B"], "s\x00", r"scenario name 's\\x00' holds '\\x00'"),
        (["A\ud800", "B"], "s", r"station name 'A\\ud800' holds '\\ud800'"),
        (["A", "B\ufffe"], "s", r"station name 'B\\ufffe' holds '\\ufffe'"),
    ],
    ids=["control-in-name", "nul-in-scenario", "lone-surrogate", "non-character"],
)
@pytest.mark.parametrize("fmt", ["mseed", "sac"])
def test_text_stationxml_cannot_carry_is_refused_before_any_file_is_written(tmp_path, fmt, names, scenario_name,
                                                                             refusal):
    # Before, every stream file was written and then stations.xml failed, leaving streams without it.
    with pytest.raises(ValueError, match=f"^{refusal}.*; expected printable text"):
        write_streams(tmp_path, scenario_name, names, [0.0, 1.0], [0.0, 1.0], np.ones((3, 2, 5), np.float32), 0.01,
                      fmt)
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("fmt", ["mseed", "sac"])
def test_names_xml_can_carry_come_back_as_given(tmp_path, fmt):
    names = ['A & <b> "c"', "tab\there", "😀 emoji", "Zoë"]
    write_streams(tmp_path, "<&> scenario", names, [0.0] * 4, [0.0] * 4, np.ones((3, 4, 5), np.float32), 0.01, fmt)
    inventory = obspy.read_inventory(str(tmp_path / fmt / "stations.xml"))
    assert [s.site.name for s in inventory[0]] == names


# ---------------------------------------------------------------------------- earlier files


def folder_names(folder) -> set[str]:
    return {p.name for p in folder.iterdir()}


@pytest.mark.parametrize(
    "first, second",
    [
        ({"names": ["A", "B", "C"]}, {"names": ["C", "A"]}),  # fewer stations
        ({"names": ["Cholame 1", "Cholame 2"]}, {"names": ["Cholame 2"]}),  # a code now another station's
        ({"names": ["A", "B"], "dt_s": 0.01}, {"names": ["A", "B"], "dt_s": 0.02}),  # other channel codes
        ({"names": ["A", "B"], "network": "ZZ"}, {"names": ["A"]}),  # another network
    ],
    ids=["fewer", "codes-move", "other-rate", "other-network"],
)
@pytest.mark.parametrize("fmt", ["mseed", "sac"])
def test_a_second_call_leaves_no_stream_file_of_the_first(tmp_path, fmt, first, second):
    def write(names, dt_s=0.01, network="XX"):
        records = np.ones((3, len(names), 10), np.float32)
        return write_streams(tmp_path, "s", names, [0.0] * len(names), [0.0] * len(names), records, dt_s, fmt,
                             network=network)

    write(**first)
    folder = tmp_path / fmt
    (folder / "notes.txt").write_text("mine")
    (folder / "XX.MINE.mseed").write_bytes(b"not named in stations.xml")
    written = write(**second)
    # Before, the first call's extra stations stayed beside the new stations.xml, read as this call's.
    assert folder_names(folder) == {p.name for p in written} | {"notes.txt", "XX.MINE.mseed"}
    stream = obspy.Stream()
    for path in folder.glob(f"*.{fmt}"):
        stream += obspy.read(str(path)) if path.name != "XX.MINE.mseed" else obspy.Stream()
    inventory = obspy.read_inventory(str(folder / "stations.xml"))
    assert {(tr.stats.network, tr.stats.station) for tr in stream} == {(inventory[0].code, s.code) for s in inventory[0]}


@pytest.mark.parametrize(
    "stations_xml",
    [
        "<FDSNStationXML><Source>my own</Source><Network code=\"XX\"><Station code=\"B\">"
        "<Channel code=\"HNE\" locationCode=\"\"/></Station></Network></FDSNStationXML>",  # another program's
        "<FDSNStationXML><Source>brantle 0.1</Source><Network code=\"..\"><Station code=\"B\">"
        "<Channel code=\"HNE\"/></Station></Network></FDSNStationXML>",  # codes that are no codes
        "<Source>brantle 0.1</Source>\x00\xff not XML",
    ],
    ids=["foreign", "bad-network", "garbage"],
)
def test_files_are_removed_only_when_brantle_s_own_stations_xml_names_them(tmp_path, stations_xml):
    folder = tmp_path / "mseed"
    folder.mkdir()
    (folder / "stations.xml").write_text(stations_xml, encoding="latin-1")
    (folder / "XX.B.mseed").write_bytes(b"a user's file")
    (tmp_path / "B.mseed").write_bytes(b"outside")
    write_streams(tmp_path, "s", ["A"], [0.0], [0.0], np.ones((3, 1, 10), np.float32), 0.01, "mseed")
    assert (folder / "XX.B.mseed").read_bytes() == b"a user's file"
    assert (tmp_path / "B.mseed").exists()


# ---------------------------------------------------------------------------- realisations


def test_several_realisations_give_one_stream_per_record_named_in_stations_xml(tmp_path):
    xr = pytest.importorskip("xarray")
    from brantle.cli import main
    from scenario_copies import small_scenario

    toml = small_scenario(tmp_path / "s", ["Cholame Valley", "Cholame Vista", "PKA"], duration_s=3.0)
    out = tmp_path / "out"
    assert main(["run", str(toml), "--out", str(out), "--format", "netcdf,mseed", "--realisations", "2",
                 "--threads", "1", "--no-plots", "--no-validate", "--no-progress"]) == 0
    inventory = obspy.read_inventory(str(out / "mseed" / "stations.xml"))
    sites = {s.code: s.site.name for s in inventory[0]}
    assert sorted(sites.values()) == sorted(f"{n}#{r}" for n in ["Cholame Valley", "Cholame Vista", "PKA"]
                                            for r in range(2))
    assert {p.name for p in (out / "mseed").glob("*.mseed")} == {f"XX.{code}.mseed" for code in sites}
    with xr.open_dataset(out / "records.nc") as ds:
        stations = [str(s) for s in ds["station"].values]
        acceleration = ds["acceleration"].load()
    for code, site in sites.items():
        name, r = site.rsplit("#", 1)
        stream = obspy.read(str(out / "mseed" / f"XX.{code}.mseed"))
        expected = acceleration.isel(station=stations.index(name), realisation=int(r)).values
        for c, trace in enumerate(stream):
            assert np.array_equal(trace.data, expected[c]), (site, trace.id)
