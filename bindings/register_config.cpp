// The five configuration classes: SourceParameters, PathParameters, SiteParameters,
// RecordParameters and HfConfig. Each turns keyword arguments into one engine configuration
// record; no value is range-checked here.

#include "bindings/module.hpp"

#include <array>
#include <cstdint>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "bindings/convert.hpp"
#include "bindings/type_spec.hpp"

namespace brantle::bindings {

namespace {

constexpr const char source_parameters_doc[] =
    "SourceParameters(*, corner_frequency_constant, corner_frequency_alpha, "
    "rupture_velocity_fraction, rupture_velocity_shallow, rupture_velocity_deep, "
    "rupture_velocity_sigma)\n--\n\n"
    "The earthquake source: how strong the high-frequency radiation is, and how fast the\n"
    "rupture travels.";

constexpr const char path_parameters_doc[] =
    "PathParameters(*, rayset, path_duration_model)\n--\n\n"
    "The path from source to site shared by every station: which rays, and how duration grows\n"
    "with distance.";

constexpr const char site_parameters_doc[] =
    "SiteParameters(*, fmax_hz)\n--\n\n"
    "The near-surface parameters shared by every station.\n\n"
    "Quarter-wavelength site amplification is always applied and is not a field here.";

constexpr const char record_parameters_doc[] =
    "RecordParameters(*, duration_s, dt)\n--\n\n"
    "The shape of the record to produce.";

constexpr const char hf_config_doc[] =
    "HfConfig(*, source, path, site, record)\n--\n\n"
    "Everything needed to simulate, with nothing about where the inputs came from.";

using SourceParametersType = TypeSpec<&PySourceParameters::inner>;
using PathParametersType = TypeSpec<&PyPathParameters::inner>;
using SiteParametersType = TypeSpec<&PySiteParameters::inner>;
using RecordParametersType = TypeSpec<&PyRecordParameters::inner>;
using HfConfigType = TypeSpec<&PyHfConfig::inner>;

PyObject* source_parameters_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    // The position of each name fixes its slot: value[k] below is read from given[k], which holds
    // the argument called names[k]. Reordering this list therefore hands a different keyword to
    // each engine field, and nothing would flag it.
    static constexpr const char* names[] = {
        "corner_frequency_constant", "corner_frequency_alpha",  "rupture_velocity_fraction",
        "rupture_velocity_shallow",  "rupture_velocity_deep",   "rupture_velocity_sigma"};
    constexpr const char* fn = "SourceParameters";
    return guarded([&]() -> PyObject* {
        std::array<Ref, std::size(names)> given;
        // The 0 admits no positional arguments, which matches the "*" in the docstring's signature
        // line, so every value must be passed by keyword.
        if (!match_arguments({fn, names, 0}, args, kwargs, given)) return nullptr;
        // Value-initialised to 0.0f. A failed read returns before the array is used, so no
        // half-read record is ever wrapped.
        std::array<float, std::size(names)> value{};
        for (std::size_t k = 0; k < given.size(); ++k) {
            // Arguments are read in the order of names, so when several are bad the error names
            // the first of them.
            if (!read_f32(fn, names[k], given[k].get(), value[k])) return nullptr;
        }
        // Designated initialisers must follow the declaration order of SourceParameters, so the
        // compiler rejects a reordered list. For example, rupture_velocity_sigma=0.1 lands in
        // rupture_velocity.rv_sig1 as 0.1f.
        config::SourceParameters record{
            .czero = value[0],
            .calpha = value[1],
            .rupture_velocity = {.frac = value[2], .shallow = value[3], .deep = value[4], .rv_sig1 = value[5]},
        };
        return SourceParametersType::wrap(type, std::move(record));
    });
}

// The ray codes in the given order; any value is kept, since what a code means (and whether it
// can be traced) is the engine's to decide when a station runs.
bool read_rayset(const char* fn, PyObject* rayset, std::vector<config::RayType>& rays) {
    // Built once for every element. The error for the third code carries the prefix and ": element
    // 2", since k counts from zero.
    const std::string what = argument(fn, "rayset") + ": element ";
    return for_each_element(fn, "rayset", rayset, "ray codes", [&](std::size_t k, PyObject* item) {
        std::int32_t code = 0;
        if (!read_i32(what + std::to_string(k), item, code)) return false;
        // Pushed in iteration order, so rays[k] is element k. The integer is stored as given, with
        // no check against a list of known codes.
        rays.push_back(config::RayType{code});
        return true;
    });
}

PyObject* path_parameters_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    static constexpr const char* names[] = {"rayset", "path_duration_model"};
    constexpr const char* fn = "PathParameters";
    return guarded([&]() -> PyObject* {
        std::array<Ref, std::size(names)> given;
        if (!match_arguments({fn, names, 0}, args, kwargs, given)) return nullptr;
        std::vector<config::RayType> rays;
        if (!read_rayset(fn, given[0].get(), rays)) return nullptr;

        // Read as a plain integer first, so a non-integer fails in read_i32 with its own message
        // before the code's value is considered.
        std::int32_t deck_code = 0;
        if (!read_i32(argument(fn, "path_duration_model"), given[1].get(), deck_code)) return nullptr;
        // path_duration_from_deck yields an empty result for a code it does not know. For example,
        // 3 gives ValueError "path_duration_model 3 is not one of 0, 1, 2, 11, 12".
        const auto model = config::path_duration_from_deck(deck_code);
        if (!model) {
            set_error(PyExc_ValueError,
                      "path_duration_model " + std::to_string(deck_code) + " is not one of 0, 1, 2, 11, 12");
            return nullptr;
        }
        // rays is moved into the record and is not touched again.
        config::PathParameters record{.rayset = std::move(rays), .path_duration = *model};
        return PathParametersType::wrap(type, std::move(record));
    });
}

