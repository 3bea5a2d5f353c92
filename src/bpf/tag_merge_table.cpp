/*
 * Maps tag keys to metric rows by open addressing: slots_ holds row numbers, hashes_ the full hash
 * per row. Rows sit in chunks that growth leaves in place, so a pointer from FindOrAdd holds until
 * clear().
 */
#include "bpf/tag_merge_table.h"

#include <new>
#include <stdexcept>

namespace morvia::bpf {

using common::MergeKeyView;
using common::MetricsData;

// Returns the key's slot or the empty one where it belongs; needs a power-of-two slots_ with a
// free entry, or the probe would not end.
std::size_t TagMergeTable::slotOf(const MergeKeyView& key, uint64_t hash) const {
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
    const uint32_t row = slots_[i];
    if (row == kEmpty) return i;
    if (hashes_[row] == hash && common::ViewOf(this->row(row).first) == key) return i;
  }
}

void TagMergeTable::grow() {
  std::size_t n = slots_.empty() ? 1024 : slots_.size() * 2;
  slots_.assign(n, kEmpty);
  const std::size_t mask = n - 1;
  for (uint32_t row = 0; row < size_; ++row) {
    std::size_t i = hashes_[row] & mask;
    while (slots_[i] != kEmpty) i = (i + 1) & mask;
    slots_[i] = row;
  }
}

std::pair<MetricsData*, bool> TagMergeTable::FindOrAdd(const MergeKeyView& key) {
  // Growing comes first because it moves slots: 512 rows fit in 1024, and the next call doubles
  // it.
  if ((size_ + 1) * 2 > slots_.size()) grow();
  const uint64_t hash = common::HashOf(key);
  const std::size_t i = slotOf(key, hash);
  if (slots_[i] != kEmpty) return {&row(slots_[i]).second, false};
  if (size_ == chunks_.size() * kChunkRows) chunks_.push_back(std::unique_ptr<Chunk>(new Chunk));  // not zeroed
  // Built before size_ counts it, so a throwing key copy leaves clear() nothing half-made to
  // destroy.
  value_type* r = new (&row(size_)) value_type(common::KeyOf(key), MetricsData{});
  slots_[i] = static_cast<uint32_t>(size_++);
  hashes_.push_back(hash);
  return {&r->second, true};
}

const MetricsData& TagMergeTable::at(const common::MergeKey& key) const {
  if (!slots_.empty()) {
    const MergeKeyView view = common::ViewOf(key);
    const std::size_t i = slotOf(view, common::HashOf(view));
    if (slots_[i] != kEmpty) return row(slots_[i]).second;
  }
  throw std::out_of_range("TagMergeTable::at: no such row");
}

MetricsData& TagMergeTable::at(const common::MergeKey& key) {
  return const_cast<MetricsData&>(static_cast<const TagMergeTable&>(*this).at(key));
}

void TagMergeTable::clear() {
  for (std::size_t i = 0; i < size_; ++i) row(i).~value_type();
  // The room of a minute far above this one's rows goes back.
  const std::size_t keep = (size_ + kChunkRows - 1) / kChunkRows;
  // With 3 chunks in use, holding 11 or more releases the surplus.
  if (chunks_.size() > 2 * keep + 4) {
    chunks_.resize(keep);
    std::vector<uint64_t>().swap(hashes_);
    std::vector<uint32_t>().swap(slots_);
  }
  size_ = 0;
  hashes_.clear();
  if (!slots_.empty()) slots_.assign(slots_.size(), kEmpty);
}

}  // namespace morvia::bpf
