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
#include "math.hpp"
#include "stats.hpp"

namespace norq::py {
namespace {

// --- p-values -------------------------------------------------------------------------------

constexpr Signature kComputePvalue{"compute_pvalue_norq",
                                   {"n_ref", "n_tgt", "n", "tie_sum", "U", "mu", "contin_corr",
                                    "alternative"}};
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
  std::optional<Vec<const std::size_t>> rows;
  if (indices) rows = indices->view;
  return to_numpy(unwrap(chunk_and_fortranize<float>(x.view, lb, ub, rows)));
}

constexpr Signature kAddAtVec{"add_at_vec_norq", {"x", "y", "indices"}};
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
  const auto grpc = a.to_group_container(1);
  const bool is_log1p = a.to_bool(2), exp_post_agg = a.to_bool(3);
  return to_numpy(unwrap(dense_fold_change<double>(x.view, grpc.plain(), is_log1p, exp_post_agg)));
}

constexpr Signature kFoldChangeFromSummed{"fold_change_from_summed_expr_norq",
                                          {"summed_x", "grpc", "exp_post_agg"}};
Ref fold_change_from_summed_expr_norq(const Args& a) {
  const auto summed_x = a.to_array<const double, 2>(0);
  const auto grpc = a.to_group_container(1);
  const bool exp_post_agg = a.to_bool(2);
  // The operation consumes its matrix, so the caller's array is copied first.
  const Mat<const double> src = summed_x.view;
  Matrix<double> summed(src.rows, src.cols);
  for (std::size_t i = 0; i < src.rows; ++i)
    for (std::size_t j = 0; j < src.cols; ++j) summed.buf[i * src.cols + j] = src(i, j);
  return to_numpy(unwrap(fold_change_from_summed_expr(std::move(summed), grpc.plain(), exp_post_agg)));
}

// --- the table ------------------------------------------------------------------------------

using Body = Ref (*)(const Args&);

template <const Signature& Sig, Body F>
PyObject* entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&] {
    const Args a(Sig, args, nargs, kwnames);
    return F(a).release();
  });
}

struct Function {
  const Signature& sig;
  PyObject* (*fn)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
};

#define NORQ_FUNCTION(sig, body) Function{sig, &entry<sig, body>}

// Registration order: __all__ lists the functions in this order.
constexpr std::array kFunctions{
    NORQ_FUNCTION(kComputePvalue, compute_pvalue_norq),
    NORQ_FUNCTION(kChunkAndFortranize, chunk_and_fortranize_norq),
    NORQ_FUNCTION(kAddAtVec, add_at_vec_norq),
    NORQ_FUNCTION(kDenseFoldChange, dense_fold_change_norq),
    NORQ_FUNCTION(kFoldChangeFromSummed, fold_change_from_summed_expr_norq),
    NORQ_FUNCTION(kErfc, erfc_norq),
};

// Method definitions must outlive the function objects, so they live for the process.
struct MethodTable {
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
      docs[i] = doc + ")\n--\n\n";
      defs[i] = {sig.name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(kFunctions[i].fn)),
                 METH_FASTCALL | METH_KEYWORDS, docs[i].c_str()};
    }
  }
};

const MethodTable& method_table() {
  static const MethodTable* table = new MethodTable;
  return *table;
}

int add_function(PyObject* module, PyObject* module_name, PyMethodDef* def) {
  Ref fn = Ref::steal(PyCMethod_New(def, module, module_name, nullptr));
  if (!fn) return -1;
  Ref all = Ref::steal(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
    PyErr_Clear();
    all = Ref::steal(PyList_New(0));
    if (!all || PyObject_SetAttrString(module, "__all__", all.get()) < 0) return -1;
  }
  Ref name = Ref::steal(PyUnicode_FromString(def->ml_name));
  if (!name || PyList_Append(all.get(), name.get()) < 0) return -1;
  return PyObject_SetAttr(module, name.get(), fn.get());
}

int exec_module(PyObject* module) {
  if (!PyModule_Check(module)) {
    PyErr_SetString(PyExc_TypeError, "norq_backend: expected a module object");
    return -1;
  }
  Ref module_name = Ref::steal(PyModule_GetNameObject(module));
  if (!module_name) return -1;
  try {
    const MethodTable& table = method_table();
    for (const PyMethodDef& def : table.defs)
      if (add_function(module, module_name.get(), const_cast<PyMethodDef*>(&def)) < 0) return -1;
  } catch (const std::exception&) {
    PyErr_NoMemory();
    return -1;
  }
  return 0;
}

PyModuleDef_Slot kSlots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
#ifdef Py_mod_gil
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
#endif
    {0, nullptr},
};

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

PyMODINIT_FUNC PyInit_norq_backend(void) { return PyModuleDef_Init(&norq::py::kModule); }
