// brantle._geometry: the engine's subfault geometry for the Python package, so that distances
// the package reports (rupture distance and what is built on it) come from the very numbers the
// engine simulates with: WGS84 geodesics, a flat local frame per segment, single precision.
//
// Private: brantle.geometry is its only caller and hands it float32, C-contiguous arrays. A
// segment is passed as the tuple (longitude_deg, latitude_deg, along_strike_count,
// down_dip_count, subfault_length_km, subfault_width_km, strike_deg, dip_deg, top_depth_km),
// the numbers rounded to f32 as FaultSegment rounds them.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <array>
#include <cmath>
#include <cstddef>
#include <exception>
#include <new>
#include <string_view>
#include <utility>
#include <vector>

#include "bindings/failure.hpp"
#include "bindings/private_module.hpp"
#include "quillon/geom.hpp"
#include "quillon/input.hpp"
#include "quillon/internal_error.hpp"
#include "quillon/sim/run.hpp"

namespace {

using brantle::bindings::F32Buffer;
using brantle::bindings::raise_failure;
using brantle::bindings::released;
using quillon::geom::FaultPlane;
using quillon::geom::GeoPoint;

// The array arguments of one call: the first `inputs` read, the rest written.
template <std::size_t N>
struct Buffers {
    std::array<F32Buffer, N> at;

    bool acquire(const std::array<PyObject*, N>& objects, const std::array<const char*, N>& names,
                 std::size_t inputs) {
        for (std::size_t k = 0; k < N; ++k) {
            if (!at[k].acquire(objects[k], names[k], k >= inputs)) return false;
        }
        return true;
    }

