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
