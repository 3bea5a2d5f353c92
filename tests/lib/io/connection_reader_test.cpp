/*
 * Runs DataInputX over a real TCP connection to check what in-memory sources cannot show: data
 * arriving in pieces, a peer that closes, a read that times out and lengths that exceed a limit.
 * Each test opens its own loopback pair, writes raw bytes at the server end and reads at the
 * client end through FdConnection. Where the writing must overlap the reading, it runs in a thread
 * that is joined before the pair closes.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <utility>

#include "lib/io/data_input_x.h"
#include "lib/io/data_output_x.h"
#include "lib/io/fd_connection.h"
#include "lib/io/read_error.h"

namespace morvia::io {
namespace {

// Sole owner of a descriptor, with -1 meaning none. The declared move operations remove the copy
// ones, so two objects cannot close the same number.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    // Without this check a self-move would close the descriptor and then store -1.
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// A connected TCP pair on loopback.
struct LoopbackPair {
  Fd client, server;
  // The zeroed address asks for port 0, so the kernel picks a free port and getsockname reads it
  // back for connect. The connection completes in the listen backlog, which lets one thread
  // connect first and accept afterwards. The listener closes on return; the accepted pair stays
  // open.
  LoopbackPair() {
    Fd listener(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(listener.get(), 1), 0);
    EXPECT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
    client = Fd(::socket(AF_INET, SOCK_STREAM, 0));
    EXPECT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    server = Fd(::accept(listener.get(), nullptr, nullptr));
  }
};

// Loops because write may take only part of the data. A failed assertion returns from this helper
// alone, and the calling test goes on.
void writeAll(int fd, const Bytes& b) {
  size_t off = 0;
  while (off < b.size()) {
    const ssize_t w = ::write(fd, b.data() + off, b.size() - off);
    ASSERT_GT(w, 0);
    off += static_cast<size_t>(w);
  }
}

TEST(test_lib_io_connection, ReadsFrameArrivingInPieces) {
  LoopbackPair p;
  DataOutputX body;
  body.WriteText("hello").WriteDecimal(123456789);
  // Comes last because it wraps what is already written: 22 header bytes plus 11 of body make 33,
  // sent as six pieces of 5 and one of 3. ReadLong covers bytes 2 to 9 and so spans two pieces.
  body.WriteSecureHeader(1, 2, 77, 9, 3);
  const Bytes frame = body.ToByteArray();

  std::thread writer([&] {
    for (size_t i = 0; i < frame.size(); i += 5) {
      writeAll(p.server.get(), Bytes(frame.begin() + i, frame.begin() + std::min(frame.size(), i + 5)));
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  FdConnection conn(p.client.get());
  DataInputX in(conn);
  EXPECT_EQ(in.ReadByte(), 1);
  EXPECT_EQ(in.ReadByte(), 2);
  EXPECT_EQ(in.ReadLong(), 77);
  EXPECT_EQ(in.ReadInt(), 9);
  EXPECT_EQ(in.ReadInt(), 3);
  DataInputX payload(in.ReadIntBytesLimit(8388608));
  EXPECT_EQ(payload.ReadText(), "hello");
  EXPECT_EQ(payload.ReadDecimal(), 123456789);
  writer.join();
}

TEST(test_lib_io_connection, ClosedPeerReportsMissingBytes) {
  LoopbackPair p;
  writeAll(p.server.get(), Bytes{1, 2, 3});
  p.server.reset();
  FdConnection conn(p.client.get());
  DataInputX in(conn);
  try {
    in.ReadLong();
    FAIL() << "read past a closed peer";
  } catch (const ReadError& e) {
    // Eight bytes were wanted and three arrived before the close, so left is 5; elapsed counts
    // bytes received, not time.
    EXPECT_STREQ(e.what(), "MV003 Read Error size=8, left=5, elapsed=3, err=EOF,");
  }
}

TEST(test_lib_io_connection, ReadDeadlineEndsBlockedRead) {
  LoopbackPair p;
  // 50,000 microseconds, a 50 ms limit on each blocking receive.
  timeval tv{0, 50 * 1000};
  ASSERT_EQ(::setsockopt(p.client.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv), 0);
  FdConnection conn(p.client.get());
  DataInputX in(conn);
  try {
    in.ReadInt();
    FAIL() << "read without data returned";
  } catch (const ReadError& e) {
    EXPECT_STREQ(e.what(), "MV003 Read Error size=4, left=4, elapsed=0, err=i/o timeout,");
  }
}

TEST(test_lib_io_connection, LengthOverFrameLimitIsRefusedBeforeReading) {
  LoopbackPair p;
  // Declares 0x10000000 bytes, 268435456, and sends none while the peer stays open. A reader that
  // went for the body first would block here instead of throwing.
  writeAll(p.server.get(), Bytes{0x10, 0, 0, 0});
  FdConnection conn(p.client.get());
  DataInputX in(conn);
  EXPECT_THROW(in.ReadIntBytes(), ReadError);
}

// A caller's own limit above the default one holds: a 9 MiB payload read
// with a 16 MiB limit arrives whole.
TEST(test_lib_io_connection, CallersLimitAboveTheDefaultIsHonoured) {
  LoopbackPair p;
  const int32_t n = 9 << 20;
  // Needs its own thread: the payload can exceed the socket buffers, and write would then block
  // until the main thread reads.
  std::thread writer([&] {
    DataOutputX out;
    out.WriteInt(n);
    writeAll(p.server.get(), out.ToByteArray());
    writeAll(p.server.get(), Bytes(static_cast<size_t>(n), 7));
  });
  FdConnection conn(p.client.get());
  DataInputX in(conn);
  EXPECT_EQ(in.ReadIntBytesLimit(16 << 20).size(), static_cast<size_t>(n));
  writer.join();
}

}  // namespace
}  // namespace morvia::io