    // True when buffers first..N-1 hold `n` floats each.
    bool all_hold(std::size_t first, std::size_t n) const {
        for (std::size_t k = first; k < N; ++k) {
            if (at[k].size() != n) return false;
        }
        return true;
    }
};

bool build_plane(PyObject* segment, FaultPlane& plane) {
    float longitude_deg = 0, latitude_deg = 0, length_km = 0, width_km = 0, strike_deg = 0, dip_deg = 0,
          top_depth_km = 0;
    Py_ssize_t along_strike_count = 0, down_dip_count = 0;
    if (!PyArg_ParseTuple(segment, "ffnnfffff;a segment is a tuple of nine numbers", &longitude_deg,
                          &latitude_deg, &along_strike_count, &down_dip_count, &length_km, &width_km,
                          &strike_deg, &dip_deg, &top_depth_km)) {
        return false;
    }
    if (along_strike_count < 1 || down_dip_count < 1) {
        PyErr_SetString(PyExc_ValueError, "a segment needs at least one subfault along strike and down dip");
        return false;
    }
    const auto columns = static_cast<std::size_t>(along_strike_count);
    const auto rows = static_cast<std::size_t>(down_dip_count);
    // Built as the engine builds its segments, so that derived values (the reference point's
    // offset along strike) are the engine's own.
    quillon::input::SegmentBuilder builder{
        .fault_lon_deg = longitude_deg,
        .fault_lat_deg = latitude_deg,
        .along_strike_count = columns,
        .down_dip_count = rows,
        .subfault_length_km = length_km,
        .subfault_width_km = width_km,
        .strike_deg = strike_deg,
        .dip_deg = dip_deg,
        .rake_deg = 0.0f,
        .top_depth_km = top_depth_km,
        .hypocentre_along_strike_km = 0.0f,
        .hypocentre_down_dip_km = 0.0f,
        .subfaults = std::vector<quillon::input::Subfault>(quillon::checked_mul(columns, rows)),
    };
    plane = quillon::sim::fault_plane(std::move(builder).build());
    return true;
}

// The segment tuple as the engine's plane; false with a Python exception set when it is not one.
bool read_plane(PyObject* segment, FaultPlane& plane) {
    try {
        return build_plane(segment, plane);
    } catch (...) {  // a grid whose size overflows: an internal stop
        raise_failure(std::current_exception());
    }
    return false;
}

// The same conversion as the engine's: degrees to radians in f32, multiply then divide.
float to_radians(float degrees) { return (degrees * 3.1415927f) / 180.0f; }

PyObject* segment_frame(PyObject*, PyObject* args) {
    PyObject* segment = nullptr;
    if (!PyArg_ParseTuple(args, "O!:segment_frame", &PyTuple_Type, &segment)) return nullptr;
    FaultPlane plane{};
    if (!read_plane(segment, plane)) return nullptr;
    // Kilometres per degree east and north at the origin, and the strike and dip, exactly as
    // the engine lays out a segment's subfault centres.
    const float lat0 = plane.origin.lat_deg;
    const auto east = quillon::geom::distance_azimuth(GeoPoint{lat0, 0.0f}, GeoPoint{lat0, 1.0f});
    const auto north = quillon::geom::distance_azimuth(GeoPoint{lat0, 0.0f}, GeoPoint{lat0 + 1.0f, 0.0f});
    const float km_per_deg_east = std::sin(to_radians(east.azesdg)) * east.deltkm;
    const float km_per_deg_north = std::cos(to_radians(north.azesdg)) * north.deltkm;
    const float strike_rad = to_radians(plane.strike_deg);
    const float dip_rad = to_radians(plane.dip_deg);
    return Py_BuildValue("(fffffff)", plane.along_strike_offset_km, km_per_deg_east, km_per_deg_north,
                         std::sin(strike_rad), std::cos(strike_rad), std::sin(dip_rad), std::cos(dip_rad));
}

PyObject* distance_azimuth(PyObject*, PyObject* args) {
    PyObject *lat1 = nullptr, *lon1 = nullptr, *lat2 = nullptr, *lon2 = nullptr, *km = nullptr, *azimuth = nullptr;
    if (!PyArg_ParseTuple(args, "OOOOOO:distance_azimuth", &lat1, &lon1, &lat2, &lon2, &km, &azimuth))
        return nullptr;
    Buffers<6> b;
    if (!b.acquire({lat1, lon1, lat2, lon2, km, azimuth}, {"lat1", "lon1", "lat2", "lon2", "km", "azimuth_deg"}, 4))
        return nullptr;
    const std::size_t n = b.at[0].size();
    if (!b.all_hold(1, n)) {
        PyErr_SetString(PyExc_ValueError, "distance_azimuth needs arrays of one length");
        return nullptr;
    }
    const bool done = released([&] {
        for (std::size_t k = 0; k < n; ++k) {
            const auto result = quillon::geom::distance_azimuth(GeoPoint{b.at[0].data()[k], b.at[1].data()[k]},
                                                                GeoPoint{b.at[2].data()[k], b.at[3].data()[k]});
            b.at[4].data()[k] = result.deltkm;
            b.at[5].data()[k] = result.azesdg;
        }
    });
    if (!done) return nullptr;
    Py_RETURN_NONE;
}

// The engine's rays from every subfault of a segment to every station: entry
// (station, j-1, i-1) of each output, stations outer.
PyObject* subfault_rays(PyObject*, PyObject* args) {
    PyObject *segment = nullptr, *lat = nullptr, *lon = nullptr;
    PyObject *slant = nullptr, *horiz = nullptr, *azimuth = nullptr, *takeoff = nullptr;
    if (!PyArg_ParseTuple(args, "O!OOOOOO:subfault_rays", &PyTuple_Type, &segment, &lat, &lon, &slant, &horiz,
                          &azimuth, &takeoff)) {
        return nullptr;
    }
    FaultPlane plane{};
    if (!read_plane(segment, plane)) return nullptr;
    Buffers<6> b;
    if (!b.acquire({lat, lon, slant, horiz, azimuth, takeoff},
                   {"latitude_deg", "longitude_deg", "slant_km", "horiz_km", "azimuth_rad", "takeoff_rad"}, 2))
        return nullptr;
    const std::size_t n_station = b.at[0].size();
    const std::size_t cells = plane.along_strike_count * plane.down_dip_count;  // checked by read_plane
    if (b.at[1].size() != n_station || n_station > PY_SSIZE_T_MAX / cells || !b.all_hold(2, n_station * cells)) {
        PyErr_SetString(PyExc_ValueError, "subfault_rays needs one entry per station and subfault");
        return nullptr;
    }
    const bool done = released([&] {
        for (std::size_t s = 0; s < n_station; ++s) {
            const auto geometry = quillon::geom::subfault_geometry(plane, GeoPoint{b.at[0].data()[s], b.at[1].data()[s]});
            float* const out[4] = {b.at[2].data() + s * cells, b.at[3].data() + s * cells, b.at[4].data() + s * cells,
                                   b.at[5].data() + s * cells};
            for (std::size_t k = 0; k < cells; ++k) {
                const auto& ray = geometry.rays[k];
                out[0][k] = ray.slant_km;
                out[1][k] = ray.horiz_km;
                out[2][k] = ray.azimuth_rad;
                out[3][k] = ray.takeoff_rad;
            }
        }
    });
    if (!done) return nullptr;
    Py_RETURN_NONE;
}

PyMethodDef methods[] = {
    {"segment_frame", segment_frame, METH_VARARGS,
     "segment_frame(segment) -> (along_strike_offset_km, km_per_deg_east, km_per_deg_north, sin_strike, "
     "cos_strike, sin_dip, cos_dip), in f32 as the engine lays out the segment."},
    {"distance_azimuth", distance_azimuth, METH_VARARGS,
     "distance_azimuth(lat1, lon1, lat2, lon2, km, azimuth_deg): WGS84 geodesic distance and forward "
     "azimuth (clockwise from north, in [0, 360)) from each point 1 to point 2, written into km and "
     "azimuth_deg."},
    {"subfault_rays", subfault_rays, METH_VARARGS,
     "subfault_rays(segment, latitude_deg, longitude_deg, slant_km, horiz_km, azimuth_rad, takeoff_rad): "
     "the engine's ray from every subfault centre to every station, written station by station, row by "
     "row down dip."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module_def = brantle::bindings::private_module(
    "_geometry",
    "The engine's subfault geometry (private; use brantle.geometry).",
    methods);

}  // namespace

PyMODINIT_FUNC PyInit__geometry(void) { return PyModuleDef_Init(&module_def); }
