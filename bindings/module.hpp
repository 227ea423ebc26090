// What the registration units share: the wrapper types (each holds exactly one engine value),
// the module state that keeps the nine classes, and the registration functions module.cpp
// calls in the order the classes are added to the module.
#pragma once

#include "bindings/python_api.hpp"

#include <vector>

#include "quillon/config.hpp"
#include "quillon/input.hpp"
#include "quillon/sim.hpp"

namespace brantle::bindings {

namespace config = quillon::config;
namespace input = quillon::input;
namespace sim = quillon::sim;

// ------------------------------------------------------------------ wrapper types

struct PySourceParameters {
    PyObject_HEAD
    config::SourceParameters inner;
};

struct PyPathParameters {
    PyObject_HEAD
    config::PathParameters inner;
};

struct PySiteParameters {
    PyObject_HEAD
    config::SiteParameters inner;
};

struct PyRecordParameters {
    PyObject_HEAD
    config::RecordParameters inner;
};

struct PyHfConfig {
    PyObject_HEAD
    config::HfConfig inner;
};

struct PyFaultSegment {
    PyObject_HEAD
    input::Segment inner;
};

struct PySlipModel {
    PyObject_HEAD
    input::StochModel inner;
};

struct PyVelocityModel {
    PyObject_HEAD
    std::vector<input::InputLayer> input;  // truncated at the Moho, no air layer
};

struct PySimulator {
    PyObject_HEAD
    sim::Simulator inner;
};

// ------------------------------------------------------------------ module state

// A strong reference to each class of the module object, so that constructors can check their
// arguments against the sibling classes of the same module.
struct ModuleState {
    PyTypeObject* fault_segment;
    PyTypeObject* slip_model;
    PyTypeObject* velocity_model;
    PyTypeObject* source_parameters;
    PyTypeObject* path_parameters;
    PyTypeObject* site_parameters;
    PyTypeObject* record_parameters;
    PyTypeObject* hf_config;
    PyTypeObject* simulator;
};

// The state of the module that created `type` (every class here is final, so `type` is always
// one of ours). Null with an exception set if there is none.
ModuleState* state_for(PyTypeObject* type);

// ------------------------------------------------------------------ registration

// Each adds its classes to the module and keeps them in the state; -1 with an exception set on
// failure. Called in this order, which is the order of the classes in the module.
int register_slip_model(PyObject* module, ModuleState& state);      // FaultSegment, SlipModel
int register_velocity_model(PyObject* module, ModuleState& state);  // VelocityModel1D
int register_config(PyObject* module, ModuleState& state);          // the five configuration classes
int register_simulator(PyObject* module, ModuleState& state);       // Simulator

}  // namespace brantle::bindings
