// The session against collectors that behave and misbehave, over loopback.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "lib/io/data_input_x.h"
#include "lib/io/data_output_x.h"
#include "lib/lang/pack/event_pack.h"
#include "lib/lang/pack/pack_io.h"
#include "lib/lang/pack/sm_ping_pack.h"
#include "lib/lang/value/blob_value.h"
#include "lib/metrics/metrics.h"
#include "lib/net/secure/collector_process.h"
#include "lib/net/secure/constants.h"
#include "lib/net/secure/net.h"
#include "lib/net/secure/payload.h"
#include "lib/net/secure/scripted_collector.h"
#include "lib/net/secure/security_master.h"
#include "lib/net/secure/test_support.h"
#include "lib/util/dateutil/server_time.h"

namespace morvia::secure {
namespace {

using namespace std::chrono_literals;
using testing::CaptureLogger;
using testing::Eventually;
using testing::ScriptedCollector;
using testing::ScriptedConn;

// Runs the agent's session against collectors scripted inside the test, and checks what crosses
// the socket, what the queues keep or refuse, and what is logged. A test gives a script to a
// ScriptedCollector, passes its address to the fixture, which starts the manager on a thread of
// its own, and then polls with Eventually or waits on RecvBuffer. Scripts run on other threads, so
// what they record is shared under a mutex local to the test. Two queue tests leave the manager
// unstarted so that nothing drains the queues. The last test uses the process-wide functions
// instead of the fixture.
std::shared_ptr<pack::TagCountPack> BigPack(size_t bytes, const std::string& category = "big") {
  auto p = std::make_shared<pack::TagCountPack>();
  p->Category = category;
  p->Put("blob", std::make_shared<value::BlobValue>(io::Bytes(bytes, 0x5A)));
  return p;
}

// Owns one manager, its log and the thread that sits in StartNet. Tests that loop over several
// cases must call StopManager before the next Launch, because assigning to a std::thread that is
// still joinable ends the process.
class SessionTest : public ::testing::Test {
 protected:
  // The manager is stopped first so that lines logged during shutdown are searched for the secret
  // too.
  void TearDown() override {
    if (mgr) mgr->Stop();
    testing::ExpectNoSecretIn(*log);
  }
  void Create(std::vector<std::string> servers, std::vector<TcpSessionOption> more = {}) {
    mgr = testing::NewManager(log, std::move(servers), std::move(more));
  }
  // StartNet blocks until the session is up or stopped, so it gets its own thread and the test
  // watches started. The thread uses mgr through this, so mgr must not be reset before the thread
  // is joined.
  void Launch() {
    starter = std::thread([this] { started = mgr->StartNet().ok(); });
  }
  void Start(std::vector<std::string> servers, std::vector<TcpSessionOption> more = {}) {
    Create(std::move(servers), std::move(more));
    Launch();
  }
  // Stop comes before join: without it a StartNet that is still waiting for a connection would
  // keep the join waiting as well.
  void StopManager() {
    mgr->Stop();
    if (starter.joinable()) starter.join();
  }
  // A failed ASSERT leaves a test body without reaching StopManager, and destroying a joinable
  // thread would end the process. TearDown has called Stop by then, so Stop has to bear a second
  // call.
  ~SessionTest() override {
    if (mgr) mgr->Stop();
    if (starter.joinable()) starter.join();
  }

