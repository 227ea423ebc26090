// Oscillator response and rotated peaks of horizontal pairs: the inner loops of the package's
// intensity measures (PSA and RotD), in double precision.
//
// Both are exact replicas of the array arithmetic they replace, operation for operation and
// rounding for rounding, so a measure is the same number whichever computes it:
//  - `oscillator_response` is the direct-form II transposed second-order recursion, the
//    coefficients normalised by a[0] as a general linear filter normalises them;
//  - `rotd_peaks` is max over samples of |x cos θ + y sin θ| per angle, computed over only the
//    samples that can hold such a peak (the hull prefilter below); the maximum of a set does not
//    depend on the order it is taken in, so leaving out samples that never hold it changes no bit.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace quillon::response {

// Second-order filter coefficients: y[n] = (b0 x[n] + b1 x[n-1] + b2 x[n-2]
// - a1 y[n-1] - a2 y[n-2]) / a0, from rest.
struct Biquad {
    double b[3];
    double a[3];
};

// The filter's output for `rows` traces of `n` samples each, row-major, from rest. Rows are
// independent and run interleaved, several at a time, so the recursion's latency is hidden;
// each row sees exactly the operations of a single-row run. `out` may not alias `in`.
void oscillator_response(const Biquad& filter, const double* in, double* out, std::size_t rows, std::size_t n);

// Scratch a caller keeps across `rotd_peaks` calls (the candidates of one pair).
struct PeakScratch {
    std::vector<double> x;
    std::vector<double> y;
};

// Peak over the n samples of the pair rotated to each angle: peaks[k] = max_t |x[t] cos[k] +
// y[t] sin[k]| (0 for n = 0), for the angles whose cosines and sines are given.
//
// Only samples that can hold a peak are rotated: the sample farthest along each of the
// directions 0°, 45°, 90° and 135° (first occurrence), or its mirror image, spans a symmetric
// octagon inside the hull of ±(x, y); a sample inside it projects below one of its corners at
// every angle. The corners and the samples beyond one of its edges (or the edge's mirror image)
// are kept, after setting aside those within the octagon's inscribed circle.
void rotd_peaks(std::span<const double> x, std::span<const double> y, std::span<const double> cos,
                std::span<const double> sin, std::span<double> peaks, PeakScratch& scratch);

}  // namespace quillon::response
