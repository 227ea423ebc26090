// brantle._response: the oscillator recursion and the rotated-peak search of the package's
// intensity measures (brantle.intensity), on float64 buffers the package allocates.
//
// Private: brantle.intensity is its only caller and hands it C-contiguous float64 arrays; the
// checks here are the ones that keep a wrong call from reading or writing out of bounds.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <span>

#include "bindings/private_module.hpp"
#include "quillon/response.hpp"

namespace {

using brantle::bindings::F64Buffer;
using brantle::bindings::released;

// Returning nullptr after setting ValueError lets each check end its call with a single return
// refuse(...).
PyObject* refuse(const char* message) {
    PyErr_SetString(PyExc_ValueError, message);
    return nullptr;
}

// True when the two buffers share any byte (compared as addresses: they may be unrelated arrays).
bool overlap(const F64Buffer& a, const F64Buffer& b) {
    const auto a0 = reinterpret_cast<std::uintptr_t>(a.data()), b0 = reinterpret_cast<std::uintptr_t>(b.data());
    // The two half-open byte ranges intersect. For example, a at 1000 holding two doubles covers
    // 1000–1015, and b at 1016 gives 1016 < 1016, which is false, so the buffers do not overlap.
    return a0 < b0 + b.size() * sizeof(double) && b0 < a0 + a.size() * sizeof(double);
}

PyObject* oscillator_response(PyObject*, PyObject* args) {
    PyObject *b_obj = nullptr, *a_obj = nullptr, *in_obj = nullptr, *out_obj = nullptr;
    Py_ssize_t n = 0;
    // The format reads four objects, then n as a Py_ssize_t.
    if (!PyArg_ParseTuple(args, "OOOOn:oscillator_response", &b_obj, &a_obj, &in_obj, &out_obj, &n)) return nullptr;
    F64Buffer b, a, in, out;
    // out is the only buffer here acquired with the last flag set.
    if (!b.acquire(b_obj, "b", false) || !a.acquire(a_obj, "a", false) || !in.acquire(in_obj, "traces", false) ||
        !out.acquire(out_obj, "out", true)) {
        return nullptr;
    }
    // The filter is second order, so it needs exactly three b and three a coefficients to fill
    // Biquad.
    if (b.size() != 3 || a.size() != 3) return refuse("oscillator_response needs three b and three a coefficients");
    // n <= 0 is rejected before the modulo, so there is no division by zero. For example, traces
    // of 12 samples with n = 4 give 3 rows, and out must also hold 12.
    if (n <= 0 || in.size() % static_cast<std::size_t>(n) != 0 || out.size() != in.size())
        return refuse("oscillator_response needs traces of n samples and an output of their size");
    // With shared memory, a write into out could change samples of traces that are still to be
    // read.
    if (overlap(in, out)) return refuse("oscillator_response cannot write over its input");
    quillon::response::Biquad filter{};
    for (std::size_t i = 0; i < 3; ++i) {
        filter.b[i] = b.data()[i];
        filter.a[i] = a.data()[i];
    }
    const auto samples = static_cast<std::size_t>(n);
    // The row count is in.size() / samples, so 3 in the example. A false result from released ends
    // the call with nullptr.
    if (!released([&] { quillon::response::oscillator_response(filter, in.data(), out.data(), in.size() / samples, samples); }))
        return nullptr;
    Py_RETURN_NONE;
}

PyObject* rotd_peaks(PyObject*, PyObject* args) {
    PyObject *x_obj = nullptr, *y_obj = nullptr, *cos_obj = nullptr, *sin_obj = nullptr, *peaks_obj = nullptr;
    Py_ssize_t n = 0;
    if (!PyArg_ParseTuple(args, "OOOOOn:rotd_peaks", &x_obj, &y_obj, &cos_obj, &sin_obj, &peaks_obj, &n)) return nullptr;
    F64Buffer x, y, cos, sin, peaks;
    if (!x.acquire(x_obj, "x", false) || !y.acquire(y_obj, "y", false) || !cos.acquire(cos_obj, "cos", false) ||
        !sin.acquire(sin_obj, "sin", false) || !peaks.acquire(peaks_obj, "peaks", true)) {
        return nullptr;
    }
    // The angle count comes from cos, and sin is then held to the same count.
    const std::size_t n_angle = cos.size();
    if (n <= 0 || x.size() % static_cast<std::size_t>(n) != 0 || y.size() != x.size())
        return refuse("rotd_peaks needs x and y of one shape, rows of n samples");
    const std::size_t samples = static_cast<std::size_t>(n), rows = x.size() / samples;
    // peaks is rows × angles, row after row. Two rows and 180 angles need 360 peaks, and row r
    // writes peaks[r·n_angle, r·n_angle + n_angle). An angle count of zero is refused.
    if (n_angle == 0 || sin.size() != n_angle || peaks.size() != rows * n_angle)
        return refuse("rotd_peaks needs one sine per cosine and one peak per row and angle");
    // Only peaks is checked against the others. The inputs are only read, so they may share memory
    // with each other.
    if (overlap(peaks, x) || overlap(peaks, y) || overlap(peaks, cos) || overlap(peaks, sin))
        return refuse("rotd_peaks cannot write over its input");
    const bool done = released([&] {
        // One scratch object is built inside the lambda and reused for every row.
        quillon::response::PeakScratch scratch;
        for (std::size_t r = 0; r < rows; ++r) {
            // Row r of x and of y starts at r·samples and holds samples values.
            quillon::response::rotd_peaks(x.span().subspan(r * samples, samples), y.span().subspan(r * samples, samples),
                                          cos.span(), sin.span(), {peaks.data() + r * n_angle, n_angle}, scratch);
        }
    });
    if (!done) return nullptr;
    Py_RETURN_NONE;
}

// The all-null entry ends the table.
PyMethodDef methods[] = {
    {"oscillator_response", oscillator_response, METH_VARARGS,
     "oscillator_response(b, a, traces, out, n): the second-order filter (b, a) run from rest over every "
     "row of n samples of traces, written into out (same size, not the same array)."},
    {"rotd_peaks", rotd_peaks, METH_VARARGS,
     "rotd_peaks(x, y, cos, sin, peaks, n): for each row of n samples of the pair (x, y), the peak over "
     "time of |x cos + y sin| at every angle, written into peaks (rows x angles)."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module_def = brantle::bindings::private_module(
    "_response",
    "The oscillator recursion and rotated-peak search of the intensity measures (private; use "
    "brantle.intensity).",
    methods);

}  // namespace

// The initialiser returns the module definition itself rather than a built module.
PyMODINIT_FUNC PyInit__response(void) { return PyModuleDef_Init(&module_def); }
