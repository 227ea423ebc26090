"""Figures of a run: the records of chosen stations beside peak acceleration against distance
(``records.png`` of every run); and of intensity measures: PSA spectra and Fourier amplitude
spectra of chosen stations, and any measure of the intensity table against distance.

Every function returns a :class:`matplotlib.figure.Figure` built without pyplot, so nothing
depends on a display or on a global backend, and figures can be made from worker threads; save
one with ``figure.savefig("name.png")`` (rendered by Agg).
"""

from __future__ import annotations

import operator
from collections.abc import Sequence
from typing import TYPE_CHECKING, Any

import numpy as np

from .figure_render import save_figure  # noqa: F401  (where the package's figures are saved)

if TYPE_CHECKING:
    from matplotlib.figure import Figure

    from .intensity import IntensityMeasures

# matplotlib, and scipy behind the intensity measures, are optional: they are imported by the
# functions that need them, so the records figure needs no scipy and importing this module
# needs neither.

__all__ = ["konno_ohmachi", "plot_fourier_spectra", "plot_measure_vs_distance", "plot_psa", "plot_records"]

COMPONENTS = ("090", "000", "UP")
G_CM_S2 = 981.0
_COMPONENT_TITLES = ("090 (east)", "000 (north)", "vertical")

#: Axis labels of the distance columns of the intensity table.
DISTANCE_LABELS = {
    "distance_km": "Distance to the nearest subfault centre (km)",
    "rrup_km": "Rupture distance Rrup (km)",
    "rjb_km": "Joyner-Boore distance Rjb (km)",
    "rx_km": "Rx, positive on the hanging wall (km)",
    "ry0_km": "Ry0 (km)",
    "rhypo_km": "Hypocentral distance (km)",
    "repi_km": "Epicentral distance (km)",
}
_QUANTITIES = {"pga": "PGA", "pgv": "PGV", "arias": "Arias intensity", "d5_95": "5-95 % significant duration"}
_WHICH = {"e": "east", "n": "north", "z": "vertical", "h": "larger horizontal", "rotd50": "RotD50"}
_UNITS = {"cm_s2": "cm/s²", "cm_s": "cm/s", "m_s": "m/s", "s": "s", "g": "g"}

#: Bandwidth of the Konno-Ohmachi smoothing of Fourier spectra.
KONNO_OHMACHI_B = 40.0
_SMOOTHED_POINTS = 240  # log-spaced centre frequencies of a smoothed spectrum


