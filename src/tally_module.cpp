// norq_tally: the front end's passes over stored values in native code with the interpreter
// lock released, so that on a thread pool they run side by side instead of waiting on the lock:
// the per-group tallies (non-zero counts, float64 sums) and the checks of sparse storage.
// Private to the norq package; arrays come in through the buffer protocol, and every index is
// checked here before it is used.
#include <bit>
#include <cstdint>
#include <limits>
#include <new>
#include <string>
#include <string_view>

#include "boundary/numpy.hpp"
#include "boundary/python.hpp"
#include "core/result.hpp"
#include "core/simd_sort.hpp"
#include "core/view.hpp"
#include "row_order.hpp"
#include "tally.hpp"

namespace norq::tally {
namespace {

using py::raise;
using py::throw_python_error;

// The element types the kernels can be asked to run on. Other stands for every remaining format;
// the with_ helpers below and the direct kind comparisons turn it into a TypeError, so an array of
// bools or of byte-swapped numbers never reaches a kernel.
enum class Kind { F32, F64, I8, I16, I32, I64, U8, U16, U32, U64, Other };

// Reads the type from the format's letter and the item size together, since a letter such as 'l'
// is 4 bytes wide on some platforms and 8 on others. For example "<q" with itemsize 8 loses its
// '<' on a little-endian machine and gives I64, while ">d" there keeps its '>' and so gives Other.
Kind kind_of(const Py_buffer& b) {
  // The buffer protocol lets an exporter leave the format null, which means unsigned bytes.
  const char* f = b.format ? b.format : "B";
  if (*f == '@' || *f == '=' || (*f == '<' && std::endian::native == std::endian::little)) ++f;
  // Exactly one letter may remain after the byte-order mark. This refuses an empty format, repeat
  // counts and structured items, and also any byte order that was not skipped above.
  if (f[0] == '\0' || f[1] != '\0') return Kind::Other;
  switch (f[0]) {
    case 'f':
      return b.itemsize == 4 ? Kind::F32 : Kind::Other;
    case 'd':
      return b.itemsize == 8 ? Kind::F64 : Kind::Other;
    case 'b': case 'h': case 'i': case 'l': case 'q':
      switch (b.itemsize) {
        case 1: return Kind::I8;
        case 2: return Kind::I16;
        case 4: return Kind::I32;
        case 8: return Kind::I64;
      }
      return Kind::Other;
    case 'B': case 'H': case 'I': case 'L': case 'Q':
      switch (b.itemsize) {
        case 1: return Kind::U8;
        case 2: return Kind::U16;
        case 4: return Kind::U32;
        case 8: return Kind::U64;
      }
  }
  return Kind::Other;
}

// A buffer held for the length of one call.
class Buffer {
 public:
  Buffer() = default;
  // A copy would release the same Py_buffer a second time, so buffers are passed by reference and
  // stay where they were declared.
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  // Runs while an exception unwinds too, so a check that fails halfway through an argument list
  // gives back the buffers taken before it. PyBuffer_Release needs the interpreter lock, which is
  // why the entry points declare their buffers outside the py::without_gil call.
  ~Buffer() {
    if (held_) PyBuffer_Release(&b_);
  }

  // Takes the buffer of `o`, of `ndim` dimensions and aligned elements; raises otherwise.
  void take(PyObject* o, int flags, int ndim, const char* what) {
    if (PyObject_GetBuffer(o, &b_, flags | PyBUF_FORMAT) != 0) throw_python_error();
    // Set after the request has succeeded and before the checks below: a failed request leaves
    // nothing to release, while a buffer that fails a check must still be released by the
    // destructor.
    held_ = true;
    kind = kind_of(b_);
    // Has to come before the loop over strides, which reads ndim entries of an array that is
    // b_.ndim long.
    if (b_.ndim != ndim) raise(PyExc_ValueError, str(what, " must have ", ndim, " dimensions"));
    // The start and all strides must be multiples of the item size, because the kernels read
    // elements through typed pointers. A float64 buffer that starts 4 bytes past a multiple of 8
    // is refused, for instance. It also makes the division in stride() exact.
    bool aligned = reinterpret_cast<std::uintptr_t>(b_.buf) % b_.itemsize == 0;
    for (int d = 0; d < ndim; ++d) aligned = aligned && b_.strides[d] % b_.itemsize == 0;
    if (!aligned) raise(PyExc_ValueError, str(what, " must be aligned"));
  }

  std::size_t len(int d = 0) const { return static_cast<std::size_t>(b_.shape[d]); }
  // In elements, not bytes: a byte stride of 24 over float64 items gives 3. May be negative for a
  // reversed view.
  std::ptrdiff_t stride(int d) const { return b_.strides[d] / b_.itemsize; }
  // An unchecked cast: the caller must have compared kind with T first, or have been handed T by
  // one of the with_ helpers.
  template <class T>
  T* data() const {
    return static_cast<T*>(b_.buf);
  }
  // The fixed stride of 1 holds for one-dimensional buffers taken with kIn or kOut, which ask for
  // contiguous memory. A buffer taken with PyBUF_STRIDES has to pass its strides along itself, as
  // dense_counts does.
  template <class T>
  Vec<const T> vec() const {
    return {data<const T>(), len(), 1};
  }

  // Set by take(); stays Other for a buffer that was never taken, such as that of an optional
  // argument given as None.
  Kind kind = Kind::Other;

