// The station run on a whole scenario (the bundled example by default) and on the same
// stations and crust with one fault of 20 x 20 subfaults, each against the bare transforms it
// contains and against itself on two threads.
//
// Reads the text export of bench/export_scenario.py, builds the engine's records the way the
// Python classes do, and measures in one run, in interleaved rounds so that the machine's
// load shifts touch every figure alike:
//   * every station on one worker thread;
//   * every station on two worker threads sharing the simulator, each thread taking whole
//     station runs from a common queue;
//   * the six transforms (three forward, three inverse) of every synthesised (subfault, ray)
//     pair, at the pair's transform length, replayed in the pass's order; and, as figures
//     only, the same pairs with real-to-complex transforms and with measured plans, which
//     would change the records' last bits.
// The transform lengths are reconstructed from the pass's public pieces and checked against
// the census (pair count and summed lengths) before anything is timed, and every record of
// every timed run is compared bit for bit with the first run of its station.
//
//   make bench
//   bench_station_run [SCENARIO.txt] [--rounds N]   (default: the export next to the binary)
//   bench_station_run [SCENARIO.txt] --once         every station once, nothing timed: a fixed
//                                                   workload for instruction-count profilers
//   bench_station_run [SCENARIO.txt] --digest       every station once, and a 64-bit digest of
//                                                   each scenario's records: equal digests from
//                                                   two builds mean bit-identical records
#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <functional>
#include <span>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_map>
#include <variant>
#include <vector>

#include <fftw3.h>

#include "quillon/config.hpp"
#include "quillon/fft.hpp"
#include "quillon/geom.hpp"
#include "quillon/input.hpp"
#include "quillon/rng/seeds.hpp"
#include "quillon/sim.hpp"
#include "quillon/sim/pass.hpp"
#include "quillon/sim/records.hpp"
#include "quillon/sim/run.hpp"
#include "quillon/lane_math.hpp"
#include "quillon/radiation.hpp"
#include "quillon/site.hpp"
#include "quillon/stoc.hpp"
#include "scenario_file.hpp"

#ifndef BRANTLE_BENCH_SCENARIO
#define BRANTLE_BENCH_SCENARIO "example_scenario.txt"
#endif

