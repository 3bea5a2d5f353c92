/*
 * Turns the kernel's text tables of sockets into records and, on request, finds the process behind
 * each one. Connections reads the IPv4 table and then the IPv6 table, and ParseSocketTable splits
 * the rows and decodes their hexadecimal addresses. The socket inode joins the two halves:
 * socketOwners maps inodes to pids from the processes' fd links, and Connections looks up each row
 * in that map. Tables and links are read at different moments, so a socket closed in between can
 * keep Pid 0.
 */
#include "util/procinfo/connections.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>
#include <unordered_map>

namespace morvia::procinfo {

using result::Error;
using result::Result;

namespace {

constexpr std::size_t kMaxLine = 64 * 1024;

// Accepts one to eight hex digits and nothing after them, so the value fits 32 bits.
bool parseHex32(std::string_view s, uint32_t& v) {
  if (s.empty() || s.size() > 8) return false;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v, 16);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

// "0100007F:1F90": the address words are printed in host byte order.
bool parseAddr(std::string_view field, uint32_t family, Addr& out) {
  auto colon = field.find(':');
  if (colon == std::string_view::npos) return false;
  std::string_view ip = field.substr(0, colon);
  uint32_t port = 0;
  if (!parseHex32(field.substr(colon + 1), port) || port > 0xFFFF) return false;
  char text[INET6_ADDRSTRLEN] = {};
  if (family == AF_INET) {
    uint32_t w = 0;
    if (ip.size() != 8 || !parseHex32(ip, w)) return false;
    in_addr a{};
    // Copying the number's bytes undoes the host-order printing. On a little-endian machine
    // "0100007F" becomes the bytes 7F 00 00 01, which is 127.0.0.1. The port is printed as a plain
    // number and needs no swap: "1F90" is 8080.
    std::memcpy(&a, &w, 4);
    if (!::inet_ntop(AF_INET, &a, text, sizeof text)) return false;
  } else {
    if (ip.size() != 32) return false;
    in6_addr a{};
    // An IPv6 address is four such words, each in host order, so they are converted one by one. On
    // a little-endian machine a last word of "01000000" after three zero words gives ::1.
    for (int i = 0; i < 4; ++i) {
      uint32_t w = 0;
      if (!parseHex32(ip.substr(static_cast<std::size_t>(i) * 8, 8), w)) return false;
      std::memcpy(reinterpret_cast<char*>(&a) + i * 4, &w, 4);
    }
    if (!::inet_ntop(AF_INET6, &a, text, sizeof text)) return false;
  }
  out.IP = text;
  out.Port = port;
  return true;
}

// Runs of blanks count as one separator, and scanning stops after `max` fields. The views point
// into `line`, which must outlive them.
std::vector<std::string_view> fields(std::string_view line, std::size_t max) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size() && out.size() < max) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    std::size_t j = i;
    while (j < line.size() && line[j] != ' ' && line[j] != '\t') ++j;
    if (j > i) out.push_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

// Socket inode -> pid, from the fd links of every process.
std::unordered_map<uint64_t, int32_t> socketOwners(const ProcFs& fs) {
  std::unordered_map<uint64_t, int32_t> owners;
  auto pids = fs.Pids();
  if (!pids) return owners;
  char link[64];
  for (int32_t pid : *pids) {
    std::string dirPath = fs.PidPath(pid, "fd");
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(dirPath.c_str()), ::closedir);
    if (!dir) continue;  // gone, or not ours to read
    int dfd = ::dirfd(dir.get());
    while (dirent* e = ::readdir(dir.get())) {
      if (e->d_name[0] == '.') continue;
      ssize_t n = ::readlinkat(dfd, e->d_name, link, sizeof link - 1);
      // The shortest match, "socket:[1]", has 10 bytes. readlinkat adds no terminator, so n alone
      // marks the end of the text.
      if (n <= 9 || std::memcmp(link, "socket:[", 8) != 0) continue;
      uint64_t inode = 0;
      auto r = std::from_chars(link + 8, link + n - 1, inode, 10);
      if (r.ec != std::errc() || link[n - 1] != ']') continue;
      // emplace keeps the first entry. Pids come in ascending order, so a socket shared by
      // processes 120 and 300 is credited to 120.
      owners.emplace(inode, pid);
    }
  }
  return owners;
}

}  // namespace

