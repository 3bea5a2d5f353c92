/*
 * Checks how report rows turn into columnar packs: which columns appear and in what order, how
 * units and integer widths are kept, and when a cell is null. Most tests fill a TagData or
 * TagListData, build the pack and pass it through Received, so the assertions see decoded values.
 * The expected column list is shared, and tests remove the optional names from it. Row identifiers
 * are compared with foldID and foldListID, which have fixed expected numbers of their own. The
 * last test covers the table that maps addresses and ports to tags.
 */
#include "common/tag_data.h"

#include <gtest/gtest.h>

#include <cmath>

#include "common/report_helpers.h"
#include "common/tag_mapping.h"
#include "lib/lang/value/blob_value.h"
#include "lib/lang/value/decimal_value.h"
#include "lib/lang/value/double_value.h"
#include "lib/lang/value/float_value.h"
#include "lib/lang/value/int_value.h"
#include "lib/lang/value/text_value.h"
#include "lib/lang/value/value_type.h"

namespace morvia::common {
namespace {

// The full set in wire order. Tests compare it as a whole vector, so a column that is moved, added
// or renamed fails as surely as a missing one. Only "cmdline" and "@id" are treated as optional
// here.
const std::vector<std::string> kDataColumns = {"protocol",
                                               "process_type",
                                               "app_name",
                                               "host_tag",
                                               "pod_name",
                                               "container_name",
                                               "cmdline",
                                               "direction",
                                               "foreign_ip",
                                               "foreign_port",
                                               "local_ip",
                                               "local_port",
                                               "foreign_pod_id",
                                               "foreign_container_id",
                                               "row_count",
                                               "send_packet_count",
                                               "recv_packet_count",
                                               "send_packet_size",
                                               "recv_packet_size",
                                               "session_count",
                                               "session_count_logbits",
                                               "max_latency",
                                               "min_latency",
                                               "avg_latency",
                                               "max_jitter",
                                               "min_jitter",
                                               "avg_jitter",
                                               "retransmission_count",
                                               "lost_count",
                                               "tot_latency",
                                               "tot_jitter",
                                               "retransmission_timeout",
                                               "type",
                                               "nat_flag",
                                               "nat_ip",
                                               "@id"};

// The columns that are null for a UDP row. They stay in the pack, since a TCP row beside it may
// need them.
const std::vector<std::string> kLatencyBlock = {
    "max_latency", "min_latency", "avg_latency",           "max_jitter",
    "min_jitter",  "avg_jitter",  "retransmission_count",  "lost_count",
    "tot_latency", "tot_jitter",  "retransmission_timeout"};

// Takes the list by value, so the shared constant is left as it was.
std::vector<std::string> Without(std::vector<std::string> v, const std::string& name) {
  std::erase(v, name);
  return v;
}

// The casts in these readers are unchecked: the caller must know the cell's type. A cell that may
// be null has to be examined with Kind first.
int32_t Int(const value::ListValue& l, size_t i) {
  return static_cast<const value::IntValue&>(*l.Get(i)).Val;
}
float Float(const value::ListValue& l, size_t i) {
  return static_cast<const value::FloatValue&>(*l.Get(i)).Val;
}
double Double(const value::ListValue& l, size_t i) {
  return static_cast<const value::DoubleValue&>(*l.Get(i)).Val;
}
int64_t Long(const value::ListValue& l, size_t i) {
  return static_cast<const value::DecimalValue&>(*l.Get(i)).Val;
}
uint8_t Kind(const value::ListValue& l, size_t i) { return l.Get(i)->GetValueType(); }

// Row 0 is TCP and row 1 is UDP throughout. Each column must hold two cells, because a row is
// found by its index and a skipped cell would shift later values onto the wrong row.
TEST(TagData, TcpAndUdpRowsWithFoldingOnTheWire) {
  TagData td;
  td.SetFold(77, "Linux_0.5.4", "host1");
  MetricsData tcp = TcpRow(1500, 4);
  tcp.CmdLine = "curl -s http://x";
  tcp.NatDaddr = "10.1.2.3";
  tcp.NatFlag = 1;
  td.Add(Key("TCP"), tcp, 1);
  MetricsData udp;
  udp.Protocol = 17;
  udp.SendCount = 2;
  udp.RowCount = 1;
  // The IPv6 address is in a field of its own, yet it leaves in the same nat_ip column as the IPv4
  // one of row 0.
  udp.NatDaddrv6 = "fd00::1";
  udp.Type = kTypeSession;
  td.Add(Key("UDP"), udp, 1);
  ASSERT_EQ(td.Count(), 2);

  auto built = td.buildTagCountPack(4242, 77);
  auto p = Received(*built);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Category, "npm_process_tag_data");
  EXPECT_EQ(p->Pcode, 4242);
  EXPECT_EQ(p->Oid, 77);
  EXPECT_GT(p->Time, 0);
  EXPECT_EQ(Keys(*p->Tags), (std::vector<std::string>{"!rectype", "ver", "oname"}));
  EXPECT_EQ(p->Tags->GetLong("!rectype"), 2);
  EXPECT_EQ(p->Tags->GetString("ver"), "Linux_0.5.4");
  EXPECT_EQ(p->Tags->GetString("oname"), "host1");
  EXPECT_EQ(Keys(*p->Data), kDataColumns);
  for (const auto& c : kDataColumns) EXPECT_EQ(Column(*p, c).Size(), 2u) << c;

