"""The merge of high-frequency (stochastic) and low-frequency (deterministic) acceleration
records into broadband ones.

The low-frequency records go through a Butterworth low-pass and the high-frequency ones
through the high-pass of the same order and corner, both forward and backward, so without
phase shift. A forward-backward pass applies the squared magnitude of the filter, and for a
Butterworth pair of order N and corner f_c (analog, and digital through the bilinear
transform at the same corner, which only warps the frequency axis)

    |H_L(f)|² + |H_H(f)|² = 1 / (1 + x^2N) + x^2N / (1 + x^2N) = 1,   x = f / f_c (warped),

so the high-pass applied twice equals one minus the low-pass applied twice. The merge is
therefore computed as

    broadband = hf + LP(lf - hf),

with LP the forward-backward low-pass: a single filter pass, and a record merged with itself
comes back unchanged to the last bit.
"""

from __future__ import annotations

import math
from dataclasses import dataclass
from fractions import Fraction

import numpy as np
from scipy.signal import butter, resample_poly, sosfiltfilt

from ..errors import BroadbandError

__all__ = ["BroadbandError", "MergeSettings", "low_frequency_on_grid", "merge_arrays", "real_records", "resample_ratio",
           "taper_ends"]

#: Largest denominator of the resampling ratio: the decimation that follows resample_poly's
#: up-sampling, whose work per output sample grows with it.
MAX_RATIO_TERM = 1000
#: Largest numerator, the up-sampling factor: a filter of 20 taps per unit of it (2 million,
#: 16 MB at this bound) but a fixed work per output sample. Low-frequency records at a crossover
#: such as 0.33 Hz (dt = 1/1.65 s) need 2000/33 to reach dt = 0.01 s.
MAX_UP_TERM = 100_000
#: Highest filter order accepted: beyond it the forward-backward response needs many periods
#: of padding to die out and the sections lose precision.
MAX_ORDER = 10
_DECAY_E_FOLDS = 18.0  # e-folds of the slowest filter pole before the buffer ends (below f32 rounding)
STATIONS_PER_BLOCK = 64  # stations filtered at once: bounds the float64 working buffers


@dataclass(frozen=True)
class MergeSettings:
    """The crossover frequency (Hz) and the Butterworth order of each pass."""

    crossover_hz: float = 1.0
    order: int = 4

    def checked(self, hf_dt_s: float, lf_dt_s: float) -> MergeSettings:
        """Refuse a crossover the records cannot carry: each record's Nyquist frequency must
        be at least twice the crossover, so the band the other record gives way to is wholly
        represented in it."""
        whole = isinstance(self.order, (int, np.integer)) and not isinstance(self.order, (bool, np.bool_))
        if not (whole and 1 <= self.order <= MAX_ORDER):
            raise BroadbandError(f"the filter order must be a whole number from 1 to {MAX_ORDER}; got {self.order!r}")
        if not (math.isfinite(self.crossover_hz) and self.crossover_hz > 0):
            raise BroadbandError(f"the crossover must be a positive frequency in Hz; got {self.crossover_hz!r}")
        for what, dt in (("high", hf_dt_s), ("low", lf_dt_s)):
            if not (math.isfinite(dt) and dt > 0):
                raise BroadbandError(f"the {what}-frequency sampling interval must be positive; got {dt!r} s")
            nyquist = 0.5 / dt
            if nyquist < 2 * self.crossover_hz:
                raise BroadbandError(
                    f"the {what}-frequency records are sampled too coarsely for a crossover at {self.crossover_hz:g} Hz: "
                    f"their Nyquist frequency ({nyquist:g} Hz, dt = {dt:g} s) must be at least twice the crossover; "
                    f"lower the crossover to at most {nyquist / 2:g} Hz or supply records sampled every "
                    f"{0.25 / self.crossover_hz:g} s or finer")
        return self

    def check_span(self, span_s: float) -> MergeSettings:
        """Refuse a crossover whose period is longer than the merged records (``span_s`` s from
        the origin time): they hold no band below it to take from the low-frequency records,
        and the filter's padding, which grows with the period, would exhaust the memory."""
        if self.crossover_hz * span_s < 1.0:
            raise BroadbandError(
                f"the crossover at {self.crossover_hz:g} Hz has a period of {1 / self.crossover_hz:g} s, longer than "
                f"the records ({span_s:g} s from the origin time), which hold no band below it; expected a crossover "
                f"of at least {1 / span_s:.3g} Hz")
        return self

    def taper_s(self) -> float:
        """Length of the half-cosine taper at each end of a record: one crossover period, so
        the taper's own spectrum lies at and below the crossover."""
        return 1.0 / self.crossover_hz

    def padding_s(self) -> float:
        """Zeros beyond both ends of the common span, long enough for the forward-backward
        low-pass to die out before the buffer ends: its slowest pole decays at
        2π f_c sin(π / 2N) per second."""
        return _DECAY_E_FOLDS / (2 * math.pi * self.crossover_hz * math.sin(math.pi / (2 * self.order)))