 private:
  Py_buffer b_{};
  bool held_ = false;
};

// Both flag sets make the exporter refuse an array that is not C-contiguous, so row r of a rows x
// n buffer starts at element r * n. They include the strides that take() reads. kOut refuses
// read-only arrays as well.
constexpr int kIn = PyBUF_C_CONTIGUOUS;
constexpr int kOut = PyBUF_C_CONTIGUOUS | PyBUF_WRITABLE;

// Turns a run-time kind into a compile-time type: f is a generic lambda whose call operator is
// instantiated for each type listed, so a kernel is compiled once per combination when these
// helpers are nested. The name in `what` goes into the error for other kinds.
template <class F>
void with_value(Kind k, const char* what, F&& f) {
  if (k == Kind::F32) return f.template operator()<float>();
  if (k == Kind::F64) return f.template operator()<double>();
  raise(PyExc_TypeError, str(what, " must hold float32 or float64 values"));
}

// As with_value, for index arrays. Unsigned indices are refused here even if their values would
// fit.
template <class F>
void with_index(Kind k, const char* what, F&& f) {
  if (k == Kind::I32) return f.template operator()<std::int32_t>();
  if (k == Kind::I64) return f.template operator()<std::int64_t>();
  raise(PyExc_TypeError, str(what, " must hold int32 or int64 values"));
}

// Signed codes of any width, as pandas keeps a categorical's (the narrowest that holds them).
template <class F>
void with_signed(Kind k, const char* what, F&& f) {
  switch (k) {
    case Kind::I8: return f.template operator()<std::int8_t>();
    case Kind::I16: return f.template operator()<std::int16_t>();
    case Kind::I32: return f.template operator()<std::int32_t>();
    case Kind::I64: return f.template operator()<std::int64_t>();
    default: raise(PyExc_TypeError, str(what, " must hold signed integers"));
  }
}

// Codes come unsigned, so a negative code cannot occur and the upper bound is the one left to
// check. A categorical's signed codes have to be converted by the caller before they get here.
template <class F>
void with_code(Kind k, F&& f) {
  switch (k) {
    case Kind::U8: return f.template operator()<std::uint8_t>();
    case Kind::U16: return f.template operator()<std::uint16_t>();
    case Kind::U32: return f.template operator()<std::uint32_t>();
    case Kind::U64: return f.template operator()<std::uint64_t>();
    default: raise(PyExc_TypeError, "codes must hold unsigned integers");
  }
}

// The counts (int64) and sums (float64) tables, either may be None; codes x width each.
Tables tables(PyObject* counts_obj, PyObject* sums_obj, Buffer& counts, Buffer& sums) {
  Tables t;
  // Tells a shape taken from counts from no shape at all, so that sums given alone set the shape
  // instead of being compared with one.
  bool shaped = false;
  if (counts_obj != Py_None) {
    counts.take(counts_obj, kOut, 2, "counts");
    if (counts.kind != Kind::I64) raise(PyExc_TypeError, "counts must hold int64 values");
    t.counts = counts.data<std::int64_t>();
    t.n_codes = counts.len(0), t.width = counts.len(1), shaped = true;
  }
  if (sums_obj != Py_None) {
    sums.take(sums_obj, kOut, 2, "sums");
    if (sums.kind != Kind::F64) raise(PyExc_TypeError, "sums must hold float64 values");
    // One n_codes and one width serve both tables, so a kernel indexing with them would run past
    // the smaller table: counts of 5 x 100 with sums of 5 x 99 are refused.
    if (shaped && (sums.len(0) != t.n_codes || sums.len(1) != t.width))
      raise(PyExc_ValueError, "counts and sums must have the same shape");
    t.sums = sums.data<double>();
    t.n_codes = sums.len(0), t.width = sums.len(1);
  }
  return t;
}

// The new reference f returns, or null with a Python error set: a broken invariant becomes
// `broken`, a failed allocation a MemoryError.
template <class F>
PyObject* guarded_value(F&& f, PyObject* broken = PyExc_ValueError) {
  try {
    return f();
  } catch (const py::PythonError&) {
    // The Python error is already set when this is thrown, so setting another here would replace
    // the real message.
    return nullptr;
  } catch (const InternalFailure& e) {
    PyErr_SetString(broken, e.what());
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  }
  return nullptr;
}

// Runs a kernel without the interpreter lock; a broken invariant becomes a ValueError.
template <class F>
PyObject* guarded(F&& f) {
  // Whatever f computes has to leave through captured variables, as the result is None on success.
  // Callers with a value of their own check for null, drop the reference to None and then build
  // it.
  return guarded_value([&]() -> PyObject* {
    f();
    Py_RETURN_NONE;
  });
}

// METH_FASTCALL hands over a bare array with its length, so this must run before args[i] is read.
// On false the TypeError is set and the caller returns null.
bool expect_args(Py_ssize_t nargs, Py_ssize_t n, const char* name) {
  if (nargs == n) return true;
  PyErr_Format(PyExc_TypeError, "%s() takes %zd arguments (%zd given)", name, n, nargs);
  return false;
}

// The stored values of a tally call, or none (data None: counts only, every entry counted);
// sums cannot be formed without them. Whether there are values.
bool take_values(PyObject* data, PyObject* sums, Buffer& values) {
  // Without data, the kind of `values` stays Other, so callers must branch on the returned bool
  // before they dispatch on it.
  if (data != Py_None) {
    values.take(data, kIn, 1, "data");
    return true;
  }
  if (sums != Py_None) raise(PyExc_ValueError, "sums need the data");
  return false;
}

// A null, empty Vec stands for "no values" in the kernels' arguments. T still has to be named
// then, and the callers pick float for it.
template <class T>
Vec<const T> values_or_none(bool read, const Buffer& values) {
  return read ? values.vec<T>() : Vec<const T>{nullptr, 0, 1};
}

// PyObject_IsTrue can fail, for example on a NumPy array of several elements, and then returns -1,
// which a plain cast to bool would read as true.
bool truth(PyObject* o) {
  const int t = PyObject_IsTrue(o);
  if (t < 0) throw_python_error();
  return t != 0;
}

// (indptr, indices, data, codes, counts, sums, expm1): one call for a run of CSR rows
// (`by_rows`) or CSC columns (`by_columns`). data None: counts only, every entry counted.
PyObject* segments(PyObject* const* args, bool rows) {
  return guarded([&] {
    // Declared ahead of the unlocked section so that the views pin the arrays' memory while the
    // kernel runs, and are released once the interpreter lock is held again.
    Buffer ptr, minor, values, codes, counts, sums;
    ptr.take(args[0], kIn, 1, "indptr");
    minor.take(args[1], kIn, 1, "indices");
    const bool read_values = take_values(args[2], args[5], values);
    codes.take(args[3], kIn, 1, "codes");
    const Tables t = tables(args[4], args[5], counts, sums);
    const bool expm1 = truth(args[6]);
    // Segments has a single index type for both arrays, and the dispatch below looks at the kind
    // of indices alone. Without this check an int32 indptr beside int64 indices would be read
    // through the wrong type.
    if (ptr.kind != minor.kind) raise(PyExc_TypeError, "indptr and indices must share a type");
    // With no data the kind is Other, which with_value would reject; F32 is named in its place and
    // the kernel gets the null Vec of values_or_none.
    with_value(read_values ? values.kind : Kind::F32, "data", [&]<class T>() {
      with_index(minor.kind, "indices", [&]<class I>() {
        with_code(codes.kind, [&]<class C>() {
          const Segments<T, I> m{ptr.vec<I>(), minor.vec<I>(),
                                 values_or_none<T>(read_values, values)};
          const Vec<const C> c = codes.vec<C>();
          py::without_gil([&] {
            if (rows)
              tally_rows(m, c, t, expm1);
            else
              tally_columns(m, c, t, expm1);
          });
        });
      });
    });
  });
}

PyObject* by_rows(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return expect_args(nargs, 7, "by_rows") ? segments(args, true) : nullptr;
}

PyObject* by_columns(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return expect_args(nargs, 7, "by_columns") ? segments(args, false) : nullptr;
}

// (starts, ends, indices, data, codes, first, counts, sums, expm1, scale): entries
// [starts[s], ends[s]) of each CSR row s into tables whose column j is matrix column first + j.
PyObject* by_row_spans(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (!expect_args(nargs, 10, "by_row_spans")) return nullptr;
  return guarded([&] {
    Buffer starts, ends, minor, values, codes, counts, sums;
    starts.take(args[0], kIn, 1, "starts");
    ends.take(args[1], kIn, 1, "ends");
    minor.take(args[2], kIn, 1, "indices");
    const bool read_values = take_values(args[3], args[7], values);
    codes.take(args[4], kIn, 1, "codes");
    const long long first = PyLong_AsLongLong(args[5]);
    // The conversion returns -1 both for the number -1 and for a failure, and the error indicator
    // tells them apart. The same test follows the other number conversions in this file. Here -1
    // itself then falls to the range check below.
    if (first == -1 && PyErr_Occurred()) throw_python_error();
    // Bounded so that column numbers less `first` stay far inside int64.
    if (first < 0 || first > (1LL << 62)) raise(PyExc_ValueError, "first must lie in [0, 2**62]");
    const Tables t = tables(args[6], args[7], counts, sums);
    const bool expm1 = truth(args[8]);
    const double scale = PyFloat_AsDouble(args[9]);
    if (scale == -1.0 && PyErr_Occurred()) throw_python_error();
    // All three are read as the type found in indices, so a difference has to be caught before the
    // dispatch.
    if (starts.kind != minor.kind || ends.kind != minor.kind)
      raise(PyExc_TypeError, "starts, ends and indices must share a type");
    with_value(read_values ? values.kind : Kind::F32, "data", [&]<class T>() {
      with_index(minor.kind, "indices", [&]<class I>() {
        with_code(codes.kind, [&]<class C>() {
          const Vec<const T> v = values_or_none<T>(read_values, values);
          const Vec<const I> b = starts.vec<I>(), e = ends.vec<I>(), m = minor.vec<I>();
          const Vec<const C> c = codes.vec<C>();
          py::without_gil([&] {
            tally_row_spans(b, e, m, v, static_cast<std::int64_t>(first), c, t, expm1, scale);
          });
        });
      });
    });
  });
}

// (indptr, indices, bounds, out, row0): split_rows over a run of CSR rows, into rows
// [row0, row0 + run) of the bounds x rows table `out`.
PyObject* split_rows_py(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (!expect_args(nargs, 5, "split_rows")) return nullptr;
  return guarded([&] {
    Buffer ptr, minor, bounds, out;
    ptr.take(args[0], kIn, 1, "indptr");
    minor.take(args[1], kIn, 1, "indices");
    bounds.take(args[2], kIn, 1, "bounds");
    out.take(args[3], kOut, 2, "out");
    const Py_ssize_t row0 = PyLong_AsSsize_t(args[4]);
    if (row0 == -1 && PyErr_Occurred()) throw_python_error();
    // Checked before the cast to std::size_t below, where a negative value would turn into a huge
    // offset.
    if (row0 < 0) raise(PyExc_ValueError, "row0 must not be negative");
    if (bounds.kind != Kind::I64) raise(PyExc_TypeError, "bounds must hold int64 values");
    if (ptr.kind != minor.kind || out.kind != minor.kind)
      raise(PyExc_TypeError, "indptr, indices and out must share a type");
    if (out.len(0) != bounds.len()) raise(PyExc_ValueError, "out must have a row per bound");
    with_index(minor.kind, "indices", [&]<class I>() {
      const Vec<const I> p = ptr.vec<I>(), m = minor.vec<I>();
      const Vec<const std::int64_t> b = bounds.vec<std::int64_t>();
      I* o = out.data<I>();
      // The full length of a table row, not that of the run: it is the distance in o between the
      // entries of two neighbouring bounds.
      const std::size_t rows = out.len(1);
      py::without_gil([&] { split_rows(p, m, b, o, rows, static_cast<std::size_t>(row0)); });
    });
  });
}

PyObject* dense_counts(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (!expect_args(nargs, 4, "dense_counts")) return nullptr;
  // Lives outside the lambda because guarded returns None; it is written in the unlocked section
  // and turned into a Python integer once the lock is back.
  unsigned flags = 0;
  PyObject* done = guarded([&] {
    Buffer x, codes, counts, unused;
    // Asks for strides and not for contiguity, so Fortran-ordered arrays and slices are read in
    // place without a copy. The matrix below therefore carries both strides.
    x.take(args[0], PyBUF_STRIDES, 2, "x");
    codes.take(args[1], kIn, 1, "codes");
    const Tables t = tables(args[2], Py_None, counts, unused);
    const bool look = truth(args[3]);
    with_value(x.kind, "x", [&]<class T>() {
      with_code(codes.kind, [&]<class C>() {
        const Mat<const T> m{x.data<const T>(), x.len(0), x.len(1), x.stride(0), x.stride(1)};
        const Vec<const C> c = codes.vec<C>();
        py::without_gil([&] {
          const bool counting = t.counts != nullptr;
          // The two choices are template arguments, which keeps them out of the loops. If neither
          // counting nor looking is asked for, no pass is made and the flags are 0.
          flags = counting ? (look ? count_dense<true, true>(m, c, t)
                                   : count_dense<true, false>(m, c, t))
                           : (look ? count_dense<false, true>(m, c, t) : 0u);
        });
      });
    });
  });
  if (done == nullptr) return nullptr;
  // Gives up the reference to None that guarded returned; the integer below is the real result.
  Py_DECREF(done);
  return PyLong_FromUnsignedLong(flags);
}

PyObject* check_lines_py(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (!expect_args(nargs, 3, "check_lines")) return nullptr;
  LineCheck r;
  PyObject* done = guarded([&] {
    Buffer ptr, minor;
    ptr.take(args[0], kIn, 1, "indptr");
    minor.take(args[1], kIn, 1, "indices");
    const Py_ssize_t n_minor = PyLong_AsSsize_t(args[2]);
    if (n_minor == -1 && PyErr_Occurred()) throw_python_error();
    // The kernel takes n_minor as std::size_t, where a negative bound would become a huge one that
    // lets any non-negative index through. Zero is allowed.
    if (n_minor < 0) raise(PyExc_ValueError, "n_minor must not be negative");
    if (ptr.kind != minor.kind) raise(PyExc_TypeError, "indptr and indices must share a type");
    with_index(minor.kind, "indices", [&]<class I>() {
      const Vec<const I> p = ptr.vec<I>(), m = minor.vec<I>();
      py::without_gil([&] { r = check_lines(p, m, static_cast<std::size_t>(n_minor)); });
    });
  });
  if (done == nullptr) return nullptr;
  Py_DECREF(done);
  // The "O" format takes references of its own to the two booleans, so none are added here.
  return Py_BuildValue("(OO)", r.ascending ? Py_True : Py_False,
                       r.inside ? Py_True : Py_False);
}

PyObject* value_flags_py(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (!expect_args(nargs, 1, "value_flags")) return nullptr;
  unsigned flags = 0;
  PyObject* done = guarded([&] {
    Buffer values;
    values.take(args[0], kIn, 1, "data");
    with_value(values.kind, "data", [&]<class T>() {
      const Vec<const T> v = values.vec<T>();
      py::without_gil([&] { flags = value_flags(v); });
    });
  });
  if (done == nullptr) return nullptr;
  Py_DECREF(done);
  return PyLong_FromUnsignedLong(flags);
}

// Two same-shaped C-contiguous rows x n arrays, keys float64 and out of `out_kind`.
void row_arrays(PyObject* keys_obj, PyObject* out_obj, Buffer& keys, Buffer& out, Kind out_kind,
                const char* out_type) {
  keys.take(keys_obj, kIn, 2, "keys");
  out.take(out_obj, kOut, 2, "out");
  if (keys.kind != Kind::F64) raise(PyExc_TypeError, "keys must hold float64 values");
  if (out.kind != out_kind) raise(PyExc_TypeError, str("out must hold ", out_type, " values"));
  if (out.len(0) != keys.len(0) || out.len(1) != keys.len(1))
    raise(PyExc_ValueError, "keys and out must have the same shape");
  // Limits the length of a single row, not the number of rows: 4294967295 values pass and
  // 4294967296 raise.
  if (keys.len(1) > 0xffffffffu) raise(PyExc_ValueError, "rows must be shorter than 2**32");
}

// (keys, how, out): each row's stable argsort, by keys (how 0), -keys (1) or -|keys| (2).
PyObject* argsort_rows_py(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (!expect_args(nargs, 3, "argsort_rows")) return nullptr;
  return guarded([&] {
    Buffer keys, out;
    const long how = PyLong_AsLong(args[1]);
    if (how == -1 && PyErr_Occurred()) throw_python_error();
    // Must come before the cast to rows::Key below, which would accept any number without
    // complaint.
    if (how < 0 || how > 2) raise(PyExc_ValueError, "how must be 0, 1 or 2");
    row_arrays(args[0], args[2], keys, out, Kind::I64, "int64");
    // The variable rows does not get in the way of rows::RowSort: a name in front of :: is looked
    // up among namespaces and types, not variables.
    const std::size_t rows = keys.len(0), n = keys.len(1);
    const double* x = keys.data<const double>();
    std::int64_t* o = out.data<std::int64_t>();
    py::without_gil([&] {
      // One sorter serves all rows of the call. Being local to it, it is not shared with calls
      // that run at the same time on other threads.
      rows::RowSort sort;
      for (std::size_t r = 0; r < rows; ++r)
        sort.argsort(x + r * n, n, static_cast<rows::Key>(how), o + r * n);
    });
  });
}

// (a, b, flat, group_of_row, U, z, p, p_adj, lfc, n_group, n_other, counts, tested, ref_code,
// ref_cells, all_counts, block, genes): rows [a, b) of the tidy table, rows::frame_rows.
PyObject* frame_rows_py(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (!expect_args(nargs, 18, "frame_rows")) return nullptr;
  return guarded([&] {
    const Py_ssize_t a = PyLong_AsSsize_t(args[0]);
    if (a == -1 && PyErr_Occurred()) throw_python_error();
    const Py_ssize_t b = PyLong_AsSsize_t(args[1]);
    if (b == -1 && PyErr_Occurred()) throw_python_error();
    Buffer flat, group, U, z, p, p_adj, lfc, n_group, n_other, counts, tested, all_counts, block,
        genes;
    flat.take(args[2], kIn, 1, "flat");
    group.take(args[3], kIn, 1, "group_of_row");
    if (flat.kind != Kind::I64 || group.kind != Kind::I32)
      raise(PyExc_TypeError, "flat must hold int64 values and group_of_row int32 values");
    if (group.len() != flat.len()) raise(PyExc_ValueError, "one group per row expected");
    const std::size_t rows = flat.len();
    // The order of the tests matters: once a >= 0 and a <= b hold, b is not negative and its cast
    // keeps its value. An empty range with a equal to b is accepted.
    if (a < 0 || a > b || static_cast<std::size_t>(b) > rows)
      raise(PyExc_ValueError, "rows [a, b) must lie in the table");
    // This local array hides the function tables inside this scope. The names in the next line
    // must stay in the same order, and both follow the arguments from args[4] on.
    Buffer* tables[] = {&U, &z, &p, &p_adj, &lfc};
    const char* names[] = {"U", "z", "p", "p_adj", "lfc"};
    for (int i = 0; i < 5; ++i) {
      tables[i]->take(args[4 + i], kIn, 2, names[i]);
      if (tables[i]->kind != Kind::F64)
        raise(PyExc_TypeError, str(names[i], " must hold float64 values"));
      // U comes first and is compared with itself, so it sets the shape for the four after it.
      if (tables[i]->len(0) != U.len(0) || tables[i]->len(1) != U.len(1))
        raise(PyExc_ValueError, "the result arrays must share a shape");
    }
    // Starts with the pointers whose shapes are known; the others are filled in below after their
    // own lengths have been compared with src.groups and src.genes.
    rows::Sources src{U.data<const double>(), z.data<const double>(), p.data<const double>(),
                      p_adj.data<const double>(), lfc.data<const double>(), U.len(0), U.len(1),
                      nullptr, nullptr};
    n_group.take(args[9], kIn, 1, "n_group");
    n_other.take(args[10], kIn, 1, "n_other");
    if (n_group.kind != Kind::F64 || n_other.kind != Kind::F64)
      raise(PyExc_TypeError, "n_group and n_other must hold float64 values");
    if (n_group.len() != src.groups || n_other.len() != src.groups)
      raise(PyExc_ValueError, "n_group and n_other need one value per group");
    src.n_group = n_group.data<const double>();
    src.n_other = n_other.data<const double>();
    block.take(args[16], kOut, 2, "block");
    if (block.kind != Kind::F64) raise(PyExc_TypeError, "block must hold float64 values");
    // The block spans the whole table even though the call covers rows [a, b), so several calls on
    // separate ranges can fill one block. The kernel receives `rows` as the distance between two
    // of its lines.
    if (block.len(1) != rows) raise(PyExc_ValueError, "block must have a column per row");
    // The counts switch on the two percentage columns. If they are None, the arguments tested,
    // ref_code, ref_cells and all_counts are not looked at.
    if (args[11] != Py_None) {
      counts.take(args[11], kIn, 2, "counts");
      tested.take(args[12], kIn, 1, "tested");
      if (counts.kind != Kind::I64 || tested.kind != Kind::I64)
        raise(PyExc_TypeError, "counts and tested must hold int64 values");
      if (counts.len(1) != src.genes || tested.len() != src.groups)
        raise(PyExc_ValueError, "counts need a column per gene and tested a code per group");
      src.counts = counts.data<const std::int64_t>();
      src.codes = counts.len(0);
      src.tested = tested.data<const std::int64_t>();
      // The tested codes select rows of counts, so they are checked once here, one per group,
      // instead of at each table row. With 7 codes, 6 passes while 7 and -1 raise; the sign is
      // tested first because the cast would hide it.
      for (std::size_t g = 0; g < src.groups; ++g)
        if (src.tested[g] < 0 || static_cast<std::size_t>(src.tested[g]) >= src.codes)
          raise(PyExc_ValueError, "a tested code is not a row of counts");
      const long long ref = PyLong_AsLongLong(args[13]);
      if (ref == -1 && PyErr_Occurred()) throw_python_error();
      src.ref_code = ref;
      src.ref_cells = PyFloat_AsDouble(args[14]);
      if (src.ref_cells == -1.0 && PyErr_Occurred()) throw_python_error();
      // A code of zero or more names a reference row of counts. Any negative code means comparison
      // with the rest, which needs the totals in all_counts; with a reference, that argument is
      // ignored and src.all_counts is not set.
      if (ref >= 0) {
        if (static_cast<std::size_t>(ref) >= src.codes)
          raise(PyExc_ValueError, "ref_code is not a row of counts");
      } else {
        all_counts.take(args[15], kIn, 1, "all_counts");
        if (all_counts.kind != Kind::I64 || all_counts.len() != src.genes)
          raise(PyExc_ValueError, "all_counts must hold an int64 value per gene");
        src.all_counts = all_counts.data<const std::int64_t>();
      }
      // Six lines for the results and two for the percentages. More lines than needed are
      // accepted.
      if (block.len(0) < 8) raise(PyExc_ValueError, "block must have 8 rows");
    } else if (block.len(0) < 6) {
      raise(PyExc_ValueError, "block must have 6 rows");
    }
    genes.take(args[17], kOut, 1, "genes");
    if (genes.len() != rows) raise(PyExc_ValueError, "genes must have one value per row");
    const std::int64_t* f = flat.data<const std::int64_t>();
    const std::int32_t* g = group.data<const std::int32_t>();
    double* out = block.data<double>();
    bool sound = true;
    // The gene column is written in the width the caller chose, which may be as narrow as int8.
    with_signed(genes.kind, "genes", [&]<class I>() {
      // The largest number to store is genes - 1, so int8 can serve 128 genes (numbers up to 127)
      // but not 129. The test for genes above 0 comes first because 0 - 1 would wrap to the
      // largest std::size_t.
      if (src.genes > 0 && src.genes - 1 > static_cast<std::size_t>(std::numeric_limits<I>::max()))
        raise(PyExc_TypeError, "genes' type cannot hold every gene");
      I* to = genes.data<I>();
      py::without_gil([&] {
        sound = rows::frame_rows(src, f, g, static_cast<std::size_t>(a),
                                 static_cast<std::size_t>(b), out, rows, to);
      });
    });
    // Raised here and not in the unlocked section, since setting a Python error needs the
    // interpreter lock.
    if (!sound) raise(PyExc_ValueError, "a row's group or position lies outside the results");
  });
}

// (g0, g1, order, k, z, p, p_adj, lfc, scores, pvals, pvals_adj, lfcs): groups [g0, g1) of
// scanpy's layout, rows::uns_rows.
PyObject* uns_rows_py(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (!expect_args(nargs, 12, "uns_rows")) return nullptr;
  return guarded([&] {
    const Py_ssize_t g0 = PyLong_AsSsize_t(args[0]);
    if (g0 == -1 && PyErr_Occurred()) throw_python_error();
    const Py_ssize_t g1 = PyLong_AsSsize_t(args[1]);
    if (g1 == -1 && PyErr_Occurred()) throw_python_error();
    const Py_ssize_t k = PyLong_AsSsize_t(args[3]);
    if (k == -1 && PyErr_Occurred()) throw_python_error();
    Buffer order, z, p, p_adj, lfc, scores, pvals, pvals_adj, lfcs;
    const bool ordered = args[2] != Py_None;
    if (ordered) {
      order.take(args[2], kIn, 2, "order");
      if (order.kind != Kind::I64) raise(PyExc_TypeError, "order must hold int64 values");
    }
    Buffer* tables[] = {&z, &p, &p_adj, &lfc};
    const char* names[] = {"z", "p", "p_adj", "lfc"};
    for (int i = 0; i < 4; ++i) {
      tables[i]->take(args[4 + i], kIn, 2, names[i]);
      if (tables[i]->kind != Kind::F64)
        raise(PyExc_TypeError, str(names[i], " must hold float64 values"));
      // The shape to match is that of order where it is given and that of z otherwise. Either way
      // z has passed the comparison after the first turn, so its shape can stand for all of them
      // below.
      const Buffer& shape = ordered ? order : z;
      if (tables[i]->len(0) != shape.len(0) || tables[i]->len(1) != shape.len(1))
        raise(PyExc_ValueError, "order and the result arrays must share a shape");
    }
    const std::size_t groups = z.len(0), genes = z.len(1);
    // With k at most genes, the first k places of a group exist both in order and, when order is
    // None, in the results themselves.
    if (k < 0 || static_cast<std::size_t>(k) > genes)
      raise(PyExc_ValueError, "k must lie in [0, genes]");
    if (g0 < 0 || g0 > g1 || static_cast<std::size_t>(g1) > groups)
      raise(PyExc_ValueError, "groups [g0, g1) must lie in the results");
    Buffer* outs[] = {&scores, &pvals, &pvals_adj, &lfcs};
    const char* out_names[] = {"scores", "pvals", "pvals_adj", "lfcs"};
    // Must line up with out_names and with the typed pointers passed to uns_rows below: the first
    // and last outputs are float32, the two of p-values float64.
    const Kind kinds[] = {Kind::F32, Kind::F64, Kind::F64, Kind::F32};
    for (int i = 0; i < 4; ++i) {
      outs[i]->take(args[8 + i], kOut, 1, out_names[i]);
      if (outs[i]->kind != kinds[i])
        raise(PyExc_TypeError, str(out_names[i], " must hold ",
                                   kinds[i] == Kind::F32 ? "float32" : "float64", " values"));
      // The outputs hold all groups, not just those of [g0, g1), as the element number depends on
      // the total number of groups.
      if (outs[i]->len() != static_cast<std::size_t>(k) * groups)
        raise(PyExc_ValueError, str(out_names[i], " must hold k x groups values"));
    }
    const rows::Sources src{nullptr, z.data<const double>(), p.data<const double>(),
                            p_adj.data<const double>(), lfc.data<const double>(), groups, genes,
                            nullptr, nullptr};
    const std::int64_t* o = ordered ? order.data<const std::int64_t>() : nullptr;
    bool sound = true;
    py::without_gil([&] {
      sound = rows::uns_rows(src, o, static_cast<std::size_t>(k), static_cast<std::size_t>(g0),
                             static_cast<std::size_t>(g1), scores.data<float>(),
                             pvals.data<double>(), pvals_adj.data<double>(), lfcs.data<float>());
    });
    if (!sound) raise(PyExc_ValueError, "an order names a position outside its row");
  });
}

// The number of fields of a structured dtype whose fields are all objects, one after the
// other (scanpy's record of names: a field per group); raises otherwise.
std::size_t object_fields(PyObject* dtype) {
  if (!PyArray_DescrCheck(dtype)) raise(PyExc_TypeError, "dtype must be a NumPy dtype");
  auto* d = reinterpret_cast<PyArray_Descr*>(dtype);
  if (!PyDataType_HASFIELDS(d)) raise(PyExc_TypeError, "dtype must have fields");
  PyObject* names = PyDataType_NAMES(d);
  PyObject* fields = PyDataType_FIELDS(d);
  const Py_ssize_t n = PyTuple_GET_SIZE(names);
  const bool sized = PyDataType_ELSIZE(d) == n * static_cast<Py_ssize_t>(sizeof(PyObject*));
  for (Py_ssize_t i = 0; sized && i < n; ++i) {
    // Gives a borrowed reference, so nothing is released here, and keeps a failed lookup apart
    // from a missing key. The value is a tuple whose first two items are the field's dtype and its
    // byte offset.
    PyObject* f = PyDict_GetItemWithError(fields, PyTuple_GET_ITEM(names, i));
    if (f == nullptr) {
      if (PyErr_Occurred()) throw_python_error();
      break;
    }
    const Py_ssize_t offset = PyLong_AsSsize_t(PyTuple_GET_ITEM(f, 1));
    if (offset == -1 && PyErr_Occurred()) throw_python_error();
    if (reinterpret_cast<PyArray_Descr*>(PyTuple_GET_ITEM(f, 0))->type_num != NPY_OBJECT ||
        offset != i * static_cast<Py_ssize_t>(sizeof(PyObject*)))
      raise(PyExc_TypeError, "dtype's fields must be objects, one after the other");
  }
  if (!sized) raise(PyExc_TypeError, "dtype's fields must be objects, one after the other");
  return static_cast<std::size_t>(n);
}

// (dtype, order, k, genes): scanpy's record of names, made and filled here in one pass with the
// interpreter lock held (the names' reference counts need it), where NumPy would first set
// every field to an object of its own and then copy each group's names field by field.
PyObject* names_record_py(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (!expect_args(nargs, 4, "names_record")) return nullptr;
  // NumPy's C API missing is no fault of the arguments.
  return guarded_value([&] {
    // Has to run before anything that uses NumPy's C API, and that begins with the dtype check in
    // object_fields.
    py::ensure_numpy();
    const std::size_t groups = object_fields(args[0]);
    Buffer order;
    order.take(args[1], kIn, 2, "order");
    if (order.kind != Kind::I64) raise(PyExc_TypeError, "order must hold int64 values");
    if (order.len(0) != groups) raise(PyExc_ValueError, "order needs a row per field");
    const std::size_t n = order.len(1);
    const Py_ssize_t k = PyLong_AsSsize_t(args[2]);
    if (k == -1 && PyErr_Occurred()) throw_python_error();
    if (k < 0 || static_cast<std::size_t>(k) > n) raise(PyExc_ValueError, "k must lie in [0, n]");
    if (!PyArray_Check(args[3])) raise(PyExc_TypeError, "genes must be a NumPy array");
    auto* genes = reinterpret_cast<PyArrayObject*>(args[3]);
    // The type check admits object arrays alone, so the pointer reads below are valid. Contiguity
    // is not required, because the loop steps by the array's own byte stride.
    if (PyArray_TYPE(genes) != NPY_OBJECT || PyArray_NDIM(genes) != 1 || !PyArray_ISALIGNED(genes))
      raise(PyExc_TypeError, "genes must be a 1-D object array");
    const char* names = PyArray_BYTES(genes);
    const npy_intp stride = PyArray_STRIDE(genes, 0);
    // Unsigned, to pair with the cast in the loop: a negative position becomes a huge number
    // there, so one comparison catches both ends. A position of -1 turns into 2**64 - 1 and is
    // refused.
    const auto n_names = static_cast<std::uint64_t>(PyArray_DIM(genes, 0));
    // Objects need their memory zeroed: the record starts out as null pointers, never read.
    Py_INCREF(args[0]);
    npy_intp dims[1] = {k};
    // PyArray_NewFromDescr takes over a reference to the dtype, even when it fails, which is what
    // the added reference above pays for. Given no data pointer, it allocates the memory itself.
    py::Ref out = py::check_new(PyArray_NewFromDescr(
        &PyArray_Type, reinterpret_cast<PyArray_Descr*>(args[0]), 1, dims, nullptr, nullptr, 0,
        nullptr));
    // Walks over k * groups pointers in a row, which is valid because object_fields has shown the
    // records to be packed.
    auto** to = static_cast<PyObject**>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(out.get())));
    const std::int64_t* o = order.data<const std::int64_t>();
    // Record by record, so the writes run in order; the k-th entries of all rows of order,
    // read at once, share a few cache lines per row.
    for (std::size_t j = 0; j < static_cast<std::size_t>(k); ++j)
      for (std::size_t g = 0; g < groups; ++g) {
        const auto at = static_cast<std::uint64_t>(o[g * n + j]);
        // Raising halfway drops the unfinished array through its Ref. The slots not reached yet
        // are still null, which NumPy skips when it gives up the references of the others.
        if (at >= n_names) raise(PyExc_ValueError, "an order names a position outside genes");
        // A slot of an object array may be a null pointer, which NumPy treats as None; the record
        // gets a real None for it.
        PyObject* name = *reinterpret_cast<PyObject* const*>(
            names + static_cast<npy_intp>(at) * stride);
        *to++ = Py_NewRef(name != nullptr ? name : Py_None);
      }
    // Hands the one reference to the caller; without the release, the Ref would free the array on
    // return.
    return out.release();
  }, PyExc_RuntimeError);
}

