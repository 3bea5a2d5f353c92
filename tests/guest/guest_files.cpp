/*
 * Runs shell commands, reads and writes whole files in binary mode, and unpacks the embedded agent
 * executable to disk.
 */
#include "guest/guest_files.h"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

// Declared as arrays because the symbols are bare addresses: the executable is the bytes from the
// first up to the second.
extern "C" const char mv_agent_start[];
extern "C" const char mv_agent_end[];

namespace morvia::guest {

int Sh(const std::string& cmd) { return std::system(cmd.c_str()); }

bool WriteFile(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
  return static_cast<bool>(f);
}

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

bool WriteAgent(const std::string& path) {
  return WriteFile(path, std::string(mv_agent_start, mv_agent_end)) && ::chmod(path.c_str(), 0755) == 0;
}

}  // namespace morvia::guest
