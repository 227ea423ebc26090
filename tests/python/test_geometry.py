"""Source geometry: the package's subfault centres, frames and rupture distances are the
engine's, to the last bit, and the engine's geodesics and layout agree with the ellipsoid."""

from __future__ import annotations

from types import SimpleNamespace

import numpy as np
import pytest

from brantle import geometry
from brantle.geometry import rupture_distance_km
from brantle.scenario import load_example

WGS84_A_KM = 6378.137
QUARTER_MERIDIAN_KM = 10001.965729  # WGS84, equator to pole


def segment(lat, lon, strike, dip, top_km=2.0, length_km=2.0, width_km=1.5, along=4, down=3):
    return SimpleNamespace(latitude_deg=lat, longitude_deg=lon, strike_deg=strike, dip_deg=dip,
                           top_depth_km=top_km, subfault_length_km=length_km, subfault_width_km=width_km,
                           slip=np.ones((down, along), dtype=np.float32))


SEGMENTS = {
    "vertical strike-slip": segment(35.7827, -120.2854, 320.0, 90.0, 1.0, 2.0, 2.0, 12, 8),
    "shallow thrust, south": segment(-33.4, -71.6, 15.0, 18.0, 5.0, 10.0, 8.0, 6, 4),
    "high latitude": segment(64.0, -21.0, 200.0, 60.0, 0.0, 1.5, 1.5, 5, 7),
    "across the antimeridian": segment(0.0, 179.95, 90.0, 45.0, 2.0, 3.0, 3.0, 4, 3),
}


def stations_around(seg):
    """The origin itself and stations in eight directions from 1 to 300 km."""
    bearings = np.radians(np.arange(0, 360, 45))
    reach_deg = np.array([0.01, 0.3, 2.7])
    lat = seg.latitude_deg + np.outer(reach_deg, np.cos(bearings)).ravel()
    lon = seg.longitude_deg + np.outer(reach_deg, np.sin(bearings)).ravel()
    return np.append(lat, seg.latitude_deg), np.append(lon, seg.longitude_deg)


@pytest.mark.parametrize("seg", SEGMENTS.values(), ids=SEGMENTS.keys())
def test_centres_are_where_the_engine_puts_them(seg):
    lon_c, lat_c, depth = geometry.subfault_centres(seg)
    lat_s, lon_s = (a.astype(np.float32)[:, None, None] for a in stations_around(seg))
    rays = geometry.subfault_rays(seg, lat_s, lon_s)
    horiz, azimuth_deg = geometry.distance_azimuth(lat_c, lon_c, lat_s, lon_s)
    # The engine's rays start at its own centres: equal geodesics to stations all around pin
    # the package's centres to the engine's, bit for bit.
    np.testing.assert_array_equal(horiz, rays.horiz_km)
    np.testing.assert_array_equal(np.sqrt(horiz * horiz + depth * depth), rays.slant_km)
    azimuth_rad = azimuth_deg * np.float32(0.017453292)
    np.testing.assert_array_equal(np.where(azimuth_rad >= np.float32(6.2831855), 0, azimuth_rad), rays.azimuth_rad)
    assert depth.shape == lon_c.shape == (seg.slip.shape)


@pytest.mark.parametrize(
    "points, km, azimuth_deg",
    [
        ((0, 0, 0, 1), WGS84_A_KM * np.pi / 180, 90),  # the equator is a geodesic
        ((0, 10, 0, 9), WGS84_A_KM * np.pi / 180, 270),
        ((0, 0, 90, 0), QUARTER_MERIDIAN_KM, 0),
        ((10, 20, 0, 20), 1105.8548, 180),  # meridian arc from 10 degrees north to the equator
        ((35, -120, 35, -120), 0, 180),  # one point: the solver's azimuth of a null geodesic
    ],
)
def test_geodesics_are_wgs84(points, km, azimuth_deg):
    got_km, got_azimuth = geometry.distance_azimuth(*points)
    assert got_km == pytest.approx(km, rel=1e-6, abs=1e-6)
    assert got_azimuth == pytest.approx(azimuth_deg, abs=1e-4)
    assert got_km.dtype == got_azimuth.dtype == np.float32


