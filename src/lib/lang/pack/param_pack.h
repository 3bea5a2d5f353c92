#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "lib/lang/pack/abstract_pack.h"
#include "lib/lang/pack/pack_type.h"
#include "lib/lang/value/map_value.h"

namespace morvia::pack {

// A request or response with named parameters; the tag-rule exchange.
class ParamPack : public AbstractPack {
 public:
  // The request kind.
  int32_t Id = 0;
  int64_t Request = 0;
  int64_t Response = 0;

  int16_t GetPackType() const override { return PACK_PARAMETER; }
  void Read(io::DataInputX& in) override;
  void Write(io::DataOutputX& out) override;

  void Put(const std::string& key, value::ValuePtr v) { params_.Put(key, std::move(v)); }
  void PutString(const std::string& key, std::string s) { params_.PutString(key, std::move(s)); }
  void PutLong(const std::string& key, int64_t n) { params_.PutLong(key, n); }
  // The value, or the shared null value.
  value::ValuePtr Get(const std::string& key) const;
  std::string GetString(const std::string& key) const { return params_.GetString(key); }
  int64_t GetLong(const std::string& key) const { return params_.GetLong(key); }
  // The map under key; null when the key is missing or holds something else.
  std::shared_ptr<value::MapValue> GetMap(const std::string& key) const;
  std::vector<std::string> Keys() const { return params_.Keys(); }
  size_t Size() const { return params_.Size(); }
  // Copies every entry of m, in m's order.
  void SetMapValue(const value::MapValue& m);
  // A pending request becomes the response.
  void ToResponse();

 private:
  value::MapValue params_;
};

}  // namespace morvia::pack
