/*
 * Turns a payload into a typed pack, and that pack into a JSON object and a line of text.
 * DecodePack reads the leading type code to choose how to parse the bytes; PackToJson then finds
 * the concrete class by dynamic_cast and adds its fields after the header. mapToJson and
 * ValueToJson call each other, so nested maps and lists are converted by recursion, as deep as the
 * value goes. No state is kept between calls.
 */
#include "tools/collector/pack_json.h"

#include <fmt/format.h>

#include <cmath>

#include "lib/io/data_input_x.h"
#include "lib/lang/pack/abstract_pack.h"
#include "lib/lang/pack/event_pack.h"
#include "lib/lang/pack/log_sink_pack.h"
#include "lib/lang/pack/pack_io.h"
#include "lib/lang/pack/pack_type.h"
#include "lib/lang/pack/param_pack.h"
#include "lib/lang/pack/raw_pack.h"
#include "lib/lang/pack/sm_ping_pack.h"
#include "lib/lang/pack/tag_count_pack.h"
#include "lib/lang/value/array_value.h"
#include "lib/lang/value/blob_value.h"
#include "lib/lang/value/bool_value.h"
#include "lib/lang/value/decimal_value.h"
#include "lib/lang/value/double_summary.h"
#include "lib/lang/value/double_value.h"
#include "lib/lang/value/float_value.h"
#include "lib/lang/value/int_map_value.h"
#include "lib/lang/value/int_value.h"
#include "lib/lang/value/ip4_value.h"
#include "lib/lang/value/list_value.h"
#include "lib/lang/value/long_summary.h"
#include "lib/lang/value/long_value.h"
#include "lib/lang/value/map_value.h"
#include "lib/lang/value/text_hash_value.h"
#include "lib/lang/value/text_value.h"
#include "lib/lang/value/value_type.h"

