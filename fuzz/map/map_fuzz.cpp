// A tag or parameter map from a peer: read it, use the typed getters on every
// key, and check it writes back to what a second read gives.
#include <cstddef>
#include <cstdint>

#include "lib/io/read_error.h"
#include "lib/lang/value/value_io.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace morvia;
  std::shared_ptr<value::MapValue> m;
  try {
    io::DataInputX in(io::ByteView(data, size));
    m = value::ReadMapValue(in);
  } catch (const io::ReadError&) {
    return 0;
  }
  if (!m) return 0;
  for (const auto& key : m->Keys()) {
    (void)m->GetString(key);
    (void)m->GetLong(key);
    (void)m->GetBool(key);
    (void)m->GetFloat(key);
    if (!m->ContainsKey(key)) __builtin_trap();
  }
  io::DataOutputX out;
  value::WriteMapValue(out, *m);
  io::DataInputX again(out.Buffer());
  auto back = value::ReadMapValue(again);
  if (!back || back->Keys() != m->Keys()) __builtin_trap();
  io::DataOutputX out2;
  value::WriteMapValue(out2, *back);
  if (out.ToByteArray() != out2.ToByteArray()) __builtin_trap();
  (void)m->ToString();
  return 0;
}
