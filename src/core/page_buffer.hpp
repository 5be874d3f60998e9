// An uninitialised buffer for the large scratch of one call, on 64-byte lines, and in pages of
// 2 MiB where the system hands them out on request: where it does so only on request (Linux's
// transparent huge pages in "madvise" mode), a buffer of a hundred MiB written once per call
// otherwise takes a page fault every 4 KiB, and its scattered stores a TLB miss each.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <type_traits>

#include <sys/mman.h>

namespace norq {

template <class T>
class PageBuffer {
  static_assert(std::is_trivially_default_constructible_v<T> &&
                std::is_trivially_destructible_v<T>);
  static constexpr std::size_t kHuge = std::size_t{1} << 21;

 public:
  explicit PageBuffer(std::size_t n) : size_(n) {
    if (n > (SIZE_MAX - kHuge) / sizeof(T)) throw std::bad_alloc();
    const std::size_t bytes = n * sizeof(T);
    if (bytes < 2 * kHuge) {
      data_ = static_cast<T*>(::operator new(bytes > 0 ? bytes : 1, std::align_val_t{64}));
      return;
    }
    // Mapped with a huge page's slack, so that the buffer can start on a huge page.
    map_len_ = bytes + kHuge;
    void* p = mmap(nullptr, map_len_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    map_ = p;
    const auto start = (reinterpret_cast<std::uintptr_t>(p) + kHuge - 1) & ~(kHuge - 1);
#ifdef MADV_HUGEPAGE
    // Advice only: without it the buffer is the same, in small pages.
    madvise(reinterpret_cast<void*>(start), reinterpret_cast<std::uintptr_t>(p) + map_len_ - start,
            MADV_HUGEPAGE);
#endif
    data_ = reinterpret_cast<T*>(start);
  }
  ~PageBuffer() {
    if (map_ != nullptr)
      munmap(map_, map_len_);
    else
      ::operator delete(static_cast<void*>(data_), std::align_val_t{64});
  }
  PageBuffer(const PageBuffer&) = delete;
  PageBuffer& operator=(const PageBuffer&) = delete;

  T* data() { return data_; }
  std::size_t size() const { return size_; }

 private:
  T* data_ = nullptr;
  std::size_t size_ = 0;
  void* map_ = nullptr;
  std::size_t map_len_ = 0;
};

}  // namespace norq
