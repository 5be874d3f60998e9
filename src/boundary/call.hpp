// Argument binding for the fast-call convention, and typed access to the bound arguments.
#pragma once

#include <array>
#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "boundary/convert.hpp"
#include "boundary/errors.hpp"
#include "boundary/python.hpp"

namespace norq::py {

inline constexpr std::size_t kMaxParams = 9;

// An exported function's name and parameter names, in order. Every parameter is required and
// may be given by position or by keyword.
struct Signature {
  const char* name;
  std::array<const char*, kMaxParams> params{};
  std::size_t n_params = 0;

  constexpr Signature(const char* fn, std::initializer_list<const char*> ps) : name(fn) {
    for (const char* p : ps) params[n_params++] = p;
  }
};

// The arguments of one call, bound to parameters. Converting an argument wraps a TypeError as
// "argument '<name>': ..." with the original as its cause; other errors pass unchanged.
class Args {
 public:
  // Binds or raises CPython's TypeError for a Python function with the same parameters.
  Args(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

  PyObject* object(std::size_t i) const { return slots_[i]; }

  template <class F>
  decltype(auto) convert(std::size_t i, F&& converter) const {
    try {
      return converter(slots_[i]);
    } catch (const PythonError&) {
      prefix_argument_error(sig_.params[i]);
      throw;
    }
  }

  double to_float(std::size_t i) const { return convert(i, py::to_float); }
  std::size_t to_size(std::size_t i) const { return convert(i, py::to_size); }
  bool to_bool(std::size_t i) const { return convert(i, py::to_bool); }
  std::string_view to_text(std::size_t i) const { return convert(i, py::to_text); }
  GroupContainerNamedTuple to_group_container(std::size_t i) const {
    return convert(i, py::to_group_container);
  }
  PySparseMatrix to_sparse_matrix(std::size_t i) const { return convert(i, py::to_sparse_matrix); }
  template <class T, int ND>
  Array<T, ND> to_array(std::size_t i, Registration reg = Registration::Registered) const {
    return convert(i, [reg](PyObject* o) { return py::to_array<T, ND>(o, reg); });
  }
  // None or an array.
  template <class T, int ND>
  std::optional<Array<T, ND>> to_optional_array(std::size_t i) const {
    if (slots_[i] == Py_None) return std::nullopt;
    return to_array<T, ND>(i);
  }

 private:
  const Signature& sig_;
  std::array<PyObject*, kMaxParams> slots_{};
};

}  // namespace norq::py
