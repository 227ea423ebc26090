"""`brantle new`: a starter scenario from a magnitude or a slip-model file, the same one from
the same seed, and one clean line for every mistake."""

from __future__ import annotations

from pathlib import Path

import pytest

import brantle
from brantle.cli import main

DATA = Path(__file__).parent / "data"
GENERATED = ["--magnitude", "6.5", "--mechanism", "320", "90", "0", "--hypocentre", "35.8", "-120.3", "9"]
CRUST = str(brantle.example_scenario_path().parent / "velocity_model.csv")


def test_new_from_a_magnitude_is_deterministic_from_the_seed(tmp_path, capsys):
    folders = {}
    for name, seed in (("a", "5"), ("b", "5"), ("c", "6")):
        assert main(["new", str(tmp_path / name), *GENERATED, "--seed", seed, "--stations", "grid",
                     "--extent", "20", "--spacing", "10"]) == 0
        folders[name] = tmp_path / name
    out = capsys.readouterr().out
    assert "Mw 6.50" in out and "brantle run" in out
    scenario = brantle.load_scenario(folders["a"] / "scenario.toml")
    assert len(scenario.stations) == 25
    slip = lambda f: (f / "segment_1" / "slip_cm.csv").read_text()  # noqa: E731
    assert slip(folders["a"]) == slip(folders["b"]) != slip(folders["c"])


def test_new_from_a_published_model_with_a_crust_file(tmp_path, capsys):
    crust = brantle.example_scenario_path().parent / "velocity_model.csv"
    assert main(["new", str(tmp_path / "oaxaca"), "--from", str(DATA / "s1999OAXACA01HERN.fsp"),
                 "--crust", str(crust), "--vs-moho", "4.3"]) == 0
    assert "Mw 7.41" in capsys.readouterr().out
    scenario = brantle.load_scenario(tmp_path / "oaxaca" / "scenario.toml")
    assert len(scenario.stations) == 40  # 5 rings of 8 by default
    assert scenario.event.name == "s1999OAXACA01HERN" and scenario.event.origin_time is None  # left to the user


def bam_with_rakes_turned(folder: Path, degrees: float) -> Path:
    """The Bam inversion with every subfault's rake (the last column of its rows) turned."""
    lines = (DATA / "s2003BAMIRA01POIA.fsp").read_text().splitlines()
    rows = [k for k, line in enumerate(lines) if line.strip() and not line.lstrip().startswith("%")]
    for k in rows:
        *head, rake = lines[k].split()
        lines[k] = "   ".join([*head, f"{float(rake) + degrees:.4f}"])
    path = folder / "bam.fsp"
    path.write_text("\n".join(lines) + "\n")
    return path


@pytest.mark.parametrize("turn_deg, note", [
    (0.0, "segment 1 has one rake, 78.9 degrees: the slip-weighted mean of its subfaults' rakes, which span 49 to "
          "113 degrees"),
    # Across ±180 degrees: the spread is measured about the mean, not from -180.
    (101.1, "segment 1 has one rake, 180.0 degrees: the slip-weighted mean of its subfaults' rakes, which span "
            "150 to 214 degrees"),
    (None, None),  # a generated rupture: one rake everywhere, nothing to say
])
def test_new_says_when_a_files_rakes_become_one_per_segment(tmp_path, capsys, turn_deg, note):
    # The engine takes one rake per segment: the file's spread of rakes was averaged silently.
    source = GENERATED if turn_deg is None else ["--from", str(bam_with_rakes_turned(tmp_path, turn_deg))]
    assert main(["new", str(tmp_path / "s"), *source]) == 0
    out = capsys.readouterr().out
    if note is None:
        assert "note:" not in out
        return
    assert f"note: {note}\n" in out
    assert f"# S{note[1:]}." in (tmp_path / "s" / "scenario.toml").read_text()


