#include "lib/util/memory/memory.h"

#include <malloc.h>

// tcmalloc's extension interface, present only when the executable links it.
extern "C" {
void MallocExtension_ReleaseToSystem(size_t num_bytes) __attribute__((weak));
int MallocExtension_GetNumericProperty(const char* property, size_t* value) __attribute__((weak));
int MallocExtension_SetNumericProperty(const char* property, size_t value) __attribute__((weak));
}

namespace morvia::memory {

namespace {

bool tcmalloc() { return MallocExtension_ReleaseToSystem != nullptr && MallocExtension_GetNumericProperty != nullptr; }

}  // namespace

void TuneAllocator() {
  if (MallocExtension_SetNumericProperty)
    MallocExtension_SetNumericProperty("tcmalloc.max_total_thread_cache_bytes", kThreadCacheBytes);
}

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

}  // namespace morvia::memory