namespace {

using namespace quillon;
using namespace bench_scenario;
using Clock = std::chrono::steady_clock;

// ---------------------------------------------------------------- transform lengths of the pairs

// The transform length of every (subfault, ray) pair the station run synthesises, in the
// order of the pass: segments, then subfaults along strike (outer) and down dip (inner), then
// ray types. Same seeds, same skips as the pass.
std::vector<std::size_t> synthesised_lengths(const sim::Simulator& simulator, const StationEntry& entry) {
    const sim::RunScalars& run = simulator.run;
    auto [deviates, rng] = sim::seed_and_predraw(entry.seed, run.conical_sample_count);
    const sim::RunContext ctx{simulator.vmod,     simulator.rupture,         run,
                              simulator.rayset,   deviates,                  simulator.siteamp_log_freq,
                              entry.station.kappa_s, entry.seed};
    const geom::GeoPoint station_point{entry.station.latitude, entry.station.longitude};
    const auto ndata_i32 = static_cast<std::int32_t>(run.ndata);
    state::RayState ray_state;
    std::vector<std::size_t> lengths;

    for (std::size_t index = 0; index < simulator.slip.segments.size(); ++index) {
        const input::Segment& segment = simulator.slip.segments[index];
        const geom::SubfaultGeometry geom = geom::subfault_geometry(sim::fault_plane(segment), station_point);
        const sim::WindowPass windows =
            simulator.time_window_pass(segment, geom, simulator.angles[index], simulator.strengths[index]);
        const sim::SegmentPass pass{segment, geom, windows, simulator.angles[index], simulator.weights[index],
                                    simulator.strengths[index], index};
        for (std::size_t i = 1; i <= segment.along_strike_count; ++i) {
            for (std::size_t j = 1; j <= segment.down_dip_count; ++j) {
                const std::uint64_t subfault_seed = rng::substream_seed(entry.seed, index, segment.grid_index(i, j));
                rng::DrawSource subfault_rng = rng.respawn(subfault_seed);
                const auto source = sim::SubfaultSource::gather(subfault_rng, pass, i, j, ctx);
                if (!source || source->earliest_start_sample(run, ctx.rayset) > ndata_i32) continue;
                for (const config::RayType ray_type : ctx.rayset) {
                    const sim::TracedRay ray = sim::trace_ray(ray_state, *source, ray_type, ctx);
                    const sim::Arrival arrival = sim::arrival_time_and_angles(ray, *source, pass.angles, run);
                    if (arrival.start_sample > ndata_i32) continue;
                    const std::size_t np2 =
                        stoc::SpectrumPlan::length_for_arrival(source->window_s, run.dt, arrival.start_sample, run.ndata);
                    if (!arrival.placement(np2, run.ndata)) continue;
                    lengths.push_back(np2);
                }
            }
        }
    }
    return lengths;
}

// ---------------------------------------------------------------- roles of a pair

// One synthesised pair as the pass sees it: everything its steps take.
struct PairCase {
    std::size_t np2;
    sim::SubfaultSource source;
    sim::TracedRay ray;
    sim::Arrival arrival;
    std::uint64_t ray_seed;
};

// Every synthesised pair of one station, in the pass's order (as synthesised_lengths).
std::vector<PairCase> synthesised_pairs(const sim::Simulator& simulator, const StationEntry& entry) {
    const sim::RunScalars& run = simulator.run;
    auto [deviates, rng] = sim::seed_and_predraw(entry.seed, run.conical_sample_count);
    const sim::RunContext ctx{simulator.vmod,     simulator.rupture,         run,
                              simulator.rayset,   deviates,                  simulator.siteamp_log_freq,
                              entry.station.kappa_s, entry.seed};
    const geom::GeoPoint station_point{entry.station.latitude, entry.station.longitude};
    const auto ndata_i32 = static_cast<std::int32_t>(run.ndata);
    state::RayState ray_state;
    std::vector<PairCase> pairs;
    for (std::size_t index = 0; index < simulator.slip.segments.size(); ++index) {
        const input::Segment& segment = simulator.slip.segments[index];
        const geom::SubfaultGeometry geom = geom::subfault_geometry(sim::fault_plane(segment), station_point);
        const sim::WindowPass windows =
            simulator.time_window_pass(segment, geom, simulator.angles[index], simulator.strengths[index]);
        const sim::SegmentPass pass{segment, geom, windows, simulator.angles[index], simulator.weights[index],
                                    simulator.strengths[index], index};
        for (std::size_t i = 1; i <= segment.along_strike_count; ++i) {
            for (std::size_t j = 1; j <= segment.down_dip_count; ++j) {
                const std::uint64_t subfault_seed = rng::substream_seed(entry.seed, index, segment.grid_index(i, j));
                rng::DrawSource subfault_rng = rng.respawn(subfault_seed);
                const auto source = sim::SubfaultSource::gather(subfault_rng, pass, i, j, ctx);
                if (!source || source->earliest_start_sample(run, ctx.rayset) > ndata_i32) continue;
                for (std::size_t r = 0; r < ctx.rayset.size(); ++r) {
                    const sim::TracedRay ray = sim::trace_ray(ray_state, *source, ctx.rayset[r], ctx);
                    const sim::Arrival arrival = sim::arrival_time_and_angles(ray, *source, pass.angles, run);
                    if (arrival.start_sample > ndata_i32) continue;
                    const std::size_t np2 =
                        stoc::SpectrumPlan::length_for_arrival(source->window_s, run.dt, arrival.start_sample, run.ndata);
                    if (!arrival.placement(np2, run.ndata)) continue;
                    pairs.push_back(PairCase{np2, *source, ray, arrival, rng::ray_stream_seed(subfault_seed, r)});
                }
            }
        }
    }
    return pairs;
}

double thread_cpu_s();

// CPU seconds spent in each role of the pairs of every station, the roles replayed one after
// another with the pass's own functions on the pass's own inputs (what a profile would charge
// to each; the bare transforms are timed apart and taken out of the windowing and inversion).
struct RoleSeconds {
    double normals = 0, trend = 0, trig = 0, radiation = 0, shaping = 0, window_forward = 0, inverse_taper = 0;
};

RoleSeconds replay_roles(const sim::Simulator& simulator, const Scenario& scenario,
                         const std::vector<std::vector<PairCase>>& pairs) {
    // CPU time of the thread: the machine is shared, and a role should not be charged for the
    // time another process had the core.
    struct Clock {
        static double now() { return thread_cpu_s(); }
    };
    auto since = [](double t0) { return thread_cpu_s() - t0; };
    const sim::RunScalars& run = simulator.run;
    RoleSeconds seconds;
    for (std::size_t s = 0; s < scenario.stations.size(); ++s) {
        const StationEntry& entry = scenario.stations[s];
        auto [deviates, station_rng] = sim::seed_and_predraw(entry.seed, run.conical_sample_count);
        stoc::PlanCache plans = stoc::PlanCache::create(simulator.spectrum_tables, entry.station.q_exponent);
        const stoc::SourceModel model{run.dt, run.window_peak_fraction, run.window_end_fraction, entry.station.kappa_s};
        std::size_t np2_max = 0;
        for (const PairCase& pair : pairs[s]) np2_max = std::max(np2_max, pair.np2);
        stoc::SpectrumShape shape = stoc::SpectrumShape::with_capacity(np2_max);
        std::vector<float> noise(3 * np2_max), series(np2_max), radiation(3 * (np2_max / 2 + 1));
        std::vector<std::complex<float>> spectra(3 * np2_max);
        std::vector<float> factors(run.site_table_len), gain(np2_max / 2 + 1);
        std::vector<float> angles(11 * run.conical_sample_count), sines(angles.size()), cosines(angles.size());
        for (std::size_t k = 0; k < angles.size(); ++k) angles[k] = 0.5f + 0.25f * static_cast<float>(k % 17);
        std::vector<radiation::ConicalAzimuths> azimuths;
        for (const auto& angle : simulator.angles)
            azimuths.push_back(radiation::ConicalAzimuths::of(deviates.radv_uniform_b, angle.strike_rad,
                                                              run.conical_sample_count));
        for (const PairCase& pair : pairs[s]) {
            const stoc::SpectrumPlan& plan = plans.for_length(pair.np2);
            const std::size_t n = pair.np2, fold = plan.fold_count;
            rng::DrawSource ray_rng = station_rng.respawn(pair.ray_seed);
            auto t0 = Clock::now();
            for (std::size_t c = 0; c < 3; ++c) ray_rng.fill_normal(std::span(noise).subspan(c * np2_max, n));
            seconds.normals += since(t0);
            t0 = Clock::now();
            const auto trends = fft::quadratic_trends(run.dt, std::span(noise).first(n),
                                                      std::span(noise).subspan(np2_max, n),
                                                      std::span(noise).subspan(2 * np2_max, n));
            seconds.trend += since(t0);
            // The sines, cosines and arc cosines of the three conical averages alone.
            t0 = Clock::now();
            lane_math::sin_cos(angles.data(), angles.size(), sines.data(), cosines.data());
            lane_math::arc_cos(sines.data(), run.conical_sample_count, cosines.data());
            seconds.trig += since(t0);
            t0 = Clock::now();
            for (const sim::Component c : sim::components) {
                const std::span<float> gains = std::span(radiation).subspan(sim::row(c) * fold, fold);
                if (c == sim::Component::Vertical) {
                    std::size_t segment = 0;
                    while (segment + 1 < simulator.angles.size() &&
                           simulator.angles[segment].strike_rad != pair.arrival.angles.strike_rad)
                        ++segment;
                    radiation::vertical_radiation_spectrum(pair.arrival.angles, plan.frequency_hz,
                                                           deviates.radv_uniform_a, azimuths[segment],
                                                           run.conical_sample_count, gains);
                } else {
                    radiation::horizontal_radiation_spectrum(ray_rng, pair.arrival.angles, plan.frequency_hz,
                                                             std::get<sim::HorizontalRadiation>(sim::radiation_mode(c)).azimuth_offset_deg,
                                                             run.conical_sample_count, gains);
                }
            }
            seconds.radiation += since(t0);
            site::site_amplification_factors(simulator.vmod, pair.source.layer, simulator.siteamp_log_freq, factors);
            site::site_gain_curve(plan.log_frequency_hz, simulator.siteamp_log_freq, factors, std::span(gain).first(fold));
            const stoc::RayPath path{pair.ray.path_length_km, pair.source.window_s, pair.source.shear_velocity_km_s,
                                     pair.source.density_g_cm3, pair.source.corner_frequency_hz,
                                     pair.source.strength.subevent_moment, pair.source.strength.moment_scale,
                                     run.fmax_hz, pair.ray.qbar};
            t0 = Clock::now();
            shape.refresh(plan, model, path);
            double shaping = since(t0);
            t0 = Clock::now();
            for (std::size_t c = 0; c < 3; ++c)
                stoc::windowed_noise_transform(plan, shape, std::span(noise).subspan(c * np2_max, n), trends[c],
                                               std::span(spectra).subspan(c * np2_max, n));
            seconds.window_forward += since(t0);
            t0 = Clock::now();
            const auto scales = stoc::normalisation_scales(fold, shape.dt, std::span(spectra).first(n),
                                                           std::span(spectra).subspan(np2_max, n),
                                                           std::span(spectra).subspan(2 * np2_max, n));
            shaping += since(t0);
            for (std::size_t c = 0; c < 3; ++c) {
                t0 = Clock::now();
                stoc::shape_amplify_radiate(std::span(spectra).subspan(c * np2_max, n), shape, scales[c],
                                            std::span(gain).first(fold), std::span(radiation).subspan(c * fold, fold));
                shaping += since(t0);
                t0 = Clock::now();
                stoc::invert_to_series(plan, std::span(spectra).subspan(c * np2_max, n), std::span(series).first(n));
                seconds.inverse_taper += since(t0);
            }
            seconds.shaping += shaping;
        }
    }
    return seconds;
}

// ---------------------------------------------------------------- timing

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// CPU time of the calling thread: it stops while another process has the core, so the CPU
// time per station tells contention inside the engine apart from cores taken by others.
double thread_cpu_s() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + 1e-9 * static_cast<double>(now.tv_nsec);
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : 0.5 * (values[n / 2 - 1] + values[n / 2]);
}

