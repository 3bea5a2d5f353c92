/*
 * Reads the details of one process through a directory descriptor that Process::Open obtains once.
 * Later reads go through that descriptor instead of the pid, so they fail after the process exits
 * and do not reach another process that was given the same number. The stat file feeds parent,
 * start time and CPU figures through statFields, and the command line feeds Cmdline and the
 * completion of long names. CpuMeter builds on CPUSample and remembers the last sample to measure
 * intervals.
 */
#include "util/procinfo/process.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <charconv>
#include <climits>

namespace morvia::procinfo {

using result::Error;
using result::Result;

namespace {

constexpr std::size_t kCommLen = 15;  // TASK_COMM_LEN less the terminator

template <class T>
bool parseNum(const std::string& s, T& v) {
  auto r = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

}  // namespace

// Only one final NUL is removed, so empty arguments survive: "a\0\0b\0" gives "a", "" and "b".
// Empty input gives no arguments, but a lone NUL gives one empty argument.
std::vector<std::string> SplitArgs(std::string_view raw) {
  std::vector<std::string> out;
  if (raw.empty()) return out;
  if (raw.back() == '\0') raw.remove_suffix(1);
  std::size_t start = 0;
  while (true) {
    auto nul = raw.find('\0', start);
    if (nul == std::string_view::npos) {
      out.emplace_back(raw.substr(start));
      break;
    }
    out.emplace_back(raw.substr(start, nul - start));
    start = nul + 1;
  }
  return out;
}

// The kernel cuts comm to 15 characters, so only a name that long may be incomplete.
// "systemd-journal" with the program "/usr/lib/systemd/systemd-journald" becomes
// "systemd-journald". The prefix test matters because a process can rewrite its own arguments;
// without a match, comm stands.
std::string CompleteName(std::string comm, const std::vector<std::string>& args) {
  if (comm.size() < kCommLen || args.empty()) return comm;
  const std::string& prog = args.front();
  auto slash = prog.rfind('/');
  std::string base = slash == std::string::npos ? prog : prog.substr(slash + 1);
  if (base.size() > comm.size() && base.compare(0, comm.size(), comm) == 0) return base;
  return comm;
}

Result<Process> Process::Open(const ProcFs& fs, int32_t pid) {
  if (pid <= 0) return Error{"process " + std::to_string(pid) + " not found"};
  std::string dir = fs.PidPath(pid, "");
  fd::UniqueFd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!d) return Error::FromErrno("process " + std::to_string(pid) + " not found");
  // The shared pointer lets copies of a Process use one descriptor, which closes with the last of
  // them.
  return Process(std::make_shared<const fd::UniqueFd>(std::move(d)), std::move(dir), fs.Root(), pid);
}

Result<std::string> Process::read(const char* name, std::size_t limit) const {
  return ReadFileAt(dirfd_->Get(), name, file(name), limit);
}

Result<std::string> Process::Name() const {
  auto comm = read("comm", 256);
  if (!comm) return comm.error();
  std::string name = std::move(*comm);
  if (!name.empty() && name.back() == '\n') name.pop_back();
  if (name.size() >= kCommLen) {
    auto args = CmdlineSlice();
    // A failed read of the command line is not an error here; the short name is returned.
    if (args) name = CompleteName(std::move(name), *args);
  }
  return name;
}

Result<std::vector<std::string>> Process::statFields() const {
  auto text = read("stat", 4096);
  if (!text) return text.error();
  // The name in parentheses may itself contain spaces and ")", so splitting starts after the last
  // one. For "42 (a) b) S 1" the result is "S", "1". Index 0 is thus the third field of stat, and
  // every index is the documented field number less 3.
  auto close = text->rfind(')');
  if (close == std::string::npos) return Error{"malformed " + file("stat")};
  std::vector<std::string> out;
  std::string_view rest = std::string_view(*text).substr(close + 1);
  std::size_t i = 0;
  while (i < rest.size()) {
    while (i < rest.size() && (rest[i] == ' ' || rest[i] == '\n')) ++i;
    std::size_t j = i;
    while (j < rest.size() && rest[j] != ' ' && rest[j] != '\n') ++j;
    if (j > i) out.emplace_back(rest.substr(i, j - i));
    i = j;
  }
  return out;
}

Result<int32_t> Process::Ppid() const {
  auto f = statFields();
  if (!f) return f.error();
  int32_t ppid = 0;
  if (f->size() < 2 || !parseNum((*f)[1], ppid)) return Error{"malformed " + file("stat")};
  return ppid;
}

Result<std::vector<std::string>> Process::CmdlineSlice() const {
  auto raw = read("cmdline");
  if (!raw) return raw.error();
  return SplitArgs(*raw);
}

// Arguments are not quoted, so {"a b", "c"} and {"a", "b c"} both give "a b c".
std::string JoinArgs(const std::vector<std::string>& args) {
  std::string out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i) out += ' ';
    out += args[i];
  }
  return out;
}

