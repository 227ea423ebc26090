"""The demo: a run of the bundled example scenario into a fresh folder, and the picture a
seismologist looks at first (three components of a near, a middle and a far station, and
peak ground acceleration against distance), which every run draws as ``records.png``."""

from __future__ import annotations

import os
from collections.abc import Callable
from pathlib import Path

from .geometry import rupture_distance_km
from .model import Scenario
from .plots import COMPONENTS, G_CM_S2, plot_records  # noqa: F401 (G_CM_S2: kept importable from here)
from .run import run_scenario
from .scenario import load_example

__all__ = ["COMPONENTS", "plot_records", "rupture_distance_km", "run_demo"]


def run_demo(out_dir: str | os.PathLike = Path("out/demo"), *, scenario: Scenario | None = None,
             threads: int | None = None, plots: bool = True, intensity: bool = True,
             progress: Callable[[int], None] | None = None):
    """Run the bundled example (or ``scenario``) into ``out_dir``, replacing what an earlier
    demo left there; returns the :class:`brantle.run.RunResult`."""
    return run_scenario(scenario or load_example(), out_dir, threads=threads, overwrite=True, plots=plots,
                        intensity=intensity, progress=progress)
