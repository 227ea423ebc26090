#include "quillon/rng/pcg.hpp"

#include <algorithm>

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

void Pcg::fill_uniform(std::span<float> out) {
    constexpr std::size_t block_size = 256;
    std::uint32_t outputs[block_size];
    for (std::size_t done = 0; done < out.size(); done += block_size) {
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
