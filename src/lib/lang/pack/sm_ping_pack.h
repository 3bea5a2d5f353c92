#pragma once

#include <cstdint>

#include "lib/lang/pack/abstract_pack.h"
#include "lib/lang/pack/pack_type.h"

namespace morvia::pack {

inline constexpr int16_t OS_LINUX = 1;
inline constexpr int16_t OS_WINDOW = 2;
inline constexpr int16_t OS_OSX = 3;
inline constexpr int16_t OS_HPUX = 4;
inline constexpr int16_t OS_AIX = 5;
inline constexpr int16_t OS_SUNOS = 6;
inline constexpr int16_t OS_OPENBSD = 7;
inline constexpr int16_t OS_FREEBSD = 8;

// The liveness ping; its whole content travels as one blob.
class SMPingPack : public AbstractPack {
 public:
  // IPv4 address, first octet in the high byte.
  int32_t IP = 0;
  int16_t OS = 0;
  // Number of processors.
  int16_t Core = 0;

  int16_t GetPackType() const override { return PACK_SM_PING; }
  void Read(io::DataInputX& in) override;
  void Write(io::DataOutputX& out) override;
};

}  // namespace morvia::pack
