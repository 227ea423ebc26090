"""Measures of single traces: peaks, velocity, Arias intensity, significant duration, Fourier
amplitude."""

from __future__ import annotations

import math

import numpy as np

from .checks import check_dt, check_number, check_traces

#: Acceleration of gravity in m/s², for Arias intensity and for PSA in g.
G_M_S2 = 9.81


# ---------------------------------------------------------------------------------------------
# Peaks, rotation, integration


def pga(records_cm_s2: np.ndarray) -> np.ndarray:
    """Peak ground acceleration per component and station, in the records' unit (cm/s²).

    Parameters
    ----------
    records_cm_s2 : array, shape (..., n_time)
        Acceleration time series; the peak is taken over the last axis.

    Returns
    -------
    array, shape (...)
        The largest absolute sample (no interpolation between samples).
    """
    return np.abs(check_traces(records_cm_s2)).max(axis=-1)


def velocity(records_cm_s2: np.ndarray, dt_s: float) -> np.ndarray:
    """Ground velocity in cm/s from acceleration in cm/s², same shape (time last).

    Trapezoid integration from rest, then a linear baseline ``v_end * t / t_end`` is removed so
    the velocity ends at zero.

    Why this way: the trapezoid rule integrates exactly the piecewise-linear acceleration between
    samples (the same interpolation the oscillator uses) and starts from rest, as the ground does;
    integrating in the frequency domain instead treats the record as periodic and takes out the
    mean velocity, which distorts a one-sided pulse. The ground is at rest again after any
    earthquake, so a velocity left at the end of the record is an acceleration offset (a constant
    offset c makes a drift c·t); the linear baseline removes exactly such an offset.
    """
    dt = check_dt(dt_s)
    a = check_traces(records_cm_s2)
    v = np.zeros_like(a)
    np.cumsum((a[..., 1:] + a[..., :-1]) * (0.5 * dt), axis=-1, out=v[..., 1:])
    ramp = np.linspace(0.0, 1.0, a.shape[-1])
    return v - v[..., -1:] * ramp


def pgv(records_cm_s2: np.ndarray, dt_s: float) -> np.ndarray:
    """Peak ground velocity in cm/s per trace (time last) of acceleration in cm/s²; see :func:`velocity`."""
    return np.abs(velocity(records_cm_s2, dt_s)).max(axis=-1)


# ---------------------------------------------------------------------------------------------
# Energy and duration


def _cumulative_arias(records_cm_s2: np.ndarray, dt_s: float) -> np.ndarray:
    """π/(2g)·∫₀ᵗ a² dt in m/s at every sample, by the trapezoid rule on a² (a in m/s²)."""
    a2 = (records_cm_s2 / 100.0) ** 2
    cumulative = np.zeros_like(a2)
    np.cumsum((a2[..., 1:] + a2[..., :-1]) * (0.5 * dt_s), axis=-1, out=cumulative[..., 1:])
    return cumulative * (math.pi / (2 * G_M_S2))


def arias_intensity(records_cm_s2: np.ndarray, dt_s: float) -> np.ndarray:
    """Arias intensity π/(2g)·∫a²dt in m/s, per trace (time last) of acceleration in cm/s²;
    g = :data:`G_M_S2` m/s²."""
    dt = check_dt(dt_s)
    return _cumulative_arias(check_traces(records_cm_s2), dt)[..., -1].copy()  # not a view holding every sample


def _husid_energy(traces: np.ndarray, dt_s: float) -> np.ndarray:
    """The cumulative Arias intensity of each row of ``traces`` (m, n), up to a factor per row:
    a row whose energy underflows to zero or overflows (peaks below about 1e-150 or above 1e150
    cm/s²) is taken divided by its peak, since only the ratios to the total matter here."""
    with np.errstate(over="ignore", invalid="ignore"):
        cumulative = _cumulative_arias(traces, dt_s)
    total = cumulative[:, -1]
    normal = (total >= np.finfo(np.float64).tiny) & np.isfinite(total)
    if not normal.all():
        lost = ~normal & (traces != 0).any(axis=1)  # a silent row stays at zero: it has no duration
        rows = traces[lost]
        cumulative[lost] = _cumulative_arias(rows / np.abs(rows).max(axis=1, keepdims=True), dt_s)
    return cumulative


def significant_duration(
    records_cm_s2: np.ndarray, dt_s: float, start: float = 0.05, end: float = 0.95
) -> np.ndarray:
    """Time in s between the Arias intensity reaching ``start`` and ``end`` of its total, per
    trace (time last); crossing times are interpolated linearly between samples.

    A trace with no motion at all (zero Arias intensity) has no such duration: NaN.
    """
    dt = check_dt(dt_s)
    start = check_number(start, "start", "a fraction of the Arias intensity")
    end = check_number(end, "end", "a fraction of the Arias intensity")
    if not 0 <= start < end <= 1:
        raise ValueError(f"need 0 <= start < end <= 1; got start={start}, end={end}")
    traces = check_traces(records_cm_s2)
    batch = traces.shape[:-1]
    flat = _husid_energy(traces.reshape(-1, traces.shape[-1]), dt)
    total = flat[:, -1:]
    with np.errstate(invalid="ignore", divide="ignore"):
        husid = flat / total  # normalised, non-decreasing from 0 to 1
    times = np.empty((flat.shape[0], 2))
    for column, level in enumerate((start, end)):
        # First sample at or above the level, and the linear crossing within the step before it.
        i = np.clip((husid < level).sum(axis=1), 1, flat.shape[1] - 1)
        rows = np.arange(flat.shape[0])
        lo, hi = husid[rows, i - 1], husid[rows, i]
        with np.errstate(invalid="ignore", divide="ignore"):
            fraction = np.where(hi > lo, (level - lo) / (hi - lo), 0.0)
        times[:, column] = (i - 1 + np.clip(fraction, 0.0, 1.0)) * dt
    duration = times[:, 1] - times[:, 0]
    duration[total[:, 0] <= 0] = np.nan
    return duration.reshape(batch)


def fourier_amplitude(records_cm_s2: np.ndarray, dt_s: float) -> tuple[np.ndarray, np.ndarray]:
    """Fourier amplitude spectrum |A(f)| = |Σ a e^{-2πift}·dt| in cm/s, per trace (time last).

    Returns
    -------
    frequencies_hz : array, shape (n_frequency,)
        0 to the Nyquist frequency.
    amplitude_cm_s : array, shape (..., n_frequency)
    """
    dt = check_dt(dt_s)
    traces = check_traces(records_cm_s2)
    return np.fft.rfftfreq(traces.shape[-1], dt), np.abs(np.fft.rfft(traces, axis=-1)) * dt

