// Simulator: built once per source from a configuration, a slip model and a velocity model,
// then asked for batches of stations, which it runs without the interpreter lock.

#include "bindings/module.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <utility>
#include <variant>
#include <vector>

#include "bindings/convert.hpp"
#include "bindings/type_spec.hpp"
#include "quillon/number_format.hpp"
#include "quillon/sim/records.hpp"

namespace brantle::bindings {

namespace {

constexpr const char simulator_doc[] =
    "Simulator(config, slip_model, velocity_model)\n--\n\n"
    "A configured simulation, ready to run stations against.\n\n"
    "Built once per source; the station-independent work \u2014 the air layer, the slip-model\n"
    "normalisation, the moment scaling \u2014 happens here rather than per station.\n\n"
    "# Threads, not processes\n\n"
    "`run_stations` releases the GIL and takes `&self`, so one of these can be shared across a\n"
    "**dask thread pool**. It is deliberately not picklable: `dask.distributed` would need to\n"
    "send it between processes, and a silent re-normalisation on the far side is a worse\n"
    "failure than a loud one here.";

constexpr const char run_stations_doc[] =
    "run_stations($self, *, latitude_deg, longitude_deg, station_seed, kappa_s, q_frequency_exponent)\n--\n\n"
    "Simulate a batch of stations.\n\n"
    "Returns acceleration in cm/s^2, shaped `(3, n_station, n_time)` with components\n"
    "ordered 090/000/vertical.";

using SimulatorType = TypeSpec<&PySimulator::inner>;

PyObject* simulator_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    static constexpr const char* names[] = {"config", "slip_model", "velocity_model"};
    constexpr const char* fn = "Simulator";
    return guarded([&]() -> PyObject* {
        ModuleState* state = state_for(type);
        if (state == nullptr) return nullptr;
        std::array<Ref, std::size(names)> given;
        if (!match_arguments({fn, names, 3}, args, kwargs, given)) return nullptr;
        auto* config = instance_of<PyHfConfig>(fn, names[0], given[0].get(), state->hf_config);
        if (config == nullptr) return nullptr;
        auto* slip = instance_of<PySlipModel>(fn, names[1], given[1].get(), state->slip_model);
        if (slip == nullptr) return nullptr;
        auto* vmod = instance_of<PyVelocityModel>(fn, names[2], given[2].get(), state->velocity_model);
        if (vmod == nullptr) return nullptr;
        auto built = sim::Simulator::create(config->inner, slip->inner, vmod->input);
        if (const auto* error = std::get_if<sim::SimError>(&built)) {
            set_error(PyExc_ValueError, sim::display(*error));
            return nullptr;
        }
        return SimulatorType::wrap(type, std::get<sim::Simulator>(std::move(built)));
    });
}

// The output buffer of run_stations, owned by a capsule that NumPy keeps as the array's base
// and that frees the buffer when the array is released.
constexpr const char output_capsule_name[] = "brantle.run_stations.output";

void free_output(PyObject* capsule) {
    std::free(PyCapsule_GetPointer(capsule, output_capsule_name));
}

// latitude_deg, longitude_deg, station_seed, kappa_s, q_frequency_exponent
using Columns = std::array<PyArrayObject*, 5>;

// One batch, copied out of the caller's arrays before the interpreter lock is released so
// that other Python threads cannot change it under the running stations.
struct StationBatch {
    std::vector<input::Station> stations;
    std::vector<std::uint64_t> seeds;
};

StationBatch batch_of(const Columns& column, std::size_t n_station) {
    auto f32 = [&](std::size_t k) { return static_cast<const float*>(PyArray_DATA(column[k])); };
    const auto* seeds = static_cast<const std::uint64_t*>(PyArray_DATA(column[2]));
    StationBatch batch;
    batch.stations.reserve(n_station);
    batch.seeds.reserve(n_station);
    for (std::size_t i = 0; i < n_station; ++i) {
        batch.stations.push_back(input::Station{
            .longitude = f32(1)[i], .latitude = f32(0)[i], .kappa_s = f32(3)[i], .q_exponent = f32(4)[i]});
        batch.seeds.push_back(seeds[i]);
    }
    return batch;
}

// Runs every station of the batch into `out` (3 x n_station x n_time, zeroed): component m of
// station i goes to [m, i, :].
void run_batch(const sim::Simulator& simulator, const StationBatch& batch, float* out) {
    const std::size_t n_station = batch.stations.size();
    const std::size_t n_time = simulator.ndata();
    for (std::size_t i = 0; i < n_station; ++i) {
        const sim::Simulation record = simulator.run_station(batch.stations[i], batch.seeds[i]);
        for (sim::Component c : sim::components) {
            std::copy_n(record.row(c), n_time, out + (sim::row(c) * n_station + i) * n_time);
        }
    }
}

// Hands `out` (3 x n_station x n_time float32, row-major) to NumPy without a copy; the array
// owns it from then on. Frees it if no array can be made.
PyObject* output_array(float* out, std::size_t n_station, std::size_t n_time) {
    Ref holder(PyCapsule_New(out, output_capsule_name, free_output));
    if (!holder) {
        std::free(out);
        return nullptr;
    }
    const std::size_t values = n_station * n_time;
    const bool empty = values == 0;
    npy_intp dims[3] = {3, static_cast<npy_intp>(n_station), static_cast<npy_intp>(n_time)};
    npy_intp strides[3] = {empty ? 0 : static_cast<npy_intp>(4 * values),
                           empty ? 0 : static_cast<npy_intp>(4 * n_time), empty ? 0 : 4};
    PyObject* array =
        PyArray_New(&PyArray_Type, 3, dims, NPY_FLOAT32, strides, out, 0, NPY_ARRAY_CARRAY, nullptr);
    if (array == nullptr) return nullptr;  // the holder still owns the buffer
    if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(array), holder.release()) < 0) {
        Py_DECREF(array);
        return nullptr;
    }
    return array;
}

