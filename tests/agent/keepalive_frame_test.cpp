#include "agent/keepalive_frame.h"

#include <gtest/gtest.h>

#include <vector>

#include "lib/io/data_output_x.h"
#include "lib/lang/value/map_value.h"

namespace morvia::agent {
namespace {

using Bytes = std::vector<uint8_t>;

TEST(KeepAliveFrame, OkAndProblemFramesAreExact) {
  const Bytes ok = {0x5B, 0x9B, 0x00, 0x00, 0x00, 0x0D, 0x01, 0x01, 0x06, 0x48,
                    0x65, 0x61, 0x6C, 0x74, 0x68, 0x32, 0x02, 0x4F, 0x4B};
  EXPECT_EQ(EncodeKeepAlive(true), ok);
  Bytes problem = EncodeKeepAlive(false);
  ASSERT_EQ(problem.size(), 24u);
  EXPECT_EQ(problem[5], 0x12);
}

TEST(KeepAliveFrame, OnlyTheExactTextOkIsHealthy) {
  auto body = [](const char* key, const char* text) {
    value::MapValue m;
    m.PutString(key, text);
    io::DataOutputX out;
    m.Write(out);
    return out.TakeBytes();
  };
  auto frameBody = [](const Bytes& frame) { return Bytes(frame.begin() + 6, frame.end()); };
  EXPECT_TRUE(HealthOf(frameBody(EncodeKeepAlive(true))));
  EXPECT_FALSE(HealthOf(frameBody(EncodeKeepAlive(false))));
  EXPECT_FALSE(HealthOf(body("Health", "ok")));
  EXPECT_FALSE(HealthOf(body("health", "OK")));
  EXPECT_FALSE(HealthOf({}));
  EXPECT_FALSE(HealthOf({0x01, 0x01, 0x06, 0x48}));  // cut short
}

}  // namespace
}  // namespace morvia::agent