@pytest.mark.parametrize(
    "points, km, azimuth_deg",
    [
        ((np.nan, 0, 1, 1), np.nan, np.nan),  # a missing coordinate stays missing
        ((0, 0, 1, np.nan), np.nan, np.nan),
        ((10, 400, 12, 45), *(float(a) for a in geometry.distance_azimuth(10, 40, 12, 45))),  # a turn more
        ((10, -370, 12, -5), *(float(a) for a in geometry.distance_azimuth(10, -10, 12, -5))),
        ((0, 0, 0, 180), 2 * QUARTER_MERIDIAN_KM, 0),  # antipodal on the equator: over the pole
        ((90, 0, 90, 123), 0, None),  # the pole, whatever its longitude
    ],
    ids=["nan latitude", "nan longitude", "longitude beyond 360", "longitude beyond -360", "antipodal", "pole"],
)
def test_geodesics_at_the_edges_of_their_domain(points, km, azimuth_deg):
    got_km, got_azimuth = geometry.distance_azimuth(*points)
    assert got_km == pytest.approx(km, rel=1e-6, abs=1e-3, nan_ok=True)
    if azimuth_deg is not None:
        assert got_azimuth == pytest.approx(azimuth_deg, abs=1e-4, nan_ok=True)


@pytest.mark.parametrize("arrays, shape", [(([], [], [], []), (0,)), ((np.zeros((2, 0)), 0, 0, 0), (2, 0)),
                                           (([10.0, 20.0], 0.0, 10.0, [1.0, 2.0]), (2,))])
def test_geodesics_broadcast_their_inputs(arrays, shape):
    km, azimuth = geometry.distance_azimuth(*arrays)
    assert km.shape == azimuth.shape == shape


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: geometry.distance_azimuth(95.0, 0, 0, 0), "lat1_deg must lie within -90 to 90 degrees; got 95"),
        (lambda: geometry.distance_azimuth([0, -91.0], 0, 0, 0), "lat1_deg .* got -91"),
        (lambda: geometry.distance_azimuth(0, 0, [0.0, 180.0], 0), "lat2_deg .* got 180"),
        (lambda: geometry.distance_azimuth(0, 0, np.inf, 0), "lat2_deg .* got inf"),
        (lambda: geometry.distance_azimuth([1, 2], [1, 2, 3], 0, 0), "shape mismatch"),
        (lambda: geometry.subfault_rays(SEGMENTS["high latitude"], [64.0, 95.0], [0.0, 0.0]),
         "station latitudes .* got 95"),
        (lambda: geometry.subfault_centres(segment(91.0, 0.0, 0.0, 90.0)), "the segment's latitude_deg .* got 91"),
        (lambda: geometry.plane_frame(0.0, -100.0), "the segment's latitude_deg .* got -100"),
    ],
    ids=["lat1", "lat1 in an array", "lat2", "infinite", "unequal lengths", "station", "segment", "plane"],
)
def test_a_latitude_beyond_a_pole_is_refused_not_turned_into_nan(call, message):
    with pytest.raises(ValueError, match=message):
        call()


@pytest.mark.parametrize("lat, east_km, north_km", [(0.0, 111.3195, 110.5743), (60.0, 55.8001, 111.4207)])
def test_frame_scale_is_the_ellipsoids(lat, east_km, north_km):
    # The arcs of a degree along the parallel and northward along the meridian; the frame measures the east step
    # along the geodesic between the two points, which is a little shorter (4e-5 at 60 degrees).
    # A sphere would be off by 0.3 to 0.7 %.
    frame = geometry.segment_frame(segment(lat, 10.0, 0.0, 90.0))
    assert frame.km_per_deg_east == pytest.approx(east_km, rel=1e-4)
    assert frame.km_per_deg_north == pytest.approx(north_km, rel=1e-5)


