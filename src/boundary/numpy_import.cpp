// The only translation unit that runs NumPy's import_array. NumPy's import writes the table pointer
// and its version into the globals named by PY_ARRAY_UNIQUE_SYMBOL; here they are thread-local, so
// threads racing through their first call each fill their own copy and never write shared memory.
#include "boundary/python.hpp"

#define PY_ARRAY_UNIQUE_SYMBOL norq_staged_ARRAY_API
#define NPY_API_SYMBOL_ATTRIBUTE thread_local
#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#include <numpy/arrayobject.h>

// Older headers ignore NPY_API_SYMBOL_ATTRIBUTE: the staging globals would silently be shared.
#ifndef NPY_2_1_API_VERSION
#error "norq_backend needs NumPy >= 2.1 headers to build"
#endif

#include "boundary/numpy_import.hpp"

namespace norq::py::detail {

bool import_numpy_api(void**& table, int& runtime_version) {
  if (_import_array() < 0) return false;
  table = PyArray_API;
  runtime_version = PyArray_RUNTIME_VERSION;
  return true;
}

}  // namespace norq::py::detail
