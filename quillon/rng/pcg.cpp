#include "quillon/rng/pcg.hpp"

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
    for (float& value : out) value = uniform();
}

void Pcg::fill_normal(std::span<float> out) {
    fill_standard_normal(
        ziggurat_tables(), out, [this](std::uint64_t* words, std::size_t count) { fill_u64(words, count); },
        [this] { return next_u64(); });
}

}  // namespace quillon::rng
