#include "lib/util/crypto/access_key.h"

#include "lib/io/data_input_x.h"
#include "lib/io/data_output_x.h"
#include "lib/io/zero_filled.h"
#include "lib/util/hexa32/hexa32.h"

namespace morvia::crypto {

AccessKey Parse(std::string_view accessKey) {
  io::DataOutputX out;
  // Empty pieces count: "" is one piece, "a--b" three.
  for (size_t start = 0;;) {
    const size_t dash = accessKey.find('-', start);
    out.WriteLong(hexa32::ToLong32(accessKey.substr(start, dash - start)));
    if (dash == std::string_view::npos) break;
    start = dash + 1;
  }
  io::DataInputX in(out.TakeBytes());
  AccessKey key;
  key.pcode = in.ReadDecimal();
  // The key's bytes end with its last 8-byte piece; a secret that runs past
  // them has always read as if zeros followed, and keys in use may rely on it.
  key.secret = io::ReadBlobZeroFilled(in);
  return key;
}

}  // namespace morvia::crypto
