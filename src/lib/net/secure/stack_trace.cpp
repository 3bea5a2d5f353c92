/*
 * Turns up to 32 stack frames into text, each with a leading newline.
 */
#include "lib/net/secure/stack_trace.h"

#include <execinfo.h>

#include <cstdlib>
#include <memory>

namespace morvia::secure {

std::string StackTrace() {
  void* frames[32];
  const int n = ::backtrace(frames, 32);
  // One malloc block holds the array and its strings, so a single free releases both.
  std::unique_ptr<char*, decltype(&std::free)> symbols(::backtrace_symbols(frames, n), std::free);
  std::string out;
  // Frame 0 is this function.
  for (int i = 1; i < n && symbols; ++i) {
    out += '\n';
    out += symbols.get()[i];
  }
  return out;
}

}  // namespace morvia::secure