  std::shared_ptr<CaptureLogger> log = std::make_shared<CaptureLogger>();
  std::unique_ptr<TcpManager> mgr;
  std::thread starter;
  // Becomes true only when StartNet returned ok, so false means either still trying or given up.
  // After StopManager has joined the thread the value is final.
  std::atomic<bool> started{false};
};

// The key exchange request of every cipher level, then a pack in each
// direction with that level's protection.
TEST_F(SessionTest, KeyExchangeAndTrafficAtEveryCipherLevel) {
  for (int level : {128, 256, 0}) {
    SCOPED_TRACE(level);
    started = false;
    std::mutex mu;
    collector::Frame request;
    std::string received;
    ScriptedCollector c(testing::TestProject(), [&](ScriptedConn& conn) {
      {
        std::lock_guard g(mu);
        // The frame is read by hand instead of through Handshake, so that the raw request is left
        // for the checks on the test thread.
        request = conn.ReadFrame(64 * 1024);
      }
      // Answer the request we just took apart.
      auto opened = collector::OpenKeyRequest(request, testing::TestProject());
      ASSERT_TRUE(opened.ok()) << opened.error().message;
      EXPECT_EQ(opened->oname, testing::kObjectName);
      EXPECT_EQ(opened->ip, IpToInt("127.0.0.1"));
      auto keys = collector::NewSessionKeys(level);
      // The reply repeats the code, pcode and oid of the request. The last argument is the public
      // address the agent should report, checked below through PUBLIC_IP.
      conn.WriteFrame(request.code, request.pcode, request.oid, 0,
                      collector::BuildKeyReply(*keys, testing::TestProject(), level, 0x01020304));
      io::DataInputX& in = conn.In();
      for (;;) {
        collector::Frame f = collector::ReadFrame(in, 1 << 20);
        if (f.code == NET_TIME_SYNC) continue;
        EXPECT_EQ(f.transferKey, keys->TRANSFER_KEY);
        // The payload is opened with the level and code under test, so a pack protected for
        // another level would not give back the mark.
        auto p = pack::ToPack(OpenPayload(level, f.code, f.payload, *keys));
        std::lock_guard g(mu);
        received = testing::MarkOf(std::shared_ptr<pack::Pack>(std::move(p)));
        break;
      }
      pack::ParamPack answer;
      answer.Id = 600;
      answer.PutString("mark", "answer");
      io::Bytes payload = pack::ToBytesPack(answer);
      // At level 0 the answer goes out as plain pack bytes, though the frame code is the same
      // NET_SECURE_HIDE.
      if (level > 0) keys->Cypher->Hide(payload);
      conn.WriteFrame(NET_SECURE_HIDE, request.pcode, request.oid, keys->TRANSFER_KEY, payload);
      conn.Idle();
    });
    Start({c.Address()}, {[level](TcpSessionConfig& cfg) { cfg.CypherLevel = level; }});
    ASSERT_TRUE(Eventually([&] { return started.load(); }));
    EXPECT_EQ(mgr->GetSecurityMaster().PUBLIC_IP(), 0x01020304);
    {
      std::lock_guard g(mu);
      EXPECT_EQ(request.source, NET_SRC_AGENT);
      // Level 128 asks with NET_KEY_RESET; 256 and 0 both ask with NET_KEY_EXTENSION and differ in
      // the transfer key field, which is 0 for level 0.
      EXPECT_EQ(request.code, level == 128 ? NET_KEY_RESET : NET_KEY_EXTENSION);
      EXPECT_EQ(request.transferKey, level == 128 ? 0 : level == 256 ? 0x01200000 : 0);
      EXPECT_EQ(request.pcode, testing::kPcode);
      EXPECT_EQ(request.oid, testing::TestOid());
      if (level == 0) {
        // No cipher: the greeting can be read as it is.
        io::DataInputX plain(request.payload);
        EXPECT_EQ(plain.ReadText(), KEY_RESET_GREETING);
      }
    }
    ASSERT_TRUE(mgr->Send(NET_SECURE_HIDE, testing::MarkedPack("to-collector"), true));
    ASSERT_TRUE(Eventually([&] {
      std::lock_guard g(mu);
      return received == "to-collector";
    }));
    auto got = mgr->RecvBuffer().GetTimeout(5000);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(testing::MarkOf(*got), "answer");
    // The next turn assigns a new manager and a new starter thread, so both are finished here
    // while this turn's collector still exists.
    StopManager();
    mgr.reset();
  }
}

// The bytes the agent writes after a key exchange, taken apart by hand.
TEST_F(SessionTest, CapturedFramesDecodeByteForByte) {
  std::mutex mu;
  io::Bytes wire;
  std::shared_ptr<const SessionKeys> keys;
  ScriptedCollector c(testing::TestProject(), [&](ScriptedConn& conn) {
    conn.Handshake();
    {
      std::lock_guard g(mu);
      // The keys are copied because the connection object belongs to the script, while the test
      // reads them after the script has returned.
      keys = std::make_shared<SessionKeys>(conn.Keys());
    }
    io::Bytes got = conn.In().ReadBytes(30);  // the time sync
    io::Bytes header = conn.In().ReadBytes(22);
    // The payload length is the last four bytes of the 22-byte header, high byte first. Bytes 0,
    // 0, 1, 4 would give 260.
    const uint32_t len = (uint32_t{header[18]} << 24) | (uint32_t{header[19]} << 16) |
                         (uint32_t{header[20]} << 8) | header[21];
    io::Bytes payload = conn.In().ReadBytes(len);
    std::lock_guard g(mu);
    // wire is filled under one lock after every read is done, so the test can take a non-empty
    // wire as the whole capture.
    wire = got;
    wire.insert(wire.end(), header.begin(), header.end());
    wire.insert(wire.end(), payload.begin(), payload.end());
  });
  Start({c.Address()});
  ASSERT_TRUE(Eventually([&] { return started.load(); }));

  auto ping = std::make_shared<pack::SMPingPack>();
  ping->Pcode = testing::kPcode;
  ping->Oid = testing::TestOid();
  ping->Time = 1700000000123;
  ping->IP = 0x7F000001;
  ping->Core = 8;
  // Taken after the session is up but before Send. The bounds on the time sync therefore hold only
  // if it is stamped once there is a pack to send, not at connect time.
  const int64_t before = dateutil::SystemNow();
  ASSERT_TRUE(mgr->Send(NET_SECURE_HIDE, ping, true));
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard g(mu);
    return !wire.empty();
  }));
  const int64_t after = dateutil::SystemNow();

  std::lock_guard g(mu);
  // Reads n bytes from offset at as a big-endian number, so the checks don't depend on the byte
  // order of the machine.
  auto be = [&](size_t at, int n) {
    uint64_t v = 0;
    for (int i = 0; i < n; ++i) v = (v << 8) | wire[at + static_cast<size_t>(i)];
    return v;
  };
  // Time sync: 22-byte header with code 254 and length 8, then the agent's time.
  EXPECT_EQ(wire[0], 1);
  // Literal numbers are used here on purpose of the check: offsets are source 0, code 1, pcode 2,
  // oid 10, transfer key 14, length 18 and payload 22.
  EXPECT_EQ(wire[1], 254);
  EXPECT_EQ(static_cast<int64_t>(be(2, 8)), testing::kPcode);
  EXPECT_EQ(static_cast<int32_t>(be(10, 4)), testing::TestOid());
  EXPECT_EQ(static_cast<int32_t>(be(14, 4)), keys->TRANSFER_KEY);
  EXPECT_EQ(be(18, 4), 8u);
  EXPECT_GE(static_cast<int64_t>(be(22, 8)), before);
  EXPECT_LE(static_cast<int64_t>(be(22, 8)), after);

  // The ping frame: code 1, the identity, the transfer key, and the pack
  // bytes XORed with the four hide key bytes, high byte first.
  const size_t f = 30;
  EXPECT_EQ(wire[f], 1);
  EXPECT_EQ(wire[f + 1], NET_SECURE_HIDE);
  EXPECT_EQ(static_cast<int64_t>(be(f + 2, 8)), testing::kPcode);
  EXPECT_EQ(static_cast<int32_t>(be(f + 10, 4)), testing::TestOid());
  EXPECT_EQ(static_cast<int32_t>(be(f + 14, 4)), keys->TRANSFER_KEY);
  const io::Bytes plain = pack::ToBytesPack(*ping);
  ASSERT_EQ(be(f + 18, 4), plain.size());
  const auto hide = static_cast<uint32_t>(keys->HIDE_KEY);
  const uint8_t xorKey[4] = {uint8_t(hide >> 24), uint8_t(hide >> 16), uint8_t(hide >> 8), uint8_t(hide)};
  // Checked with ASSERT before the loop, which would otherwise index past the end of a short
  // capture.
  ASSERT_EQ(wire.size(), f + 22 + plain.size());
  for (size_t i = 0; i < plain.size(); ++i) {
    // The four key bytes repeat over the payload: byte 5 is XORed with xorKey[1], since 5 % 4 is
    // 1.
    ASSERT_EQ(wire[f + 22 + i] ^ xorKey[i % 4], plain[i]) << "byte " << i;
  }
  // The pack itself: type 12306, then one 23-byte blob holding the header
  // (pcode as a 2-byte decimal, oid, time), IP, OS and Core.
  const io::Bytes want = {0x30, 0x12, 23, 2, 0x10, 0x92};
  EXPECT_EQ(io::Bytes(plain.begin(), plain.begin() + 6), want);
}

