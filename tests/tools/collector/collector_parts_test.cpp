/*
 * Checks the collector's parts directly, with no network connection or child process: access keys,
 * the key exchange, the rule file, the JSON form of packs and the live view. Keys and key exchange
 * messages are built with one half of the code and read back with the other, so both sides have to
 * agree on the layout. Packs are encoded to bytes and decoded again before they become JSON, which
 * covers the wire form as well. The live view is instead handed finished pack objects and explicit
 * times, so its ageing can be tested without waiting.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <fstream>

#include "lib/io/data_output_x.h"
#include "lib/io/read_error.h"
#include "lib/lang/pack/event_pack.h"
#include "lib/lang/pack/log_sink_pack.h"
#include "lib/lang/pack/pack_io.h"
#include "lib/lang/pack/sm_ping_pack.h"
#include "lib/lang/value/blob_value.h"
#include "lib/lang/value/bool_value.h"
#include "lib/lang/value/float_value.h"
#include "lib/lang/value/int_value.h"
#include "lib/lang/value/ip4_value.h"
#include "lib/lang/value/list_value.h"
#include "lib/lang/value/null_value.h"
#include "lib/lang/value/text_value.h"
#include "lib/net/secure/collector_process.h"
#include "lib/net/secure/constants.h"
#include "lib/net/secure/test_support.h"
#include "lib/util/crypto/access_key.h"
#include "tools/collector/access_key_maker.h"
#include "tools/collector/key_exchange.h"
#include "tools/collector/live_view.h"
#include "tools/collector/pack_json.h"
#include "tools/collector/rule_file.h"

namespace morvia::collector {
namespace {

io::Bytes bytes(const std::string& s) { return io::Bytes(s.begin(), s.end()); }

TEST(AccessKeyMaker, KeysDecodeToTheirProjectAndSecret) {
  struct Case {
    // The cases reach for the edges: a one-byte and an empty secret, one of 300 bytes, a negative
    // project code and one of 47 set bits.
    int64_t pcode;
    size_t secretLen;
  } cases[] = {{1, 16}, {4242, 1}, {0x7FFFFFFFFFFF, 32}, {-5, 16}, {99, 0}, {7, 300}};
  for (const auto& c : cases) {
    io::Bytes secret(c.secretLen);
    // Gives a repeatable pattern that starts 1, 38, 75 and wraps at 256, so index 7 yields 260 -
    // 256 = 4. A lost or swapped byte shows up in the comparison.
    for (size_t i = 0; i < secret.size(); ++i) secret[i] = static_cast<uint8_t>(i * 37 + 1);
    const std::string key = MakeAccessKey(c.pcode, secret);
    // A key may hold digits, "-" and lower-case letters except w and y; find_first_not_of returns
    // npos when nothing else occurs.
    EXPECT_EQ(key.find_first_not_of("0123456789abcdefghijklmnopqrstuvxz-"), std::string::npos) << key;
    const crypto::AccessKey back = crypto::Parse(key);
    EXPECT_EQ(back.pcode, c.pcode);
    EXPECT_EQ(back.secret, secret);
  }
  // Two draws of 16 random bytes are equal by chance once in 2^128, so a match means the source is
  // not random.
  EXPECT_NE(RandomBytes(16), RandomBytes(16));
}

TEST(KeyExchange, RequestedLevels) {
  EXPECT_EQ(*RequestedLevel(secure::NET_KEY_RESET, 0), 128);
  EXPECT_EQ(*RequestedLevel(secure::NET_KEY_EXTENSION, 0), 0);
  EXPECT_EQ(*RequestedLevel(secure::NET_KEY_EXTENSION, 0x01200000), 256);
  EXPECT_FALSE(RequestedLevel(secure::NET_KEY_EXTENSION, 0x01180000).ok());  // 192: not whole AES blocks
  // The length byte is the same 0x20 as in the accepted slot, but without the 0x01 in front of it
  // the slot is refused.
  EXPECT_FALSE(RequestedLevel(secure::NET_KEY_EXTENSION, 0x00200000).ok());
  // A frame code that does not belong to the key exchange yields an error, not a default level.
  EXPECT_FALSE(RequestedLevel(secure::NET_SECURE_HIDE, 0).ok());
}

// A request as the agent builds it, with parts to spoil.
Frame Request(const std::string& secret, const std::string& greeting, const std::string& oname, int32_t oid) {
  io::DataOutputX msg;
  msg.WriteText(greeting).WriteText(oname).WriteInt(0x7F000001);
  // The cipher is made from the secret passed in, so a caller can produce a request that the
  // project's own secret does not open.
  const crypto::Cypher c = crypto::NewCypher(bytes(secret), 0, {crypto::WithCypherLevel(128)});
  Frame f;
  f.code = secure::NET_KEY_RESET;
  // The project code is the right one here; the test changes it on the finished frame, which
  // leaves the encrypted part intact.
  f.pcode = testing::kPcode;
  f.oid = oid;
  f.payload = c.Encrypt(msg.Buffer());
  return f;
}

TEST(KeyExchange, RequestsOfOtherProjectsOrWithBrokenIdentityAreRefused) {
  const auto project = testing::TestProject();
  // The agent's id is the CRC-32 of its name. The request with oid + 1 below is refused because id
  // and name no longer fit together.
  const int32_t oid = oidutil::Crc32("agent");
  auto good = OpenKeyRequest(Request(testing::kSecret, "MVNPM", "agent", oid), project);
  ASSERT_TRUE(good.ok()) << good.error().message;
  EXPECT_EQ(good->oname, "agent");
  EXPECT_EQ(good->ip, 0x7F000001);
  EXPECT_EQ(good->level, 128);

  Frame otherProject = Request(testing::kSecret, "MVNPM", "agent", oid);
  // From here on each request differs from the good one in a single point, so a refusal can be
  // traced to that point: project code, secret, greeting, id, and last the length of the payload.
  otherProject.pcode += 1;
  EXPECT_FALSE(OpenKeyRequest(otherProject, project).ok());
  EXPECT_FALSE(OpenKeyRequest(Request("another secret!!", "MVNPM", "agent", oid), project).ok());
  EXPECT_FALSE(OpenKeyRequest(Request(testing::kSecret, "HELLO", "agent", oid), project).ok());
  EXPECT_FALSE(OpenKeyRequest(Request(testing::kSecret, "MVNPM", "agent", oid + 1), project).ok());
  Frame torn = Request(testing::kSecret, "MVNPM", "agent", oid);
  // One byte short, the ciphertext is no longer a whole number of 16-byte AES blocks.
  torn.payload.pop_back();
  EXPECT_FALSE(OpenKeyRequest(torn, project).ok());
}

TEST(KeyExchange, ReplyCarriesTheKeysUnderTheIdentityCipher) {
  const auto project = testing::TestProject();
  auto keys = NewSessionKeys(128);
  // Level 128 counts bits, so the session key has 128 / 8 = 16 bytes.
  EXPECT_EQ(keys->SECURE_KEY.size(), 16u);
  const io::Bytes reply = BuildKeyReply(*keys, project, 128, 0x0A000001);
  EXPECT_EQ(reply.size() % 16, 0u);
  // The fields carry no names, so they have to be read in the order in which they were written:
  // transfer key, secure key, hide key, and then the address given to BuildKeyReply, here
  // 10.0.0.1.
  io::DataInputX in(IdentityCypher(project, 128).Decrypt(reply));
  EXPECT_EQ(in.ReadInt(), keys->TRANSFER_KEY);
  EXPECT_EQ(in.ReadBlob(), keys->SECURE_KEY);
  EXPECT_EQ(in.ReadInt(), keys->HIDE_KEY);
  EXPECT_EQ(in.ReadInt(), 0x0A000001);
}

// Returns the digest as 32 lower-case hex digits, a reference made without the collector's own
// digest code.
std::string md5(const std::string& s) {
  unsigned char d[16];
  unsigned int n = 0;
  EVP_Digest(s.data(), s.size(), d, &n, EVP_md5(), nullptr);
  char hex[33];
  // Each call writes two digits and a terminator, and the next call overwrites that terminator.
  // The last one lands in hex[32], which is why the buffer has 33 places.
  for (int i = 0; i < 16; ++i) std::snprintf(hex + 2 * i, 3, "%02x", d[i]);
  return hex;
}

TEST(RuleFile, BecomesTheDataMapWithEverySectionInOrder) {
  testing::TempDir dir;
  // processWhiteList, processBlackList and appNameDefault are left out on purpose to show what a
  // missing section becomes: an empty list or an empty text. Port 8080 and the key 80 are written
  // as numbers here and come out as text.
  std::ofstream(dir.File("rules.yaml")) << R"(processRegEx: ["^java", "^python[0-9.]*"]
processType:
  was: [tomcat, jboss]
appName:
  shop:
    - process_tag: java
      port: 8080
    - host_tag: "web\"1"
untagOption:
  10.0.0.9:
    "443": lb
    80: lb-http
)";
  auto data = LoadRuleData(dir.File("rules.yaml"));
  ASSERT_TRUE(data.ok()) << data.error().message;
  const Json j = ValueToJson(data->get());
  // The whole line is compared, so the order of the sections counts as much as their content. Each
  // appName rule is filed under a digest of its five fields, with unset fields taken as empty
  // texts.
  EXPECT_EQ(JsonLine(j),
            R"({"processRegEx":["^java","^python[0-9.]*"],"processWhiteList":[],"processBlackList":[],)"
            R"("processType":{"was":["tomcat","jboss"]},"appName":{"shop":{")" +
                AppNameKeyDigest("java", "", "", "", "8080") +
                R"(":{"processTag":"java","processType":"","hostName":"","ip":"","port":"8080"},")" +
                AppNameKeyDigest("", "", "web\"1", "", "") +
                R"(":{"processTag":"","processType":"","hostName":"web\"1","ip":"","port":""}}},)"
                R"("appNameDefault":"","untagOption":{"10.0.0.9":{"443":"lb","80":"lb-http"}}})");
  // Pins the digest's input to a text in Go's syntax for a struct value. Spaces, field order and
  // the escaped quote all go into the hash, so any change to them changes every key.
  EXPECT_EQ(AppNameKeyDigest("", "", "web\"1", "", ""),
            md5(R"(&tagutil.AppNameKey{ProcessTag:"", ProcessType:"", HostName:"web\"1", IP:"", Port:""})"));

  std::ofstream(dir.File("bad.yaml")) << "processRegEx: [unclosed\n";
  EXPECT_FALSE(LoadRuleData(dir.File("bad.yaml")).ok());
  // A file that cannot be read is an error, just like broken YAML, and does not count as an empty
  // set of rules.
  EXPECT_FALSE(LoadRuleData(dir.File("missing.yaml")).ok());
}

TEST(PackJson, EveryPackKindAndValueKind) {
  pack::TagCountPack tc;
  tc.Pcode = 5;
  tc.Oid = 7;
  tc.Time = 1000;
  tc.Category = "npm_process_tag_data";
  tc.PutTag("ver", "Linux_1");
  auto list = std::make_shared<value::ListValue>();
  list->Add(std::make_shared<value::IntValue>(-3));
  // 1.5 is exact in binary, so the expected text needs no rounding.
  list->Add(std::make_shared<value::FloatValue>(1.5f));
  list->Add(value::NullValue::Instance());
  list->Add(std::make_shared<value::BoolValue>(true));
  tc.Put("cells", list);
  // JSON has no type for raw bytes, so a blob is written as hex digits: DE AD becomes "dead".
  tc.Put("blob", std::make_shared<value::BlobValue>(io::Bytes{0xDE, 0xAD}));
  tc.Put("ip", std::make_shared<value::IP4Value>(std::array<uint8_t, 4>{10, 0, 0, 1}));
  tc.Put("text", std::string("caf\xC3\xA9 \xFF"));  // not UTF-8 at the end
  // The stray byte FF cannot stand in a JSON text and comes out as U+FFFD, the bytes EF BF BD,
  // while the valid letter before it is kept.
  EXPECT_EQ(
      JsonLine(PackToJson(DecodePack(pack::ToBytesPack(tc)))),
      R"({"type":"TagCountPack","code":5633,"pcode":5,"oid":7,"time":1000,"category":"npm_process_tag_data",)"
      R"("tags":{"ver":"Linux_1"},"data":{"cells":[-3,1.5,null,true],"blob":"dead","ip":"10.0.0.1",)"
      "\"text\":\"caf\xC3\xA9 \xEF\xBF\xBD\"}}");

  pack::SMPingPack ping;
  // The address travels as an integer with its first octet in the highest byte, so 0x7F000001 must
  // read 127.0.0.1.
  ping.IP = 0x7F000001;
  ping.Core = 4;
  const Json pj = PackToJson(DecodePack(pack::ToBytesPack(ping)));
  EXPECT_EQ(pj["type"], "SMPingPack");
  EXPECT_EQ(pj["ip"], "127.0.0.1");
  EXPECT_EQ(pj["core"], 4);

  auto ls = pack::NewLogSinkPack();
  ls->Category = "#tcp_outbound_session_state";
  ls->Line = 12;
  ls->Fields->PutString("pid", "42");
  const Json lj = PackToJson(DecodePack(pack::ToBytesPack(*ls)));
  EXPECT_EQ(lj["type"], "LogSinkPack");
  EXPECT_EQ(lj["fields"]["pid"], "42");
  EXPECT_EQ(lj["line"], 12);

  pack::EventPack ev;
  ev.Level = pack::FATAL;
  ev.Title = "NEW_OVERFLOW";
  const Json ej = PackToJson(DecodePack(pack::ToBytesPack(ev)));
  EXPECT_EQ(ej["title"], "NEW_OVERFLOW");
  EXPECT_EQ(ej["level"], 30);

  // Bytes that form no known pack must end in a ReadError, which callers can catch, and not in an
  // empty pack.
  EXPECT_THROW(DecodePack(io::Bytes{0x7F, 0x7F, 0}), io::ReadError);
}

std::shared_ptr<value::ListValue> texts(std::initializer_list<const char*> v) {
  auto l = std::make_shared<value::ListValue>();
  for (const char* s : v) l->AddString(s);
  return l;
}

TEST(LiveView, ShowsTheLatestReportAndRecentTraces) {
  auto report = std::make_shared<pack::TagCountPack>();
  report->Category = "npm_process_tag_data";
  report->Time = 1700000000000;
  // The report is stored by column: the first cells of all lists together describe the nginx flow,
  // the second cells the dnsmasq flow. Each list therefore needs the same length and order.
  report->Put("protocol", texts({"TCP", "UDP"}));
  report->Put("host_tag", texts({"nginx", "dnsmasq"}));
  report->Put("app_name", texts({"web", ""}));
  report->Put("direction", texts({"IN", "OUT"}));
  report->Put("local_ip", texts({"10.0.0.1", "10.0.0.1"}));
  report->Put("local_port", texts({"80", "0"}));
  report->Put("foreign_ip", texts({"10.0.0.5", "8.8.8.8"}));
  report->Put("foreign_port", texts({"51234", "53"}));
  auto ints = [](std::initializer_list<int32_t> v) {
    auto l = std::make_shared<value::ListValue>();
    for (int32_t i : v) l->Add(std::make_shared<value::IntValue>(i));
    return l;
  };
  report->Put("send_packet_count", ints({120, 3}));
  report->Put("recv_packet_count", ints({118, 3}));
  report->Put("send_packet_size", ints({-2147483648, 300}));  // 2 GiB travels as a negative number
  report->Put("recv_packet_size", ints({45600, 500}));
  auto lat = std::make_shared<value::ListValue>();
  lat->Add(std::make_shared<value::FloatValue>(0.42f));
  // A flow without a latency has a null cell, which keeps its row in line with the other columns.
  lat->Add(value::NullValue::Instance());
  report->Put("avg_latency", lat);
  report->Put("retransmission_count", ints({2, 0}));

  auto trace = std::make_shared<pack::TagCountPack>();
  trace->Category = "npm_trace_route";
  trace->PutTag("local_ip", "10.0.0.1");
  trace->PutTag("foreign_ip", "10.0.0.5");
  trace->PutTag("foreign_port", "443");
  trace->PutTag("index", "0");
  trace->Put("hop", ints({1, 2}));
  trace->Put("route_ip", texts({"10.0.0.254", "*"}));
  auto tl = std::make_shared<value::ListValue>();
  tl->Add(std::make_shared<value::FloatValue>(0.3f));
  // A hop that did not answer has the address "*" and latency -1; the view shows it as "2 *" with
  // no time.
  tl->Add(std::make_shared<value::FloatValue>(-1.0f));
  trace->Put("latency", tl);

  LiveView view;
  AgentInfo agent{"node-1", 77, 5, "127.0.0.1:40000"};
  const int64_t now = 1700000001000;
  view.OnConnect(agent, now);
  view.OnPack(agent, DecodedPack{pack::TAG_COUNT, "TagCountPack", report}, now);
  view.OnPack(agent, DecodedPack{pack::TAG_COUNT, "TagCountPack", trace}, now);
  const std::string screen = view.Render(now + 1000);
  EXPECT_NE(screen.find("AGENT node-1 (oid 77, 127.0.0.1:40000)  connected"), std::string::npos) << screen;
  EXPECT_NE(screen.find("nginx/web"), std::string::npos) << screen;
  EXPECT_NE(screen.find("10.0.0.1:80"), std::string::npos);
  // Sizes are shown in decimal units: 2147483648 bytes, restored from the negative cell, become
  // 2.1G, and 45600 become 45.6K.
  EXPECT_NE(screen.find("2.1G/45.6K"), std::string::npos) << screen;
  EXPECT_NE(screen.find("0.42"), std::string::npos);
  // nginx comes first because its flow moved about 2 GB against 800 bytes for dnsmasq.
  EXPECT_LT(screen.find("nginx"), screen.find("dnsmasq"));  // by bytes
  EXPECT_NE(screen.find("1 10.0.0.254 0.30ms | 2 *"), std::string::npos) << screen;
  // A minute later the trace is gone, the report stays until the next one.
  const std::string later = view.Render(now + 61000);
  EXPECT_EQ(later.find("10.0.0.254"), std::string::npos);
  EXPECT_NE(later.find("nginx"), std::string::npos);
}

}  // namespace
}  // namespace morvia::collector
