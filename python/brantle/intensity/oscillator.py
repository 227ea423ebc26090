"""Pseudo-spectral acceleration: the exact response of a damped oscillator to records that are
linear between samples, with its peak per trace or its RotD over horizontal pairs."""

from __future__ import annotations

import functools
import math
from collections.abc import Callable

import numpy as np
from numpy.typing import ArrayLike

from .. import _response
from .checks import check_dt, check_percentile, check_periods, check_traces
from .rotation import rotd_peaks

#: Oscillator periods of the PSA, in s, unless a caller gives others.
DEFAULT_PERIODS_S = (0.01, 0.02, 0.03, 0.05, 0.075, 0.1, 0.15, 0.2, 0.25, 0.3, 0.4, 0.5, 0.75,
                     1.0, 1.5, 2.0, 3.0, 4.0, 5.0)

#: Fraction of critical damping of the PSA oscillator, unless a caller gives another.
DEFAULT_DAMPING = 0.05

#: The oscillator's response is computed with at least this many samples per oscillator period
#: (or, for periods below two samples, per Nyquist period): a sinusoid's sampled peak is then
#: within 1 - cos(180°/20) = 1.2% of its true peak. Coarser records are first resampled.
SAMPLES_PER_PERIOD = 20

_SAMPLE_BUDGET = 1 << 18  # float64 samples per working array (2 MiB): stations go through in blocks

# Choice, by bench/bench_intensity.py (same records, one run): our own oscillator, not pyrotd.
# It was 2.0-2.6 times faster (RotD50 at the 19 default periods, 20 stations of 8000 samples,
# pyrotd on one process as on a 2-core machine), and it is exact where pyrotd is not:
# pyrotd multiplies the Fourier spectrum by the transfer function without zero padding, so the
# response wraps around the record's end (free vibration at long periods lands at the start),
# it builds the frequency axis as if the length were even, and its default RotD keeps only the
# samples above 0.7 x the smaller component peak, a rule of thumb rather than a bound.
#
# Ours: the exact response to acceleration that is linear between samples (Nigam and Jennings),
# written as a second-order recursive filter whose coefficients come from one 4x4 matrix
# exponential per period, run compiled over a block of stations at once: several stations
# interleaved, each with exactly the operations of scipy.signal.lfilter's transposed direct form,
# so the responses are lfilter's to the last bit in a quarter of its time. Records too coarse
# for an oscillator are resampled by zero-padding their spectrum (exact for band-limited
# records) to SAMPLES_PER_PERIOD samples per period, and every record is followed by silence
# one oscillator period long so the free vibration after the record's end counts.


def _expm(a: np.ndarray) -> np.ndarray:
    """Matrix exponential by scaling and squaring of a Taylor series (a few small matrices:
    scipy.linalg.expm costs milliseconds per call here, this microseconds)."""
    norm = np.abs(a).sum(axis=1).max()
    squarings = max(0, math.ceil(math.log2(norm / 0.25))) if norm > 0.25 else 0
    a = a / 2.0**squarings
    result = term = np.eye(a.shape[0])
    for k in range(1, 14):  # |a| <= 1/4: the remainder is below 1e-17
        term = term @ a / k
        result = result + term
    for _ in range(squarings):
        result = result @ result
    return result


def _filter_coefficients(omega: float, damping: float, dt_s: float) -> tuple[np.ndarray, np.ndarray]:
    """The (b, a) of :func:`_oscillator_filter` at angular frequency ``omega`` in rad/s."""
    # State (u, u', a, da/dt): the last two hold the linear ground acceleration within a step.
    m = np.zeros((4, 4))
    m[0, 1] = 1.0
    m[1, 0], m[1, 1], m[1, 2] = -omega**2, -2 * damping * omega, -1.0
    m[2, 3] = 1.0
    e = _expm(m * dt_s)
    phi = e[:2, :2]
    gamma0, gamma1 = e[:2, 2], e[:2, 3] / dt_s
    # x[k+1] = phi x[k] + p a[k] + q a[k+1], with the slope (a[k+1] - a[k]) / dt
    p, q = gamma0 - gamma1, gamma1
    # u = first row of (zI - phi)^-1 (p + q z), over det(zI - phi), in powers of 1/z.
    b = np.array([
        q[0],
        p[0] - phi[1, 1] * q[0] + phi[0, 1] * q[1],
        phi[0, 1] * p[1] - phi[1, 1] * p[0],
    ])
    a = np.array([1.0, -np.trace(phi), np.linalg.det(phi)])
    return b, a


