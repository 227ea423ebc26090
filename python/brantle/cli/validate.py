"""``brantle validate OUT``: the validation and the maps of a finished run, again."""

from __future__ import annotations

import argparse
from typing import Any

from ..study import validate_output
from .common import file_path, folder_path, report_study

__all__ = ["add_parser", "handle"]


def add_parser(commands: Any) -> None:
    validate = commands.add_parser(
        "validate", help="compare a finished run with ground-motion models and map it",
        description="Write OUT/validation (validation.csv, figures, report.html) and OUT/maps from the records and "
        "intensity measures of a finished run, against the scenario the run read (or --scenario FILE).",
    )
    validate.add_argument("out", metavar="OUT", type=folder_path, help="the output folder of a finished run")
    validate.add_argument("--scenario", metavar="FILE", type=file_path,
                          help="the scenario's TOML file, if it is no longer where the run read it")
    validate.add_argument("--stations", metavar="CSV", type=file_path,
                          help="for a run that kept no records (--records none) and read its stations from this "
                               "CSV file instead of the scenario's")
    validate.set_defaults(handle=handle)


def handle(args: argparse.Namespace) -> int:
    files, notes = validate_output(args.out, args.scenario, stations_file=args.stations)
    report_study(files)
    for note in notes:
        print(f"note: {note}")
    return 0
