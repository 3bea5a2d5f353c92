// The local collector once it listens beyond loopback: what an unknown or
// hostile peer can make it do.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "lib/io/data_input_x.h"
#include "lib/io/data_output_x.h"
#include "lib/io/read_error.h"
#include "lib/lang/pack/pack_io.h"
#include "lib/lang/pack/tag_count_pack.h"
#include "lib/lang/value/list_value.h"
#include "lib/lang/value/text_value.h"
#include "lib/lang/value/value_io.h"
#include "lib/lang/value/value_type.h"
#include "lib/net/secure/constants.h"
#include "lib/net/secure/net_conn.h"
#include "lib/net/secure/test_support.h"
#include "support/eventually.h"
#include "tools/collector/collector_server.h"
#include "tools/collector/frame_io.h"
#include "tools/collector/key_exchange.h"
#include "tools/collector/live_view.h"
#include "tools/collector/pack_json.h"

namespace morvia::collector {
namespace {

using namespace std::chrono_literals;

// Drops every pack: these tests look at connections, the log and counters, not at what was
// delivered.
class NullSink : public PackSink {
 public:
  void OnPack(const AgentInfo&, uint8_t, const DecodedPack&) override {}
};

// A collector served on its own task for one test.
class Served {
 public:
  // The log callback runs on behalf of the server while a test may call Log() from its own thread,
  // so mu_ guards log_ on both sides.
  explicit Served(CollectorOptions o)
      : server_(local(std::move(o)), sink_, [this](const std::string& l) {
          std::lock_guard g(mu_);
          log_ += l + "\n";
        }) {
    // Listen runs here and not on the task, so the port is known once the constructor returns and
    // Address() can be used at once.
    EXPECT_TRUE(server_.Listen().ok());
    task_ = std::thread([this] { server_.Serve(); });
  }
  // Stop has to come first: join waits for Serve to return, and destroying a thread that was not
  // joined would end the whole test program.
  ~Served() {
    server_.Stop();
    task_.join();
  }
  CollectorServer& Server() { return server_; }
  std::string Address() const { return "127.0.0.1:" + std::to_string(server_.Port()); }
  std::string Log() {
    std::lock_guard g(mu_);
    return log_;
  }

