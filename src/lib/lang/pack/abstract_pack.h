#pragma once

#include <cstdint>
#include <string>

#include "lib/lang/pack/pack.h"
#include "lib/lang/value/map_value.h"

namespace morvia::pack {

// The header every pack starts with, and the header part of the interface.
class AbstractPack : public Pack {
 public:
  int64_t Pcode = 0;
  int32_t Oid = 0;
  // Both 0 in everything this agent sends.
  int32_t Okind = 0;
  int32_t Onode = 0;
  // Milliseconds since the epoch on the server-adjusted clock.
  int64_t Time = 0;

  int64_t GetPCODE() const override { return Pcode; }
  int64_t GetTime() const override { return Time; }
  void SetOID(int32_t oid) override { Oid = oid; }
  void SetOKIND(int32_t okind) override { Okind = okind; }
  void SetONODE(int32_t onode) override { Onode = onode; }
  void SetPCODE(int64_t pcode) override { Pcode = pcode; }
  void SetTime(int64_t time) override { Time = time; }

 protected:
  // Short form: Pcode's decimal (its length byte, 0..8, leads), Oid, Time.
  // Long form when Okind or Onode is set: the byte 9, Pcode, Oid, Okind,
  // Onode, Time.
  void WriteHeader(io::DataOutputX& out) const;
  // What tag-count and log-sink packs begin with: the header, the format
  // byte, the category and the tag set (WriteTagSet).
  void WriteTaggedHead(io::DataOutputX& out, const std::string& category, const value::MapValue& tags,
                       int64_t& tagHash) const;
  void ReadHeader(io::DataInputX& in);
};

}  // namespace morvia::pack
