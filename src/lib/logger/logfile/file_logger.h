#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "lib/logger/logfile/file_logger_config.h"
#include "lib/logger/logfile/line_writer.h"
#include "lib/logger/logfile/throttle.h"
#include "lib/logger/logger.h"
#include "lib/util/dateutil/clock.h"
#include "lib/util/fd/unique_fd.h"

namespace morvia::logfile {

// What a FileLogger is built from; options change it before creation.
struct FileLoggerOptions {
  FileLoggerConfig conf;
  std::shared_ptr<const dateutil::Clock> clock;  // empty: the server-adjusted clock
  std::chrono::milliseconds maintenance_interval{10000};
};

using Option = std::function<void(FileLoggerOptions&)>;

Option WithOnameLogID(std::string name, std::string log_id);
Option WithHomePath(std::string path);
// The clock that dates files and throttles entries (tests move it by hand);
// it also decides which files are old enough to delete. Without it deletion
// follows the local clock, never the server-adjusted one, so a forged server
// time cannot delete the logs.
Option WithClock(std::shared_ptr<const dateutil::Clock> clock);
Option WithMaintenanceInterval(std::chrono::milliseconds interval);

// A Logger writing daily files "<logID>-<name>-<yyyyMMdd>.log" in <home>/logs.
// Entries are written synchronously by the caller; a maintenance task
// switches files at the start of a day, retries a file that could not be
// opened and deletes files older than keep_days. Until a file is open, entries
// go to standard output.
class FileLogger final : public logger::Logger {
 public:
  // Resolves the home path, opens today's file and starts the maintenance task.
  explicit FileLogger(FileLoggerOptions options);
  ~FileLogger() override;

  FileLogger(const FileLogger&) = delete;
  FileLogger& operator=(const FileLogger&) = delete;

  void SetLevel(int level) override;
  int Level() const { return level_.load(std::memory_order_relaxed); }

  // One maintenance round (the task runs one every maintenance interval):
  // clears old files when more than a minute passed since the last cleanup,
  // leaves the file of another day or rotation setting, and opens the file of
  // today when none is open. Faults are logged, never thrown.
  void RunMaintenance();

  const FileLoggerConfig& Config() const { return conf_; }
  const std::filesystem::path& LogDir() const { return dir_; }
  // Path of the open file; empty while entries go to standard output.
  std::string OpenFilePath() const;

 protected:
  bool Accept(logger::EntryKind kind, std::string_view id) override;
  void Write(logger::EntryKind kind, std::string_view id, std::string_view text) override;

 private:
  std::string FileName(int64_t now) const;
  void RoundLocked();
  void OpenLocked(int64_t now, bool switching);
  void Loop(std::stop_token stop);

  const FileLoggerConfig conf_;
  std::atomic<int> level_;
  const std::shared_ptr<const dateutil::Clock> clock_;
  const std::shared_ptr<const dateutil::Clock> retention_clock_;
  const std::chrono::milliseconds interval_;
  const std::filesystem::path dir_;

  LineWriter my_log_;
  Throttle last_log_;

  mutable std::mutex lock_;  // guards the file switching and the fields below
  fd::UniqueFd logfile_;
  std::string logfile_path_;
  int64_t last_ = 0;            // last cleanup of old files
  int64_t last_data_unit_ = 0;  // day number of the open file
  bool last_file_rotation_ = true;

  std::mutex wait_mu_;
  std::condition_variable_any wake_;
  std::jthread maintenance_;  // last: stops before the members it uses go away
};

std::shared_ptr<FileLogger> NewFileLogger(std::vector<Option> options = {});

}  // namespace morvia::logfile