Result<std::string> Process::Cmdline() const {
  auto args = CmdlineSlice();
  if (!args) return args.error();
  return JoinArgs(*args);
}

Result<std::string> Process::Exe() const {
  std::string link = file("exe");
  std::string buf(PATH_MAX, '\0');
  ssize_t n = ::readlinkat(dirfd_->Get(), "exe", buf.data(), buf.size());
  if (n < 0) return Error::FromErrno("readlink " + link);
  // readlinkat returns the length and writes no terminator, so the buffer is cut to n.
  buf.resize(static_cast<std::size_t>(n));
  return buf;
}

Result<fd::UniqueFd> Process::OpenExe() const {
  std::string link = file("exe");
  // Through the magic link: the file the process runs, not a path it chose.
  fd::UniqueFd f(::openat(dirfd_->Get(), "exe", O_RDONLY | O_CLOEXEC));
  if (!f) return Error::FromErrno("open " + link);
  return f;
}

// The value is in clock ticks since boot, field 22 of stat, hence index 19.
Result<uint64_t> Process::StartTime() const {
  auto f = statFields();
  if (!f) return f.error();
  uint64_t start = 0;
  if (f->size() < 20 || !parseNum((*f)[19], start)) return Error{"malformed " + file("stat")};
  return start;
}

Result<Process::CpuSample> Process::CPUSample() const {
  auto f = statFields();
  if (!f) return f.error();
  uint64_t utime = 0, stime = 0, start = 0;
  // User time, system time and start time come from one read of stat, so they belong to the same
  // moment.
  if (f->size() < 20 || !parseNum((*f)[11], utime) || !parseNum((*f)[12], stime) || !parseNum((*f)[19], start))
    return Error{"malformed " + file("stat")};
  auto boot = ProcFs(root_).BootTime();
  if (!boot) return boot.error();
  double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  if (tick <= 0) tick = 100;
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  // With boot at 1000 s, a start at 5000 ticks and 100 ticks per second, the process was created
  // at 1050 s; at 1100 s its age is 50 s.
  double created = static_cast<double>(*boot) + static_cast<double>(start) / tick;
  return CpuSample{static_cast<double>(utime + stime) / tick,
                   static_cast<double>(now.tv_sec) + now.tv_nsec / 1e9 - created};
}

// This is the average over the process's whole life: 2 CPU seconds in 50 s give 4. Several busy
// threads can push it above 100. A wall clock set back can make the age zero or negative, which
// gives 0.
Result<double> Process::CPUPercent() const {
  auto s = CPUSample();
  if (!s) return s.error();
  if (s->ageSeconds <= 0) return 0.0;
  return 100.0 * s->cpuSeconds / s->ageSeconds;
}

Result<double> CpuMeter::Percent() {
  auto s = proc_.CPUSample();
  if (!s) return s.error();
  // On the first call the previous sample is all zeros, so the result equals CPUPercent. Later
  // calls cover the time since the last one: from 2 CPU seconds at age 50 to 3 at age 60 gives 100
  // * 1 / 10 = 10.
  Process::CpuSample prev = last_.value_or(Process::CpuSample{});
  last_ = *s;
  const double elapsed = s->ageSeconds - prev.ageSeconds;
  if (elapsed <= 0) return 0.0;
  return 100.0 * (s->cpuSeconds - prev.cpuSeconds) / elapsed;
}

}  // namespace morvia::procinfo