@functools.lru_cache(maxsize=256)
def _oscillator_filter(period_s: float, damping: float, dt_s: float) -> tuple[np.ndarray, np.ndarray]:
    """Filter coefficients (b, a) mapping ground acceleration samples to relative displacement
    of the oscillator u'' + 2ζωu' + ω²u = -a(t), with a linear between samples, from rest.
    Kept per (period, damping, step), read-only: every block of stations uses the same ones."""
    try:
        with np.errstate(over="ignore", invalid="ignore"):
            b, a = _filter_coefficients(2 * math.pi / period_s, damping, dt_s)
    except OverflowError:  # ω² or the count of squarings beyond a float
        b = a = np.full(3, np.nan)
    if not (np.isfinite(b).all() and np.isfinite(a).all()):
        # ω²·dt beyond what the matrix exponential can be computed for (a period some 1e-11 of
        # the step or less); such an oscillator only follows the ground: its PSA is the PGA.
        raise ValueError(f"periods_s: {period_s:g} s is too short for an oscillator stepped every {dt_s:g} s;"
                         " the PSA of a period far below the sample interval is the PGA")
    b.setflags(write=False)
    a.setflags(write=False)
    return b, a


def _response_of(b: np.ndarray, a: np.ndarray, traces: np.ndarray) -> np.ndarray:
    """The filter (b, a) run from rest along the last axis of float64 ``traces``; the same
    numbers as ``scipy.signal.lfilter(b, a, traces, axis=-1)``."""
    traces = np.ascontiguousarray(traces, dtype=np.float64)
    out = np.empty_like(traces)
    if traces.size:
        _response.oscillator_response(b, a, traces, out, traces.shape[-1])
    return out


def _fast_length(n: int) -> int:
    """Smallest 2^i 3^j 5^k at least n (quick FFT lengths)."""
    best = 1 << max(0, (n - 1).bit_length())
    p5 = 1
    while p5 < best:
        p35 = p5
        while p35 < best:
            p = p35
            while p < n:
                p *= 2
            best = min(best, p)
            p35 *= 3
        p5 *= 5
    return best


