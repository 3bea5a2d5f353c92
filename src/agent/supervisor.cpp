#include "agent/supervisor.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "agent/keepalive_frame.h"
#include "agent/signals.h"
#include "lib/logger/logfile/file_logger.h"
#include "util/io/net_read_helper.h"

extern char** environ;

namespace morvia::agent {

using result::Error;

namespace {

std::string WaitStatusText(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return std::string("signal: ") + strsignal(WTERMSIG(status));
  return "status " + std::to_string(status);
}

result::Result<fd::UniqueFd> Listen(const std::string& path) {
  fd::UniqueFd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!s) return Error::FromErrno("socket");
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return Error{"socket path too long: " + path};
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  if (::bind(s.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return Error::FromErrno("bind");
  // Only our own user may reach the socket; nobody can connect before listen.
  if (::chmod(path.c_str(), 0600) != 0) return Error::FromErrno("chmod");
  if (::listen(s.Get(), 8) != 0) return Error::FromErrno("listen");
  return s;
}

}  // namespace

std::chrono::milliseconds RestartDelay::After(std::chrono::milliseconds ran) {
  if (ran >= healthy_) next_ = first_;
  const auto now = next_;
  next_ = std::min(next_ * 2, longest_);
  return now;
}

result::Result<fd::UniqueFd> LockInstance(const std::string& path) {
  fd::UniqueFd f(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!f) return Error::FromErrno("open " + path);
  if (::flock(f.Get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return Error{"another supervisor holds " + path, EWOULDBLOCK};
    return Error::FromErrno("lock " + path);
  }
  return f;
}

// What the supervisor learns of one worker: that its end began (its
// lifeline let go, or it is a zombie), and later its wait status. Shared with
// the tasks that watch it, which may outlive the supervise loop's turn.
struct Supervisor::WorkerEnd {
  std::mutex mu;
  std::condition_variable cv;
  bool ended = false;
  bool reaped = false;   // its id is no longer ours to signal
  bool checked = false;  // the supervise loop logged why it was replaced
  int status = 0;

  void MarkEnded() {
    {
      std::lock_guard g(mu);
      ended = true;
    }
    cv.notify_all();
  }
  bool WaitFor(std::chrono::milliseconds timeout) {
    std::unique_lock g(mu);
    return cv.wait_for(g, timeout, [this] { return ended; });
  }
  bool Ended() {
    std::lock_guard g(mu);
    return ended;
  }
};

void Supervisor::Start() {
  std::thread([this] { monitorChildHealth(); }).detach();
  std::thread([this] {
    // The socket listens before a worker exists.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    superviseRun();
  }).detach();
}

result::Result<pid_t> Supervisor::startWorker(const std::string& command, int lifelineFd) {
  log_.Printf("StartWorker", "Start Worker Process(%s foreground)", command);
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  for (int fd = 0; fd <= 2; ++fd) {
    posix_spawn_file_actions_addopen(&files, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  if (lifelineFd >= 0) posix_spawn_file_actions_adddup2(&files, lifelineFd, kLifelineFd);
  // Nothing else the supervisor inherited: a socket of whoever started the
  // agent, held open in the worker, would never end its session.
  posix_spawn_file_actions_addclosefrom_np(&files, lifelineFd >= 0 ? kLifelineFd + 1 : kLifelineFd);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int sig : {SIGINT, SIGTERM, SIGABRT, SIGSEGV, SIGPIPE}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::string arg0 = command;
  std::string arg1 = "foreground";
  char* argv[] = {arg0.data(), arg1.data(), nullptr};
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, command.c_str(), &files, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&files);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    Error err = Error::FromErrno("fork/exec " + command, rc);
    log_.Println("StartWorkerError", err.message);
    return err;
  }
  worker_ = pid;
  return pid;
}

const char* Supervisor::watchWorker(WorkerEnd& end) {
  using Clock = std::chrono::steady_clock;
  auto deadline = Clock::now() + opt_.verdictTimeout;
  for (;;) {
    if (end.Ended()) return "child exit, child restart";
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return "child health check timeout, child kill";
    auto verdict = verdicts_.Take(left);
    if (!verdict) continue;  // woken by the end, or the time is up: looked at above
    if (!*verdict) return "child health problem, child kill";
    deadline = Clock::now() + opt_.verdictTimeout;
  }
}

void Supervisor::superviseRun() {
  RestartDelay delay(opt_.restartFirst, opt_.restartLongest, opt_.healthyRun);
  for (;;) {
    log_.Println("superviseRun", "Worker Start");
    auto line = WorkerLifeline::Create();
    if (!line) log_.Println("superviseRunError", "worker lifeline: " + line.error().message);
    auto pid = startWorker(opt_.workerCommand, line ? (*line)->Fd() : -1);
    if (!pid) return;
    const auto started = std::chrono::steady_clock::now();
    auto end = std::make_shared<WorkerEnd>();
    // The worker's end is noticed when its lifeline lets go, and when it is a
    // zombie (a worker that died before taking the line). It is reaped in the
    // background: the kernel may still be releasing its probes while the
    // next worker starts.
    if (line) {
      std::thread([this, end, l = *line] {
        l->AwaitRelease([&end] { return end->Ended(); });
        end->MarkEnded();
        verdicts_.Wake();
      }).detach();
    }
    std::thread([this, p = *pid, end] {
      siginfo_t info{};
      while (::waitid(P_PID, static_cast<id_t>(p), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
      }
      end->MarkEnded();
      verdicts_.Wake();
      std::lock_guard g(end->mu);
      int status = 0;
      pid_t waited;
      do {
        waited = ::waitpid(p, &status, 0);
      } while (waited < 0 && errno == EINTR);
      end->reaped = true;
      end->status = waited < 0 ? -errno : status;
      if (end->checked) logWaitStatus(end->status);
    }).detach();
    const char* why = watchWorker(*end);
    stopWorker(*pid, *end);
    pid_t current = *pid;
    worker_.compare_exchange_strong(current, -1);
    log_.Println("superviseCheck", why);
    {
      std::lock_guard g(end->mu);
      end->checked = true;
      if (end->reaped) logWaitStatus(end->status);
    }
    const auto ran = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    // A worker that cannot stay up is not restarted in a tight loop.
    std::this_thread::sleep_for(delay.After(ran));
  }
}

void Supervisor::logWaitStatus(int status) {
  if (status < 0) {
    log_.Println("superviseRunError", "command wait error : " + std::string(std::strerror(-status)));
  } else if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
    log_.Println("superviseRunError", "command wait error : " + WaitStatusText(status));
  }
}

void Supervisor::stopWorker(pid_t pid, WorkerEnd& end) {
  // Signalled only while not reaped: until then the id is our worker's.
  auto signal = [&](int sig) {
    std::lock_guard g(end.mu);
    if (!end.ended && !end.reaped) ::kill(pid, sig);
  };
  if (end.Ended()) return;
  signal(SIGABRT);
  // A stopped worker would hold SIGABRT pending forever.
  signal(SIGCONT);
  // The dump never finished: end it for good.
  if (!end.WaitFor(opt_.killGrace)) signal(SIGKILL);
}

bool Supervisor::peerIsOurWorker(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  if (cred.uid == ::geteuid() && cred.pid == worker_.load()) return true;
  log_.Println("childHealthCheckRefused", "peer is not our worker: pid=", cred.pid, " uid=", cred.uid);
  return false;
}

void Supervisor::monitorChildHealth() {
  log_.Println("childHealthCheck", "childHealthCheck Start");
  for (;;) {
    if (::unlink(opt_.socketPath.c_str()) != 0 && errno != ENOENT) {
      log_.Println("childHealthCheckError-1", std::strerror(errno));
    }
    auto listener = Listen(opt_.socketPath);
    if (!listener) {
      log_.Println("childHealthCheckError-2", listener.error().message);
      std::this_thread::sleep_for(opt_.retryPause);
      continue;
    }
    int errors = 0;
    while (errors <= opt_.maxAcceptErrors) {
      fd::UniqueFd conn(::accept4(listener->Get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (conn) {
        if (peerIsOurWorker(conn.Get())) keepAlive(std::move(conn));
        continue;
      }
      log_.Println("childHealthCheckError-3", std::strerror(errno));
      std::this_thread::sleep_for(opt_.retryPause);
      ++errors;
    }
    log_.Println("childHealthCheckError-4", "ErrorCount Over 10");
    listener->Reset();
    std::this_thread::sleep_for(opt_.retryPause);
  }
}

void Supervisor::keepAlive(fd::UniqueFd conn) {
  util::io::NetReadHelper in(conn.Get());
  for (;;) {
    auto magic = in.ReadShort();
    if (!magic || *magic != kKeepAliveMagic) {
      log_.Println("keepAliveError-1", magic ? "" : magic.error().message);
      return;
    }
    auto body = in.ReadIntBytesLimit(kKeepAliveMaxBody);
    if (!body) {
      log_.Println("keepAliveError-2", body.error().message);
      return;
    }
    verdicts_.Give(HealthOf(*body));
  }
}

int RunSupervisor(const std::string& self) {
  BlockStopSignals();
  const char* home = std::getenv("MORVIA_NPM_HOME");
  auto log = logfile::NewFileLogger(
      {logfile::WithOnameLogID("npm", "NPM-AGENT-SUPERVISOR"), logfile::WithHomePath(home ? home : "")});
  // Two supervisors would unlink each other's socket and refuse each other's
  // worker: the second one leaves.
  auto lock = LockInstance(kSupervisorLock);
  if (!lock) {
    log->Println("superviseLock", lock.error().message);
    if (lock.error().code == EWOULDBLOCK) {
      std::fprintf(stderr, "%s\n", lock.error().message.c_str());
      return 1;
    }
  }
  SupervisorOptions options;
  options.workerCommand = self;
  // Lives until the process ends; its tasks are detached.
  auto* supervisor = new Supervisor(*log, options);
  supervisor->Start();
  WaitStopSignal();
  std::_Exit(0);
}

}  // namespace morvia::agent
