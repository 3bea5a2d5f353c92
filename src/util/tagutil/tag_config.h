// The tag rule set: how processes are named, watched, typed and given an
// application name, and which foreign endpoints carry a fixed name.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "lib/util/result/result.h"

namespace morvia::tagutil {

// One application-name rule; an empty field matches anything.
struct AppNameKey {
  std::string ProcessTag;   // "process_tag"
  std::string ProcessType;  // "process_type"
  std::string HostName;     // "host_tag"
  std::string IP;           // "ip"
  std::string Port;         // "port"

  bool operator==(const AppNameKey&) const = default;
};

struct TagConfig {
  std::vector<std::string> ProcessRegEx;
  std::vector<std::string> ProcessWhiteList;
  std::vector<std::string> ProcessBlackList;
  std::map<std::string, std::vector<std::string>> ProcessType;  // type -> keywords
  std::map<std::string, std::vector<AppNameKey>> AppName;      // app name -> rules in order
  std::string AppNameDefault;
  std::map<std::string, std::map<std::string, std::string>> UntagOption;  // ip -> port -> name

  bool operator==(const TagConfig&) const = default;
};

// Reads the YAML rule document. Unknown keys are ignored, a missing or null
// key leaves its part empty; a key of the wrong kind, a syntax error or a
// document whose aliases expand beyond a sane size is an error.
result::Result<TagConfig> ParseTagConfig(std::string_view yaml);
// Every text of a rule set is UTF-8, as a YAML document is: a rule set
// holding anything else is refused (it could not be written back as itself,
// and a changed pattern would match other processes). Names the first
// offending place.
result::Status CheckUtf8(const TagConfig& c);
// The rule document again, every key present and every text quoted, so it
// reads back as the same rule set.
result::Result<std::string> EmitTagConfig(const TagConfig& c);

// Lowercase hex MD5 of bytes.
std::string MD5Hex(std::string_view bytes);
// Digest of the whole rule set; equal rule sets give equal digests.
std::string ConfigDigest(const TagConfig& c);
// MD5 of `&tagutil.AppNameKey{ProcessTag:"..", ...}`, the key a rule is sent under.
std::string AppNameKeyDigest(const AppNameKey& k);
// A double-quoted text with quotes, backslashes and unprintable characters
// escaped the way the collector's side renders them.
std::string QuoteText(std::string_view s);

}  // namespace morvia::tagutil
