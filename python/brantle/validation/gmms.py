"""Empirical ground-motion models, station by station, through pygmm.

Medians and standard deviations of the natural log for:

- the four NGA-West2 models ASK14 (Abrahamson, Silva and Kamai, 2014), BSSA14 (Boore, Stewart,
  Seyhan and Atkinson, 2014), CB14 (Campbell and Bozorgnia, 2014) and CY14 (Chiou and Youngs,
  2014): RotD50 PGA (g), PGV (cm/s) and PSA (g) at 5 % damping;
- AS16 (Afshari and Stewart, 2016): the 5-95 % significant duration (s) of a horizontal
  component;
- GA11 (Gülerce and Abrahamson, 2011): the vertical-to-horizontal ratio of PGA and PGV.

pygmm's models take one site at a time; their inputs outside a model's recommended range are
used as they are (the model extrapolates) and reported here by :func:`range_flags` rather than
as warnings. PSA periods outside a model's own periods are not extrapolated: NaN, with the note
of :func:`period_notes`.
"""

from __future__ import annotations

import contextlib
import functools
import logging
import math
import warnings
from collections.abc import Iterator, Sequence
from dataclasses import dataclass

import numpy as np
from numpy.typing import ArrayLike

from ..distances import scenario_rupture
from ..model import Scenario
from ..sources.scaling import mechanism_of_rake

__all__ = [
    "NGA_MODELS",
    "RuptureParameters",
    "duration_prediction",
    "mechanism_from_rake",
    "nga_predictions",
    "period_notes",
    "rupture_parameters",
    "rupture_range_notes",
    "station_flags",
    "vh_prediction",
]

#: The NGA-West2 models, by their short names.
NGA_MODELS = ("ASK14", "BSSA14", "CB14", "CY14")

#: Flag of a station farther than every NGA-West2 model's distance range.
BEYOND_ALL = "beyond every NGA-West2 model's distance range"

_MODEL_MECHANISM = {"strike-slip": "SS", "reverse": "RS", "normal": "NS"}

# Magnitude limits that depend on the mechanism (the models' own recommendations).
_MAGNITUDE_LIMITS = {
    "BSSA14": {"SS": (3.0, 8.5), "RS": (3.0, 8.5), "NS": (3.0, 7.0)},
    "CB14": {"SS": (3.3, 8.5), "RS": (3.3, 8.0), "NS": (3.3, 7.5)},
    "CY14": {"SS": (3.5, 8.5), "RS": (3.5, 8.0), "NS": (3.5, 8.0)},
}


def _pygmm():
    try:
        import pygmm
    except ImportError as error:  # pragma: no cover - depends on the installation
        raise ImportError(
            "validation against ground-motion models needs pygmm: pip install 'brantle[validation]'",
            name="pygmm",
        ) from error
    return pygmm


class _Coefficients:
    """A model's coefficient table whose columns are plain arrays, read as the model reads its
    record array (``c.a1``, ``c["period"]``). A record array's attribute lookup costs about as
    much as the arithmetic it feeds, and a model makes some two hundred of them per site; these
    are the very same arrays, so every prediction is the same number."""

    def __init__(self, table: np.recarray) -> None:
        self._table = table
        self._columns = {name: table[name].view(np.ndarray) for name in table.dtype.names or ()}

    def __getattr__(self, name: str):
        columns = self.__dict__.get("_columns", {})
        return columns[name] if name in columns else getattr(self.__dict__["_table"], name)

    def __getitem__(self, key):
        return self._columns[key] if isinstance(key, str) else self._table[key]

    def __len__(self) -> int:
        return len(self._table)


@functools.cache
def _model_class(name: str):
    """pygmm's class of model ``name``, reading its coefficients through :class:`_Coefficients`."""
    pygmm = _pygmm()
    model = {
        "ASK14": pygmm.AbrahamsonSilvaKamai2014,
        "BSSA14": pygmm.BooreStewartSeyhanAtkinson2014,
        "CB14": pygmm.CampbellBozorgnia2014,
        "CY14": pygmm.ChiouYoungs2014,
        "AS16": pygmm.AfshariStewart2016,
        "GA11": pygmm.GulerceAbrahamson2011,
    }[name]
    table = getattr(model, "COEFF", None)
    if not isinstance(table, np.recarray):
        return model
    return type(model.__name__, (model,), {"COEFF": _Coefficients(table), "__module__": model.__module__})


