// Single-precision sine-cosine, arc cosine and exponential of whole blocks of arguments, equal
// bit for bit to the C library's sincosf, acosf and expf.
//
// The records are fixed by the C library's values, so a faster kernel is only usable where it
// returns exactly those values. The lane kernels repeat the library's own algorithms operation
// by operation, in the same precision and order (GNU C library 2.28 and later for sincosf:
// range reduction by a double-precision multiple of pi/2 and two short polynomials in double;
// for expf: a 32-entry table of 2^(i/32) and a cubic in double; the classic single-precision
// arc cosine of the Sun library for acosf), four double or eight single lanes at a time in
// AVX2. The library has two builds of sincosf and of expf, one with fused multiply-adds, which
// it picks on processors with FMA, and one without; the kernels have both.
//
// Which kernel runs is settled once per process, at first use: the kernels are compared with
// the library on a fixed set of hard arguments (lane_math.cpp says how they were chosen), and
// a kernel that differs on any of them is never used: the block functions then call the
// library one argument at a time, which is right everywhere. bench/check_lane_math proves the
// kernels equal to the library on every f32 argument.
#pragma once

#include <cstddef>
#include <span>

namespace quillon::lane_math {

// sine[k] and cosine[k] as sincosf(angle[k]) gives them, for k < count.
void sin_cos(const float* angle, std::size_t count, float* sine, float* cosine);
// result[k] = acosf(x[k]) for k < count.
void arc_cos(const float* x, std::size_t count, float* result);
// result[k] = expf(x[k]) for k < count.
void exponential(const float* x, std::size_t count, float* result);

enum class Kernel {
    libm,          // the C library, one argument at a time
    lanes_plain,   // AVX2 lanes, separate multiplies and adds
    lanes_fused,   // AVX2 lanes with fused multiply-adds (sine-cosine and exponential)
};

// What the start-up comparison chose (lanes::allow_avx2(false) makes both functions take the
// library whatever was chosen).
struct Choice {
    Kernel sin_cos;
    Kernel arc_cos;
    Kernel exponential;
};
Choice choice();

namespace detail {

// The kernels themselves, for the equality checker and the tests. The lane kernels need AVX2
// (and FMA for the fused one); arguments outside their domain (|angle| >= 120, an arc cosine
// argument of magnitude 1 or more, an exponent of magnitude 88 or more, NaN) go to the library
// in their place.
void sin_cos_libm(const float* angle, std::size_t count, float* sine, float* cosine);
void sin_cos_lanes(const float* angle, std::size_t count, float* sine, float* cosine, bool fused);
void arc_cos_libm(const float* x, std::size_t count, float* result);
void arc_cos_lanes(const float* x, std::size_t count, float* result);
void exponential_libm(const float* x, std::size_t count, float* result);
void exponential_lanes(const float* x, std::size_t count, float* result, bool fused);

// The hard arguments of the start-up comparison.
std::span<const float> hard_sin_cos_arguments();
std::span<const float> hard_arc_cos_arguments();
std::span<const float> hard_exponential_arguments();

}  // namespace detail

}  // namespace quillon::lane_math
