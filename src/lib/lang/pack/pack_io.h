#pragma once

#include <cstdint>
#include <string>

#include "lib/io/bytes.h"
#include "lib/io/data_input_x.h"
#include "lib/io/data_output_x.h"
#include "lib/lang/pack/pack.h"

namespace morvia::pack {

// The type code, then the pack.
void WritePack(io::DataOutputX& out, Pack& p);
// Reads a type code and the pack; a code CreatePack does not know is a read error.
PackPtr ReadPack(io::DataInputX& in);
io::Bytes ToBytesPack(Pack& p);
PackPtr ToPack(io::ByteView bytes);
// As ToBytesPack, zero-padded to a multiple of the cipher's block size.
io::Bytes ToBytesPackECB(Pack& p, int blockSize);

// A new empty pack for code, or null for a code no class answers to.
PackPtr CreatePack(int16_t code);
// The name of the pack class for code, "Unknown" where it has none.
std::string GetPackTypeString(int16_t code);

}  // namespace morvia::pack