def resample_ratio(lf_dt_s: float, hf_dt_s: float, n_lf: int) -> tuple[int, int]:
    """(up, down) with up / down = lf_dt_s / hf_dt_s, down at most MAX_RATIO_TERM and up at
    most MAX_UP_TERM, such that the resampled record drifts by less than half a
    high-frequency sample over its length; BroadbandError if there is none."""
    exact = lf_dt_s / hf_dt_s
    ratio = Fraction(exact).limit_denominator(MAX_RATIO_TERM)
    drift_samples = abs(float(ratio) - exact) * max(n_lf, 1)
    if ratio.numerator > MAX_UP_TERM or drift_samples >= 0.5:
        whole = hf_dt_s * max(1, min(round(exact), MAX_UP_TERM))
        raise BroadbandError(
            f"cannot resample the low-frequency records (dt = {lf_dt_s:g} s) to the high-frequency sampling "
            f"(dt = {hf_dt_s:g} s): the ratio of the intervals is no fraction up/down with up at most "
            f"{MAX_UP_TERM} and down at most {MAX_RATIO_TERM}; resample them to a sampling interval that is, "
            f"such as {whole:g} s")
    return ratio.numerator, ratio.denominator


def taper_ends(traces: np.ndarray, n_taper: int) -> np.ndarray:
    """The traces (time last) with a half-cosine taper over ``n_taper`` samples at each end
    (at most half a trace); a new float64 array."""
    out = np.array(traces, dtype=np.float64)
    n = min(int(n_taper), out.shape[-1] // 2)
    if n > 0:
        ramp = 0.5 * (1.0 - np.cos(np.pi * (np.arange(n) + 0.5) / n))
        out[..., :n] *= ramp
        out[..., out.shape[-1] - n :] *= ramp[::-1]
    return out


def resampled(lf: np.ndarray, lf_dt_s: float, hf_dt_s: float) -> np.ndarray:
    up, down = resample_ratio(lf_dt_s, hf_dt_s, lf.shape[-1])
    if up == down:
        return np.asarray(lf, dtype=np.float64)
    # Band-limited polyphase resampling; a linear extension at the ends, so a record that
    # does not end at zero (a displacement with a static offset) does not ring there.
    return resample_poly(np.asarray(lf, dtype=np.float64), up, down, axis=-1, padtype="line")


def _placed(trace_block: np.ndarray, start_sample: float, n_buffer: int) -> np.ndarray:
    """The traces in a zero buffer of ``n_buffer`` samples, their first sample at the
    (possibly fractional) index ``start_sample``; a fraction is taken up by linear
    interpolation on the fine grid (below the crossover its error is under (2π f dt)²/8, a
    few parts in ten thousand)."""
    out = np.zeros(trace_block.shape[:-1] + (n_buffer,))
    if abs(start_sample - round(start_sample)) < 1e-6:  # a whole number but for rounding of start / dt
        start_sample = round(start_sample)
    whole = math.floor(start_sample)
    fraction = start_sample - whole
    n = trace_block.shape[-1]
    if fraction > 1e-9:
        # Buffer index whole + k lies (1 - fraction) of the way from sample k - 1 to sample k.
        shifted = np.empty(trace_block.shape[:-1] + (n + 1,))
        shifted[..., 0] = (1 - fraction) * trace_block[..., 0]
        shifted[..., 1:-1] = fraction * trace_block[..., :-1] + (1 - fraction) * trace_block[..., 1:]
        shifted[..., -1] = fraction * trace_block[..., -1]
        trace_block, n = shifted, n + 1
    lo, hi = max(whole, 0), min(whole + n, n_buffer)
    if hi > lo:
        out[..., lo:hi] = trace_block[..., lo - whole : hi - whole]
    return out


def low_frequency_on_grid(lf_cm_s2: np.ndarray, lf_dt_s: float, lf_start_s: float, hf_dt_s: float, n_hf: int,
                          crossover_hz: float = 1.0) -> np.ndarray:
    """The low-frequency records as :func:`merge_arrays` takes them in before its low-pass:
    resampled to ``hf_dt_s``, tapered over one crossover period at each end and placed on
    the output's time axis (from the origin time to the later of the two records' ends, the
    high-frequency ones being ``n_hf`` samples long). float64, shape (..., n_out)."""
    lf = np.asarray(lf_cm_s2)
    settings = MergeSettings(float(crossover_hz)).checked(float(hf_dt_s), float(lf_dt_s))
    n_out = max(int(n_hf), int(math.ceil((lf_start_s + lf.shape[-1] * lf_dt_s) / hf_dt_s - 1e-9)))
    fine = taper_ends(resampled(lf, lf_dt_s, hf_dt_s), int(round(settings.taper_s() / hf_dt_s)))
    return _placed(fine, lf_start_s / hf_dt_s, n_out)


def real_records(records: np.ndarray, band: str) -> np.ndarray:
    """``records`` as an array of real, finite samples, time last; BroadbandError otherwise.
    One NaN would spread over its whole trace through the filters."""
    out = np.asarray(records)
    if out.dtype.kind not in "fiu" or out.ndim < 1:
        raise BroadbandError(f"the {band}-frequency records must be an array of real numbers, time last; "
                             f"got {out.dtype} of shape {out.shape}")
    bad = np.argwhere(~np.isfinite(out))
    if bad.size:
        where = ", ".join(str(int(k)) for k in bad[0])
        raise BroadbandError(f"the {band}-frequency records hold {len(bad)} NaN or infinite sample(s), the first at "
                             f"index ({where}); expected finite acceleration")
    return out


def merge_arrays(hf_cm_s2: np.ndarray, hf_dt_s: float, lf_cm_s2: np.ndarray, lf_dt_s: float,
                 lf_start_s: float = 0.0, crossover_hz: float = 1.0, order: int = 4) -> np.ndarray:
    """Broadband acceleration from high- and low-frequency acceleration records.

    Parameters
    ----------
    hf_cm_s2 : array, shape (..., n_hf)
        High-frequency acceleration in cm/s², sampled every ``hf_dt_s`` s from the origin time.
    lf_cm_s2 : array, shape (..., n_lf)
        Low-frequency acceleration in cm/s² of the same traces, sampled every ``lf_dt_s`` s,
        its first sample ``lf_start_s`` s after the origin time (negative: before it).
    crossover_hz, order : float, int
        Corner and order of each Butterworth pass.

    Returns
    -------
    array, shape (..., n_out), float32
        Sampled every ``hf_dt_s`` s from the origin time to the later of the two records'
        ends: HP(hf) + LP(lf), both forward-backward, after the low-frequency records are
        resampled to ``hf_dt_s`` and both are tapered at their ends over one crossover period
        and padded with zeros to the common span.
    """
    hf = real_records(hf_cm_s2, "high")
    lf = real_records(lf_cm_s2, "low")
    if hf.shape[:-1] != lf.shape[:-1]:
        raise BroadbandError(f"the records must hold the same traces: high-frequency {hf.shape[:-1]}, "
                             f"low-frequency {lf.shape[:-1]} (time last)")
    settings = MergeSettings(float(crossover_hz), order).checked(float(hf_dt_s), float(lf_dt_s))
    n_hf, n_lf = hf.shape[-1], lf.shape[-1]
    if n_hf < 2 or n_lf < 2:
        raise BroadbandError(f"each record needs at least two samples; got {n_hf} high- and {n_lf} low-frequency")
    if not math.isfinite(lf_start_s):
        raise BroadbandError(f"the low-frequency start time must be a finite number of seconds after the origin; "
                             f"got {lf_start_s!r}")
    hf_end_s = n_hf * hf_dt_s
    lf_end_s = lf_start_s + n_lf * lf_dt_s
    if lf_end_s <= 0 or lf_start_s >= hf_end_s:
        raise BroadbandError(
            f"the records do not overlap in time: the high-frequency ones span 0 to {hf_end_s:g} s after the origin, "
            f"the low-frequency ones {lf_start_s:g} to {lf_end_s:g} s; check the low-frequency start time")
    n_out = max(n_hf, int(math.ceil(lf_end_s / hf_dt_s - 1e-9)))
    settings.check_span(n_out * hf_dt_s)
    n_pad = int(math.ceil(settings.padding_s() / hf_dt_s))
    first = min(0, int(math.floor(lf_start_s / hf_dt_s)))  # buffer index 0 is sample `first - n_pad` of the output
    origin = n_pad - first
    n_buffer = origin + n_out + n_pad
    n_taper_hf = int(round(settings.taper_s() / hf_dt_s))
    sos = butter(settings.order, settings.crossover_hz, btype="lowpass", fs=1.0 / hf_dt_s, output="sos")

    flat_hf = hf.reshape(-1, n_hf)
    flat_lf = lf.reshape(-1, n_lf)
    out = np.empty((flat_hf.shape[0], n_out), dtype=np.float32)
    for start in range(0, flat_hf.shape[0], STATIONS_PER_BLOCK * 3):
        block = slice(start, start + STATIONS_PER_BLOCK * 3)
        hf_block = flat_hf[block].astype(np.float64)
        hf_tapered = _placed(taper_ends(hf_block, n_taper_hf), origin, n_buffer)
        lf_fine = resampled(flat_lf[block], lf_dt_s, hf_dt_s)
        lf_tapered = _placed(taper_ends(lf_fine, n_taper_hf), origin + lf_start_s / hf_dt_s, n_buffer)
        # Both ends of the buffer are zeros, so neither pass needs an extension of the signal.
        low = sosfiltfilt(sos, lf_tapered - hf_tapered, axis=-1, padtype=None)
        merged = low[:, origin : origin + n_out]
        merged[:, :n_hf] += hf_block  # hf + LP(lf - hf), the record untouched where it was not tapered
        out[block] = merged
    return out.reshape(hf.shape[:-1] + (n_out,))
