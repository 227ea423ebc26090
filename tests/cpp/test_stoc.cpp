/*
 * Tests the stochastic spectrum chain of one ray: spectrum plans and their per-length tables, the
 * envelope and target amplitude that a SpectrumShape builds from a plan, a SourceModel and a
 * RayPath, the noise spectrum drawn from a DrawSource, and the inversion with radiation gain and
 * end taper. A PlanCache hands out plans whose frequency and envelope tables come from a
 * LengthTableCache that several stations share, while the path power stays with each PlanCache. A
 * shape must be refreshed for a plan before stochastic_spectrum uses the two together. A
 * replacement of the global operator new counts heap allocations, so the last test can check that
 * a warm ray chain allocates nothing. Most expectations are recomputed in double from closed
 * formulas and compared within relative tolerances, or bit for bit where two paths must agree
 * exactly.
 */
#include "quillon/stoc.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <numbers>
#include <thread>
#include <vector>

#include "quillon/internal_error.hpp"
#include "quillon/site.hpp"
#include "stop_message.hpp"

// The replacement operator new below is paired with free(); GCC cannot see that and warns.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// Counts heap allocations while `counting` is set, to check that one ray's chain allocates
// nothing once its scratch and plans exist.
namespace {
// Relaxed atomics are enough here: the flag only switches counting on and off around one call, and
// the count is read after that call returns.
std::atomic<bool> counting{false};
std::atomic<std::size_t> allocations{0};
}  // namespace

// Counts every allocation made through this operator while counting is set. A zero size is turned
// into 1 so that malloc returns a distinct block, and failure throws std::bad_alloc as operator
// new must.
void* operator new(std::size_t size) {
    if (counting.load(std::memory_order_relaxed)) allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
    throw std::bad_alloc();
}
// Memory from the operator new above comes from malloc, so both the plain and the sized delete
// hand it back to free.
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }

namespace {

using quillon::InternalError;
using quillon::rng::DrawSource;
using quillon::rng::Pcg;
using quillon::stoc::LengthTableCache;
using quillon::stoc::LengthTables;
using quillon::stoc::PlanCache;
using quillon::stoc::RayPath;
using quillon::stoc::SourceModel;
using quillon::stoc::SpectrumPlan;
using quillon::stoc::SpectrumShape;
using Complex = std::complex<float>;

using quillon::testing::stop_message;

// eps and eta are the two window parameters used by every plan and source model here. The envelope
// test shows that the envelope peaks at eps times the window length.
constexpr float eps = 0.2f;
constexpr float eta = 0.05f;

// The closed form is b = -eps ln eta / ((ln eps - 1) eps + 1). With eps 0.2 and eta 0.05 this
// gives 0.599 / 0.478 = 1.253, which GridsAndPowers checks against 1.25.
double exponent_b() { return -0.2 * std::log(0.05) / ((std::log(0.2) - 1.0) * 0.2 + 1.0); }

// The amplitude test converts these values to cgs: 3.5 km/s becomes 3.5e5 cm/s, 30 km becomes 30e5
// cm, and qbar 0.05 multiplies pi f^(1 - q) in the attenuation.
RayPath typical_ray() {
    return RayPath{.distance_km = 30.0f,
                   .window_s = 8.0f,
                   .shear_velocity_km_s = 3.5f,
                   .density_g_cm3 = 2.8f,
                   .corner_frequency_hz = 1.5f,
                   .subevent_moment = 1.0e22f,
                   .moment_scale = 1.0f,
                   .fmax_hz = 10.0f,
                   .qbar = 0.05f};
}

// ---------------------------------------------------------------- plans

TEST(SpectrumPlan, BadLengthsStop) {
    // Odd lengths and lengths below 2 stop the plan, and the message names the length that was
    // rejected.
    for (const std::size_t np2 : {0u, 1u, 7u}) {
        EXPECT_EQ(stop_message([np2] { SpectrumPlan::create(np2, 0.01f, 0.0f, eps, eta); }),
                  "a spectrum plan needs an even length of at least 2, got " + std::to_string(np2));
    }
}

TEST(SpectrumPlan, ShortestPlan) {
    const float dt = 0.01f;
    // Length 2 gives exactly two bins: 0 Hz and the 50 Hz Nyquist frequency at 0.01 s.
    const SpectrumPlan plan = SpectrumPlan::create(2, dt, 0.0f, eps, eta);
    EXPECT_EQ(plan.fold_count, 2u);
    EXPECT_TRUE(std::ranges::equal(plan.frequency_hz, std::vector<float>{0.0f, 1.0f / (2.0f * dt)}));
    ASSERT_EQ(plan.envelope_power.size(), 2u);
    EXPECT_EQ(plan.envelope_power[0], 0.0f);
    // The power at sample 1 is (1 · dt)^b = 0.01^1.253. Sample 0 is exactly zero.
    EXPECT_NEAR(plan.envelope_power[1], std::pow(0.01, exponent_b()), 1e-7);
}

TEST(SpectrumPlan, GridsAndPowers) {
    const float dt = 0.005f;
    const std::size_t np2 = 4096;
    const double b = exponent_b();
    EXPECT_NEAR(quillon::stoc::window_exponent(eps, eta), b, 1e-6);
    EXPECT_NEAR(b, 1.25, 0.01);

    // q exponent → the frequency power of the path attenuation, including its value at 0 Hz.
    struct Case {
        float q_exponent;
        float at_zero;
    };
    // The path power is f^(1 - q), so at 0 Hz it is 0^1 = 0, 0^0.4 = 0, 0^0 = 1 and 0^-0.5 =
    // infinity for the four q exponents.
    for (const Case c : {Case{0.0f, 0.0f}, Case{0.6f, 0.0f}, Case{1.0f, 1.0f},
                         Case{1.5f, std::numeric_limits<float>::infinity()}}) {
        const SpectrumPlan plan = SpectrumPlan::create(np2, dt, c.q_exponent, eps, eta);
        ASSERT_EQ(plan.fold_count, np2 / 2 + 1);
        EXPECT_EQ(plan.path_exponent[0], c.at_zero) << c.q_exponent;
        // The log of the 0 Hz bin is minus infinity.
        EXPECT_EQ(plan.log_frequency_hz[0], -std::numeric_limits<float>::infinity());
        EXPECT_NEAR(plan.frequency_hz[plan.fold_count - 1], 1.0 / (2.0 * dt), 1e-3);
        for (std::size_t k = 1; k < plan.fold_count; ++k) {
            const double f = static_cast<double>(k) / (np2 * static_cast<double>(dt));
            ASSERT_NEAR(plan.frequency_hz[k], f, 2e-6 * f);
            ASSERT_NEAR(plan.log_frequency_hz[k], std::log(f), 2e-6);
            ASSERT_NEAR(plan.path_exponent[k], std::pow(f, 1.0 - c.q_exponent),
                        5e-6 * std::pow(f, 1.0 - c.q_exponent));
        }
        // With a q exponent of 0 the path power must equal the frequency grid exactly, not just
        // within tolerance.
        if (c.q_exponent == 0.0f) {
            EXPECT_TRUE(std::ranges::equal(plan.path_exponent, plan.frequency_hz));
        }
        ASSERT_EQ(plan.envelope_power.size(), np2);
        EXPECT_EQ(plan.envelope_power[0], 0.0f);
        // Every 97th sample is checked against (i · dt)^b.
        for (std::size_t i = 1; i < np2; i += 97) {
            const double expected = std::pow(i * static_cast<double>(dt), b);
            ASSERT_NEAR(plan.envelope_power[i], expected, 2e-6 * expected + 1e-12);
        }
    }
}

TEST(SpectrumPlan, LengthForWindow) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const std::pair<float, std::size_t> cases[] = {
        {0.0f, 2}, {10.0f, 2048}, {0.5f, 112}, {-5.0f, 2}, {nan, 2}, {0.004f, 2}, {0.016f, 4},
    };
    // The cases fit a transform of twice the window's samples rounded up: 0.5 s is 50 samples,
    // doubled to 100, giving 112; 10 s is 1000, doubled to 2000, giving 2048; 0.016 s is 1.6,
    // doubled to 3.2, giving 4. Zero, negative, NaN and tiny windows give the minimum of 2, and an
    // infinite window stops the run.
    for (const auto& [window_s, expected] : cases) EXPECT_EQ(SpectrumPlan::length_for(window_s, 0.01f), expected) << window_s;
    EXPECT_THROW(SpectrumPlan::length_for(std::numeric_limits<float>::infinity(), 0.01f), InternalError);
}

