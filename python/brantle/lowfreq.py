"""Low-frequency records of a scenario from 1-D frequency-wavenumber synthetics in its own
layered crust (the optional package pyfk: ``pip install 'brantle[lowfreq]'``, see the README).

The source
    Every subfault with slip is a point double couple at its centre, with the segment's
    strike, dip and rake and the moment slip × μ × area, μ = ρβ² of the layer holding the
    centre. Its moment rate starts at the subfault's rupture time and is the smooth
    (raised-cosine) pulse (1 - cos(2πt/T))/T over its rise time T.
The crust
    The scenario's layers as given (not cut at the Moho), thicknesses, vp, vs, density and
    both quality factors; the last layer is the half-space. A source centre that lies on a
    layer interface is moved 1 m down (the integration cannot start on an interface).
Green's functions
    Computed once per (source depth, distance) and shared by every subfault and station at
    that pair; distances are rounded to ``distance_step_km`` (at most half a step off: a time
    error of step / (2 vs), 0.14 s for 1 km at 3.5 km/s, a tenth of a period at 0.7 Hz).
    Sampled every 1 / (5 × crossover) s, so their Nyquist frequency is 2.5 times the
    crossover; the integration tapers them above 0.7 of it. They are trustworthy below the
    crossover, which is what the merge keeps. The wavenumber step is fine enough that the
    ghost sources of the discrete wavenumber sum arrive only after each window ends
    (:func:`wavenumber_step`).
Limits
    1-D crust only, flat earth, stations at the free surface; no site response (kappa and
    site amplification belong to the high-frequency part); the smooth slip-rate pulse is
    not the stochastic method's source spectrum, so the two parts meet at the crossover
    only approximately; distances are epicentral, geodesic on the WGS84 ellipsoid.

The result is a Dataset laid out like records.nc (acceleration in cm/s² from the origin time,
at the coarse sampling), which :func:`brantle.broadband.merge` reads as it is.
"""

from __future__ import annotations

import math
import os
import time
from collections.abc import Callable
from dataclasses import dataclass
from pathlib import Path
from typing import Any

import numpy as np

from . import geometry
from .errors import LowFrequencyError
from .longperiod import kinematics, moveout, point_sources, roughness, site_term
from .longperiod import options as checks
from .longperiod.fk import PRE_ARRIVAL_SAMPLES, load_pyfk, wavenumber_step
from .longperiod.fk import compute_all as _compute_all
from .longperiod.green_cache import cached_green_functions
from .longperiod.options import check_crossover, check_options
from .longperiod.point_sources import PointSources
from .longperiod.slip_rate import SLIP_RATE_FUNCTIONS, slip_rate_spectrum
from .model import Scenario
from .output import LOWFREQ_FILE, records_dataset, run_attributes, write_records
from .run_folder import OutputFolder
from .sources.moment import subfault_moments_dyn_cm
from .stations import station_table, station_table_of

__all__ = ["LOWFREQ_FILE", "LongPeriodPhysics", "LowFrequencyError", "LowFrequencyRun", "check_crossover",
           "check_options", "low_frequency_records", "slip_rate_spectrum",
           "wavenumber_step", "write_low_frequency"]

SAMPLES_PER_CROSSOVER_PERIOD = 5
INTERFACE_NUDGE_KM = 1e-3
SHALLOW_BINS_PER_BIN = 8  # depth bins within half a bin of the free surface




def _subfault_centres(scenario: Scenario) -> np.ndarray:
    """(latitude, longitude, depth_km) of every subfault, segment by segment, rows down dip
    then columns along strike, as the engine places them."""
    rows = []
    for segment in scenario.segments:
        longitude, latitude, depth = geometry.subfault_centres(segment)
        rows.append(np.column_stack([latitude.ravel(), longitude.ravel(), depth.ravel()]).astype(np.float64))
    return np.concatenate(rows)


def _subfault_moments_dyne_cm(scenario: Scenario) -> np.ndarray:
    """Seismic moment of every subfault, slip × ρβ² × area in dyne·cm, with ρ and β of the
    layer the engine gives its row (the moment the high-frequency records carry)."""
    return np.concatenate([subfault_moments_dyn_cm(s, scenario.velocity_model).ravel() for s in scenario.segments])


