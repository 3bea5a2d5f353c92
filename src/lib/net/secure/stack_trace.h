#pragma once

#include <string>

namespace morvia::secure {

// The calling task's stack, one frame per line, for failure log lines.
std::string StackTrace();

}  // namespace morvia::secure
