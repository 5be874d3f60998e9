// Strided views over borrowed memory and owned, contiguous matrices. Strides count elements and
// may be negative. Unchecked `operator[]` / `operator()` are for hot loops whose bounds were
// checked once outside; everything reached from outside input goes through the checked calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/result.hpp"

namespace norq {

inline constexpr const char* kIndexBelowDim = "assertion failed: index < dim";

[[noreturn]] inline void fail_index(std::size_t index, std::size_t len) {
  fail(str("index out of bounds: the len is ", len, " but the index is ", index));
}

// 1-D view: elements ptr[0], ptr[stride], ..., ptr[(len - 1) * stride].
template <class T>
struct Vec {
  T* ptr = nullptr;
  std::size_t len = 0;
  std::ptrdiff_t stride = 1;

  std::size_t size() const { return len; }
  bool empty() const { return len == 0; }
  bool contiguous() const { return stride == 1 || len < 2; }

  T& operator[](std::size_t i) const { return ptr[static_cast<std::ptrdiff_t>(i) * stride]; }
  T& at(std::size_t i) const {
    if (i >= len) [[unlikely]]
      fail_index(i, len);
    return (*this)[i];
  }

  // Elements [start, end); an end below the start gives an empty view.
  Vec slice(std::size_t start, std::size_t end) const {
    check(start <= len, "assertion failed: start <= axis_len");
    check(end <= len, "assertion failed: end <= axis_len");
    if (end < start) end = start;
    return {len ? ptr + static_cast<std::ptrdiff_t>(start) * stride : ptr, end - start, stride};
  }

  operator Vec<const T>() const { return {ptr, len, stride}; }
};

// Contiguous 1-D view from a vector.
template <class T, class A>
Vec<T> vec_of(std::vector<T, A>& v) {
  return {v.data(), v.size(), 1};
}
template <class T, class A>
Vec<const T> vec_of(const std::vector<T, A>& v) {
  return {v.data(), v.size(), 1};
}

// 2-D view: element (i, j) at ptr[i * rs + j * cs].
template <class T>
struct Mat {
  T* ptr = nullptr;
  std::size_t rows = 0, cols = 0;
  std::ptrdiff_t rs = 0, cs = 0;

  T& operator()(std::size_t i, std::size_t j) const {
    return ptr[static_cast<std::ptrdiff_t>(i) * rs + static_cast<std::ptrdiff_t>(j) * cs];
  }
  T& at(std::size_t i, std::size_t j) const {
    check(i < rows && j < cols, kIndexBelowDim);
    return (*this)(i, j);
  }
  Vec<T> row(std::size_t i) const {
    check(i < rows, kIndexBelowDim);
    return {ptr + static_cast<std::ptrdiff_t>(i) * rs, cols, cs};
  }
  Vec<T> col(std::size_t j) const {
    check(j < cols, kIndexBelowDim);
    return {ptr + static_cast<std::ptrdiff_t>(j) * cs, rows, rs};
  }
  // Columns [lb, ub), all rows.
  Mat col_range(std::size_t lb, std::size_t ub) const {
    check(lb <= ub, "assertion failed: start <= end");
    check(ub <= cols, "assertion failed: end <= axis_len");
    T* p = (rows && cols) ? ptr + static_cast<std::ptrdiff_t>(lb) * cs : ptr;
    return {p, rows, ub - lb, rs, cs};
  }

  operator Mat<const T>() const { return {ptr, rows, cols, rs, cs}; }
};

enum class Order { RowMajor, ColMajor };

// Owned, contiguous, zero-initialised matrix.
template <class T>
struct Matrix {
  std::vector<T> buf;
  std::size_t rows = 0, cols = 0;
  Order order = Order::RowMajor;

  Matrix() = default;
  Matrix(std::size_t r, std::size_t c, Order o = Order::RowMajor)
      : buf(checked_size(r, c)), rows(r), cols(c), order(o) {}

  Mat<T> view() { return {buf.data(), rows, cols, row_stride(), col_stride()}; }
  Mat<const T> view() const { return {buf.data(), rows, cols, row_stride(), col_stride()}; }
  std::ptrdiff_t row_stride() const {
    return order == Order::RowMajor ? static_cast<std::ptrdiff_t>(cols) : 1;
  }
  std::ptrdiff_t col_stride() const {
    return order == Order::RowMajor ? 1 : static_cast<std::ptrdiff_t>(rows);
  }

 private:
  static std::size_t checked_size(std::size_t r, std::size_t c) {
    check(c == 0 || r <= SIZE_MAX / c, "matrix size overflows");
    return r * c;
  }
};

}  // namespace norq