def _subfaults(scenario: Scenario, rupture_time_s: list[np.ndarray] | None = None,
               rise_time_s: list[np.ndarray] | None = None) -> PointSources:
    """One point source at every slipping subfault's centre, with the segments' rupture and
    rise times unless grids are given (one per segment)."""
    centres = _subfault_centres(scenario)
    interfaces = np.cumsum(np.asarray(scenario.velocity_model.thickness_km, dtype=np.float64))
    depth = np.round(centres[:, 2], 3)  # to the metre, so equal depths share Green's functions
    on_interface = np.isclose(depth[:, None], interfaces[None, :], rtol=0, atol=1e-9).any(axis=1)
    depth = np.round(depth + on_interface * INTERFACE_NUDGE_KM, 3)

    def per_subfault(key: str) -> np.ndarray:
        return np.concatenate([np.full(s.slip.size, getattr(s, key), dtype=np.float64) for s in scenario.segments])

    def grid(key: str) -> np.ndarray:
        return np.concatenate([np.asarray(getattr(s, key), dtype=np.float64).ravel() for s in scenario.segments])

    keep = grid("slip") > 0  # the others radiate nothing
    fields = {
        "latitude_deg": centres[:, 0], "longitude_deg": centres[:, 1], "depth_km": depth,
        "strike_deg": per_subfault("strike_deg"), "dip_deg": per_subfault("dip_deg"),
        "rake_deg": per_subfault("rake_deg"), "moment_dyne_cm": _subfault_moments_dyne_cm(scenario),
        "rise_time_s": grid("rise_time_s") if rise_time_s is None else
        np.concatenate([np.ravel(g) for g in rise_time_s]).astype(np.float64),
        "rupture_time_s": grid("rupture_time_s") if rupture_time_s is None else
        np.concatenate([np.ravel(g) for g in rupture_time_s]).astype(np.float64),
        "segment": np.concatenate([np.full(s.slip.size, k) for k, s in enumerate(scenario.segments)]),
    }
    return PointSources(**{key: value[keep] for key, value in fields.items()})


# ------------------------------------------------------------------------------- Green's functions


def pyfk_layers(scenario: Scenario) -> np.ndarray:
    """The layers as pyfk's model: thickness, vs, vp, density, Qs, Qp; the last one the half-space."""
    vm = scenario.velocity_model
    layers = np.column_stack([vm.thickness_km, vm.vsh_km_s, vm.vp_km_s, vm.density_g_cm3, vm.quality_factor_s,
                              vm.quality_factor_p]).astype(np.float64)
    layers[-1, 0] = 0.0
    return layers


@dataclass
class LowFrequencyRun:
    """What a generation did: the Dataset, how many Green's functions it used (those taken from
    the cache rather than computed: ``green_functions_cached``) and the time it took."""

    records: Any  # an xarray.Dataset (xarray is optional)
    green_functions: int
    seconds: float
    point_sources: int = 0
    green_functions_cached: int = 0

    @property
    def seconds_per_station(self) -> float:
        return self.seconds / max(1, self.records.sizes["station"])


