"""Seismic moment and Mw of a slip model, against hand computations with the engine's layer
choice (row centre, interface to the layer above, Moho truncation, air layer)."""

from __future__ import annotations

import math

import numpy as np
import pytest

import brantle
from brantle.model import SegmentData, VelocityModelData
from brantle.sources import moment


def crust(thickness, vs, rho, vs_moho=4.4) -> VelocityModelData:
    n = len(thickness)
    return VelocityModelData(
        thickness_km=np.array(thickness, dtype=np.float32),
        vp_km_s=np.array(vs, dtype=np.float64) * 1.75,
        vsh_km_s=np.array(vs, dtype=np.float64),
        density_g_cm3=np.array(rho, dtype=np.float64),
        quality_factor_p=np.full(n, 200, dtype=np.float32),
        quality_factor_s=np.full(n, 100, dtype=np.float32),
        vs_moho_km_s=vs_moho,
    )


def segment(slip, *, top_depth_km=0.0, dip_deg=90.0, length_km=2.0, width_km=1.0) -> SegmentData:
    slip = np.asarray(slip, dtype=np.float32)
    full = lambda v: np.full_like(slip, v)  # noqa: E731
    return SegmentData(
        name="", longitude_deg=0.0, latitude_deg=0.0, strike_deg=0.0, dip_deg=dip_deg, rake_deg=0.0,
        top_depth_km=top_depth_km, subfault_length_km=length_km, subfault_width_km=width_km,
        hypocentre_along_strike_km=1.0, hypocentre_down_dip_km=0.5,
        slip=slip, rise_time_s=full(1.0), rupture_time_s=full(0.0), stress_drop_bars=full(50.0),
    )


# 1 km of (vs 2, rho 2.5) over 3 km of (vs 3, rho 2.7), then the Moho (vs 4.5, rho 3.3); the last
# layer lies below the Moho and must never be used.
TINY = crust([1.0, 3.0, 10.0, 10.0], [2.0, 3.0, 4.5, 9.0], [2.5, 2.7, 3.3, 9.9])
MU = {"upper": 2.0**2 * 2.5, "lower": 3.0**2 * 2.7, "mantle": 4.5**2 * 3.3}  # (km/s)² g/cm³


@pytest.mark.parametrize(
    "top_depth_km, dip_deg, width_km, row_layers",
    [
        (0.0, 90.0, 1.0, ["upper", "lower", "lower"]),  # centres 0.5, 1.5, 2.5 km
        (0.5, 90.0, 1.0, ["upper", "lower", "lower"]),  # first centre on the interface at 1 km: layer above
        (3.0, 90.0, 1.0, ["lower", "mantle", "mantle"]),  # centres 3.5, 4.5, 5.5 km; the Moho is at 4 km
        (0.0, 30.0, 2.0, ["upper", "lower", "lower"]),  # a row is 1 km deep at 30°: centres 0.5, 1.5, 2.5
        (20.0, 90.0, 1.0, ["mantle", "mantle", "mantle"]),  # deep below the cut: the half-space, never layer 4
    ],
)
def test_moment_uses_the_layer_at_each_row_centre(top_depth_km, dip_deg, width_km, row_layers):
    slip = np.array([[100.0, 50.0], [20.0, 0.0], [10.0, 30.0]])  # cm
    seg = segment(slip, top_depth_km=top_depth_km, dip_deg=dip_deg, width_km=width_km)
    area_cm2 = 2.0 * width_km * 1e10
    by_row = [MU[layer] * 1e10 * area_cm2 * slip[r].sum() for r, layer in enumerate(row_layers)]  # (cm/s)² g/cm³
    expected = sum(by_row)
    assert moment.total_moment_dyn_cm([seg], TINY) == pytest.approx(expected, rel=1e-6)
    per_subfault = moment.subfault_moments_dyn_cm(seg, TINY)
    assert per_subfault.shape == slip.shape
    assert per_subfault[0, 0] == pytest.approx(MU[row_layers[0]] * 1e10 * area_cm2 * 100.0, rel=1e-6)


def test_per_segment_moments_add_up_to_the_total():
    a = segment([[100.0, 50.0]])
    b = segment([[10.0], [30.0]], top_depth_km=2.0)
    parts = moment.segment_moments_dyn_cm([a, b], TINY)
    assert parts[0] == pytest.approx(MU["upper"] * 1e20 * 2 * 150.0, rel=1e-6)
    assert sum(parts) == pytest.approx(moment.total_moment_dyn_cm([a, b], TINY), rel=1e-6)


def test_a_source_in_the_air_layer_gets_almost_no_rigidity():
    # A row centre within the top 0.1 m lies in the air layer the engine puts on top.
    seg = segment([[100.0]], width_km=0.0001)
    assert moment.total_moment_dyn_cm([seg], TINY) < 1e-6 * MU["upper"] * 1e20 * 100.0 * 2 * 0.0001


def test_bundled_example_against_a_plain_double_precision_sum():
    scenario = brantle.load_example()
    vm = scenario.velocity_model
    tops = np.cumsum(vm.thickness_km.astype(float))  # base of each given layer
    expected = 0.0
    for s in scenario.segments:
        for r, row in enumerate(s.slip.astype(float)):
            depth = s.top_depth_km + (r + 0.5) * s.subfault_width_km * math.sin(math.radians(s.dip_deg))
            k = next(i for i, base in enumerate(tops) if base >= depth)
            assert vm.vsh_km_s[k] < vm.vs_moho_km_s  # the example's fault lies in the crust
            mu = vm.vsh_km_s[k] ** 2 * vm.density_g_cm3[k] * 1e10
            expected += row.sum() * mu * s.subfault_length_km * s.subfault_width_km * 1e10
    total = moment.total_moment_dyn_cm(scenario.segments, vm)
    assert total == pytest.approx(expected, rel=1e-5)
    assert round(moment.moment_magnitude(total), 1) == 6.9  # the example's title


@pytest.mark.parametrize("mw, m0_n_m", [(6.0, 10**18.1), (7.47, 10 ** (1.5 * 7.47 + 9.1)), (3.0, 10**13.6)])
def test_moment_magnitude(mw, m0_n_m):
    assert moment.moment_magnitude(m0_n_m * 1e7) == pytest.approx(mw, abs=1e-12)
    assert moment.moment_dyn_cm(mw) == pytest.approx(m0_n_m * 1e7, rel=1e-12)


def test_no_moment_has_no_magnitude():
    assert math.isnan(moment.moment_magnitude(0.0))