TEST_F(SessionTest, ServersAreTriedInRotationStartingWithTheSecond) {
  std::mutex mu;
  std::vector<char> order;
  auto recorder = [&](char name) {
    // The script returns without answering, which ends the connection, so each attempt fails and
    // the agent moves on to the next server. The name is captured by value because the parameter
    // is gone when the script runs.
    return [&, name](ScriptedConn&) {
      std::lock_guard g(mu);
      order.push_back(name);
    };
  };
  ScriptedCollector a(testing::TestProject(), recorder('A'));
  ScriptedCollector b(testing::TestProject(), recorder('B'));
  Start({a.Address(), b.Address()});
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard g(mu);
    return order.size() >= 4;
  }));
  StopManager();
  std::lock_guard g(mu);
  // Only the first four entries are compared, since further attempts may be recorded before the
  // manager stops.
  EXPECT_EQ(std::string(order.begin(), order.begin() + 4), "BABA");
  // Four connections were accepted, but the failure of the fourth may not have been logged yet, so
  // three is the number that can be relied on.
  EXPECT_GE(log->Count("MV172"), 3u);
}

TEST_F(SessionTest, DeadFirstServerDoesNotStopTheAgent) {
  const int dead = testing::FreePort();
  ScriptedCollector live(testing::TestProject(), [](ScriptedConn& conn) {
    conn.Handshake();
    conn.Idle();
  });
  // The first attempt goes to the second entry: make the dead one come first in turn.
  Start({live.Address(), "127.0.0.1:" + std::to_string(dead)});
  ASSERT_TRUE(Eventually([&] { return started.load(); }));
  EXPECT_TRUE(log->Has("MV173 Connection error. (invalid morvia.server.host key error.)"));
  EXPECT_EQ(live.Accepted(), 1);
}

TEST_F(SessionTest, NoProjectCodeNeverConnects) {
  ScriptedCollector c(testing::TestProject(), [](ScriptedConn& conn) { conn.Idle(); });
  mgr = testing::NewManager(log, {c.Address()}, {WithAccessKey("")});
  starter = std::thread([this] { started = mgr->StartNet().ok(); });
  // The retry interval is 100 ms and the keeper's check 50 ms in these tests, so half a second
  // leaves room for several attempts if any were going to be made.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(c.Accepted(), 0);
  EXPECT_FALSE(started.load());
  // Stopping makes StartNet return, and the join makes sure its result is stored before started is
  // read again.
  StopManager();
  EXPECT_FALSE(started.load());
}

