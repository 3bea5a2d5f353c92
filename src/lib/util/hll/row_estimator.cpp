/*
 * Counts distinct values while putting off the register array. One starts with a hash alone, and
 * count and bytes are computed from it as if the registers existed. The first hash that would
 * change a register makes registers() build them, and from then on full_ answers every call and
 * hash_ is no longer read.
 */
#include "lib/util/hll/row_estimator.h"

namespace morvia::hll {

std::optional<RowEstimator> RowEstimator::One(uint32_t log2m, uint64_t v) {
  if (log2m > kMaxLog2m) return std::nullopt;
  return RowEstimator(log2m, HashLong(v));
}

HyperLogLog& RowEstimator::registers() {
  if (!full_) {
    full_ = NewHyperLogLogInt(log2m_);
    full_->OfferHash(hash_);
  }
  return *full_;
}

bool RowEstimator::offerHash(uint32_t hash) {
  if (full_) return full_->OfferHash(hash);
  // Another session that lands on the same register value changes nothing.
  if (RegisterIndex(log2m_, hash) == RegisterIndex(log2m_, hash_) &&
      RegisterValue(log2m_, hash) <= RegisterValue(log2m_, hash_))
    return false;
  return registers().OfferHash(hash);
}

bool RowEstimator::OfferLong(uint64_t v) { return offerHash(HashLong(v)); }

int64_t RowEstimator::Cardinality() const {
  return full_ ? full_->Cardinality() : CardinalityOfOne(log2m_, hash_);
}

void RowEstimator::WriteBytes(io::DataOutputX& out) const {
  if (full_) {
    full_->WriteBytes(out);
    return;
  }
  const int words = RegisterSet::SizeFor(1 << log2m_);
  const uint32_t j = RegisterIndex(log2m_, hash_);
  const int at = static_cast<int>(j / LOG2_BITS_PER_WORD);
  // Register 8, for example, sits in word 1, slot 2, so its value is shifted left by 10.
  const uint32_t word = RegisterValue(log2m_, hash_) << (REGISTER_SIZE * (j % LOG2_BITS_PER_WORD));
  out.WriteInt(static_cast<int32_t>(log2m_)).WriteInt(words);
  for (int i = 0; i < words; ++i) out.WriteInt(i == at ? static_cast<int32_t>(word) : 0);
}

io::Bytes RowEstimator::GetBytes() const {
  io::DataOutputX out(ByteSize());
  WriteBytes(out);
  return out.TakeBytes();
}

result::Status RowEstimator::AddAll(const RowEstimator& other) {
  if (Sizeof() != other.Sizeof()) return result::Error{"AddAll Cannot merge estimators of different sizes"};
  if (log2m_ != other.log2m_) {
    // Only the registers compare between sizes that share a word count.
    RowEstimator copy = other;
    // Sizes 0, 1 and 2 of log2m all take one word. The copy is needed because registers() may
    // modify its object and other is const.
    return registers().AddAll(copy.registers());
  }
  if (!other.full_) {
    offerHash(other.hash_);
    return {};
  }
  if (full_) return full_->AddAll(*other.full_);
  const uint32_t mine = hash_;
  // Taking over other's registers and adding the single hash avoids building a second set just to
  // merge it.
  full_ = *other.full_;
  full_->OfferHash(mine);
  return {};
}

}  // namespace morvia::hll
