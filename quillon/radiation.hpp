// Shear-wave radiation of a double-couple point source, as a real gain per frequency bin of
// one arrival and one output component. A real, complex source smooths its pattern, so the
// horizontal components carry the root-mean-square of the pattern over random perturbations
// of all five angles, with the sign of the theoretical pattern; the vertical component carries
// the mean magnitude over a cone of take-off angles and all azimuths, returning to the
// theoretical pattern only at the lowest frequencies. All in f32, angles in radians.
#pragma once

#include <cmath>
#include <cstddef>
#include <span>
#include <vector>

#include "quillon/rng.hpp"

namespace quillon::radiation {

// The geometry of one arrival.
struct RadiationAngles {
    float strike_rad;   // clockwise from north
    float dip_rad;
    float rake_rad;
    float azimuth_rad;  // source to station, clockwise from north
    float takeoff_rad;  // from the downward vertical: pi/2 horizontal, pi straight up
};

// The sines and cosines the patterns need; the azimuth is taken from the strike.
struct AngleTerms {
    float sin_rake;
    float cos_rake;
    float sin_dip;
    float cos_dip;
    float sin_takeoff;
    float cos_takeoff;
    float sin_az;
    float cos_az;

    static AngleTerms of(const RadiationAngles& angles) {
        const float az = angles.azimuth_rad - angles.strike_rad;
        return AngleTerms{std::sin(angles.rake_rad),    std::cos(angles.rake_rad),
                          std::sin(angles.dip_rad),     std::cos(angles.dip_rad),
                          std::sin(angles.takeoff_rad), std::cos(angles.takeoff_rad),
                          std::sin(az),                 std::cos(az)};
    }
};

struct ShearRadiation {
    float sh;
    float sv;
};

// Far-field SV and SH of a double couple. Inline: the conical averages evaluate them a
// thousand times per call, and the terms of the fixed angles then leave the loop.
inline float sv_from(const AngleTerms& t) {
    const float cos_2dip = t.cos_dip * t.cos_dip - t.sin_dip * t.sin_dip;
    const float cos_2takeoff = t.cos_takeoff * t.cos_takeoff - t.sin_takeoff * t.sin_takeoff;
    return t.sin_rake * cos_2dip * cos_2takeoff * t.sin_az - t.cos_rake * t.cos_dip * cos_2takeoff * t.cos_az +
           2.0f * t.cos_rake * t.sin_dip * t.sin_takeoff * t.cos_takeoff * t.sin_az * t.cos_az -
           2.0f * t.sin_rake * t.sin_dip * t.cos_dip * t.sin_takeoff * t.cos_takeoff * (1.0f + t.sin_az * t.sin_az);
}

inline float sh_from(const AngleTerms& t) {
    const float cos_2dip = t.cos_dip * t.cos_dip - t.sin_dip * t.sin_dip;
    const float cos_2az = t.cos_az * t.cos_az - t.sin_az * t.sin_az;
    return t.cos_rake * t.cos_dip * t.cos_takeoff * t.sin_az + t.cos_rake * t.sin_dip * t.sin_takeoff * cos_2az +
           t.sin_rake * cos_2dip * t.cos_takeoff * t.cos_az -
           2.0f * t.sin_rake * t.sin_dip * t.cos_dip * t.sin_takeoff * t.sin_az * t.cos_az;
}

ShearRadiation radiation_pattern(const RadiationAngles& angles);

// The azimuths of the vertical pattern's conical samples, ub·2π from north, taken from the
// fault's strike: they depend only on the station's deviates and the strike, so a segment
// computes their sines and cosines once for all its arrivals.
struct ConicalAzimuths {
    float strike_rad;
    std::vector<float> sin_az;
    std::vector<float> cos_az;

    // One entry per deviate of uniform_b, for the first sample_count of them (fewer when
    // uniform_b is shorter).
    static ConicalAzimuths of(std::span<const float> uniform_b, float strike_rad, std::size_t sample_count);
    std::size_t size() const { return sin_az.size(); }
};

// The horizontal component in direction component_rad (clockwise from north, as the azimuth):
// every bin receives the RMS projection of sample_count perturbed patterns (each angle moved by
// up to +-45 degrees, five uniforms per sample drawn in the order take-off, azimuth, strike,
// dip, rake) with the sign of the unperturbed projection. Consumes 5 * sample_count uniforms.
void horizontal_radiation_spectrum(rng::DrawSource& rng, const RadiationAngles& angles,
                                   std::span<const float> frequency_hz, float component_rad,
                                   std::size_t sample_count, std::span<float> radiation);

// The vertical component: half the mean |SV sin(take-off)| over take-off angles within 40
// degrees of the arrival's (kept in the upper half-space) and all azimuths, sampled from the
// station's pre-drawn deviates, blended linearly to the signed theoretical value between 0.01
// and 0.001 Hz.
void vertical_radiation_spectrum(const RadiationAngles& angles, std::span<const float> frequency_hz,
                                 std::span<const float> uniform_a, std::span<const float> uniform_b,
                                 std::size_t sample_count, std::span<float> radiation);
// The same with the azimuth terms computed beforehand; they must be of the arrival's strike.
void vertical_radiation_spectrum(const RadiationAngles& angles, std::span<const float> frequency_hz,
                                 std::span<const float> uniform_a, const ConicalAzimuths& azimuths,
                                 std::size_t sample_count, std::span<float> radiation);

}  // namespace quillon::radiation
