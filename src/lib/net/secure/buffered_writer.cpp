/*
 * Gathers bytes in a fixed buffer and passes them to the connection on Flush, or directly when a
 * large write meets an empty buffer. After a successful flush it may return the buffer's upper
 * pages to the kernel. No lock guards this state, so callers must serialise their calls.
 */
#include "lib/net/secure/buffered_writer.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

namespace morvia::secure {

namespace {

size_t pageSize() {
  static const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return page;
}

}  // namespace

BufferedWriter::BufferedWriter(NetConn& conn, size_t size, Clock::duration releaseEvery)
    : conn_(conn), buf_(new uint8_t[size]), size_(size), releaseEvery_(releaseEvery), lastRelease_(Clock::now()) {}

result::Result<size_t> BufferedWriter::Write(io::ByteView bytes) {
  // Only an empty buffer may be bypassed, or these bytes would overtake earlier ones. Otherwise a
  // short count, 0 when full, means the caller must flush and offer the rest.
  if (used_ == 0 && bytes.size() >= size_) {
    result::Status st = conn_.WriteAll(bytes);
    if (!st.ok()) return st.error();
    return bytes.size();
  }
  const size_t n = std::min(bytes.size(), Available());
  if (n > 0) std::memcpy(buf_.get() + used_, bytes.data(), n);
  used_ += n;
  touched_ = std::max(touched_, used_);
  return n;
}

result::Status BufferedWriter::Flush() {
  if (used_ == 0) return result::Status::Ok();
  result::Status st = conn_.WriteAll(io::ByteView(buf_.get(), used_));
  if (st.ok()) {
    used_ = 0;
    releaseBurst();
  }
  return st;
}

void BufferedWriter::releaseBurst() {
  if (touched_ <= kKeepResident) return;
  const Clock::time_point now = Clock::now();
  if (now - lastRelease_ < releaseEvery_) return;
  // Whole pages inside the buffer only: the allocator's own bytes around it
  // stay untouched. The pages read as zeros when frames reach them again.
  const size_t page = pageSize();
  const auto base = reinterpret_cast<uintptr_t>(buf_.get());
  // The start rounds up and the end down. With 4096-byte pages, base 0x1010 and touched_ 0x30000,
  // the range is 0x12000 to 0x31000.
  const uintptr_t from = (base + kKeepResident + page - 1) & ~(page - 1);
  const uintptr_t to = (base + touched_) & ~(page - 1);
  if (to > from) madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
  touched_ = kKeepResident;
  lastRelease_ = now;
}

size_t BufferedWriter::Resident() const {
  const size_t page = pageSize();
  const auto base = reinterpret_cast<uintptr_t>(buf_.get());
  const uintptr_t from = base & ~(page - 1);
  // mincore needs a page-aligned start, so the length grows by the bytes before the buffer.
  const size_t len = base + size_ - from;
  std::vector<unsigned char> in((len + page - 1) / page);
  if (mincore(reinterpret_cast<void*>(from), len, in.data()) != 0) return 0;
  size_t n = 0;
  for (unsigned char v : in) n += v & 1;
  return n * page;
}

}  // namespace morvia::secure
