"""Rupture distances (temporary home of the spherical version)."""

from __future__ import annotations

import math

import numpy as np

EARTH_RADIUS_KM = 6371.0


def _subfault_centres(scenario) -> np.ndarray:
    """Centres of every subfault as (latitude, longitude, depth_km) rows, on a local flat earth
    around each segment's reference point (good to well under a kilometre over a fault)."""
    rows = []
    for s in scenario.segments:
        strike, dip = math.radians(s.strike_deg), math.radians(s.dip_deg)
        n_dd, n_as = s.slip.shape
        down_dip = (np.arange(n_dd) + 0.5) * s.subfault_width_km
        along = (np.arange(n_as) + 0.5) * s.subfault_length_km - n_as * s.subfault_length_km / 2
        a, d = np.meshgrid(along, down_dip)
        horizontal = d * math.cos(dip)  # down dip points to the right of the strike
        east = a * math.sin(strike) + horizontal * math.cos(strike)
        north = a * math.cos(strike) - horizontal * math.sin(strike)
        km_per_deg = math.pi * EARTH_RADIUS_KM / 180
        lat = s.latitude_deg + north / km_per_deg
        lon = s.longitude_deg + east / (km_per_deg * math.cos(math.radians(s.latitude_deg)))
        depth = s.top_depth_km + d * math.sin(dip)
        rows.append(np.column_stack([lat.ravel(), lon.ravel(), depth.ravel()]))
    return np.concatenate(rows)


def rupture_distance_km(scenario, latitude_deg: np.ndarray, longitude_deg: np.ndarray) -> np.ndarray:
    """Distance from each station to the nearest subfault centre, in km (a rupture distance)."""
    centres = _subfault_centres(scenario)
    latitude = np.radians(np.asarray(latitude_deg, dtype=float)).reshape(-1)
    longitude = np.radians(np.asarray(longitude_deg, dtype=float)).reshape(-1)
    lat2, lon2 = np.radians(centres[:, 0])[None, :], np.radians(centres[:, 1])[None, :]
    depth2 = centres[None, :, 2] ** 2
    distance = np.empty(latitude.shape)
    step = max(1, (1 << 20) // len(centres))  # stations per block: about 8 MB per temporary
    for start in range(0, len(latitude), step):
        lat1 = latitude[start : start + step, None]
        lon1 = longitude[start : start + step, None]
        haversine = np.sin((lat2 - lat1) / 2) ** 2 + np.cos(lat1) * np.cos(lat2) * np.sin((lon2 - lon1) / 2) ** 2
        surface_km = 2 * EARTH_RADIUS_KM * np.arcsin(np.sqrt(haversine))
        distance[start : start + step] = np.sqrt(surface_km**2 + depth2).min(axis=1)
    return distance

