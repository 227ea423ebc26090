// The extension module _brantle: the Python face of the engine.
//
// A thin boundary: each class checks and converts its constructor arguments, copies them into
// one engine value, and is immutable from then on. Engine failures arrive as C++ exceptions and
// leave as Python exceptions (convert.hpp); nothing escapes into the interpreter. The module
// has no state of its own beyond its nine classes and no exception classes of its own: bad
// input is ValueError or TypeError, an engine's internal stop RuntimeError.
//
// The classes are heap types created per module object (multi-phase initialisation), each by
// its registration unit; the module state keeps a strong reference to each so that
// constructors can find their sibling classes.

#define BRANTLE_DEFINES_NUMPY_API
#include "bindings/module.hpp"

#include <cstring>

#include "bindings/type_spec.hpp"

namespace brantle::bindings {

namespace {

ModuleState* module_state(PyObject* module) {
    return static_cast<ModuleState*>(PyModule_GetState(module));
}

// Every class reference the state holds, for the collector's visit and for clearing.
constexpr PyTypeObject* ModuleState::*state_classes[] = {
    &ModuleState::fault_segment,     &ModuleState::slip_model,      &ModuleState::velocity_model,
    &ModuleState::source_parameters, &ModuleState::path_parameters, &ModuleState::site_parameters,
    &ModuleState::record_parameters, &ModuleState::hf_config,       &ModuleState::simulator,
};

// The execution step: the classes in the order they appear in the module. It stops at the
// first failure, and the import fails with that error.
int exec_module(PyObject* module) {
    if (_import_array() < 0) return -1;
    ModuleState& state = *module_state(module);
    if (register_slip_model(module, state) < 0) return -1;
    if (register_velocity_model(module, state) < 0) return -1;
    if (register_config(module, state) < 0) return -1;
    return register_simulator(module, state);
}

int traverse_module(PyObject* module, visitproc visit, void* arg) {
    ModuleState* state = module_state(module);
    if (state == nullptr) return 0;
    for (auto member : state_classes) Py_VISIT(state->*member);
    return 0;
}

int clear_module(PyObject* module) {
    ModuleState* state = module_state(module);
    if (state == nullptr) return 0;
    for (auto member : state_classes) Py_CLEAR(state->*member);
    return 0;
}

void free_module(void* module) { clear_module(static_cast<PyObject*>(module)); }

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, as_slot(exec_module)},
    {0, nullptr},
};

PyModuleDef brantle_module = {
    PyModuleDef_HEAD_INIT,
    "_brantle",
    "",
    sizeof(ModuleState),
    nullptr,
    module_slots,
    traverse_module,
    clear_module,
    free_module,
};

}  // namespace

ModuleState* state_for(PyTypeObject* type) {
    PyObject* module = PyType_GetModuleByDef(type, &brantle_module);
    if (module == nullptr) return nullptr;
    return module_state(module);
}

int add_class(PyObject* module, PyType_Spec& spec, PyTypeObject*& slot) {
    PyObject* type = PyType_FromModuleAndSpec(module, &spec, nullptr);
    if (type == nullptr) return -1;
    slot = reinterpret_cast<PyTypeObject*>(type);  // the state owns this reference
    // The spec's name carries the public module ("brantle", where users import the classes)
    // so that the interpreter sets __module__ and does not warn on import; the type's own name
    // is the bare class name, which is what messages and __name__ show.
    const char* bare_name = std::strrchr(spec.name, '.') + 1;
    slot->tp_name = bare_name;
    return PyModule_AddObjectRef(module, bare_name, type);
}

}  // namespace brantle::bindings

PyMODINIT_FUNC PyInit__brantle(void) { return PyModuleDef_Init(&brantle::bindings::brantle_module); }
