// Tagged values from a peer: read, compare with a re-read copy, write back.
#include <cstddef>
#include <cstdint>

#include "lib/io/read_error.h"
#include "lib/lang/value/value_io.h"
#include "../alloc_budget.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace morvia;
  value::ValuePtr v;
  bool failed = false;
  fuzz::AllocBudget::Check(size, 2 << 20, 160, [&] {
    try {
      io::DataInputX in(io::ByteView(data, size));
      v = value::ReadValue(in);
    } catch (const io::ReadError&) {
      failed = true;
    }
  });
  if (failed) return 0;
  io::DataOutputX out;
  value::WriteValue(out, v);
  io::DataInputX again(out.Buffer());
  const value::ValuePtr w = value::ReadValue(again);
  io::DataOutputX out2;
  value::WriteValue(out2, w);
  if (out.ToByteArray() != out2.ToByteArray()) __builtin_trap();
  // Ordering must be total on equal content, whatever the kind.
  if (v->CompareTo(w.get()) != 0 && v->Equals(w.get())) __builtin_trap();
  (void)v->ToString();
  return 0;
}