namespace morvia::collector {
namespace {

// Two lowercase digits per byte with the leading zero kept, so 0x0a 0xff gives "0aff"; an empty
// view gives an empty string.
std::string hex(io::ByteView b) {
  std::string out;
  out.reserve(b.size() * 2);
  for (uint8_t c : b) out += fmt::format("{:02x}", c);
  return out;
}

// JSON has no NaN or infinity, so such a number becomes null.
Json number(double d) { return std::isfinite(d) ? Json(d) : Json(nullptr); }

// The cast is unchecked: T must be the class that belongs to the type code the caller has just
// switched on, otherwise the behaviour is undefined.
template <class T>
const T& as(const value::Value& v) {
  return static_cast<const T&>(v);
}

Json mapToJson(const value::MapValue* m) {
  // Starting from object() matters because a default Json is null: a missing or empty map must
  // come out as {}.
  Json j = Json::object();
  if (m == nullptr) return j;
  for (const auto& [k, v] : m->Entries()) j[k] = ValueToJson(v.get());
  return j;
}

std::string ipText(int32_t ip) {
  const auto u = static_cast<uint32_t>(ip);
  return fmt::format("{}.{}.{}.{}", u >> 24, (u >> 16) & 255, (u >> 8) & 255, u & 255);
}

}  // namespace

DecodedPack DecodePack(io::ByteView payload) {
  io::DataInputX in(payload);
  DecodedPack out;
  out.code = in.ReadShort();
  // The ping is read here directly rather than through ReadPack. Its Read continues on the same
  // reader, which already stands after the type code.
  if (out.code == pack::PACK_SM_PING) {
    auto p = std::make_shared<pack::SMPingPack>();
    p->Read(in);
    out.pack = std::move(p);
    out.name = "SMPingPack";
    return out;
  }
  // ReadPack gets a fresh reader at the start of the payload, because the first one has already
  // consumed the code.
  io::DataInputX again(payload);
  out.pack = pack::ReadPack(again);
  out.name = pack::GetPackTypeString(out.code);
  return out;
}

Json ValueToJson(const value::Value* v) {
  using namespace value;
  if (v == nullptr) return nullptr;
  switch (v->GetValueType()) {
    case VALUE_NULL:
      return nullptr;
    case VALUE_BOOLEAN:
      return as<BoolValue>(*v).Val;
    case VALUE_DECIMAL:
      return as<DecimalValue>(*v).Val;
    case VALUE_DECIMAL_INT:
      return as<IntValue>(*v).Val;
    case VALUE_DECIMAL_LONG:
      return as<LongValue>(*v).Val;
    case VALUE_FLOAT:
      return number(as<FloatValue>(*v).Val);
    case VALUE_DOUBLE:
      return number(as<DoubleValue>(*v).Val);
    case VALUE_DOUBLE_SUMMARY: {
      const auto& s = as<DoubleSummary>(*v);
      // A braced list of pairs that each start with a string becomes a JSON object, not an array.
      // A non-finite sum, min or max turns into null here, while the count stays a number.
      return Json{{"sum", number(s.Sum)}, {"count", s.Count}, {"min", number(s.Min)}, {"max", number(s.Max)}};
    }
    case VALUE_LONG_SUMMARY: {
      const auto& s = as<LongSummary>(*v);
      return Json{{"sum", s.Sum}, {"count", s.Count}, {"min", s.Min}, {"max", s.Max}};
    }
    case VALUE_TEXT:
      return as<TextValue>(*v).Val;
    case VALUE_TEXT_HASH:
      return as<TextHashValue>(*v).Val;
    case VALUE_BLOB:
      return hex(as<BlobValue>(*v).Val);
    case VALUE_IP4ADDR: {
      const auto& a = as<IP4Value>(*v).Val;
      return fmt::format("{}.{}.{}.{}", a[0], a[1], a[2], a[3]);
    }
    case VALUE_LIST: {
      const auto& l = as<ListValue>(*v);
      Json j = Json::array();
      for (size_t i = 0; i < l.Size(); ++i) j.push_back(ValueToJson(l.Get(i).get()));
      return j;
    }
    case ARRAY_INT:
      return as<IntArray>(*v).Val;
    // Converted element by element, unlike the int, long and text arrays, so that a NaN inside the
    // array becomes null in its own position.
    case ARRAY_FLOAT: {
      Json j = Json::array();
      for (float f : as<FloatArray>(*v).Val) j.push_back(number(f));
      return j;
    }
    case ARRAY_TEXT:
      return as<TextArray>(*v).Val;
    case ARRAY_LONG:
      return as<LongArray>(*v).Val;
    case VALUE_MAP:
      return mapToJson(&as<MapValue>(*v));
    case INT_VALUE_MAP: {
      Json j = Json::object();
      // JSON keys must be strings, so the integer key 7 is written as "7".
      for (const auto& [k, e] : as<IntMapValue>(*v).Entries()) j[std::to_string(k)] = ValueToJson(e.get());
      return j;
    }
    default:
      // A type without a case above ends up as a JSON string holding its ToString text.
      return v->ToString();
  }
}

Json PackToJson(const DecodedPack& d) {
  Json j;
  j["type"] = d.name;
  j["code"] = d.code;
  // Null when the pack is not an AbstractPack or when there is no pack at all; the header keys are
  // then left out, and type and code remain.
  const auto* header = dynamic_cast<const pack::AbstractPack*>(d.pack.get());
  if (header != nullptr) {
    j["pcode"] = header->Pcode;
    j["oid"] = header->Oid;
    // Zero is not written for okind and onode, so a missing key means 0.
    if (header->Okind != 0) j["okind"] = header->Okind;
    if (header->Onode != 0) j["onode"] = header->Onode;
    j["time"] = header->Time;
  }
  // The first matching class wins and the rest are skipped. A pack of a class not listed here
  // keeps just its type, code and header, so a new pack class needs its own branch to show its
  // fields.
  if (const auto* p = dynamic_cast<const pack::TagCountPack*>(d.pack.get())) {
    j["category"] = p->Category;
    j["tags"] = mapToJson(p->Tags.get());
    j["data"] = mapToJson(p->Data.get());
  } else if (const auto* p = dynamic_cast<const pack::LogSinkPack*>(d.pack.get())) {
    j["category"] = p->Category;
    j["tags"] = mapToJson(p->Tags.get());
    j["line"] = p->Line;
    j["content"] = p->Content;
    j["fields"] = mapToJson(p->Fields.get());
  } else if (const auto* p = dynamic_cast<const pack::ParamPack*>(d.pack.get())) {
    j["id"] = p->Id;
    j["request"] = p->Request;
    j["response"] = p->Response;
    Json params = Json::object();
    for (const auto& k : p->Keys()) params[k] = ValueToJson(p->Get(k).get());
    j["params"] = params;
  } else if (const auto* p = dynamic_cast<const pack::SMPingPack*>(d.pack.get())) {
    j["ip"] = ipText(p->IP);
    j["os"] = p->OS;
    j["core"] = p->Core;
  } else if (const auto* p = dynamic_cast<const pack::EventPack*>(d.pack.get())) {
    j["level"] = p->Level;
    j["title"] = p->Title;
    j["message"] = p->Message;
    Json attr = Json::object();
    for (const auto& [k, v] : p->Attr.Entries()) attr[k] = v;
    j["attr"] = attr;
  } else if (const auto* p = dynamic_cast<const pack::RawPack*>(d.pack.get())) {
    // The body itself is left out; its size in bytes stands for it.
    j["body_bytes"] = p->Body.size();
  }
  return j;
}

// An indent of -1 puts everything on one line, and line breaks inside strings are escaped, so one
// object never spans two lines. Valid non-ASCII text stays as it is, and the replace handler keeps
// dump from throwing on broken UTF-8.
std::string JsonLine(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

}  // namespace morvia::collector
