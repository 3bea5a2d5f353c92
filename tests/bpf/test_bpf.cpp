// The probe object against the host kernel: load and verifier acceptance of
// every program, the start-up map contents and user-side map operations on
// the real maps. Kprobes cannot attach here; the VM tier covers them.
#include <arpa/inet.h>
#include <bpf/libbpf.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "bpf/kernel_hz.h"
#include "bpf/loader.h"
#include "bpf/objects.h"
#include "bpf/probe_metrics.h"

using namespace morvia::bpf;

namespace {

// Exercises the probe loader at three depths: the bare object through loadRaw, single helpers
// called on their own, and the full loadBPF path through the LoadBPF fixture. Tests that need an
// object load their own and read the results back through Map handles, so no map content carries
// over between them. LogCapture keeps what the loader reports, and tests count its lines by id or
// read the newest one to learn which steps ran. Options and host sockets have to be in place
// before a load, because the maps are seeded during it.
struct LogCapture {
  std::vector<std::pair<std::string, std::string>> lines;
  // The returned function holds a pointer to this object, so the capture must stay in place while
  // the loader can still log. Both views are copied into strings, since their text may not outlive
  // the call.
  LogFn fn() {
    return [this](std::string_view id, std::string_view text) { lines.emplace_back(id, text); };
  }
  int count(std::string_view id) const {
    int n = 0;
    for (auto& l : lines) n += l.first == id;
    return n;
  }
};

// Skips loadBPF, so nothing is attached and no options are written. A failed Load is recorded as a
// test failure, but the object is still returned, which is why the first test asserts loaded()
// itself.
std::unique_ptr<BpfObjects> loadRaw() {
  auto o = BpfObjects::Open("");
  if (!o) ADD_FAILURE() << o.error().message;
  auto st = (*o)->Load();
  if (!st) ADD_FAILURE() << st.error().message;
  return std::move(*o);
}

// A socket bound to 127.0.0.1 on an ephemeral port; returns the port.
int boundSocket(int type, int& fd) {
  // The caller owns the descriptor handed back through fd and closes it.
  fd = ::socket(AF_INET, type, 0);
  // The zeroed address leaves sin_port at 0, which asks the kernel for a free port; getsockname
  // then reads back the one it chose.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

}  // namespace

TEST(BpfObject, EveryProgramPassesTheVerifierAndEveryMapHasItsShape) {
  auto obj = loadRaw();
  ASSERT_TRUE(obj && obj->loaded());
  for (const char* name : kProgramNames) {
    bpf_program* p = obj->Program(name);
    ASSERT_NE(p, nullptr) << name;
    // libbpf gives a program a descriptor only once the kernel has accepted it, so a non-negative
    // value proves that it was loaded and not just found by name.
    EXPECT_GE(bpf_program__fd(p), 0) << name;
  }
  // The object holds exactly the programs of the record.
  std::set<std::string> names(kProgramNames.begin(), kProgramNames.end());
  // The set collapses repeats, so a name listed twice would make it smaller than the table.
  EXPECT_EQ(names.size(), kProgramCount);

  struct Shape {
    const char* name;
    std::uint32_t key, value, max;
  };
  // Columns are key bytes, value bytes and capacity. The sizes are literals so that a changed
  // struct layout fails here. A 52-byte session key, for example, is the 48-byte four-tuple plus a
  // 4-byte pid.
  const Shape shapes[] = {
      {"configMap", 4, 32, 128},           {"portWhiteListMap", 2, 2, 1024},
      {"bindCheckMap", 4, 2, 10240},       {"sessionInfoMap", 48, 44, 10240},
      {"sessionStateMap", 52, 56, 10240},  {"tcpStateMap", 52, 20, 10240},
      {"closeStateMap", 52, 80, 10240},    {"udpSwitchIndex", 1, 1, 1},
      {"udpSessionStateMap0", 52, 56, 10240}, {"udpSessionStateMap1", 52, 56, 10240},
      {"dNatTable", 44, 20, 1024},         {"connectSock", 8, 8, 512},
      {"sendSock", 8, 8, 512},             {"recvSock", 8, 8, 512},
      {"closeSock", 8, 8, 512},            {"destroySock", 8, 8, 512},
      {"udpSendSock", 8, 52, 512},         {"udpRecvSock", 8, 8, 512},
      {"mapClearCheck", 1, 1, 10},         {"logMapIndex", 4, 4, 1},
      {"logMap", 4, 192, 2048},            {"lossCount", 4, 8, MV_LOSS_CAUSES},
      {"lostSessionMap", 48, 1, 10240},    {"processRecordMap", 4, 552, 4096},
      {"processScratch", 4, 552, 1},
  };
  // A map added to the object's record without a row here fails at this point instead of going
  // unchecked.
  ASSERT_EQ(std::size(shapes), kMapCount);
  for (const auto& s : shapes) {
    Map m = obj->GetMap(s.name);
    ASSERT_TRUE(m.valid()) << s.name;
    EXPECT_EQ(m.KeySize(), s.key) << s.name;
    EXPECT_EQ(m.ValueSize(), s.value) << s.name;
    EXPECT_EQ(m.MaxEntries(), s.max) << s.name;
  }
  EXPECT_TRUE(obj->Close());
  // After Close a lookup by name must yield an invalid Map, not a handle to a closed descriptor.
  EXPECT_FALSE(obj->GetMap("logMap").valid());
}

TEST(BpfObject, KeysMatchByteForByte) {
  auto obj = loadRaw();
  Map m = obj->GetMap("sessionStateMap");
  // Lookups compare the whole key as raw bytes, so it starts zeroed: leftovers in padding or in
  // the unused address fields would make a different key.
  auto key = Zeroed<ProcessSessionKey>();
  // Ports are stored in host byte order, while the addresses below are in network order.
  key.fourTuple.sport = 40000;
  key.fourTuple.dport = 80;
  key.fourTuple.saddr = htonl(0x7f000001);
  key.fourTuple.daddr = htonl(0x7f000001);
  key.fourTuple.ipv = MV_IPV4_MARKER;
  key.pid = 1234;
  auto v = Zeroed<SessionStateValue>();
  v.sendCount = 7;
  v.direction = MV_DIRECTION_OUT;
  ASSERT_TRUE(m.Update(key, v));
  auto got = m.Lookup<SessionStateValue>(key);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->sendCount, 7u);
  EXPECT_EQ(got->pad, 0u);

