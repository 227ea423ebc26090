"""Distance metrics of stations from a finite rupture, against closed-form cases."""

from __future__ import annotations

import math

import numpy as np
import pytest
from obspy.geodetics import gps2dist_azimuth

from brantle import distances
from brantle.distances import DISTANCE_COLUMNS, rupture_distances, scenario_distances, scenario_rupture
from brantle.geometry import rupture_distance_km
from brantle.scenario import load_example

EPICENTRE = (-120.3, 35.8)


def to_lonlat(x_km, y_km):
    """Invert the projection about EPICENTRE by Newton's method: (x east, y north) km -> lon, lat."""
    x, y = np.atleast_1d(np.asarray(x_km, float)), np.atleast_1d(np.asarray(y_km, float))
    lon = EPICENTRE[0] + x / 90.0
    lat = EPICENTRE[1] + y / 111.0
    h = 1e-6
    for _ in range(8):
        p = distances._project(*EPICENTRE, lon, lat)
        dlon = (distances._project(*EPICENTRE, lon + h, lat) - p) / h
        dlat = (distances._project(*EPICENTRE, lon, lat + h) - p) / h
        rx, ry = x - p[..., 0], y - p[..., 1]
        det = dlon[..., 0] * dlat[..., 1] - dlat[..., 0] * dlon[..., 1]
        lon = lon + (rx * dlat[..., 1] - ry * dlat[..., 0]) / det
        lat = lat + (ry * dlon[..., 0] - rx * dlon[..., 1]) / det
    return lon, lat


def rotate(x, y, strike_deg):
    """Local coordinates (x across strike to the right, y along strike) to east, north."""
    s, c = math.sin(math.radians(strike_deg)), math.cos(math.radians(strike_deg))
    return x * c + y * s, -x * s + y * c


def plane(trace_km, dip_deg, top_km, width_km, strike_deg=0.0):
    """Corners of a segment from its top trace in local coordinates ((x0, y0), (x1, y1))."""
    (x0, y0), (x1, y1) = trace_km
    along = math.atan2(x1 - x0, y1 - y0)
    hd = width_km * math.cos(math.radians(dip_deg))
    dx, dy = hd * math.cos(along), -hd * math.sin(along)  # down dip, to the right of the trace
    xs = np.array([x0, x1, x1 + dx, x0 + dx])
    ys = np.array([y0, y1, y1 + dy, y0 + dy])
    depth = top_km + np.array([0, 0, 1, 1]) * width_km * math.sin(math.radians(dip_deg))
    lon, lat = to_lonlat(*rotate(xs, ys, strike_deg))
    return np.column_stack([lon, lat, depth])


def metrics(corners, stations_km, hypo_depth_km=8.0, strike_deg=0.0):
    xs, ys = np.array(stations_km, float).T
    lon, lat = to_lonlat(*rotate(xs, ys, strike_deg))
    return rupture_distances(corners, (*EPICENTRE, hypo_depth_km), lon, lat)


def check(table, expected):
    for name, values in expected.items():
        np.testing.assert_allclose(table[name], values, atol=2e-5, err_msg=name)


TOP, WIDTH = 2.0, 10.0
COS30, SIN30 = math.cos(math.radians(30)), 0.5


@pytest.mark.parametrize("strike_deg", [0.0, 135.0, 320.0])
@pytest.mark.parametrize(
    "dip, station, rrup, rjb, rx, ry0",
    [
        # vertical fault, trace (0, -10) -> (0, 10): beside it, on either side, beyond each end
        (90, (5, 3), math.hypot(5, TOP), 5, 5, 0),
        (90, (-5, 3), math.hypot(5, TOP), 5, -5, 0),
        (90, (3, 15), math.hypot(3, 5, TOP), math.hypot(3, 5), 3, 5),
        (90, (0, -14), math.hypot(4, TOP), 4, 0, 4),
        # dip 30 to the right: above the plane on the hanging wall, the perpendicular distance
        (30, (4, 0), 4 * SIN30 + TOP * COS30, 0, 4, 0),
        # hanging wall beyond the bottom edge: the distance to the bottom edge
        (30, (15, 0), math.hypot(15 - WIDTH * COS30, TOP + WIDTH * SIN30), 15 - WIDTH * COS30, 15, 0),
        # footwall: the top edge is nearest
        (30, (-6, 0), math.hypot(6, TOP), 6, -6, 0),
        # hanging wall beyond the end
        (30, (4, 13), math.hypot(4 * SIN30 + TOP * COS30, 3), 3, 4, 3),
    ],
)
def test_single_segment_closed_form(strike_deg, dip, station, rrup, rjb, rx, ry0):
    corners = [plane(((0, -10), (0, 10)), dip, TOP, WIDTH, strike_deg)]
    table = metrics(corners, [station], strike_deg=strike_deg)
    check(table, {"rrup_km": rrup, "rjb_km": rjb, "rx_km": rx, "ry0_km": ry0})


