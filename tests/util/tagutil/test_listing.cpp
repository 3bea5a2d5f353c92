/*
 * Runs the process listings against the live /proc and against a made-up proc tree, and compares
 * the text they print. A Scanner gets its root and rules first, then a scan function writes one
 * line of entries joined by '|', with the fields of an entry joined by '&'. On the live system the
 * tests look for single entries, since the other processes vary; the made-up tree allows comparing
 * the whole line.
 */
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "util/procinfo/child.h"
#include "util/tagutil/listing.h"

using namespace morvia;
using namespace morvia::tagutil;
using morvia::testing::Child;
namespace fs = std::filesystem;

namespace {

std::set<std::string> entries(const std::string& line) {
  std::set<std::string> out;
  // Cuts at the first newline; without one, find gives npos and the whole text is taken.
  std::stringstream in(line.substr(0, line.find('\n')));
  for (std::string e; std::getline(in, e, '|');) out.insert(e);
  return out;
}

}  // namespace

TEST(Listing, FullScanOfRealProcesses) {
  Child sleeper({"/bin/sleep", "100"}, "sleep");
  ASSERT_TRUE(sleeper.Running());
  std::string host = GetHostName();
  Scanner s("/proc");
  // With this rule sleep gets the type waiter, so its entry reads name, type, application, process
  // id.
  s.SetMappingTableProcessType({{"waiter", {"sleep"}}});
  s.SetAppNames({{"by-port", {{"sleep", "", "", "", "80"}}}, {"by-tag", {{"sleep", "", "", "", ""}}}}, "");
  std::ostringstream out;
  ProcessAllScan(s, out);
  const std::string text = out.str();
  ASSERT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
  auto all = entries(text);
  // A rule with a port never matches in the listing; the next one does.
  EXPECT_TRUE(all.count("sleep&waiter&by-tag&" + std::to_string(sleeper.Pid()))) << out.str();
  // No rule fits the test's own process: its type repeats its name and its application falls back
  // to the host name.
  EXPECT_TRUE(all.count("test_util_tagutil&test_util_tagutil&" + host + "&" + std::to_string(getpid())) ||
              all.count("test_util_tagu&test_util_tagu&" + host + "&" + std::to_string(getpid())))
      << out.str();

  s.SetProcessList({}, {"sleep"});
  std::ostringstream filtered;
  ProcessAllScan(s, filtered);
  for (const auto& e : entries(filtered.str())) EXPECT_EQ(e.find("sleep&"), std::string::npos) << e;
}

TEST(Listing, SimpleScanLeavesOutKernelThreadsAndShortNames) {
  char tmpl[] = "/tmp/mv_listing_XXXXXX";
  fs::path root = mkdtemp(tmpl);
  auto fake = [&](int pid, int ppid, const std::string& comm, const std::string& cmdline) {
    fs::path p = root / std::to_string(pid);
    fs::create_directories(p);
    std::ofstream(p / "comm") << comm << "\n";
    std::ofstream(p / "stat") << pid << " (" << comm << ") S " << ppid << " 1 1 0 -1 0 0 0 0 0 1 1 0 0 20 0 1 0 1\n";
    std::ofstream(p / "cmdline") << cmdline;
  };
  // The explicit lengths keep the NUL bytes, at which a plain literal would be cut: "sshd\0"
  // counts 5.
  fake(1, 0, "systemd", std::string("/sbin/init\0", 11));
  fake(2, 0, "kthreadd", "");
  fake(3, 2, "kworker/0:1-events", "");
  fake(40, 1, "sshd", std::string("sshd\0", 5));
  fake(41, 1, "containerd-shim", std::string("containerd-shim\0", 16));
  fake(42, 1, "java", std::string("java\0-jar\0/opt/app/service.jar\0", 31));
  fake(43, 1, "java", std::string("java\0-jar\0a.jar\0", 16));
  fake(44, 1, "python3", std::string("python3\0/srv/long_job_runner.py\0", 32));
  Scanner s(root.string());
  std::ostringstream out;
  ProcessSimpleAllScan(s, out);
  // Ids 40 (sshd, 4 characters) and 43 (a.jar, 5) drop out, while 44 (long_job_runner.py, 18)
  // stays. Java goes by its jar path, Python by the base name of its script.
  EXPECT_EQ(out.str(), "41&containerd-shim|42&/opt/app/service.jar|44&long_job_runner.py\n");
  fs::remove_all(root);
}

#ifdef JAVA_BIN
TEST(Listing, SimpleScanOfARealJavaProcess) {
  Child java({JAVA_BIN, "-Xmx32m", "-XX:TieredStopAtLevel=1", "-XX:+UseSerialGC", "-jar", JAVA_JAR}, "java");
  Child sleeper({"/bin/sleep", "100"}, "sleep");
  ASSERT_TRUE(java.Running());
  std::ostringstream out;
  ProcessSimpleAllScan(Scanner("/proc"), out);
  auto all = entries(out.str());
  EXPECT_TRUE(all.count(std::to_string(java.Pid()) + "&" + JAVA_JAR)) << out.str();
  // sleep is a live process with a short name, so its entry must be missing.
  for (const auto& e : all) EXPECT_NE(e, std::to_string(sleeper.Pid()) + "&sleep");
}
#endif