  // The same endpoints with a stray byte in the unused IPv6 field miss.
  auto dirty = key;
  dirty.fourTuple.saddrv6[15] = 1;
  EXPECT_FALSE(m.Lookup<SessionStateValue>(dirty).has_value());

  auto entries = m.Entries<ProcessSessionKey, SessionStateValue>();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(std::memcmp(&entries[0].first, &key, sizeof key), 0);
  EXPECT_TRUE(m.Delete(key));
  // Deleting an absent key reports failure, so the second call also shows that the first one
  // removed the entry.
  EXPECT_FALSE(m.Delete(key));
}

TEST(BpfObject, MapFullIsAnErrorNotASilentDrop) {
  auto obj = loadRaw();
  Map m = obj->GetMap("udpSwitchIndex");
  // The map has room for one entry: key 0 takes it, and key 1 must be refused with E2BIG.
  std::uint8_t k0 = 0, k1 = 1, v = 1;
  EXPECT_TRUE(m.Update(k0, v));
  auto st = m.Update(k1, v);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().code, E2BIG);
}

TEST(BpfObject, NatTableFullOfStaleRewritesStillTakesNewOnes) {
  auto obj = loadRaw();
  Map m = obj->GetMap("dNatTable");
  // Only the source port varies, so each port number gives a distinct key.
  auto key = [](std::uint16_t sport) {
    auto k = Zeroed<natKey>();
    k.sip = htonl(0x0af40105);
    k.dip = htonl(0x0a60000a);
    k.sport = sport;
    k.dport = 80;
    return k;
  };
  auto v = Zeroed<natValue>();
  v.targetIp = htonl(0x0af40105);
  // Twice the capacity, as closed sessions' last ACKs would leave behind.
  for (std::uint16_t p = 1; p <= 2 * m.MaxEntries(); ++p) ASSERT_TRUE(m.Update(key(p), v)) << p;
  // The newest key, source port 2048, must have survived the eviction.
  EXPECT_TRUE(m.Lookup<natValue>(key(static_cast<std::uint16_t>(2 * m.MaxEntries()))).has_value());
  const auto kept = m.Entries<natKey, natValue>().size();
  // Only an upper bound is checked, since eviction may leave the map below its capacity.
  EXPECT_LE(kept, m.MaxEntries());
}

