/*
 * Locates the proc root and reads files and process ids below it. HostProc picks the root, FromEnv
 * fixes it in a ProcFs, and that object's methods build their paths from its own copy. A later
 * SetHostProc therefore affects new ProcFs objects made by FromEnv but not existing ones.
 */
#include "util/procinfo/proc_fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>

#include "lib/util/fd/unique_fd.h"
#include "lib/util/safefile/safe_file.h"

namespace morvia::procinfo {

using result::Error;
using result::Result;

namespace {

std::mutex g_hostProcMu;
// Guarded by g_hostProcMu. Unset and empty are treated alike: HostProc falls back to the
// environment.
std::optional<std::string> g_hostProc;

}  // namespace

void SetHostProc(std::string root) {
  std::lock_guard g(g_hostProcMu);
  g_hostProc = std::move(root);
}

std::string HostProc() {
  {
    std::lock_guard g(g_hostProcMu);
    if (g_hostProc && !g_hostProc->empty()) return *g_hostProc;
  }
  const char* env = std::getenv("HOST_PROC");
  return env && *env ? std::string(env) : std::string("/proc");
}

Result<std::string> ReadFile(const std::string& path, std::size_t limit) {
  fd::UniqueFd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!f) return Error::FromErrno("open " + path);
  return safefile::ReadUpTo(f.Get(), limit, path);
}

// O_NOFOLLOW makes the open fail when `name` itself is a symbolic link, whereas ReadFile follows
// links.
Result<std::string> ReadFileAt(int dirfd, const char* name, const std::string& what, std::size_t limit) {
  fd::UniqueFd f(::openat(dirfd, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!f) return Error::FromErrno("open " + what);
  return safefile::ReadUpTo(f.Get(), limit, what);
}

// Trailing slashes go so that joined paths get a single one: "/host/proc//" becomes "/host/proc",
// while "/" stays.
ProcFs::ProcFs(std::string root) : root_(std::move(root)) {
  while (root_.size() > 1 && root_.back() == '/') root_.pop_back();
}

ProcFs ProcFs::FromEnv() { return ProcFs(HostProc()); }

std::string ProcFs::Path(std::string_view rel) const {
  std::string p = root_;
  p += '/';
  p += rel;
  return p;
}

std::string ProcFs::PidPath(int32_t pid, std::string_view rel) const {
  std::string p = root_;
  p += '/';
  p += std::to_string(pid);
  // An empty `rel` yields the process directory itself, without a trailing slash.
  if (!rel.empty()) {
    p += '/';
    p += rel;
  }
  return p;
}

Result<std::vector<int32_t>> ProcFs::Pids() const {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(root_.c_str()), ::closedir);
  if (!dir) return Error::FromErrno("opendir " + root_);
  std::vector<int32_t> pids;
  while (dirent* e = ::readdir(dir.get())) {
    std::string_view name(e->d_name);
    int32_t pid = 0;
    auto r = std::from_chars(name.data(), name.data() + name.size(), pid, 10);
    // The whole name must be a positive number that fits int32_t, which leaves out entries such as
    // "self" and "stat".
    if (r.ec != std::errc() || r.ptr != name.data() + name.size() || pid <= 0) continue;
    pids.push_back(pid);
  }
  std::sort(pids.begin(), pids.end());
  return pids;
}

Result<int64_t> ProcFs::BootTime() const {
  auto text = ReadFile(Path("stat"));
  if (!text) return text.error();
  std::string_view s = *text;
  // The leading newline ties the match to the start of a line. The matched text is 7 characters
  // long, hence the skip below; parsing then stops at the first non-digit.
  auto at = s.find("\nbtime ");
  if (at == std::string_view::npos) return Error{"btime not found in " + Path("stat")};
  s.remove_prefix(at + 7);
  int64_t v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  if (r.ec != std::errc()) return Error{"bad btime in " + Path("stat")};
  return v;
}

}  // namespace morvia::procinfo
