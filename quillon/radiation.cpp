#include "quillon/radiation.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "quillon/angles.hpp"
#include "quillon/internal_error.hpp"
#include "quillon/lane_math.hpp"
#include "quillon/vector_clones.hpp"

namespace quillon::radiation {

namespace {

constexpr float cone_half_width_rad = 40.0f * radians_per_degree;
constexpr float blend_low_hz = 0.001f;
constexpr float blend_high_hz = 0.01f;
constexpr float blend_width_hz = 0.009f;

void require_same_length(std::span<const float> frequency_hz, std::span<float> radiation) {
    if (radiation.size() != frequency_hz.size()) {
        internal_stop("radiation has " + std::to_string(radiation.size()) + " bins but frequency_hz has " +
                      std::to_string(frequency_hz.size()));
    }
}

void require_deviates(std::size_t a_count, std::size_t b_count, std::size_t sample_count) {
    if (a_count < sample_count || b_count < sample_count) {
        internal_stop("vertical_radiation_spectrum needs " + std::to_string(sample_count) +
                      " deviates in each vector but has " + std::to_string(a_count) + " and " +
                      std::to_string(b_count));
    }
}

// Projection of the shear motion onto a horizontal direction: SV is radial (along the
// azimuth), SH transverse to it.
float project(float sv, float sh, float component_rad, float azimuth_rad) {
    return sv * std::cos(component_rad - azimuth_rad) + sh * std::sin(component_rad - azimuth_rad);
}

// Conical samples are evaluated in blocks: the angles of a block first, then their sines and
// cosines (the C library's values, computed in vector lanes where that is proven to give the
// same bits: lane_math.hpp), then the patterns element by element (loops the compiler runs in
// vector lanes, each lane rounding exactly as the scalar code), and last the running sum, in
// sample order.
constexpr std::size_t block_size = 64;

// The sines and cosines of one block of angles.
struct BlockTerms {
    float sine[block_size];
    float cosine[block_size];