@pytest.mark.parametrize("strike, dip", [(0.0, 45.0), (135.0, 90.0), (300.0, 10.0)])
def test_corners_outline_the_plane(strike, dip):
    seg = segment(-20.0, 150.0, strike, dip, top_km=3.0, length_km=5.0, width_km=4.0, along=4, down=5)
    corners = geometry.fault_corners(seg)
    length_km, width_km = 20.0, 20.0
    bottom_km = 3 + width_km * np.sin(np.radians(dip))
    np.testing.assert_allclose(corners[:, 2], [3, 3, bottom_km, bottom_km], rtol=1e-6)
    top_km, top_azimuth = geometry.distance_azimuth(corners[0, 1], corners[0, 0], corners[1, 1], corners[1, 0])
    assert top_km == pytest.approx(length_km, rel=1e-3)
    assert top_azimuth == pytest.approx(strike, abs=0.05)
    # The reference point is the middle of the top edge.
    mid_km, _ = geometry.distance_azimuth(seg.latitude_deg, seg.longitude_deg, *corners[:2, 1::-1].mean(axis=0))
    assert mid_km < 1e-3
    # Down dip is to the right of the strike.
    out_km, out_azimuth = geometry.distance_azimuth(corners[0, 1], corners[0, 0], corners[3, 1], corners[3, 0])
    assert out_km == pytest.approx(width_km * np.cos(np.radians(dip)), rel=1e-3, abs=1e-3)
    if dip < 90:
        assert out_azimuth == pytest.approx((strike + 90) % 360, abs=0.05)


@pytest.mark.parametrize("seg", SEGMENTS.values(), ids=SEGMENTS.keys())
def test_plane_coordinates_undo_point(seg):
    # Points over the plane and beyond its edges come back to where they were put, to the
    # float32 rounding of their longitude and latitude (~1 m); off the plane, the third
    # coordinate is the distance along the normal, positive above the plane.
    frame = geometry.segment_frame(seg)
    along = np.linspace(-0.5, 1.5, 9) * float(frame.length_km)
    down_dip = np.linspace(0.0, 1.2, 7)[:, None] * float(frame.width_km)
    lon, lat, depth = frame.point(along[None, :], down_dip)
    back_along, back_down, off = frame.plane_coordinates(lon, lat, depth)
    np.testing.assert_allclose(back_along, np.broadcast_to(along, back_along.shape), atol=3e-3)
    np.testing.assert_allclose(back_down, np.broadcast_to(down_dip, back_down.shape), atol=3e-3)
    np.testing.assert_allclose(off, 0.0, atol=3e-3)
    _, _, lifted = frame.plane_coordinates(lon, lat, depth - 1.0)  # 1 km straight up
    np.testing.assert_allclose(lifted, float(frame.cos_dip), atol=3e-3)
    # Off the plane too, point and plane_coordinates undo each other.
    off_km = np.linspace(-2.0, 2.0, 9)[None, :]
    lon, lat, depth = frame.point(along[None, :], down_dip, off_km)
    back = frame.plane_coordinates(lon, lat, depth)
    for got, put in zip(back, (along[None, :], down_dip, off_km)):
        np.testing.assert_allclose(got, np.broadcast_to(put, got.shape), atol=3e-3)


@pytest.mark.parametrize("seg", SEGMENTS.values(), ids=SEGMENTS.keys())
def test_a_plane_frame_lays_out_a_segment_before_it_is_built(seg):
    # A frame through a segment's reference point, with its strike, dip and top depth, is the
    # segment's own frame with distances along strike counted from that point instead of the
    # edge's start: it places points exactly where the segment's frame does.
    own = geometry.segment_frame(seg)
    frame = geometry.plane_frame(seg.longitude_deg, seg.latitude_deg, seg.strike_deg, seg.dip_deg, seg.top_depth_km)
    assert (frame.length_km, frame.width_km, frame.along_strike_offset_km) == (0.0, 0.0, 0.0)
    along = np.linspace(0.0, float(own.length_km), 5, dtype=np.float32)[None, :]
    down_dip = np.linspace(0.0, float(own.width_km), 4)[:, None]
    for got, expected in zip(frame.point(along - own.along_strike_offset_km, down_dip), own.point(along, down_dip)):
        np.testing.assert_array_equal(got, expected)
    lat0 = seg.latitude_deg
    # Its scale is the engine's at its latitude, to the bit.
    level = geometry.segment_frame(segment(lat0, 0.0, 0.0, 90.0))
    assert (frame.km_per_deg_east, frame.km_per_deg_north) == (level.km_per_deg_east, level.km_per_deg_north)
    east, north = np.meshgrid(np.linspace(-50.0, 50.0, 5), np.linspace(-30.0, 30.0, 3))
    np.testing.assert_allclose(frame.to_km(*frame.to_lonlat(east, north)), (east, north), atol=3e-3)


