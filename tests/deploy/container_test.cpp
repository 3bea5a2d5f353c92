// The container image's Dockerfile, its structure checked against the agent
// built in this tree (image_test builds and runs the image itself).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "deploy/deploy_fixture.h"

namespace morvia::deploytest {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;

struct Stage {
  std::string from;  // "image AS name"
  std::vector<std::pair<std::string, std::string>> instructions;
};

std::vector<Stage> parseDockerfile(const std::string& text) {
  std::vector<Stage> stages;
  std::istringstream in(text);
  std::string line, logical;
  while (std::getline(in, line)) {
    if (logical.empty() && (line.empty() || line[0] == '#')) continue;
    if (!line.empty() && line.back() == '\\') {
      logical += line.substr(0, line.size() - 1) + " ";
      continue;
    }
    logical += line;
    const size_t sp = logical.find(' ');
    const std::string op = logical.substr(0, sp), arg = logical.substr(sp + 1);
    if (op == "FROM") {
      stages.push_back({arg, {}});
    } else if (!stages.empty()) {
      stages.back().instructions.emplace_back(op, arg);
    }
    logical.clear();
  }
  return stages;
}

std::string all(const Stage& s, const std::string& op) {
  std::string out;
  for (const auto& [o, a] : s.instructions)
    if (o == op) out += a + "\n";
  return out;
}

// Owner packages of the libraries the agent needs directly.
std::set<std::string> runtimePackages() {
  auto r = deploytest::Run(
      {"sh", "-c",
       "for l in $(objdump -p '" + AgentBinary() +
           "' | awk '$1==\"NEEDED\"{print $2}'); do "
           "p=$(ldd '" +
           AgentBinary() +
           "' | awk -v l=$l '$1==l{print $3}'); "
           "dpkg -S \"$(readlink -f $p)\" 2>/dev/null || dpkg -S \"$p\"; done | cut -d: -f1 | sort -u"});
  EXPECT_EQ(r.status, 0) << r.output;
  std::set<std::string> out;
  std::istringstream in(r.output);
  for (std::string p; in >> p;) out.insert(p);
  return out;
}

TEST(Dockerfile, BuildsWithSetupAndShipsOnlyTheRuntime) {
  const auto stages = parseDockerfile(ReadFile(DeployDir() / "container/Dockerfile"));
  ASSERT_GE(stages.size(), 2u);
  const Stage& build = stages.front();
  const Stage& runtime = stages.back();
  EXPECT_THAT(build.from, HasSubstr("debian:bookworm"));
  EXPECT_THAT(build.from, HasSubstr(" AS build"));
  EXPECT_THAT(runtime.from, HasSubstr("debian:bookworm"));

  const std::string buildRun = all(build, "RUN");
  // The build packages only, no test stack.
  EXPECT_THAT(buildRun, HasSubstr("scripts/setup.sh --build-only"));
  // The build type the tests and the Debian package use.
  EXPECT_THAT(buildRun, HasSubstr("-DCMAKE_BUILD_TYPE=RelWithDebInfo"));
  EXPECT_THAT(buildRun, HasSubstr("--target morvia-vozi"));

  EXPECT_THAT(all(runtime, "COPY"), HasSubstr("--from=build"));
  EXPECT_THAT(all(runtime, "COPY"), HasSubstr("/usr/sbin/morvia-vozi"));
  EXPECT_THAT(all(runtime, "ENTRYPOINT"), HasSubstr("[\"/usr/sbin/morvia-vozi\"]"));
  const std::string env = all(runtime, "ENV");
  EXPECT_THAT(env, HasSubstr("MORVIA_NPM_HOME="));
  EXPECT_THAT(env, HasSubstr("MORVIA_CONFIG_HOME="));

  // The packages installed in the runtime stage.
  std::set<std::string> installed;
  std::istringstream run(all(runtime, "RUN"));
  bool inInstall = false;
  std::string prev;
  for (std::string w; run >> w; prev = w) {
    if (w == "install" && prev == "apt-get") {
      inInstall = true;
    } else if (w == "&&") {
      inInstall = false;
    } else if (inInstall && w[0] != '-') {
      installed.insert(w);
    }
  }
  for (const auto& p : installed) EXPECT_EQ(p.find("-dev"), std::string::npos) << p;
  // libc6 and libgcc-s1 come with every Debian image.
  for (const auto& p : runtimePackages()) {
    if (p == "libc6" || p == "libgcc-s1") continue;
    // Sanitizer runtimes belong to a test build of the agent, not to the image's Release build.
    if (p.starts_with("libasan") || p.starts_with("libubsan") || p.starts_with("libtsan")) continue;
    EXPECT_TRUE(installed.count(p)) << p << " missing from the runtime stage";
  }
  EXPECT_TRUE(installed.count("libbpf1"));
  if (HaveTool("apt-cache")) {
    EXPECT_THAT(UnknownToApt(installed), IsEmpty());
  }
}

TEST(Dockerfile, BuildTreesStayOutOfTheContext) {
  const std::string ignore = ReadFile(DeployDir() / "container/Dockerfile.dockerignore");
  for (const char* p : {".git", "build", "build-*"})
    EXPECT_THAT(ignore, HasSubstr(std::string("\n") + p + "\n"));
}

}  // namespace
}  // namespace morvia::deploytest
