// The seed tree of a station run, and the SplitMix64 mixer it is built from.
//
// The root is the station seed given with every station; the station's own draw source is
// seeded with it directly. Below it every stream has a seed of its own that depends only on
// its place in the tree, never on how much was drawn elsewhere:
//
//   station seed s
//   └─ segment seed     mix64(s XOR segment·γ)                 one per segment index
//      └─ subfault seed mix64(segment seed XOR grid index)     one per subfault of the segment
//         └─ ray seed   mix64(subfault seed XOR (ray + 1)·γ)   one per ray type
//
// γ is the golden-ratio gamma 0x9E3779B97F4A7C15 (2^64 divided by the golden ratio, made odd).
// Indices are zero-based: the segment's position in the slip model, the subfault's grid
// index in storage order, the ray type's position in the ray set. Inserting a segment or a
// ray type in front of others therefore changes the streams of those behind it only.
//
// The two generators take these seeds differently: PCG32 uses all 64 bits, the fixture
// generator only the low 32 bits read as a signed integer (fixture_seed).
//
// All arithmetic is on u64 modulo 2^64.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quillon::rng {

// 2^64/φ rounded to an odd integer: the Weyl-sequence step of SplitMix64.
inline constexpr std::uint64_t golden_gamma = 0x9E3779B97F4A7C15ULL;

// The SplitMix64 output function: a bijection of u64 in which every input bit reaches every
// output bit. mix64(0) = 0.
constexpr std::uint64_t mix64(std::uint64_t z) {
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

// The seed of every stream of one segment; depends on the segment only, so a pass computes it
// once.
constexpr std::uint64_t segment_seed(std::uint64_t station_seed, std::size_t segment) {
    return mix64(station_seed ^ (static_cast<std::uint64_t>(segment) * golden_gamma));
}

// The seed of one subfault's stream, from its segment's seed and its grid index.
constexpr std::uint64_t subfault_seed(std::uint64_t segment_seed, std::size_t subfault) {
    return mix64(segment_seed ^ static_cast<std::uint64_t>(subfault));
}

// The seed of one subfault's stream straight from the station seed.
constexpr std::uint64_t substream_seed(std::uint64_t station_seed, std::size_t segment, std::size_t subfault) {
    return subfault_seed(segment_seed(station_seed, segment), subfault);
}

// The seed of the stream of one (subfault, ray type) pair.
constexpr std::uint64_t ray_stream_seed(std::uint64_t subfault_seed, std::size_t ray) {
    return mix64(subfault_seed ^ ((static_cast<std::uint64_t>(ray) + 1) * golden_gamma));
}

// What the fixture generator takes of a 64-bit seed: the low 32 bits read as i32.
constexpr std::int32_t fixture_seed(std::uint64_t seed) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(seed));
}

}  // namespace quillon::rng
