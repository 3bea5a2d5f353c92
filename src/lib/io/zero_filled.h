#pragma once

#include "lib/io/bytes.h"
#include "lib/io/data_input_x.h"

namespace morvia::io {

// A blob whose body may run past the end of an in-memory source: the rest
// reads as zeros (never more than kMaxReadSize). Only for formats known to
// end short; what a peer sends is read with ReadBlob, which fails there.
Bytes ReadBlobZeroFilled(DataInputX& in);

}  // namespace morvia::io
