#include "bpf/tag_merge_table.h"

#include <stdexcept>

namespace morvia::bpf {

using common::MergeKeyView;
using common::MetricsData;

std::size_t TagMergeTable::slotOf(const MergeKeyView& key, uint64_t hash) const {
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
    const uint32_t row = slots_[i];
    if (row == kEmpty) return i;
    if (hashes_[row] == hash && common::ViewOf(rows_[row].first) == key) return i;
  }
}

void TagMergeTable::grow() {
  std::size_t n = slots_.empty() ? 1024 : slots_.size() * 2;
  slots_.assign(n, kEmpty);
  const std::size_t mask = n - 1;
  for (uint32_t row = 0; row < rows_.size(); ++row) {
    std::size_t i = hashes_[row] & mask;
    while (slots_[i] != kEmpty) i = (i + 1) & mask;
    slots_[i] = row;
  }
}

std::pair<MetricsData*, bool> TagMergeTable::FindOrAdd(const MergeKeyView& key) {
  if ((rows_.size() + 1) * 2 > slots_.size()) grow();
  const uint64_t hash = common::HashOf(key);
  const std::size_t i = slotOf(key, hash);
  if (slots_[i] != kEmpty) return {&rows_[slots_[i]].second, false};
  slots_[i] = static_cast<uint32_t>(rows_.size());
  rows_.emplace_back(common::KeyOf(key), MetricsData{});
  hashes_.push_back(hash);
  return {&rows_.back().second, true};
}

const MetricsData& TagMergeTable::at(const common::MergeKey& key) const {
  if (!slots_.empty()) {
    const MergeKeyView view = common::ViewOf(key);
    const std::size_t i = slotOf(view, common::HashOf(view));
    if (slots_[i] != kEmpty) return rows_[slots_[i]].second;
  }
  throw std::out_of_range("TagMergeTable::at: no such row");
}

MetricsData& TagMergeTable::at(const common::MergeKey& key) {
  return const_cast<MetricsData&>(static_cast<const TagMergeTable&>(*this).at(key));
}

void TagMergeTable::clear() {
  // The room of a minute far above this one's rows goes back.
  if (rows_.capacity() > 2 * rows_.size() + 1024) {
    std::vector<value_type>().swap(rows_);
    std::vector<uint64_t>().swap(hashes_);
    std::vector<uint32_t>().swap(slots_);
    return;
  }
  rows_.clear();
  hashes_.clear();
  if (!slots_.empty()) slots_.assign(slots_.size(), kEmpty);
}

}  // namespace morvia::bpf
