#include "agent/worker.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "agent/keepalive_frame.h"
#include "agent/signals.h"
#include "agent/stack_dump.h"
#include "agent/supervisor.h"
#include "agent/worker_lifeline.h"
#include "lib/logger/logfile/file_logger.h"
#include "util/io/net_write_helper.h"

namespace morvia::agent {

namespace {

result::Result<fd::UniqueFd> Dial(const std::string& path) {
  fd::UniqueFd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!s) return result::Error::FromErrno("socket");
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return result::Error{"socket path too long"};
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  if (::connect(s.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return result::Error::FromErrno("dial unix " + path);
  }
  return s;
}

}  // namespace

void KeepAliveSender::keepAliveSender() {
  for (;;) {
    log_.Println("keepAliveSender", "keepAliveSender Start");
    struct stat st {};
    if (::stat(path_.c_str(), &st) != 0) {
      log_.Println("keepAliveSenderError-1", "keepAliveSocketNotExist", path_);
      std::this_thread::sleep_for(t_.socketMissingPause);
      continue;
    }
    fd::UniqueFd conn;
    for (;;) {
      auto dialed = Dial(path_);
      if (dialed) {
        conn = std::move(*dialed);
        break;
      }
      log_.Println("keepAliveSenderError-2", "Dial Error", dialed.error().message);
      std::this_thread::sleep_for(t_.dialRetry);
    }
    sendKeepAliveMessage(conn);
    conn.Reset();
    std::this_thread::sleep_for(t_.reconnectPause);
  }
}

void KeepAliveSender::sendKeepAliveMessage(fd::UniqueFd& conn) {
  for (;;) {
    bool ok = isOK_(log_);
    if (!ok) log_.Println("KeepAlive", "HealthCheck Fail");
    auto frame = EncodeKeepAlive(ok);
    auto st = util::io::NetWriteHelper(conn).WriteBytes(frame, t_.writeTimeout);
    if (!st) log_.Println("KeepAliveWriteFail", "KeepAliveFail");
    std::this_thread::sleep_for(t_.frameEvery);
    if (!st) return;
  }
}

void exitOnStdinClose(logger::Logger& log) {
  const pid_t parent = ::getppid();
  for (;;) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const pid_t now = ::getppid();
    if (now != parent) {
      log.Println("exit", "exit master", parent, now);
      std::_Exit(0);
    }
  }
}

int RunWorker(const WorkerHooks& hooks) {
  // Held by this thread, which lives as long as the process: its exit tells
  // the supervisor that this worker's end began.
  WorkerLifeline::HoldInherited();
  // Masks are inherited: block before any task exists.
  BlockStopSignals();
  // The boot may block (the first collector connection): a stop signal ends
  // the worker in every state, not only once the boot returned, and from the
  // moment the signals are blocked, not only after the set-up below.
  std::thread([] {
    WaitStopSignal();
    std::_Exit(0);
  }).detach();
  StartStackDumpTask();
  const char* home = std::getenv("MORVIA_NPM_HOME");
  auto log = logfile::NewFileLogger(
      {logfile::WithOnameLogID("npm", "NPM-AGENT-WORKER"), logfile::WithHomePath(home ? home : "")});
  std::thread([&log] { exitOnStdinClose(*log); }).detach();
  auto* sender = new KeepAliveSender(*log, hooks.isOK, kKeepAliveSocket);
  std::thread([sender] { sender->keepAliveSender(); }).detach();
  if (hooks.boot) hooks.boot(log);
  for (;;) ::pause();
}

}  // namespace morvia::agent
