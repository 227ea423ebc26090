#include "quillon/sim/pass.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <memory>

#include "quillon/angles.hpp"
#include "quillon/internal_error.hpp"
#include "quillon/ray.hpp"
#include "quillon/rng/seeds.hpp"
#include "quillon/site.hpp"

namespace quillon::sim {
namespace {

// A straight ray travels at 3.7 km/s and its window opens at 0.7 of that travel time; its path
// quality factor is 150 at the source layer's shear velocity.
constexpr float straight_ray_speed_km_s = 3.7f;
constexpr float straight_ray_window_fraction = 0.7f;
constexpr float straight_ray_quality = 150.0f;
constexpr float max_rupture_fraction = 1.4f;

std::int32_t to_i32(std::size_t value) {
    if (value > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
        internal_stop("sample-number arithmetic overflowed 32 bits");
    return static_cast<std::int32_t>(value);
}

// Complex f32 values per 64 bytes: spectrum rows start on a 64-byte boundary, so every
// transform runs on data at least as aligned as the plans' own scratch (32 bytes for AVX).
// A row merely 16-byte aligned takes the same (bit-identical) path but straddles cache lines
// with every wide load, which costs up to a tenth of a transform.
constexpr std::size_t complex_per_line = 64 / sizeof(std::complex<float>);

// Working storage of one pass, sized once for the segment's largest transform.
struct PassStorage {
    std::size_t np2_max;
    std::size_t spectrum_stride;                   // np2_max rounded up to whole 64-byte lines
    std::vector<std::complex<float>> spectrum_mem;  // 3 rows of spectrum_stride, plus a line of slack
    std::complex<float>* spectrum;                  // the first 64-byte boundary in spectrum_mem
    std::vector<float> subfault_acc;               // 3 rows of np2_max
    std::vector<float> noise;                      // 3 rows of np2_max: the pair's white noise
    std::size_t fold_max;
    std::vector<float> radiation;                  // 3 rows of fold_max
    std::vector<float> siteamp_factors;            // site table length
    std::vector<float> site_gain;                  // fold_max
    stoc::SpectrumShape shape;
    state::RayState ray_state;
    // What siteamp_factors and site_gain were last computed for: both depend only on the
    // source layer and the transform length, which consecutive pairs usually share.
    std::size_t factors_layer = std::numeric_limits<std::size_t>::max();
    std::size_t gain_layer = std::numeric_limits<std::size_t>::max();
    std::size_t gain_np2 = 0;

    PassStorage(const stoc::SpectrumPlan& largest, std::size_t site_table_len)
        : np2_max(largest.np2),
          spectrum_stride((np2_max + complex_per_line - 1) / complex_per_line * complex_per_line),
          spectrum_mem(3 * spectrum_stride + complex_per_line),
          spectrum(aligned_start(spectrum_mem)),
          subfault_acc(3 * np2_max),
          noise(3 * np2_max),
          fold_max(largest.fold_count),
          radiation(3 * fold_max),
          siteamp_factors(site_table_len),
          site_gain(largest.fold_count),
          shape(stoc::SpectrumShape::with_capacity(np2_max)) {}
    PassStorage(const PassStorage&) = delete;  // `spectrum` points into this object's own memory
    PassStorage& operator=(const PassStorage&) = delete;

    std::span<std::complex<float>> spectrum_row(Component c, std::size_t np2) {
        return std::span(spectrum + row(c) * spectrum_stride, np2);
    }
    std::span<float> series_row(Component c, std::size_t np2) {
        return std::span(subfault_acc).subspan(row(c) * np2_max, np2);
    }
    std::span<float> noise_row(Component c, std::size_t np2) {
        return std::span(noise).subspan(row(c) * np2_max, np2);
    }
    std::span<float> radiation_row(Component c, std::size_t fold_count) {
        return std::span(radiation).subspan(row(c) * fold_max, fold_count);
    }

private:
    static std::complex<float>* aligned_start(std::vector<std::complex<float>>& memory) {
        void* start = memory.data();
        std::size_t room = memory.size() * sizeof(std::complex<float>);
        if (std::align(64, sizeof(std::complex<float>), start, room) == nullptr)
            internal_stop("no 64-byte boundary in a spectrum buffer");
        return static_cast<std::complex<float>*>(start);
    }
};

}  // namespace

std::int32_t truncate_to_sample(float samples) {
    if (std::isnan(samples)) return 0;
    if (samples >= 2147483648.0f) return std::numeric_limits<std::int32_t>::max();
    if (samples < -2147483648.0f) return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(samples);  // truncates toward zero
}

std::optional<SubfaultSource> SubfaultSource::gather(rng::DrawSource& rng, const SegmentPass& segment,
                                                     std::size_t along_strike, std::size_t down_dip,
                                                     const RunContext& ctx) {
    const std::size_t grid = segment.seg.grid_index(along_strike, down_dip);
    const MomentWeight weight = segment.weights[grid];
    if (weight.value < active_weight) return std::nullopt;  // a NaN weight goes on

    const geom::SubfaultRay geometry = segment.geom.at(along_strike, down_dip);
    const std::size_t layer = source_layer_for(ctx.vmod, geometry.depth_km);
    const float base = ctx.rupture.factor(geometry.depth_km);
    float rupture_fraction = base;
    const float sigma = ctx.run.rupture_velocity_sigma;
    if (sigma > 0.0f) {
        // Log-normal perturbation of the rupture velocity, capped at 1.4 times the shear
        // velocity (also when the product is NaN).
        const float perturbed = base * std::exp(sigma * rng.normal());
        rupture_fraction = perturbed < max_rupture_fraction ? perturbed : max_rupture_fraction;
    }
    const float shear_velocity_km_s = static_cast<float>(ctx.vmod[layer].vsh_km_s);
    const float density_g_cm3 = static_cast<float>(ctx.vmod[layer].density_g_cm3);
    const float corner_frequency_hz = rupture_fraction * segment.angles.corner_coeff * shear_velocity_km_s /
                                      ctx.run.avg_subfault_km / pi_f32;
    return SubfaultSource{
        .strength = segment.strengths[grid],
        .layer = layer,
        .geometry = geometry,
        .weight = weight,
        .rupture_time_s = segment.seg.subfaults[grid].rupture_time_s,
        .window_s = segment.windows.window_s[grid],
        .shear_velocity_km_s = shear_velocity_km_s,
        .density_g_cm3 = density_g_cm3,
        .corner_frequency_hz = corner_frequency_hz,
    };
}

std::int32_t SubfaultSource::earliest_start_sample(const RunScalars& run,
                                                   const std::vector<config::RayType>& rayset) const {
    // No ray arrives before the straight distance covered at the model's fastest shear speed.
    const float travel_time_s = geometry.slant_km / run.max_shear_velocity_km_s;
    const float window_start_s = run.window_peak_fraction * window_s;
    float bound_s = travel_time_s - window_start_s;
    const bool has_straight_ray = std::any_of(rayset.begin(), rayset.end(), [](config::RayType ray) {
        return ray.kind() == config::RayKind::StraightRay;
    });
    if (has_straight_ray)
        bound_s = std::fmin(bound_s, geometry.slant_km * straight_ray_window_fraction / straight_ray_speed_km_s);
    return checked_add(truncate_to_sample(rupture_time_s / run.dt), truncate_to_sample(bound_s / run.dt));
}

TracedRay trace_ray(state::RayState& state, const SubfaultSource& source, config::RayType ray_type,
                    const RunContext& ctx) {
    const geom::SubfaultRay& geometry = source.geometry;
    const config::RayKind kind = ray_type.kind();
    if (kind == config::RayKind::StraightRay) {
        return TracedRay{
            .path_length_km = geometry.slant_km,
            .qbar = geometry.slant_km / (source.shear_velocity_km_s * straight_ray_quality),
            .window_start_s = geometry.slant_km * straight_ray_window_fraction / straight_ray_speed_km_s,
            .takeoff_rad = geometry.takeoff_rad,
        };
    }
    const ray::GreenFunction green = ray::green_function(state, ctx.vmod, geometry.depth_km, geometry.horiz_km,
                                                         ray_type.code, state::WaveMode::Sh);
    const float x = green.rp0 * source.shear_velocity_km_s;  // sine of the incidence angle at the source
    const float incidence = x > 1.0f ? half_pi_f32 : std::asin(x);
    return TracedRay{
        .path_length_km = green.rpath,
        .qbar = green.qbar,
        .window_start_s = green.stime - ctx.run.window_peak_fraction * source.window_s,
        .takeoff_rad = kind == config::RayKind::Upgoing ? pi_f32 - incidence : incidence,
    };
}

Arrival arrival_time_and_angles(const TracedRay& ray, const SubfaultSource& source,
                                const SegmentAngles& segment, const RunScalars& run) {
    const std::int32_t start_sample = checked_add(truncate_to_sample(ray.window_start_s / run.dt),
                                                  truncate_to_sample(source.rupture_time_s / run.dt));
    return Arrival{start_sample,
                   radiation::RadiationAngles{segment.strike_rad, segment.dip_rad, segment.rake_rad,
                                              source.geometry.azimuth_rad, ray.takeoff_rad}};
}

std::optional<Placement> Placement::clip(std::int32_t start_sample, std::size_t np2, std::size_t ndata) {
    const std::int32_t first = std::max(start_sample, std::int32_t{1});
    const std::int32_t series_end = checked_sub(checked_add(start_sample, to_i32(np2)), 1);
    const std::int32_t last_sample = std::min(series_end, to_i32(ndata));
    if (last_sample < first) return std::nullopt;
    return Placement{checked_sub(first, start_sample), checked_sub(first, 1),
                     checked_add(checked_sub(last_sample, first), 1)};
}

void accumulate_subfault(std::span<float> acc, std::size_t ndata, std::span<const float> series,
                         std::size_t series_stride, MomentWeight weight, const Placement& at) {
    const std::size_t end = static_cast<std::size_t>(checked_add(at.offset, at.count));
    if (end > ndata || static_cast<std::size_t>(at.skip) + static_cast<std::size_t>(at.count) > series_stride)
        internal_stop("a placement reaches beyond the record or the series");
    const std::size_t count = static_cast<std::size_t>(at.count);
    for (std::size_t c = 0; c < 3; ++c) {
        float* out = acc.data() + c * ndata + static_cast<std::size_t>(at.offset);
        const float* in = series.data() + c * series_stride + static_cast<std::size_t>(at.skip);
        for (std::size_t k = 0; k < count; ++k) {
            const float contribution = weight.value * in[k];  // rounded to f32 before the sum
            out[k] = out[k] + contribution;
        }
    }
}

namespace {

// The stochastic spectrum's description of one traced ray of a subfault.
stoc::RayPath spectrum_path(const SubfaultSource& source, const TracedRay& ray, float fmax_hz) {
    return stoc::RayPath{
        .distance_km = ray.path_length_km,
        .window_s = source.window_s,
        .shear_velocity_km_s = source.shear_velocity_km_s,
        .density_g_cm3 = source.density_g_cm3,
        .corner_frequency_hz = source.corner_frequency_hz,
        .subevent_moment = source.strength.subevent_moment,
        .moment_scale = source.strength.moment_scale,
        .fmax_hz = fmax_hz,
        .qbar = ray.qbar,
    };
}

// One segment's pass at one station: its constants, working storage and accounts, with one
// member per step of a (subfault, ray type) pair in the order the steps run: sample
// accounting, spectra, site, radiation and inversion, accumulation. Every draw of a pair comes
// from its own stream, in this order: the white noise of E090, N000 and the vertical, then the
// uniforms of the E090 and N000 radiation patterns.
class SegmentSynthesis {
public:
    SegmentSynthesis(stoc::PlanCache& plans, std::span<float> acc, const SegmentPass& segment, const RunContext& ctx)
        : segment_(segment),
          ctx_(ctx),
          run_(ctx.run),
          plans_(plans),
          acc_(acc),
          model_{run_.dt, run_.window_peak_fraction, run_.window_end_fraction, ctx.kappa_s},
          ndata_i32_(to_i32(run_.ndata)),
          segment_seed_(rng::segment_seed(ctx.station_seed, segment.index)),
          storage_(plans.for_length(stoc::SpectrumPlan::length_for(segment.windows.tmax, run_.dt)),
                   run_.site_table_len),
          conical_azimuths_(radiation::ConicalAzimuths::of(ctx.deviates.radv_uniform_b, segment.angles.strike_rad,
                                                           run_.conical_sample_count)) {}

