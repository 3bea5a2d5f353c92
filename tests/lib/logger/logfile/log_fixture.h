#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "lib/logger/logfile/file_logger.h"
#include "lib/util/dateutil/clock.h"

namespace morvia::logfile {

inline constexpr int64_t kMarch1At10 = 1740823200000;  // 2025-03-01 10:00:00 UTC
inline constexpr int64_t kDay = 86400000;

// A fresh home directory and a hand-moved clock for each test.
class LogFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    static std::atomic<int> seq{0};
    home_ = std::filesystem::temp_directory_path() /
            ("mv_log_" + std::to_string(::getpid()) + "_" + std::to_string(seq++));
    std::filesystem::remove_all(home_);
    std::filesystem::create_directories(home_);
    clock_ = std::make_shared<dateutil::ManualClock>(kMarch1At10);
  }
  void TearDown() override { std::filesystem::remove_all(home_); }

  // A worker logger in home_; the maintenance task is kept out of the way
  // unless a test asks for it, so rounds run exactly when the test says.
  std::shared_ptr<FileLogger> Make(std::vector<Option> extra = {}) {
    std::vector<Option> opts = {WithHomePath(home_.string()), WithOnameLogID("npm", "NPM-AGENT-WORKER"),
                                WithClock(clock_), WithMaintenanceInterval(std::chrono::hours(1))};
    for (auto& o : extra) opts.push_back(std::move(o));
    return NewFileLogger(std::move(opts));
  }

  std::filesystem::path Logs() const { return home_ / "logs"; }
  std::filesystem::path FileOf(const std::string& date) const {
    return Logs() / ("NPM-AGENT-WORKER-npm-" + date + ".log");
  }

  static std::string Read(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  // Whether `line` starts with "yyyy/MM/dd HH:mm:ss ".
  static bool HasPrefix(const std::string& line) {
    static const std::string kShape = "dddd/dd/dd dd:dd:dd ";
    if (line.size() < kShape.size()) return false;
    for (size_t i = 0; i < kShape.size(); ++i) {
      bool ok = kShape[i] == 'd' ? (line[i] >= '0' && line[i] <= '9') : line[i] == kShape[i];
      if (!ok) return false;
    }
    return true;
  }

  // The lines of a log text with their date-time prefixes checked and removed.
  static std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
      EXPECT_TRUE(HasPrefix(line)) << "no date-time prefix: " << line;
      lines.push_back(line.size() >= 20 ? line.substr(20) : line);
    }
    return lines;
  }

  // The lines after the three-line header of a freshly opened file.
  static std::vector<std::string> Body(const std::filesystem::path& p) {
    auto lines = Lines(Read(p));
    EXPECT_GE(lines.size(), 3u);
    if (lines.size() < 3) return {};
    return std::vector<std::string>(lines.begin() + 3, lines.end());
  }

  std::filesystem::path home_;
  std::shared_ptr<dateutil::ManualClock> clock_;
};

}  // namespace morvia::logfile
