/*
 * Reads captured frames in place from a ring of blocks that the kernel and this process share
 * through mmap. Open creates the socket and ring, SetBPF attaches a filter, and Start binds again
 * with ETH_P_ALL so that frames begin to arrive. ZeroCopyReadPacketData then walks the blocks in
 * ring order: it takes a block once the kernel has marked it for user space, hands out its frames
 * one per call, and gives it back on the call after the last one. The read position lives in plain
 * members without a lock, so two threads must not read from one object at once.
 */
#include "util/pcapture/tpacket.h"

#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>


namespace morvia::pcapture {

using result::Error;

result::Result<std::unique_ptr<TPacket>> TPacket::Open(const std::string& iface, RingOptions opt) {
  // An early return below destroys the half-built object: the destructor unmaps the ring only if
  // ring_ was set, and fd_ closes after that.
  std::unique_ptr<TPacket> t(new TPacket());
  t->name_ = iface;
  t->opt_ = opt;
  t->ifindex_ = static_cast<int>(if_nametoindex(iface.c_str()));
  if (t->ifindex_ == 0) return Error::FromErrno("interface " + iface);
  // Protocol 0: nothing is queued before Start binds with ETH_P_ALL.
  t->fd_.Reset(::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0));
  if (!t->fd_) return Error::FromErrno("af_packet socket");
  // The version has to be chosen before the ring is requested, because the kernel interprets the
  // PACKET_RX_RING request according to it.
  int v = TPACKET_V3;
  if (setsockopt(t->fd_.Get(), SOL_PACKET, PACKET_VERSION, &v, sizeof v) != 0)
    return Error::FromErrno("packet version");
  tpacket_req3 req{};
  req.tp_block_size = opt.blockSize;
  req.tp_block_nr = opt.blockCount;
  req.tp_frame_size = opt.frameSize;
  // The kernel rejects the request unless this equals frames per block times blocks. With the
  // defaults: 262144 / 2048 = 128 frames per block, times 8 blocks = 1024.
  req.tp_frame_nr = opt.blockSize / opt.frameSize * opt.blockCount;
  req.tp_retire_blk_tov = opt.blockTimeoutMs;
  if (setsockopt(t->fd_.Get(), SOL_PACKET, PACKET_RX_RING, &req, sizeof req) != 0)
    return Error::FromErrno("packet rx ring");
  t->ringLen_ = static_cast<size_t>(opt.blockSize) * opt.blockCount;
  void* m = mmap(nullptr, t->ringLen_, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_LOCKED, t->fd_.Get(), 0);
  // Locking the pages can fail under the process's memory lock limit, so the mapping is tried
  // again unlocked.
  if (m == MAP_FAILED) m = mmap(nullptr, t->ringLen_, PROT_READ | PROT_WRITE, MAP_SHARED, t->fd_.Get(), 0);
  if (m == MAP_FAILED) return Error::FromErrno("packet ring mmap");
  t->ring_ = static_cast<uint8_t*>(m);
  sockaddr_ll sll{};
  sll.sll_family = AF_PACKET;
  sll.sll_ifindex = t->ifindex_;
  sll.sll_protocol = 0;
  if (bind(t->fd_.Get(), reinterpret_cast<sockaddr*>(&sll), sizeof sll) != 0)
    return Error::FromErrno("bind " + iface);
  return t;
}

TPacket::~TPacket() {
  if (ring_ != nullptr) munmap(ring_, ringLen_);
}

result::Status TPacket::SetBPF(const std::vector<sock_filter>& prog) {
  sock_fprog fp{};
  fp.len = static_cast<unsigned short>(prog.size());
  fp.filter = const_cast<sock_filter*>(prog.data());
  if (setsockopt(fd_.Get(), SOL_SOCKET, SO_ATTACH_FILTER, &fp, sizeof fp) != 0)
    return Error::FromErrno("attach filter");
  return {};
}

result::Status TPacket::Start() {
  sockaddr_ll sll{};
  sll.sll_family = AF_PACKET;
  sll.sll_ifindex = ifindex_;
  sll.sll_protocol = htons(ETH_P_ALL);
  if (bind(fd_.Get(), reinterpret_cast<sockaddr*>(&sll), sizeof sll) != 0)
    return Error::FromErrno("bind " + name_);
  return {};
}