    // Every ray type of subfault (i, j), each from its own stream respawned from `station_rng`.
    void subfault(const rng::DrawSource& station_rng, std::size_t i, std::size_t j) {
        const std::uint64_t subfault_seed = rng::subfault_seed(segment_seed_, segment_.seg.grid_index(i, j));
        rng::DrawSource subfault_rng = station_rng.respawn(subfault_seed);
        const std::optional<SubfaultSource> source = SubfaultSource::gather(subfault_rng, segment_, i, j, ctx_);
        if (!source) return;  // negligible moment: no account changes

        const std::int32_t earliest = source->earliest_start_sample(run_, ctx_.rayset);
        if (earliest > ndata_i32_) {
            account_late_subfault(*source, earliest);
            return;
        }
        for (std::size_t ray_index = 0; ray_index < ctx_.rayset.size(); ++ray_index) {
            rng::DrawSource ray_rng = station_rng.respawn(rng::ray_stream_seed(subfault_seed, ray_index));
            pair(ray_rng, *source, ctx_.rayset[ray_index]);
        }
    }

    std::pair<Clipping, Census> accounts() const { return {clipping_, census_}; }

private:
    // A pair some of whose samples land in the record: the plan of its transform length and
    // where its series goes.
    struct Landing {
        const stoc::SpectrumPlan& plan;
        Placement at;
    };