// Key exchange replies the agent must refuse; it logs, retries, never connects.
TEST_F(SessionTest, BadKeyExchangeRepliesAreRefused) {
  struct Case {
    const char* name;
    std::function<void(ScriptedConn&, const collector::Frame&)> reply;
  } cases[] = {
      {"another project",
       [](ScriptedConn& c, const collector::Frame& r) {
         auto keys = collector::NewSessionKeys(128);
         // The payload is a valid reply, so the pcode in the header is the only thing to refuse it
         // for. The next case does the same with the oid.
         c.WriteFrame(r.code, r.pcode + 1, r.oid, 0,
                      collector::BuildKeyReply(*keys, testing::TestProject(), 128, 0));
       }},
      {"another object",
       [](ScriptedConn& c, const collector::Frame& r) {
         auto keys = collector::NewSessionKeys(128);
         c.WriteFrame(r.code, r.pcode, r.oid ^ 1, 0,
                      collector::BuildKeyReply(*keys, testing::TestProject(), 128, 0));
       }},
      {"over 1024 bytes",
       [](ScriptedConn& c, const collector::Frame& r) {
         // 1040 is 65 blocks of 16 bytes, so this reply has a valid block length and fails on its
         // size alone.
         c.WriteFrame(r.code, r.pcode, r.oid, 0, io::Bytes(1040, 7));
       }},
      {"not whole cipher blocks",
       [](ScriptedConn& c, const collector::Frame& r) {
         // 17 is one byte more than a cipher block and far below the size limit, so only the block
         // check applies.
         c.WriteFrame(r.code, r.pcode, r.oid, 0, io::Bytes(17, 7));
       }},
      {"1024 random bytes from a server without the secret",
       [](ScriptedConn& c, const collector::Frame& r) {
         // 1024 bytes is exactly the limit and 64 whole blocks. Both length checks let it through,
         // and the refusal has to come from the content.
         io::Bytes noise(1024);
         for (auto& b : noise) b = static_cast<uint8_t>(std::rand());
         c.WriteFrame(r.code, r.pcode, r.oid, 0, noise);
       }},
      {"garbage", [](ScriptedConn& c, const collector::Frame&) { c.WriteRaw(io::Bytes(64, 0xFF)); }},
      {"closed at once", [](ScriptedConn&, const collector::Frame&) {}},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    // A fresh log for each case, so that an MV172 line from an earlier case can't satisfy the
    // check below.
    log = std::make_shared<CaptureLogger>();
    started = false;
    // The server time offset is shared by the whole process, so it is brought back to about zero
    // before each case.
    dateutil::SetServerTime(dateutil::SystemNow(), 1);
    ScriptedCollector c(testing::TestProject(), [&](ScriptedConn& conn) {
      const collector::Frame r = conn.ReadFrame(64 * 1024);
      cs.reply(conn, r);
      // A clock a year ahead, which would date the logs out of retention.
      io::DataOutputX sync;
      // The LL matters: a year is 31536000000 ms, which doesn't fit in a 32-bit int.
      sync.WriteLong(dateutil::SystemNow()).WriteLong(dateutil::SystemNow() + 365LL * 86400000);
      // The agent may have closed the connection after the bad reply, and then this write can
      // throw. That is an accepted outcome here.
      try {
        conn.WriteFrame(NET_TIME_SYNC, r.pcode, r.oid, 0, sync.Buffer());
      } catch (const std::exception&) {
      }
      conn.Idle();
    });
    Start({c.Address()});
    // A second connection shows that the first reply has been dealt with and refused, so the
    // checks below don't run too early.
    ASSERT_TRUE(Eventually([&] { return c.Accepted() >= 2; }));
    EXPECT_FALSE(mgr->GetTcpSession().IsConnected());
    EXPECT_TRUE(log->Has("MV172"));
    // Less than a minute of offset means the time sync a year ahead was not applied without a
    // completed key exchange.
    EXPECT_LT(std::abs(dateutil::GetDelta()), 60000);
    // Producers are not held up meanwhile.
    EXPECT_TRUE(mgr->Send(NET_SECURE_HIDE, testing::MarkedPack("waiting"), true));
    StopManager();
    EXPECT_FALSE(started.load());
    // TearDown sees only the log of the last case, so each case searches its own.
    testing::ExpectNoSecretIn(*log);
    mgr.reset();
  }
}

