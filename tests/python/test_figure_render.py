"""Figures rendered in a helper process: the same bytes as rendered here, and every figure
written even when the helper cannot take it or is gone."""

from __future__ import annotations

import errno
import os
import signal
import sys
import time

import numpy as np
import pytest

pytest.importorskip("matplotlib")

from matplotlib.figure import Figure  # noqa: E402
from matplotlib.ticker import FuncFormatter  # noqa: E402

from brantle import figure_render  # noqa: E402
from brantle.figure_render import rendering_beside, save_figure  # noqa: E402


def figure(k: int, picklable: bool = True) -> Figure:
    fig = Figure(figsize=(3, 2), layout="constrained")
    ax = fig.add_subplot()
    ax.plot(np.arange(10), np.arange(10) ** (1 + k / 4))
    if not picklable:
        ax.xaxis.set_major_formatter(FuncFormatter(lambda v, _: f"{v:g}"))
    return fig


@pytest.mark.parametrize("case", ["helper", "helper gone", "unpicklable", "helper killed"])
def test_every_figure_is_written_with_the_bytes_rendered_here(case, tmp_path, monkeypatch):
    if case == "helper gone":
        monkeypatch.setattr(figure_render, "helper_command", lambda: [sys.executable, "-c", "pass"])
    picklable = case != "unpicklable"
    for k in range(4):
        save_figure(tmp_path / f"here{k}.png", figure(k, picklable))
    with rendering_beside(2):
        for k in range(4):
            save_figure(tmp_path / f"beside{k}.png", figure(k, picklable))
            if case == "helper killed" and k == 1:  # two figures queued, one maybe half written
                os.kill(figure_render._local.helper.process.pid, signal.SIGKILL)
    for k in range(4):
        assert (tmp_path / f"beside{k}.png").read_bytes() == (tmp_path / f"here{k}.png").read_bytes()
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted([f"here{k}.png" for k in range(4)] +
                                                                [f"beside{k}.png" for k in range(4)])


def test_an_error_in_the_block_stops_the_helper(tmp_path):
    with pytest.raises(ZeroDivisionError), rendering_beside(2):
        save_figure(tmp_path / "a.png", figure(0))
        helper = figure_render._local.helper
        1 / 0
    assert helper.process.poll() is not None  # killed and reaped, not left running
    assert figure_render._local.helper is None


@pytest.mark.parametrize("spare", ["alive", "dead"])
def test_a_helper_started_early_serves_the_next_block(spare, tmp_path, monkeypatch):
    figure_render.start_helper_early(2)
    early = figure_render._spare
    assert early is not None and early.alive()
    figure_render.start_helper_early(2)  # one waits at most
    assert figure_render._spare is early
    if spare == "dead":
        early.process.kill()
        early.process.wait()
    with rendering_beside(2):
        helper = figure_render._local.helper
        for k in range(3):
            save_figure(tmp_path / f"beside{k}.png", figure(k))
    assert (helper is early) == (spare == "alive")
    assert figure_render._spare is None
    for k in range(3):
        save_figure(tmp_path / f"here{k}.png", figure(k))
        assert (tmp_path / f"beside{k}.png").read_bytes() == (tmp_path / f"here{k}.png").read_bytes()
    if spare == "dead":
        assert early.process.stdout.closed  # the dead one was reaped, not left behind


def test_a_helper_that_answers_nothing_gets_no_more_figures(tmp_path, monkeypatch):
    """A helper that reads figures but never answers is given at most its queue; the caller
    renders the rest, and after the block every unanswered figure too."""
    silent = [sys.executable, "-c", "import sys, time; sys.stdin.buffer.read()"]
    monkeypatch.setattr(figure_render, "helper_command", lambda: silent)
    with rendering_beside(2):
        helper = figure_render._local.helper
        for k in range(5):
            save_figure(tmp_path / f"f{k}.png", figure(k))
        assert len(helper.pending) == figure_render.HELPER_QUEUE
    assert sorted(p.name for p in tmp_path.iterdir()) == [f"f{k}.png" for k in range(5)]


