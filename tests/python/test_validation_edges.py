"""Validation of scenarios the engine accepts but the models were not fitted for: magnitudes,
dips, depths, Vs30 and periods at the edges, computed and flagged, never a crash or a bare NaN."""

from __future__ import annotations

import csv
import dataclasses
import math

import numpy as np
import pytest
from test_validation import RUPTURE, distance_rows, intensity_rows, read_rows

from brantle.distances import DISTANCE_COLUMNS
from brantle.validation import MEAN_MODEL, NGA_MODELS, validate, write_validation_table

ALL_MODELS = (*NGA_MODELS, MEAN_MODEL, "AS16", "GA11")


def _rupture(**changes):
    return dataclasses.replace(RUPTURE, **changes)


def _with_periods(table, periods_s):
    """``table`` with its PSA columns replaced by ones at ``periods_s``."""
    kept = [n for n in table.dtype.names if not n.startswith("psa_")]
    out = np.zeros(len(table), dtype=[(n, table.dtype[n]) for n in kept] + [(f"psa_rotd50_{p:g}s_g", "f8")
                                                                           for p in periods_s])
    for n in kept:
        out[n] = table[n]
    for p in periods_s:
        out[f"psa_rotd50_{p:g}s_g"] = 0.2
    return out


# Every scenario the engine accepts is validated: each row has a finite median and residual,
# and the rows of a model whose range an input leaves say which input, in every row of that
# model, the mean of the NGA-West2 models included.
@pytest.mark.parametrize("rupture, vs30, expected", [
    (_rupture(magnitude=3.2, width_km=1.0, length_km=1.0), 760.0,
     {"CB14": "mag 3.2 below 3.3", "CY14": "mag 3.2 below 3.5", "GA11": "mag 3.2 below 5",
      MEAN_MODEL: "inputs outside the range of CB14, CY14"}),
    (_rupture(magnitude=8.5, length_km=400.0, width_km=20.0), 760.0,
     {"AS16": "mag 8.5 above 7.9", MEAN_MODEL: ""}),
    (_rupture(magnitude=9.3, rake_deg=90.0, dip_deg=10.0, length_km=1000.0, width_km=200.0), 760.0,
     {"ASK14": "mag 9.3 above 8.5", "BSSA14": "mag 9.3 above 8.5", "CB14": "dip 10 below 15; mag 9.3 above 8", "CY14": "mag 9.3 above 8",
      "AS16": "mag 9.3 above 7.9", "GA11": "mag 9.3 above 8.5",
      MEAN_MODEL: "inputs outside the range of ASK14, BSSA14, CB14, CY14"}),
    (_rupture(magnitude=7.3, rake_deg=-90.0, dip_deg=50.0), 760.0,  # normal faulting: BSSA14 stops at 7
     {"BSSA14": "mag 7.3 above 7", "ASK14": "", MEAN_MODEL: "inputs outside the range of BSSA14"}),
    (_rupture(rake_deg=-135.0, dip_deg=60.0), 760.0, {m: "" for m in ALL_MODELS}),  # oblique normal
    (_rupture(rake_deg=90.0, dip_deg=3.0, width_km=60.0), 760.0,
     {"CB14": "dip 3 below 15", "ASK14": "", MEAN_MODEL: "inputs outside the range of CB14"}),
    (_rupture(dip_deg=90.0, ztor_km=0.0, hypocentre=(0.0, 0.0, 0.0)), 760.0, {m: "" for m in ALL_MODELS}),
    (_rupture(ztor_km=25.0, hypocentre=(0.0, 0.0, 31.0)), 760.0,
     {"CB14": "depth_hyp 31 above 20; depth_tor 25 above 20", "CY14": "depth_tor 25 above 20", "BSSA14": "",
      MEAN_MODEL: "inputs outside the range of CB14, CY14"}),
    (RUPTURE, 50.0, {"ASK14": "v_s30 50 below 180", "BSSA14": "v_s30 50 below 150", "AS16": "v_s30 50 below 200",
                     "GA11": "v_s30 50 below 450", MEAN_MODEL: "inputs outside the range of ASK14, BSSA14, CB14, CY14"}),
    (RUPTURE, 5000.0, {"ASK14": "v_s30 5000 above 1000", "CY14": "v_s30 5000 above 1500", "GA11": "v_s30 5000 above 1200",
                       MEAN_MODEL: "inputs outside the range of ASK14, BSSA14, CB14, CY14"}),
], ids=["Mw 3.2", "Mw 8.5", "Mw 9.3", "normal Mw 7.3", "oblique", "dip 3", "vertical to the surface", "Ztor 25 km",
        "Vs30 50", "Vs30 5000"])