// After a good key exchange the collector turns hostile in one way each.
TEST_F(SessionTest, HostileFramesAfterConnect) {
  enum Kind { kForeignObject, kUnparsable, kStaleTransferKey };
  for (Kind kind : {kForeignObject, kUnparsable, kStaleTransferKey}) {
    SCOPED_TRACE(kind);
    log = std::make_shared<CaptureLogger>();
    started = false;
    ScriptedCollector c(testing::TestProject(), [&](ScriptedConn& conn) {
      conn.Handshake();
      auto bad = testing::MarkedPack("bad");
      switch (kind) {
        case kForeignObject:
          // The frame is hidden with the right key and differs from a good one only in its oid.
          conn.SendPack(*bad, conn.Oid() + 1);
          break;
        case kUnparsable: {
          io::Bytes junk = {0x7F, 0x7F, 1, 2, 3};
          // Hidden like a real payload, so the agent gets exactly these bytes back and fails on
          // reading the pack, not on the protection.
          conn.Keys().Cypher->Hide(junk);
          conn.WriteFrame(NET_SECURE_HIDE, conn.Pcode(), conn.Oid(), conn.Keys().TRANSFER_KEY, junk);
          break;
        }
        case kStaleTransferKey: {
          io::Bytes payload = pack::ToBytesPack(*bad);
          conn.Keys().Cypher->Hide(payload);
          // The payload is a readable pack and only the transfer key in the header is off by one,
          // so the agent must go by the header to drop it.
          conn.WriteFrame(NET_SECURE_HIDE, conn.Pcode(), conn.Oid(), conn.Keys().TRANSFER_KEY + 1, payload);
          break;
        }
      }
      auto good = testing::MarkedPack("good");
      // Sent behind the bad frame on the same connection. If "good" is the first pack to arrive,
      // the bad one was dropped and the reader carried on.
      conn.SendPack(*good);
      conn.Idle();
    });
    Start({c.Address()});
    auto got = mgr->RecvBuffer().GetTimeout(10000);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(testing::MarkOf(*got), "good");
    EXPECT_FALSE(mgr->RecvBuffer().GetTimeout(100).has_value());
    EXPECT_EQ(c.Accepted(), 1);  // the connection stayed
    // MV721 is expected for the unparsable pack and must be absent for the other two, which are
    // dropped without that line.
    EXPECT_EQ(log->Has("MV721"), kind == kUnparsable);
    StopManager();
    mgr.reset();
  }
}

TEST_F(SessionTest, PayloadOverTheReadLimitClosesAndReconnects) {
  ScriptedCollector c(testing::TestProject(), [](ScriptedConn& conn) {
    conn.Handshake();
    // Only the first connection misbehaves, so the session can settle on the second one.
    if (conn.Index() == 0) {
      // Only the header: the agent must refuse the length before reading on.
      const auto h = FrameHeader(NET_SECURE_HIDE, conn.Pcode(), conn.Oid(), conn.Keys().TRANSFER_KEY,
                                 static_cast<uint32_t>(READ_MAX) + 1, NET_SRC_SERVER);
      conn.WriteRaw(h);
    }
    conn.Idle();
  });
  Start({c.Address()});
  // Both conditions are needed: IsConnected alone could still be true for the first connection,
  // before the bad header was read.
  ASSERT_TRUE(Eventually([&] { return c.Accepted() >= 2 && mgr->GetTcpSession().IsConnected(); }));
  EXPECT_TRUE(log->Has("MV183 Read Recover "));
  EXPECT_TRUE(log->Has("read byte is overflowed max:8388608"));
}

TEST_F(SessionTest, CollectorThatStopsReadingTripsTheWriteDeadline) {
  std::atomic<bool> release{false};
  ScriptedCollector c(testing::TestProject(), [&](ScriptedConn& conn) {
    conn.Handshake();
    // The first connection is kept open but unread, so the agent's writes block once the socket
    // buffers are full. Stopping also ends the wait, so a failed test doesn't hang here.
    if (conn.Index() == 0) {
      while (!release.load() && !conn.Stopping()) std::this_thread::sleep_for(5ms);
    }
    conn.Idle();
  });
  Start({c.Address()}, {[](TcpSessionConfig& cfg) {
          // A 300 ms write deadline makes the blocked write fail soon, and a queue of 8 packs
          // fills long before the 64 sends are done.
          cfg.TcpSoSendTimeout = 300;
          cfg.NetSendQueue1Size = 8;
        }});
  ASSERT_TRUE(Eventually([&] { return started.load(); }));
  // Far more than the socket buffers hold; every Send returns at once, and
  // once the sender is stuck the queue fills and drops.
  size_t refused = 0;
  // Up to 64 packs of 1 MiB each. Send returns false for a pack the queue didn't take, and the
  // negation adds 1 for each.
  for (int i = 0; i < 64; ++i) refused += !mgr->Send(NET_SECURE_HIDE, BigPack(1 << 20), true);
  EXPECT_GT(refused, 0u);
  EXPECT_LE(mgr->Queue().Size1(), 8u);
  ASSERT_TRUE(log->WaitFor("MV179-"));
  EXPECT_TRUE(log->Has("i/o timeout"));
  release = true;
  // The keeper comes back with a fresh connection.
  ASSERT_TRUE(Eventually([&] { return c.Accepted() >= 2; }));
}

