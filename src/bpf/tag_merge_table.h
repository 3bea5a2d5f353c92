// The minute's tag-key rows: found by a view of their key, stored in one
// vector that keeps its room from minute to minute, indexed by an open
// addressing table of row numbers. A row's key is built only when it is new.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "common/session_records.h"

namespace morvia::bpf {

class TagMergeTable {
 public:
  using value_type = std::pair<const common::MergeKey, common::MetricsData>;
  using iterator = std::vector<value_type>::iterator;
  using const_iterator = std::vector<value_type>::const_iterator;

  // The row of key and whether it was added now (with default figures).
  std::pair<common::MetricsData*, bool> FindOrAdd(const common::MergeKeyView& key);
  // The row of key; throws std::out_of_range when there is none.
  common::MetricsData& at(const common::MergeKey& key);
  const common::MetricsData& at(const common::MergeKey& key) const;

  std::size_t size() const { return rows_.size(); }
  bool empty() const { return rows_.empty(); }
  // Drops the rows; the room stays for the next minute.
  void clear();

  iterator begin() { return rows_.begin(); }
  iterator end() { return rows_.end(); }
  const_iterator begin() const { return rows_.begin(); }
  const_iterator end() const { return rows_.end(); }

 private:
  static constexpr uint32_t kEmpty = ~uint32_t{0};
  // The slot holding key's row, or the empty slot where it would go.
  std::size_t slotOf(const common::MergeKeyView& key, uint64_t hash) const;
  void grow();

  std::vector<value_type> rows_;
  std::vector<uint64_t> hashes_;  // per row
  std::vector<uint32_t> slots_;   // row numbers; a power of two of them, at most half used
};

}  // namespace morvia::bpf