// (p, out): each row's Benjamini-Hochberg adjusted p-values.
PyObject* bh_rows_py(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (!expect_args(nargs, 2, "bh_rows")) return nullptr;
  return guarded([&] {
    Buffer p, out;
    row_arrays(args[0], args[1], p, out, Kind::F64, "float64");
    const std::size_t rows = p.len(0), n = p.len(1);
    const double* x = p.data<const double>();
    double* q = out.data<double>();
    py::without_gil([&] {
      rows::RowSort sort;
      for (std::size_t r = 0; r < rows; ++r) sort.benjamini_hochberg(x + r * n, n, q + r * n);
    });
  });
}

PyObject* simd_level_py(PyObject*, PyObject* const*, Py_ssize_t nargs) {
  if (!expect_args(nargs, 0, "simd_level")) return nullptr;
  return PyUnicode_FromString(simd::level_name(simd::level()));
}

// Why a route was taken, for NORQ_SIMD set to `asked` ("" for unset).
PyObject* reason_of(const simd::Route& r, const char* asked) {
  if (*asked == '\0') return PyUnicode_FromString(r.table.reason);
  if (!r.understood)
    return PyUnicode_FromFormat("%s; NORQ_SIMD=%s ignored (not avx512, avx2 or none)",
                                r.table.reason, asked);
  // Compared as string views, since comparing two char pointers would compare addresses. The texts
  // differ when the CPU could not go as far as asked, for example with avx512 asked for and avx2
  // taken.
  if (std::string_view(asked) != simd::level_name(r.level))
    return PyUnicode_FromFormat("NORQ_SIMD=%s, as far as the CPU supports it", asked);
  return PyUnicode_FromFormat("NORQ_SIMD=%s", asked);
}

