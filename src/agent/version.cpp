/*
 * Prints build, kernel and distribution details, with the distribution left blank when the
 * os-release text cannot be read or has no such entry.
 */
#include "agent/version.h"

#include <sys/utsname.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace morvia::agent {

namespace {

// Strips each run of quotes at either end, not just one pair; quotes inside stay.
std::string TrimQuotes(std::string s) {
  while (!s.empty() && s.front() == '"') s.erase(s.begin());
  while (!s.empty() && s.back() == '"') s.pop_back();
  return s;
}

}  // namespace

std::string PrettyName(const std::string& osRelease) {
  std::istringstream lines(osRelease);
  static const std::string kKey = "PRETTY_NAME=";
  for (std::string line; std::getline(lines, line);) {
    // With position 0, rfind can match only at the line's start, so this is a prefix test; the
    // first matching line wins.
    if (line.rfind(kKey, 0) == 0) return TrimQuotes(line.substr(kKey.size()));
  }
  return "";
}

void PrintVersion(std::ostream& out, const std::string& version, const std::string& hash,
                  const std::string& osReleasePath) {
  utsname uts{};
  if (::uname(&uts) != 0) {
    out << "Failed to get Linux kernel version: " << std::strerror(errno) << "\n";
    // Without a kernel release nothing else is printed.
    return;
  }
  std::string distro;
  std::ifstream in(osReleasePath);
  if (!in) {
    out << "Failed to read /etc/os-release: " << std::strerror(errno) << "\n";
  } else {
    std::stringstream text;
    text << in.rdbuf();
    distro = PrettyName(text.str());
  }
  out << "Version: " << version << "\nCommit Hash: " << hash << "\n";
  out << "Kernel Version: " << uts.release << "\nLinux Version: " << distro << "\n";
}

}  // namespace morvia::agent