@dataclass(frozen=True)
class RuptureParameters:
    """The earthquake as the models see it."""

    magnitude: float  #: moment magnitude Mw
    rake_deg: float
    dip_deg: float
    ztor_km: float  #: depth of the top of the rupture
    width_km: float  #: down-dip width
    length_km: float  #: along-strike length over all segments
    hypocentre: tuple[float, float, float]  #: longitude_deg, latitude_deg, depth_km

    def __post_init__(self) -> None:
        # A NaN here would not fail: every model would give NaN medians, and a table of them
        # would be written as if it were a validation.
        for name, value, low, expected in (
            ("magnitude", self.magnitude, 0.0, "a positive moment magnitude"),
            ("width_km", self.width_km, 0.0, "a positive down-dip width"),
            ("length_km", self.length_km, 0.0, "a positive along-strike length"),
        ):
            if not (math.isfinite(value) and value > low):
                raise ValueError(f"{name} must be {expected}; got {value!r}")
        if not (math.isfinite(self.dip_deg) and 0 < self.dip_deg <= 90):
            raise ValueError(f"dip_deg must be a dip above 0 and at most 90 degrees; got {self.dip_deg!r}")
        if not (math.isfinite(self.ztor_km) and self.ztor_km >= 0):
            raise ValueError(f"ztor_km must be a depth of 0 km or more; got {self.ztor_km!r}")
        if len(self.hypocentre) != 3 or not all(math.isfinite(float(v)) for v in self.hypocentre):
            raise ValueError("hypocentre must be three finite numbers (longitude_deg, latitude_deg, depth_km); "
                             f"got {self.hypocentre!r}")

    @property
    def mechanism(self) -> str:
        return mechanism_from_rake(self.rake_deg)

    @property
    def hypocentre_depth_km(self) -> float:
        return float(self.hypocentre[2])


def mechanism_from_rake(rake_deg: float) -> str:
    """The models' code of the rake's mechanism (:func:`brantle.sources.scaling.mechanism_of_rake`):
    ``"RS"`` reverse, ``"NS"`` normal, ``"SS"`` strike-slip."""
    return _MODEL_MECHANISM[mechanism_of_rake(rake_deg)]


def rupture_parameters(scenario: Scenario, magnitude: float) -> RuptureParameters:
    """Model inputs from a scenario's geometry and a magnitude.

    Rake is that of the segment with the largest potency (slip times area), dip and width the
    area-weighted means over segments, Ztor the shallowest top edge, the length the sum of the
    segments' lengths, and the hypocentre that of :func:`brantle.distances.scenario_rupture`.
    """
    if not (math.isfinite(magnitude) and magnitude > 0):
        raise ValueError(f"magnitude must be a positive moment magnitude; got {magnitude!r}")
    segments = scenario.segments
    lengths = np.array([s.along_strike_count * s.subfault_length_km for s in segments], float)
    widths = np.array([s.down_dip_count * s.subfault_width_km for s in segments], float)
    areas = lengths * widths
    potency = np.array([float(np.sum(s.slip, dtype=np.float64)) * s.subfault_length_km * s.subfault_width_km
                        for s in segments])
    main = segments[int(np.argmax(potency))]
    return RuptureParameters(
        magnitude=float(magnitude),
        rake_deg=float(main.rake_deg),
        dip_deg=float(np.average([s.dip_deg for s in segments], weights=areas)),
        ztor_km=float(min(s.top_depth_km for s in segments)),
        width_km=float(np.average(widths, weights=areas)),
        length_km=float(lengths.sum()),
        hypocentre=scenario_rupture(scenario).hypocentre,
    )


