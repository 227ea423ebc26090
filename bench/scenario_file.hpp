// The plain-text scenario of bench/export_scenario.py, read into the engine's records the way
// the Python classes build them, and a larger fault derived from it: the station-run
// benchmark's inputs.
#pragma once

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "quillon/config.hpp"
#include "quillon/input.hpp"
#include "quillon/sim.hpp"

namespace bench_scenario {

using namespace quillon;


// One station as read from the file: its name, the engine's station record, and the seed that
// follows its four reals. read_scenario fills one per "station" keyword and rejects a file with
// none.
struct StationEntry {
    std::string name;
    input::Station station;
    std::uint64_t seed;
};

// Everything read_scenario parses, in file order. The layers and vs_moho_km_s stay separate so
// that make_simulator can pass both to build_velocity_model.
struct Scenario {
    config::HfConfig config;
    std::vector<input::Segment> segments;
    std::vector<input::InputLayer> layers;  // as given, before the Moho cut
    double vs_moho_km_s = 0.0;
    std::vector<StationEntry> stations;
};

// Reads the whole file up front and keeps only the lines whose first non-blank character is not
// '#'. It then serves whitespace-separated words. A '#' later in a line is not treated as a
// comment: it comes back as a word.
class Tokens {
public:
    Tokens(const std::string& path) : path_(path) {
        std::ifstream file(path);
        if (!file) throw std::runtime_error(path + ": cannot be read (run bench/export_scenario.py first)");
        std::string line, text;
        while (std::getline(file, line)) {
            const auto first = line.find_first_not_of(" \t\r");
            // Blank or whitespace-only lines are dropped. Each kept line gets its newline back so
            // that words from adjacent lines stay separate.
            if (first != std::string::npos && line[first] != '#') text += line + '\n';
        }
        in_.str(text);
    }

    const std::string& path() const { return path_; }

    std::string word() {
        std::string w;
        // Running out of words is an error, so every call either returns a non-empty word or
        // throws.
        if (!(in_ >> w)) fail("ends early");
        return w;
    }
    void expect(const std::string& keyword) {
        const std::string w = word();
        if (w != keyword) fail("expected '" + keyword + "', got '" + w + "'");
    }
    // Every real is read as a double; the engine's single-precision fields round it, as the
    // Python classes do with a Python float.
    double real() {
        const std::string w = word();
        char* end = nullptr;
        const double value = std::strtod(w.c_str(), &end);
        // The whole word must be consumed. "1.5x" and "1.5," fail, while anything strtod fully
        // accepts, such as "inf" or a hexadecimal float, passes.
        if (end == w.c_str() || *end != '\0') fail("expected a number, got '" + w + "'");
        return value;
    }
    // Rounds the double to the nearest float, so "0.1" becomes the float nearest 0.1, not the
    // double.
    float f32() { return static_cast<float>(real()); }
    std::uint64_t unsigned_integer() {
        const std::string w = word();
        // Only decimal digits are accepted. "-1" is rejected here instead of being wrapped to a
        // huge value by strtoull.
        if (w.empty() || w.find_first_not_of("0123456789") != std::string::npos) fail("expected a count, got '" + w + "'");
        errno = 0;
        const unsigned long long value = std::strtoull(w.c_str(), nullptr, 10);
        // Catches values above 2^64-1, which strtoull clamps while setting ERANGE.
        if (errno == ERANGE) fail("'" + w + "' is out of range");
        return value;
    }
    std::int32_t i32() {
        const std::string w = word();
        char* end = nullptr;
        errno = 0;
        const long long value = std::strtoll(w.c_str(), &end, 10);
        // The value is parsed as long long and then range-checked. "3000000000" parses, but it
        // exceeds INT32_MAX and fails.
        if (end == w.c_str() || *end != '\0' || errno == ERANGE || value < INT32_MIN || value > INT32_MAX)
            fail("expected a 32-bit integer, got '" + w + "'");
        return static_cast<std::int32_t>(value);
    }
    // Called after the last station. Any word left over is an error, so a file cannot carry extra
    // records unnoticed.
    void end() {
        std::string w;
        if (in_ >> w) fail("has trailing text '" + w + "'");
    }
    // Every error message is prefixed with the file's path.
    [[noreturn]] void fail(const std::string& what) { throw std::runtime_error(path_ + ": " + what); }

private:
    std::string path_;
    std::istringstream in_;
};

// The named fields of a record: "count NAME..." in the file, then one value per name in each
// record. Values are found by name, so the file's order is the writer's to choose; a name the
// reader needs and the file lacks stops the benchmark.
struct Fields {
    std::vector<std::string> names;
    std::string where;

    // Reads the count and then that many names. A count above 64 is refused before any name is
    // read.
    explicit Fields(Tokens& t) : where(t.path()) {
        const std::uint64_t count = t.unsigned_integer();
        if (count > 64) t.fail("implausible number of fields");
        for (std::uint64_t k = 0; k < count; ++k) names.push_back(t.word());
    }

