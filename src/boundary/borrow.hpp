// Process-wide registry of array borrows. Read-only borrows share a memory region; a read-write
// borrow excludes every overlapping one. Regions are keyed by the array's base object.
#pragma once

#include <cstdint>
#include <utility>

namespace norq::py {

class Borrow {
 public:
  Borrow() = default;
  // Registers [start, end) of the memory owned by `base`; an internal failure ending in
  // "AlreadyBorrowed" on conflict.
  static Borrow acquire(const void* base, std::uintptr_t start, std::uintptr_t end, bool exclusive);

  Borrow(Borrow&& other) noexcept
      : base_(std::exchange(other.base_, nullptr)), id_(std::exchange(other.id_, 0)) {}
  Borrow& operator=(Borrow&& other) noexcept {
    if (this != &other) {
      release();
      base_ = std::exchange(other.base_, nullptr);
      id_ = std::exchange(other.id_, 0);
    }
    return *this;
  }
  ~Borrow() { release(); }

 private:
  Borrow(const void* base, std::uint64_t id) : base_(base), id_(id) {}
  void release() noexcept;

  const void* base_ = nullptr;
  std::uint64_t id_ = 0;
};

}  // namespace norq::py