 private:
  // Static, because it runs in the initializer list before the members exist. It sets the address
  // and the project and keeps the caller's limits; port 0 lets the system choose a free port, so
  // tests do not collide.
  static CollectorOptions local(CollectorOptions o) {
    o.listen = "127.0.0.1:0";
    o.project = testing::TestProject();
    return o;
  }
  // The sink, the mutex and the log text are declared before server_, so they are built before it
  // and destroyed after it. The server holds on to them through its constructor arguments, so keep
  // this order.
  NullSink sink_;
  std::mutex mu_;
  std::string log_;
  CollectorServer server_;
  std::thread task_;
};

// A key exchange request of the test project at the given level.
io::Bytes KeyRequest(int level) {
  io::DataOutputX msg;
  // The plain body is the greeting, the agent's name and its IPv4 address as an integer, here
  // 127.0.0.1.
  msg.WriteText(secure::KEY_RESET_GREETING).WriteText(testing::kObjectName).WriteInt(0x7F000001);
  io::Bytes body = msg.TakeBytes();
  // Level 0 leaves the body in clear text; other levels encrypt it with the project's identity
  // cipher.
  if (level > 0) body = IdentityCypher(testing::TestProject(), level).Encrypt(body);
  // Level 128 has a frame code of its own and slot 0. Other levels share the extension code and
  // name themselves in the slot, where 0 stands for level 0.
  const uint8_t code = level == 128 ? secure::NET_KEY_RESET : secure::NET_KEY_EXTENSION;
  const int32_t slot = level == 128 || level == 0 ? 0 : secure::KeyExtensionSlot(level);
  return EncodeFrame(code, testing::kPcode, testing::TestOid(), slot, body);
}

// Whether the collector answers a key exchange at this level.
bool Answered(const std::string& address, int level) {
  auto c = secure::NetConn::Dial(address, 2000ms);
  if (!c.ok()) return false;
  (*c)->SetDeadline(secure::NetConn::Clock::now() + 5s);
  if (!(*c)->WriteAll(KeyRequest(level)).ok()) return false;
  io::DataInputX in(**c);
  try {
    // A collector that refuses closes the connection without a reply, so the read throws and the
    // result is false. A reply counts only if it names the test project.
    return ReadFrame(in, 4096).pcode == testing::kPcode;
  } catch (const io::ReadError&) {
    return false;
  }
}

TEST(CollectorLimits, LevelZeroOnlyWhenAskedFor) {
  {
    // Default options: level 128 is answered, level 0 is refused and the reason logged. The block
    // ends this server before the second one starts.
    Served s(CollectorOptions{});
    EXPECT_TRUE(Answered(s.Address(), 128));
    EXPECT_FALSE(Answered(s.Address(), 0));
    EXPECT_NE(s.Log().find("cipher level 0 is not accepted"), std::string::npos) << s.Log();
  }
  CollectorOptions plain;
  plain.allowPlain = true;
  Served s(plain);
  EXPECT_TRUE(Answered(s.Address(), 0));
}

// Connections beyond the caps are closed at once; those within stay served.
TEST(CollectorLimits, ConnectionsAreCappedInAllAndPerAddress) {
  CollectorOptions o;
  // With 4 places in all and 2 per address, the dials below meet each cap separately.
  o.maxConnections = 4;
  o.maxPerAddress = 2;
  Served s(o);
  auto dial = [&](const char* from) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port is still zero at the bind, so the system picks the source port. The same struct is
    // then refilled with the collector's address for connect.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &a.sin_addr);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    a.sin_port = htons(static_cast<uint16_t>(s.Server().Port()));
    ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    return fd::UniqueFd(fd);
  };
  // Closed by the collector: a read sees the end at once.
  auto closed = [](const fd::UniqueFd& f) {
    // On a connection that stays open but silent, recv gives up after one second with -1, so only
    // a real end of stream, 0, counts as closed.
    timeval tv{1, 0};
    ::setsockopt(f.Get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char c;
    return ::recv(f.Get(), &c, 1, 0) == 0;
  };
  std::vector<fd::UniqueFd> held;
  held.push_back(dial("127.0.0.2"));
  held.push_back(dial("127.0.0.2"));
  fd::UniqueFd third = dial("127.0.0.2");
  EXPECT_TRUE(closed(third));
  held.push_back(dial("127.0.0.3"));
  held.push_back(dial("127.0.0.4"));
  fd::UniqueFd fifth = dial("127.0.0.5");
  EXPECT_TRUE(closed(fifth));
  EXPECT_FALSE(closed(held[0]));
  EXPECT_EQ(s.Server().Refused(), 2u);
  // A place freed is a place taken again.
  held.erase(held.begin());
  ASSERT_TRUE(testsupport::Eventually([&] { return Answered(s.Address(), 128); }, 5s, 50ms));
}

// One frame of millions of empty maps: the decode stops at its budget
// instead of building a gigabyte of objects.
TEST(CollectorLimits, DecodeBombStopsAtTheBudget) {
  constexpr int64_t kMaps = 4000000;
  io::DataOutputX body;
  body.WriteByte(value::VALUE_LIST).WriteDecimal(kMaps);
  // Each map costs the sender a type byte and a zero count, but would cost the reader a whole
  // object.
  for (int64_t i = 0; i < kMaps; ++i) body.WriteByte(value::VALUE_MAP).WriteDecimal(0);
  const io::Bytes payload = body.TakeBytes();
  io::DataInputX in(payload);
  // ru_maxrss is a high-water mark, in KiB on Linux. The payload is built before the first
  // reading, so the difference shows what the decode added; 400 * 1024 KiB is 400 MiB.
  rusage before{}, after{};
  ::getrusage(RUSAGE_SELF, &before);
  EXPECT_THROW(value::ReadValue(in), io::ReadError);
  ::getrusage(RUSAGE_SELF, &after);
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 400 * 1024) << "KiB";

