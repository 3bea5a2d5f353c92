// The configuration file and its ${...} references: any text reads and
// expands or fails, never loops or recurses without end.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lib/config/conffile/expander.h"
#include "lib/config/conffile/properties_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace morvia::conffile;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // A fixed environment: the fuzzer's own must not steer it.
  const EnvLookup env = [](const std::string& name) -> std::optional<std::string> {
    if (name == "HOME") return "/root";
    if (name == "LOOP") return "${LOOP}";
    return std::nullopt;
  };
  auto raw = ReadProperties(text);
  if (raw) (void)ExpandProperties(*raw, env);
  (void)ExpandText(text, env);
  return 0;
}
