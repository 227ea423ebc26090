#include "quillon/response.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

namespace quillon::response {

namespace {

// Rows run together: the recursion of one row waits on its previous output (a multiply and two
// adds, a dozen cycles); eight independent rows fill that wait.
constexpr std::size_t kLanes = 8;

// The filter over `count` (<= kLanes) rows. Each step is, per row and in this order,
//   y = z0 + b0 x;   z0 = (z1 + x b1) - y a1;   z1 = x b2 - y a2,
// the transposed direct form of a general linear filter, so the numbers are that filter's.
template <std::size_t Count>
void filter_rows(const Biquad& f, const double* in, double* out, std::size_t n, std::size_t stride) {
    std::array<double, Count> z0{}, z1{};
    for (std::size_t t = 0; t < n; ++t) {
        for (std::size_t r = 0; r < Count; ++r) {
            const double x = in[r * stride + t];
            const double y = z0[r] + f.b[0] * x;
            z0[r] = (z1[r] + x * f.b[1]) - y * f.a[1];
            z1[r] = x * f.b[2] - y * f.a[2];
            out[r * stride + t] = y;
        }
    }
}

template <std::size_t... Counts>
void filter_tail(std::size_t count, const Biquad& f, const double* in, double* out, std::size_t n,
                 std::index_sequence<Counts...>) {
    // One instantiation per possible remainder, so every loop has a fixed width.
    ((count == Counts ? filter_rows<Counts>(f, in, out, n, n) : void()), ...);
}

// Directions 0°, 45°, 90°, 135° as (x, y) weights, counter-clockwise.
constexpr double kDirections[4][2] = {{1.0, 0.0}, {1.0, 1.0}, {0.0, 1.0}, {-1.0, 1.0}};

// The value of sample t along direction k, as the directions' sums x, x + y, y, y - x.
inline double along(std::size_t k, double x, double y) {
    switch (k) {
        case 0: return x;
        case 1: return x + y;
        case 2: return y;
        default: return y - x;
    }
}

// Index of the sample farthest along each direction on either side (first occurrence of the
// largest |value|, the positive side first when they tie). The extremes come first, from
// branch-free reductions; then a short scan per direction finds where each first occurs.
std::array<std::size_t, 4> octagon_corners(std::span<const double> x, std::span<const double> y) {
    const std::size_t n = x.size();
    std::array<double, 4> high{}, low{};
    for (std::size_t k = 0; k < 4; ++k) high[k] = low[k] = along(k, x[0], y[0]);
    for (std::size_t t = 1; t < n; ++t) {
        const double v0 = x[t], v1 = x[t] + y[t], v2 = y[t], v3 = y[t] - x[t];
        high[0] = v0 > high[0] ? v0 : high[0];
        high[1] = v1 > high[1] ? v1 : high[1];
        high[2] = v2 > high[2] ? v2 : high[2];
        high[3] = v3 > high[3] ? v3 : high[3];
        low[0] = v0 < low[0] ? v0 : low[0];
        low[1] = v1 < low[1] ? v1 : low[1];
        low[2] = v2 < low[2] ? v2 : low[2];
        low[3] = v3 < low[3] ? v3 : low[3];
    }
    std::array<std::size_t, 4> corners{};
    std::array<double, 4> wanted{};
    for (std::size_t k = 0; k < 4; ++k) wanted[k] = high[k] >= -low[k] ? high[k] : low[k];
    for (std::size_t k = 0; k < 4; ++k) {
        std::size_t t = 0;
        while (t + 1 < n && along(k, x[t], y[t]) != wanted[k]) ++t;
        corners[k] = t;
    }
    return corners;
}

}  // namespace

void oscillator_response(const Biquad& filter, const double* in, double* out, std::size_t rows, std::size_t n) {
    Biquad f = filter;
    const double a0 = f.a[0];
    for (std::size_t i = 0; i < 3; ++i) {  // normalised once, as a general filter does
        f.b[i] /= a0;
        f.a[i] /= a0;
    }
    std::size_t row = 0;
    for (; row + kLanes <= rows; row += kLanes) filter_rows<kLanes>(f, in + row * n, out + row * n, n, n);
    filter_tail(rows - row, f, in + row * n, out + row * n, n, std::make_index_sequence<kLanes>{});
}

void rotd_peaks(std::span<const double> x, std::span<const double> y, std::span<const double> cos,
                std::span<const double> sin, std::span<double> peaks, PeakScratch& scratch) {
    std::fill(peaks.begin(), peaks.end(), 0.0);
    const std::size_t n = x.size();
    if (n == 0) return;
    const auto corners = octagon_corners(x, y);
    // The corner on each direction's side, then the next corner counter-clockwise (the last
    // one's next is the first one's mirror image); an edge's outward normal and offset.
    double ax[4], ay[4];
    for (std::size_t k = 0; k < 4; ++k) {
        ax[k] = x[corners[k]];
        ay[k] = y[corners[k]];
        if (ax[k] * kDirections[k][0] + ay[k] * kDirections[k][1] < 0) ax[k] = -ax[k], ay[k] = -ay[k];
    }
    double nx[4], ny[4], offset[4];
    std::size_t edges[4], n_edge = 0;
    double inscribed = 0.0;
    bool first_edge = true;
    for (std::size_t k = 0; k < 4; ++k) {
        const double bx = k < 3 ? ax[k + 1] : -ax[0];
        const double by = k < 3 ? ay[k + 1] : -ay[0];
        nx[k] = by - ay[k];
        ny[k] = ax[k] - bx;
        offset[k] = ax[k] * nx[k] + ay[k] * ny[k];
        const double length = std::hypot(nx[k], ny[k]);
        if (length > 0) {  // a corner that holds two directions holds the angles between
            edges[n_edge++] = k;
            const double distance = offset[k] / length;
            inscribed = first_edge ? distance : std::min(inscribed, distance);
            first_edge = false;
        }
    }
    inscribed = std::max(0.0, inscribed);
    scratch.x.clear();
    scratch.y.clear();
    for (std::size_t k = 0; k < 4; ++k) {
        scratch.x.push_back(x[corners[k]]);
        scratch.y.push_back(y[corners[k]]);
    }
    if (n_edge > 0) {
        const double r2_inside = inscribed * inscribed;
        for (std::size_t t = 0; t < n; ++t) {
            const double xt = x[t], yt = y[t];
            if (!(xt * xt + yt * yt > r2_inside)) continue;
            bool beyond = false;
            for (std::size_t e = 0; e < n_edge; ++e) {
                const std::size_t k = edges[e];
                beyond |= std::abs(xt * nx[k] + yt * ny[k]) > offset[k];
            }
            if (beyond) {
                scratch.x.push_back(xt);
                scratch.y.push_back(yt);
            }
        }
    }
    const std::size_t n_angle = peaks.size();
    for (std::size_t t = 0; t < scratch.x.size(); ++t) {
        const double xt = scratch.x[t], yt = scratch.y[t];
        for (std::size_t k = 0; k < n_angle; ++k) {
            peaks[k] = std::max(peaks[k], std::abs(xt * cos[k] + yt * sin[k]));
        }
    }
}

}  // namespace quillon::response
