"""FSP slip models read back: slip, rake, times, geometry and hypocentre, and every refusal
naming the file, the line and the field."""

from __future__ import annotations

import math
from pathlib import Path

import numpy as np
import pytest

import brantle
from brantle import geometry
from brantle.errors import ScenarioError
from brantle.sources.fsp import read_fsp
from brantle.sources.moment import total_moment_dyn_cm
from brantle.sources.timing import average_rise_time_s

DATA = Path(__file__).parent / "data"
CRUST = brantle.load_example().velocity_model
BAM, OAXACA, TWO = DATA / "s2003BAMIRA01POIA.fsp", DATA / "s1999OAXACA01HERN.fsp", DATA / "two_segments.fsp"


def data_rows(path: Path) -> list[list[float]]:
    return [[float(v) for v in line.split()] for line in path.read_text().splitlines()
            if line.strip() and not line.lstrip().startswith("%") and len(line.split()) > 5]


@pytest.mark.parametrize(
    "path, shape, size_km, slip_sum_m, strike, dip, top_km, hyp_x_km, hyp_z_km, header_mw",
    [
        (BAM, (4, 5), 5.0, 9.6425, 176.0, 88.0, 0.5, 12.5, 7.5, 6.50),
        (OAXACA, (6, 12), 7.5, 46.0166, 295.0, 50.0, 22.5, 22.5, 22.5, 7.47),
    ],
)
def test_published_models_read_back(path, shape, size_km, slip_sum_m, strike, dip, top_km, hyp_x_km, hyp_z_km, header_mw):
    model = read_fsp(path, CRUST)
    (segment,) = model.segments
    assert segment.slip.shape == shape
    assert segment.subfault_length_km == segment.subfault_width_km == size_km
    assert (segment.strike_deg, segment.dip_deg) == (strike, dip)
    assert segment.top_depth_km == pytest.approx(top_km, abs=0.01)
    assert segment.slip.sum() == pytest.approx(slip_sum_m * 100, rel=1e-5)  # metres to centimetres
    assert model.header_magnitude == header_mw
    # The header's hypocentre (along strike from the segment's start, down dip from its top).
    assert abs(segment.hypocentre_along_strike_km - hyp_x_km) < size_km
    assert abs(segment.hypocentre_down_dip_km - hyp_z_km) < size_km

    # Corners: the file's rows are top-centres, listed along strike first from the top row.
    rows = data_rows(path)
    nz, nx = shape
    lon, lat, depth = geometry.subfault_centres(segment)
    half = size_km / 2
    for r, c in ((0, 0), (0, nx - 1), (nz - 1, 0), (nz - 1, nx - 1)):
        row_lat, row_lon, _, _, row_z, row_slip, row_rake = rows[r * nx + c][:7]
        assert depth[r, c] == pytest.approx(row_z + half * math.sin(math.radians(dip)), abs=0.02)
        # Half a cell down dip, horizontally towards strike + 90°.
        shift = half * math.cos(math.radians(dip))
        east, north = shift * math.cos(math.radians(strike)), -shift * math.sin(math.radians(strike))
        expected_lat = row_lat + north / 111.19
        expected_lon = row_lon + east / (111.19 * math.cos(math.radians(row_lat)))
        assert (lat[r, c] - expected_lat) * 111.19 == pytest.approx(0, abs=0.05 * size_km)  # 4-decimal degrees, flat earth
        assert (lon[r, c] - expected_lon) * 111.19 * math.cos(math.radians(row_lat)) == pytest.approx(0, abs=0.05 * size_km)  # 4-decimal degrees, flat earth
        assert segment.slip[r, c] == pytest.approx(row_slip * 100, rel=1e-6)
        assert model.rake_deg[0][r, c] == pytest.approx(row_rake)


def test_rise_and_rupture_times_are_read_by_column_name():
    # Oaxaca lists RISE before TRUP.
    (segment,) = read_fsp(OAXACA, CRUST).segments
    assert (segment.rise_time_s[0, 0], segment.rupture_time_s[0, 0]) == pytest.approx((1.41, 9.5))
    assert (segment.rise_time_s[-1, -1], segment.rupture_time_s[-1, -1]) == pytest.approx((2.01, 24.7))


def test_missing_times_come_from_the_front_and_the_rise_time_scaling():
    model = read_fsp(BAM, CRUST)
    assert set(model.derived) == {"rupture_time_s", "rise_time_s"}
    (segment,) = model.segments
    times = segment.rupture_time_s
    # The hypocentre (12.5 km along, 7.5 km down) is on the edge of the middle column's second row.
    assert np.unravel_index(np.argmin(times), times.shape) == (1, 2)
    assert times.min() < 0.5 and times.max() < 25.0 / 2 / (0.8 * 2.4)  # never slower than the slowest crust
    slipping = segment.slip > 0
    mean_rise = segment.rise_time_s[slipping].mean()
    assert mean_rise == pytest.approx(average_rise_time_s(total_moment_dyn_cm(model.segments, CRUST)), rel=1e-5)
    assert segment.rise_time_s[np.unravel_index(np.argmax(segment.slip), segment.slip.shape)] == segment.rise_time_s.max()


