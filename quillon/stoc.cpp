#include "quillon/stoc.hpp"

#include <immintrin.h>

#include <algorithm>
#include <climits>
#include <array>
#include <bit>
#include <cmath>
#include <limits>
#include <string>

#include "quillon/angles.hpp"
#include "quillon/fft.hpp"
#include "quillon/internal_error.hpp"
#include "quillon/lane_math.hpp"
#include "quillon/lanes.hpp"
#include "quillon/vector_clones.hpp"

namespace quillon::stoc {
namespace {

constexpr float km_to_cm = 1e5f;
constexpr float source_constant = 0.8946f;    // radiation 0.63 × free surface 2 × partition 0.71
constexpr float inverse_divisor = 0.4473f;    // half the source constant

}  // namespace

// ---------------------------------------------------------------- spectrum shape

SpectrumShape SpectrumShape::with_capacity(std::size_t n) {
    SpectrumShape shape;
    shape.envelope.assign(n, 0.0f);
    shape.amplitude.assign(n, 0.0);
    shape.deviates.assign(n, 0.0f);
    shape.attenuation.assign(n, 0.0f);
    return shape;
}

void SpectrumShape::build_envelope(const SpectrumPlan& plan, const SourceModel& model, float window_s) {
    const std::uint32_t eps_bits = std::bit_cast<std::uint32_t>(model.window_eps);
    const std::uint32_t eta_bits = std::bit_cast<std::uint32_t>(model.window_eta);
    if (!exponent_known || eps_bits != exponent_eps_bits || eta_bits != exponent_eta_bits) {
        exponent = window_exponent(model.window_eps, model.window_eta);
        exponent_gamma = std::tgamma(static_cast<double>(exponent + exponent + 1.0f));
        exponent_eps_bits = eps_bits;
        exponent_eta_bits = eta_bits;
        exponent_known = true;
    }
    // Time envelope norm·t^b·e^(−ct), peaking at eps·window and of unit energy.
    const float b = exponent;
    const float c = (b / model.window_eps) / window_s;
    const double gm = exponent_gamma;
    const float aa = std::pow(c + c, b + b + 1.0f);
    const float norm = static_cast<float>(std::sqrt(static_cast<double>(aa) / gm));
    // The exponential as a running product: one exp per window instead of one per sample.
    const double decay_per_sample = std::exp(-static_cast<double>(c) * static_cast<double>(model.dt));
    double decay = 1.0;
    const float* power = plan.envelope_power.data();
    float* env = envelope.data();
    for (std::size_t i = 0; i < plan.np2; ++i) {
        env[i] = static_cast<float>(decay) * (power[i] * norm);
        decay = decay * decay_per_sample;
    }
}

namespace {

// The constants of the target amplitude of one ray.
struct AmplitudeTerms {
    float omgc, omgm, fc2, source_level, moment_scale, distance_cm;
};

// exponent[k], k = 1 … fold_count − 1: of the path attenuation and, with a kappa, the kappa
// filter: (f^(1−q)·qbar + κ·f)·(−π), or f^(1−q)·qbar·(−π).
QUILLON_VECTOR_CLONES void attenuation_exponents(const float* frequency, const float* path_exponent, float qbar,
                                                float kappa, bool kappa_cut, std::size_t fold_count,
                                                float* exponent) {
    if (kappa_cut) {
        for (std::size_t k = 1; k < fold_count; ++k) {
            const float path_fr = path_exponent[k] * qbar;
            exponent[k] = (path_fr + kappa * frequency[k]) * -pi_f32;
        }
    } else {
        for (std::size_t k = 1; k < fold_count; ++k) exponent[k] = (path_exponent[k] * qbar) * -pi_f32;
    }
}

// amplitude[k], k = 1 … fold_count − 1, from the exponentials of the attenuation exponents.
QUILLON_VECTOR_CLONES void target_amplitudes(const float* frequency, const float* attenuation,
                                            const AmplitudeTerms& t, bool kappa_cut, std::size_t fold_count,
                                            double* amplitude) {
    const float omgc = t.omgc, omgm = t.omgm, fc2 = t.fc2, source_level = t.source_level;
    const float scale = t.moment_scale, distance_cm = t.distance_cm;
    for (std::size_t k = 1; k < fold_count; ++k) {
        const float f = frequency[k];
        const float w = f * two_pi_f32;
        const double a1 = static_cast<double>(((w * w) / ((w / omgc) * (w / omgc) + 1.0f)) * source_level);
        const float frank = ((f * f + fc2) * scale) / ((f * f) * scale + fc2);
        double a2a3 = static_cast<double>(attenuation[k] / distance_cm);
        if (!kappa_cut) a2a3 = a2a3 * static_cast<double>(1.0f / (w / omgm + 1.0f));
        amplitude[k] = static_cast<double>(frank) * (a1 * a2a3);
    }
}

}  // namespace

void SpectrumShape::refresh(const SpectrumPlan& plan, const SourceModel& model, const RayPath& path) {
    const std::size_t np2 = plan.np2;
    if (np2 > capacity()) {
        internal_stop("a spectrum shape of capacity " + std::to_string(capacity()) +
                      " cannot hold a plan of length " + std::to_string(np2));
    }

    const EnvelopeKey key{plan.tables.get(),
                          np2,
                          std::bit_cast<std::uint32_t>(model.dt),
                          std::bit_cast<std::uint32_t>(model.window_eps),
                          std::bit_cast<std::uint32_t>(model.window_eta),
                          std::bit_cast<std::uint32_t>(path.window_s)};
    // A plan without shared tables (never made by the plan builders) is not remembered.
    if (key.tables == nullptr || !(key == envelope_key)) {
        build_envelope(plan, model, path.window_s);
        envelope_key = key;
        envelope_tables = plan.tables;
    }

    // Target Fourier amplitude of acceleration.
    const float distance_cm = path.distance_km * km_to_cm;
    const float beta = path.shear_velocity_km_s * km_to_cm;
    const float cc = source_constant / ((path.density_g_cm3 * four_pi_f32) * ((beta * beta) * beta));
    const float omgc = path.corner_frequency_hz * two_pi_f32;
    const float omgm = path.fmax_hz * two_pi_f32;
    const float fc2 = path.corner_frequency_hz * path.corner_frequency_hz;
    const float source_level = cc * path.subevent_moment;
    const float qbar = path.qbar;
    if (attenuation.size() < plan.fold_count) {
        internal_stop("a spectrum shape of capacity " + std::to_string(capacity()) + " has no room for " +
                      std::to_string(plan.fold_count) + " attenuation terms");
    }
    const float kappa = model.kappa_s;
    const float scale = path.moment_scale;
    const float* frequency = plan.frequency_hz.data();
    const float* path_exponent = plan.path_exponent.data();
    double* amp = amplitude.data();

    // Omega-squared source, subevent scaling, spreading and attenuation; the high cut is
    // exp(−π·κ·f) with a kappa, else the first-order 1/(1 + f/fmax). In three sweeps: the
    // exponents, their exponentials (the C library's expf), and the rest, so that the first and
    // last run in vector lanes.
    const bool kappa_cut = model.kappa_high_cut();
    const AmplitudeTerms terms{omgc, omgm, fc2, source_level, scale, distance_cm};
    attenuation_exponents(frequency, path_exponent, qbar, kappa, kappa_cut, plan.fold_count, attenuation.data());
    lane_math::exponential(attenuation.data() + 1, plan.fold_count - 1, attenuation.data() + 1);
    target_amplitudes(frequency, attenuation.data(), terms, kappa_cut, plan.fold_count, amp);

    dt = model.dt;
    refreshed_np2 = np2;
}

// ---------------------------------------------------------------- synthesis and inversion

namespace {

// f32((f64(part)·amplitude)·f64(scale)): the target amplitude on the normalised noise.
inline float shaped(float part, double amplitude, double scale) {
    return static_cast<float>((static_cast<double>(part) * amplitude) * scale);
}

}  // namespace

QUILLON_VECTOR_CLONES void windowed_noise_transform(const SpectrumPlan& plan, const SpectrumShape& shape,
                                                   std::span<const float> noise, const fft::TrendCorrection& trend,
                                                   std::span<std::complex<float>> spectrum) {
    const std::size_t np2 = spectrum.size();
    if (np2 != plan.np2 || np2 != shape.refreshed_np2 || np2 > shape.capacity() || noise.size() != np2) {
        internal_stop("a stochastic spectrum of " + std::to_string(np2) + " bins needs the plan (" +
                      std::to_string(plan.np2) + "), the last refresh (" + std::to_string(shape.refreshed_np2) +
                      ") and the noise (" + std::to_string(noise.size()) + ") of the same length");
    }
    // Baseline-corrected white noise, windowed, in one sweep (the first two samples keep
    // their values before the window).
    const float* envelope = shape.envelope.data();
    const float* raw = noise.data();
    std::complex<float>* bins = spectrum.data();
    for (std::size_t i = 0; i < std::min<std::size_t>(2, np2); ++i) bins[i] = {raw[i] * envelope[i], 0.0f};
    auto window = [&](auto first, auto end) {
        for (auto i = first; i < end; ++i) {
            const std::size_t k = static_cast<std::size_t>(i);
            bins[k] = {((raw[k] + trend.c1) + (static_cast<float>(i) * trend.c2) * trend.dt) * envelope[k], 0.0f};
        }
    };
    // The sample number as a 32-bit integer where it fits: the same float (both conversions
    // round the same integer), and one the vector units convert, which a 64-bit one is not.
    if (np2 <= static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
        window(std::int32_t{2}, static_cast<std::int32_t>(np2));
    } else {
        window(std::size_t{2}, np2);
    }
    fft::forward(spectrum);
}

namespace {

float scale_for_power(float sum, std::size_t fold_count, float dt) {
    return 1.0f / (dt * std::sqrt(sum / static_cast<float>(fold_count)));
}

float power_of(const std::complex<float>& bin) {
    const float re = bin.real();
    const float im = bin.imag();
    return re * re + im * im;
}

}  // namespace

float windowed_noise_spectrum(const SpectrumPlan& plan, const SpectrumShape& shape, std::span<const float> noise,
                              const fft::TrendCorrection& trend, std::span<std::complex<float>> spectrum) {
    windowed_noise_transform(plan, shape, noise, trend, spectrum);
    // Normalise to a mean power of 1/dt² over the non-negative frequencies.
    float sum = -0.0f;
    for (std::size_t k = 0; k < plan.fold_count; ++k) sum = sum + power_of(spectrum[k]);
    return scale_for_power(sum, plan.fold_count, shape.dt);
}

std::array<float, 3> normalisation_scales(std::size_t fold_count, float dt, std::span<const std::complex<float>> a,
                                          std::span<const std::complex<float>> b,
                                          std::span<const std::complex<float>> c) {
    if (a.size() < fold_count || b.size() < fold_count || c.size() < fold_count)
        internal_stop("three spectra of at least " + std::to_string(fold_count) + " bins expected");
    // Three running sums in index order, interleaved so that their additions overlap.
    float sum_a = -0.0f, sum_b = -0.0f, sum_c = -0.0f;
    for (std::size_t k = 0; k < fold_count; ++k) {
        sum_a = sum_a + power_of(a[k]);
        sum_b = sum_b + power_of(b[k]);
        sum_c = sum_c + power_of(c[k]);
    }
    return {scale_for_power(sum_a, fold_count, dt), scale_for_power(sum_b, fold_count, dt),
            scale_for_power(sum_c, fold_count, dt)};
}

void stochastic_spectrum(rng::DrawSource& rng, const SpectrumPlan& plan, SpectrumShape& shape,
                         std::span<std::complex<float>> spectrum) {
    const std::size_t np2 = spectrum.size();
    if (np2 != plan.np2 || np2 != shape.refreshed_np2 || np2 > shape.capacity()) {
        internal_stop("a stochastic spectrum of " + std::to_string(np2) + " bins needs the plan (" +
                      std::to_string(plan.np2) + ") and the last refresh (" + std::to_string(shape.refreshed_np2) +
                      ") of the same length");
    }
    const std::span<float> deviates = std::span(shape.deviates).first(np2);
    rng.fill_normal(deviates);
    const float scale = windowed_noise_spectrum(plan, shape, deviates, fft::quadratic_trend(shape.dt, deviates),
                                                spectrum);
    const double scale_wide = static_cast<double>(scale);
    const double* amplitude = shape.amplitude.data();
    for (std::size_t k = 0; k < plan.fold_count; ++k) {
        spectrum[k] = std::complex<float>(shaped(spectrum[k].real(), amplitude[k], scale_wide),
                                          shaped(spectrum[k].imag(), amplitude[k], scale_wide));
    }

    // The negative frequencies are the conjugates of the positive ones: a real series.
    const std::size_t half = np2 / 2;
    for (std::size_t k = 1; k < half; ++k) spectrum[np2 - k] = std::conj(spectrum[k]);
}

namespace {

// Bins n − k, k = 1 … half − 1, of a spectrum of n = 2·half bins (interleaved re, im in
// `re_im`): the conjugate of bin k times gain[k], the imaginary part negated before the
// product. The AVX2 build takes four bins per step and reverses their order in the register.
void mirror_radiated_scalar(float* re_im, const float* gain, std::size_t half, std::size_t first) {
    for (std::size_t k = first; k < half; ++k) {
        re_im[2 * (2 * half - k)] = re_im[2 * k] * gain[k];
        re_im[2 * (2 * half - k) + 1] = -re_im[2 * k + 1] * gain[k];
    }
}

[[gnu::target("avx2")]] void mirror_radiated_avx2(float* re_im, const float* gain, std::size_t half) {
    const __m256 conjugate = _mm256_castsi256_ps(_mm256_setr_epi32(0, INT32_MIN, 0, INT32_MIN, 0, INT32_MIN, 0, INT32_MIN));
    const __m256i pairs = _mm256_setr_epi32(0, 0, 1, 1, 2, 2, 3, 3);
    std::size_t k = 1;
    for (; k + 4 <= half; k += 4) {
        const __m256 bins = _mm256_xor_ps(_mm256_loadu_ps(re_im + 2 * k), conjugate);
        const __m256 gains = _mm256_permutevar8x32_ps(_mm256_castps128_ps256(_mm_loadu_ps(gain + k)), pairs);
        const __m256d product = _mm256_castps_pd(_mm256_mul_ps(bins, gains));
        // Bins k … k+3 go to n−k … n−k−3: the four (re, im) pairs in reverse order.
        _mm256_storeu_ps(re_im + 2 * (2 * half - k - 3), _mm256_castpd_ps(_mm256_permute4x64_pd(product, 0x1B)));
    }
    mirror_radiated_scalar(re_im, gain, half, k);
}

void mirror_radiated(float* re_im, const float* gain, std::size_t half) {
    if (lanes::avx2()) {
        mirror_radiated_avx2(re_im, gain, half);
    } else {
        mirror_radiated_scalar(re_im, gain, half, 1);
    }
}

}  // namespace

QUILLON_VECTOR_CLONES void shape_amplify_radiate(std::span<std::complex<float>> spectrum, const SpectrumShape& shape,
                                                float scale, std::span<const float> site_gain,
                                                std::span<const float> radiation) {
    const std::size_t n = spectrum.size();
    const std::size_t half = n / 2;
    if (n < 2 || n % 2 != 0 || n != shape.refreshed_np2 || site_gain.size() != half + 1 ||
        radiation.size() != half + 1) {
        internal_stop("shaping a spectrum of " + std::to_string(n) + " bins needs the last refresh (" +
                      std::to_string(shape.refreshed_np2) + ") of that length and gains of " +
                      std::to_string(half + 1) + " bins, got " + std::to_string(site_gain.size()) + " and " +
                      std::to_string(radiation.size()));
    }
    const double scale_wide = static_cast<double>(scale);
    const double* amplitude = shape.amplitude.data();
    // Three sweeps, each one the compiler runs in vector lanes (a single sweep writing bins k
    // and n − k is beyond its dependence analysis): bins 0 … n/2 amplified in place; bins
    // n − k the conjugates of the amplified bins k, radiated with the gain of bin k; bins
    // 0 … n/2 radiated. Every value is the one the single sweep computes.
    float* re_im = reinterpret_cast<float*>(spectrum.data());
    const float* site = site_gain.data();
    const float* gain = radiation.data();
    for (std::size_t k = 0; k <= half; ++k) {
        re_im[2 * k] = shaped(re_im[2 * k], amplitude[k], scale_wide) * site[k];
        re_im[2 * k + 1] = shaped(re_im[2 * k + 1], amplitude[k], scale_wide) * site[k];
    }
    mirror_radiated(re_im, gain, half);
    for (std::size_t k = 0; k <= half; ++k) {
        re_im[2 * k] = re_im[2 * k] * gain[k];
        re_im[2 * k + 1] = re_im[2 * k + 1] * gain[k];
    }
}

namespace {

// The inverse transform, scaled, into `time_series`; then taper(tail, m) multiplies the last
// m = n/10 samples, starting at `tail`, by the half-cosine factors.
template <class Taper>
void invert_and_taper(std::span<std::complex<float>> spectrum, std::span<float> time_series, Taper&& taper) {
    const std::size_t n = spectrum.size();
    if (time_series.size() != n) {
        internal_stop("a spectrum of " + std::to_string(n) + " bins inverts to as many samples, got room for " +
                      std::to_string(time_series.size()));
    }
    fft::inverse(spectrum);

    const float s = 1.0f / (static_cast<float>(n) * inverse_divisor);
    for (std::size_t i = 0; i < n; ++i) time_series[i] = spectrum[i].real() * s;

    // Half-cosine taper over the last tenth, reaching 0 at the last sample.
    const std::size_t m = n / 10;
    if (m > 0) taper(time_series.data() + (n - m), m);
}

}  // namespace

void invert_to_series(std::span<std::complex<float>> spectrum, std::span<float> time_series) {
    invert_and_taper(spectrum, time_series, [](float* tail, std::size_t m) {
        const float step = pi_f32 / static_cast<float>(m);
        for (std::size_t i = 0; i < m; ++i) tail[i] = tail[i] * ((std::cos(static_cast<float>(i + 1) * step) + 1.0f) * 0.5f);
    });
}

void invert_to_series(const SpectrumPlan& plan, std::span<std::complex<float>> spectrum,
                      std::span<float> time_series) {
    if (plan.np2 != spectrum.size() || plan.tables == nullptr || plan.tables->end_taper.size() != plan.np2 / 10) {
        internal_stop("inverting a spectrum of " + std::to_string(spectrum.size()) +
                      " bins needs the tables of a plan of that length, got a plan of " + std::to_string(plan.np2));
    }
    const float* factors = plan.tables->end_taper.data();
    invert_and_taper(spectrum, time_series, [factors](float* tail, std::size_t m) {
        for (std::size_t i = 0; i < m; ++i) tail[i] = tail[i] * factors[i];
    });
}

void radiate_and_invert(std::span<std::complex<float>> spectrum, std::span<const float> radiation,
                        std::span<float> time_series) {
    // std::span guarantees the spectrum row is one contiguous run.
    const std::size_t fold_count = radiation.size();
    if (fold_count < 2) {
        internal_stop("a radiation gain needs at least 2 bins, got " + std::to_string(fold_count));
    }
    const std::size_t n = spectrum.size();
    if (n != 2 * fold_count - 2 || time_series.size() != n) {
        internal_stop("radiation of " + std::to_string(fold_count) + " bins needs a spectrum and a series of " +
                      std::to_string(2 * fold_count - 2) + " samples, got " + std::to_string(n) + " and " +
                      std::to_string(time_series.size()));
    }
    const std::size_t mirror_count = fold_count - 2;

    auto scale_bin = [](std::complex<float>& bin, float gain) {
        bin = std::complex<float>(bin.real() * gain, bin.imag() * gain);
    };
    for (std::size_t k = 0; k < fold_count; ++k) scale_bin(spectrum[k], radiation[k]);
    for (std::size_t j = 0; j < mirror_count; ++j) scale_bin(spectrum[fold_count + j], radiation[fold_count - 2 - j]);

    invert_to_series(spectrum, time_series);
}

}  // namespace quillon::stoc