// The state code is the index into the array, so the order of the names matters: 0x0A is entry 10,
// "LISTEN".
std::string_view TCPStateText(uint8_t state) {
  static constexpr std::string_view kNames[] = {
      "",         "ESTABLISHED", "SYN_SENT", "SYN_RECV",   "FIN_WAIT1", "FIN_WAIT2",
      "TIME_WAIT", "CLOSE",      "CLOSE_WAIT", "LAST_ACK", "LISTEN",    "CLOSING"};
  return state < std::size(kNames) ? kNames[state] : std::string_view{};
}

std::vector<ConnectionStat> ParseSocketTable(std::string_view text, uint32_t family, uint32_t type) {
  std::vector<ConnectionStat> out;
  bool header = true;
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto nl = text.find('\n', pos);
    std::size_t end = nl == std::string_view::npos ? text.size() : nl;
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    // The first line holds the column titles and is dropped without a check.
    if (header) {
      header = false;
      continue;
    }
    if (line.size() > kMaxLine) continue;
    // Columns 1, 2, 3 and 9 are local address, remote address, state and inode, so ten fields are
    // enough.
    auto f = fields(line, 10);
    if (f.size() < 10) continue;
    ConnectionStat c;
    c.Family = family;
    c.Type = type;
    uint32_t st = 0;
    if (!parseAddr(f[1], family, c.Laddr) || !parseAddr(f[2], family, c.Raddr) || !parseHex32(f[3], st))
      continue;
    if (type == SOCK_STREAM) {
      // A code above 0xFF is not narrowed, since 0x10A would otherwise turn into 0x0A and read as
      // "LISTEN".
      c.Status = st <= 0xFF ? std::string(TCPStateText(static_cast<uint8_t>(st))) : std::string();
    } else {
      c.Status = "NONE";
    }
    auto r = std::from_chars(f[9].data(), f[9].data() + f[9].size(), c.Inode, 10);
    // The row is kept even when its inode cannot be read.
    if (r.ec != std::errc()) c.Inode = 0;
    out.push_back(std::move(c));
  }
  return out;
}

Result<std::vector<ConnectionStat>> Connections(const ProcFs& fs, std::string_view kind, bool ownerPids) {
  uint32_t type = 0;
  if (kind == "tcp") {
    type = SOCK_STREAM;
  } else if (kind == "udp") {
    type = SOCK_DGRAM;
  } else {
    return Error{"unknown connection kind " + std::string(kind)};
  }
  std::vector<ConnectionStat> all;
  for (bool v6 : {false, true}) {
    std::string path = fs.Path("net/" + std::string(kind) + (v6 ? "6" : ""));
    // The limit is 256 MiB instead of ReadFile's default of 4 MiB, because the table has a row per
    // socket and text beyond the limit is not read.
    auto text = ReadFile(path, 256u << 20);
    if (!text) {
      if (v6 && text.error().code == ENOENT) continue;
      return text.error();
    }
    auto rows = ParseSocketTable(*text, v6 ? AF_INET6 : AF_INET, type);
    all.insert(all.end(), std::make_move_iterator(rows.begin()), std::make_move_iterator(rows.end()));
  }
  if (ownerPids) {
    // The process walk is costly, so it runs once for both tables.
    auto owners = socketOwners(fs);
    for (auto& c : all) {
      auto it = owners.find(c.Inode);
      if (it != owners.end()) c.Pid = it->second;
    }
  }
  return all;
}

}  // namespace morvia::procinfo
