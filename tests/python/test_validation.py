"""Validation against ground-motion models: units, flags, streaming and the output folder."""

from __future__ import annotations

import csv
import dataclasses
import logging
import math
import re

import numpy as np
import pytest

from brantle.distances import DISTANCE_COLUMNS
from brantle.intensity import G_M_S2
from brantle.scenario import load_example
from brantle.validation import (
    MEAN_MODEL,
    NGA_MODELS,
    RuptureParameters,
    gmms,
    mechanism_from_rake,
    rupture_parameters,
    validate,
    validate_scenario,
    write_validation_table,
)
from brantle.validation.figures import FIGURE_FILES

PERIODS = (0.2, 1.0, 3.0)
RUPTURE = RuptureParameters(magnitude=6.5, rake_deg=0.0, dip_deg=90.0, ztor_km=0.0, width_km=12.0,
                            length_km=30.0, hypocentre=(-120.3, 35.8, 8.0))


def distance_rows(rrup_km, rx_sign=1.0):
    rrup = np.asarray(rrup_km, float)
    out = np.zeros(rrup.size, dtype=[(c, "f8") for c in DISTANCE_COLUMNS])
    out["rrup_km"] = out["rjb_km"] = out["repi_km"] = rrup
    out["rx_km"] = rx_sign * rrup
    out["rhypo_km"] = np.hypot(rrup, 8.0)
    return out


def intensity_rows(n, pga_g=0.1, pgv_cm_s=10.0, psa_g=0.2, duration_s=10.0, vh=0.5):
    """An intensity table with the columns a validation reads, every station alike."""
    columns = ["pga_rotd50_cm_s2", "pgv_rotd50_cm_s", "pga_z_cm_s2", "pgv_z_cm_s", "d5_95_e_s", "d5_95_n_s"]
    columns += [f"psa_rotd50_{p:g}s_g" for p in PERIODS]
    table = np.zeros(n, dtype=[("name", "U8")] + [(c, "f8") for c in columns])
    table["name"] = [f"S{k:02d}" for k in range(n)]
    table["pga_rotd50_cm_s2"] = pga_g * 100 * G_M_S2
    table["pgv_rotd50_cm_s"] = pgv_cm_s
    table["pga_z_cm_s2"] = vh * table["pga_rotd50_cm_s2"]
    table["pgv_z_cm_s"] = vh * pgv_cm_s
    table["d5_95_e_s"] = table["d5_95_n_s"] = duration_s
    for p in PERIODS:
        table[f"psa_rotd50_{p:g}s_g"] = psa_g
    return table


def read_rows(path):
    with open(path, newline="") as f:
        return list(csv.DictReader(f))


@pytest.mark.parametrize(
    "rake, mechanism",
    [(0, "SS"), (180, "SS"), (-170, "SS"), (29, "SS"), (90, "RS"), (31, "RS"), (149, "RS"),
     (-90, "NS"), (-31, "NS"), (270, "NS"), (-151, "SS"), (450, "RS")],
)
def test_mechanism_from_rake(rake, mechanism):
    assert mechanism_from_rake(rake) == mechanism


def test_a_rupture_without_a_finite_rake_has_no_mechanism():
    with pytest.raises(ValueError, match="rake must be a finite angle in degrees; got nan"):
        _ = dataclasses.replace(RUPTURE, rake_deg=math.nan).mechanism


