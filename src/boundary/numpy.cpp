#define NORQ_DEFINE_NUMPY_API
#include "boundary/numpy.hpp"

#include <atomic>

#include "core/result.hpp"

namespace norq::py {

namespace {
std::atomic<bool> g_numpy_ready{false};

constexpr const char* kIndexBufferCapsule = "norq.index_buffer";

void free_index_buffer(PyObject* capsule) {
  delete static_cast<radix::IndexVector*>(PyCapsule_GetPointer(capsule, kIndexBufferCapsule));
}
}  // namespace

void ensure_numpy() {
  if (g_numpy_ready.load(std::memory_order_acquire)) return;
  // NumPy's own import reads the "_ARRAY_API" capsule of numpy._core (NumPy 2) or numpy.core
  // (NumPy 1) and checks the ABI; concurrent first calls store the same table.
  if (_import_array() < 0) {
    PyErr_Clear();
    fail("Failed to access NumPy array API capsule");
  }
  g_numpy_ready.store(true, std::memory_order_release);
}

Ref new_array(int typenum, int nd, const npy_intp* dims, const npy_intp* strides) {
  PyArray_Descr* descr = PyArray_DescrFromType(typenum);
  if (!descr) throw_python_error();
  // Steals descr.
  return check_new(PyArray_NewFromDescr(&PyArray_Type, descr, nd, const_cast<npy_intp*>(dims),
                                        const_cast<npy_intp*>(strides), nullptr,
                                        NPY_ARRAY_WRITEABLE, nullptr));
}

Ref adopt_indices(radix::IndexVector&& v) {
  ensure_numpy();
  auto* owned = new radix::IndexVector(std::move(v));
  PyObject* capsule = PyCapsule_New(owned, kIndexBufferCapsule, free_index_buffer);
  if (!capsule) {
    delete owned;
    throw_python_error();
  }
  Ref base = Ref::steal(capsule);
  const npy_intp dims[1] = {static_cast<npy_intp>(owned->size())};
  const npy_intp strides[1] = {static_cast<npy_intp>(sizeof(std::size_t))};
  PyArray_Descr* descr = PyArray_DescrFromType(NPY_UINTP);
  if (!descr) throw_python_error();
  // An empty vector has no storage; NumPy then allocates its own (empty) buffer.
  Ref arr = check_new(PyArray_NewFromDescr(
      &PyArray_Type, descr, 1, const_cast<npy_intp*>(dims), const_cast<npy_intp*>(strides),
      owned->empty() ? nullptr : owned->data(), NPY_ARRAY_WRITEABLE | NPY_ARRAY_C_CONTIGUOUS,
      nullptr));
  if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(arr.get()), base.release()) < 0)
    throw_python_error();
  return arr;
}

}  // namespace norq::py
