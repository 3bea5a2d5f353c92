// The configuration file in force: loaded on creation, checked every 3 seconds
// and merged into the settings on change. Lookups fall back to the environment
// variable of the key's exact name when the file does not give the key.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <unordered_map>

#include "lib/config/conffile/default_file_parser.h"
#include "lib/config/config.h"
#include "lib/config/config_observer.h"
#include "lib/util/dateutil/clock.h"
#include "lib/util/result/result.h"

namespace morvia::conffile {

inline constexpr int64_t kCheckIntervalMs = 3000;

// Receives the object's own events; the default discards them.
using LogFunc = std::function<void(const std::string& message)>;

// Creation options; the agent creates its configuration without any.
struct FileConfigConfig {
  std::stop_token cancel;  // a stop request ends the watcher
  std::shared_ptr<config::ConfigObserver> configObserver;
  LogFunc Log;
  Parser parser;                                 // DefaultFileParser when empty
  std::string homePath;                          // directory when the environment names none
  std::shared_ptr<const dateutil::Clock> clock;  // the server-adjusted clock when empty
};

class FileConfig final : public config::Config, public std::enable_shared_from_this<FileConfig> {
 public:
  // Only fills in the options; Check loads the file and StartWatcher watches it.
  explicit FileConfig(FileConfigConfig conf = {});
  ~FileConfig() override;
  FileConfig(const FileConfig&) = delete;
  FileConfig& operator=(const FileConfig&) = delete;

  // The trimmed value from the file, else the environment variable as it is.
  std::string GetValue(const std::string& key) const override;

  // One look at the file, at most once per 3 seconds. Returns an error only for
  // what must end the process: a file that exists but cannot be read, a syntax
  // error, a bad reference. Other faults go to the log.
  result::Status Check();

  // Checks every 3 seconds on a task of its own until cancelled or stopped.
  // Needs the object to be owned by a shared_ptr.
  void StartWatcher();
  void Stop();

  // Seconds since the epoch of the file content last loaded; -1 never loaded,
  // 0 the file has gone and the built-in defaults are in force.
  int64_t LastFileTime() const;
  std::string Path() const;

 private:
  struct Watch;

  void log(const std::string& message) const;
  result::Status check(bool& reloaded);
  result::Status load(const std::string& path, int64_t mtime, bool& reloaded);
  void installDefaults();
  void watchPass();

  FileConfigConfig conf_;

  mutable std::shared_mutex mu_;  // guards m_
  std::unordered_map<std::string, std::string> m_;

  mutable std::mutex check_mu_;  // one check at a time; guards the fields below
  int64_t last_file_time_ = -1;
  int64_t last_check_ = 0;
  std::string path_;

  std::shared_ptr<Watch> watch_;
  std::thread watcher_;
};

// Ends the process with status 1 after writing `message`, with the date and
// time in front, to standard error.
[[noreturn]] void ExitOnConfigError(const std::string& message);

}  // namespace morvia::conffile
