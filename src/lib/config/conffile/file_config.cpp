/*
 * Keeps a settings map in step with a file. Check takes check_mu_, and check compares the file's
 * modification time with last_file_time_; on a difference load reads, parses and merges the text
 * into m_ under mu_. Observers run after check_mu_ is released, on the thread that called Check.
 * StartWatcher starts a thread that repeats this through watchPass, where an error ends the
 * process. Where both locks are needed, check_mu_ is taken before mu_.
 */
#include "lib/config/conffile/file_config.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <utility>

#include "lib/config/conffile/config_path.h"
#include "lib/config/value_parse.h"
#include "lib/util/dateutil/date_util.h"
#include "lib/util/dateutil/server_time.h"

namespace morvia::conffile {

namespace {

// In force only after a loaded file has gone.
const std::pair<const char*, const char*> kBuiltinDefaults[] = {
    {"net_udp_port", "6600"},
    {"enabled", "true"},
    {"debug", "false"},
};

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

enum class ReadOutcome { kOk, kGone, kFailed };

// Appends the file to out and sets err unless the outcome is kOk. load lets kGone pass, while
// kFailed becomes an error.
ReadOutcome ReadWholeFile(const std::string& path, std::string& out, int& err) {
  std::unique_ptr<std::FILE, FileCloser> f(std::fopen(path.c_str(), "rb"));
  if (!f) {
    err = errno;
    return err == ENOENT ? ReadOutcome::kGone : ReadOutcome::kFailed;
  }
  char buf[8192];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f.get())) > 0) out.append(buf, n);
  if (std::ferror(f.get())) {
    err = errno != 0 ? errno : EIO;
    return ReadOutcome::kFailed;
  }
  return ReadOutcome::kOk;
}

}  // namespace

// Shared by the object and its thread, so the thread can still wait on it after the object is
// destroyed.
struct FileConfig::Watch {
  std::mutex mu;
  std::condition_variable_any cv;
  std::stop_source stop;
};

FileConfig::FileConfig(FileConfigConfig conf) : conf_(std::move(conf)) {
  if (!conf_.parser) conf_.parser = DefaultParser();
  if (!conf_.clock) conf_.clock = dateutil::DefaultClock();
}

FileConfig::~FileConfig() {
  if (!watch_) return;
  watch_->stop.request_stop();
  if (!watcher_.joinable()) return;
  // An observer that drops the last reference runs this on the watcher itself.
  if (watcher_.get_id() == std::this_thread::get_id()) {
    watcher_.detach();
  } else {
    watcher_.join();
  }
}

void FileConfig::log(const std::string& message) const {
  if (conf_.Log) conf_.Log(message);
}

std::string FileConfig::GetValue(const std::string& key) const {
  {
    std::shared_lock g(mu_);
    auto it = m_.find(key);
    // A key present in the map ends the lookup here, even when trimming leaves its value empty.
    if (it != m_.end()) return std::string(config::TrimSpace(it->second));
  }
  return SystemEnv(key).value_or("");
}

int64_t FileConfig::LastFileTime() const {
  std::lock_guard g(check_mu_);
  return last_file_time_;
}

std::string FileConfig::Path() const {
  std::lock_guard g(check_mu_);
  return path_;
}

result::Status FileConfig::Check() {
  bool reloaded = false;
  std::string path;
  {
    std::lock_guard g(check_mu_);
    auto st = check(reloaded);
    if (!st) return st;
    path = path_;
  }
  if (!reloaded) return {};
  // Outside the check lock, so that observers may use this object freely.
  if (conf_.configObserver) conf_.configObserver->Run(*this);
  log("Reload Config: " + path);
  return {};
}

// The caller holds check_mu_, which guards the fields used here.
result::Status FileConfig::check(bool& reloaded) {
  int64_t now = conf_.clock->Now();
  // A clock set back (the server offset may move it) must not stall the checks.
  if (now >= last_check_ && now - last_check_ < kCheckIntervalMs) return {};
  last_check_ = now;

  auto path = ConfigFilePath(conf_.homePath, SystemEnv);
  if (!path) return result::Error{"config file path: " + path.error().message};
  path_ = *path;
  log("Check config file " + path_);

  struct stat st {};
  if (::stat(path_.c_str(), &st) != 0) {
    if (errno != ENOENT && errno != ENOTDIR) {
      log("fail to look up config file " + path_ + ": " + result::Error::FromErrno("stat").message);
      return {};
    }
    // -1 logs again at each check, a loaded file's time brings in the defaults once, and 0 means
    // they are already in force.
    if (last_file_time_ == -1) {
      log("fail to load config file " + path_);
    } else if (last_file_time_ != 0) {
      installDefaults();
    }
    return {};
  }
  int64_t mtime = static_cast<int64_t>(st.st_mtim.tv_sec);
  // Equality, not order: a file replaced by an older one is loaded as well.
  if (mtime == last_file_time_) return {};
  return load(path_, mtime, reloaded);
}

