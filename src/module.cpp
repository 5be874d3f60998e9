// norq_backend: the module definition, its function table and one thin wrapper per function.
// This is the only file that names both the Python boundary and the kernels.
#include <array>
#include <string>
#include <utility>

#include "boundary/call.hpp"
#include "boundary/convert.hpp"
#include "boundary/errors.hpp"
#include "boundary/numpy.hpp"
#include "boundary/python.hpp"
#include "dense_ovo.hpp"
#include "dense_ovr.hpp"
#include "math.hpp"
#include "ranking.hpp"
#include "sparse/csr.hpp"
#include "sparse_ovo.hpp"
#include "sparse_ovr.hpp"
#include "stats.hpp"

namespace norq::py {
namespace {

// --- ranking ----------------------------------------------------------------------------------

constexpr Signature kSortAlongAxis0{"sort_along_axis_0_inplace_norq", {"x"}};
// Sorts through a writable view of the caller's own array, so the result is seen there and the
// return value is just None.
Ref sort_along_axis_0_inplace_norq(const Args& a) {
  const auto x = a.to_array<float, 2>(0);
  unwrap(sort_along_axis_0_inplace<float>(x.view));
  return Ref::borrow(Py_None);
}

constexpr Signature kRankSumAndTies{"rank_sum_and_ties_norq", {"controls", "target"}};
Ref rank_sum_and_ties_norq(const Args& a) {
  const auto controls = a.to_array<const float, 1>(0);
  // Both arrays stay in named locals because the kernel gets only their views, which must remain
  // valid until the sums are back.
  const auto target = a.to_array<const float, 1>(1);
  const RankSums r = rank_sum_and_ties<float>(controls.view, target.view, 0);
  return check_new(Py_BuildValue("(dd)", r.rank_sum, r.tie_sum));
}

constexpr Signature kArgsort{"argsort_norq", {"x"}};
Ref argsort_norq(const Args& a) {
  const auto x = a.to_array<const float, 1>(0);
  return adopt_indices(argsort<float>(x.view));
}

// --- p-values -------------------------------------------------------------------------------

constexpr Signature kComputePvalue{"compute_pvalue_norq",
                                   {"n_ref", "n_tgt", "n", "tie_sum", "U", "mu", "contin_corr",
                                    "alternative"}};
// The three counts are read as integers and then widened to double, the type the formula works in;
// a double holds integers exactly up to 2^53. Arguments are converted in parameter order, so the
// first bad one is the one reported.
Ref compute_pvalue_norq(const Args& a) {
  const auto n_ref = static_cast<double>(a.to_size(0));
  const auto n_tgt = static_cast<double>(a.to_size(1));
  const auto n = static_cast<double>(a.to_size(2));
  const double tie_sum = a.to_float(3), U = a.to_float(4), mu = a.to_float(5);
  const double contin_corr = a.to_float(6);
  const std::string_view alternative = a.to_text(7);
  const PValue r =
      unwrap(compute_pvalue(n_ref, n_tgt, n, tie_sum, U, mu, contin_corr, alternative));
  return check_new(Py_BuildValue("(dd)", r.p, r.z));
}

constexpr Signature kErfc{"erfc_norq", {"x"}};
Ref erfc_norq(const Args& a) { return check_new(PyFloat_FromDouble(norq::erfc(a.to_float(0)))); }

// --- chunking, scatter-add, fold change ------------------------------------------------------

constexpr Signature kChunkAndFortranize{"chunk_and_fortranize_norq",
                                        {"x", "chunk_lb", "chunk_ub", "indices"}};
Ref chunk_and_fortranize_norq(const Args& a) {
  const auto x = a.to_array<const float, 2>(0, Registration::Unregistered);
  const std::size_t lb = a.to_size(1), ub = a.to_size(2);
  const auto indices = a.to_optional_array<const std::size_t, 1>(3);
  // Stays unset when indices is None, which makes chunk_and_fortranize take all rows, whereas a
  // given but empty array selects none. For a 5 x 4 x with lb = 1 and ub = 3, None gives a 5 x 2
  // result and indices [4, 0] gives a 2 x 2 one, with row 4 first.
  std::optional<Vec<const std::size_t>> rows;
  // Copies the view and not the elements, so the array in indices has to live until the copy below
  // is done.
  if (indices) rows = indices->view;
  return to_numpy(unwrap(chunk_and_fortranize<float>(x.view, lb, ub, rows)));
}

constexpr Signature kAddAtVec{"add_at_vec_norq", {"x", "y", "indices"}};
// Updates x in place. Repeated indices accumulate: x = [1, 2], y = [10, 20], indices = [0, 0]
// takes x[0] from 1 to 11 and then to 31. Because all checks come before the writes, a call that
// fails one leaves x as it was.
Ref add_at_vec_norq(const Args& a) {
  const auto x = a.to_array<float, 1>(0);
  const auto y = a.to_array<const float, 1>(1);
  const auto indices = a.to_array<const std::size_t, 1>(2);
  unwrap(add_at_vec(x.view, y.view, indices.view));
  return Ref::borrow(Py_None);
}

constexpr Signature kDenseFoldChange{"dense_fold_change_norq",
                                     {"x", "grpc", "is_log1p", "exp_post_agg"}};
Ref dense_fold_change_norq(const Args& a) {
  const auto x = a.to_array<const double, 2>(0);
  // Must outlive the kernel call: the record that plain() returns holds views and owns no arrays.
  const auto grpc = a.to_group_container(1);
  const bool is_log1p = a.to_bool(2), exp_post_agg = a.to_bool(3);
  return to_numpy(unwrap(dense_fold_change<double>(x.view, grpc.plain(), is_log1p, exp_post_agg)));
}

constexpr Signature kFoldChangeFromSummed{"fold_change_from_summed_expr_norq",
                                          {"summed_x", "grpc", "exp_post_agg"}};
// Takes sums that are already aggregated. Here exp_post_agg alone decides whether expm1 is applied
// to the means, while dense_fold_change applies it there only when is_log1p is set as well.
Ref fold_change_from_summed_expr_norq(const Args& a) {
  const auto summed_x = a.to_array<const double, 2>(0);
  const auto grpc = a.to_group_container(1);
  const bool exp_post_agg = a.to_bool(2);
  // The operation consumes its matrix, so the caller's array is copied first; both run with
  // the interpreter lock released, as the chunk drivers do, for callers on threads.
  const Mat<const double> src = summed_x.view;
  // Built before the lock is released, so the lambda below works on plain views and integers and
  // needs no Python object.
  const GroupContainer plain = grpc.plain();
  return adopt(unwrap(without_gil([&] {
    Matrix<double> summed(src.rows, src.cols);
    // Element by element, since src may have any strides; the index i * cols + j lays the copy out
    // row by row, as the kernel's own writes to its row-major results do.
    for (std::size_t i = 0; i < src.rows; ++i)
      for (std::size_t j = 0; j < src.cols; ++j) summed.buf[i * src.cols + j] = src(i, j);
    return fold_change_from_summed_expr(std::move(summed), plain, exp_post_agg);
  })));
}

constexpr Signature kSearchsortedLeft{"searchsorted_left_norq", {"sorted_array", "value"}};
Ref searchsorted_left_norq(const Args& a) {
  const auto sorted = a.to_array<const std::int32_t, 1>(0);
  const std::size_t value = a.to_size(1);
  if (!sorted.view.contiguous()) raise_value_error("CSR indices should a C-contiguous array.");
  // Without this bound the cast below would wrap: 2^32 + 3 would turn into 3, and the search would
  // quietly answer for the wrong value.
  check(value <= static_cast<std::size_t>(INT32_MAX), "value does not fit a 32-bit index");
  return check_new(PyLong_FromSize_t(
      sparse::searchsorted_left<std::int32_t>(sorted.view, static_cast<std::int32_t>(value))));
}

// --- dense tests ------------------------------------------------------------------------------

constexpr Signature kDenseOvoKernel{
    "dense_ovo_kernel_norq",
    {"sorted_controls", "sorted_tgt", "use_continuity", "tie_correct", "alternative"}};
// The kernel fills p, u and z through views, so all three are sized beforehand to one entry per
// column of controls. z is needed for the call, but only p and u are returned.
Ref dense_ovo_kernel_norq(const Args& a) {
  const auto controls = a.to_array<const float, 2>(0);
  const auto targets = a.to_array<const float, 2>(1);
  const bool use_continuity = a.to_bool(2), tie_correct = a.to_bool(3);
  const std::string_view alternative = a.to_text(4);
  const std::size_t m = controls.view.cols;
  std::vector<double> p(m), u(m), z(m);
  unwrap(dense_ovo_kernel<float>(controls.view, targets.view, use_continuity, tie_correct,
                                 alternative, vec_of(p), vec_of(u), vec_of(z)));
  Ref p_arr = to_numpy(p), u_arr = to_numpy(u);
  // PyTuple_Pack takes its own references, so p_arr and u_arr can drop theirs on return.
  return check_new(PyTuple_Pack(2, p_arr.get(), u_arr.get()));
}

// The eight arguments every chunk driver takes after `x`, converted in parameter order.
struct ChunkArgs {
  // Half-open range of columns: lb is included and ub is not.
  std::size_t lb, ub;
  GroupContainerNamedTuple grpc;
  bool is_log1p, use_continuity, tie_correct, exp_post_agg;
  // An owned string, so that a driver can take it over by move while the lock is released.
  std::string alternative;

