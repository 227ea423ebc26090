// Vector-lane kernels against what they replace: the sine-cosine, arc cosine and exponential lanes against
// the C library (a sample of the exhaustive check in bench/check_lane_math), the Ziggurat
// rectangle test, the PCG words and uniforms in AVX2 lanes against their baseline builds, and a whole
// station run with the AVX2 kernels switched off against one with them.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "quillon/lane_math.hpp"
#include "quillon/lanes.hpp"
#include "quillon/rng.hpp"
#include "quillon/sim.hpp"
#include "quillon/sim/records.hpp"

using namespace quillon;
namespace lm = quillon::lane_math;

namespace {

std::uint32_t bits_of(float x) { return std::bit_cast<std::uint32_t>(x); }

// Restores the processor's choice of kernels when a test ends, whatever it switched.
struct BaselineOnly {
    BaselineOnly() { lanes::allow_avx2(false); }
    ~BaselineOnly() { lanes::allow_avx2(true); }
};

// Arguments a block function must get right: a spread over every bit pattern, dense runs where
// the engine's angles and cosines lie, the hard arguments, and values outside the kernels'
// domains mixed into full blocks (infinities, NaN, 120 and beyond, magnitudes of 1 and more,
// zeros, tiny and subnormal values).
std::vector<float> sample_arguments() {
    std::vector<float> x;
    for (std::uint64_t bits = 0; bits < (std::uint64_t{1} << 32); bits += 65537)
        x.push_back(std::bit_cast<float>(static_cast<std::uint32_t>(bits)));
    for (int k = 0; k < 200000; ++k) x.push_back(-7.0f + 14.0f * static_cast<float>(k) / 200000.0f);
    for (int k = 0; k < 100000; ++k) x.push_back(-1.0f + 2.0f * static_cast<float>(k) / 100000.0f);
    for (const float h : lm::detail::hard_sin_cos_arguments()) x.push_back(h);
    for (const float h : lm::detail::hard_arc_cos_arguments()) x.push_back(h);
    for (const float h : lm::detail::hard_exponential_arguments()) x.push_back(h);
    for (int k = 0; k < 100000; ++k) x.push_back(-95.0f + 190.0f * static_cast<float>(k) / 100000.0f);
    const float specials[] = {0.0f, -0.0f, 1.0f, -1.0f, 0.5f, -0.5f, std::nextafter(1.0f, 0.0f),
                              std::nextafter(-1.0f, 0.0f), 1.5f, 119.99999f, 120.0f, -120.0f, 1e6f, 1e30f,
                              std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                              std::numeric_limits<float>::quiet_NaN(), 0x1p-12f, -0x1p-12f, 0x1.fffffep-13f,
                              0x1p-26f, 0x1.000002p-26f, 1e-40f, 0.75f, 0.7853982f, 88.0f, -88.0f,
                              0x1.5ffffep+6f, 89.0f, -104.0f, -110.0f};
    for (const float s : specials) x.push_back(s);
    return x;
}

void expect_libm_bits(const std::vector<float>& x) {
    const std::size_t n = x.size();
    std::vector<float> s(n), c(n), s_ref(n), c_ref(n), a(n), a_ref(n), e(n), e_ref(n);
    // Odd block lengths as well, so that arguments meet the one-by-one tail too.
    for (const std::size_t block : {std::size_t{64}, std::size_t{13}}) {
        for (std::size_t first = 0; first < n; first += block) {
            const std::size_t count = std::min(block, n - first);
            lm::sin_cos(x.data() + first, count, s.data() + first, c.data() + first);
            lm::arc_cos(x.data() + first, count, a.data() + first);
            lm::exponential(x.data() + first, count, e.data() + first);
        }
        lm::detail::sin_cos_libm(x.data(), n, s_ref.data(), c_ref.data());
        lm::detail::arc_cos_libm(x.data(), n, a_ref.data());
        lm::detail::exponential_libm(x.data(), n, e_ref.data());
        std::size_t differing = 0;
        for (std::size_t k = 0; k < n; ++k) {
            const bool same = bits_of(s[k]) == bits_of(s_ref[k]) && bits_of(c[k]) == bits_of(c_ref[k]) &&
                              bits_of(a[k]) == bits_of(a_ref[k]) && bits_of(e[k]) == bits_of(e_ref[k]);
            if (!same && differing++ < 5) ADD_FAILURE() << "differs from the C library at " << std::hexfloat << x[k];
        }
        EXPECT_EQ(differing, 0u) << "of " << n << " arguments in blocks of " << block;
    }
}

}  // namespace

