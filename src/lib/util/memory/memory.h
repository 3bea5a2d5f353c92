// Giving freed memory back to the system, whichever allocator the executable
// was linked with: the agent links tcmalloc, tests and sanitizer builds use
// the C library's.
#pragma once

#include <cstddef>

namespace morvia::memory {

// Bounds the allocator's per-thread caches; call once, early.
void TuneAllocator();

// Keeps this process and the ones it starts on small pages. With transparent
// huge pages "always" (Debian's default) the heap and the write buffer grow
// in 2 MB pages as soon as one byte of one is touched, and a release of
// freed pages cannot give back part of one: what the process holds would
// follow its largest moment (a backlog after an outage), not its use. False
// when the kernel refused.
bool KeepSmallPages();

// Returns the pages of freed memory to the system. With the C library's
// allocator only when its arenas hold more than kTrimBytes free: a trim
// walks every free chunk and the next allocations fault the pages in again,
// and below that bound the free memory cannot grow with history anyway.
void ReleaseFreeMemory();

// Where the heap's bytes are, for the operator's metrics: what the program
// holds, free pages kept for reuse, freed objects cached for the threads.
struct HeapFigures {
  std::size_t inUse = 0;
  std::size_t freePages = 0;
  std::size_t cached = 0;
};
HeapFigures Heap();

// A release once the work in flight is done: the minute's report is freed by
// the sender only after it is written out, after the minute's own release.
// AskRelease marks it; the sender calls ReleaseIfAsked once its queue is
// empty (after an outage: once the backlog is out).
void AskRelease();
void ReleaseIfAsked();
// Hands the calling thread's cache of freed objects back to the allocator's
// shared lists, where whole pages of them can be released: for a thread that
// has just freed a burst (the sender after a backlog) and now waits.
void ThreadIdle();

inline constexpr std::size_t kTrimBytes = 8u << 20;
// Free pages tcmalloc keeps for the next harvest: small against the worker's
// own size, so a backlog freed after an outage does not stay as a step.
inline constexpr std::size_t kKeepFreeBytes = 2u << 20;
// What the threads of tcmalloc may cache together.
inline constexpr std::size_t kThreadCacheBytes = 4u << 20;

}  // namespace morvia::memory
