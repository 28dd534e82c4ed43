// The one way the module's sources include NumPy's C API: every translation
// unit shares the API table that PyInit_mivo fills with import_array
// (module.cc defines MIVO_NUMPY_IMPORT before including this header).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#define PY_ARRAY_UNIQUE_SYMBOL mivo_numpy_api
#ifndef MIVO_NUMPY_IMPORT
#define NO_IMPORT_ARRAY
#endif
#include <numpy/arrayobject.h>
#include <numpy/arrayscalars.h>
