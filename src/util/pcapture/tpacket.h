// An AF_PACKET receive ring (TPACKET_V3) on one interface. Frames are read
// in place: the bytes handed out stay valid until the next read.
#pragma once

#include <linux/filter.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "lib/util/fd/unique_fd.h"
#include "lib/util/result/result.h"

namespace morvia::pcapture {

struct RingOptions {
  uint32_t blockSize = 1 << 18;
  uint32_t blockCount = 8;
  uint32_t frameSize = 2048;
  // A block is handed over when full or when this much time has passed.
  uint32_t blockTimeoutMs = 2;
  std::chrono::milliseconds pollTimeout{1000};
};

struct Frame {
  std::span<const uint8_t> data;  // cut at the filter's snapshot length
  std::chrono::system_clock::time_point time;
  uint32_t wireLen = 0;
};

class TPacket {
 public:
  enum class Read { kFrame, kTimeout, kWoken, kError };

  // The ring is set up but receives nothing until Start, so that a filter
  // attached in between sees every frame.
  static result::Result<std::unique_ptr<TPacket>> Open(const std::string& iface, RingOptions opt = {});
  ~TPacket();
  TPacket(const TPacket&) = delete;
  TPacket& operator=(const TPacket&) = delete;

  result::Status SetBPF(const std::vector<sock_filter>& prog);
  result::Status Start();

  // The next frame, waiting at most the poll timeout; kWoken when `wakeFd`
  // (an eventfd, or -1) became readable first.
  Read ZeroCopyReadPacketData(Frame& out, int wakeFd);

  // Frames the kernel dropped since the last call (ring full).
  uint32_t Drops();
  const std::string& Name() const { return name_; }

 private:
  TPacket() = default;
  void releaseBlock();

  std::string name_;
  int ifindex_ = 0;
  fd::UniqueFd fd_;
  RingOptions opt_;
  uint8_t* ring_ = nullptr;
  size_t ringLen_ = 0;
  uint32_t block_ = 0;        // block being read or waited for
  uint8_t* frame_ = nullptr;  // next frame in the current block
  uint32_t framesLeft_ = 0;   // frames after frame_ in the current block
  bool holding_ = false;      // the current block belongs to us
};

}  // namespace morvia::pcapture
