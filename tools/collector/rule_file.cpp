/*
 * Loads a YAML rule file into a tree of MapValue and ListValue, and computes the digest that keys
 * each application-name rule. LoadRuleData parses the file, then fills one section after another
 * through textList and scalar. A section that is missing or whose top node is of another kind ends
 * up empty but is still put into the result. An Error is returned when loading fails or the top
 * level is not a mapping.
 */
#include "tools/collector/rule_file.h"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <yaml-cpp/yaml.h>

#include "lib/lang/value/list_value.h"
#include "lib/lang/value/text_value.h"

namespace morvia::collector {
namespace {

using value::ListValue;
using value::MapValue;

std::string md5Hex(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), digest, &len, EVP_md5(), nullptr);
  std::string out;
  // EVP_Digest sets len to 16 for MD5, so the result has 32 hex digits although the buffer is
  // larger.
  for (unsigned i = 0; i < len; ++i) out += fmt::format("{:02x}", digest[i]);
  return out;
}

std::string quoted(const std::string& s) {
  std::string out = "\"";
  // The unsigned type matters: with a signed char, UTF-8 bytes from 0x80 up would be negative and
  // count as control characters. They pass through unchanged, while a byte 0x01 becomes the four
  // characters \x01.
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

std::string scalar(const YAML::Node& n) { return n && n.IsScalar() ? n.as<std::string>() : std::string(); }

std::shared_ptr<ListValue> textList(const YAML::Node& n) {
  auto l = std::make_shared<ListValue>();
  if (n && n.IsSequence()) {
    // An item that is not a scalar is added as an empty text, so the list keeps its length and
    // positions.
    for (const auto& e : n) l->AddString(scalar(e));
  }
  return l;
}

}  // namespace

std::string AppNameKeyDigest(const std::string& processTag, const std::string& processType,
                             const std::string& hostName, const std::string& ip, const std::string& port) {
  // The digest covers this exact text, so the field names, their order and the spacing all shape
  // the key; altering any of them changes the digests. Empty fields stay in as "", and quoting
  // keeps a comma or quote inside a value apart from the separators.
  return md5Hex("&tagutil.AppNameKey{ProcessTag:" + quoted(processTag) +
                ", ProcessType:" + quoted(processType) + ", HostName:" + quoted(hostName) +
                ", IP:" + quoted(ip) + ", Port:" + quoted(port) + "}");
}

result::Result<std::shared_ptr<MapValue>> LoadRuleData(const std::string& path) {
  YAML::Node doc;
  try {
    doc = YAML::LoadFile(path);
  } catch (const std::exception& e) {
    return result::Error{"rule file " + path + ": " + e.what()};
  }
  // An empty file parses to a null node and is accepted; it yields empty sections.
  if (doc && !doc.IsNull() && !doc.IsMap()) return result::Error{"rule file " + path + ": not a mapping"};

  auto data = std::make_shared<MapValue>();
  data->Put("processRegEx", textList(doc["processRegEx"]));
  data->Put("processWhiteList", textList(doc["processWhiteList"]));
  data->Put("processBlackList", textList(doc["processBlackList"]));

  auto types = std::make_shared<MapValue>();
  if (doc["processType"] && doc["processType"].IsMap()) {
    for (const auto& e : doc["processType"]) types->Put(scalar(e.first), textList(e.second));
  }
  data->Put("processType", types);

  auto apps = std::make_shared<MapValue>();
  if (doc["appName"] && doc["appName"].IsMap()) {
    for (const auto& app : doc["appName"]) {
      auto rules = std::make_shared<MapValue>();
      // An application whose value is not a sequence still gets an entry, with an empty rule map.
      if (app.second.IsSequence()) {
        for (const auto& r : app.second) {
          // Absent fields become empty text, so a rule without ip has the same digest as one with
          // ip: "". Scalars keep their written form, so port: 8080 is the text "8080".
          const std::string tag = scalar(r["process_tag"]), type = scalar(r["process_type"]),
                            host = scalar(r["host_tag"]), ip = scalar(r["ip"]), port = scalar(r["port"]);
          auto rule = std::make_shared<MapValue>();
          rule->PutString("processTag", tag);
          rule->PutString("processType", type);
          rule->PutString("hostName", host);
          rule->PutString("ip", ip);
          rule->PutString("port", port);
          rules->Put(AppNameKeyDigest(tag, type, host, ip, port), rule);
        }
      }
      apps->Put(scalar(app.first), rules);
    }
  }
  data->Put("appName", apps);
  data->PutString("appNameDefault", scalar(doc["appNameDefault"]));

  auto untag = std::make_shared<MapValue>();
  if (doc["untagOption"] && doc["untagOption"].IsMap()) {
    for (const auto& ip : doc["untagOption"]) {
      auto ports = std::make_shared<MapValue>();
      if (ip.second.IsMap()) {
        // Both sides are kept as text, so a port key 8080 is stored as "8080".
        for (const auto& p : ip.second) ports->PutString(scalar(p.first), scalar(p.second));
      }
      untag->Put(scalar(ip.first), ports);
    }
  }
  data->Put("untagOption", untag);
  return data;
}

}  // namespace morvia::collector