def pick_near_middle_far(distance_km: np.ndarray) -> list[int]:
    """Indices of the nearest, a middle and the farthest station (fewer when they coincide),
    the first of equal distances taken."""
    order = np.argsort(np.asarray(distance_km), kind="stable")
    chosen = [order[0], order[len(order) // 2], order[-1]] if len(order) >= 3 else list(order)
    return [int(k) for k in dict.fromkeys(chosen)]


#: Points a figure draws one by one; beyond, it draws medians and percentiles in bins, so its
#: cost is bounded whatever the count of stations.
MAX_POINTS = 5000
DISTANCE_BINS = 24  # bins of log distance of a binned figure


def scatter_or_binned(ax: Any, x: Any, y: Any, *, color: Any, label: str, max_points: int = MAX_POINTS,
                      **style: Any) -> Any:
    """``ax.scatter(x, y, ...)`` of at most ``max_points`` points; beyond, the median of ``y``
    in :data:`DISTANCE_BINS` bins of log10(``x``) (``x`` > 0: distances) with its 16th to 84th percentiles shaded."""
    x = np.asarray(x, dtype=float)
    y = np.asarray(y, dtype=float)
    if x.size <= max_points:
        return ax.scatter(x, y, color=color, label=label, **style)
    ok = np.isfinite(x) & np.isfinite(y) & (x > 0)
    if not ok.any():
        return None
    lx, values = np.log10(x[ok]), y[ok]
    edges = np.linspace(lx.min(), lx.max() + 1e-9, DISTANCE_BINS + 1)
    which = np.clip(np.digitize(lx, edges) - 1, 0, DISTANCE_BINS - 1)
    filled = [b for b in range(DISTANCE_BINS) if np.any(which == b)]
    centre = 10 ** ((edges[filled] + edges[np.array(filled) + 1]) / 2)
    q = np.array([np.percentile(values[which == b], [16, 50, 84]) for b in filled])
    ax.fill_between(centre, q[:, 0], q[:, 2], color=color, alpha=0.15)
    return ax.plot(centre, q[:, 1], "o-", color=color, ms=3, lw=1.2,
                   label=f"{label}: median, 16th-84th percentiles ({int(ok.sum())} points binned)")


def measure_label(column: str) -> str:
    """An axis label with the measure's name and unit for a column of the intensity table
    (``pga_rotd50_cm_s2`` -> ``PGA, RotD50 (cm/s²)``); other names are returned unchanged."""
    if column in DISTANCE_LABELS:
        return DISTANCE_LABELS[column]
    if column.startswith("psa_rotd50_") and column.endswith("s_g"):
        return f"PSA({column[len('psa_rotd50_'):-3]} s), RotD50, 5 % damping (g)"
    for key, name in _QUANTITIES.items():
        if column.startswith(key + "_"):
            rest = column[len(key) + 1 :]
            which, _, unit = rest.partition("_")
            if which in _WHICH and unit in _UNITS:
                return f"{name}, {_WHICH[which]} ({_UNITS[unit]})"
    return column


def drawn_positive(ax, axis: str = "x") -> bool:
    """Whether anything drawn on ``ax``, or on an axes sharing its ``axis``, has a positive,
    finite coordinate along that axis: what a log axis can place."""
    shared = ax.get_shared_x_axes() if axis == "x" else ax.get_shared_y_axes()
    for sibling in shared.get_siblings(ax):
        smallest = sibling.dataLim.minposx if axis == "x" else sibling.dataLim.minposy
        if np.isfinite(smallest) and smallest > 0:
            return True
    return False


def readable_log_axis(ax, axis: str = "x") -> None:
    """Log-axis ticks that do not overlap: 1-2-3-5-7 labels within about a decade, 1-2-5 over up
    to three decades, decades only beyond, written as plain numbers (0.01, 0.2, 5, 100). Call
    it once the data are drawn: it reads the axis limits."""
    import math

    from matplotlib.ticker import LogLocator, NullFormatter, StrMethodFormatter

    autoscaled = ax.get_autoscalex_on() if axis == "x" else ax.get_autoscaley_on()
    if autoscaled and not drawn_positive(ax, axis):
        # Nothing positive to place (every value zero or left out): without limits of its own
        # the axis keeps a linear default reaching below zero, where no log tick can go.
        (ax.set_xlim if axis == "x" else ax.set_ylim)(1.0, 10.0)
    low, high = ax.get_xlim() if axis == "x" else ax.get_ylim()
    decades = math.log10(max(high, 1e-300) / max(low, 1e-300)) if low > 0 else 10
    subs = (1.0, 2.0, 3.0, 5.0, 7.0) if decades <= 1.2 else (1.0, 2.0, 5.0) if decades <= 3 else (1.0,)
    target = ax.xaxis if axis == "x" else ax.yaxis
    target.set_major_locator(LogLocator(base=10, subs=subs, numticks=12))
    target.set_major_formatter(StrMethodFormatter("{x:g}"))  # a formatter a figure can be pickled with
    # Unlabelled minor ticks at 2..9 show the scale; each tick is a costly artist, so only these.
    target.set_minor_locator(LogLocator(base=10, subs=tuple(float(k) for k in range(2, 10)), numticks=12))
    target.set_minor_formatter(NullFormatter())


def konno_ohmachi(frequencies_hz: np.ndarray, amplitude: np.ndarray, centres_hz: np.ndarray,
                  bandwidth: float = KONNO_OHMACHI_B) -> np.ndarray:
    """Konno-Ohmachi smoothing of spectra (frequency last) at the centre frequencies: the
    weighted mean with the window W(f) = [sin(b·log10(f/fc)) / (b·log10(f/fc))]⁴, of constant
    width on a log-frequency axis (W = 1 at fc; frequencies at or below 0 get no weight).

    Reference: Konno, K. and Ohmachi, T. (1998), Ground-motion characteristics estimated from
    spectral ratio between horizontal and vertical components of microtremor, BSSA 88, 228-241.
    """
    f = np.asarray(frequencies_hz, dtype=float)
    centres = np.asarray(centres_hz, dtype=float).reshape(-1)
    bad = ~(np.isfinite(centres) & (centres > 0))  # log10(f/fc) has no value at fc <= 0
    if bad.any():
        raise ValueError(f"centre frequencies must be positive and finite in Hz; got {centres[bad][:5].tolist()}")
    amplitude = np.asarray(amplitude, dtype=float)
    out = np.empty(amplitude.shape[:-1] + (centres.size,))
    # Centres per block: the window matrix and its half-dozen temporaries stay near 4 MiB each,
    # so a figure does not raise the run's peak memory.
    step = max(1, (1 << 19) // max(1, f.size))
    for start in range(0, centres.size, step):
        block = centres[start : start + step]
        with np.errstate(divide="ignore", invalid="ignore"):
            x = bandwidth * np.log10(f[None, :] / block[:, None])
            window = np.where(x == 0, 1.0, (np.sin(x) / x) ** 4)
        window = np.where((f[None, :] > 0) & np.isfinite(window), window, 0.0)
        out[..., start : start + step] = amplitude @ (window / window.sum(axis=1, keepdims=True)).T
    return out


def _station_indices(stations: Sequence[int | str] | int | str, names: Sequence[str] | None, n_station: int) -> list[int]:
    """Indices of ``stations``, given as indices or, with ``names``, as station names."""
    names = list(names) if names is not None else None
    if names is not None and len(names) != n_station:
        raise ValueError(f"need one name per station: {n_station} stations, {len(names)} names")
    if isinstance(stations, (str, int, np.integer)):  # one station, not a sequence of them
        stations = [stations]
    indices = []
    for station in stations:
        if isinstance(station, str):
            if names is None or station not in names:
                raise ValueError(f"no station named {station!r}" + ("" if names else " (no names were given)"))
            if names.count(station) > 1:
                raise ValueError(f"{names.count(station)} stations are named {station!r}: choose one by its index")
            indices.append(names.index(station))
        else:
            index = _whole_index(station)
            if not -n_station <= index < n_station:
                raise ValueError(f"station index {index} out of range for {n_station} stations")
            indices.append(index % n_station)
    if not indices:
        raise ValueError("choose at least one station")
    return indices


def _whole_index(station: object) -> int:
    """A station index given as a whole number (int(1.7) would quietly pick station 1)."""
    try:
        if isinstance(station, (bool, np.bool_)):
            raise TypeError
        return operator.index(station)  # type: ignore[arg-type]
    except TypeError:
        raise ValueError(f"stations are chosen by whole-number index or by name; got {station!r}") from None


def plain_text(text: str) -> str:
    """``text`` as matplotlib should show it: a pair of dollar signs would start mathtext, so
    a station named ``x_$y$`` would be drawn as x with an italic subscript y."""
    return str(text).replace("$", r"\$")


def _label(index: int, names: Sequence[str] | None, values: Any = None) -> str:
    """A station's legend entry; one whose ``values`` hold nothing positive, which log axes
    cannot place (a record without motion), says it is not drawn."""
    label = plain_text(names[index]) if names is not None else f"station {index}"
    if values is not None and not _any_positive(values):
        label += " (zero: not drawn)"
    return label


def _any_positive(values: Any) -> bool:
    values = np.asarray(values, dtype=float)
    return bool(np.any(np.isfinite(values) & (values > 0)))


def plot_psa(
    measures: IntensityMeasures, stations: Sequence[int | str] | int | str, names: Sequence[str] | None = None
) -> Figure:
    """RotD50 PSA (g) against period (s) on log axes, one line per chosen station, drawn from
    the shortest period to the longest whatever the order of the measures' periods.

    ``stations`` are indices into the measures or, with ``names``, station names (one station
    may be given alone).
    """
    from matplotlib.figure import Figure

    chosen = _station_indices(stations, names, measures.n_station)
    figure = Figure(figsize=(6.4, 4.8), layout="constrained")
    ax = figure.add_subplot()
    order = np.argsort(measures.periods_s, kind="stable")  # a line through the periods in their order
    for index in chosen:
        psa_g = np.asarray(measures.psa_rotd50_g[index])[order]
        ax.plot(np.asarray(measures.periods_s)[order], psa_g, marker=".", label=_label(index, names, psa_g))
    ax.set_xscale("log")
    ax.set_yscale("log")
    readable_log_axis(ax, "x")
    readable_log_axis(ax, "y")
    ax.set_xlabel("Oscillator period (s)")
    ax.set_ylabel(f"PSA, RotD50, {measures.damping:.0%} damping (g)")
    ax.grid(True, which="both", lw=0.3)
    ax.legend(fontsize="small")
    return figure


def plot_fourier_spectra(
    records_cm_s2: np.ndarray, dt_s: float, stations: Sequence[int | str] | int | str, names: Sequence[str] | None = None
) -> Figure:
    """Fourier amplitude spectra (cm/s) against frequency (Hz) on log axes: one panel per
    component, one line per chosen station. ``records_cm_s2`` is shaped (3, n_station, n_time)."""
    from matplotlib.figure import Figure

    from .intensity import fourier_amplitude

    records = np.asarray(records_cm_s2)
    if records.ndim != 3 or records.shape[0] != 3:
        raise ValueError(f"records must be shaped (3, n_station, n_time); got shape {records.shape}")
    chosen = _station_indices(stations, names, records.shape[1])
    frequencies_hz, amplitude = fourier_amplitude(records[:, chosen], dt_s)
    # Smoothed on a log-spaced grid up to Nyquist, from where the window's main lobe
    # (fc·10^(±π/b)) spans a few frequency bins: below, it would pick out single bins.
    df = frequencies_hz[1] - frequencies_hz[0] if frequencies_hz.size > 1 else 1.0
    lowest = max(frequencies_hz[1] if frequencies_hz.size > 1 else df, 3 * df / (10 ** (np.pi / KONNO_OHMACHI_B) - 1))
    centres = np.geomspace(lowest, frequencies_hz[-1], _SMOOTHED_POINTS) if frequencies_hz[-1] > lowest else frequencies_hz[-1:]
    smoothed = konno_ohmachi(frequencies_hz, amplitude, centres)
    figure = Figure(figsize=(11, 3.8), layout="constrained")
    axes = figure.subplots(1, 3, sharey=True)
    for c, ax in enumerate(axes):
        for j, index in enumerate(chosen):
            # The zero-frequency bin has no place on a log axis; the raw spectrum pale beneath.
            ax.plot(frequencies_hz[1:], amplitude[c, j, 1:], lw=0.4, alpha=0.3, color=f"C{j % 10}")
            ax.plot(centres, smoothed[c, j], lw=1.4, color=f"C{j % 10}",
                    label=_label(index, names, amplitude[:, j, 1:]))
        ax.set_xscale("log")
        ax.set_yscale("log")
        readable_log_axis(ax, "x")
        ax.set_title(_COMPONENT_TITLES[c])
        ax.set_xlabel("Frequency (Hz)")
        ax.grid(True, which="both", lw=0.3)
    axes[0].set_ylabel("Fourier amplitude (cm/s)")
    axes[0].legend(fontsize="small", title=f"Konno-Ohmachi smoothed, b = {KONNO_OHMACHI_B:g}; raw pale")
    return figure


def plot_measure_vs_distance(table: np.ndarray, column: str, distance: str = "distance_km") -> Figure:
    """One column of :func:`brantle.intensity.intensity_table` against one of its distance
    columns (``distance_km``, or a metric such as ``rrup_km``), on log axes. Stations whose
    value or distance is not positive and finite cannot be drawn on log axes; the title says
    how many were left out."""
    if table.dtype.names is None or distance not in table.dtype.names:
        raise ValueError(f"table must be an intensity table with a {distance} column")
    if column not in table.dtype.names or column in ("name", "realisation") or column in DISTANCE_LABELS:
        measures = [name for name in table.dtype.names if name not in ("name", "realisation") and name not in DISTANCE_LABELS]
        raise ValueError(f"no measure {column!r} in the table; its measures are {measures}")
    from matplotlib.figure import Figure

    distance_name = distance
    distance_km = np.asarray(table[distance_name], dtype=float)
    value = np.asarray(table[column], dtype=float)
    drawable = _on_log_axes(distance_km, value)
    figure = Figure(figsize=(6.4, 4.8), layout="constrained")
    ax = figure.add_subplot()
    ax.plot(distance_km[drawable], value[drawable], "o", ms=4)
    ax.set_xscale("log")
    ax.set_yscale("log")
    readable_log_axis(ax, "x")
    readable_log_axis(ax, "y")
    ax.set_xlabel(DISTANCE_LABELS.get(distance_name, distance_name))
    ax.set_ylabel(measure_label(column))
    left_out = int((~drawable).sum())
    ax.set_title(measure_label(column).split(" (")[0] + " against distance"
                 + (f" ({left_out} stations not positive, left out)" if left_out else ""), fontsize=10)
    ax.grid(True, which="both", lw=0.3)
    return figure


def envelope_points(t: np.ndarray, y: np.ndarray, columns: int) -> tuple[np.ndarray, np.ndarray]:
    """A trace reduced to what ``columns`` pixel columns can show: the smallest and largest
    sample of each column, in time order, so every peak stays drawn; a trace of fewer than
    four samples per column is returned whole."""
    per_column = len(y) // max(1, columns)
    if per_column < 4:
        return t, y
    n = per_column * (len(y) // per_column)
    bins = y[:n].reshape(-1, per_column)
    low, high = bins.argmin(axis=1), bins.argmax(axis=1)
    first, second = np.minimum(low, high), np.maximum(low, high)
    index = (np.arange(bins.shape[0]) * per_column)[:, None] + np.stack([first, second], axis=1)
    index = np.concatenate([index.reshape(-1), np.arange(n, len(y))])
    return t[index], y[index]


def plot_records(title: str, names: Sequence[str], distance_km: np.ndarray, pga_cm_s2: np.ndarray,
                 picks: Sequence[int], picked_records: np.ndarray, dt_s: float):
    """A figure: the three components of the stations ``picks`` (their records are
    ``picked_records``, shaped (3, len(picks), n_time), cm/s²) beside the larger-horizontal
    PGA of every station against rupture distance. Built without pyplot, so it needs no
    display and can be drawn from any thread."""
    from matplotlib.figure import Figure

    t = np.arange(picked_records.shape[2]) * dt_s
    fig = Figure(figsize=(13, 8), layout="constrained")
    grid = fig.add_gridspec(max(1, len(picks)), 2, width_ratios=[1.6, 1])
    for row, k in enumerate(picks):
        ax = fig.add_subplot(grid[row, 0])
        peak = float(np.abs(picked_records[:, row]).max())
        scale = peak or 1.0  # a record without motion is drawn as its flat lines
        for m, component in enumerate(COMPONENTS):
            # About 1,000 pixel columns wide: long records are drawn by their per-column extremes.
            ax.plot(*envelope_points(t, picked_records[m, row] / scale * 0.45 - m, 1000), lw=0.5,
                    color=("C0", "C1", "C2")[m])
            ax.text(t[-1], -m, f" {component}", va="center", fontsize=8)
        ax.set_yticks([])
        ax.set_xlim(t[0], t[-1])
        ax.set_title(f"{plain_text(names[k])}  {distance_km[k]:.0f} km   {_peak_text(peak)}", fontsize=9, loc="left")
        if row == len(picks) - 1:
            ax.set_xlabel("time after origin (s)")
    ax = fig.add_subplot(grid[:, 1])
    ax.loglog(distance_km, pga_cm_s2 / G_CM_S2, "o", color="C3")
    drawable = _on_log_axes(distance_km, pga_cm_s2)
    if len(names) <= 50:  # beyond that the labels hide the points
        for k in (int(i) for i in np.flatnonzero(drawable)):
            ax.annotate(plain_text(names[k]), (distance_km[k], pga_cm_s2[k] / G_CM_S2), fontsize=7, xytext=(3, 3),
                        textcoords="offset points")
    left_out = int((~drawable).sum())
    if left_out:  # records without motion (PGA 0) have no place on log axes
        silent = bool(np.all(np.asarray(pga_cm_s2)[~drawable] == 0))
        ax.set_title(f"{left_out} of {drawable.size} records not drawn: "
                     + ("PGA 0 (no motion)" if silent else "PGA or distance not positive"), fontsize=9)
    ax.set_xlabel(DISTANCE_LABELS["distance_km"])
    ax.set_ylabel("PGA, larger horizontal (g)")
    readable_log_axis(ax, "x")
    readable_log_axis(ax, "y")
    ax.grid(True, which="both", lw=0.3)
    fig.suptitle(plain_text(title) or "brantle scenario")
    return fig


def _peak_text(peak_cm_s2: float) -> str:
    """The peak of a record in a panel's title: whole cm/s², two digits below 1 cm/s² (where
    whole numbers would read 0), and a record without motion named as such."""
    if peak_cm_s2 == 0:
        return "no motion within the record"
    return f"peak {peak_cm_s2:.0f} cm/s²" if peak_cm_s2 >= 1 else f"peak {peak_cm_s2:.2g} cm/s²"


def _on_log_axes(x: Any, y: Any) -> np.ndarray:
    """Which points log axes can place: both coordinates positive and finite."""
    x, y = np.asarray(x, dtype=float), np.asarray(y, dtype=float)
    return np.isfinite(x) & np.isfinite(y) & (x > 0) & (y > 0)