TEST(SpectrumPlan, LengthForArrival) {
    struct Case {
        std::int32_t start_sample;
        std::size_t expected;
    };
    // A 10 s window at 0.01 s asks for 2048; the record has 4000 samples.
    const Case cases[] = {
        {-50, 2048}, {0, 2048}, {1, 2048}, {2000, 2048},  // room for the full transform
        {3901, 224},                                       // 100 samples left: good_length(200)
        {3999, 4},  {4000, 2},                             // 2 and 1 samples left
        {5000, 2},  {INT32_MAX, 2},                        // beyond the record
    };
    // Near the end of the record the length follows the samples left rather than the window: 4000
    // - 3901 + 1 = 100 samples left give 224.
    for (const Case c : cases) {
        EXPECT_EQ(SpectrumPlan::length_for_arrival(10.0f, 0.01f, c.start_sample, 4000), c.expected) << c.start_sample;
    }
    // A zero window still gets the minimum length of 2.
    EXPECT_EQ(SpectrumPlan::length_for_arrival(0.0f, 0.01f, 1, 4000), 2u);
    // A record length of SIZE_MAX must raise InternalError rather than be computed.
    EXPECT_THROW(SpectrumPlan::length_for_arrival(10.0f, 0.01f, 1, std::numeric_limits<std::size_t>::max()),
                 InternalError);
}

TEST(PlanCache, BuildsOncePerLengthAndKeepsReferences) {
    PlanCache cache = PlanCache::create(LengthTableCache::create(0.01f, eps, eta), 0.6f);
    // for_length returns a reference, and the test relies on it staying valid while the cache
    // grows.
    const SpectrumPlan& first = cache.for_length(2048);
    EXPECT_EQ(&cache.for_length(2048), &first);
    EXPECT_EQ(cache.size(), 1u);
    EXPECT_EQ(cache.for_length(1024).np2, 1024u);
    EXPECT_EQ(cache.size(), 2u);
    // Many more lengths later, the first plan is still where it was, unchanged.
    for (std::size_t np2 = 2; np2 <= 200; np2 += 2) cache.for_length(np2);
    EXPECT_EQ(&cache.for_length(2048), &first);
    EXPECT_EQ(first.np2, 2048u);
    // The plan built at cache creation must still hold the same path and envelope values as a
    // standalone plan.
    const SpectrumPlan fresh = SpectrumPlan::create(2048, 0.01f, 0.6f, eps, eta);
    EXPECT_EQ(first.path_exponent, fresh.path_exponent);
    EXPECT_TRUE(std::ranges::equal(first.envelope_power, fresh.envelope_power));
}

