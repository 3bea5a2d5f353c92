// TCP sessions that were open before the probes could see them begin: their
// first reading carries traffic from before the start and serves only as the
// baseline of the next.
#pragma once

#include <string>
#include <unordered_set>

#include "bpf/records.h"
#include "bpf/session_key.h"
#include "util/procinfo/connections.h"

namespace morvia::bpf {

class PreexistingSessions {
 public:
  // The TCP sessions of every network namespace under procRoot.
  static PreexistingSessions Scan(const std::string& procRoot);

  void Add(const procinfo::ConnectionStat& c);
  bool Contains(const FourTupleKey& t) const { return tuples_.count(t) > 0; }
  // A session that ended: its 4-tuple may begin again, seen this time.
  void Erase(const FourTupleKey& t) { tuples_.erase(t); }
  std::size_t size() const { return tuples_.size(); }

 private:
  std::unordered_set<FourTupleKey, SessionKeyHash, SessionKeyEq> tuples_;
};

}  // namespace morvia::bpf