// Persistent worker threads, so that every timed round runs on threads whose transform plans
// already exist (the engine keeps them per thread). A round hands out jobs from one queue to
// the first `active` workers and returns its wall time.
class Workers {
public:
    explicit Workers(std::size_t count) : start_(static_cast<std::ptrdiff_t>(count + 1)),
                                          done_(static_cast<std::ptrdiff_t>(count + 1)) {
        cpu_s_.assign(count, 0.0);
        for (std::size_t w = 0; w < count; ++w) threads_.emplace_back([this, w] { loop(w); });
    }
    ~Workers() {
        quit_ = true;
        start_.arrive_and_wait();
        for (auto& thread : threads_) thread.join();
    }

    struct Timing {
        double wall_s;  // from handing out the first job to the last worker's finish
        double cpu_s;   // CPU time of the active workers over the same span, summed
    };

    Timing round(std::size_t active, std::size_t job_count, const std::function<void(std::size_t)>& job) {
        active_ = std::min(active, threads_.size());
        job_count_ = job_count;
        job_ = &job;
        next_.store(0);
        for (auto& cpu : cpu_s_) cpu = 0.0;
        const Clock::time_point t0 = Clock::now();
        start_.arrive_and_wait();
        done_.arrive_and_wait();
        const double wall_s = seconds_since(t0);
        double cpu_s = 0.0;
        for (double cpu : cpu_s_) cpu_s += cpu;
        return {wall_s, cpu_s};
    }

private:
    void loop(std::size_t w) {
        for (;;) {
            start_.arrive_and_wait();
            if (quit_) return;
            if (w < active_) {
                const double cpu0 = thread_cpu_s();
                for (std::size_t k; (k = next_.fetch_add(1)) < job_count_;) (*job_)(k);
                cpu_s_[w] = thread_cpu_s() - cpu0;
            }
            done_.arrive_and_wait();
        }
    }

