// Spectrum plans: what a transform length fixes for every series synthesised on it.
//
// A plan has two parts. The frequency grid, its logarithm and the time power of the envelope
// depend only on the length and on constants of the simulator (sample interval, window
// fractions): they are LengthTables, built once per length and shared by every station run of
// a simulator through its LengthTableCache. The frequency power of the path attenuation
// depends on the station's frequency exponent too: each station run builds it per length in
// its own PlanCache, next to a shared handle on the length's tables.
//
// Threads: LengthTables are immutable once built. The LengthTableCache is the only state
// shared between station runs; one mutex guards its index, taken once per new length per
// station run and never in the per-pair loop. It keeps the most recently used lengths only;
// tables are handed out as shared handles, so an evicted entry lives on as long as a run holds
// it. A PlanCache belongs to one station run and one thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <unordered_map>
#include <vector>

namespace quillon::stoc {

// Shape exponent b of the time envelope t^b·e^(−ct), fixed by the fraction of the window at
// which it peaks (eps) and the fraction of the peak left at the window's end (eta):
// b = (−eps·ln eta) / ((ln eps − 1)·eps + 1). About 1.25 for 0.2 and 0.05.
float window_exponent(float window_eps, float window_eta);

// The factors of the half-cosine taper over the last m = n/10 samples of a series of n:
// (cos((i + 1)·(pi/m)) + 1)·0.5 for i < m, reaching 0 at the last sample.
std::vector<float> end_taper_factors(std::size_t n);

// The station-independent tables of one transform length.
struct LengthTables {
    std::size_t np2 = 0;         // transform length, even, >= 2
    std::size_t fold_count = 0;  // np2/2 + 1 bins from 0 Hz to Nyquist
    std::vector<float> frequency_hz;      // fold_count: k·df, df = 1/(np2·dt)
    std::vector<float> log_frequency_hz;  // fold_count: ln f, −inf at 0 Hz
    std::vector<float> envelope_power;    // np2: (i·dt)^b
    std::vector<float> end_taper;         // np2/10: the half-cosine factors of the last tenth

    // An odd np2 or one below 2 is an internal stop.
    static LengthTables create(std::size_t np2, float dt, float window_eps, float window_eta);
};

// The LengthTables of one simulator's recently used lengths, shared by all its station runs.
class LengthTableCache {
public:
    // Lengths kept at once: a station run uses a handful, neighbouring stations mostly the same.
    static constexpr std::size_t capacity = 32;

    static std::shared_ptr<const LengthTableCache> create(float dt, float window_eps, float window_eta);

    // The tables of length np2, built on first request (outside the lock, so other lengths stay
    // available meanwhile) and kept while among the `capacity` most recently used.
    std::shared_ptr<const LengthTables> for_length(std::size_t np2) const;

    LengthTableCache(float dt, float window_eps, float window_eta)
        : dt_(dt), window_eps_(window_eps), window_eta_(window_eta) {}
    LengthTableCache(const LengthTableCache&) = delete;
    LengthTableCache& operator=(const LengthTableCache&) = delete;

private:
    struct Entry {
        std::shared_ptr<const LengthTables> tables;  // empty: a free slot
        std::uint64_t last_use = 0;
    };
    // The entry of np2, or nullptr; refreshes its last use. Called with the lock held.
    const Entry* find_locked(std::size_t np2) const;

    const float dt_;
    const float window_eps_;
    const float window_eta_;
    mutable std::mutex mutex_;
    mutable std::array<Entry, capacity> entries_;
    mutable std::uint64_t uses_ = 0;
};

// One transform length's plan for one station: the shared tables and the station's path power.
// Immutable once built; copies share the tables.
struct SpectrumPlan {
    std::size_t np2 = 0;
    std::size_t fold_count = 0;
    std::span<const float> frequency_hz;      // of `tables`
    std::span<const float> log_frequency_hz;  // of `tables`
    std::span<const float> envelope_power;    // of `tables`
    std::vector<float> path_exponent;         // fold_count: f^(1 − q_exponent)
    std::shared_ptr<const LengthTables> tables;

    // The station's plan over shared tables.
    static SpectrumPlan for_station(std::shared_ptr<const LengthTables> tables, float q_exponent);
    // A plan with tables of its own.
    static SpectrumPlan create(std::size_t np2, float dt, float q_exponent, float window_eps, float window_eta);

    // good_length of trunc(2·window_s/dt): the transform spans at least twice the window.
    static std::size_t length_for(float window_s, float dt);
    // length_for, but no longer than good_length(2·(record samples from start_sample to the
    // end of the record)), so arrivals near the end of the record use shorter transforms.
    static std::size_t length_for_arrival(float window_s, float dt, std::int32_t start_sample, std::size_t ndata);
};

// The plans of one station run, keyed by length. References handed out stay valid for the
// cache's life (the map's nodes never move and plans are never rebuilt or removed).
class PlanCache {
public:
    static PlanCache create(std::shared_ptr<const LengthTableCache> shared, float q_exponent);
    const SpectrumPlan& for_length(std::size_t np2);
    std::size_t size() const { return plans_.size(); }  // distinct lengths requested

private:
    PlanCache(std::shared_ptr<const LengthTableCache> shared, float q_exponent)
        : shared_(std::move(shared)), q_exponent_(q_exponent) {}

    std::unordered_map<std::size_t, SpectrumPlan> plans_;
    std::shared_ptr<const LengthTableCache> shared_;
    float q_exponent_;
};

}  // namespace quillon::stoc