def test_two_segments_each_placed_from_its_own_block():
    model = read_fsp(TWO, CRUST)
    first, second = model.segments
    assert model.name == "s2020TWOSEG01TEST"
    assert (first.along_strike_count, first.down_dip_count, second.along_strike_count, second.down_dip_count) == (2, 2, 3, 2)
    for segment, (lat, lon) in ((first, (35.0, 140.0)), (second, (35.0414, 140.0164))):  # the blocks' top-centres
        assert segment.latitude_deg == pytest.approx(lat, abs=0.0002)
        assert segment.longitude_deg == pytest.approx(lon, abs=0.0002)
        assert segment.top_depth_km == pytest.approx(1.0, abs=0.01)
    assert (second.strike_deg, second.dip_deg) == (30.0, 60.0)
    # Rakes 170, 180, -170, 180 weighted by slip 1 to 4 m average across ±180°, near -178°.
    assert first.rake_deg == pytest.approx(-178.0, abs=0.1)
    # The second block lists its bottom row first; the grid comes out top row first all the same.
    np.testing.assert_allclose(second.slip, [[50, 60, 70], [80, 90, 0]])
    np.testing.assert_allclose(second.rupture_time_s, [[1.4, 2.1, 2.8], [1.6, 2.2, 2.9]], rtol=1e-6)
    np.testing.assert_allclose(first.rise_time_s, [[1.0, 1.1], [1.2, 1.3]], rtol=1e-6)
    assert (first.hypocentre_along_strike_km, first.hypocentre_down_dip_km) == pytest.approx((3.0, 2.0), abs=0.01)
    assert model.derived == ()


@pytest.mark.parametrize("path, old", [(BAM, "DEP = 8.0"), (OAXACA, "DEP = 39.7")])
def test_hypocentre_from_hypx_and_hypz_lies_on_the_segment(tmp_path, path, old):
    # Without the header's depth the hypocentre is HypX along strike and HypZ down dip on the
    # segment itself: off the plane, the rupture front would start away from the fault.
    given = read_fsp(path, CRUST)
    model = read_fsp(edit(path, tmp_path, 6, old, "DEP = 999"), CRUST)
    (segment,) = model.segments
    h = model.hypocentre
    along, down, off = geometry.segment_frame(segment).plane_coordinates(h.longitude_deg, h.latitude_deg, h.depth_km)
    hyp_x, hyp_z = {BAM: (12.5, 7.5), OAXACA: (22.5, 22.5)}[path]
    assert (float(along), float(down), float(off)) == pytest.approx((hyp_x, hyp_z, 0.0), abs=0.005)
    assert (segment.hypocentre_along_strike_km, segment.hypocentre_down_dip_km) == pytest.approx((hyp_x, hyp_z), abs=0.005)
    assert abs(h.depth_km - given.hypocentre.depth_km) < segment.subfault_width_km  # the header's, within a subfault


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
        (OAXACA, 13, "Nx  =  12", "Nx  =  13", "line 13, Nx", "13"),
        (OAXACA, 42, "Nsbfs = 72", "Nsbfs = 70", "line 42, Nsbfs", "72"),
        (OAXACA, 15, "Nsg =  1", "Nsg =  2", "line 15, Nsg", "blocks"),
        (OAXACA, 14, "Dx  =  7.50", "Dx  =  999", "line 14, Invs Dx", "placeholder"),
        (OAXACA, 52, "0.2941", "0.29x1", "line 52, SLIP", "'0.29x1'"),
        (OAXACA, 52, "0.2941", "-0.2941", "line 52, SLIP", "from 0 to 1000 m"),
        (OAXACA, 52, "0.2941  ", "", "line 52, row", "expected 9 values"),
        (OAXACA, 53, "6.3000", "-99.0", "line 53, TRUP", "placeholder"),
        (OAXACA, 53, "15.8963", "15.9400", "line 53, LAT/LON/Z", "the point"),  # 4.8 km off its place
        (OAXACA, 53, "15.8963  -97.1090", "15.8678  -97.0454", "line 53, LAT/LON/Z", "line 52"),  # a second row 3
        (TWO, 13, "Nsg =  2", "Nsg =  3", "line 13, Nsg", "3"),
        (TWO, 37, "LEN = 6.0", "LEN = 8.0", "line 37, LEN", "3 subfaults"),
    ],
)
def test_bad_files_are_refused_naming_line_and_field(tmp_path, path, line, old, new, where, words):
    bad = edit(path, tmp_path, line, old, new)
    with pytest.raises(ScenarioError) as error:
        read_fsp(bad, CRUST)
    assert type(error.value).__name__ == "SourceFileError"
    message = str(error.value)
    assert message.startswith(f"{bad}, {where}:"), message
    assert words in message


def test_a_file_without_data_is_refused(tmp_path):
    empty = tmp_path / "header_only.fsp"
    empty.write_text("% Loc  : LAT  = 16.0 LON = -97.02 DEP = 39.7\n")
    with pytest.raises(ScenarioError, match="header_only.fsp, columns: no column line"):
        read_fsp(empty, CRUST)
