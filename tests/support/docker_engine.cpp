/*
 * Brings up a throwaway containerd and dockerd pair and takes it down again. Start looks for the
 * binaries, makes a scratch directory, launches containerd, waits for its socket, then launches
 * dockerd against it and polls until the API answers. A step that fails leaves its text in why_
 * and returns at once; what was already launched stays until Stop, which the destructor also
 * calls. Stop goes the other way: containers, dockerd, containerd, mounts, files.
 */
#include "support/docker_engine.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "support/eventually.h"
#include "util/netstats/docker_client.h"

namespace morvia::testsupport {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The daemons die with the test process, even when it is killed: a dockerd
// left over would hold a data root kept across runs.
pid_t spawnLogged(const std::vector<std::string>& argv, const std::string& log) {
  // The pointers refer to the strings in argv, so argv must stay unchanged until execv. The vector
  // is built before the fork, which leaves the child only plain system calls and the log path.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  // If the parent died between fork and prctl, no death signal would ever come, so the child
  // checks that its parent is still the same and quits otherwise.
  if (::getppid() != parent) ::_exit(127);
  int in = ::open("/dev/null", O_RDONLY);
  int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (in < 0 || out < 0) ::_exit(127);
  ::dup2(in, 0);
  ::dup2(out, 1);
  ::dup2(out, 2);
  ::execv(args[0], args.data());
  ::_exit(127);
}

// Resumes the process first, since a stopped one would not act on SIGTERM. It then gets 150 polls
// of 100 ms, about 15 seconds, before SIGKILL. Setting pid to -1 makes a second call harmless.
void stopProcess(pid_t& pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGCONT);
  ::kill(pid, SIGTERM);
  for (int i = 0; i < 150; ++i) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) {
      pid = -1;
      return;
    }
    std::this_thread::sleep_for(100ms);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  pid = -1;
}

bool executable(const std::string& name, std::string& path) {
  for (const char* dir : {"/usr/sbin/", "/usr/bin/"}) {
    path = dir + name;
    if (::access(path.c_str(), X_OK) == 0) return true;
  }
  return false;
}

}  // namespace

bool DockerEngine::Start(const Options& options) {
  std::string containerd, dockerd, runc, client;
  for (auto [name, path] : {std::pair{"containerd", &containerd}, {"dockerd", &dockerd}, {"runc", &runc}}) {
    if (!executable(name, *path)) {
      why_ = std::string(name) + " is missing";
      return false;
    }
  }
  if (::access("/usr/bin/docker", X_OK) != 0) {
    why_ = "/usr/bin/docker is missing";
    return false;
  }
  // Noted before either daemon runs, so that Stop deletes these directories only if they were
  // absent beforehand.
  hadRunDocker_ = fs::exists("/run/docker");
  hadRunContainerd_ = fs::exists("/run/containerd");
  char tmpl[] = "/tmp/mvdk_XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) {
    why_ = "no scratch directory";
    return false;
  }
  dir_ = tmpl;
  // The temporary stream closes at the end of this statement, so the file is complete before
  // containerd reads it.
  std::ofstream(dir_ + "/containerd.toml")
      << "version = 2\nroot = \"" << dir_ << "/ctd-root\"\nstate = \"" << dir_
      << "/ctd-state\"\ndisabled_plugins = [\"io.containerd.grpc.v1.cri\"]\n"
      << "[grpc]\n  address = \"" << ContainerdSocket() << "\"\n";
  containerd_ = spawnLogged({containerd, "--config", dir_ + "/containerd.toml"}, dir_ + "/containerd.log");
  if (containerd_ <= 0 || !Eventually([&] { return fs::exists(ContainerdSocket()); }, 20s, 50ms)) {
    why_ = "containerd did not start (see " + dir_ + "/containerd.log)";
    return false;
  }
  dataRoot_ = options.dataRoot.empty() ? dir_ + "/data" : options.dataRoot;
  dockerd_ =
      spawnLogged({dockerd, "-H", Host(), "--containerd", ContainerdSocket(), "--data-root", dataRoot_,
                   "--exec-root", dir_ + "/exec", "--pidfile", dir_ + "/dockerd.pid", "--storage-driver",
                   "overlay2", "--bridge=none", "--iptables=false", "--ip-forward=false"},
                  dir_ + "/dockerd.log");
  auto ep = netstats::ParseDockerHost(Host());
  if (dockerd_ <= 0 || !ep.ok()) {
    why_ = "dockerd did not start";
    return false;
  }
  netstats::DockerClient cli(*ep, 1000ms);
  if (!Eventually([&] { return cli.NegotiateAPIVersion().ok(); }, 40s, 50ms)) {
    why_ = "dockerd does not answer (see " + dir_ + "/dockerd.log)";
    return false;
  }
  up_ = true;
  return true;
}

void DockerEngine::Stop() {
  if (dockerd_ > 0) {
    ::kill(dockerd_, SIGCONT);
    // With -r, xargs runs nothing when no container is listed.
    const std::string rm = Client() + " ps -aq | xargs -r " + Client() + " rm -f >/dev/null 2>&1";
    (void)std::system(rm.c_str());
  }
  stopProcess(dockerd_);
  stopProcess(containerd_);
  up_ = false;
  if (dir_.empty()) return;
  // Mounts the daemons left under the scratch directory and the data root
  // (dockerd may leave the latter mounted on itself), deepest first.
  std::vector<std::string> mounts;
  std::ifstream m("/proc/self/mounts");
  for (std::string line; std::getline(m, line);) {
    std::istringstream f(line);
    std::string dev, at;
    f >> dev >> at;
    for (const auto& below : {dir_, dataRoot_}) {
      // dataRoot_ is still empty if containerd failed to start, and an empty prefix plus "/" would
      // match every mount on the host. The added slash keeps /tmp/mvdk_ab from matching
      // /tmp/mvdk_abc.
      if (!below.empty() && (at == below || at.rfind(below + "/", 0) == 0)) {
        mounts.push_back(at);
        break;
      }
    }
  }
  // Descending order puts /d/data/x before /d/data, because a path sorts after its own prefix.
  std::sort(mounts.rbegin(), mounts.rend());
  for (const auto& at : mounts) ::umount2(at.c_str(), MNT_DETACH);
  std::error_code ec;
  // Must follow the unmounting, or the removal would descend into mounted trees. A data root
  // outside dir_ is kept.
  fs::remove_all(dir_, ec);
  dir_.clear();
  dataRoot_.clear();
  if (!hadRunDocker_) fs::remove_all("/run/docker", ec);
  if (!hadRunContainerd_) fs::remove_all("/run/containerd", ec);
  ::rmdir("/sys/fs/cgroup/docker");
}

}  // namespace morvia::testsupport
