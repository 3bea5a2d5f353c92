#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "lib/util/fd/unique_fd.h"
#include "util/netstats/netstats.h"

using namespace morvia;
using namespace morvia::netstats;
namespace fs = std::filesystem;

namespace {

struct FakeProc {
  fs::path root;
  FakeProc() {
    char tmpl[] = "/tmp/mv_netstats_XXXXXX";
    root = mkdtemp(tmpl);
    fs::create_directories(root / "net");
  }
  ~FakeProc() { fs::remove_all(root); }
  void Table(const char* name, const std::string& rows) const {
    std::ofstream(root / "net" / name) << "  sl  local_address rem_address   st tx rx tr tm retr uid timeout inode\n"
                                       << rows;
  }
};

std::string row(const char* local, const char* remote, const char* st) {
  return std::string("   0: ") + local + " " + remote + " " + st + " 00000000:00000000 00:00000000 00000000 0 0 1 1\n";
}

// Runs `body` in a child in a fresh network namespace; its failures come
// back as text.
std::string inFreshNetns(const std::function<std::string()>& body) {
  int p[2];
  if (pipe(p) != 0) return "pipe";
  pid_t pid = fork();
  if (pid == 0) {
    close(p[0]);
    std::string out;
    if (unshare(CLONE_NEWNET) != 0) {
      out = "SKIP";
    } else {
      out = body();
    }
    if (!out.empty()) (void)!write(p[1], out.data(), out.size());
    _exit(0);
  }
  close(p[1]);
  std::string out;
  char buf[512];
  ssize_t n;
  while ((n = read(p[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(p[0]);
  waitpid(pid, nullptr, 0);
  return out;
}

}  // namespace

TEST(NetstatsInfo, SocketStatesThatCountAsLocal) {
  FakeProc proc;
  proc.Table("tcp", row("0101010A:0050", "00000000:0000", "0A") + row("0201010A:0050", "0100000B:C000", "01") +
                        row("0301010A:0050", "0100000B:C001", "08") + row("0401010A:0050", "0100000B:C002", "06") +
                        row("0501010A:C003", "0100000B:0050", "02"));
  proc.Table("udp", row("0202020A:0035", "00000000:0000", "07"));
  auto info = NewNetstatsInfo(procinfo::ProcFs(proc.root.string()));
  ASSERT_TRUE(info.ok()) << info.error().message;
  const auto& ips = info->localIPList;
  for (const char* ip : {"10.1.1.1", "10.1.1.2", "10.1.1.3", "10.2.2.2", "127.0.0.1"})
    EXPECT_TRUE(ips.count(ip)) << ip;
  for (const char* ip : {"10.1.1.4", "10.1.1.5", "11.0.0.1"}) EXPECT_FALSE(ips.count(ip)) << ip;
}

TEST(Netstats, ReloadSeesNewAddressesAndWildcardListeners) {
  std::string failures = inFreshNetns([]() -> std::string {
    std::string f;
    if (system("ip link set lo up") != 0) return "SKIP";
    auto ns = Netstats::Create(procinfo::ProcFs("/proc"));
    if (!ns.ok()) return "create: " + ns.error().message;
    if (!ns->IsLocalIP("127.0.0.1")) f += "loopback not local; ";
    if (ns->IsLocalIP("0.0.0.0")) f += "wildcard local without a socket; ";
    if (ns->IsLocalIP("10.77.0.1")) f += "address before it exists; ";

    fd::UniqueFd s(socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    bind(s.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(s.Get(), 1);
    if (system("ip addr add 10.77.0.1/24 dev lo") != 0) return "ip addr add failed";
    if (ns->IsLocalIP("10.77.0.1")) f += "seen before the reload; ";
    if (!ns->Reload()) f += "reload failed; ";
    if (ns->Index() != 1) f += "slot not switched; ";
    if (!ns->IsLocalIP("10.77.0.1")) f += "new address not local; ";
    if (!ns->IsLocalIP("0.0.0.0")) f += "wildcard listener not local; ";
    if (!ns->IsLocalIP("::1") && access("/proc/net/tcp6", F_OK) == 0) f += "::1 not local; ";
    return f;
  });
  if (failures == "SKIP") GTEST_SKIP() << "no network namespaces here";
  EXPECT_EQ(failures, "");
}

TEST(Netstats, UnreadableSocketTableKeepsTheSnapshotAndEndsTheWorker) {
  FakeProc proc;
  proc.Table("tcp", row("0101010A:0050", "00000000:0000", "0A"));
  proc.Table("udp", "");
  auto ns = Netstats::Create(procinfo::ProcFs(proc.root.string()));
  ASSERT_TRUE(ns.ok());
  ASSERT_TRUE(ns->IsLocalIP("10.1.1.1"));
  fs::remove(proc.root / "net" / "tcp");
  auto st = ns->Reload();
  EXPECT_FALSE(st.ok());
  EXPECT_EQ(ns->Index(), 0);
  EXPECT_TRUE(ns->IsLocalIP("10.1.1.1"));
  EXPECT_EXIT(ns->ReloadNetstats(), ::testing::ExitedWithCode(1), "net/tcp");
  EXPECT_FALSE(Netstats::Create(procinfo::ProcFs(proc.root.string())).ok());
}
