"""Rupture and rise times for sources that do not give them.

Rupture times are first arrivals of a rupture front that starts at the hypocentre and runs at a
fixed fraction of the local shear velocity (the β of the layer holding each subfault centre, by
the same layer choice as the moment, except that a point in the air layer on top of the crust
takes the rock's below). They are shortest paths through a graph whose nodes are the
subfault centres of all segments and the hypocentre, linked to every node within 2.3 subfault
sizes (neighbours, diagonals and knight's moves, which keeps the path length within about 3 % of
the straight line); an edge of length d between speeds v1 and v2 takes d·(1/v1 + 1/v2)/2. Across
a gap between segments that no edge bridges, the front jumps along the shortest link to a reached
subfault, at the same speeds.

Rise times follow Somerville et al. (1999), whose average rise time grows as the cube root of the
moment, T_R = 2.03e-9 · M0^(1/3) s (M0 in dyne·cm), spread over the fault as the square root of
the slip (as in Graves and Pitarka, 2010): τ_i = T_R · sqrt(s_i) / mean(sqrt(s)) over the slipping
subfaults, so the average stays T_R. Subfaults without slip get 0.

References: Somerville, P. et al. (1999), Characterizing crustal earthquake slip models for the
prediction of strong ground motion, Seismol. Res. Lett. 70, 59-80. Graves, R. W. and Pitarka, A.
(2010), Broadband ground-motion simulation using a hybrid approach, Bull. Seismol. Soc. Am. 100,
2095-2123.
"""

from __future__ import annotations

import math
from collections.abc import Sequence

import numpy as np

from ..errors import SourceError
from ..geometry import SegmentFrame, plane_frame, subfault_centres
from ..model import Hypocentre, SegmentData, VelocityModelData
from .moment import crust_layers, shear_velocity_km_s

__all__ = ["average_rise_time_s", "rise_times_s", "rupture_times_s"]

NEIGHBOUR_RADIUS = 2.3  # subfault sizes
#: Shear velocity (km/s) at or below which a layer is air (no soil is this slow): the thin layer
#: the engine tops the crust with, or a model's own.
AIR_MAX_VS_KM_S = 0.01


def centres_km(segments: Sequence[SegmentData], frame: SegmentFrame) -> list[np.ndarray]:
    """Subfault centres of each segment as (n, 3) arrays of east, north (km from the frame's
    origin) and depth in km."""
    out = []
    for s in segments:
        lon, lat, depth = subfault_centres(s)
        east, north = frame.to_km(lon.ravel(), lat.ravel())
        out.append(np.column_stack([east, north, depth.ravel().astype(float)]))
    return out


def front_shear_velocity_km_s(velocity_model: VelocityModelData, depth_km: np.ndarray) -> np.ndarray:
    """The shear velocity the rupture front runs at at each depth: the layer's, by the layer choice
    of the moment, but never the air's. A point within the air layer (a hypocentre within 0.1 m of
    the surface) takes the rock's below: at the air's 0.5 m/s the front would take minutes to
    leave it, and every rupture time would start that late."""
    vs = shear_velocity_km_s(velocity_model, depth_km)
    every = crust_layers(velocity_model).vsh_km_s
    rock = every[every > AIR_MAX_VS_KM_S]
    return np.where(vs > AIR_MAX_VS_KM_S, vs, rock[0]) if rock.size else vs


def rupture_times_s(
    segments: Sequence[SegmentData],
    hypocentre: Hypocentre,
    velocity_model: VelocityModelData,
    rupture_velocity_fraction: float,
) -> list[np.ndarray]:
    """First-arrival time (s) of the rupture front at every subfault centre, one grid per
    segment, for a front from the hypocentre at ``rupture_velocity_fraction`` × local β."""
    from scipy.spatial import cKDTree  # scipy is optional (extra "sources"): imported when used

    if not (math.isfinite(rupture_velocity_fraction) and rupture_velocity_fraction > 0):  # 0 or NaN never arrives
        raise SourceError(f"rupture_velocity_fraction: expected a positive, finite fraction of the shear velocity, "
                          f"got {rupture_velocity_fraction!r}")
    frame = plane_frame(hypocentre.longitude_deg, hypocentre.latitude_deg)
    parts = centres_km(segments, frame)
    # The frame's origin is the hypocentre rounded to single precision: place it exactly.
    east, north = frame.to_km(hypocentre.longitude_deg, hypocentre.latitude_deg)
    nodes = np.vstack([np.array([[float(east), float(north), hypocentre.depth_km]])] + parts)
    speed = rupture_velocity_fraction * front_shear_velocity_km_s(velocity_model, np.clip(nodes[:, 2], 0.0, None))
    slowness = 1.0 / speed
    size = max(max(s.subfault_length_km, s.subfault_width_km) for s in segments)
    pairs = cKDTree(nodes).query_pairs(NEIGHBOUR_RADIUS * size, output_type="ndarray")
    times = shortest_times(nodes, slowness, pairs)
    while not np.all(np.isfinite(times)):
        reached = np.flatnonzero(np.isfinite(times))
        unreached = np.flatnonzero(~np.isfinite(times))
        gap, nearest = cKDTree(nodes[reached]).query(nodes[unreached])
        k = int(np.argmin(gap))
        pairs = np.vstack([pairs, [[reached[nearest[k]], unreached[k]]]])
        times = shortest_times(nodes, slowness, pairs)
    grids, offset = [], 1
    for s in segments:
        n = s.along_strike_count * s.down_dip_count
        grids.append(times[offset : offset + n].reshape(s.down_dip_count, s.along_strike_count).astype(np.float32))
        offset += n
    return grids


def shortest_times(nodes: np.ndarray, slowness: np.ndarray, pairs: np.ndarray) -> np.ndarray:
    if len(pairs) == 0:
        times = np.full(len(nodes), np.inf)
        times[0] = 0.0
        return times
    from scipy.sparse import coo_matrix  # optional, as above
    from scipy.sparse.csgraph import dijkstra

    i, j = pairs[:, 0], pairs[:, 1]
    # A zero-length edge (a hypocentre on a centre) must still count as an edge.
    cost = np.maximum(np.linalg.norm(nodes[i] - nodes[j], axis=1) * 0.5 * (slowness[i] + slowness[j]), 1e-12)
    graph = coo_matrix((cost, (i, j)), shape=(len(nodes), len(nodes))).tocsr()
    return dijkstra(graph, directed=False, indices=0)


def average_rise_time_s(moment_dyn_cm: float) -> float:
    """Average rise time of Somerville et al. (1999): 2.03e-9 · M0^(1/3), M0 in dyne·cm."""
    return 2.03e-9 * moment_dyn_cm ** (1.0 / 3.0)


def rise_times_s(slips_cm: Sequence[np.ndarray], moment_dyn_cm: float) -> list[np.ndarray]:
    """Rise time of every subfault (one grid per segment): the average rise time for the moment,
    distributed as the square root of the slip."""
    roots = [np.sqrt(np.clip(np.asarray(s, dtype=float), 0.0, None)) for s in slips_cm]
    slipping = np.concatenate([r[r > 0] for r in roots])
    mean_root = slipping.mean() if slipping.size else 1.0
    average = average_rise_time_s(moment_dyn_cm)
    return [(average * r / mean_root).astype(np.float32) for r in roots]