def _spectrum_length(n: int, n_out: int, factor: int) -> int:
    """Transform length for resampling ``n`` samples to ``factor`` times the rate, ``n_out``
    of them: zero padding so the spectrum's periodicity does not fold the end onto the start."""
    return _fast_length(max(n, -(-n_out // factor)) + 64)


def _spectrum(traces: np.ndarray, n_fft: int) -> np.ndarray:
    """The spectrum the band-limited resampling of ``traces`` (time last) starts from."""
    spectrum = np.fft.rfft(traces, n_fft, axis=-1)
    if n_fft % 2 == 0:
        spectrum[..., -1] *= 0.5  # the Nyquist bin splits into +/- frequencies once it is not the last
    return spectrum


def _resampled(spectrum: np.ndarray, n_fft: int, factor: int, n_out: int) -> np.ndarray:
    """The first ``n_out`` samples, at ``factor`` (> 1) times the rate, of the traces whose
    :func:`_spectrum` of length ``n_fft`` is given."""
    full = np.fft.irfft(spectrum, n_fft * factor, axis=-1)
    # Scaled into a new, contiguous array: every oscillator of the group then reads it as it is,
    # where scaling the sliced view in place left each of them a copy to make first.
    return np.multiply(full[..., :n_out], factor)


def _resample(traces: np.ndarray, factor: int, n_out: int) -> np.ndarray:
    """Band-limited resampling of traces (time last) to ``factor`` times the rate, first
    ``n_out`` samples (zero-padded when the traces are shorter)."""
    n = traces.shape[-1]
    if factor == 1:
        out = np.zeros(traces.shape[:-1] + (n_out,))
        out[..., : min(n, n_out)] = traces[..., :n_out]
        return out
    n_fft = _spectrum_length(n, n_out, factor)
    return _resampled(_spectrum(traces, n_fft), n_fft, factor, n_out)


#: Most samples of one trace's oscillator response (the record resampled and followed by one
#: period of silence): 256 MiB of float64, a few of which are held at once per thread. A record
#: of a million samples resampled ten times fits; a period of days at a step of milliseconds,
#: which would ask for gigabytes, does not.
MAX_RESPONSE_SAMPLES = 1 << 25


def check_response_length(n_fine: float, period_s: float, dt_s: float, n_time: int) -> None:
    """ValueError when an oscillator of ``period_s`` would run over more than
    :data:`MAX_RESPONSE_SAMPLES` samples of a record of ``n_time`` samples at ``dt_s``."""
    if n_fine > MAX_RESPONSE_SAMPLES:
        raise ValueError(
            f"PSA at {period_s:g} s of records of {n_time} samples at dt_s = {dt_s:g} s needs the oscillator's"
            f" response over {n_fine:.3g} samples per trace ({8 * n_fine / 2**30:.3g} GiB per working array);"
            f" at most {MAX_RESPONSE_SAMPLES} are computed: give shorter periods, or records of fewer samples"
        )


def _oscillator_peaks(
    traces: np.ndarray,
    dt_s: float,
    periods_s: np.ndarray,
    damping: float,
    reduce: Callable[[np.ndarray], np.ndarray],
) -> np.ndarray:
    """``reduce`` of the relative displacement (cm for cm/s² input) at every period.

    ``traces`` is shaped (k, m, n_time): k components that ``reduce`` combines, m stations.
    ``reduce`` maps a (k, m', n) response block to an (m',) result. Returns (m, n_period).
    """
    k, m, n = traces.shape
    result = np.empty((m, periods_s.size))
    # Resampling factor per period: enough samples per oscillator period, and per Nyquist period
    # for periods the record cannot carry (there the oscillator follows the ground).
    if not math.isfinite(2 * SAMPLES_PER_PERIOD * dt_s):
        raise ValueError(f"dt_s = {dt_s:g} s is too long a sample interval to resample for an oscillator")
    factors = np.maximum(1, np.ceil(SAMPLES_PER_PERIOD * dt_s / np.maximum(periods_s, 2 * dt_s))).astype(int)
    groups = []
    for factor in map(int, np.unique(factors)):
        group = np.flatnonzero(factors == factor)
        longest = float(periods_s[group].max())
        check_response_length((n + longest / dt_s) * factor, longest, dt_s, n)  # before any count or array
        tail = int(math.ceil(longest / dt_s))  # free vibration after the record
        n_fine = (n + tail) * factor
        groups.append((factor, group, n_fine, _spectrum_length(n, n_fine, factor) if factor > 1 else 0))
    # Stations go through in blocks whose spectra fit the budget; a block's spectrum is taken
    # once per transform length and shared by every resampling factor that needs that length
    # (the tails differ by a few samples, so usually one length serves all).
    outer = max(1, _SAMPLE_BUDGET // (k * max([n_fft for *_, n_fft in groups] + [n])))
    for first in range(0, m, outer):
        block = traces[:, first : first + outer]
        spectra: dict[int, np.ndarray] = {}
        for factor, group, n_fine, n_fft in groups:
            if n_fft and n_fft not in spectra:
                spectra[n_fft] = _spectrum(block, n_fft)
            chunk = max(1, _SAMPLE_BUDGET // (k * n_fine))
            for start in range(0, block.shape[1], chunk):
                stop = min(start + chunk, block.shape[1])  # a chunk never runs into the next block's rows
                if n_fft:
                    fine = _resampled(spectra[n_fft][:, start:stop], n_fft, factor, n_fine)
                else:
                    fine = _resample(block[:, start:stop], 1, n_fine)
                for j in group:
                    b, a = _oscillator_filter(float(periods_s[j]), damping, dt_s / factor)
                    result[first + start : first + stop, j] = reduce(_response_of(b, a, fine))
    return result


def psa(
    records_cm_s2: np.ndarray,
    dt_s: float,
    periods_s: ArrayLike = DEFAULT_PERIODS_S,
    damping: float = DEFAULT_DAMPING,
) -> np.ndarray:
    """Pseudo-spectral acceleration ω²·SD of each single trace, in the records' unit (cm/s²).

    Parameters
    ----------
    records_cm_s2 : array, shape (..., n_time)
        Acceleration time series, e.g. one component ``records[0]``.
    dt_s : float
        Sample interval in s.
    periods_s : sequence of float
        Oscillator periods in s.
    damping : float
        Fraction of critical damping (0.05 for 5%).

    Returns
    -------
    array, shape (..., n_period)
        PSA in cm/s² (divide by ``100 * G_M_S2`` for g).
    """
    dt = check_dt(dt_s)
    periods, damping = check_periods(periods_s, damping)
    traces = check_traces(records_cm_s2)
    batch = traces.shape[:-1]
    flat = traces.reshape(1, -1, traces.shape[-1])
    sd = _oscillator_peaks(flat, dt, periods, damping, lambda u: np.abs(u[0]).max(axis=-1))
    return (sd * (2 * np.pi / periods) ** 2).reshape(batch + (periods.size,))


def psa_rotd(
    horizontal_cm_s2: np.ndarray,
    dt_s: float,
    periods_s: ArrayLike = DEFAULT_PERIODS_S,
    damping: float = DEFAULT_DAMPING,
    percentile: float = 50.0,
) -> np.ndarray:
    """RotD PSA of horizontal pairs, in the records' unit (cm/s²).

    Parameters
    ----------
    horizontal_cm_s2 : array, shape (2, n_station, n_time)
        East and north acceleration (``records[:2]``).
    dt_s, periods_s, damping
        As for :func:`psa`.
    percentile : float
        50 for RotD50, 100 for RotD100.

    Returns
    -------
    array, shape (n_station, n_period)
        ω² times the percentile over angles 0..179° of the peak rotated oscillator displacement.
    """
    dt = check_dt(dt_s)
    periods, damping = check_periods(periods_s, damping)
    pair = check_traces(horizontal_cm_s2)
    if pair.ndim != 3 or pair.shape[0] != 2:
        raise ValueError(f"psa_rotd takes east and north shaped (2, n_station, n_time); got shape {pair.shape}")
    percentile = check_percentile(percentile)
    if pair.shape[1] == 0:
        return np.zeros((0, periods.size))

    def reduce(u: np.ndarray) -> np.ndarray:
        return np.percentile(rotd_peaks(u[0], u[1]), percentile, axis=1)

    sd = _oscillator_peaks(pair, dt, periods, damping, reduce)
    return sd * (2 * np.pi / periods) ** 2