  // A large real report, small cells and all, still decodes.
  pack::TagCountPack report;
  report.Category = "npm_process_tag_data";
  for (const char* column : {"protocol", "local_ip", "send_packet_count", "recv_packet_count"}) {
    auto cells = std::make_shared<value::ListValue>();
    // Four columns of 100000 short texts make 400000 values, a tenth of the bomb above, and must
    // stay within the budget.
    for (int i = 0; i < 100000; ++i) cells->AddString(i % 2 ? "TCP" : "1");
    report.Put(column, cells);
  }
  const io::Bytes wire = pack::ToBytesPack(report);
  EXPECT_NO_THROW(DecodePack(wire));
}

TEST(LiveViewLimits, ControlCharactersAreShownEscaped) {
  EXPECT_EQ(Printable("ok-name"), "ok-name");
  EXPECT_EQ(Printable("a\x1b[2Jb\r\n\x7f"), "a\\x1b[2Jb\\x0d\\x0a\\x7f");
  // The bytes C2 9B are U+009B, a control character outside ASCII that terminals may take as the
  // start of an escape sequence, while C3 A9 is an ordinary letter and stays. The literal is split
  // because "31" would otherwise be read as part of the hex escape.
  EXPECT_EQ(Printable("\xc2\x9b" "31m caf\xc3\xa9"), "\\u009b31m caf\xc3\xa9");
  LiveView view;
  AgentInfo evil{"\x1b]0;owned\x07", 7, 1, "10.0.0.1:1"};
  view.OnConnect(evil, 1000);
  view.AddEvent("agent \x1b[31m", 1000);
  const std::string screen = view.Render(1000);
  // Neither the agent's name nor the event text may bring a raw escape character to the screen,
  // and Render adds none of its own here.
  EXPECT_EQ(screen.find('\x1b'), std::string::npos) << screen;
  EXPECT_NE(screen.find("\\x1b]0;owned\\x07"), std::string::npos) << screen;
}

TEST(LiveViewLimits, AgentsGoneLongAgoArePruned) {
  LiveView view;
  for (int32_t oid = 1; oid <= 1000; ++oid) {
    view.OnConnect({"agent" + std::to_string(oid), oid, 1, "10.0.0.1:1"}, 1000);
    view.OnDisconnect({"agent" + std::to_string(oid), oid, 1, "10.0.0.1:1"}, 2000);
  }
  view.OnConnect({"stays", 5000, 1, "10.0.0.2:1"}, 2000);
  // Eleven minutes, 660000 ms, after the thousand agents left, a new one connects. Those are gone
  // from the view, while "stays", which never disconnected, still counts, so two remain.
  view.OnConnect({"new", 5001, 1, "10.0.0.3:1"}, 2000 + 11 * 60000);
  const std::string screen = view.Render(2000 + 11 * 60000);
  EXPECT_NE(screen.find("agents: 2"), std::string::npos) << screen.substr(0, 200);
}

// At the descriptor limit the collector waits for descriptors instead of
// spinning on the listener that stays readable.
TEST(CollectorLimits, DescriptorLimitDoesNotSpin) {
  const std::string keyFile = ::testing::TempDir() + "/limits.key";
  std::ofstream(keyFile) << testing::TestAccessKey() << "\n";
  // The executable is given a fixed port, so a short-lived server finds a free one and releases it
  // before the fork.
  int port = 0;
  {
    Served probe(CollectorOptions{});
    port = probe.Server().Port();
  }
  pid_t pid = ::fork();
  if (pid == 0) {
    // The limit is set in the child and survives exec, so the collector runs with at most 12
    // descriptors while the test keeps its own limit.
    rlimit lim{12, 12};
    ::setrlimit(RLIMIT_NOFILE, &lim);
    const std::string listen = "127.0.0.1:" + std::to_string(port);
    ::execl(MORVIA_COLLECTOR_BIN, "morvia-collector", "--listen", listen.c_str(), "--key-file", keyFile.c_str(),
            "--no-view", "--output", "/dev/null", nullptr);
    _exit(127);
  }
  std::vector<fd::UniqueFd> held;
  const std::string address = "127.0.0.1:" + std::to_string(port);
  ASSERT_TRUE(testsupport::Eventually([&] { return secure::NetConn::Dial(address, 200ms).ok(); }, 10s, 100ms));
  // Twenty connections are more than 12 descriptors can hold. The kernel completes handshakes for
  // a listener before accept, so dials can succeed even when the collector has no descriptor left.
  for (int i = 0; i < 20; ++i) {
    auto c = secure::NetConn::Dial(address, 500ms);
    // The duplicate descriptor keeps the connection open after c goes out of scope.
    if (c.ok()) held.push_back(fd::UniqueFd(::dup((*c)->Fd())));
  }
  auto cpu = [&] {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    // The command name in /proc/PID/stat stands in parentheses and may itself hold spaces or
    // brackets, so the fields are counted from the last ")". Skipping that and a space leaves the
    // state field first; eleven fields on come utime and stime.
    std::istringstream f(text.substr(text.rfind(')') + 2));
    std::string skip;
    long utime = 0, stime = 0;
    for (int i = 0; i < 11; ++i) f >> skip;
    f >> utime >> stime;
    return utime + stime;
  };
  // Lets start-up and the burst of connections settle, so that only the steady state is measured.
  std::this_thread::sleep_for(500ms);
  const long start = cpu();
  std::this_thread::sleep_for(2s);
  const long used = cpu() - start;  // clock ticks, 100 per second
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  // A thread that spins for two seconds would use about 200 ticks; the bound of 100 leaves room
  // for a slow machine.
  EXPECT_LT(used, 100) << "the collector spun at the descriptor limit";
}

}  // namespace
}  // namespace morvia::collector
