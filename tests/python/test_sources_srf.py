"""SRF files of versions 1.0 and 2.0 read back: one segment per plane, slip, rake, rupture and
rise times, placement and hypocentre, and every refusal naming the file, the line and the field."""

from __future__ import annotations

from pathlib import Path

import numpy as np
import pytest

import brantle
from brantle.errors import ScenarioError
from brantle.sources.srf import read_srf

DATA = Path(__file__).parent / "data"
CRUST = brantle.load_example().velocity_model
V1, V2, TWO = DATA / "plane_2x2_v1.srf", DATA / "plane_2x2_v2.srf", DATA / "two_planes_v2.srf"


@pytest.mark.parametrize(
    "path, slips, rupture, rise, rakes, hypocentre",
    [
        # With a PLANE header; the last point has no slip and no slip rate.
        (V1, [[[100, 200], [300, 0]]], [[[0, 0.8], [0.8, 1.13]]], [[[0.5, 0.6], [0.7, 0]]],
         [[[0, 10], [-10, 0]]], (1.0, 1.0)),
        # No header; SLIP1 = SLIP2 = 100 cm make 141.4 cm at rake 45°; NT2 samples do not count in the rise time.
        (V2, [[[141.4214, 200], [300, 400]]], [[[0, 0.8], [0.8, 1.13]]], [[[0.2, 0.1], [0.1, 0.1]]],
         [[[45, 0], [0, 0]]], (1.0, 1.0)),
        # Two planes of 2 x 1, the second one turning east from the north end of the first.
        (TWO, [[[100, 120]], [[140, 160]]], [[[0, 0.8]], [[1.5, 2.2]]], [[[0.3, 0.3]], [[0.4, 0.4]]],
         [[[180, 180]], [[180, 180]]], (1.0, 1.0)),
    ],
)
def test_srf_reads_back(path, slips, rupture, rise, rakes, hypocentre):
    model = read_srf(path, CRUST)
    assert len(model.segments) == len(slips)
    assert model.derived == ()
    for k, segment in enumerate(model.segments):
        np.testing.assert_allclose(segment.slip, slips[k], rtol=1e-6)
        np.testing.assert_allclose(segment.rupture_time_s, rupture[k], rtol=1e-6)
        np.testing.assert_allclose(segment.rise_time_s, rise[k], rtol=1e-6)
        np.testing.assert_allclose(model.rake_deg[k], rakes[k], atol=1e-4)
        assert segment.subfault_length_km == segment.subfault_width_km == 2.0
        assert segment.top_depth_km == pytest.approx(0.5, abs=0.002)
    first = model.segments[0]
    # The top edge's middle: the first plane's (ELON, ELAT).
    assert (first.latitude_deg, first.longitude_deg) == pytest.approx((35.0, 140.0), abs=2e-5)
    assert (first.hypocentre_along_strike_km, first.hypocentre_down_dip_km) == pytest.approx(hypocentre, abs=0.002)
    assert model.hypocentre.depth_km == pytest.approx(1.5, abs=0.002)


def test_second_plane_is_placed_by_its_own_header():
    second = read_srf(TWO, CRUST).segments[1]
    assert (second.strike_deg, second.dip_deg) == (90.0, 90.0)
    assert (second.latitude_deg, second.longitude_deg) == pytest.approx((35.01803, 140.02191), abs=2e-5)
    # The hypocentre is on the first plane: 2 km south of the second plane's start, at along 0.
    assert second.hypocentre_along_strike_km == pytest.approx(0.0, abs=0.002)


def edit(path: Path, tmp_path: Path, line: int, old: str, new: str) -> Path:
    lines = path.read_text().splitlines(keepends=True)
    assert old in lines[line - 1], (line, lines[line - 1])
    lines[line - 1] = lines[line - 1].replace(old, new, 1)
    out = tmp_path / path.name
    out.write_text("".join(lines))
    return out


@pytest.mark.parametrize(
    "path, line, old, new, where, words",
    [
        (V1, 1, "1.0", "3.0", "line 1, version", "1.0 or 2.0"),
        (V1, 5, "POINTS 4", "POINTS 5", "line 5, POINTS", "gives 5 points"),
        (V1, 3, "2   2", "3   2", "line 5, POINTS", "hold 6 subfaults"),
        (V1, 12, "0.0   90.0   4.0e10", "0.0   80.0   4.0e10", "line 12, DIP", "one plane"),
        (V1, 12, "4.0e10", "9.0e10", "line 12, AREA", "4e+10"),
        (V1, 12, "34.99099", "34.98099", "line 12, LON/LAT/DEP", "the point"),  # 1.1 km off the grid
        (V1, 9, "35.00901   1.5", "34.99099   3.5", "line 12, LON/LAT/DEP", "line 9"),  # two points on one subfault
        (V1, 6, "0.1", "0.1x", "line 6, DT", "'0.1x'"),
        (V1, 6, "   0.0   0.1", "   0.1", "line 6, LON", "expected 8 values"),  # version 2.0 would need 10
        (V1, 8, "10.0\n", "10.0   5.0   5.0\n", "line 8, slip rate", "six to a line"),
        (V1, 7, "0.0   0\n", "7.0   0\n", "line 7, SLIP3", "opening"),
        (V1, 7, "100.0", "-100.0", "line 7, SLIP1", ">= 0"),
        (V1, 3, "140.00000   35.00000", "140.00000   35.01000", "line 3, ELON/ELAT", "away"),
        (TWO, 5, "2   1", "3   1", "line 7, POINTS", "hold 5 subfaults"),
    ],
)
def test_bad_files_are_refused_naming_line_and_field(tmp_path, path, line, old, new, where, words):
    bad = edit(path, tmp_path, line, old, new)
    with pytest.raises(ScenarioError) as error:
        read_srf(bad, CRUST)
    assert type(error.value).__name__ == "SourceFileError"
    message = str(error.value)
    assert message.startswith(f"{bad}, {where}:"), message
    assert words in message, message


def test_points_must_run_along_strike_first(tmp_path):
    lines = V1.read_text().splitlines(keepends=True)
    swapped = tmp_path / "swapped.srf"
    swapped.write_text("".join(lines[:5] + lines[8:11] + lines[5:8] + lines[11:]))  # the first two points
    with pytest.raises(ScenarioError, match=r"swapped.srf, line 6, LON/LAT/DEP: .* along strike first"):
        read_srf(swapped, CRUST)


def test_a_truncated_file_names_its_last_line(tmp_path):
    lines = V1.read_text().splitlines(keepends=True)
    cut = tmp_path / "cut.srf"
    cut.write_text("".join(lines[:14]))  # the third point's slip rates stop after one line of two
    with pytest.raises(ScenarioError, match=r"cut.srf, line 14, slip rate: the file ends here"):
        read_srf(cut, CRUST)