  // Index 0 is x, so these start at 1 and must match the positions in NORQ_CHUNK_PARAMS. Members
  // are initialized in the order they are declared, whatever the order of this list, so reordering
  // the fields would change which bad argument is reported first.
  explicit ChunkArgs(const Args& a)
      : lb(a.to_size(1)),
        ub(a.to_size(2)),
        grpc(a.to_group_container(3)),
        is_log1p(a.to_bool(4)),
        use_continuity(a.to_bool(5)),
        tie_correct(a.to_bool(6)),
        exp_post_agg(a.to_bool(7)),
        alternative(a.to_text(8)) {}
};

// A macro because a braced list can't be passed around as a value; it expands in place as the
// parameter names of each chunk driver's Signature. Adding or moving a name means changing the
// indices in ChunkArgs too.
#define NORQ_CHUNK_PARAMS \
  {"x", "chunk_lb", "chunk_ub", "grpc", "is_log1p", "use_continuity", "tie_correct", \
   "exp_post_agg", "alternative"}

// Runs a chunk driver with the interpreter lock released and returns (P, U, Z, F).
template <class F>
Ref run_chunk(F&& driver) {
  // The driver's Result is carried out of the unlocked region and unwrapped only afterwards, so
  // both raising an error and creating the arrays below happen with the interpreter lock held
  // again.
  ChunkResult r = unwrap(without_gil(std::forward<F>(driver)));
  Ref p = adopt(std::move(r.P)), u = adopt(std::move(r.U)), z = adopt(std::move(r.Z)),
      f = adopt(std::move(r.F));
  return check_new(PyTuple_Pack(4, p.get(), u.get(), z.get(), f.get()));
}

// Chooses the element type of a dense matrix from the text of x.dtype.str.
template <class F>
Ref dispatch_dense(PyObject* x, F&& run) {
  // The match is on exact text, so a big-endian array (">f4") or an integer one ends in the error
  // below instead of being converted.
  const std::string dtype = dtype_text(x);
  // The temporary array lives until run returns, which keeps its view valid for the whole of the
  // kernel's work.
  if (dtype == "<f4" || dtype == "f32") return run(to_array<const float, 2>(x));
  if (dtype == "<f8" || dtype == "f64") return run(to_array<const double, 2>(x));
  raise_value_error("Input data should be f32 or f64, received " + dtype);
}

constexpr Signature kDenseOvo{"dense_ovo_over_contiguous_col_chunk_norq", NORQ_CHUNK_PARAMS};
Ref dense_ovo_over_contiguous_col_chunk_norq(const Args& a) {
  // Converted before the dtype is looked at, so a bad chunk argument is reported ahead of an
  // unsupported element type.
  ChunkArgs c(a);
  return dispatch_dense(a.object(0), [&]<class T>(const Array<const T, 2>& x) {
    // T is deduced from the array that dispatch_dense passes, so this one body serves float and
    // double. Only one branch of the dispatch runs, and it runs the driver once, which is why
    // moving c.alternative out is fine.
    return run_chunk([&] {
      return dense_ovo_over_contiguous_col_chunk<T>(x.view, c.lb, c.ub, c.grpc.plain(),
                                                    c.is_log1p, c.use_continuity, c.tie_correct,
                                                    c.exp_post_agg, std::move(c.alternative));
    });
  });
}

constexpr Signature kDenseOvr{"dense_ovr_over_contiguous_col_chunk_norq", NORQ_CHUNK_PARAMS};
Ref dense_ovr_over_contiguous_col_chunk_norq(const Args& a) {
  ChunkArgs c(a);
  return dispatch_dense(a.object(0), [&]<class T>(const Array<const T, 2>& x) {
    return run_chunk([&] {
      return dense_ovr_kernel<T>(x.view, c.lb, c.ub, c.grpc.plain(), c.is_log1p,
                                 c.use_continuity, c.tie_correct, c.exp_post_agg,
                                 std::move(c.alternative));
    });
  });
}

// --- sparse tests -----------------------------------------------------------------------------

// The typed, borrowed arrays of a sparse matrix.
template <class D, class I>
struct SparseArrays {
  Array<const D, 1> data;
  Array<const I, 1> indices, indptr;
  sparse::Shape shape;

