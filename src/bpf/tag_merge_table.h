// The minute's tag-key rows, found by a view of their key: a row's key is
// built only when it is new.
#pragma once

#include "bpf/flat_row_table.h"
#include "common/session_records.h"

namespace morvia::bpf {

struct MergeKeyRows {
  using Lookup = common::MergeKeyView;
  static uint64_t Hash(const Lookup& k) { return common::HashOf(k); }
  static bool Matches(const common::MergeKey& key, const Lookup& k) { return common::ViewOf(key) == k; }
  static common::MergeKey Make(const Lookup& k) { return common::KeyOf(k); }
  static Lookup View(const common::MergeKey& key) { return common::ViewOf(key); }
};

using TagMergeTable = FlatRowTable<common::MergeKey, common::MetricsData, MergeKeyRows>;

}  // namespace morvia::bpf
