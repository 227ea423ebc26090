#include "quillon/rng/pcg.hpp"

#include <immintrin.h>

#include <algorithm>

#include "quillon/lanes.hpp"

#include "quillon/rng/seeds.hpp"

namespace quillon::rng {

Pcg Pcg::seed(std::uint64_t seed) {
    return from_words(mix64(seed + golden_gamma), mix64(seed + 2 * golden_gamma));
}

Pcg Pcg::from_words(std::uint64_t init_state, std::uint64_t init_sequence) {
    Pcg generator(0, (init_sequence << 1) | 1u);
    generator.next_u32();
    generator.state_ += init_state;
    generator.next_u32();
    return generator;
}

void Pcg::fill_u64(std::uint64_t* words, std::size_t count) {
    std::size_t k = 0;
    if (count >= 8 && lanes::avx2()) k = fill_u64_lanes(words, count);
    fill_u64_chains(words + k, count - k);
}

void Pcg::fill_u64_chains(std::uint64_t* words, std::size_t count) {
    constexpr std::uint64_t m2 = multiplier * multiplier;
    constexpr std::uint64_t m8 = m2 * m2 * m2 * m2;
    const std::uint64_t c2 = increment_ * (multiplier + 1);  // the constant of one word's step
    const std::uint64_t c8 = c2 * (1 + m2 + m2 * m2 + m2 * m2 * m2);
    std::size_t k = 0;
    if (count >= 4) {
        std::uint64_t s0 = state_;
        std::uint64_t s1 = s0 * m2 + c2;
        std::uint64_t s2 = s1 * m2 + c2;
        std::uint64_t s3 = s2 * m2 + c2;
        for (; k + 4 <= count; k += 4) {
            words[k] = word_at(s0);
            words[k + 1] = word_at(s1);
            words[k + 2] = word_at(s2);
            words[k + 3] = word_at(s3);
            s0 = s0 * m8 + c8;
            s1 = s1 * m8 + c8;
            s2 = s2 * m8 + c8;
            s3 = s3 * m8 + c8;
        }
        state_ = s0;  // the state before word k
    }
    for (; k < count; ++k) words[k] = next_u64();
}

namespace {

// x·m modulo 2^64 in each 64-bit lane, from 32 x 32 -> 64-bit products (AVX2 has no 64-bit
// multiply): lo·lo + ((hi·lo + lo·hi) << 32); the hi·hi term falls beyond 2^64.
[[gnu::target("avx2")]] inline __m256i multiply_lanes(__m256i x, __m256i m, __m256i m_high) {
    const __m256i low = _mm256_mul_epu32(x, m);
    const __m256i cross = _mm256_add_epi64(_mm256_mul_epu32(_mm256_srli_epi64(x, 32), m), _mm256_mul_epu32(x, m_high));
    return _mm256_add_epi64(low, _mm256_slli_epi64(cross, 32));
}

// The XSH RR output of each lane's state, in the lane's low 32 bits.
[[gnu::target("avx2")]] inline __m256i output_lanes(__m256i state) {
    const __m256i low_32 = _mm256_set1_epi64x(0xFFFFFFFF);
    const __m256i xorshifted =
        _mm256_and_si256(_mm256_srli_epi64(_mm256_xor_si256(_mm256_srli_epi64(state, 18), state), 27), low_32);
    const __m256i rotation = _mm256_srli_epi64(state, 59);
    const __m256i left = _mm256_sub_epi64(_mm256_set1_epi64x(32), rotation);
    return _mm256_or_si256(_mm256_srlv_epi64(xorshifted, rotation),
                           _mm256_and_si256(_mm256_sllv_epi64(xorshifted, left), low_32));
}

}  // namespace

[[gnu::target("avx2")]] std::size_t Pcg::fill_u64_lanes(std::uint64_t* words, std::size_t count) {
    // Two registers of four chains: `first` holds the states of the first outputs of words
    // k … k+3, `second` those of their second outputs (one step later); both step by four words
    // (s·M⁸ + inc·(M + 1)·(1 + M² + M⁴ + M⁶)).
    constexpr std::uint64_t m2 = multiplier * multiplier;
    constexpr std::uint64_t m8 = m2 * m2 * m2 * m2;
    const std::uint64_t c2 = increment_ * (multiplier + 1);
    const std::uint64_t c8 = c2 * (1 + m2 + m2 * m2 + m2 * m2 * m2);
    std::uint64_t states[8];
    states[0] = state_;
    for (int j = 1; j < 8; ++j) states[j] = states[j - 1] * multiplier + increment_;
    __m256i first = _mm256_setr_epi64x(static_cast<long long>(states[0]), static_cast<long long>(states[2]),
                                       static_cast<long long>(states[4]), static_cast<long long>(states[6]));
    __m256i second = _mm256_setr_epi64x(static_cast<long long>(states[1]), static_cast<long long>(states[3]),
                                        static_cast<long long>(states[5]), static_cast<long long>(states[7]));
    const __m256i m8_lanes = _mm256_set1_epi64x(static_cast<long long>(m8));
    const __m256i m8_high = _mm256_set1_epi64x(static_cast<long long>(m8 >> 32));
    const __m256i c8_lanes = _mm256_set1_epi64x(static_cast<long long>(c8));
    const __m256i thirty_two = _mm256_set1_epi32(32);
    std::size_t k = 0;
    for (; k + 4 <= count; k += 4) {
        // XSH RR of both outputs at once, in the word's two 32-bit halves: the xorshifted
        // values (first in the low half, second in the high) and their rotations, then one
        // 32-bit rotation per half (a left shift by 32 gives 0, as a rotation by 0 needs).
        const __m256i xs_first = _mm256_srli_epi64(_mm256_xor_si256(_mm256_srli_epi64(first, 18), first), 27);
        const __m256i xs_second = _mm256_srli_epi64(_mm256_xor_si256(_mm256_srli_epi64(second, 18), second), 27);
        const __m256i xorshifted = _mm256_blend_epi32(xs_first, _mm256_slli_epi64(xs_second, 32), 0xAA);
        const __m256i rotation = _mm256_blend_epi32(_mm256_srli_epi64(first, 59), _mm256_srli_epi64(second, 27), 0xAA);
        const __m256i word = _mm256_or_si256(_mm256_srlv_epi32(xorshifted, rotation),
                                             _mm256_sllv_epi32(xorshifted, _mm256_sub_epi32(thirty_two, rotation)));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(words + k), word);
        first = _mm256_add_epi64(multiply_lanes(first, m8_lanes, m8_high), c8_lanes);
        second = _mm256_add_epi64(multiply_lanes(second, m8_lanes, m8_high), c8_lanes);
    }
    state_ = static_cast<std::uint64_t>(_mm256_extract_epi64(first, 0));  // the state before word k
    return k;
}

