"""The subfaults' slip-rate functions: the Liu, Archuleta and Hartzell (2006) function a
continuous pulse of unit area, and both spectra the Fourier transforms of the functions
themselves (compared with a quadrature of the sampled function)."""

from __future__ import annotations

import numpy as np
import pytest

from brantle.longperiod.slip_rate import liu2006_slip_rate, slip_rate_spectrum


def raised_cosine(t: np.ndarray, rise_s: float) -> np.ndarray:
    return np.where((t >= 0) & (t <= rise_s), (1 - np.cos(2 * np.pi * t / rise_s)) / rise_s, 0.0)


@pytest.mark.parametrize("rise_s", [0.3, 1.7, 6.0])
def test_the_liu_function_is_a_continuous_pulse_of_unit_area(rise_s):
    t = np.linspace(0.0, rise_s, 400_001)
    rate = liu2006_slip_rate(t, rise_s)
    assert np.trapezoid(rate, t) == pytest.approx(1.0, abs=1e-9)
    assert rate[0] == 0.0 and abs(rate[-1]) < 1e-12 and (rate >= 0).all()
    for joint in (0.13 * rise_s, 0.26 * rise_s):  # where its pieces meet
        before, after = liu2006_slip_rate(np.array([joint * (1 - 1e-12), joint]), rise_s)
        assert before == pytest.approx(after, rel=1e-9)
    # Its peak comes early, within the onset τ1 = 0.13 T; the raised cosine's at T / 2.
    assert t[np.argmax(rate)] == pytest.approx(0.13 * rise_s, rel=1e-3)


@pytest.mark.parametrize("shape, function", [("raised_cosine", raised_cosine), ("liu2006", liu2006_slip_rate)])
def test_the_spectra_are_the_transforms_of_the_functions(shape, function):
    rise = np.array([0.4, 1.7, 5.0])
    frequency = np.array([0.0, 0.05, 0.3, 1 / 1.7, 1.0, 2.5, 6.0])  # 1/1.7: f·T = 1, the raised cosine's limit
    spectra = slip_rate_spectrum(frequency, rise, shape)
    assert spectra.shape == (3, 7)
    for row, rise_s in enumerate(rise):
        t = np.linspace(0.0, rise_s, 200_001)
        rate = function(t, rise_s)
        expected = [np.trapezoid(rate * np.exp(-2j * np.pi * f * t), t) for f in frequency]
        np.testing.assert_allclose(spectra[row], expected, atol=2e-6, err_msg=f"{shape}, T = {rise_s} s")


def test_the_sharp_onset_carries_more_near_one_hertz():
    """Same rise time, same motion at long periods; several times more past 1/T."""
    frequency = np.array([0.02, 1.0, 2.0])
    liu, cosine = (np.abs(slip_rate_spectrum(frequency, np.array([1.7]), shape))[0]
                   for shape in ("liu2006", "raised_cosine"))
    assert liu[0] == pytest.approx(cosine[0], rel=1e-3)
    assert (liu[1:] > 4 * cosine[1:]).all()


def test_an_unknown_slip_rate_function_is_refused():
    from brantle.lowfreq import LongPeriodPhysics

    with pytest.raises(ValueError, match="unknown slip-rate function 'boxcar'; expected one of raised_cosine, liu2006"):
        slip_rate_spectrum(np.array([1.0]), np.array([1.0]), "boxcar")
    with pytest.raises(ValueError, match="unknown slip-rate function 'boxcar'"):
        LongPeriodPhysics(slip_rate="boxcar")