TEST(MakeConfigIntValue, DecimalTextZeroPadded) {
  auto three = makeConfigIntValue(3);
  EXPECT_EQ(three[0], '3');
  for (std::size_t i = 1; i < three.size(); ++i) EXPECT_EQ(three[i], 0) << i;
  auto neg = makeConfigIntValue(-12);
  // Reading stops at the first zero byte, so this relies on the padding after the digits.
  EXPECT_EQ(std::string(neg.data()), "-12");
  auto big = makeConfigIntValue(INT64_MIN);
  // A minus sign and 19 digits make 20 characters, the longest text an int64 needs. The explicit
  // length keeps the check independent of a terminator.
  EXPECT_EQ(std::string(big.data(), 20), "-9223372036854775808");
}

TEST(ChooseBTF, KernelBTFWinsThenTheConfiguredFileMustMatchTheRelease) {
  LogCapture log;
  LoaderOptions o;
  // The configured file does not exist, yet the choice succeeds, because the kernel's own BTF is
  // taken first.
  o.btfFilePath = "/nonexistent/other.btf";
  auto r = chooseBTF(o, log.fn());
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, kSysBTFPath);
  EXPECT_EQ(log.count("BTF File Check OK"), 1);

  // Without a kernel BTF: an existing file that does not name the release.
  o.sysBTFPath = "/nonexistent/vmlinux";
  // A fixed release keeps the outcome independent of the host's kernel.
  o.kernel = "6.1.0-58-amd64";
  // This file exists, but its path does not contain the release, so the refusal comes from the
  // name check.
  o.btfFilePath = kSysBTFPath;
  r = chooseBTF(o, log.fn());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "BTF File Load Error");
  // The log is not cleared between calls, so the last line is the one that belongs to this call.
  EXPECT_NE(log.lines.back().second.find("does not match kernel version.(Kernel : 6.1.0-58-amd64"),
            std::string::npos);

  // Names the release but is missing.
  o.btfFilePath = "/nonexistent/vmlinux-6.1.0-58-amd64.btf";
  r = chooseBTF(o, log.fn());
  ASSERT_FALSE(r);
  EXPECT_EQ(log.lines.back().second,
            "No such file(/nonexistent/vmlinux or /nonexistent/vmlinux-6.1.0-58-amd64.btf). Please run "
            "/usr/morvia/morvia-vozi/install.sh");
}

TEST(Ip6FlowLayout, FoundInTheRunningKernel) {
  auto l = ip6FlowLayout(kSysBTFPath);
  ASSERT_TRUE(l) << l.error().message;
  // Either the descriptor itself or the cork holding it is an argument.
  EXPECT_TRUE(l->known());
  // At most one of the two positions may be nonzero; which one depends on the running kernel.
  EXPECT_TRUE(l->flowArg == 0 || l->corkArg == 0);
}

// GoogleTest builds a new fixture for each test, so the log starts empty, but several loads within
// one test add to the same log.
class LoadBPF : public ::testing::Test {
 protected:
  Result<LoadedProbes> load(LoaderOptions o) { return loadBPF(o, log.fn()); }
  LogCapture log;
};

