/*
 * Builds what a transform length fixes and chooses that length from a window. LengthTables::create
 * fills the frequency grid, its logarithm, the envelope's time power and the end taper for one
 * even length. LengthTableCache shares those tables between station runs: a lookup under the
 * mutex, a build outside it, then a second lookup before storing. PlanCache sits on top of it for
 * one station: on a length's first request it asks the shared cache and adds the station's path
 * exponent through SpectrumPlan::for_station, then keeps that plan.
 */
#include "quillon/stoc/plan.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "quillon/angles.hpp"
#include "quillon/fft.hpp"
#include "quillon/internal_error.hpp"

namespace quillon::stoc {
namespace {

// trunc'd f32 count to an unsigned length: NaN and negatives give 0, 2^64 and above saturate.
std::size_t saturating_length(float count) {
    // NaN fails every comparison, so this one test turns both NaN and negative counts into 0.
    if (!(count >= 0.0f)) return 0;
    // 2^64 is exact in f32, and converting a value at or above it to a 64-bit size_t would be
    // undefined, so it saturates before the cast.
    if (count >= 18446744073709551616.0f) return std::numeric_limits<std::size_t>::max();
    return static_cast<std::size_t>(count);
}

}  // namespace

float window_exponent(float window_eps, float window_eta) {
    // Worked for eps 0.2, eta 0.05: numerator −0.2·ln 0.05 ≈ 0.5991, denominator (ln 0.2 − 1)·0.2
    // + 1 ≈ 0.4781, so b ≈ 1.253.
    return (std::log(window_eta) * -window_eps) / ((std::log(window_eps) + -1.0f) * window_eps + 1.0f);
}

// ---------------------------------------------------------------- shared tables

std::vector<float> end_taper_factors(std::size_t n) {
    // m truncates, so a series shorter than 10 samples gets no taper, and 1024 samples get 102
    // factors.
    const std::size_t m = n / 10;
    std::vector<float> factors(m);
    if (m == 0) return factors;
    const float step = pi_f32 / static_cast<float>(m);
    // Using i + 1 puts the factor for the first tapered sample just below 1 and gives the last one
    // the angle pi.
    for (std::size_t i = 0; i < m; ++i) factors[i] = (std::cos(static_cast<float>(i + 1) * step) + 1.0f) * 0.5f;
    return factors;
}

LengthTables LengthTables::create(std::size_t np2, float dt, float window_eps, float window_eta) {
    // fold_count = np2/2 + 1 bins from 0 Hz to Nyquist holds only for an even length.
    if (np2 < 2 || np2 % 2 != 0) {
        internal_stop("a spectrum plan needs an even length of at least 2, got " + std::to_string(np2));
    }
    LengthTables tables;
    tables.np2 = np2;
    tables.fold_count = np2 / 2 + 1;
    tables.frequency_hz.resize(tables.fold_count);
    tables.log_frequency_hz.resize(tables.fold_count);
    tables.envelope_power.resize(np2);

    // A product with the reciprocal of np2·dt, not a division by it.
    const float df = 1.0f / (static_cast<float>(np2) * dt);
    // For np2 1024 and dt 0.01 s: df ≈ 0.09766 Hz, 513 bins, and the last is 50 Hz.
    for (std::size_t k = 0; k < tables.fold_count; ++k) {
        const float f = static_cast<float>(k) * df;
        tables.frequency_hz[k] = f;
        tables.log_frequency_hz[k] = std::log(f);  // −inf at 0 Hz
    }
    tables.end_taper = end_taper_factors(np2);
    const float b = window_exponent(window_eps, window_eta);
    for (std::size_t i = 0; i < np2; ++i) {
        // Sample 0 gives 0^b, which is 0 for a positive b.
        tables.envelope_power[i] = std::pow(static_cast<float>(i) * dt, b);
    }
    return tables;
}

std::shared_ptr<const LengthTableCache> LengthTableCache::create(float dt, float window_eps, float window_eta) {
    return std::make_shared<const LengthTableCache>(dt, window_eps, window_eta);
}

const LengthTableCache::Entry* LengthTableCache::find_locked(std::size_t np2) const {
    // The index is a plain scan over the fixed slots; free slots hold no tables and never match.
    for (Entry& entry : entries_) {
        if (entry.tables && entry.tables->np2 == np2) {
            // Every hit takes a new count from uses_, so the smallest last_use marks the least
            // recently used entry.
            entry.last_use = ++uses_;
            return &entry;
        }
    }
    return nullptr;
}

std::shared_ptr<const LengthTables> LengthTableCache::for_length(std::size_t np2) const {
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (const Entry* found = find_locked(np2)) return found->tables;
    }
    // Built without the lock: two runs asking for the same new length may both build it (the
    // same values); the first to come back stores its tables and both use those.
    auto built = std::make_shared<const LengthTables>(LengthTables::create(np2, dt_, window_eps_, window_eta_));
    const std::lock_guard<std::mutex> lock(mutex_);
    // Another run may have stored the same length while this one was building; its tables win, and
    // `built` is dropped.
    if (const Entry* found = find_locked(np2)) return found->tables;
    // A free slot (last_use 0) or else the least recently used entry.
    Entry* slot = &*std::min_element(entries_.begin(), entries_.end(),
                                     [](const Entry& a, const Entry& b) { return a.last_use < b.last_use; });
    slot->tables = std::move(built);
    slot->last_use = ++uses_;
    return slot->tables;
}

