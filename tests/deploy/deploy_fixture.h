// Helpers of the deployment tests: the checkout's deploy files, commands run
// to completion, background processes, scratch directories.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace morvia::deploytest {

namespace fs = std::filesystem;

fs::path SourceDir();
fs::path DeployDir();
std::string AgentBinary();
std::string CollectorBinary();

std::string ReadFile(const fs::path& p);
void WriteFile(const fs::path& p, const std::string& text);

struct CommandResult {
  int status = -1;     // exit status; 128 + signal when killed
  std::string output;  // standard output and error together
};

// Runs argv[0] (looked up in PATH) with extra environment variables.
CommandResult Run(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {});
bool HaveTool(const std::string& name);

// Package names apt does not know (one apt-cache call for all of them).
std::vector<std::string> UnknownToApt(const std::set<std::string>& names);

// A process in the background, killed (SIGKILL) and reaped on destruction.
class Background {
 public:
  Background(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
             const fs::path& log);
  ~Background();
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;
  pid_t Pid() const { return pid_; }
  bool Running();
  // Sends sig and waits up to timeoutMs for the exit; SIGKILL after that.
  int Stop(int sig, int timeoutMs);

 private:
  pid_t pid_ = -1;
  int status_ = -1;
};

// A fresh directory under the temporary directory, removed on destruction.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  const fs::path& Path() const { return path_; }

 private:
  fs::path path_;
};

// The capabilities the agent runs with, as systemd names them.
const std::set<std::string>& AgentCapabilities();

// Keys of a properties text that are set on active lines, and keys written on
// commented lines ("#key=value"), with their values.
std::map<std::string, std::string> CommentedSettings(const std::string& text);

// Settings on active lines, as the agent's reader sees them (throws on a
// syntax error); empty values are kept.
std::map<std::string, std::string> ActiveSettings(const std::string& text);

// Keys, active or commented, that the agent never reads.
std::vector<std::string> UnknownKeys(const std::string& text);

// An INI file such as a systemd unit: section -> key -> values in file order
// (systemd keys may repeat).
using Ini = std::map<std::string, std::map<std::string, std::vector<std::string>>>;
Ini ParseIni(const std::string& text);

// A loopback TCP port nobody listens on right now.
int FreeLoopbackPort();

}  // namespace morvia::deploytest
