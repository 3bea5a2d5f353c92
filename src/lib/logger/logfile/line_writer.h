#pragma once

#include <unistd.h>

#include <mutex>
#include <string>
#include <string_view>

namespace morvia::logfile {

// Writes log entries as whole lines, each line starting with the local date
// and time as "yyyy/MM/dd HH:mm:ss ". An entry is rendered first and written
// with one unbuffered write under the lock, so entries of different threads
// never interleave, and switching the output is atomic with respect to them.
class LineWriter {
 public:
  explicit LineWriter(int fd = STDOUT_FILENO) : fd_(fd) {}

  LineWriter(const LineWriter&) = delete;
  LineWriter& operator=(const LineWriter&) = delete;

  // Directs later entries to `fd`. The caller owns `fd` and must keep it open
  // until it has directed the writer elsewhere.
  void SetOutput(int fd);
  int Output() const;

  void Write(std::string_view entry);

  // Writes `entry` as prefixed lines straight to `fd` (a file not yet shared).
  static bool WriteTo(int fd, std::string_view entry);

  // `entry` split into lines, each prefixed; a missing final line end is added.
  static std::string Render(std::string_view prefix, std::string_view entry);

  // The current local "yyyy/MM/dd HH:mm:ss " prefix.
  static std::string_view Prefix();

 private:
  mutable std::mutex mu_;
  int fd_;
};

// Writes all of `data` to `fd`, retrying short and interrupted writes.
bool WriteAll(int fd, std::string_view data);

}  // namespace morvia::logfile
