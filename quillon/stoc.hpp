// Stochastic spectra: band-limited random acceleration of one subfault-to-station ray.
//
// A series is synthesised on a transform length chosen from its window. Everything that
// depends only on that length and on per-station constants (frequency grid, its logarithm,
// the frequency power of the path attenuation, the time power of the envelope) lives in the
// length's SpectrumPlan (stoc/plan.hpp).
//
// Per ray and component: SpectrumShape::refresh writes the time envelope of the ray's window
// and the target Fourier amplitude (omega-squared source with subevent scaling, 1/R spreading,
// anelastic attenuation, kappa or fmax high cut); stochastic_spectrum windows Gaussian white
// noise with the envelope, transforms it, normalises it to unit mean power and imposes the
// target amplitude; after site amplification and with the component's radiation gain,
// radiate_and_invert brings it back to time and tapers its end.
//
// f32 throughout except where a step is written in f64; the order of operations is part of
// the result and must not be rearranged. Nothing here allocates once plan and shape exist.
#pragma once

#include <array>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "quillon/fft.hpp"
#include "quillon/rng.hpp"
#include "quillon/stoc/plan.hpp"

namespace quillon::stoc {

// Constants of a whole segment pass.
struct SourceModel {
    float dt;          // s
    float window_eps;  // fraction of the window at the envelope's peak (0.2)
    float window_eta;  // fraction of the peak left at the window's end (0.05)
    float kappa_s;     // the station's; see kappa_high_cut

    // The spectrum's high cut: the site's exp(−π·κ·f) when kappa is above 0, else the
    // first-order 1/(1 + f/fmax) (also for a NaN kappa). Only in the latter does fmax shape
    // the spectrum.
    bool kappa_high_cut() const { return kappa_s > 0.0f; }
};

// What the spectrum needs to know about one ray.
struct RayPath {
    float distance_km;            // length of the ray path
    float window_s;               // duration of the subfault's time window
    float shear_velocity_km_s;    // at the source
    float density_g_cm3;          // at the source
    float corner_frequency_hz;    // of the subfault
    float subevent_moment;        // dyne·cm of one subevent
    float moment_scale;           // subevent scaling ratio of the subfault
    float fmax_hz;                // high cut of the component
    float qbar;                   // path attenuation integral (travel time over Q), s
};

// Reusable scratch of a segment pass; sized once for the segment's longest transform.
struct SpectrumShape {
    std::vector<float> envelope;    // first np2 valid after refresh
    std::vector<double> amplitude;  // 1 … fold_count−1 valid after refresh; [0] stays 0
    std::vector<float> deviates;    // noise buffer of stochastic_spectrum
    std::vector<float> attenuation; // scratch of refresh: per bin the exponent of the path and high-cut
                                    // attenuation, then its exponential
    float dt = 0.0f;                // copied from the SourceModel by refresh
    std::size_t refreshed_np2 = 0;  // length of the plan of the last refresh (0: none yet)

    // What the envelope was last built from. It depends on the window and the plan's time
    // power, not on the ray: the ray types of a subfault, and the vertical's second refresh,
    // find it already built.
    struct EnvelopeKey {
        const LengthTables* tables = nullptr;  // the plan's, kept alive by envelope_tables
        std::size_t np2 = 0;
        std::uint32_t dt_bits = 0, eps_bits = 0, eta_bits = 0, window_bits = 0;
        friend bool operator==(const EnvelopeKey&, const EnvelopeKey&) = default;
    };
    EnvelopeKey envelope_key;
    std::shared_ptr<const LengthTables> envelope_tables;
    // The window exponent and the f64 gamma function of its norm, fixed by the window fractions.
    std::uint32_t exponent_eps_bits = 0, exponent_eta_bits = 0;
    bool exponent_known = false;
    float exponent = 0.0f;
    double exponent_gamma = 0.0;

    static SpectrumShape with_capacity(std::size_t n);
    std::size_t capacity() const { return envelope.size(); }

    // A plan longer than the capacity is an internal stop.
    void refresh(const SpectrumPlan& plan, const SourceModel& model, const RayPath& path);

private:
    void build_envelope(const SpectrumPlan& plan, const SourceModel& model, float window_s);
public:
};

// Overwrites `spectrum` (np2 bins, the plan of the shape's last refresh) with a Hermitian
// spectrum of enveloped white noise from `rng` carrying the shape's amplitude; draws np2
// normal deviates. Lengths that disagree with the plan or the last refresh are internal stops.
void stochastic_spectrum(rng::DrawSource& rng, const SpectrumPlan& plan, SpectrumShape& shape,
                         std::span<std::complex<float>> spectrum);

// Applies the per-bin gain `radiation` (fold_count bins, mirrored onto the negative
// frequencies), inverts, scales by 1/(n·0.4473) and tapers the last tenth with a half cosine.
// `spectrum` (n = 2·fold_count − 2 bins) is used as scratch; `time_series` has n samples.
void radiate_and_invert(std::span<std::complex<float>> spectrum, std::span<const float> radiation,
                        std::span<float> time_series);

// The same steps for a caller that synthesises the three components of a ray together (the
// subfault pass draws all three noises first, removes their trends together and then shapes,
// amplifies and radiates each spectrum in one sweep over its bins). Each gives exactly what
// the separate steps give.
//
// The noise (np2 samples, plan of the shape's last refresh) corrected by `trend`, windowed
// and transformed into `spectrum`; returns the scale 1/(dt·sqrt(mean power)) of its
// non-negative frequencies.
float windowed_noise_spectrum(const SpectrumPlan& plan, const SpectrumShape& shape, std::span<const float> noise,
                              const fft::TrendCorrection& trend, std::span<std::complex<float>> spectrum);
// Its two halves, for three components at once: the windowed, transformed noise, and then the
// three scales from running sums interleaved over the three spectra (the first fold_count bins
// of each), each the scale windowed_noise_spectrum returns. The window is the shape's envelope,
// which does not depend on the high cut, so the three may share it.
void windowed_noise_transform(const SpectrumPlan& plan, const SpectrumShape& shape, std::span<const float> noise,
                              const fft::TrendCorrection& trend, std::span<std::complex<float>> spectrum);
std::array<float, 3> normalisation_scales(std::size_t fold_count, float dt, std::span<const std::complex<float>> a,
                                          std::span<const std::complex<float>> b,
                                          std::span<const std::complex<float>> c);
// Bins 0 … np2/2 take the shape's amplitude times `scale`, then the site gain, then the
// radiation gain (each fold_count long); the negative frequencies receive the conjugates, as
// the Hermitian completions of the separate steps leave them.
void shape_amplify_radiate(std::span<std::complex<float>> spectrum, const SpectrumShape& shape, float scale,
                           std::span<const float> site_gain, std::span<const float> radiation);
// The inverse transform, scaled by 1/(n·0.4473), its end tapered, into `time_series` (n).
void invert_to_series(std::span<std::complex<float>> spectrum, std::span<float> time_series);
// The same with the taper factors of the plan of length n (its tables' end_taper) instead of
// one cosine per tapered sample.
void invert_to_series(const SpectrumPlan& plan, std::span<std::complex<float>> spectrum,
                      std::span<float> time_series);

}  // namespace quillon::stoc