PyObject* simd_route_py(PyObject*, PyObject* const*, Py_ssize_t nargs) {
  if (!expect_args(nargs, 0, "simd_route")) return nullptr;
  const simd::Decision& d = simd::decision();
  PyObject* reason = reason_of(d.route, d.asked);
  if (reason == nullptr) return nullptr;
  // As os.environ decodes it.
  PyObject* asked = d.asked[0] == '\0' ? Py_NewRef(Py_None) : PyUnicode_DecodeFSDefault(d.asked);
  // From here on two references are held, so a failure to decode has to give back the reason
  // before returning.
  if (asked == nullptr) {
    Py_DECREF(reason);
    return nullptr;
  }
  // The "N" items hand over the references to reason and asked, so they must not be released
  // afterwards. Format letters and arguments pair up by position, each key followed by its value.
  return Py_BuildValue("{s:s,s:N,s:s,s:s,s:s,s:I,s:I,s:N}", "route",
                       simd::level_name(d.route.level), "reason", reason, "default",
                       simd::level_name(d.route.table.level), "supported",
                       simd::level_name(d.supported), "vendor", d.vendor, "family", d.family,
                       "model", d.model, "NORQ_SIMD", asked);
}

// Runs the same choice as for the process, but on values from the caller, so the routes of other
// CPUs can be examined on any machine. It raises through plain error returns, not through guarded.
PyObject* simd_route_for_py(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 4 && nargs != 5) {
    PyErr_Format(PyExc_TypeError, "simd_route_for() takes 4 or 5 arguments (%zd given)", nargs);
    return nullptr;
  }
  // Returns false with a Python error set. A string that cannot be encoded as UTF-8 has set its
  // own error already, so the TypeError is added just for objects that are not strings. The view
  // points into the str object's own storage and holds as long as the argument does.
  const auto text = [](PyObject* o, const char* what, std::string_view& out) {
    Py_ssize_t n = 0;
    const char* s = PyUnicode_Check(o) ? PyUnicode_AsUTF8AndSize(o, &n) : nullptr;
    if (s == nullptr && !PyErr_Occurred()) PyErr_Format(PyExc_TypeError, "%s must be a str", what);
    out = {s, static_cast<std::size_t>(n)};
    return s != nullptr;
  };
  std::string_view vendor, supported_name, asked;
  if (!text(args[0], "vendor", vendor) || !text(args[3], "supported", supported_name))
    return nullptr;
  // With the argument left out or None, `asked` stays an empty view, which reason_of and the copy
  // below treat as unset.
  if (nargs == 5 && args[4] != Py_None && !text(args[4], "asked", asked)) return nullptr;
  const unsigned long family = PyLong_AsUnsignedLong(args[1]);
  // A negative number makes the conversion fail with its own error, so it ends here as well.
  if (family == static_cast<unsigned long>(-1) && PyErr_Occurred()) return nullptr;
  const unsigned long model = PyLong_AsUnsignedLong(args[2]);
  if (model == static_cast<unsigned long>(-1) && PyErr_Occurred()) return nullptr;
  simd::Level supported;
  if (!simd::level_of(supported_name, supported)) {
    PyErr_SetString(PyExc_ValueError, "supported must be 'avx512', 'avx2' or 'none'");
    return nullptr;
  }
  // NORQ_SIMD as the process would hold it: its first 15 bytes.
  char held[sizeof(simd::Decision::asked)] = {};
  // copy() writes no terminator and stops at the shorter of the two lengths. The array starts
  // zeroed and its last byte is left out, so the text ends in a zero however long the input is.
  asked.copy(held, sizeof held - 1);
  const simd::Route r = simd::route_for(vendor, static_cast<unsigned>(family),
                                        static_cast<unsigned>(model), supported, held);
  PyObject* reason = reason_of(r, held);
  if (reason == nullptr) return nullptr;
  return Py_BuildValue("(sN)", simd::level_name(r.level), reason);
}