TEST_F(LoadBPF, WritesConfigurationBeforeAttaching) {
  LoaderOptions o;
  o.bpfLogType = 1;
  o.bpfLogLevel = 3;
  o.portList = "80,x, 443,8080";
  auto r = load(o);
  ASSERT_TRUE(r) << r.error().message;
  auto& obj = *r->objects;

  Map config = obj.GetMap("configMap");
  auto type = config.Lookup<configValue>(std::uint32_t{BPF_LOGTYPE});
  auto level = config.Lookup<configValue>(std::uint32_t{BPF_LOGLEVEL});
  ASSERT_TRUE(type && level);
  // Numeric options are stored as decimal text, hence the string comparison.
  EXPECT_STREQ(type->str, "1");
  EXPECT_STREQ(level->str, "3");
  // UDP accounting starts on index 1, which selects udpSessionStateMap1; udpSessionStateMap0 stays
  // empty until the index is switched.
  EXPECT_EQ(obj.GetMap("udpSwitchIndex").Lookup<std::uint8_t>(std::uint8_t{0}), std::optional<std::uint8_t>(1));

  std::set<std::uint16_t> white;
  for (auto& [k, v] : obj.GetMap("portWhiteListMap").Entries<std::uint16_t, std::uint16_t>()) {
    EXPECT_EQ(v, 1);
    white.insert(k);
  }
  EXPECT_EQ(white, (std::set<std::uint16_t>{80, 8080}));  // "x" and " 443" skipped
  EXPECT_EQ(log.count("loadBPF"), 2);
  EXPECT_TRUE(r->Close());
}

TEST_F(LoadBPF, StarMeansEveryPortAndEmptyListMeansNone) {
  LoaderOptions o;
  o.portList = "*";
  auto r = load(o);
  ASSERT_TRUE(r);
  auto e = r->objects->GetMap("portWhiteListMap").Entries<std::uint16_t, std::uint16_t>();
  ASSERT_EQ(e.size(), 1u);
  // The star is stored as the single key 0, which stands for all ports.
  EXPECT_EQ(e[0].first, 0);
  ASSERT_TRUE(r->Close());

  o.portList = "";
  auto r2 = load(o);
  ASSERT_TRUE(r2);
  auto none = r2->objects->GetMap("portWhiteListMap").Entries<std::uint16_t, std::uint16_t>();
  EXPECT_TRUE(none.empty());
}

TEST_F(LoadBPF, SeedsBindCheckFromTheHostSocketTables) {
  int lfd, ufd, cfd;
  // The sockets are opened before the load and stay open through it, so the entries checked below
  // come from the start-up scan and not from a bind probe.
  int tcpPort = boundSocket(SOCK_STREAM, lfd);
  ASSERT_EQ(::listen(lfd, 4), 0);
  int udpPort = boundSocket(SOCK_DGRAM, ufd);  // unconnected: not a service port
  int connPort = boundSocket(SOCK_DGRAM, cfd);
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  peer.sin_port = htons(udpPort);
  // Connecting a datagram socket sends nothing; it only fixes the peer, and that is what sets this
  // socket apart from the unconnected one.
  ASSERT_EQ(::connect(cfd, reinterpret_cast<sockaddr*>(&peer), sizeof peer), 0);

  auto r = load(LoaderOptions{});
  ASSERT_TRUE(r) << r.error().message;
  Map bind = r->objects->GetMap("bindCheckMap");
  auto key = [](int port, int proto) {
    auto k = Zeroed<bindCheckKey>();
    k.port = static_cast<std::uint16_t>(port);
    k.protocol = static_cast<std::uint16_t>(proto);
    return k;
  };
  EXPECT_EQ(bind.Lookup<std::uint16_t>(key(tcpPort, 6)), std::optional<std::uint16_t>(1));
  // The value tells the protocols apart: 1 for a TCP port (protocol 6), 2 for a UDP port (protocol
  // 17).
  EXPECT_EQ(bind.Lookup<std::uint16_t>(key(connPort, 17)), std::optional<std::uint16_t>(2));
  EXPECT_FALSE(bind.Lookup<std::uint16_t>(key(udpPort, 17)).has_value());
  auto scanned = ScannedPorts();
  EXPECT_TRUE(scanned->count(tcpPort));
  EXPECT_TRUE(scanned->count(connPort));
  ::close(lfd);
  ::close(ufd);
  ::close(cfd);
}

