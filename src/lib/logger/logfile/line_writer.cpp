/*
 * Turns entries into time-stamped lines and writes them to a descriptor. Rendering happens before
 * the lock is taken, so threads wait for each other only during the write, and SetOutput returns
 * only after a write in progress has left the old descriptor.
 */
#include "lib/logger/logfile/line_writer.h"

#include <cerrno>
#include <cstdio>
#include <ctime>

namespace morvia::logfile {

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // May take only part of the data; the loop goes on with the rest.
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// The view points into a buffer of the calling thread that a later call there may overwrite, so
// use it at once.
std::string_view LineWriter::Prefix() {
  // Formatted once per second per thread.
  thread_local time_t cached_sec = -1;
  thread_local char cached[32];
  thread_local size_t cached_len = 0;
  time_t now = ::time(nullptr);
  if (now != cached_sec) {
    struct tm tm;
    ::localtime_r(&now, &tm);
    cached_len = std::strftime(cached, sizeof cached, "%Y/%m/%d %H:%M:%S ", &tm);
    cached_sec = now;
  }
  return std::string_view(cached, cached_len);
}

std::string LineWriter::Render(std::string_view prefix, std::string_view entry) {
  std::string out;
  out.reserve(entry.size() + prefix.size() + 1);
  size_t start = 0;
  // Runs at least once, so an empty entry still gives one stamped line. "a\n" gives one line as
  // well, because start then equals the size.
  do {
    size_t end = entry.find('\n', start);
    if (end == std::string_view::npos) end = entry.size();
    out += prefix;
    out += entry.substr(start, end - start);
    out += '\n';
    start = end + 1;
  } while (start < entry.size());
  return out;
}

void LineWriter::SetOutput(int fd) {
  std::lock_guard<std::mutex> g(mu_);
  fd_ = fd;
}

int LineWriter::Output() const {
  std::lock_guard<std::mutex> g(mu_);
  return fd_;
}

void LineWriter::Write(std::string_view entry) {
  std::string lines = Render(Prefix(), entry);
  std::lock_guard<std::mutex> g(mu_);
  WriteAll(fd_, lines);  // a full disk loses the entry, nothing else
}

bool LineWriter::WriteTo(int fd, std::string_view entry) { return WriteAll(fd, Render(Prefix(), entry)); }

}  // namespace morvia::logfile
