// Converters, one per argument kind. Each returns the converted value or sets a Python exception
// and throws PythonError; the binding layer adds the argument name to TypeErrors.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>

#include "boundary/borrow.hpp"
#include "boundary/numpy.hpp"
#include "boundary/python.hpp"
#include "groups.hpp"

namespace norq::py {

double to_float(PyObject* o);
std::size_t to_size(PyObject* o);
std::ptrdiff_t to_ssize(PyObject* o);
bool to_bool(PyObject* o);
// UTF-8 bytes of a str; valid while `o` lives.
std::string_view to_text(PyObject* o);

// `o.<name>`, a new reference; the lookup's error passes unchanged.
Ref get_attr(PyObject* o, const char* name);

// The text of `o.dtype.str`, for element-type dispatch.
std::string dtype_text(PyObject* o);

namespace detail {
// Checks that `o` is an ndarray of `nd` dimensions whose dtype is equivalent to `typenum`, with
// aligned data and strides that are whole elements; TypeError otherwise.
PyArrayObject* check_array(PyObject* o, int typenum, int nd);
// Registers the array's memory region as borrowed (exclusive borrows need a writeable array).
Borrow borrow_array(PyArrayObject* a, bool exclusive);
}  // namespace detail

// A NumPy array argument: a strong reference, its borrow and a view of its elements. `T` const
// means read-only (shared borrow), otherwise read-write (exclusive borrow).
template <class T, int ND>
struct Array {
  using View = std::conditional_t<ND == 1, Vec<T>, Mat<T>>;
  Ref obj;
  Borrow borrow;
  View view;
};

enum class Registration { Registered, Unregistered };

template <class T, int ND>
Array<T, ND> to_array(PyObject* o, Registration reg = Registration::Registered) {
  static_assert(ND == 1 || ND == 2);
  ensure_numpy();
  PyArrayObject* a = detail::check_array(o, npy_type_of<T>(), ND);
  Array<T, ND> out;
  out.obj = Ref::borrow(o);
  if (reg == Registration::Registered) out.borrow = detail::borrow_array(a, !std::is_const_v<T>);
  T* data = static_cast<T*>(PyArray_DATA(a));
  const npy_intp* dims = PyArray_DIMS(a);
  const npy_intp* strides = PyArray_STRIDES(a);
  constexpr auto item = static_cast<npy_intp>(sizeof(T));
  if constexpr (ND == 1) {
    out.view = {data, static_cast<std::size_t>(dims[0]), strides[0] / item};
  } else {
    out.view = {data, static_cast<std::size_t>(dims[0]), static_cast<std::size_t>(dims[1]),
                strides[0] / item, strides[1] / item};
  }
  return out;
}

// The group container, read from any object with the seven attributes, holding its arrays'
// references and read-only borrows for the call.
struct GroupContainerNamedTuple {
  std::size_t n_selected_groups = 0;
  Array<const std::size_t, 1> encoded_groups, counts, indices, included_cell_indices, indptr;
  std::ptrdiff_t encoded_ref_group = -1;

  // The plain record the kernels use without the interpreter lock.
  GroupContainer plain() const {
    return {n_selected_groups, encoded_groups.view, counts.view, indices.view,
            included_cell_indices.view, indptr.view, encoded_ref_group};
  }
};

GroupContainerNamedTuple to_group_container(PyObject* o);

// A sparse-matrix object's four attributes, before any type check (CSC and CSR alike).
struct PySparseMatrix {
  Ref data, indices, indptr;
  std::size_t n_rows = 0, n_cols = 0;
};
using PyCSCMatrix = PySparseMatrix;
using PyCSRMatrix = PySparseMatrix;

PySparseMatrix to_sparse_matrix(PyObject* o);

}  // namespace norq::py
