// The translation of engine failures into Python exceptions, shared by both extension modules
// (_brantle and _geometry) so that one failure is one exception type whichever reports it.
#pragma once

#include <Python.h>

#include <exception>

namespace brantle::bindings {

// Raises the Python exception for a failure caught from the engine: an internal stop as
// RuntimeError with its message, an exhausted heap (or a size no container can hold) as
// MemoryError. The interpreter keeps running either way.
void raise_failure(std::exception_ptr failure) noexcept;

}  // namespace brantle::bindings
