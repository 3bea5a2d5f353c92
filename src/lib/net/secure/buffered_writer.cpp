#include "lib/net/secure/buffered_writer.h"

#include <algorithm>
#include <cstring>

namespace morvia::secure {

BufferedWriter::BufferedWriter(NetConn& conn, size_t size)
    : conn_(conn), buf_(new uint8_t[size]), size_(size) {}

result::Result<size_t> BufferedWriter::Write(io::ByteView bytes) {
  if (used_ == 0 && bytes.size() >= size_) {
    result::Status st = conn_.WriteAll(bytes);
    if (!st.ok()) return st.error();
    return bytes.size();
  }
  const size_t n = std::min(bytes.size(), Available());
  if (n > 0) std::memcpy(buf_.get() + used_, bytes.data(), n);
  used_ += n;
  return n;
}

result::Status BufferedWriter::Flush() {
  if (used_ == 0) return result::Status::Ok();
  result::Status st = conn_.WriteAll(io::ByteView(buf_.get(), used_));
  if (st.ok()) used_ = 0;
  return st;
}

}  // namespace morvia::secure