[[gnu::target("avx2")]] std::size_t Pcg::fill_uniform_lanes(float* out, std::size_t count) {
    // Lanes 0-3 hold the states of outputs k … k+3, lanes 4-7 those of k+4 … k+7; each steps
    // by eight outputs at a time (s·M⁸ + inc·(1 + M + … + M⁷)).
    std::uint64_t m_power[9] = {1};
    std::uint64_t c_sum[9] = {0};
    for (int j = 1; j <= 8; ++j) {
        m_power[j] = m_power[j - 1] * multiplier;
        c_sum[j] = c_sum[j - 1] * multiplier + increment_;
    }
    std::uint64_t first[8];
    first[0] = state_;
    for (int j = 1; j < 8; ++j) first[j] = first[j - 1] * multiplier + increment_;
    __m256i low = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(first));
    __m256i high = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(first + 4));
    const __m256i m8 = _mm256_set1_epi64x(static_cast<long long>(m_power[8]));
    const __m256i m8_high = _mm256_set1_epi64x(static_cast<long long>(m_power[8] >> 32));
    const __m256i c8 = _mm256_set1_epi64x(static_cast<long long>(c_sum[8]));
    const __m256i even_dwords = _mm256_setr_epi32(0, 2, 4, 6, 0, 2, 4, 6);
    const __m256 unit = _mm256_set1_ps(0x1.0p-24f);
    std::size_t k = 0;
    for (; k + 8 <= count; k += 8) {
        // The outputs' low dwords gathered into eight 32-bit lanes, >> 8, exact to f32, · 2^-24.
        const __m128i out_low = _mm256_castsi256_si128(_mm256_permutevar8x32_epi32(output_lanes(low), even_dwords));
        const __m128i out_high = _mm256_castsi256_si128(_mm256_permutevar8x32_epi32(output_lanes(high), even_dwords));
        const __m256i outputs = _mm256_set_m128i(out_high, out_low);
        const __m256 values = _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_srli_epi32(outputs, 8)), unit);
        _mm256_storeu_ps(out + k, values);
        low = _mm256_add_epi64(multiply_lanes(low, m8, m8_high), c8);
        high = _mm256_add_epi64(multiply_lanes(high, m8, m8_high), c8);
    }
    state_ = static_cast<std::uint64_t>(_mm256_extract_epi64(low, 0));  // the state before output k
    return k;
}

void Pcg::fill_uniform(std::span<float> out) {
    std::size_t done = 0;
    if (out.size() >= 16 && lanes::avx2()) done = fill_uniform_lanes(out.data(), out.size());
    constexpr std::size_t block_size = 256;
    std::uint32_t outputs[block_size];
    for (; done < out.size(); done += block_size) {
        const std::size_t count = std::min(block_size, out.size() - done);
        fill_u32(outputs, count);
        for (std::size_t k = 0; k < count; ++k) out[done + k] = unit_interval_from(outputs[k]);
    }
}

void Pcg::fill_normal(std::span<float> out) {
    fill_standard_normal(
        ziggurat_tables(), out, [this](std::uint64_t* words, std::size_t count) { fill_u64(words, count); },
        [this] { return next_u64(); });
}

}  // namespace quillon::rng