@dataclass(frozen=True)
class LongPeriodPhysics:
    """The physics of the low-frequency records beyond one point source per subfault, each with
    a switch; all off gives the records of a point double couple at every subfault centre with
    the scenario's own rupture and rise times, cut at the scenario's duration.

    ``fine_grid``
        every subfault cut into sub-sources at most a ``per_wavelength``-th of the S wavelength
        at the crossover apart, rupture and rise times interpolated (:mod:`brantle.longperiod.point_sources`);
        their Green's functions shared over ``depth_step_km`` depth and ``distance_step_km``
        distance bins, each moved onto its source's own S travel time (:mod:`brantle.longperiod.moveout`).
    ``shallow_rupture``, ``shallow_rise``
        the rupture front slowed to 0.7 of its speed above 5 km (linear back to the given speed
        at 8 km), the rise time doubled there (:mod:`brantle.longperiod.kinematics`).
    ``site_term``
        Green's functions in the reference rock (the layers wholly within the top
        ``reference_depth_km`` given the properties of the layer below) and each station's
        records amplified to its ``vs30_m_s`` by the BSSA14 linear site term
        (:mod:`brantle.longperiod.site_term`).
    ``past_the_end``
        records computed until the Green's functions' windows close instead of cut at the
        scenario's duration, so far stations ring down in them.
    ``rupture_roughness``
        rupture times advanced where slip is large and delayed where it is small, with a random
        part drawn from the scenario's seed (:mod:`brantle.longperiod.roughness`); off by default.
    ``rise_mean_kept``
        with ``shallow_rise``, every rise time then scaled by one factor so that their mean over
        the slipping subfaults is the given one (:func:`brantle.longperiod.kinematics.mean_kept`);
        off by default.
    ``slip_rate``
        the slip-rate function of every source (:mod:`brantle.longperiod.slip_rate`):
        ``raised_cosine`` (the default) or ``liu2006`` (Liu, Archuleta and Hartzell, 2006).
    """

    fine_grid: bool = True
    shallow_rupture: bool = True
    shallow_rise: bool = True
    site_term: bool = True
    past_the_end: bool = True
    rupture_roughness: bool = False
    slip_rate: str = "raised_cosine"
    rise_mean_kept: bool = False
    per_wavelength: float = 8.0  # λ/6 still moved the spectrum 3 % when halved, λ/8 under 1.5 %
    depth_step_km: float = 2.0  # 1 km bins moved the example's biases by at most 0.02
    reference_depth_km: float = 1.0

    def __post_init__(self) -> None:
        if self.rise_mean_kept and not self.shallow_rise:
            raise LowFrequencyError("keeping the mean rise time (rise_mean_kept, --rise-mean-kept) rescales the doubled "
                                    "shallow rise times, so it needs them: drop it, or keep the shallow rise times "
                                    "(shallow_rise, no --no-shallow-rise)")
        if self.slip_rate not in SLIP_RATE_FUNCTIONS:
            raise LowFrequencyError(f"unknown slip-rate function {self.slip_rate!r}; expected one of "
                                    f"{', '.join(SLIP_RATE_FUNCTIONS)}")
        checks.check_number("per_wavelength", self.per_wavelength, "sub-sources per S wavelength")
        checks.check_number("depth_step_km", self.depth_step_km, "km")
        checks.check_number("reference_depth_km", self.reference_depth_km, "km", zero_allowed=True)

    @classmethod
    def off(cls) -> LongPeriodPhysics:
        """Every fix switched off: the records of one point source per subfault."""
        return cls(fine_grid=False, shallow_rupture=False, shallow_rise=False, site_term=False, past_the_end=False,
                   rupture_roughness=False)

    def summary(self) -> str:
        on = [name for name in ("fine_grid", "shallow_rupture", "shallow_rise", "site_term", "past_the_end",
                                "rupture_roughness") if getattr(self, name)]
        if self.shallow_rise and self.rise_mean_kept:
            on[on.index("shallow_rise")] = "shallow_rise (mean kept)"
        if self.slip_rate != "raised_cosine":
            on.append(f"slip rate {self.slip_rate}")
        return ", ".join(on) if on else "none"