  // csc() and csr() wrap the same three arrays and shape and convert nothing; they differ only in
  // whether indptr is read as delimiting columns or rows. The wrapper must therefore choose the
  // form the caller's matrix really has.
  sparse::CSCMatrix<D, I> csc() const { return {data.view, indices.view, indptr.view, shape}; }
  sparse::CSRMatrix<D, I> csr() const { return {data.view, indices.view, indptr.view, shape}; }
};

template <class D, class I, class F>
Ref run_sparse(const PySparseMatrix& m, F& run) {
  SparseArrays<D, I> arrays{to_array<const D, 1>(m.data.get()),
                            to_array<const I, 1>(m.indices.get()),
                            to_array<const I, 1>(m.indptr.get()),
                            {m.n_rows, m.n_cols}};
  return run(arrays);
}

// Chooses the (value, index) instance from the texts of x.data.dtype.str and x.indices.dtype.str.
template <class F>
Ref dispatch_sparse(const PySparseMatrix& m, F&& run) {
  const std::string data_type = dtype_text(m.data.get());
  const std::string index_type = dtype_text(m.indices.get());
  const bool f32 = data_type == "<f4" || data_type == "f32";
  const bool f64 = data_type == "<f8" || data_type == "f64";
  const bool i32 = index_type == "<i4" || index_type == "i32";
  const bool i64 = index_type == "<i8" || index_type == "i64";
  // Value and index types are tested as a pair, giving four instances of each driver; if either
  // text is unknown, no line matches and the error names both.
  if (f32 && i32) return run_sparse<float, std::int32_t>(m, run);
  if (f64 && i32) return run_sparse<double, std::int32_t>(m, run);
  if (f32 && i64) return run_sparse<float, std::int64_t>(m, run);
  if (f64 && i64) return run_sparse<double, std::int64_t>(m, run);
  raise_value_error("Error casting data (only f32 and f64 supported, received " + data_type +
                    ") and indices (only int32 and int64 supported, received " + index_type +
                    ").");
}

// One wrapper per sparse driver: the matrix form picks the view, the driver does the rest.
#define NORQ_SPARSE_DRIVER(name, form)                                                      \
  constexpr Signature k_##name{#name "_norq", NORQ_CHUNK_PARAMS};                          \
  Ref name##_norq(const Args& a) {                                                         \
    const PySparseMatrix x = a.to_sparse_matrix(0);                                        \
    ChunkArgs c(a);                                                                        \
    return dispatch_sparse(x, [&]<class D, class I>(const SparseArrays<D, I>& arrays) {    \
      return run_chunk([&] {                                                               \
        return name<D, I>(arrays.form(), c.lb, c.ub, c.grpc.plain(), c.is_log1p,           \
                          c.use_continuity, c.tie_correct, c.exp_post_agg,                 \
                          std::move(c.alternative));                                       \
      });                                                                                  \
    });                                                                                    \
  }

// Each line defines a signature k_<name> and a wrapper <name>_norq, the two names the function
// table refers to. The second argument is the SparseArrays method called to build the view, so it
// has to agree with the format the driver expects.
NORQ_SPARSE_DRIVER(csc_ovo_mwu_kernel_over_contiguous_col_chunk, csc)
NORQ_SPARSE_DRIVER(csr_ovo_mwu_kernel_over_contiguous_col_chunk, csr)
NORQ_SPARSE_DRIVER(csc_ovr_mwu_kernel_over_contiguous_col_chunk, csc)
NORQ_SPARSE_DRIVER(csr_ovr_mwu_kernel_over_contiguous_col_chunk, csr)

// --- the table ------------------------------------------------------------------------------

using Body = Ref (*)(const Args&);

// Signature and body are template arguments, so every function gets its own C entry point with
// nothing to look up at run time. The parameter list is the one CPython uses for METH_FASTCALL |
// METH_KEYWORDS: positional values, then keyword values, with the keyword names in kwnames.
template <const Signature& Sig, Body F>
PyObject* entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // Argument parsing is inside the guard too, since a C++ exception must not unwind through the
  // interpreter's C frames.
  return guarded([&] {
    const Args a(Sig, args, nargs, kwnames);
    // release() gives up ownership, handing the caller the new reference that a C function has to
    // return.
    return F(a).release();
  });
}

