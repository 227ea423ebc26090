"""Every option of the command line against what a tired user or a broken shell script gives
it: not-a-number, infinities, a negative zero, numbers past a float, fractions for counts,
empty strings (an unset variable) and text. Each is refused in one line naming the option,
before the scenario is read or anything is written, or else kept as exactly what was typed."""

from __future__ import annotations

import pytest

from brantle import cli
from scenario_copies import small_scenario

HUGE = "99999999999999999999"

# (command line with SCENARIO for the scenario file, the option named, a fragment of the message)
REFUSED = [
    # Counts: a fraction is not rounded, a huge one is not run on as many threads or processes
    # as there are batches and reported as run on 99999999999999999999 threads.
    (["run", "SCENARIO", "--threads", HUGE], "--threads", f"expected a whole number from 1 to 4096, got {HUGE}"),
    (["run", "SCENARIO", "--threads", "2.5"], "--threads", "expected a whole number, got '2.5'"),
    (["run", "SCENARIO", "--threads", "nan"], "--threads", "expected a whole number, got 'nan'"),
    (["run", "SCENARIO", "--threads", "-0"], "--threads", "expected at least 1, got 0"),
    (["demo", "--threads", HUGE], "--threads", "expected a whole number from 1 to 4096"),
    (["lowfreq", "SCENARIO", "--workers", HUGE], "--workers", "expected a whole number from 1 to 4096"),
    (["lowfreq", "SCENARIO", "--workers", "0"], "--workers", "expected at least 1, got 0"),
    (["run", "SCENARIO", "--batch-size", "2.5"], "--batch-size", "expected a whole number, got '2.5'"),
    (["run", "SCENARIO", "--batch-size", "-1"], "--batch-size", "expected at least 1, got -1"),
    (["run", "SCENARIO", "--realisations", HUGE], "--realisations", "expected a whole number from 1 to 100000"),
    (["run", "SCENARIO", "--realisations", "inf"], "--realisations", "expected a whole number, got 'inf'"),
    (["merge", "OUT", "--lf", "lf.nc", "--order", "1e400"], "--order", "expected a whole number, got '1e400'"),
    (["new", "s", "--seed", "2.5"], "--seed", "invalid int value: '2.5'"),
    # Positive numbers: NaN slips through comparisons, 1e400 is infinity and 1e-400 is zero.
    (["run", "SCENARIO", "--worker-timeout", "nan"], "--worker-timeout", "expected a positive number of seconds"),
    (["run", "SCENARIO", "--worker-timeout", "1e400"], "--worker-timeout", "expected a positive number of seconds"),
    (["run", "SCENARIO", "--worker-timeout", "1e-400"], "--worker-timeout", "expected a positive number of seconds"),
    # Written with "=": argparse takes a separate -inf for an option of its own.
    (["lowfreq", "SCENARIO", "--crossover=-inf"], "--crossover", "expected a positive number, got '-inf'"),
    (["lowfreq", "SCENARIO", "--crossover", "-0"], "--crossover", "expected a positive number, got '-0'"),
    (["merge", "OUT", "--lf", "lf.nc", "--crossover", "nan"], "--crossover", "expected a positive number, got 'nan'"),
    (["lowfreq", "SCENARIO", "--distance-step", "inf"], "--distance-step", "expected a positive number, got 'inf'"),
    # Every station rounded out to the step's distance: at 1e20 km the run ended in a traceback.
    (["lowfreq", "SCENARIO", "--distance-step", HUGE], "--distance-step",
     f"expected a positive number of at most 20000 km (half the Earth's circumference), got '{HUGE}'"),
    (["new", "s", "--magnitude", "abc"], "--magnitude", "invalid float value: 'abc'"),
    # Empty strings: taken for the option not given (a run on this machine instead of the
    # cluster, the file's own units) or for the current folder.
    (["run", "SCENARIO", "--scheduler", ""], "--scheduler", "expected an address such as tcp://HOST:8786, got an empty string"),
    (["merge", "OUT", "--lf", "lf.nc", "--lf-units", ""], "--lf-units", "expected units such as m, cm/s or cm/s^2"),
    (["merge", "OUT", "--lf", "lf.nc", "--origin-time", ""], "--origin-time", "expected a date and time such as"),
    (["merge", "OUT", "--lf", ""], "--lf", "expected a file or folder name, got an empty string"),
    (["run", "", "--out", "o"], "SCENARIO", "expected a file name, got an empty string"),
    (["info", ""], "SCENARIO", "expected a file name, got an empty string"),
    (["lowfreq", "", "--out", "o"], "SCENARIO", "expected a file name, got an empty string"),
    (["run", "SCENARIO", "--stations", ""], "--stations", "expected a file name, got an empty string"),
    (["info", "SCENARIO", "--stations", ""], "--stations", "expected a file name, got an empty string"),
    (["lowfreq", "SCENARIO", "--stations", ""], "--stations", "expected a file name, got an empty string"),
    (["validate", "OUT", "--stations", ""], "--stations", "expected a file name, got an empty string"),
    (["validate", "OUT", "--scenario", ""], "--scenario", "expected a file name, got an empty string"),
    (["new", "s", "--from", ""], "--from", "expected a file name, got an empty string"),
    # Text where a list or a choice is expected.
    (["run", "SCENARIO", "--format", ""], "--format", "expected a comma-separated list of netcdf, mseed, sac"),
    (["run", "SCENARIO", "--store-option", "abc"], "--store-option", "expected KEY=VALUE; got 'abc'"),
    (["run", "SCENARIO", "--records", "nan"], "--records", "invalid choice: 'nan'"),
    (["merge", "OUT", "--lf", "lf.nc", "--lf-quantity", ""], "--lf-quantity", "invalid choice: ''"),
    (["new", "s", "--stations", "abc"], "--stations", "invalid choice: 'abc'"),
]