// METH_FASTCALL tells the interpreter to call with an argument array and a count, which is not the
// signature of PyCFunction; the step through void (*)() keeps compilers from warning about that
// cast. Flag and signature must therefore agree by hand. In the texts, the line before "--" is
// what Python reads as the signature.
PyMethodDef kMethods[] = {
    {"by_rows", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(by_rows)),
     METH_FASTCALL,
     "by_rows(indptr, indices, data, codes, counts, sums, expm1)\n--\n\n"
     "Add a run of CSR rows into per-code tables: indptr holds the run's rows + 1 positions as "
     "stored, indices and data the entries between its first and last, codes one code per row; "
     "counts (int64) and sums (float64) are codes x genes tables, either may be None. With "
     "data None (no value stored as zero), counts count every entry and sums must be None."},
    {"by_row_spans",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(by_row_spans)), METH_FASTCALL,
     "by_row_spans(starts, ends, indices, data, codes, first, counts, sums, expm1, scale)\n--\n\n"
     "Add entries [starts[s], ends[s]) of each CSR row s (positions in indices and data) into "
     "per-code tables whose column j takes matrix column first + j; codes holds one code per "
     "row. With expm1, sums take expm1 of each value times scale."},
    {"split_rows", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(split_rows_py)),
     METH_FASTCALL,
     "split_rows(indptr, indices, bounds, out, row0)\n--\n\n"
     "For a run of CSR rows (indptr as stored, indices between its first and last position) "
     "and each of the ascending int64 bounds b, the position of each row's first entry whose "
     "column is at least bounds[b] (the row's end where none is), into out[b, row0 + s]. Every "
     "row's columns must ascend."},
    {"argsort_rows",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(argsort_rows_py)),
     METH_FASTCALL,
     "argsort_rows(keys, how, out)\n--\n\n"
     "Each row's stable argsort of a C-contiguous float64 rows x n array into the int64 out: by "
     "the keys (how 0), by -keys (1) or by -|keys| (2); -0.0 and 0.0 alike, NaN last."},
    {"frame_rows", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(frame_rows_py)),
     METH_FASTCALL,
     "frame_rows(a, b, flat, group_of_row, U, z, p, p_adj, lfc, n_group, n_other, counts, "
     "tested, ref_code, ref_cells, all_counts, block, genes)\n--\n\n"
     "Rows [a, b) of the tidy table: row r is group group_of_row[r] (int32) at flat position "
     "flat[r] (int64, group * genes + gene) of the groups x genes float64 results. Fills "
     "block[c, r] with U, auroc, z, p, p_adj, lfc and, with counts (codes x genes int64; a "
     "group's code tested[g]), pct_group and pct_reference: against the reference ref_code "
     "(ref_cells cells) or, with ref_code -1, against the rest (all_counts: counts summed over "
     "codes); and genes[r] with the gene."},
    {"uns_rows", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(uns_rows_py)),
     METH_FASTCALL,
     "uns_rows(g0, g1, order, k, z, p, p_adj, lfc, scores, pvals, pvals_adj, lfcs)\n--\n\n"
     "Groups [g0, g1) of scanpy's layout: gene j of group g, the group's order[g, j]-th (order "
     "None: its j-th), into element j * groups + g of the k x groups outputs, z and lfc as "
     "float32 (scores, lfcs), p and p_adj as float64."},
    {"names_record",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(names_record_py)),
     METH_FASTCALL,
     "names_record(dtype, order, k, genes)\n--\n\n"
     "A new array of k records of dtype, whose fields are all objects (one per row of the "
     "int64 order): field g of record j is genes[order[g, j]], genes a 1-D object array."},
    {"bh_rows", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(bh_rows_py)),
     METH_FASTCALL,
     "bh_rows(p, out)\n--\n\n"
     "Each row's Benjamini-Hochberg adjusted p-values of a C-contiguous float64 rows x n array "
     "into out, NaN counting as 1."},
    {"by_columns", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(by_columns)),
     METH_FASTCALL,
     "by_columns(indptr, indices, data, codes, counts, sums, expm1)\n--\n\n"
     "Add a run of CSC columns into per-code tables, column s into table column s: codes holds "
     "the code of every cell."},
    {"dense_counts", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(dense_counts)),
     METH_FASTCALL,
     "dense_counts(x, codes, counts, look)\n--\n\n"
     "Add the non-zero values of a dense cells x genes array into a codes x genes int64 table "
     "(None: count nothing). With look, returns 2 if any value is a NaN or an infinity; "
     "otherwise 0."},
    {"check_lines", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(check_lines_py)),
     METH_FASTCALL,
     "check_lines(indptr, indices, n_minor)\n--\n\n"
     "(ascending, inside) of a run of CSR rows or CSC columns: whether every line's indices "
     "ascend strictly, and whether every index lies in [0, n_minor). indptr holds the run's "
     "lines + 1 positions as stored, indices the entries between its first and last."},
    {"value_flags", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(value_flags_py)),
     METH_FASTCALL,
     "value_flags(data)\n--\n\n"
     "What the float32 or float64 values hold, as bits or-ed together: 1 a zero (either sign), "
     "2 a NaN or infinity, 4 a negative value."},
    {"simd_level", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(simd_level_py)),
     METH_FASTCALL,
     "simd_level()\n--\n\n"
     "The instruction set of the backend's vector sorts in this process: 'avx512', 'avx2' or "
     "'none' (the radix sorts alone): simd_route()['route']."},
    {"simd_route", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(simd_route_py)),
     METH_FASTCALL,
     "simd_route()\n--\n\n"
     "How the route of the backend's vector sorts was chosen in this process, as a dict: "
     "'route' (taken), 'reason', 'default' (the route without NORQ_SIMD), 'supported' (the "
     "widest the CPU and the OS support), 'vendor', 'family' and 'model' (CPUID's) and "
     "'NORQ_SIMD' (the variable as set, or None). The route is 'avx512' where the CPU supports "
     "AVX-512 and runs it well, else 'none'; NORQ_SIMD ('avx512', 'avx2' or 'none') forces a "
     "route, as far as the CPU supports it."},
    {"simd_route_for",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(simd_route_for_py)),
     METH_FASTCALL,
     "simd_route_for(vendor, family, model, supported, asked=None)\n--\n\n"
     "(route, reason): the route that would be chosen on a CPU of this CPUID vendor string, "
     "family and model (as the OS shows them) that supports at most `supported` ('avx512', "
     "'avx2' or 'none'), with NORQ_SIMD set to `asked` (None: unset)."},
    {nullptr, nullptr, 0, nullptr},
};

// Where the slot exists, it tells a free-threaded interpreter that this module does not need the
// lock, which importing it would otherwise switch back on. There is no execution slot, since
// nothing has to be set up at import.
PyModuleDef_Slot kSlots[] = {
#ifdef Py_mod_gil
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
#endif
    {0, nullptr},
};

// The state size of 0 says that the module keeps no state of its own. The definition and its
// tables must live as long as the process, hence the namespace scope.
PyModuleDef kModule = {
    PyModuleDef_HEAD_INIT,
    "norq_tally",
    "Per-group non-zero counts and float64 sums, and checks of sparse storage, for the norq "
    "front end (private).",
    0,
    kMethods,
    kSlots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace norq::tally

// The name after PyInit_ must match that of the extension file, and the function stands outside
// the unnamed namespace so that the loader can find it. Returning the definition instead of a
// finished module selects multi-phase initialisation, which the slots need.
PyMODINIT_FUNC PyInit_norq_tally(void) { return PyModuleDef_Init(&norq::tally::kModule); }
