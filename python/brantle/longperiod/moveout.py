"""Travel time of the direct S wave in a flat layered crust, to move a Green's function computed
at a nearby depth and distance onto a point source's own.

A Green's function is computed once per (depth, distance) bin and shared by every point source
in that bin. Without a correction, a source up to half a bin away radiates with the bin's
travel time: at 1 km bins, up to 0.14 s early or late at 3.5 km/s, which scatters the phases of
a finely sampled rupture as much as the grid it replaces. The shared trace is delayed instead by
T(r, z) - T(r_bin, z_bin), the difference of the direct up-going S travel times (the ray that
carries most of the energy below 1 Hz near the fault; far away the direct S grazes at the
slowness of the fastest layer above the source, close to that of Lg): exact for that arrival,
and wrong only by (p' - p)·δr for arrivals of another slowness p'.

Ray theory in flat layers (e.g. Aki and Richards, 2002, Quantitative Seismology, eqs. 9.33 and
9.34): a ray of horizontal slowness p crosses a layer of thickness h and speed v over
x = h p v / sqrt(1 - p² v²) in a time t = h / (v sqrt(1 - p² v²)).
"""

from __future__ import annotations

import numpy as np

__all__ = ["direct_s_time"]

_BISECTIONS = 60


def _partial_thicknesses(thickness_km: np.ndarray, depth_km: np.ndarray) -> np.ndarray:
    """(n, layers): the part of each layer between the surface and each depth."""
    tops = np.concatenate([[0.0], np.cumsum(thickness_km)[:-1]])
    bottoms = np.concatenate([np.cumsum(thickness_km)[:-1], [np.inf]])
    z = np.asarray(depth_km, dtype=np.float64)[:, None]
    return np.clip(np.minimum(z, bottoms[None, :]) - tops[None, :], 0.0, None)


def direct_s_time(thickness_km: np.ndarray, vs_km_s: np.ndarray, depth_km: np.ndarray,
                  distance_km: np.ndarray) -> np.ndarray:
    """Travel time (s) of the direct up-going S ray from a source at ``depth_km`` to a receiver
    at the surface ``distance_km`` away, in flat layers (the last one a half-space); arrays are
    broadcast together."""
    depth, distance = np.broadcast_arrays(np.asarray(depth_km, np.float64), np.asarray(distance_km, np.float64))
    shape = depth.shape
    depth, distance = depth.ravel(), distance.ravel()
    h = _partial_thicknesses(np.asarray(thickness_km, np.float64), depth)
    v = np.asarray(vs_km_s, np.float64)[None, :]
    crossed = h > 0
    v_max = np.where(crossed, v, 0.0).max(axis=1)
    low, high = np.zeros(depth.size), np.ones(depth.size)  # q = p · v_max, the ray's offset grows with q
    for _ in range(_BISECTIONS):
        q = 0.5 * (low + high)
        pv = (q / v_max)[:, None] * v
        x = np.sum(np.where(crossed, h * pv / np.sqrt(np.clip(1.0 - pv * pv, 1e-300, None)), 0.0), axis=1)
        short = x < distance
        low, high = np.where(short, q, low), np.where(short, high, q)
    pv = (0.5 * (low + high) / v_max)[:, None] * v
    t = np.sum(np.where(crossed, h / (v * np.sqrt(np.clip(1.0 - pv * pv, 1e-300, None))), 0.0), axis=1)
    return t.reshape(shape)
