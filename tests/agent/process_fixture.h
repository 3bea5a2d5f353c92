// Runs the real morvia-vozi binary in a private mount namespace, where /run
// (and so /var/run) is a fresh tmpfs, so the fixed keepalive socket path
// cannot collide with anything on the machine.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace morvia::agent::testing {

// Enters the private namespace once per test process; false when not root.
bool EnterPrivateRun();

class ScratchHome {
 public:
  ScratchHome();
  ~ScratchHome();
  const std::filesystem::path& Path() const { return path_; }
  // Text of every log file whose name starts with prefix.
  std::string Logs(const std::string& prefix) const;

 private:
  std::filesystem::path path_;
};

// Starts binary with argv0 as its argv[0] and extra args, MORVIA_NPM_HOME=home.
pid_t Spawn(const std::string& binary, const std::string& argv0, const std::vector<std::string>& args,
            const std::filesystem::path& home);

// Polls until pred holds or timeout passes.
bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout);

// Waits for a child to end; returns its wait status or -1 after timeout.
int WaitExit(pid_t pid, std::chrono::milliseconds timeout);

}  // namespace morvia::agent::testing
