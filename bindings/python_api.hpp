// The CPython and NumPy C APIs, included the same way by every unit of the module.
//
// NumPy's API is a table of function pointers filled by import_array(). With several units it
// must be one table shared by all of them: every unit names it through PY_ARRAY_UNIQUE_SYMBOL,
// and only module.cpp, which runs the import, defines it (BRANTLE_DEFINES_NUMPY_API); the
// others only declare it. Without this, each unit would call through its own table, left null.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#define PY_ARRAY_UNIQUE_SYMBOL brantle_numpy_api
#ifndef BRANTLE_DEFINES_NUMPY_API
#define NO_IMPORT_ARRAY
#endif
#include <numpy/arrayobject.h>