// Shared tables: the same values as tables built alone, whoever asked first.
void expect_tables_of(const LengthTables& tables, std::size_t np2) {
    // The shared tables are compared by value with tables built alone at 0.01 s, so a cache hit
    // and a fresh build must agree exactly.
    const LengthTables fresh = LengthTables::create(np2, 0.01f, eps, eta);
    ASSERT_EQ(tables.np2, np2);
    EXPECT_EQ(tables.frequency_hz, fresh.frequency_hz);
    EXPECT_EQ(tables.log_frequency_hz, fresh.log_frequency_hz);
    EXPECT_EQ(tables.envelope_power, fresh.envelope_power);
}

TEST(LengthTableCache, StationsShareTablesButNotThePathPower) {
    const auto shared = LengthTableCache::create(0.01f, eps, eta);
    PlanCache near = PlanCache::create(shared, 0.3f);
    PlanCache far = PlanCache::create(shared, 0.8f);
    const SpectrumPlan& a = near.for_length(1024);
    const SpectrumPlan& b = far.for_length(1024);
    // Equal handles and equal data pointers show that both plans read one set of tables, while the
    // path powers for q 0.3 and q 0.8 differ.
    EXPECT_EQ(a.tables, b.tables);  // built once
    EXPECT_EQ(a.frequency_hz.data(), b.frequency_hz.data());
    expect_tables_of(*a.tables, 1024);
    EXPECT_EQ(a.path_exponent, SpectrumPlan::create(1024, 0.01f, 0.3f, eps, eta).path_exponent);
    EXPECT_EQ(b.path_exponent, SpectrumPlan::create(1024, 0.01f, 0.8f, eps, eta).path_exponent);
    // Odd lengths stop at the shared cache too, not just at SpectrumPlan::create.
    EXPECT_THROW(shared->for_length(7), InternalError);
}

TEST(LengthTableCache, EvictionNeverInvalidatesTablesInUse) {
    const auto shared = LengthTableCache::create(0.01f, eps, eta);
    PlanCache station = PlanCache::create(shared, 0.6f);
    const SpectrumPlan& held = station.for_length(2048);
    EXPECT_EQ(shared->for_length(2048), held.tables);  // still cached
    // Twice the capacity of other lengths evicts 2048 from the shared cache.
    for (std::size_t np2 = 2; np2 <= 4 * LengthTableCache::capacity; np2 += 2) (void)shared->for_length(np2);
    const auto rebuilt = shared->for_length(2048);
    // After eviction the shared cache builds a new handle for 2048, so it differs from the one the
    // station's plan holds.
    EXPECT_NE(rebuilt, held.tables);
    expect_tables_of(*held.tables, 2048);  // the station's plan keeps its own handle alive
    expect_tables_of(*rebuilt, 2048);
    // The station's own PlanCache is untouched by the shared eviction and still returns the same
    // plan.
    EXPECT_EQ(&station.for_length(2048), &held);
}

