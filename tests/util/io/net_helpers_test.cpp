/*
 * Checks the length-prefixed reader and the writer with a time limit over a connected pair of Unix
 * stream sockets. Tests write into end a and read from end b, and close one end where the loss of
 * the peer matters.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

#include "util/io/net_read_helper.h"
#include "util/io/net_write_helper.h"

namespace morvia::util::io {
namespace {

using namespace std::chrono_literals;

struct Pair {
  fd::UniqueFd a, b;
  Pair() {
    int sv[2];
    // EXPECT and not ASSERT, since the fatal form returns from the function and cannot be used in
    // a constructor.
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    a.Reset(sv[0]);
    b.Reset(sv[1]);
  }
};

TEST(NetHelpers, FramesSurviveSplitWrites) {
  Pair p;
  // A big-endian short, 0x5B9B = 91 * 256 + 155 = 23451, then a four-byte length of 3 and the
  // body.
  const Bytes frame = {0x5B, 0x9B, 0x00, 0x00, 0x00, 0x03, 'a', 'b', 'c'};
  std::thread writer([&] {
    for (uint8_t byte : frame) {  // one byte per write: the reader must assemble them
      ASSERT_EQ(::write(p.a.Get(), &byte, 1), 1);
      std::this_thread::sleep_for(1ms);
    }
  });
  NetReadHelper in(p.b.Get());
  EXPECT_EQ(*in.ReadShort(), 23451);
  EXPECT_EQ(*in.ReadIntBytesLimit(2048), (Bytes{'a', 'b', 'c'}));
  writer.join();
}

TEST(NetHelpers, LimitsAndEndOfStream) {
  struct Case {
    Bytes wire;
    int32_t max;
    bool ok;
    const char* error;
  } cases[] = {
      {{0, 0, 0x08, 0x00}, 2048, true, ""},                                     // exactly the limit
      {{0, 0, 0x08, 0x01}, 2048, false, "ReadIntBytesLimit max reached 2049"},  // one over
      {{0xFF, 0xFF, 0xFF, 0xFF}, 2048, false, "ReadIntBytesLimit max reached -1"},
      {{0, 0, 0, 5, 1, 2}, 2048, false, "EOF"},  // short body, then the peer closes
  };
  for (const auto& c : cases) {
    Pair p;
    Bytes wire = c.wire;
    if (c.ok) wire.resize(wire.size() + 2048, 7);
    ASSERT_EQ(::write(p.a.Get(), wire.data(), wire.size()), static_cast<ssize_t>(wire.size()));
    // Closing the writing end makes the body that promises 5 bytes and brings 2 end in EOF. With
    // the end open, the reader would wait for more.
    p.a.Reset();
    auto r = NetReadHelper(p.b.Get()).ReadIntBytesLimit(c.max);
    EXPECT_EQ(r.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(r->size(), 2048u);
    } else {
      EXPECT_EQ(r.error().message, c.error);
    }
  }
}

TEST(NetHelpers, RefusesHugeReads) {
  Pair p;
  // One byte over 20 MiB. Nothing was sent and the peer is still open, so the refusal has to come
  // before any read.
  auto r = NetReadHelper(p.b.Get()).ReadBytes(20971521);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "ILLEGAL MEMORY SIZE REQUEST 20971521");
}

TEST(NetHelpers, WriteTimesOutAndClosesWhenPeerStopsReading) {
  Pair p;
  int small = 4096;
  ::setsockopt(p.a.Get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  // 4 MiB is far more than the shrunken send buffer takes, and nobody reads from b, so the write
  // must stall.
  Bytes big(4 << 20, 1);
  NetWriteHelper out(p.a);
  auto st = out.WriteBytes(big, 200ms);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().code, ETIMEDOUT);
  EXPECT_FALSE(p.a.Valid());
  EXPECT_FALSE(out.WriteBytes(big, 200ms));  // closed stays closed
}

TEST(NetHelpers, WriteToClosedPeerFailsWithoutSignal) {
  Pair p;
  p.b.Reset();
  Bytes data(16, 1);
  // Writing to a closed peer raises SIGPIPE by default, which would end the test process. Getting
  // EPIPE back shows the signal was held off.
  auto st = NetWriteHelper(p.a).WriteBytes(data, 1s);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().code, EPIPE);
}

}  // namespace
}  // namespace morvia::util::io
