#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <cstring>
#include <ctime>
#include <functional>
#include <fstream>
#include <set>
#include <sstream>

#include "process_fixture.h"

namespace morvia::agent::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string kBinary = MORVIA_BINARY;
const std::string kFakeWorker = FAKE_WORKER;

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

int Count(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Connected unix sockets held by pid (the listener itself is unconnected).
int ServedConnections(pid_t pid) {
  std::set<std::string> inodes;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    auto target = fs::read_symlink(e.path(), ec).string();
    if (target.rfind("socket:[", 0) == 0) inodes.insert(target.substr(8, target.size() - 9));
  }
  int n = 0;
  std::istringstream table(ReadFile("/proc/net/unix"));
  for (std::string line; std::getline(table, line);) {
    std::istringstream f(line);
    std::string num, ref, proto, flags, type, state, inode;
    f >> num >> ref >> proto >> flags >> type >> state >> inode;
    if (state == "03" && inodes.count(inode)) ++n;
  }
  return n;
}

class AgentProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!EnterPrivateRun()) GTEST_SKIP() << "needs root to make a private /var/run";
  }
  void TearDown() override {
    for (pid_t p : started_) {
      ::kill(p, SIGKILL);
      ::waitpid(p, nullptr, 0);
    }
    // The supervisor leaves workers to their parent watch; make sure they are gone.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
      std::string cmd = ReadFile(e.path() / "environ");
      if (cmd.find("MORVIA_NPM_HOME=" + home_.Path().string()) != std::string::npos) {
        ::kill(std::atoi(e.path().filename().c_str()), SIGKILL);
      }
    }
    ::unlink("/var/run/morvia_vozi.sock");
  }
  pid_t Start(const std::string& argv0, std::vector<std::string> args = {}) {
    pid_t p = Spawn(kBinary, argv0, args, home_.Path());
    if (p > 0) started_.push_back(p);
    return p;
  }
  pid_t StartWithFakeWorker(const std::string& mode) {
    ::setenv("FAKE_MODE", mode.c_str(), 1);
    return Start(kFakeWorker);
  }
  std::string Starts() const { return ReadFile(home_.Path() / "starts"); }

  ScratchHome home_;
  std::vector<pid_t> started_;
};

TEST_F(AgentProcess, RealWorkerKeepsItsSupervisorAndEndsAfterIt) {
  pid_t sup = Start(kBinary);
  // The worker connects and streams "OK": a served connection shows up as a
  // second socket on the path, and nobody gets killed.
  auto connected = [sup] { return ServedConnections(sup) >= 1; };
  ASSERT_TRUE(WaitFor(connected, 15s)) << home_.Logs("");
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(home_.Logs("NPM-AGENT-SUPERVISOR").find("superviseCheck"), std::string::npos);
  EXPECT_NE(home_.Logs("NPM-AGENT-WORKER").find("keepAliveSender Start"), std::string::npos);

  ::kill(sup, SIGTERM);
  int status = WaitExit(sup, 5s);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The worker notices its new parent within about a second and leaves.
  EXPECT_TRUE(
      WaitFor([&] { return home_.Logs("NPM-AGENT-WORKER").find("exit master") != std::string::npos; }, 4s))
      << home_.Logs("");
}

TEST_F(AgentProcess, BadVerdictsKillAndRestartAtOnce) {
  for (const std::string mode : {"problem", "lower"}) {
    fs::remove(home_.Path() / "starts");
    StartWithFakeWorker(mode);
    ASSERT_TRUE(WaitFor([&] { return Count(Starts(), "start ") >= 2; }, 10s)) << mode << "\n" << Starts();
    EXPECT_GE(Count(Starts(), "abort "), 1) << mode;
    EXPECT_NE(Starts().find("foreground"), std::string::npos);
    EXPECT_NE(home_.Logs("NPM-AGENT-SUPERVISOR").find("child health problem, child kill"), std::string::npos);
    TearDown();
    started_.clear();
  }
}

TEST_F(AgentProcess, BodyOf2048IsReadAnd2049EndsTheConnection) {
  StartWithFakeWorker("big2048");
  // The interpreter may take a while to start on a loaded machine.
  ASSERT_TRUE(WaitFor([&] { return Count(Starts(), "start ") >= 1; }, 15s));
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(Count(Starts(), "start "), 1);
  EXPECT_EQ(home_.Logs("NPM-AGENT-SUPERVISOR").find("keepAliveError"), std::string::npos);
  TearDown();
  started_.clear();
  fs::remove(home_.Path() / "starts");
  StartWithFakeWorker("big2049");
  ASSERT_TRUE(WaitFor(
      [&] {
        return home_.Logs("NPM-AGENT-SUPERVISOR").find("ReadIntBytesLimit max reached 2049") !=
               std::string::npos;
      },
      8s))
      << home_.Logs("");
  EXPECT_EQ(Count(Starts(), "abort "), 0);  // no verdict, so no kill
}

