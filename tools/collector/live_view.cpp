/*
 * Keeps an in-memory picture of the connected agents and turns it into a text screen. OnConnect,
 * OnDisconnect and OnPack update one entry per object id; OnPack also routes session reports to
 * takeSessions and trace reports to takeTrace, which read the pack's column lists row by row.
 * Render formats whatever has been gathered. The public LiveView methods here hold mu_ for their
 * whole run, so the private helpers rely on that lock and must not take it again. Agent text
 * passes through Printable on its way in, so Render can print stored strings as they are.
 */
#include "tools/collector/live_view.h"

#include <fmt/format.h>

#include <algorithm>
#include <ctime>

#include "lib/lang/pack/tag_count_pack.h"
#include "lib/lang/value/decimal_value.h"
#include "lib/lang/value/double_value.h"
#include "lib/lang/value/float_value.h"
#include "lib/lang/value/int_value.h"
#include "lib/lang/value/list_value.h"
#include "lib/lang/value/text_value.h"
#include "lib/lang/value/value_type.h"

namespace morvia::collector {
namespace {

constexpr int64_t kMinuteMs = 60000;
// Agents gone this long leave the view.
constexpr int64_t kGoneMs = 10 * kMinuteMs;

AgentInfo printable(const AgentInfo& a) {
  AgentInfo out = a;
  out.oname = Printable(a.oname);
  out.peer = Printable(a.peer);
  return out;
}

// Reports are stored by column: data maps a column name to a list, and row picks the entry. A
// missing column, a value that is not a list and a row past the list's end all give null, so
// columns of unequal length do no harm.
value::ValuePtr cell(const value::MapValue& data, const std::string& column, size_t row) {
  auto v = data.Get(column);
  if (!v || v->GetValueType() != value::VALUE_LIST) return nullptr;
  const auto& list = static_cast<const value::ListValue&>(*v);
  return row < list.Size() ? list.Get(row) : nullptr;
}

// A null cell becomes an empty string; values that are not text are shown through their ToString.
std::string text(const value::MapValue& data, const std::string& column, size_t row) {
  auto v = cell(data, column, row);
  if (!v || v->GetValueType() == value::VALUE_NULL) return {};
  return Printable(v->GetValueType() == value::VALUE_TEXT ? static_cast<const value::TextValue&>(*v).Val
                                                          : v->ToString());
}

// Sizes come as 64-bit numbers; older agents sent their low 32 bits signed.
int64_t byteCount(double v) {
  // Going through uint32_t adds 2^32 back: -294967296 becomes 4000000000. Values of 0 and above
  // skip this step.
  if (v < 0) return static_cast<int64_t>(static_cast<uint32_t>(static_cast<int32_t>(v)));
  return static_cast<int64_t>(v);
}

// The number in a cell, or def for null and non-numbers.
double number(const value::MapValue& data, const std::string& column, size_t row, double def = 0) {
  auto v = cell(data, column, row);
  if (!v) return def;
  switch (v->GetValueType()) {
    case value::VALUE_DECIMAL:
      return static_cast<double>(static_cast<const value::DecimalValue&>(*v).Val);
    case value::VALUE_DECIMAL_INT:
      return static_cast<const value::IntValue&>(*v).Val;
    case value::VALUE_FLOAT:
      return static_cast<const value::FloatValue&>(*v).Val;
    case value::VALUE_DOUBLE:
      return static_cast<const value::DoubleValue&>(*v).Val;
    default:
      return def;
  }
}

size_t rows(const value::MapValue& data, const std::string& column) {
  auto v = data.Get(column);
  if (!v || v->GetValueType() != value::VALUE_LIST) return 0;
  return static_cast<const value::ListValue&>(*v).Size();
}

// Shows the time of day in the machine's local time zone, without the date.
std::string clock(int64_t ms) {
  const std::time_t t = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  localtime_r(&t, &tm);
  return fmt::format("{:02}:{:02}:{:02}", tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string human(int64_t n) {
  if (n < 0) return std::to_string(n);
  if (n < 10000) return std::to_string(n);
  const char* units = "KMGTP";
  double v = static_cast<double>(n);
  int u = -1;
  // Values below 10000 have returned already, so the loop runs at least once and u is a valid
  // index afterwards. 1234567 is divided twice and prints as 1.2M. The bound on u stops at P, the
  // last unit, however large the number is.
  while (v >= 1000 && u < 4) {
    v /= 1000;
    ++u;
  }
  return fmt::format("{:.1f}{}", v, units[u]);
}

// A negative time is the mark for a missing value, set by the -1 defaults in takeSessions.
std::string ms(double v) { return v < 0 ? "-" : fmt::format("{:.2f}", v); }

// Width counts bytes and must be at least 1: a longer string keeps width - 1 bytes and gets "~" as
// the sign that it was cut.
std::string fit(const std::string& s, size_t width) {
  if (s.size() <= width) return s;
  return s.substr(0, width - 1) + "~";
}

}  // namespace

// Text from agents may carry terminal control sequences: every control
// character (C0, DEL, and C1 in UTF-8) is shown as an escape instead.
std::string Printable(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7F) {
      out += fmt::format("\\x{:02x}", c);
    } else if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(s[i + 1]) <= 0x9F) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned char>(s[++i]));
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Connected agents stay however long they are silent. It runs when an agent connects or sends a
// pack, not on a timer, so a departed agent can stay in the view longer than kGoneMs while nothing
// else happens.
void LiveView::prune(int64_t nowMs) {
  std::erase_if(agents_, [nowMs](const auto& e) { return !e.second.connected && nowMs - e.second.lastSeenMs > kGoneMs; });
}

void LiveView::OnConnect(const AgentInfo& agent, int64_t nowMs) {
  std::lock_guard g(mu_);
  prune(nowMs);
  // An agent that comes back before it is pruned finds its old entry, so its pack count and last
  // session report carry on.
  Agent& a = agents_[agent.oid];
  a.info = printable(agent);
  a.connected = true;
  a.lastSeenMs = nowMs;
}

void LiveView::OnDisconnect(const AgentInfo& agent, int64_t nowMs) {
  std::lock_guard g(mu_);
  auto it = agents_.find(agent.oid);
  // An agent without an entry is ignored here; using the index operator instead would create an
  // empty one.
  if (it == agents_.end()) return;
  it->second.connected = false;
  it->second.lastSeenMs = nowMs;
}

void LiveView::OnPack(const AgentInfo& agent, const DecodedPack& p, int64_t nowMs) {
  std::lock_guard g(mu_);
  prune(nowMs);
  Agent& a = agents_[agent.oid];
  a.info = printable(agent);
  a.connected = true;
  a.lastSeenMs = nowMs;
  ++a.packs;
  if (p.name == "SMPingPack") a.lastPingMs = nowMs;
  // The cast gives null both for other pack types and for a null pack pointer; such packs have
  // been counted above and need nothing more.
  const auto* tc = dynamic_cast<const pack::TagCountPack*>(p.pack.get());
  if (tc == nullptr) return;
  if (tc->Category == "npm_process_tag_data") {
    // A large report comes in parts with one time: they add up to the minute.
    if (tc->Time != a.reportTimeMs) a.sessions.clear();
    // Rows of a part with the same time are appended to those already held, while a new time
    // starts from an empty list. This field also tells Render that a report has arrived, since 0
    // means none yet.
    a.reportTimeMs = tc->Time;
    takeSessions(a, p);
  } else if (tc->Category == "npm_trace_route") {
    takeTrace(agent, p, nowMs);
  }
}

// Relies on OnPack having checked that the pack is a TagCountPack, as the static cast does no
// check. The length of the "protocol" column decides the number of rows; other columns that are
// shorter yield empty text or the default number.
void LiveView::takeSessions(Agent& a, const DecodedPack& p) {
  const auto& data = *static_cast<const pack::TagCountPack&>(*p.pack).Data;
  const size_t n = rows(data, "protocol");
  a.sessions.reserve(a.sessions.size() + n);
  for (size_t i = 0; i < n; ++i) {
    SessionRow r;
    r.protocol = text(data, "protocol", i);
    r.direction = text(data, "direction", i);
    r.process = text(data, "host_tag", i);
    const std::string app = text(data, "app_name", i);
    // The host tag is preferred and the application name added when it differs: "web" and "nginx"
    // give "web/nginx", no tag gives "nginx", and two equal names are shown once.
    if (r.process.empty()) r.process = app;
    if (!app.empty() && app != r.process) r.process += "/" + app;
    r.local = text(data, "local_ip", i) + ":" + text(data, "local_port", i);
    r.foreign = text(data, "foreign_ip", i) + ":" + text(data, "foreign_port", i);
    r.type = text(data, "type", i);
    r.sendPackets = static_cast<int64_t>(number(data, "send_packet_count", i));
    r.recvPackets = static_cast<int64_t>(number(data, "recv_packet_count", i));
    r.sendBytes = byteCount(number(data, "send_packet_size", i));
    r.recvBytes = byteCount(number(data, "recv_packet_size", i));
    // The default is -1 and not 0, so that a row without a measurement shows "-" and stays
    // distinct from a measured zero.
    r.latency = number(data, "avg_latency", i, -1);
    r.jitter = number(data, "avg_jitter", i, -1);
    r.retrans = static_cast<int64_t>(number(data, "retransmission_count", i));
    a.sessions.push_back(std::move(r));
  }
  // Sorting covers the rows of earlier parts too, as Render shows just the first maxRows_ of the
  // list. Rows with equal byte totals keep their order.
  std::stable_sort(a.sessions.begin(), a.sessions.end(), [](const SessionRow& x, const SessionRow& y) {
    return x.sendBytes + x.recvBytes > y.sendBytes + y.recvBytes;
  });
}

void LiveView::takeTrace(const AgentInfo& agent, const DecodedPack& p, int64_t nowMs) {
  const auto& tc = static_cast<const pack::TagCountPack&>(*p.pack);
  TraceRow t;
  t.oname = Printable(agent.oname);
  t.local = Printable(tc.GetTag("local_ip"));
  t.foreign = Printable(tc.GetTag("foreign_ip") + ":" + tc.GetTag("foreign_port"));
  // The conversion yields 0 for a tag that is empty or does not start with a number.
  t.index = std::atoll(tc.GetTag("index").c_str());
  t.receivedMs = nowMs;
  const auto& data = *tc.Data;
  for (size_t i = 0; i < rows(data, "hop"); ++i) {
    const std::string addr = text(data, "route_ip", i);
    const double lat = number(data, "latency", i, -1);
    t.hops.push_back(fmt::format("{} {}{}", static_cast<int64_t>(number(data, "hop", i)), addr,
                                 lat < 0 ? std::string() : fmt::format(" {:.2f}ms", lat)));
  }
  // The key makes a repeated trace replace its predecessor, while another index or endpoint gets
  // its own row. The key is built from t before its contents are moved, since std::move by itself
  // changes nothing.
  traces_[fmt::format("{}|{}|{}|{}", agent.oid, t.local, t.foreign, t.index)] = std::move(t);
  std::erase_if(traces_, [nowMs](const auto& e) { return nowMs - e.second.receivedMs > kMinuteMs; });
}

void LiveView::AddEvent(const std::string& line, int64_t nowMs) {
  std::lock_guard g(mu_);
  events_.push_back(clock(nowMs) + " " + Printable(line));
  // One line is added per call, so dropping the first keeps the newest five.
  if (events_.size() > 5) events_.erase(events_.begin());
}

std::string LiveView::Render(int64_t nowMs) const {
  std::lock_guard g(mu_);
  std::string out =
      fmt::format("morvia-collector live view  {}   agents: {}\n", clock(nowMs), agents_.size());
  for (const auto& [oid, a] : agents_) {
    out += fmt::format("\nAGENT {} (oid {}, {})  {}  packs {}  last ping {}\n", a.info.oname, oid,
                       a.info.peer, a.connected ? "connected" : "gone since " + clock(a.lastSeenMs), a.packs,
                       a.lastPingMs ? clock(a.lastPingMs) : "-");
    if (a.reportTimeMs == 0) {
      out += "  no minute report yet\n";
      continue;
    }
    out +=
        fmt::format("  SESSIONS of the report at {}: {} rows{}\n", clock(a.reportTimeMs), a.sessions.size(),
                    a.sessions.size() > maxRows_ ? fmt::format(", top {} by bytes", maxRows_) : "");
    out += fmt::format("  {:<5} {:<4} {:<22} {:<24} {:<24} {:>15} {:>17} {:>8} {:>8} {:>6}\n", "PROTO", "DIR",
                       "PROCESS", "LOCAL", "FOREIGN", "PACKETS OUT/IN", "BYTES OUT/IN", "LAT ms", "JIT ms",
                       "RETR");
    for (size_t i = 0; i < a.sessions.size() && i < maxRows_; ++i) {
      const SessionRow& r = a.sessions[i];
      out += fmt::format("  {:<5} {:<4} {:<22} {:<24} {:<24} {:>15} {:>17} {:>8} {:>8} {:>6}{}\n", r.protocol,
                         r.direction, fit(r.process, 22), fit(r.local, 24), fit(r.foreign, 24),
                         human(r.sendPackets) + "/" + human(r.recvPackets),
                         human(r.sendBytes) + "/" + human(r.recvBytes), ms(r.latency), ms(r.jitter),
                         r.retrans, r.type == "CLOSE_EVENT" ? "  closed" : "");
    }
  }
  std::string traces;
  for (const auto& [key, t] : traces_) {
    // takeTrace removes old traces only when a new one arrives, so stale ones may still be in the
    // map and have to be passed over here.
    if (nowMs - t.receivedMs > kMinuteMs) continue;
    std::string hops;
    for (const auto& h : t.hops) hops += (hops.empty() ? "" : " | ") + h;
    traces += fmt::format("  {:<20} {:<16} {:<24} {:>3}  {}\n", fit(t.oname, 20), t.local, t.foreign, t.index,
                          hops);
  }
  if (!traces.empty()) {
    out += fmt::format("\nTRACES of the last minute\n  {:<20} {:<16} {:<24} {:>3}  {}\n", "AGENT", "LOCAL",
                       "FOREIGN", "IDX", "HOPS (ttl address latency)");
    out += traces;
  }
  if (!events_.empty()) {
    out += "\nEVENTS\n";
    for (const auto& e : events_) out += "  " + e + "\n";
  }
  return out;
}

}  // namespace morvia::collector
