"""Green's functions of a layered crust by the frequency-wavenumber method (the optional package
pyfk), for a source depth and the distances that share it; several calls at once in worker
processes."""

from __future__ import annotations

import math
import os
from collections.abc import Callable, Sequence
from concurrent.futures import ProcessPoolExecutor
from concurrent.futures.process import BrokenProcessPool

import numpy as np

from ..errors import LowFrequencyError

__all__ = ["PRE_ARRIVAL_SAMPLES", "compute_all", "green_functions", "load_pyfk", "wavenumber_step"]

PRE_ARRIVAL_SAMPLES = 50  # zeros the integration keeps before the first arrival
DEFAULT_WAVENUMBER_STEP = 0.3  # pyfk's dimensionless dk
_DISTANCES_PER_CALL = 16  # calls of like distances, several per depth so that the workers share them


def load_pyfk():
    """The pyfk module, or LowFrequencyError saying how to install it."""
    try:
        import pyfk
    except ImportError:
        raise LowFrequencyError("the low-frequency generator needs pyfk, which is not installed: run "
                                "BRANTLE_EXTRAS=lowfreq scripts/bootstrap.sh, or see the README") from None
    return pyfk


def wavenumber_step(layers: np.ndarray, depth_km: float, distances_km: np.ndarray, npt: int, dt_s: float) -> float:
    """pyfk's dimensionless wavenumber step for one call, small enough that no ghost source
    reaches a receiver within the Green's functions' window.

    Summing over wavenumbers in steps Δk = dk·π/x_m (x_m the larger of the source depth and
    the farthest distance) is exact for a source repeated on rings every L = 2π/Δk = 2·x_m/dk
    around the true one; their waves are real arrivals of the computed traces (at dk = 0.3 and
    5 km, late "arrivals" some 10 s after the S wave). The first of them reaches a receiver x
    away no sooner than (L - x)/vp_max, so L = x_max + vp_max·t_end, with t_end a bound on the
    window's end after the source time (the first arrival, at most the straight path at the
    slowest P speed, plus the window), keeps them all outside it; dk is never coarser than
    pyfk's default 0.3."""
    x_max = float(np.max(distances_km))
    vp = layers[:, 2]
    window_end_s = math.hypot(x_max, depth_km) / float(vp.min()) + npt * dt_s
    ring_km = x_max + float(vp.max()) * window_end_s
    return min(DEFAULT_WAVENUMBER_STEP, 2.0 * max(depth_km, x_max) / ring_km)


def green_functions(job: tuple[np.ndarray, float, np.ndarray, int, float]) -> tuple[np.ndarray, np.ndarray]:
    """(start times (n,), traces (n, 9, npt)) for a source depth and distances: the nine
    double-couple Green's functions (three azimuthal orders × up, radial, transverse) of each
    distance, velocity in cm/s per 1e20 dyne·cm of a unit-area moment rate, starting at the
    given time after the source time."""
    import warnings

    layers, depth_km, distances_km, npt, dt_s = job
    fk = load_pyfk()
    with warnings.catch_warnings():  # pyfk advises dk ≥ 0.1, which the ghost sources forbid here
        warnings.filterwarnings("ignore", message="dk is recommended")
        config = fk.Config(model=fk.SeisModel(layers), source=fk.SourceModel(sdep=float(depth_km), srcType="dc"),
                             receiver_distance=list(distances_km), npt=npt, dt=dt_s,
                             dk=wavenumber_step(layers, depth_km, distances_km, npt, dt_s),
                             samples_before_first_arrival=PRE_ARRIVAL_SAMPLES)
    streams = fk.calculate_gf(config)
    starts = np.array([float(stream[0].stats.sac.b) for stream in streams])
    traces = np.array([[tr.data for tr in stream] for stream in streams], dtype=np.float64)
    return starts, traces


def compute_all(layers: np.ndarray, pairs: Sequence[tuple[float, float]], npt: int, dt: float, workers: int | None,
                progress: Callable[[int, int], None] | None) -> tuple[np.ndarray, np.ndarray]:
    """Green's functions of every (depth, distance) pair, in the order of ``pairs``."""
    jobs, slots = [], []
    by_depth: dict[float, list[int]] = {}
    for k, (depth, _) in enumerate(pairs):
        by_depth.setdefault(depth, []).append(k)
    for depth, ks in by_depth.items():
        for start in range(0, len(ks), _DISTANCES_PER_CALL):
            chunk = ks[start : start + _DISTANCES_PER_CALL]
            jobs.append((layers, depth, np.array([pairs[k][1] for k in chunk]), npt, dt))
            slots.append(chunk)
    starts = np.empty(len(pairs))
    traces = np.empty((len(pairs), 9, npt))
    workers = min(workers or os.cpu_count() or 1, len(jobs))
    done = 0

    def store(chunk, result) -> None:
        nonlocal done
        starts[chunk], traces[chunk] = result
        done += len(chunk)
        if progress is not None:
            progress(done, len(pairs))

    if workers <= 1:
        for chunk, job in zip(slots, jobs):
            store(chunk, green_functions(job))
    else:
        try:
            with ProcessPoolExecutor(workers) as pool:
                for chunk, result in zip(slots, pool.map(green_functions, jobs)):
                    store(chunk, result)
        except BrokenProcessPool:
            # A worker killed from outside (most often by the kernel for lack of memory) leaves
            # the pool unusable; what it was computing is lost, nothing wrong was kept.
            raise LowFrequencyError(
                f"a worker process computing Green's functions died ({done} of {len(pairs)} computed), most"
                f" often killed by the system for lack of memory; run again with fewer worker processes"
                f" (--workers, {workers} now)") from None
    return starts, traces