@pytest.mark.parametrize("name", ["ASK14", "BSSA14", "CB14", "CY14", "AS16", "GA11"])
def test_models_read_through_their_column_tables_predict_pygmms_numbers(name):
    """The models read their coefficients through plain column arrays: every prediction is
    pygmm's own, bit for bit, over mechanisms, both sides of a dipping fault, soft and hard
    sites, near and far."""
    import pygmm

    plain = {"ASK14": pygmm.AbrahamsonSilvaKamai2014, "BSSA14": pygmm.BooreStewartSeyhanAtkinson2014,
             "CB14": pygmm.CampbellBozorgnia2014, "CY14": pygmm.ChiouYoungs2014,
             "AS16": pygmm.AfshariStewart2016, "GA11": pygmm.GulerceAbrahamson2011}[name]
    outputs = ("spec_accels", "ln_stds", "pga", "pgv", "ln_std_pga", "ln_std_pgv", "ratio", "ln_std", "duration",
               "std_err")
    for mechanism, rx_km, rrup_km, vs30 in [("SS", 2.0, 2.5, 180.0), ("RS", -30.0, 31.0, 760.0),
                                             ("NS", 60.0, 61.0, 1400.0), ("RS", 5.0, 150.0, 400.0)]:
        site = dict(mag=6.7, mechanism=mechanism, dip=45.0 if mechanism != "SS" else 90.0, depth_tor=1.0,
                    width=15.0, depth_hyp=9.0, dist_rup=rrup_km, dist_jb=max(rrup_km - 1.0, 0.0), dist_x=rx_km,
                    dist_y0=0.0, v_s30=vs30, on_hanging_wall=rx_km >= 0)
        if name in ("AS16", "GA11"):
            site = dict(mag=6.7, dist_rup=rrup_km, v_s30=vs30, mechanism=mechanism)
            if name == "GA11":
                site["pga_ref"] = 0.3
        with gmms._quiet():
            ours, theirs = gmms._model_class(name)(pygmm.Scenario(**site)), plain(pygmm.Scenario(**site))
        compared = 0
        for output in outputs:
            try:
                expected = getattr(theirs, output)
            except (AttributeError, NotImplementedError, KeyError):
                continue
            got = getattr(ours, output)
            assert np.asarray(got).tobytes() == np.asarray(expected).tobytes(), (name, mechanism, output)
            compared += 1
        assert compared >= 1


def test_simulation_equal_to_a_model_has_zero_residuals(tmp_path):
    """Simulated measures set to ASK14's, AS16's and GA11's medians in the intensity table's own
    units (cm/s² PGA, g PSA) come out with zero residuals against those models."""
    dist = distance_rows([3.0, 20.0, 80.0])
    vs30 = np.array([400.0, 760.0, 1200.0])
    nga = gmms.nga_predictions(RUPTURE, dist, vs30, PERIODS)
    ln_median, sigma = nga["ASK14"]
    ln_d, _ = gmms.duration_prediction(RUPTURE, dist["rrup_km"], vs30)
    ln_vh, _ = gmms.vh_prediction(RUPTURE, dist, vs30)
    table = intensity_rows(3)
    table["pga_rotd50_cm_s2"] = np.exp(ln_median[:, 0]) * 100 * G_M_S2
    table["pgv_rotd50_cm_s"] = np.exp(ln_median[:, 1])
    for j, p in enumerate(PERIODS):
        table[f"psa_rotd50_{p:g}s_g"] = np.exp(ln_median[:, 2 + j])
    table["d5_95_e_s"] = table["d5_95_n_s"] = np.exp(ln_d)
    table["pga_z_cm_s2"] = np.exp(ln_vh[:, 0]) * table["pga_rotd50_cm_s2"]
    table["pgv_z_cm_s"] = np.exp(ln_vh[:, 1]) * table["pgv_rotd50_cm_s"]

    write_validation_table(tmp_path / "v.csv", table, RUPTURE, dist, vs30)
    rows = read_rows(tmp_path / "v.csv")
    own = [r for r in rows if r["model"] in ("ASK14", "AS16", "GA11")]
    assert len(own) == 3 * (2 + len(PERIODS) + 3)
    for r in own:
        assert abs(float(r["residual_ln"])) < 1e-5, r
    # every σ is a natural-log σ (not its exponential), every median finite and positive
    for r in rows:
        assert 0.2 < float(r["sigma_ln"]) < 1.0, r
        assert float(r["median"]) > 0
    # units as the table states them; the mean model sits between the others
    assert {(r["measure"], r["unit"]) for r in rows} >= {("PGA", "g"), ("PGV", "cm/s"), ("PSA", "g"),
                                                         ("D5-95", "s"), ("V/H PGA", "-")}
    pga = {r["model"]: float(r["median"]) for r in rows if r["station"] == "S01" and r["measure"] == "PGA"}
    assert min(pga[m] for m in NGA_MODELS) <= pga[MEAN_MODEL] <= max(pga[m] for m in NGA_MODELS)