    void pair(rng::DrawSource& ray_rng, const SubfaultSource& source, config::RayType ray_type) {
        const TracedRay ray = trace_ray(storage_.ray_state, source, ray_type, ctx_);
        const Arrival arrival = arrival_time_and_angles(ray, source, segment_.angles, run_);
        const std::optional<Landing> landing = account_pair(arrival, source.window_s);
        if (!landing) return;
        const stoc::SpectrumPlan& plan = landing->plan;
        const std::array<fft::TrendCorrection, 3> trends = draw_noise(ray_rng, plan.np2);
        radiation_patterns(ray_rng, plan, arrival);
        const std::span<const float> site_gain = site_gain_for(plan, source.layer);
        synthesise(plan, source, ray, trends, site_gain);
        accumulate(source.weight, landing->at);
    }

    // Every arrival of the subfault is later than the record: each ray type is attempted and
    // outside, and its window peak is lost when it falls beyond the record.
    void account_late_subfault(const SubfaultSource& source, std::int32_t earliest) {
        const std::size_t ray_count = ctx_.rayset.size();
        census_.pairs_attempted = checked_add(census_.pairs_attempted, ray_count);
        census_.pairs_outside_record = checked_add(census_.pairs_outside_record, ray_count);
        const Clipping late = Clipping::for_arrival(earliest, source.window_s, run_);
        for (std::size_t r = 0; r < ray_count; ++r) clipping_.merge(late);
    }