def _binned_depths(depth_km: np.ndarray, step_km: float, interfaces_km: np.ndarray) -> np.ndarray:
    """Depths rounded to multiples of ``step_km``, to the metre, but kept inside the layer of
    the true depth (a source radiates with the rigidity and impedance of its own layer): a
    bin across an interface becomes the point 1 m inside the layer; a source on an interface
    belongs to the layer below, as the centres of :func:`_subfaults` do. There is no bin at the
    free surface: sources within half a bin of it are binned eight times finer, never to 0."""
    interfaces = np.asarray(interfaces_km, dtype=np.float64)[:-1]  # without the base of the half-space row
    layer = np.searchsorted(interfaces, depth_km, side="right")
    top = np.concatenate([[0.0], interfaces])[layer]
    bottom = np.concatenate([interfaces, [np.inf]])[layer]
    binned = np.round(depth_km / step_km) * step_km
    # No bin at the free surface: a point source there radiates as no buried one does (the
    # traction-free surface cancels part of it), and the wavenumber integral of a source at
    # depth h runs to pyfk's kmax/h = 15/h (one at 1 m takes hours). Sources within half a bin of the
    # surface go to the nearest positive multiple of an eighth of the bin: a few more depths,
    # each a small shift against the bins' own.
    fine_km = step_km / SHALLOW_BINS_PER_BIN
    shallow = np.maximum(np.round(depth_km / fine_km), 1.0) * fine_km
    binned = np.where(binned > 0, binned, shallow)
    return np.round(np.clip(binned, top + INTERFACE_NUDGE_KM, bottom - INTERFACE_NUDGE_KM), 3)


