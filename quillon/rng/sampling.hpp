// Turning raw generator words into deviates: the uniform mapping of a 32-bit word onto
// [0, 1), and the standard-normal sampler that both generators feed with 64-bit words.
//
// The normal sampler is a 256-layer Ziggurat (Marsaglia and Tsang's construction) working in
// f64; callers round its result to f32. The normal density f(x) = exp(-x²/2) is covered,
// on x >= 0, by 255 horizontal rectangles of equal area V plus a base strip that is a
// rectangle of height f(R) reaching out to R together with the whole tail beyond R, again of
// area V. Layer i (i = 1 … 255) spans x in [0, x[i]] and heights [f(x[i]), f(x[i+1])]; the
// base layer 0 has the pseudo-width x[0] = V / f(R), so that a uniform point of it lands
// in the rectangle part with the right probability. x[1] = R, x[256] = 0.
//
// One attempt consumes one 64-bit word, split without overlap:
//   bits 0 … 7    the layer i;
//   bit 8         the sign of the result;
//   bits 11 … 63  a 53-bit uniform u in [0, 1), giving the candidate x = u·x[i].
// If x < x[i+1] the point lies inside the curve for certain and x is returned (about 98.8 %
// of attempts). Otherwise, in layers 1 … 255 a second word gives a height y uniform in
// [f(x[i]), f(x[i+1])) and x is accepted when y < f(x) (the wedge test); in the base layer x
// is beyond R and a value is drawn from the exact tail by Marsaglia's method
// (x = −ln(u1)/R, y = −ln(u2), accepted when 2y > x², result R + x; two words per try,
// uniforms taken from the open interval (0, 1) so that the logarithms stay finite). A
// rejected wedge starts a fresh attempt with a new word. The number of words per deviate is
// therefore variable, and the sampler is a pure function of its word stream.
//
// The tables are computed once per process on first use (a function-local static, whose
// initialisation the language makes thread-safe) from R = 3.6541528853610088 and
// V = R·f(R) + sqrt(π/2)·erfc(R/√2), by the recursion
// x[i+1] = sqrt(−2·ln(V/x[i] + f(x[i]))).
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>

