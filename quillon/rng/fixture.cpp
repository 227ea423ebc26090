/*
 * Bulk draws for FixtureDraws: uniforms come one uniform() call per value, and normals go through
 * the shared block Ziggurat sampler.
 */
#include "quillon/rng/fixture.hpp"

namespace quillon::rng {

void FixtureDraws::fill_uniform(std::span<float> out) {
    for (float& value : out) value = uniform();
}

void FixtureDraws::fill_normal(std::span<float> out) {
    // Blocks come from fill_words and extra words from try_next_u64, both on the same stream, so
    // the values match repeated normal() calls.
    fill_standard_normal(
        ziggurat_tables(), out, [this](std::uint64_t* words, std::size_t count) { fill_words(words, count); },
        [this] { return try_next_u64(); });
}

}  // namespace quillon::rng