struct Function {
  // A reference to a signature with static storage, which is what lets the table be constexpr.
  const Signature& sig;
  PyObject* (*fn)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
};

// Uses sig twice so that the documented parameters and the parsed ones can't differ. Nothing ties
// body to sig, though: a mismatched pair still compiles and would read its arguments by the wrong
// positions.
#define NORQ_FUNCTION(sig, body) Function{sig, &entry<sig, body>}

// Registration order: __all__ lists the functions in this order.
constexpr std::array kFunctions{
    NORQ_FUNCTION(kSortAlongAxis0, sort_along_axis_0_inplace_norq),
    NORQ_FUNCTION(kRankSumAndTies, rank_sum_and_ties_norq),
    NORQ_FUNCTION(kArgsort, argsort_norq),
    NORQ_FUNCTION(kComputePvalue, compute_pvalue_norq),
    NORQ_FUNCTION(kChunkAndFortranize, chunk_and_fortranize_norq),
    NORQ_FUNCTION(kAddAtVec, add_at_vec_norq),
    NORQ_FUNCTION(kDenseFoldChange, dense_fold_change_norq),
    NORQ_FUNCTION(kFoldChangeFromSummed, fold_change_from_summed_expr_norq),
    NORQ_FUNCTION(kSearchsortedLeft, searchsorted_left_norq),
    NORQ_FUNCTION(kDenseOvo, dense_ovo_over_contiguous_col_chunk_norq),
    NORQ_FUNCTION(kDenseOvoKernel, dense_ovo_kernel_norq),
    NORQ_FUNCTION(kDenseOvr, dense_ovr_over_contiguous_col_chunk_norq),
    NORQ_FUNCTION(k_csc_ovo_mwu_kernel_over_contiguous_col_chunk,
                  csc_ovo_mwu_kernel_over_contiguous_col_chunk_norq),
    NORQ_FUNCTION(k_csr_ovo_mwu_kernel_over_contiguous_col_chunk,
                  csr_ovo_mwu_kernel_over_contiguous_col_chunk_norq),
    NORQ_FUNCTION(k_csc_ovr_mwu_kernel_over_contiguous_col_chunk,
                  csc_ovr_mwu_kernel_over_contiguous_col_chunk_norq),
    NORQ_FUNCTION(k_csr_ovr_mwu_kernel_over_contiguous_col_chunk,
                  csr_ovr_mwu_kernel_over_contiguous_col_chunk_norq),
    NORQ_FUNCTION(kErfc, erfc_norq),
};

