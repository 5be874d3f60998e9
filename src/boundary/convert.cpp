/*
 * Turns Python arguments into C++ scalars, text, checked arrays and plain records. A mismatch
 * leaves a Python exception set and throws, while a borrow that cannot be granted goes through
 * fail instead. Arrays pass check_array before borrow_array, which relies on a type and strides
 * already checked. The group container and the sparse matrix are read attribute by attribute, and
 * those lookups can run Python code, so the caller must hold the GIL.
 */
#include "boundary/convert.hpp"

#include <algorithm>

namespace norq::py {

namespace {

const char* type_name(PyObject* o) { return Py_TYPE(o)->tp_name; }

[[noreturn]] void raise_cannot_convert(PyObject* o, const char* target) {
  PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to '%s'", type_name(o), target);
  throw_python_error();
}

const char* dtype_name(int typenum) {
  switch (typenum) {
    case NPY_FLOAT32: return "float32";
    case NPY_FLOAT64: return "float64";
    case NPY_INT32: return "int32";
    case NPY_INT64: return "int64";
    default: return "uintp";
  }
}

// Whether the type of `o` is NumPy's boolean scalar type.
bool is_numpy_bool(PyObject* o) {
  // Recognised by module and name without any NumPy C API call, so it does not depend on
  // ensure_numpy having run. Both names are accepted because NumPy 2 renamed bool_ to bool.
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(o));
  Ref module = Ref::steal(PyObject_GetAttrString(type, "__module__"));
  if (!module) {
    PyErr_Clear();
    return false;
  }
  if (!PyUnicode_Check(module.get()) || PyUnicode_CompareWithASCIIString(module.get(), "numpy"))
    return false;
  Ref name = check_new(PyType_GetName(Py_TYPE(o)));
  return PyUnicode_CompareWithASCIIString(name.get(), "bool_") == 0 ||
         PyUnicode_CompareWithASCIIString(name.get(), "bool") == 0;
}

}  // namespace

double to_float(PyObject* o) {
  if (PyFloat_Check(o)) return PyFloat_AS_DOUBLE(o);
  const double v = PyFloat_AsDouble(o);
  // -1.0 is also a legal value, so only a pending exception marks a failure.
  if (v == -1.0 && PyErr_Occurred()) throw_python_error();
  return v;
}

std::size_t to_size(PyObject* o) {
  // Goes through __index__, so NumPy integers pass, while a float such as 3.0 raises TypeError.
  Ref index = check_new(PyNumber_Index(o));
  const std::size_t v = PyLong_AsSize_t(index.get());
  if (v == static_cast<std::size_t>(-1) && PyErr_Occurred()) {
    if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw_python_error();
    Ref zero = check_new(PyLong_FromLong(0));
    // Tells the two overflows apart: -5 is below zero, while 2**64 on a 64-bit build is too large
    // and gets the message below.
    const int negative = PyObject_RichCompareBool(index.get(), zero.get(), Py_LT);
    if (negative == 0) {
      PyErr_Clear();
      PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
    }
    // Negative values keep the interpreter's own OverflowError.
    throw_python_error();
  }
  return v;
}

std::ptrdiff_t to_ssize(PyObject* o) {
  Ref index = check_new(PyNumber_Index(o));
  const Py_ssize_t v = PyLong_AsSsize_t(index.get());
  if (v == -1 && PyErr_Occurred()) throw_python_error();
  return v;
}

bool to_bool(PyObject* o) {
  if (PyBool_Check(o)) return o == Py_True;
  if (is_numpy_bool(o)) {
    auto nb_bool = reinterpret_cast<inquiry>(PyType_GetSlot(Py_TYPE(o), Py_nb_bool));
    if (!nb_bool) {
      Ref name = check_new(PyType_GetName(Py_TYPE(o)));
      PyErr_Format(PyExc_TypeError, "object of type '%U' does not define a '__bool__' conversion",
                   name.get());
      throw_python_error();
    }
    const int truth = nb_bool(o);
    if (truth < 0) throw_python_error();
    return truth != 0;
  }
  if (PyErr_Occurred()) throw_python_error();
  // Having a truth value is not enough: 1, None or a list is refused.
  raise_cannot_convert(o, "bool");
}

std::string_view to_text(PyObject* o) {
  if (!PyUnicode_Check(o)) raise_cannot_convert(o, "str");
  Py_ssize_t size = 0;
  // The str object caches and owns this buffer, so nothing is freed here. Lone surrogates cannot
  // be encoded and raise.
  const char* data = PyUnicode_AsUTF8AndSize(o, &size);
  if (!data) throw_python_error();
  return {data, static_cast<std::size_t>(size)};
}

Ref get_attr(PyObject* o, const char* name) { return check_new(PyObject_GetAttrString(o, name)); }

std::string dtype_text(PyObject* o) {
  Ref dtype = get_attr(o, "dtype");
  Ref text = get_attr(dtype.get(), "str");
  return std::string(to_text(text.get()));
}

