"""RotD: the percentile over rotation angles of the peak of a rotated horizontal pair.

Rotated to angle θ, a horizontal pair (x(t), y(t)) reads x cos θ + y sin θ, so its peak over
time is the support function, in direction θ, of the point set ±(x(t), y(t)): only vertices of
that set's convex hull can hold it. The peak search therefore drops, exactly and with a few
passes over the samples, every sample that lies inside a polygon spanned by a few of the
samples themselves, and rotates the handful left (the hull's vertices and some near the hull)
to every angle. The peaks are then the very numbers a rotation of every sample gives.
"""

from __future__ import annotations

import numpy as np

from .checks import check_traces

#: Rotation angles of RotD measures, in degrees.
ROTATION_ANGLES_DEG = np.arange(180)
_COS, _SIN = np.cos(np.radians(ROTATION_ANGLES_DEG)), np.sin(np.radians(ROTATION_ANGLES_DEG))

_PEAK_BUDGET = 1 << 16  # rotated samples held at once (512 KiB) when many samples remain

# Directions 0°, 45°, 90°, 135° as (x, y) weights, counter-clockwise: the samples farthest along
# them and their mirror images span the polygon, and x, x + y, y, x - y cost one addition at most.
_POLYGON_DIRECTIONS = np.array([[1.0, 0.0], [1.0, 1.0], [0.0, 1.0], [-1.0, 1.0]])


def _rotated_peaks(x: np.ndarray, y: np.ndarray, cos: np.ndarray, sin: np.ndarray) -> np.ndarray:
    """max over samples of |x cos θ + y sin θ| for each row and angle: (m, k) -> (m, n_angle),
    in blocks of samples so memory stays bounded."""
    m, k = x.shape
    peaks = np.zeros((m, cos.size))
    block = max(1, _PEAK_BUDGET // max(1, m * cos.size))
    for start in range(0, k, block):
        xs, ys = x[:, start : start + block, None], y[:, start : start + block, None]
        np.maximum(peaks, np.abs(xs * cos + ys * sin).max(axis=1), out=peaks)
    return peaks


def _hull_candidates(x: np.ndarray, y: np.ndarray) -> np.ndarray:
    """Indices of the samples of one pair (x, y), 1-D, that can hold the rotated peak at some angle.

    The sample farthest along each of four directions, and its mirror image, span a symmetric
    octagon (some corners may coincide) inside the hull of ±(x, y). A sample inside it projects
    below one of its corners at every angle, so only the corners and the samples beyond one of
    its edges remain. The edge from corner a to the next corner b, counter-clockwise, has the
    outward normal n = (b_y - a_y, a_x - b_x); a sample p lies beyond it, or beyond its mirror
    image, when |p·n| > a·n. Samples within the octagon's inscribed circle are set aside first.
    """
    corners = np.empty(4, dtype=np.intp)
    for k, along in enumerate((x, x + y, y, y - x)):  # along _POLYGON_DIRECTIONS, unnormalised
        i, j = int(along.argmax()), int(along.argmin())
        corners[k] = i if along[i] >= -along[j] else j
    ax, ay = x[corners], y[corners]
    flip = ax * _POLYGON_DIRECTIONS[:, 0] + ay * _POLYGON_DIRECTIONS[:, 1] < 0
    ax, ay = np.where(flip, -ax, ax), np.where(flip, -ay, ay)  # the corner on the direction's side
    bx, by = np.append(ax[1:], -ax[0]), np.append(ay[1:], -ay[0])  # the next corner, then the mirror
    nx, ny = by - ay, ax - bx
    offset = ax * nx + ay * ny
    length = np.hypot(nx, ny)
    edges = np.flatnonzero(length > 0)  # a corner that holds two directions holds the angles between
    if edges.size == 0:
        return corners
    inscribed = max(0.0, float((offset[edges] / length[edges]).min()))
    r2 = x * x
    r2 += y * y
    near = np.flatnonzero(r2 > inscribed * inscribed)
    xs, ys = x[near], y[near]
    beyond = np.zeros(near.size, dtype=bool)
    for e in edges:
        beyond |= np.abs(xs * nx[e] + ys * ny[e]) > offset[e]
    return np.union1d(near[beyond], corners)


def rotd_peaks(x: np.ndarray, y: np.ndarray) -> np.ndarray:
    """Peak of the rotated series at every angle of :data:`ROTATION_ANGLES_DEG`: (m, n) -> (m, 180).

    Exact: each row's samples that can hold a peak (:func:`_hull_candidates`) are rotated to
    every angle, the same arithmetic as rotating every sample."""
    m = x.shape[0]
    peaks = np.empty((m, ROTATION_ANGLES_DEG.size))
    for row in range(m):
        keep = _hull_candidates(x[row], y[row])
        peaks[row] = _rotated_peaks(x[row, keep][None], y[row, keep][None], _COS, _SIN)[0]
    return peaks


def rotd(horizontal: np.ndarray, percentile: float = 50.0) -> np.ndarray:
    """RotD of a horizontal pair: the percentile over angles 0..179° of the rotated series' peak.

    Parameters
    ----------
    horizontal : array, shape (2, ..., n_time)
        East and north time series (any unit; the result has the same unit).
    percentile : float
        50 gives RotD50 (the median; with 180 angles, the mean of the 90th and 91st peak),
        100 gives RotD100 (the largest peak over angles).

    Returns
    -------
    array, shape (...)
    """
    pair = check_traces(horizontal)
    if pair.ndim < 2 or pair.shape[0] != 2:
        raise ValueError(f"rotd takes the two horizontal components along the first axis; got shape {pair.shape}")
    if not 0 <= percentile <= 100:
        raise ValueError(f"percentile must be in [0, 100]; got {percentile}")
    batch = pair.shape[1:-1]
    x = pair[0].reshape(-1, pair.shape[-1])
    y = pair[1].reshape(-1, pair.shape[-1])
    if x.shape[0] == 0:
        return np.zeros(batch)
    return np.percentile(rotd_peaks(x, y), percentile, axis=1).reshape(batch)