// Method definitions must outlive the function objects, so they live for the process.
struct MethodTable {
  // defs keeps pointers into these strings, so they must not be changed or moved once the
  // constructor has run, and a copied table would still point into the original.
  std::array<std::string, kFunctions.size()> docs;
  std::array<PyMethodDef, kFunctions.size()> defs;

  MethodTable() {
    for (std::size_t i = 0; i < kFunctions.size(); ++i) {
      const Signature& sig = kFunctions[i].sig;
      std::string doc = std::string(sig.name) + "(";
      for (std::size_t p = 0; p < sig.n_params; ++p) {
        if (p) doc += ", ";
        doc += sig.params[p];
      }
      // The form "name(a, b)\n--\n\n" is what CPython parses into __text_signature__, so
      // inspect.signature works; add_at_vec_norq, for one, shows (x, y, indices). The string is
      // stored before the next statement takes its c_str().
      docs[i] = doc + ")\n--\n\n";
      // The flags must match the parameter list of entry, because the cast hides the real function
      // type from the compiler and CPython relies on the flags to choose how to call it. The step
      // through void (*)() avoids a warning about incompatible function types.
      defs[i] = {sig.name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(kFunctions[i].fn)),
                 METH_FASTCALL | METH_KEYWORDS, docs[i].c_str()};
    }
  }
};

