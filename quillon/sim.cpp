/*
 * Builds the station-independent Simulator from a configuration, a slip model and a layer list,
 * and refuses inputs it cannot use with a SimError that display turns into text. Simulator::create
 * checks each segment's grid and that all segments share one subfault size, adds the air layer,
 * and derives the rupture-velocity taper. normalise_source then gives the moment weights and the
 * source scale, and SourceStrength::create turns that scale into per-subfault strengths. Segment
 * angles carry a corner coefficient from alpha_t, and record_samples gives the record length. The
 * two refusals that need computed values come before anything is stored.
 */
#include "quillon/sim.hpp"

#include <cmath>
#include <limits>

#include "quillon/angles.hpp"
#include "quillon/internal_error.hpp"
#include "quillon/number_format.hpp"
#include "quillon/stoc/plan.hpp"

namespace quillon::sim {
namespace {

// Depth of the shallowest rupture-velocity ramp, and where the deep ramp starts at the least.
constexpr float shallow_top_km = 5.0f;
constexpr float shallow_base_km = 8.0f;
constexpr float deep_top_min_km = 15.0f;
// The deep ramp is 5 km thick, so with its shallowest top of 15 km it ends at 20 km.
constexpr float deep_ramp_km = 5.0f;

// Compares each segment from index 1 with segment 0 and returns the first mismatch, length before
// width. A single segment always passes. front() needs a non-empty list, which create checks
// first.
std::optional<InconsistentSegments> check_segments_alike(const input::StochModel& slip) {
    const input::Segment& reference = slip.segments.front();
    for (std::size_t k = 1; k < slip.segments.size(); ++k) {
        const input::Segment& segment = slip.segments[k];
        // Exact equality; a NaN on either side is unequal.
        if (!(segment.subfault_length_km == reference.subfault_length_km))
            return InconsistentSegments{k, "subfault_length_km", segment.subfault_length_km,
                                        reference.subfault_length_km};
        if (!(segment.subfault_width_km == reference.subfault_width_km))
            return InconsistentSegments{k, "subfault_width_km", segment.subfault_width_km,
                                        reference.subfault_width_km};
    }
    return std::nullopt;
}

// Example: a deepest hypocentre of 12 km gives a deep ramp from 15 to 20 km; one at 18 km gives 18
// to 23 km.
config::RuptureVelocityTaper rupture_taper(const config::RuptureVelocity& rupture_velocity,
                                           float max_hypocentre_depth_km) {
    // The deep ramp starts at the deepest hypocentre, never shallower than 15 km (NaN gives 15).
    const float deep_top_km =
        max_hypocentre_depth_km > deep_top_min_km ? max_hypocentre_depth_km : deep_top_min_km;
    return config::RuptureVelocityTaper{rupture_velocity.frac, rupture_velocity.shallow,
                                        rupture_velocity.deep,  shallow_top_km,
                                        shallow_base_km,        deep_top_km,
                                        deep_top_km + deep_ramp_km};
}

// Index of the first layer whose base is not above the depth; the last layer if none.
std::size_t layer_containing(const std::vector<input::InputLayer>& layers, float depth_km) {
    // Example: layer bases at 1, 4 and 10 km. A depth of 4 km gives index 1, 5 km gives index 2,
    // and 12 km falls past every base and also gives index 2.
    for (std::size_t k = 0; k < layers.size(); ++k)
        if (layers[k].depth_km >= depth_km) return k;  // a NaN depth matches nothing
    return layers.size() - 1;
}

}  // namespace

// Picks the text by the alternative held; the final return covers NoActiveSubfault, the only
// alternative left.
std::string display(const SimError& error) {
    if (const auto* e = std::get_if<InconsistentSegments>(&error)) {
        return "segment " + std::to_string(e->segment) + " has " + e->dimension + " = " +
               format_number(e->found) + " km, but segment 0 has " + format_number(e->expected) +
               " km; every segment must be diced the same way because the subfault size is one "
               "quantity for the whole run";
    }
    if (const auto* e = std::get_if<RecordTooLong>(&error)) {
        return "duration_s / dt gives " + std::to_string(e->samples) +
               " samples; a record holds at most 2147483647";
    }
    return "the slip model has no active subfault: every moment weight is at most 0.001, so every "
           "record would be NaN";
}

float alpha_t(float dip_deg, float rake_deg, float calpha) {
    float dip_factor = 0.0f;  // also for a NaN dip
    // The dip factor is 1 from 0° to 45°, falls linearly to 0 at 90°, and is 0 outside [0°, 90°].
    // Example: a dip of 60° gives 1 − 15/45 ≈ 0.667.
    if (45.0f <= dip_deg && dip_deg <= 90.0f) {
        dip_factor = 1.0f - (dip_deg - 45.0f) / 45.0f;
    } else if (0.0f <= dip_deg && dip_deg <= 45.0f) {
        dip_factor = 1.0f;
    }
    // fmod keeps the sign of the rake, so a negative remainder is shifted up by 360. Example: −270
    // gives −270, then 90.
    float r = std::fmod(rake_deg, 360.0f);
    if (r < 0.0f) r += 360.0f;
    const float folded = r > 180.0f ? r - 360.0f : r;  // in (-180, 180]
    float rake_factor = 0.0f;
    // Rakes from 0 to 180 peak at 90 with factor 1 and reach 0 at both ends; negative folded rakes
    // give 0. Example: dip 60°, rake 90° and calpha c return 1/(1 + 0.667c).
    if (0.0f <= folded && folded <= 180.0f) rake_factor = 1.0f - std::fabs(folded - 90.0f) / 90.0f;
    return 1.0f / (1.0f + dip_factor * rake_factor * calpha);
}

// corner_coeff = czero · (1 + dip factor · rake factor · calpha), so dip–rake combinations with
// larger factors raise the segment's corner frequencies.
SegmentAngles SegmentAngles::for_segment(const input::Segment& segment, float czero, float calpha) {
    return SegmentAngles{segment.strike_deg * radians_per_degree, segment.dip_deg * radians_per_degree,
                         segment.rake_deg * radians_per_degree,
                         czero / alpha_t(segment.dip_deg, segment.rake_deg, calpha)};
}

SourceStrength SourceStrength::create(float stress_drop_bars, float avg_subfault_km,
                                      float total_moment_dyn_cm, std::size_t subfault_count) {
    // Bars (1e6 dyne/cm^2) times km^3 (1e15 cm^3) gives dyne.cm with the factor 1e21.
    const float subevent_moment =
        stress_drop_bars * avg_subfault_km * avg_subfault_km * avg_subfault_km * 1e21f;
    // Example: 30 bars and a 2 km average side give a subevent moment of 30 · 8 · 1e21 = 2.4e23
    // dyne·cm. A count of zero would divide by zero, and create refuses that case before calling.
    const float moment_scale =
        total_moment_dyn_cm / (std::sqrt(static_cast<float>(subfault_count)) * subevent_moment);
    return SourceStrength{subevent_moment, moment_scale};
}

std::size_t record_samples(float duration_s, float dt_s) {
    const float samples = std::trunc(duration_s / dt_s);
    if (!(samples > 0.0f)) return 0;  // negative, zero or NaN
    // At or above 2^64 the cast would be out of range, so the result saturates instead. Example:
    // 100 s at dt 0.01 s gives about 10000.
    if (samples >= 18446744073709551616.0f) return std::numeric_limits<std::size_t>::max();
    return static_cast<std::size_t>(samples);
}

std::pair<std::vector<std::vector<MomentWeight>>, SourceScale> normalise_source(
    const input::StochModel& stoch, const std::vector<input::InputLayer>& vmod_in) {
    float side_sum_km = -0.0f;
    for (const input::Segment& segment : stoch.segments)
        side_sum_km += std::sqrt(segment.subfault_length_km * segment.subfault_width_km);
    // The average side is the mean over segments of sqrt(length · width). The list must be
    // non-empty, or this divides by zero.
    const float avg_subfault_km = side_sum_km / static_cast<float>(stoch.segments.size());

    std::vector<std::vector<MomentWeight>> weights;
    weights.reserve(stoch.segments.size());
    float relative_moment_sum = 0.0f;
    for (const input::Segment& segment : stoch.segments) {
        const float row_depth_step_km = std::sin(segment.dip_deg * radians_per_degree) * segment.subfault_width_km;
        const double length_km = segment.subfault_length_km;
        const double width_km = segment.subfault_width_km;
        std::vector<MomentWeight>& segment_weights = weights.emplace_back();
        segment_weights.reserve(segment.subfaults.size());
        for (std::size_t r = 0; r < segment.down_dip_count; ++r) {
            // Each row is taken at its mid-depth. Example: top 2 km, dip 30°, width 2 km gives a
            // step of 1 km, so rows sit at 2.5 km and 3.5 km.
            const float row_depth_km =
                (static_cast<float>(r) + 0.5f) * row_depth_step_km + segment.top_depth_km;
            const input::InputLayer& layer = vmod_in[layer_containing(vmod_in, row_depth_km)];
            // Rigidity (g/cm^3 * (km/s)^2) times area (km^2); 1e20 later turns it into dyne/cm.
            const float rigidity_area = static_cast<float>(
                layer.vsh_km_s * layer.vsh_km_s * layer.density_g_cm3 * length_km * width_km);
            for (std::size_t c = 0; c < segment.along_strike_count; ++c) {
                // Subfaults are stored row by row down dip, each row holding along_strike_count
                // entries.
                const float weight =
                    segment.subfaults[r * segment.along_strike_count + c].slip.cm * rigidity_area;
                segment_weights.push_back(MomentWeight{weight});
                relative_moment_sum += weight;
            }
        }
    }
    // g/cm³ · (km/s)² · km² · cm equals 1e10 · 1e10 g·cm²/s², which is why the factor is 1e20 to
    // reach dyne·cm.
    const float total_moment_dyn_cm = relative_moment_sum * 1e20f;

    float weight_sum = 0.0f;
    std::size_t subfault_count = 0;
    for (const auto& segment_weights : weights)
        for (const MomentWeight& weight : segment_weights)
            if (weight.value > active_weight) {
                weight_sum += weight.value;
                ++subfault_count;
            }
    // Only weights above active_weight enter the count and the sum, but every weight is rescaled.
    // Example: raw weights 2, 6 and 0 give a scale of 2/8 = 0.25 and weights 0.5, 1.5 and 0. A
    // zero count makes this 0/0, which create rejects.
    const float scale = static_cast<float>(subfault_count) / weight_sum;
    for (auto& segment_weights : weights)
        for (MomentWeight& weight : segment_weights) weight.value *= scale;

    return {std::move(weights), SourceScale{avg_subfault_km, total_moment_dyn_cm, subfault_count}};
}

std::variant<Simulator, SimError> Simulator::create(const config::HfConfig& config,
                                                    const input::StochModel& slip,
                                                    const std::vector<input::InputLayer>& vmod_in) {
    // Broken preconditions stop the run instead of returning a SimError.
    if (slip.segments.empty()) internal_stop("a simulator needs at least one segment");
    if (vmod_in.empty()) internal_stop("a simulator needs at least one layer");
    for (const input::Segment& segment : slip.segments)
        if (segment.along_strike_count == 0 || segment.down_dip_count == 0 || !segment.grid_is_full())
            input::stop_for_grid_size(segment.subfaults.size(), segment.along_strike_count,
                                      segment.down_dip_count);

    if (auto inconsistent = check_segments_alike(slip)) return SimError{*inconsistent};

    Simulator sim;
    for (std::size_t k = 0; k < site_table_frequencies_hz.size(); ++k)
        sim.siteamp_log_freq[k] = std::log(site_table_frequencies_hz[k]);
    sim.slip = slip;
    sim.path_duration = path_duration_table(config.path.path_duration);

    // The weights, vmod and the shear-velocity maximum all use this list with the air layer on
    // top, so layer indices agree between them.
    std::vector<input::InputLayer> layers = vmod_in;
    input::insert_air_layer(layers);
    sim.rupture = rupture_taper(config.source.rupture_velocity, slip.max_hypocentre_depth_km);

    // Reads the stored copy, so the weights follow the storage order of sim.slip.
    auto [weights, scale] = normalise_source(sim.slip, layers);
    // With no active subfault every weight would be 0/0: refuse rather than return NaN records.
    if (scale.subfault_count == 0) return SimError{NoActiveSubfault{}};
    // A zero-sample record passes this check; only a length past the signed 32-bit limit is
    // refused.
    const std::size_t ndata = record_samples(config.record.duration_s, config.record.dt_s);
    if (ndata > max_record_samples) return SimError{RecordTooLong{ndata}};
    sim.weights = std::move(weights);

    sim.strengths.reserve(sim.slip.segments.size());
    for (const input::Segment& segment : sim.slip.segments) {
        auto& segment_strengths = sim.strengths.emplace_back();
        segment_strengths.reserve(segment.subfaults.size());
        for (const input::Subfault& subfault : segment.subfaults)
            segment_strengths.push_back(SourceStrength::create(subfault.stress_drop_bars, scale.avg_subfault_km,
                                                               scale.total_moment_dyn_cm, scale.subfault_count));
    }

    sim.vmod.reserve(layers.size());
    // Starts at the lowest finite float so any finite velocity replaces it; if every velocity is
    // NaN it stays at that value.
    float max_shear_velocity_km_s = -3.4028235e38f;
    for (const input::InputLayer& layer : layers) {
        sim.vmod.push_back(input::to_layer(layer));
        const float shear_velocity_km_s = static_cast<float>(layer.vsh_km_s);
        if (shear_velocity_km_s > max_shear_velocity_km_s)  // a NaN velocity is skipped
            max_shear_velocity_km_s = shear_velocity_km_s;
    }

    sim.angles.reserve(sim.slip.segments.size());
    for (const input::Segment& segment : sim.slip.segments)
        sim.angles.push_back(
            SegmentAngles::for_segment(segment, config.source.czero, config.source.calpha));

    sim.rayset = config.path.rayset;
    sim.run = RunScalars{
        .conical_sample_count = 1000,
        .site_table_len = 20,
        .ndata = ndata,
        .dt = config.record.dt_s,
        .fmax_hz = config.site.f_max_hz,
        .window_peak_fraction = 0.2f,
        .window_end_fraction = 0.05f,
        .rupture_velocity_sigma = config.source.rupture_velocity.rv_sig1,
        .avg_subfault_km = scale.avg_subfault_km,
        .max_shear_velocity_km_s = max_shear_velocity_km_s,
    };
    // Must come after sim.run is set, since it reads dt and the window fractions from there.
    sim.spectrum_tables =
        stoc::LengthTableCache::create(sim.run.dt, sim.run.window_peak_fraction, sim.run.window_end_fraction);
    return sim;
}

}  // namespace quillon::sim
