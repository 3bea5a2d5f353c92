/*
 * Checks what the file logger puts in its file: entry layout, level filtering, throttling of
 * repeats, copies to standard output, and whole entries under concurrent writers. The tests call
 * the logger, move the hand-held clock, and read the file back through the fixture's Body, which
 * strips the date-time prefixes and the opening header. Throttling follows that clock, so an
 * Advance between two calls decides whether the second is written. Println and the level calls
 * without a format add a line break of their own, hence the extra blank or colour-reset line after
 * them in the expected lists.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "log_fixture.h"

namespace morvia::logfile {
namespace {

using Strings = std::vector<std::string>;

class FileLoggerTest : public LogFixture {};

// Println and Printf with the same id share one throttle slot, so the Printf at 3 s is dropped
// because of the earlier Println. A dropped call leaves nothing in the file, not even a blank
// line.
TEST_F(FileLoggerTest, PrintlnAndPrintfFormsAndThrottleById) {
  auto log = Make();
  log->Println("superviseRun", "Worker Start");
  clock_->Advance(3000);
  log->Println("superviseRun", "dropped: 3 s after the first");
  log->Printf("superviseRun", "dropped too: %d", 1);
  log->Println("tagRuleFileCheck", "other ids pass", 42);
  clock_->Advance(8000);  // 11 s after the first
  log->Printf("superviseRun", "pid=%d %v", 77, "again");
  EXPECT_EQ(Body(FileOf("20250301")), (Strings{
                                          "[superviseRun] [superviseRun] Worker Start",
                                          "",
                                          "[tagRuleFileCheck] [tagRuleFileCheck] other ids pass 42",
                                          "",
                                          "[superviseRun] [superviseRun] pid=77 again",
                                      }));
}

// The key comes from the finished text, not from the format string: both "MV10001 abc" entries
// reduce to "MV10001 ab", while "code 7" and "code 8" stay distinct.
TEST_F(FileLoggerTest, ErrorsAreThrottledByTheirFirstTenCharacters) {
  auto log = Make();
  log->Error("MV10001 abc", "first");
  log->Error("MV10001 abc", "second, differs later");
  log->Error("MV10002", "x");
  log->Errorf("code %d", 7);
  log->Errorf("code %d", 8);  // differs within the first 10 characters
  // Exactly one interval has passed since the first write and the entry is accepted, so the limit
  // itself counts as elapsed.
  clock_->Advance(10000);
  log->Error("MV10001 abc", "third, 10 s later");
  EXPECT_EQ(Body(FileOf("20250301")), (Strings{
                                          "\033[31m[Error] MV10001 abc first",
                                          "\033[0m",
                                          "\033[31m[Error] MV10002 x",
                                          "\033[0m",
                                          "\033[31m[Error] code 7\033[0m",
                                          "\033[31m[Error] code 8\033[0m",
                                          "\033[31m[Error] MV10001 abc third, 10 s later",
                                          "\033[0m",
                                      }));
}

TEST_F(FileLoggerTest, LevelsDecideWhatIsWritten) {
  auto log = Make();
  // The clock stands still within one round, so the texts have to differ in their first ten
  // characters, as "L2 warn" and "L2 warnf" do.
  auto all = [&](const std::string& tag) {
    clock_->Advance(60000);  // past every throttle
    log->Debug(tag, "debug");
    log->Debugf("%s debugf", tag);
    log->Info(tag, "info");
    log->Infof("%s infof", tag);
    log->Infoln(tag, "infoln");
    log->Warn(tag, "warn");
    log->Warnf("%s warnf", tag);
    log->Error(tag, "error");
    log->Errorf("%s errorf", tag);
    // These two are throttled by id, so each gets its own prefix; with a shared id the Println
    // would be dropped.
    log->Printf("p" + tag, "%s printf", tag);
    log->Println("l" + tag, "println");
  };
  all("L2");  // the default level
  log->SetLevel(3);
  all("L3");
  log->SetLevel(0);
  all("L0");
  EXPECT_EQ(Body(FileOf("20250301")), (Strings{
                                          "[Warn]  L2 warn",
                                          "",
                                          "[Warn]  L2 warnf",
                                          "\033[31m[Error] L2 error",
                                          "\033[0m",
                                          "\033[31m[Error] L2 errorf\033[0m",
                                          "[pL2] [pL2] L2 printf",
                                          "[lL2] [lL2] println",
                                          "",
                                          // level 3: errors and the id-keyed entries only
                                          "\033[31m[Error] L3 error",
                                          "\033[0m",
                                          "\033[31m[Error] L3 errorf\033[0m",
                                          "[pL3] [pL3] L3 printf",
                                          "[lL3] [lL3] println",
                                          "",
                                          // level 0: everything
                                          "[Debug]  L0 debug",
                                          "",
                                          "[Debug]  L0 debugf",
                                          "[Info]  L0 info",
                                          "",
                                          "[Info]  L0 infof",
                                          "[Info]  L0 infoln",
                                          "",
                                          "[Warn]  L0 warn",
                                          "",
                                          "[Warn]  L0 warnf",
                                          "\033[31m[Error] L0 error",
                                          "\033[0m",
                                          "\033[31m[Error] L0 errorf\033[0m",
                                          "[pL0] [pL0] L0 printf",
                                          "[lL0] [lL0] println",
                                          "",
                                      }));
}

// The clock does not move here. The second Warn shares "warning 12" with the first and is dropped,
// and Infof shares "info 12345" with Info, so the plain and the format variant use the same key.
TEST_F(FileLoggerTest, DebugIsNeverThrottledAndWarnInfoAre) {
  auto log = Make();
  log->SetLevel(0);
  log->Debug("same text");
  log->Debug("same text");
  log->Warn("warning 1234 a");
  log->Warn("warning 1234 b");
  log->Info("info 12345 a");
  log->Infof("info 12345 b");
  EXPECT_EQ(Body(FileOf("20250301")), (Strings{"[Debug]  same text", "", "[Debug]  same text", "",
                                               "[Warn]  warning 1234 a", "", "[Info]  info 12345 a", ""}));
}

TEST_F(FileLoggerTest, ZeroCacheIntervalDisablesThrottling) {
  auto log = Make({[](FileLoggerOptions& o) { o.conf.cache_interval = 0; }});
  log->Println("keepalive", 1);
  log->Println("keepalive", 2);
  log->Error("same error");
  log->Error("same error");
  // Each of the four calls leaves two lines: text and blank line for Println, text and colour
  // reset for Error, so 4 * 2 = 8.
  EXPECT_EQ(Body(FileOf("20250301")).size(), 8u);
}

TEST_F(FileLoggerTest, IsStdoutCopiesPrintlnWithoutPrefix) {
  auto log = Make({[](FileLoggerOptions& o) { o.conf.is_stdout = true; }});
  testing::internal::CaptureStdout();
  log->Println("Main - Run Mode", "foreground");
  log->Error("not copied");
  std::string out = testing::internal::GetCapturedStdout();
  // The second line break is Println's own; the file line checked below differs only in its
  // date-time prefix.
  EXPECT_EQ(out, "[Main - Run Mode] [Main - Run Mode] foreground\n\n");
  EXPECT_EQ(Body(FileOf("20250301"))[0], "[Main - Run Mode] [Main - Run Mode] foreground");
}

// Writers on many threads while the maintenance switches files under them:
// every line must be whole, every entry must land in exactly one file.
TEST_F(FileLoggerTest, ConcurrentWritersNeverInterleaveOrLoseEntries) {
  auto log = Make({[](FileLoggerOptions& o) {
    o.conf.cache_interval = 0;
    // The clock jumps a day per round, so with a retention limit older files could be deleted and
    // their entries would look lost.
    o.conf.keep_days = 0;  // keep every file of the run
  }});
  constexpr int kThreads = 6;
  constexpr int kEach = 400;
  const std::string payload(1500, 'x');  // several entries exceed a pipe buffer together
  std::atomic<bool> done{false};
  // Each pass reaches a new date, so the round has to open another file while the writers are in
  // the middle of their calls.
  std::thread switcher([&] {
    while (!done.load()) {
      clock_->Advance(kDay);
      log->RunMaintenance();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    // t is copied because the loop changes it while the thread runs; everything else is shared by
    // reference and outlives the threads.
    writers.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i)
        log->Println("t" + std::to_string(t) + "-" + std::to_string(i), payload);
    });
  }
  // The writers finish first, then the flag ends the switcher's loop; joining the switcher before
  // setting done would wait forever. The files are read after both joins, so no entry is half
  // written at that point.
  for (auto& w : writers) w.join();
  done = true;
  switcher.join();

  std::set<std::string> seen;
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(Logs())) {
    ++files;
    auto lines = Lines(Read(entry.path()));
    for (size_t k = 0; k < lines.size(); ++k) {
      const std::string& line = lines[k];
      if (line.empty() || line.rfind("## OPEN LOG FILE  npm  ", 0) == 0) continue;
      auto close = line.find("] ");
      ASSERT_NE(close, std::string::npos) << line;
      // For "[t2-17] [t2-17] xxx", close is 6 and the id is the 5 characters from index 1.
      std::string id = line.substr(1, close - 1);
      ASSERT_EQ(line, "[" + id + "] [" + id + "] " + payload);
      // Ids are unique per thread and iteration, so a failed insert means a duplicate, and a set
      // smaller than 6 * 400 = 2400 means a loss.
      EXPECT_TRUE(seen.insert(id).second) << "twice: " << id;
    }
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kEach));
  // More than one file shows that at least one switch took place.
  EXPECT_GT(files, 1);
}

}  // namespace
}  // namespace morvia::logfile