TEST_F(SessionTest, StaleTimeSyncRepliesAreIgnored) {
  dateutil::SetServerTime(dateutil::SystemNow(), 1);
  ScriptedCollector c(testing::TestProject(), [](ScriptedConn& conn) {
    conn.Handshake();
    // Builds a time sync reply: first the agent's own sending time, set back by age, then the
    // collector's clock, set forward by ahead.
    auto answer = [&](int64_t age, int64_t ahead) {
      const int64_t now = dateutil::SystemNow();
      io::DataOutputX out;
      out.WriteLong(now - age).WriteLong(now + ahead);
      conn.WriteFrame(NET_TIME_SYNC, conn.Pcode(), conn.Oid(), conn.Keys().TRANSFER_KEY, out.Buffer());
    };
    answer(100, 50000);   // fresh: taken
    answer(600, 900000);  // stale: ignored
    auto mark = testing::MarkedPack("after");
    // Frames arrive in order, so once this pack is received both time syncs before it have been
    // read.
    conn.SendPack(*mark);
    conn.Idle();
  });
  Start({c.Address()});
  auto got = mgr->RecvBuffer().GetTimeout(10000);
  ASSERT_TRUE(got.has_value());
  // The fresh reply gives an offset near 50000 ms. Had the stale one been applied it would be near
  // 900000, far outside the tolerance.
  EXPECT_NEAR(static_cast<double>(dateutil::GetDelta()), 50000.0, 1000.0);
  // Puts the process-wide offset back, so later tests don't run with a clock 50 s ahead.
  dateutil::SetServerTime(dateutil::SystemNow(), 1);
}

TEST_F(SessionTest, OversizedPackIsWrittenAndFollowedByAnOverflowEvent) {
  std::mutex mu;
  std::vector<std::pair<uint8_t, std::shared_ptr<pack::Pack>>> got;
  ScriptedCollector c(testing::TestProject(), [&](ScriptedConn& conn) {
    conn.Handshake();
    // The loop has no exit of its own; it is left by an exception when no more frames can be read.
    for (;;) {
      uint8_t code = 0;
      auto p = conn.NextPack(&code);
      std::lock_guard g(mu);
      got.emplace_back(code, p);
    }
  });
  // The limit is 1000 bytes and the blob alone has 2000, so the pack is over it whatever its other
  // fields add.
  Start({c.Address()}, {[](TcpSessionConfig& cfg) { cfg.NetSendMaxBytes = 1000; }});
  ASSERT_TRUE(mgr->Send(NET_SECURE_HIDE, BigPack(2000, "npm_process_tag_data"), true));
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard g(mu);
    return got.size() >= 2;
  }));
  // Declared after the collector, so the lock is released before the collector is destroyed and a
  // script waiting for mu can finish.
  std::lock_guard g(mu);
  auto* big = dynamic_cast<pack::TagCountPack*>(got[0].second.get());
  ASSERT_NE(big, nullptr);
  EXPECT_EQ(big->Category, "npm_process_tag_data");
  EXPECT_EQ(got[1].first, NET_SECURE_CYPHER);
  auto* ev = dynamic_cast<pack::EventPack*>(got[1].second.get());
  ASSERT_NE(ev, nullptr);
  EXPECT_EQ(ev->Level, 30);
  EXPECT_EQ(ev->Title, "NEW_OVERFLOW");
  EXPECT_EQ(ev->Message, "Too big data: EventPack");
  EXPECT_EQ(ev->Pcode, 0);
  EXPECT_TRUE(log->Has("MV10902  NEW_OVERFLOW , Too big data: EventPack"));
}

// A collector outage fills the bulk queue; it stops at its bytes, the loss is
// counted and logged, and the report queue still takes its packs.
TEST_F(SessionTest, BulkQueueStopsAtItsBytesAndCountsTheLoss) {
  // Created but not launched, so the packs stay queued. Each small pack counts as 512 bytes: eight
  // fill the 4096 exactly and a ninth would need 4608.
  Create({"127.0.0.1:1"}, {[](TcpSessionConfig& cfg) { cfg.NetSendQueue2Bytes = 8 * 512; }});
  auto& dropped = metrics::GetCounter("morvia_dropped_total", {"pack", "queue_bytes"});
  // The counter belongs to the process and other tests may have raised it, so only the difference
  // is checked.
  const uint64_t before = dropped.Value();
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(mgr->SendProfile(NET_SECURE_HIDE, testing::MarkedPack("log"), false));
  EXPECT_FALSE(mgr->SendProfile(NET_SECURE_HIDE, testing::MarkedPack("lost"), false));
  EXPECT_FALSE(mgr->SendProfile(NET_SECURE_HIDE, testing::MarkedPack("lost"), false));
  EXPECT_EQ(dropped.Value() - before, 2u);
  EXPECT_TRUE(log->Has("MV10901-07 Tcp Queue2 Drop bytes= 4096"));
  EXPECT_EQ(mgr->Queue().Size2(), 8u);
  EXPECT_EQ(mgr->Queue().Bytes2(), 8u * 512);
  EXPECT_TRUE(mgr->Send(NET_SECURE_HIDE, testing::MarkedPack("report"), true));
  // Reports were queued with flush true and bulk records with false, so the flag tells which queue
  // the item came from.
  EXPECT_EQ(mgr->Queue().Get().flush, true);  // the report first
  EXPECT_EQ(mgr->Queue().Get().flush, false);
  EXPECT_EQ(mgr->Queue().Bytes2(), 7u * 512);  // taking frees the bytes
  // Seven records hold 3584 bytes, so one more of 512 fits the bound again.
  EXPECT_TRUE(mgr->SendProfile(NET_SECURE_HIDE, testing::MarkedPack("log"), false));
}

