#include "boundary/borrow.hpp"

#include <algorithm>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "core/result.hpp"

namespace norq::py {

namespace {

struct Entry {
  std::uintptr_t start, end;
  bool exclusive;
  std::uint64_t id;
};

struct Registry {
  std::mutex mutex;
  std::unordered_map<const void*, std::vector<Entry>> by_base;
  std::uint64_t next_id = 1;
};

// Never destroyed: borrows may still be released while the process shuts down.
Registry& registry() {
  static Registry* r = new Registry;
  return *r;
}

bool overlaps(const Entry& e, std::uintptr_t start, std::uintptr_t end) {
  return start < e.end && e.start < end;
}

}  // namespace

Borrow Borrow::acquire(const void* base, std::uintptr_t start, std::uintptr_t end,
                       bool exclusive) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  auto& entries = r.by_base[base];
  const bool conflict = std::any_of(entries.begin(), entries.end(), [&](const Entry& e) {
    return (exclusive || e.exclusive) && overlaps(e, start, end);
  });
  if (conflict) {
    if (entries.empty()) r.by_base.erase(base);
    fail("array borrow failed: AlreadyBorrowed");
  }
  const std::uint64_t id = r.next_id++;
  entries.push_back({start, end, exclusive, id});
  return Borrow(base, id);
}

void Borrow::release() noexcept {
  if (!base_) return;
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  auto it = r.by_base.find(base_);
  if (it != r.by_base.end()) {
    auto& entries = it->second;
    std::erase_if(entries, [&](const Entry& e) { return e.id == id_; });
    if (entries.empty()) r.by_base.erase(it);
  }
  base_ = nullptr;
}

}  // namespace norq::py
