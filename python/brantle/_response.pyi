"""The oscillator recursion and rotated-peak search of the intensity measures, for the package's
own use (brantle.intensity wraps them). Every array is float64 and C-contiguous."""

import numpy as np

# The second-order filter (b, a), three coefficients each, from rest along every row of n
# samples of traces, written into out (the size of traces, another array).
def oscillator_response(b: np.ndarray, a: np.ndarray, traces: np.ndarray, out: np.ndarray, n: int, /) -> None: ...
# For each row of n samples of the pair (x, y): max over samples of |x cos + y sin| at every
# angle of (cos, sin), written into peaks (rows x angles).
def rotd_peaks(x: np.ndarray, y: np.ndarray, cos: np.ndarray, sin: np.ndarray, peaks: np.ndarray, n: int, /) -> None: ...
