"""One entry point for slip-model files, whatever their format."""

from __future__ import annotations

from pathlib import Path

from .._files import read_input
from ..errors import SourceFileError, cannot_read
from ..model import VelocityModelData
from .assemble import DEFAULT_RUPTURE_VELOCITY_FRACTION, DEFAULT_STRESS_DROP_BARS
from .fsp import read_fsp
from .source_model import SourceModel
from .srf import read_srf

__all__ = ["SLIP_MODEL_FORMATS", "read_slip_model"]

SLIP_MODEL_FORMATS = ("fsp", "srf")


def _format(path: Path) -> str:
    suffix = path.suffix.lower().lstrip(".")
    if suffix in SLIP_MODEL_FORMATS:
        return suffix
    try:
        head = read_input(path, 1 << 16, head=True)  # the first lines are enough to tell
    except OSError as error:
        raise SourceFileError(path, None, "file", cannot_read(error)) from None
    first = next((line.strip() for line in head.splitlines() if line.strip()), b"")
    if first.startswith(b"%"):
        return "fsp"
    if first in (b"1.0", b"2.0"):
        return "srf"
    raise SourceFileError(path, 1, "format", "expected an FSP file (.fsp, header lines starting with %) or an SRF "
                          "file (.srf, first line 1.0 or 2.0)")


def read_slip_model(
    path: str | Path,
    velocity_model: VelocityModelData,
    *,
    stress_drop_bars: float = DEFAULT_STRESS_DROP_BARS,
    rupture_velocity_fraction: float = DEFAULT_RUPTURE_VELOCITY_FRACTION,
) -> SourceModel:
    """Read an FSP or SRF slip model (told apart by the suffix, else by the first line) into a
    :class:`SourceModel` placed in ``velocity_model``'s crust: times the file lacks come from the
    rupture front at ``rupture_velocity_fraction`` × β and the rise-time scaling, and every
    subfault gets ``stress_drop_bars``."""
    path = Path(path)
    reader = read_fsp if _format(path) == "fsp" else read_srf
    return reader(path, velocity_model, stress_drop_bars=stress_drop_bars,
                  rupture_velocity_fraction=rupture_velocity_fraction)