TEST(LaneMath, BlocksGiveTheLibrarysBitsWithAndWithoutAvx2) {
    const std::vector<float> x = sample_arguments();
    expect_libm_bits(x);
    BaselineOnly baseline;
    expect_libm_bits(x);
}

// The start-up comparison must be able to see a library that switched between its fused and
// separate builds: some hard arguments tell the two kernels apart, and the one chosen agrees
// with the library on all of them.
TEST(LaneMath, HardArgumentsTellTheTwoBuildsApart) {
    if (!lanes::avx2_fma()) GTEST_SKIP() << "no AVX2 and FMA on this processor";
    std::vector<float> hard(lm::detail::hard_sin_cos_arguments().begin(), lm::detail::hard_sin_cos_arguments().end());
    while (hard.size() % 8 != 0) hard.push_back(hard[0]);  // whole blocks: every one through the lanes
    const std::size_t n = hard.size();
    std::vector<float> s_fused(n), c_fused(n), s_plain(n), c_plain(n);
    lm::detail::sin_cos_lanes(hard.data(), n, s_fused.data(), c_fused.data(), true);
    lm::detail::sin_cos_lanes(hard.data(), n, s_plain.data(), c_plain.data(), false);
    std::size_t telling = 0;
    for (std::size_t k = 0; k < n; ++k)
        telling += bits_of(s_fused[k]) != bits_of(s_plain[k]) || bits_of(c_fused[k]) != bits_of(c_plain[k]) ? 1 : 0;
    EXPECT_GT(telling, 0u);
    EXPECT_NE(lm::choice().sin_cos, lm::Kernel::libm) << "no kernel agreed with this C library";

    std::vector<float> hard_exp(lm::detail::hard_exponential_arguments().begin(),
                                lm::detail::hard_exponential_arguments().end());
    while (hard_exp.size() % 8 != 0) hard_exp.push_back(hard_exp[0]);
    std::vector<float> e_fused(hard_exp.size()), e_plain(hard_exp.size());
    lm::detail::exponential_lanes(hard_exp.data(), hard_exp.size(), e_fused.data(), true);
    lm::detail::exponential_lanes(hard_exp.data(), hard_exp.size(), e_plain.data(), false);
    telling = 0;
    for (std::size_t k = 0; k < hard_exp.size(); ++k) telling += bits_of(e_fused[k]) != bits_of(e_plain[k]) ? 1 : 0;
    EXPECT_GT(telling, 0u);
    EXPECT_NE(lm::choice().exponential, lm::Kernel::libm) << "no kernel agreed with this C library";
}

// A block may be computed in place: arguments outside the lanes' domain are read before
// their results overwrite them.
TEST(LaneMath, InPlaceBlocks) {
    std::vector<float> x = {-3.0f, 200.0f, -150.0f, 0.5f, std::numeric_limits<float>::quiet_NaN(), -2.0f, 95.0f,
                            -120.0f, 1.0f, 2.0f};
    std::vector<float> expected(x.size()), in_place = x;
    lm::detail::exponential_libm(x.data(), x.size(), expected.data());
    lm::exponential(in_place.data(), in_place.size(), in_place.data());
    for (std::size_t k = 0; k < x.size(); ++k) EXPECT_EQ(bits_of(in_place[k]), bits_of(expected[k])) << x[k];
    std::vector<float> cosines = {-1.0f, 0.2f, 2.0f, -0.7f, 1.0f, -1.5f, 0.9f, 0.0f};
    std::vector<float> arc_expected(cosines.size());
    lm::detail::arc_cos_libm(cosines.data(), cosines.size(), arc_expected.data());
    lm::arc_cos(cosines.data(), cosines.size(), cosines.data());
    for (std::size_t k = 0; k < cosines.size(); ++k) EXPECT_EQ(bits_of(cosines[k]), bits_of(arc_expected[k])) << k;
}

// ---------------------------------------------------------------- draws

