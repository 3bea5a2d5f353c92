#include "lib/net/secure/buffered_writer.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "lib/net/secure/net_conn.h"

namespace morvia::secure {
namespace {

// A burst (a collector's backlog) fills the whole buffer; once it is written
// out the pages above the kept megabyte go back, when the release period
// allows, and the bytes still arrive whole.
TEST(BufferedWriter, PagesOfABurstGoBackOnceWrittenOut) {
  constexpr size_t kSize = 8u << 20;
  for (const bool release : {false, true}) {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    NetConn conn{fd::UniqueFd(fds[0])};
    size_t received = 0;
    std::thread reader([&, fd = fds[1]] {
      std::vector<char> b(1 << 16);
      for (ssize_t n; (n = read(fd, b.data(), b.size())) > 0;) received += static_cast<size_t>(n);
      close(fd);
    });
    {
      BufferedWriter w(conn, kSize, release ? BufferedWriter::Clock::duration::zero() : std::chrono::hours(1));
      const std::vector<uint8_t> frame(4096, 0x5a);
      size_t sent = 0;
      while (sent < 6u << 20) {
        auto n = w.Write(io::ByteView(frame.data(), frame.size()));
        ASSERT_TRUE(n.ok());
        ASSERT_EQ(n.value(), frame.size());
        sent += frame.size();
      }
      EXPECT_GE(w.Resident(), 6u << 20);
      ASSERT_TRUE(w.Flush().ok());
      // The kept megabyte plus the pages the buffer shares at its ends.
      if (release)
        EXPECT_LE(w.Resident(), BufferedWriter::kKeepResident + 3 * 4096) << "the burst's pages stayed";
      else
        EXPECT_GE(w.Resident(), 6u << 20) << "released before its period";
      // The buffer still works over the given-back pages.
      ASSERT_TRUE(w.Write(io::ByteView(frame.data(), frame.size())).ok());
      ASSERT_TRUE(w.Flush().ok());
    }
    conn.Shutdown();
    reader.join();
    EXPECT_EQ(received, (6u << 20) + 4096);
  }
}

}  // namespace
}  // namespace morvia::secure
