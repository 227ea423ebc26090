// Argument matching, readers and the translation of engine failures; see convert.hpp.

#include "bindings/convert.hpp"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <new>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "quillon/internal_error.hpp"

namespace brantle::bindings {

const char* type_name(PyObject* object) { return Py_TYPE(object)->tp_name; }

// Sets a Python exception of `type`; callers return false or null right after, and this is the
// only thing that signals the failure.
void set_error(PyObject* type, const std::string& message) {
    PyErr_SetString(type, message.c_str());
}

std::string argument(const char* function, const char* name) {
    // For example, function "segment" and name "dip" give "segment() argument 'dip'", which every
    // per-argument message then continues.
    return std::string(function) + "() argument '" + name + "'";
}

// ------------------------------------------------------------------ engine failures

namespace {

// Raises `type` with `message` while an exception is pending, keeping the pending one as the
// new exception's cause so that the interpreter's own explanation stays visible.
void raise_from_pending(PyObject* type, const std::string& message) {
#if PY_VERSION_HEX >= 0x030C0000
    // Takes the pending exception out of the interpreter, so the new one can be raised with
    // nothing pending; if nothing was pending, the new exception is simply raised with no cause.
    PyObject* cause = PyErr_GetRaisedException();
    PyErr_SetString(type, message.c_str());
    if (cause == nullptr) return;
    // The exception just set is taken back out so its cause and context can be set before it is
    // raised again.
    PyObject* raised = PyErr_GetRaisedException();
    PyException_SetCause(raised, Py_NewRef(cause));  // steals the new reference
    PyException_SetContext(raised, cause);           // steals ours
    PyErr_SetRaisedException(raised);
#else
    PyObject *cause_type, *cause, *cause_tb;
    // Before 3.12 the pending exception comes out as a separate type, value and traceback.
    PyErr_Fetch(&cause_type, &cause, &cause_tb);
    // Normalizing turns the value into an exception instance, which the cause and context calls
    // need.
    PyErr_NormalizeException(&cause_type, &cause, &cause_tb);
    // The traceback is kept on the instance; without this, the cause would lose it when its type
    // and traceback references are dropped below.
    if (cause_tb != nullptr && cause != nullptr) PyException_SetTraceback(cause, cause_tb);
    Py_XDECREF(cause_type);
    Py_XDECREF(cause_tb);

    PyErr_SetString(type, message.c_str());
    if (cause == nullptr) return;
    PyObject *raised_type, *raised, *raised_tb;
    PyErr_Fetch(&raised_type, &raised, &raised_tb);
    PyErr_NormalizeException(&raised_type, &raised, &raised_tb);
    PyException_SetCause(raised, Py_NewRef(cause));  // steals the new reference
    PyException_SetContext(raised, cause);           // steals ours
    PyErr_Restore(raised_type, raised, raised_tb);
#endif
}

bool pending_is(PyObject* type) {
    // PyErr_ExceptionMatches is only meaningful while an exception is pending, hence the first
    // check.
    return PyErr_Occurred() != nullptr && PyErr_ExceptionMatches(type);
}

// Edit distance, to suggest the parameter a mistyped keyword probably meant (for instance the
// American spelling "hypocenter").
std::size_t edit_distance(std::string_view a, std::string_view b) {
    // A single row of the Levenshtein table: row[j] holds the distance from the first i characters
    // of `a` to the first j of `b`. "hypocenter" against "hypocentre" ends at 2, two
    // substitutions.
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        // `diagonal` keeps the previous row's row[j-1], which the update of row[j] overwrites.
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t above = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[b.size()];
}

std::string quoted_list(const std::vector<std::string_view>& names) {
    std::string text;
    for (std::size_t k = 0; k < names.size(); ++k) {
        // The last pair is joined with " and ": {"a", "b", "c"} gives "'a', 'b' and 'c'".
        if (k > 0) text += k + 1 == names.size() ? " and " : ", ";
        text += "'";
        text += names[k];
        text += "'";
    }
    return text;
}

bool refuse_extra_positionals(const Signature& sig, const std::string& fn, std::size_t given) {
    // With no positional parameters, the message shows the first parameter name as an example
    // keyword.
    if (sig.positional == 0) {
        set_error(PyExc_TypeError, fn + " takes no positional arguments (" + std::to_string(given) +
                                       " given); pass every argument by keyword, for example " +
                                       sig.names[0] + "=...");
    } else {
        set_error(PyExc_TypeError, fn + " takes " + std::to_string(sig.positional) + " positional argument" +
                                       (sig.positional == 1 ? "" : "s") + " but " + std::to_string(given) +
                                       (given == 1 ? " was" : " were") + " given");
    }
    return false;
}

bool refuse_unknown_keyword(const Signature& sig, const std::string& fn, std::string_view keyword) {
    std::string message = fn + " got an unexpected keyword argument '" + std::string(keyword) + "'";
    // Only names at distance 3 or less are suggested; the strict comparison keeps the first name
    // when several are equally close.
    std::size_t best = 4;  // suggest only near misses
    const char* suggestion = nullptr;
    for (const char* name : sig.names) {
        const std::size_t d = edit_distance(keyword, name);
        if (d < best) {
            best = d;
            suggestion = name;
        }
    }
    if (suggestion != nullptr) message += "; did you mean '" + std::string(suggestion) + "'?";
    set_error(PyExc_TypeError, message);
    return false;
}

}  // namespace

// ------------------------------------------------------------------ argument matching

bool match_arguments(const Signature& sig, PyObject* args, PyObject* kwargs, std::span<Ref> out) {
    const std::string fn = std::string(sig.function) + "()";
    // `args` is the positional tuple the interpreter passes.
    const std::size_t given = static_cast<std::size_t>(PyTuple_GET_SIZE(args));
    // Extra positionals are refused before anything is stored in `out`.
    if (given > sig.positional) return refuse_extra_positionals(sig, fn, given);
    // PyTuple_GET_ITEM borrows, so a new reference is taken for `out` to own.
    for (std::size_t k = 0; k < given; ++k) out[k] = Ref(Py_NewRef(PyTuple_GET_ITEM(args, k)));

    if (kwargs != nullptr) {
        PyObject *key, *value;
        Py_ssize_t pos = 0;
        while (PyDict_Next(kwargs, &pos, &key, &value)) {
            if (!PyUnicode_Check(key)) {
                set_error(PyExc_TypeError, fn + " keywords must be strings");
                return false;
            }
            Py_ssize_t length = 0;
            const char* text = PyUnicode_AsUTF8AndSize(key, &length);
            // On failure the exception from the UTF-8 conversion stays pending.
            if (text == nullptr) return false;
            const std::string_view keyword(text, static_cast<std::size_t>(length));
            const auto found = std::find(sig.names.begin(), sig.names.end(), keyword);
            if (found == sig.names.end()) return refuse_unknown_keyword(sig, fn, keyword);
            const auto index = static_cast<std::size_t>(found - sig.names.begin());
            // Relies on `out` arriving empty: a slot already set came from a position or, for a
            // repeated name, an earlier keyword.
            if (out[index]) {
                set_error(PyExc_TypeError, fn + " got multiple values for argument '" + sig.names[index] + "'");
                return false;
            }
            out[index] = Ref(Py_NewRef(value));
        }
    }

    // Every parameter is required, so each empty slot is reported at once. With positional 2 and
    // names a, b, c, a call f(1, c=3) gives "f() missing 1 required argument: 'b'".
    std::vector<std::string_view> missing;
    for (std::size_t k = 0; k < sig.names.size(); ++k) {
        if (!out[k]) missing.emplace_back(sig.names[k]);
    }
    if (!missing.empty()) {
        const bool keyword_only = sig.positional == 0;
        set_error(PyExc_TypeError, fn + " missing " + std::to_string(missing.size()) + " required " +
                                       (keyword_only ? "keyword-only " : "") + "argument" +
                                       (missing.size() == 1 ? "" : "s") + ": " + quoted_list(missing));
        return false;
    }
    return true;
}

// ------------------------------------------------------------------ scalars and sequences

bool read_f64(const char* function, const char* name, PyObject* value, double& out) {
    const double read = PyFloat_AsDouble(value);
    // -1.0 is also a valid result, so only a pending exception marks failure.
    if (read == -1.0 && PyErr_Occurred()) {
        if (pending_is(PyExc_TypeError)) {
            // Errors other than TypeError and OverflowError are left pending as the interpreter
            // raised them.
            raise_from_pending(PyExc_TypeError,
                               argument(function, name) + " must be a real number, not " + type_name(value));
        } else if (pending_is(PyExc_OverflowError)) {
            raise_from_pending(PyExc_OverflowError, argument(function, name) + " is too large to convert to float");
        }
        return false;
    }
    out = read;
    return true;
}

bool read_f32(const char* function, const char* name, PyObject* value, float& out) {
    double read = 0.0;
    if (!read_f64(function, name, value, read)) return false;
    out = static_cast<float>(read);
    return true;
}

bool read_i32(const std::string& what, PyObject* value, std::int32_t& out) {
    // The index protocol refuses floats and str with a TypeError, which is reworded below naming
    // the argument.
    Ref index(PyNumber_Index(value));
    if (!index) {
        if (pending_is(PyExc_TypeError)) {
            raise_from_pending(PyExc_TypeError, what + " must be an integer, not " + type_name(value));
        }
        return false;
    }
    int overflow = 0;
    // Out of the long long range this reports through `overflow` instead of raising.
    const long long read = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
    if (read == -1 && PyErr_Occurred()) return false;
    // For example 2**31 reads as 2147483648, above INT32_MAX, and the message ends with its digits
    // "2147483648".
    if (overflow != 0 || read < INT32_MIN || read > INT32_MAX) {
        Ref text(PyObject_Str(index.get()));
        const char* digits = text ? PyUnicode_AsUTF8(text.get()) : nullptr;
        // If the value cannot be printed, that exception is the one left pending.
        if (digits == nullptr) return false;
        set_error(PyExc_OverflowError,
                  what + " is outside the signed 32-bit range [-2147483648, 2147483647]: " + digits);
        return false;
    }
    out = static_cast<std::int32_t>(read);
    return true;
}

bool check_sequence(const char* function, const char* name, PyObject* value, const char* of) {
    const char* kind = nullptr;
    // str, bytes and bytearray all pass PySequence_Check, so they are refused before that check.
    if (PyUnicode_Check(value)) {
        kind = "a str";
    } else if (PyBytes_Check(value) || PyByteArray_Check(value)) {
        kind = PyBytes_Check(value) ? "a bytes object" : "a bytearray";
    }
    if (kind != nullptr) {
        set_error(PyExc_TypeError, argument(function, name) + " is " + kind + ", and " + kind +
                                       " cannot be taken as a sequence of " + of);
        return false;
    }
    if (!PySequence_Check(value)) {
        set_error(PyExc_TypeError,
                  argument(function, name) + " must be a sequence of " + of + ", not " + type_name(value));
        return false;
    }
    return true;
}

// ------------------------------------------------------------------ NumPy arrays

namespace {

std::string dtype_text(PyArrayObject* array) {
    Ref text(PyObject_Str(reinterpret_cast<PyObject*>(PyArray_DESCR(array))));
    const char* utf8 = text ? PyUnicode_AsUTF8(text.get()) : nullptr;
    if (utf8 == nullptr) {
        // This text only goes into a message being built, so a failure here is cleared and "?"
        // stands in, keeping the TypeError being raised as the reported one.
        PyErr_Clear();
        return "?";
    }
    return utf8;
}

}  // namespace

PyArrayObject* read_array(const char* function, const char* name, PyObject* value, Dtype dtype, int ndim) {
    if (!PyArray_Check(value)) {
        set_error(PyExc_TypeError, argument(function, name) + " must be a " + std::to_string(ndim) +
                                       "-dimensional numpy.ndarray of dtype " + dtype.name + ", not " +
                                       type_name(value));
        return nullptr;
    }
    // The returned pointer is `value` itself with no new reference; it stays valid only while the
    // caller holds `value`.
    auto* array = reinterpret_cast<PyArrayObject*>(value);
    // Checks come in this order: ndarray, element type, byte order, dimensions; the first failing
    // one is reported.
    if (!PyArray_EquivTypenums(PyArray_TYPE(array), dtype.type_num)) {
        set_error(PyExc_TypeError, argument(function, name) + " must have dtype " + dtype.name + ", not " +
                                       dtype_text(array) + " (arrays are not converted)");
        return nullptr;
    }
    if (PyArray_ISBYTESWAPPED(array)) {
        set_error(PyExc_TypeError, argument(function, name) + " must have dtype " + dtype.name +
                                       " in native byte order, not the byte-swapped " + dtype_text(array) +
                                       "; convert it with .astype(numpy." + dtype.name + ")");
        return nullptr;
    }
    if (PyArray_NDIM(array) != ndim) {
        set_error(PyExc_TypeError, argument(function, name) + " must have exactly " + std::to_string(ndim) +
                                       " dimension" + (ndim == 1 ? "" : "s") + ", not " +
                                       std::to_string(PyArray_NDIM(array)));
        return nullptr;
    }
    return array;
}

bool read_columns(const char* function, std::span<const char* const> names, std::span<const Dtype> dtypes,
                  std::span<const Ref> given, std::span<PyArrayObject*> columns) {
    // `names`, `dtypes` and `given` need at least `columns.size()` entries; on failure the columns
    // before the refused one are already filled.
    for (std::size_t k = 0; k < columns.size(); ++k) {
        columns[k] = read_array(function, names[k], given[k].get(), dtypes[k], 1);
        if (columns[k] == nullptr) return false;
    }
    return true;
}

bool check_contiguous(std::span<PyArrayObject* const> columns) {
    for (PyArrayObject* a : columns) {
        // An empty array is skipped because its data is never read.
        if (PyArray_SIZE(a) != 0 && !(PyArray_IS_C_CONTIGUOUS(a) && PyArray_ISALIGNED(a))) {
            set_error(PyExc_TypeError, "The given array is not contiguous or is misaligned.");
            return false;
        }
    }
    return true;
}

bool all_equal(std::span<const std::size_t> lengths) {
    // adjacent_find with not_equal_to returns the first neighbour pair that differs: {3, 3, 4}
    // stops at index 1, giving false. An empty or single-entry span gives true.
    return std::adjacent_find(lengths.begin(), lengths.end(), std::not_equal_to<>()) == lengths.end();
}

}  // namespace brantle::bindings
