// VelocityModel1D: the layered crust, one array per layer property, truncated at the Moho.

#include "bindings/module.hpp"

#include <array>
#include <iterator>
#include <utility>
#include <variant>
#include <vector>

#include "bindings/convert.hpp"
#include "bindings/type_spec.hpp"
#include "quillon/number_format.hpp"

namespace brantle::bindings {

namespace {

// The text before the "--" line is the signature that Python introspection reads, and the rest is
// the docstring, following the layout that TypeSpec::Parts describes.
constexpr const char velocity_model_doc[] =
    "VelocityModel1D(*, thickness_km, vp_km_s, vsh_km_s, density_g_cm3, quality_factor_p, "
    "quality_factor_s, vs_moho_km_s)\n--\n\n"
    "The 1-D velocity model, already truncated at the Moho.";

constexpr const char layer_count_doc[] = "Layers remaining after Moho truncation.";

using VelocityModelType = TypeSpec<&PyVelocityModel::input>;

// thickness_km, vp_km_s, vsh_km_s, density_g_cm3, quality_factor_p, quality_factor_s
using Columns = std::array<PyArrayObject*, 6>;

// One InputLayer per index, from the surface down. Depths are accumulated by the truncation;
// the quality factors are kept as given.
std::vector<input::InputLayer> layers_of(const Columns& column, std::size_t count) {
    // Each column's raw data pointer is read as the type that read_columns enforced through
    // dtypes. So index k must match that table: columns 0, 4 and 5 are float32, and columns 1 to 3
    // are float64. Element i sits at [i] only because check_contiguous already passed.
    auto f32 = [&](std::size_t k) { return static_cast<const float*>(PyArray_DATA(column[k])); };
    auto f64 = [&](std::size_t k) { return static_cast<const double*>(PyArray_DATA(column[k])); };
    std::vector<input::InputLayer> layers;
    layers.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        layers.push_back(input::InputLayer{
            .depth_km = 0.0f,
            .thickness_km = f32(0)[i],
            .vp_km_s = f64(1)[i],
            .vsh_km_s = f64(2)[i],
            .density_g_cm3 = f64(3)[i],
            .attenuation_p = f32(4)[i],
            .attenuation_s = f32(5)[i],
        });
    }
    return layers;
}

// The checks run in order: arguments, then array types, then the scalar, then contiguity, then
// equal lengths. Only after all of them does the model get built, so layers_of never sees a column
// it cannot index.
PyObject* velocity_model_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    static constexpr const char* names[] = {"thickness_km",     "vp_km_s",          "vsh_km_s",
                                            "density_g_cm3",    "quality_factor_p", "quality_factor_s",
                                            "vs_moho_km_s"};
    // Depths and quality factors are single precision in the engine, velocities and densities
    // double precision; the arrays must come in exactly those types.
    static constexpr Dtype dtypes[] = {float32, float64, float64, float64, float32, float32};
    constexpr const char* fn = "VelocityModel1D";
    return guarded([&]() -> PyObject* {
        std::array<Ref, std::size(names)> given;
        // Each name gets one Ref in given, in names order. A false result ends the call with
        // nullptr.
        if (!match_arguments({fn, names, 0}, args, kwargs, given)) return nullptr;
        Columns column{};
        // The first six given arguments become column[0..5], in names order, so column[k] lines up
        // with names[k] and dtypes[k].
        if (!read_columns(fn, names, dtypes, given, column)) return nullptr;
        double vs_moho_km_s = 0.0;  // compared in f64, not rounded to f32
        if (!read_f64(fn, names[6], given[6].get(), vs_moho_km_s)) return nullptr;

        if (!check_contiguous(column)) return nullptr;
        const auto lengths = lengths_of(column);
        // layers_of reads lengths[0] entries from every column, so a shorter column would be read
        // past its end. Lengths (3, 3, 2, 3, 3, 3) stop here, and the message lists all six
        // lengths in this order.
        if (!all_equal(lengths)) {
            set_error(PyExc_ValueError,
                      "every layer property must have one entry per layer. Got lengths " +
                          quillon::format_lengths(lengths) +
                          " for (thickness_km, vp_km_s, vsh_km_s, density_g_cm3, quality_factor_p, "
                          "quality_factor_s)");
            return nullptr;
        }

        // The result holds either the truncated layer vector or a ModelError, and the error
        // becomes a ValueError carrying its display text.
        auto truncated = input::build_velocity_model(layers_of(column, lengths[0]), vs_moho_km_s);
        if (const auto* error = std::get_if<input::ModelError>(&truncated)) {
            set_error(PyExc_ValueError, input::display(*error));
            return nullptr;
        }
        // Moving the vector in meets wrap's nothrow-move requirement and avoids copying the
        // layers.
        return VelocityModelType::wrap(type, std::get<std::vector<input::InputLayer>>(std::move(truncated)));
    });
}

// Reports the size of the stored vector, which is the count after Moho truncation, not the number
// of entries the caller passed.
PyObject* velocity_model_layer_count(PyObject* self, void*) {
    return PyLong_FromSize_t(VelocityModelType::value(self).size());
}

// The all-null entry ends the table.
PyGetSetDef velocity_model_getset[] = {
    {"layer_count", velocity_model_layer_count, nullptr, layer_count_doc, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

VelocityModelType velocity_model_type{{.name = "brantle.VelocityModel1D",
                                       .doc = velocity_model_doc,
                                       .make = velocity_model_new,
                                       .getset = velocity_model_getset}};

}  // namespace

// On success the class is added to the module and state.velocity_model holds a strong reference to
// it. On failure the result is -1.
int register_velocity_model(PyObject* module, ModuleState& state) {
    return velocity_model_type.add_to(module, state.velocity_model);
}

}  // namespace brantle::bindings
