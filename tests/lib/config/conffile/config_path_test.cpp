/*
 * Checks how the config file's path is put together from a directory and a file name given by the
 * environment, an option or a default. It also covers references inside the directory, both good
 * and malformed.
 */
#include "lib/config/conffile/config_path.h"

#include <gtest/gtest.h>

#include "test_support.h"

namespace morvia::conffile {
namespace {

using testing::EnvGuard;

// MORVIA_CONFIG_HOME outranks home_path, which outranks MORVIA_HOME, and an empty value counts as
// absent: the third row skips "" and takes /opt over /h.
TEST(ConfigPathTest, DirectoryAndNameFromEnvironmentAndOption) {
  struct Case {
    std::optional<std::string> config_home, home, config;
    std::string home_path;
    std::string want;
  } cases[] = {
      {std::nullopt, std::nullopt, std::nullopt, "", "./morvia.conf"},
      {"/c", "/h", "x.conf", "/opt", "/c/x.conf"},
      {"", "/h", "", "/opt", "/opt/morvia.conf"},
      {"", "/h/", "", "", "/h/morvia.conf"},
      {"", "", std::nullopt, "", "./morvia.conf"},
      {"/c//", std::nullopt, "/x.conf", "", "/c/x.conf"},
      {"${MV_TEST_BASE}/etc", std::nullopt, std::nullopt, "", "/base/etc/morvia.conf"},
  };
  // The trailing slash makes the last row expand to /base//etc, so it also shows doubled slashes
  // being collapsed.
  EnvGuard base("MV_TEST_BASE", "/base/");
  for (const auto& c : cases) {
    EnvGuard a("MORVIA_CONFIG_HOME", c.config_home);
    EnvGuard b("MORVIA_HOME", c.home);
    EnvGuard d("MORVIA_CONFIG", c.config);
    auto got = ConfigFilePath(c.home_path, SystemEnv);
    ASSERT_TRUE(got.ok()) << c.want;
    EXPECT_EQ(*got, c.want);
  }
}

TEST(ConfigPathTest, MalformedReferenceInPathFails) {
  EnvGuard a("MORVIA_CONFIG_HOME", "${HOME");
  auto got = ConfigFilePath("", SystemEnv);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message, "malformed expression");
}

}  // namespace
}  // namespace morvia::conffile
