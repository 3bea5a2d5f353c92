/*
 * Splits crash reporting between a tiny signal handler and a detached task. The handler sends the
 * signal number through a pipe and parks its thread; the task, blocked on that pipe, creates the
 * file, collects the stacks and exits the process. To collect them it signals one thread after
 * another, and each records its own frames in a single shared buffer. WriteAllStacks therefore
 * must not run twice at once, and StartStackDumpTask must come first, since it installs the
 * capture handler.
 */
#include "agent/stack_dump.h"

#include <cxxabi.h>
#include <dirent.h>
#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "lib/util/dateutil/date_util.h"
#include "lib/util/dateutil/server_time.h"
#include "lib/util/safefile/safe_file.h"
#include "util/home.h"

namespace morvia::agent {

namespace {

constexpr int kMaxFrames = 64;
constexpr int kKeepStackDumps = 5;

// One stack capture at a time: the dump task names a thread, signals it, and
// the thread's handler fills the frames.
std::atomic<pid_t> g_wanted{0};
// -1 means no answer yet. The handler stores the depth after filling g_frames, so a reader that
// sees a depth also sees the frames.
std::atomic<int> g_depth{-1};
void* g_frames[kMaxFrames];
int g_wake[2] = {-1, -1};

pid_t Tid() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

int CaptureSignal() { return SIGRTMIN + 2; }

void OnCapture(int) {
  // A thread that gets here after its turn has passed finds another id and leaves the shared
  // frames alone.
  if (g_wanted.load() != Tid()) return;
  int n = ::backtrace(g_frames, kMaxFrames);
  g_depth.store(n);
}

void OnFatal(int sig) {
  // Wake the dump task, then stay here: the task ends the process.
  char c = static_cast<char>(sig);
  if (::write(g_wake[1], &c, 1) < 0) _exit(1);
  // The capture signal interrupts pause, so the loop parks the thread again once its stack is
  // recorded.
  for (;;) ::pause();
}

std::string Demangle(const char* symbol) {
  // "binary(mangled+0x1f) [0xaddr]"
  std::string s(symbol);
  auto open = s.find('('), plus = s.find('+', open == std::string::npos ? 0 : open);
  // For "app(_Z3foov+0x1f)" open is 3 and plus is 11, so the seven characters between them are
  // demangled, giving "app(foo()+0x1f)". With "app(+0x1f)" there is no name and the text stays
  // unchanged.
  if (open == std::string::npos || plus == std::string::npos || plus == open + 1) return s;
  std::string mangled = s.substr(open + 1, plus - open - 1);
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status),
                                              std::free);
  if (status != 0 || !name) return s;
  return s.substr(0, open + 1) + name.get() + s.substr(plus);
}

std::string ThreadName(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

std::vector<pid_t> Threads() {
  std::vector<pid_t> tids;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] != '.') tids.push_back(static_cast<pid_t>(std::atoi(e->d_name)));
    }
    ::closedir(d);
  }
  return tids;
}

void WriteText(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t w = ::write(fd, s.data() + off, s.size() - off);
    if (w <= 0) return;
    off += static_cast<size_t>(w);
  }
}

void DumpTask() {
  // This task must never be the one a fatal signal stops.
  sigset_t fatal;
  sigemptyset(&fatal);
  sigaddset(&fatal, SIGSEGV);
  sigaddset(&fatal, SIGABRT);
  pthread_sigmask(SIG_BLOCK, &fatal, nullptr);
  char sig = 0;
  while (::read(g_wake[0], &sig, 1) != 1) {
  }
  const std::string path = StackDumpPath(util::DumpHome());
  auto file = safefile::CreateRotated(path, kKeepStackDumps);
  if (!file) {
    std::fprintf(stderr, "%s\n", file.error().message.c_str());
    _exit(1);
  }
  WriteText(file->Get(), std::string("signal: ") + strsignal(sig) + "\n\n");
  WriteAllStacks(file->Get());
  _exit(1);
}

}  // namespace

std::string StackDumpPath(const std::string& home) {
  return home + "/logs/stack-" + dateutil::Yyyymmdd(dateutil::SystemNow()) + ".dump";
}

void WriteAllStacks(int fd) {
  const pid_t self = Tid();
  for (pid_t tid : Threads()) {
    std::string out = "thread " + std::to_string(tid) + " [" + ThreadName(tid) + "]\n";
    int depth = -1;
    if (tid == self) {
      depth = ::backtrace(g_frames, kMaxFrames);
    } else {
      g_depth.store(-1);
      g_wanted.store(tid);
      if (::syscall(SYS_tgkill, ::getpid(), tid, CaptureSignal()) == 0) {
        // Waits for at most 200 sleeps of 1 ms, so a thread that blocks the signal cannot stall
        // the dump; its depth stays -1.
        for (int i = 0; i < 200 && g_depth.load() < 0; ++i) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      }
      depth = g_depth.load();
      g_wanted.store(0);
    }
    if (depth <= 0) {
      out += "  (stack not available)\n\n";
    } else {
      char** symbols = ::backtrace_symbols(g_frames, depth);
      for (int i = 0; i < depth; ++i) {
        out += "  #" + std::to_string(i) + " " + (symbols ? Demangle(symbols[i]) : std::string("?")) + "\n";
      }
      std::free(symbols);
      out += "\n";
    }
    WriteText(fd, out);
  }
}

void StartStackDumpTask() {
  // The pipe must exist before the handlers, because OnFatal writes to it; without one, nothing is
  // installed.
  if (::pipe2(g_wake, O_CLOEXEC) != 0) return;
  void* warm[1];
  ::backtrace(warm, 1);  // loads the unwinder now, not inside a handler
  struct sigaction sa {};
  // The empty mask lets the capture signal interrupt a thread parked in OnFatal, so the crashing
  // stack can be recorded too.
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sa.sa_handler = OnCapture;
  sigaction(CaptureSignal(), &sa, nullptr);
  sa.sa_handler = OnFatal;
  sigaction(SIGSEGV, &sa, nullptr);
  sigaction(SIGABRT, &sa, nullptr);
  std::thread(DumpTask).detach();
}

}  // namespace morvia::agent
