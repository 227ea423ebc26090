"""Figures rendered in a helper process: the same bytes as rendered here, and every figure
written even when the helper cannot take it or is gone."""

from __future__ import annotations

import sys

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


@pytest.mark.parametrize("case", ["helper", "helper gone", "unpicklable"])
def test_every_figure_is_written_with_the_bytes_rendered_here(case, tmp_path, monkeypatch):
    if case == "helper gone":
        monkeypatch.setattr(figure_render, "helper_command", lambda: [sys.executable, "-c", "pass"])
    picklable = case != "unpicklable"
    for k in range(4):
        save_figure(tmp_path / f"here{k}.png", figure(k, picklable))
    with rendering_beside(2):
        for k in range(4):
            save_figure(tmp_path / f"beside{k}.png", figure(k, picklable))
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