    std::barrier<> start_;
    std::barrier<> done_;
    std::vector<std::thread> threads_;
    std::vector<double> cpu_s_;  // per worker, written by that worker only
    std::atomic<std::size_t> next_{0};
    std::size_t active_ = 0;
    std::size_t job_count_ = 0;
    const std::function<void(std::size_t)>* job_ = nullptr;
    bool quit_ = false;
};

struct Options {
    std::string scenario = BRANTLE_BENCH_SCENARIO;
    int rounds = 7;
    bool once = false;
    bool digest = false;
};

Options parse(int argc, char** argv) {
    Options options;
    for (int k = 1; k < argc; ++k) {
        const std::string arg = argv[k];
        if (arg == "--rounds" && k + 1 < argc) {
            options.rounds = std::max(1, std::atoi(argv[++k]));
        } else if (arg == "--once") {
            options.once = true;
        } else if (arg == "--digest") {
            options.once = true;
            options.digest = true;
        } else if (!arg.empty() && arg[0] != '-') {
            options.scenario = arg;
        } else {
            throw std::runtime_error("usage: bench_station_run [SCENARIO.txt] [--rounds N | --once | --digest]");
        }
    }
    return options;
}

// ---------------------------------------------------------------- transforms other than the engine's

// The same pairs' transforms as the engine does not do them, with FFTW plans of this file's
// own: real-to-complex forward and complex-to-real inverse (the spectra are Hermitian, so half
// the work), and complex transforms planned by measurement (what a fixed wisdom file made on
// this machine would select). Either would change the records' last bits: figures only.
class OtherTransforms {
public:
    OtherTransforms(const std::vector<std::size_t>& lengths, std::size_t longest) {
        real_ = fftwf_alloc_real(2 * (longest / 2 + 1));
        complex_ = fftwf_alloc_complex(longest);
        for (std::size_t n : lengths) {
            if (plans_.count(n)) continue;
            const int size = static_cast<int>(n);
            auto* half = reinterpret_cast<fftwf_complex*>(real_);
            Plans p;
            p.r2c = fftwf_plan_dft_r2c_1d(size, real_, half, FFTW_ESTIMATE);
            p.c2r = fftwf_plan_dft_c2r_1d(size, half, real_, FFTW_ESTIMATE);
            p.measured_forward = fftwf_plan_dft_1d(size, complex_, complex_, FFTW_FORWARD, FFTW_MEASURE);
            p.measured_inverse = fftwf_plan_dft_1d(size, complex_, complex_, FFTW_BACKWARD, FFTW_MEASURE);
            plans_.emplace(n, p);
        }
    }
    ~OtherTransforms() {
        for (auto& [n, p] : plans_) {
            for (fftwf_plan plan : {p.r2c, p.c2r, p.measured_forward, p.measured_inverse}) fftwf_destroy_plan(plan);
        }
        fftwf_free(real_);
        fftwf_free(complex_);
    }
    OtherTransforms(const OtherTransforms&) = delete;
    OtherTransforms& operator=(const OtherTransforms&) = delete;