TEST_F(LoadBPF, AttachmentGroupsFollowTheTracingSwitches) {
  // No kprobes on this kernel: every attempt fails, is logged and skipped,
  // so the log shows which groups were tried.
  const int always = 5, alwaysR = 2, tcpK = 9, tcpR = 6, udpK = 6, udpR = 5;
  // Expected attempts per case. With both switches on, 5+9+6 = 20 kprobes and 2+6+5 = 13
  // kretprobes make 33; without TCP it is 11+7 = 18, without UDP 14+8 = 22, and with neither 5+2 =
  // 7.
  struct Case {
    bool tcp, udp;
    int kprobes, kretprobes;
  } cases[] = {
      {true, true, always + tcpK + udpK, alwaysR + tcpR + udpR},
      {false, true, always + udpK, alwaysR + udpR},
      {true, false, always + tcpK, alwaysR + tcpR},
      {false, false, always, alwaysR},
  };
  for (const auto& c : cases) {
    // Lines of the previous case would otherwise be counted as attempts of this one.
    log.lines.clear();
    LoaderOptions o;
    o.tcpTrace = c.tcp;
    o.udpTrace = c.udp;
    auto r = load(o);
    ASSERT_TRUE(r) << r.error().message;
    // An attempt ends as a link or as a logged failure, so adding the links keeps the total right
    // even where some probes attach.
    int attached = static_cast<int>(r->links.size());
    EXPECT_EQ(log.count("BPF Link kprobe") + log.count("BPF Link kretprobe") + attached,
              c.kprobes + c.kretprobes)
        << c.tcp << c.udp;
    // The operator's view: every program end is either attached or failed.
    PublishAttachments(*r);
    // The gauges outlive each case, so publishing must replace the old numbers: after 33 the
    // second case has to show 18, not 51.
    EXPECT_EQ(morvia::metrics::GaugeSum("morvia_probes_attached"), attached);
    const double failed = morvia::metrics::GetGauge("morvia_probes_failed").Value();
    EXPECT_EQ(morvia::metrics::GaugeSum("morvia_probes_attached") + failed, c.kprobes + c.kretprobes);
    // The link count does not separate entry from return probes, so the split can be checked only
    // when nothing attached.
    if (attached == 0) {
      EXPECT_EQ(log.count("BPF Link kprobe"), c.kprobes);
      EXPECT_EQ(log.count("BPF Link kretprobe"), c.kretprobes);
    }
  }
}

TEST(AttachGroups, NeverAttachedProgramsAreInNoTable) {
  std::set<std::string> attached;
  for (const auto& g : AttachGroups())
    for (const auto& p : g.probes)
      for (const char* prog : {p.kprobe, p.kretprobe})
        if (prog) attached.insert(prog);
  // Distinct names, equal to the 20 kprobes and 13 kretprobes tried when both tracing switches are
  // on.
  EXPECT_EQ(attached.size(), 33u);
  for (const char* never : {"kprobe__inet_csk_listen_start", "kprobe__inet6_release",
                            "kprobe__nf_hook", "kprobe__nf_nat_ipv4_in", "kprobe__nf_nat_ipv4_out",
                            "kprobe__nf_nat_ipv4_local_in", "kprobe__udpv6_destroy_sock", "kprobe__udp_recvmsg",
                            "kretprobe_udp_recvmsg", "kprobe__udpv6_recvmsg", "kretprobe_udpv6_recvmsg"})
    EXPECT_FALSE(attached.count(never)) << never;
  std::set<std::string> all(kProgramNames.begin(), kProgramNames.end());
  // A misspelt table entry is caught here, because the names in kProgramNames are looked up in the
  // real object by the first test.
  for (const auto& p : attached) EXPECT_TRUE(all.count(p)) << p;
}

