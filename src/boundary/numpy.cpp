#include "boundary/numpy.hpp"

#include <atomic>
#include <thread>

#include "boundary/numpy_import.hpp"
#include "core/result.hpp"

// The process-wide table every NumPy macro reads (the names come from PY_ARRAY_UNIQUE_SYMBOL).
// Written once, by the thread that wins the publication in ensure_numpy, and read only after that
// thread's release store of kPublished has been seen.
void** PyArray_API = nullptr;
int PyArray_RUNTIME_VERSION = 0;

namespace norq::py {

namespace {
enum NumpyState : int { kUnpublished, kPublishing, kPublished };
std::atomic<int> g_numpy_state{kUnpublished};

constexpr const char* kIndexBufferCapsule = "norq.index_buffer";

void free_index_buffer(PyObject* capsule) {
  delete static_cast<radix::IndexVector*>(PyCapsule_GetPointer(capsule, kIndexBufferCapsule));
}
}  // namespace

void ensure_numpy() {
  if (g_numpy_state.load(std::memory_order_acquire) == kPublished) return;
  // The import calls into Python, which may switch threads or wait for the import lock, so no lock
  // of ours is held across it: a thread blocked on such a lock would keep the GIL (free-threaded:
  // hold up the interpreter's stop-the-world pauses) that the holder needs to finish its import.
  // Instead every thread that gets here before publication imports on its own, into thread-local
  // storage; racing imports meet only in Python's import machinery, which is made for that.
  void** table = nullptr;
  int runtime_version = 0;
  if (!detail::import_numpy_api(table, runtime_version)) {
    PyErr_Clear();
    fail("Failed to access NumPy array API capsule");
  }
  // Exactly one thread copies its (identical) result into the shared table, then publishes it.
  int expected = kUnpublished;
  if (g_numpy_state.compare_exchange_strong(expected, kPublishing, std::memory_order_relaxed)) {
    PyArray_API = table;
    PyArray_RUNTIME_VERSION = runtime_version;
    g_numpy_state.store(kPublished, std::memory_order_release);
    return;
  }
  // The winner is between two plain stores, with no Python call: the wait is a few instructions.
  while (g_numpy_state.load(std::memory_order_acquire) != kPublished) std::this_thread::yield();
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
