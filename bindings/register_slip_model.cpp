// FaultSegment and SlipModel: one segment's geometry and subfault grids, and the slip model
// made of one or more segments.

#include "bindings/module.hpp"

#include <array>
#include <cmath>
#include <cstring>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "bindings/convert.hpp"
#include "bindings/type_spec.hpp"
#include "quillon/number_format.hpp"

namespace brantle::bindings {

namespace {

// The fourteen parameters are all keyword-only, matching the 0 passed to match_arguments. Their
// order in this signature is the order of names in fault_segment_new.
constexpr const char fault_segment_doc[] =
    "FaultSegment(*, longitude_deg, latitude_deg, strike_deg, dip_deg, rake_deg, top_depth_km, "
    "subfault_length_km, subfault_width_km, hypocentre_along_strike_km, hypocentre_down_dip_km, "
    "slip, rise_time_s, rupture_time_s, stress_drop_bars)\n--\n\n"
    "One fault segment: geometry plus the four subfault grids.\n\n"
    "Grids are `(down_dip, along_strike)` for `slip`/`rise`/`trup`/`stress_drop_bars` and the\n"
    "row order the `.stoch` format itself uses.";

constexpr const char slip_model_doc[] =
    "SlipModel(segments)\n--\n\n"
    "A whole slip model: one or more [`PyFaultSegment`].";

constexpr const char subfault_count_doc[] = "Total subfaults across all segments";

using FaultSegmentType = TypeSpec<&PyFaultSegment::inner>;
using SlipModelType = TypeSpec<&PySlipModel::inner>;

// slip, rise_time_s, rupture_time_s, stress_drop_bars: (down_dip, along_strike) each.
using Grids = std::array<PyArrayObject*, 4>;

// Value at logical [row, column] of a two-dimensional float32 array of any layout: strides may
// be negative (reversed views) or not a multiple of the element size, and the data may be
// unaligned, so the bytes are copied rather than dereferenced.
float grid_value(PyArrayObject* grid, npy_intp row, npy_intp column) {
    // Strides are in bytes per dimension. A C-contiguous 3×4 float32 grid has strides (16, 4), so
    // [1, 2] sits 24 bytes in. A view reversed by rows has a stride of -16 and starts at the last
    // row, so logical row 0 still reads the right memory.
    const npy_intp* strides = PyArray_STRIDES(grid);
    const char* at = PyArray_BYTES(grid) + row * strides[0] + column * strides[1];
    float value;
    std::memcpy(&value, at, sizeof value);
    return value;
}

// The four grids describe the same subfaults, so they must have one shape.
bool check_same_shape(const Grids& grid) {
    // read_array was asked for two dimensions, so dimensions 0 and 1 make up the whole shape.
    auto shape_of = [](PyArrayObject* a) { return std::pair(PyArray_DIM(a, 0), PyArray_DIM(a, 1)); };
    const auto shape = shape_of(grid[0]);
    if (shape_of(grid[1]) == shape && shape_of(grid[2]) == shape && shape_of(grid[3]) == shape) return true;
    auto text = [](PyArrayObject* a) {
        return quillon::format_shape(static_cast<std::size_t>(PyArray_DIM(a, 0)),
                                     static_cast<std::size_t>(PyArray_DIM(a, 1)));
    };
    // All four shapes are reported, not only the ones that differ, so the caller can see which
    // grid disagrees.
    set_error(PyExc_ValueError, "slip " + text(grid[0]) + ", rise_time_s " + text(grid[1]) + ", rupture_time_s " +
                                    text(grid[2]) + " and stress_drop_bars " + text(grid[3]) +
                                    " must have the same shape -- they describe the same subfaults");
    return false;
}

// The stress drop divides the subevent moment; a zero, negative or non-finite one has no
// physical reading. The first offender in row-major order is reported.
bool check_stress_drop(PyArrayObject* stress_drop_bars) {
    for (npy_intp r = 0; r < PyArray_DIM(stress_drop_bars, 0); ++r) {
        for (npy_intp c = 0; c < PyArray_DIM(stress_drop_bars, 1); ++c) {
            const float stress = grid_value(stress_drop_bars, r, c);
            // The negated test also rejects NaN, since every comparison with NaN is false. For
            // example, 0, -5, NaN and infinity all fail here.
            if (!(stress > 0.0f && std::isfinite(stress))) {
                set_error(PyExc_ValueError, "stress_drop_bars must be positive and finite everywhere; got " +
                                                quillon::format_number(stress));
                return false;
            }
        }
    }
    return true;
}

// Storage order: row by row from the top edge, along strike within a row.
std::vector<input::Subfault> subfaults_of(const Grids& grid) {
    // Taken from grid[0]. check_same_shape has already matched the other three, so indexing them
    // with the same r and c stays within bounds.
    const npy_intp rows = PyArray_DIM(grid[0], 0);
    const npy_intp columns = PyArray_DIM(grid[0], 1);
    std::vector<input::Subfault> subfaults;
    subfaults.reserve(static_cast<std::size_t>(rows) * static_cast<std::size_t>(columns));
    for (npy_intp r = 0; r < rows; ++r) {
        for (npy_intp c = 0; c < columns; ++c) {
            // In a 2×3 grid the six subfaults come out as [0,0], [0,1], [0,2], [1,0], [1,1],
            // [1,2]. Subfault r*columns + c therefore takes its four values from [r, c] of each
            // grid.
            subfaults.push_back(input::Subfault{
                .slip = input::Slip{grid_value(grid[0], r, c)},
                .rise_time_s = grid_value(grid[1], r, c),
                .rupture_time_s = grid_value(grid[2], r, c),
                .stress_drop_bars = grid_value(grid[3], r, c),
            });
        }
    }
    return subfaults;
}

PyObject* fault_segment_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    static constexpr const char* names[] = {
        "longitude_deg",       "latitude_deg",       "strike_deg",
        "dip_deg",             "rake_deg",           "top_depth_km",
        "subfault_length_km",  "subfault_width_km",  "hypocentre_along_strike_km",
        "hypocentre_down_dip_km", "slip",            "rise_time_s",
        "rupture_time_s",      "stress_drop_bars"};
    // The first ten names are float32 scalars and the last four are the grids, so names[10 + k]
    // fills grid[k] and grid[3] is stress_drop_bars.
    constexpr std::size_t scalar_count = 10;
    constexpr const char* fn = "FaultSegment";
    return guarded([&]() -> PyObject* {
        std::array<Ref, std::size(names)> given;
        if (!match_arguments({fn, names, 0}, args, kwargs, given)) return nullptr;
        std::array<float, scalar_count> scalar{};
        for (std::size_t k = 0; k < scalar_count; ++k) {
            if (!read_f32(fn, names[k], given[k].get(), scalar[k])) return nullptr;
        }
        Grids grid{};
        for (std::size_t k = 0; k < grid.size(); ++k) {
            // Each grid must be a two-dimensional float32 array. Any layout is accepted, which is
            // why every read goes through grid_value.
            grid[k] = read_array(fn, names[scalar_count + k], given[scalar_count + k].get(), float32, 2);
            if (grid[k] == nullptr) return nullptr;
        }
        // Both checks pass on an empty grid, since there is nothing to compare or scan. A (0, 5)
        // grid is therefore caught only by the test below.
        if (!check_same_shape(grid) || !check_stress_drop(grid[3])) return nullptr;
        const npy_intp rows = PyArray_DIM(grid[0], 0);
        const npy_intp columns = PyArray_DIM(grid[0], 1);
        if (rows == 0 || columns == 0) {
            set_error(PyExc_ValueError, "a segment needs at least one subfault; got an empty grid");
            return nullptr;
        }

        // Rows run down dip and columns along strike, following the (down_dip, along_strike) grid
        // layout. scalar[k] is the value for names[k], so scalar[6] is subfault_length_km.
        input::Segment segment = input::SegmentBuilder{
            .fault_lon_deg = scalar[0],
            .fault_lat_deg = scalar[1],
            .along_strike_count = static_cast<std::size_t>(columns),
            .down_dip_count = static_cast<std::size_t>(rows),
            .subfault_length_km = scalar[6],
            .subfault_width_km = scalar[7],
            .strike_deg = scalar[2],
            .dip_deg = scalar[3],
            .rake_deg = scalar[4],
            .top_depth_km = scalar[5],
            .hypocentre_along_strike_km = scalar[8],
            .hypocentre_down_dip_km = scalar[9],
            .subfaults = subfaults_of(grid),
        }.build();
        return FaultSegmentType::wrap(type, std::move(segment));
    });
}

PyObject* slip_model_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    static constexpr const char* names[] = {"segments"};
    constexpr const char* fn = "SlipModel";
    return guarded([&]() -> PyObject* {
        ModuleState* state = state_for(type);
        if (state == nullptr) return nullptr;
        std::array<Ref, std::size(names)> given;
        // The count of 1 lets segments be passed by position, as in the signature
        // "SlipModel(segments)".
        if (!match_arguments({fn, names, 1}, args, kwargs, given)) return nullptr;

        std::vector<input::Segment> segments;
        const bool read = for_each_element(
            fn, "segments", given[0].get(), "FaultSegment objects", [&](std::size_t k, PyObject* item) {
                if (!PyObject_TypeCheck(item, state->fault_segment)) {
                    set_error(PyExc_TypeError, argument(fn, "segments") + ": element " + std::to_string(k) +
                                                   " must be a FaultSegment, not " + type_name(item));
                    return false;
                }
                // A copy: the same FaultSegment may appear twice, and it stays usable elsewhere.
                segments.push_back(FaultSegmentType::value(item));
                return true;
            });
        if (!read) return nullptr;
        // Checked after the whole iteration, so an empty iterable passes for_each_element and is
        // rejected here.
        if (segments.empty()) {
            set_error(PyExc_ValueError, "a slip model needs at least one segment");
            return nullptr;
        }
        // The segments are moved into StochModel::create. The subfault_count getter then reports
        // what that created model holds.
        return SlipModelType::wrap(type, input::StochModel::create(std::move(segments)));
    });
}

PyObject* slip_model_subfault_count(PyObject* self, void*) {
    return PyLong_FromSize_t(SlipModelType::value(self).subfault_count);
}

// The setter is null, so subfault_count is read-only and assigning to it raises AttributeError.
PyGetSetDef slip_model_getset[] = {
    {"subfault_count", slip_model_subfault_count, nullptr, subfault_count_doc, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

FaultSegmentType fault_segment_type{
    {.name = "brantle.FaultSegment", .doc = fault_segment_doc, .make = fault_segment_new}};
SlipModelType slip_model_type{
    {.name = "brantle.SlipModel", .doc = slip_model_doc, .make = slip_model_new, .getset = slip_model_getset}};

}  // namespace

// FaultSegment is added before SlipModel, which sets their order in the module. The first failure
// stops the rest and returns -1 to exec_module.
int register_slip_model(PyObject* module, ModuleState& state) {
    if (fault_segment_type.add_to(module, state.fault_segment) < 0) return -1;
    return slip_model_type.add_to(module, state.slip_model);
}

}  // namespace brantle::bindings
