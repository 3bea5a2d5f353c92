/*
 * Carries records from the kernel's log ring to a log file and the debug channel.
 * debugLogCheckTime wakes about once a second and, on the seconds its interval selects, runs a
 * LogRelay pass. A pass compares the relay's own position with the kernel's write index and sends
 * the records in between through formatLog and makeLog. The position lives only in the relay
 * object, so each start of the task reads from slot 0.
 */
#include "bpf/log_relay.h"

#include <fmt/format.h>

#include <chrono>
#include <condition_variable>
#include <ctime>
#include <iostream>
#include <mutex>

#include "common/debug_message.h"
#include "lib/logger/logfile/file_logger.h"

namespace morvia::bpf {
namespace {

// Stops at max as well as at NUL, so a field filled to its last byte is read without running past
// it.
std::string cText(const char* p, std::size_t max) {
  std::size_t n = 0;
  while (n < max && p[n] != '\0') ++n;
  return std::string(p, n);
}

}  // namespace

LogLine formatLog(const logMessage& rec) {
  const std::string func = cText(rec.func, sizeof rec.func);
  const std::string msg = cText(rec.message, sizeof rec.message);
  const std::string arg = cText(rec.arg, sizeof rec.arg);
  LogLine l;
  l.text = rec.argLen != 0 ? fmt::format("[{}][{}][{}]{} - {}", func, rec.line, rec.pid, msg, arg)
                           : fmt::format("[{}][{}][{}]{}", func, rec.line, rec.pid, msg);
  l.id = fmt::format("{}-{}-{}", rec.line, func, rec.pid);
  return l;
}

void makeLog(logger::Logger& lg, const logMessage& rec) {
  LogLine l = formatLog(rec);
  lg.Println(l.id, l.text);
  (void)common::DebugMessage(301, std::nullopt, l.text);
}

// size_ is read from ring_, not from the parameter, which has been moved from by then; this relies
// on ring_ being declared before size_.
LogRelay::LogRelay(Map logMapIndex, Map logMap)
    : index_(std::move(logMapIndex)), ring_(std::move(logMap)), size_(ring_.MaxEntries()) {}

bool LogRelay::Pass(logger::Logger& lg) {
  const uint32_t zero = 0;
  auto w = index_.valid() ? index_.Lookup<uint32_t>(zero) : std::nullopt;
  if (!w || size_ == 0) {
    std::cout << "debugLogCheckTime: log index read failed" << std::endl;
    return false;
  }
  uint64_t end = *w;
  // With 100 slots, position 95 and index 3, end becomes 103: slots 95 to 99 and 0 to 2 are read,
  // and the position ends at 103 % 100 = 3.
  if (end < pos_) end += size_;  // the kernel wrapped
  while (pos_ < end) {
    uint32_t slot = pos_ % size_;
    auto rec = ring_.Lookup<logMessage>(slot);
    if (!rec) {
      std::cout << "debugLogCheckTime: log record " << slot << " read failed" << std::endl;
      // The position stays on the failed slot and the pass still returns true, so the next pass
      // tries this record again.
      break;
    }
    makeLog(lg, *rec);
    ++pos_;
  }
  pos_ %= size_;
  return true;
}

void debugLogCheckTime(int intervalSeconds, const BpfObjects& objects, const std::string& home,
                       std::stop_token stop, logger::Logger* errorLog) {
  using namespace std::chrono;
  const int interval = intervalSeconds > 0 ? intervalSeconds : 60;
  try {
    auto lg =
        logfile::NewFileLogger({logfile::WithOnameLogID("npm", "NPM-BPF"), logfile::WithHomePath(home)});
    LogRelay relay(objects.GetMap("logMapIndex"), objects.GetMap("logMap"));
    std::mutex mu;
    std::condition_variable_any cv;
    while (!stop.stop_requested()) {
      // Aims at the next whole second instead of sleeping for one second, so the time a pass takes
      // does not build up as drift.
      auto next = time_point_cast<seconds>(system_clock::now()) + seconds(1);
      {
        std::unique_lock lk(mu);
        // The predicate is never true, so only the deadline or a stop request ends the wait.
        cv.wait_until(lk, stop, next, [] { return false; });
      }
      if (stop.stop_requested()) break;
      // The extra millisecond keeps a wake just before the boundary in the intended second:
      // 11.9995 counts as 12.
      std::time_t t =
          system_clock::to_time_t(time_point_cast<seconds>(system_clock::now() + milliseconds(1)));
      std::tm local{};
      localtime_r(&t, &local);
      if (local.tm_sec % interval != 2) continue;
      if (!relay.Pass(*lg)) break;
    }
  } catch (const std::exception& e) {
    if (errorLog)
      errorLog->Println("debugLogCheckTime", std::string("Debug Log CheckTime Panic: ") + e.what());
  }
}

}  // namespace morvia::bpf