@contextlib.contextmanager
def _quiet() -> Iterator[None]:
    """Silence pygmm's range warnings (they become flags). pygmm logs through the root logger,
    which would install a console handler of its own when there is none: a NullHandler stands
    in for the duration."""
    root = logging.getLogger()
    placeholder = logging.NullHandler()
    added = not root.handlers
    if added:
        root.addHandler(placeholder)
    previous = root.manager.disable
    logging.disable(logging.WARNING)
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            yield
    finally:
        logging.disable(previous)
        if added:
            root.removeHandler(placeholder)


def _site(rupture: RuptureParameters, row: dict[str, float], vs30: float) -> dict:
    return dict(
        mag=rupture.magnitude, mechanism=rupture.mechanism, dip=rupture.dip_deg,
        depth_tor=rupture.ztor_km, width=rupture.width_km, depth_hyp=rupture.hypocentre_depth_km,
        dist_rup=row["rrup_km"], dist_jb=row["rjb_km"], dist_x=row["rx_km"], dist_y0=row["ry0_km"],
        v_s30=vs30, on_hanging_wall=bool(row["rx_km"] >= 0),
    )


def _rows(distances: np.ndarray) -> list[dict[str, float]]:
    names = ("rrup_km", "rjb_km", "rx_km", "ry0_km")
    return [dict(zip(names, map(float, values))) for values in zip(*(distances[n] for n in names))]


