#include "quillon/lane_math.hpp"

#include <immintrin.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <vector>

#include "quillon/lanes.hpp"

namespace quillon::lane_math {
namespace detail {

// ---------------------------------------------------------------- the library, one at a time

void sin_cos_libm(const float* angle, std::size_t count, float* sine, float* cosine) {
    for (std::size_t k = 0; k < count; ++k) ::sincosf(angle[k], &sine[k], &cosine[k]);
}

void arc_cos_libm(const float* x, std::size_t count, float* result) {
    for (std::size_t k = 0; k < count; ++k) result[k] = ::acosf(x[k]);
}

void exponential_libm(const float* x, std::size_t count, float* result) {
    for (std::size_t k = 0; k < count; ++k) result[k] = ::expf(x[k]);
}

namespace {

// ---------------------------------------------------------------- sine and cosine
//
// sincosf(y) for 2^-12 <= |y| < 120, in double: n = the nearest integer to y·2/pi (through a
// truncating conversion of y·2^24·2/pi, plus 2^23, shifted down by 24), r = y − n·pi/2 with
// pi/2 as a double, and on r two polynomials,
//   sin r ~ r + r³·(s1 + r²·(s2 + r²·s3))   and   cos r ~ c0 + r²·c1 + r⁴·(c2 + r²·(c3 + r²·c4)),
// evaluated in the library's grouping. Quadrant n swaps them when odd and sets their signs.
// Below 2^-12 the sine is y and the cosine 1. For |y| < 0.75 the library skips the reduction,
// but n is then 0 and r = y exactly, so one path serves both.
constexpr double inverse_half_pi_2_24 = 0x1.45F306DC9C883p+23;  // 2/pi · 2^24
constexpr double half_pi = 0x1.921FB54442D18p0;
constexpr double c0 = 1.0;
constexpr double c1 = -0x1.ffffffd0c621cp-2;
constexpr double c2 = 0x1.55553e1068f19p-5;
constexpr double c3 = -0x1.6c087e89a359dp-10;
constexpr double c4 = 0x1.99343027bf8c3p-16;
constexpr double s1 = -0x1.555545995a603p-3;
constexpr double s2 = 0x1.1107605230bc4p-7;
constexpr double s3 = -0x1.994eb3774cf24p-13;

template <bool Fused>
[[gnu::target("avx2,fma"), gnu::always_inline]] inline __m256d multiply_add(__m256d a, __m256d b, __m256d c) {
    if constexpr (Fused) {
        return _mm256_fmadd_pd(a, b, c);
    } else {
        return _mm256_add_pd(_mm256_mul_pd(a, b), c);
    }
}

// Four arguments (as doubles) to their f32 sines and cosines, before the small-argument case.
template <bool Fused>
[[gnu::target("avx2,fma"), gnu::always_inline]] inline void sin_cos_4(__m128 y, __m128& sine, __m128& cosine) {
    const __m256d x = _mm256_cvtps_pd(y);
    const __m256d scaled = _mm256_mul_pd(x, _mm256_set1_pd(inverse_half_pi_2_24));
    const __m128i n = _mm_srai_epi32(_mm_add_epi32(_mm256_cvttpd_epi32(scaled), _mm_set1_epi32(0x800000)), 24);
    const __m256d n_wide = _mm256_cvtepi32_pd(n);
    __m256d r;
    if constexpr (Fused) {
        r = _mm256_fnmadd_pd(n_wide, _mm256_set1_pd(half_pi), x);
    } else {
        r = _mm256_sub_pd(x, _mm256_mul_pd(n_wide, _mm256_set1_pd(half_pi)));
    }
    // The sine's sign is that of quadrants 0 and 3 (+) and 1 and 2 (−): bit 0 XOR bit 1 of n;
    // the cosine's, bit 1. Multiplying by ±1 only sets the sign bit.
    const __m128i sine_negative = _mm_slli_epi32(_mm_xor_si128(n, _mm_srli_epi32(n, 1)), 31);
    const __m128i cosine_negative = _mm_slli_epi32(_mm_srli_epi32(n, 1), 31);
    const __m256d sign_mask_sine = _mm256_castsi256_pd(
        _mm256_slli_epi64(_mm256_cvtepu32_epi64(sine_negative), 32));
    const __m256d sign_mask_cosine = _mm256_castsi256_pd(
        _mm256_slli_epi64(_mm256_cvtepu32_epi64(cosine_negative), 32));

    const __m256d xs = _mm256_xor_pd(r, sign_mask_sine);
    const __m256d x2 = _mm256_mul_pd(r, r);
    const __m256d sine_high = multiply_add<Fused>(x2, _mm256_set1_pd(s3), _mm256_set1_pd(s2));
    const __m256d cosine_high = multiply_add<Fused>(x2, _mm256_set1_pd(c4), _mm256_set1_pd(c3));
    const __m256d x3 = _mm256_mul_pd(x2, xs);
    const __m256d x4 = _mm256_mul_pd(x2, x2);
    const __m256d x5 = _mm256_mul_pd(x3, x2);
    const __m256d x6 = _mm256_mul_pd(x4, x2);
    const __m256d cosine_low = multiply_add<Fused>(x2, _mm256_set1_pd(c1), _mm256_set1_pd(c0));
    const __m256d sine_part = multiply_add<Fused>(x3, _mm256_set1_pd(s1), xs);
    const __m256d cosine_part = multiply_add<Fused>(x4, _mm256_set1_pd(c2), cosine_low);
    const __m256d sine_poly = multiply_add<Fused>(x5, sine_high, sine_part);
    // The library negates the cosine's coefficients in quadrants 2 and 3; with round to
    // nearest every operation then gives the negated value, so the sign is set at the end.
    const __m256d cosine_poly = _mm256_xor_pd(multiply_add<Fused>(x6, cosine_high, cosine_part), sign_mask_cosine);

    const __m128 sine_f32 = _mm256_cvtpd_ps(sine_poly);
    const __m128 cosine_f32 = _mm256_cvtpd_ps(cosine_poly);
    const __m128 odd = _mm_castsi128_ps(_mm_slli_epi32(n, 31));  // odd quadrants swap the two
    sine = _mm_blendv_ps(sine_f32, cosine_f32, odd);
    cosine = _mm_blendv_ps(cosine_f32, sine_f32, odd);
}

template <bool Fused>
[[gnu::target("avx2,fma")]] void sin_cos_lanes_of(const float* angle, std::size_t count, float* sine, float* cosine) {
    const __m256 magnitude_mask = _mm256_castsi256_ps(_mm256_set1_epi32(0x7FFFFFFF));
    const __m256 tiny = _mm256_set1_ps(0x1p-12f);
    const __m256 largest = _mm256_set1_ps(120.0f);
    const __m256 one = _mm256_set1_ps(1.0f);
    std::size_t k = 0;
    for (; k + 8 <= count; k += 8) {
        const __m256 y = _mm256_loadu_ps(angle + k);
        const __m256 magnitude = _mm256_and_ps(y, magnitude_mask);
        __m128 sine_low, cosine_low, sine_high, cosine_high;
        sin_cos_4<Fused>(_mm256_castps256_ps128(y), sine_low, cosine_low);
        sin_cos_4<Fused>(_mm256_extractf128_ps(y, 1), sine_high, cosine_high);
        __m256 s = _mm256_set_m128(sine_high, sine_low);
        __m256 c = _mm256_set_m128(cosine_high, cosine_low);
        const __m256 small = _mm256_cmp_ps(magnitude, tiny, _CMP_LT_OQ);
        s = _mm256_blendv_ps(s, y, small);
        c = _mm256_blendv_ps(c, one, small);
        // 120 and beyond, infinities and NaN: the library's own reduction (from the angles as
        // loaded).
        const int outside = _mm256_movemask_ps(_mm256_cmp_ps(magnitude, largest, _CMP_NLT_UQ));
        _mm256_storeu_ps(sine + k, s);
        _mm256_storeu_ps(cosine + k, c);
        if (outside != 0) [[unlikely]] {
            alignas(32) float argument[8];
            _mm256_store_ps(argument, y);
            for (int lane = 0; lane < 8; ++lane) {
                if (outside & (1 << lane)) ::sincosf(argument[lane], &sine[k + lane], &cosine[k + lane]);
            }
        }
    }
    sin_cos_libm(angle + k, count - k, sine + k, cosine + k);
}

// ---------------------------------------------------------------- arc cosine
//
// acosf(x) for |x| < 1 in f32, three branches: |x| < 0.5 takes pi/2 − (x + x·R(x²)) with pi/2
// split in two; x <= −0.5 and x >= 0.5 take z = (1 ∓ x)/2 and sqrt(z), the latter with the high
// half of the square root and a correction. R(z) = P(z)/Q(z), a rational approximation of
// (asin(√z)/√z − 1)/z. |x| <= 2^-26 returns pi/2 as pio2_hi + pio2_lo.
constexpr float pi_f = 3.1415925026e+00f;         // 0x40490fda
constexpr float pio2_hi = 1.5707962513e+00f;      // 0x3fc90fda
constexpr float pio2_lo = 7.5497894159e-08f;      // 0x33a22168
constexpr float p_s0 = 1.6666667163e-01f;
constexpr float p_s1 = -3.2556581497e-01f;
constexpr float p_s2 = 2.0121252537e-01f;
constexpr float p_s3 = -4.0055535734e-02f;
constexpr float p_s4 = 7.9153501429e-04f;
constexpr float p_s5 = 3.4793309169e-05f;
constexpr float q_s1 = -2.4033949375e+00f;
constexpr float q_s2 = 2.0209457874e+00f;
constexpr float q_s3 = -6.8828397989e-01f;
constexpr float q_s4 = 7.7038154006e-02f;

// One Horner step, (a·z) + coefficient.
[[gnu::target("avx2"), gnu::always_inline]] inline __m256 horner(__m256 a, __m256 z, float coefficient) {
    return _mm256_add_ps(_mm256_mul_ps(a, z), _mm256_set1_ps(coefficient));
}

// R(z) = P(z)/Q(z), P = z·(pS0 + z·(pS1 + ... + z·pS5)), Q = 1 + z·(qS1 + ... + z·qS4).
[[gnu::target("avx2"), gnu::always_inline]] inline __m256 ratio_of(__m256 z) {
    __m256 p = horner(_mm256_set1_ps(p_s5), z, p_s4);
    p = horner(p, z, p_s3);
    p = horner(p, z, p_s2);
    p = horner(p, z, p_s1);
    p = horner(p, z, p_s0);
    p = _mm256_mul_ps(p, z);
    __m256 q = horner(_mm256_set1_ps(q_s4), z, q_s3);
    q = horner(q, z, q_s2);
    q = horner(q, z, q_s1);
    q = horner(q, z, 1.0f);
    return _mm256_div_ps(p, q);
}

[[gnu::target("avx2")]] void arc_cos_lanes_of(const float* x_in, std::size_t count, float* result) {
    const __m256 magnitude_mask = _mm256_castsi256_ps(_mm256_set1_epi32(0x7FFFFFFF));
    const __m256 one = _mm256_set1_ps(1.0f);
    const __m256 half = _mm256_set1_ps(0.5f);
    const __m256 pio2_hi_v = _mm256_set1_ps(pio2_hi);
    const __m256 pio2_lo_v = _mm256_set1_ps(pio2_lo);
    const __m256i tiny_bits = _mm256_set1_epi32(0x32800000);
    const __m256i high_part_mask = _mm256_set1_epi32(static_cast<int>(0xfffff000u));
    const float half_pi_sum = pio2_hi + pio2_lo;
    std::size_t k = 0;
    for (; k + 8 <= count; k += 8) {
        const __m256 x = _mm256_loadu_ps(x_in + k);
        const __m256 magnitude = _mm256_and_ps(x, magnitude_mask);

        // |x| < 0.5
        const __m256 x_squared = _mm256_mul_ps(x, x);
        const __m256 r_mid = ratio_of(x_squared);
        const __m256 mid = _mm256_sub_ps(
            pio2_hi_v, _mm256_sub_ps(x, _mm256_sub_ps(pio2_lo_v, _mm256_mul_ps(x, r_mid))));

        // x <= -0.5
        const __m256 z_neg = _mm256_mul_ps(_mm256_add_ps(one, x), half);
        const __m256 s_neg = _mm256_sqrt_ps(z_neg);
        const __m256 w_neg = _mm256_sub_ps(_mm256_mul_ps(ratio_of(z_neg), s_neg), pio2_lo_v);
        const __m256 sum_neg = _mm256_add_ps(s_neg, w_neg);
        const __m256 negative = _mm256_sub_ps(_mm256_set1_ps(pi_f), _mm256_add_ps(sum_neg, sum_neg));

        // x >= 0.5
        const __m256 z_pos = _mm256_mul_ps(_mm256_sub_ps(one, x), half);
        const __m256 s_pos = _mm256_sqrt_ps(z_pos);
        const __m256 df = _mm256_and_ps(s_pos, _mm256_castsi256_ps(high_part_mask));
        const __m256 correction =
            _mm256_div_ps(_mm256_sub_ps(z_pos, _mm256_mul_ps(df, df)), _mm256_add_ps(s_pos, df));
        const __m256 w_pos = _mm256_add_ps(_mm256_mul_ps(ratio_of(z_pos), s_pos), correction);
        const __m256 sum_pos = _mm256_add_ps(df, w_pos);
        const __m256 positive = _mm256_add_ps(sum_pos, sum_pos);

        const __m256 at_least_half = _mm256_cmp_ps(magnitude, half, _CMP_GE_OQ);
        const __m256 is_negative = _mm256_castsi256_ps(_mm256_srai_epi32(_mm256_castps_si256(x), 31));
        const __m256 outer = _mm256_blendv_ps(positive, negative, is_negative);
        __m256 value = _mm256_blendv_ps(mid, outer, at_least_half);
        const __m256 is_tiny = _mm256_castsi256_ps(
            _mm256_cmpgt_epi32(_mm256_add_epi32(tiny_bits, _mm256_set1_epi32(1)), _mm256_castps_si256(magnitude)));
        value = _mm256_blendv_ps(value, _mm256_set1_ps(half_pi_sum), is_tiny);
        // |x| >= 1 and NaN: the library (from the arguments as loaded).
        const int outside = _mm256_movemask_ps(_mm256_cmp_ps(magnitude, one, _CMP_NLT_UQ));
        _mm256_storeu_ps(result + k, value);
        if (outside != 0) [[unlikely]] {
            alignas(32) float argument[8];
            _mm256_store_ps(argument, x);
            for (int lane = 0; lane < 8; ++lane) {
                if (outside & (1 << lane)) result[k + lane] = ::acosf(argument[lane]);
            }
        }
    }
    arc_cos_libm(x_in + k, count - k, result + k);
}

// ---------------------------------------------------------------- exponential
//
// expf(x) for |x| < 88, in double: k = the nearest integer to x·32/ln 2 (by adding and
// subtracting 1.5·2^52), r = x·32/ln 2 − k, and exp(x) = 2^(k/32)·2^(r/32) with 2^(r/32) ~
// (C0·r + C1)·r² + (C2·r + 1) and 2^(k/32) a table entry for k mod 32 whose exponent field is
// raised by k/32. The fused build forms x·32/ln 2 + 1.5·2^52 and x·32/ln 2 − k without
// rounding the product.
constexpr double inverse_ln2_32 = 0x1.71547652b82fep+5;
constexpr double round_shift = 0x1.8p+52;
constexpr double e_c0 = 0x1.c6af84b912394p-20;
constexpr double e_c1 = 0x1.ebfce50fac4f3p-13;
constexpr double e_c2 = 0x1.62e42ff0c52d6p-6;
// 2^(i/32) for i < 32, with i·2^47 taken off its bits, so that adding k·2^47 gives 2^(k/32).
alignas(64) constexpr std::uint64_t two_to_i_32[32] = {
    0x3ff0000000000000, 0x3fefd9b0d3158574, 0x3fefb5586cf9890f, 0x3fef9301d0125b51, 0x3fef72b83c7d517b,
    0x3fef54873168b9aa, 0x3fef387a6e756238, 0x3fef1e9df51fdee1, 0x3fef06fe0a31b715, 0x3feef1a7373aa9cb,
    0x3feedea64c123422, 0x3feece086061892d, 0x3feebfdad5362a27, 0x3feeb42b569d4f82, 0x3feeab07dd485429,
    0x3feea47eb03a5585, 0x3feea09e667f3bcd, 0x3fee9f75e8ec5f74, 0x3feea11473eb0187, 0x3feea589994cce13,
    0x3feeace5422aa0db, 0x3feeb737b0cdc5e5, 0x3feec49182a3f090, 0x3feed503b23e255d, 0x3feee89f995ad3ad,
    0x3feeff76f2fb5e47, 0x3fef199bdd85529c, 0x3fef3720dcef9069, 0x3fef5818dcfba487, 0x3fef7c97337b9b5f,
    0x3fefa4afa2a490da, 0x3fefd0765b6e4540};

template <bool Fused>
[[gnu::target("avx2,fma"), gnu::always_inline]] inline __m128 exp_4(__m128 x_f32) {
    const __m256d x = _mm256_cvtps_pd(x_f32);
    const __m256d scale = _mm256_set1_pd(inverse_ln2_32);
    const __m256d shift = _mm256_set1_pd(round_shift);
    __m256d shifted, r;
    if constexpr (Fused) {
        shifted = _mm256_fmadd_pd(scale, x, shift);
        r = _mm256_fmsub_pd(scale, x, _mm256_sub_pd(shifted, shift));
    } else {
        const __m256d z = _mm256_mul_pd(scale, x);
        shifted = _mm256_add_pd(z, shift);
        r = _mm256_sub_pd(z, _mm256_sub_pd(shifted, shift));
    }
    const __m256i k = _mm256_castpd_si256(shifted);  // k in the low bits (two's complement)
    const __m256i entry = _mm256_i64gather_epi64(reinterpret_cast<const long long*>(two_to_i_32),
                                                 _mm256_and_si256(k, _mm256_set1_epi64x(31)), 8);
    const __m256d s = _mm256_castsi256_pd(_mm256_add_epi64(entry, _mm256_slli_epi64(k, 47)));
    const __m256d z = multiply_add<Fused>(r, _mm256_set1_pd(e_c0), _mm256_set1_pd(e_c1));
    const __m256d r2 = _mm256_mul_pd(r, r);
    const __m256d y0 = multiply_add<Fused>(r, _mm256_set1_pd(e_c2), _mm256_set1_pd(1.0));
    const __m256d y = _mm256_mul_pd(multiply_add<Fused>(z, r2, y0), s);
    return _mm256_cvtpd_ps(y);
}

template <bool Fused>
[[gnu::target("avx2,fma")]] void exponential_lanes_of(const float* x_in, std::size_t count, float* result) {
    const __m256 magnitude_mask = _mm256_castsi256_ps(_mm256_set1_epi32(0x7FFFFFFF));
    const __m256 largest = _mm256_set1_ps(88.0f);
    std::size_t k = 0;
    for (; k + 8 <= count; k += 8) {
        const __m256 x = _mm256_loadu_ps(x_in + k);
        const __m128 low = exp_4<Fused>(_mm256_castps256_ps128(x));
        const __m128 high = exp_4<Fused>(_mm256_extractf128_ps(x, 1));
        // 88 and beyond, infinities and NaN: the library's overflow, underflow and NaN cases
        // (from the arguments as loaded: the result may overwrite them).
        const int outside = _mm256_movemask_ps(_mm256_cmp_ps(_mm256_and_ps(x, magnitude_mask), largest, _CMP_NLT_UQ));
        _mm256_storeu_ps(result + k, _mm256_set_m128(high, low));
        if (outside != 0) [[unlikely]] {
            alignas(32) float argument[8];
            _mm256_store_ps(argument, x);
            for (int lane = 0; lane < 8; ++lane) {
                if (outside & (1 << lane)) result[k + lane] = ::expf(argument[lane]);
            }
        }
    }
    exponential_libm(x_in + k, count - k, result + k);
}

}  // namespace

void sin_cos_lanes(const float* angle, std::size_t count, float* sine, float* cosine, bool fused) {
    if (fused) {
        sin_cos_lanes_of<true>(angle, count, sine, cosine);
    } else {
        sin_cos_lanes_of<false>(angle, count, sine, cosine);
    }
}

void arc_cos_lanes(const float* x, std::size_t count, float* result) { arc_cos_lanes_of(x, count, result); }

void exponential_lanes(const float* x, std::size_t count, float* result, bool fused) {
    if (fused) {
        exponential_lanes_of<true>(x, count, result);
    } else {
        exponential_lanes_of<false>(x, count, result);
    }
}

// ---------------------------------------------------------------- hard arguments
//
// Arguments where another implementation is most likely to round differently, so that a
// library other than the one the kernels were proven against shows itself on them:
//   * sine-cosine and exponential: all f32 arguments (of 2^32) where the library's two builds
//     differ, found by the exhaustive check as those where the fused and the separate kernels
//     disagree (34 for the sine-cosine, all at |y| > 17 where the reduction cancels most; 2 for
//     the exponential); a library that changed builds, or a kernel with the wrong one, fails
//     on them;
//   * all three: arguments spread over the domain where the library's result is not the f32
//     rounding of the double-precision function (every 389th bit pattern searched): a library
//     of another algorithm, a correctly rounded one first of all, differs there;
//   * all three: the edges of the library's branches (2^-12 and 0.75 for the sine-cosine;
//     2^-26, ±0.5 and ±1 for the arc cosine; just below ±88 for the exponential), and a few
//     ordinary arguments.
// bench/check_lane_math --hard lists the candidates again.

std::span<const float> hard_sin_cos_arguments() {
    static const float arguments[] = {
        // The library's two builds differ.
        0x1.1475b6p+4f, 0x1.1475b8p+4f, 0x1.1475bap+4f, 0x1.1475bcp+4f, 0x1.78edb2p+4f, 0x1.05d696p+5f,
        0x1.ab6152p+5f, 0x1.d0f4aap+5f, 0x1.019c5p+6f, 0x1.0e1c8p+6f, 0x1.46b80ep+6f, 0x1.46ba88p+6f,
        0x1.52e6cp+6f, 0x1.8abf54p+6f, 0x1.9eb0a8p+6f, 0x1.b1a47cp+6f, 0x1.d0f4aap+6f, -0x1.1475b6p+4f,
        -0x1.1475b8p+4f, -0x1.1475bap+4f, -0x1.1475bcp+4f, -0x1.78edb2p+4f, -0x1.05d696p+5f, -0x1.ab6152p+5f,
        -0x1.d0f4aap+5f, -0x1.019c5p+6f, -0x1.0e1c8p+6f, -0x1.46b80ep+6f, -0x1.46ba88p+6f, -0x1.52e6cp+6f,
        -0x1.8abf54p+6f, -0x1.9eb0a8p+6f, -0x1.b1a47cp+6f, -0x1.d0f4aap+6f,
        // Not the rounding of the double-precision sine and cosine.
        0x1.60169ep-8f, 0x1.430de8p-3f, 0x1.db4ad8p-3f, 0x1.80dfbp-2f, 0x1.691cdep-1f, 0x1.4e7484p+0f,
        0x1.4f846p+1f, 0x1.3f088p+2f, 0x1.345dc4p+3f, 0x1.30deap+4f, 0x1.0bfda4p+5f, 0x1.fc9c66p+5f,
        -0x1.f4f29ep-6f, -0x1.4d7eb6p-3f, -0x1.e303b4p-3f, -0x1.a6cef6p-2f, -0x1.85e1fcp-1f, -0x1.60418ap+0f,
        -0x1.57037ep+1f, -0x1.4ca4bcp+2f, -0x1.35d50ap+3f, -0x1.1f5a7p+4f, -0x1.056564p+5f, -0x1.f7cf0cp+5f,
        // Branch edges and ordinary angles.
        0x1.fffffep-13f, 0x1p-12f, -0x1p-12f, 0x1.7ffffep-1f, 0x1.8p-1f, -0x1.8p-1f,
        0x1.921fb6p-1f, 0x1.921fb6p+0f, 0x1.921fb6p+1f, -0x1.921fb6p+1f, 0x1.dffffep+6f, 0.5f,
    };
    return arguments;
}

std::span<const float> hard_exponential_arguments() {
    static const float arguments[] = {
        // The library's two builds differ (the only two f32 arguments where they do).
        0x1.04845ep+5f, -0x1.f8cbb2p+5f,
        // Not the rounding of the double-precision exponential.
        0x1.33adc2p-10f, 0x1.eb9fc2p-8f, 0x1.c13e08p-6f, 0x1.6e7f7ep-4f, 0x1.f9f7c8p-3f, 0x1.dfa486p-2f,
        0x1.37fb92p+0f, 0x1.5831eep+1f, 0x1.8e4c52p+2f, 0x1.e71ff8p+3f, 0x1.70325ep+5f, -0x1.105f66p-9f,
        -0x1.48bb36p-8f, -0x1.ea4cdap-8f, -0x1.d9c1c8p-7f, -0x1.c74758p-6f, -0x1.2ff2c2p-5f, -0x1.3e75ep-4f,
        -0x1.a9181ep-3f, -0x1.7e2322p-2f, -0x1.a1e936p-1f, -0x1.40d686p+1f, -0x1.ed24dcp+2f, -0x1.776d3ep+4f,
        // Branch edges and ordinary exponents.
        0x1.5ffffep+6f, -0x1.5ffffep+6f, 0x1p-30f, -0x1p-30f, 0.0f, -0.0f, 1.0f, -1.0f, -10.0f, -50.0f,
    };
    return arguments;
}

std::span<const float> hard_arc_cos_arguments() {
    static const float arguments[] = {
        // Not the rounding of the double-precision arc cosine.
        0x1.048888p-13f, 0x1.43e2eap-5f, 0x1.403c44p-4f, 0x1.dd636p-4f, 0x1.3c1f18p-3f, 0x1.9257cep-3f,
        0x1.e6b362p-3f, 0x1.186afap-2f, 0x1.44afa4p-2f, 0x1.6c37b8p-2f, 0x1.94cb3cp-2f, 0x1.bdb6e2p-2f,
        0x1.e6b4c4p-2f, 0x1.fd616p-2f, 0x1.73b6cp-1f, -0x1.eb3696p-6f, -0x1.1e135p-4f, -0x1.b82a58p-4f,
        -0x1.333026p-3f, -0x1.8658c8p-3f, -0x1.da5c3ap-3f, -0x1.14111cp-2f, -0x1.3a6948p-2f, -0x1.65047ap-2f,
        -0x1.8d85c2p-2f, -0x1.be8a0cp-2f, -0x1.fc5d7cp-2f, -0x1.114b5ap-1f, -0x1.3558fcp-1f, -0x1.5cf656p-1f,
        -0x1.8717f8p-1f, -0x1.b3bde2p-1f,
        // Branch edges and ordinary cosines.
        0x1p-26f, 0x1.000002p-26f, -0x1p-26f, 0x1.fffffep-2f, 0x1p-1f, -0x1.fffffep-2f,
        -0x1p-1f, 0x1.fffffep-1f, -0x1.fffffep-1f, 0.0f, -0.0f, -0.3f,
    };
    return arguments;
}

}  // namespace detail

namespace {

bool same_bits(const float* a, const float* b, std::size_t count) {
    for (std::size_t k = 0; k < count; ++k) {
        if (std::bit_cast<std::uint32_t>(a[k]) != std::bit_cast<std::uint32_t>(b[k])) return false;
    }
    return true;
}

// The hard arguments repeated up to whole blocks of eight, so that every one of them goes
// through the lanes rather than the one-by-one tail.
std::vector<float> in_whole_blocks(std::span<const float> hard) {
    std::vector<float> arguments(hard.begin(), hard.end());
    for (std::size_t k = 0; arguments.size() % 8 != 0; ++k) arguments.push_back(hard[k]);
    return arguments;
}

// Whether a sine-cosine kernel returns the library's bits on every hard argument.
template <class Kernel>
bool sin_cos_agrees(Kernel kernel) {
    const std::vector<float> angle = in_whole_blocks(detail::hard_sin_cos_arguments());
    const std::size_t n = angle.size();
    std::vector<float> sine(n), cosine(n), sine_ref(n), cosine_ref(n);
    detail::sin_cos_libm(angle.data(), n, sine_ref.data(), cosine_ref.data());
    kernel(angle.data(), n, sine.data(), cosine.data());
    return same_bits(sine.data(), sine_ref.data(), n) && same_bits(cosine.data(), cosine_ref.data(), n);
}

Choice choose() {
    Choice chosen{Kernel::libm, Kernel::libm, Kernel::libm};
    // The processor's features, not whether tests allow the lanes now: the choice is made once.
    if (!lanes::processor_avx2()) return chosen;
    if (lanes::processor_avx2_fma() &&
        sin_cos_agrees([](const float* a, std::size_t n, float* s, float* c) { detail::sin_cos_lanes(a, n, s, c, true); })) {
        chosen.sin_cos = Kernel::lanes_fused;
    } else if (sin_cos_agrees(
                   [](const float* a, std::size_t n, float* s, float* c) { detail::sin_cos_lanes(a, n, s, c, false); })) {
        chosen.sin_cos = Kernel::lanes_plain;
    }
    const std::vector<float> x = in_whole_blocks(detail::hard_arc_cos_arguments());
    std::vector<float> lanes_result(x.size()), libm_result(x.size());
    detail::arc_cos_libm(x.data(), x.size(), libm_result.data());
    detail::arc_cos_lanes(x.data(), x.size(), lanes_result.data());
    if (same_bits(lanes_result.data(), libm_result.data(), x.size())) chosen.arc_cos = Kernel::lanes_plain;

    const std::vector<float> e = in_whole_blocks(detail::hard_exponential_arguments());
    std::vector<float> e_lanes(e.size()), e_libm(e.size());
    detail::exponential_libm(e.data(), e.size(), e_libm.data());
    for (const bool fused : {true, false}) {
        if (fused && !lanes::processor_avx2_fma()) continue;
        detail::exponential_lanes(e.data(), e.size(), e_lanes.data(), fused);
        if (same_bits(e_lanes.data(), e_libm.data(), e.size())) {
            chosen.exponential = fused ? Kernel::lanes_fused : Kernel::lanes_plain;
            break;
        }
    }
    return chosen;
}

}  // namespace

Choice choice() {
    static const Choice chosen = choose();
    return chosen;
}

void sin_cos(const float* angle, std::size_t count, float* sine, float* cosine) {
    const Kernel kernel = choice().sin_cos;
    if (kernel == Kernel::libm || !lanes::avx2()) {
        detail::sin_cos_libm(angle, count, sine, cosine);
    } else {
        detail::sin_cos_lanes(angle, count, sine, cosine, kernel == Kernel::lanes_fused);
    }
}

void exponential(const float* x, std::size_t count, float* result) {
    const Kernel kernel = choice().exponential;
    if (kernel == Kernel::libm || !lanes::avx2()) {
        detail::exponential_libm(x, count, result);
    } else {
        detail::exponential_lanes(x, count, result, kernel == Kernel::lanes_fused);
    }
}

void arc_cos(const float* x, std::size_t count, float* result) {
    if (choice().arc_cos == Kernel::libm || !lanes::avx2()) {
        detail::arc_cos_libm(x, count, result);
    } else {
        detail::arc_cos_lanes(x, count, result);
    }
}

}  // namespace quillon::lane_math
