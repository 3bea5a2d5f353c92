/*
 * Opens, rotates, prunes, reads and replaces files through system calls. CreateRotated runs
 * OpenPrivateDir, Rotate, PruneOldest and OpenAt in that order on one directory descriptor, so the
 * steps after the first act on the directory that was checked. ReadRegularFile checks the opened
 * file before handing it to ReadUpTo, while WriteAside works by path through a temporary file.
 * Failures come back as Error values, except in Rotate and PruneOldest, which ignore theirs.
 */
#include "lib/util/safefile/safe_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>
#include <vector>

namespace morvia::safefile {

using result::Error;
using result::Result;

Result<fd::UniqueFd> OpenPrivateDir(const std::string& path) {
  // EEXIST says only that something has this name; the open below accepts it only if it is a
  // directory and not a link.
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return Error::FromErrno("mkdir " + path);
  fd::UniqueFd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return Error::FromErrno("open " + path);
  struct stat st {};
  if (::fstat(dir.Get(), &st) != 0) return Error::FromErrno("stat " + path);
  if (st.st_uid != ::geteuid()) {
    return Error{path + ": owned by uid " + std::to_string(st.st_uid) + ", not by us", EPERM};
  }
  // Works on the descriptor already checked, not the path. Mode 0755 becomes 0700, and 0500 stays
  // as it is.
  if ((st.st_mode & 077) != 0 && ::fchmod(dir.Get(), st.st_mode & 0700) != 0) {
    return Error::FromErrno("chmod " + path);
  }
  return dir;
}

Result<fd::UniqueFd> OpenAt(int dir, const std::string& name, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::openat(dir, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Error::FromErrno("open " + name);
  return fd::UniqueFd(fd);
}

void Rotate(int dir, const std::string& name, int keep) {
  // Number 0 is the bare name, so the loop below needs no special case for it.
  auto numbered = [&](int i) { return i == 0 ? name : name + "." + std::to_string(i); };
  if (keep <= 0) {
    ::unlinkat(dir, name.c_str(), 0);
    return;
  }
  ::unlinkat(dir, numbered(keep).c_str(), 0);
  // Highest number first, so each target has already been moved away: with keep 3, name.2 becomes
  // name.3, then name.1 becomes name.2, then name becomes name.1. A gap in the numbers just makes
  // that rename fail.
  for (int i = keep - 1; i >= 0; --i) ::renameat(dir, numbered(i).c_str(), dir, numbered(i + 1).c_str());
}

void PruneOldest(int dir, std::string_view prefix, std::string_view suffix, std::size_t keep) {
  // A separate descriptor for the listing, because closedir closes the one given to fdopendir and
  // dir must stay open for the caller.
  const int listing = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing < 0) return;
  DIR* d = ::fdopendir(listing);
  if (!d) {
    ::close(listing);
    return;
  }
  auto matches = [&](std::string_view n) {
    if (n.size() < prefix.size() + suffix.size() || n.substr(0, prefix.size()) != prefix) return false;
    const size_t at = n.rfind(suffix);
    // The suffix may not overlap the prefix. With "app-" and ".log", "app-1.log" and "app-1.log.2"
    // match, but "app-1.log.gz" does not.
    if (at == std::string_view::npos || at < prefix.size()) return false;
    std::string_view rest = n.substr(at + suffix.size());
    if (rest.empty()) return true;
    return rest.size() > 1 && rest[0] == '.' &&
           std::all_of(rest.begin() + 1, rest.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  std::vector<std::pair<int64_t, std::string>> found;  // (mtime in ns, name)
  while (dirent* e = ::readdir(d)) {
    if (!matches(e->d_name)) continue;
    struct stat st {};
    if (::fstatat(dir, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    found.emplace_back(int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec, e->d_name);
  }
  ::closedir(d);
  if (found.size() <= keep) return;
  // Equal times are ordered by name, the greater name counting as newer.
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a > b; });  // newest first
  for (size_t i = keep; i < found.size(); ++i) ::unlinkat(dir, found[i].second.c_str(), 0);
}

Result<fd::UniqueFd> CreateRotated(const std::string& path, int keep, bool rotateSame) {
  const size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  auto dir = OpenPrivateDir(folder);
  if (!dir) return dir.error();
  if (rotateSame) Rotate(dir->Get(), name, keep);
  const size_t dash = name.find('-');
  const size_t dot = name.rfind('.');
  if (dash != std::string::npos && dot != std::string::npos && dot > dash) {
    // One fewer than keep, leaving a place for the file created below: keep 5 leaves 4 old ones.
    // "app-7.log" gives the prefix "app-" and the suffix ".log".
    PruneOldest(dir->Get(), name.substr(0, dash + 1), name.substr(dot), keep > 0 ? static_cast<size_t>(keep - 1) : 0);
  }
  return OpenAt(dir->Get(), name, O_CREAT | O_EXCL | O_WRONLY, 0600);
}

Result<std::string> ReadUpTo(int fd, std::size_t limit, const std::string& what) {
  std::string out;
  char buf[64 * 1024];
  while (out.size() < limit) {
    // Capped so that out never passes limit; longer input is cut there without an error.
    const std::size_t want = std::min(sizeof buf, limit - out.size());
    const ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::FromErrno("read " + what);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

Result<std::string> ReadRegularFile(const std::string& path, std::size_t limit, bool ownOnly) {
  // O_NONBLOCK keeps the open from waiting on a FIFO that has no writer; the type check below then
  // refuses it.
  fd::UniqueFd f(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!f) return Error::FromErrno("open " + path);
  struct stat st {};
  if (::fstat(f.Get(), &st) != 0) return Error::FromErrno("stat " + path);
  if (!S_ISREG(st.st_mode)) return Error{path + ": not a regular file"};
  if (ownOnly && (st.st_uid != ::geteuid() || st.st_nlink != 1)) {
    return Error{path + ": not a file of ours alone", EPERM};
  }
  return ReadUpTo(f.Get(), limit, path);
}

result::Status WriteAside(const std::string& path, std::string_view text, mode_t mode) {
  const std::string tmp = path + ".tmp";
  ::unlink(tmp.c_str());  // a leftover, or a link someone placed there
  fd::UniqueFd f(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!f) return Error::FromErrno("open " + tmp);
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(f.Get(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Built before the unlink, which could overwrite errno.
      auto e = Error::FromErrno("write " + tmp);
      ::unlink(tmp.c_str());
      return e;
    }
    // A write may take only part of the text; the next round continues from here.
    done += static_cast<std::size_t>(n);
  }
  // Closed by hand because close can report a write error, and this must be known before path is
  // replaced.
  if (::close(f.Release()) != 0) {
    auto e = Error::FromErrno("close " + tmp);
    ::unlink(tmp.c_str());
    return e;
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    auto e = Error::FromErrno("rename " + tmp + " " + path);
    ::unlink(tmp.c_str());
    return e;
  }
  return {};
}

}  // namespace morvia::safefile