// Reports outrank the bulk log: in an outage the raw records queued go first
// to make room for a report, and past the bound of both queues a report is
// refused; each loss counted and logged.
TEST_F(SessionTest, ReportQueueBytesEvictBulkRecordsFirst) {
  Create({"127.0.0.1:1"}, {[](TcpSessionConfig& cfg) {
           cfg.NetSendQueue2Bytes = 8 * 512;
           cfg.NetSendQueue1Bytes = 10 * 512;
         }});
  auto& dropped = metrics::GetCounter("morvia_dropped_total", {"pack", "queue_bytes"});
  const uint64_t before = dropped.Value();
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(mgr->SendProfile(NET_SECURE_HIDE, testing::MarkedPack("log"), false));
  // Eight records and two reports reach the joint bound of 10 * 512 = 5120 bytes. The third and
  // fourth report each push out one record, leaving six records and four reports.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(mgr->Send(NET_SECURE_HIDE, testing::MarkedPack("report"), true));
  EXPECT_EQ(dropped.Value() - before, 2u);  // two raw records made room
  EXPECT_TRUE(log->Has("MV10901-07 Tcp Queue2 Drop evicted= 1"));
  EXPECT_EQ(mgr->Queue().Size2(), 6u);
  // The bulk queue holds 6 of its own 8 units, so it is the joint bound that refuses this record.
  // A bulk record evicts nothing.
  EXPECT_FALSE(mgr->SendProfile(NET_SECURE_HIDE, testing::MarkedPack("lost"), false));  // both queues full
  // Each of these six reports replaces one of the six records left, which ends with ten reports
  // and an empty bulk queue.
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(mgr->Send(NET_SECURE_HIDE, testing::MarkedPack("report"), true));
  EXPECT_EQ(mgr->Queue().Size2(), 0u);
  EXPECT_FALSE(mgr->Send(NET_SECURE_HIDE, testing::MarkedPack("report"), true));
  EXPECT_TRUE(log->Has("MV10901-08 Tcp Queue1 Drop bytes= 5120"));
  // Two evicted by the first reports, one bulk record refused, six more evicted, and one report
  // refused: 10 in all.
  EXPECT_EQ(dropped.Value() - before, 2u + 1u + 6u + 1u);
  EXPECT_EQ(mgr->Queue().Bytes1(), 10u * 512);
}

TEST_F(SessionTest, QueueOneGoesFirstAndSmallBufferKeepsFramesWhole) {
  std::mutex mu;
  std::vector<std::string> marks;
  ScriptedCollector c(testing::TestProject(), [&](ScriptedConn& conn) {
    conn.Handshake();
    for (;;) {
      auto p = conn.NextPack();
      std::lock_guard g(mu);
      marks.push_back(testing::MarkOf(p));
    }
  });
  Create({c.Address()}, {[](TcpSessionConfig& cfg) { cfg.NetWriteBufferSize = 1024; }});
  // Queued before the session starts: profile traffic first, then a report.
  std::vector<std::string> want;
  for (int i = 0; i < 20; ++i) {
    auto p = testing::MarkedPack("log" + std::to_string(i));
    // The padding grows from 0 to 19 * 97 = 1843 bytes, so some frames fit the 1024-byte buffer
    // and others are larger than it.
    p->PutString("pad",
                 std::string(static_cast<size_t>(i) * 97, 'p'));  // frames of many sizes around the buffer
    ASSERT_TRUE(mgr->SendProfile(NET_SECURE_HIDE, p, false));
  }
  ASSERT_TRUE(mgr->Send(NET_SECURE_HIDE, testing::MarkedPack("report"), false));
  // The other packs ask for no flush. This last one does, so the end of the traffic doesn't stay
  // in the write buffer.
  ASSERT_TRUE(mgr->SendProfile(NET_SECURE_HIDE, testing::MarkedPack("flush"), true));
  Launch();
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard g(mu);
    // Twenty logs, the report and the final "flush" pack.
    return marks.size() == 22;
  }));
  std::lock_guard g(mu);
  EXPECT_EQ(marks.front(), "report");
  // Shifted by one because the report, though queued after the logs, arrives at index 0.
  for (int i = 0; i < 20; ++i) EXPECT_EQ(marks[static_cast<size_t>(i) + 1], "log" + std::to_string(i));
  EXPECT_EQ(marks.back(), "flush");
  EXPECT_TRUE(log->Has("MV179 available="));
}

