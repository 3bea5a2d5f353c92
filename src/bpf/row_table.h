// The interval's rows by row key.
#pragma once

#include "bpf/flat_row_table.h"
#include "bpf/session_key.h"

namespace morvia::bpf {

// Policy for a table whose stored key and lookup key are the same type, so Make and View pass it
// through. Keys that Matches finds equal must hash alike.
struct RowKeyRows {
  using Lookup = RowKey;
  static uint64_t Hash(const RowKey& k) { return SessionKeyHash{}(k); }
  static bool Matches(const RowKey& key, const RowKey& k) { return SessionKeyEq{}(key, k); }
  static const RowKey& Make(const RowKey& k) { return k; }
  static const RowKey& View(const RowKey& k) { return k; }
};

template <class V>
using RowTable = FlatRowTable<RowKey, V, RowKeyRows>;

}  // namespace morvia::bpf