    void of(const float* angle, std::size_t count) { lane_math::sin_cos(angle, count, sine, cosine); }
};

// The squared projections of one block of perturbed patterns, from five uniforms per sample
// (take-off, azimuth, strike, dip, rake).
QUILLON_VECTOR_CLONES void projected_squares(const RadiationAngles& angles, float component_rad, const float* uniforms,
                       std::size_t count, float* squares) {
    float takeoff[block_size], az_from_strike[block_size], dip[block_size], rake[block_size];
    float from_component[block_size];
    for (std::size_t k = 0; k < count; ++k) {
        const float* u = uniforms + 5 * k;
        takeoff[k] = angles.takeoff_rad + (0.5f - u[0]) * half_pi_f32;
        const float azimuth = angles.azimuth_rad + (0.5f - u[1]) * half_pi_f32;
        const float strike = angles.strike_rad + (0.5f - u[2]) * half_pi_f32;
        dip[k] = angles.dip_rad + (0.5f - u[3]) * half_pi_f32;
        rake[k] = angles.rake_rad + (0.5f - u[4]) * half_pi_f32;
        az_from_strike[k] = azimuth - strike;
        from_component[k] = component_rad - azimuth;
    }
    BlockTerms t_takeoff, t_az, t_dip, t_rake, t_component;
    t_rake.of(rake, count);
    t_dip.of(dip, count);
    t_takeoff.of(takeoff, count);
    t_az.of(az_from_strike, count);
    t_component.of(from_component, count);
    for (std::size_t k = 0; k < count; ++k) {
        const AngleTerms t{t_rake.sine[k],    t_rake.cosine[k],    t_dip.sine[k], t_dip.cosine[k],
                           t_takeoff.sine[k], t_takeoff.cosine[k], t_az.sine[k],  t_az.cosine[k]};
        const float v = sv_from(t) * t_component.cosine[k] + sh_from(t) * t_component.sine[k];
        squares[k] = v * v;
    }
}

// The RMS of the projected pattern over sample_count perturbations, drawn from one concrete
// generator so that the variant is resolved once per call, not once per number.
template <class Generator>
float conical_rms(Generator& generator, const RadiationAngles& angles, float component_rad,
                  std::size_t sample_count) {
    float uniforms[5 * block_size];
    float squares[block_size];
    float sum_of_squares = 0.0f;
    for (std::size_t first = 0; first < sample_count; first += block_size) {
        const std::size_t count = std::min(block_size, sample_count - first);
        // The same stream as five uniform() calls per sample, sample after sample.
        generator.fill_uniform(std::span(uniforms, 5 * count));
        projected_squares(angles, component_rad, uniforms, count, squares);
        for (std::size_t k = 0; k < count; ++k) sum_of_squares += squares[k];
    }
    return std::sqrt(sum_of_squares / static_cast<float>(sample_count));
}

}  // namespace

ShearRadiation radiation_pattern(const RadiationAngles& angles) {
    const AngleTerms t = AngleTerms::of(angles);
    return ShearRadiation{sh_from(t), sv_from(t)};
}

ConicalAzimuths ConicalAzimuths::of(std::span<const float> uniform_b, float strike_rad, std::size_t sample_count) {
    const std::size_t count = std::min(sample_count, uniform_b.size());
    ConicalAzimuths azimuths{strike_rad, std::vector<float>(count), std::vector<float>(count)};
    // Uniform over the full circle, from the strike.
    std::vector<float> from_strike(count);
    for (std::size_t k = 0; k < count; ++k) from_strike[k] = uniform_b[k] * two_pi_f32 - strike_rad;
    lane_math::sin_cos(from_strike.data(), count, azimuths.sin_az.data(), azimuths.cos_az.data());
    return azimuths;
}

void horizontal_radiation_spectrum(rng::DrawSource& rng, const RadiationAngles& angles,
                                   std::span<const float> frequency_hz, float component_rad,
                                   std::size_t sample_count, std::span<float> radiation) {
    require_same_length(frequency_hz, radiation);

    const ShearRadiation theoretical = radiation_pattern(angles);
    const float projected = project(theoretical.sv, theoretical.sh, component_rad, angles.azimuth_rad);
    const float sign = projected < 0.0f ? -1.0f : 1.0f;
    const float theoretical_gain = std::fabs(projected);

    const float conical_gain = rng.visit(
        [&](auto& generator) { return conical_rms(generator, angles, component_rad, sample_count); });

    // The same gain at every frequency: the smoothed pattern with the theoretical sign.
    const float gain = sign * ((conical_gain - theoretical_gain) + theoretical_gain);
    for (float& bin : radiation) bin = gain;
}

void vertical_radiation_spectrum(const RadiationAngles& angles, std::span<const float> frequency_hz,
                                 std::span<const float> uniform_a, std::span<const float> uniform_b,
                                 std::size_t sample_count, std::span<float> radiation) {
    require_deviates(uniform_a.size(), uniform_b.size(), sample_count);
    vertical_radiation_spectrum(angles, frequency_hz, uniform_a,
                                ConicalAzimuths::of(uniform_b, angles.strike_rad, sample_count), sample_count,
                                radiation);
}

void vertical_radiation_spectrum(const RadiationAngles& angles, std::span<const float> frequency_hz,
                                 std::span<const float> uniform_a, const ConicalAzimuths& azimuths,
                                 std::size_t sample_count, std::span<float> radiation) {
    require_deviates(uniform_a.size(), azimuths.size(), sample_count);
    require_same_length(frequency_hz, radiation);
    if (!(azimuths.strike_rad == angles.strike_rad) && !(std::isnan(azimuths.strike_rad) && std::isnan(angles.strike_rad)))
        internal_stop("conical azimuths of another strike handed to vertical_radiation_spectrum");

    const AngleTerms at_arrival = AngleTerms::of(angles);
    const float theoretical_gain = sv_from(at_arrival) * at_arrival.sin_takeoff;

    // A cone of take-off angles within 40 degrees of the arrival's, kept in the upper
    // half-space, sampled uniformly in cos(take-off).
    const float takeoff_min_rad = std::fmax(angles.takeoff_rad - cone_half_width_rad, half_pi_f32);
    const float takeoff_max_rad = std::fmin(angles.takeoff_rad + cone_half_width_rad, pi_f32);
    const float cos_min = std::cos(takeoff_min_rad);
    const float cos_max = std::cos(takeoff_max_rad);

    float cos_takeoff[block_size];
    float takeoff[block_size];
    float magnitudes[block_size];
    BlockTerms t_takeoff;
    float sum_of_magnitudes = 0.0f;
    for (std::size_t first = 0; first < sample_count; first += block_size) {
        const std::size_t count = std::min(block_size, sample_count - first);
        const float* ua = uniform_a.data() + first;
        for (std::size_t k = 0; k < count; ++k) cos_takeoff[k] = ua[k] * cos_max + (1.0f - ua[k]) * cos_min;
        lane_math::arc_cos(cos_takeoff, count, takeoff);
        t_takeoff.of(takeoff, count);
        const float* sin_az = azimuths.sin_az.data() + first;
        const float* cos_az = azimuths.cos_az.data() + first;
        for (std::size_t k = 0; k < count; ++k) {
            AngleTerms t = at_arrival;  // rake and dip stay as they are
            t.sin_takeoff = t_takeoff.sine[k];
            t.cos_takeoff = t_takeoff.cosine[k];
            t.sin_az = sin_az[k];
            t.cos_az = cos_az[k];
            magnitudes[k] = std::fabs(sv_from(t) * t.sin_takeoff);
        }
        for (std::size_t k = 0; k < count; ++k) sum_of_magnitudes += magnitudes[k];
    }
    const float conical_gain = (sum_of_magnitudes / static_cast<float>(sample_count)) * 0.5f;

    for (std::size_t k = 0; k < radiation.size(); ++k) {
        const float f = frequency_hz[k];
        if (f <= blend_low_hz) {
            radiation[k] = theoretical_gain;
        } else if (f <= blend_high_hz) {
            radiation[k] = (f - blend_low_hz) * (conical_gain - theoretical_gain) / blend_width_hz + theoretical_gain;
        } else {
            radiation[k] = conical_gain;  // also a NaN frequency
        }
    }
}

}  // namespace quillon::radiation
