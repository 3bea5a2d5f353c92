/*
 * Pins down how a kernel version line and an os-release text are parsed and how the two, together
 * with a forced mode, decide the run mode. The parsers get plain strings. The mode decision reads
 * files, so a fixture writes both into a fresh temporary directory and passes their paths on.
 */
#include "npm/mode_check.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "lib/logger/empty_logger.h"

namespace morvia::npm {
namespace {

namespace fs = std::filesystem;

TEST(ModeCheck, KernelVersionParsing) {
  auto k = ParseKernelVersion("Linux version 5.15.0-91-generic (buildd@x) #101 SMP");
  ASSERT_TRUE(k);
  EXPECT_EQ(k->major, 5);
  EXPECT_EQ(k->minor, 15);
  EXPECT_EQ(k->release, "5.15.0-91-generic");
  // Each must fail with the same message: no version at all, no minor number, a major that is no
  // number, and a doubled space, which is not skipped as padding.
  for (const char* bad :
       {"Linux version", "Linux version 5", "Linux version x.1-a", "Linux  version 5.4.0"}) {
    auto r = ParseKernelVersion(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message, "Kernel Version Parse Error");
  }
}

TEST(ModeCheck, OsReleaseFamily) {
  EXPECT_EQ(OsReleaseFamily("ID=\"rhel\"\n"), 1);
  EXPECT_EQ(OsReleaseFamily("ID=\"centos\"\nID_LIKE=\"rhel fedora\"\n"), 1);
  EXPECT_EQ(OsReleaseFamily("ID=debian\n"), 2);
  // The whole ID value counts, not a prefix: "rhelish" is not "rhel".
  EXPECT_EQ(OsReleaseFamily("ID=rhelish\n"), 2);
}

class ModeCheckFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/morvia-mode-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(dir_); }
  // With a null osRelease nothing is written, yet its path is still returned, so an older file
  // there would be read.
  ModeCheckFiles Write(const std::string& kernel, const char* osRelease) {
    std::ofstream(dir_ / "version") << "Linux version " << kernel << " (x) #1 SMP\n";
    if (osRelease != nullptr) std::ofstream(dir_ / "os-release") << osRelease;
    return {(dir_ / "version").string(), (dir_ / "os-release").string()};
  }
  fs::path dir_;
  logger::EmptyLogger log_;
};

TEST_F(ModeCheckFilesTest, ModesByKernelDistributionAndForcedMode) {
  struct Case {
    std::string kernel;
    const char* os;
    int forced;
    int mode;
  } cases[] = {
      {"6.1.0-58-amd64", "ID=debian\n", 0, 1},
      {"5.3.0", "ID=debian\n", 0, 2},
      {"5.4.0", "ID=debian\n", 0, 1},
      {"4.18.0-305.el8", "ID=\"centos\"\nID_LIKE=\"rhel fedora\"\n", 0, 1},
      {"4.17.0", "ID=rhel\n", 0, 2},
      {"4.15.0", "ID=ubuntu\n", 1, 1},   // forced run mode wins on a parsable kernel
      {"6.1.0", "ID=debian\n", 2, 2},    // forced 2 leaves the worker idle
      {"6.1.0", nullptr, 0, 3},          // no os-release
      {"garbage", "ID=debian\n", 1, 3},  // forced mode ignored when the kernel does not parse
  };
  for (const auto& c : cases) {
    // The cases share one directory; without this the nullptr case would find the previous case's
    // os-release.
    fs::remove(dir_ / "os-release");
    auto r = NPMModeCheck(log_, c.forced, Write(c.kernel, c.os));
    EXPECT_EQ(r.mode, c.mode) << c.kernel << " forced " << c.forced;
    // Mode 3 reports no kernel, even for 6.1.0, which parses but has no os-release.
    EXPECT_EQ(r.kernel, c.mode == 3 ? "" : c.kernel);
  }
}

}  // namespace
}  // namespace morvia::npm
