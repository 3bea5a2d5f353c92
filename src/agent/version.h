// The one-shot informational commands of the command line.
#pragma once

#include <ostream>
#include <string>

namespace morvia::agent {

inline constexpr const char* kHelpText = "option:\n\t -h, --help : help\n\t -v, --version : version\n";

// Prints the version block: build version and hash, kernel release, distribution.
void PrintVersion(std::ostream& out, const std::string& version, const std::string& hash,
                  const std::string& osReleasePath = "/etc/os-release");

// The PRETTY_NAME of an os-release text, quotes removed from both ends.
std::string PrettyName(const std::string& osRelease);

}  // namespace morvia::agent