    // Seconds for three r2c and three c2r transforms of every pair, in place in rows as the pass keeps them.
    double real_seconds(const std::vector<std::size_t>& lengths, const std::vector<std::complex<float>>& noise) {
        double total = 0.0;
        for (std::size_t n : lengths) {
            const Plans& p = plans_.at(n);
            auto* half = reinterpret_cast<fftwf_complex*>(real_);
            double pair_s = 0.0;
            for (int c = 0; c < 3; ++c) {
                for (std::size_t i = 0; i < n; ++i) real_[i] = noise[i].real();
                const Clock::time_point t0 = Clock::now();
                fftwf_execute_dft_r2c(p.r2c, real_, half);
                fftwf_execute_dft_c2r(p.c2r, half, real_);
                pair_s += seconds_since(t0);
            }
            total += pair_s;
        }
        return total;
    }
    // Seconds for three forward and three inverse measured complex transforms of every pair.
    double measured_seconds(const std::vector<std::size_t>& lengths, const std::vector<std::complex<float>>& noise) {
        double total = 0.0;
        for (std::size_t n : lengths) {
            const Plans& p = plans_.at(n);
            double pair_s = 0.0;
            for (int c = 0; c < 3; ++c) {
                std::copy_n(noise.begin(), n, reinterpret_cast<std::complex<float>*>(complex_));
                const Clock::time_point t0 = Clock::now();
                fftwf_execute_dft(p.measured_forward, complex_, complex_);
                fftwf_execute_dft(p.measured_inverse, complex_, complex_);
                pair_s += seconds_since(t0);
            }
            total += pair_s;
        }
        return total;
    }

private:
    struct Plans {
        fftwf_plan r2c, c2r, measured_forward, measured_inverse;
    };
    std::unordered_map<std::size_t, Plans> plans_;
    float* real_ = nullptr;
    fftwf_complex* complex_ = nullptr;
};

// ---------------------------------------------------------------- one scenario

