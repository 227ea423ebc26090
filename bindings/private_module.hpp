// What the package's private extension modules (_geometry, _response) share: C-contiguous
// typed buffers of the arrays the package hands them, and running the engine without the
// interpreter lock.
#pragma once

#include <Python.h>

#include <cstddef>
#include <exception>
#include <span>
#include <string_view>

#include "bindings/failure.hpp"

namespace brantle::bindings {

// A C-contiguous buffer of T (struct format character `Format`, NumPy dtype `TypeName`),
// released when it goes out of scope.
template <class T, char Format, const char* TypeName>
class TypedBuffer {
public:
    TypedBuffer() = default;
    TypedBuffer(const TypedBuffer&) = delete;
    TypedBuffer& operator=(const TypedBuffer&) = delete;
    ~TypedBuffer() {
        if (held_) PyBuffer_Release(&view_);
    }

    // False with a Python exception set when `object` is not such a buffer (`name` says which
    // argument it is).
    bool acquire(PyObject* object, const char* name, bool writable) {
        const int flags = PyBUF_C_CONTIGUOUS | PyBUF_FORMAT | (writable ? PyBUF_WRITABLE : 0);
        if (PyObject_GetBuffer(object, &view_, flags) != 0) return false;
        held_ = true;
        const char format[2] = {Format, '\0'};
        if (view_.format == nullptr || std::string_view(view_.format) != format || view_.itemsize != sizeof(T)) {
            PyErr_Format(PyExc_TypeError, "%s must be a %s array", name, TypeName);
            return false;
        }
        return true;
    }

    std::size_t size() const { return static_cast<std::size_t>(view_.len) / sizeof(T); }
    T* data() const { return static_cast<T*>(view_.buf); }
    std::span<const T> span() const { return {data(), size()}; }

private:
    Py_buffer view_{};
    bool held_ = false;
};

inline constexpr char float32_name[] = "float32";
inline constexpr char float64_name[] = "float64";
using F32Buffer = TypedBuffer<float, 'f', float32_name>;
using F64Buffer = TypedBuffer<double, 'd', float64_name>;

// Runs `body` with the interpreter lock released; a failure becomes the Python exception that
// _brantle raises for it too. False when it failed.
template <class Body>
bool released(Body&& body) {
    std::exception_ptr failure;
    Py_BEGIN_ALLOW_THREADS
    try {
        body();
    } catch (...) {
        failure = std::current_exception();
    }
    Py_END_ALLOW_THREADS
    if (!failure) return true;
    raise_failure(failure);
    return false;
}

// Slots of every private module: no state of its own, so any interpreter may load it.
inline PyModuleDef_Slot private_module_slots[] = {
#if PY_VERSION_HEX >= 0x030C0000
    {Py_mod_multiple_interpreters, Py_MOD_PER_INTERPRETER_GIL_SUPPORTED},
#endif
    {0, nullptr},
};

// The definition of a private module of functions (kept by the caller in static storage).
inline PyModuleDef private_module(const char* name, const char* doc, PyMethodDef* methods) {
    return PyModuleDef{PyModuleDef_HEAD_INIT, name, doc, 0, methods, private_module_slots, nullptr, nullptr, nullptr};
}

}  // namespace brantle::bindings
