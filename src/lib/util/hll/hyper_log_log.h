// HyperLogLog distinct counter carried in report rows; the register layout,
// hash and byte form are shared with the collector, which merges further.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "lib/io/bytes.h"
#include "lib/io/data_output_x.h"
#include "lib/util/hll/register_set.h"
#include "lib/util/result/result.h"

namespace morvia::hll {

// Largest log2m accepted: beyond it the register index no longer fits the hash.
inline constexpr uint32_t kMaxLog2m = 30;

class HyperLogLog;
std::optional<HyperLogLog> NewHyperLogLog(uint32_t log2m, RegisterSet registers);

class HyperLogLog {
 public:
  // Hash the value and update one register; true when the register grew.
  bool OfferLong(uint64_t v);
  bool Offer(uint32_t v);
  // Updates the register a hash from HashLong or HashInt points at.
  bool OfferHash(uint32_t hash) { return update(hash); }

  int64_t Cardinality() const;

  // log2m, word count, words; all big-endian.
  io::Bytes GetBytes() const;
  // The same bytes appended to out, ByteSize() of them.
  void WriteBytes(io::DataOutputX& out) const;
  size_t ByteSize() const { return 8 + static_cast<size_t>(Sizeof()); }
  int Sizeof() const { return registerSet_.Size() * 4; }

  // Merges other into this one; both must be of the same size.
  result::Status AddAll(const HyperLogLog& other);
  // A new estimator holding this one merged with all the others.
  result::Result<HyperLogLog> Merge(std::span<const HyperLogLog* const> others) const;
  result::Result<HyperLogLog> Merge(const HyperLogLog& other) const;

  uint32_t Log2m() const { return log2m_; }
  const RegisterSet& Registers() const { return registerSet_; }

  bool operator==(const HyperLogLog& o) const { return log2m_ == o.log2m_ && registerSet_ == o.registerSet_; }

 private:
  friend std::optional<HyperLogLog> NewHyperLogLog(uint32_t log2m, RegisterSet registers);
  HyperLogLog(uint32_t log2m, RegisterSet registers);
  bool update(uint32_t hash);

  RegisterSet registerSet_;
  uint32_t log2m_;
  double alphaMM_;
};

// A new estimator of 2^log2m empty registers; none when log2m is above 30.
std::optional<HyperLogLog> NewHyperLogLogInt(uint32_t log2m);
// NewHyperLogLog wraps existing registers; none when log2m is above 30 or the
// set does not hold exactly 2^log2m registers.

// The estimator GetBytes wrote. Received bytes are outside input: anything but
// the exact form GetBytes produces fails with the reason.
result::Result<HyperLogLog> FromBytes(io::ByteView bytes);

// The 32-bit hashes OfferLong and Offer feed into the registers.
uint32_t HashLong(uint64_t v);
uint32_t HashInt(uint32_t v);

// The register a hash updates in an estimator of 2^log2m registers, and the
// value it offers there.
uint32_t RegisterIndex(uint32_t log2m, uint32_t hash);
uint32_t RegisterValue(uint32_t log2m, uint32_t hash);
// What Cardinality gives for an estimator of 2^log2m registers holding only
// this hash, without the registers.
int64_t CardinalityOfOne(uint32_t log2m, uint32_t hash);

}  // namespace morvia::hll
