// Serialised estimators travel in report rows; reading one from received
// bytes must never crash, and whatever is accepted must behave like an
// estimator: it writes the same bytes back and merges with itself unchanged.
#include <cstdint>
#include <cstdlib>

#include "lib/util/hll/hyper_log_log.h"

using namespace morvia;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto h = hll::FromBytes(io::ByteView(data, size));
  if (!h.ok()) return 0;
  if (h->GetBytes() != io::Bytes(data, data + size)) std::abort();
  if (h->Cardinality() < 0) std::abort();

  auto self = h->Merge(*h);
  if (!self.ok() || !(*self == *h)) std::abort();

  auto fresh = hll::NewHyperLogLogInt(h->Log2m());
  if (!fresh || !fresh->AddAll(*h).ok() || !(*fresh == *h)) std::abort();

  // Offering more can only grow registers, never shrink the merge.
  hll::HyperLogLog grown = *h;
  for (size_t i = 0; i + 8 <= size && i < 256; i += 8) {
    uint64_t v = 0;
    for (int k = 0; k < 8; ++k) v = v << 8 | data[i + k];
    grown.OfferLong(v);
  }
  auto merged = grown.Merge(*h);
  if (!merged.ok() || !(*merged == grown)) std::abort();
  return 0;
}
