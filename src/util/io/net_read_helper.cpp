/*
 * Builds its integer and length-prefixed reads on one loop that calls recv until the requested
 * count has arrived. Bytes consumed before a failure are not handed back, so a failed read loses
 * the position in the stream.
 */
#include "util/io/net_read_helper.h"

#include <sys/socket.h>

#include <cerrno>
#include <string>

namespace morvia::util::io {

using result::Error;
using result::Result;

Result<Bytes> NetReadHelper::ReadBytes(int64_t n) {
  // The bound is checked before the buffer is allocated, so a bad length costs no memory.
  if (n < 0 || n > kMaxReadBytes) return Error{"ILLEGAL MEMORY SIZE REQUEST " + std::to_string(n)};
  Bytes buf(static_cast<size_t>(n));
  size_t got = 0;
  while (got < buf.size()) {
    ssize_t r = ::recv(fd_, buf.data() + got, buf.size() - got, 0);
    if (r > 0) {
      got += static_cast<size_t>(r);
    } else if (r == 0) {
      return Error{"EOF"};
    } else if (errno != EINTR) {
      return Error::FromErrno("read");
    }
  }
  return buf;
}

Result<int16_t> NetReadHelper::ReadShort() {
  auto b = ReadBytes(2);
  if (!b) return b.error();
  return static_cast<int16_t>((uint16_t{(*b)[0]} << 8) | (*b)[1]);
}

Result<int32_t> NetReadHelper::ReadInt() {
  auto b = ReadBytes(4);
  if (!b) return b.error();
  const Bytes& v = *b;
  // Each byte is widened to unsigned before its shift, so a high first byte cannot overflow a
  // signed int: 00 00 01 02 gives 258.
  return static_cast<int32_t>((uint32_t{v[0]} << 24) | (uint32_t{v[1]} << 16) | (uint32_t{v[2]} << 8) | v[3]);
}

Result<Bytes> NetReadHelper::ReadIntBytesLimit(int32_t max) {
  auto len = ReadInt();
  if (!len) return len.error();
  if (*len < 0 || *len > max) return Error{"ReadIntBytesLimit max reached " + std::to_string(*len)};
  return ReadBytes(*len);
}

}  // namespace morvia::util::io
