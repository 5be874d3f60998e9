// Process-wide registry of array borrows, keyed by the memory itself: two arrays over the same
// bytes conflict whatever objects own them (a memoryview, a bytearray, two frombuffer views).
// Read-only borrows share memory; a read-write borrow excludes every borrow that overlaps it.
#pragma once

#include <cstdint>
#include <utility>

namespace norq::py {

class Borrow {
 public:
  Borrow() = default;
  // Registers the bytes [start, end); an internal failure ending in "AlreadyBorrowed" when they
  // overlap a read-write borrow, or, for a read-write borrow, any borrow. An empty range holds no
  // memory and is not registered.
  static Borrow acquire(std::uintptr_t start, std::uintptr_t end, bool exclusive);

  Borrow(Borrow&& other) noexcept
      : start_(other.start_), end_(other.end_), kind_(std::exchange(other.kind_, Kind::None)) {}
  Borrow& operator=(Borrow&& other) noexcept {
    if (this != &other) {
      release();
      start_ = other.start_;
      end_ = other.end_;
      kind_ = std::exchange(other.kind_, Kind::None);
    }
    return *this;
  }
  ~Borrow() { release(); }

 private:
  enum class Kind : std::uint8_t { None, Shared, Exclusive };

  Borrow(std::uintptr_t start, std::uintptr_t end, Kind kind)
      : start_(start), end_(end), kind_(kind) {}
  void release() noexcept;

  std::uintptr_t start_ = 0, end_ = 0;
  Kind kind_ = Kind::None;
};

}  // namespace norq::py
