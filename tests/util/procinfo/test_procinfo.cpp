/*
 * These tests run the procinfo readers against two kinds of data: what the kernel shows for real
 * processes and sockets, and small hand-written proc trees. For the real kind a test spawns a
 * child, binds a socket or looks at its own pid, then expects values it already knows. For the
 * other kind it fills a temporary directory and hands that to ProcFs as the root. Results are
 * mostly asserted with ok() before being dereferenced, so a failed read ends the test there.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "lib/util/fd/unique_fd.h"
#include "util/procinfo/child.h"
#include "util/procinfo/connections.h"
#include "util/procinfo/interfaces.h"
#include "util/procinfo/process.h"

using namespace morvia;
using namespace morvia::procinfo;
using morvia::testing::Child;
namespace fs = std::filesystem;

namespace {

// Scratch directory that plays the part of a proc root and is removed with its contents when the
// test leaves scope, also after a failed ASSERT.
struct TempDir {
  fs::path path;
  TempDir() {
    char tmpl[] = "/tmp/mv_procinfo_XXXXXX";
    // mkdtemp replaces the X characters in place, so the template has to be a writable array and
    // not a pointer to a literal.
    path = mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path); }
  void Write(const std::string& rel, const std::string& body) const {
    // Parents that already exist are no error, so several files can go into one pid directory.
    fs::create_directories((path / rel).parent_path());
    // The string's length decides how much is written, so NUL bytes inside a cmdline body survive.
    // The temporary stream closes at the end of the statement, and the file is complete when Write
    // returns.
    std::ofstream(path / rel, std::ios::binary) << body;
  }
};

// Binds to a port the kernel picks and reports it through `port`. When bind fails, for instance
// for ::1 on a machine without IPv6, the result is an empty descriptor and `port` is left
// untouched, so callers check Valid() first.
fd::UniqueFd boundSocket(int family, int type, const char* ip, uint16_t* port) {
  fd::UniqueFd s(::socket(family, type | SOCK_CLOEXEC, 0));
  // Zeroing leaves the port at 0, which asks bind for any free port, so parallel runs do not
  // collide.
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    inet_pton(AF_INET, ip, &a->sin_addr);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    inet_pton(AF_INET6, ip, &a->sin6_addr);
    len = sizeof *a;
  }
  if (::bind(s.Get(), reinterpret_cast<sockaddr*>(&ss), len) != 0) return fd::UniqueFd();
  // A stream socket shows as LISTEN only after this call; a datagram socket needs no more than the
  // bind.
  if (type == SOCK_STREAM) ::listen(s.Get(), 4);
  ::getsockname(s.Get(), reinterpret_cast<sockaddr*>(&ss), &len);
  *port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&ss)->sin_port
                                  : reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return s;
}

}  // namespace

// The `; :` after sleep gives the shell one more command to run, so it cannot replace itself with
// sleep and its name stays "sh".
TEST(Process, ReadsARealChild) {
  // The argument list keeps empty and multi-byte arguments in place.
  Child c({"/bin/sh", "-c", "sleep 100; :", "zähler", "", "x y"}, "sh");
  ASSERT_TRUE(c.Running());
  auto p = Process::Open(ProcFs("/proc"), c.Pid());
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(*p->Name(), "sh");
  EXPECT_EQ(*p->Ppid(), getpid());
  EXPECT_EQ(*p->CmdlineSlice(), (std::vector<std::string>{"/bin/sh", "-c", "sleep 100; :", "zähler", "", "x y"}));
  // Joining with single spaces loses the argument borders: the empty argument shows only as two
  // spaces in a row, and "x y" looks like two arguments. CmdlineSlice keeps them apart.
  EXPECT_EQ(*p->Cmdline(), "/bin/sh -c sleep 100; : zähler  x y");
  // The kernel's exe link names the resolved file, and /bin/sh is often a symlink itself, hence
  // canonical().
  EXPECT_EQ(*p->Exe(), fs::canonical("/bin/sh").string());
  auto exe = p->OpenExe();
  ASSERT_TRUE(exe.ok());
  EXPECT_TRUE(exe->Valid());
}

// The kernel keeps only 15 characters of a name, so comm reads "averyveryverylo" while the
// program's file name has 28. The child is awaited under the short form, and Name() must return
// the long one.
TEST(Process, LongNameIsCompletedFromTheProgramPath) {
  TempDir dir;
  fs::path link = dir.path / "averyveryverylongprogramname";
  // The name comes from the path that was executed, not from the link's target, so a symlink gives
  // sleep a long name without copying the binary.
  fs::create_symlink("/bin/sleep", link);
  Child c({link.string(), "100"}, "averyveryverylo");
  ASSERT_TRUE(c.Running());
  auto p = Process::Open(ProcFs("/proc"), c.Pid());
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(*p->Name(), "averyveryverylongprogramname");
}

TEST(Process, GoneProcessGivesErrorsNotCrashes) {
  pid_t pid = 0;
  {
    Child c({"/bin/sleep", "100"}, "sleep");
    ASSERT_TRUE(c.Running());
    pid = c.Pid();
    auto p = Process::Open(ProcFs("/proc"), pid);
    ASSERT_TRUE(p.ok());
    // Stop kills and also reaps. Without the reaping a zombie would keep its proc entry, and some
    // of the reads below could still succeed.
    c.Stop();
    EXPECT_FALSE(p->Name().ok());
    EXPECT_FALSE(p->Cmdline().ok());
    EXPECT_FALSE(p->Ppid().ok());
    EXPECT_FALSE(p->Exe().ok());
    EXPECT_FALSE(p->CPUPercent().ok());
  }
  EXPECT_FALSE(Process::Open(ProcFs("/proc"), pid).ok());
  EXPECT_FALSE(Process::Open(ProcFs("/proc"), -1).ok());
  EXPECT_FALSE(Process::Open(ProcFs("/proc"), 0).ok());
}

TEST(Process, OwnCpuShareAndPidList) {
  auto p = Process::Open(ProcFs::FromEnv(), getpid());
  ASSERT_TRUE(p.ok());
  auto cpu = p->CPUPercent();
  ASSERT_TRUE(cpu.ok()) << cpu.error().message;
  EXPECT_GE(*cpu, 0.0);
  auto pids = ProcFs("/proc").Pids();
  ASSERT_TRUE(pids.ok());
  EXPECT_NE(std::find(pids->begin(), pids->end(), getpid()), pids->end());
}

TEST(Process, CpuMeterMeasuresTheLastPeriodOnly) {
  auto p = Process::Open(ProcFs("/proc"), getpid());
  ASSERT_TRUE(p.ok());
  CpuMeter meter(*p);
  // Burns 400 ms of CPU time, however long a loaded machine takes for it.
  auto burn = [] {
    // CPU time of the whole process in milliseconds: 1 s and 500000000 ns give 1500.
    auto cpu = [] {
      timespec ts{};
      clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
      return ts.tv_sec * 1000.0 + ts.tv_nsec / 1e6;
    };
    const double until = cpu() + 400;
    volatile uint64_t x = 0;
    while (cpu() < until) x = x + 1;
  };
  (void)meter.Percent();
  const auto from = std::chrono::steady_clock::now();
  burn();
  auto busy = meter.Percent();
  // The share expected below follows from this wall time. If the burn took 800 ms, 400 ms of CPU
  // is 50 percent, and half of that, 25, is the bound.
  const double wallMs =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - from).count();
  ASSERT_TRUE(busy.ok());
  // 400 ms of CPU over the period, whatever share a loaded machine gave us
  // (clock ticks are 10 ms, readings come from a slightly wider window).
  EXPECT_GT(*busy, 0.5 * 100.0 * 400 / wallMs) << wallMs;
  // Sleeping uses no CPU. The limit of 5 percent over 600 ms allows 30 ms, or three clock ticks,
  // for the readings themselves.
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  auto quiet = meter.Percent();
  ASSERT_TRUE(quiet.ok());
  // The burst is behind us: the last period was idle, though the life
  // average still carries the burst.
  EXPECT_LT(*quiet, 5.0);
  EXPECT_GT(*p->CPUPercent(), *quiet);
  EXPECT_EQ(*p->StartTime(), *Process::Open(ProcFs("/proc"), getpid())->StartTime());
}

TEST(Process, HostProcRootIsHonoured) {
  TempDir dir;
  dir.Write("4242/comm", "fakeproc\n");
  // The parent is the second field after the name. Cutting at the last ") " leaves "S 77", which
  // gives 77; cutting at the first would leave "proc) S 77", where the second field is "S".
  dir.Write("4242/stat", "4242 (fake) proc) S 77 1 1 0 -1 0 0 0 0 0 5 6 0 0 20 0 1 0 100\n");
  // The explicit length is needed because construction from a plain literal stops at the first
  // NUL. It counts 5 bytes for "fake" and 4 for "--x", each with its NUL.
  dir.Write("4242/cmdline", std::string("fake\0--x\0", 9));
  dir.Write("notapid/comm", "x\n");
  setenv("HOST_PROC", dir.path.c_str(), 1);
  auto fsys = ProcFs::FromEnv();
  // Unset before any check, so a failing ASSERT cannot leak the variable into later tests. The
  // checks below also show that the root was taken when FromEnv ran.
  unsetenv("HOST_PROC");
  EXPECT_EQ(fsys.Root(), dir.path.string());
  EXPECT_EQ(*fsys.Pids(), std::vector<int32_t>{4242});
  auto p = Process::Open(fsys, 4242);
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(*p->Name(), "fakeproc");
  EXPECT_EQ(*p->Ppid(), 77);  // the name may hold ") "
  EXPECT_EQ(*p->Cmdline(), "fake --x");
}

TEST(SocketTable, ParsesRowsAndSkipsBadOnes) {
  std::string longLine(70 * 1024, 'x');
  std::string text =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 111 1\n"
      "   1: 0100007F:C350 0100007F:1F90 01 00000000:00000000 00:00000000 00000000     0        0 112 1\n"
      "   2: 0100007F:C350 0100007F:1F90 08 00000000:00000000 00:00000000 00000000     0        0 113 1\n" +
      longLine + "\n" +
      "   3: 0100007F:ZZZZ 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 114 1\n"
      "   4: 0100007F:0050\n";
  auto rows = ParseSocketTable(text, AF_INET, SOCK_STREAM);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].Laddr.IP, "127.0.0.1");
  EXPECT_EQ(rows[0].Laddr.Port, 8080u);
  EXPECT_EQ(rows[0].Status, "LISTEN");
  EXPECT_EQ(rows[0].Inode, 111u);
  EXPECT_EQ(rows[1].Status, "ESTABLISHED");
  EXPECT_EQ(rows[1].Raddr.Port, 8080u);
  EXPECT_EQ(rows[2].Status, "CLOSE_WAIT");

  // An IPv6 address is four such words, each reversed on its own: the last word 01000000 becomes
  // 00000001, hence ::1. In the second row FFFF0000 and 0100007F give the mapped form of
  // 127.0.0.1.
  std::string v6 =
      "header\n"
      "   0: 00000000000000000000000001000000:0016 00000000000000000000000000000000:0000 0A 0:0 0:0 0 0 0 5 1\n"
      "   1: 0000000000000000FFFF00000100007F:0035 00000000000000000000000000000000:0000 07 0:0 0:0 0 0 0 6 1\n";
  auto rows6 = ParseSocketTable(v6, AF_INET6, SOCK_DGRAM);
  ASSERT_EQ(rows6.size(), 2u);
  EXPECT_EQ(rows6[0].Laddr.IP, "::1");
  // Datagram rows get NONE whatever the state column says, here 0A, which is LISTEN for a stream
  // socket.
  EXPECT_EQ(rows6[0].Status, "NONE");
  EXPECT_EQ(rows6[1].Laddr.IP, "::ffff:127.0.0.1");
  EXPECT_EQ(rows6[1].Raddr.IP, "::");
}

TEST(Connections, RealSocketsWithOwnersAndStates) {
  uint16_t tcpPort = 0, tcp6Port = 0, udpPort = 0;
  auto tcp = boundSocket(AF_INET, SOCK_STREAM, "127.0.0.1", &tcpPort);
  auto tcp6 = boundSocket(AF_INET6, SOCK_STREAM, "::1", &tcp6Port);
  auto udp = boundSocket(AF_INET, SOCK_DGRAM, "127.0.0.1", &udpPort);
  ASSERT_TRUE(tcp.Valid());
  ASSERT_TRUE(udp.Valid());

  // One "tcp" query covers both address families, and owners are looked up unless the third
  // argument turns that off.
  auto conns = Connections(ProcFs("/proc"), "tcp");
  ASSERT_TRUE(conns.ok()) << conns.error().message;
  auto find = [](const std::vector<ConnectionStat>& v, const std::string& ip, uint16_t port) {
    return std::find_if(v.begin(), v.end(), [&](const ConnectionStat& c) {
      return c.Laddr.IP == ip && c.Laddr.Port == port;
    });
  };
  auto it = find(*conns, "127.0.0.1", tcpPort);
  ASSERT_NE(it, conns->end());
  EXPECT_EQ(it->Status, "LISTEN");
  EXPECT_EQ(it->Pid, getpid());
  EXPECT_EQ(it->Family, static_cast<uint32_t>(AF_INET));
  // IPv6 may be switched off on the machine, so this part runs only if the bind worked.
  if (tcp6.Valid()) {
    auto it6 = find(*conns, "::1", tcp6Port);
    ASSERT_NE(it6, conns->end());
    EXPECT_EQ(it6->Family, static_cast<uint32_t>(AF_INET6));
  }

  auto udps = Connections(ProcFs("/proc"), "udp", false);
  ASSERT_TRUE(udps.ok());
  auto u = find(*udps, "127.0.0.1", udpPort);
  ASSERT_NE(u, udps->end());
  EXPECT_EQ(u->Status, "NONE");
  EXPECT_EQ(u->Pid, 0);  // owners not asked for
  EXPECT_FALSE(Connections(ProcFs("/proc"), "raw").ok());
}

// The tree holds net/tcp alone. The "tcp" query passes although net/tcp6 is absent, while "udp"
// fails because its IPv4 table is missing.
TEST(Connections, MissingIpv6TableIsEmptyMissingIpv4TableIsAnError) {
  TempDir dir;
  dir.Write("net/tcp", "header\n   0: 0100007F:0016 00000000:0000 0A 0:0 0:0 0 0 0 9 1\n");
  auto conns = Connections(ProcFs(dir.path.string()), "tcp");
  ASSERT_TRUE(conns.ok());
  ASSERT_EQ(conns->size(), 1u);
  EXPECT_EQ(conns->front().Laddr.Port, 22u);
  EXPECT_FALSE(Connections(ProcFs(dir.path.string()), "udp").ok());
}

TEST(Interfaces, LoopbackWithPrefix) {
  auto ifs = Interfaces();
  ASSERT_TRUE(ifs.ok());
  auto lo = std::find_if(ifs->begin(), ifs->end(), [](const InterfaceStat& i) { return i.Name == "lo"; });
  ASSERT_NE(lo, ifs->end());
  EXPECT_NE(std::find(lo->Addrs.begin(), lo->Addrs.end(), "127.0.0.1/8"), lo->Addrs.end());
}
