/*
 * Checks how the set of local addresses is built and refreshed, from two kinds of input. Some
 * tests write hand-made socket tables under a temporary proc root, so each state and failure can
 * be set exactly. The others open real sockets in a new network namespace inside a forked child,
 * which keeps the address changes off the host. Assertions made in that child would not reach the
 * parent's test result, so the child's checks collect text and the parent asserts that it is
 * empty.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <tuple>

#include <gtest/gtest.h>

#include "lib/util/fd/unique_fd.h"
#include "util/netstats/netstats.h"
#include "util/procinfo/connections.h"
#include "util/procinfo/sock_diag.h"

using namespace morvia;
using namespace morvia::netstats;
namespace fs = std::filesystem;

namespace {

struct FakeProc {
  fs::path root;
  FakeProc() {
    // mkdtemp replaces the X characters in place, so the template has to be a writable array and
    // not a string literal.
    char tmpl[] = "/tmp/mv_netstats_XXXXXX";
    root = mkdtemp(tmpl);
    fs::create_directories(root / "net");
  }
  ~FakeProc() { fs::remove_all(root); }
  void Table(const char* name, const std::string& rows) const {
    // The stream is a temporary, closed at the end of the statement, so the rows are on disk
    // before Table returns. A second call with the same name replaces the table.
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
    // unshare moves only this child into the new namespace; the test process stays where it was.
    // It needs privileges, so a refusal is reported as a skip and not as a failure.
    if (unshare(CLONE_NEWNET) != 0) {
      out = "SKIP";
    } else {
      out = body();
    }
    if (!out.empty()) (void)!write(p[1], out.data(), out.size());
    // _exit leaves without running the exit handlers and static destructors the child inherited
    // from the test process.
    _exit(0);
  }
  // The parent has to drop its own write end, otherwise the read loop below would never see end of
  // file.
  close(p[1]);
  std::string out;
  char buf[512];
  ssize_t n;
  while ((n = read(p[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(p[0]);
  // Waiting comes after the pipe is drained: in the other order a child blocked on a full pipe
  // would never exit.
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
  auto info = NewNetstatsInfo(procinfo::ProcFs(proc.root.string()), nullptr, SocketSource::kProcTables);
  ASSERT_TRUE(info.ok()) << info.error().message;
  const auto& ips = info->localIPList;
  for (const char* ip : {"10.1.1.1", "10.1.1.2", "10.1.1.3", "10.2.2.2", "127.0.0.1"})
    EXPECT_TRUE(ips.count(ip)) << ip;
  for (const char* ip : {"10.1.1.4", "10.1.1.5", "11.0.0.1"}) EXPECT_FALSE(ips.count(ip)) << ip;
}

TEST(Netstats, ReloadSeesNewAddressesAndWildcardListeners) {
  std::string failures = inFreshNetns([]() -> std::string {
    std::string f;
    // A new namespace starts with its loopback down.
    if (system("ip link set lo up") != 0) return "SKIP";
    // /proc/net resolves through the reading process, so here it shows the child's namespace.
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
    // The address exists by now, but lookups answer from the snapshot taken at Create until Reload
    // replaces it.
    if (ns->IsLocalIP("10.77.0.1")) f += "seen before the reload; ";
    if (!ns->Reload()) f += "reload failed; ";
    if (ns->Index() != 1) f += "slot not switched; ";
    if (!ns->IsLocalIP("10.77.0.1")) f += "new address not local; ";
    if (!ns->IsLocalIP("0.0.0.0")) f += "wildcard listener not local; ";
    // ::1 is required only where the kernel has an IPv6 table.
    if (!ns->IsLocalIP("::1") && access("/proc/net/tcp6", F_OK) == 0) f += "::1 not local; ";
    return f;
  });
  if (failures == "SKIP") GTEST_SKIP() << "no network namespaces here";
  EXPECT_EQ(failures, "");
}

TEST(Netstats, UnreadableSocketTableKeepsTheSnapshotAndTheProcess) {
  FakeProc proc;
  proc.Table("tcp", row("0101010A:0050", "00000000:0000", "0A"));
  proc.Table("udp", "");
  auto ns = Netstats::Create(procinfo::ProcFs(proc.root.string()), SocketSource::kProcTables);
  ASSERT_TRUE(ns.ok());
  ASSERT_TRUE(ns->IsLocalIP("10.1.1.1"));
  // The table goes away after a good snapshot was taken, so only the reload meets the error.
  fs::remove(proc.root / "net" / "tcp");
  // The interval goes on with the last snapshot; nothing ends the process.
  auto st = ns->Reload();
  EXPECT_FALSE(st.ok());
  EXPECT_NE(st.error().message.find("net/tcp"), std::string::npos);
  // A failed reload must not switch slots; a successful one moves the index from 0 to 1, as the
  // reload test checks.
  EXPECT_EQ(ns->Index(), 0);
  EXPECT_TRUE(ns->IsLocalIP("10.1.1.1"));
  // A new instance has no earlier snapshot to keep, so the same missing table makes Create fail.
  EXPECT_FALSE(Netstats::Create(procinfo::ProcFs(proc.root.string()), SocketSource::kProcTables).ok());
}

// Netlink gives the rows the text tables give, and filters by state in the
// kernel.
TEST(Netstats, NetlinkMatchesTheTextTables) {
  std::string failures = inFreshNetns([]() -> std::string {
    if (system("ip link set lo up") != 0) return "SKIP";
    if (system("ip addr add 10.78.0.1/32 dev lo && ip addr add 10.78.0.2/32 dev lo && "
               "ip addr add 10.78.0.3/32 dev lo && ip addr add 10.78.0.4/32 dev lo") != 0)
      return "ip addr add failed";
    auto tcp = [](const char* ip, uint16_t port) {
      fd::UniqueFd s(socket(AF_INET, SOCK_STREAM, 0));
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port);
      inet_pton(AF_INET, ip, &a.sin_addr);
      int one = 1;
      setsockopt(s.Get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      bind(s.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
      return s;
    };
    // 10.78.0.1 listens; 10.78.0.2 holds an established pair; 10.78.0.3 only
    // a bound UDP socket; 10.78.0.4 only a TIME_WAIT left by a closed pair.
    auto lst = tcp("10.78.0.1", 7001);
    listen(lst.Get(), 64);
    // Binding the client before connect fixes its source address; port 0 leaves the port to the
    // kernel.
    auto cli = tcp("10.78.0.2", 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(7001);
    inet_pton(AF_INET, "10.78.0.1", &to.sin_addr);
    if (connect(cli.Get(), reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return "connect";
    fd::UniqueFd acc(accept(lst.Get(), nullptr, nullptr));
    fd::UniqueFd udp(socket(AF_INET, SOCK_DGRAM, 0));
    sockaddr_in u{};
    u.sin_family = AF_INET;
    inet_pton(AF_INET, "10.78.0.3", &u.sin_addr);
    bind(udp.Get(), reinterpret_cast<sockaddr*>(&u), sizeof u);
    {
      auto tw = tcp("10.78.0.4", 0);
      if (connect(tw.Get(), reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return "connect tw";
      fd::UniqueFd other(accept(lst.Get(), nullptr, nullptr));
      // The side that closes first keeps TIME_WAIT.
    }
    // Gives the closing handshake time to settle, so that the tables read one after another below
    // show the same states.
    usleep(100000);
    // Without this listener the tcp6 comparison would match two empty sets.
    fd::UniqueFd v6(socket(AF_INET6, SOCK_STREAM, 0));
    sockaddr_in6 a6{};
    a6.sin6_family = AF_INET6;
    a6.sin6_addr = in6addr_loopback;
    bind(v6.Get(), reinterpret_cast<sockaddr*>(&a6), sizeof a6);
    listen(v6.Get(), 1);

    using Row = std::tuple<std::string, uint32_t, std::string, uint32_t, std::string>;
    // A set of tuples makes the comparison independent of row order. The family filter is needed
    // because the text result for "tcp" is compared with both the IPv4 and the IPv6 dump.
    auto rows = [](const std::vector<procinfo::ConnectionStat>& v, uint32_t family) {
      std::set<Row> out;
      for (const auto& c : v)
        if (c.Family == family) out.emplace(c.Laddr.IP, c.Laddr.Port, c.Raddr.IP, c.Raddr.Port, c.Status);
      return out;
    };
    std::string f;
    auto text = procinfo::Connections(procinfo::ProcFs("/proc"), "tcp", false);
    auto udpText = procinfo::Connections(procinfo::ProcFs("/proc"), "udp", false);
    auto all4 = procinfo::DiagSockets(AF_INET, IPPROTO_TCP, procinfo::kAllStates);
    auto all6 = procinfo::DiagSockets(AF_INET6, IPPROTO_TCP, procinfo::kAllStates);
    auto udp4 = procinfo::DiagSockets(AF_INET, IPPROTO_UDP, procinfo::kAllStates);
    if (!text.ok() || !udpText.ok()) return "text tables unreadable";
    if (!all4.ok()) return "netlink tcp: " + all4.error().message;
    if (!all6.ok()) return "netlink tcp6: " + all6.error().message;
    if (!udp4.ok()) return "SKIP";  // no UDP diagnostics in this kernel
    if (rows(*all4, AF_INET) != rows(*text, AF_INET)) f += "tcp rows differ; ";
    if (rows(*all6, AF_INET6) != rows(*text, AF_INET6)) f += "tcp6 rows differ; ";
    if (rows(*udp4, AF_INET) != rows(*udpText, AF_INET)) f += "udp rows differ; ";
    // One listener, two ends of the established pair and one TIME_WAIT make 4.
    if (rows(*all4, AF_INET).size() != 4) f += "expected listener, pair and TIME_WAIT; ";
    auto inTimeWait = [](const std::vector<procinfo::ConnectionStat>& v) {
      int n = 0;
      for (const auto& c : v) n += c.Status == "TIME_WAIT";
      return n;
    };
    if (inTimeWait(*all4) != 1) f += "no TIME_WAIT row; ";
    // Filtered in the kernel: the states a snapshot counts, no TIME_WAIT.
    auto some = procinfo::DiagSockets(AF_INET, IPPROTO_TCP,
                                      procinfo::StateBit(1) | procinfo::StateBit(8) | procinfo::StateBit(10));
    // The mask asks for ESTABLISHED (1), CLOSE_WAIT (8) and LISTEN (10). Nothing is in CLOSE_WAIT
    // here, so the listener and both ends of the pair give 3 rows.
    if (!some.ok() || some->size() != 3 || inTimeWait(*some) != 0) f += "state filter not applied; ";
    auto snap = NewNetstatsInfo(procinfo::ProcFs("/proc"), nullptr, SocketSource::kNetlink);
    auto snapText = NewNetstatsInfo(procinfo::ProcFs("/proc"), nullptr, SocketSource::kProcTables);
    if (!snap.ok() || !snapText.ok() || snap->localIPList != snapText->localIPList) f += "snapshots differ; ";
    // No proc root to fall back on: only netlink can give this snapshot.
    if (!NewNetstatsInfo(procinfo::ProcFs("/nonexistent"), nullptr, SocketSource::kNetlink).ok())
      f += "netlink snapshot read the text tables; ";
    return f;
  });
  if (failures == "SKIP") GTEST_SKIP() << "no network namespaces here";
  EXPECT_EQ(failures, "");
}
