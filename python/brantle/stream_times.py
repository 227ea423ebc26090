"""Start times the stream formats can carry: which the readers of miniSEED and SAC would read
back as another time (see :mod:`brantle.obspy_io`, which refuses them before writing)."""

from __future__ import annotations

import io
import warnings

import numpy as np
from obspy import Stream, Trace, UTCDateTime, read

from .errors import OutputError

__all__ = ["FORMATS", "StartTimeError", "check_start_time", "start_time"]

FORMATS = ("mseed", "sac")
_DAY_S = 86400.0
# Days of record checked for a miniSEED start at most: records are minutes long, never years.
_MAX_DAYS_CHECKED = 400


class StartTimeError(OutputError, ValueError):
    """A start time the stream format cannot carry: its readers would read it back as another."""


def start_time(origin_time) -> UTCDateTime:
    """``origin_time`` (a UTCDateTime or anything it parses) as a UTCDateTime; ValueError in one
    line when it is no time."""
    try:
        return UTCDateTime(origin_time)
    except (TypeError, ValueError):
        raise ValueError(f"origin_time must be a UTCDateTime or an ISO 8601 date and time such as "
                         f"2024-06-01T12:34:56Z; got {origin_time!r}") from None


def check_start_time(start: UTCDateTime | str, fmt: str, duration_s: float = 0.0) -> None:
    """Refuse (:class:`StartTimeError`) records starting at ``start`` and lasting ``duration_s``
    seconds when the readers of ``fmt`` would read a file of them back with another time."""
    if fmt not in FORMATS:
        raise ValueError(f"unknown stream format {fmt!r}; expected one of {', '.join(FORMATS)}")
    start = start_time(start)
    times = [start]
    if fmt == "mseed":  # each miniSEED record has its own header: every day a trace reaches counts
        midnight = UTCDateTime(start.year, start.month, start.day)
        days = min(int((start + max(0.0, duration_s) - midnight) // _DAY_S), _MAX_DAYS_CHECKED)
        times += [midnight + k * _DAY_S for k in range(1, days + 1)]
    for time in times:
        misread = _misread(time, fmt)
        if misread is not None:
            records = "records starting" if time == start else "records reaching"
            raise StartTimeError(
                f"{'miniSEED' if fmt == 'mseed' else 'SAC'} cannot carry {records} {time}: its readers read a "
                f"sample there back {misread}; give the event another origin time, or leave out --format {fmt}")


def _misread(time: UTCDateTime, fmt: str) -> str | None:
    """How ObsPy reads back a file of ``fmt`` holding one sample at ``time``; None when right."""
    trace = Trace(data=np.zeros(1, np.float32), header={"network": "XX", "station": "STA",
                                                        "channel": "HNZ", "starttime": time})
    buffer = io.BytesIO()
    options = {"format": "MSEED", "encoding": "FLOAT32"} if fmt == "mseed" else {"format": "SAC"}
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # the readers warn about the headers they misread
        try:
            Stream([trace]).write(buffer, **options)
            buffer.seek(0)
            back = read(buffer, format=options["format"])
        except Exception as error:  # a reader that fails on the header reads nothing
            return f"as nothing ({type(error).__name__})"
    if len(back) == 1 and back[0].stats.starttime == time and back[0].stats.npts == 1:
        return None
    if not len(back):
        return "as nothing"
    npts = back[0].stats.npts
    return f"at {back[0].stats.starttime} with {npts} sample{'' if npts == 1 else 's'}"