@pytest.fixture(scope="module")
def example():
    return load_example()


def test_rupture_distance_above_a_subfault_is_its_depth(example):
    lon, lat, depth = geometry.subfault_centres(example.segments[1])
    far = (np.float32(36.5), np.float32(-119.0))
    distance = rupture_distance_km(example, [lat[0, 3], far[0]], [lon[0, 3], far[1]])
    assert distance[0] == depth[0, 3]  # straight down to the top row of the second segment
    assert distance[1] == min(geometry.subfault_rays(s, *far).slant_km.min() for s in example.segments)
    assert distance.dtype == np.float64


def test_rupture_distance_does_not_depend_on_blocking(example, monkeypatch):
    lat = np.linspace(35.0, 37.0, 23)
    lon = np.linspace(-121.5, -119.0, 23)
    whole = rupture_distance_km(example, lat, lon)
    monkeypatch.setattr(geometry, "_BLOCK_ENTRIES", 7 * 96)  # 7 stations per block on a 96-subfault segment
    np.testing.assert_array_equal(rupture_distance_km(example, lat, lon), whole)
    assert rupture_distance_km(example, [], []).shape == (0,)


def test_rupture_distance_needs_paired_coordinates(example):
    with pytest.raises(ValueError, match="need one longitude per latitude; got 2 latitudes and 1 longitudes"):
        rupture_distance_km(example, [35.0, 36.0], [-120.0])
    with pytest.raises(ValueError, match="station latitudes must lie within -90 to 90 degrees; got 135"):
        rupture_distance_km(example, [35.0, 135.0], [-120.0, -120.0])


def test_rupture_distance_of_a_station_without_a_position_is_nan(example):
    distance = rupture_distance_km(example, [35.8, np.nan], [-120.3, -120.3])
    assert np.isfinite(distance[0]) and np.isnan(distance[1])



SEGMENT_TUPLE = (-120.0, 35.0, 2, 3, 1.0, 1.0, 0.0, 90.0, 0.0)  # six subfaults


def f32(n):
    return np.zeros(n, np.float32)


def read_only(n):
    array = f32(n)
    array.flags.writeable = False
    return array


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda g: g.subfault_rays(SEGMENT_TUPLE, np.zeros(1), np.zeros(1), *[f32(6)] * 4), TypeError,
         "latitude_deg must be a float32 array"),
        (lambda g: g.subfault_rays(SEGMENT_TUPLE, f32(2), f32(2), *[f32(6)] * 4), ValueError,
         "one entry per station and subfault"),
        (lambda g: g.subfault_rays(SEGMENT_TUPLE, f32(1), f32(2), *[f32(6)] * 4), ValueError,
         "one entry per station and subfault"),
        (lambda g: g.distance_azimuth(*[f32(2)] * 5, f32(1)), ValueError, "arrays of one length"),
        (lambda g: g.distance_azimuth(*[f32(1)] * 5, read_only(1)), ValueError, "read-only"),
        (lambda g: g.segment_frame(SEGMENT_TUPLE[:2] + (0,) + SEGMENT_TUPLE[3:]), ValueError, "at least one subfault"),
    ],
    ids=["dtype", "outputs too short", "unpaired stations", "unequal lengths", "read-only output", "empty grid"],
)
def test_the_extension_never_writes_past_its_outputs(call, error, message):
    with pytest.raises(error, match=message):
        call(geometry._geometry)