@pytest.fixture
def scenario_folder(tmp_path, monkeypatch):
    """The current folder, holding a small scenario; returns the scenario file's path."""
    monkeypatch.chdir(tmp_path)
    return small_scenario(tmp_path / "scenario", ["A", "B"], duration_s=5.0)


@pytest.mark.parametrize("argv, option, fragment", REFUSED,
                         ids=[" ".join(repr(w) if not w else w for w in a) for a, _, _ in REFUSED])
def test_a_hostile_value_is_refused_in_one_line_before_anything_is_written(scenario_folder, capsys, argv, option,
                                                                         fragment):
    argv = [str(scenario_folder) if word == "SCENARIO" else word for word in argv]
    with pytest.raises(SystemExit) as exited:
        cli.main(argv)
    assert exited.value.code == 2
    err = capsys.readouterr().err
    assert "Traceback" not in err
    assert err.splitlines()[-1].startswith(f"brantle {argv[0]}: error: argument {option}: "), err
    assert fragment in err.splitlines()[-1]
    assert sorted(p.name for p in scenario_folder.parent.parent.iterdir()) == ["scenario"]


# Values at the edges of what is refused above, kept as they were typed.
ACCEPTED = [
    (["run", "s.toml", "--threads", "4096"], "threads", 4096),
    (["lowfreq", "s.toml", "--workers", "4096"], "workers", 4096),
    (["lowfreq", "s.toml", "--distance-step", "20000"], "distance_step", 20000.0),
    (["lowfreq", "s.toml", "--distance-step", "1e-3"], "distance_step", 1e-3),
    (["run", "s.toml", "--scheduler", "tcp://127.0.0.1:8786"], "scheduler", "tcp://127.0.0.1:8786"),
    (["merge", "o", "--lf", "lf.nc", "--lf-units", "cm/s"], "lf_units", "cm/s"),
    (["merge", "o", "--lf", "lf.nc", "--origin-time", "2026-03-01T12:00:00"], "origin_time", "2026-03-01T12:00:00"),
    # The scenario's file as written: it names the default output folder and appears in messages.
    (["run", "./runs/s.toml"], "scenario", "./runs/s.toml"),
    (["run", "s.toml"], "scheduler", None),
    (["merge", "o", "--lf", "lf.nc"], "lf_units", None),
]


@pytest.mark.parametrize("argv, name, value", ACCEPTED, ids=[" ".join(a) for a, _, _ in ACCEPTED])
def test_values_at_the_edges_are_taken_as_typed(argv, name, value):
    parsed = getattr(cli.parser().parse_args(argv), name)
    assert parsed == value and type(parsed) is type(value)


@pytest.mark.parametrize("magnitude", ["600", "-1e20", "21", "-21"])
def test_a_forced_magnitude_no_fault_can_be_scaled_to_is_refused_in_one_line(tmp_path, capsys, magnitude):
    # --force keeps magnitudes outside 3 to 9.5; far beyond them the fault's size overflowed
    # (OverflowError) or vanished (ZeroDivisionError, AssertionError) in a traceback.
    argv = ["new", str(tmp_path / "s"), f"--magnitude={magnitude}", "--force", "--mechanism", "320", "90", "0",
            "--hypocentre", "35.8", "-120.3", "9"]
    assert cli.main(argv) == 1
    err = capsys.readouterr().err
    assert err == f"brantle: error: magnitude: expected a moment magnitude from -20 to 20 (3 to 9.5 without --force), " \
                  f"got {float(magnitude):g}\n"
    assert list(tmp_path.iterdir()) == []



@pytest.mark.parametrize("argv, name, given", [
    (["run", "s.toml", "--out", " o"], "out", " o"),
    (["merge", " o", "--lf", "lf.nc"], "out", " o"),
    (["merge", "o", "--lf", " lf.nc"], "lf", " lf.nc"),
    (["validate", "o", "--stations", " st.csv"], "stations", " st.csv"),
])
def test_a_path_with_a_leading_space_is_kept_whole(tmp_path, monkeypatch, argv, name, given):
    # The NetCDF library strips leading white space from a relative path: " o" was read from
    # or written into "o".
    monkeypatch.chdir(tmp_path)
    assert getattr(cli.parser().parse_args(argv), name) == tmp_path / given


def test_a_run_into_a_folder_named_with_a_leading_space_writes_there(scenario_folder, capsys):
    # It wrote its batches into "o" when there was one, and failed with "Permission denied"
    # after simulating when there was not.
    (scenario_folder.parent.parent / "o").mkdir()
    assert cli.main(["run", str(scenario_folder), "--out", " o", "--no-plots", "--no-validate", "--no-progress"]) == 0
    assert (scenario_folder.parent.parent / " o" / "records.nc").is_file()
    assert list((scenario_folder.parent.parent / "o").iterdir()) == []
