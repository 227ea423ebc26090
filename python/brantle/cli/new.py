"""``brantle new FOLDER``: a starter scenario from a magnitude or a published slip model."""

from __future__ import annotations

import argparse
from typing import Any

from ..model import Hypocentre
from ..scenario import StationLayout, new_scenario
from ..scenario.starter import rake_notes
from ..sources.moment import in_magnitude_range, moment_magnitude, total_moment_dyn_cm
from .common import Failure, file_path, folder_path

__all__ = ["add_parser", "handle"]


def add_parser(commands: Any) -> None:
    new = commands.add_parser(
        "new", help="write a starter scenario from a magnitude or a published slip model",
        description="Write a runnable scenario folder: a rupture generated for a magnitude, a mechanism and a "
        "hypocentre (deterministic from --seed), or one read from an FSP or SRF slip-model file; a crust; and "
        "stations on a grid or on rings around the epicentre.",
    )
    new.add_argument("folder", metavar="FOLDER", type=folder_path,
                     help="the folder to write (it must hold no scenario yet)")
    new.add_argument("--magnitude", metavar="MW", type=float, help="moment magnitude of a generated rupture")
    new.add_argument("--mechanism", metavar=("STRIKE", "DIP", "RAKE"), nargs=3, type=float, help="degrees")
    new.add_argument("--hypocentre", metavar=("LAT", "LON", "DEPTH"), nargs=3, type=float,
                     help="latitude and longitude in degrees, depth in km")
    new.add_argument("--from", metavar="FILE", type=file_path, dest="source_file", help="an FSP or SRF slip-model file")
    new.add_argument("--crust", metavar="CSV", type=file_path, help="a velocity-model CSV (default: the bundled crust)")
    new.add_argument("--vs-moho", metavar="VS", type=float, help="shear velocity of the Moho for --crust, km/s")
    new.add_argument("--stations", choices=("grid", "rings"), default="rings", help="station layout (default: rings)")
    new.add_argument("--extent", metavar="KM", type=float, default=100.0,
                     help="half-width of the grid or radius of the outer ring, km (default: 100)")
    new.add_argument("--spacing", metavar="KM", type=float, default=20.0,
                     help="grid spacing or distance between rings, km (default: 20)")
    new.add_argument("--seed", metavar="N", type=int, default=1, help="seed of the rupture and the stations (default: 1)")
    new.add_argument("--legacy-rupture", action="store_true",
                     help="generate the rupture as brantle did before its slip followed published statistics: the "
                     "fault centred on the hypocentre and log-normal slip (the same seed gives the same rupture)")
    new.add_argument("--force", action="store_true", help="write even if the moment implies Mw outside 3 to 9.5")
    new.set_defaults(handle=handle)


def handle(args: argparse.Namespace) -> int:
    try:
        toml, model, crust = new_scenario(
            args.folder, StationLayout(args.stations, args.extent, args.spacing), seed=args.seed,
            source_file=args.source_file, magnitude=args.magnitude,
            mechanism_deg=tuple(args.mechanism) if args.mechanism else None,
            hypocentre=Hypocentre(*args.hypocentre) if args.hypocentre else None,
            crust_file=args.crust, vs_moho_km_s=args.vs_moho, force=args.force, legacy_rupture=args.legacy_rupture,
        )
    except ImportError as error:  # rupture times of a generated rupture need scipy, an optional dependency
        raise Failure(f"brantle new needs {error.name or 'scipy'} for this source, which is not installed "
                      "(pip install 'brantle[sources]'); nothing was written") from None
    magnitude = moment_magnitude(total_moment_dyn_cm(model.segments, crust))
    print(f"wrote {toml}: Mw {magnitude:.2f}, {len(model.segments)} segment(s), "
          f"{sum(s.slip.size for s in model.segments)} subfaults")
    for note in rake_notes(model):  # the engine takes one rake per segment: say what the file's became
        print(f"note: {note[0].lower()}{note[1:].rstrip('.')}")
    force = "" if in_magnitude_range(magnitude) else "--force "  # the run refuses this Mw as the writing did
    print(f"run it with: brantle run {force}{toml}")
    return 0
