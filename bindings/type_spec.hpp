// The one description every class of the module is made from: a heap type whose instances
// hold exactly one engine value, built by the constructor and never changed afterwards.
//
// The types are final (no Py_TPFLAGS_BASETYPE) and immutable, have no instance dict and no
// weak references, and are not tracked by the cycle collector: their instances hold no Python
// references. They define no comparison, hashing, copying or pickling of their own.
#pragma once

#include "bindings/python_api.hpp"

#include <array>
#include <cstddef>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

namespace brantle::bindings {

// A function as the untyped pointer a type slot holds.
template <typename F>
void* as_slot(F function) {
    return reinterpret_cast<void*>(function);
}

// Creates the class of `spec` for `module`, keeps a strong reference to it in `slot` of the
// module state and adds it to the module under its bare class name. -1 with an exception set
// on failure.
int add_class(PyObject* module, PyType_Spec& spec, PyTypeObject*& slot);

template <typename Member>
struct MemberOf;
template <typename Wrapper_, typename Value_>
struct MemberOf<Value_ Wrapper_::*> {
    using Wrapper = Wrapper_;
    using Value = Value_;
};

// The type spec and slots of the wrapper that holds its engine value in `field`, for instance
// TypeSpec<&PySimulator::inner>. An instance must stay where it was built (the spec points at
// its own slots), so it is a namespace-scope object of its registration unit.
template <auto field>
class TypeSpec {
public:
    using Wrapper = typename MemberOf<decltype(field)>::Wrapper;
    using Value = typename MemberOf<decltype(field)>::Value;

    struct Parts {
        const char* name;  // "brantle.<Class>": the part before the dot becomes __module__
        const char* doc;   // text signature, a line "--", a blank line, then the docstring
        newfunc make;      // checks and converts the arguments, then calls wrap()
        PyMethodDef* methods = nullptr;
        PyGetSetDef* getset = nullptr;
    };

    explicit TypeSpec(const Parts& parts) noexcept
        : spec_{parts.name, static_cast<int>(sizeof(Wrapper)), 0, flags, slots_.data()} {
        std::size_t n = 0;
        slots_[n++] = {Py_tp_doc, const_cast<char*>(parts.doc)};
        slots_[n++] = {Py_tp_new, as_slot(parts.make)};
        slots_[n++] = {Py_tp_dealloc, as_slot(&dealloc)};
        if (parts.methods != nullptr) slots_[n++] = {Py_tp_methods, parts.methods};
        if (parts.getset != nullptr) slots_[n++] = {Py_tp_getset, parts.getset};
        slots_[n] = {0, nullptr};
    }
    TypeSpec(const TypeSpec&) = delete;
    TypeSpec& operator=(const TypeSpec&) = delete;

    int add_to(PyObject* module, PyTypeObject*& slot) { return add_class(module, spec_, slot); }

    // The engine value of an instance of this class.
    static const Value& value(PyObject* self) noexcept { return reinterpret_cast<Wrapper*>(self)->*field; }

    // Allocates an instance of `type` and moves `value` into its engine field. Moving cannot
    // throw, so an allocated instance is always complete when dealloc sees it.
    static PyObject* wrap(PyTypeObject* type, Value&& value) {
        static_assert(std::is_nothrow_move_constructible_v<Value>);
        PyObject* self = type->tp_alloc(type, 0);
        if (self == nullptr) return nullptr;
        ::new (static_cast<void*>(&(reinterpret_cast<Wrapper*>(self)->*field))) Value(std::move(value));
        return self;
    }

private:
    static constexpr unsigned int flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE;

    static void dealloc(PyObject* self) {
        PyTypeObject* type = Py_TYPE(self);
        std::destroy_at(&(reinterpret_cast<Wrapper*>(self)->*field));
        type->tp_free(self);
        Py_DECREF(type);  // instances of heap types hold a reference to their type
    }

    // doc, new, dealloc, methods, getset and the terminator
    std::array<PyType_Slot, 6> slots_{};
    PyType_Spec spec_;
};

}  // namespace brantle::bindings
