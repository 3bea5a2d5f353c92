/*
 * Moves a parameter pack to and from the stream and looks up its parameters. Read and Write must
 * keep the same field order: header, id, request, response, parameters.
 */
#include "lib/lang/pack/param_pack.h"

#include "lib/lang/value/null_value.h"

namespace morvia::pack {

void ParamPack::Read(io::DataInputX& in) {
  ReadHeader(in);
  Id = in.ReadInt();
  Request = in.ReadDecimal();
  Response = in.ReadDecimal();
  params_.Read(in);
}

void ParamPack::Write(io::DataOutputX& out) {
  WriteHeader(out);
  out.WriteInt(Id).WriteDecimal(Request).WriteDecimal(Response);
  // The parameter block is laid out exactly like a map body.
  params_.Write(out);
}

value::ValuePtr ParamPack::Get(const std::string& key) const {
  auto v = params_.Get(key);
  return v ? v : value::NullValue::Instance();
}

std::shared_ptr<value::MapValue> ParamPack::GetMap(const std::string& key) const {
  auto v = params_.Get(key);
  if (!v || v->GetValueType() != value::VALUE_MAP) return nullptr;
  return std::static_pointer_cast<value::MapValue>(v);
}

// Parameters whose keys are not in m stay in the pack, as nothing is cleared first.
void ParamPack::SetMapValue(const value::MapValue& m) {
  for (auto& [key, v] : m.Entries()) params_.Put(key, v);
}

// Request 7 becomes Response 7 with Request 0, so a second call changes nothing.
void ParamPack::ToResponse() {
  if (Request != 0) {
    Response = Request;
    Request = 0;
  }
}

}  // namespace morvia::pack