// Reading PACKET_STATISTICS resets the kernel's counters, which is what makes the result a
// difference between calls. A failed read also yields 0.
uint32_t TPacket::Drops() {
  tpacket_stats_v3 st{};
  socklen_t len = sizeof st;
  if (getsockopt(fd_.Get(), SOL_PACKET, PACKET_STATISTICS, &st, &len) != 0) return 0;
  return st.tp_drops;
}

void TPacket::releaseBlock() {
  auto* bd = reinterpret_cast<tpacket_block_desc*>(ring_ + static_cast<size_t>(block_) * opt_.blockSize);
  // The release store keeps earlier reads of the block from moving past the handover. From here on
  // the kernel may overwrite the bytes that earlier frames pointed to.
  __atomic_store_n(&bd->hdr.bh1.block_status, TP_STATUS_KERNEL, __ATOMIC_RELEASE);
  holding_ = false;
  frame_ = nullptr;
  framesLeft_ = 0;
  block_ = (block_ + 1) % opt_.blockCount;
}

TPacket::Read TPacket::ZeroCopyReadPacketData(Frame& out, int wakeFd) {
  for (;;) {
    // The block is released only now, not when its last frame was returned, because the caller's
    // span still pointed into it.
    if (holding_ && framesLeft_ == 0) releaseBlock();
    if (!holding_) {
      auto* bd = reinterpret_cast<tpacket_block_desc*>(ring_ + static_cast<size_t>(block_) * opt_.blockSize);
      // Acquire ordering makes the block's headers and packet bytes visible once its status is.
      // wakeFd is consulted only when this block is not ready yet.
      if ((__atomic_load_n(&bd->hdr.bh1.block_status, __ATOMIC_ACQUIRE) & TP_STATUS_USER) == 0) {
        pollfd p[2] = {{fd_.Get(), POLLIN | POLLERR, 0}, {wakeFd, POLLIN, 0}};
        int n = poll(p, wakeFd >= 0 ? 2 : 1, static_cast<int>(opt_.pollTimeout.count()));
        if (n < 0) return errno == EINTR ? Read::kTimeout : Read::kError;
        if (n == 0) return Read::kTimeout;
        if (wakeFd >= 0 && (p[1].revents & POLLIN)) return Read::kWoken;
        if (p[0].revents & POLLERR) {
          // A pending socket error (the interface went down): clear it.
          int err = 0;
          socklen_t len = sizeof err;
          getsockopt(fd_.Get(), SOL_SOCKET, SO_ERROR, &err, &len);
          return Read::kError;
        }
        continue;
      }
      holding_ = true;
      framesLeft_ = bd->hdr.bh1.num_pkts;
      frame_ = reinterpret_cast<uint8_t*>(bd) + bd->hdr.bh1.offset_to_first_pkt;
      // A block without frames goes back to the top of the loop, which releases it and moves to
      // the next.
      if (framesLeft_ == 0) continue;
    }
    auto* h = reinterpret_cast<tpacket3_hdr*>(frame_);
    const uint8_t* blockEnd = ring_ + (static_cast<size_t>(block_) + 1) * opt_.blockSize;
    const uint8_t* data = frame_ + h->tp_mac;
    size_t len = h->tp_snaplen;
    // Keeps the span inside the block: with 100 bytes left and a length of 300, 100 are handed
    // out.
    if (data + len > blockEnd) len = data < blockEnd ? static_cast<size_t>(blockEnd - data) : 0;
    out.data = std::span<const uint8_t>(data, len);
    out.wireLen = h->tp_len;
    if (h->tp_sec == 0 && h->tp_nsec == 0) {
      out.time = std::chrono::system_clock::now();
    } else {
      out.time = std::chrono::system_clock::time_point(
          std::chrono::duration_cast<std::chrono::system_clock::duration>(
              std::chrono::seconds(h->tp_sec) + std::chrono::nanoseconds(h->tp_nsec)));
    }
    --framesLeft_;
    // The offset is relative to the current frame header and is followed only while another frame
    // remains.
    if (framesLeft_ > 0) frame_ += h->tp_next_offset;
    return Read::kFrame;
  }
}

}  // namespace morvia::pcapture
