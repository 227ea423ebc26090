// The translation of engine failures; see failure.hpp.

#include "bindings/failure.hpp"

#include <new>
#include <stdexcept>

#include "quillon/internal_error.hpp"

namespace brantle::bindings {

void raise_failure(std::exception_ptr failure) noexcept {
    try {
        std::rethrow_exception(failure);
    } catch (const quillon::InternalError& error) {
        PyErr_SetString(PyExc_RuntimeError, error.what());
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::length_error&) {  // a container asked for more than it can ever hold
        PyErr_NoMemory();
    } catch (const std::exception& error) {
        PyErr_SetString(PyExc_RuntimeError, error.what());
    } catch (...) {
        PyErr_SetString(PyExc_RuntimeError, "the engine failed with an unknown C++ exception");
    }
}

}  // namespace brantle::bindings