def _at_periods(m, periods_s: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """ln PSA and σ of a model at the periods, linear in ln period between the model's own
    periods (exact at them), NaN outside its range. The same interpolation as pygmm's
    interp_ln_spec_accels, without building an interpolator per call."""
    x = np.log(m.periods)
    order = np.argsort(x)
    x = x[order]
    at = np.log(periods_s)
    outside = (at < x[0]) | (at > x[-1])
    ln_psa = np.interp(at, x, np.log(m.spec_accels)[order])
    sigma = np.interp(at, x, np.asarray(m.ln_stds)[order])
    ln_psa[outside] = sigma[outside] = np.nan
    return ln_psa, sigma


def nga_predictions(
    rupture: RuptureParameters, distances: np.ndarray, vs30_m_s: np.ndarray, periods_s: ArrayLike
) -> dict[str, tuple[np.ndarray, np.ndarray]]:
    """ln medians and σ (natural log) of the NGA-West2 models at each station.

    Returns ``{model: (ln_median, sigma)}``, each shaped (n_station, 2 + n_period): PGA in g,
    PGV in cm/s, then PSA in g at ``periods_s``. A period outside a model's range gives NaN.
    """
    periods = np.asarray(periods_s, dtype=float)
    n = len(distances)
    out = {name: (np.full((n, 2 + periods.size), np.nan), np.full((n, 2 + periods.size), np.nan))
           for name in NGA_MODELS}
    scenario_class = _pygmm().Scenario
    with _quiet():
        for i, (row, vs30) in enumerate(zip(_rows(distances), np.asarray(vs30_m_s, float))):
            site = scenario_class(**_site(rupture, row, float(vs30)))
            for name in NGA_MODELS:
                m = _model_class(name)(site)
                ln_median, sigma = out[name]
                ln_median[i, 0], sigma[i, 0] = math.log(m.pga), m.ln_std_pga
                ln_median[i, 1], sigma[i, 1] = math.log(m.pgv), m.ln_std_pgv
                if periods.size:
                    ln_median[i, 2:], sigma[i, 2:] = _at_periods(m, periods)
    return out


def duration_prediction(rupture: RuptureParameters, rrup_km: np.ndarray, vs30_m_s: np.ndarray
                        ) -> tuple[np.ndarray, np.ndarray]:
    """ln median and σ of the AS16 5-95 % significant duration (s) at each station."""
    cls, scenario_class = _model_class("AS16"), _pygmm().Scenario
    rrup, vs30 = np.asarray(rrup_km, float), np.asarray(vs30_m_s, float)
    ln_median, sigma = np.empty(rrup.size), np.empty(rrup.size)
    with _quiet():
        for i in range(rrup.size):
            m = cls(scenario_class(mag=rupture.magnitude, dist_rup=float(rrup[i]), v_s30=float(vs30[i]),
                                   mechanism=rupture.mechanism))
            ln_median[i] = math.log(m.duration.D_5t95)
            sigma[i] = m.std_err.D_5t95
    return ln_median, sigma


def vh_prediction(rupture: RuptureParameters, distances: np.ndarray, vs30_m_s: np.ndarray
                  ) -> tuple[np.ndarray, np.ndarray]:
    """ln median and σ of the GA11 V/H ratio of PGA and of PGV at each station, (n_station, 2).

    GA11 needs the PGA on rock (Vs30 = 1100 m/s) to place a site on its non-linear
    amplification; it is ASK14's, as the authors recommend. (pygmm cannot compute it itself
    here: it finds the key present but empty.)
    """
    ga11, ask14, scenario_class = _model_class("GA11"), _model_class("ASK14"), _pygmm().Scenario
    vs30 = np.asarray(vs30_m_s, float)
    ln_median, sigma = np.empty((len(distances), 2)), np.empty((len(distances), 2))
    with _quiet():
        for i, row in enumerate(_rows(distances)):
            site = _site(rupture, row, float(ga11.V_REF))
            pga_rock = ask14(scenario_class(**site)).pga
            m = ga11(scenario_class(mag=rupture.magnitude, dist_rup=row["rrup_km"], v_s30=float(vs30[i]),
                                    mechanism=rupture.mechanism, pga_ref=float(pga_rock)))
            # PGA and PGV are the first two entries of the ratio (periods 0 and -1); ln_std is the
            # natural-log σ itself (interp_ln_std would exponentiate it).
            ln_median[i] = np.log(m.ratio[[ga11.INDEX_PGA, ga11.INDEX_PGV]])
            sigma[i] = m.ln_std[[ga11.INDEX_PGA, ga11.INDEX_PGV]]
    return ln_median, sigma


def _limits(name: str) -> dict[str, tuple[float | None, float | None]]:
    params = getattr(_model_class(name), "PARAMS", [])
    return {p.name: (getattr(p, "min", None), getattr(p, "max", None)) for p in params
            if hasattr(p, "min")}


def _model_limits(name: str, rupture: RuptureParameters) -> dict[str, tuple[float | None, float | None]]:
    limits = _limits(name)
    if name in _MAGNITUDE_LIMITS:
        limits["mag"] = _MAGNITUDE_LIMITS[name][rupture.mechanism]
    return limits


def _rupture_inputs(rupture: RuptureParameters) -> dict[str, float]:
    """The models' inputs that are the same at every station."""
    return {"mag": rupture.magnitude, "dip": rupture.dip_deg, "depth_tor": rupture.ztor_km,
            "depth_hyp": rupture.hypocentre_depth_km}


def _note(key: str, value: float, word: str, bound: float) -> str:
    return f"{key} {value:.4g} {word} {bound:g}"


def range_flags(name: str, rupture: RuptureParameters, distances: np.ndarray, vs30_m_s: np.ndarray) -> list[str]:
    """Per station, the inputs outside model ``name``'s recommended range, as text (empty when
    every input is within range)."""
    limits = _model_limits(name, rupture)
    fixed = _rupture_inputs(rupture)
    n = len(distances)
    per_station = {"dist_rup": distances["rrup_km"], "dist_jb": distances["rjb_km"],
                   "v_s30": np.broadcast_to(np.asarray(vs30_m_s, float), (n,))}
    notes: list[list[str]] = [[] for _ in range(n)]
    for key, (low, high) in limits.items():
        values = per_station.get(key)
        if values is None:
            if key not in fixed:
                continue
            values = np.full(n, fixed[key])
        for bound, outside, word in ((low, lambda v, b: v < b, "below"), (high, lambda v, b: v > b, "above")):
            if bound is None:
                continue
            for i in np.flatnonzero(outside(values, bound)):
                notes[i].append(_note(key, values[i], word, bound))
    return ["; ".join(n) for n in notes]


def rupture_range_notes(rupture: RuptureParameters) -> list[str]:
    """The rupture's inputs outside the models' ranges (so at every station), each with the
    models it concerns, as ``"mag 9.3 above 8.5 (ASK14, CY14)"``."""
    models: dict[str, list[str]] = {}
    inputs = _rupture_inputs(rupture)
    for name in (*NGA_MODELS, "AS16", "GA11"):
        for key, (low, high) in _model_limits(name, rupture).items():
            value = inputs.get(key)
            if value is not None and low is not None and value < low:
                models.setdefault(_note(key, value, "below", low), []).append(name)
            if value is not None and high is not None and value > high:
                models.setdefault(_note(key, value, "above", high), []).append(name)
    by_input = sorted(models.items(), key=lambda item: list(inputs).index(item[0].split()[0]))
    return [f"{note} ({', '.join(names)})" for note, names in by_input]


def station_flags(rupture: RuptureParameters, distances: np.ndarray, vs30_m_s: np.ndarray, mean_model: str
                  ) -> tuple[dict[str, list[str]], np.ndarray]:
    """The flags of each station's rows, per model (the NGA-West2 four, AS16, GA11 and their
    mean, named ``mean_model``), and which stations are beyond every NGA-West2 model's distance
    range.

    The mean's rows name the models it averages that take an input outside their range: their
    medians are extrapolations, and so is the mean. Beyond every model's distance range, the
    mean says that alone.
    """
    beyond = beyond_all_distance_ranges(distances)
    own = {m: range_flags(m, rupture, distances, vs30_m_s) for m in (*NGA_MODELS, "AS16", "GA11")}
    flags = {m: [_joined(note, BEYOND_ALL if far else "") for note, far in zip(notes, beyond)]
             for m, notes in own.items()}
    outside = [[m for m in NGA_MODELS if own[m][i]] for i in range(len(distances))]
    flags[mean_model] = [BEYOND_ALL if far else ("inputs outside the range of " + ", ".join(names) if names else "")
                         for names, far in zip(outside, beyond)]
    return flags, beyond


def _joined(*notes: str) -> str:
    return "; ".join(n for n in notes if n)


def _log_period_range(names: Sequence[str]) -> tuple[float, float]:
    """ln of the shortest and the longest PSA period every one of the models ``names`` has."""
    spans = [np.log(np.asarray(cls.PERIODS, float)[cls.INDICES_PSA]) for cls in map(_model_class, names)]
    return max(float(s.min()) for s in spans), min(float(s.max()) for s in spans)


def period_notes(names: Sequence[str], periods_s: ArrayLike) -> list[str]:
    """Per period, the note of a PSA row outside the periods of the models ``names`` (one model,
    or the NGA-West2 four whose mean it is), else "". There the models are not extrapolated:
    the row has no median and no residual."""
    low, high = _log_period_range(names)
    whose = "the model's periods" if len(names) == 1 else "the periods of every NGA-West2 model"
    with np.errstate(divide="ignore", invalid="ignore"):
        at = np.log(np.asarray(periods_s, float))
    return ["" if low <= x <= high else f"period {p:g} s outside {whose}, {math.exp(low):g} to {math.exp(high):g} s"
            for p, x in zip(np.asarray(periods_s, float), at)]


def periods_left_out(periods_s: ArrayLike) -> str:
    """The report's line on the PSA periods outside some NGA-West2 model's periods, or ""."""
    outside = [p for p, note in zip(np.asarray(periods_s, float), period_notes(NGA_MODELS, periods_s)) if note]
    if not outside:
        return ""
    low, high = (math.exp(x) for x in _log_period_range(NGA_MODELS))
    return (f"PSA at {', '.join(f'{p:g} s' for p in outside)}: outside the NGA-West2 models' periods ({low:g} to "
            f"{high:g} s), which are not extrapolated: no median and no residual (nan in the table, flagged)")


def beyond_all_distance_ranges(distances: np.ndarray) -> np.ndarray:
    """True for stations beyond the distance range of every NGA-West2 model."""
    beyond = np.ones(len(distances), bool)
    for name in NGA_MODELS:
        limits = _limits(name)
        inside = np.ones(len(distances), bool)
        for key, column in (("dist_rup", "rrup_km"), ("dist_jb", "rjb_km")):
            high = limits.get(key, (None, None))[1]
            if high is not None:
                inside &= distances[column] <= high
        beyond &= ~inside
    return beyond
