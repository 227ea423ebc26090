"""miniSEED and SAC files of low-frequency records, read with ObsPy: the traces of a file or of
a folder of them, the units SAC states, and what cutting traces of different lengths to one
leaves out. :func:`brantle.broadband.inputs.read_low_frequency` makes records of them."""

from __future__ import annotations

from pathlib import Path
from typing import Any

from ..errors import BroadbandError

__all__ = ["STREAM_SUFFIXES", "cut_to_the_shortest", "read_traces", "stream_units"]

STREAM_SUFFIXES = (".mseed", ".miniseed", ".ms", ".sac")


def read_traces(path: Path, origin_time: Any) -> tuple[Any, Any]:
    """(ObsPy Stream of every trace of ``path``, a stream file or a folder of them, and the
    origin time as a UTCDateTime: ``origin_time``, or 1970-01-01T00:00:00 when None)."""
    try:
        import obspy
    except ImportError:
        raise BroadbandError(f"{path}: reading miniSEED or SAC needs ObsPy: pip install 'brantle[obspy]'") from None
    files = sorted(p for p in path.iterdir() if p.suffix.lower() in STREAM_SUFFIXES) if path.is_dir() else [path]
    if not files:
        raise BroadbandError(f"{path}: no .mseed or .sac files in this folder")
    stream = obspy.Stream()
    for file in files:
        try:
            stream += obspy.read(str(file))
        except Exception as error:  # ObsPy raises many kinds for a file it cannot parse
            raise BroadbandError(f"{file}: not a readable miniSEED or SAC file ({error})") from None
    try:
        origin = obspy.UTCDateTime(0) if origin_time is None else obspy.UTCDateTime(origin_time)
    except Exception:  # UTCDateTime raises TypeError or ValueError by what it was given
        raise BroadbandError(f"origin time {origin_time!r} is not a time ObsPy reads, such as "
                             "2026-03-01T12:00:00") from None
    return stream, origin


def stream_units(stream, path: Path) -> str:
    """The units a SAC file states (brantle's kuser0); miniSEED states none."""
    said = {str(tr.stats.sac.get("kuser0", "")).strip() for tr in stream if "sac" in tr.stats}
    said.discard("")
    if len(said) == 1:
        return said.pop()
    raise BroadbandError(f"{path}: the files do not say their units; give them (e.g. --lf-units m/s)")


def cut_to_the_shortest(stream, source: str, start_s: float, dt_s: float) -> str | None:
    """A note when the traces of ``stream`` (starting ``start_s`` s after the origin, sampled
    every ``dt_s`` s) differ in length: records of them hold the shortest one's samples of every
    trace, and leave out the longer ones' last samples. Not refused: recorders often stop at
    different times, and a tail after the motion has died away holds nothing the merge needs."""
    shortest = min(stream, key=lambda tr: tr.stats.npts)
    n_time, longest = shortest.stats.npts, max(tr.stats.npts for tr in stream)
    if longest == n_time:
        return None
    return (f"{source}: the traces differ in length, from {n_time} samples ({shortest.id}) to {longest}: every "
            f"trace is cut to the shortest, so the low-frequency records end {start_s + n_time * dt_s:g} s after "
            f"the origin and up to {longest - n_time} samples of the longer traces are left out")
