// Snapshots of the host's local IP addresses, rebuilt every few seconds so
// that a session's ends can be told local or not.
#pragma once

#include <array>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "lib/util/result/result.h"
#include "util/procinfo/proc_fs.h"

namespace morvia::netstats {

// Looks up texts without building a std::string for the key.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

struct NetstatsInfo {
  // Interface addresses plus the local address of every TCP socket that is
  // established, closing or listening and of every UDP socket.
  std::unordered_set<std::string, TextHash, std::equal_to<>> localIPList;
};

// Why a snapshot could not be built: a socket table or the interface list
// (the previous snapshot stays either way).
enum class SnapshotFailure { kConnections, kInterfaces };

// Where the socket tables come from: netlink socket diagnostics, filtered to
// the states that count in the kernel, with the text tables under the proc
// root as the fallback for a protocol the kernel has no diagnostics for; or
// the text tables only.
enum class SocketSource { kNetlink, kProcTables };

struct SnapshotError {
  SnapshotFailure failure;
  result::Error error;
};

// A fresh snapshot; the socket tables are read under fs.
result::Result<NetstatsInfo> NewNetstatsInfo(const procinfo::ProcFs& fs, SnapshotFailure* failure = nullptr,
                                             SocketSource source = SocketSource::kNetlink);

// Two slots: a rebuild fills the other one and then switches to it, so a
// lookup never sees a half-built snapshot. Used from one thread.
class Netstats;
Netstats NewNetstats();

class Netstats {
 public:
  // Slot 0 holds a fresh snapshot (empty when the interface list failed);
  // an unreadable socket table is an error.
  static result::Result<Netstats> Create(procinfo::ProcFs fs, SocketSource source = SocketSource::kNetlink);

  // Builds into the other slot and makes it current. An unreadable
  // interface list prints its error on standard output and keeps the
  // current snapshot; an unreadable socket table is returned (the current
  // snapshot stays: the interval goes on with it).
  result::Status Reload();
  bool IsLocalIP(std::string_view ip) const;
  const NetstatsInfo& Current() const { return netstatsInfo[index]; }
  int Index() const { return index; }

 private:
  friend Netstats NewNetstats();
  Netstats(procinfo::ProcFs fs, SocketSource source) : fs_(std::move(fs)), source_(source) {}

  std::array<NetstatsInfo, 2> netstatsInfo;
  int index = 0;
  procinfo::ProcFs fs_;
  SocketSource source_;
};

// Create rooted at $HOST_PROC; when a socket table cannot be read the first
// snapshot holds the interface addresses only and each reload tries again.
Netstats NewNetstats();

}  // namespace morvia::netstats