def test_hypocentral_epicentral_distance_and_azimuths():
    corners = [plane(((0, -10), (0, 10)), 90, TOP, WIDTH)]
    # due north, east, south, west of the epicentre
    table = metrics(corners, [(0, 30), (30, 0), (0, -30), (-30, 0)], hypo_depth_km=8.0)
    check(table, {"repi_km": 30, "rhypo_km": math.hypot(30, 8)})
    np.testing.assert_allclose(table["azimuth_deg"], [0, 90, 180, 270], atol=1e-6)
    # the back-azimuth is taken at the station: opposite, up to the meridians' convergence
    convergence = 30 / 6371 * math.tan(math.radians(35.8))  # radians, east-west only
    np.testing.assert_allclose((table["back_azimuth_deg"] - [180, 270, 0, 90] + 180) % 360 - 180,
                               [0, math.degrees(convergence), 0, -math.degrees(convergence)], atol=2e-3)


def test_projection_matches_the_ellipsoidal_geodesic():
    rng = np.random.default_rng(7)
    for lat0 in (0.0, 35.8, -62.0):
        lat = lat0 + rng.uniform(-2.5, 2.5, 40)
        lon = 20 + rng.uniform(-3, 3, 40)
        arc, azimuth = distances._arc_and_azimuth(np.float64(20), np.float64(lat0), lon, lat)
        for k in range(lat.size):
            metres, az, _ = gps2dist_azimuth(lat0, 20, lat[k], lon[k])
            assert arc[k] == pytest.approx(metres / 1000, rel=1e-6)
            assert (math.degrees(azimuth[k]) - az + 180) % 360 - 180 == pytest.approx(0, abs=1e-3)


STATIONS_KM = [(x, y) for x in (-30, -7, -0.5, 0.5, 4, 12, 40) for y in (-40, -12, -3, 0, 6, 19, 27, 55)]


@pytest.mark.parametrize("dip", [90, 50])
def test_collinear_segments_equal_one_segment(dip):
    whole = [plane(((0, -10), (0, 20)), dip, TOP, WIDTH)]
    parts = [plane(((0, -10), (0, 4)), dip, TOP, WIDTH), plane(((0, 4), (0, 20)), dip, TOP, WIDTH)]
    a, b = metrics(whole, STATIONS_KM), metrics(parts, STATIONS_KM)
    for name in DISTANCE_COLUMNS:
        np.testing.assert_allclose(b[name], a[name], atol=1e-5, err_msg=name)


def test_kinked_trace_beyond_and_beside_the_ends():
    # Trace north for 10 km, then north-east for 10 km: a vertical two-segment fault.
    bend = (10 / math.sqrt(2), 10 + 10 / math.sqrt(2))
    corners = [plane(((0, 0), (0, 10)), 90, TOP, WIDTH), plane(((0, 10), bend), 90, TOP, WIDTH)]
    beyond_start = [(0, -e) for e in (2, 5, 20)]
    beyond_end = [(bend[0] + e / math.sqrt(2), bend[1] + e / math.sqrt(2)) for e in (2, 5, 20)]
    beside = [(3, 5), (-3, 5), (-2, 10), (bend[0] + 2, bend[1] - 2)]
    table = metrics(corners, beyond_start + beyond_end + beside)
    ends = np.array([2, 5, 20, 2, 5, 20], float)
    # Rjb and Rrup are exact: the nearest end of the trace
    np.testing.assert_allclose(table["rjb_km"][:6], ends, atol=1e-5)
    np.testing.assert_allclose(table["rrup_km"][:6], np.hypot(ends, TOP), atol=1e-5)
    # Ry0 off the ends follows the distance, 0 beside the trace; GC2 blends in the other
    # segment's along-strike coordinate, which shortens it here by about 16 %
    np.testing.assert_allclose(table["ry0_km"][:6], ends, rtol=0.2)
    assert (np.diff(table["ry0_km"][:3]) > 0).all() and (np.diff(table["ry0_km"][3:6]) > 0).all()
    np.testing.assert_array_equal(table["ry0_km"][6:], 0)
    # Rx: positive right of the strike, on whichever segment the station faces
    assert table["rx_km"][6] > 0 and table["rx_km"][7] < 0 and table["rx_km"][8] < 0 and table["rx_km"][9] > 0


def test_chunks_give_the_same_table(monkeypatch):
    corners = [plane(((0, 0), (0, 10)), 60, TOP, WIDTH), plane(((0, 10), (4, 20)), 60, TOP, WIDTH)]
    whole = metrics(corners, STATIONS_KM)
    monkeypatch.setattr(distances, "_ELEMENT_BUDGET", 6)  # three stations per block
    np.testing.assert_array_equal(metrics(corners, STATIONS_KM), whole)


