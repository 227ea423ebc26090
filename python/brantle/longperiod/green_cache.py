"""Green's functions kept on disk between runs.

A Green's function depends only on the crust, the source depth, the distance and the sampling
(window length and step), never on the source's mechanism, timing or the station's azimuth:
runs of other scenarios in the same crust, and every variant of one scenario, share them. They
are kept per crust and sampling in a folder named by a hash of those, one file per depth, and
computed only where missing. A file that cannot be read as the Green's functions of its folder
(cut short, or holding arrays of another shape, or values that are not finite) is taken as
missing, so its Green's functions are computed again and the file written anew; each file is
written whole under a fresh temporary name and renamed, so that runs sharing a cache never see,
nor leave, half a file. (A cached trace may come from a call with other distances beside
it, whose wavenumber step differs: the step only has to keep the ghost sources out of the
window, so either trace is as right.)
"""

from __future__ import annotations

import hashlib
import zipfile
from collections.abc import Sequence
from pathlib import Path

import numpy as np

from .._files import atomic_write
from ..errors import LowFrequencyError

__all__ = ["cached_green_functions"]


def _folder(cache_dir, layers: np.ndarray, npt: int, dt: float) -> Path:
    digest = hashlib.sha256(np.ascontiguousarray(layers, dtype=np.float64).tobytes()
                            + f"{npt}:{dt!r}".encode()).hexdigest()[:16]
    root = Path(cache_dir)
    if root.exists() and not root.is_dir():
        raise LowFrequencyError(f"{root}: the Green's function cache is a file, not a folder; expected a folder to "
                                "keep them in (--green-cache DIR)")
    folder = root / f"green_{digest}"
    folder.mkdir(parents=True, exist_ok=True)
    return folder


def _load(path: Path, npt: int) -> dict[float, tuple[float, np.ndarray]]:
    """The (start, traces) of every distance a depth's file holds; none when it is missing or
    damaged (see the module)."""
    if not path.is_file():
        return {}
    try:
        with np.load(path, allow_pickle=False) as f:
            distances, starts, traces = (np.asarray(f[key]) for key in ("distance_km", "start_s", "traces"))
    except (OSError, EOFError, ValueError, KeyError, zipfile.BadZipFile):
        return {}
    n = len(distances) if distances.ndim == 1 else -1
    if starts.shape != (n,) or traces.shape != (n, 9, npt) or not all(
            np.issubdtype(a.dtype, np.floating) and np.isfinite(a).all() for a in (distances, starts, traces)):
        return {}
    return {float(r): (float(b), t) for r, b, t in zip(distances, starts, traces)}


def _save(path: Path, held: dict[float, tuple[float, np.ndarray]]) -> None:
    distances = np.array(sorted(held))

    def fill(temporary: Path) -> None:
        with open(temporary, "wb") as file:  # a file object: np.savez would add .npz to a name
            np.savez(file, distance_km=distances, start_s=np.array([held[r][0] for r in distances]),
                     traces=np.stack([held[r][1] for r in distances]))

    atomic_write(path, fill)


def cached_green_functions(cache_dir, layers: np.ndarray, pairs: Sequence[tuple[float, float]], npt: int, dt: float,
                           workers, progress, compute_all) -> tuple[np.ndarray, np.ndarray, int]:
    """(starts, traces) of every (depth, distance) pair, in the order of ``pairs``, from the
    cache where it holds them and from ``compute_all`` (brantle.lowfreq's) otherwise; and how
    many of them were computed."""
    folder = _folder(cache_dir, layers, npt, dt)
    by_depth: dict[float, dict[float, tuple[float, np.ndarray]]] = {}
    for depth in sorted({d for d, _ in pairs}):
        by_depth[depth] = _load(folder / f"depth_{depth:.3f}.npz", npt)
    missing = [(d, r) for d, r in pairs if r not in by_depth[d]]
    if missing:
        starts, traces = compute_all(layers, missing, npt, dt, workers, progress)
        for (d, r), b, t in zip(missing, starts, traces):
            by_depth[d][r] = (float(b), t)
        for depth in sorted({d for d, _ in missing}):
            _save(folder / f"depth_{depth:.3f}.npz", by_depth[depth])
    starts = np.array([by_depth[d][r][0] for d, r in pairs])
    traces = np.stack([by_depth[d][r][1] for d, r in pairs])
    return starts, traces, len(missing)
