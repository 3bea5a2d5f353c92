// The distinct sessions of one report row. Most rows hold one session: until
// a second distinct one joins, the row keeps that session's hash and no
// registers. Count, bytes and merges are exactly those of the full estimator.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "lib/io/bytes.h"
#include "lib/io/data_output_x.h"
#include "lib/util/hll/hyper_log_log.h"
#include "lib/util/result/result.h"

namespace morvia::hll {

class RowEstimator {
 public:
  // An estimator of 2^log2m registers holding the one value v; none when
  // log2m is above 30.
  static std::optional<RowEstimator> One(uint32_t log2m, uint64_t v);
  // Takes a full estimator as it is.
  RowEstimator(HyperLogLog full) : full_(std::move(full)), log2m_(full_->Log2m()) {}  // NOLINT: implicit

  // Hash the value and count it; true when the estimate's registers grew.
  bool OfferLong(uint64_t v);
  int64_t Cardinality() const;

  // The bytes HyperLogLog::WriteBytes writes for the same registers.
  void WriteBytes(io::DataOutputX& out) const;
  io::Bytes GetBytes() const;
  std::size_t ByteSize() const { return 8 + static_cast<std::size_t>(Sizeof()); }
  int Sizeof() const { return RegisterSet::SizeFor(1 << log2m_) * 4; }
  uint32_t Log2m() const { return log2m_; }

  // Merges other into this one; both must be of the same size.
  result::Status AddAll(const RowEstimator& other);

  // True once the registers exist (a second distinct session joined).
  bool HasRegisters() const { return full_.has_value(); }

 private:
  RowEstimator(uint32_t log2m, uint32_t hash) : log2m_(log2m), hash_(hash) {}
  // Makes the registers from the one hash.
  HyperLogLog& registers();
  // Counts a hash; true when the registers grew.
  bool offerHash(uint32_t hash);

  std::optional<HyperLogLog> full_;
  uint32_t log2m_;
  uint32_t hash_ = 0;  // the one session's hash while there are no registers
};

}  // namespace morvia::hll