def test_out_of_range_inputs_are_computed_and_flagged(tmp_path):
    dist = distance_rows([10.0, 450.0])
    rupture = dataclasses.replace(RUPTURE, magnitude=8.8)
    summary = write_validation_table(tmp_path / "v.csv", intensity_rows(2), rupture, dist, [150.0, 760.0])
    rows = read_rows(tmp_path / "v.csv")
    assert {r["station"] for r in rows} == {"S00", "S01"}  # nothing dropped
    for r in rows:
        assert math.isfinite(float(r["median"])), r
    near = [r for r in rows if r["station"] == "S00" and r["model"] == "ASK14"]
    assert all("mag 8.8 above 8.5" in r["flags"] and "v_s30 150 below 180" in r["flags"] for r in near)
    far = [r for r in rows if r["station"] == "S01"]
    assert all(gmms.BEYOND_ALL in r["flags"] for r in far)
    assert all("dist_rup 450 above 200" in r["flags"] for r in far if r["model"] == "AS16")
    assert summary.beyond_all == 1 and summary.flagged == 2


def test_stations_within_range_carry_no_flag(tmp_path):
    write_validation_table(tmp_path / "v.csv", intensity_rows(1), RUPTURE, distance_rows([15.0]), 760.0)
    assert all(r["flags"] == "" for r in read_rows(tmp_path / "v.csv"))


def test_chunks_and_csv_input_give_the_same_table(tmp_path):
    table = intensity_rows(5)
    table["pga_rotd50_cm_s2"] *= np.arange(1, 6)
    dist = distance_rows([2.0, 5.0, 12.0, 40.0, 150.0], rx_sign=-1.0)
    whole = write_validation_table(tmp_path / "a.csv", table, RUPTURE, dist)
    write_validation_table(tmp_path / "b.csv", table, RUPTURE, dist, chunk_stations=2)
    assert (tmp_path / "a.csv").read_text() == (tmp_path / "b.csv").read_text()
    # the same from a CSV file that carries the distances and Vs30 as columns
    names = list(table.dtype.names) + list(DISTANCE_COLUMNS) + ["vs30_m_s"]
    with open(tmp_path / "intensity.csv", "w", newline="") as f:
        writer = csv.writer(f)
        writer.writerow(names)
        for k in range(5):
            writer.writerow([table["name"][k]] + [repr(float(table[c][k])) for c in table.dtype.names[1:]]
                            + [repr(float(dist[c][k])) for c in DISTANCE_COLUMNS] + ["760"])
    from_csv = write_validation_table(tmp_path / "c.csv", tmp_path / "intensity.csv", RUPTURE, chunk_stations=3)
    assert (tmp_path / "c.csv").read_text() == (tmp_path / "a.csv").read_text()
    np.testing.assert_allclose(from_csv.moments["CB14"].mean(), whole.moments["CB14"].mean())


