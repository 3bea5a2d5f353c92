/*
 * Checks how ports are read from proc-style socket tables and merged into one state per port. The
 * parser tests feed text streams with good and broken rows; the scan test writes tables under a
 * temporary root and reads the merged result. The UDP parser keeps unconnected sockets, while the
 * host scan keeps connected ones.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "util/netstats/portscan.h"

using namespace morvia::netstats;

// A port holds one state: listen replaces established, and a later established does not replace
// listen.
TEST(PortSet, ListeningWinsWhateverTheOrder) {
  Set a;
  a.Add(80, kStateEstablished);
  a.Add(80, kStateListen);
  a.Add(80, kStateEstablished);
  Set b;
  b.Add(80, kStateListen);
  b.Add(80, kStateEstablished);
  EXPECT_EQ(a.State(80), kStateListen);
  EXPECT_EQ(b.State(80), kStateListen);
}

TEST(ProcNetParsers, TcpListenAndEstablishedOnly) {
  std::istringstream in(
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 1\n"
      "   1: 0100007F:C350 0100007F:1F90 01 00000000:00000000 00:00000000 00000000     0        0 2\n"
      "   2: 0100007F:C351 0100007F:1F90 06 00000000:00000000 00:00000000 00000000     0        0 3\n"
      "   3: 00000000000000000000000000000000:0016 00000000000000000000000000000000:0000 0A 0\n"
      "   4: short\n"
      "   5: 0100007F:zz 00000000:0000 0A\n");
  auto p = parseProcNetTCP(in);
  // 0x1F90 is 8080 and 0x0016 is 22, the latter from a row with an IPv6-wide address. The row in
  // state 06, the short row and the row with a non-hex port are dropped without ending the parse.
  EXPECT_EQ(p.listen, (std::vector<std::uint16_t>{8080, 22}));
  EXPECT_EQ(p.established, (std::vector<std::uint16_t>{50000}));
}

TEST(ProcNetParsers, UdpOnlyUnconnectedSockets) {
  std::istringstream in(
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode ref\n"
      "  1: 00000000:14E9 00000000:0000 07 00000000:00000000 00:00000000 00000000   0  0 1 2\n"
      "  2: 0100007F:CF08 0100007F:0035 01 00000000:00000000 00:00000000 00000000   0  0 2 2\n"
      "  3: 00000000000000000000000000000000:0223 00000000000000000000000000000000:0000 07 0\n"
      "  4: 00000000:0035\n");
  // 0x14E9 is 5353 and 0x0223 is 547. The connected row and the row without a state column give
  // nothing.
  EXPECT_EQ(parseProcNetUDP(in), (std::vector<std::uint16_t>{5353, 547}));
}

TEST(HostPortScan, KeepsListeningAndEstablishedStatesInAllTables) {
  char dir[] = "/tmp/mv_proc_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string root = dir;
  std::filesystem::create_directories(root + "/net");
  auto write = [&](const char* name, const std::string& body) {
    std::ofstream(root + "/net/" + name) << "header\n" << body;
  };
  write("tcp", "0: 00000000:0050 00000000:0000 0A\n1: 0100007F:9C40 0100007F:0050 01\n");
  write("tcp6", "0: 0000:01BB 0000:0000 0A\n");
  // Host udp tables: unconnected (07) is skipped, connected (01) is kept.
  write("udp", "0: 00000000:14E9 00000000:0000 07\n1: 0100007F:CF08 0100007F:0035 01\n");
  ServicePorts sp;
  // No udp6 table was written, so the scan has to carry on when one is missing.
  hostPortScan(root, sp);
  EXPECT_EQ(sp.tcp.State(80), kStateListen);
  EXPECT_EQ(sp.tcp.State(40000), kStateEstablished);
  // 0x01BB is 443, found only in tcp6, so both TCP tables feed the same set.
  EXPECT_EQ(sp.tcp.State(443), kStateListen);
  EXPECT_FALSE(sp.udp.Contains(5353));
  EXPECT_EQ(sp.udp.State(53000), kStateEstablished);
  std::filesystem::remove_all(root);
}