    // Sample accounting of one traced pair: its clipping and census, its transform length and
    // its placement; nothing when no sample of it reaches the record.
    std::optional<Landing> account_pair(const Arrival& arrival, float window_s) {
        clipping_.merge(Clipping::for_arrival(arrival.start_sample, window_s, run_));
        census_.pairs_attempted = checked_add(census_.pairs_attempted, std::size_t{1});
        if (arrival.start_sample > ndata_i32_) return outside_record();
        const stoc::SpectrumPlan& plan = plans_.for_length(
            stoc::SpectrumPlan::length_for_arrival(window_s, run_.dt, arrival.start_sample, run_.ndata));
        const std::optional<Placement> placement = arrival.placement(plan.np2, run_.ndata);
        if (!placement) return outside_record();
        census_.samples_computed = checked_add(census_.samples_computed, plan.np2);
        census_.samples_accumulated =
            checked_add(census_.samples_accumulated, static_cast<std::size_t>(placement->count));
        return Landing{plan, *placement};
    }
    std::nullopt_t outside_record() {
        census_.pairs_outside_record = checked_add(census_.pairs_outside_record, std::size_t{1});
        return std::nullopt;
    }

    // The white noise of the three components, drawn in the order E090, N000, vertical, and
    // the baseline corrections of the three, integrated together.
    std::array<fft::TrendCorrection, 3> draw_noise(rng::DrawSource& ray_rng, std::size_t np2) {
        for (Component c : components) ray_rng.fill_normal(storage_.noise_row(c, np2));
        return fft::quadratic_trends(run_.dt, storage_.noise_row(components[0], np2),
                                     storage_.noise_row(components[1], np2), storage_.noise_row(components[2], np2));
    }

    // Each component's radiation gain. The horizontal patterns draw from the pair's stream,
    // after all three noises; the vertical one reads the station's deviates.
    void radiation_patterns(rng::DrawSource& ray_rng, const stoc::SpectrumPlan& plan, const Arrival& arrival) {
        for (Component c : components) {
            const std::span<float> radiation = storage_.radiation_row(c, plan.fold_count);
            std::visit(
                [&](const auto& mode) {
                    using Mode = std::decay_t<decltype(mode)>;
                    if constexpr (std::is_same_v<Mode, HorizontalRadiation>) {
                        radiation::horizontal_radiation_spectrum(ray_rng, arrival.angles, plan.frequency_hz,
                                                                 mode.azimuth_offset_deg, run_.conical_sample_count,
                                                                 radiation);
                    } else {
                        radiation::vertical_radiation_spectrum(arrival.angles, plan.frequency_hz,
                                                               ctx_.deviates.radv_uniform_a, conical_azimuths_,
                                                               run_.conical_sample_count, radiation);
                    }
                },
                radiation_mode(c));
        }
    }

