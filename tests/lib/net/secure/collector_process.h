// Runs the real morvia-collector binary for end-to-end tests.
#pragma once

#include <sys/types.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace morvia::testing {

// A loopback port nothing listens on right now.
int FreePort();

// A fresh directory under the test temp dir, removed with its files.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& Path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

class CollectorProcess {
 public:
  // The access key goes to a key file in dir, never on the command line.
  CollectorProcess(const std::string& dir, const std::string& accessKey, int port,
                   std::vector<std::string> extraArgs = {});
  ~CollectorProcess();

  void Start();
  // Sends sig and waits for the process; returns its wait status.
  int Signal(int sig);
  bool Running() const { return pid_ > 0; }
  int Port() const { return port_; }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

  // The JSON lines written so far.
  std::vector<nlohmann::ordered_json> Packs() const;
  // Lines whose "type" is type (and category, when given).
  std::vector<nlohmann::ordered_json> PacksOf(const std::string& type,
                                              const std::string& category = "") const;
  std::string Stderr() const;
  std::string OutputPath() const { return dir_ + "/packs.jsonl"; }

 private:
  std::string dir_;
  int port_;
  std::vector<std::string> extra_;
  pid_t pid_ = -1;
  size_t starts_ = 0;
};

}  // namespace morvia::testing
