#include "agent/supervisor.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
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

void Supervisor::Start() {
  std::thread([this] { monitorChildHealth(); }).detach();
  // The socket listens before a worker exists.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  std::thread([this] { superviseRun(); }).detach();
}

result::Result<pid_t> Supervisor::startWorker(const std::string& command) {
  log_.Printf("StartWorker", "Start Worker Process(%s foreground)", command);
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  for (int fd = 0; fd <= 2; ++fd) {
    posix_spawn_file_actions_addopen(&files, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }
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

void Supervisor::superviseRun() {
  for (;;) {
    log_.Println("superviseRun", "Worker Start");
    auto pid = startWorker(opt_.workerCommand);
    if (!pid) return;
    const char* why = nullptr;
    while (why == nullptr) {
      auto verdict = verdicts_.Take(opt_.verdictTimeout);
      if (!verdict) {
        why = "child health check timeout, child kill";
      } else if (!*verdict) {
        why = "child health problem, child kill";
      }
    }
    int status = 0;
    pid_t waited = stopWorker(*pid, status);
    worker_ = -1;
    log_.Println("superviseCheck", why);
    if (waited < 0) {
      log_.Println("superviseRunError", "command wait error : " + std::string(std::strerror(errno)));
    } else if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
      log_.Println("superviseRunError", "command wait error : " + WaitStatusText(status));
    }
  }
}

pid_t Supervisor::stopWorker(pid_t pid, int& status) {
  ::kill(pid, SIGABRT);
  // A stopped worker would hold SIGABRT pending forever.
  ::kill(pid, SIGCONT);
  const auto deadline = std::chrono::steady_clock::now() + opt_.killGrace;
  for (;;) {
    pid_t waited = ::waitpid(pid, &status, WNOHANG);
    if (waited != 0 && !(waited < 0 && errno == EINTR)) return waited;
    if (std::chrono::steady_clock::now() >= deadline) {
      // The dump never finished: end it for good.
      ::kill(pid, SIGKILL);
      do {
        waited = ::waitpid(pid, &status, 0);
      } while (waited < 0 && errno == EINTR);
      return waited;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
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
  SupervisorOptions options;
  options.workerCommand = self;
  // Lives until the process ends; its tasks are detached.
  auto* supervisor = new Supervisor(*log, options);
  supervisor->Start();
  WaitStopSignal();
  std::_Exit(0);
}

}  // namespace morvia::agent