    // Linear search. With duplicate names the first one wins. A name the file lacks throws instead
    // of returning an index.
    std::size_t index(const char* name) const {
        for (std::size_t k = 0; k < names.size(); ++k)
            if (names[k] == name) return k;
        throw std::runtime_error(where + ": no field '" + name + "'; export the scenario again");
    }

    // The values of one record, read as doubles, looked up by name.
    auto read(Tokens& t) const {
        // Consumes exactly one real per declared name, in declaration order, so a record's length
        // is fixed by its Fields.
        std::vector<double> values(names.size());
        for (double& value : values) value = t.real();
        // The lookup holds this Fields by pointer and the values by copy, so the Fields must
        // outlive the returned lambda.
        return [this, values](const char* name) { return values[index(name)]; };
    }
};

inline Scenario read_scenario(const std::string& path) {
    Tokens t(path);
    t.expect("brantle-scenario");
    // Only format version 2 is accepted. Anything else stops the benchmark.
    if (t.unsigned_integer() != 2) t.fail("unknown format version; export the scenario again");
    Scenario s;

    t.expect("source");
    s.config.source.czero = t.f32();
    s.config.source.calpha = t.f32();
    s.config.source.rupture_velocity.frac = t.f32();
    s.config.source.rupture_velocity.shallow = t.f32();
    s.config.source.rupture_velocity.deep = t.f32();
    s.config.source.rupture_velocity.rv_sig1 = t.f32();

    t.expect("path");
    const auto model = config::path_duration_from_deck(t.i32());
    // An empty result means the deck number names no known path duration model.
    if (!model) t.fail("unknown path duration model");
    s.config.path.path_duration = *model;
    const std::uint64_t ray_count = t.unsigned_integer();
    for (std::uint64_t r = 0; r < ray_count; ++r) s.config.path.rayset.push_back(config::RayType{t.i32()});

    t.expect("site");
    s.config.site.f_max_hz = t.f32();
    t.expect("record");
    s.config.record.duration_s = t.f32();
    s.config.record.dt_s = t.f32();

    t.expect("layers");
    const std::uint64_t layer_count = t.unsigned_integer();
    // Order matters here: the Moho shear velocity comes after the layer count and before the layer
    // field names.
    s.vs_moho_km_s = t.real();
    const Fields layer_fields(t);
    for (std::uint64_t k = 0; k < layer_count; ++k) {
        const auto value = layer_fields.read(t);
        input::InputLayer layer{};
        layer.depth_km = 0.0f;  // accumulated by the Moho cut
        layer.thickness_km = static_cast<float>(value("thickness_km"));
        layer.vp_km_s = value("vp_km_s");
        layer.vsh_km_s = value("vsh_km_s");
        layer.density_g_cm3 = value("density_g_cm3");
        layer.attenuation_p = static_cast<float>(value("quality_factor_p"));
        layer.attenuation_s = static_cast<float>(value("quality_factor_s"));
        s.layers.push_back(layer);
    }

    t.expect("segments");
    const std::uint64_t segment_count = t.unsigned_integer();
    // Both name lists are read once and apply to every segment: first the scalar names, then the
    // grid names.
    const Fields scalar_fields(t);
    const Fields grid_fields(t);
    for (std::uint64_t k = 0; k < segment_count; ++k) {
        t.expect("segment");
        const auto scalar = scalar_fields.read(t);
        const auto f32 = [&](const char* name) { return static_cast<float>(scalar(name)); };
        const std::uint64_t rows = t.unsigned_integer();
        const std::uint64_t columns = t.unsigned_integer();
        // Each dimension must lie between 1 and 100000. Rows are read before columns.
        if (rows == 0 || columns == 0 || rows > 100000 || columns > 100000) t.fail("implausible grid size");
        std::vector<std::vector<float>> grids(grid_fields.names.size());
        // Each grid is read whole, one after another in grid_fields order, with rows*columns
        // values each. With 2 rows and 3 columns that is 6 values per grid. Grids the reader never
        // asks for are still read and then ignored.
        for (auto& g : grids) {
            g.resize(rows * columns);
            for (float& value : g) value = t.f32();
        }
        const auto grid = [&](const char* name) -> const std::vector<float>& { return grids[grid_fields.index(name)]; };
        const auto &slip = grid("slip"), &rise = grid("rise_time_s"), &rupture = grid("rupture_time_s"),
                   &stress = grid("stress_drop_bars");
        std::vector<input::Subfault> subfaults;
        // Index n is row*columns + column, so columns become the along-strike count and rows the
        // down-dip count below.
        for (std::size_t n = 0; n < rows * columns; ++n)  // row by row from the top edge
            subfaults.push_back(input::Subfault{input::Slip{slip[n]}, rise[n], rupture[n], stress[n]});
        s.segments.push_back(input::SegmentBuilder{
            .fault_lon_deg = f32("longitude_deg"),
            .fault_lat_deg = f32("latitude_deg"),
            .along_strike_count = columns,
            .down_dip_count = rows,
            .subfault_length_km = f32("subfault_length_km"),
            .subfault_width_km = f32("subfault_width_km"),
            .strike_deg = f32("strike_deg"),
            .dip_deg = f32("dip_deg"),
            .rake_deg = f32("rake_deg"),
            .top_depth_km = f32("top_depth_km"),
            .hypocentre_along_strike_km = f32("hypocentre_along_strike_km"),
            .hypocentre_down_dip_km = f32("hypocentre_down_dip_km"),
            .subfaults = std::move(subfaults),
        }.build());
    }

    t.expect("stations");
    const std::uint64_t station_count = t.unsigned_integer();
    for (std::uint64_t k = 0; k < station_count; ++k) {
        t.expect("station");
        StationEntry entry;
        entry.name = t.word();
        const float latitude = t.f32();
        const float longitude = t.f32();
        const float kappa_s = t.f32();
        const float q_exponent = t.f32();
        // The file gives latitude before longitude, but Station takes longitude first.
        entry.station = input::Station{longitude, latitude, kappa_s, q_exponent};
        entry.seed = t.unsigned_integer();
        s.stations.push_back(entry);
    }
    t.end();
    // Trailing text is checked before the station count, so a file with both faults reports the
    // trailing text.
    if (s.stations.empty()) t.fail("has no station");
    return s;
}

// Cuts the layers at the Moho, then builds the simulator from the config, a StochModel of the
// segments and the cut layers. Either step's error variant is turned into a runtime_error with its
// display text.
inline sim::Simulator make_simulator(const Scenario& s) {
    auto cut = input::build_velocity_model(s.layers, s.vs_moho_km_s);
    if (const auto* error = std::get_if<input::ModelError>(&cut)) throw std::runtime_error(input::display(*error));
    auto built = sim::Simulator::create(s.config, input::StochModel::create(s.segments),
                                        std::get<std::vector<input::InputLayer>>(cut));
    if (const auto* error = std::get_if<sim::SimError>(&built)) throw std::runtime_error(sim::display(*error));
    return std::get<sim::Simulator>(std::move(built));
}


// The scenario's crust, parameters and stations with one fault of 20 x 20 subfaults of 1 km
// in place of its segments, at the first segment's position and mechanism: 400 subfaults, a
// larger share of them far down dip. Slip is a smooth bump; rupture times spread at 2.8 km/s
// from the centre of the grid.
inline Scenario with_large_fault(const Scenario& base) {
    // Copies the base and replaces only its segments. base must have at least one segment because
    // front() is read.
    Scenario s = base;
    const input::Segment& first = base.segments.front();
    constexpr std::size_t side = 20;
    const float subfault_km = 1.0f;
    std::vector<input::Subfault> subfaults;
    for (std::size_t row = 0; row < side; ++row) {        // down dip, from the top edge
        for (std::size_t column = 0; column < side; ++column) {  // along strike
            // Cell centres are measured from the grid centre. Column 0 gives x = 0.5 - 10 = -9.5
            // and column 19 gives 9.5, so the grid is symmetric.
            const float x = (static_cast<float>(column) + 0.5f) * subfault_km - 10.0f;
            const float y = (static_cast<float>(row) + 0.5f) * subfault_km - 10.0f;
            const float r2 = (x * x + y * y) / 100.0f;
            // r2 is the squared distance over 100 km². Near the centre (x = y = 0.5) r2 = 0.005
            // and slip is about 199.6 cm. At a corner (x = y = 9.5) r2 = 1.805 and slip is 40 +
            // 160*0.0975 ≈ 55.6 cm. The floor of 40 cm needs r2 ≥ 2, a distance of about 14.1 km,
            // which no cell reaches.
            const float slip_cm = 40.0f + 160.0f * std::max(0.0f, 1.0f - 0.5f * r2);
            // Times run from about 0.25 s for the four central cells (0.707 km) to about 4.80 s at
            // the corners (13.435 km).
            const float rupture_time_s = std::sqrt(x * x + y * y) / 2.8f;
            // Rise time (1 s) and stress drop (50 bars) are the same for every subfault. Only slip
            // and rupture time vary.
            subfaults.push_back(input::Subfault{input::Slip{slip_cm}, 1.0f, rupture_time_s, 50.0f});
        }
    }
    // Position, strike, dip, rake and top depth come from the first segment. The rupture times
    // above are set directly, not derived from the hypocentre fields given here.
    s.segments = {input::SegmentBuilder{
        .fault_lon_deg = first.fault_lon_deg,
        .fault_lat_deg = first.fault_lat_deg,
        .along_strike_count = side,
        .down_dip_count = side,
        .subfault_length_km = subfault_km,
        .subfault_width_km = subfault_km,
        .strike_deg = first.strike_deg,
        .dip_deg = first.dip_deg,
        .rake_deg = first.rake_deg,
        .top_depth_km = first.top_depth_km,
        .hypocentre_along_strike_km = 0.0f,
        .hypocentre_down_dip_km = 10.0f,
        .subfaults = std::move(subfaults),
    }.build()};
    return s;
}

}  // namespace bench_scenario
