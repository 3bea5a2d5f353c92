// Collects frames in memory and writes them to the connection in large
// pieces; only a flush (or a full buffer) touches the socket.
#pragma once

#include <cstddef>
#include <memory>

#include "lib/io/bytes.h"
#include "lib/net/secure/net_conn.h"
#include "lib/util/result/result.h"

namespace morvia::secure {

class BufferedWriter {
 public:
  BufferedWriter(NetConn& conn, size_t size);

  // Takes as many bytes as fit into the free room without touching the
  // socket; when the buffer is empty and the bytes exceed its whole size they
  // go straight out. Returns the number of bytes taken.
  result::Result<size_t> Write(io::ByteView bytes);
  // Writes out everything buffered.
  result::Status Flush();

  size_t Available() const { return size_ - used_; }
  size_t Buffered() const { return used_; }

 private:
  NetConn& conn_;
  // Not zero-filled: a page of the buffer becomes resident only once frames
  // reach it, so a quiet agent does not hold the whole buffer.
  std::unique_ptr<uint8_t[]> buf_;
  size_t size_;
  size_t used_ = 0;
};

}  // namespace morvia::secure
