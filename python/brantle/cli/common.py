"""What the subcommands share: the failure a command reports, Ctrl-C and the stop signals, the
argument types and option groups, progress bars and the default output folder."""

from __future__ import annotations

import argparse
import math
import signal
import sys
from collections.abc import Callable, Iterator
from contextlib import contextmanager
from pathlib import Path
from typing import Any

from ..errors import BrantleError
from ..study import MAPS_DIR, VALIDATION_DIR

__all__: list[str] = []  # helpers of the command line's modules, not an interface


class Failure(BrantleError):
    """A command that cannot go on; the message is for the user (exit status 1)."""


class Interrupted(Exception):
    """Ctrl-C or a signal that ends the run; the message says what was kept (exit status 128
    + the signal's number)."""

    def __init__(self, message: str, signum: int = signal.SIGINT) -> None:
        super().__init__(message)
        self.signum = signum


class _Signalled(KeyboardInterrupt):
    """SIGTERM or SIGHUP, stopping the run as Ctrl-C does."""

    def __init__(self, signum: int) -> None:
        super().__init__(signal.Signals(signum).name)
        self.signum = signum


def signal_number(interrupt: BaseException) -> int:
    """The number of the signal behind a KeyboardInterrupt (SIGINT for Ctrl-C)."""
    return int(getattr(interrupt, "signum", signal.SIGINT))


@contextmanager
def signals_as_interrupts() -> Iterator[None]:
    """SIGTERM (a batch system's or a shutdown's stop) and SIGHUP (a closed terminal) stop
    the run like Ctrl-C: whole files are kept and --resume continues."""
    def interrupt(signum: int, frame: Any) -> None:
        raise _Signalled(signum)

    caught = [s for s in (getattr(signal, "SIGTERM", None), getattr(signal, "SIGHUP", None)) if s is not None]
    try:
        previous = {s: signal.signal(s, interrupt) for s in caught}
    except ValueError:  # not the main thread: signals stay as they are
        previous = {}
    try:
        yield
    finally:
        for s, handler in previous.items():
            signal.signal(s, handler)


def say(text: str) -> None:
    """A line on stderr that may find no terminal any more (after SIGHUP)."""
    try:
        print(text, file=sys.stderr, flush=True)
    except OSError:  # the exit status still tells
        pass


def os_error(error: OSError) -> str:
    """An OSError in one line: the file and the reason."""
    where = f"{error.filename}: " if error.filename else ""
    return f"{where}{error.strerror or error}"


def default_out_dir(scenario_file: str | Path) -> Path:
    """out/NAME, NAME being the scenario file's stem, or its folder's name for scenario.toml."""
    path = Path(scenario_file)
    name = path.parent.resolve().name if path.stem == "scenario" else path.stem
    return Path("out") / (name or "run")


def positive(text: str) -> int:
    """An argparse type: a whole number of at least 1."""
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected a whole number, got {text!r}") from None
    if value < 1:
        raise argparse.ArgumentTypeError(f"expected at least 1, got {value}")
    return value


def count_up_to(maximum: int) -> Callable[[str], int]:
    """An argparse type: a whole number from 1 to ``maximum``."""
    def parse(text: str) -> int:
        value = positive(text)
        if value > maximum:
            raise argparse.ArgumentTypeError(f"expected a whole number from 1 to {maximum}, got {value}")
        return value

    return parse


#: More threads or processes than any machine has cores: a count above it is a slip of the
#: keyboard, which would start one thread per batch (one process per job) and be reported as
#: the count asked for.
MAX_WORKERS = 4096

worker_count = count_up_to(MAX_WORKERS)


def _positive_number(what: str, maximum: float = math.inf, unit: str = "") -> Callable[[str], float]:
    """An argparse type: a finite number above zero and at most ``maximum``, the message
    naming ``what`` it is."""
    def parse(text: str) -> float:
        try:
            value = float(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"expected {what}, got {text!r}") from None
        if not value > 0 or value == math.inf:
            raise argparse.ArgumentTypeError(f"expected a positive {what.removeprefix('a ')}, got {text!r}")
        if value > maximum:
            raise argparse.ArgumentTypeError(f"expected a positive {what.removeprefix('a ')} of at most "
                                             f"{maximum:g}{unit}, got {text!r}")
        return value

    return parse


positive_seconds = _positive_number("a number of seconds")
positive_float = _positive_number("a number")
#: No two places on the Earth are farther apart along its surface: a longer step puts every
#: station beyond the antipode, and far enough out the Green's functions are no longer numbers.
distance_step_km = _positive_number("a number", maximum=20000.0, unit=" km (half the Earth's circumference)")


def _named(what: str) -> Callable[[str], Path]:
    """An argparse type: a path, refused when empty (an unset shell variable), which would
    otherwise be taken for the current folder. One that starts with white space is made
    absolute: the NetCDF library strips it from a relative path, and wrote " out" into "out"
    (or failed, "Permission denied", when there was no "out")."""
    def parse(text: str) -> Path:
        path = Path(_given(what)(text))
        return path.absolute() if text[0].isspace() else path

    return parse


def _given(what: str) -> Callable[[str], str]:
    """An argparse type: a text, refused when empty (an unset shell variable), which would
    otherwise be taken for the option not given, or for the current folder."""
    def parse(text: str) -> str:
        if not text:
            raise argparse.ArgumentTypeError(f"expected {what}, got an empty string")
        return text

    return parse


folder_path = _named("a folder name")
file_path = _named("a file name")
file_or_folder_path = _named("a file or folder name")
#: The scenario's file as the user wrote it (it is kept as written, in messages and the run's folder).
scenario_name = _given("a file name")
scheduler_address = _given("an address such as tcp://HOST:8786")
units_name = _given("units such as m, cm/s or cm/s^2")
origin_time_text = _given("a date and time such as 2026-03-01T12:00:00")


def force_option(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("--force", action="store_true",
                        help="accept a seismic moment giving Mw outside 3 to 9.5 (slip is in cm)")


def finishing_options(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("--no-intensity", action="store_true", help="no intensity-measure table")
    parser.add_argument("--no-plots", action="store_true", help="no figures")
    parser.add_argument("--no-progress", action="store_true", help="no progress bar")
    parser.add_argument("--no-validate", action="store_true",
                        help="no comparison with ground-motion models (OUT/validation)")


def progress_bar(total: int, initial: int, *, disabled: bool, unit: str = "station", description: str = "simulating"):
    """A tqdm bar, or None when turned off, done already or tqdm is not installed."""
    if disabled or initial >= total:
        return None
    try:
        from tqdm import tqdm  # optional: the run goes on without a bar
    except ImportError:
        return None
    # tqdm shows stations per second and the time left from the stations done in this run.
    return tqdm(total=total, initial=initial, unit=unit, desc=description, dynamic_ncols=True)


def report_study(files: list[Path]) -> list[Path]:
    """Print where the validation report and the maps are; returns the other files."""
    rest = []
    for path in files:
        if path.parent.name == VALIDATION_DIR and path.suffix == ".html":
            print(f"validation: {path.resolve()}")
        elif path.parent.name == VALIDATION_DIR and path.suffix == ".png":
            print(f"validation figure: {path.resolve()}")
        elif path.parent.name == MAPS_DIR and path.suffix == ".png":
            print(f"map: {path.resolve()}")
        elif path.parent.name not in (VALIDATION_DIR, MAPS_DIR):
            rest.append(path)
    return rest
