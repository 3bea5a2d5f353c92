#include "util/tagutil/tag_rules.h"

#include <cerrno>
#include <cstdio>
#include <unistd.h>

#include "lib/metrics/metrics.h"
#include "lib/util/safefile/safe_file.h"
#include "util/procinfo/proc_fs.h"
#include "util/tagutil/secure_channel.h"

namespace morvia::tagutil {

using result::Error;
using result::Result;
using result::Status;

namespace {

constexpr std::size_t kMaxRuleFile = 16u << 20;

// Moves a waiting "<path>.server" into place. Only a regular file of ours
// is taken, by content: a link or a file someone else put there is deleted,
// never renamed into place, so the rule file cannot be made to point at
// another file that would then be read and sent to the collector.
Status installServerFile(const std::string& path) {
  const std::string server = path + ".server";
  auto text = safefile::ReadRegularFile(server, kMaxRuleFile + 1, true);
  if (!text && text.error().code == ENOENT) return {};
  ::unlink(server.c_str());
  if (!text) return Error{"refused " + server + ": " + text.error().message};
  if (text->size() > kMaxRuleFile) return Error{"refused " + server + ": too large"};
  return safefile::WriteAside(path, *text, 0666);
}

}  // namespace

std::string TagRules::ConfigHash() const {
  std::lock_guard lk(configMu_);
  return configHash_;
}

Result<std::optional<TagConfig>> TagRules::TagRuleFileCheck(const std::string& path, int reset) {
  if (path.empty()) return std::optional<TagConfig>();
  if (auto st = installServerFile(path); !st) return st.error();

  // One read serves both the digest and the parse, so an edit in between
  // cannot pair one content's digest with another's rules.
  auto bytes = procinfo::ReadFile(path, kMaxRuleFile + 1);
  std::string digest;
  if (bytes && bytes->size() <= kMaxRuleFile) digest = MD5Hex(*bytes);
  if (digest == fileHash_) return std::optional<TagConfig>();
  fileHash_ = digest;
  if (!bytes) return bytes.error();
  if (bytes->size() > kMaxRuleFile) return Error{"rule file " + path + " is too large"};
  auto config = ParseTagConfig(*bytes);
  if (!config) return config.error();

  TagRuleSend(*config, reset);
  std::string hash = ConfigDigest(*config);
  {
    std::lock_guard lk(configMu_);
    configHash_ = std::move(hash);
  }
  return std::optional<TagConfig>(std::move(*config));
}

void TagRules::TagRuleLoad(const TagConfig& c, Scanner& scanner, const LoadOptions& opts, logger::Logger& log) {
  std::string err;
  const bool regexOk = scanner.SetTagRegex(c.ProcessRegEx, &err);
  if (!regexOk) log.Println("TagRuleLoad-RegEx", "processRegEx", err);
  std::string whiteErr, blackErr;
  scanner.SetProcessList(c.ProcessWhiteList, c.ProcessBlackList, &whiteErr, &blackErr);
  if (!regexOk || !whiteErr.empty() || !blackErr.empty())
    metrics::GetCounter("morvia_tag_rule_failures_total").Inc();
  if (!whiteErr.empty()) log.Println("TagRuleLoad-WhiteList", "processWhiteList", whiteErr);
  if (!blackErr.empty()) log.Println("TagRuleLoad-BlackList", "processBlackList", blackErr);
  scanner.SetMappingTableProcessType(c.ProcessType);
  if (opts.cmdline) {
    scanner.SetCmdline(CmdlineSettings{opts.cmdline->cmdlineEnabled == 1,
                                       opts.cmdline->cmdlineMaxLen <= 0 ? 256 : opts.cmdline->cmdlineMaxLen});
  }
  scanner.SetAppNames(c.AppName, c.AppNameDefault);
  if (opts.untag) opts.untag(c.UntagOption);
  scanner.ResetCache();
  log.Println("TagRuleLoad", "New TagRuleLoad Complete");
  metrics::GetCounter("morvia_tag_rule_loads_total").Inc();
}

TagRules& DefaultTagRules() {
  static SecureRuleChannel channel;
  static TagRules rules(&channel);
  static metrics::Collection info(
      [](metrics::Sink& sink) { sink.Add("morvia_tag_rules_info", {rules.ConfigHash()}, 1); });
  return rules;
}

Result<std::optional<TagConfig>> TagRuleFileCheck(const std::string& path, int reset) {
  return DefaultTagRules().TagRuleFileCheck(path, reset);
}

void TagRuleLoad(const TagConfig& c, const LoadOptions& opts, logger::Logger& log) {
  DefaultTagRules().TagRuleLoad(c, DefaultScanner(), opts, log);
}

void TagRuleSend(const TagConfig& c, int reset) { DefaultTagRules().TagRuleSend(c, reset); }
void TagRuleSync() { DefaultTagRules().TagRuleSync(); }
void TagRuleReceive(const std::string& path, logger::Logger& log, const std::atomic<bool>& stop) {
  DefaultTagRules().TagRuleReceive(path, log, stop);
}

}  // namespace morvia::tagutil
