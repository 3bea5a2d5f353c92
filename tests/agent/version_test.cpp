#include "agent/version.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace morvia::agent {
namespace {

TEST(Version, PrettyNameTakesFirstLineAndStripsQuotes) {
  EXPECT_EQ(PrettyName("ID=debian\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nPRETTY_NAME=x\n"),
            "Debian GNU/Linux 12 (bookworm)");
  EXPECT_EQ(PrettyName("ID=x\n"), "");
  EXPECT_EQ(PrettyName(" PRETTY_NAME=indented\n"), "");
}

TEST(Version, BlockHasFourLinesAndMissingOsReleaseKeepsGoing) {
  std::ostringstream out;
  PrintVersion(out, "0.5.4", "abc1234", "/nonexistent/os-release");
  const std::string s = out.str();
  EXPECT_EQ(s.rfind("Failed to read /etc/os-release: No such file or directory\n", 0), 0u) << s;
  EXPECT_NE(s.find("Version: 0.5.4\nCommit Hash: abc1234\nKernel Version: "), std::string::npos);
  EXPECT_EQ(s.substr(s.size() - 17), "\nLinux Version: \n");
}

}  // namespace
}  // namespace morvia::agent