PyObject* simulator_run_stations(PyObject* self, PyObject* args, PyObject* kwargs) {
    static constexpr const char* names[] = {"latitude_deg", "longitude_deg", "station_seed", "kappa_s",
                                            "q_frequency_exponent"};
    static constexpr Dtype dtypes[] = {float32, float32, uint64, float32, float32};
    constexpr const char* fn = "run_stations";
    return guarded([&]() -> PyObject* {
        const sim::Simulator& simulator = SimulatorType::value(self);
        std::array<Ref, std::size(names)> given;
        if (!match_arguments({fn, names, 0}, args, kwargs, given)) return nullptr;
        Columns column{};
        if (!read_columns(fn, names, dtypes, given, column) || !check_contiguous(column)) return nullptr;
        const auto lengths = lengths_of(column);
        // A shorter array would leave stations unsimulated, their rows indistinguishable from a
        // quiet record: refuse instead.
        if (!all_equal(lengths)) {
            set_error(PyExc_ValueError,
                      "latitude_deg, longitude_deg, station_seed, kappa_s and q_frequency_exponent must "
                      "have one entry per station; got lengths " +
                          quillon::format_lengths(lengths));
            return nullptr;
        }

        const std::size_t n_station = lengths[0];
        const std::size_t n_time = simulator.ndata();
        const StationBatch batch = batch_of(column, n_station);

        // 12 bytes per station and sample; a size that does not fit is an allocation that fails.
        std::size_t values = 0, bytes = 0;
        const bool too_large = __builtin_mul_overflow(n_station, n_time, &values) ||
                               __builtin_mul_overflow(values, std::size_t{3 * sizeof(float)}, &bytes) ||
                               bytes > static_cast<std::size_t>(PY_SSIZE_T_MAX);
        if (too_large) return PyErr_NoMemory();

        float* out = nullptr;
        std::exception_ptr failure;
        Py_BEGIN_ALLOW_THREADS
        out = static_cast<float*>(std::calloc(bytes == 0 ? 1 : bytes, 1));
        if (out != nullptr) failure = run_unlocked([&] { run_batch(simulator, batch, out); });
        Py_END_ALLOW_THREADS
        if (failure) {
            std::free(out);  // no partial result
            raise_failure(failure);
            return nullptr;
        }
        if (out == nullptr) return PyErr_NoMemory();
        return output_array(out, n_station, n_time);
    });
}

PyMethodDef simulator_methods[] = {
    {"run_stations", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(simulator_run_stations)),
     METH_VARARGS | METH_KEYWORDS, run_stations_doc},
    {nullptr, nullptr, 0, nullptr},
};

SimulatorType simulator_type{{.name = "brantle.Simulator",
                              .doc = simulator_doc,
                              .make = simulator_new,
                              .methods = simulator_methods}};

}  // namespace

int register_simulator(PyObject* module, ModuleState& state) {
    return simulator_type.add_to(module, state.simulator);
}

}  // namespace brantle::bindings
