/*
 * Drives a FileConfig through loads, reloads, a vanished file and unreadable input, and checks
 * both the values it hands out and its log. Checks are held back by an interval and reloads by the
 * file's modification second, so the tests write files with chosen times and step a manual clock.
 * Make builds the object on the fixture's directory and clock, and CheckLater moves time on and
 * checks again; the watcher test runs on the real clock instead.
 */
#include "lib/config/conffile/file_config.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "test_support.h"

namespace morvia::conffile {
namespace {

using testing::EnvGuard;
using testing::TempDir;
using testing::WriteFile;

constexpr int64_t kStart = 1'700'000'000'000;
constexpr time_t kMtime = 1'700'000'000;

class LogRecorder {
 public:
  // The returned function keeps a pointer to this recorder, so the recorder must outlive every
  // object that logs through it. The lock lets a test search the lines while another thread logs.
  LogFunc Func() {
    return [this](const std::string& m) {
      std::lock_guard g(mu_);
      lines_.push_back(m);
    };
  }
  bool Has(const std::string& text) const {
    std::lock_guard g(mu_);
    return std::any_of(lines_.begin(), lines_.end(),
                       [&](const std::string& l) { return l.find(text) != std::string::npos; });
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

class FileConfigTest : public ::testing::Test {
 protected:
  // MORVIA_CONFIG_HOME would outrank homePath and MORVIA_CONFIG would change the file name, so
  // both are unset to make path_ the file that is read.
  FileConfigTest()
      : config_home_("MORVIA_CONFIG_HOME", std::nullopt),
        config_name_("MORVIA_CONFIG", std::nullopt),
        clock_(std::make_shared<dateutil::ManualClock>(kStart)),
        path_(dir_.file("morvia.conf")) {}

  std::shared_ptr<FileConfig> Make(std::shared_ptr<config::ConfigObserver> obs = nullptr) {
    FileConfigConfig conf;
    conf.homePath = dir_.path();
    conf.clock = clock_;
    conf.Log = log_.Func();
    conf.configObserver = std::move(obs);
    return std::make_shared<FileConfig>(std::move(conf));
  }

  // Runs a check a full interval after the previous one.
  void CheckLater(FileConfig& c) {
    clock_->Advance(kCheckIntervalMs);
    auto st = c.Check();
    ASSERT_TRUE(st.ok()) << st.error().message;
  }

  TempDir dir_;
  EnvGuard config_home_, config_name_;
  std::shared_ptr<dateutil::ManualClock> clock_;
  std::string path_;
  LogRecorder log_;
};

TEST_F(FileConfigTest, MissingFileAtStartLeavesTheEnvironment) {
  EnvGuard env("mv_test_key", " from env ");
  auto c = Make();
  ASSERT_TRUE(c->Check().ok());
  // -1 means that no file has been loaded yet; a file that vanishes after a load gives 0 instead.
  EXPECT_EQ(c->LastFileTime(), -1);
  EXPECT_EQ(c->Path(), path_);
  EXPECT_TRUE(log_.Has("fail to load config file"));
  EXPECT_EQ(c->GetValue("mv_test_key"), " from env ");  // the environment is not trimmed
  EXPECT_EQ(c->GetValue("mv_test_absent"), "");
  EXPECT_EQ(c->GetInt("mv_test_absent", 9), 9);
}

TEST_F(FileConfigTest, LookupsOfFileValuesAndEnvironmentFallback) {
  WriteFile(path_,
            "traceRoute=\n"
            "answer =  42  \n"
            "float=42.0\n"
            "hex=0x2A\n"
            "big=2147483648\n"
            "yes=yes\n"
            "t=T\n"
            "ref=${mv_test_nowhere}\n"
            "list = a, b ;c\n",
            kMtime);
  EnvGuard trace("traceRoute", "5");
  // The leading blank survives, since environment values are not trimmed, so the text does not
  // count as an integer and GetInt below returns the default 7.
  EnvGuard run_mode("run_mode", " 1");
  EnvGuard ref("ref", "from env");
  EnvGuard nowhere("mv_test_nowhere", std::nullopt);
  auto c = Make();
  ASSERT_TRUE(c->Check().ok());
  EXPECT_EQ(c->LastFileTime(), kMtime);
  EXPECT_TRUE(log_.Has("Reload Config: " + path_));

  EXPECT_EQ(c->GetInt("traceRoute", 0), 5);  // empty in the file: dropped, so the environment
  {
    EnvGuard unset("traceRoute", std::nullopt);
    EXPECT_EQ(c->GetInt("traceRoute", 3), 3);
  }
  EXPECT_EQ(c->GetValue("answer"), "42");
  EXPECT_EQ(c->GetInt("answer", 0), 42);
  EXPECT_EQ(c->GetLong("answer", 0), 42);
  // None of these reads as an int: 42.0 has a fraction, 0x2A is not decimal, and 2147483648 is one
  // above the largest 32-bit int. The default comes back, not a cut-off value.
  for (const char* k : {"float", "hex", "big"}) EXPECT_EQ(c->GetInt(k, -1), -1) << k;
  EXPECT_EQ(c->GetLong("big", -1), 2147483648LL);
  EXPECT_EQ(c->GetFloat("float", 0), 42.0f);
  EXPECT_EQ(c->GetInt("run_mode", 7), 7);
  // The word yes is not a known boolean, so the answer follows the default; asking with both
  // defaults tells this from a fixed result.
  EXPECT_TRUE(c->GetBoolean("yes", true));
  EXPECT_FALSE(c->GetBoolean("yes", false));
  EXPECT_TRUE(c->GetBoolean("t", false));
  // The reference expands to nothing, so the key is dropped from the file's values and the
  // variable named ref answers.
  EXPECT_EQ(c->GetValue("ref"), "from env");
  EXPECT_EQ(c->GetStringArray("list", ",;", ""), (std::vector<std::string>{"a", "b", "c"}));
}

TEST_F(FileConfigTest, ReloadsMergeAndFollowTheModificationSecond) {
  WriteFile(path_, "a=1\nb=1\n", kMtime);
  auto c = Make();
  ASSERT_TRUE(c->Check().ok());
  EXPECT_EQ(c->GetValue("b"), "1");

  // Same second as the load: not noticed.
  WriteFile(path_, "b=2\n", kMtime);
  CheckLater(*c);
  EXPECT_EQ(c->GetValue("b"), "1");

  // A new second, but less than 3 s since the last check: not looked at yet.
  WriteFile(path_, "b=3\nc=3\n", kMtime + 1);
  clock_->Advance(kCheckIntervalMs - 1);
  ASSERT_TRUE(c->Check().ok());
  EXPECT_EQ(c->GetValue("b"), "1");
  // The check that came too early must not restart the interval: 2999 ms plus this 1 ms make up
  // the 3 s since the last check that looked at the file.
  clock_->Advance(1);
  ASSERT_TRUE(c->Check().ok());
  EXPECT_EQ(c->LastFileTime(), kMtime + 1);
  EXPECT_EQ(c->GetValue("b"), "3");
  EXPECT_EQ(c->GetValue("c"), "3");
  EXPECT_EQ(c->GetValue("a"), "1");  // deleted from the file, kept in force

  // A key set empty in the file keeps its old value as well.
  WriteFile(path_, "c=\n", kMtime + 2);
  CheckLater(*c);
  EXPECT_EQ(c->GetValue("c"), "3");
}

TEST_F(FileConfigTest, VanishedFileGivesBuiltInDefaultsUntilItReturns) {
  EnvGuard custom("custom", std::nullopt);
  WriteFile(path_, "net_udp_port=7000\ncustom=1\n", kMtime);
  auto c = Make();
  ASSERT_TRUE(c->Check().ok());
  EXPECT_EQ(c->GetInt("net_udp_port", 0), 7000);

  std::filesystem::remove(path_);
  CheckLater(*c);
  EXPECT_EQ(c->LastFileTime(), 0);
  EXPECT_EQ(c->GetInt("net_udp_port", 0), 6600);
  EXPECT_TRUE(c->GetBoolean("enabled", false));
  EXPECT_FALSE(c->GetBoolean("debug", true));
  EXPECT_EQ(c->GetValue("custom"), "");
  EXPECT_TRUE(log_.Has("defaults"));

  CheckLater(*c);
  EXPECT_EQ(c->LastFileTime(), 0);

  WriteFile(path_, "custom=2\n", kMtime + 5);
  CheckLater(*c);
  EXPECT_EQ(c->LastFileTime(), kMtime + 5);
  EXPECT_EQ(c->GetValue("custom"), "2");
  // The returned file is merged over the defaults, so the port is 6600 and not the 7000 read
  // before the file vanished.
  EXPECT_EQ(c->GetInt("net_udp_port", 0), 6600);
}

TEST_F(FileConfigTest, ClockSetBackDoesNotStallChecks) {
  WriteFile(path_, "a=1\n", kMtime);
  auto c = Make();
  ASSERT_TRUE(c->Check().ok());
  WriteFile(path_, "a=2\n", kMtime + 1);
  // The time since the last check is now -3600000 ms. A plain test for at least 3000 ms would hold
  // checks back for over an hour, so a step backwards must count as due.
  clock_->Set(kStart - 3'600'000);  // a server offset an hour behind
  ASSERT_TRUE(c->Check().ok());
  EXPECT_EQ(c->GetValue("a"), "2");
}

struct Seen : config::ConfigApplier {
  std::vector<std::string> values;
  // Reads the value during the call, so the recorded list shows that the new values are already in
  // force when observers run.
  void ApplyConfig(const config::Config& conf) override { values.push_back(conf.GetValue("a")); }
};

TEST_F(FileConfigTest, ObserversRunAfterEachReload) {
  auto obs = std::make_shared<config::ConfigObserver>();
  auto seen = std::make_shared<Seen>();
  obs->Add("seen", seen);
  WriteFile(path_, "a=1\n", kMtime);
  auto c = Make(obs);
  ASSERT_TRUE(c->Check().ok());
  CheckLater(*c);  // unchanged: no reload
  WriteFile(path_, "a=2\n", kMtime + 1);
  CheckLater(*c);
  EXPECT_EQ(seen->values, (std::vector<std::string>{"1", "2"}));
}

TEST_F(FileConfigTest, FatalConditionsComeBackAsErrorsAndChangeNothing) {
  WriteFile(path_, "a=1\n", kMtime);
  auto c = Make();
  ASSERT_TRUE(c->Check().ok());

  struct Bad {
    std::string text;
    std::string message;
  } cases[] = {
      {"a=2\nb=\\", path_ + ": premature EOF at line 2"},
      {"a=\\u00", path_ + ": invalid unicode literal at line 1"},
      {"a=${a}", path_ + ": circular reference in:\na=${a}"},
      {"a=${x", path_ + ": malformed expression"},
  };
  // Each row gets a new second; with an unchanged one the file would not be read and Check would
  // succeed.
  time_t mtime = kMtime;
  for (const auto& b : cases) {
    WriteFile(path_, b.text, ++mtime);
    clock_->Advance(kCheckIntervalMs);
    auto st = c->Check();
    ASSERT_FALSE(st.ok()) << b.text;
    EXPECT_EQ(st.error().message, b.message);
    // The first row also sets a=2, so the old 1 shows that a file is applied whole or not at all.
    EXPECT_EQ(c->GetValue("a"), "1");
  }

  std::filesystem::remove(path_);
  std::filesystem::create_directory(path_);  // exists, but cannot be read as a file
  clock_->Advance(kCheckIntervalMs);
  auto st = c->Check();
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().message.find("cannot read config file " + path_), std::string::npos)
      << st.error().message;
}

TEST_F(FileConfigTest, LookupFaultOtherThanAbsenceIsOnlyLogged) {
  // A symlink loop: stat fails with ELOOP, which is not "no such file".
  ASSERT_EQ(::symlink(path_.c_str(), path_.c_str()), 0);
  auto c = Make();
  EXPECT_TRUE(c->Check().ok());
  EXPECT_EQ(c->LastFileTime(), -1);
  EXPECT_TRUE(log_.Has("fail to look up config file"));
}

TEST_F(FileConfigTest, WatcherPicksUpChangesAndStopsOnCancel) {
  WriteFile(path_, "a=1\n", kMtime);
  std::stop_source cancel;
  FileConfigConfig conf;
  conf.homePath = dir_.path();
  conf.Log = log_.Func();
  conf.cancel = cancel.get_token();
  auto c = std::make_shared<FileConfig>(std::move(conf));  // the real clock
  ASSERT_TRUE(c->Check().ok());
  c->StartWatcher();
  WriteFile(path_, "a=2\n", kMtime + 1);

  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (c->GetValue("a") != "2" && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(c->GetValue("a"), "2");

  cancel.request_stop();
  deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // Waiting here also keeps log_ alive until the watcher has written this line, as the fixture
  // goes when the test ends.
  while (!log_.Has("FileConfig Destroy") && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(log_.Has("FileConfig Destroy"));
}

TEST_F(FileConfigTest, LookupsRaceWithReloads) {
  WriteFile(path_, "a=0\n", kMtime);
  auto c = Make();
  ASSERT_TRUE(c->Check().ok());
  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done) {
      std::string v = c->GetValue("a");
      // Each version of the file sets a, so an empty value would mean the reader caught a reload
      // halfway. A failed ASSERT leaves only the lambda, and the join below still runs.
      ASSERT_FALSE(v.empty());
    }
  });
  for (int i = 1; i <= 50; ++i) {
    WriteFile(path_, "a=" + std::to_string(i) + "\nk" + std::to_string(i) + "=x\n", kMtime + i);
    CheckLater(*c);
  }
  done = true;
  reader.join();
  EXPECT_EQ(c->GetValue("a"), "50");
}

}  // namespace
}  // namespace morvia::conffile
