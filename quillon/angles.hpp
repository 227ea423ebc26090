// Angle constants in single precision, the precision of every angle the engine computes.
// All derive from std::numbers::pi_v<float> (3.1415927f): scaling it by 2, 4 or 1/2 is exact,
// and the degree factor is π/180 rounded once to f32 (0.017453292f).
#pragma once

#include <numbers>

namespace quillon {

inline constexpr float pi_f32 = std::numbers::pi_v<float>;
inline constexpr float half_pi_f32 = pi_f32 / 2.0f;
inline constexpr float two_pi_f32 = 2.0f * pi_f32;
inline constexpr float four_pi_f32 = 4.0f * pi_f32;
// Degrees times this are radians, with one rounding per conversion.
inline constexpr float radians_per_degree = pi_f32 / 180.0f;

}  // namespace quillon
