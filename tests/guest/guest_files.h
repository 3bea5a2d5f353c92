// Small helpers of the test binaries that run inside guest kernels, where the
// binary itself is all the guest gets: the agent travels embedded in it.
#pragma once

#include <string>

namespace morvia::guest {

int Sh(const std::string& cmd);
bool WriteFile(const std::string& path, const std::string& text);
std::string ReadFile(const std::string& path);
// Writes the embedded, stripped morvia-vozi to path, executable.
bool WriteAgent(const std::string& path);

}  // namespace morvia::guest