def low_frequency_records(scenario: Scenario, *, crossover_hz: float = 1.0, distance_step_km: float = 1.0,
                          workers: int | None = None,
                          progress: Callable[[int, int], None] | None = None,
                          physics: LongPeriodPhysics | None = None,
                          cache_dir: str | os.PathLike | None = None) -> LowFrequencyRun:
    """Low-frequency acceleration (cm/s²) of every station of ``scenario``, from the origin
    time over the scenario's record duration (past it with ``physics.past_the_end``), sampled
    every 1 / (5 × ``crossover_hz``) s.

    ``physics`` switches the fixes (:class:`LongPeriodPhysics`; default: all on).
    ``workers`` processes compute the Green's functions (default: one per core);
    ``progress(done, total)`` is called after each group of them; with ``cache_dir`` they are
    kept there and taken from there by later runs in the same crust and sampling."""
    started = time.perf_counter()
    physics = physics if physics is not None else LongPeriodPhysics()
    if not isinstance(physics, LongPeriodPhysics):
        raise LowFrequencyError(f"physics: expected a LongPeriodPhysics, got {type(physics).__name__}")
    check_options(scenario, crossover_hz, distance_step_km, workers)
    if physics.site_term:
        checks.check_site_vs30(scenario)
    load_pyfk()
    dt = 1.0 / (SAMPLES_PER_CROSSOVER_PERIOD * crossover_hz)
    n_out = max(2, int(math.ceil(scenario.record.duration_s / dt)))
    npt = 1 << max(6, math.ceil(math.log2(n_out + PRE_ARRIVAL_SAMPLES)))  # the Green's functions' window

    rupture_grids = kinematics.shallow_rupture_times_s(scenario) if physics.shallow_rupture else None
    if physics.rupture_roughness:
        rupture_grids = roughness.rough_rupture_times_s(scenario, rupture_grids)
    rise_grids = kinematics.shallow_rise_times_s(scenario, physics.rise_mean_kept) if physics.shallow_rise else None
    layers = pyfk_layers(scenario)
    if physics.site_term:
        layers = site_term.reference_rock(layers, physics.reference_depth_km)
        vs30_reference = site_term.vs30_m_s(layers)
    if physics.fine_grid:
        sub = point_sources.sub_sampled_sources(scenario, crossover_hz, physics.per_wavelength, rupture_grids,
                                                rise_grids)
        interfaces = np.cumsum(np.asarray(scenario.velocity_model.thickness_km, dtype=np.float64))
        green_depth = _binned_depths(sub.depth_km, physics.depth_step_km, interfaces)
    else:
        sub = _subfaults(scenario, rupture_grids, rise_grids)
        green_depth = sub.depth_km
    if sub.moment_dyne_cm.size == 0:
        raise LowFrequencyError(f"{scenario.file}: no subfault has slip")
    lat = np.array([s.latitude_deg for s in scenario.stations])
    lon = np.array([s.longitude_deg for s in scenario.stations])
    distance, azimuth = (a.astype(np.float64) for a in geometry.distance_azimuth(
        sub.latitude_deg[:, None], sub.longitude_deg[:, None], lat[None, :], lon[None, :]))
    if not physics.past_the_end:
        checks.check_reach(scenario, sub.rupture_time_s, sub.depth_km, distance, float(layers[:, 2].max()), n_out * dt)
    binned = np.maximum(np.round(distance / distance_step_km), 1) * distance_step_km

    depth_grid = np.broadcast_to(green_depth[:, None], binned.shape)
    pairs = sorted({(d, r) for d, r in zip(depth_grid.ravel(), binned.ravel())})
    key = {pair: k for k, pair in enumerate(pairs)}
    if cache_dir is not None:
        starts, traces, computed = cached_green_functions(cache_dir, layers, pairs, npt, dt, workers, progress, _compute_all)
    else:
        (starts, traces), computed = _compute_all(layers, pairs, npt, dt, workers, progress), len(pairs)
    shift = None
    if physics.fine_grid:  # each source onto its own S travel time
        thickness, vs = layers[:, 0], layers[:, 1]
        shift = (moveout.direct_s_time(thickness, vs, sub.depth_km[:, None], distance)
                 - moveout.direct_s_time(thickness, vs, depth_grid, binned))

    # Synthesis buffer from PRE seconds before the origin, long enough for the latest subfault's
    # whole window: nothing wraps around.
    pre_s = PRE_ARRIVAL_SAMPLES * dt
    latest = float((sub.rupture_time_s + sub.rise_time_s).max() + starts.max()) + pre_s
    if shift is not None:
        latest += max(0.0, float(shift.max()))
    nfft = 1 << math.ceil(math.log2(latest / dt + npt + 2))
    first = int(round(pre_s / dt))
    if physics.past_the_end:  # until the last Green's function window closes
        n_out = max(n_out, min(nfft - first, int(math.ceil((latest - pre_s + npt * dt) / dt))))
    frequency = np.fft.rfftfreq(nfft, dt)
    window = np.ones(npt)
    n_tail = npt // 20
    window[npt - n_tail :] = 0.5 * (1 + np.cos(np.pi * (np.arange(n_tail) + 0.5) / n_tail))  # the window's end, softly
    spectra = np.fft.rfft(traces * window, nfft, axis=-1)  # (n_pair, 9, n_f)

    acceleration = np.empty((3, len(scenario.stations), n_out), dtype=np.float32)
    pair_index = np.vectorize(lambda d, r: key[(d, r)])(depth_grid, binned)
    if shift is None:
        source = slip_rate_spectrum(frequency, sub.rise_time_s, physics.slip_rate) * (sub.moment_dyne_cm * 1e-20)[:, None]
    for s in range(len(scenario.stations)):
        k = pair_index[:, s]
        if shift is None:
            delay = sub.rupture_time_s + starts[k] + pre_s
            weights = _component_weights(sub, azimuth[:, s])  # (n_sub, 3 outputs, 9)
            shifted = source * np.exp(-2j * np.pi * frequency[None, :] * delay[:, None])
            velocity = np.einsum("iok,ikf,if->of", weights, spectra[k], shifted, optimize=True)
        else:
            velocity = _summed_in_blocks(sub, frequency, spectra, k, sub.rupture_time_s + starts[k] + pre_s + shift[:, s],
                                         azimuth[:, s], physics.slip_rate)
        if physics.site_term:
            velocity = velocity * site_term.site_amplification(frequency, scenario.stations[s].vs30_m_s,
                                                               vs30_reference)[None, :]
        # Differentiated in the frequency domain: exact for these band-limited records.
        accel = np.fft.irfft(velocity * (2j * np.pi * frequency), nfft, axis=-1)
        acceleration[:, s] = accel[:, first : first + n_out]
    checks.check_finite_records(scenario, acceleration)

    attributes = run_attributes(scenario)
    attributes.update({
        "title": f"brantle low-frequency records: {scenario.name}".rstrip(": "),
        "dt_s": dt,
        "source": "brantle.lowfreq: 1-D frequency-wavenumber synthetics (pyfk), point double couples per subfault",
        "crossover_hz": float(crossover_hz),
        "distance_step_km": float(distance_step_km),
        "green_functions": len(pairs),
        "long_period_physics": physics.summary(),
        "point_sources": int(sub.moment_dyne_cm.size),
    })
    if physics.site_term:
        attributes["reference_rock_vs30_m_s"] = float(vs30_reference)
    attributes.pop("random_generator", None)  # the engine's noise: none here
    if physics.rupture_roughness:
        attributes["rupture_roughness_seed"] = str(roughness.roughness_seed(scenario))
    dataset = records_dataset(station_table(scenario), acceleration, attributes)
    return LowFrequencyRun(dataset, len(pairs), time.perf_counter() - started, int(sub.moment_dyne_cm.size),
                           len(pairs) - computed)