def test_a_scenario_outside_the_models_is_computed_and_flagged(tmp_path, rupture, vs30, expected):
    rrup_km = max(5.0, rupture.ztor_km + 1.0)
    dist = distance_rows([rrup_km, rrup_km + 40.0])
    write_validation_table(tmp_path / "v.csv", intensity_rows(2), rupture, dist, vs30)
    rows = read_rows(tmp_path / "v.csv")
    assert {r["model"] for r in rows} == set(ALL_MODELS)
    for r in rows:
        assert math.isfinite(float(r["median"])) and math.isfinite(float(r["residual_ln"])), r
    for model, flag in expected.items():
        assert {r["flags"] for r in rows if r["model"] == model} == {flag}, model


def test_the_mean_of_models_beyond_every_distance_range_says_that_alone(tmp_path):
    """The mean's rows beyond every model's distance range keep their one flag, as ever."""
    write_validation_table(tmp_path / "v.csv", intensity_rows(1), _rupture(magnitude=9.3), distance_rows([450.0]))
    rows = read_rows(tmp_path / "v.csv")
    assert {r["flags"] for r in rows if r["model"] == MEAN_MODEL} == {"beyond every NGA-West2 model's distance range"}


@pytest.mark.parametrize("periods_s, outside", [
    ((0.005, 0.2, 1.0, 12.0), {"0.005", "12"}),
    ((0.01, 10.0), set()),  # the ends of the models' periods are theirs
    ((20.0,), {"20"}),
])
def test_periods_outside_the_models_have_no_median_and_say_why(tmp_path, periods_s, outside):
    """A PSA period outside the models' periods was written as nan median and residual, with no
    flag, and the report's row of dashes said nothing: the models are not extrapolated in period,
    and the rows and the report now say so."""
    table = _with_periods(intensity_rows(2), periods_s)
    result = validate(tmp_path / "v", table, RUPTURE, distance_rows([5.0, 30.0]))
    rows = [r for r in read_rows(result.table) if r["measure"] == "PSA"]
    assert len(rows) == 2 * 5 * len(periods_s)
    for r in rows:
        if r["period_s"] in outside:
            assert (r["median"], r["sigma_ln"], r["residual_ln"]) == ("nan", "nan", "nan")
            assert r["flags"] == (f"period {r['period_s']} s outside the model's periods, 0.01 to 10 s"
                                  if r["model"] != MEAN_MODEL else
                                  f"period {r['period_s']} s outside the periods of every NGA-West2 model, 0.01 to 10 s")
        else:
            assert r["flags"] == "" and math.isfinite(float(r["residual_ln"])), r
    page = result.report.read_text()
    if outside:
        listed = ", ".join(f"{p:g} s" for p in periods_s if f"{p:g}" in outside)
        assert f"PSA at {listed}: outside the NGA-West2 models' periods (0.01 to 10 s)" in page
    else:
        assert "outside the NGA-West2 models' periods" not in page


def test_the_report_names_the_rupture_inputs_outside_the_models(tmp_path):
    page = validate(tmp_path / "v", intensity_rows(2), _rupture(magnitude=9.3, dip_deg=10.0, rake_deg=90.0),
                    distance_rows([20.0, 60.0])).report.read_text()
    assert ("<tr><th>Outside a model's range</th><td>at every station: mag 9.3 above 8.5 (ASK14, BSSA14, GA11);"
            " mag 9.3 above 8 (CB14, CY14); mag 9.3 above 7.9 (AS16); dip 10 below 15 (CB14)</td></tr>") in page
    ordinary = validate(tmp_path / "w", intensity_rows(2), RUPTURE, distance_rows([20.0, 60.0])).report.read_text()
    assert "Outside a model" not in ordinary


@pytest.mark.parametrize("column", ["psa_rotd50_xs_g", "psa_rotd50_0s_g", "psa_rotd50_-1s_g", "psa_rotd50_infs_g",
                                    "psa_rotd50_nans_g"])
def test_a_psa_column_without_a_period_is_refused(tmp_path, column):
    """'x' gave "could not convert string to float", -1 s "math domain error" from the figures,
    0 s and inf s a column of nan medians."""
    table, dist = intensity_rows(2), distance_rows([5.0, 10.0])
    names = [*table.dtype.names, column, *DISTANCE_COLUMNS]
    with open(tmp_path / "intensity.csv", "w", newline="") as f:
        writer = csv.writer(f)
        writer.writerow(names)
        for k in range(2):
            writer.writerow([table["name"][k], *(float(table[c][k]) for c in table.dtype.names[1:]), 0.1,
                             *(float(dist[c][k]) for c in DISTANCE_COLUMNS)])
    with pytest.raises(ValueError, match=rf"^{tmp_path / 'intensity.csv'}, line 1, {column}: expected a PSA column "
                                         r"named by its period, a positive number of seconds \(as psa_rotd50_0.2s_g\)$"):
        validate(tmp_path / "v", tmp_path / "intensity.csv", RUPTURE)
    assert not (tmp_path / "v").exists()
