/*
 * Checks how kernel log records become text lines and how a relay follows the ring that holds
 * them. Record builds the records for both tests; the first formats them directly, the second
 * stores them in real kernel maps, so it needs the right to load BPF objects. There the test plays
 * the kernel's part: it fills slots, then moves the index, and each Pass logs what lies between
 * the relay's position and that index.
 */
#include "bpf/log_relay.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "common/support/local_collector.h"

namespace morvia::bpf {
namespace {

using testsupport::CaptureLogger;

logMessage Record(const char* func, uint16_t line, uint64_t pid, const char* msg, const char* arg) {
  auto r = Zeroed<logMessage>();
  // Copies no terminator: a shorter name ends at the zeroed bytes, a 32-byte one fills the field.
  std::memcpy(r.func, func, std::min(std::strlen(func), sizeof r.func));
  r.line = line;
  r.pid = pid;
  std::strncpy(r.message, msg, sizeof r.message - 1);
  if (arg) {
    std::strncpy(r.arg, arg, sizeof r.arg - 1);
    // A mark rather than a length here: with 1, all four characters of "1234" are still expected
    // in the text.
    r.argLen = 1;
  }
  return r;
}

TEST(LogRelay, LineFormats) {
  LogLine a = formatLog(Record("kprobe__tcp_connect", 574, 1234, "probe start", "1234"));
  EXPECT_EQ(a.text, "[kprobe__tcp_connect][574][1234]probe start - 1234");
  EXPECT_EQ(a.id, "574-kprobe__tcp_connect-1234");
  LogLine b = formatLog(Record("setSessionInfo", 229, 88, "Set PID fail", nullptr));
  EXPECT_EQ(b.text, "[setSessionInfo][229][88]Set PID fail");
  // A function name filling all 32 bytes has no terminator.
  LogLine c = formatLog(Record("abcdefghijklmnopqrstuvwxyz012345", 1, 2, "m", nullptr));
  EXPECT_EQ(c.text, "[abcdefghijklmnopqrstuvwxyz012345][1][2]m");
}

TEST(LogRelay, ReadsTheRingUpToTheKernelIndexAcrossTheWrap) {
  auto o = BpfObjects::Open("");
  ASSERT_TRUE(o);
  ASSERT_TRUE((*o)->Load());
  Map index = (*o)->GetMap("logMapIndex"), ring = (*o)->GetMap("logMap");
  ASSERT_EQ(ring.MaxEntries(), 2048u);
  const uint32_t zero = 0;
  for (uint32_t i = 0; i < 3; ++i)
    ASSERT_TRUE(ring.Update(i, Record("f", static_cast<uint16_t>(i), 7, "first", nullptr)));
  // The index is one past the last written slot, so 3 means slots 0 to 2 are ready.
  ASSERT_TRUE(index.Update(zero, uint32_t{3}));

  LogRelay relay(index, ring);
  CaptureLogger lg;
  ASSERT_TRUE(relay.Pass(lg));
  EXPECT_EQ(lg.Lines(), (std::vector<std::string>{"0-f-7 [f][0][7]first", "1-f-7 [f][1][7]first",
                                                  "2-f-7 [f][2][7]first"}));
  ASSERT_TRUE(relay.Pass(lg));  // nothing new
  EXPECT_EQ(lg.Lines().size(), 3u);

  // Move to the end of the ring, then let the kernel wrap.
  ASSERT_TRUE(index.Update(zero, uint32_t{2046}));
  ASSERT_TRUE(relay.Pass(lg));
  EXPECT_EQ(relay.Position(), 2046u);
  // A fresh logger keeps lines from the jump over slots 3 to 2045 out of the comparison.
  CaptureLogger wrapped;
  for (uint32_t slot : {2046u, 2047u, 0u})
    ASSERT_TRUE(ring.Update(slot, Record("w", static_cast<uint16_t>(slot), 9, "wrap", "5")));
  // The index is now below the position: from 2046 the pass must read 2046, 2047 and 0, then stop
  // before 1.
  ASSERT_TRUE(index.Update(zero, uint32_t{1}));
  ASSERT_TRUE(relay.Pass(wrapped));
  EXPECT_EQ(wrapped.Lines(),
            (std::vector<std::string>{"2046-w-9 [w][2046][9]wrap - 5", "2047-w-9 [w][2047][9]wrap - 5",
                                      "0-w-9 [w][0][9]wrap - 5"}));
  EXPECT_EQ(relay.Position(), 1u);

  // An index that cannot be read ends the relay.
  LogRelay broken(Map{}, ring);
  EXPECT_FALSE(broken.Pass(wrapped));
}

}  // namespace
}  // namespace morvia::bpf