int measure(const Scenario& scenario, const std::string& label, int rounds) {
    const sim::Simulator simulator = make_simulator(scenario);
    const std::size_t station_count = scenario.stations.size();
    std::size_t subfault_count = 0;
    for (const input::Segment& segment : simulator.slip.segments) subfault_count += segment.subfault_total();
    std::printf("station run, %s: %zu stations, %zu segments of %zu subfaults, %zu ray types, %zu samples per record\n",
                label.c_str(), station_count, simulator.slip.segments.size(), subfault_count, simulator.rayset.size(),
                simulator.ndata());

    // Reference records and accounts; the lengths of every synthesised pair, checked against
    // the census.
    std::vector<sim::Simulation> reference;
    std::vector<std::vector<PairCase>> pairs;  // every station's, for the replay of roles
    std::vector<std::size_t> lengths;  // every station's pairs, station after station
    std::size_t pairs_total = 0;
    for (const StationEntry& entry : scenario.stations) {
        reference.push_back(simulator.run_station(entry.station, entry.seed));
        const sim::Census& census = reference.back().census;
        const std::vector<std::size_t> own = synthesised_lengths(simulator, entry);
        const std::size_t synthesised = census.pairs_attempted - census.pairs_outside_record;
        std::size_t summed = 0;
        for (std::size_t n : own) summed += n;
        if (own.size() != synthesised || summed != census.samples_computed) {
            std::fprintf(stderr,
                         "station %s: reconstructed %zu pairs of %zu samples, the census says %zu pairs of %zu\n",
                         entry.name.c_str(), own.size(), summed, synthesised, census.samples_computed);
            return 1;
        }
        pairs_total += synthesised;
        lengths.insert(lengths.end(), own.begin(), own.end());
        pairs.push_back(synthesised_pairs(simulator, entry));
    }
    if (pairs_total == 0) {
        std::fprintf(stderr, "no station synthesises any pair: nothing to measure\n");
        return 1;
    }
    std::vector<std::size_t> distinct = lengths;
    std::sort(distinct.begin(), distinct.end());
    distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
    double mean_length = 0.0;
    for (std::size_t n : lengths) mean_length += static_cast<double>(n);
    mean_length /= static_cast<double>(lengths.size());
    std::printf("pairs synthesised: %zu (%.1f per station); %zu transform lengths from %zu to %zu, mean %.0f\n",
                pairs_total, static_cast<double>(pairs_total) / static_cast<double>(station_count), distinct.size(),
                distinct.front(), distinct.back(), mean_length);
    const std::size_t longest = distinct.back();

    Workers workers(2);

    // Engine rounds: every station `repeats` times, jobs interleaved so that both threads see
    // the same mix of near and far stations. Every record is compared with the reference.
    std::atomic<std::size_t> mismatches{0};
    auto station_job = [&](std::size_t k) {
        const std::size_t s = k % station_count;
        const StationEntry& entry = scenario.stations[s];
        const sim::Simulation result = simulator.run_station(entry.station, entry.seed);
        if (result.acc.size() != reference[s].acc.size() ||
            std::memcmp(result.acc.data(), reference[s].acc.data(), result.acc.size() * sizeof(float)) != 0)
            mismatches.fetch_add(1);
    };
    const std::function<void(std::size_t)> engine_job = station_job;

    // Bare transforms: per pair, three rows of its length, a whole number of 64-byte lines
    // apart in one allocation as in the pass, are refilled with the same noise, then forward x3
    // and inverse x3 are timed. The refill is outside the clock and leaves the rows in cache,
    // as the pass leaves its freshly written spectra. Rows start on a 64-byte boundary, or
    // `offset_bytes` past one: 16 puts them where a plain vector's rows often land, aligned
    // enough for the direct path but not for whole AVX lines.
    std::vector<std::complex<float>> noise(longest);
    {
        rng::DrawSource draws = rng::DrawSource::for_station(12345);
        for (auto& value : noise) value = {draws.normal(), 0.0f};
    }
    constexpr std::size_t per_line = 64 / sizeof(std::complex<float>);
    const std::size_t stride = (longest + per_line - 1) / per_line * per_line;
    std::vector<std::complex<float>> memory(3 * stride + 2 * per_line);
    double fft_cpu_seconds = 0.0;  // of the last timing with rows on a line boundary
    RoleSeconds roles;             // of the last replay
    auto time_transforms = [&](std::size_t offset_bytes) {
        void* start = memory.data();
        std::size_t room = memory.size() * sizeof(std::complex<float>);
        std::align(64, 64, start, room);
        auto* rows = reinterpret_cast<std::complex<float>*>(static_cast<char*>(start) + offset_bytes);
        double total = 0.0;
        double cpu_total = 0.0;
        for (std::size_t n : lengths) {
            for (std::size_t c = 0; c < 3; ++c) std::copy_n(noise.begin(), n, rows + c * stride);
            const double cpu0 = thread_cpu_s();
            const Clock::time_point t0 = Clock::now();
            for (std::size_t c = 0; c < 3; ++c) fft::forward(std::span(rows + c * stride, n));
            for (std::size_t c = 0; c < 3; ++c) fft::inverse(std::span(rows + c * stride, n));
            total += seconds_since(t0);
            cpu_total += thread_cpu_s() - cpu0;
        }
        if (offset_bytes == 0) fft_cpu_seconds = cpu_total;
        return total;
    };
    std::unique_ptr<OtherTransforms> other;  // planned on the worker that times them
    double fft_seconds = 0.0, fft_offset_seconds = 0.0, real_seconds = 0.0, measured_seconds = 0.0;
    const std::function<void(std::size_t)> fft_job = [&](std::size_t) {
        if (!other) other = std::make_unique<OtherTransforms>(lengths, longest);
        fft_seconds = time_transforms(0);
        fft_offset_seconds = time_transforms(16);
        real_seconds = other->real_seconds(lengths, noise);
        measured_seconds = other->measured_seconds(lengths, noise);
        roles = replay_roles(simulator, scenario, pairs);
    };

    // Warm-up: both workers plan their transforms and fault in their memory.
    workers.round(2, 2 * station_count, engine_job);
    workers.round(1, 1, fft_job);

    // Size the engine rounds to about a second on one thread (at least one pass over the stations).
    const double one_pass_s = workers.round(1, station_count, engine_job).wall_s;
    const std::size_t repeats = std::max<std::size_t>(1, static_cast<std::size_t>(1.0 / std::max(one_pass_s, 1e-6)));
    const std::size_t jobs = repeats * station_count;
    std::printf("rounds: %d, each %zu station runs on 1 thread, the same on 2 threads, and the bare transforms of "
                "every station's pairs\n\n",
                rounds, jobs);

    std::vector<double> one_thread_s, two_threads_s, fft_s, fft_offset_s, real_s, measured_s;
    std::vector<double> one_thread_cpu_s, fft_cpu_s;
    std::vector<RoleSeconds> role_s;
    std::vector<double> speedup, cpu_growth, on_core;
    for (int r = 0; r < rounds; ++r) {
        const Workers::Timing one = workers.round(1, jobs, engine_job);
        const Workers::Timing two = workers.round(2, jobs, engine_job);
        workers.round(1, 1, fft_job);
        one_thread_s.push_back(one.wall_s);
        one_thread_cpu_s.push_back(one.cpu_s);
        fft_cpu_s.push_back(fft_cpu_seconds);
        role_s.push_back(roles);
        two_threads_s.push_back(two.wall_s);
        fft_s.push_back(fft_seconds);
        fft_offset_s.push_back(fft_offset_seconds);
        real_s.push_back(real_seconds);
        measured_s.push_back(measured_seconds);
        speedup.push_back(one.wall_s / two.wall_s);
        cpu_growth.push_back(two.cpu_s / one.cpu_s);
        on_core.push_back(two.cpu_s / (2.0 * two.wall_s));
    }

    const double pairs_per_round = static_cast<double>(pairs_total) * static_cast<double>(repeats);
    const double us_per_pair = median(one_thread_s) / pairs_per_round * 1e6;
    auto per_pair_us = [&](const std::vector<double>& seconds) {
        return median(seconds) / static_cast<double>(pairs_total) * 1e6;
    };
    const double fft_us_per_pair = per_pair_us(fft_s);
    const double fft_offset_us_per_pair = per_pair_us(fft_offset_s);
    const double real_us_per_pair = per_pair_us(real_s);
    const double measured_us_per_pair = per_pair_us(measured_s);
    auto spread = [](const std::vector<double>& v) {
        const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
        return (*hi - *lo) / median(v) * 100.0;
    };
    std::printf("  %-44s %9.4f   (rounds spread %.0f%%)\n", "seconds per station, 1 thread",
                median(one_thread_s) / static_cast<double>(jobs), spread(one_thread_s));
    std::printf("  %-44s %9.1f\n", "us per (subfault, ray) pair", us_per_pair);
    std::printf("  %-44s %9.1f   (rounds spread %.0f%%)\n", "bare FFT us per pair, 3 forward + 3 inverse",
                fft_us_per_pair, spread(fft_s));
    std::printf("  %-44s %9.1f   (%+.1f%%)\n", "  same, rows 16 B past a 64-byte line",
                fft_offset_us_per_pair, (fft_offset_us_per_pair / fft_us_per_pair - 1.0) * 100.0);
    std::printf("  %-44s %9.2f   (target <= 3.0)\n", "ratio engine / bare FFT", us_per_pair / fft_us_per_pair);
    {
        // The acceptance figures: least of the rounds, wall time and CPU time of the thread.
        const double least_engine = *std::min_element(one_thread_s.begin(), one_thread_s.end()) / pairs_per_round;
        const double least_fft = *std::min_element(fft_s.begin(), fft_s.end()) / static_cast<double>(pairs_total);
        const double least_engine_cpu =
            *std::min_element(one_thread_cpu_s.begin(), one_thread_cpu_s.end()) / pairs_per_round;
        const double least_fft_cpu =
            *std::min_element(fft_cpu_s.begin(), fft_cpu_s.end()) / static_cast<double>(pairs_total);
        std::printf("  %-44s %9.2f   (%.1f / %.1f us per pair)\n", "  least of rounds, wall time",
                    least_engine / least_fft, least_engine * 1e6, least_fft * 1e6);
        std::printf("  %-44s %9.2f   (%.1f / %.1f us per pair)\n", "  least of rounds, CPU time",
                    least_engine_cpu / least_fft_cpu, least_engine_cpu * 1e6, least_fft_cpu * 1e6);
        std::printf("  %-44s %8.1f%%\n", "  share of the pair left to FFTW (CPU)",
                    100.0 * least_fft_cpu / least_engine_cpu);
        // Roles, each replayed on its own (median of rounds). The windowing and the inversion
        // contain the transforms; the bare transforms are listed apart and not added.
        auto role_us = [&](double RoleSeconds::*field) {
            std::vector<double> v;
            for (const RoleSeconds& r : role_s) v.push_back(r.*field);
            return median(v) / static_cast<double>(pairs_total) * 1e6;
        };
        const double fft_cpu_us = median(fft_cpu_s) / static_cast<double>(pairs_total) * 1e6;
        const double window_us = role_us(&RoleSeconds::window_forward);
        const double inverse_us = role_us(&RoleSeconds::inverse_taper);
        std::printf("  us per pair by role (each replayed alone, CPU time, median of rounds):\n");
        std::printf("    %-50s %8.1f   (not in the sum)\n", "FFTW alone, 3 forward + 3 inverse", fft_cpu_us);
        const std::pair<const char*, double> table[] = {
            {"normal draws", role_us(&RoleSeconds::normals)},
            {"radiation patterns (uniforms, trig, patterns)", role_us(&RoleSeconds::radiation)},
            {"  of which sin/cos and acos (lane_math)", role_us(&RoleSeconds::trig)},
            {"shaping (refresh, normalisation, amplify/radiate)", role_us(&RoleSeconds::shaping)},
            {"trend", role_us(&RoleSeconds::trend)},
            {"windowing and the 3 forward transforms", window_us},
            {"the 3 inverse transforms, scaling and taper", inverse_us},
            {"  the last two less FFTW alone", window_us + inverse_us - fft_cpu_us},
        };
        double accounted = 0.0;
        for (const auto& [label, us] : table) {
            std::printf("    %-50s %8.1f\n", label, us);
            if (label[0] != ' ') accounted += us;
        }
        std::printf("    %-50s %8.1f   (engine %.1f CPU: the rest is geometry, rays, site, accumulation)\n",
                    "sum", accounted, median(one_thread_cpu_s) / pairs_per_round * 1e6);
    }
    // What the engine would cost with other transforms in place of its own (the rest of the
    // pair unchanged), against the same yardstick. Not used: they change the records.
    std::printf("  %-44s %9.1f   (engine would be %.2f x the bare FFT)\n",
                "  real-to-complex + complex-to-real us/pair", real_us_per_pair,
                (us_per_pair - fft_us_per_pair + real_us_per_pair) / fft_us_per_pair);
    std::printf("  %-44s %9.1f   (engine would be %.2f x the bare FFT)\n",
                "  measured plans (fixed wisdom) us/pair", measured_us_per_pair,
                (us_per_pair - fft_us_per_pair + measured_us_per_pair) / fft_us_per_pair);
    std::printf("  %-44s %9.4f   (rounds spread %.0f%%)\n", "seconds per station, 2 threads",
                median(two_threads_s) / static_cast<double>(jobs), spread(two_threads_s));
    std::printf("  %-44s %9.2f   (target >= 1.8; rounds %.2f to %.2f)\n", "throughput 2 threads / 1 thread",
                median(speedup), *std::min_element(speedup.begin(), speedup.end()),
                *std::max_element(speedup.begin(), speedup.end()));
    std::printf("  %-44s %9.2f   (1.00: no contention inside the engine)\n",
                "CPU time per station, 2 threads / 1 thread", median(cpu_growth));
    std::printf("  %-44s %8.0f%%   (below 100%%: cores taken by other processes)\n",
                "2-thread rounds: workers on a core", median(on_core) * 100.0);
    std::printf("\nrecords of the timed runs identical to the first run of their station: %s\n\n",
                mismatches.load() == 0 ? "yes" : "NO");
    return mismatches.load() == 0 ? 0 : 1;
}

