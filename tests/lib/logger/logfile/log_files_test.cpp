/*
 * Checks the life of the log files themselves: naming, opening header, change of day, cleanup,
 * fallback to standard output, refusal of links and foreign folders, and the choice of home
 * directory. Tests typically prepare the logs directory, create a logger, then move the clock and
 * call RunMaintenance, since they expect the change of day, the retry and the cleanup from such a
 * round. The background task is set to an hour except where a test shortens it, so the explicit
 * calls decide when a round happens.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lib/util/dateutil/date_util.h"
#include "lib/util/dateutil/server_time.h"
#include "log_fixture.h"

namespace morvia::logfile {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

class LogFilesTest : public LogFixture {
 protected:
  // The temporary stream closes at the end of the statement, so the file is on disk when Touch
  // returns. The logs directory must exist first, or the stream fails silently and no file
  // appears.
  void Touch(const std::string& name) { std::ofstream(Logs() / name) << "old\n"; }
  // Counts back from the hand-moved clock, so DaysAgo(7) at the start time gives 20250222.
  // Repeated calls yield the same name only while the clock stays within the day.
  std::string DaysAgo(int days) const { return dateutil::Yyyymmdd(clock_->Now() - days * kDay); }
};

TEST_F(LogFilesTest, OpensTodaysFileWithHeaderAtCreation) {
  auto log = Make();
  // Creating the logger is enough to open the file; no entry has to be written first.
  EXPECT_EQ(log->OpenFilePath(), FileOf("20250301").string());
  EXPECT_EQ(Lines(Read(FileOf("20250301"))),
            (Strings{"", "## OPEN LOG FILE  npm  20250301 10:00:00.00  ##", ""}));
  struct stat st {};
  ASSERT_EQ(::stat(Logs().c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
}

TEST_F(LogFilesTest, ReopeningAppendsAnotherHeader) {
  Make()->Println("first", "run");
  Make()->Println("second", "run");
  auto lines = Lines(Read(FileOf("20250301")));
  // Each run leaves a three-line header and a two-line entry: 2 * (3 + 2) = 10. The second header
  // starts at index 5, so its text is at 6 and the entry at 8.
  ASSERT_EQ(lines.size(), 10u);
  EXPECT_EQ(lines[3], "[first] [first] run");
  EXPECT_EQ(lines[6], "## OPEN LOG FILE  npm  20250301 10:00:00.00  ##");
  EXPECT_EQ(lines[8], "[second] [second] run");
}

TEST_F(LogFilesTest, WithoutRotationTheNameHasNoDate) {
  auto log = Make({[](FileLoggerOptions& o) { o.conf.rotation_enabled = false; }});
  EXPECT_EQ(log->OpenFilePath(), (Logs() / "NPM-AGENT-WORKER-npm.log").string());
  // A day's step would switch a dated file; without rotation the round must keep the name.
  clock_->Advance(kDay);
  log->RunMaintenance();
  EXPECT_EQ(log->OpenFilePath(), (Logs() / "NPM-AGENT-WORKER-npm.log").string());
}

TEST_F(LogFilesTest, FirstRoundOfANewDaySwitchesFiles) {
  clock_->Set(kMarch1At10 + 13 * 3600000 + 59 * 60000 + 55000);  // 23:59:55
  auto log = Make();
  log->Println("a", "before midnight");
  clock_->Advance(10000);  // 00:00:05 of 2 March, before the next round
  log->Println("b", "still the old file");
  log->RunMaintenance();
  log->Println("c", "new day");
  EXPECT_EQ(log->OpenFilePath(), FileOf("20250302").string());
  EXPECT_EQ(Body(FileOf("20250301")),
            (Strings{"[a] [a] before midnight", "", "[b] [b] still the old file", ""}));
  EXPECT_EQ(Lines(Read(FileOf("20250302"))),
            (Strings{"", "## OPEN LOG FILE  npm  20250302 00:00:05.00  ##", "", "[c] [c] new day", ""}));
  // A round on the same day changes nothing.
  clock_->Advance(10000);
  log->RunMaintenance();
  // Three header lines plus the two of entry c; a needless reopening would have appended another
  // header.
  EXPECT_EQ(Lines(Read(FileOf("20250302"))).size(), 5u);
}

TEST_F(LogFilesTest, ClearsFilesOlderThanKeepDaysOfItsOwnIdOnly) {
  fs::create_directories(Logs());
  // Each name misses a condition for removal: age over the limit, an eight-character date, this
  // logger's id, the .log ending, or a readable date. The limit itself is still kept: 7 days old
  // stays, 8 days old goes.
  const std::vector<std::string> kept = {
      "NPM-AGENT-WORKER-npm-" + DaysAgo(7) + ".log",  // exactly keepDays old
      "NPM-AGENT-WORKER-npm-" + DaysAgo(1) + ".log",
      "NPM-AGENT-WORKER-npm-202502.log",                   // 6-character date part
      "NPM-AGENT-SUPERVISOR-npm-" + DaysAgo(30) + ".log",  // another logger's file
      "NPM-AGENT-WORKER-npm-" + DaysAgo(30),               // no extension
      "stack-" + DaysAgo(30) + ".dump",                    // stack dumps and profiles
      "NPM-AGENT-WORKER-npm-abcdefgh.log",                 // unreadable date: reported, kept
  };
  const std::vector<std::string> removed = {
      "NPM-AGENT-WORKER-npm-" + DaysAgo(8) + ".log",
      "NPM-AGENT-WORKER-npm-" + DaysAgo(400) + ".log",
      "NPM-AGENT-WORKER-boot-" + DaysAgo(9) + ".log",  // same id, another name
      "NPM-AGENT-WORKER-npm-19990101.log",
  };
  for (const auto& n : kept) Touch(n);
  for (const auto& n : removed) Touch(n);
  fs::create_directories(Logs() / ("NPM-AGENT-WORKER-npm-" + DaysAgo(20) + ".log"));  // not a regular file

  auto log = Make();
  clock_->Advance(30000);
  log->RunMaintenance();  // within a minute of the start: no cleanup yet
  for (const auto& n : removed) EXPECT_TRUE(fs::exists(Logs() / n)) << n;

  // 30 s and 31 s make 61 s, just past the first minute, so this round does clean up.
  clock_->Advance(31000);
  log->RunMaintenance();
  for (const auto& n : kept) EXPECT_TRUE(fs::exists(Logs() / n)) << n;
  for (const auto& n : removed) EXPECT_FALSE(fs::exists(Logs() / n)) << n;
  EXPECT_TRUE(fs::is_directory(Logs() / ("NPM-AGENT-WORKER-npm-" + DaysAgo(20) + ".log")));
  EXPECT_TRUE(fs::exists(FileOf("20250301")));
  // "abcdefgh" has the length of a date but cannot be read as one, so it is reported in the
  // logger's own file. The test writes no entries itself, which makes the report the first body
  // line.
  auto body = Body(FileOf("20250301"));
  ASSERT_FALSE(body.empty());
  EXPECT_EQ(body[0].rfind("\033[31m[Error] MV10006  File Delete Error ", 0), 0u) << body[0];
}

TEST_F(LogFilesTest, NoCleanupWithoutKeepDaysOrRotation) {
  fs::create_directories(Logs());
  const std::string old = "NPM-AGENT-WORKER-npm-" + DaysAgo(100) + ".log";
  Touch(old);
  // Either setting alone must turn cleanup off. The 61 s step goes past the first minute, so the
  // file does not survive merely because of that delay.
  for (auto change : std::vector<Option>{[](FileLoggerOptions& o) { o.conf.keep_days = 0; },
                                         [](FileLoggerOptions& o) { o.conf.rotation_enabled = false; }}) {
    auto log = Make({change});
    clock_->Advance(61000);
    log->RunMaintenance();
    EXPECT_TRUE(fs::exists(Logs() / old));
  }
}

// The collector moves the server-adjusted clock; retention must not follow it.
TEST_F(LogFilesTest, ServerTimeFarAheadDeletesNoLogs) {
  // Real time is used because the logger below is given no hand-moved clock.
  const int64_t local = dateutil::SystemNow();
  const std::string yesterday = "NPM-AGENT-WORKER-npm-" + dateutil::Yyyymmdd(local - kDay) + ".log";
  auto log = NewFileLogger({WithHomePath(home_.string()), WithOnameLogID("npm", "NPM-AGENT-WORKER"),
                            WithMaintenanceInterval(std::chrono::hours(1))});
  Touch(yesterday);
  // If retention followed this time, yesterday's file would look 401 days old.
  dateutil::SetServerTime(local + 400 * kDay, 1);
  log->RunMaintenance();
  // The server time is shared by the whole process, so it is put back before later tests run.
  dateutil::SetServerTime(dateutil::SystemNow(), 1);
  EXPECT_TRUE(fs::exists(Logs() / yesterday));
}

// A home that cannot hold a logs directory, or a file name taken by a
// directory: entries go to standard output and the file is retried.
TEST_F(LogFilesTest, UnopenableFileFallsBackToStdoutAndIsRetried) {
  // block makes the path unusable before the logger exists; unblock removes the obstacle while the
  // logger is running.
  struct Case {
    const char* what;
    std::function<void()> block, unblock;
  };
  const Case cases[] = {
      {"logs is a file", [&] { std::ofstream(Logs()) << "x"; }, [&] { fs::remove(Logs()); }},
      {"file name is a directory", [&] { fs::create_directories(FileOf("20250301")); },
       [&] { fs::remove(FileOf("20250301")); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The previous case leaves a logs directory with a file in it, which would keep the next block
    // from taking effect.
    fs::remove_all(Logs());
    c.block();
    // Capture has to be on before Make, because the file is opened during creation and a failure
    // is printed then.
    testing::internal::CaptureStdout();
    auto log = Make();
    log->Println("superviseRun", "to stdout");
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(log->OpenFilePath(), "");
    EXPECT_NE(out.find("\033[31m[Error] MV10004 openFile Recover "), std::string::npos) << out;
    EXPECT_NE(out.find("[superviseRun] [superviseRun] to stdout\n"), std::string::npos) << out;

    testing::internal::CaptureStdout();
    // The 10 s step also lets the same id pass the throttle again; without it the next entry would
    // be dropped and the search for it would fail.
    clock_->Advance(10000);
    log->RunMaintenance();  // still blocked: stays on stdout, no crash
    log->Println("superviseRun", "still stdout");
    out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("still stdout"), std::string::npos) << out;

    c.unblock();
    clock_->Advance(10000);
    log->RunMaintenance();
    EXPECT_EQ(log->OpenFilePath(), FileOf("20250301").string());
    log->Println("superviseRun", "in the file");
    // Entries that went to standard output are not replayed into the file once it opens.
    EXPECT_EQ(Body(FileOf("20250301")), (Strings{"[superviseRun] [superviseRun] in the file", ""}));
  }
}

// Started in a place other users can write to, the logger must not be
// steered to their files: no link is followed and the folder must be ours.
TEST_F(LogFilesTest, LinksAndForeignFoldersAreRefused) {
  const fs::path victim = home_ / "victim";
  std::ofstream(victim) << "precious\n";
  fs::create_directories(home_ / "elsewhere");
  struct Case {
    const char* what;
    std::function<void()> plant;
    bool ownerMatters;
  };
  const Case cases[] = {
      {"logs is a link", [&] { fs::create_symlink(home_ / "elsewhere", Logs()); }, false},
      {"the file is a link",
       [&] {
         fs::create_directories(Logs());
         fs::create_symlink(victim, FileOf("20250301"));
       },
       false},
      {"logs belongs to another user",
       [&] {
         fs::create_directories(Logs());
         ASSERT_EQ(::chown(Logs().c_str(), 65534, 65534), 0);
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.ownerMatters && ::geteuid() != 0) continue;  // only root can give a folder away
    // remove_all deletes a link and not its target, so victim and elsewhere survive from case to
    // case.
    fs::remove_all(Logs());
    c.plant();
    testing::internal::CaptureStdout();
    auto log = Make();
    log->Println("superviseRun", "secret-ish");
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(log->OpenFilePath(), "");
    EXPECT_NE(out.find("MV10004"), std::string::npos) << out;
    // Unchanged content shows that not even the opening header went through the link, and the
    // empty folder shows that no log file was created behind it.
    EXPECT_EQ(Read(victim), "precious\n");
    EXPECT_TRUE(fs::is_empty(home_ / "elsewhere"));
  }
  // A folder of ours with loose permissions is tightened.
  fs::remove_all(Logs());
  fs::create_directories(Logs());
  // Set explicitly because the umask usually takes bits away from a new directory. The logger then
  // narrows 0777 to 0700 and creates its file as 0600.
  fs::permissions(Logs(), fs::perms::all);
  auto log = Make();
  EXPECT_EQ(log->OpenFilePath(), FileOf("20250301").string());
  EXPECT_EQ(fs::status(Logs()).permissions(), fs::perms::owner_all);
  EXPECT_EQ(fs::status(FileOf("20250301")).permissions(), fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(LogFilesTest, MaintenanceTaskRetriesByItself) {
  std::ofstream(Logs()) << "x";
  testing::internal::CaptureStdout();
  // The hand-moved clock stands still in this test, so the rounds have to be paced by real time.
  auto log = Make({WithMaintenanceInterval(std::chrono::milliseconds(20))});
  testing::internal::GetCapturedStdout();
  fs::remove(Logs());
  // Waits about 500 * 10 ms = 5 s at most and stops as soon as the file is open.
  for (int i = 0; i < 500 && log->OpenFilePath().empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(log->OpenFilePath(), FileOf("20250301").string());
}

// These tests change the environment and working directory of the whole process, so both are saved
// before and restored after each test.
class HomeTest : public LogFixture {
 protected:
  void SetUp() override {
    LogFixture::SetUp();
    const char* h = std::getenv("MORVIA_HOME");
    // Copied into a string because a later setenv may invalidate the pointer from getenv. The
    // optional stays empty if the variable was unset, which TearDown must tell apart from set but
    // empty.
    if (h != nullptr) old_home_ = h;
    cwd_ = fs::current_path();
  }
  void TearDown() override {
    // Must come before the base TearDown, which deletes home_; otherwise the process would be left
    // in a removed directory.
    fs::current_path(cwd_);
    if (old_home_) {
      ::setenv("MORVIA_HOME", old_home_->c_str(), 1);
    } else {
      ::unsetenv("MORVIA_HOME");
    }
    LogFixture::TearDown();
  }
  // Leaves out WithHomePath, which Make would supply, so the logger has to find a home by itself.
  std::shared_ptr<FileLogger> MakeWithoutHome() {
    return NewFileLogger({WithOnameLogID("npm", "NPM-AGENT-WORKER"), WithClock(clock_),
                          WithMaintenanceInterval(std::chrono::hours(1))});
  }
  std::optional<std::string> old_home_;
  fs::path cwd_;
};

TEST_F(HomeTest, EmptyHomeUsesMorviaHomeThenTheCurrentDirectory) {
  ::setenv("MORVIA_HOME", (home_ / "env").c_str(), 1);
  EXPECT_EQ(MakeWithoutHome()->OpenFilePath(),
            (home_ / "env" / "logs" / "NPM-AGENT-WORKER-npm-20250301.log").string());

  ::unsetenv("MORVIA_HOME");
  fs::create_directories(home_ / "cwd");
  fs::current_path(home_ / "cwd");
  auto log = MakeWithoutHome();
  EXPECT_EQ(log->Config().home_path, "./");
  // The configured home is relative, so an absolute path is used to show where the file really
  // landed.
  EXPECT_TRUE(fs::exists(home_ / "cwd" / "logs" / "NPM-AGENT-WORKER-npm-20250301.log"));
}

}  // namespace
}  // namespace morvia::logfile
