"""The ``brantle`` command (also ``python -m brantle``):

    brantle run SCENARIO [--stations CSV] [--out DIR] [--threads N | --scheduler ADDRESS]
                         [--batch-size K] [--format netcdf,mseed,sac] [--resume | --overwrite]
                         [--realisations N] [--no-validate] [--force]
    brantle demo [--out DIR]
    brantle validate OUT [--scenario FILE]
    brantle info SCENARIO [--stations CSV] [--force]
    brantle new FOLDER (--magnitude MW --mechanism STRIKE DIP RAKE --hypocentre LAT LON DEPTH | --from FILE)
                [--crust CSV --vs-moho VS] [--stations grid|rings] [--extent KM] [--spacing KM] [--seed N]
                [--legacy-rupture] [--force]
    brantle lowfreq SCENARIO [--out DIR] [--crossover HZ] [--distance-step KM] [--workers N]
                    [--green-cache DIR] [--no-fine-grid] [--no-shallow-rupture] [--no-shallow-rise]
                    [--rise-mean-kept] [--no-site-term] [--cut-at-duration] [--rupture-roughness]
    brantle merge OUT --lf PATH [--crossover HZ] [--order N] [--lf-units U] [--lf-quantity Q]
                      [--origin-time T]

Exit status: 0 done, 1 a scenario or output folder that cannot be used, or a run that could
not go on (the message says why, in one line), 2 a usage error, 128 + the signal's number when
interrupted by Ctrl-C (130), SIGTERM (143) or SIGHUP (129): only whole files are on disk.

Each group of subcommands is a module with ``add_parser(commands)`` and ``handle(args)``;
:func:`main` parses, calls the handler and turns what it raises into a message and an exit
status, in one place (:func:`exit_status`).
"""

from __future__ import annotations

import argparse
import os
import select
import signal
import sys
from collections.abc import Sequence

from ..errors import BrantleError
from ..version import __version__
from . import broadband, new, run, validate
from .common import Interrupted, os_error, say, signal_number, signals_as_interrupts

__all__ = ["main"]

_GROUPS = (run, new, broadband, validate)


def parser() -> argparse.ArgumentParser:
    """The command line of every subcommand."""
    top = argparse.ArgumentParser(
        prog="brantle",
        description="Stochastic finite-fault synthesis of high-frequency earthquake ground motion.",
    )
    top.add_argument("--version", action="version", version=f"brantle {__version__}")
    commands = top.add_subparsers(dest="command", required=True, metavar="COMMAND")
    for group in _GROUPS:
        group.add_parser(commands)
    return top


def main(argv: Sequence[str] | None = None) -> int:
    args = parser().parse_args(argv)
    with signals_as_interrupts():
        try:
            status = int(args.handle(args))
            sys.stdout.flush()  # what is still buffered meets a reader that has gone here, not at exit
            return status
        except BaseException as error:  # noqa: BLE001 -- every outcome becomes an exit status
            return exit_status(error, args.command)


#: What lowers a command's memory, said when it runs out; a command missing here has no option
#: that does.
MEMORY_REMEDIES = {
    "run": "run with a smaller --batch-size or a shorter record",
    "lowfreq": "run with a lower --crossover, a larger --distance-step or a shorter record",
}


def out_of_memory(command: str | None) -> str:
    """The one-line message of a command that ran out of memory, with what helps when an
    option does."""
    remedy = MEMORY_REMEDIES.get(command or "")
    return f"out of memory; {remedy}" if remedy else "out of memory"


def stdout_reader_gone() -> bool:
    """Whether standard output is a pipe whose reader has closed it (``brantle ... | head``):
    poll reports an error on the write end of a pipe that has no reader left."""
    try:
        poller = select.poll()
        poller.register(sys.stdout.fileno(), select.POLLOUT)
        return any(events & select.POLLERR for _, events in poller.poll(0))
    except (AttributeError, OSError, ValueError):  # no poll here, or no file behind stdout
        return False


def quietly_after_broken_pipe() -> int:
    """The reader of standard output stopped reading: what the command wrote to files is
    whole, and nobody is left to tell. Exit as a program stopped by SIGPIPE does, and send what
    is still buffered nowhere, so the interpreter's own last flush does not fail on it."""
    try:
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        os.close(devnull)
    except OSError:
        pass
    return 128 + getattr(signal, "SIGPIPE", 13)


def exit_status(error: BaseException, command: str | None = None) -> int:
    """Say what stopped ``command`` (the subcommand's name), in one line on stderr, and return
    its exit status; what is not a user's mistake, an interruption or the machine's (memory,
    disk) is raised again."""
    if isinstance(error, BrantleError):
        print(f"brantle: error: {error}", file=sys.stderr)
        return 1
    if isinstance(error, BrokenPipeError) and stdout_reader_gone():
        return quietly_after_broken_pipe()
    if isinstance(error, OSError):  # a full disk, a folder that cannot be written
        print(f"brantle: error: {os_error(error)}", file=sys.stderr)
        return 1
    if isinstance(error, MemoryError):
        print(f"brantle: error: {out_of_memory(command)}", file=sys.stderr)
        return 1
    if isinstance(error, Interrupted):
        say(f"\nbrantle: interrupted: {error}")
        return 128 + error.signum
    if isinstance(error, KeyboardInterrupt):
        say("\nbrantle: interrupted")
        return 128 + signal_number(error)
    raise error
