// Tag rules in both of their forms from outside: the YAML file (written by
// the operator or by the collector's answer) and the value map the collector
// sends. A rule set that parses writes back and parses to the same rules.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "lib/io/data_input_x.h"
#include "lib/io/read_error.h"
#include "lib/lang/value/map_value.h"
#include "lib/lang/value/value_io.h"
#include "util/tagutil/rule_values.h"
#include "util/tagutil/tag_config.h"

using namespace morvia;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  if (data[0] % 2 == 0) {
    auto c = tagutil::ParseTagConfig(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
    if (!c) return 0;
    auto text = tagutil::EmitTagConfig(*c);
    if (!text) return 0;
    auto again = tagutil::ParseTagConfig(*text);
    if (!again || !(*again == *c)) std::abort();
    return 0;
  }
  std::shared_ptr<value::MapValue> map;
  try {
    io::DataInputX in(io::ByteView(data + 1, size - 1));
    map = value::ReadMapValue(in);
  } catch (const io::ReadError&) {
    return 0;
  }
  if (!map) return 0;
  auto c = tagutil::TagConfigFromValue(*map);
  if (!c) return 0;
  auto back = tagutil::TagConfigFromValue(*tagutil::TagConfigToValue(*c));
  if (!back || !(*back == *c)) std::abort();
  // A set from the collector is kept in the rule file and read from there.
  auto text = tagutil::EmitTagConfig(*c);
  if (!text) return 0;
  auto file = tagutil::ParseTagConfig(*text);
  if (!file || !(*file == *c)) std::abort();
  return 0;
}