@pytest.mark.parametrize(
    "change, vs30, message",
    [
        (lambda t, d: (t[["name", "pgv_rotd50_cm_s"]], d), None, "lacks the columns pga_rotd50_cm_s2"),
        (lambda t, d: (t, None), None, "lacks the columns .*rrup_km"),
        (lambda t, d: (t[:0], d[:0]), None, "holds no station"),
        (lambda t, d: (t, d[:1]), None, "rows of distances"),
        (lambda t, d: (t, d["rrup_km"]), None, "distances must be a structured array .* lacks the columns rrup_km"),
        # Vs30 of another list of stations would be paired with these by position, silently.
        (lambda t, d: (t, d), [400.0, 760.0, 1200.0], "3 values of vs30_m_s for 2 stations"),
        (lambda t, d: (t, d), [400.0], "1 values of vs30_m_s"),
        # Distances the models cannot take: NaN medians written as a validation, or a crash.
        (lambda t, d: (t, distance_rows([math.nan, 10.0])), None, "rrup_km of station 'S00': expected a finite"),
        (lambda t, d: (t, distance_rows([5.0, math.inf])), None, "rrup_km of station 'S01': expected a finite"),
        (lambda t, d: (t, distance_rows([-5.0, 10.0])), None, "rrup_km of station 'S00': .* of 0 km or more, got -5"),
        (lambda t, d: (t, distance_rows([5.0, 10.0], rx_sign=math.nan)), None, "rx_km of station 'S00'"),
    ],
)
def test_bad_input_is_refused_and_leaves_no_file(tmp_path, change, vs30, message):
    table, dist = change(intensity_rows(2), distance_rows([5.0, 10.0]))
    with pytest.raises(ValueError, match=message):
        write_validation_table(tmp_path / "v.csv", table, RUPTURE, dist, vs30)
    assert list(tmp_path.iterdir()) == []