result::Status FileConfig::load(const std::string& path, int64_t mtime, bool& reloaded) {
  std::string text;
  int err = 0;
  switch (ReadWholeFile(path, text, err)) {
    case ReadOutcome::kGone:
      return {};  // removed since the look-up; the next check sees it
    case ReadOutcome::kFailed:
      return result::Error::FromErrno("cannot read config file " + path, err);
    case ReadOutcome::kOk:
      break;
  }
  auto parsed = conf_.parser(text);
  if (!parsed) return result::Error{path + ": " + parsed.error().message};
  // Set only after a successful parse, so a file that fails leaves the time and the settings as
  // they were.
  last_file_time_ = mtime;
  {
    // Merge only: keys the file no longer gives keep their value.
    std::unique_lock g(mu_);
    for (auto& [k, v] : *parsed) m_[k] = std::move(v);
  }
  reloaded = true;
  return {};
}

void FileConfig::installDefaults() {
  std::unordered_map<std::string, std::string> fresh;
  std::string listed;
  for (const auto& [k, v] : kBuiltinDefaults) {
    fresh.emplace(k, v);
    listed += std::string(listed.empty() ? "" : ",") + k + "=" + v;
  }
  {
    std::unique_lock g(mu_);
    m_.swap(fresh);
  }
  // 0 makes the next check skip the defaults and lets the file load again when it returns, even
  // with its former time.
  last_file_time_ = 0;
  log("config file " + path_ + " is gone, defaults in force: " + listed);
}

// Runs one check on the watcher thread. An exception, say from an observer, is logged here because
// one leaving a thread function would terminate the process.
void FileConfig::watchPass() {
  try {
    auto st = Check();
    if (!st) ExitOnConfigError(st.error().message);
  } catch (const std::exception& e) {
    log(std::string("config check fault: ") + e.what());
  } catch (...) {
    log("config check fault");
  }
}

void FileConfig::StartWatcher() {
  // watch_ stays set after Stop, so an object is watched at most once.
  if (watch_) return;
  watch_ = std::make_shared<Watch>();
  // A weak reference, since a shared one held by the thread would keep the object from being
  // destroyed while it is watched.
  std::weak_ptr<FileConfig> weak = weak_from_this();
  std::stop_token cancel = conf_.cancel;
  LogFunc logf = conf_.Log;
  watcher_ = std::thread([watch = watch_, weak, cancel, logf] {
    std::stop_callback on_cancel(cancel, [watch] { watch->stop.request_stop(); });
    std::stop_token stop = watch->stop.get_token();
    while (true) {
      {
        std::unique_lock g(watch->mu);
        // The predicate is always false, so only the timeout or a stop request ends the wait.
        watch->cv.wait_for(g, stop, std::chrono::milliseconds(kCheckIntervalMs), [] { return false; });
      }
      if (stop.stop_requested()) break;
      auto self = weak.lock();
      if (!self) break;
      self->watchPass();
    }
    if (logf) logf("FileConfig Destroy");
  });
}

void FileConfig::Stop() {
  if (!watch_) return;
  watch_->stop.request_stop();
  if (watcher_.joinable() && watcher_.get_id() != std::this_thread::get_id()) watcher_.join();
}

void ExitOnConfigError(const std::string& message) {
  std::string line = dateutil::Datetime(dateutil::Now()) + " " + message + "\n";
  std::fputs(line.c_str(), stderr);
  // _Exit need not flush buffered output, so it is done here for all output streams.
  std::fflush(nullptr);
  // Not exit(): this may run on the watcher while other tasks still use
  // process-wide objects that static destructors would tear down.
  std::_Exit(1);
}

}  // namespace morvia::conffile
