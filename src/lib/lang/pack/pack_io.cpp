/*
 * Turns packs into byte frames and back. A frame is the 16-bit type code followed by whatever the
 * pack's own Write puts out, so WritePack and ReadPack must agree on that order. On reading, the
 * code picks the class through CreatePack, and the new object then reads its own header and body.
 * The byte-array functions wrap these two with an in-memory stream, and the ECB form adds zero
 * padding at the end.
 */
#include "lib/lang/pack/pack_io.h"

#include <fmt/format.h>

#include <algorithm>

#include "lib/io/read_error.h"
#include "lib/lang/pack/event_pack.h"
#include "lib/lang/pack/log_sink_pack.h"
#include "lib/lang/pack/pack_type.h"
#include "lib/lang/pack/param_pack.h"
#include "lib/lang/pack/raw_pack.h"
#include "lib/lang/pack/tag_count_pack.h"

namespace morvia::pack {

void WritePack(io::DataOutputX& out, Pack& p) {
  out.WriteShort(p.GetPackType());
  p.Write(out);
}

// The code has to be read first, since it decides which class reads the rest. An unknown code
// throws before any of the body is consumed, because the body's length is not known here. The
// caller owns the pack returned.
PackPtr ReadPack(io::DataInputX& in) {
  const int16_t code = in.ReadShort();
  PackPtr p = CreatePack(code);
  if (!p) throw io::ReadError(fmt::format("unknown pack : {}", code));
  p->Read(in);
  return p;
}

io::Bytes ToBytesPack(Pack& p) {
  // What a pack holds while queued is about what it writes: room for it up
  // front rather than doubling through a large report.
  io::DataOutputX out(std::max<std::size_t>(p.QueuedBytes(), 64));
  WritePack(out, p);
  return out.TakeBytes();
}

// Bytes that the pack does not read are left over without an error. A RawPack is different: its
// body takes everything that remains, zero padding included.
PackPtr ToPack(io::ByteView bytes) {
  io::DataInputX in(bytes);
  return ReadPack(in);
}

// With a block size of 16, a 30-byte frame leaves 14 over and grows by 2 to 32, while a 32-byte
// frame gets no padding. The padding length is not recorded in the frame.
io::Bytes ToBytesPackECB(Pack& p, int blockSize) {
  io::Bytes b = ToBytesPack(p);
  // A block size of 0 or less means no padding, and the test also keeps the modulo from dividing
  // by zero.
  if (blockSize > 0) {
    const size_t rest = b.size() % static_cast<size_t>(blockSize);
    if (rest != 0) b.resize(b.size() + static_cast<size_t>(blockSize) - rest, 0);
  }
  return b;
}

PackPtr CreatePack(int16_t code) {
  switch (code) {
    case PACK_PARAMETER:
      return std::make_unique<ParamPack>();
    case PACK_EVENT:
      return std::make_unique<EventPack>();
    case TAG_COUNT:
      return std::make_unique<TagCountPack>();
    case PACK_LOGSINK:
      return NewLogSinkPack();
    // These kinds have no class of their own here. RawPack is given the code so that GetPackType
    // returns it and WritePack puts the same code back.
    case PACK_COUNTER_1:
    case PACK_PROFILE:
    case PACK_ACTIVESTACK_1:
    case PACK_TEXT:
    case PACK_ERROR_SNAP_1:
    case PACK_STAT_SERVICE:
    case PACK_STAT_GENERAL:
    case PACK_STAT_SQL:
    case PACK_STAT_HTTPC:
    case PACK_STAT_ERROR:
    case PACK_REALTIME_USER:
    case PACK_STAT_REMOTE_IP:
    case PACK_STAT_USER_AGENT:
    case PACK_HITMAP_1:
    case PACK_EXTENSION:
    case TAG_LOG:
    case PACK_COMPOSITE:
    case PACK_ZIP:
    case PACK_SERVERINFO:
      return std::make_unique<RawPack>(code);
    default:
      return nullptr;
  }
}

// The named codes differ from those CreatePack builds: PACK_ADDIN_COUNT has a name but yields no
// pack, while TAG_LOG yields a RawPack but is named "Unknown".
std::string GetPackTypeString(int16_t code) {
  switch (code) {
    case PACK_PARAMETER:
      return "ParamPack";
    case PACK_COUNTER_1:
      return "CounterPack1";
    case PACK_PROFILE:
      return "ProfilePack";
    case PACK_ACTIVESTACK_1:
      return "ActiveStackPack";
    case PACK_TEXT:
      return "TextPack";
    case PACK_ERROR_SNAP_1:
      return "ErrorSnapPack1";
    case PACK_STAT_SERVICE:
      return "StatServicePack";
    case PACK_STAT_GENERAL:
      return "StatGeneralPack";
    case PACK_STAT_SQL:
      return "StatSqlPack";
    case PACK_STAT_HTTPC:
      return "StatHttpcPack";
    case PACK_STAT_ERROR:
      return "StatErrorPack";
    case PACK_REALTIME_USER:
      return "RealtimeUserPack";
    case PACK_STAT_REMOTE_IP:
      return "StatRemoteIpPack";
    case PACK_STAT_USER_AGENT:
      return "StatUserAgentPack";
    case PACK_EVENT:
      return "EventPack";
    case PACK_HITMAP_1:
      return "HitMapPack1";
    case PACK_EXTENSION:
      return "ExtensionPack";
    case TAG_COUNT:
      return "TagCountPack";
    case PACK_COMPOSITE:
      return "CompositePack";
    case PACK_ADDIN_COUNT:
      return "AddinCountPack";
    case PACK_LOGSINK:
      return "LogSinkPack";
    case PACK_ZIP:
      return "ZipPack";
    default:
      return "Unknown";
  }
}

}  // namespace morvia::pack
