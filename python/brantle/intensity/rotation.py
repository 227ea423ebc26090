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

from .. import _response
from .checks import check_percentile, check_traces

#: Rotation angles of RotD measures, in degrees.
ROTATION_ANGLES_DEG = np.arange(180)
_COS, _SIN = np.cos(np.radians(ROTATION_ANGLES_DEG)), np.sin(np.radians(ROTATION_ANGLES_DEG))


def rotd_peaks(x: np.ndarray, y: np.ndarray) -> np.ndarray:
    """Peak of the rotated series at every angle of :data:`ROTATION_ANGLES_DEG`: (m, n) -> (m, 180).

    Exact: each row's samples that can hold a peak (the corners of the octagon spanned by the
    samples farthest along 0°, 45°, 90° and 135°, and the samples beyond its edges) are rotated
    to every angle, the same arithmetic as rotating every sample. The search runs compiled,
    without the interpreter lock."""
    x = np.ascontiguousarray(x, dtype=np.float64)
    y = np.ascontiguousarray(y, dtype=np.float64)
    if x.ndim != 2 or x.shape != y.shape:
        raise ValueError(f"rotd_peaks takes x and y of one shape (m, n); got {x.shape} and {y.shape}")
    peaks = np.zeros((x.shape[0], ROTATION_ANGLES_DEG.size))
    if x.size:
        _response.rotd_peaks(x, y, _COS, _SIN, peaks, x.shape[1])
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
    percentile = check_percentile(percentile)
    batch = pair.shape[1:-1]
    x = pair[0].reshape(-1, pair.shape[-1])
    y = pair[1].reshape(-1, pair.shape[-1])
    if x.shape[0] == 0:
        return np.zeros(batch)
    return np.percentile(rotd_peaks(x, y), percentile, axis=1).reshape(batch)
