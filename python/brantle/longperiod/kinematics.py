"""Slower and longer slip near the surface.

Dynamic models and kinematic inversions agree that ruptures slow down in the shallow crust,
where stress and strength are low and the rock weak (velocity strengthening), and that slip
lasts longer there. Graves and Pitarka (2010, BSSA 100, 2095-2123, eqs. 3-5) build this into
their kinematic sources: the rupture speed is 0.8 β below 8 km and 0.7 × 0.8 β above 5 km
(linear in depth between), and the rise time is twice as long above 5 km (linear back to one
between 5 and 8 km). A front that runs at the deep speed all the way up radiates the shallow
slip coherently over the whole fault length, a source that looks supershear at the surface.

The scenario's rupture times stand for its own front. The delay added here is what slowing that
front near the surface costs: first arrivals of the front are computed twice over the subfault
centres from the hypocentre, once with the local slowness of the given times (|∇t|) and once
with that slowness divided by the depth factor above, and the difference, zero wherever the
front never crossed the shallow part, is added to the given times. A front the scenario
computed at a fixed fraction of β thus becomes, to the graph's 3 % accuracy, the front of
Graves and Pitarka (2010).
"""

from __future__ import annotations

import numpy as np

from ..distances import scenario_rupture
from ..geometry import plane_frame, subfault_centres
from ..sources.timing import NEIGHBOUR_RADIUS, centres_km, shortest_times

__all__ = ["SHALLOW_DEPTHS_KM", "mean_kept", "shallow_factor", "shallow_rise_times_s", "shallow_rupture_times_s"]

# Graves and Pitarka (2010, BSSA 100, eqs. 3-5): their depth band and shallow factors, used as published.
SHALLOW_DEPTHS_KM = (5.0, 8.0)  # fully shallow above the first, fully deep below the second
RUPTURE_SPEED_FACTOR = 0.7  # the front's speed above 5 km, as a fraction of its deep speed
RISE_TIME_FACTOR = 2.0  # the rise time above 5 km, as a multiple of the deep one


def shallow_factor(depth_km, shallow_value: float) -> np.ndarray:
    """``shallow_value`` above 5 km, 1 below 8 km, linear in depth between."""
    top, bottom = SHALLOW_DEPTHS_KM
    w = np.clip((np.asarray(depth_km, np.float64) - top) / (bottom - top), 0.0, 1.0)
    return shallow_value + (1.0 - shallow_value) * w


def _hypocentre(scenario):
    lon, lat, depth = scenario_rupture(scenario).hypocentre
    return float(lon), float(lat), float(depth)


def shallow_rupture_times_s(scenario) -> list[np.ndarray]:
    """The segments' rupture times with the shallow slowdown's delay added (see the module)."""
    lon, lat, depth = _hypocentre(scenario)
    frame = plane_frame(lon, lat)
    parts = centres_km(scenario.segments, frame)
    east, north = frame.to_km(lon, lat)
    nodes = np.vstack([np.array([[float(east), float(north), depth]])] + parts)
    slowness = []
    for segment in scenario.segments:
        t = np.asarray(segment.rupture_time_s, np.float64)
        grads = []
        for axis, step in ((0, float(segment.subfault_width_km)), (1, float(segment.subfault_length_km))):
            grads.append(np.gradient(t, step, axis=axis) if t.shape[axis] > 1 else np.zeros_like(t))
        slowness.append(np.hypot(*grads).ravel())
    s = np.concatenate(slowness)
    positive = s[s > 0]
    s = np.where(s > 0, s, positive.min() if positive.size else 1.0)  # the hypocentre's own cell
    nearest = int(np.argmin(np.linalg.norm(nodes[1:] - nodes[0], axis=1)))
    s = np.concatenate([[s[nearest]], s])
    size = max(max(g.subfault_length_km, g.subfault_width_km) for g in scenario.segments)
    from scipy.spatial import cKDTree  # scipy is optional: imported when used

    pairs = cKDTree(nodes).query_pairs(NEIGHBOUR_RADIUS * size, output_type="ndarray")
    before = shortest_times(nodes, s, pairs)
    after = shortest_times(nodes, s / shallow_factor(nodes[:, 2], RUPTURE_SPEED_FACTOR), pairs)
    delay = np.where(np.isfinite(before) & np.isfinite(after), np.clip(after - before, 0.0, None), 0.0)
    grids, offset = [], 1
    for segment in scenario.segments:
        n = segment.slip.size
        grids.append(np.asarray(segment.rupture_time_s, np.float64) + delay[offset : offset + n].reshape(segment.slip.shape))
        offset += n
    return grids


def shallow_rise_times_s(scenario, keep_mean: bool = False) -> list[np.ndarray]:
    """The segments' rise times, twice as long above 5 km (see the module). With ``keep_mean``
    all of them are then scaled by one factor so that their mean over the slipping subfaults
    is the given one's: the shallow factor moves rise time up the fault without lengthening
    the source as a whole (see :func:`mean_kept`)."""
    longer = [np.asarray(s.rise_time_s, np.float64) * shallow_factor(subfault_centres(s)[2], RISE_TIME_FACTOR)
              for s in scenario.segments]
    return mean_kept(scenario, longer) if keep_mean else longer


def mean_kept(scenario, rise_grids: list[np.ndarray]) -> list[np.ndarray]:
    """``rise_grids`` scaled by one factor so that their mean over the subfaults with slip is
    the mean of the scenario's own rise times there.

    A fault's average rise time is an empirical quantity: Somerville et al. (1999, SRL 70,
    59-80) measured it over whole inverted faults, shallow parts included, and it is what the
    rupture generator gives a fault (``brantle.sources.timing``). As we read Graves and
    Pitarka (2010, BSSA 100, 2095-2123; from memory, to be checked against the paper), they set
    the constant of their rise times, shallow factor included, so that the fault's average is
    that empirical one: the factor redistributes rise time with depth. Doubling the shallow rise
    times on top of an average already set lengthens the whole source instead, by as much as
    half on faults that reach the surface."""
    slipping = [np.asarray(s.slip) > 0 for s in scenario.segments]
    given = np.concatenate([np.asarray(s.rise_time_s, np.float64)[m] for s, m in zip(scenario.segments, slipping)])
    scaled = np.concatenate([g[m] for g, m in zip(rise_grids, slipping)])
    if given.size == 0 or not np.sum(scaled) > 0:
        return rise_grids
    factor = float(np.mean(given)) / float(np.mean(scaled))
    return [g * factor for g in rise_grids]