_SOURCES_PER_BLOCK = 256


def _summed_in_blocks(sub, frequency: np.ndarray, spectra: np.ndarray, k: np.ndarray, delay: np.ndarray,
                      azimuth_deg: np.ndarray, slip_rate: str = "raised_cosine") -> np.ndarray:
    """(3, n_f) velocity spectrum at one station summed over the sources a block at a time, so
    that many sources need no (n_source, 9, n_f) array."""
    velocity = np.zeros((3, frequency.size), dtype=np.complex128)
    weights = _component_weights(sub, azimuth_deg)
    for start in range(0, delay.size, _SOURCES_PER_BLOCK):
        block = slice(start, start + _SOURCES_PER_BLOCK)
        source = slip_rate_spectrum(frequency, sub.rise_time_s[block], slip_rate) * (sub.moment_dyne_cm[block] * 1e-20)[:, None]
        source *= np.exp(-2j * np.pi * frequency[None, :] * delay[block, None])
        velocity += np.einsum("iok,ikf,if->of", weights[block], spectra[k[block]], source, optimize=True)
    return velocity


def _component_weights(sub: PointSources, azimuth_deg: np.ndarray) -> np.ndarray:
    """(n_sub, 3, 9): the radiation coefficient of each Green's function for east, north and
    up, the radial and transverse parts rotated by the station azimuth (radial points away
    from the source, transverse 90° clockwise from it)."""
    from pyfk.config.radiats import dc_radiat

    n = azimuth_deg.size
    rad = np.array([dc_radiat(a - s, d, r)[:3] for a, s, d, r in zip(azimuth_deg, sub.strike_deg, sub.dip_deg,
                                                                      sub.rake_deg)])  # (n, order, z r t)
    sin_az, cos_az = np.sin(np.radians(azimuth_deg))[:, None], np.cos(np.radians(azimuth_deg))[:, None]
    weights = np.zeros((n, 3, 9))
    for order in range(3):
        z, r, t = 3 * order, 3 * order + 1, 3 * order + 2
        weights[:, 2, z] = rad[:, order, 0]
        weights[:, 0, r], weights[:, 0, t] = rad[:, order, 1] * sin_az[:, 0], rad[:, order, 2] * cos_az[:, 0]
        weights[:, 1, r], weights[:, 1, t] = rad[:, order, 1] * cos_az[:, 0], -rad[:, order, 2] * sin_az[:, 0]
    return weights


def write_low_frequency(scenario: Scenario, out_dir: str | os.PathLike, **options) -> tuple[Path, LowFrequencyRun]:
    """Generate the low-frequency records of ``scenario`` and write them to
    ``out_dir/lowfreq.nc`` (atomically); returns the path and the run."""
    # Under the folder's lock, entered in its manifest: a file there brantle did not write is
    # refused before the long computation, and a run that starts again removes this one.
    check_options(scenario, options.get("crossover_hz", 1.0), options.get("distance_step_km", 1.0),
                  options.get("workers"))
    with OutputFolder(out_dir) as folder:
        path = folder.path / LOWFREQ_FILE
        folder.refuse_files_in_the_way([path], "brantle lowfreq")
        run = low_frequency_records(scenario, **options)
        ds = run.records
        folder.claim([path])
        write_records(path, station_table_of(ds), ds["acceleration"].values, ds.attrs)
    return path, run