    // Quarter-wavelength site amplification from the subfault's layer to the surface, on the
    // plan's frequencies. The factors depend on the layer only, the gain curve on the layer and
    // the transform length, which consecutive pairs usually share.
    std::span<const float> site_gain_for(const stoc::SpectrumPlan& plan, std::size_t layer) {
        if (layer != storage_.factors_layer) {
            site::site_amplification_factors(ctx_.vmod, layer, ctx_.siteamp_log_freq, storage_.siteamp_factors);
            storage_.factors_layer = layer;
        }
        const std::span<float> gain = std::span(storage_.site_gain).first(plan.fold_count);
        if (layer != storage_.gain_layer || plan.np2 != storage_.gain_np2) {
            site::site_gain_curve(plan.log_frequency_hz, ctx_.siteamp_log_freq, storage_.siteamp_factors, gain);
            storage_.gain_layer = layer;
            storage_.gain_np2 = plan.np2;
        }
        return gain;
    }

    // Each component's spectrum, amplified at the site and radiated, back to acceleration.
    // The three noises are windowed and transformed first (the envelope does not depend on the
    // high cut) and their normalisations summed together. The horizontals share one target
    // amplitude; the vertical's is rebuilt only when its capped cut-off differs and the
    // cut-off shapes the spectrum at all.
    void synthesise(const stoc::SpectrumPlan& plan, const SubfaultSource& source, const TracedRay& ray,
                    const std::array<fft::TrendCorrection, 3>& trends, std::span<const float> site_gain) {
        const std::size_t np2 = plan.np2;
        float built_for = capped_fmax(components[0], run_.fmax_hz);
        storage_.shape.refresh(plan, model_, spectrum_path(source, ray, built_for));
        for (Component c : components) {
            stoc::windowed_noise_transform(plan, storage_.shape, storage_.noise_row(c, np2), trends[row(c)],
                                           storage_.spectrum_row(c, np2));
        }
        const std::array<float, 3> scales =
            stoc::normalisation_scales(plan.fold_count, storage_.shape.dt, storage_.spectrum_row(components[0], np2),
                                       storage_.spectrum_row(components[1], np2),
                                       storage_.spectrum_row(components[2], np2));
        const bool fmax_shapes_spectrum = !model_.kappa_high_cut();
        for (Component c : components) {
            const float fmax = capped_fmax(c, run_.fmax_hz);
            if (fmax_shapes_spectrum && fmax != built_for) {
                storage_.shape.refresh(plan, model_, spectrum_path(source, ray, fmax));
                built_for = fmax;
            }
            const std::span<std::complex<float>> spectrum = storage_.spectrum_row(c, np2);
            stoc::shape_amplify_radiate(spectrum, storage_.shape, scales[row(c)], site_gain,
                                        storage_.radiation_row(c, plan.fold_count));
            stoc::invert_to_series(plan, spectrum, storage_.series_row(c, np2));
        }
    }

    void accumulate(MomentWeight weight, const Placement& at) {
        accumulate_subfault(acc_, run_.ndata, storage_.subfault_acc, storage_.np2_max, weight, at);
    }

    const SegmentPass& segment_;
    const RunContext& ctx_;
    const RunScalars& run_;
    stoc::PlanCache& plans_;
    std::span<float> acc_;
    const stoc::SourceModel model_;
    const std::int32_t ndata_i32_;
    const std::uint64_t segment_seed_;
    PassStorage storage_;
    // The vertical pattern's conical azimuths from the segment's strike, shared by its pairs.
    const radiation::ConicalAzimuths conical_azimuths_;
    Clipping clipping_;
    Census census_;
};

}  // namespace

std::pair<Clipping, Census> subfault_pass(const rng::DrawSource& station_rng, stoc::PlanCache& plans,
                                          std::span<float> acc, const SegmentPass& segment,
                                          const RunContext& ctx) {
    SegmentSynthesis pass(plans, acc, segment, ctx);
    // Along strike outer, down dip inner.
    for (std::size_t i = 1; i <= segment.seg.along_strike_count; ++i)
        for (std::size_t j = 1; j <= segment.seg.down_dip_count; ++j) pass.subfault(station_rng, i, j);
    return pass.accounts();
}

}  // namespace quillon::sim
