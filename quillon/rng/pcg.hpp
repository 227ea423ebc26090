// The modern generator: PCG32 (PCG XSH RR 64/32), a 64-bit linear congruential state with an
// odd increment whose 32-bit output is a xorshift-high, randomly rotated view of the state
// before each step.
//
// Seeding from 64 bits. The seed is expanded by the SplitMix64 output mix (mix64 of
// rng/seeds.hpp, a bijection of u64 with full avalanche) into two words, init_state =
// mix64(seed + γ) and init_sequence = mix64(seed + 2γ), γ the golden gamma, which then go
// through PCG's usual seeding routine: increment = (init_sequence << 1) | 1, state = 0, one
// step, state += init_state, one step. Since init_state is a bijection of the seed, every seed bit reaches
// the state and distinct seeds give distinct states; because of the avalanche, seeds one bit
// apart get unrelated states and increments, hence unrelated streams. Equal seeds give equal
// generators.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "quillon/rng/sampling.hpp"

namespace quillon::rng {

class Pcg {
public:
    static constexpr std::uint64_t multiplier = 6364136223846793005ULL;

    static Pcg seed(std::uint64_t seed);
    // PCG's own seeding from an initial state and a stream selector (whose top bit is lost
    // to the odd increment); seed() feeds it with the two mixed words described above.
    static Pcg from_words(std::uint64_t init_state, std::uint64_t init_sequence);
    // A fresh generator seeded with `seed`; this one is neither read nor advanced.
    Pcg respawn(std::uint64_t seed) const { return Pcg::seed(seed); }

    std::uint32_t next_u32() {
        const std::uint64_t old = state_;
        state_ = old * multiplier + increment_;
        return output(old);
    }

    // Two consecutive outputs, the first in the low half. The state moves two steps at once
    // (s·M² + inc·(M + 1), exact modulo 2^64), which halves the serial chain of multiplies
    // without changing any output.
    std::uint64_t next_u64() {
        const std::uint64_t first = state_;
        state_ = first * (multiplier * multiplier) + increment_ * (multiplier + 1);
        return word_at(first);
    }

    // `count` consecutive next_u64 words, the same as `count` calls. The states of four
    // consecutive words are advanced together, each by four words at a time
    // (s·M⁸ + inc·(M + 1)·(1 + M² + M⁴ + M⁶), exact modulo 2^64): four independent chains of
    // multiplies instead of one, in the four 64-bit lanes of an AVX2 register where the
    // processor has them (lanes.hpp), in four scalar registers otherwise.
    void fill_u64(std::uint64_t* words, std::size_t count);

    // `count` consecutive next_u32 outputs, the same as `count` calls, from four interleaved
    // chains of states as fill_u64.
    void fill_u32(std::uint32_t* outputs, std::size_t count) {
        constexpr std::uint64_t m4 = multiplier * multiplier * multiplier * multiplier;
        const std::uint64_t c4 = increment_ * (1 + multiplier + multiplier * multiplier +
                                              multiplier * multiplier * multiplier);
        std::size_t k = 0;
        if (count >= 4) {
            std::uint64_t s0 = state_;
            std::uint64_t s1 = s0 * multiplier + increment_;
            std::uint64_t s2 = s1 * multiplier + increment_;
            std::uint64_t s3 = s2 * multiplier + increment_;
            for (; k + 4 <= count; k += 4) {
                outputs[k] = output(s0);
                outputs[k + 1] = output(s1);
                outputs[k + 2] = output(s2);
                outputs[k + 3] = output(s3);
                s0 = s0 * m4 + c4;
                s1 = s1 * m4 + c4;
                s2 = s2 * m4 + c4;
                s3 = s3 * m4 + c4;
            }
            state_ = s0;  // the state before output k
        }
        for (; k < count; ++k) outputs[k] = next_u32();
    }

    float uniform() { return unit_interval_from(next_u32()); }
    float normal() { return normal_with(ziggurat_tables()); }
    void fill_uniform(std::span<float> out);
    void fill_normal(std::span<float> out);

    std::uint64_t state() const { return state_; }
    std::uint64_t increment() const { return increment_; }
    friend bool operator==(const Pcg&, const Pcg&) = default;

private:
    // fill_u64 on four scalar chains; the AVX2 build, which returns how many words it wrote
    // (a multiple of four) and leaves the rest to the scalar one.
    void fill_u64_chains(std::uint64_t* words, std::size_t count);
    std::size_t fill_u64_lanes(std::uint64_t* words, std::size_t count);
    // fill_uniform's AVX2 build: eight outputs per step from two registers of four chains;
    // returns how many values it wrote (a multiple of eight) and leaves the rest.
    std::size_t fill_uniform_lanes(float* out, std::size_t count);

    // The word of two outputs whose first comes from state `first`.
    std::uint64_t word_at(std::uint64_t first) const {
        const std::uint64_t second = first * multiplier + increment_;
        return static_cast<std::uint64_t>(output(first)) | (static_cast<std::uint64_t>(output(second)) << 32);
    }

    // XSH RR: xorshift the high bits down, then rotate by the top five bits of the state.
    static std::uint32_t output(std::uint64_t state) {
        const auto xorshifted = static_cast<std::uint32_t>(((state >> 18) ^ state) >> 27);
        const auto rotation = static_cast<unsigned>(state >> 59);
        return (xorshifted >> rotation) | (xorshifted << ((32u - rotation) & 31u));
    }

    Pcg(std::uint64_t state, std::uint64_t increment) : state_(state), increment_(increment) {}
    float normal_with(const ZigguratTables& tables) {
        return static_cast<float>(standard_normal(tables, [this] { return next_u64(); }));
    }

    std::uint64_t state_;
    std::uint64_t increment_;  // always odd
};

}  // namespace quillon::rng
