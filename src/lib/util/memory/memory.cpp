#include "lib/util/memory/memory.h"

#include <malloc.h>
#include <sys/prctl.h>

#include <atomic>

// tcmalloc's extension interface, present only when the executable links it.
extern "C" {
void MallocExtension_ReleaseToSystem(size_t num_bytes) __attribute__((weak));
int MallocExtension_GetNumericProperty(const char* property, size_t* value) __attribute__((weak));
int MallocExtension_SetNumericProperty(const char* property, size_t value) __attribute__((weak));
void MallocExtension_MarkThreadIdle() __attribute__((weak));
}

namespace morvia::memory {

namespace {

std::atomic<bool> releaseAsked{false};

bool tcmalloc() {
  return MallocExtension_ReleaseToSystem != nullptr && MallocExtension_GetNumericProperty != nullptr;
}

}  // namespace

void TuneAllocator() {
  if (MallocExtension_SetNumericProperty)
    MallocExtension_SetNumericProperty("tcmalloc.max_total_thread_cache_bytes", kThreadCacheBytes);
}

// Inherited by children and kept across exec: the supervisor sets it for
// the workers it starts.
bool KeepSmallPages() { return prctl(PR_SET_THP_DISABLE, 1, 0, 0, 0) == 0; }

void ReleaseFreeMemory() {
  if (tcmalloc()) {
    // Each released span is a system call and a flush of every core's
    // address cache: only what exceeds the bound goes.
    std::size_t free = 0;
    if (MallocExtension_GetNumericProperty("tcmalloc.pageheap_free_bytes", &free) && free > kKeepFreeBytes)
      MallocExtension_ReleaseToSystem(free - kKeepFreeBytes);
    return;
  }
  if (mallinfo2().fordblks > kTrimBytes) malloc_trim(0);
}

void AskRelease() { releaseAsked.store(true, std::memory_order_relaxed); }

void ReleaseIfAsked() {
  if (releaseAsked.exchange(false, std::memory_order_relaxed)) ReleaseFreeMemory();
}

void ThreadIdle() {
  if (MallocExtension_MarkThreadIdle) MallocExtension_MarkThreadIdle();
}

HeapFigures Heap() {
  HeapFigures h;
  if (tcmalloc()) {
    auto get = [](const char* property) {
      std::size_t v = 0;
      return MallocExtension_GetNumericProperty(property, &v) ? v : std::size_t{0};
    };
    h.inUse = get("generic.current_allocated_bytes");
    h.freePages = get("tcmalloc.pageheap_free_bytes");
    h.cached = get("tcmalloc.central_cache_free_bytes") + get("tcmalloc.transfer_cache_free_bytes") +
               get("tcmalloc.thread_cache_free_bytes");
    return h;
  }
  const struct mallinfo2 m = mallinfo2();
  h.inUse = m.uordblks + m.hblkhd;
  h.freePages = m.fordblks;
  return h;
}

}  // namespace morvia::memory