int run(int argc, char** argv) {
    const Options options = parse(argc, argv);
    const Scenario example = read_scenario(options.scenario);
    const Scenario large = with_large_fault(example);
    if (options.once) {
        // A fixed workload for instruction counts: both scenarios' stations once each.
        for (const Scenario* scenario : {&example, &large}) {
            const sim::Simulator simulator = make_simulator(*scenario);
            std::uint64_t digest = 0xCBF29CE484222325ULL;  // FNV-1a over the records' bytes
            for (const StationEntry& entry : scenario->stations) {
                const sim::Simulation result = simulator.run_station(entry.station, entry.seed);
                const auto* bytes = reinterpret_cast<const unsigned char*>(result.acc.data());
                for (std::size_t b = 0; b < result.acc.size() * sizeof(float); ++b)
                    digest = (digest ^ bytes[b]) * 0x100000001B3ULL;
            }
            if (options.digest)
                std::printf("records digest, %s: %016" PRIx64 "\n", scenario == &example ? "example" : "20 x 20 fault",
                            digest);
        }
        return 0;
    }
    const int example_status = measure(example, options.scenario, options.rounds);
    const int large_status = measure(large, "the same stations and crust, one fault of 20 x 20 subfaults",
                                     options.rounds);
    return example_status != 0 ? example_status : large_status;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "bench_station_run: %s\n", error.what());
        return 1;
    }
}