TEST_F(AgentProcess, ForeignPeerIsRefused) {
  StartWithFakeWorker("none");  // a worker that never dials
  ASSERT_TRUE(WaitFor([&] { return Count(Starts(), "start ") >= 1; }, 8s));
  const char* path = "/var/run/morvia_vozi.sock";
  struct stat st {};
  ASSERT_EQ(::stat(path, &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, path);
  ASSERT_EQ(::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const unsigned char problem[] = {0x5B, 0x9B, 0,   0,   0,   0x0D, 1, 1,   6,  'H',
                                   'e',  'a',  'l', 't', 'h', 0x32, 2, 'n', 'o'};
  ::send(s, problem, sizeof problem, MSG_NOSIGNAL);
  char c;
  EXPECT_LE(::recv(s, &c, 1, 0), 0);  // closed on us (a reset when our bytes were unread)
  ::close(s);
  EXPECT_NE(home_.Logs("NPM-AGENT-SUPERVISOR").find("childHealthCheckRefused"), std::string::npos);
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(Count(Starts(), "abort "), 0);  // our frame was never a verdict
}

TEST_F(AgentProcess, WorkerWritesStackDumpOnAbort) {
  pid_t w = Start(kBinary, {"foreground"});
  // No supervisor listens: the worker keeps looking, logging at most once per 10 s.
  std::this_thread::sleep_for(4s);
  EXPECT_EQ(Count(home_.Logs("NPM-AGENT-WORKER"), "keepAliveSocketNotExist"), 1) << home_.Logs("");
  // The logs folder is the worker's alone, and a link waiting where today's
  // dump goes is moved aside, not written through.
  struct stat st {};
  ASSERT_EQ(::stat((home_.Path() / "logs").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  const fs::path victim = home_.Path() / "victim";
  std::ofstream(victim) << "precious\n";
  char today[16];
  const time_t now = ::time(nullptr);
  std::strftime(today, sizeof today, "%Y%m%d", std::localtime(&now));
  const fs::path planted = home_.Path() / "logs" / ("stack-" + std::string(today) + ".dump");
  fs::create_symlink(victim, planted);
  ::kill(w, SIGABRT);
  int status = WaitExit(w, 10s);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(ReadFile(victim), "precious\n");
  ASSERT_FALSE(fs::is_symlink(planted));
  ASSERT_EQ(::stat(planted.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string dump = ReadFile(planted);
  EXPECT_NE(dump.find("thread "), std::string::npos);
  EXPECT_GE(Count(dump, "thread "), 3) << dump;  // main, dump task, parent watch, sender, logger
  EXPECT_NE(dump.find("morvia::agent::"), std::string::npos) << dump;
}

// Core files and same-user /proc readers would get the credentials the
// worker holds: it is not dumpable. Run as an unprivileged user, where the
// difference shows.
TEST_F(AgentProcess, WorkerMemoryIsClosedToItsOwnUser) {
  constexpr uid_t kNobody = 65534;
  ASSERT_EQ(::chown(home_.Path().c_str(), kNobody, kNobody), 0);
  auto asNobody = [&](const std::function<void()>& body) {
    pid_t p = ::fork();
    if (p == 0) {
      if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) _exit(126);
      body();
      _exit(127);
    }
    return p;
  };
  // Whether a process of the same user may read pid's environment.
  auto readable = [&](pid_t pid) {
    pid_t p = asNobody([pid] {
      const int fd = ::open(("/proc/" + std::to_string(pid) + "/environ").c_str(), O_RDONLY);
      char c;
      _exit(fd >= 0 && ::read(fd, &c, 1) >= 0 ? 0 : 1);
    });
    int status = 0;
    ::waitpid(p, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  };
  const std::string home = "MORVIA_NPM_HOME=" + home_.Path().string();
  pid_t worker = asNobody([&] {
    char* argv[] = {const_cast<char*>("morvia-vozi"), const_cast<char*>("foreground"), nullptr};
    char* envp[] = {const_cast<char*>(home.c_str()), nullptr};
    ::execve(kBinary.c_str(), argv, envp);
  });
  pid_t sleeper = asNobody([] { ::execl("/bin/sleep", "sleep", "30", nullptr); });
  started_.push_back(worker);
  started_.push_back(sleeper);
  ASSERT_TRUE(WaitFor([&] { return ReadFile("/proc/" + std::to_string(worker) + "/comm") == "morvia-vozi\n"; },
                      5s));
  ASSERT_TRUE(WaitFor([&] { return ReadFile("/proc/" + std::to_string(sleeper) + "/comm") == "sleep\n"; }, 5s));
  EXPECT_TRUE(readable(sleeper));
  EXPECT_TRUE(WaitFor([&] { return !readable(worker); }, 5s));
  EXPECT_EQ(::kill(worker, 0), 0);  // still running
}

TEST_F(AgentProcess, ExitedWorkerIsReplacedAtOnceWithAGrowingPause) {
  // A socket of whoever started the agent, not meant for it: the supervisor
  // inherits it, its workers must not.
  const int sock = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  const int held = ::fcntl(sock, F_DUPFD, 50);  // above the worker's own descriptors
  ::close(sock);
  ASSERT_GE(held, 50);
  ::setenv("FAKE_HELD_FD", std::to_string(held).c_str(), 1);
  StartWithFakeWorker("exit");
  ::close(held);
  ::unsetenv("FAKE_HELD_FD");
  ASSERT_TRUE(WaitFor([&] { return Count(Starts(), "at ") >= 4; }, 60s)) << Starts() << home_.Logs("");
  std::vector<double> at, end;
  std::istringstream lines(Starts());
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("at ", 0) == 0) at.push_back(std::stod(line.substr(3)));
    if (line.rfind("end ", 0) == 0) end.push_back(std::stod(line.substr(4)));
  }
  ASSERT_GE(at.size(), 4u);
  ASSERT_GE(end.size(), 3u);
  // From one worker's end to the next one's first line: the pause (1, 2,
  // then 4 s) plus the interpreter's start, which a loaded machine slows.
  const double p1 = at[1] - end[0], p2 = at[2] - end[1], p3 = at[3] - end[2];
  EXPECT_GE(p1, 0.9) << p1;
  EXPECT_LT(p1, 5.0) << p1;  // at once, not at the 180-s verdict timeout
  EXPECT_GE(p2, 1.9) << p2;
  EXPECT_GE(p3, 3.9) << p3;
  EXPECT_EQ(Count(Starts(), "abort "), 0);  // an ended worker is not signalled
  EXPECT_EQ(Count(Starts(), "held fd closed"), Count(Starts(), "start ")) << Starts();
  const std::string log = home_.Logs("NPM-AGENT-SUPERVISOR");
  EXPECT_NE(log.find("child exit, child restart"), std::string::npos) << log;
  EXPECT_NE(log.find("exit status 3"), std::string::npos) << log;
}

TEST_F(AgentProcess, SecondSupervisorRefusesToStart) {
  pid_t first = Start(kBinary);
  ASSERT_TRUE(WaitFor([first] { return ServedConnections(first) >= 1; }, 15s)) << home_.Logs("");
  pid_t second = Start(kBinary);
  int status = WaitExit(second, 5s);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_NE(home_.Logs("NPM-AGENT-SUPERVISOR").find("another supervisor holds"), std::string::npos);
  // The first keeps its socket and its worker.
  std::this_thread::sleep_for(1500ms);
  EXPECT_GE(ServedConnections(first), 1);
  EXPECT_EQ(home_.Logs("NPM-AGENT-SUPERVISOR").find("superviseCheck"), std::string::npos) << home_.Logs("");
  struct stat st {};
  EXPECT_EQ(::stat("/var/run/morvia_vozi.sock", &st), 0);
}

TEST_F(AgentProcess, StopSignalEndsAWorkerBlockedInItsFirstConnect) {
  // A collector that refuses: the boot waits for its first connection.
  ::setenv("accesskey", "x", 1);
  ::setenv("morvia.server.host", "127.0.0.1", 1);
  ::setenv("net_udp_port", "1", 1);
  pid_t w = Start(kBinary, {"foreground"});
  ::unsetenv("accesskey");
  ::unsetenv("morvia.server.host");
  ::unsetenv("net_udp_port");
  ASSERT_TRUE(WaitFor([&] { return home_.Logs("NPM-AGENT-WORKER").find("Run NPM HostName") != std::string::npos; },
                      10s))
      << home_.Logs("");
  std::this_thread::sleep_for(1s);
  ASSERT_EQ(::waitpid(w, nullptr, WNOHANG), 0) << "the worker should still be waiting for its collector";
  const auto sent = std::chrono::steady_clock::now();
  ::kill(w, SIGTERM);
  int status = WaitExit(w, 3s);
  const auto took = std::chrono::steady_clock::now() - sent;
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_LT(took, 1s);
}

// Waits out the real 180-second verdict timer; run by the "slow" test below.
TEST_F(AgentProcess, DISABLED_SilentWorkerIsKilledAfterTheVerdictTimeout) {
  StartWithFakeWorker("silent");
  ASSERT_TRUE(WaitFor([&] { return Count(Starts(), "start ") >= 1; }, 8s));
  EXPECT_FALSE(WaitFor([&] { return Count(Starts(), "start ") >= 2; }, 170s));
  ASSERT_TRUE(WaitFor([&] { return Count(Starts(), "start ") >= 2; }, 25s)) << Starts();
  EXPECT_EQ(Count(Starts(), "abort "), 1);
  EXPECT_NE(home_.Logs("NPM-AGENT-SUPERVISOR").find("child health check timeout, child kill"), std::string::npos);
}

}  // namespace
}  // namespace morvia::agent::testing
