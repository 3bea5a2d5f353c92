/*
 * Checks the throttle table on its own, without a logger, plus the helpers that turn a level name
 * into a number and pick the date out of a log file name. The tests pass the time in as an
 * argument, so no clock is involved.
 */
#include "lib/logger/logfile/throttle.h"

#include <gtest/gtest.h>

#include <string>

#include "lib/logger/logfile/file_logger_config.h"
#include "lib/logger/logfile/old_files.h"

namespace morvia::logfile {
namespace {

TEST(ThrottleTest, OncePerIntervalPerKey) {
  Throttle t;
  // Times are in milliseconds and the interval in seconds: 1000000 + 10 * 1000 = 1010000 is the
  // first time that passes again.
  EXPECT_TRUE(t.Pass("k", 1000000, 10));
  EXPECT_FALSE(t.Pass("k", 1003000, 10));
  EXPECT_FALSE(t.Pass("k", 1009999, 10));
  EXPECT_TRUE(t.Pass("k", 1010000, 10));
  EXPECT_TRUE(t.Pass("other", 1010000, 10));
  EXPECT_TRUE(t.Pass("k", 1010001, 0));  // 0 or less: no throttling
  EXPECT_TRUE(t.Pass("k", 1010001, -1));
}

TEST(ThrottleTest, BoundedTableDropsTheKeyWrittenLongestAgo) {
  Throttle t;
  const int64_t now = 5000000;
  for (int i = 0; i < Throttle::kMaxKeys; ++i) ASSERT_TRUE(t.Pass("key" + std::to_string(i), now, 10));
  // key0 is written again later, so key1 is now the oldest.
  EXPECT_TRUE(t.Pass("key0", now + 20000, 10));
  EXPECT_TRUE(t.Pass("new", now + 20000, 10));
  EXPECT_EQ(t.Size(), static_cast<size_t>(Throttle::kMaxKeys));
  EXPECT_TRUE(t.Pass("key1", now + 20001, 10)) << "dropped key counts as never written";
  // This key and "new" were written 1 ms earlier, so being refused shows that they are still in
  // the table.
  EXPECT_FALSE(t.Pass("key0", now + 20001, 10));
  EXPECT_FALSE(t.Pass("new", now + 20001, 10));
}

// An empty or unknown name falls back to 2, the same value as warn.
TEST(LogLevelTest, ByNameCaseInsensitive) {
  const std::pair<const char*, int> cases[] = {{"error", 3}, {"ERROR", 3}, {"Warn", 2}, {"info", 1},
                                               {"DeBuG", 0}, {"", 2},      {"trace", 2}};
  for (const auto& [name, level] : cases) EXPECT_EQ(LogLevel(name), level) << name;
}

// The date must be exactly eight characters between the last dash and .log. The id must be
// followed by a dash, so NPM-AGENT-WORKERS is not taken for NPM-AGENT-WORKER.
TEST(DatePartTest, OnlyDatedFilesOfTheId) {
  const std::pair<const char*, const char*> cases[] = {
      {"NPM-AGENT-WORKER-npm-20250301.log", "20250301"},
      {"NPM-AGENT-WORKER-x-y-20250301.log", "20250301"},
      {"NPM-AGENT-WORKER-npm-202503.log", nullptr},
      {"NPM-AGENT-WORKER-npm-2025030100.log", nullptr},
      {"NPM-AGENT-WORKER-npm.log", nullptr},
      {"NPM-AGENT-WORKER", nullptr},
      {"NPM-AGENT-WORKERS-npm-20250301.log", nullptr},
      {"NPM-AGENT-SUPERVISOR-npm-20250301.log", nullptr},
      {"NPM-AGENT-WORKER-npm-20250301.log-1", nullptr},
  };
  for (const auto& [name, want] : cases) {
    auto got = DatePart(name, "NPM-AGENT-WORKER");
    if (want == nullptr) {
      EXPECT_FALSE(got.has_value()) << name;
    } else {
      EXPECT_EQ(got.value_or("none"), want) << name;
    }
  }
}

}  // namespace
}  // namespace morvia::logfile
