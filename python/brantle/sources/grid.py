"""Subfaults given as a list of points, put back on their segment's regular grid."""

from __future__ import annotations

from collections.abc import Sequence
from pathlib import Path
from typing import NamedTuple

import numpy as np

from ..errors import SourceFileError

__all__ = ["PointGrid", "grid_of_points"]

_TOLERANCE = 0.25  # of a subfault size: off-grid or off-plane beyond this is refused


class PointGrid(NamedTuple):
    """Column (along strike) and row (down dip) of every point, the grid's size, and the along-
    strike and down-dip coordinates of the grid's first point."""

    column: np.ndarray
    row: np.ndarray
    along_strike_count: int
    down_dip_count: int
    along_first_km: float
    down_first_km: float


def grid_of_points(
    along_km: np.ndarray,
    down_km: np.ndarray,
    normal_km: np.ndarray,
    length_km: float,
    width_km: float,
    lines: Sequence[int],
    file: Path,
    field: str,
) -> PointGrid:
    """Place points given by their coordinates along strike, down dip and off the plane (km) on a
    grid of ``length_km`` × ``width_km`` cells. Points off the plane or off the grid, two points
    in one cell and cells without a point are refused, naming the line of the point."""
    size = min(length_km, width_km)
    normal_offset = normal_km - np.median(normal_km)
    off_plane = np.flatnonzero(np.abs(normal_offset) > _TOLERANCE * size)
    if off_plane.size:
        k = int(off_plane[0])
        raise SourceFileError(file, lines[k], field, f"the point lies {normal_offset[k]:.3g} km off the plane of the "
                              "other points (strike and dip as given): the segment is not planar")
    column_f, column, a0 = _cells(along_km, length_km)
    row_f, row, d0 = _cells(down_km, width_km)
    off_grid = np.flatnonzero((np.abs(column_f - column) > _TOLERANCE) | (np.abs(row_f - row) > _TOLERANCE))
    if off_grid.size:
        k = int(off_grid[0])
        raise SourceFileError(file, lines[k], field, f"the point is {column_f[k]:.3g} subfaults along strike and "
                              f"{row_f[k]:.3g} down dip from the first corner, not on a regular grid of "
                              f"{length_km:g} km x {width_km:g} km subfaults")
    nx, nz = int(column.max()) + 1, int(row.max()) + 1
    seen: dict[tuple[int, int], int] = {}
    for k, cell in enumerate(zip(column.tolist(), row.tolist())):
        if cell in seen:
            raise SourceFileError(file, lines[k], field, f"the point falls on the subfault of line {seen[cell]} "
                                  f"(column {cell[0] + 1} along strike, row {cell[1] + 1} down dip)")
        seen[cell] = lines[k]
    if len(seen) != nx * nz:
        raise SourceFileError(file, lines[-1], field, f"{len(seen)} points do not fill the {nx} x {nz} grid "
                              "they span: the grid is irregular or has holes")
    return PointGrid(column, row, nx, nz, a0, d0)


def _cells(coordinate_km: np.ndarray, size_km: float) -> tuple[np.ndarray, np.ndarray, float]:
    """Position in cells from the first cell, the cell index, and the first cell's coordinate.
    The grid's phase is the median one, so a single misplaced point is the one blamed."""
    cells = (coordinate_km - coordinate_km[0]) / size_km
    phase = float(np.median(cells - np.rint(cells)))
    index = np.rint(cells - phase).astype(int)
    first = int(index.min())
    return cells - phase - first, index - first, float(coordinate_km[0]) + (first + phase) * size_km
