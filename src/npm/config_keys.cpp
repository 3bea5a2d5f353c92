/*
 * Holds a fixed table of configuration keys and serves it in three ways: as a whole, which the
 * boot walks to copy the integer options; by single key, as a pointer to the entry; and as
 * Markdown text with one row per entry. Two helpers turn the enum values into the words used in
 * those rows. The table is a compile-time constant, so the spans, pointers and string views handed
 * out stay valid for the whole run and can be read from several threads without a lock.
 */
#include "npm/config_keys.h"

#include <fmt/format.h>

#include <array>

namespace morvia::npm {
namespace {

using T = KeyType;
using U = KeyUse;

// The array size is deduced from the entries, so a new key needs no count changed. The use value
// IntOption has an effect beyond the reference text: FillOptions copies such a key into the option
// store and parses its default as an integer. Keys with another use are read by name elsewhere
// with a fallback written at the call, such as 6600 for net_udp_port in BootNPMAgent or 5 for
// CPULimit in Health::IsOK. A default changed here must be changed there too, or the reference and
// the behaviour drift apart.
constexpr std::array kKeys{
    ConfigKey{"accesskey", T::Text, U::Boot, "",
              "The project's access key from the collector (a credential: keep morvia.conf readable by root "
              "only, or pass it through the environment). Required."},
    ConfigKey{
        "morvia.server.host", T::Text, U::Boot, "",
        "Collector hosts, separated by \"/\"; the agent uses one at a time and moves on when one fails. "
        "Required."},
    ConfigKey{"net_udp_port", T::Integer, U::Boot, "6600", "Collector port, appended to every host."},
    ConfigKey{"net_tls", T::Boolean, U::Boot, "false",
              "true: speak TLS to the collector (for collectors behind a TLS terminator); the server's "
              "certificate is checked against the CA file and the server name."},
    ConfigKey{"net_tls_ca_file", T::Text, U::Boot, "",
              "PEM file of the CAs that sign the collector's certificate; empty: the system's trusted CAs."},
    ConfigKey{"net_tls_server_name", T::Text, U::Boot, "",
              "Name (or address) the collector's certificate must carry; empty: the host of "
              "morvia.server.host."},
    ConfigKey{"net_tls_cert_file", T::Text, U::Boot, "",
              "PEM client certificate presented to the collector; empty: none."},
    ConfigKey{"net_tls_key_file", T::Text, U::Boot, "",
              "Private key of the client certificate; empty: taken from the certificate file."},
    ConfigKey{"publicIP", T::Text, U::Boot, "", "Public address reported with the host's records."},
    ConfigKey{
        "intervalOption", T::Integer, U::Boot, "6",
        "Harvest interval: 1, 2, 3, 4, 5 give 5, 10, 15, 20, 30 seconds; any other value 60 seconds. The "
        "report to the collector stays once a minute."},
    ConfigKey{"session_merge", T::Integer, U::IntOption, "1",
              "1: sessions of one process to one server port (and from clients to one listening port) merge "
              "into one row, counted in session_count; 0: one row per session."},
    ConfigKey{
        "natTrace", T::Integer, U::IntOption, "1",
        "1: a row's remote address is the one after destination NAT (DNAT) rewrote it; 0: the address the "
        "process connected to."},
    ConfigKey{"tagFoldRecType", T::Integer, U::IntOption, "1",
              "1: report records carry the agent's object id, version and host name (folded records)."},
    ConfigKey{"cmdlineEnabled", T::Integer, U::IntOption, "1", "1: report each process's command line."},
    ConfigKey{"cmdlineMaxLen", T::Integer, U::IntOption, "256",
              "Longest command line reported, in bytes (cut at a character boundary); 0 or less means 256."},
    ConfigKey{"tagRuleReset", T::Integer, U::IntOption, "0",
              "1: at start, send the local tag rule file to the collector as the project's rules."},
    ConfigKey{
        "bpf_logtype", T::Integer, U::IntOption, "0",
        "1: kernel probes write diagnostic records, copied every interval into logs/NPM-BPF-npm-<date>.log."},
    ConfigKey{"bpf_loglevel", T::Integer, U::IntOption, "0",
              "Most detailed kernel diagnostic level recorded when bpf_logtype is 1."},
    ConfigKey{"tagRuleConfig", T::Text, U::Boot, "",
              "Path of the tag rule file (see Tag rules); empty: no rules."},
    ConfigKey{"portList", T::Text, U::Boot, "*",
              "TCP ports recorded, separated by \",\" (no spaces); \"*\" records every port. Sessions whose "
              "ports are all outside the list are not recorded."},
    ConfigKey{"btfFilePath", T::Text, U::Boot, "/sys/kernel/btf/vmlinux",
              "Kernel type information (BTF) used to load the probes."},
    ConfigKey{"ipMappingTable", T::Text, U::Boot, "", "Address mapping table handed to the harvest."},
    ConfigKey{"probeAttach", T::Text, U::Boot, "auto",
              "How the probes attach: \"auto\" uses BPF trampolines (fentry/fexit) where the kernel runs them "
              "and kprobes for the rest; \"kprobe\" uses kprobes only."},
    ConfigKey{"tcpTrace", T::Boolean, U::Boot, "true", "Attach the TCP probes."},
    ConfigKey{"udpTrace", T::Boolean, U::Boot, "true", "Attach the UDP probes."},
    ConfigKey{"excludeHostLocal", T::Boolean, U::Boot, "false",
              "Drop sessions whose both ends are addresses of this host (counted in the log once a minute)."},
    ConfigKey{
        "awsInfoEnable", T::Integer, U::Boot, "1",
        "1: map cloud network interfaces (EC2) to instances, with the keys below or the instance's role; read "
        "every 10 to 12 minutes."},
    ConfigKey{"awsAccessKey", T::Text, U::Boot, "",
              "EC2 access key id (a credential); empty: instance role."},
    ConfigKey{"awsSecretKey", T::Text, U::Boot, "", "EC2 secret key (a credential)."},
    ConfigKey{"awsRegions", T::Text, U::Boot, "", "EC2 regions to read, separated by \",\"."},
    ConfigKey{"debugLogsink", T::Boolean, U::Boot, "false",
              "Send the agent's debug messages to the collector as log packs."},
    ConfigKey{"debugLogChannelLength", T::Integer, U::Boot, "1000",
              "Debug messages held while the collector is slow; more are dropped."},
    ConfigKey{"run_mode", T::Integer, U::Boot, "0",
              "Force the mode check: 1 monitor on kernels it would refuse, 2 stay idle; 0 decide by kernel."},
    ConfigKey{"metricsAddress", T::Text, U::Boot, "",
              "Address (host:port, [IPv6]:port or localhost:port) of the worker's HTTP endpoint serving "
              "/metrics (Prometheus), /healthz and /readyz, e.g. 127.0.0.1:9464; empty: off. It answers "
              "whoever can reach it: keep it on loopback unless a scraper needs more."},
    ConfigKey{"traceRoute", T::Integer, U::Trace, "0",
              "1: trace the path (TCP SYN traceroute) to the peers with the worst latency and jitter."},
    ConfigKey{"traceTopN", T::Integer, U::Trace, "5",
              "Peers taken from each of the latency and jitter rankings."},
    ConfigKey{"traceMaxHop", T::Integer, U::Trace, "30", "Highest TTL probed."},
    ConfigKey{"traceMeasurementCount", T::Integer, U::Trace, "3", "Probes per TTL."},
    ConfigKey{"traceTcpSynPort", T::Integer, U::Trace, "-1",
              "Destination port of the probes; -1: the session's own remote port."},
    ConfigKey{"traceTimeout", T::Integer, U::Trace, "-1",
              "Probe timeout in milliseconds; -1: derived from the peer's latency and jitter."},
    ConfigKey{"traceParallelCount", T::Integer, U::Trace, "1", "Probes in flight at once."},
    ConfigKey{"traceChannelSize", T::Integer, U::Trace, "1000", "Capacity of the captured-packet queues."},
    ConfigKey{"traceChannelLimitPercent", T::Integer, U::Trace, "70",
              "Queue fill level, in percent, from which the capture reports an overflow."},
    ConfigKey{"CPULimit", T::Float, U::Health, "5",
              "Worker CPU usage in percent above which a health check counts as over the limit."},
    ConfigKey{"CPULimitCheckCount", T::Integer, U::Health, "3",
              "Consecutive checks over the limit after which the supervisor restarts the worker."},
    ConfigKey{
        "CPUHeavyOverLimit", T::Float, U::Health, "20",
        "CPU usage in percent from which a CPU profile is written to logs/cpu_percent-<date>-<time>.dump."},
    ConfigKey{"CPUUsedDump", T::Integer, U::Health, "0",
              "1: write a CPU profile at every check over the limit."},
};

// Gives the word for the Type column. The switch has no default label, so compilers that check
// enum switches can warn when a new KeyType has no case here.
std::string_view typeName(KeyType t) {
  switch (t) {
    case KeyType::Text:
      return "text";
    case KeyType::Integer:
      return "integer";
    // Readers see "number" because the value may have a fraction, which sets it apart from the
    // integer keys.
    case KeyType::Float:
      return "number";
    case KeyType::Boolean:
      return "boolean";
  }
  // Reached only by a value outside the four enumerators; it would leave the cell empty.
  return "";
}

// Gives the phrase for the Read column, which tells an operator when a setting is looked up. It
// describes the reading code and does not control it, so moving a read from the boot to a later
// point means changing the entry's use as well.
std::string_view whenRead(KeyUse u) {
  switch (u) {
    // Both kinds share one phrase because FillOptions copies the integer options during the same
    // boot that reads the other keys; the difference matters to the code, not to the operator.
    case KeyUse::Boot:
    case KeyUse::IntOption:
      return "at worker start";
    case KeyUse::Trace:
      return "every interval";
    case KeyUse::Health:
      return "every health check";
  }
  return "";
}

}  // namespace

// Returns a view of the static table without copying it, in the order of the entries.
std::span<const ConfigKey> ConfigKeys() { return kKeys; }

// Scans the table from the start and compares exactly, including case: "CPULimit" is found,
// "cpulimit" is not. An unknown key gives null, so the caller has to test the result before using
// it.
const ConfigKey* FindConfigKey(std::string_view key) {
  // The loop variable has to be a reference: the address returned must be that of the table entry,
  // not of a copy that ends with the loop. If a key were listed twice, the first entry would win.
  for (const auto& k : kKeys)
    if (k.key == key) return &k;
  return nullptr;
}

// Builds the text afresh at each call. Cells are inserted without escaping, so a "|" or a line
// break in a meaning would split its row.
std::string ConfigKeysMarkdown() {
  // The heading and the separator each have five cells and must keep matching the five
  // placeholders in the row format below.
  std::string out = "| Key | Type | Default | Read | Meaning |\n|---|---|---|---|---|\n";
  for (const auto& k : kKeys) {
    // An empty default is shown as plain (none), other defaults in backticks. The net_udp_port
    // entry becomes "| `net_udp_port` | integer | `6600` | at worker start | Collector port,
    // appended to every host. |".
    out += fmt::format("| `{}` | {} | {} | {} | {} |\n", k.key, typeName(k.type),
                       k.def.empty() ? std::string("(none)") : fmt::format("`{}`", k.def), whenRead(k.use),
                       k.meaning);
  }
  return out;
}

}  // namespace morvia::npm