const MethodTable& method_table() {
  // Allocated once and never deleted, so no destructor runs at exit while function objects may
  // still point into it. Initialization of a local static is thread-safe, and if the constructor
  // throws, the next call tries again.
  static const MethodTable* table = new MethodTable;
  return *table;
}

// Creates one function object, lists its name in __all__ and sets it on the module. It returns -1
// with a Python exception set on failure. The function keeps the def pointer itself, not a copy.
int add_function(PyObject* module, PyObject* module_name, PyMethodDef* def) {
  Ref fn = Ref::steal(PyCMethod_New(def, module, module_name, nullptr));
  if (!fn) return -1;
  Ref all = Ref::steal(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    // Only a missing attribute means that __all__ has yet to be created; any other error is passed
    // on.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
    PyErr_Clear();
    // The module takes its own reference to this list, so the append below, and those of later
    // calls, reach the same object.
    all = Ref::steal(PyList_New(0));
    if (!all || PyObject_SetAttrString(module, "__all__", all.get()) < 0) return -1;
  }
  Ref name = Ref::steal(PyUnicode_FromString(def->ml_name));
  if (!name || PyList_Append(all.get(), name.get()) < 0) return -1;
  return PyObject_SetAttr(module, name.get(), fn.get());
}

// Runs once for each module object created, as the execution slot: 0 means success, and -1
// requires an exception to be set. The method table is shared between such objects.
int exec_module(PyObject* module) {
  if (!PyModule_Check(module)) {
    PyErr_SetString(PyExc_TypeError, "norq_backend: expected a module object");
    return -1;
  }
  Ref module_name = Ref::steal(PyModule_GetNameObject(module));
  if (!module_name) return -1;
  try {
    const MethodTable& table = method_table();
    // Iterates by reference because each function object stores the address of its definition; a
    // loop copy would leave it dangling. The const_cast is there only because PyCMethod_New takes
    // a non-const pointer.
    for (const PyMethodDef& def : table.defs)
      if (add_function(module, module_name.get(), const_cast<PyMethodDef*>(&def)) < 0) return -1;
  } catch (const std::exception&) {
    // Any standard exception is reported as MemoryError, as building the table's strings is the
    // main work here that can throw.
    PyErr_NoMemory();
    return -1;
  }
  return 0;
}

// On free-threaded Python, the GIL slot declares that the module runs without the lock, so
// importing it doesn't switch the lock back on; state shared between calls must then be
// thread-safe. The guard lets headers without that slot compile, and the zero entry ends the list.
PyModuleDef_Slot kSlots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
#ifdef Py_mod_gil
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
#endif
    {0, nullptr},
};

// Not const, because CPython writes to the definition. An m_size of 0 means no per-module state;
// initialization through slots doesn't accept a negative size.
PyModuleDef kModule = {
    PyModuleDef_HEAD_INIT,
    "norq_backend",  // m_name
    "",              // m_doc
    0,               // m_size
    nullptr,         // m_methods: functions are added by the execution slot
    kSlots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace norq::py

// Returns the definition, not a finished module: the import system creates the module from it and
// then runs exec_module. The part after PyInit_ must equal the name the module is imported by.
PyMODINIT_FUNC PyInit_norq_backend(void) { return PyModuleDef_Init(&norq::py::kModule); }
