"""Values no earthquake has. Beyond them a slip-model file is corrupt or in another unit, and its
numbers would overflow the single-precision grids. The deepest earthquakes are near 700 km, the
largest slips near 50 m, and the longest ruptures last minutes. Each limit is (low, high, what
a message says was expected)."""

from __future__ import annotations

__all__ = ["DEPTH_KM", "LATITUDE", "LONGITUDE", "TIME_S", "Limit", "angle", "distance_km", "size_km"]

Limit = tuple[float, float, str]

LATITUDE: Limit = (-90.0, 90.0, "a latitude from -90 to 90 degrees")
LONGITUDE: Limit = (-180.0, 360.0, "a longitude from -180 to 360 degrees")
DEPTH_KM: Limit = (-100.0, 1000.0, "a depth from -100 to 1000 km")
TIME_S: Limit = (0.0, 1e4, "a time from 0 to 10000 s")


def angle(what: str) -> Limit:
    """A strike, dip or rake: within a turn either way."""
    return (-360.0, 360.0, f"a {what} from -360 to 360 degrees")


def size_km(what: str) -> Limit:
    """A subfault's length or width."""
    return (0.0, 1000.0, f"a subfault {what} above 0 and at most 1000 km")


def distance_km() -> Limit:
    """A distance on the fault plane."""
    return (-1e4, 1e4, "a distance from -10000 to 10000 km")