namespace quillon::rng {

// (word >> 8) times 2^-24: one of the 2^24 values k·2^-24, exact in f32; 0 can occur, 1 cannot.
inline float unit_interval_from(std::uint32_t word) {
    return static_cast<float>(word >> 8) * 0x1.0p-24f;
}

struct ZigguratTables {
    static constexpr int layer_count = 256;
    static constexpr double tail_start = 3.6541528853610088;  // R, the base of the tail
    std::array<double, layer_count + 1> x;                    // layer widths, x[256] = 0
    std::array<double, layer_count + 1> f;                    // f(x[i]) = exp(−x[i]²/2)
};

// The process-wide tables, built on first call.
const ZigguratTables& ziggurat_tables();

namespace detail {

// 53 uniform bits from the top of the word: [0, 1).
inline double closed_open_53(std::uint64_t word) {
    return static_cast<double>(word >> 11) * 0x1.0p-53;
}

// The same 53 bits shifted by half a step: (0, 1), never 0 or 1.
inline double open_open_53(std::uint64_t word) {
    return (static_cast<double>(word >> 11) + 0.5) * 0x1.0p-53;
}

// x with its sign bit flipped when bit 8 of the word is set: the same value as a negation,
// without a branch that the processor would mispredict half of the time.
inline double with_sign_of(std::uint64_t word, double x) {
    return std::bit_cast<double>(std::bit_cast<std::uint64_t>(x) ^ ((word & 0x100u) << 55));
}

}  // namespace detail

// One standard-normal deviate in f64 whose first attempt uses `word`; further words (edge
// and tail tests, fresh attempts) come from next_word, a callable returning std::uint64_t.
template <class NextWord>
double standard_normal_from(const ZigguratTables& t, std::uint64_t word, NextWord&& next_word) {
    for (;; word = next_word()) {
        const unsigned layer = static_cast<unsigned>(word & 0xFFu);
        const double x = detail::closed_open_53(word) * t.x[layer];
        if (x < t.x[layer + 1]) return detail::with_sign_of(word, x);

        if (layer == 0) {
            // Beyond R: the exact normal tail, conditioned on |x| > R.
            const double r = ZigguratTables::tail_start;
            for (;;) {
                const double tail_x = -std::log(detail::open_open_53(next_word())) / r;
                const double tail_y = -std::log(detail::open_open_53(next_word()));
                if (tail_y + tail_y > tail_x * tail_x) {
                    return detail::with_sign_of(word, r + tail_x);
                }
            }
        }

        // The wedge between the rectangle of layer i and the curve; a rejection starts a
        // fresh attempt.
        const double height = t.f[layer] + detail::closed_open_53(next_word()) * (t.f[layer + 1] - t.f[layer]);
        if (height < std::exp(-0.5 * x * x)) return detail::with_sign_of(word, x);
    }
}

// One standard-normal deviate in f64 from the words of next_word, with tables fetched once by
// the caller.
template <class NextWord>
double standard_normal(const ZigguratTables& t, NextWord&& next_word) {
    return standard_normal_from(t, next_word(), next_word);
}

// The rectangle test of a block of first attempts, lane by lane: for every word k < count,
// values[k] is the deviate (rounded to f32) when the word passes the test on its own, and bit
// k of `rejected` (count / 64 rounded up words) is set when it does not. Every word is tested
// as a first attempt, so a value counts only where the stream does use the word as one.
// AVX2 processors test four words per instruction, others one at a time; both give the same
// values, which are those of standard_normal_from.
void rectangle_pass(const ZigguratTables& t, const std::uint64_t* words, std::size_t count, float* values,
                    std::uint64_t* rejected);

namespace detail {

// The two builds of rectangle_pass; the AVX2 one only where the processor has AVX2.
void rectangle_pass_baseline(const ZigguratTables& t, const std::uint64_t* words, std::size_t count, float* values,
                             std::uint64_t* rejected);
void rectangle_pass_avx2(const ZigguratTables& t, const std::uint64_t* words, std::size_t count, float* values,
                         std::uint64_t* rejected);

// The first set bit of `bits` at or after `from`, or `count` when there is none before it.
inline std::size_t next_set_bit(const std::uint64_t* bits, std::size_t from, std::size_t count) {
    for (std::size_t chunk = from / 64; chunk * 64 < count; ++chunk) {
        std::uint64_t word = bits[chunk];
        if (chunk == from / 64) word &= ~std::uint64_t{0} << (from % 64);
        if (word != 0) return std::min(chunk * 64 + static_cast<std::size_t>(std::countr_zero(word)), count);
    }
    return count;
}

}  // namespace detail

// out.size() standard-normal deviates, rounded to f32: the same values from the same words as
// one standard_normal per value. The words come in blocks from fill_words(words, count); a
// block holds no more words than values still to draw, and each value takes at least one, so
// the block never runs ahead of the stream.
//
// Every word of a block first goes through the rectangle test in vector lanes
// (rectangle_pass). About 98.8 % pass, and the stream then takes them in runs: values of
// consecutive passing words are copied as they are. A word that fails is a first attempt that
// continues through the edge and tail tests one by one, taking its extra words from the rest
// of the block (then from next_word); the stream resumes with the word after the last one it
// took, whose lane result is as valid there as anywhere, since it depends on the word alone.
template <class FillWords, class NextWord>
void fill_standard_normal(const ZigguratTables& t, std::span<float> out, FillWords&& fill_words,
                          NextWord&& next_word) {
    constexpr std::size_t block_size = 256;
    std::uint64_t words[block_size];
    float passed[block_size];
    std::uint64_t rejected[block_size / 64];
    for (std::size_t done = 0; done < out.size();) {
        const std::size_t count = std::min(block_size, out.size() - done);
        fill_words(words, count);
        rectangle_pass(t, words, count, passed, rejected);
        float* values = out.data() + done;
        std::size_t used = 0;  // words of the block taken so far
        std::size_t k = 0;     // values written
        auto take = [&] { return used < count ? words[used++] : next_word(); };
        while (k < count) {
            if (used < count) {
                const std::size_t run =
                    std::min(detail::next_set_bit(rejected, used, count) - used, count - k);
                std::copy_n(passed + used, run, values + k);
                used += run;
                k += run;
                if (k == count) break;
            }
            // A first attempt that failed the rectangle test, or one beyond the block.
            const std::uint64_t word = take();
            values[k++] = static_cast<float>(standard_normal_from(t, word, take));
        }
        done += count;
    }
}

}  // namespace quillon::rng
