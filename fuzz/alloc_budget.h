// Counts the bytes a fuzz input makes the code under test hold at once, so a
// target can fail inputs whose decoding multiplies their size in memory.
#pragma once

#include <sanitizer/allocator_interface.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace morvia::fuzz {

class AllocBudget {
 public:
  // Measures fn; aborts when the peak of live bytes it added exceeds
  // base + perByte * inputSize.
  template <class F>
  static void Check(size_t inputSize, size_t base, size_t perByte, F&& fn) {
    static const bool installed = (__sanitizer_install_malloc_and_free_hooks(&onMalloc, &onFree), true);
    (void)installed;
    live_ = 0;
    peak_ = 0;
    on_ = true;
    fn();
    on_ = false;
    const int64_t limit = static_cast<int64_t>(base + perByte * inputSize);
    if (peak_ > limit) {
      std::fprintf(stderr, "allocation budget: %lld bytes held for a %zu-byte input (limit %lld)\n",
                   static_cast<long long>(peak_), inputSize, static_cast<long long>(limit));
      std::abort();
    }
  }

 private:
  static void onMalloc(const volatile void*, size_t n) {
    if (!on_) return;
    live_ += static_cast<int64_t>(n);
    if (live_ > peak_) peak_ = live_;
  }
  static void onFree(const volatile void* p) {
    if (on_ && p) live_ -= static_cast<int64_t>(__sanitizer_get_allocated_size(const_cast<const void*>(p)));
  }
  static inline bool on_ = false;
  static inline int64_t live_ = 0;
  static inline int64_t peak_ = 0;
};

}  // namespace morvia::fuzz