@pytest.mark.parametrize(
    "corners, hypocentre, lon, lat, message",
    [
        ([np.zeros((3, 3))], (0, 0, 5), [0.1], [0.1], "corners must be a finite"),
        ([], (0, 0, 5), [0.1], [0.1], "at least one segment"),
        ([np.zeros((4, 3))], (0, 0), [0.1], [0.1], "hypocentre must be"),
        ([np.zeros((4, 3))], (0, 0, 5), [0.1, 0.2], [0.1], "one longitude per latitude"),
        ([np.zeros((4, 3))], (0, 0, 5), [0.1], [91.0], "within ±90"),
        # A top edge of no length has no strike: Rx and Ry0 came out NaN, with no error.
        ([np.array([[0, 0, 0], [0, 0, 0], [0.05, 0, 10], [0.05, 0, 10]], float)], (0, 0, 5), [0.1], [0.1],
         "segment 1: its top edge starts where it ends"),
    ],
)
def test_bad_input(corners, hypocentre, lon, lat, message):
    with pytest.raises(ValueError, match=message):
        rupture_distances(corners, hypocentre, lon, lat)


def shifted(corners, d_lon):
    out = corners.copy()
    out[:, 0] = (out[:, 0] + d_lon + 180.0) % 360.0 - 180.0
    return out


@pytest.mark.parametrize("d_lon", [180.0, 179.97, 360.0])
def test_metrics_do_not_depend_on_where_the_longitudes_wrap(d_lon):
    """The same dipping fault and stations moved across the antimeridian (the fault straddling
    it, longitudes wrapping from 180 to -180), or written 360° further: the same metrics."""
    corners = plane(((0, -10), (0, 10)), 50, TOP, WIDTH, strike_deg=80.0)
    lon, lat = to_lonlat(*rotate(*np.array([(-7.0, 3.0), (12.0, -40.0), (0.5, 0.0), (4.0, 55.0)]).T, 80.0))
    here = rupture_distances([corners], (*EPICENTRE, 8.0), lon, lat)
    moved_lon = lon + d_lon if d_lon == 360.0 else (lon + d_lon + 180.0) % 360.0 - 180.0
    epicentre = (EPICENTRE[0] + d_lon + 180.0) % 360.0 - 180.0
    there = rupture_distances([shifted(corners, d_lon)], (epicentre, EPICENTRE[1], 8.0), moved_lon, lat)
    for name in DISTANCE_COLUMNS:
        angle = name.endswith("_deg")
        difference = (there[name] - here[name] + 180) % 360 - 180 if angle else there[name] - here[name]
        np.testing.assert_allclose(difference, 0.0, atol=1e-6, err_msg=name)


@pytest.mark.parametrize("longitude_deg", [0.0, 360.0, -360.0])
def test_azimuths_are_below_360(longitude_deg):
    """A station due north of an epicentre on the prime meridian, its longitude written in any
    turn: azimuth 0, never 360 (the remainder of a rounding error below zero)."""
    corners = np.array([[0, -0.05, 0], [0, 0.05, 0], [0, 0.05, 10], [0, -0.05, 10]], float)
    table = rupture_distances([corners], (0.0, 0.0, 8.0), [longitude_deg], [30.0])
    assert table["azimuth_deg"][0] == pytest.approx(0.0, abs=1e-9)
    assert table["back_azimuth_deg"][0] == pytest.approx(180.0)


def test_station_positions_refuse_a_name_given_twice():
    import dataclasses

    scenario = load_example()
    first, second = scenario.stations[:2]
    twice = dataclasses.replace(scenario, stations=(first, dataclasses.replace(second, name=first.name)))
    with pytest.raises(ValueError, match=f"^the scenario names two stations {first.name!r}; expected"):
        distances.station_positions(twice, [first.name])


@pytest.mark.parametrize("given", ["longitude_deg", "latitude_deg"])
def test_scenario_distances_need_both_coordinates_or_neither(given):
    # With one of them left out, the other was ignored and the scenario's own stations measured.
    with pytest.raises(ValueError, match=f"^{given} was given without .*_deg; give both for other positions, or "
                       "neither for the scenario's stations$"):
        scenario_distances(load_example(), **{given: np.array([-120.0, -120.1])})


def test_example_scenario_rupture():
    scenario = load_example()
    corners, hypocentre = scenario_rupture(scenario)
    assert len(corners) == 2
    # the northern segment starts where the southern one ends (to within the rounding of the
    # reference points, four decimals of a degree, some 10 m each)
    gap = rupture_distances([corners[0]], (*corners[1][0, :2], 0.0), [corners[0][1, 0]], [corners[0][1, 1]])
    assert gap["repi_km"][0] < 0.05
    # the hypocentre lies on the southern segment, 10 km down dip of a 1 km deep top edge
    assert hypocentre[2] == pytest.approx(11.0)
    table = scenario_distances(scenario)
    lon = np.array([s.longitude_deg for s in scenario.stations])
    lat = np.array([s.latitude_deg for s in scenario.stations])
    # the nearest subfault centre is at most half a subfault's diagonal farther than the plane
    # (that distance is on a sphere: 0.3 % allowed for the ellipsoid)
    centres = rupture_distance_km(scenario, lat, lon)
    assert (table["rrup_km"] <= centres * 1.003).all()
    assert (table["rrup_km"] >= (centres - math.sqrt(2)) / 1.003).all()
    assert (table["rjb_km"] <= table["rrup_km"]).all() and (table["rrup_km"] <= table["rhypo_km"] + 1e-9).all()
