/*
 * Checks the process-wide configuration object: GetConfig creates and loads it once, later calls
 * return the same one, and Destroy lets the next call build a new one. The remaining tests show
 * that broken input, at the start or at a later reload, ends the process with code 1 and a stamped
 * message, so they run as death tests in a child process.
 */
#include "lib/config/conffile/get_config.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "test_support.h"

namespace morvia::conffile {
namespace {

using testing::EnvGuard;
using testing::TempDir;
using testing::WriteFile;

constexpr time_t kMtime = 1'700'000'000;

// The date and time in front of the message, as written to standard error.
constexpr const char* kStamp = "^[0-9]{8} [0-9]{2}:[0-9]{2}:[0-9]{2} ";

class GetConfigTest : public ::testing::Test {
 protected:
  GetConfigTest() : home_("MORVIA_CONFIG_HOME", dir_.path()), name_("MORVIA_CONFIG", std::nullopt) {
    // This style starts the test binary anew for each death test instead of only forking, which
    // matters in a process that also starts threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
  }
  // Runs before the members are destroyed, so the object is dropped while its directory and
  // variables still stand, and the next test builds its own.
  ~GetConfigTest() override { Destroy(); }

  TempDir dir_;
  EnvGuard home_, name_;
  std::string path_ = dir_.file("morvia.conf");
};

TEST_F(GetConfigTest, OneObjectUntilDestroyed) {
  WriteFile(path_, "a=1\n", kMtime);
  std::vector<std::shared_ptr<FileConfig>> got(4);
  std::vector<std::thread> threads;
  for (auto& g : got) threads.emplace_back([&g] { g = GetConfig(); });
  for (auto& t : threads) t.join();
  for (auto& g : got) EXPECT_EQ(g, got[0]);
  EXPECT_EQ(got[0]->GetValue("a"), "1");  // loaded before the first call returns

  Destroy();
  WriteFile(path_, "a=2\n", kMtime + 1);
  auto fresh = GetConfig();
  // The vector still holds the old object, so its address cannot be reused and the comparison is
  // sound.
  EXPECT_NE(fresh, got[0]);
  EXPECT_EQ(fresh->GetValue("a"), "2");
}

TEST_F(GetConfigTest, OptionsCountOnlyOnTheCreatingCall) {
  TempDir other;
  // The fixture's MORVIA_CONFIG_HOME would outrank homePath and hide the option under test.
  EnvGuard no_home("MORVIA_CONFIG_HOME", std::nullopt);
  EnvGuard no_morvia_home("MORVIA_HOME", std::nullopt);
  WriteFile(other.file("morvia.conf"), "a=other\n", kMtime);
  FileConfigConfig conf;
  conf.homePath = other.path();
  auto first = GetConfig(std::move(conf));
  EXPECT_EQ(first->GetValue("a"), "other");
  FileConfigConfig ignored;
  ignored.homePath = dir_.path();
  EXPECT_EQ(GetConfig(std::move(ignored)), first);
}

TEST_F(GetConfigTest, BrokenFileAtStartEndsTheProcess) {
  WriteFile(path_, "a=ok\nb=\\u12\n", kMtime);
  EXPECT_EXIT(GetConfig(), ::testing::ExitedWithCode(1),
              std::string(kStamp) + ".*morvia.conf: invalid unicode literal at line 2");
}

TEST_F(GetConfigTest, UnreadableFileAtStartEndsTheProcess) {
  std::filesystem::create_directory(path_);
  EXPECT_EXIT(GetConfig(), ::testing::ExitedWithCode(1), std::string(kStamp) + "cannot read config file");
}

TEST_F(GetConfigTest, BadReferenceInThePathEndsTheProcess) {
  EnvGuard bad("MORVIA_CONFIG", "${oops");
  EXPECT_EXIT(GetConfig(), ::testing::ExitedWithCode(1), std::string(kStamp) + ".*malformed expression");
}

TEST_F(GetConfigTest, SyntaxErrorAtReloadEndsTheProcessWithinSeconds) {
  WriteFile(path_, "a=1\n", kMtime);
  // Exit code 3 means the first load went wrong, and 0 that the reload did not end the process
  // within 20 s. Only b is listed in the message, because a=2 is not part of the loop.
  EXPECT_EXIT(
      {
        auto c = GetConfig();
        if (c->GetValue("a") != "1") std::_Exit(3);
        WriteFile(path_, "a=2\nb=${a}${b}\n", kMtime + 1);
        std::this_thread::sleep_for(std::chrono::seconds(20));
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(1), std::string(kStamp) + ".*circular reference in:\nb=\\$\\{a\\}\\$\\{b\\}");
}

}  // namespace
}  // namespace morvia::conffile
