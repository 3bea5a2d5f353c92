// Collects frames in memory and writes them to the connection in large
// pieces; only a flush (or a full buffer) touches the socket.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>

#include "lib/io/bytes.h"
#include "lib/net/secure/net_conn.h"
#include "lib/util/result/result.h"

namespace morvia::secure {

class BufferedWriter {
 public:
  using Clock = std::chrono::steady_clock;
  // What stays resident of the buffer after a burst, and how often the pages
  // above it may be given back. Small: the pages of a normal minute's flushes
  // fault in again for well under a millisecond, while a kept megabyte is a
  // lasting step after the first backlog that touched it.
  static constexpr size_t kKeepResident = 64u << 10;
  static constexpr Clock::duration kReleaseEvery = std::chrono::seconds(60);

  BufferedWriter(NetConn& conn, size_t size, Clock::duration releaseEvery = kReleaseEvery);

  // Takes as many bytes as fit into the free room without touching the
  // socket; when the buffer is empty and the bytes exceed its whole size they
  // go straight out. Returns the number of bytes taken.
  result::Result<size_t> Write(io::ByteView bytes);
  // Writes out everything buffered.
  result::Status Flush();

  size_t Available() const { return size_ - used_; }
  size_t Buffered() const { return used_; }
  // Bytes of the buffer now in memory.
  size_t Resident() const;

 private:
  NetConn& conn_;
  // Not zero-filled: a page of the buffer becomes resident only once frames
  // reach it, so a quiet agent does not hold the whole buffer.
  std::unique_ptr<uint8_t[]> buf_;
  size_t size_;
  size_t used_ = 0;
  // A burst (a backlog after an outage, say) makes the whole buffer resident;
  // once it is written out, the pages above kKeepResident go back at most once
  // per releaseEvery_, so what the writer holds follows the recent bursts,
  // not the largest one ever.
  void releaseBurst();
  Clock::duration releaseEvery_;
  Clock::time_point lastRelease_;
  size_t touched_ = 0;  // the highest byte written since the last release
};

}  // namespace morvia::secure
