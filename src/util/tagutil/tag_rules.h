// The tag rule file and its exchange with the collector: the file is
// checked every second, installed into the scanner when it changed, sent
// to the collector, and replaced by the collector's copy when that differs.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "lib/logger/logger.h"
#include "lib/util/result/result.h"
#include "util/tagutil/scanner.h"
#include "util/tagutil/tag_config.h"

namespace morvia::pack {
class Pack;
class ParamPack;
}  // namespace morvia::pack

namespace morvia::tagutil {

// Request id of the rule exchange packs.
inline constexpr int32_t kTagRulePackId = 600;

// The collector session as the rule exchange sees it.
class RuleChannel {
 public:
  struct Identity {
    int64_t pcode = 0;
    int32_t oid = 0;
  };
  virtual ~RuleChannel() = default;
  // The session's identity, or nothing while project code or object id is 0.
  virtual std::optional<Identity> Identified() const = 0;
  // Milliseconds since the epoch on the server-adjusted clock.
  virtual int64_t Now() const = 0;
  // Queues a pack for the collector (hidden payload, flushed at once).
  virtual void Send(std::shared_ptr<pack::Pack> p) = 0;
  // The next received pack, or null after `timeout`.
  virtual std::shared_ptr<pack::Pack> Receive(std::chrono::milliseconds timeout) = 0;
};

// The worker's command-line options as the rule load applies them.
struct CmdlineOptions {
  int cmdlineEnabled = 1;  // enabled when 1
  int cmdlineMaxLen = 256;  // 256 when 0 or negative
};

struct LoadOptions {
  // Unset in the listing modes, where the scanner keeps its initial settings.
  std::optional<CmdlineOptions> cmdline;
  // Receives the untag mapping of each loaded rule set (the harvest cycle
  // rebuilds its table from it).
  std::function<void(const std::map<std::string, std::map<std::string, std::string>>&)> untag;
};

class TagRules {
 public:
  // channel may be null (listing modes): nothing is sent then.
  explicit TagRules(RuleChannel* channel = nullptr) : channel_(channel) {}

  void SetChannel(RuleChannel* channel) { channel_ = channel; }

  // Installs a waiting "<path>.server", then reads the rule file once. A
  // changed file is parsed, sent to the collector ("put" with reset 1, else
  // "set") and returned; an unchanged or absent one gives nothing.
  result::Result<std::optional<TagConfig>> TagRuleFileCheck(const std::string& path, int reset);
  // Installs a rule set into the scanner and empties its cache.
  void TagRuleLoad(const TagConfig& c, Scanner& scanner, const LoadOptions& opts, logger::Logger& log);
  void TagRuleSend(const TagConfig& c, int reset);
  // Asks the collector for its copy of the rules.
  void TagRuleSync();
  // Writes a received rule set that differs from the loaded one to
  // "<path>.server", where the next file check picks it up.
  result::Status TagRuleDecode(const std::string& path, const pack::ParamPack& p, logger::Logger& log);
  // Applies received rule sets until `stop` is set.
  void TagRuleReceive(const std::string& path, logger::Logger& log, const std::atomic<bool>& stop);

  std::string FileHash() const { return fileHash_; }
  std::string ConfigHash() const;

 private:
  RuleChannel* channel_;
  std::string fileHash_;  // TagRuleFileHash: the harvest thread only
  mutable std::mutex configMu_;
  std::string configHash_;  // TagRuleConfigHash: read by the receiver too
};

// The process-wide rule state of the worker and the listings, exchanging
// rules over the process-wide collector session.
TagRules& DefaultTagRules();

result::Result<std::optional<TagConfig>> TagRuleFileCheck(const std::string& path, int reset);
void TagRuleLoad(const TagConfig& c, const LoadOptions& opts, logger::Logger& log);
void TagRuleSend(const TagConfig& c, int reset);
void TagRuleSync();
void TagRuleReceive(const std::string& path, logger::Logger& log, const std::atomic<bool>& stop);

}  // namespace morvia::tagutil
