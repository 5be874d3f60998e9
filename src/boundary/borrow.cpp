#include "boundary/borrow.hpp"

#include <cstddef>
#include <iterator>
#include <map>
#include <mutex>

#include "core/result.hpp"

namespace norq::py {

namespace {

// Shared borrows overlap one another freely, so they are kept as a coverage map: each key starts a
// segment [key, next key) covered by `depth` shared borrows. Keys are exactly the start and end
// addresses of live shared borrows (`users` counts the borrows that start or end there), so the
// map holds at most two keys per borrow, and the segments of one borrow stay put until it ends.
struct Boundary {
  std::size_t depth;
  std::size_t users;
};

struct Registry {
  std::mutex mutex;
  // Read-write borrows: start -> end. They overlap nothing, so they are disjoint and ordered by
  // their ends as well as their starts.
  std::map<std::uintptr_t, std::uintptr_t> exclusive;
  std::map<std::uintptr_t, Boundary> shared;

  // O(log n): among disjoint ranges, only the last one starting before `end` can reach `start`.
  bool overlaps_exclusive(std::uintptr_t start, std::uintptr_t end) const {
    auto it = exclusive.lower_bound(end);
    return it != exclusive.begin() && std::prev(it)->second > start;
  }

  // O(log n): the segment holding `start`, then the segments that begin inside the range. A key
  // inside the range that ends an uncovered segment must start a borrow, so the loop stops at its
  // first step.
  bool overlaps_shared(std::uintptr_t start, std::uintptr_t end) const {
    auto it = shared.upper_bound(start);
    if (it != shared.begin() && std::prev(it)->second.depth > 0) return true;
    for (; it != shared.end() && it->first < end; ++it)
      if (it->second.depth > 0) return true;
    return false;
  }

  // Depth of the segment holding `at`: the one a new key at `at` splits.
  std::size_t depth_at(std::uintptr_t at) const {
    auto it = shared.upper_bound(at);
    return it == shared.begin() ? 0 : std::prev(it)->second.depth;
  }

  // O(log n + k), k the shared borrows overlapping the range: their keys are the ones walked.
  void add_shared(std::uintptr_t start, std::uintptr_t end) {
    auto [lo, lo_new] = shared.try_emplace(start, Boundary{depth_at(start), 0});
    decltype(lo) hi;
    try {
      hi = shared.try_emplace(end, Boundary{depth_at(end), 0}).first;
    } catch (...) {
      if (lo_new) shared.erase(lo);
      throw;
    }
    for (auto it = lo; it != hi; ++it) ++it->second.depth;
    ++lo->second.users;
    ++hi->second.users;
  }

  // Allocates nothing: the borrow's own keys are still there.
  void remove_shared(std::uintptr_t start, std::uintptr_t end) noexcept {
    auto lo = shared.find(start), hi = shared.find(end);
    if (lo == shared.end() || hi == shared.end()) return;
    for (auto it = lo; it != hi; ++it) --it->second.depth;
    // A key no borrow starts or ends at separates segments of equal depth: merge them.
    if (--lo->second.users == 0) shared.erase(lo);
    if (--hi->second.users == 0) shared.erase(hi);
  }
};

// Never destroyed: borrows may still be released while the process shuts down.
Registry& registry() {
  static Registry* r = new Registry;
  return *r;
}

}  // namespace

Borrow Borrow::acquire(std::uintptr_t start, std::uintptr_t end, bool exclusive) {
  if (start >= end) return {};
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  if (r.overlaps_exclusive(start, end) || (exclusive && r.overlaps_shared(start, end)))
    fail("array borrow failed: AlreadyBorrowed");
  if (exclusive) {
    r.exclusive.emplace(start, end);
    return Borrow(start, end, Kind::Exclusive);
  }
  r.add_shared(start, end);
  return Borrow(start, end, Kind::Shared);
}

void Borrow::release() noexcept {
  if (kind_ == Kind::None) return;
  Registry& r = registry();
  {
    std::lock_guard lock(r.mutex);
    if (kind_ == Kind::Exclusive)
      r.exclusive.erase(start_);
    else
      r.remove_shared(start_, end_);
  }
  kind_ = Kind::None;
}

}  // namespace norq::py