TEST(LengthTableCache, ConcurrentRequestsGetCorrectTables) {
    const auto shared = LengthTableCache::create(0.01f, eps, eta);
    // More lengths than the cache holds, in a different order per thread: hits, misses, two
    // threads building the same length and evictions all happen under way.
    std::vector<std::size_t> lengths;
    // 2 · capacity lengths, starting at 64 and 32 apart, so the cache cannot hold them all at
    // once.
    for (std::size_t np2 = 64; lengths.size() < 2 * LengthTableCache::capacity; np2 += 32) lengths.push_back(np2);
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (std::size_t round = 0; round < 3; ++round) {
                for (std::size_t k = 0; k < lengths.size(); ++k) {
                    // Thread t steps through the lengths with stride 2t + 1 (1, 3, 5, 7), shifted
                    // by the round number, so the threads request lengths in different orders.
                    const std::size_t np2 = lengths[(k * (2 * t + 1) + round) % lengths.size()];
                    const auto tables = shared->for_length(np2);
                    // The check uses !=, so the last frequency in the tables must equal this float
                    // expression bit for bit.
                    const float nyquist_hz = 1.0f / (static_cast<float>(np2) * 0.01f) * static_cast<float>(np2 / 2);
                    if (tables->np2 != np2 || tables->frequency_hz.back() != nyquist_hz ||
                        tables->envelope_power.size() != np2)
                        ++wrong;
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();
    // wrong counts mismatches from all four threads, and the final loop checks every length once
    // more by value after the threads finish.
    EXPECT_EQ(wrong.load(), 0);
    for (std::size_t np2 : lengths) expect_tables_of(*shared->for_length(np2), np2);
}

// ---------------------------------------------------------------- spectrum shape

TEST(SpectrumShape, EnvelopeHasUnitEnergyAndPeaksAtItsFraction) {
    const float dt = 0.01f;
    const SpectrumPlan plan = SpectrumPlan::create(2048, dt, 0.6f, eps, eta);
    SpectrumShape shape = SpectrumShape::with_capacity(4096);
    RayPath ray = typical_ray();
    // With a 10 s window and eps 0.2, the peak is expected at 2 s, sample 200.
    ray.window_s = 10.0f;
    shape.refresh(plan, SourceModel{dt, eps, eta, 0.0f}, ray);
    EXPECT_EQ(shape.dt, dt);

    const double b = exponent_b();
    // c = b / (eps · T) = 1.253 / 2 = 0.627 per second. Then norm² = (2c)^(2b+1) / Γ(2b+1), which
    // makes the integral of (t^b e^(-ct))² equal to 1.
    const double c = b / 0.2 / 10.0;
    const double norm = std::sqrt(std::pow(2.0 * c, 2.0 * b + 1.0) / std::tgamma(2.0 * b + 1.0));
    double energy = 0.0;
    std::size_t peak = 0;
    EXPECT_EQ(shape.envelope[0], 0.0f);
    for (std::size_t i = 0; i < plan.np2; ++i) {
        const double t = i * static_cast<double>(dt);
        const double expected = norm * std::pow(t, b) * std::exp(-c * t);
        ASSERT_NEAR(shape.envelope[i], expected, 1e-4 * expected + 1e-12) << i;
        // The energy is summed as a Riemann sum with step dt, which should reach 1 within 1e-3.
        energy += double(shape.envelope[i]) * shape.envelope[i] * dt;
        if (shape.envelope[i] > shape.envelope[peak]) peak = i;
    }
    EXPECT_NEAR(energy, 1.0, 1e-3);
    // t^b e^(-ct) peaks at t = b / c = eps · T, so 2 s, which is sample 200.
    EXPECT_NEAR(static_cast<double>(peak), 0.2 * 10.0 / dt, 1.0);
    // Only the plan's length is written.
    EXPECT_EQ(shape.envelope[plan.np2], 0.0f);
}

// A shape keeps its envelope while the window and plan stay the same: every refresh in a
// sequence that changes one of them at a time must leave the envelope a fresh shape builds.
TEST(SpectrumShape, ReusedEnvelopeFollowsWindowPlanAndModel) {
    const SpectrumPlan short_plan = SpectrumPlan::create(1024, 0.01f, 0.6f, eps, eta);
    const SpectrumPlan long_plan = SpectrumPlan::create(2048, 0.01f, 0.6f, eps, eta);
    const SpectrumPlan coarse_plan = SpectrumPlan::create(1024, 0.02f, 0.6f, eps, eta);
    struct Step {
        const SpectrumPlan* plan;
        float dt, window_s, window_eta, distance_km;
    };
    // Each step changes one thing from the step before: distance only, then window, then plan
    // length, then plan dt, then eta, and finally a return to the first settings.
    const Step steps[] = {
        {&short_plan, 0.01f, 8.0f, eta, 30.0f},   {&short_plan, 0.01f, 8.0f, eta, 45.0f},  // same window
        {&short_plan, 0.01f, 6.0f, eta, 45.0f},   {&long_plan, 0.01f, 6.0f, eta, 45.0f},
        {&coarse_plan, 0.02f, 6.0f, eta, 45.0f},  {&coarse_plan, 0.02f, 6.0f, 0.1f, 45.0f},
        {&short_plan, 0.01f, 8.0f, eta, 30.0f},
    };
    // One shape is reused through all the steps and compared with a fresh shape at each step, so
    // any envelope kept from an earlier step must match a rebuilt one.
    SpectrumShape reused = SpectrumShape::with_capacity(2048);
    for (const Step& step : steps) {
        RayPath ray = typical_ray();
        ray.window_s = step.window_s;
        ray.distance_km = step.distance_km;
        const SourceModel model{step.dt, eps, step.window_eta, 0.0f};
        reused.refresh(*step.plan, model, ray);
        SpectrumShape fresh = SpectrumShape::with_capacity(2048);
        fresh.refresh(*step.plan, model, ray);
        const std::size_t np2 = step.plan->np2;
        // memcmp demands bit-identical floats over the plan's np2 samples, and the next check does
        // the same for the fold_count amplitude bins.
        EXPECT_EQ(std::memcmp(reused.envelope.data(), fresh.envelope.data(), np2 * sizeof(float)), 0)
            << step.window_s << " s, " << np2 << " samples";
        EXPECT_EQ(std::memcmp(reused.amplitude.data(), fresh.amplitude.data(), (np2 / 2 + 1) * sizeof(double)), 0);
    }
}

// The target amplitude against the physics written out in double: an omega-squared source
// with subevent scaling, 1/R spreading, path attenuation and one of the two high cuts.
TEST(SpectrumShape, AmplitudeMatchesSourcePathAndHighCut) {
    const float dt = 0.01f;
    const float q_exponent = 0.6f;
    const SpectrumPlan plan = SpectrumPlan::create(1024, dt, q_exponent, eps, eta);
    struct Case {
        float kappa_s, moment_scale, fmax_hz;
    };
    for (const Case c : {Case{0.0f, 1.0f, 10.0f}, Case{0.0f, 4.0f, 5.0f}, Case{0.04f, 1.0f, 10.0f},
                         Case{0.04f, 2.5f, 10.0f}}) {
        RayPath ray = typical_ray();
        // The four cases cover both high cuts, a lower fmax, and moment scales other than 1.
        ray.moment_scale = c.moment_scale;
        ray.fmax_hz = c.fmax_hz;
        SpectrumShape shape = SpectrumShape::with_capacity(plan.np2);
        // Bin 0 holds a marker value, and refresh must leave it as it is.
        shape.amplitude[0] = 123.0;  // bin 0 is never written
        shape.refresh(plan, SourceModel{dt, eps, eta, c.kappa_s}, ray);
        EXPECT_EQ(shape.amplitude[0], 123.0);

        const double beta_cm_s = 3.5e5, rho = 2.8, r_cm = 30.0e5, fc = 1.5, m0 = 1.0e22;
        // cc divides 0.8946 by 4 pi ρ β³, with β in cm/s, and the source term is cc M0 ω² / (1 +
        // (f/fc)²).
        const double cc = 0.8946 / (4.0 * std::numbers::pi * rho * beta_cm_s * beta_cm_s * beta_cm_s);
        for (std::size_t k = 1; k < plan.fold_count; ++k) {
            const double f = plan.frequency_hz[k];
            const double w = 2.0 * std::numbers::pi * f;
            const double source = cc * m0 * w * w / (1.0 + (f / fc) * (f / fc));
            // The scaling factor tends to the moment scale as f goes to 0 and to 1 at high
            // frequency.
            const double scaling = (f * f + fc * fc) * c.moment_scale / (f * f * c.moment_scale + fc * fc);
            const double path = std::exp(-std::numbers::pi * std::pow(f, 1.0 - q_exponent) * 0.05) / r_cm;
            // A positive kappa selects exp(-pi κ f); a zero kappa selects 1 / (1 + f / fmax).
            const double high_cut = c.kappa_s > 0.0f ? std::exp(-std::numbers::pi * c.kappa_s * f)
                                                     : 1.0 / (1.0 + f / c.fmax_hz);
            const double expected = scaling * source * path * high_cut;
            ASSERT_NEAR(shape.amplitude[k], expected, 2e-5 * expected) << k << " kappa " << c.kappa_s;
        }
    }
}

// Subevent scaling raises the low frequencies by the moment scale and leaves the high ones;
// with a scale of 1 it is exactly neutral. The kappa filter ignores fmax entirely.
TEST(SpectrumShape, SubeventScalingAndKappaIgnoresFmax) {
    const float dt = 0.01f;
    // With 8192 samples at 0.01 s, bin 1 is 1 / 81.92 = 0.0122 Hz and the last bin is 50 Hz.
    const SpectrumPlan plan = SpectrumPlan::create(8192, dt, 0.6f, eps, eta);
    auto amplitude = [&](float moment_scale, float fmax_hz, float kappa_s) {
        RayPath ray = typical_ray();
        ray.moment_scale = moment_scale;
        ray.fmax_hz = fmax_hz;
        // A 0.5 Hz corner makes fc² = 0.25 in the factor below.
        ray.corner_frequency_hz = 0.5f;
        SpectrumShape shape = SpectrumShape::with_capacity(plan.np2);
        shape.refresh(plan, SourceModel{dt, eps, eta, kappa_s}, ray);
        return shape.amplitude;
    };
    const std::vector<double> unit = amplitude(1.0f, 10.0f, 0.0f);
    const std::vector<double> scaled = amplitude(9.0f, 10.0f, 0.0f);
    // At 0.0122 Hz the factor is (0.00015 + 0.25) · 9 / (0.0013 + 0.25), which is about 8.96.
    EXPECT_NEAR(scaled[1] / unit[1], 9.0, 0.05);                                  // 0.0122 Hz
    // At 50 Hz the factor is 2500.25 · 9 / 22500.25, which is about 1.0001.
    EXPECT_NEAR(scaled[plan.fold_count - 1] / unit[plan.fold_count - 1], 1.0, 0.01);  // 50 Hz

    // Without scaling the spectrum is the plain one: its ratio to the scaled spectrum is the
    // scaling factor itself, at every bin.
    for (std::size_t k = 1; k < plan.fold_count; k += 37) {
        const double f = plan.frequency_hz[k];
        const double frank = (f * f + 0.25) * 9.0 / (f * f * 9.0 + 0.25);
        ASSERT_NEAR(scaled[k] / unit[k], frank, 1e-5 * frank);
    }

    // With kappa 0.04, fmax 5 and fmax 25 give identical spectra. With kappa 0 they must differ.
    EXPECT_EQ(amplitude(1.0f, 5.0f, 0.04f), amplitude(1.0f, 25.0f, 0.04f));
    EXPECT_NE(amplitude(1.0f, 5.0f, 0.0f), amplitude(1.0f, 25.0f, 0.0f));
}

TEST(SpectrumShape, PlanLongerThanCapacityStops) {
    const SpectrumPlan plan = SpectrumPlan::create(512, 0.01f, 0.6f, eps, eta);
    SpectrumShape shape = SpectrumShape::with_capacity(256);
    // A plan of 512 is longer than the shape's capacity of 256, and refresh must stop.
    EXPECT_THROW(shape.refresh(plan, SourceModel{0.01f, eps, eta, 0.0f}, typical_ray()), InternalError);
}

// ---------------------------------------------------------------- synthesis

struct Synthesis {
    SpectrumPlan plan;
    SpectrumShape shape;
    std::vector<Complex> spectrum;

    explicit Synthesis(std::size_t np2, float kappa_s = 0.0f)
        : plan(SpectrumPlan::create(np2, 0.01f, 0.6f, eps, eta)),
          shape(SpectrumShape::with_capacity(np2)),
          spectrum(np2) {
        // Every Synthesis uses q 0.6, dt 0.01 and the typical ray. Only the length and kappa vary.
        shape.refresh(plan, SourceModel{0.01f, eps, eta, kappa_s}, typical_ray());
    }
};

TEST(StochasticSpectrum, HermitianZeroMeanAndUnitMeanPower) {
    Synthesis s(2048);
    DrawSource rng(Pcg::seed(5));
    quillon::stoc::stochastic_spectrum(rng, s.plan, s.shape, s.spectrum);

    EXPECT_EQ(s.spectrum[0], Complex(0.0f, 0.0f));
    const std::size_t np2 = s.plan.np2;
    // The spectrum is Hermitian about Nyquist: bin np2 - k is the conjugate of bin k, so the
    // inverse transform is real.
    for (std::size_t k = 1; k < np2 / 2; ++k) ASSERT_EQ(s.spectrum[np2 - k], std::conj(s.spectrum[k])) << k;

    // Divided by the target amplitude, the noise has a mean power of 1/dt² over the bins
    // 0 … Nyquist (bin 0 counts in the mean but is then zeroed, hence the tolerance).
    double power = 0.0;
    // Each bin's power is divided by the square of its target amplitude, then averaged over all
    // fold_count bins, bin 0 included.
    for (std::size_t k = 1; k < s.plan.fold_count; ++k) power += std::norm(std::complex<double>(s.spectrum[k])) /
                                                                 (s.shape.amplitude[k] * s.shape.amplitude[k]);
    power /= static_cast<double>(s.plan.fold_count);
    EXPECT_NEAR(power * 0.01 * 0.01, 1.0, 0.01);
}

TEST(StochasticSpectrum, DrawsExactlyOneNoiseSeriesAndIsReproducible) {
    // 1280 is not a power of two, so non-power-of-two lengths go through the same path.
    Synthesis a(1280), b(1280);
    DrawSource rng_a(Pcg::seed(11)), rng_b(Pcg::seed(11));
    quillon::stoc::stochastic_spectrum(rng_a, a.plan, a.shape, a.spectrum);
    quillon::stoc::stochastic_spectrum(rng_b, b.plan, b.shape, b.spectrum);
    EXPECT_EQ(a.spectrum, b.spectrum);

    DrawSource reference(Pcg::seed(11));
    std::vector<float> noise(1280);
    reference.fill_normal(noise);
    // After one call, rng_a sits exactly where a fill of 1280 normals leaves the reference, so the
    // call drew exactly one noise value per sample.
    EXPECT_EQ(rng_a.normal(), reference.normal());

    // A second component from the same source draws fresh noise.
    quillon::stoc::stochastic_spectrum(rng_b, b.plan, b.shape, b.spectrum);
    // The second call on rng_b continues the stream from where the first left it, so its spectrum
    // differs.
    EXPECT_NE(a.spectrum, b.spectrum);
}

TEST(StochasticSpectrum, LengthsMustAgreeWithPlanAndRefresh) {
    Synthesis s(512);
    DrawSource rng(Pcg::seed(1));
    std::vector<Complex> short_row(256);
    // The output row has 256 bins where the plan has 512.
    EXPECT_THROW(quillon::stoc::stochastic_spectrum(rng, s.plan, s.shape, short_row), InternalError);

    // A shape refreshed for 256 bins, used with a 512-bin plan.
    SpectrumShape stale = SpectrumShape::with_capacity(512);
    const SpectrumPlan small = SpectrumPlan::create(256, 0.01f, 0.6f, eps, eta);
    stale.refresh(small, SourceModel{0.01f, eps, eta, 0.0f}, typical_ray());
    // The shape was refreshed for 256 bins and cannot be used with the 512-bin plan.
    EXPECT_THROW(quillon::stoc::stochastic_spectrum(rng, s.plan, stale, s.spectrum), InternalError);

    SpectrumShape never_refreshed = SpectrumShape::with_capacity(512);
    // A shape that was never refreshed is also rejected.
    EXPECT_THROW(quillon::stoc::stochastic_spectrum(rng, s.plan, never_refreshed, s.spectrum), InternalError);
}

// ---------------------------------------------------------------- inversion

// Against a direct sum in double on a deliberately non-Hermitian spectrum: checks the gain
// mirroring onto negative frequencies, the inverse sign, the scale and the end taper.
TEST(RadiateAndInvert, MatchesDirectInverseWithMirroredGainsAndTaper) {
    // n = 2 and n = 8 give m = n / 10 = 0, so no sample is tapered. The larger lengths taper their
    // last tenth.
    for (const std::size_t n : {2u, 8u, 20u, 64u, 100u}) {
        const std::size_t fold_count = n / 2 + 1;
        std::vector<Complex> spectrum(n);
        std::vector<float> radiation(fold_count);
        for (std::size_t k = 0; k < n; ++k) {
            // Sines and cosines of unrelated arguments give a spectrum with no conjugate symmetry,
            // so the imaginary input parts also reach the checked real part.
            spectrum[k] = Complex(std::sin(1.7f * k + 0.3f), std::cos(2.3f * k * k + 1.0f));
        }
        for (std::size_t k = 0; k < fold_count; ++k) radiation[k] = 0.5f + 0.1f * static_cast<float>(k % 7);
        const std::vector<Complex> input = spectrum;

        std::vector<float> series(n);
        quillon::stoc::radiate_and_invert(spectrum, radiation, series);

        const std::size_t m = n / 10;
        for (std::size_t j = 0; j < n; ++j) {
            std::complex<double> sum = 0.0;
            for (std::size_t k = 0; k < n; ++k) {
                // Bins above Nyquist take the gain of their mirror bin n - k.
                const double gain = k < fold_count ? radiation[k] : radiation[n - k];
                // Reducing j·k modulo n before converting to double keeps the angle small and
                // exact, and the positive sign makes this the inverse transform.
                const double angle = 2.0 * std::numbers::pi * static_cast<double>((j * k) % n) / n;
                sum += std::complex<double>(input[k]) * gain * std::polar(1.0, angle);
            }
            // The real part is divided by n times 0.4473.
            double expected = sum.real() / (n * 0.4473);
            if (j >= n - m) {
                const double i = static_cast<double>(j - (n - m));
                // The taper factor (cos((i + 1) pi / m) + 1) / 2 reaches 0 at i = m - 1. For n =
                // 20, m = 2, so sample 19 gets cos(pi) = -1, which gives 0.
                expected *= (std::cos((i + 1.0) * std::numbers::pi / m) + 1.0) * 0.5;
            }
            // The tolerance grows with n, because the float transform collects more rounding over
            // more terms.
            ASSERT_NEAR(series[j], expected, 2e-5 * n) << "n " << n << " j " << j;
        }
        if (n == 20) {
            EXPECT_NEAR(series[19], 0.0f, 1e-6f);
        }
    }
}

TEST(RadiateAndInvert, BadLengthsStop) {
    std::vector<Complex> spectrum(8);
    std::vector<float> series(8);
    std::vector<float> one_bin(1), five_bins(5), four_bins(4);
    // One gain bin is below the minimum of 2, and the message names the count that was given.
    EXPECT_EQ(stop_message([&] { quillon::stoc::radiate_and_invert(spectrum, one_bin, series); }),
              "a radiation gain needs at least 2 bins, got 1");
    // An 8-point spectrum needs 8 / 2 + 1 = 5 gain bins, so 4 is rejected.
    EXPECT_THROW(quillon::stoc::radiate_and_invert(spectrum, four_bins, series), InternalError);
    std::vector<float> short_series(6);
    // Five bins are right, but a series of 6 samples is shorter than the spectrum's 8.
    EXPECT_THROW(quillon::stoc::radiate_and_invert(spectrum, five_bins, short_series), InternalError);
    EXPECT_NO_THROW(quillon::stoc::radiate_and_invert(spectrum, five_bins, series));
}

// ---------------------------------------------------------------- one ray, end to end

// The whole chain of one ray (three components, site amplification, inversion) allocates
// The pass's fused steps (noise drawn and detrended apart, then one sweep of shaping, site
// gain and radiation) give the series of the separate steps bit for bit, with gains that vary
// per bin and change sign.
TEST(OneRay, FusedStepsEqualTheSeparateSteps) {
    for (const std::size_t np2 : {std::size_t{16}, std::size_t{2048}}) {
        Synthesis s(np2);
        const std::size_t fold = np2 / 2 + 1;
        std::vector<float> site(fold), radiation(fold);
        for (std::size_t k = 0; k < fold; ++k) {
            site[k] = 1.0f + 0.37f * std::sin(0.01f * static_cast<float>(k));
            // Every seventh bin gets a negative gain, and the others grow slowly, so both varying
            // gains and sign changes reach the fused sweep.
            radiation[k] = k % 7 == 3 ? -0.8f : 0.45f + 0.001f * static_cast<float>(k);
        }

        DrawSource separate_rng(Pcg::seed(11));
        std::vector<Complex> separate = s.spectrum;
        std::vector<float> separate_series(np2);
        quillon::stoc::stochastic_spectrum(separate_rng, s.plan, s.shape, separate);
        quillon::site::apply_site_amplification(separate, site);
        quillon::stoc::radiate_and_invert(separate, radiation, separate_series);

        DrawSource fused_rng(Pcg::seed(11));
        std::vector<float> noise(np2);
        fused_rng.fill_normal(noise);
        std::vector<Complex> fused(np2);
        std::vector<float> fused_series(np2);
        // The fused path draws the same np2 normals as the separate path, then lets
        // windowed_noise_spectrum return the scale that shape_amplify_radiate applies with the
        // shape, site and radiation gains in one pass.
        const float scale = quillon::stoc::windowed_noise_spectrum(
            s.plan, s.shape, noise, quillon::fft::quadratic_trend(0.01f, noise), fused);
        quillon::stoc::shape_amplify_radiate(fused, s.shape, scale, site, radiation);
        // A copy is taken before inversion so that the plan-table inversion below starts from the
        // same spectrum.
        std::vector<Complex> fused_again = fused;
        quillon::stoc::invert_to_series(fused, fused_series);

        EXPECT_EQ(std::memcmp(fused_series.data(), separate_series.data(), np2 * sizeof(float)), 0) << np2;
        // The taper factors of the plan's tables give the taper of one cosine per sample.
        std::vector<float> tabled_series(np2);
        // This overload takes the plan and must give the same bits as the inversion that computes
        // one cosine per sample.
        quillon::stoc::invert_to_series(s.plan, fused_again, tabled_series);
        EXPECT_EQ(std::memcmp(tabled_series.data(), separate_series.data(), np2 * sizeof(float)), 0) << np2;

        // Three noises transformed first and normalised together give each one's own scale.
        std::vector<float> noises[3];
        std::vector<Complex> spectra[3];
        float alone[3];
        for (std::size_t c = 0; c < 3; ++c) {
            noises[c].resize(np2);
            // Each component gets its own seed, 20 to 22, so the three noises differ.
            DrawSource(Pcg::seed(20 + c)).fill_normal(noises[c]);
            spectra[c].resize(np2);
            std::vector<Complex> scratch(np2);
            alone[c] = quillon::stoc::windowed_noise_spectrum(
                s.plan, s.shape, noises[c], quillon::fft::quadratic_trend(0.01f, noises[c]), scratch);
            quillon::stoc::windowed_noise_transform(s.plan, s.shape, noises[c],
                                                    quillon::fft::quadratic_trend(0.01f, noises[c]), spectra[c]);
        }
        // Scales computed together from the three transformed spectra must equal, bit for bit, the
        // scale that each windowed_noise_spectrum call returned on its own.
        const auto together = quillon::stoc::normalisation_scales(fold, 0.01f, spectra[0], spectra[1], spectra[2]);
        for (std::size_t c = 0; c < 3; ++c) EXPECT_EQ(together[c], alone[c]) << np2 << " component " << c;
        // Both generators drew exactly np2 normals, so their next uniforms agree.
        EXPECT_EQ(fused_rng.uniform(), separate_rng.uniform());
        // A radiation gain one bin short of fold_count must stop the fused sweep.
        EXPECT_THROW(quillon::stoc::shape_amplify_radiate(fused, s.shape, scale, site, std::span(radiation).first(fold - 1)),
                     InternalError);
    }
}

// nothing once the scratch and the plans exist, and its series are real and zero-mean.
TEST(OneRay, ChainAllocatesNothingOnceWarm) {
    const std::size_t np2 = 2048;
    PlanCache cache = PlanCache::create(LengthTableCache::create(0.01f, eps, eta), 0.6f);
    SpectrumShape shape = SpectrumShape::with_capacity(np2);
    std::vector<Complex> spectrum(3 * np2);
    std::vector<float> series(3 * np2);
    // The radiation gain is the same 0.6 in every bin, and the vertical component gets a 15 Hz
    // fmax against 25 Hz for the others.
    std::vector<float> radiation(np2 / 2 + 1, 0.6f);
    std::vector<float> factors(20), gain(np2 / 2 + 1);
    std::vector<float> table(20);
    // Twenty points evenly spaced in log frequency from 0.01 Hz to 70 Hz, with the step (ln 70 -
    // ln 0.01) / 19.
    for (std::size_t i = 0; i < table.size(); ++i) table[i] = std::log(0.01f) + i * (std::log(70.0f) - std::log(0.01f)) / 19.0f;
    const std::vector<quillon::input::Layer> vmod = {
        {0.0001, 0.0001, 0.34, 0.001, 0.0013, 1.0f, 1.0f},
        {1.0, 1.0, 4.0, 2.0, 2.3, 100.0f, 50.0f},
        {4.0, 3.0, 5.5, 3.2, 2.6, 300.0f, 150.0f},
        {30.0, 26.0, 6.3, 3.6, 2.8, 600.0f, 300.0f},
    };

    // Each call runs the three components of one ray into consecutive np2 slices of the spectrum
    // and series buffers, reusing the shape, factors and gain already allocated.
    auto one_ray = [&](std::uint64_t seed) {
        DrawSource rng(Pcg::seed(seed));
        const SpectrumPlan& plan = cache.for_length(np2);
        const SourceModel model{0.01f, eps, eta, 0.0f};
        RayPath ray = typical_ray();
        for (std::size_t c = 0; c < 3; ++c) {
            ray.fmax_hz = c == 2 ? 15.0f : 25.0f;
            shape.refresh(plan, model, ray);
            // The shape is refreshed for each component, because the vertical fmax differs from
            // the horizontal one.
            quillon::stoc::stochastic_spectrum(rng, plan, shape, std::span(spectrum).subspan(c * np2, np2));
        }
        quillon::site::site_amplification_factors(vmod, 3, table, factors);
        quillon::site::site_gain_curve(plan.log_frequency_hz, table, factors, gain);
        for (std::size_t c = 0; c < 3; ++c) {
            quillon::site::apply_site_amplification(std::span(spectrum).subspan(c * np2, np2), gain);
        }
        for (std::size_t c = 0; c < 3; ++c) {
            quillon::stoc::radiate_and_invert(std::span(spectrum).subspan(c * np2, np2), radiation,
                                              std::span(series).subspan(c * np2, np2));
        }
    };

    // The first call may allocate the cached plan and its tables. The counter is reset only after
    // it.
    one_ray(1);  // plans the transforms and builds the spectrum plan
    allocations = 0;
    counting = true;
    // The second call uses a new seed, so it draws different noise but must find every buffer and
    // plan already in place.
    one_ray(2);
    counting = false;
    EXPECT_EQ(allocations.load(), 0u);

    for (std::size_t c = 0; c < 3; ++c) {
        double sum = 0.0, energy = 0.0;
        // Before the taper of the last tenth the series carries no DC: compare the sum of the
        // untapered part with the series' overall size.
        for (std::size_t i = 0; i < np2; ++i) energy += double(series[c * np2 + i]) * series[c * np2 + i];
        // The sum runs over the first 90 % of the samples, before the taper, and is compared with
        // the square root of energy times np2, the size of a sum of np2 values of that energy.
        for (std::size_t i = 0; i < np2 - np2 / 10; ++i) sum += series[c * np2 + i];
        ASSERT_GT(energy, 0.0);
        ASSERT_TRUE(std::isfinite(energy));
        EXPECT_LT(std::abs(sum), 1e-3 * std::sqrt(energy * np2)) << c;
    }
}

}  // namespace