@pytest.mark.parametrize("helper", ["helper", "helper gone"])
@pytest.mark.parametrize("last", ["picklable", "unpicklable"])
def test_a_path_saved_again_holds_the_last_figure(helper, last, tmp_path, monkeypatch):
    """The helper may still be writing an earlier figure of the path when it is saved again:
    the file must end with the figure saved last, not with the one the helper finished last."""
    if helper == "helper gone":
        monkeypatch.setattr(figure_render, "helper_command", lambda: [sys.executable, "-c", "pass"])
    save_figure(tmp_path / "expected.png", figure(9, picklable=last == "picklable"))
    with rendering_beside(2):
        for k in range(4):
            save_figure(tmp_path / "same.png", figure(k))
        save_figure(tmp_path / "same.png", figure(9, picklable=last == "picklable"))
    assert (tmp_path / "same.png").read_bytes() == (tmp_path / "expected.png").read_bytes()
    assert sorted(p.name for p in tmp_path.iterdir()) == ["expected.png", "same.png"]


def test_a_hung_helper_is_stopped_and_its_figures_rendered_here(tmp_path, monkeypatch):
    monkeypatch.setattr(figure_render, "HELPER_PATIENCE_S", 0.5)
    hung = [sys.executable, "-c", "import time; time.sleep(600)"]  # reads nothing, answers nothing
    monkeypatch.setattr(figure_render, "helper_command", lambda: hung)
    start = time.monotonic()
    with rendering_beside(2):
        helper = figure_render._local.helper
        for k in range(3):
            save_figure(tmp_path / f"f{k}.png", figure(k))
    assert time.monotonic() - start < 60
    assert helper.process.returncode is not None  # stopped and reaped
    assert sorted(p.name for p in tmp_path.iterdir()) == [f"f{k}.png" for k in range(3)]


# A helper that starts writing the figure it is handed, as a real one does inside atomic_write,
# and is stopped before it renames it.
HALF_WRITING = """import os, sys, time
sys.stdin.buffer.read(8)
open(os.path.join(sys.argv[1], f".a.png.{os.getpid()}.0123abcd.tmp"), "wb").close()
time.sleep(600)
"""


@pytest.mark.parametrize("when", ["in the block", "waiting at its end"])
def test_an_interrupted_block_stops_the_helper_and_leaves_no_temporary(when, tmp_path, monkeypatch):
    monkeypatch.setattr(figure_render, "helper_command", lambda: [sys.executable, "-c", HALF_WRITING, str(tmp_path)])
    someone_elses = tmp_path / ".a.png.1.0123abcd.tmp"  # another process's: not the helper's to remove
    someone_elses.touch()

    def interrupted(self):
        raise KeyboardInterrupt

    if when == "waiting at its end":
        monkeypatch.setattr(figure_render._Helper, "_wait_for_answers", interrupted)
    with pytest.raises(KeyboardInterrupt), rendering_beside(2):
        helper = figure_render._local.helper
        save_figure(tmp_path / "a.png", figure(0))
        deadline = time.monotonic() + 30
        while len(list(tmp_path.iterdir())) < 2 and time.monotonic() < deadline:
            time.sleep(0.02)
        if when == "in the block":
            raise KeyboardInterrupt
    assert helper.process.returncode is not None  # killed and reaped
    assert sorted(p.name for p in tmp_path.iterdir()) == [someone_elses.name]  # no figure written after Ctrl-C


def _no_space(path, fill):
    raise OSError(errno.ENOSPC, "No space left on device", str(path))


@pytest.mark.parametrize("failure, error", [("folder gone", FileNotFoundError), ("disk full", OSError)])
def test_a_figure_that_cannot_be_saved_fails_the_block(failure, error, tmp_path, monkeypatch):
    """The helper's failure is no success: the caller renders the figure again and raises."""
    folder = tmp_path / "figures"
    if failure == "disk full":
        folder.mkdir()
        monkeypatch.setattr(figure_render, "helper_command", lambda: [sys.executable, "-c", "pass"])
        monkeypatch.setattr(figure_render, "atomic_write", _no_space)
    with pytest.raises(error), rendering_beside(2):
        save_figure(folder / "a.png", figure(0))
    assert not folder.exists() or not list(folder.iterdir())


def test_the_helper_keeps_no_figure_it_has_written(tmp_path):
    """A long block (a study's many figures) must not hold every figure it ever handed over."""
    with rendering_beside(2):
        helper = figure_render._local.helper
        for k in range(10):
            save_figure(tmp_path / f"f{k}.png", figure(k))
        deadline = time.monotonic() + 60
        while helper.outstanding and time.monotonic() < deadline:
            time.sleep(0.02)
        assert helper.pending == {}
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted(f"f{k}.png" for k in range(10))
