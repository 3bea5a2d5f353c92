/*
 * Launches the collector binary as a child process on a loopback port and reads back what it
 * wrote. The constructor only writes the key file; Start spawns the child and blocks until its
 * stderr reports that it listens. Packs and PacksOf then parse the output file afresh on each
 * call. Signal ends the child and reaps it, after which Start can run again with the same
 * directory and port.
 */
#include "lib/net/secure/collector_process.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace morvia::testing {

int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The zeroed sin_port makes bind pick an unused port, which getsockname reads back below.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base != nullptr ? base : "/tmp") + "/mv-secure-XXXXXX";
  // mkdtemp overwrites the X's inside tmpl itself, so path_ receives the real directory name.
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp");
  path_ = tmpl;
}

TempDir::~TempDir() {
  // With ec a failed removal is reported there instead of thrown, as an exception leaving a
  // destructor would end the test program.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

CollectorProcess::CollectorProcess(const std::string& dir, const std::string& accessKey, int port,
                                   std::vector<std::string> extraArgs)
    : dir_(dir), port_(port), extra_(std::move(extraArgs)) {
  const std::string keyFile = dir_ + "/collector.key";
  const int fd = ::open(keyFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const std::string line = accessKey + "\n";
  // A short write counts as a failure too, so the collector is not started on a cut-off key.
  if (fd < 0 || ::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
    throw std::runtime_error("cannot write the key file");
  }
  ::close(fd);
}

CollectorProcess::~CollectorProcess() {
  if (Running()) Signal(SIGKILL);
}

void CollectorProcess::Start() {
  std::vector<std::string> args = {MORVIA_COLLECTOR_BIN,    "--listen", Address(),    "--key-file",
                                   dir_ + "/collector.key", "--output", OutputPath(), "--no-view"};
  args.insert(args.end(), extra_.begin(), extra_.end());
  std::vector<char*> argv;
  // argv points into the strings of args, so args must not change from here until the spawn.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  const std::string err = dir_ + "/collector.stderr";
  posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  const int rc = posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) throw std::runtime_error("cannot start the collector");
  // Ready once it says it listens (each start appends to the same file).
  for (int i = 0; i < 1000; ++i) {
    const std::string text = Stderr();
    size_t n = 0;
    // Counts every announcement in the file, old ones included. After a first start starts_ is 1,
    // so a restart is ready only at the second one. With 1000 rounds of 10 ms the wait lasts about
    // ten seconds.
    for (size_t pos = 0; (pos = text.find("listening on", pos)) != std::string::npos; ++pos) ++n;
    if (n > starts_) {
      starts_ = n;
      return;
    }
    ::usleep(10000);
  }
  throw std::runtime_error("the collector does not listen:\n" + Stderr());
}

// Blocks until the child has ended, so sig must be one that makes it exit. The result is the raw
// waitpid status, or -1 when there is no child.
int CollectorProcess::Signal(int sig) {
  if (pid_ <= 0) return -1;
  ::kill(pid_, sig);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
  return status;
}

std::vector<nlohmann::ordered_json> CollectorProcess::Packs() const {
  std::vector<nlohmann::ordered_json> out;
  std::ifstream in(OutputPath());
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    try {
      out.push_back(nlohmann::ordered_json::parse(line));
    } catch (const std::exception&) {
      // A line still being written.
    }
  }
  return out;
}

std::vector<nlohmann::ordered_json> CollectorProcess::PacksOf(const std::string& type,
                                                              const std::string& category) const {
  std::vector<nlohmann::ordered_json> out;
  for (auto& j : Packs()) {
    // A line without the field reads as an empty string and is skipped instead of throwing.
    if (j.value("type", "") != type) continue;
    if (!category.empty() && j.value("category", "") != category) continue;
    out.push_back(std::move(j));
  }
  return out;
}

std::string CollectorProcess::Stderr() const {
  std::ifstream in(dir_ + "/collector.stderr");
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace morvia::testing
