"""The engine's subfault geometry, for the package's own use (brantle.geometry wraps it)."""

import numpy as np

# (lon, lat, n_along_strike, n_down_dip, subfault_length_km, subfault_width_km, strike_deg, dip_deg, top_depth_km)
SegmentValues = tuple[float, float, int, int, float, float, float, float, float]

def segment_frame(segment: SegmentValues, /) -> tuple[float, float, float, float, float, float, float]: ...
# (lat1_deg, lon1_deg, lat2_deg, lon2_deg, km, azimuth_deg): float32 arrays of one size; the
# last two are filled.
def distance_azimuth(*arrays: np.ndarray) -> None: ...
def subfault_rays(
    segment: SegmentValues, latitude_deg: np.ndarray, longitude_deg: np.ndarray, *rays: np.ndarray
) -> None: ...