  EXPECT_EQ(Column(*p, "cmdline").GetString(0), "curl -s http://x");
  // The UDP row has no command line, but the column exists because of row 0, so its cell is an
  // empty string.
  EXPECT_EQ(Column(*p, "cmdline").GetString(1), "");
  EXPECT_EQ(Column(*p, "local_port").GetString(0), "0");
  EXPECT_EQ(Column(*p, "foreign_port").GetString(0), "443");
  EXPECT_EQ(Int(Column(*p, "row_count"), 0), 4);
  EXPECT_EQ(Long(Column(*p, "send_packet_size"), 0), 1500);
  // The estimate from TcpRow's estimator, which was offered two distinct values.
  EXPECT_EQ(Int(Column(*p, "session_count"), 0), 2);
  EXPECT_EQ(Kind(Column(*p, "session_count_logbits"), 0), value::VALUE_BLOB);
  // Microseconds become milliseconds. With TcpRow(1500, 4) the average is 1500 / 1000 = 1.5, the
  // maximum (1500 + 500) / 1000 = 2.0, the total 1500 * 4 / 1000 = 6.0 and the jitter 200 / 1000 =
  // 0.2.
  EXPECT_FLOAT_EQ(Float(Column(*p, "avg_latency"), 0), 1.5f);
  EXPECT_FLOAT_EQ(Float(Column(*p, "max_latency"), 0), 2.0f);
  EXPECT_DOUBLE_EQ(Double(Column(*p, "tot_latency"), 0), 6.0);
  EXPECT_FLOAT_EQ(Float(Column(*p, "avg_jitter"), 0), 0.2f);
  // Unlike the latencies, this one is not scaled: 204 goes in and 204 comes out, as an integer.
  EXPECT_EQ(Int(Column(*p, "retransmission_timeout"), 0), 204);
  EXPECT_EQ(Column(*p, "type").GetString(0), "SESSION");
  EXPECT_EQ(Int(Column(*p, "nat_flag"), 0), 1);
  EXPECT_EQ(Column(*p, "nat_ip").GetString(0), "10.1.2.3");
  EXPECT_EQ(Column(*p, "nat_ip").GetString(1), "fd00::1");
  for (const auto& c : kLatencyBlock) EXPECT_EQ(Kind(Column(*p, c), 1), value::VALUE_NULL) << c;
  const auto& ids = Column(*p, "@id");
  // The identifier depends on the object id given to SetFold and on the row's key, so it can be
  // computed again here from 77 and the key alone.
  EXPECT_EQ(static_cast<const value::DecimalValue&>(*ids.Get(0)).Val, foldID(77, Key("TCP")));
}

TEST(TagData, OptionalColumnsFollowTheRows) {
  struct Case {
    const char* name;
    bool fold;
    bool anyCmdLine;
  };
  // Without folding there is no "@id" column and there are no tags; with it there are both, and
  // three tags. A command line in a row brings in "cmdline" regardless of folding. So "fold"
  // expects all names but "cmdline", and "cmdline" all but "@id".
  for (const Case& c :
       {Case{"plain", false, false}, Case{"fold", true, false}, Case{"cmdline", false, true}}) {
    TagData td;
    if (c.fold) td.SetFold(1, "v", "o");
    MetricsData m;
    m.Protocol = 17;
    m.CmdLine = c.anyCmdLine ? "x" : "";
    td.Add(Key("UDP"), m, 1);
    // The built pack is a temporary that ends with this statement. Received returns a separately
    // decoded pack, so p stays valid.
    auto p = Received(*td.buildTagCountPack(1, 1));
    auto want = kDataColumns;
    if (!c.fold) want = Without(want, "@id");
    if (!c.anyCmdLine) want = Without(want, "cmdline");
    EXPECT_EQ(Keys(*p->Data), want) << c.name;
    EXPECT_EQ(p->Tags->Size(), c.fold ? 3u : 0u) << c.name;
    // Column gives an empty list for an absent name, hence 0 and no failure in the unfolded cases.
    EXPECT_EQ(Column(*p, "@id").Size(), c.fold ? 1u : 0u) << c.name;
  }
}

// A row moving 2 GiB or more in a minute keeps its size whole.
TEST(TagData, ByteCountsAreWholeSixtyFourBitNumbers) {
  TagData td;
  MetricsData m;
  m.Protocol = 6;
  // Cut to 32 bits, this would leave just 1000.
  m.SendByte = (uint64_t{1} << 32) + 1000;
  // The first value a signed 32-bit integer cannot hold; it would turn negative there.
  m.RecvByte = uint64_t{1} << 31;
  td.Add(Key("TCP"), m, 1);
  auto p = Received(*td.buildTagCountPack(1, 1));
  EXPECT_EQ(Long(Column(*p, "send_packet_size"), 0), (int64_t{1} << 32) + 1000);
  EXPECT_EQ(Long(Column(*p, "recv_packet_size"), 0), int64_t{1} << 31);
}

TEST(TagData, CloseEventWithoutEstimatorAndTotalsPastThirtyTwoBits) {
  TagData td;
  MetricsData m = TcpRow(3'000'000, 2000);  // 3 s average over 2000 samples: 6e9 µs in total
  // Without an estimator the session count is 0 while the raw estimator cell is null, so a reader
  // can tell the two columns apart.
  m.Hll.reset();
  m.Type = kTypeCloseEvent;
  td.Add(Key("TCP"), m, 1);
  // A TCP session-end row has no round-trip sample: no latency figures, not 0.
  MetricsData end;
  end.Protocol = 6;
  end.Type = kTypeCloseEvent;
  td.Add(Key("TCP"), end, 1);
  auto p = Received(*td.buildTagCountPack(1, 1));
  EXPECT_EQ(Int(Column(*p, "session_count"), 0), 0);
  EXPECT_EQ(Kind(Column(*p, "session_count_logbits"), 0), value::VALUE_NULL);
  EXPECT_EQ(Column(*p, "type").GetString(0), "CLOSE_EVENT");
  // 3,000,000 * 2000 = 6,000,000,000 microseconds, which is 6,000,000 milliseconds. Both rows are
  // close events, so the type alone does not make the latency cells null: row 0 keeps its figures.
  EXPECT_DOUBLE_EQ(Double(Column(*p, "tot_latency"), 0), 6'000'000.0);
  for (const char* l : {"max_latency", "min_latency", "avg_latency", "tot_latency", "max_jitter", "min_jitter",
                        "avg_jitter", "tot_jitter"})
    EXPECT_EQ(Kind(Column(*p, l), 1), value::VALUE_NULL) << l;
  // Still a real 0 on a TCP row without samples, whereas the UDP row in the first test has null in
  // this column.
  EXPECT_EQ(Int(Column(*p, "retransmission_count"), 1), 0);
}

// The minute report reuses its records: a cleared one writes what a new one
// writes, whatever the rows before it had (command lines, estimators, TCP).
TEST(TagData, ClearedRecordEncodesLikeANewOne) {
  TagData reused, fresh;
  reused.SetFold(7, "v", "o");
  fresh.SetFold(7, "v", "o");
  MetricsData before = TcpRow(900, 3);
  before.CmdLine = "long gone";
  // The differing process ids make fifty distinct keys, and the rows fill columns that the later
  // UDP row leaves null or omits. Anything left over from them would change the bytes compared
  // below.
  for (int i = 0; i < 50; ++i) reused.Add(Key("TCP", std::to_string(i)), before, 1);
  // Clear drops the rows but keeps the fold settings: SetFold is not called again, and the result
  // must still equal that of the fresh record, which has them.
  reused.Clear();
  MetricsData udp;
  udp.Protocol = 17;
  udp.SendCount = 4;
  reused.Add(Key("UDP"), udp, 1);
  fresh.Add(Key("UDP"), udp, 1);
  EXPECT_EQ(reused.Count(), 1);
  // Both builders get the same three arguments, so the records' own state is the only thing that
  // could make the bytes differ.
  EXPECT_EQ(pack::ToBytesPack(*reused.buildTagCountPack(1, 7, 5)), pack::ToBytesPack(*fresh.buildTagCountPack(1, 7, 5)));

  TagListData reusedList, freshList;
  reusedList.Add(TagKey{"10.0.0.1", 80, "p", "c"}, TagList{"a", "b", "c", "d", "e", 1});
  reusedList.Clear();
  reusedList.Add(TagKey{"10.0.0.2", 81, "", ""}, TagList{});
  freshList.Add(TagKey{"10.0.0.2", 81, "", ""}, TagList{});
  EXPECT_EQ(pack::ToBytesPack(*reusedList.buildTagListPack(1, 7, 5)),
            pack::ToBytesPack(*freshList.buildTagListPack(1, 7, 5)));
}

// The fixed numbers pin the encoding itself. A changed field order would keep the equal and
// unequal pairs below intact but give every row a new identifier. The pairs then change one input
// at a time: process id, object id, pod.
TEST(FoldId, EncodesEveryKeyField) {
  // CRC-32 of the key's encoding, computed independently.
  EXPECT_EQ(foldID(77, Key("TCP")), 728752582);
  TagKey tk{"10.0.0.5", 8080, "", ""};
  EXPECT_EQ(foldListID(77, tk), 1175735365);

  EXPECT_EQ(foldID(77, Key("TCP", "12")), foldID(77, Key("TCP", "12")));
  EXPECT_NE(foldID(77, Key("TCP", "12")), foldID(77, Key("TCP", "13")));
  EXPECT_NE(foldID(77, Key("TCP")), foldID(78, Key("TCP")));
  TagKey pod = tk;
  pod.PodID = "p";
  EXPECT_NE(foldListID(77, tk), foldListID(77, pod));
}

TEST(TagListData, ColumnsAndFoldIds) {
  TagListData tl;
  tl.SetFold(77, "v", "o");
  TagKey k{"10.0.0.5", 8080, "pod-1", "ctr-1"};
  tl.Add(k, TagList{"java", "shop", "host1[ns][pod]", "pod", "ctr", 1});
  auto p = Received(*tl.buildTagListPack(9, 77));
  EXPECT_EQ(p->Category, "npm_process_tag_list");
  EXPECT_EQ(Keys(*p->Data), (std::vector<std::string>{
                                "foreign_ip", "foreign_port", "foreign_pod_id", "foreign_container_id",
                                "foreign_process_type", "foreign_app_name", "foreign_host_tag",
                                "foreign_pod_name", "foreign_container_name", "local_inbound_check", "@id"}));
  EXPECT_EQ(Keys(*p->Tags), (std::vector<std::string>{"!rectype", "ver", "oname"}));
  // Ports travel as strings, while the inbound flag below is an integer.
  EXPECT_EQ(Column(*p, "foreign_port").GetString(0), "8080");
  EXPECT_EQ(Column(*p, "foreign_host_tag").GetString(0), "host1[ns][pod]");
  EXPECT_EQ(Int(Column(*p, "local_inbound_check"), 0), 1);
  EXPECT_EQ(static_cast<const value::DecimalValue&>(*Column(*p, "@id").Get(0)).Val, foldListID(77, k));
}

// Seven entries go in and three remain: "web", "70000", the empty string and "-1" are dropped
// without failing the rest. Leading zeros are accepted, so "0053" is port 53, and 65535 is the
// highest port kept.
TEST(TagMapping, PortsMustBeSixteenBitDecimals) {
  auto t = BuildTagMappingTable(
      {{"10.0.0.1", {{"80", "web"}, {"web", "x"}, {"70000", "x"}, {"", "x"}, {"-1", "x"}}},
       {"fd00::2", {{"0053", "dns"}, {"65535", "top"}}}});
  // Checked before the lookups, because operator[] on a standard map inserts a missing key and
  // would change the size.
  EXPECT_EQ(t.size(), 3u);
  EXPECT_EQ((t[TagKey{"10.0.0.1", 80, "", ""}]), "web");
  EXPECT_EQ((t[TagKey{"fd00::2", 53, "", ""}]), "dns");
  EXPECT_EQ((t[TagKey{"fd00::2", 65535, "", ""}]), "top");
}

}  // namespace
}  // namespace morvia::common
