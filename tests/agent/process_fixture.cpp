#include "process_fixture.h"

#include <sched.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/eventually.h"

extern char** environ;

namespace morvia::agent::testing {

bool EnterPrivateRun() {
  static const bool ok = [] {
    if (::geteuid() != 0) return false;
    if (::unshare(CLONE_NEWNS) != 0) return false;
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
    auto run = std::filesystem::canonical("/var/run");
    return ::mount("tmpfs", run.c_str(), "tmpfs", 0, "mode=0755") == 0;
  }();
  return ok;
}

ScratchHome::ScratchHome() {
  char tmpl[] = "/tmp/morvia-agent-XXXXXX";
  path_ = ::mkdtemp(tmpl);
  std::filesystem::create_directories(path_ / "logs");
}

ScratchHome::~ScratchHome() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string ScratchHome::Logs(const std::string& prefix) const {
  std::string all;
  for (const auto& e : std::filesystem::directory_iterator(path_ / "logs")) {
    if (e.path().filename().string().rfind(prefix, 0) != 0) continue;
    std::ifstream in(e.path());
    std::stringstream s;
    s << in.rdbuf();
    all += s.str();
  }
  return all;
}

pid_t Spawn(const std::string& binary, const std::string& argv0, const std::vector<std::string>& args,
            const std::filesystem::path& home) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string v = *e;
    if (v.rfind("MORVIA_", 0) != 0) env.push_back(v);
  }
  env.push_back("MORVIA_NPM_HOME=" + home.string());
  std::vector<char*> envp;
  for (auto& v : env) envp.push_back(v.data());
  envp.push_back(nullptr);
  std::vector<std::string> argvStore{argv0};
  argvStore.insert(argvStore.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argvStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawn(&pid, binary.c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0) return -1;
  return pid;
}

bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  return testsupport::Eventually(pred, timeout, std::chrono::milliseconds(50));
}

int WaitExit(pid_t pid, std::chrono::milliseconds timeout) {
  int status = -1;
  bool ended = WaitFor([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, timeout);
  return ended ? status : -1;
}

}  // namespace morvia::agent::testing