// ---------------------------------------------------------------- plans

SpectrumPlan SpectrumPlan::for_station(std::shared_ptr<const LengthTables> tables, float q_exponent) {
    SpectrumPlan plan;
    plan.np2 = tables->np2;
    plan.fold_count = tables->fold_count;
    plan.frequency_hz = tables->frequency_hz;
    plan.log_frequency_hz = tables->log_frequency_hz;
    plan.envelope_power = tables->envelope_power;
    plan.path_exponent.resize(plan.fold_count);
    const float path_power = 1.0f - q_exponent;
    for (std::size_t k = 0; k < plan.fold_count; ++k) {
        // Bin 0 has f = 0, so its entry is 0 when 1 − q_exponent is positive and 1 when it is
        // zero.
        plan.path_exponent[k] = std::pow(plan.frequency_hz[k], path_power);
    }
    // Moving the handle leaves the tables where they are, so the spans taken above stay valid as
    // long as the plan holds them.
    plan.tables = std::move(tables);
    return plan;
}

SpectrumPlan SpectrumPlan::create(std::size_t np2, float dt, float q_exponent, float window_eps, float window_eta) {
    return for_station(std::make_shared<const LengthTables>(LengthTables::create(np2, dt, window_eps, window_eta)),
                       q_exponent);
}

std::size_t SpectrumPlan::length_for(float window_s, float dt) {
    // A 5 s window at dt 0.01 s gives trunc(10/0.01) = 1000 samples, and good_length(1000) is
    // 1024.
    const float samples = std::trunc((window_s + window_s) / dt);
    return fft::good_length(saturating_length(samples));
}

std::size_t SpectrumPlan::length_for_arrival(float window_s, float dt, std::int32_t start_sample, std::size_t ndata) {
    const std::size_t full = length_for(window_s, dt);
    // Record samples from the arrival's first sample (at least sample 1) to the end.
    std::int64_t landing = 0;
    // Samples from start_sample (clamped to at least 1) through ndata, both counted. For ndata
    // 3000 and start 2500, landing is 501, room is good_length(1002) = 1024, and the result is the
    // smaller of that and the full length.
    if (ndata > static_cast<std::size_t>(std::numeric_limits<std::int64_t>::max()) ||
        __builtin_sub_overflow(static_cast<std::int64_t>(ndata), std::int64_t{std::max(start_sample, 1)}, &landing) ||
        __builtin_add_overflow(landing, std::int64_t{1}, &landing)) {
        internal_stop("the record samples left for an arrival overflowed 64-bit arithmetic");
    }
    // A start past the end of the record leaves landing at 0 or below; clamping it to 1 makes room
    // good_length(2) = 2.
    const auto at_least = static_cast<std::size_t>(std::max<std::int64_t>(landing, 1));
    const std::size_t room = fft::good_length(2 * at_least);
    return std::min(full, room);
}

PlanCache PlanCache::create(std::shared_ptr<const LengthTableCache> shared, float q_exponent) {
    return PlanCache(std::move(shared), q_exponent);
}

const SpectrumPlan& PlanCache::for_length(std::size_t np2) {
    // Plans are never erased, and nodes of an unordered_map stay put through rehashing, so the
    // references returned stay valid.
    auto found = plans_.find(np2);
    if (found == plans_.end()) {
        found = plans_.emplace(np2, SpectrumPlan::for_station(shared_->for_length(np2), q_exponent_)).first;
    }
    return found->second;
}

}  // namespace quillon::stoc
