// The minute report as rows, and a sink that keeps every pack the collector
// decoded: what the guest tests check the agent's figures on.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lib/lang/pack/tag_count_pack.h"
#include "lib/lang/value/decimal_value.h"
#include "lib/lang/value/double_value.h"
#include "lib/lang/value/float_value.h"
#include "lib/lang/value/int_value.h"
#include "lib/lang/value/list_value.h"
#include "lib/lang/value/long_value.h"
#include "lib/lang/value/value_type.h"
#include "tools/collector/collector_server.h"

namespace morvia::guest {

// One row of a pack that stores its data by column, as a map from column name to cell. A column
// shorter than the others leaves its cell out of the later rows, so the accessors accept absent
// cells.
struct ReportRow {
  std::map<std::string, value::ValuePtr> cells;

  std::string Text(const std::string& c) const {
    auto it = cells.find(c);
    return it == cells.end() || !it->second ? "" : it->second->ToString();
  }
  // True only for a cell that is present and holds the null value. An absent cell gives false here
  // and an empty string from Text.
  bool Null(const std::string& c) const {
    auto it = cells.find(c);
    return it != cells.end() && it->second && it->second->GetValueType() == value::VALUE_NULL;
  }
  // Any number cell as a double; -1 when the cell is absent or not a number.
  double Num(const std::string& c) const {
    auto it = cells.find(c);
    if (it == cells.end() || !it->second) return -1;
    const value::Value* v = it->second.get();
    // The cell's dynamic type picks the conversion. Since -1 also stands for an absent or
    // non-numeric cell, a genuine -1 can't be told from those.
    if (auto* i = dynamic_cast<const value::IntValue*>(v)) return static_cast<double>(i->Val);
    if (auto* d = dynamic_cast<const value::DecimalValue*>(v)) return static_cast<double>(d->Val);
    if (auto* l = dynamic_cast<const value::LongValue*>(v)) return static_cast<double>(l->Val);
    if (auto* f = dynamic_cast<const value::FloatValue*>(v)) return f->Val;
    if (auto* d = dynamic_cast<const value::DoubleValue*>(v)) return d->Val;
    return -1;
  }
  // Goes through double: a fraction is cut toward zero (2.9 gives 2), and integers beyond 2^53 may
  // lose their low digits.
  int64_t Int(const std::string& c) const { return static_cast<int64_t>(Num(c)); }
  float Float(const std::string& c) const { return static_cast<float>(Num(c)); }
  std::string Describe() const {
    std::string s;
    for (const char* c : {"protocol", "direction", "local_ip", "local_port", "foreign_ip", "foreign_port", "type",
                          "row_count", "send_packet_count", "send_packet_size", "recv_packet_count",
                          "recv_packet_size", "session_count", "min_latency", "avg_latency", "max_latency",
                          "avg_jitter", "retransmission_count", "lost_count", "retransmission_timeout",
                          "nat_flag", "nat_ip", "process_type", "app_name"})
      s += std::string(c) + "=" + Text(c) + " ";
    return s;
  }
};

// Turns columns into rows. Entries that aren't lists are skipped, and the longest list sets the
// row count: columns of 3 and 2 values give 3 rows, the last without the second column's cell.
inline std::vector<ReportRow> RowsOf(const pack::TagCountPack& p) {
  std::vector<ReportRow> rows;
  for (const auto& [name, v] : p.Data->Entries()) {
    auto l = std::dynamic_pointer_cast<value::ListValue>(v);
    if (!l) continue;
    if (rows.size() < l->Size()) rows.resize(l->Size());
    for (size_t i = 0; i < l->Size(); ++i) rows[i].cells[name] = l->Get(i);
  }
  return rows;
}

// Keeps every decoded pack, in the order they came.
struct PackCollector : collector::PackSink {
  std::mutex mu;
  std::vector<std::shared_ptr<pack::Pack>> packs;
  // Atomic, so a test can poll it without taking mu.
  std::atomic<bool> connected{false};
  void OnConnect(const collector::AgentInfo&) override { connected = true; }
  void OnPack(const collector::AgentInfo&, uint8_t, const collector::DecodedPack& p) override {
    // Guards packs against readers in other threads; tests should read through Of and Count, which
    // take the same lock.
    std::lock_guard g(mu);
    packs.push_back(p.pack);
  }
  // Picks the packs whose dynamic type is P and whose Category matches, in arrival order. The
  // result shares ownership, so it stays usable after the lock is released.
  template <class P>
  std::vector<std::shared_ptr<P>> Of(const std::string& category) {
    std::lock_guard g(mu);
    std::vector<std::shared_ptr<P>> out;
    for (auto& p : packs) {
      auto t = std::dynamic_pointer_cast<P>(p);
      if (t && t->Category == category) out.push_back(t);
    }
    return out;
  }
  size_t Count(int16_t type) {
    std::lock_guard g(mu);
    size_t n = 0;
    for (auto& p : packs) n += p->GetPackType() == type;
    return n;
  }
};

}  // namespace morvia::guest