@pytest.mark.parametrize(
    "args, message",
    [
        (["--magnitude", "6.5", "--mechanism", "320", "90", "0"], "needs a hypocentre"),
        (["--from", str(DATA / "two_segments.fsp"), "--magnitude", "6"], "give either the file or those three"),
        ([*GENERATED, "--crust", "crust.csv"], "needs the shear velocity of the Moho"),
        (["--from", "no_such_file.srf"], "no_such_file.srf, file: cannot be read"),
        (["--from", str(DATA / "two_segments.fsp"), "--legacy-rupture"], "draws ruptures, not read ones"),
        ([*GENERATED, "--spacing", "0"], "station layout"),
        (["--magnitude", "6.5", "--mechanism", "320", "90", "0", "--hypocentre", "35.8", "-120.3", "50"],
         "between 0 and 33 km"),
        # Said of the magnitude given, not of a slip the user never wrote.
        (["--magnitude", "2", "--mechanism", "320", "90", "0", "--hypocentre", "35.8", "-120.3", "9"],
         "magnitude: Mw 2.00 is outside 3 to 9.5"),
        # Not a number: no --force keeps it.
        (["--magnitude", "nan", "--mechanism", "320", "90", "0", "--hypocentre", "35.8", "-120.3", "9", "--force"],
         "magnitude: expected a finite moment magnitude, got nan"),
        # Seeds a scenario cannot hold: the scenario would be written and then refused by run.
        ([*GENERATED, "--seed", "-1"], "seed: expected a whole number from 0 to 18446744073709551615, got -1"),
        ([*GENERATED, "--seed", str(2**64)], "seed: expected a whole number from 0 to 18446744073709551615"),
        (["--magnitude", "6.5", "--mechanism", "1e9", "90", "0", "--hypocentre", "35.8", "-120.3", "9"],
         "strike: expected a strike from -360 to 360 degrees, got 1e+09"),
        (["--magnitude", "6.5", "--mechanism", "320", "90", "0", "--hypocentre", "95", "-120.3", "9"],
         "hypocentre latitude: expected a latitude from -90 to 90 degrees, got 95"),
        (["--magnitude", "6.5", "--mechanism", "320", "90", "0", "--hypocentre", "35.8", "400", "9"],
         "hypocentre longitude: expected a longitude from -180 to 360 degrees, got 400"),
        (["--magnitude", "5", "--mechanism", "320", "90", "0", "--hypocentre", "89.5", "0", "9"],
         "at 89.5 degrees a fault cannot be laid out, so near the pole"),
        ([*GENERATED[:-3], "-89.9", "0", "9"], "a 30 km x 13.5 km fault around it reaches past the pole"),
        (["--magnitude", "5", "--mechanism", "320", "90", "0", "--hypocentre", "-89.9", "0", "9", "--extent", "20",
          "--spacing", "10"], "station layout: station R02A135"),
        # Counted before the stations are laid out, not after hours of it.
        ([*GENERATED, "--extent", "1e9"], "station layout: the rings would hold 400000000 stations; at most 100000"),
        ([*GENERATED, "--extent", "inf"], "station layout: expected a spacing above 0 and a finite extent"),
        # The bundled crust has its own Moho: a --vs-moho without --crust was silently ignored.
        ([*GENERATED, "--vs-moho", "4.0"], "vs_moho_km_s: the shear velocity of the Moho goes with a crust file"),
        # A crust file was said to hold an empty name, and named "[velocity_model]" as if it were
        # a scenario file.
        ([*GENERATED, "--crust", ".", "--vs-moho", "4.3"],
         ".: a folder; expected a velocity-model CSV file for the crust"),
        ([*GENERATED, "--crust", "no_such_crust.csv", "--vs-moho", "4.3"],
         "no_such_crust.csv: no such file; expected a velocity-model CSV file for the crust"),
        ([*GENERATED, "--crust", CRUST, "--vs-moho", "-4.3"], f"{CRUST}: vs_moho_km_s: expected a positive number"),
        ([*GENERATED, "--crust", CRUST, "--vs-moho", "1"],
         f"{CRUST}: vs_moho_km_s: the first layer's vsh_km_s = 1.2 already reaches vs_moho_km_s = 1"),
    ],
)
def test_new_refuses_with_one_line(tmp_path, capsys, args, message):
    assert main(["new", str(tmp_path / "s"), *args]) == 1
    err = capsys.readouterr().err
    assert err.startswith("brantle: error: ") and err.count("\n") == 1 and message in err, err
    assert "Traceback" not in err
    assert not (tmp_path / "s" / "scenario.toml").exists()


@pytest.mark.parametrize("args", [
    # Stations east of a hypocentre near 360 degrees, or west of one at -180, lay beyond the
    # longitudes a scenario holds: the scenario was written and then refused.
    ["--magnitude", "7", "--mechanism", "90", "90", "0", "--hypocentre", "35", "359.9", "10"],
    ["--magnitude", "7", "--mechanism", "90", "90", "0", "--hypocentre", "35", "-180", "10"],
    # A magnitude kept with --force is refused by a run without it: the command said to run without.
    ["--magnitude", "2", "--mechanism", "320", "90", "0", "--hypocentre", "35.8", "-120.3", "9", "--force"],
], ids=["near-360", "at-minus-180", "forced-magnitude"])
def test_every_scenario_new_writes_loads_as_it_says_to_run_it(tmp_path, capsys, args):
    assert main(["new", str(tmp_path / "s"), *args]) == 0
    command = capsys.readouterr().out.splitlines()[-1].removeprefix("run it with: brantle run ").split()
    scenario = brantle.load_scenario(command[-1], force="--force" in command)
    assert all(-180 <= s.longitude_deg <= 360 for s in [*scenario.stations, *scenario.segments])


def test_a_broken_slip_model_file_is_named_with_its_line(tmp_path, capsys):
    bad = tmp_path / "bad.srf"
    bad.write_text("3.0\n")
    assert main(["new", str(tmp_path / "s"), "--from", str(bad)]) == 1
    assert capsys.readouterr().err == f"brantle: error: {bad}, line 1, version: expected 1.0 or 2.0, got '3.0'\n"


def test_new_with_the_legacy_rupture_writes_the_earlier_generator_rupture(tmp_path):
    from brantle.model import Hypocentre
    from brantle.sources.rupture import generate_rupture

    for name, extra in (("new", []), ("legacy", ["--legacy-rupture"])):
        assert main(["new", str(tmp_path / name), *GENERATED, "--seed", "5", *extra]) == 0
    crust = brantle.load_scenario(tmp_path / "legacy" / "scenario.toml").velocity_model
    written = {name: brantle.load_scenario(tmp_path / name / "scenario.toml").segments[0].slip
               for name in ("new", "legacy")}
    legacy = generate_rupture(6.5, 320.0, 90.0, 0.0, Hypocentre(35.8, -120.3, 9.0), crust, seed=5, legacy=True)
    assert written["legacy"] == pytest.approx(legacy.segments[0].slip, rel=1e-5)  # to the file's rounding
    assert written["new"].shape == written["legacy"].shape and written["new"] != pytest.approx(written["legacy"])
