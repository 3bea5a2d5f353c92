/*
 * Checks that the logger front end asks Accept before it builds any text, so a refused entry costs
 * no formatting. Costly counts its conversions to text, while the spy or the empty logger decides
 * what gets through.
 */
#include "lib/logger/logger.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/logger/empty_logger.h"

namespace morvia::logger {
namespace {

// Shared by the tests, so each one resets it before its first log call.
int to_string_calls = 0;

struct Costly {
  std::string ToString() const {
    ++to_string_calls;
    return "costly";
  }
};

// Accepts only the kinds it is told to and records what it was asked to write.
class SpyLogger : public Logger {
 public:
  std::vector<EntryKind> accept;
  std::vector<std::string> written;
  std::vector<std::string> ids;

  void SetLevel(int) override {}

 protected:
  // The id is recorded before the decision, so refused entries show up in ids as well.
  bool Accept(EntryKind kind, std::string_view id) override {
    ids.emplace_back(id);
    for (EntryKind k : accept) {
      if (k == kind) return true;
    }
    return false;
  }
  void Write(EntryKind, std::string_view id, std::string_view text) override {
    written.push_back(std::string(id) + "|" + std::string(text));
  }
};

TEST(LoggerTest, RejectedEntriesAreNeverFormatted) {
  SpyLogger log;
  log.accept = {EntryKind::kPrintln, EntryKind::kErrorf};
  to_string_calls = 0;
  log.Debug(Costly{});
  log.Infof("%v", Costly{});
  log.Printf("id", "%v", Costly{});
  EXPECT_EQ(to_string_calls, 0);
  EXPECT_TRUE(log.written.empty());

  log.Println("superviseRun", "Worker Start", Costly{});
  log.Errorf("code %d: %v", 7, Costly{});
  EXPECT_EQ(to_string_calls, 2);
  // Level entries carry no id, hence nothing before the bar in the second string.
  EXPECT_EQ(log.written, (std::vector<std::string>{"superviseRun|Worker Start costly", "|code 7: costly"}));
  // Indexes 0 to 2 belong to the three refused calls, so the Println is at 3.
  EXPECT_EQ(log.ids[3], "superviseRun");
}

TEST(LoggerTest, EmptyLoggerDropsEverything) {
  EmptyLogger empty;
  Logger& log = empty;
  to_string_calls = 0;
  log.SetLevel(0);
  log.Debug(Costly{});
  log.Debugf("%v", Costly{});
  log.Error(Costly{});
  log.Errorf("%v", Costly{});
  log.Info(Costly{});
  log.Infof("%v", Costly{});
  log.Infoln(Costly{});
  log.Printf("id", "%v", Costly{});
  log.Println("id", Costly{});
  log.Warn(Costly{});
  log.Warnf("%v", Costly{});
  EXPECT_EQ(to_string_calls, 0);
}

}  // namespace
}  // namespace morvia::logger