TEST(LaneDraws, RectangleTestAndPcgWordsMatchTheirBaselineBuilds) {
    if (!lanes::avx2()) GTEST_SKIP() << "no AVX2 on this processor";
    const rng::ZigguratTables& t = rng::ziggurat_tables();
    for (const std::size_t count : {std::size_t{1}, std::size_t{3}, std::size_t{4}, std::size_t{63},
                                    std::size_t{64}, std::size_t{65}, std::size_t{256}}) {
        std::vector<std::uint64_t> words(count);
        rng::Pcg::seed(count).fill_u64(words.data(), count);
        words[0] = 0x0123456789ABCD00ULL;  // the base layer: always a rejection (x >= R)
        std::vector<float> lanes_values(count), base_values(count);
        std::vector<std::uint64_t> lanes_rejected(4, ~0ULL), base_rejected(4, ~0ULL);
        rng::detail::rectangle_pass_avx2(t, words.data(), count, lanes_values.data(), lanes_rejected.data());
        rng::detail::rectangle_pass_baseline(t, words.data(), count, base_values.data(), base_rejected.data());
        for (std::size_t k = 0; k < count; ++k) ASSERT_EQ(bits_of(lanes_values[k]), bits_of(base_values[k])) << k;
        for (std::size_t w = 0; w < (count + 63) / 64; ++w) ASSERT_EQ(lanes_rejected[w], base_rejected[w]) << count;
    }

    // Streams of every kind of fill, with and without the lanes.
    for (const std::size_t n : {std::size_t{7}, std::size_t{256}, std::size_t{20000}}) {
        rng::DrawSource lanes_source(rng::Pcg::seed(n)), base_source(rng::Pcg::seed(n));
        std::vector<float> lanes_normals(n), base_normals(n), lanes_uniforms(n + 3), base_uniforms(n + 3);
        std::vector<std::uint64_t> lanes_words(n), base_words(n);
        lanes_source.fill_normal(lanes_normals);
        lanes_source.fill_uniform(lanes_uniforms);
        rng::Pcg lanes_pcg = rng::Pcg::seed(n + 1), base_pcg = rng::Pcg::seed(n + 1);
        lanes_pcg.fill_u64(lanes_words.data(), n);
        {
            BaselineOnly baseline;
            base_source.fill_normal(base_normals);
            base_source.fill_uniform(base_uniforms);
            base_pcg.fill_u64(base_words.data(), n);
        }
        EXPECT_EQ(lanes_normals, base_normals) << n;
        EXPECT_EQ(lanes_uniforms, base_uniforms) << n;
        EXPECT_EQ(lanes_words, base_words) << n;
        EXPECT_EQ(lanes_source.normal(), base_source.normal()) << "stream position after " << n;
        EXPECT_EQ(lanes_pcg, base_pcg) << "generator state after " << n;
    }
}

// ---------------------------------------------------------------- a whole station

TEST(LaneDraws, StationRecordIsTheSameWithoutAvx2Kernels) {
    std::vector<input::Subfault> subfaults;
    for (std::size_t k = 0; k < 6; ++k) subfaults.push_back(input::Subfault{{100.0f + 20.0f * k}, 1.0f, 0.3f * k, 50.0f});
    const input::Segment segment =
        input::SegmentBuilder{.fault_lon_deg = -120.0f, .fault_lat_deg = 35.0f, .along_strike_count = 3,
                              .down_dip_count = 2, .subfault_length_km = 2.0f, .subfault_width_km = 2.0f,
                              .strike_deg = 30.0f, .dip_deg = 60.0f, .rake_deg = 45.0f, .top_depth_km = 2.0f,
                              .hypocentre_along_strike_km = 1.0f, .hypocentre_down_dip_km = 2.0f,
                              .subfaults = std::move(subfaults)}
            .build();
    const std::vector<input::InputLayer> crust = {{1.0f, 1.0f, 3.5, 2.0, 2.4, 200.0f, 100.0f},
                                                  {8.0f, 7.0f, 6.0, 3.5, 2.7, 600.0f, 300.0f},
                                                  {30.0f, 0.0f, 8.0, 4.6, 3.3, 1000.0f, 500.0f}};
    const config::HfConfig config{
        .source = {.czero = 2.0f, .calpha = 0.0f, .rupture_velocity = {0.8f, 0.7f, 1.2f, 0.1f}},
        .path = {.rayset = {{1}, {2}}, .path_duration = config::PathDurationModel::Gp2010},
        .site = {.f_max_hz = 25.0f},
        .record = {.duration_s = 20.48f, .dt_s = 0.01f}};
    auto built = sim::Simulator::create(config, input::StochModel::create({segment}), crust);
    const sim::Simulator simulator = std::get<sim::Simulator>(std::move(built));
    const input::Station station{-120.0f + 15.0f / 91.3f, 35.05f, 0.0f, 0.6f};  // fmax high cut: two refreshes
    const std::vector<float> with_lanes = simulator.run_station(station, 99).acc;
    BaselineOnly baseline;
    const std::vector<float> without = simulator.run_station(station, 99).acc;
    ASSERT_EQ(with_lanes.size(), without.size());
    for (std::size_t k = 0; k < with_lanes.size(); ++k) ASSERT_EQ(bits_of(with_lanes[k]), bits_of(without[k])) << k;
}