TEST_F(SessionTest, RetryListIsResentAfterAReconnect) {
  std::mutex mu;
  std::vector<std::string> second;
  ScriptedCollector c(testing::TestProject(), [&](ScriptedConn& conn) {
    conn.Handshake();
    if (conn.Index() == 0) {
      conn.ReadFrame();  // the time sync; the packs behind it stay in the agent's buffer
      return;            // and the collector goes away
    }
    for (;;) {
      auto p = conn.NextPack();
      std::lock_guard g(mu);
      second.push_back(testing::MarkOf(p));
    }
  });
  Start({c.Address()}, {[](TcpSessionConfig& cfg) {
          // Both options are set after the defaults: the first turns on the resending under test,
          // the second the debug line checked at the end.
          cfg.NetFailoverRetrySendDataEnabled = true;
          cfg.DebugTcpFailoverEnabled = true;
          cfg.QueueTcpSenderThreadCount = 1;  // one time sync, so no flush empties the list early
        }});
  ASSERT_TRUE(Eventually([&] { return started.load(); }));
  // Sent without flush, so they can still be unsent when the first connection closes, and have to
  // reach the second one in their old order.
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(mgr->SendProfile(NET_SECURE_HIDE, testing::MarkedPack("r" + std::to_string(i)), false));
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard g(mu);
    return second.size() >= 3;
  }));
  std::lock_guard g(mu);
  EXPECT_EQ(second[0], "r0");
  EXPECT_EQ(second[1], "r1");
  EXPECT_EQ(second[2], "r2");
  EXPECT_EQ(second.size(), 3u);  // each resent once
  EXPECT_TRUE(log->Has("MV174-D-01 Open retry queue sz="));
}

TEST_F(SessionTest, ReceivedPackGoesToExactlyOneConsumer) {
  ScriptedCollector c(testing::TestProject(), [](ScriptedConn& conn) {
    conn.Handshake();
    auto p = testing::MarkedPack("once");
    conn.SendPack(*p);
    conn.Idle();
  });
  Start({c.Address()});
  std::atomic<int> takers{0};
  std::vector<std::thread> consumers;
  for (int i = 0; i < 3; ++i) {
    consumers.emplace_back([&] {
      // Up to 15 s for the pack on a loaded machine, then 1 s more for a second taker.
      int after = 0;
      for (int k = 0; k < 150 && after < 10; ++k) {
        // A wait that runs out gives an empty optional and adds nothing. A pack adds 1 only if it
        // carries the expected mark.
        if (auto p = mgr->RecvBuffer().GetTimeout(100)) takers += testing::MarkOf(*p) == "once";
        if (takers.load() > 0) ++after;
      }
    });
  }
  for (auto& t : consumers) t.join();
  EXPECT_EQ(takers.load(), 1);
}

TEST_F(SessionTest, StopEndsEveryTaskWhileConnecting) {
  // A collector that never answers the key exchange: the keeper sits in the
  // handshake read, the senders wait for a connection with packs in hand.
  ScriptedCollector c(testing::TestProject(), [](ScriptedConn& conn) { conn.Idle(); });
  // A read timeout of 60 s, in place of the usual 3 s, means that the handshake read won't end by
  // itself during the test; Stop has to break it off.
  Start({c.Address()}, {[](TcpSessionConfig& cfg) { cfg.TcpSoTimeout = 60000; }});
  for (int i = 0; i < 5; ++i) mgr->Send(NET_SECURE_HIDE, testing::MarkedPack("x"), true);
  // Stopping only after the accept makes sure the keeper has got as far as a connection.
  ASSERT_TRUE(Eventually([&] { return c.Accepted() == 1; }));
  StopManager();  // returns: the test would hang otherwise
  EXPECT_FALSE(started.load());
}

// The process-wide session the agent uses, twice in one process.
TEST(ProcessWideSession, StartsSendsReceivesAndResets) {
  // The second turn shows that ResetNet leaves nothing behind that would keep a new start from
  // working.
  for (const char* mark : {"first", "second"}) {
    SCOPED_TRACE(mark);
    auto log = std::make_shared<CaptureLogger>();
    std::mutex mu;
    std::string seen;
    ScriptedCollector c(testing::TestProject(), [&](ScriptedConn& conn) {
      conn.Handshake();
      auto p = conn.NextPack();
      {
        std::lock_guard g(mu);
        seen = testing::MarkOf(p);
      }
      // seen is stored before the answer goes out, so it is set by the time the test receives
      // "re-first" or "re-second".
      auto answer = testing::MarkedPack(std::string("re-") + testing::MarkOf(p));
      conn.SendPack(*answer);
      conn.Idle();
    });
    EXPECT_EQ(GetSecurityMaster().PCODE(), 0);  // nothing sends before the start
    ASSERT_TRUE(
        StartNet({WithLogger(log), WithAccessKey(testing::TestAccessKey()), WithServers({c.Address()}),
                  WithObjectName(testing::kObjectName), testing::FastTimeouts()})
            .ok());
    EXPECT_EQ(GetSecurityMaster().PCODE(), testing::kPcode);
    EXPECT_EQ(GetSecurityMaster().OID(), testing::TestOid());
    // Checked without polling: StartNet returns ok only with the connection in place.
    EXPECT_TRUE(GetTcpSession().IsConnected());
    EXPECT_NE(GetSecuritySession().TRANSFER_KEY(), 0);
    ASSERT_TRUE(Send(NET_SECURE_HIDE, testing::MarkedPack(mark), true));
    auto got = RecvBuffer().GetTimeout(10000);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(testing::MarkOf(*got), std::string("re-") + mark);
    {
      std::lock_guard g(mu);
      EXPECT_EQ(seen, mark);
    }
    // Ends the process-wide session while this turn's collector still exists, and brings PCODE
    // back to the 0 that the next turn expects.
    ResetNet();
  }
}

}  // namespace
}  // namespace morvia::secure
