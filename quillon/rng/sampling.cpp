#include "quillon/rng/sampling.hpp"

#include <immintrin.h>

#include <cmath>
#include <cstring>
#include <numbers>

#include "quillon/lanes.hpp"

namespace quillon::rng {
namespace {

double density(double x) { return std::exp(-0.5 * x * x); }

ZigguratTables build_tables() {
    constexpr int n = ZigguratTables::layer_count;
    const double r = ZigguratTables::tail_start;
    // Area of every layer: the base rectangle out to R plus the tail beyond it.
    const double area = r * density(r) + std::sqrt(std::numbers::pi / 2.0) * std::erfc(r / std::numbers::sqrt2);

    ZigguratTables t{};
    t.x[0] = area / density(r);
    t.x[1] = r;
    for (int i = 1; i < n - 1; ++i) {
        t.x[i + 1] = std::sqrt(-2.0 * std::log(area / t.x[i] + density(t.x[i])));
    }
    t.x[n] = 0.0;
    for (int i = 0; i <= n; ++i) t.f[i] = density(t.x[i]);
    // The base layer's "width" is not a point of the curve; its height is that of R.
    t.f[0] = density(r);
    return t;
}

}  // namespace

namespace detail {

void rectangle_pass_baseline(const ZigguratTables& t, const std::uint64_t* words, std::size_t count, float* values,
                             std::uint64_t* rejected) {
    std::memset(rejected, 0, (count + 63) / 64 * sizeof(std::uint64_t));
    for (std::size_t k = 0; k < count; ++k) {
        const std::uint64_t word = words[k];
        const unsigned layer = static_cast<unsigned>(word & 0xFFu);
        const double x = closed_open_53(word) * t.x[layer];
        values[k] = static_cast<float>(with_sign_of(word, x));
        if (!(x < t.x[layer + 1])) rejected[k / 64] |= std::uint64_t{1} << (k % 64);
    }
}

// Four words per step in the 64-bit lanes of a 256-bit register. The uniform (word >> 11)·2^-53
// is built without a 64-bit integer conversion, which AVX2 lacks: the top 52 bits of the word
// as the mantissa of a number in [1, 2), minus 1, is (word >> 12)·2^-52 exactly, and bit 11
// adds 2^-53 exactly (the sum has at most 53 significant bits). Product, comparison, sign and
// rounding to f32 are then the scalar operations lane by lane.
[[gnu::target("avx2")]] void rectangle_pass_avx2(const ZigguratTables& t, const std::uint64_t* words,
                                                 std::size_t count, float* values, std::uint64_t* rejected) {
    std::memset(rejected, 0, (count + 63) / 64 * sizeof(std::uint64_t));
    const __m256i layer_mask = _mm256_set1_epi64x(0xFF);
    const __m256i one_bits = _mm256_set1_epi64x(0x3FF0000000000000LL);
    const __m256d one = _mm256_set1_pd(1.0);
    const __m256i bit_11 = _mm256_set1_epi64x(1);
    const __m256i half_step_bits = _mm256_set1_epi64x(0x3CA0000000000000LL);  // 2^-53
    const __m256i sign_source = _mm256_set1_epi64x(0x100);
    const double* widths = t.x.data();
    std::size_t k = 0;
    for (; k + 4 <= count; k += 4) {
        const __m256i word = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(words + k));
        const __m256i layer = _mm256_and_si256(word, layer_mask);
        const __m256d width = _mm256_i64gather_pd(widths, layer, 8);
        const __m256d next_width = _mm256_i64gather_pd(widths + 1, layer, 8);
        const __m256d high = _mm256_sub_pd(
            _mm256_castsi256_pd(_mm256_or_si256(_mm256_srli_epi64(word, 12), one_bits)), one);
        const __m256i low_bit = _mm256_and_si256(_mm256_srli_epi64(word, 11), bit_11);
        const __m256d low = _mm256_castsi256_pd(
            _mm256_and_si256(_mm256_sub_epi64(_mm256_setzero_si256(), low_bit), half_step_bits));
        const __m256d x = _mm256_mul_pd(_mm256_add_pd(high, low), width);
        const __m256d inside = _mm256_cmp_pd(x, next_width, _CMP_LT_OQ);
        const __m256i sign = _mm256_slli_epi64(_mm256_and_si256(word, sign_source), 55);
        const __m256d signed_x = _mm256_castsi256_pd(_mm256_xor_si256(_mm256_castpd_si256(x), sign));
        _mm_storeu_ps(values + k, _mm256_cvtpd_ps(signed_x));
        const auto outside = static_cast<std::uint64_t>(~_mm256_movemask_pd(inside) & 0xF);
        rejected[k / 64] |= outside << (k % 64);
    }
    if (k < count) {
        // The last words one by one, with their bits placed at their own positions.
        std::uint64_t tail_rejected[1];
        rectangle_pass_baseline(t, words + k, count - k, values + k, tail_rejected);
        rejected[k / 64] |= tail_rejected[0] << (k % 64);
    }
}

}  // namespace detail

void rectangle_pass(const ZigguratTables& t, const std::uint64_t* words, std::size_t count, float* values,
                    std::uint64_t* rejected) {
    if (lanes::avx2()) {
        detail::rectangle_pass_avx2(t, words, count, values, rejected);
    } else {
        detail::rectangle_pass_baseline(t, words, count, values, rejected);
    }
}

const ZigguratTables& ziggurat_tables() {
    static const ZigguratTables tables = build_tables();
    return tables;
}

}  // namespace quillon::rng
