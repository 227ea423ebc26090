"""Where on a fault the rupture starts: the relative hypocentre positions of Mai, Spudich and
Boatwright (2005), fitted to the hypocentres of published finite-source models.

Along strike the relative position x (0 at one end, 1 at the other) is normally distributed
about the middle, x ~ N(0.5, 0.23²). Down dip the relative position z (0 at the top edge, 1 at
the bottom) lies deeper than the middle, more so on strike-slip faults:

    strike-slip   Weibull,  P(z) = 1 − exp(−(z / a)^b),  a = 0.626, b = 3.921
    dip-slip      gamma,    shape 7.364, scale 0.072

Draws outside [0, 1] are drawn again (the fits are of positions on the fault), a bounded number
of times before the last is clipped, so the same generator gives the same position.

Mai, P. M., Spudich, P. and Boatwright, J. (2005), Hypocenter locations in finite-source rupture
models, Bull. Seismol. Soc. Am. 95(3), 965-980, doi:10.1785/0120040111.
"""

from __future__ import annotations

import numpy as np

__all__ = ["ALONG_STRIKE", "DOWN_DIP", "relative_hypocentre"]

ALONG_STRIKE = (0.5, 0.23)  # mean and standard deviation of the normal distribution
DOWN_DIP = {"strike-slip": ("weibull", 0.626, 3.921), "dip-slip": ("gamma", 7.364, 0.072)}
_REDRAWS = 100


def _within(draw, rng: np.random.Generator) -> float:
    value = draw(rng)
    for _ in range(_REDRAWS):
        if 0.0 <= value <= 1.0:
            break
        value = draw(rng)
    return float(np.clip(value, 0.0, 1.0))


def relative_hypocentre(mechanism: str, rng: np.random.Generator) -> tuple[float, float]:
    """(along strike, down dip) relative position of the hypocentre on the fault, each in
    [0, 1], for a mechanism ('strike-slip', 'reverse', 'normal', 'subduction'; all but the first
    take the dip-slip distribution)."""
    mean, spread = ALONG_STRIKE
    along = _within(lambda r: r.normal(mean, spread), rng)
    kind, first, second = DOWN_DIP["strike-slip" if mechanism == "strike-slip" else "dip-slip"]
    if kind == "weibull":
        down = _within(lambda r: first * r.weibull(second), rng)
    else:
        down = _within(lambda r: r.gamma(first, second), rng)
    return along, down
