"""Green's functions kept on disk between runs.

A Green's function depends only on the crust, the source depth, the distance and the sampling
(window length and step), never on the source's mechanism, timing or the station's azimuth:
runs of other scenarios in the same crust, and every variant of one scenario, share them. They
are kept per crust and sampling in a folder named by a hash of those, one file per depth, and
computed only where missing. (A cached trace may come from a call with other distances beside
it, whose wavenumber step differs: the step only has to keep the ghost sources out of the
window, so either trace is as right.)
"""

from __future__ import annotations

import hashlib
import os
from collections.abc import Sequence
from pathlib import Path

import numpy as np

__all__ = ["cached_green_functions"]


def _folder(cache_dir, layers: np.ndarray, npt: int, dt: float) -> Path:
    digest = hashlib.sha256(np.ascontiguousarray(layers, dtype=np.float64).tobytes()
                            + f"{npt}:{dt!r}".encode()).hexdigest()[:16]
    folder = Path(cache_dir) / f"green_{digest}"
    folder.mkdir(parents=True, exist_ok=True)
    return folder


def _load(path: Path) -> dict[float, tuple[float, np.ndarray]]:
    if not path.is_file():
        return {}
    with np.load(path) as f:
        return {float(r): (float(b), t) for r, b, t in zip(f["distance_km"], f["start_s"], f["traces"])}


def cached_green_functions(cache_dir, layers: np.ndarray, pairs: Sequence[tuple[float, float]], npt: int, dt: float,
                           workers, progress, compute_all) -> tuple[np.ndarray, np.ndarray]:
    """(starts, traces) of every (depth, distance) pair, in the order of ``pairs``, from the
    cache where it holds them and from ``compute_all`` (brantle.lowfreq's) otherwise."""
    folder = _folder(cache_dir, layers, npt, dt)
    by_depth: dict[float, dict[float, tuple[float, np.ndarray]]] = {}
    for depth in sorted({d for d, _ in pairs}):
        by_depth[depth] = _load(folder / f"depth_{depth:.3f}.npz")
    missing = [(d, r) for d, r in pairs if r not in by_depth[d]]
    if missing:
        starts, traces = compute_all(layers, missing, npt, dt, workers, progress)
        for (d, r), b, t in zip(missing, starts, traces):
            by_depth[d][r] = (float(b), t)
        for depth in sorted({d for d, _ in missing}):
            held = by_depth[depth]
            distances = np.array(sorted(held))
            path = folder / f"depth_{depth:.3f}.npz"
            temporary = path.with_suffix(".tmp.npz")
            np.savez(temporary, distance_km=distances, start_s=np.array([held[r][0] for r in distances]),
                     traces=np.stack([held[r][1] for r in distances]))
            os.replace(temporary, path)
    starts = np.array([by_depth[d][r][0] for d, r in pairs])
    traces = np.stack([by_depth[d][r][1] for d, r in pairs])
    return starts, traces
