// NumPy's C array interface: lazy import, element types and result arrays.
#pragma once

#include "boundary/python.hpp"

#define PY_ARRAY_UNIQUE_SYMBOL norq_ARRAY_API
#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
// NumPy's import itself runs in numpy_import.cpp; numpy.cpp defines and publishes the table.
#define NO_IMPORT_ARRAY
#include <numpy/arrayobject.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <vector>

#include "core/radix_sort.hpp"
#include "core/view.hpp"

namespace norq::py {

// Imports NumPy's C API on first use; an internal failure when it cannot be obtained. Every use of
// the NumPy API in a call comes after it.
void ensure_numpy();

template <class T>
constexpr int npy_type_of() {
  using U = std::remove_const_t<T>;
  if constexpr (std::is_same_v<U, float>) return NPY_FLOAT32;
  else if constexpr (std::is_same_v<U, double>) return NPY_FLOAT64;
  else if constexpr (std::is_same_v<U, std::int32_t>) return NPY_INT32;
  else if constexpr (std::is_same_v<U, std::int64_t>) return NPY_INT64;
  else {
    static_assert(std::is_same_v<U, std::size_t> && sizeof(npy_uintp) == sizeof(std::size_t));
    return NPY_UINTP;
  }
}

// A new array of the given shape and byte strides, uninitialised; a Python error on failure.
Ref new_array(int typenum, int nd, const npy_intp* dims, const npy_intp* strides);

// New array holding a copy of an owned matrix, in the matrix's memory order.
template <class T>
Ref to_numpy(const Matrix<T>& m) {
  ensure_numpy();
  const npy_intp dims[2] = {static_cast<npy_intp>(m.rows), static_cast<npy_intp>(m.cols)};
  const npy_intp strides[2] = {static_cast<npy_intp>(m.row_stride() * sizeof(T)),
                               static_cast<npy_intp>(m.col_stride() * sizeof(T))};
  Ref arr = new_array(npy_type_of<T>(), 2, dims, strides);
  if (!m.buf.empty())
    std::memcpy(PyArray_DATA(reinterpret_cast<PyArrayObject*>(arr.get())), m.buf.data(),
                m.buf.size() * sizeof(T));
  return arr;
}

// New 1-D array holding a copy of a vector.
template <class T>
Ref to_numpy(const std::vector<T>& v) {
  ensure_numpy();
  const npy_intp dims[1] = {static_cast<npy_intp>(v.size())};
  const npy_intp strides[1] = {static_cast<npy_intp>(sizeof(T))};
  Ref arr = new_array(npy_type_of<T>(), 1, dims, strides);
  if (!v.empty())
    std::memcpy(PyArray_DATA(reinterpret_cast<PyArrayObject*>(arr.get())), v.data(),
                v.size() * sizeof(T));
  return arr;
}

// A 1-D uintp array that takes over the buffer without copying; its base object frees it.
Ref adopt_indices(radix::IndexVector&& v);

namespace detail {
constexpr const char* kBufferCapsule = "norq.buffer";

template <class T>
void free_buffer(PyObject* capsule) {
  delete static_cast<std::vector<T>*>(PyCapsule_GetPointer(capsule, kBufferCapsule));
}
}  // namespace detail

// A new array of an owned matrix, in the matrix's memory order, that takes over its buffer
// without copying (its base object frees it): a chunk's results need neither a second buffer
// nor a copy made while holding the interpreter lock.
template <class T>
Ref adopt(Matrix<T>&& m) {
  if (m.buf.empty()) return to_numpy(m);
  ensure_numpy();
  const npy_intp dims[2] = {static_cast<npy_intp>(m.rows), static_cast<npy_intp>(m.cols)};
  const npy_intp strides[2] = {static_cast<npy_intp>(m.row_stride() * sizeof(T)),
                               static_cast<npy_intp>(m.col_stride() * sizeof(T))};
  auto* owned = new std::vector<T>(std::move(m.buf));
  PyObject* capsule = PyCapsule_New(owned, detail::kBufferCapsule, detail::free_buffer<T>);
  if (!capsule) {
    delete owned;
    throw_python_error();
  }
  Ref base = Ref::steal(capsule);
  PyArray_Descr* descr = PyArray_DescrFromType(npy_type_of<T>());
  if (!descr) throw_python_error();
  // Steals descr.
  Ref arr = check_new(PyArray_NewFromDescr(&PyArray_Type, descr, 2, const_cast<npy_intp*>(dims),
                                           const_cast<npy_intp*>(strides), owned->data(),
                                           NPY_ARRAY_WRITEABLE, nullptr));
  auto* a = reinterpret_cast<PyArrayObject*>(arr.get());
  PyArray_UpdateFlags(a, NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_F_CONTIGUOUS | NPY_ARRAY_ALIGNED);
  // Steals base, on failure too.
  if (PyArray_SetBaseObject(a, base.release()) < 0) throw_python_error();
  return arr;
}

}  // namespace norq::py
