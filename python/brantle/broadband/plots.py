"""Figures of a merge: for a few stations, the Fourier spectra of the high-frequency,
low-frequency and broadband records with the crossover marked, and the three time series.

Each figure takes ``traces``: three (records, dt_s, start_s) tuples, high-frequency,
low-frequency and broadband, the records shaped (3, n_station, n_time) in cm/s² with the
components east, north, up, their first sample ``start_s`` s after the origin time. Built
without pyplot, so they need no display."""

from __future__ import annotations

from collections.abc import Sequence

import numpy as np

from ..intensity import fourier_amplitude

__all__ = ["plot_broadband_records", "plot_broadband_spectra"]

_LABELS = ("high frequency", "low frequency", "broadband")
_STYLES = ({"color": "C0", "lw": 0.6}, {"color": "C1", "lw": 1.2}, {"color": "k", "lw": 0.6})

Traces = Sequence[tuple[np.ndarray, float, float]]


def _title(name: str, distance_km: float) -> str:
    return f"{name}  {distance_km:.0f} km"


def plot_broadband_spectra(traces: Traces, crossover_hz: float, names: Sequence[str], distances_km: Sequence[float] | np.ndarray):
    """Fourier amplitude of the east component of each station (one panel per station),
    high-frequency, low-frequency and broadband, on log axes, the crossover a dashed line."""
    from matplotlib.figure import Figure

    fig = Figure(figsize=(7, 2.6 * len(names) + 0.6), layout="constrained")
    axes = fig.subplots(len(names), 1, squeeze=False)[:, 0]
    for row, ax in enumerate(axes):
        for (records, dt, _), label, style in zip(traces, _LABELS, _STYLES):
            frequencies, amplitude = fourier_amplitude(records[0, row], dt)
            ax.loglog(frequencies[1:], amplitude[1:], label=label, **style)
        ax.axvline(crossover_hz, color="C3", ls="--", lw=0.8, label=f"crossover {crossover_hz:g} Hz")
        ax.set_xlim(0.05, None)
        ax.set_ylabel("FAS 090 (cm/s)")
        ax.set_title(_title(names[row], distances_km[row]), loc="left", fontsize=9)
        ax.grid(True, which="both", lw=0.3)
    axes[0].legend(fontsize=7, loc="lower left")
    axes[-1].set_xlabel("frequency (Hz)")
    return fig


def plot_broadband_records(traces: Traces, crossover_hz: float, names: Sequence[str], distances_km: Sequence[float] | np.ndarray):
    """East-component acceleration of each station: high-frequency, low-frequency and
    broadband records one above the other on a common time axis after the origin."""
    from matplotlib.figure import Figure

    fig = Figure(figsize=(11, 2.4 * len(names) + 0.6), layout="constrained")
    axes = fig.subplots(len(names), 1, squeeze=False)[:, 0]
    for row, ax in enumerate(axes):
        for offset, ((records, dt, start), label, style) in enumerate(zip(traces, _LABELS, _STYLES)):
            trace = records[0, row]
            scale = float(np.abs(trace).max()) or 1.0
            t = start + np.arange(trace.size) * dt
            ax.plot(t, trace / scale * 0.45 - offset, **style)
            ax.text(1.0, -offset, f" {label}\n peak {scale:.3g} cm/s²", transform=ax.get_yaxis_transform(),
                    va="center", fontsize=7)
        ax.set_yticks([])
        ax.set_xlim(0, traces[2][0].shape[-1] * traces[2][1])
        ax.set_title(_title(names[row], distances_km[row]) + f"   090, crossover {crossover_hz:g} Hz",
                     loc="left", fontsize=9)
    axes[-1].set_xlabel("time after origin (s)")
    return fig