PyObject* site_parameters_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    static constexpr const char* names[] = {"fmax_hz"};
    constexpr const char* fn = "SiteParameters";
    return guarded([&]() -> PyObject* {
        std::array<Ref, std::size(names)> given;
        if (!match_arguments({fn, names, 0}, args, kwargs, given)) return nullptr;
        // Value-initialised, so every field of SiteParameters other than f_max_hz keeps that
        // initial state.
        config::SiteParameters record{};
        if (!read_f32(fn, names[0], given[0].get(), record.f_max_hz)) return nullptr;
        return SiteParametersType::wrap(type, std::move(record));
    });
}

PyObject* record_parameters_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    static constexpr const char* names[] = {"duration_s", "dt"};
    constexpr const char* fn = "RecordParameters";
    return guarded([&]() -> PyObject* {
        std::array<Ref, std::size(names)> given;
        if (!match_arguments({fn, names, 0}, args, kwargs, given)) return nullptr;
        config::RecordParameters record{};
        if (!read_f32(fn, names[0], given[0].get(), record.duration_s)) return nullptr;
        // Each value is read and stored without any check, including how dt_s relates to
        // duration_s.
        if (!read_f32(fn, names[1], given[1].get(), record.dt_s)) return nullptr;
        return RecordParametersType::wrap(type, std::move(record));
    });
}

// Copies of the four records, so the new object shares nothing with its arguments.
PyObject* hf_config_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    static constexpr const char* names[] = {"source", "path", "site", "record"};
    constexpr const char* fn = "HfConfig";
    return guarded([&]() -> PyObject* {
        // The state is fetched first because the four type checks below need the sibling classes.
        // A null here already carries its exception.
        ModuleState* state = state_for(type);
        if (state == nullptr) return nullptr;
        std::array<Ref, std::size(names)> given;
        if (!match_arguments({fn, names, 0}, args, kwargs, given)) return nullptr;
        // Each argument is checked against the class held in this module object's state, so it
        // must be an instance of the SourceParameters class that this same module created.
        auto* source = instance_of<PySourceParameters>(fn, names[0], given[0].get(), state->source_parameters);
        if (source == nullptr) return nullptr;
        auto* path = instance_of<PyPathParameters>(fn, names[1], given[1].get(), state->path_parameters);
        if (path == nullptr) return nullptr;
        auto* site = instance_of<PySiteParameters>(fn, names[2], given[2].get(), state->site_parameters);
        if (site == nullptr) return nullptr;
        auto* record = instance_of<PyRecordParameters>(fn, names[3], given[3].get(), state->record_parameters);
        if (record == nullptr) return nullptr;
        // The record is built only after all four checks pass, so a rejected argument never yields
        // a partial HfConfig.
        config::HfConfig value{
            .source = source->inner, .path = path->inner, .site = site->inner, .record = record->inner};
        return HfConfigType::wrap(type, std::move(value));
    });
}

// add_class keeps the full dotted name for the spec but sets tp_name and the module attribute to
// the part after the last dot. "brantle.SourceParameters" thus becomes SourceParameters.
SourceParametersType source_parameters_type{
    {.name = "brantle.SourceParameters", .doc = source_parameters_doc, .make = source_parameters_new}};
PathParametersType path_parameters_type{
    {.name = "brantle.PathParameters", .doc = path_parameters_doc, .make = path_parameters_new}};
SiteParametersType site_parameters_type{
    {.name = "brantle.SiteParameters", .doc = site_parameters_doc, .make = site_parameters_new}};
RecordParametersType record_parameters_type{
    {.name = "brantle.RecordParameters", .doc = record_parameters_doc, .make = record_parameters_new}};
HfConfigType hf_config_type{{.name = "brantle.HfConfig", .doc = hf_config_doc, .make = hf_config_new}};

}  // namespace

// The classes are added in this order and the first failure stops the rest. Classes already added
// stay in the state, where clear_module releases them, and the -1 makes exec_module fail the
// import.
int register_config(PyObject* module, ModuleState& state) {
    if (source_parameters_type.add_to(module, state.source_parameters) < 0) return -1;
    if (path_parameters_type.add_to(module, state.path_parameters) < 0) return -1;
    if (site_parameters_type.add_to(module, state.site_parameters) < 0) return -1;
    if (record_parameters_type.add_to(module, state.record_parameters) < 0) return -1;
    return hf_config_type.add_to(module, state.hf_config);
}

}  // namespace brantle::bindings
