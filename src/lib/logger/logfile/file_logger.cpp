/*
 * Formats log entries for a dated file and keeps that file current. On the caller's thread an
 * entry passes Accept, which applies the level or the throttle by id, then Write, which throttles
 * other entries by text, builds the line and hands it to my_log_. A second thread runs the
 * maintenance rounds that clear old files and switch or reopen the output. lock_ covers only the
 * file switching; Accept and Write rely on the atomic level and on the locks inside the throttle
 * and the writer, so code that holds lock_ may still log.
 */
#include "lib/logger/logfile/file_logger.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdlib>
#include <exception>
#include <system_error>

#include "lib/logger/logfile/old_files.h"
#include "lib/util/safefile/safe_file.h"
#include "lib/util/dateutil/date_util.h"

namespace morvia::logfile {
namespace {

namespace fs = std::filesystem;
using logger::EntryKind;

constexpr int64_t kCleanupEveryMs = 60000;
// Sprint joins values with blanks, so the key of "MV10004 openFile Recover" is "MV10004 op": a
// seven-character code still tells errors apart, while the varying details behind it do not.
constexpr size_t kKeyChars = 10;

// An unset and an empty MORVIA_HOME are treated alike; both fall back to the working directory.
std::string ResolveHome(const std::string& home) {
  if (!home.empty()) return home;
  const char* env = std::getenv("MORVIA_HOME");
  if (env != nullptr && *env != '\0') return env;
  return "./";
}

// Position 0 is valid even for an empty text, so substr cannot throw here; shorter texts are their
// own key.
std::string_view KeyOf(std::string_view text) { return text.substr(0, kKeyChars); }

}  // namespace

// The strings are held by value and copied out on each call, so an Option outlives its arguments
// and can be applied more than once.
Option WithOnameLogID(std::string name, std::string log_id) {
  return [name = std::move(name), log_id = std::move(log_id)](FileLoggerOptions& o) {
    o.conf.oname = name;
    o.conf.log_id = log_id;
  };
}

Option WithHomePath(std::string path) {
  return [path = std::move(path)](FileLoggerOptions& o) { o.conf.home_path = path; };
}

Option WithClock(std::shared_ptr<const dateutil::Clock> clock) {
  return [clock = std::move(clock)](FileLoggerOptions& o) { o.clock = clock; };
}

Option WithMaintenanceInterval(std::chrono::milliseconds interval) {
  return [interval](FileLoggerOptions& o) { o.maintenance_interval = interval; };
}

// Options run in order, so a later one overrides an earlier one. Empty functions are skipped
// because calling one would throw.
std::shared_ptr<FileLogger> NewFileLogger(std::vector<Option> options) {
  FileLoggerOptions o;
  for (const auto& opt : options) {
    if (opt) opt(o);
  }
  return std::make_shared<FileLogger>(std::move(o));
}

FileLogger::FileLogger(FileLoggerOptions options)
    : conf_([&] {
        FileLoggerConfig c = std::move(options.conf);
        c.home_path = ResolveHome(c.home_path);
        return c;
      }()),
      level_(conf_.level),
      clock_(options.clock ? options.clock : dateutil::DefaultClock()),
      retention_clock_(options.clock ? std::move(options.clock) : std::make_shared<dateutil::LocalClock>()),
      interval_(options.maintenance_interval),
      dir_(fs::path(conf_.home_path) / "logs") {
  {
    std::lock_guard<std::mutex> g(lock_);
    int64_t now = clock_->Now();
    // Counting from the start puts the first cleanup more than a minute after creation.
    last_ = now;
    last_data_unit_ = dateutil::GetDateUnit(now);
    last_file_rotation_ = conf_.rotation_enabled;
    OpenLocked(now, false);
  }
  // Started last, once the fields a round reads are set and the first open has been tried.
  maintenance_ = std::jthread([this](std::stop_token stop) { Loop(stop); });
}

// The thread is joined before lock_ is taken, since a round in progress needs lock_ to finish; the
// other order could deadlock. The writer then leaves the file before it closes.
FileLogger::~FileLogger() {
  maintenance_.request_stop();
  if (maintenance_.joinable()) maintenance_.join();
  std::lock_guard<std::mutex> g(lock_);
  my_log_.SetOutput(STDOUT_FILENO);
  logfile_.Reset();
}

void FileLogger::SetLevel(int level) { level_.store(level, std::memory_order_relaxed); }

std::string FileLogger::OpenFilePath() const {
  std::lock_guard<std::mutex> g(lock_);
  return logfile_ ? logfile_path_ : std::string();
}

// The defaults give "morvia-boot-yyyyMMdd.log", or "morvia-boot.log" without rotation. DatePart in
// old_files.cpp relies on the date standing between the last "-" and the last ".".
std::string FileLogger::FileName(int64_t now) const {
  if (conf_.rotation_enabled)
    return conf_.log_id + "-" + conf_.oname + "-" + dateutil::Yyyymmdd(now) + ".log";
  return conf_.log_id + "-" + conf_.oname + ".log";
}

void FileLogger::Loop(std::stop_token stop) {
  while (!stop.stop_requested()) {
    {
      std::unique_lock<std::mutex> lk(wait_mu_);
      // The predicate is always false, so only the timeout or a stop request ends the wait; a stop
      // wakes it at once, and the destructor need not sit out the interval.
      wake_.wait_for(lk, stop, interval_, [] { return false; });
    }
    if (stop.stop_requested()) break;
    RunMaintenance();
  }
}

// An exception leaving the thread function would end the process, so faults become log entries
// here. Logging under lock_ works because Accept and Write do not take it.
void FileLogger::RunMaintenance() {
  std::lock_guard<std::mutex> g(lock_);
  try {
    RoundLocked();
  } catch (const std::exception& e) {
    Error("MV10005", " Recover", e.what());
  } catch (...) {
    Error("MV10005", " Recover", "unknown fault");
  }
}

void FileLogger::RoundLocked() {
  int64_t now = clock_->Now();
  if (now - last_ > kCleanupEveryMs) {
    // Set before the cleanup, so a cleanup that throws is not repeated in the next round, which
    // then gets on to opening the file.
    last_ = now;
    if (conf_.rotation_enabled && conf_.keep_days > 0) {
      ClearOldFiles(dir_, conf_.log_id, dateutil::GetDateUnit(retention_clock_->Now()), conf_.keep_days, *this);
    }
  }
  int64_t today = dateutil::GetDateUnit(now);
  // Any change of day number counts, also a step backwards when the clock is corrected.
  bool switching = conf_.rotation_enabled != last_file_rotation_ || today != last_data_unit_;
  if (switching) {
    last_file_rotation_ = conf_.rotation_enabled;
    last_data_unit_ = today;
  }
  // If a switch fails, the new day is already recorded, but logfile_ is left empty, and that makes
  // each later round try again.
  if (switching || !logfile_) OpenLocked(now, switching);
}

// Opens the file for `now` with its header and directs the writer to it
// before the previous file closes, so no entry ever meets a closed file.
// When it cannot be opened, entries go to standard output until a later
// round succeeds.
void FileLogger::OpenLocked(int64_t now, bool switching) {
  const std::string name = FileName(now);
  std::string path = (dir_ / name).string();
  std::error_code ec;
  fs::create_directories(dir_.parent_path(), ec);
  // The folder is ours alone and no link is followed, so no other user can
  // steer these writes to a file of their choosing.
  auto dir = safefile::OpenPrivateDir(dir_.string());
  // O_APPEND lets a restart on the same day continue the existing file instead of overwriting it.
  result::Result<fd::UniqueFd> opened =
      dir ? safefile::OpenAt(dir->Get(), name, O_WRONLY | O_APPEND | O_CREAT, 0600) : dir.error();
  if (!opened) {
    // On a plain retry the writer is already on standard output, so there is nothing to undo.
    // Otherwise it must be redirected before Reset closes the descriptor it uses.
    if (switching || logfile_) {
      my_log_.SetOutput(STDOUT_FILENO);
      logfile_.Reset();
      logfile_path_.clear();
    }
    Error("MV10004", "openFile Recover", path + ": " + opened.error().message);
    return;
  }
  fd::UniqueFd file = std::move(*opened);
  // Written before the writer is switched, so no other entry of this logger can come ahead of it.
  // The text renders as three stamped lines: an empty one, the header and another empty one.
  LineWriter::WriteTo(
      file.Get(),
      "\n" + logger::Sprint("## OPEN LOG FILE ", conf_.oname, "", dateutil::Timestamp(now), " ##") + "\n\n");
  my_log_.SetOutput(file.Get());
  std::swap(logfile_, file);  // the previous file closes here, after the switch
  logfile_path_ = path;
}

// An entry passes when the configured level is not above its own: at level 2, Warn passes while
// Info and Debug stop. Errors pass at every level. For Printf and Println a true result also
// records the id, so call this once per entry.
bool FileLogger::Accept(EntryKind kind, std::string_view id) {
  int level = Level();
  switch (kind) {
    case EntryKind::kDebug:
    case EntryKind::kDebugf:
      return level <= logger::kLevelDebug;
    case EntryKind::kInfo:
    case EntryKind::kInfof:
    case EntryKind::kInfoln:
      return level <= logger::kLevelInfo;
    case EntryKind::kWarn:
    case EntryKind::kWarnf:
      return level <= logger::kLevelWarn;
    case EntryKind::kError:
    case EntryKind::kErrorf:
      return true;
    case EntryKind::kPrintf:
    case EntryKind::kPrintln:
      // Keyed by id, known before the values are formatted.
      return last_log_.Pass(id, clock_->Now(), conf_.cache_interval);
  }
  return true;
}

void FileLogger::Write(EntryKind kind, std::string_view id, std::string_view text) {
  // Printf and Println were throttled by id in Accept; Debug entries are never
  // throttled; the others are throttled by the first characters of their text.
  bool keyed = kind != EntryKind::kPrintln && kind != EntryKind::kPrintf && kind != EntryKind::kDebug &&
               kind != EntryKind::kDebugf;
  // Text keys share one table with the ids recorded in Accept.
  if (keyed && !last_log_.Pass(KeyOf(text), clock_->Now(), conf_.cache_interval)) return;

  std::string entry;
  // Room for the id twice plus markers; it is only a hint, and a longer entry just grows the
  // string.
  entry.reserve(text.size() + 2 * id.size() + 16);
  switch (kind) {
    case EntryKind::kPrintln:
    case EntryKind::kPrintf:
      entry.append("[").append(id).append("] [").append(id).append("] ").append(text);
      // The second line end becomes an empty stamped line that sets entries apart. The formatted
      // kinds leave the final line end to LineWriter::Render.
      entry += kind == EntryKind::kPrintln ? "\n\n" : "\n";
      break;
    case EntryKind::kError:
      // The colour reset stands after a line end, so it lands on a stamped line of its own and the
      // red lasts through that line's time stamp.
      entry.append("\033[31m[Error] ").append(text).append("\n\033[0m\n");
      break;
    case EntryKind::kErrorf:
      entry.append("\033[31m[Error] ").append(text).append("\033[0m");
      break;
    case EntryKind::kWarn:
      entry.append("[Warn]  ").append(text).append("\n\n");
      break;
    case EntryKind::kWarnf:
      entry.append("[Warn]  ").append(text);
      break;
    case EntryKind::kInfo:
    case EntryKind::kInfoln:
      entry.append("[Info]  ").append(text).append("\n\n");
      break;
    case EntryKind::kInfof:
      entry.append("[Info]  ").append(text);
      break;
    case EntryKind::kDebug:
      entry.append("[Debug]  ").append(text).append("\n\n");
      break;
    case EntryKind::kDebugf:
      entry.append("[Debug]  ").append(text);
      break;
  }
  my_log_.Write(entry);
  // This copy bypasses LineWriter and so carries no time stamp.
  if (kind == EntryKind::kPrintln && conf_.is_stdout) WriteAll(STDOUT_FILENO, entry);
}

}  // namespace morvia::logfile
