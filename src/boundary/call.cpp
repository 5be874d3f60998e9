/*
 * Binds the arguments of one call to parameter slots, positions first and keywords second, as
 * plain pointers that the caller must keep alive. A bad call only clears a flag during binding;
 * the error then comes from replaying the same arguments on a Python function built from the
 * signature. Once the constructor returns, each slot below n_params is filled.
 */
#include "boundary/call.hpp"

#include <algorithm>

namespace norq::py {

namespace {

// CPython words binding errors of Python functions itself (3.13 adds "Did you mean" hints), so a
// failed binding is replayed on a Python function with the same parameters to get its TypeError.
[[noreturn]] void raise_binding_error(const Signature& sig, PyObject* const* args,
                                      Py_ssize_t nargs, PyObject* kwnames) {
  std::string source = std::string("def ") + sig.name + "(";
  for (std::size_t i = 0; i < sig.n_params; ++i) {
    if (i) source += ", ";
    source += sig.params[i];
  }
  source += "):\n    pass\n";
  Ref globals = check_new(PyDict_New());
  if (PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins()) < 0)
    throw_python_error();
  check_new(PyRun_String(source.c_str(), Py_file_input, globals.get(), globals.get()));
  PyObject* twin = PyDict_GetItemString(globals.get(), sig.name);
  if (!twin) raise(PyExc_SystemError, "binding twin missing");
  // The twin's body is just pass, so a result means that Python accepted the arguments; a generic
  // TypeError covers that case.
  Ref result = Ref::steal(PyObject_Vectorcall(twin, args, nargs, kwnames));
  if (result) raise(PyExc_TypeError, std::string(sig.name) + "() arguments could not be bound");
  throw_python_error();
}

}  // namespace

Args::Args(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames)
    : sig_(sig) {
  const auto n = static_cast<Py_ssize_t>(sig.n_params);
  bool ok = nargs <= n;
  for (Py_ssize_t i = 0; i < std::min(nargs, n); ++i) slots_[i] = args[i];
  const Py_ssize_t n_kw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  for (Py_ssize_t k = 0; ok && k < n_kw; ++k) {
    PyObject* key = PyTuple_GET_ITEM(kwnames, k);
    std::size_t j = 0;
    while (j < sig.n_params && !(PyUnicode_Check(key) &&
                                 PyUnicode_CompareWithASCIIString(key, sig.params[j]) == 0))
      ++j;
    // Either no parameter has this name or its slot is taken: with parameters (a, b), the call
    // f(1, a=2) finds slot 0 already filled by position.
    if (j == sig.n_params || slots_[j]) {
      ok = false;
    } else {
      slots_[j] = args[nargs + k];
    }
  }
  for (std::size_t j = 0; ok && j < sig.n_params; ++j) ok = slots_[j] != nullptr;
  if (!ok) raise_binding_error(sig, args, nargs, kwnames);
}

}  // namespace norq::py
