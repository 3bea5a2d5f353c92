// Generated parts of the README: the text between two marker lines must be
// what the code renders. MORVIA_UPDATE_DOCS=1 rewrites it instead of failing.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

namespace morvia::testsupport {

inline void ExpectReadmeSection(const std::filesystem::path& readme, std::string_view begin,
                                std::string_view end, const std::string& want, std::string_view refresh) {
  std::stringstream in;
  in << std::ifstream(readme).rdbuf();
  std::string text = in.str();
  const auto b = text.find(begin), e = text.find(end);
  ASSERT_TRUE(b != std::string::npos && e != std::string::npos && b < e) << "README lacks " << begin;
  const std::string have = text.substr(b + begin.size(), e - b - begin.size());
  if (have != want && std::getenv("MORVIA_UPDATE_DOCS")) {
    text.replace(b + begin.size(), have.size(), want);
    std::ofstream(readme) << text;
    return;
  }
  EXPECT_EQ(have, want) << "run MORVIA_UPDATE_DOCS=1 " << refresh << " to refresh " << readme.filename();
}

}  // namespace morvia::testsupport