namespace detail {

PyArrayObject* check_array(PyObject* o, int typenum, int nd) {
  char target[48];
  PyOS_snprintf(target, sizeof target, "numpy.ndarray[%s, %d-D]", dtype_name(typenum), nd);
  if (!PyArray_Check(o)) raise_cannot_convert(o, target);
  auto* a = reinterpret_cast<PyArrayObject*>(o);
  PyArray_Descr* want = PyArray_DescrFromType(typenum);
  if (!want) throw_python_error();
  // Equivalence rather than equal type numbers: two C integer types of the same size and
  // signedness match, while a byte-swapped dtype does not.
  const bool same_type = PyArray_EquivTypes(PyArray_DESCR(a), want);
  Py_DECREF(want);
  if (PyArray_NDIM(a) != nd || !same_type) {
    PyErr_Format(PyExc_TypeError, "'%s' object (dtype %S, %d-D) cannot be converted to '%s'",
                 type_name(o), reinterpret_cast<PyObject*>(PyArray_DESCR(a)), PyArray_NDIM(a),
                 target);
    throw_python_error();
  }
  // Views address whole, aligned elements; anything else cannot be read safely as T.
  const npy_intp item = PyArray_ITEMSIZE(a);
  bool whole = PyArray_ISALIGNED(a);
  // to_array divides strides by the element size, so a remainder would address the wrong bytes.
  // For 8-byte items a stride of 12 leaves 4 and fails, while -16 passes.
  for (int d = 0; d < nd; ++d) whole = whole && PyArray_STRIDES(a)[d] % item == 0;
  if (!whole) {
    PyErr_Format(PyExc_TypeError,
                 "'%s' object cannot be converted to '%s': its data is not aligned to whole "
                 "elements",
                 type_name(o), target);
    throw_python_error();
  }
  return a;
}

Borrow borrow_array(PyArrayObject* a, bool exclusive) {
  if (exclusive && !PyArray_ISWRITEABLE(a)) fail("array borrow failed: NotWriteable");
  // The bytes from the lowest to the highest element address, whatever object owns them.
  auto start = reinterpret_cast<std::uintptr_t>(PyArray_DATA(a));
  std::uintptr_t end = start;
  // An empty array keeps start == end, which acquire does not register; a zero-length dimension
  // would otherwise give a span of minus one stride.
  if (PyArray_SIZE(a) > 0) {
    std::intptr_t lo = 0, hi = 0;
    for (int d = 0; d < PyArray_NDIM(a); ++d) {
      // Negative strides extend the range downwards: three 8-byte items with stride -8 and data at
      // 1016 give span -16, so the range is [1000, 1024). Gaps between elements count as borrowed
      // too.
      const std::intptr_t span = (PyArray_DIMS(a)[d] - 1) * PyArray_STRIDES(a)[d];
      (span < 0 ? lo : hi) += span;
    }
    end = start + hi + PyArray_ITEMSIZE(a);
    start += lo;
  }
  return Borrow::acquire(start, end, exclusive);
}

}  // namespace detail

GroupContainerNamedTuple to_group_container(PyObject* o) {
  GroupContainerNamedTuple g;
  const auto array_field = [&](const char* name) {
    // This reference can go when the lambda returns, because the Array holds its own. If a later
    // field fails, unwinding releases the borrows already taken.
    Ref field = get_attr(o, name);
    return to_array<const std::size_t, 1>(field.get());
  };
  {
    Ref v = get_attr(o, "n_selected_groups");
    g.n_selected_groups = to_size(v.get());
  }
  g.encoded_groups = array_field("encoded_groups");
  g.counts = array_field("counts");
  g.indices = array_field("indices");
  g.included_cell_indices = array_field("included_cell_indices");
  g.indptr = array_field("indptr");
  {
    Ref v = get_attr(o, "encoded_ref_group");
    g.encoded_ref_group = to_ssize(v.get());
  }
  return g;
}

PySparseMatrix to_sparse_matrix(PyObject* o) {
  PySparseMatrix m;
  m.data = get_attr(o, "data");
  m.indices = get_attr(o, "indices");
  m.indptr = get_attr(o, "indptr");
  Ref shape = get_attr(o, "shape");
  // A list of two sizes is refused. The items read below are borrowed from the tuple, so shape
  // must outlive both conversions.
  if (!PyTuple_Check(shape.get())) raise_cannot_convert(shape.get(), "tuple");
  if (PyTuple_GET_SIZE(shape.get()) != 2) {
    PyErr_Format(PyExc_TypeError, "expected a shape tuple of length 2, got length %zd",
                 PyTuple_GET_SIZE(shape.get()));
    throw_python_error();
  }
  m.n_rows = to_size(PyTuple_GET_ITEM(shape.get(), 0));
  m.n_cols = to_size(PyTuple_GET_ITEM(shape.get(), 1));
  return m;
}

}  // namespace norq::py
