/*
 * Turns two system text files into a run mode. The kernel version comes from one and the
 * distribution family from the other, and the pair selects the minimum kernel: 4.18 for family 1,
 * 5.4 for the rest. Parsing is kept apart from file reading, so the parsers work on plain strings.
 * Errors travel up as Result values until NPMModeCheck turns them into mode 3.
 */
#include "npm/mode_check.h"

#include <charconv>
#include <fstream>
#include <sstream>
#include <vector>

namespace morvia::npm {

using result::Error;
using result::Result;

namespace {

// Keeps empty fields and yields at least one element, even for empty input, so callers may read
// index 0 unchecked.
std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t at; (at = s.find(sep, start)) != std::string::npos; start = at + 1) {
    out.push_back(s.substr(start, at - start));
  }
  out.push_back(s.substr(start));
  return out;
}

// The whole string must be a number: "18" passes, "18-rc1" and "" fail.
bool ToInt(const std::string& s, int& v) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && p == s.data() + s.size() && !s.empty();
}

Result<std::string> ReadAll(const std::string& path) {
  std::ifstream in(path);
  if (!in) return Error::FromErrno("open " + path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string Field(const std::string& text, const std::string& name) {
  const std::string key = name + "=";
  for (const auto& line : Split(text, '\n')) {
    // Matching only at the line start keeps "ID=" from hitting "VERSION_ID=".
    if (line.rfind(key, 0) != 0) continue;
    std::string v = line.substr(key.size());
    while (!v.empty() && v.front() == '"') v.erase(v.begin());
    while (!v.empty() && v.back() == '"') v.pop_back();
    return v;
  }
  return "";
}

bool Below(const KernelVersion& k, int major, int minor) {
  return k.major < major || (k.major == major && k.minor < minor);
}

}  // namespace

Result<KernelVersion> ParseKernelVersion(const std::string& procVersion) {
  auto fields = Split(procVersion, ' ');
  if (fields.size() < 3) return Error{"Kernel Version Parse Error"};
  KernelVersion k;
  k.release = fields[2];
  auto parts = Split(k.release, '.');
  if (parts.size() < 2 || !ToInt(parts[0], k.major) || !ToInt(parts[1], k.minor)) {
    return Error{"Kernel Version Parse Error"};
  }
  return k;
}

Result<KernelVersion> GetKernelVersion(const std::string& path) {
  auto text = ReadAll(path);
  if (!text) return text.error();
  return ParseKernelVersion(*text);
}

int OsReleaseFamily(const std::string& osRelease) {
  const std::string id = Field(osRelease, "ID");
  // ID_LIKE may list several names, so a substring match is enough to join family 1.
  const std::string like = Field(osRelease, "ID_LIKE");
  return id == "rhel" || like.find("rhel") != std::string::npos ? 1 : 2;
}

Result<int> GetOSRelease(const std::string& path) {
  auto text = ReadAll(path);
  if (!text) return text.error();
  return OsReleaseFamily(*text);
}

ModeResult NPMModeCheck(logger::Logger& log, int forcedRunMode, const ModeCheckFiles& files) {
  auto kv = GetKernelVersion(files.procVersion);
  KernelVersion k = kv ? *kv : KernelVersion{};
  log.Println("Main - Kernel Check",
              std::to_string(k.major) + "." + std::to_string(k.minor) + "." + k.release);
  if (!kv) return {3, ""};
  auto family = GetOSRelease(files.osRelease);
  if (!family) return {3, ""};
  // A forced mode skips only the version comparison; if either file could not be read, the result
  // is still 3.
  if (forcedRunMode != 0) return {forcedRunMode, k.release};
  if (*family == 1) return {Below(k, 4, 18) ? 2 : 1, k.release};
  return {Below(k, 5, 4) ? 2 : 1, k.release};
}

}  // namespace morvia::npm
