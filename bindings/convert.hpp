// From Python to the engine and back: matching a call's arguments to the declared parameters,
// reading numbers, sequences and NumPy arrays with exact types, and the one translation of
// engine failures (C++ exceptions) into Python exceptions.
//
// Every function here needs the interpreter lock, except `run_unlocked`, which is for code that
// has released it.
#pragma once

#include "bindings/failure.hpp"
#include "bindings/python_api.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <span>
#include <string>
#include <utility>

namespace brantle::bindings {

// ------------------------------------------------------------------ references and errors

// An owned (strong) reference, released on scope exit, also when an engine call throws.
class Ref {
public:
    Ref() noexcept = default;
    explicit Ref(PyObject* object) noexcept : object_(object) {}
    Ref(Ref&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    Ref& operator=(Ref&& other) noexcept {
        if (this != &other) {
            Py_XDECREF(object_);
            object_ = std::exchange(other.object_, nullptr);
        }
        return *this;
    }
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    ~Ref() { Py_XDECREF(object_); }

    PyObject* get() const noexcept { return object_; }
    PyObject* release() noexcept { return std::exchange(object_, nullptr); }
    explicit operator bool() const noexcept { return object_ != nullptr; }

private:
    PyObject* object_ = nullptr;
};

const char* type_name(PyObject* object);
void set_error(PyObject* type, const std::string& message);

// "<function>() argument '<name>'", the start of every message about one argument.
std::string argument(const char* function, const char* name);

// ------------------------------------------------------------------ engine failures

// raise_failure (failure.hpp): the Python exception of a failure caught from the engine.

// Runs a constructor or method body under the interpreter lock; whatever it throws leaves as
// a Python exception, never into the interpreter.
template <typename Body>
PyObject* guarded(Body&& body) noexcept {
    try {
        return body();
    } catch (...) {
        raise_failure(std::current_exception());
        return nullptr;
    }
}

// Runs `work` without the interpreter lock (the caller has released it) and hands back what it
// threw, for raise_failure once the lock is held again; null when it finished.
template <typename Work>
std::exception_ptr run_unlocked(Work&& work) noexcept {
    try {
        work();
        return nullptr;
    } catch (...) {
        return std::current_exception();
    }
}

// ------------------------------------------------------------------ argument matching

// The parameters of one constructor or method: every one required, the first `positional` of
// them may also be passed by position, the others only by keyword.
struct Signature {
    const char* function;
    std::span<const char* const> names;
    std::size_t positional;
};

// Matches the call's arguments to the declared parameters, before anything is converted.
// Fills `out` (one strong reference per parameter) or raises TypeError and returns false.
bool match_arguments(const Signature& sig, PyObject* args, PyObject* kwargs, std::span<Ref> out);

// ------------------------------------------------------------------ scalars and sequences

// A real number read as a double: a float, or anything the interpreter turns into one (an int,
// a NumPy scalar, an object with __float__ or __index__).
bool read_f64(const char* function, const char* name, PyObject* value, double& out);

// As read_f64, then rounded to the nearest f32 (IEEE): magnitudes beyond the f32 range become
// infinities, NaN stays NaN.
bool read_f32(const char* function, const char* name, PyObject* value, float& out);

// An integer by the index protocol (int, bool, NumPy integers; never a float or a str) that
// must fit a signed 32-bit value. `what` names the argument, or an element of it.
bool read_i32(const std::string& what, PyObject* value, std::int32_t& out);

// A sequence argument that must not be a string: the characters of "12" are not the codes
// 1 and 2. Raises TypeError and returns false otherwise. `of` says what the elements are.
bool check_sequence(const char* function, const char* name, PyObject* value, const char* of);

// Iterates a sequence argument (checked as above), calling `on_element(index, item)` for each
// element in order; stops and returns false at the first element it refuses.
template <typename OnElement>
bool for_each_element(const char* function, const char* name, PyObject* value, const char* of,
                      OnElement&& on_element) {
    if (!check_sequence(function, name, value, of)) return false;
    Ref iterator(PyObject_GetIter(value));
    if (!iterator) return false;
    for (std::size_t k = 0;; ++k) {
        Ref item(PyIter_Next(iterator.get()));
        if (!item) return PyErr_Occurred() == nullptr;
        if (!on_element(k, item.get())) return false;
    }
}

// Checks that `value` is an instance of `expected`; TypeError naming the argument otherwise.
template <typename Wrapper>
Wrapper* instance_of(const char* function, const char* name, PyObject* value, PyTypeObject* expected) {
    if (!PyObject_TypeCheck(value, expected)) {
        set_error(PyExc_TypeError, argument(function, name) + " must be a " + expected->tp_name +
                                       ", not " + type_name(value));
        return nullptr;
    }
    return reinterpret_cast<Wrapper*>(value);
}

// ------------------------------------------------------------------ NumPy arrays

// An element type an array must have exactly, with the name messages give it.
struct Dtype {
    int type_num;
    const char* name;
};
inline constexpr Dtype float32{NPY_FLOAT32, "float32"};
inline constexpr Dtype float64{NPY_FLOAT64, "float64"};
inline constexpr Dtype uint64{NPY_UINT64, "uint64"};

// A NumPy array of exactly the given element type in native byte order and exactly `ndim`
// dimensions. Nothing is converted: values of another type or byte order would have to be
// rounded or reinterpreted, and a silently rounded grid is worse than a refused one.
PyArrayObject* read_array(const char* function, const char* name, PyObject* value, Dtype dtype,
                          int ndim);

// One-dimensional arrays read in the order of their parameters, `columns.size()` of them.
bool read_columns(const char* function, std::span<const char* const> names, std::span<const Dtype> dtypes,
                  std::span<const Ref> given, std::span<PyArrayObject*> columns);

// Arrays whose data is read as one contiguous run: the first that is not contiguous or not
// aligned raises TypeError (an empty array always passes).
bool check_contiguous(std::span<PyArrayObject* const> columns);

// The lengths of one-dimensional arrays, and whether they all agree.
template <std::size_t N>
std::array<std::size_t, N> lengths_of(const std::array<PyArrayObject*, N>& columns) {
    std::array<std::size_t, N> lengths{};
    for (std::size_t k = 0; k < N; ++k) lengths[k] = static_cast<std::size_t>(PyArray_DIM(columns[k], 0));
    return lengths;
}
bool all_equal(std::span<const std::size_t> lengths);

}  // namespace brantle::bindings
