"""Fault length and width from the moment magnitude.

Thingbaijam, K. K. S., Mai, P. M. and Goda, K. (2017), New empirical earthquake source-scaling
laws, Bull. Seismol. Soc. Am. 107(5), 2225-2246: orthogonal regressions of log10 L and log10 W
(km) on Mw over the finite-fault models of the SRCMOD database, by mechanism:

=================  =====================  =====================
mechanism          log10 L                log10 W
=================  =====================  =====================
strike-slip        -2.943 + 0.681 Mw      -0.543 + 0.261 Mw
reverse            -2.693 + 0.614 Mw      -1.669 + 0.435 Mw
normal             -1.722 + 0.485 Mw      -0.829 + 0.323 Mw
subduction         -2.412 + 0.583 Mw      -0.880 + 0.366 Mw
=================  =====================  =====================

The mechanism follows from the rake by the NGA-West2 convention (Ancheta et al., 2014, Earthq.
Spectra 30(3), 989-1005; used by the four NGA-West2 models brantle validates against, e.g. Boore
et al., 2014): reverse for 30° < rake < 150°, normal for -150° < rake < -30°, strike-slip
otherwise. The source scaling and the validation thereby call one scenario by one name.
Subduction-interface scaling is only used when asked for.
"""

from __future__ import annotations

import math

__all__ = ["MECHANISMS", "fault_size_km", "mechanism_of_rake"]

# (a, b) of log10 L = a + b Mw and of log10 W = a + b Mw
_LENGTH = {"strike-slip": (-2.943, 0.681), "reverse": (-2.693, 0.614), "normal": (-1.722, 0.485),
           "subduction": (-2.412, 0.583)}
_WIDTH = {"strike-slip": (-0.543, 0.261), "reverse": (-1.669, 0.435), "normal": (-0.829, 0.323),
          "subduction": (-0.880, 0.366)}
MECHANISMS = tuple(_LENGTH)


def mechanism_of_rake(rake_deg: float) -> str:
    """'strike-slip', 'reverse' or 'normal' for a rake in degrees (the NGA-West2 classes)."""
    rake = float(rake_deg)
    if not math.isfinite(rake):  # NaN would fall through every class to strike-slip
        raise ValueError(f"rake must be a finite angle in degrees; got {rake!r}")
    folded = (rake + 180.0) % 360.0 - 180.0  # [-180, 180)
    if 30.0 < folded < 150.0:
        return "reverse"
    if -150.0 < folded < -30.0:
        return "normal"
    return "strike-slip"


def fault_size_km(magnitude: float, mechanism: str) -> tuple[float, float]:
    """Median rupture length and width (km) for a moment magnitude and a mechanism."""
    if mechanism not in _LENGTH:
        raise ValueError(f"unknown mechanism {mechanism!r}; expected one of {', '.join(MECHANISMS)}")
    (la, lb), (wa, wb) = _LENGTH[mechanism], _WIDTH[mechanism]
    return 10.0 ** (la + lb * magnitude), 10.0 ** (wa + wb * magnitude)
