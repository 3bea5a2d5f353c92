// A received frame payload: any bytes either read as a pack or fail with a
// read error, and a pack that was read serialises stably.
#include <cstddef>
#include <cstdint>

#include "lib/io/read_error.h"
#include "lib/lang/pack/pack_io.h"
#include "../alloc_budget.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace morvia;
  pack::PackPtr p;
  // Decoding may not hold much more than the input is worth: a few bytes per
  // value cannot become a large object each.
  bool failed = false;
  fuzz::AllocBudget::Check(size, 2 << 20, 160, [&] {
    try {
      p = pack::ToPack(io::ByteView(data, size));
    } catch (const io::ReadError&) {
      failed = true;
    }
  });
  if (failed) return 0;
  const io::Bytes once = pack::ToBytesPack(*p);
  const io::Bytes twice = pack::ToBytesPack(*pack::ToPack(once));
  if (once != twice) __builtin_trap();
  return 0;
}