// Every trampoline program the table names is in the object with its kind
// and its kernel function, and starts switched off: this kernel refuses
// them at load, and the kprobe flavour still loads.
TEST(AttachGroups, TrampolineTwinsExistAndStartSwitchedOff) {
  // Opened but not yet loaded: autoload flags and read-only data can be changed only in this
  // state.
  auto obj = BpfObjects::Open("");
  ASSERT_TRUE(obj);
  int twins = 0;
  for (const auto& g : AttachGroups()) {
    for (const auto& p : g.probes) {
      // A spare is of its first program's kind.
      for (const char* prog : {p.fentry, p.fexit, p.spare}) {
        if (!prog) continue;
        ++twins;
        // Compares pointers, not text: prog was copied from one of these fields, so its address
        // tells which slot it came from. A spare counts as an entry program when the row has a
        // fentry, otherwise as an exit program.
        const bool entry = prog == p.fentry || (prog == p.spare && p.fentry);
        bpf_program* bp = (*obj)->Program(prog);
        ASSERT_NE(bp, nullptr) << prog;
        EXPECT_EQ(bpf_program__expected_attach_type(bp), entry ? BPF_TRACE_FENTRY : BPF_TRACE_FEXIT);
        EXPECT_EQ(std::string(bpf_program__section_name(bp)), std::string(entry ? "fentry/" : "fexit/") + p.symbol);
        EXPECT_FALSE(bpf_program__autoload(bp)) << prog;
      }
      if (p.fexit) {
        // Each row with an exit program needs a matching fexitArgs_ constant in the read-only
        // data. The 3 only tests that the name can be written.
        EXPECT_TRUE((*obj)->SetRodata(std::string("fexitArgs_") + p.symbol, 3)) << p.symbol;
      }
    }
  }
  // Counts filled slots, spares included, so a program named in two rows would count twice.
  EXPECT_EQ(twins, 34);
  EXPECT_FALSE((*obj)->SetRodata("fexitArgs_nothing", 1));
  EXPECT_TRUE((*obj)->Load());
}

TEST_F(LoadBPF, WithoutTrampolinesTheKprobeFlavourLoads) {
  auto r = load(LoaderOptions{});
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_EQ(log.count("BPF Trampoline"), 1);
  EXPECT_EQ(log.count("BPF Attach"), 1);
  for (const auto& [symbol, how] : r->attached) EXPECT_NE(how, Attached::kTrampoline) << symbol;
  // Nothing attaches here, so everything waits for the retry.
  EXPECT_EQ(r->pending.size(), r->attached.size());
}

TEST(KernelHz, TheTickCounterAgreesWithTheKernelsConfiguration) {
  // Two lines that also contain CONFIG_HZ come before the wanted one, so the parser must match the
  // full name up to the equals sign to reach 250.
  EXPECT_EQ(HzFromConfig("# CONFIG_HZ_100 is not set\nCONFIG_HZ_250=y\nCONFIG_HZ=250\n"), 250u);
  // Zero means that no tick rate was found; an option that merely shares the prefix must not
  // count.
  EXPECT_EQ(HzFromConfig("CONFIG_HZ_PERIODIC=y\n"), 0u);
  unsigned configured = KernelHz("");
  if (configured == 0) GTEST_SKIP() << "the host kernel's configuration is not readable";
  // Exact equality, so the measurement must land on the configured rate itself: 249 for a 250 Hz
  // kernel would fail.
  EXPECT_EQ(MeasuredHz(), configured);
}