def test_stations_without_motion_are_validated_and_drawn(tmp_path):
    """Stations too far for any arrival have all-zero records: their residuals are -inf,
    their durations and V/H undefined, and no figure has a point to place on its log axes."""
    result = validate(tmp_path / "validation", intensity_rows(2, pga_g=0.0, pgv_cm_s=0.0, psa_g=0.0,
                                                             duration_s=np.nan, vh=np.nan),
                      RUPTURE, distance_rows([600.0, 700.0]))
    assert [p.name for p in result.figures] == list(FIGURE_FILES)
    assert all(p.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n" for p in result.figures)
    rows = read_rows(result.table)
    assert {r["residual_ln"] for r in rows if r["model"] == "ASK14"} == {"-inf"}
    assert all(gmms.BEYOND_ALL in r["flags"] for r in rows)
    assert "no finite value" in result.report.read_text()


@pytest.mark.parametrize("field, value, message", [
    ("magnitude", math.nan, "magnitude must be a positive moment magnitude; got nan"),
    ("magnitude", -1.0, "magnitude must be a positive"),
    ("width_km", 0.0, "width_km must be a positive down-dip width"),
    ("length_km", math.inf, "length_km must be a positive"),
    ("dip_deg", 0.0, "dip_deg must be a dip above 0 and at most 90 degrees; got 0.0"),
    ("dip_deg", 120.0, "dip_deg must be"),
    ("ztor_km", -2.0, "ztor_km must be a depth of 0 km or more"),
    ("hypocentre", (0.0, math.nan, 8.0), "hypocentre must be three finite numbers"),
    ("hypocentre", (0.0, 8.0), "hypocentre must be three finite numbers"),
])
def test_rupture_parameters_refuse_what_no_model_takes(field, value, message):
    """A NaN magnitude gave NaN medians at every station, written as a validation."""
    with pytest.raises(ValueError, match=f"^{re.escape(message)}"):
        dataclasses.replace(RUPTURE, **{field: value})


def test_rupture_parameters_of_the_example():
    r = rupture_parameters(load_example(), 6.9)
    assert (r.mechanism, r.dip_deg, r.ztor_km, r.width_km, r.length_km) == ("SS", 90.0, 1.0, 16.0, 40.0)
    assert r.hypocentre_depth_km == pytest.approx(11.0)
    with pytest.raises(ValueError, match="magnitude"):
        rupture_parameters(load_example(), float("nan"))


def test_validate_writes_the_folder_and_leaves_logging_alone(tmp_path):
    handlers = list(logging.getLogger().handlers)
    result = validate(tmp_path / "validation", intensity_rows(4), RUPTURE, distance_rows([3.0, 9.0, 30.0, 90.0]),
                      title="Test <scenario>")
    assert logging.getLogger().handlers == handlers
    names = {p.name for p in (tmp_path / "validation").iterdir()}
    assert {"validation.csv", "report.html", "residual_by_period.png", "residual_vs_distance.png",
            "intensity_vs_distance.png", "vh_vs_distance.png", "duration_vs_distance.png"} <= names
    html = result.report.read_text()
    assert "Mw 6.50" in html and "strike-slip" in html and "Test &lt;scenario&gt;" in html
    for figure in result.figures:
        assert f'src="{figure.name}"' in html


@pytest.mark.parametrize("intensity, distances, message", [
    ("missing.csv", None, "missing.csv: cannot be read"),
    (intensity_rows(2)[["name", "pgv_rotd50_cm_s"]], distance_rows([5.0, 10.0]), "lacks the columns"),
    # Found wanting only in the second chunk of two, after the table was begun.
    (intensity_rows(3), distance_rows([5.0, 10.0, math.nan]), "rrup_km of station 'S02': expected a finite"),
])
def test_a_refused_validation_leaves_no_folder(tmp_path, intensity, distances, message):
    # The folder was made before the inputs were read: a refused call left it, empty.
    with pytest.raises(ValueError, match=message):
        validate(tmp_path / "new" / "validation", intensity, RUPTURE, distances, chunk_stations=2)
    assert list(tmp_path.iterdir()) == []
    (tmp_path / "kept").mkdir()  # a folder that was there stays
    with pytest.raises(ValueError, match=message):
        validate(tmp_path / "kept", intensity, RUPTURE, distances, chunk_stations=2)
    assert [p.name for p in tmp_path.iterdir()] == ["kept"]


def test_validate_scenario_matches_rows_to_stations_by_name(tmp_path):
    scenario = load_example()
    names = [s.name for s in scenario.stations]
    table = intensity_rows(3)
    table["name"] = [names[4], names[0], names[4]]  # any order, repeats allowed
    result = validate_scenario(tmp_path / "v", scenario, table, 6.9)
    rows = [r for r in read_rows(result.table) if r["model"] == "ASK14" and r["measure"] == "PGA"]
    assert [r["station"] for r in rows] == table["name"].tolist()
    assert rows[0]["rrup_km"] == rows[2]["rrup_km"] != rows[1]["rrup_km"]
    table["name"][1] = "NOWHERE"
    with pytest.raises(ValueError, match="no station named 'NOWHERE'"):
        validate_scenario(tmp_path / "w", scenario, table, 6.9)


def _all_nan(table):
    for column in table.dtype.names[1:]:
        table[column] = np.nan
    return table


def _named(table, names):
    table["name"] = names
    return table


@pytest.mark.parametrize("table, rrup_km, pga_cell", [
    (intensity_rows(1), [20.0], r"[+-]\d\.\d\d ± 0\.00"),
    (_named(intensity_rows(3), ["<b>&amp;", 'Zü "q"', "O'B"]), [5.0, 20.0, 60.0], r"[+-]\d\.\d\d ± \d\.\d\d"),
    (intensity_rows(2), [600.0, 700.0], r"[+-]\d\.\d\d ± \d\.\d\d"),  # beyond every model's range: kept
    (_all_nan(intensity_rows(2)), [20.0, 30.0], "-"),
], ids=["one station", "names with markup", "beyond every model", "all NaN"])
def test_the_report_of_an_unusual_run(tmp_path, table, rrup_km, pga_cell):
    title = 'Séisme <de> "test" & co'
    result = validate(tmp_path / "v", table, RUPTURE, distance_rows(rrup_km), title=title)
    page = result.report.read_bytes().decode("utf-8")
    assert "<h1>Séisme &lt;de&gt; &quot;test&quot; &amp; co</h1>" in page
    assert "<b>" not in page and "<de>" not in page
    assert re.search(rf"<tr><th>PGA</th><td>{pga_cell}</td>", page)
    assert re.search(rf"<tr><th>Stations</th><td>{len(rrup_km)}, Rrup", page)
    assert all(p.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n" for p in result.figures)
    assert {r["station"] for r in read_rows(result.table)} == set(table["name"])
